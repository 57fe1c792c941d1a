// AWS Signature Version 4: the canonical request, the string to sign and the Authorization
// header, for requests sent with their signature in headers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/https_client.h"

namespace helpers::aws {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
  // When temporary credentials stop working; none for long-term keys.
  std::optional<std::chrono::system_clock::time_point> expires;
  std::string source;  // the provider that found them ("environment", "shared profile", ...)
};

std::string Sha256Hex(std::string_view data);
// Raw 32-byte HMAC-SHA256.
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HexEncode(std::string_view bytes);
// Percent-encodes every byte outside A-Z a-z 0-9 - _ . ~ (and "/" when keep_slash).
std::string UriEncode(std::string_view s, bool keep_slash);
// "k1=v1&k2=v2" with both sides percent-encoded, in the order given (query-protocol bodies).
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& params);
// "20150830T123600Z".
std::string AmzDate(std::chrono::system_clock::time_point t);

// A request as it is signed: every header listed here is signed.
struct SignableRequest {
  std::string method;
  std::string path = "/";  // not percent-encoded ("/" for every API we call)
  std::string query;       // as written after "?", may be empty
  HeaderList headers;      // must hold Host; names in any case
  std::string body;
};

std::string CanonicalRequest(const SignableRequest& request);
// "AWS4-HMAC-SHA256\n<date>\n<scope>\n<hash of canonical request>".
std::string StringToSign(const SignableRequest& request, std::string_view amz_date,
                         std::string_view scope);
// "<yyyymmdd>/<region>/<service>/aws4_request".
std::string CredentialScope(std::chrono::system_clock::time_point t, std::string_view region,
                            std::string_view service);
// The Authorization header value for the request as it stands (X-Amz-Date already in it).
std::string AuthorizationHeader(const SignableRequest& request, const Credentials& credentials,
                                std::string_view region, std::string_view service,
                                std::chrono::system_clock::time_point t);

// Adds X-Amz-Date, X-Amz-Security-Token (signed, when the credentials carry a session token)
// and Authorization.
void Sign(SignableRequest& request, const Credentials& credentials, std::string_view region,
          std::string_view service, std::chrono::system_clock::time_point t);

}  // namespace helpers::aws
