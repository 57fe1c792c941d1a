#include "platform/gotime/zone.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

namespace metrics {
namespace {

struct ZoneType {
  int offset = 0;
  std::string name;
};

uint32_t BigEndian32(const std::string& data, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(data[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(data[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(data[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(data[at + 3]));
}

// Every zone type (offset and abbreviation) a TZif file lists, in file order; empty when the
// data is not TZif.
std::vector<ZoneType> ReadZoneTypes(const std::string& data) {
  constexpr size_t kHeader = 44;
  if (data.size() < kHeader || data.compare(0, 4, "TZif") != 0) return {};
  size_t at = 0;
  size_t time_size = 4;
  for (int pass = 0; pass < 2; ++pass) {
    if (data.size() < at + kHeader || data.compare(at, 4, "TZif") != 0) return {};
    const char version = data[at + 4];
    const size_t isut = BigEndian32(data, at + 20);
    const size_t isstd = BigEndian32(data, at + 24);
    const size_t leap = BigEndian32(data, at + 28);
    const size_t times = BigEndian32(data, at + 32);
    const size_t types = BigEndian32(data, at + 36);
    const size_t chars = BigEndian32(data, at + 40);
    const size_t body = at + kHeader;
    const size_t types_at = body + times * time_size + times;
    const size_t chars_at = types_at + types * 6;
    const size_t end = chars_at + chars + leap * (time_size + 4) + isstd + isut;
    if (data.size() < end) return {};
    // Version 2 and later repeat the data with 64-bit times after the first block.
    if (pass == 0 && version >= '2') {
      at = end;
      time_size = 8;
      continue;
    }
    std::vector<ZoneType> zones;
    for (size_t i = 0; i < types; ++i) {
      const size_t t = types_at + i * 6;
      const size_t name_at = chars_at + static_cast<unsigned char>(data[t + 5]);
      if (name_at >= chars_at + chars) return {};
      const size_t name_end = data.find('\0', name_at);
      zones.push_back({static_cast<int>(static_cast<int32_t>(BigEndian32(data, t))),
                       data.substr(name_at, std::min(name_end, chars_at + chars) - name_at)});
    }
    return zones;
  }
  return {};
}

// The host zone's file, found the way Go finds it: $TZ unset means /etc/localtime; empty or
// "UTC" means UTC; ":x" is x; an absolute path is read as it is, a name under the zoneinfo
// directories.
std::vector<ZoneType> LoadHostZoneTypes(const std::optional<std::string>& tz_env) {
  std::vector<std::string> paths;
  if (!tz_env) {
    paths.emplace_back("/etc/localtime");
  } else {
    std::string tz = *tz_env;
    if (!tz.empty() && tz[0] == ':') tz.erase(0, 1);
    if (!tz.empty() && tz[0] == '/') {
      paths.push_back(tz);
    } else if (!tz.empty() && tz != "UTC") {
      for (const char* dir :
           {"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/", "/usr/lib/locale/TZ/"}) {
        paths.push_back(dir + tz);
      }
    }
  }
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream data;
    data << in.rdbuf();
    std::vector<ZoneType> zones = ReadZoneTypes(data.str());
    if (!zones.empty()) return zones;
  }
  return {};
}

// The host zone's types, read again only when $TZ changes.
std::vector<ZoneType> HostZoneTypes() {
  static std::mutex mu;
  static std::optional<std::optional<std::string>> cached_env;
  static std::vector<ZoneType> cached;
  // Only read here; the exporter sets no variables once checks run.
  const char* env = std::getenv("TZ");  // NOLINT(concurrency-mt-unsafe)
  const std::optional<std::string> tz =
      env == nullptr ? std::nullopt : std::optional<std::string>(env);
  std::lock_guard<std::mutex> lock(mu);
  if (!cached_env || *cached_env != tz) {
    cached = LoadHostZoneTypes(tz);
    cached_env = tz;
  }
  return cached;
}

}  // namespace

ZoneAt LocalZoneAt(int64_t unix) {
  const time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return {};
  return {static_cast<int>(tm.tm_gmtoff), tm.tm_zone != nullptr ? tm.tm_zone : ""};
}

bool LocalLookupName(const std::string& name, int64_t unix, int* offset) {
  const std::vector<ZoneType> zones = HostZoneTypes();
  for (const ZoneType& z : zones) {
    if (z.name != name) continue;
    const ZoneAt at = LocalZoneAt(unix - z.offset);
    if (at.name == z.name) {
      *offset = at.offset;
      return true;
    }
  }
  for (const ZoneType& z : zones) {
    if (z.name == name) {
      *offset = z.offset;
      return true;
    }
  }
  return false;
}

}  // namespace metrics
