/*
 * Wraps dlopen and dlsym so that a caller can resolve several functions and then test error()
 * once.
 */
#include "helpers/shared_library.h"

#include <dlfcn.h>

namespace helpers {

SharedLibrary::SharedLibrary(const char* soname, const char* what) : soname_(soname), what_(what) {
  handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    // glibc keeps dlerror's text per thread.
    const char* why = dlerror();  // NOLINT(concurrency-mt-unsafe)
    error_ = "cannot load " + what_ + ": " + (why != nullptr ? why : "unknown error");
  }
}

void* SharedLibrary::Symbol(const char* name) {
  // In glibc a null handle is RTLD_DEFAULT, so dlsym would search the whole process instead of
  // failing.
  if (handle_ == nullptr) return nullptr;
  void* symbol = dlsym(handle_, name);
  if (symbol == nullptr && error_.empty()) {
    error_ = "cannot load " + what_ + ": " + soname_ + " has no " + name;
  }
  return symbol;
}

}  // namespace helpers
