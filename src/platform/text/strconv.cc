/*
 * Parses decimal integers and floating-point numbers from a whole string and returns the value or
 * an error that quotes the input. Integers are gathered digit by digit in an unsigned 64-bit value
 * and checked against the signed range at the end. Floats must first pass a syntax check, and
 * std::from_chars then converts them. White space is not skipped, so " 1" is invalid syntax.
 */
#include "platform/text/strconv.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "platform/text/textutil.h"

namespace platform {

Result<int64_t> ParseInt64(const std::string& s) {
  const std::string prefix = "strconv.ParseInt: parsing \"" + s + "\": ";
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) {
    return Error{prefix + "invalid syntax"};
  }
  uint64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return Error{prefix + "invalid syntax"};
    }
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // True exactly when v * 10 + d would not fit. The loop goes on after an overflow because a
    // later bad character takes precedence: "99999999999999999999x" is reported as invalid syntax,
    // not as out of range.
    if (v > (UINT64_MAX - d) / 10) {
      overflow = true;
    } else {
      v = v * 10 + d;
    }
  }
  // The negative side reaches one further: 9223372036854775808 is refused, while
  // -9223372036854775808 is accepted.
  const uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  if (overflow || v > limit) {
    return Error{prefix + "value out of range"};
  }
  // Negates while still unsigned, because 2^63 has no positive int64_t to negate.
  return neg ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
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
  // Digits on one side of the point are enough: "5." and ".5" pass, while "", "+" and "." do not.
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
Result<F> ParseFloatAs(const std::string& s) {
  const std::string prefix = "strconv.ParseFloat: parsing \"" + s + "\": ";
  if (!WellFormedFloat(s)) {
    return Error{prefix + "invalid syntax"};
  }
  std::string_view text = s;
  // std::from_chars takes a leading minus but no plus. Reading text[0] is fine because
  // WellFormedFloat has refused an empty string.
  if (text[0] == '+') text.remove_prefix(1);
  F v{};
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow quietly gives zero, as strconv does.
    const double approx = std::strtod(std::string(text).c_str(), nullptr);
    // from_chars reports both directions with the same code and leaves v unset, so the size of the
    // strtod result tells them apart: "1e400" is an error, while "-1e-400" gives -0.
    if (std::fabs(approx) > 1) {
      return Error{prefix + "value out of range"};
    }
    return std::signbit(approx) ? -F{0} : F{0};
  }
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    return Error{prefix + "invalid syntax"};
  }
  return v;
}

}  // namespace

Result<float> ParseFloat32(const std::string& s) { return ParseFloatAs<float>(s); }

Result<double> ParseFloat64(const std::string& s) { return ParseFloatAs<double>(s); }

}  // namespace platform
