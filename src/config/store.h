#pragma once
// The process-wide configuration store: command-line flags are bound to it by
// key, and readers that are not handed the flags (the error display) read
// settings from it.

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace tessary::config {

class Store {
public:
  // Binds `key` to a source of its current value as text.
  void bind(const std::string& key, std::function<std::string()> source);
  // The bound value, or "" when nothing is bound.
  std::string getString(const std::string& key) const;
  // "1", "t", "true" and friends read as true, anything else as false.
  bool getBool(const std::string& key) const;

private:
  mutable std::mutex mu_;
  std::map<std::string, std::function<std::string()>> sources_;
};

Store& GlobalStore();

}  // namespace tessary::config
