/*
 * Turns numbers, string maps, system errors and raw bytes into the text forms Go prints. A finite,
 * non-zero number takes two steps: std::to_chars gives its shortest scientific text, which is
 * split into a Decimal of digits and exponent, and that is then laid out with or without an
 * exponent. Quoting, UTF-8 checking and UTF-8 repair share one decoder, where a length of 0 means
 * that the byte at hand starts no valid sequence. Nothing is kept between calls.
 */
#include "platform/text/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace helpers {

// The text is copied into the returned string before buf goes out of scope. Capital letters stay
// as the C library has them, unlike in LowerErrnoText.
std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return ::strerror_r(err, buf, sizeof buf);
}
namespace {

// A finite number as d.ddd times ten to the power exp: 1234.5 is held as digits "12345", nd 5, exp
// 3.
struct Decimal {
  bool negative = false;
  char digits[32] = {};  // significant digits, no leading zeros
  int nd = 0;
  int exp = 0;  // exponent of the first digit
};

// Splits to_chars' shortest scientific output ("-1.2345e+06") into digits and exponent.
template <typename F>
Decimal ShortestDecimal(F v) {
  // A sign, at most 17 significant digits, a point and the exponent fit easily into 64 bytes, so
  // res.ec needs no check.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  Decimal d;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  // Drops the point while copying digits; its place is implied, since scientific form has exactly
  // one digit before it.
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.nd++] = *p;
  }
  int sign = 1;
  ++p;  // 'e'
  if (*p == '-' || *p == '+') sign = *p++ == '-' ? -1 : 1;
  for (; p < res.ptr; ++p) d.exp = d.exp * 10 + (*p - '0');
  d.exp *= sign;
  return d;
}

// Writes into out (at least 40 bytes) and returns the end.
char* ScientificForm(const Decimal& d, char letter, char* out) {
  // The caller provides at least one digit in d. A single digit gets no point, so 2.0f with letter
  // 'E' becomes "2E+00".
  if (d.negative) *out++ = '-';
  *out++ = d.digits[0];
  if (d.nd > 1) {
    *out++ = '.';
    for (int i = 1; i < d.nd; ++i) *out++ = d.digits[i];
  }
  *out++ = letter;
  *out++ = d.exp < 0 ? '-' : '+';
  // The exponent has at least two digits, and a third when it is needed: 5 gives "05", 100 gives
  // "100".
  const int a = std::abs(d.exp);
  if (a >= 100) *out++ = static_cast<char>('0' + a / 100);
  *out++ = static_cast<char>('0' + (a / 10) % 10);
  *out++ = static_cast<char>('0' + a % 10);
  return out;
}

char* FixedForm(const Decimal& d, char* out) {
  if (d.negative) *out++ = '-';
  // The three layouts follow from dp. Digits "5" with exp -3 give dp -2, hence "0." plus two zeros
  // plus "5" = "0.005". Digits "1" with exp 3 give dp 4, hence "1000". Digits "12345" with exp 3
  // give dp 4, hence "1234.5".
  const int dp = d.exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    *out++ = '0';
    *out++ = '.';
    for (int i = 0; i < -dp; ++i) *out++ = '0';
    for (int i = 0; i < d.nd; ++i) *out++ = d.digits[i];
  } else if (dp >= d.nd) {
    for (int i = 0; i < d.nd; ++i) *out++ = d.digits[i];
    for (int i = d.nd; i < dp; ++i) *out++ = '0';
  } else {
    for (int i = 0; i < dp; ++i) *out++ = d.digits[i];
    *out++ = '.';
    for (int i = dp; i < d.nd; ++i) *out++ = d.digits[i];
  }
  return out;
}

// Kept generic because the shortest digits depend on the type: 12.3f is "12.3" as a float, but
// widened to double it would need "12.300000190734863". The fixed layout is used for small
// exponents only, so the text stays far below the callers' 64 bytes.
template <typename F>
char* GoShortestG(F v, char* out) {
  auto put = [&](const char* text) {
    while (*text != '\0') *out++ = *text++;
    return out;
  };
  if (std::isnan(v)) return put("NaN");
  if (std::isinf(v)) return put(v > 0 ? "+Inf" : "-Inf");
  if (v == 0) return put(std::signbit(v) ? "-0" : "0");
  const Decimal d = ShortestDecimal(v);
  // With the shortest precision Go picks the exponent form outside [1e-4, 1e6).
  if (d.exp < -4 || d.exp >= 6) return ScientificForm(d, 'e', out);
  return FixedForm(d, out);
}

}  // namespace

void AppendFloat(std::string& out, double v) {
  char buf[64];
  out.append(buf, GoShortestG(v, buf));
}

std::string FormatFloat(double v) {
  char buf[64];
  return std::string(buf, GoShortestG(v, buf));
}

// Does not go through GoShortestG, which would switch to an exponent for 1e6, so the special
// values are handled again here and the buffer is much larger.
std::string FormatFloatFixed(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[400];  // up to 309 integer digits or 324 fraction digits
  return std::string(buf, FixedForm(ShortestDecimal(v), buf));
}

std::string FormatFloat32(float v) {
  char buf[64];
  return std::string(buf, GoShortestG(v, buf));
}

std::string FormatFloat32E(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0E+00" : "0E+00";
  char buf[64];
  return std::string(buf, ScientificForm(ShortestDecimal(v), 'E', buf));
}

// An empty map gives "map[]". Keys and values go in unescaped, so a space or colon inside them
// looks like a separator.
std::string FormatMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(' ');
    first = false;
    out += k;
    out.push_back(':');
    out += v;
  }
  return out + "]";
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t Utf8SequenceLength(std::string_view s, size_t i, char32_t* cp) {
  // i must be below s.size(). After a return of 0, *cp may hold a half-built value, so callers
  // have to look at the length first.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t len = 0;
  // min is the smallest code point that needs this many bytes. It exposes overlong forms: C0 80
  // decodes to 0, which is below 0x80, and is refused.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, *cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, *cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, *cp = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte without a lead byte, or a byte from 0xF8 up.
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (b & 0x3F);
  }
  // Besides overlong forms, this refuses values past the end of Unicode and the UTF-16 surrogates,
  // which have no valid UTF-8 encoding.
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return len;
}

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
// Everything else (controls, format characters such as U+202E, separators other than U+0020,
// private use, unassigned code points) is escaped, so a logged value cannot pass for another.
constexpr CodePointRange kPrintable[] = {
#include "platform/text/printable_ranges.inc"
};

bool IsPrintable(char32_t cp) {
  // Finds the first range that starts after cp, so the range before it is the one that can hold
  // cp. This needs the table sorted by first and without overlaps.
  const auto* it =
      std::upper_bound(std::begin(kPrintable), std::end(kPrintable), cp,
                       [](char32_t c, const CodePointRange& r) { return c < r.first; });
  return it != std::begin(kPrintable) && cp <= (it - 1)->last;
}

void AppendHex(std::string& out, const char* prefix, unsigned v, int width) {
  static const char* kHex = "0123456789abcdef";
  out += prefix;
  // Writes exactly width digits, highest first: 0x1b with width 2 gives '1' at shift 4, then 'b'
  // at shift 0.
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t len = Utf8SequenceLength(s, i, &cp);
    if (len == 0) {
      // Only this one byte is escaped and decoding starts again at the next, so valid text after a
      // bad byte is still read as text.
      AppendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    // Tested before IsPrintable, so these two get their backslash whatever the table says about
    // them.
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (IsPrintable(cp)) {
      out.append(s.substr(i, len));
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < 0x80) {
            AppendHex(out, "\\x", static_cast<unsigned>(cp), 2);
          } else if (cp < 0x10000) {
            AppendHex(out, "\\u", static_cast<unsigned>(cp), 4);
          } else {
            AppendHex(out, "\\U", static_cast<unsigned>(cp), 8);
          }
      }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t len = Utf8SequenceLength(s, i, &cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  // Only a starting size: a bad byte grows to three bytes in the output.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t len = Utf8SequenceLength(s, i, &cp);
    if (len == 0) {
      // One U+FFFD goes out per bad byte, not per run: the cut-off sequence E2 82 gives two of
      // them.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace helpers
