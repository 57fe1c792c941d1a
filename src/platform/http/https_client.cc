#include "platform/http/https_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/process/command_runner.h"
#include "platform/result.h"
#include "platform/text/textutil.h"
namespace helpers {

namespace {

// Once, before any handle: curl_global_init is not safe against other threads using libcurl.
// Every request calls this before any other libcurl function.
const platform::Result<void>& InitCurl() {
  static const platform::Result<void> initialised =
      curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK
          ? platform::Result<void>()
          : platform::Error{"cannot load libcurl: global initialisation failed"};
  return initialised;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

struct BodySink {
  std::string* body;
  size_t limit;
  CURL* handle;
  const HeaderList* headers;  // of the answer whose body this is
  bool over_limit = false;
  size_t held = 0;  // the largest buffer the body had
};

// A body past this size gets room for all it may still hold at once: std::string's doubling
// would otherwise keep the old buffer beside one twice its size (96 MiB touched for a 64 MiB
// cap). Pages of the room are not touched, and cost nothing, until the answer fills them.
constexpr size_t kWholeRoomFrom = size_t{1} << 20;

// The body's length as the answer announced it, when that is the length that arrives (not a
// compressed one); 0 when unknown.
size_t AnnouncedLength(const BodySink& sink) {
  for (const auto& [name, value] : *sink.headers) {
    if (name == "content-encoding" && value != "identity") return 0;
  }
  curl_off_t announced = -1;
  if (curl_easy_getinfo(sink.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK ||
      announced <= 0) {
    return 0;
  }
  return static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(announced), sink.limit));
}

// Grows the body's buffer to hold `need` bytes, never past the limit.
void MakeRoom(BodySink& sink, size_t need) {
  std::string& body = *sink.body;
  if (need <= body.capacity()) return;
  size_t room = std::max(need, body.capacity() * 2);
  if (room > kWholeRoomFrom) {
    const size_t announced = AnnouncedLength(sink);
    room = announced >= need ? announced : sink.limit;
  }
  room = std::min(room, sink.limit);
  // A fresh string reserves exactly what it is asked for; reserve on a used one may round up to
  // twice its capacity, past the limit.
  std::string grown;
  grown.reserve(room);
  grown.append(body);
  body.swap(grown);
}

// Returning less than was given makes libcurl stop the transfer (CURLE_WRITE_ERROR).
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (n > sink->limit - std::min(sink->limit, sink->body->size())) {
    sink->over_limit = true;
    return 0;
  }
  MakeRoom(*sink, sink->body->size() + n);
  sink->body->append(data, n);
  sink->held = std::max(sink->held, sink->body->capacity());
  return n;
}

// "64 MiB" for whole mebibytes, else the byte count.
std::string SizeText(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Header lines arrive one by one; a new status line (after "100 Continue" or a proxy's CONNECT
// answer) starts the header list of the answer that counts.
size_t WriteHeader(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<HeaderList*>(user);
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();
    return size * count;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    headers->emplace_back(platform::AsciiLower(Trim(line.substr(0, colon))),
                          std::string(Trim(line.substr(colon + 1))));
  }
  return size * count;
}

// Replaces every occurrence of each secret, so no error text can carry one even if a library
// message were to quote what it was given.
std::string Redacted(std::string text, const HttpRequest& request) {
  return RedactSecrets(std::move(text),
                       {request.bearer_token, request.password, request.tls.key_data});
}

// Where a server-name override sends the connection: the URL is rewritten to carry the name
// (so libcurl sends it as SNI and checks the certificate against it) while CURLOPT_CONNECT_TO
// still connects to the URL's own host and port.
struct Target {
  std::string url;
  std::string connect_to;   // "name:port:host:port", empty when there is no override
  std::string host_header;  // the URL's own "host[:port]", kept as the Host header
  std::string verify_name;  // what the server's certificate must be valid for
};

// The URL's host as a certificate names it: an IPv6 address without its brackets.
std::string UrlHostName(const std::string& text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  char* raw_host = nullptr;
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_HOST, &raw_host, 0) != CURLUE_OK) {
    return "";
  }
  std::string host = CurlText(raw_host).get();
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

platform::Result<Target> ResolveTarget(const HttpRequest& request) {
  Target target;
  target.url = request.url;
  target.verify_name =
      request.tls.server_name.empty() ? UrlHostName(request.url) : request.tls.server_name;
  if (request.tls.server_name.empty()) return target;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) {
    return platform::Error{"malformed URL"};
  }
  char* raw_host = nullptr;
  char* raw_port = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &raw_host, 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_PORT, &raw_port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    curl_free(raw_host);
    return platform::Error{"malformed URL"};
  }
  const CurlText host(raw_host);
  const CurlText port(raw_port);
  char* raw_explicit_port = nullptr;
  const bool explicit_port =
      curl_url_get(url.get(), CURLUPART_PORT, &raw_explicit_port, 0) == CURLUE_OK;
  const CurlText explicit_port_text(raw_explicit_port);

  const bool name_is_ipv6 = request.tls.server_name.find(':') != std::string::npos;
  const std::string name =
      name_is_ipv6 ? "[" + request.tls.server_name + "]" : request.tls.server_name;
  if (curl_url_set(url.get(), CURLUPART_HOST, name.c_str(), 0) != CURLUE_OK) {
    return platform::Error{"malformed server name"};
  }
  char* rewritten = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &rewritten, 0) != CURLUE_OK) {
    return platform::Error{"malformed server name"};
  }
  target.url = CurlText(rewritten).get();
  target.connect_to = name + ":" + port.get() + ":" + host.get() + ":" + port.get();
  target.host_header =
      std::string(host.get()) + (explicit_port ? std::string(":") + explicit_port_text.get() : "");
  return target;
}

bool HasHeader(const HeaderList& headers, std::string_view lower_name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return platform::AsciiLower(h.first) == lower_name; });
}

void SetBlob(CURL* h, CURLoption option, const std::string& data) {
  curl_blob blob{};
  blob.data = const_cast<char*>(data.data());  // copied by libcurl (CURL_BLOB_COPY)
  blob.len = data.size();
  blob.flags = CURL_BLOB_COPY;
  curl_easy_setopt(h, option, &blob);
}

void SetTls(CURL* h, const TlsSettings& tls) {
  if (!tls.ca_data.empty()) {
    SetBlob(h, CURLOPT_CAINFO_BLOB, tls.ca_data);
  } else if (!tls.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, tls.ca_file.c_str());
  }
  // A given CA is the only one trusted, as with the system store left out.
  if (!tls.ca_data.empty() || !tls.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  if (!tls.cert_data.empty()) {
    SetBlob(h, CURLOPT_SSLCERT_BLOB, tls.cert_data);
  } else if (!tls.cert_file.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, tls.cert_file.c_str());
  }
  curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
  if (!tls.key_data.empty()) {
    SetBlob(h, CURLOPT_SSLKEY_BLOB, tls.key_data);
  } else if (!tls.key_file.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLKEY, tls.key_file.c_str());
  }
  curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  if (tls.insecure_skip_verify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
}

// Called by libcurl with the connection's SSL_CTX before the handshake: the name goes into
// OpenSSL's own verification, so a certificate not valid for it ends the handshake before we
// present a client certificate.
CURLcode CheckNameInHandshake(CURL* /*handle*/, void* ssl_ctx, void* user) {
  const auto& name = *static_cast<const std::string*>(user);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(static_cast<SSL_CTX*>(ssl_ctx));
  in6_addr address{};
  const bool is_address = ::inet_pton(AF_INET, name.c_str(), &address) == 1 ||
                          ::inet_pton(AF_INET6, name.c_str(), &address) == 1;
  int ok = 0;
  if (is_address) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  return ok == 1 ? CURLE_OK : CURLE_SSL_CONNECT_ERROR;
}

// Fails when the server cannot be checked inside the handshake although a client certificate
// would be presented to it.
platform::Result<void> SetHandshakeNameCheck(CURL* h, const TlsSettings& tls,
                                             const std::string& name) {
  if (tls.insecure_skip_verify || name.empty()) return {};
  const bool client_cert = !tls.cert_data.empty() || !tls.cert_file.empty();
  if ((curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, CheckNameInHandshake) != CURLE_OK ||
       curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &name) != CURLE_OK) &&
      client_cert) {
    return platform::Error{"cannot check the server's name during the handshake with this libcurl"};
  }
  return {};
}

void SetMethodAndBody(CURL* h, const HttpRequest& request) {
  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    return;
  }
  if (request.method == "POST" || !request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
  }
  if (request.method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

// The request's headers (owned by the caller, alive until the transfer ends) and its
// authentication.
curl_slist* SetHeadersAndAuth(CURL* h, const HttpRequest& request, const Target& target) {
  curl_slist* header_list = nullptr;
  for (const auto& [name, value] : request.headers) {
    header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
  }
  if (!target.host_header.empty() && !HasHeader(request.headers, "host")) {
    header_list = curl_slist_append(header_list, ("Host: " + target.host_header).c_str());
  }
  if (!request.bearer_token.empty()) {
    header_list =
        curl_slist_append(header_list, ("Authorization: Bearer " + request.bearer_token).c_str());
  } else if (!request.username.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, request.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, request.password.c_str());
  }
  // No "Expect: 100-continue" round trip before a body.
  header_list = curl_slist_append(header_list, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list);
  return header_list;
}

struct Bounds {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds total;
};

// The request's own time-outs, the whole call's cut to what is left of the calling thread's run
// (never below a millisecond: to libcurl zero is no bound at all). A run already past its
// deadline still goes through libcurl, so the call fails as any call that timed out does. The
// connect bound is left as the request gave it: the whole call's bound covers connecting too,
// and two equal bounds would let the handshake's own time-out text win the race.
Bounds BoundsOf(const HttpRequest& request, const ScopedCommandDeadline* run) {
  Bounds bounds{request.connect_timeout, request.total_timeout};
  if (run == nullptr) return bounds;
  const auto left = std::max(std::chrono::milliseconds(1),
                             std::chrono::ceil<std::chrono::milliseconds>(
                                 run->deadline() - std::chrono::steady_clock::now()));
  // A bound shorter than what is left of the run stays as the request gave it.
  if (bounds.total.count() == 0 || left < bounds.total) bounds.total = left;
  return bounds;
}

// The one place an exchange becomes a value.
HttpResponse Outcome(CURL* h, CURLcode code, const char* error_buffer, HttpResponse response,
                     const HttpRequest& request) {
  if (code == CURLE_OK) {
    response.transport_ok = true;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
  }
  response.transport_ok = false;
  response.status = 0;
  response.headers.clear();
  response.body.clear();
  std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  // Socket-level details alone ("getpeername() failed ...") do not say what went wrong.
  if ((code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR) && error_buffer[0] != '\0') {
    text = std::string(curl_easy_strerror(code)) + ": " + text;
  }
  response.error = Redacted(std::string(Trim(text)), request);
  return response;
}

}  // namespace

std::string HttpResponse::Header(const std::string& lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return "";
}

HttpResponse CurlHttpClient::Do(const HttpRequest& request) {
  HttpResponse response;
  if (const platform::Result<void>& initialised = InitCurl(); !initialised) {
    response.error = initialised.error();
    return response;
  }
  const platform::Result<Target> resolved = ResolveTarget(request);
  if (!resolved) {
    response.error = resolved.error();
    return response;
  }
  const Target& target = *resolved;
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) {
    response.error = "cannot create an HTTP handle";
    return response;
  }
  CURL* h = handle.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, target.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  const ScopedCommandDeadline* run = ScopedCommandDeadline::Current();
  const Bounds bounds = BoundsOf(request, run);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(bounds.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(bounds.total.count()));
  // A name lookup cut short is left to end on libcurl's resolver thread: waiting for it would
  // hold the run past its bound for as long as the resolver keeps trying.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  // An empty proxy text keeps libcurl from reading http_proxy and friends.
  curl_easy_setopt(h, CURLOPT_PROXY, request.proxy.c_str());
  SetTls(h, request.tls);
  if (const platform::Result<void> checked =
          SetHandshakeNameCheck(h, request.tls, target.verify_name);
      !checked) {
    response.error = checked.error();
    return response;
  }
  SetMethodAndBody(h, request);

  std::unique_ptr<curl_slist, SlistDeleter> connect_to;
  if (!target.connect_to.empty()) {
    connect_to.reset(curl_slist_append(nullptr, target.connect_to.c_str()));
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
  }

  const std::unique_ptr<curl_slist, SlistDeleter> headers(SetHeadersAndAuth(h, request, target));

  BodySink sink{&response.body, request.max_body_bytes, h, &response.headers};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);

  const CURLcode code = curl_easy_perform(h);
  response.body_bytes_held = sink.held;
  // Cut short by the run's deadline: the run counts as timed out, as with a command stopped at it.
  if (run != nullptr && code == CURLE_OPERATION_TIMEDOUT &&
      std::chrono::steady_clock::now() >= run->deadline()) {
    run->MarkExpired();
  }
  if (sink.over_limit) {
    response.body.clear();
    response.error =
        "the answer's body is larger than the limit of " + SizeText(request.max_body_bytes);
    return response;
  }
  return Outcome(h, code, error_buffer, std::move(response), request);
}

std::string RedactSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 10)) {
      text.replace(at, secret.size(), "[redacted]");
    }
  }
  return text;
}

HttpClient& Http() {
  static CurlHttpClient curl_client;
  HttpClient* replaced = HttpClientSeam().Get();
  return replaced != nullptr ? *replaced : curl_client;
}

platform::Seam<HttpClient*>& HttpClientSeam() {
  static platform::Seam<HttpClient*> seam(nullptr);
  return seam;
}

}  // namespace helpers
