// A library opened at run time, for the ones only some hosts' tests need (libcurl, OpenSSL):
// loaded with the binary they would cost every host their relocations and start-up pages.
#pragma once

#include <string>

namespace helpers {

class SharedLibrary {
 public:
  // Opens soname now (RTLD_NOW, symbols kept local). what names it in errors ("libcurl").
  SharedLibrary(const char* soname, const char* what);

  // Sets fn to the library's function `name`. The first failure, opening or resolving, is kept.
  template <typename Fn>
  void Resolve(const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(Symbol(name));
  }

  // Empty while the library and every function asked for were found; else, e.g.
  // "cannot load libcurl: libcurl.so.4: cannot open shared object file: ...".
  const std::string& error() const { return error_; }

 private:
  void* Symbol(const char* name);

  std::string soname_;
  std::string what_;
  void* handle_ = nullptr;  // never closed: the functions are used until the process ends
  std::string error_;
};

}  // namespace helpers
