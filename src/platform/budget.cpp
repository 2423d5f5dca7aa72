/*
 * Counts bytes against a shared limit and turns size texts into byte counts. ByteBudget::charge
 * adds first and judges by the total it found, so threads sharing a budget need no lock; its
 * failure comes from BudgetError, whose typed payload callers can find. ParseByteSize works apart
 * from them.
 */
#include "platform/budget.h"

#include <cctype>
#include <limits>

namespace tessary {

Error BudgetError(const std::string& budget, const std::string& what, uint64_t limit, const std::string& setting) {
  return Error::Typed(BudgetExceeded{budget}, budget + " exceeded: " + what + " (limit " + std::to_string(limit) +
                                                   " bytes; raise it with " + setting + ")");
}

Status ByteBudget::charge(uint64_t n) {
  // With limit 100 and 90 already counted, 10 more pass and 11 fail.
  uint64_t before = used_.fetch_add(n, std::memory_order_relaxed);
  if (limit_ == 0) return {};
  // Wrap-around of the total would need 16 EiB of writes; the check below
  // still holds up to that.
  if (before > limit_ || n > limit_ - before)
    return Fail(BudgetError(name_, "more than " + std::to_string(limit_) + " bytes in this run", limit_, setting_));
  return {};
}

Expected<uint64_t> ParseByteSize(const std::string& text) {
  auto invalid = [&] { return Fail(Error::New("invalid byte size \"" + text + "\"")); };
  size_t i = 0;
  uint64_t value = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return invalid();
    value = value * 10 + digit;
    ++i;
  }
  if (i == 0) return invalid();
  std::string unit;
  // Whatever follows the digits is the unit, so "1.5K" and "10 MB" fail.
  for (; i < text.size(); ++i) unit += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
  int shift = 0;
  if (unit.empty() || unit == "B") shift = 0;
  else if (unit == "K" || unit == "KB" || unit == "KIB") shift = 10;
  else if (unit == "M" || unit == "MB" || unit == "MIB") shift = 20;
  else if (unit == "G" || unit == "GB" || unit == "GIB") shift = 30;
  else if (unit == "T" || unit == "TB" || unit == "TIB") shift = 40;
  else return invalid();
  // For K, the largest count that fits is 2^54 - 1.
  if (shift > 0 && value > (std::numeric_limits<uint64_t>::max() >> shift)) return invalid();
  return value << shift;
}

}  // namespace tessary
