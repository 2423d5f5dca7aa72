/*
 * Looks up the current text of command-line flags by key through weak references, where an unbound
 * or expired key reads as empty and therefore as false.
 */
#include "config/store.h"

namespace tessary::config {

void Store::bindFlag(const std::string& key, const std::shared_ptr<const cmdline::Flag>& flag) {
  std::lock_guard lock(mu_);
  flags_[key] = flag;
}

std::string Store::getString(const std::string& key) const {
  std::shared_ptr<const cmdline::Flag> flag;
  {
    std::lock_guard lock(mu_);
    auto it = flags_.find(key);
    if (it == flags_.end()) return {};
    // Takes shared ownership for the read, so the flag cannot vanish before valueText runs, by
    // then outside the mutex.
    flag = it->second.lock();
  }
  return flag ? flag->valueText() : std::string();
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
