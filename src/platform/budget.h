#pragma once
// Byte budgets: how much one run may write or receive, whatever its input.
// A hostile archive of a few kilobytes can expand to terabytes; a budget turns
// that into a clear error instead of a full disk.

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/error.h"

namespace tessary {

// The typed payload of every budget error (find<BudgetExceeded>()).
struct BudgetExceeded {
  std::string budget;  // "extraction budget", "TAR entry limit", ...
};

// The error of a used-up budget: "<budget> exceeded: <what> (limit N bytes;
// raise it with <setting>)".
Error BudgetError(const std::string& budget, const std::string& what, uint64_t limit, const std::string& setting);

// A total shared by the threads of one run. A limit of 0 means none.
class ByteBudget {
public:
  ByteBudget(std::string name, uint64_t limit, std::string setting)
      : name_(std::move(name)), setting_(std::move(setting)), limit_(limit) {}

  // Counts `n` more bytes; fails with a BudgetError once the total passes the
  // limit, before the caller writes them (they stay counted: the run ends).
  Status charge(uint64_t n);
  // Gives back bytes counted for work that was undone (a retried copy).
  void refund(uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  uint64_t limit() const { return limit_; }

private:
  std::string name_, setting_;
  uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

// Reads a byte count: digits, optionally followed by B, K/KB/KiB, M/MB/MiB,
// G/GB/GiB or T/TB/TiB (all powers of 1024). Fails on anything else and on
// overflow.
Expected<uint64_t> ParseByteSize(const std::string& text);

}  // namespace tessary
