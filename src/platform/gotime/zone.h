// The host's time zone: its offset and abbreviation at an instant, and the offset it gives a
// zone abbreviation read from a time stamp.
#pragma once

#include <cstdint>
#include <string>

namespace metrics {

struct ZoneAt {
  int offset = 0;  // seconds east of UTC
  std::string name = "UTC";
};

// The host zone's offset and abbreviation at an instant (the C library keeps the zone data;
// callers that change TZ call tzset).
ZoneAt LocalZoneAt(int64_t unix);

// The offset the host zone gives an abbreviation near an instant, as Go's time package finds
// it: among every zone type of the zone's data (the abbreviations of long ago included), one
// with that name in effect at the instant wins; otherwise the first with that name. False when
// the zone's data has no such name.
bool LocalLookupName(const std::string& name, int64_t unix, int* offset);

}  // namespace metrics
