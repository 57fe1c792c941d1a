#include "support/test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testing_support {

namespace {

// ---- certificates ----

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("test certificate: " + what);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

X509Ptr ReadCert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) Fail("unreadable certificate");
  return cert;
}

PkeyPtr ReadKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) Fail("unreadable key");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Fail("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// issuer/issuer_key null: self-signed CA.
TestCertificate Make(const CertificateOptions& options, X509* issuer, EVP_PKEY* issuer_key) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  if (!key || !cert) Fail("out of memory");
  X509_set_version(cert.get(), 2);
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(options.not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(options.not_after.count()));
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!options.organization.empty()) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(options.organization.c_str()),
                               -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(options.common_name.c_str()),
                             -1, -1, 0);
  const bool is_ca = issuer == nullptr;
  X509* signer = is_ca ? cert.get() : issuer;
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (is_ca) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(cert.get(), signer, NID_ext_key_usage,
                 options.client ? "clientAuth" : "serverAuth");
  }
  std::string san;
  for (const std::string& dns : options.dns_names) san += (san.empty() ? "" : ",") + ("DNS:" + dns);
  for (const std::string& ip : options.ip_addresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  if (!san.empty()) AddExtension(cert.get(), signer, NID_subject_alt_name, san);
  if (X509_sign(cert.get(), is_ca ? key.get() : issuer_key, EVP_sha256()) == 0) Fail("sign");

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cert_bio.get(), cert.get());
  PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return {BioText(cert_bio.get()), BioText(key_bio.get())};
}

// ---- HTTP ----

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string Trim(const std::string& text) {
  const size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const size_t e = text.find_last_not_of(" \t\r");
  return text.substr(b, e - b + 1);
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string Key(const std::string& method, const std::string& path) { return method + " " + path; }

}  // namespace

TestCertificate MakeTestCa(const std::string& common_name) {
  CertificateOptions options;
  options.common_name = common_name;
  options.not_after = std::chrono::hours(24 * 365);
  return Make(options, nullptr, nullptr);
}

TestCertificate IssueCertificate(const TestCertificate& ca, const CertificateOptions& options) {
  X509Ptr ca_cert = ReadCert(ca.cert_pem);
  PkeyPtr ca_key = ReadKey(ca.key_pem);
  return Make(options, ca_cert.get(), ca_key.get());
}

TestCertificate LocalhostCertificate(const TestCertificate& ca) {
  CertificateOptions options;
  options.common_name = "localhost";
  options.dns_names = {"localhost"};
  options.ip_addresses = {"127.0.0.1", "::1"};
  return IssueCertificate(ca, options);
}

TestCertificate ClientCertificate(const TestCertificate& ca, const std::string& common_name,
                                  const std::string& organization) {
  CertificateOptions options;
  options.common_name = common_name;
  options.organization = organization;
  options.client = true;
  return IssueCertificate(ca, options);
}

std::string RecordedRequest::Header(const std::string& lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return "";
}

// One accepted socket, plain or TLS.
class TestHttpServer::Connection {
 public:
  Connection(int fd, SSL_CTX* ctx) : fd_(fd) {
    if (ctx != nullptr) {
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, fd);
    }
  }
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Handshake() {
    if (ssl_ == nullptr) return true;
    if (SSL_accept(ssl_) != 1) {
      ERR_clear_error();
      return false;
    }
    if (X509* peer = SSL_get1_peer_certificate(ssl_)) {
      BioPtr bio(BIO_new(BIO_s_mem()));
      X509_NAME_print_ex(bio.get(), X509_get_subject_name(peer), 0, XN_FLAG_RFC2253);
      subject_ = BioText(bio.get());
      X509_free(peer);
    }
    return true;
  }

  // Appends what arrives to buffer; false at end of stream or on error.
  bool ReadMore(std::string& buffer) {
    char chunk[16384];
    const long n =
        ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  bool WriteAll(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      const long n = ssl_ != nullptr
                         ? SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done))
                         : ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  const std::string& subject() const { return subject_; }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  std::string subject_;
};

// Runs once per certificate of a chain the client sent; the leaf counts it as presented.
int TestHttpServer::CountClientCertificate(int preverify_ok, X509_STORE_CTX* store) {
  if (X509_STORE_CTX_get_error_depth(store) != 0) return preverify_ok;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* server = static_cast<TestHttpServer*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (server != nullptr) ++server->client_certs_presented_;
  return preverify_ok;
}

TestHttpServer::TestHttpServer(Options options) : options_(std::move(options)) {
  if (options_.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    ssl_ctx_ = ctx;
    X509Ptr cert = ReadCert(options_.certificate.cert_pem);
    PkeyPtr key = ReadKey(options_.certificate.key_pem);
    if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
      throw std::runtime_error("test server: certificate and key refused");
    }
    if (!options_.client_ca_pem.empty()) {
      X509Ptr ca = ReadCert(options_.client_ca_pem);
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca.get());
      SSL_CTX_add_client_CA(ctx, ca.get());
      SSL_CTX_set_app_data(ctx, this);
      SSL_CTX_set_verify(ctx,
                         options_.client_cert_optional
                             ? SSL_VERIFY_PEER
                             : SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                         &CountClientCertificate);
    }
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestHttpServer::TestHttpServer() : TestHttpServer(Options{}) {}

TestHttpServer::~TestHttpServer() { Stop(); }

void TestHttpServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ && listen_fd_ < 0) return;
    stopping_ = true;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  ssl_ctx_ = nullptr;
}

std::string TestHttpServer::BaseUrl() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

TestHttpServer& TestHttpServer::On(const std::string& method, const std::string& path,
                                   ScriptedAnswer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  script_[Key(method, path)].push_back(std::move(answer));
  return *this;
}

TestHttpServer& TestHttpServer::Otherwise(
    std::function<ScriptedAnswer(const RecordedRequest&)> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  otherwise_ = std::move(handler);
  return *this;
}

void TestHttpServer::ClearScript() {
  std::lock_guard<std::mutex> lock(mu_);
  script_.clear();
  served_.clear();
  otherwise_ = nullptr;
}

std::vector<RecordedRequest> TestHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool TestHttpServer::WaitForRequests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void TestHttpServer::AcceptLoop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    const int accept_errno = errno;
    std::lock_guard<std::mutex> lock(mu_);
    if (fd < 0) {
      if (stopping_ || accept_errno != EINTR) return;
      continue;
    }
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

ScriptedAnswer TestHttpServer::AnswerFor(const RecordedRequest& request) {
  std::function<ScriptedAnswer(const RecordedRequest&)> otherwise;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& key :
         {Key(request.method, request.target), Key(request.method, request.path),
          Key("*", request.target), Key("*", request.path)}) {
      const auto it = script_.find(key);
      if (it == script_.end() || it->second.empty()) continue;
      size_t& served = served_[key];
      const ScriptedAnswer& answer = it->second[std::min(served, it->second.size() - 1)];
      ++served;
      return answer;
    }
    otherwise = otherwise_;
  }
  if (otherwise) return otherwise(request);
  return {404, {{"Content-Type", "text/plain"}}, "no scripted answer", false};
}

void TestHttpServer::Record(RecordedRequest request) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(std::move(request));
  }
  changed_.notify_all();
}

void TestHttpServer::WaitUntilStopped() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return stopping_; });
}

void TestHttpServer::Serve(int fd) {
  // A client that hangs up early must not end the test process with SIGPIPE.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  {
    Connection conn(fd, static_cast<SSL_CTX*>(ssl_ctx_));
    std::string buffer;
    bool open = conn.Handshake();
    while (open) {
      size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!conn.ReadMore(buffer)) {
          open = false;
          break;
        }
      }
      if (!open) break;
      RecordedRequest request;
      request.client_cert_subject = conn.subject();
      const std::string head = buffer.substr(0, head_end);
      buffer.erase(0, head_end + 4);
      size_t line_end = head.find("\r\n");
      const std::string request_line = head.substr(0, line_end);
      const size_t sp1 = request_line.find(' ');
      const size_t sp2 = request_line.find(' ', sp1 + 1);
      request.method = request_line.substr(0, sp1);
      request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      request.path = request.target.substr(0, request.target.find('?'));
      while (line_end != std::string::npos) {
        const size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line = head.substr(start, line_end - start);
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        request.headers.emplace_back(Lower(Trim(line.substr(0, colon))),
                                     Trim(line.substr(colon + 1)));
      }
      if (Lower(request.Header("expect")) == "100-continue") {
        conn.WriteAll("HTTP/1.1 100 Continue\r\n\r\n");
      }
      const std::string length_text = request.Header("content-length");
      size_t length = 0;
      if (!length_text.empty()) {
        char* end = nullptr;
        length = std::strtoul(length_text.c_str(), &end, 10);
        if (*end != '\0') break;  // not a length: the connection is dropped
      }
      while (buffer.size() < length && open) open = conn.ReadMore(buffer);
      if (!open) break;
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
      const bool close_after = Lower(request.Header("connection")) == "close";
      const bool head_request = request.method == "HEAD";

      Record(request);
      const ScriptedAnswer answer = AnswerFor(request);
      if (answer.hang) {
        WaitUntilStopped();
        break;
      }
      std::string out =
          "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) + "\r\n";
      for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
      out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n";
      if (!head_request) out += answer.body;
      if (!conn.WriteAll(out) || close_after) break;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("silent listener: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace testing_support
