#include "exporter/http_server.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "exporter/scrape_gzip.h"
#include "helpers/registry.h"

namespace exporter {
namespace {

helpers::GaugeVec* g_requests_total = nullptr;
helpers::GaugeVec* g_in_flight = nullptr;

constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";

// Event-loop threads: two keep a long scrape or a TLS handshake on one from delaying the other.
constexpr unsigned kThreads = 2;
// A connection that has not yet sent a whole request is closed after this long without a byte;
// one that has been served gets kIdleSeconds, longer than common scrape intervals, so that
// Prometheus keeps reusing it.
constexpr unsigned kNewConnectionSeconds = 15;
constexpr unsigned kIdleSeconds = 120;
// Connections beyond the limit are refused; half of the open-file limit is left to the checks.
constexpr unsigned kMaxConnections = 8192;

// Go spells system errors in lower case ("address already in use").
std::string ErrnoText(int err) {
  char buf[128];
  std::string text = ::strerror_r(err, buf, sizeof buf);  // the GNU form returns the text
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

struct ListenResult {
  int fd = -1;
  std::string error;  // the part after "listen tcp <address>: "
};

int BindAndListen(const sockaddr* addr, socklen_t len, bool dual_stack, std::string* error) {
  const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = "socket: " + ErrnoText(errno);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (addr->sa_family == AF_INET6) {
    const int v6only = dual_stack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, addr, len) != 0) {
    *error = "bind: " + ErrnoText(errno);
    ::close(fd);
    return -1;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    *error = "listen: " + ErrnoText(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// host:port as Go's net.Listen takes it: an empty or unspecified host listens on every
// interface, IPv6 and IPv4 on one socket (IPv4 alone where the host has no IPv6).
ListenResult Listen(const std::string& address) {
  ListenResult r;
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    r.error = "address " + address + ": missing port in address";
    return r;
  }
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    r.error = "address " + address + ": too many colons in address";
    return r;
  }
  const bool wildcard = host.empty() || host == "0.0.0.0" || host == "::";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(wildcard ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(),
                               &hints, &found);
  if (rc == EAI_SERVICE) {
    r.error = "lookup tcp/" + port + ": unknown port";
    return r;
  }
  if (rc != 0) {
    r.error = "lookup " + host + ": " + ::gai_strerror(rc);
    return r;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, ::freeaddrinfo);
  // Go listens on one address of a name: the first IPv4 one if any.
  const addrinfo* pick = found;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (wildcard ? a->ai_family == AF_INET6 : a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  r.fd = BindAndListen(pick->ai_addr, pick->ai_addrlen, wildcard, &r.error);
  if (r.fd < 0 && wildcard && pick->ai_family == AF_INET6 &&
      (r.error == "socket: " + ErrnoText(EAFNOSUPPORT) ||
       r.error == "bind: " + ErrnoText(EADDRNOTAVAIL))) {
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET) {
        r.error.clear();
        r.fd = BindAndListen(a->ai_addr, a->ai_addrlen, false, &r.error);
        break;
      }
    }
  }
  return r;
}

bool AcceptsGzip(MHD_Connection* c) {
  const char* enc = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Accept-Encoding");
  return enc != nullptr && std::strstr(enc, "gzip") != nullptr;
}

MHD_Result Reply(MHD_Connection* c, unsigned status, const char* type, const std::string& body,
                 const std::vector<std::pair<const char*, const char*>>& headers = {}) {
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  MHD_add_response_header(r, "Content-Type", type);
  for (const auto& [name, value] : headers) MHD_add_response_header(r, name, value);
  const MHD_Result ret = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return ret;
}

gnutls_session_t TlsSession(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_GNUTLS_SESSION);
  return info == nullptr ? nullptr : static_cast<gnutls_session_t>(info->tls_session);
}

bool Verifies(ClientAuth mode) {
  return mode == ClientAuth::kVerifyClientCertIfGiven ||
         mode == ClientAuth::kRequireAndVerifyClientCert;
}

// The handshake already enforces the policy (see OnConnection); this is the same rule again
// on the finished session, so that no request is answered past a policy the handshake missed.
bool ClientCertAccepted(MHD_Connection* c, ClientAuth mode) {
  if (mode == ClientAuth::kNoClientCert || mode == ClientAuth::kRequestClientCert) return true;
  gnutls_session_t session = TlsSession(c);
  if (session == nullptr) return false;
  unsigned count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
  if (peers == nullptr || count == 0) return mode == ClientAuth::kVerifyClientCertIfGiven;
  if (!Verifies(mode)) return true;
  unsigned status = 0;
  return gnutls_certificate_verify_peers2(session, &status) == 0 && status == 0;
}

// What the server keeps about one request between calls of the access handler.
struct Request {
  enum class Auth { kUnchecked, kPending, kAccepted, kRefused };
  Auth auth = Auth::kUnchecked;
  std::string user;
  std::string password;

  ~Request() { gnutls_memset(password.data(), 0, password.size()); }
};

// Runs bcrypt checks off the event threads. A connection whose credentials are not already
// known good is suspended until its check is done, so password guessing keeps this one thread
// busy and never delays a scrape.
class AuthWorker {
 public:
  explicit AuthWorker(BasicAuth* auth) : auth_(auth), thread_([this] { Loop(); }) {}
  ~AuthWorker() { Stop(); }
  AuthWorker(const AuthWorker&) = delete;
  AuthWorker& operator=(const AuthWorker&) = delete;

  // Checks still waiting beyond this many are refused at once (each one holds a connection).
  static constexpr size_t kMaxWaiting = 64;

  bool HasRoom() {
    std::lock_guard<std::mutex> lock(mu_);
    return !stopping_ && waiting_.size() < kMaxWaiting;
  }
  // c must be suspended already; it is resumed with r->auth decided.
  void Submit(MHD_Connection* c, Request* r) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!stopping_) {
        waiting_.emplace_back(c, r);
        cv_.notify_one();
        return;
      }
    }
    r->auth = Request::Auth::kRefused;  // stopped since HasRoom: nobody would resume it later
    MHD_resume_connection(c);
  }
  // Refuses what is still waiting (resuming each connection) and ends the thread.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      auto [c, r] = waiting_.front();
      waiting_.pop_front();
      if (stopping_) {
        r->auth = Request::Auth::kRefused;
      } else {
        lock.unlock();
        const bool ok = auth_->Check(r->user, r->password);
        r->auth = ok ? Request::Auth::kAccepted : Request::Auth::kRefused;
        lock.lock();
      }
      MHD_resume_connection(c);
    }
  }

  BasicAuth* auth_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<MHD_Connection*, Request*>> waiting_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

struct MetricsServer::State {
  MHD_Daemon* daemon = nullptr;
  int listen_fd = -1;
  WebConfig web;
  ServerHooks hooks;
  std::unique_ptr<BasicAuth> auth;
  std::unique_ptr<AuthWorker> auth_worker;  // only with basic authentication

  static void OnConnection(void* cls, MHD_Connection* c, void** /*socket_context*/,
                           MHD_ConnectionNotificationCode code);
  static MHD_Result Answer(void* cls, MHD_Connection* c, const char* url, const char* method,
                           const char* version, const char* upload_data, size_t* upload_data_size,
                           void** request_context);
  static void OnCompleted(void* cls, MHD_Connection* c, void** request_context,
                          MHD_RequestTerminationCode code);
  // Decides whether the request may go on; false after queueing the refusal, or (with
  // *suspended set) while a bcrypt check runs.
  bool Authorized(MHD_Connection* c, Request* req, bool* suspended, MHD_Result* result);
  MHD_Result Route(MHD_Connection* c, const std::string& url, const std::string& method);
};

void MetricsServer::State::OnCompleted(void* /*cls*/, MHD_Connection* /*c*/, void** request_context,
                                       MHD_RequestTerminationCode /*code*/) {
  delete static_cast<Request*>(*request_context);
  *request_context = nullptr;
}

bool MetricsServer::State::Authorized(MHD_Connection* c, Request* req, bool* suspended,
                                      MHD_Result* result) {
  *suspended = false;
  if (req->auth == Request::Auth::kUnchecked) {
    char* password = nullptr;
    char* user = MHD_basic_auth_get_username_password(c, &password);
    const bool given = user != nullptr && password != nullptr;
    if (given) {
      req->user = user;
      req->password = password;
    }
    if (password != nullptr) {
      gnutls_memset(password, 0, std::strlen(password));
      MHD_free(password);
    }
    if (user != nullptr) MHD_free(user);
    req->auth = Request::Auth::kRefused;
    if (given && auth->CheckCached(req->user, req->password)) {
      req->auth = Request::Auth::kAccepted;
    } else if (given && auth_worker->HasRoom()) {
      req->auth = Request::Auth::kPending;
      MHD_suspend_connection(c);
      auth_worker->Submit(c, req);
      *suspended = true;
      *result = MHD_YES;
      return false;
    }
  }
  if (req->auth == Request::Auth::kAccepted) return true;
  *result = Reply(c, 401, kTextType, "Unauthorized\n", {{"WWW-Authenticate", "Basic"}});
  return false;
}

// Asks for the client certificate the policy needs and, where one is required, lets GnuTLS
// verify it during the handshake, so that a client without an acceptable certificate fails
// there.
void MetricsServer::State::OnConnection(void* cls, MHD_Connection* c, void** /*socket_context*/,
                                        MHD_ConnectionNotificationCode code) {
  const State* self = static_cast<State*>(cls);
  if (code != MHD_CONNECTION_NOTIFY_STARTED || !self->web.tls) return;
  const ClientAuth mode = self->web.client_auth;
  if (mode == ClientAuth::kNoClientCert) return;
  gnutls_session_t session = TlsSession(c);
  if (session == nullptr) return;
  const bool require =
      mode == ClientAuth::kRequireAnyClientCert || mode == ClientAuth::kRequireAndVerifyClientCert;
  gnutls_certificate_server_set_request(session,
                                        require ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_REQUEST);
  // (GnuTLS fails a handshake without a certificate once it verifies in the handshake, so a
  // certificate that is only verified if given is checked in Answer.)
  if (require && Verifies(mode)) gnutls_session_set_verify_cert(session, nullptr, 0);
}

MHD_Result MetricsServer::State::Answer(void* cls, MHD_Connection* c, const char* url,
                                        const char* method, const char* /*version*/,
                                        const char* /*upload_data*/, size_t* upload_data_size,
                                        void** request_context) {
  if (*request_context == nullptr) {  // headers are in; the body, if any, follows
    *request_context = new Request();
    return MHD_YES;
  }
  if (*upload_data_size != 0) {  // no route reads a body
    *upload_data_size = 0;
    return MHD_YES;
  }
  State* self = static_cast<State*>(cls);
  if (self->web.tls && !ClientCertAccepted(c, self->web.client_auth)) return MHD_NO;
  if (self->auth->Enabled()) {
    bool suspended = false;
    MHD_Result result = MHD_NO;
    if (!self->Authorized(c, static_cast<Request*>(*request_context), &suspended, &result)) {
      return result;
    }
  }
  MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, kIdleSeconds);
  return self->Route(c, url, method);
}

MHD_Result MetricsServer::State::Route(MHD_Connection* c, const std::string& url,
                                       const std::string& method) {
  if (url == "/metrics") {
    if (g_in_flight != nullptr) g_in_flight->Add({}, 1);
    const bool gzip = AcceptsGzip(c);
    const std::string body = RenderScrape(gzip);
    if (g_in_flight != nullptr) g_in_flight->Add({}, -1);
    if (g_requests_total != nullptr) g_requests_total->Add({"200"}, 1);
    if (gzip) return Reply(c, 200, kContentType, body, {{"Content-Encoding", "gzip"}});
    return Reply(c, 200, kContentType, body);
  }
  if (url == "/" && hooks.status_page) {
    if (method != "GET" && method != "HEAD") {
      return Reply(c, 405, kTextType, "Method Not Allowed\n", {{"Allow", "GET, HEAD"}});
    }
    return Reply(c, 200, "text/html; charset=utf-8", hooks.status_page());
  }
  if (url == "/-/reload" && hooks.reload) {
    if (method != "POST") {
      return Reply(c, 405, kTextType, "This endpoint requires a POST request.\n",
                   {{"Allow", "POST"}});
    }
    std::string error;
    if (!hooks.reload(&error)) return Reply(c, 500, kTextType, error + "\n");
    return Reply(c, 200, kTextType, "");
  }
  return Reply(c, 404, kTextType, "404 page not found\n");
}

std::string RenderScrape(bool gzip) {
  if (gzip) {
    static auto* compressor = new ScrapeGzip();
    return compressor->Compress([](std::string& text, std::vector<size_t>& cuts) {
      helpers::Registry::Default().ExposeTo(text, &cuts);
    });
  }
  thread_local size_t last_size = 0;
  std::string text;
  text.reserve(last_size + last_size / 8 + 256);
  helpers::Registry::Default().ExposeTo(text);
  last_size = text.size();
  return text;
}

void RegisterHandlerMetrics() {
  if (g_requests_total != nullptr) return;
  g_requests_total = new helpers::GaugeVec("promhttp_metric_handler_requests_total",
                                           "Total number of scrapes by HTTP status code.", {},
                                           {"code"}, helpers::GaugeVec::Kind::kCounter);
  for (const char* code : {"200", "500", "503"}) g_requests_total->Set({code}, 0);
  g_in_flight = new helpers::GaugeVec("promhttp_metric_handler_requests_in_flight",
                                      "Current number of scrapes being served.", {}, {});
  g_in_flight->Set({}, 0);
  helpers::Registry::Default().Register(g_requests_total);
  helpers::Registry::Default().Register(g_in_flight);
}

long RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? kMaxConnections * 2L : static_cast<long>(lim.rlim_cur);
}

MetricsServer::MetricsServer() : state_(std::make_unique<State>()) {}

MetricsServer::~MetricsServer() { Stop(); }

std::string MetricsServer::Start(const std::string& listen_address, const WebConfig& web,
                                 ServerHooks hooks) {
  Stop();
  ListenResult listener = Listen(listen_address);
  if (listener.fd < 0) return "listen tcp " + listen_address + ": " + listener.error;
  State& s = *state_;
  s.listen_fd = listener.fd;
  s.web = web;
  s.hooks = std::move(hooks);
  s.auth = std::make_unique<BasicAuth>(web.basic_auth_users);
  if (s.auth->Enabled()) s.auth_worker = std::make_unique<AuthWorker>(s.auth.get());

  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  const unsigned limit =
      lim.rlim_cur == RLIM_INFINITY
          ? kMaxConnections
          : static_cast<unsigned>(std::clamp<rlim_t>(lim.rlim_cur / 2, 64, kMaxConnections));

  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_LISTEN_SOCKET, listener.fd, nullptr},
      {MHD_OPTION_THREAD_POOL_SIZE, kThreads, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, limit, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, kNewConnectionSeconds, nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&State::OnConnection), &s},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&State::OnCompleted), &s},
  };
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
  if (s.web.tls) {
    flags |= MHD_USE_TLS;
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(s.web.cert_pem.c_str())});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(s.web.key_pem.c_str())});
    options.push_back(
        {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(s.web.priorities.c_str())});
    if (!s.web.client_ca_pem.empty()) {
      options.push_back(
          {MHD_OPTION_HTTPS_MEM_TRUST, 0, const_cast<char*>(s.web.client_ca_pem.c_str())});
    }
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  s.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &State::Answer, &s, MHD_OPTION_ARRAY,
                              options.data(), MHD_OPTION_END);
  if (s.daemon == nullptr) {
    s.auth_worker.reset();
    ::close(s.listen_fd);
    s.listen_fd = -1;
    return "listen tcp " + listen_address + ": cannot start the HTTP server";
  }
  return "";
}

void MetricsServer::Stop() {
  State& s = *state_;
  if (s.daemon == nullptr) return;
  // Stop accepting first (the listening socket comes back to us and is closed), then end the
  // connections in progress and the threads.
  const MHD_socket fd = MHD_quiesce_daemon(s.daemon);
  if (fd != MHD_INVALID_SOCKET) ::close(fd);
  if (s.auth_worker != nullptr) s.auth_worker->Stop();  // resumes what still waits for bcrypt
  MHD_stop_daemon(s.daemon);
  s.auth_worker.reset();
  s.daemon = nullptr;
  s.listen_fd = -1;
}

int MetricsServer::Port() const {
  if (state_->listen_fd < 0) return 0;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(state_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}

}  // namespace exporter
