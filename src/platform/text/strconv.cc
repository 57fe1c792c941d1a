#include "platform/text/strconv.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "platform/text/textutil.h"

namespace platform {

bool ParseInt64(const std::string& s, int64_t* out, std::string* err) {
  const std::string prefix = "strconv.ParseInt: parsing \"" + s + "\": ";
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) {
    *err = prefix + "invalid syntax";
    return false;
  }
  uint64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') {
      *err = prefix + "invalid syntax";
      return false;
    }
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    if (v > (UINT64_MAX - d) / 10) {
      overflow = true;
    } else {
      v = v * 10 + d;
    }
  }
  const uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  if (overflow || v > limit) {
    *err = prefix + "value out of range";
    return false;
  }
  *out = neg ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
  return true;
}

namespace {

// Decimal syntax Go accepts: digits with an optional point and exponent, or inf/infinity/nan.
bool WellFormedFloat(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (platform::EqualFoldAscii(s, "inf") || platform::EqualFoldAscii(s, "infinity") ||
      platform::EqualFoldAscii(s, "nan"))
    return true;
  size_t i = 0;
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

template <typename F>
bool ParseFloatAs(const std::string& s, F* out, std::string* err) {
  const std::string prefix = "strconv.ParseFloat: parsing \"" + s + "\": ";
  if (!WellFormedFloat(s)) {
    *err = prefix + "invalid syntax";
    return false;
  }
  std::string_view text = s;
  if (text[0] == '+') text.remove_prefix(1);
  F v{};
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow quietly gives zero, as strconv does.
    const double approx = std::strtod(std::string(text).c_str(), nullptr);
    if (std::fabs(approx) > 1) {
      *err = prefix + "value out of range";
      return false;
    }
    *out = std::signbit(approx) ? -F{0} : F{0};
    return true;
  }
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    *err = prefix + "invalid syntax";
    return false;
  }
  *out = v;
  return true;
}

}  // namespace

bool ParseFloat32(const std::string& s, float* out, std::string* err) {
  return ParseFloatAs(s, out, err);
}

bool ParseFloat64(const std::string& s, double* out, std::string* err) {
  return ParseFloatAs(s, out, err);
}

}  // namespace platform
