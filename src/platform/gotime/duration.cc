#include "platform/gotime/duration.h"

#include <cstdint>
#include <utility>

namespace metrics {

std::string QuoteTimeText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 || b < ' ') {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
  }
  return out + "\"";
}

namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;

// Consumes leading digits; false on overflow.
bool LeadingInt(const std::string& s, size_t* pos, uint64_t* x) {
  *x = 0;
  for (; *pos < s.size() && s[*pos] >= '0' && s[*pos] <= '9'; ++*pos) {
    if (*x > kLimit / 10) return false;
    *x = *x * 10 + static_cast<uint64_t>(s[*pos] - '0');
    if (*x > kLimit) return false;
  }
  return true;
}

// Consumes fraction digits; digits past what fits are read but ignored.
void LeadingFraction(const std::string& s, size_t* pos, uint64_t* x, double* scale) {
  *x = 0;
  *scale = 1;
  bool overflow = false;
  for (; *pos < s.size() && s[*pos] >= '0' && s[*pos] <= '9'; ++*pos) {
    if (overflow) continue;
    if (*x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = *x * 10 + static_cast<uint64_t>(s[*pos] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    *x = y;
    *scale *= 10;
  }
}

bool UnitValue(const std::string& unit, uint64_t* ns) {
  static const std::pair<const char*, uint64_t> kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1000},  // U+03BC Greek mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60ULL * 1000000000},
      {"h", 3600ULL * 1000000000},
  };
  for (const auto& [name, value] : kUnits) {
    if (unit == name) {
      *ns = value;
      return true;
    }
  }
  return false;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

platform::Error Invalid(const std::string& text) {
  return platform::Error{"time: invalid duration " + QuoteTimeText(text)};
}

// A number of a number-unit pair: digits before and after an optional point.
struct Number {
  uint64_t whole = 0;
  uint64_t frac = 0;
  double scale = 1;  // 10 to the number of fraction digits kept
};

// [0-9]*(\.[0-9]*)? at *pos; false when it has no digit at all or its whole part overflows.
bool ReadNumber(const std::string& s, size_t* pos, Number* n) {
  if (!(s[*pos] == '.' || IsDigit(s[*pos]))) return false;
  const size_t int_start = *pos;
  if (!LeadingInt(s, pos, &n->whole)) return false;
  const bool pre = *pos != int_start;
  bool post = false;
  if (*pos < s.size() && s[*pos] == '.') {
    ++*pos;
    const size_t frac_start = *pos;
    LeadingFraction(s, pos, &n->frac, &n->scale);
    post = *pos != frac_start;
  }
  return pre || post;
}

// The unit after a number: everything up to the next digit or point.
std::string ReadUnit(const std::string& s, size_t* pos) {
  const size_t start = *pos;
  while (*pos < s.size() && s[*pos] != '.' && !IsDigit(s[*pos])) ++*pos;
  return s.substr(start, *pos - start);
}

// n units in nanoseconds; false past 2^63.
bool InNanoseconds(const Number& n, uint64_t unit_ns, uint64_t* v) {
  if (n.whole > kLimit / unit_ns) return false;
  *v = n.whole * unit_ns;
  if (n.frac > 0) {
    *v += static_cast<uint64_t>(static_cast<double>(n.frac) *
                                (static_cast<double>(unit_ns) / n.scale));
    if (*v > kLimit) return false;
  }
  return true;
}

// One number-unit pair ("1.5h") at *pos, in nanoseconds.
platform::Result<uint64_t> ReadTerm(const std::string& text, size_t* pos) {
  Number n;
  if (!ReadNumber(text, pos, &n)) return Invalid(text);
  const std::string unit = ReadUnit(text, pos);
  if (unit.empty()) return platform::Error{"time: missing unit in duration " + QuoteTimeText(text)};
  uint64_t unit_ns = 0;
  if (!UnitValue(unit, &unit_ns)) {
    return platform::Error{"time: unknown unit " + QuoteTimeText(unit) + " in duration " +
                           QuoteTimeText(text)};
  }
  uint64_t v = 0;
  if (!InNanoseconds(n, unit_ns, &v)) return Invalid(text);
  return v;
}

}  // namespace

// The steps are those of Go's time.ParseDuration, so the two read side by side: the sign, the
// lone "0", then number-unit pairs summed in an unsigned count that must stay within 2^63.
platform::Result<std::chrono::nanoseconds> ParseDuration(const std::string& text) {
  size_t pos = 0;
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    pos = 1;
  }
  if (text.substr(pos) == "0") return std::chrono::nanoseconds(0);
  if (pos == text.size()) return Invalid(text);
  uint64_t total = 0;
  while (pos < text.size()) {
    const platform::Result<uint64_t> v = ReadTerm(text, &pos);
    if (!v) return platform::Error{v.error()};
    total += *v;
    if (total > kLimit) return Invalid(text);
  }
  if (!neg && total > kLimit - 1) return Invalid(text);
  return std::chrono::nanoseconds(neg ? static_cast<int64_t>(~total + 1)
                                      : static_cast<int64_t>(total));
}

namespace {

// Writes the fraction of v / 10^prec (".12345", trailing zeros dropped) and returns v / 10^prec.
uint64_t PrependFraction(std::string& tail, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) tail.insert(0, "." + digits);
  return v;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = neg ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec = 0;
    std::string unit;
    if (u < 1000) {
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    out = unit;
    u = PrependFraction(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    u = PrependFraction(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace metrics
