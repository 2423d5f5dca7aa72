#pragma once
// Cancellation context: a parent chain, explicit cancel and a deadline. A
// derived context ends when its parent ends and keeps the earlier deadline.
// Everything that waits (processes, HTTP, worker pools) takes one first.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/error.h"

namespace tessary {

using Clock = std::chrono::steady_clock;

// The two errors a context ends with; compare with Error::is.
const Error& DeadlineExceeded();  // "context deadline exceeded"
const Error& Canceled();          // "context canceled"

class Ctx {
public:
  // The root context: never ends.
  static Ctx Background();

  // A child that ends when cancel() is called on it or when the parent ends.
  Ctx withCancel() const;
  // A child that also ends at `deadline` (the earlier of it and the parent's).
  Ctx withDeadline(Clock::time_point deadline) const;
  Ctx withTimeout(Clock::duration timeout) const { return withDeadline(Clock::now() + timeout); }

  // Ends this context (and its descendants) with "context canceled". Idempotent.
  void cancel() const;

  // Empty while the context runs, otherwise why it ended.
  Error err() const;
  bool done() const { return static_cast<bool>(err()); }

  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline (nullopt when there is none; zero when passed).
  std::optional<Clock::duration> remaining() const;

  // Sleeps up to `d`; returns early (false) when the context ends.
  bool sleepFor(Clock::duration d) const;

private:
  struct State;
  explicit Ctx(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Cancels its context when it goes out of scope (Go's `defer cancel()`).
class CancelGuard {
public:
  explicit CancelGuard(Ctx ctx) : ctx_(std::move(ctx)) {}
  ~CancelGuard() { ctx_.cancel(); }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

private:
  Ctx ctx_;
};

}  // namespace tessary
