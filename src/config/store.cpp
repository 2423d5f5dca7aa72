#include "config/store.h"

namespace tessary::config {

void Store::bind(const std::string& key, std::function<std::string()> source) {
  std::lock_guard lock(mu_);
  sources_[key] = std::move(source);
}

std::string Store::getString(const std::string& key) const {
  std::function<std::string()> source;
  {
    std::lock_guard lock(mu_);
    auto it = sources_.find(key);
    if (it == sources_.end()) return {};
    source = it->second;
  }
  return source();
}

bool Store::getBool(const std::string& key) const {
  std::string v = getString(key);
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
}

Store& GlobalStore() {
  static Store store;
  return store;
}

}  // namespace tessary::config
