/*
 * Checks line scanning with its length limit, and the splitting and trimming of text at Unicode
 * white space.
 */
#include "platform/text/textutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(TextUtilTest, ScanLinesStopsAtOverlongLine) {
  const std::string big(65536, 'x');
  const std::string almost(65535, 'y');
  struct Case {
    std::string what;
    std::string output;
    std::vector<std::string> lines;
  };
  // A line of 65535 bytes is returned; one of 65536 ends the scan, so the "z" after it is lost as
  // well, while lines before it are kept.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"crlf and last line", "a\r\nb\n\nc", {"a", "b", "", "c"}},
      {"65535 bytes fit", almost + "\nz\n", {almost, "z"}},
      {"65536 bytes stop", "a\n" + big + "\nz\n", {"a"}},
      {"overlong last line", "a\n" + big, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::ScanLines(c.output), c.lines);
  }
}

TEST(TextUtilTest, FieldsAndTrim) {
  // The no-break space C2 A0 separates fields. The literal is split so that 'c' is not read as
  // part of the \xa0 escape.
  EXPECT_EQ(platform::Fields("  a \t b\xc2\xa0"
                             "c\n"),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(platform::Fields(" \t "), std::vector<std::string>{});
  EXPECT_EQ(platform::TrimSpace("\xe3\x80\x80 a b \r\n"), "a b");
  EXPECT_EQ(platform::SplitAll("a  b", " "), (std::vector<std::string>{"a", "", "b"}));
}

}  // namespace
