// Stand-in until the libcurl client lands: every request fails as unreachable.
#include <atomic>

#include "helpers/https_client.h"

namespace helpers {

namespace {

HttpClient*& Installed() {
  static HttpClient* client = nullptr;
  return client;
}

}  // namespace

// Names are compared exactly, so lower_name must match the stored spelling; the first match wins
// and a missing header gives an empty string.
std::string HttpResponse::Header(const std::string& lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return "";
}

HttpResponse CurlHttpClient::Do(const HttpRequest& /*request*/) {
  HttpResponse r;
  r.error = "no HTTP client";
  return r;
}

HttpClient& Http() {
  static CurlHttpClient fallback;
  HttpClient* c = Installed();
  return c != nullptr ? *c : fallback;
}

// previous_ takes the old client before the body replaces it. The client is not owned and must
// outlive the scope.
ScopedHttpClient::ScopedHttpClient(HttpClient* client) : previous_(Installed()) {
  Installed() = client;
}
ScopedHttpClient::~ScopedHttpClient() { Installed() = previous_; }

}  // namespace helpers
