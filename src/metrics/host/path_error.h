// Error texts for failed file operations in the form operators know from the logs:
// "open /x: no such file or directory".
#pragma once

#include <cctype>
#include <string>

#include "platform/text/format.h"

namespace metrics {

// The system's description of errnum with a lower-case first letter ("permission denied").
inline std::string ErrnoText(int errnum) {
  std::string text = helpers::ErrnoText(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

inline std::string PathErrorText(const std::string& op, const std::string& path, int errnum) {
  return op + " " + path + ": " + ErrnoText(errnum);
}

}  // namespace metrics
