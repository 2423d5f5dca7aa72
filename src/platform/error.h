#pragma once
// Error values with Go semantics: an error is a chain of nodes, each with its
// full text, an optional typed payload and a cause. Wrapping keeps the cause so
// callers can search the chain for a typed error (like errors.As) or a sentinel
// (like errors.Is). An empty Error means "no error".

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include <tl/expected.hpp>

namespace tessary {

class Error {
public:
  Error() = default;

  // A plain error with the given text.
  static Error New(std::string text);

  // An error whose text is `text` and whose cause is `cause` (Go's
  // fmt.Errorf with %w, where the caller has already rendered the text).
  static Error WithCause(std::string text, Error cause);

  // "prefix: <cause text>", keeping the cause in the chain.
  static Error Wrap(const Error& cause, std::string_view prefix);

  // An error carrying a typed payload that find<T>() can recover.
  template <class T>
  static Error Typed(T payload, std::string text, Error cause = {}) {
    auto node = std::make_shared<Node>();
    node->text = std::move(text);
    node->payload = std::make_shared<const T>(std::move(payload));
    node->payloadType = std::type_index(typeid(T));
    node->cause = std::move(cause.node_);
    Error e;
    e.node_ = std::move(node);
    return e;
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The whole text of the error ("" for no error).
  const std::string& message() const;

  // The next error in the chain (empty when there is none).
  Error cause() const;

  // First payload of type T anywhere in the chain, or nullptr.
  template <class T>
  const T* find() const {
    for (auto n = node_.get(); n; n = n->cause.get()) {
      if (n->payload && n->payloadType == std::type_index(typeid(T)))
        return static_cast<const T*>(n->payload.get());
    }
    return nullptr;
  }

  // True when `target` (a sentinel) is this error or anywhere in its chain.
  bool is(const Error& target) const;

  // True when the whole text contains `needle`.
  bool contains(std::string_view needle) const {
    return message().find(needle) != std::string::npos;
  }

private:
  struct Node {
    std::string text;
    std::shared_ptr<const void> payload;
    std::type_index payloadType = std::type_index(typeid(void));
    std::shared_ptr<const Node> cause;
  };
  std::shared_ptr<const Node> node_;
};

// What operations return: a value or an Error. `Status` is the value-less form.
template <class T>
using Expected = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string text) { return tl::unexpected<Error>(Error::New(std::move(text))); }

// The Status of an Error that means "none" when empty: for the few calls that
// still answer with a bare Error.
inline Status StatusOf(Error e) {
  if (e) return Fail(std::move(e));
  return {};
}

}  // namespace tessary

// Propagates the error of an expression returning Status/Expected; otherwise
// evaluates to nothing -- keeps call sites flat.
#define TRY_STATUS(expr)                                        \
  do {                                                          \
    auto&& try_result_ = (expr);                                \
    if (!try_result_) return ::tessary::Fail(try_result_.error()); \
  } while (0)

#define TRY_CONCAT_INNER_(a, b) a##b
#define TRY_CONCAT_(a, b) TRY_CONCAT_INNER_(a, b)

// `TRY_ASSIGN(auto x, f())` declares `x` from the value of an Expected, or
// returns its error from the enclosing function.
#define TRY_ASSIGN(decl, expr) TRY_ASSIGN_IMPL_(TRY_CONCAT_(try_assign_, __LINE__), decl, expr)
#define TRY_ASSIGN_IMPL_(tmp, decl, expr)                  \
  auto tmp = (expr);                                       \
  if (!tmp) return ::tessary::Fail(std::move(tmp).error()); \
  decl = std::move(*tmp)
