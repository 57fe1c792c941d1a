// Error texts for failed file operations in the form operators know from the logs:
// "open /x: no such file or directory".
#pragma once

#include <string>

#include "platform/text/errno_text.h"
#include "platform/text/format.h"

namespace metrics {

// The system's description of errnum with a lower-case first letter ("permission denied").
inline std::string ErrnoText(int errnum) { return helpers::LowerErrnoText(errnum); }

inline std::string PathErrorText(const std::string& op, const std::string& path, int errnum) {
  return op + " " + path + ": " + ErrnoText(errnum);
}

}  // namespace metrics
