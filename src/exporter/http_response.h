// The parts of an HTTP/1.x answer the endpoint writes.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace exporter {

inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr const char* kTextType = "text/plain; charset=utf-8";

using HeaderList = std::vector<std::pair<const char*, const char*>>;

// The reason phrase of a status the endpoint answers with.
const char* Reason(int status);

// The status line and headers, up to and including the blank line.
std::string ResponseHead(int minor_version, int status, const char* type, size_t length,
                         const HeaderList& headers, bool closing);

}  // namespace exporter
