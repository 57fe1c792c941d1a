#include "support/loopback_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>

namespace testing_support {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);  // NOLINT(google-runtime-int): OpenSSL's type
  return std::string(data, static_cast<size_t>(n));
}

std::unique_ptr<X509, X509Free> ReadCert(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return std::unique_ptr<X509, X509Free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::unique_ptr<EVP_PKEY, KeyFree> ReadKey(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return std::unique_ptr<EVP_PKEY, KeyFree>(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Binds a TCP socket on ip, port 0; returns the fd and sets port.
int BindLoopback(const std::string& ip, int* port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const bool v6 = ip.find(':') != std::string::npos;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) != 1) return -1;
    len = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    if (::inet_pton(AF_INET, ip.c_str(), &in->sin_addr) != 1) return -1;
    len = sizeof(sockaddr_in);
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t got = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &got);
  *port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

std::string HostPortText(const std::string& ip, int port) {
  return (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

}  // namespace

Pem MakeCertificate(const CertFields& fields, const Pem* issuer) {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  X509_set_version(cert.get(), 2);
  static std::atomic<int> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(fields.not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(fields.not_after.count()));
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto add = [name](const char* field, const std::string& value) {
    if (value.empty()) return;
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  };
  add("O", fields.organization);
  add("CN", fields.common_name);
  std::unique_ptr<X509, X509Free> issuer_cert;
  std::unique_ptr<EVP_PKEY, KeyFree> issuer_key;
  if (issuer != nullptr) {
    issuer_cert = ReadCert(issuer->cert);
    issuer_key = ReadKey(issuer->key);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert.get()));
  } else {
    X509_set_issuer_name(cert.get(), name);
  }
  X509_sign(cert.get(), issuer != nullptr ? issuer_key.get() : key.get(), EVP_sha256());

  Pem pem;
  std::unique_ptr<BIO, BioFree> cert_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cert_bio.get(), cert.get());
  pem.cert = BioText(cert_bio.get());
  std::unique_ptr<BIO, BioFree> key_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  pem.key = BioText(key_bio.get());
  return pem;
}

LoopbackPeer::LoopbackPeer(Mode mode, std::vector<Pem> chain, const std::string& ip)
    : mode_(mode), chain_(std::move(chain)), ip_(ip) {
  listen_fd_ = BindLoopback(ip, &port_);
  if (listen_fd_ < 0) return;
  if (::listen(listen_fd_, 16) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  thread_ = std::thread([this] { Serve(); });
}

LoopbackPeer::~LoopbackPeer() {
  if (thread_.joinable()) {
    const char stop = 's';
    (void)!::write(stop_pipe_[1], &stop, 1);
    thread_.join();
  }
  for (const int fd : held_) ::close(fd);
  for (const int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string LoopbackPeer::Address() const { return HostPortText(ip_, port_); }

bool LoopbackPeer::WaitForReset(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, bound, [this] { return reset_done_; });
}

std::string LoopbackPeer::LastServerName() {
  std::lock_guard<std::mutex> lock(mu_);
  return server_name_;
}

void LoopbackPeer::Serve() {
  // A client that hangs up early must cost the server a failed write, not the test process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) Handle(fd);
  }
}

void LoopbackPeer::Handle(int fd) {
  if (mode_ == Mode::kSilent) {
    held_.push_back(fd);
    return;
  }
  // Every wait of the server side is bounded so a confused client cannot hold a test.
  const timeval five{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &five, sizeof five);
  if (mode_ == Mode::kClose || mode_ == Mode::kText || mode_ == Mode::kPartialRecord) {
    // Reading the client's hello first makes the close a clean end of stream, not a reset.
    char hello[4096];
    (void)!::recv(fd, hello, sizeof hello, 0);
    std::string reply;
    if (mode_ == Mode::kText) reply = "HTTP/1.0 400 Bad Request\r\n\r\n";
    if (mode_ == Mode::kPartialRecord)
      reply = std::string(
          "\x16\x03\x03\x00\x40"
          "abc",
          8);
    (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    (void)!::recv(fd, hello, sizeof hello, 0);
    ::close(fd);
    return;
  }
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!chain_.empty()) {
    SSL_CTX_use_certificate(ctx.get(), ReadCert(chain_[0].cert).get());
    SSL_CTX_use_PrivateKey(ctx.get(), ReadKey(chain_[0].key).get());
    for (size_t i = 1; i < chain_.size(); ++i) {
      SSL_CTX_add1_chain_cert(ctx.get(), ReadCert(chain_[i].cert).get());
    }
  }
  // Noted while the hello is read, so before the client can see the handshake complete.
  {
    std::lock_guard<std::mutex> lock(mu_);
    server_name_.clear();
  }
  SSL_CTX_set_tlsext_servername_arg(ctx.get(), this);
  SSL_CTX_set_tlsext_servername_callback(
      ctx.get(), +[](SSL* s, int*, void* arg) {
        auto* self = static_cast<LoopbackPeer*>(arg);
        const char* sni = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
        std::lock_guard<std::mutex> lock(self->mu_);
        self->server_name_ = sni != nullptr ? sni : "";
        return SSL_TLSEXT_ERR_OK;
      });
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd);
  const bool shook = SSL_accept(ssl.get()) == 1;
  if (shook && mode_ == Mode::kResetAfterHandshake) {
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    std::lock_guard<std::mutex> lock(mu_);
    reset_done_ = true;
    cv_.notify_all();
    return;
  }
  if (shook) {
    char buf[256];
    while (SSL_read(ssl.get(), buf, sizeof buf) > 0) {
    }
  }
  ::close(fd);
}

FullBacklogListener::FullBacklogListener() {
  listen_fd_ = BindLoopback("127.0.0.1", &port_);
  if (listen_fd_ < 0 || ::listen(listen_fd_, 0) != 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connect until one attempt stays unanswered: from then on the queue drops every SYN.
  for (int i = 0; i < 16 && !ok_; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    fillers_.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
    pollfd p{fd, POLLOUT, 0};
    ok_ = ::poll(&p, 1, 300) == 0;
  }
}

FullBacklogListener::~FullBacklogListener() {
  for (const int fd : fillers_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string FullBacklogListener::Address() const { return HostPortText("127.0.0.1", port_); }

int ClosedLoopbackPort() {
  int port = 0;
  const int fd = BindLoopback("127.0.0.1", &port);
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace testing_support
