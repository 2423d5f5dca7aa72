/*
 * Keeps a record's fields in one sequence sorted by key, so that setting a key again replaces its
 * value and the order of the fields does not depend on the order of the calls.
 */
#include <algorithm>

#include "inventory/generator.h"

namespace tessary::inventory {

Record::Record(std::initializer_list<Field> fields) {
  for (const auto& f : fields) set(f.first, f.second);
}

void Record::set(std::string key, std::string value) {
  auto at = std::lower_bound(fields_.begin(), fields_.end(), key,
                             [](const Field& f, const std::string& k) { return f.first < k; });
  if (at != fields_.end() && at->first == key) at->second = std::move(value);
  else fields_.insert(at, {std::move(key), std::move(value)});
}

const std::string& Record::get(std::string_view key) const {
  // Static, so that the reference returned for an absent key stays valid.
  static const std::string none;
  for (const auto& f : fields_)
    if (f.first == key) return f.second;
  return none;
}

bool Record::has(std::string_view key) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return f.first == key; });
}

}  // namespace tessary::inventory
