// Time stamps of log lines: the named layouts operators pick with `timeFormat`, and a reader
// that reads text the way Go's time.Parse does, so existing configurations keep their meaning.
#pragma once

#include <map>
#include <string>

#include "platform/gotime/time.h"
#include "platform/result.h"

namespace metrics {

// Layout name -> Go reference layout ("Stamp" -> "Jan _2 15:04:05"); sixteen entries.
const std::map<std::string, std::string>& timeFormatMap();
// The layout of a name, or the empty layout (which only an empty text matches).
std::string LayoutFor(const std::string& name);

enum class DefaultZone { kUTC, kLocal };

// Reads text with a Go reference layout. A text without zone is read in default_zone; zone
// abbreviations are looked up in the host zone. Errors read like
// `parsing time "x" as "Jan _2 15:04:05": cannot parse "x" as "Jan"`.
platform::Result<Time> ParseTime(const std::string& layout, const std::string& text,
                                 DefaultZone default_zone);

}  // namespace metrics
