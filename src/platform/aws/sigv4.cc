/*
 * Signs an HTTP request in place. Sign adds the date and token headers, then AuthorizationHeader
 * derives a key from the secret, date, region and service, and uses it to HMAC the string to sign,
 * which holds the hash of the canonical request. The helpers reduce the query and headers to one
 * fixed form, so parameter order and the case of header names do not alter the signature. Headers
 * must be complete before the signature is computed, and one time point must feed the date header,
 * scope and key.
 */
#include "platform/aws/sigv4.h"

#include <nettle/hmac.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <map>
#include <utility>
#include <vector>

#include "platform/crypto/sha256.h"
#include "platform/text/textutil.h"

namespace helpers::aws {

namespace {

constexpr char kAlgorithm[] = "AWS4-HMAC-SHA256";

// Takes unsigned char because isalnum is undefined for negative values, which a plain char above
// 0x7f can be.
bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" back to "A"; a "%" not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Two more characters must follow, so a % in the last two places is kept literally. For %41
    // the digits give 4 * 16 + 1 = 65, which is A.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Leading and trailing blanks dropped, inner runs of blanks made one space.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (const char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // The space is written when the next character arrives, so trailing blanks are never written
    // and leading ones meet an empty out.
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Decoding before encoding keeps text that is already percent-encoded from being encoded twice. A
// parameter without = gets an empty value: b=2&a gives a=&b=2.
std::string CanonicalQuery(std::string_view query) {
  if (query.empty()) return "";
  std::vector<std::pair<std::string, std::string>> params;
  size_t start = 0;
  // After the last pair start becomes size + 1 and ends the loop; a trailing & leaves start equal
  // to size, whose empty pair is skipped.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      const std::string_view key = pair.substr(0, eq);
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      params.emplace_back(UriEncode(PercentDecode(key), false),
                          UriEncode(PercentDecode(value), false));
    }
    start = end + 1;
  }
  // Sorted after encoding, by name and then value, since the canonical order is that of the
  // encoded bytes.
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

// Header names lower-cased and sorted; repeated names joined with "," in the order given.
std::map<std::string, std::string> CanonicalHeaders(const HeaderList& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    const std::string key = platform::AsciiLower(name);
    const auto it = out.find(key);
    if (it == out.end()) {
      out.emplace(key, CanonicalValue(value));
    } else {
      it->second += "," + CanonicalValue(value);
    }
  }
  return out;
}

// The map's order carries over, so this list matches the header lines in CanonicalRequest.
std::string SignedHeaders(const std::map<std::string, std::string>& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    if (!out.empty()) out += ';';
    out += name;
  }
  return out;
}

std::string DateStamp(std::chrono::system_clock::time_point t) { return AmzDate(t).substr(0, 8); }

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char b : bytes) {
    // Unsigned first: a negative char would shift to a negative index.
    const auto u = static_cast<unsigned char>(b);
    out.push_back(kDigits[u >> 4]);
    out.push_back(kDigits[u & 0x0f]);
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  const helpers::Sha256Digest digest = helpers::Sha256(data);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// HMAC from nettle, as helpers::Sha256 is.

std::string HmacSha256(std::string_view key, std::string_view data) {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.size(), reinterpret_cast<const uint8_t*>(key.data()));
  hmac_sha256_update(&ctx, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
  unsigned char digest[SHA256_DIGEST_SIZE] = {};
  hmac_sha256_digest(&ctx, sizeof digest, digest);
  explicit_bzero(&ctx, sizeof ctx);  // the signing key's pads
  return {reinterpret_cast<const char*>(digest), sizeof digest};
}

std::string UriEncode(std::string_view s, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (IsUnreserved(u) || (keep_slash && c == '/')) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kDigits[u >> 4]);
      out.push_back(kDigits[u & 0x0f]);
    }
  }
  return out;
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += UriEncode(k, false) + "=" + UriEncode(v, false);
  }
  return out;
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // UTC, as the Z in the format says; local time would shift the stamp.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string CanonicalRequest(const SignableRequest& request) {
  const auto headers = CanonicalHeaders(request.headers);
  std::string out = request.method + "\n";
  out += UriEncode(request.path.empty() ? "/" : request.path, true) + "\n";
  out += CanonicalQuery(request.query) + "\n";
  for (const auto& [name, value] : headers) out += name + ":" + value + "\n";
  // Each header line ends in its own newline, so this one makes the empty line that closes the
  // header block.
  out += "\n" + SignedHeaders(headers) + "\n";
  out += Sha256Hex(request.body);
  return out;
}

std::string CredentialScope(std::chrono::system_clock::time_point t, std::string_view region,
                            std::string_view service) {
  return DateStamp(t) + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
}

std::string StringToSign(const SignableRequest& request, std::string_view amz_date,
                         std::string_view scope) {
  return std::string(kAlgorithm) + "\n" + std::string(amz_date) + "\n" + std::string(scope) + "\n" +
         Sha256Hex(CanonicalRequest(request));
}

std::string AuthorizationHeader(const SignableRequest& request, const Credentials& credentials,
                                std::string_view region, std::string_view service,
                                std::chrono::system_clock::time_point t) {
  const std::string scope = CredentialScope(t, region, service);
  // Each HMAC result is the raw key of the next, so the final key is bound to one day, region and
  // service; hex-encoding a step would change the signature. The date must match the one in scope.
  const std::string k_date = HmacSha256("AWS4" + credentials.secret_access_key, DateStamp(t));
  const std::string k_region = HmacSha256(k_date, region);
  const std::string k_service = HmacSha256(k_region, service);
  const std::string k_signing = HmacSha256(k_service, "aws4_request");
  const std::string signature =
      HexEncode(HmacSha256(k_signing, StringToSign(request, AmzDate(t), scope)));
  return std::string(kAlgorithm) + " Credential=" + credentials.access_key_id + "/" + scope +
         ", SignedHeaders=" + SignedHeaders(CanonicalHeaders(request.headers)) +
         ", Signature=" + signature;
}

void Sign(SignableRequest& request, const Credentials& credentials, std::string_view region,
          std::string_view service, std::chrono::system_clock::time_point t) {
  // The date and token go in first so that they are signed; Authorization goes in last and is not
  // among the signed headers. Headers are appended, not replaced, so a request is to be signed
  // once.
  request.headers.emplace_back("X-Amz-Date", AmzDate(t));
  if (!credentials.session_token.empty()) {
    request.headers.emplace_back("X-Amz-Security-Token", credentials.session_token);
  }
  const std::string authorization = AuthorizationHeader(request, credentials, region, service, t);
  request.headers.emplace_back("Authorization", authorization);
}

}  // namespace helpers::aws
