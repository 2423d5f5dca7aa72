#pragma once
// A shared library opened on first use rather than at start-up: a library
// with a long tail of dependencies costs every run its loading time, even the
// runs that never call it.

#include <mutex>
#include <string>

namespace tessary {

class SharedLibrary {
public:
  // Nothing is loaded until the first lookup.
  explicit SharedLibrary(const char* soname) : soname_(soname) {}
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // The address of `symbol`, loading the library once (thread-safe); null
  // when the library or the symbol is missing.
  void* find(const char* symbol);
  // Why the library could not be loaded ("" when it was).
  const std::string& loadError();

private:
  void load();

  const char* soname_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string error_;
};

// The function `symbol` of `lib` as a pointer of type F (null when missing).
template <class F>
F* FindFunction(SharedLibrary& lib, const char* symbol) {
  return reinterpret_cast<F*>(lib.find(symbol));
}

}  // namespace tessary

// The body of a function that stands in for `name` of the library `lib()`
// (a function returning a SharedLibrary&): resolves the real one once and
// calls it with the arguments, or returns `fallback` when it cannot be found.
#define TESSARY_FORWARD(lib, name, fallback, ...)                                              \
  static auto* const real_##name = ::tessary::FindFunction<decltype(::name)>(lib(), #name); \
  if (!real_##name) return fallback;                                                         \
  return real_##name(__VA_ARGS__)
