/*
 * Extracts the subject and validity times of an X.509 certificate and counts the days until it
 * expires. FactsOf is the entry for a whole certificate: NameText renders the subject, and TimeOf
 * converts both dates. NameText first copies the entries into plain attributes, then groups them
 * and prints the groups in reverse, with AttributeText choosing the form of each value. The
 * results own their data, so the certificate need only live through the call.
 */
#include "platform/net/certificate.h"

#include <array>
#include <ctime>
#include <map>
#include <utility>
#include <vector>

#include "platform/net/openssl_owned.h"
#include "platform/text/format.h"

namespace metrics {

namespace {

struct Attribute {
  std::string oid;  // dotted
  std::string value;
};
using Rdn = std::vector<Attribute>;

// The attributes Go names; the others are written as OIDs.
const std::map<std::string, std::string>& KnownTypes() {
  static const std::map<std::string, std::string> kTypes = {
      {"2.5.4.6", "C"},  {"2.5.4.10", "O"},           {"2.5.4.11", "OU"},
      {"2.5.4.3", "CN"}, {"2.5.4.5", "SERIALNUMBER"}, {"2.5.4.7", "L"},
      {"2.5.4.8", "ST"}, {"2.5.4.9", "STREET"},       {"2.5.4.17", "POSTALCODE"},
  };
  return kTypes;
}

std::string ValueText(const ASN1_STRING* data) {
  const auto* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(data));
  std::string raw(bytes, static_cast<size_t>(ASN1_STRING_length(data)));
  // Teletex strings are taken byte for byte; the other string types are converted to UTF-8.
  if (ASN1_STRING_type(data) == V_ASN1_T61STRING) return raw;
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, data);
  // A value that cannot be converted is kept as its raw bytes, which may not be valid UTF-8;
  // AttributeText checks for that.
  if (n < 0) return raw;
  std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return text;
}

// The two punctuation ranges cover ' ( ) and + , - . / in ASCII order; characters such as * and @
// are outside the set.
bool IsPrintableStringChar(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
         (b >= '\'' && b <= ')') || (b >= '+' && b <= '/') || b == ' ' || b == ':' || b == '=' ||
         b == '?';
}

// DER of the value as a PrintableString when it fits that alphabet, else as a UTF8String.
std::string DerHex(const std::string& value) {
  // An empty value counts as printable and comes out as "1300".
  bool printable = true;
  for (const unsigned char c : value) printable = printable && IsPrintableStringChar(c);
  std::string der(1, static_cast<char>(printable ? 0x13 : 0x0c));
  const size_t len = value.size();
  // Lengths below 128 take one byte. Longer ones take a byte with the top bit set that counts the
  // length bytes, then the length, high byte first: 300 gives 82 01 2c. For the value "AB" the
  // full result is "13024142".
  if (len < 0x80) {
    der += static_cast<char>(len);
  } else {
    std::string digits;
    for (size_t n = len; n > 0; n >>= 8) digits.insert(digits.begin(), static_cast<char>(n & 0xff));
    der += static_cast<char>(0x80 | digits.size());
    der += digits;
  }
  der += value;
  static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  std::string hex;
  for (const unsigned char c : der) {
    hex += kHex[c >> 4];
    hex += kHex[c & 0xf];
  }
  return hex;
}

std::string Escaped(const std::string& value) {
  std::string out;
  for (size_t k = 0; k < value.size(); ++k) {
    const char c = value[k];
    bool escape = false;
    switch (c) {
      case ',':
      case '+':
      case '"':
      case '\\':
      case '<':
      case '>':
      case ';':
        escape = true;
        break;
      case ' ':
        // Spaces need a backslash only at the two ends, and # only at the start: "Acme, Inc."
        // becomes "Acme\, Inc.", its inner space untouched.
        escape = k == 0 || k == value.size() - 1;
        break;
      case '#':
        escape = k == 0;
        break;
      default:
        break;
    }
    if (escape) out += '\\';
    out += c;
  }
  return out;
}

std::string AttributeText(const Attribute& a) {
  const auto& known = KnownTypes();
  const auto it = known.find(a.oid);
  if (it != known.end()) return it->second + "=" + Escaped(a.value);
  // The hex form needs valid UTF-8, since DerHex may label the value a UTF8String; other bytes are
  // written as escaped text.
  if (helpers::IsValidUtf8(a.value)) return a.oid + "=#" + DerHex(a.value);
  return a.oid + "=" + Escaped(a.value);
}

Time TimeOf(const ASN1_TIME* t) {
  std::tm tm{};
  // A missing or unreadable date gives a default Time, so callers get no separate error.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Time();
  // timegm reads the fields as UTC, which is what ASN1_TIME_to_tm yields; mktime would shift them
  // by the local zone.
  return Time::Unix(static_cast<int64_t>(::timegm(&tm)));
}

}  // namespace

std::string NameText(const X509_NAME* name) {
  std::vector<Attribute> all;
  const int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    std::array<char, 128> oid{};
    // The final 1 asks for dotted numbers even where OpenSSL knows a name, because KnownTypes is
    // keyed by them.
    OBJ_obj2txt(oid.data(), static_cast<int>(oid.size()), X509_NAME_ENTRY_get_object(e), 1);
    all.push_back({oid.data(), ValueText(X509_NAME_ENTRY_get_data(e))});
  }

  // Attributes outside the standard set first (so they print last), each on its own.
  std::vector<Rdn> rdns;
  for (const Attribute& a : all) {
    if (KnownTypes().count(a.oid) == 0) rdns.push_back({a});
  }
  // Then each standard attribute type as one multi-valued RDN; only the last common name and
  // serial number count, and only when not empty.
  const std::vector<std::pair<std::string, bool>> order = {
      {"2.5.4.6", false},  {"2.5.4.8", false},  {"2.5.4.7", false},
      {"2.5.4.9", false},  {"2.5.4.17", false}, {"2.5.4.10", false},
      {"2.5.4.11", false}, {"2.5.4.3", true},   {"2.5.4.5", true},
  };
  // This table and KnownTypes must list the same types. One known there but absent here would
  // vanish from the output; one only here would be printed twice.
  for (const auto& [oid, single] : order) {
    Rdn rdn;
    for (const Attribute& a : all) {
      if (a.oid != oid) continue;
      // Clearing before each push keeps the last value, so a final empty common name hides an
      // earlier filled one.
      if (single) rdn.clear();
      rdn.push_back(a);
    }
    if (single && !rdn.empty() && rdn.front().value.empty()) rdn.clear();
    if (!rdn.empty()) rdns.push_back(std::move(rdn));
  }

  std::string out;
  // Groups run backwards, but values inside a group keep their order: C=US, OU=A, OU=B, CN=x
  // prints as "CN=x,OU=A+OU=B,C=US".
  for (auto it = rdns.rbegin(); it != rdns.rend(); ++it) {
    if (it != rdns.rbegin()) out += ",";
    for (size_t j = 0; j < it->size(); ++j) {
      if (j > 0) out += "+";
      out += AttributeText((*it)[j]);
    }
  }
  return out;
}

CertificateFacts FactsOf(const X509* cert) {
  return {NameText(X509_get_subject_name(cert)), TimeOf(X509_get0_notBefore(cert)),
          TimeOf(X509_get0_notAfter(cert))};
}

int64_t DaysLeft(const Time& not_after, std::chrono::system_clock::time_point now) {
  constexpr int64_t kSecond = 1'000'000'000;
  constexpr int64_t kHour = 3600 * kSecond;
  const auto now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Rounds down for times before 1970 so the nanosecond part is not negative: -1 ns becomes second
  // -1 plus 999999999 ns.
  const int64_t now_sec = now_ns / kSecond - (now_ns % kSecond < 0 ? 1 : 0);
  const int64_t now_nsec = now_ns - now_sec * kSecond;
  // Worked out in 128 bits, because the product with a billion can exceed 64 bits before it is
  // clamped below.
  const __int128 wide = static_cast<__int128>(not_after.UnixSec() - now_sec) * kSecond +
                        (not_after.Nanos() - now_nsec);
  int64_t remaining = 0;
  if (wide > INT64_MAX) {
    remaining = INT64_MAX;
  } else if (wide < INT64_MIN) {
    remaining = INT64_MIN;
  } else {
    remaining = static_cast<int64_t>(wide);
  }
  // Go's Duration.Hours: whole hours plus the leftover nanoseconds as a fraction.
  const int64_t whole_hours = remaining / kHour;
  // The remainder has the sign of the dividend, so both parts pull the same way for an expired
  // certificate too.
  const double hours =
      static_cast<double>(whole_hours) + static_cast<double>(remaining % kHour) / (60 * 60 * 1e9);
  // With 36 hours left this is 1. Twelve hours past expiry gives -0.5 and so 0, and 30 hours past
  // gives -1; a result of 0 does not tell whether the certificate has expired.
  return static_cast<int64_t>(hours / 24);
}

}  // namespace metrics
