#include "helpers/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>

namespace helpers {
namespace {

// What a missing library or function turns into: the error the HTTP client and the TLS dialer
// hand back as their result, naming what is missing.
TEST(SharedLibrary, OpensResolvesAndSaysWhatIsMissing) {
  SharedLibrary absent("libkorrin-absent.so.0", "absent");
  size_t (*fn)(const char*) = &std::strlen;
  absent.Resolve("strlen", fn);
  EXPECT_EQ(fn, nullptr);
  EXPECT_EQ(absent.error().rfind("cannot load absent: libkorrin-absent.so.0: ", 0), 0u)
      << absent.error();

  SharedLibrary libc("libc.so.6", "libc");
  libc.Resolve("strlen", fn);
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn("four"), 4u);
  EXPECT_EQ(libc.error(), "");
  void (*missing)() = nullptr;
  libc.Resolve("korrin_no_such_function", missing);
  libc.Resolve("also_missing", missing);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(libc.error(), "cannot load libc: libc.so.6 has no korrin_no_such_function");
}

}  // namespace
}  // namespace helpers
