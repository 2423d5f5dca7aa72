#include "platform/context.h"

#include <algorithm>

namespace tessary {

const Error& DeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

const Error& Canceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

struct Ctx::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // already the earlier of own and parent's
  mutable std::mutex mu;
  std::condition_variable cv;
  Error err;  // set once when canceled
  std::vector<std::weak_ptr<State>> children;

  // Deadlines are checked lazily: a context whose deadline passed reports it
  // without any timer thread. The parent need not be asked: cancellation is
  // pushed down to children, and a child's deadline is already the earlier of
  // its own and its parent's (walking the chain made deep nesting quadratic).
  Error currentErr() {
    {
      std::lock_guard lock(mu);
      if (err) return err;
    }
    if (deadline && Clock::now() >= *deadline) return DeadlineExceeded();
    return {};
  }

  void end(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids)
      if (auto k = w.lock()) k->end(why);
  }
};

Ctx Ctx::Background() {
  static const auto root = std::make_shared<State>();
  return Ctx(root);
}

Ctx Ctx::withCancel() const {
  auto child = std::make_shared<State>();
  child->parent = s_;
  child->deadline = s_->deadline;
  Error parentErr;
  {
    std::lock_guard lock(s_->mu);
    parentErr = s_->err;
    if (!parentErr) {
      // Drop links to children that are gone so long-lived parents stay small.
      auto& kids = s_->children;
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](auto& w) { return w.expired(); }), kids.end());
      kids.push_back(child);
    }
  }
  if (parentErr) child->end(parentErr);
  return Ctx(child);
}

Ctx Ctx::withDeadline(Clock::time_point deadline) const {
  Ctx c = withCancel();
  if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  return c;
}

void Ctx::cancel() const { s_->end(Canceled()); }

Error Ctx::err() const { return s_->currentErr(); }

std::optional<Clock::time_point> Ctx::deadline() const { return s_->deadline; }

std::optional<Clock::duration> Ctx::remaining() const {
  if (!s_->deadline) return std::nullopt;
  auto left = *s_->deadline - Clock::now();
  return std::max(left, Clock::duration::zero());
}

bool Ctx::sleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (s_->deadline && *s_->deadline < until) {
    until = *s_->deadline;
  }
  std::unique_lock lock(s_->mu);
  s_->cv.wait_until(lock, until, [&] { return static_cast<bool>(s_->err); });
  lock.unlock();
  return !done();
}

}  // namespace tessary
