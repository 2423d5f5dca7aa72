#pragma once
// The process-wide configuration store: command-line flags are bound to it by
// key, and readers that are not handed the flags (the error display) read
// settings from it.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/command.h"

namespace tessary::config {

class Store {
public:
  // Binds `key` to a flag: reads give the flag's current value as text. The
  // store does not keep the flag alive; once its command tree is gone the key
  // reads as unbound.
  void bindFlag(const std::string& key, const std::shared_ptr<const cmdline::Flag>& flag);
  // The bound value, or "" when nothing is bound.
  std::string getString(const std::string& key) const;
  // "1", "t", "true" and friends read as true, anything else as false.
  bool getBool(const std::string& key) const;

private:
  mutable std::mutex mu_;
  std::map<std::string, std::weak_ptr<const cmdline::Flag>> flags_;
};

Store& GlobalStore();

}  // namespace tessary::config
