// The one path to HTTP(S) in the exporter. Checks and the API clients built on it (Kubernetes,
// AWS) describe a request as a value and get the answer, or the transport failure, as a value;
// only https_client.cc talks to libcurl. Tests replace the client through ScopedHttpClient.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/seam.h"

namespace helpers {

// Where the server's certificate is checked against and what we present. PEM text or files;
// data wins over the file when both are set.
struct TlsSettings {
  std::string ca_file;
  std::string ca_data;
  std::string cert_file;
  std::string cert_data;
  std::string key_file;
  std::string key_data;
  bool insecure_skip_verify = false;
  // Name checked in the certificate and sent as SNI, when not the URL's host; the connection
  // still goes to the URL's host and port, and the Host header stays the URL's.
  std::string server_name;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;  // sent as given, in order
  std::string body;
  std::string bearer_token;  // "Authorization: Bearer ..." when not empty
  std::string username;      // basic authentication when not empty and no bearer token is set
  std::string password;
  TlsSettings tls;
  std::string proxy;  // proxy URL; empty: none (the environment's proxy variables are not read)
  // Both are cut to what is left of the calling thread's run (ScopedCommandDeadline); a call cut
  // short by the run's deadline marks that deadline expired.
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds total_timeout{30000};  // zero: no bound
  // The most an answer's body may hold once decoded (gzip, deflate, br, zstd): a server cannot
  // fill memory with a small compressed answer. Larger answers fail with a text naming it.
  size_t max_body_bytes = kDefaultMaxBodyBytes;
  static constexpr size_t kDefaultMaxBodyBytes = size_t{64} << 20;
};

struct HttpResponse {
  bool transport_ok = false;  // an HTTP answer arrived, whatever its status
  long status = 0;            // NOLINT(google-runtime-int): libcurl's type
  HeaderList headers;         // names lower-cased
  std::string body;
  // Why no answer arrived ("connect to 127.0.0.1:1: Connection refused", ...); never holds
  // a credential.
  std::string error;
  // The largest buffer the body took while it arrived (never more than max_body_bytes, whether
  // the answer was kept or refused).
  size_t body_bytes_held = 0;

  // The first header of that lower-case name, or the empty text.
  std::string Header(const std::string& lower_name) const;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual HttpResponse Do(const HttpRequest& request) = 0;
};

// libcurl behind the interface above.
class CurlHttpClient final : public HttpClient {
 public:
  HttpResponse Do(const HttpRequest& request) override;
};

HttpClient& Http();

// text with every occurrence of each non-empty secret replaced by "[redacted]": the one way
// error texts that quote a server or a library lose what must never be logged.
std::string RedactSecrets(std::string text, const std::vector<std::string>& secrets);

// The client tests put in place of libcurl's; nullptr: the real one.
platform::Seam<HttpClient*>& HttpClientSeam();
// Replaces the client for the life of the scope (tests).
class ScopedHttpClient : public platform::Seam<HttpClient*>::Scoped {
 public:
  explicit ScopedHttpClient(HttpClient* client) : Scoped(HttpClientSeam(), client) {}
};

}  // namespace helpers
