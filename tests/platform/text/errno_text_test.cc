#include "platform/text/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// Operators read these in the forms Go's syscall package prints.
TEST(LowerErrnoText, IsTheSystemTextStartingLowerCase) {
  EXPECT_EQ(helpers::LowerErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(helpers::LowerErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(helpers::LowerErrnoText(EADDRINUSE), "address already in use");
  EXPECT_EQ(helpers::LowerErrnoText(EACCES), "permission denied");
}

}  // namespace
