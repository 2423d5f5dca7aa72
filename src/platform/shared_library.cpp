#include "platform/shared_library.h"

#include <dlfcn.h>

namespace tessary {

void SharedLibrary::load() {
  std::call_once(once_, [this] {
    // Local: its symbols must not stand in for anyone else's. Lazy: only
    // the functions called are bound.
    handle_ = ::dlopen(soname_, RTLD_LAZY | RTLD_LOCAL);
    if (!handle_) {
      const char* why = ::dlerror();
      error_ = why ? why : std::string(soname_) + ": cannot be loaded";
    }
  });
}

void* SharedLibrary::find(const char* symbol) {
  load();
  if (!handle_) return nullptr;
  return ::dlsym(handle_, symbol);
}

const std::string& SharedLibrary::loadError() {
  load();
  return error_;
}

}  // namespace tessary
