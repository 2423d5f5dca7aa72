/*
 * Builds chains of nodes that never change once made, so copies of an error and errors wrapped
 * around it share the same nodes instead of duplicating them.
 */
#include "platform/error.h"

namespace tessary {

Error Error::New(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  Error e;
  e.node_ = std::move(node);
  return e;
}

Error Error::WithCause(std::string text, Error cause) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->cause = std::move(cause.node_);
  Error e;
  e.node_ = std::move(node);
  return e;
}

Error Error::Wrap(const Error& cause, std::string_view prefix) {
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return WithCause(std::move(text), cause);
}

const std::string& Error::message() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

Error Error::cause() const {
  Error e;
  if (node_) e.node_ = node_->cause;
  return e;
}

// Compares node addresses, not texts: two errors made by New with equal text do not match. An
// empty target matches only an empty error.
bool Error::is(const Error& target) const {
  if (!target.node_) return !node_;
  for (auto n = node_.get(); n; n = n->cause.get())
    if (n == target.node_.get()) return true;
  return false;
}

}  // namespace tessary
