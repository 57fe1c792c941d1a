#include "platform/text/errno_text.h"

#include <cctype>
#include <cstring>

namespace helpers {

std::string LowerErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace helpers
