// System error texts as Go prints them: the C library's description with a lower-case first
// letter ("connection refused", "no such file or directory").
#pragma once

#include <string>

namespace helpers {

std::string LowerErrnoText(int err);

}  // namespace helpers
