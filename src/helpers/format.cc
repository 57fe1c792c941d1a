/*
 * Turns floats, string maps and text into the forms Go prints, and checks or repairs UTF-8.
 * Numbers go through ShortestDecimal, which yields digits and an exponent, and then through
 * FixedForm or ScientificForm; NaN, infinities and zero are answered before that. Quote,
 * IsValidUtf8 and ToValidUtf8 share one decoder, Utf8SequenceLength, whose zero result marks a
 * byte that starts no valid sequence. Nothing here keeps state between calls.
 */
#include "helpers/format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace helpers {
namespace {

struct Decimal {
  bool negative = false;
  std::string digits;  // significant digits, no leading zeros
  int exp = 0;         // exponent of the first digit
};

// Splits to_chars' shortest scientific output ("-1.2345e+06") into digits and exponent.
template <typename F>
Decimal ShortestDecimal(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  Decimal d;
  if (!text.empty() && text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  // 0.00025 arrives as "2.5e-04" and leaves as digits "25" and exp -4; atoi copes with the sign
  // and the leading zero.
  d.exp = std::atoi(std::string(text.substr(e + 1)).c_str());
  return d;
}

std::string Exponent(int exp, char letter) {
  std::string out(1, letter);
  out.push_back(exp < 0 ? '-' : '+');
  const int a = std::abs(exp);
  // Two exponent digits at least: 6 gives e+06, 100 gives e+100.
  if (a < 10) out.push_back('0');
  out += std::to_string(a);
  return out;
}

std::string ScientificForm(const Decimal& d, char letter) {
  std::string out = d.negative ? "-" : "";
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  return out + Exponent(d.exp, letter);
}

std::string FixedForm(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  const int nd = static_cast<int>(d.digits.size());
  // exp 5 with digits "12" gives dp 6 and 120000; exp 1 with "125" gives dp 2 and 12.5; exp -4
  // with "25" gives dp -3, so three zeros follow "0." and the result is 0.00025.
  const int dp = d.exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += d.digits;
  } else if (dp >= nd) {
    out += d.digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(dp));
    out.push_back('.');
    out.append(d.digits, static_cast<size_t>(dp));
  }
  return out;
}

template <typename F>
std::string GoShortestG(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  const Decimal d = ShortestDecimal(v);
  // With the shortest precision Go picks the exponent form outside [1e-4, 1e6).
  if (d.exp < -4 || d.exp >= 6) return ScientificForm(d, 'e');
  return FixedForm(d);
}

}  // namespace

std::string FormatFloat(double v) { return GoShortestG(v); }
std::string FormatFloat32(float v) { return GoShortestG(v); }

// Every finite value takes the exponent form, so 12.5 gives 1.25E+01.
std::string FormatFloat32E(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0E+00" : "0E+00";
  return ScientificForm(ShortestDecimal(v), 'E');
}

std::string FormatMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  // std::map iterates in key order, so equal maps print alike: map[a:1 b:2], or map[] when empty.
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
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t len = 0;
  // min is the smallest code point that needs this length; it rejects overlong forms such as C0
  // 80, which decodes to 0.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, *cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, *cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, *cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (b & 0x3F);
  }
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return len;
}

bool IsPrintable(char32_t cp) {
  // Close to Go's strconv.IsPrint for what log values carry: controls and DEL are not.
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD || cp == 0xFEFF || (cp >= 0x2028 && cp <= 0x2029)) return false;
  return true;
}

void AppendHex(std::string& out, const char* prefix, unsigned v, int width) {
  static const char* kHex = "0123456789abcdef";
  out += prefix;
  // Highest digit first: 0xAD at width 4 uses shifts 12, 8, 4 and 0 and gives 00ad.
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t len = Utf8SequenceLength(s, i, &cp);
    if (len == 0) {
      // A bad byte is escaped alone and the scan resumes at the next one, so a valid character
      // after it survives. A byte FF prints as \xff.
      AppendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (IsPrintable(cp)) {
      out.append(s.substr(i, len));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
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
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t len = Utf8SequenceLength(s, i, &cp);
    if (len == 0) {
      // U+FFFD, once for each bad byte, so FF FE becomes two of them. Each takes three bytes, so
      // out can outgrow its reserve.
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
