#include "exporter/http_server.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nettle/base64.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "exporter/scrape_gzip.h"
#include "exporter/server_tls.h"
#include "helpers/registry.h"
#include "helpers/shared_library.h"
#include "metrics/net/ssl_library.h"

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
// Connections get descriptors below a budget of half the open-file limit (at most this many), so
// that the checks always keep the other half.
constexpr unsigned kMaxConnections = 8192;
// Requests are small; a client cannot make the server hold more than this of one.
constexpr ssize_t kMaxHeaderBytes = 64 * 1024;
constexpr ssize_t kMaxBodyBytes = 1024 * 1024;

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
  // Accepted sockets inherit it: an answer's last small segment goes out at once instead of
  // waiting for the client's delayed acknowledgement of the ones before.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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

using OpensslSocketNew = bufferevent* (*)(event_base*, evutil_socket_t, ssl_st*,
                                          bufferevent_ssl_state, int);
using OpensslGetSsl = ssl_st* (*)(bufferevent*);

// libevent's OpenSSL bufferevents, opened with the first TLS endpoint: linked, they would bring
// OpenSSL into every host's memory.
struct TlsBufferevents {
  OpensslSocketNew socket_new = nullptr;
  OpensslGetSsl get_ssl = nullptr;
  std::string error;
};

const TlsBufferevents& OpenTlsBufferevents() {
  static const TlsBufferevents loaded = [] {
    helpers::SharedLibrary lib("libevent_openssl-2.1.so.7", "libevent_openssl");
    TlsBufferevents t;
    lib.Resolve("bufferevent_openssl_socket_new", t.socket_new);
    lib.Resolve("bufferevent_openssl_get_ssl", t.get_ssl);
    t.error = lib.error();
    return t;
  }();
  return loaded;
}

// The lowest descriptor number free right now: every descriptor below it is open. open_fd is
// any descriptor known to be open, to duplicate.
int LowestFreeDescriptor(int open_fd) {
  const int fd = ::fcntl(open_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::numeric_limits<int>::max();  // none free at all
  ::close(fd);
  return fd;
}

const char* MethodName(evhttp_cmd_type type) {
  switch (type) {
    case EVHTTP_REQ_GET:
      return "GET";
    case EVHTTP_REQ_POST:
      return "POST";
    case EVHTTP_REQ_HEAD:
      return "HEAD";
    case EVHTTP_REQ_PUT:
      return "PUT";
    case EVHTTP_REQ_DELETE:
      return "DELETE";
    case EVHTTP_REQ_OPTIONS:
      return "OPTIONS";
    case EVHTTP_REQ_TRACE:
      return "TRACE";
    case EVHTTP_REQ_CONNECT:
      return "CONNECT";
    case EVHTTP_REQ_PATCH:
      return "PATCH";
  }
  return "";
}

// The request's path, percent-decoded as Go's URL.Path is, without the query.
std::string RequestPath(evhttp_request* req) {
  const evhttp_uri* uri = evhttp_request_get_evhttp_uri(req);
  const char* raw = uri == nullptr ? nullptr : evhttp_uri_get_path(uri);
  if (raw == nullptr || *raw == '\0') return "/";
  size_t size = 0;
  char* decoded = evhttp_uridecode(raw, 0, &size);
  if (decoded == nullptr) return raw;
  std::string path(decoded, size);
  std::free(decoded);  // NOLINT(cppcoreguidelines-no-malloc): libevent allocates with malloc
  return path;
}

bool AcceptsGzip(evhttp_request* req) {
  const char* enc = evhttp_find_header(evhttp_request_get_input_headers(req), "Accept-Encoding");
  return enc != nullptr && std::strstr(enc, "gzip") != nullptr;
}

void Reply(evhttp_request* req, int status, const char* type, std::string body,
           const std::vector<std::pair<const char*, const char*>>& headers = {}) {
  evkeyvalq* out = evhttp_request_get_output_headers(req);
  evhttp_add_header(out, "Content-Type", type);
  for (const auto& [name, value] : headers) evhttp_add_header(out, name, value);
  // Set here so that an answer to HEAD carries it too (libevent adds it only with a body).
  evhttp_add_header(out, "Content-Length", std::to_string(body.size()).c_str());
  // (libevent sends whatever is in the buffer, even to HEAD.)
  if (!body.empty() && evhttp_request_get_command(req) != EVHTTP_REQ_HEAD) {
    // The body is handed over, not copied: a scrape can run to megabytes.
    auto* owned = new std::string(std::move(body));
    evbuffer_add_reference(
        evhttp_request_get_output_buffer(req), owned->data(), owned->size(),
        [](const void*, size_t, void* arg) { delete static_cast<std::string*>(arg); }, owned);
  }
  evhttp_send_reply(req, status, nullptr, nullptr);
}

// user and password from "Authorization: Basic <base64 of user:password>", as Go reads them.
bool BasicCredentials(evhttp_request* req, std::string* user, std::string* password) {
  const char* header = evhttp_find_header(evhttp_request_get_input_headers(req), "Authorization");
  constexpr std::string_view kPrefix = "basic ";
  if (header == nullptr || std::strlen(header) < kPrefix.size() ||
      ::strncasecmp(header, kPrefix.data(), kPrefix.size()) != 0) {
    return false;
  }
  const std::string_view encoded(header + kPrefix.size());
  std::string decoded(BASE64_DECODE_LENGTH(encoded.size()), '\0');
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  size_t size = decoded.size();
  const bool ok = base64_decode_update(&ctx, &size, reinterpret_cast<uint8_t*>(decoded.data()),
                                       encoded.size(), encoded.data()) == 1 &&
                  base64_decode_final(&ctx) == 1;
  decoded.resize(size);
  const size_t colon = decoded.find(':');
  if (ok && colon != std::string::npos) {
    *user = decoded.substr(0, colon);
    *password = decoded.substr(colon + 1);
  }
  explicit_bzero(decoded.data(), decoded.size());
  return ok && colon != std::string::npos;
}

// One event thread: its own event base and HTTP server over the shared listening socket.
struct Loop {
  event_base* base = nullptr;
  evhttp* http = nullptr;
  evconnlistener* listener = nullptr;
  event* wake = nullptr;     // activated from the bcrypt thread when an answer is decided
  event* resume = nullptr;   // re-checks the descriptors while accepting is paused
  event* control = nullptr;  // another loop paused or resumed accepting: follow it
  // Ends the loop from inside. (A break asked from outside before the loop has started would be
  // forgotten when it starts.)
  event* stop = nullptr;
  std::thread thread;
  struct Decided {
    evhttp_request* req;
    bool accepted;
  };
  std::mutex mu;  // guards decided
  std::vector<Decided> decided;
};

// A request waiting for its bcrypt check.
struct PendingAuth {
  evhttp_request* req;
  Loop* loop;
  std::string user;
  std::string password;
  ~PendingAuth() { explicit_bzero(password.data(), password.size()); }
};

// Runs bcrypt checks off the event threads. A request whose credentials are not already known
// good waits here, so password guessing keeps this one thread busy and never delays a scrape.
class AuthWorker {
 public:
  explicit AuthWorker(BasicAuth* auth) : auth_(auth), thread_([this] { Loop(); }) {}
  ~AuthWorker() { Stop(); }
  AuthWorker(const AuthWorker&) = delete;
  AuthWorker& operator=(const AuthWorker&) = delete;

  // Checks still waiting beyond this many are refused at once (each one holds a connection).
  static constexpr size_t kMaxWaiting = 64;

  // False when there is no room: the caller refuses the request itself.
  bool Submit(std::unique_ptr<PendingAuth> p) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || waiting_.size() >= kMaxWaiting) return false;
    waiting_.push_back(std::move(p));
    cv_.notify_one();
    return true;
  }
  // Refuses what is still waiting and ends the thread.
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
  static void Decide(const PendingAuth& p, bool accepted) {
    {
      std::lock_guard<std::mutex> lock(p.loop->mu);
      p.loop->decided.push_back({p.req, accepted});
    }
    event_active(p.loop->wake, EV_READ, 0);
  }

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      std::unique_ptr<PendingAuth> p = std::move(waiting_.front());
      waiting_.pop_front();
      if (stopping_) {
        Decide(*p, false);
        continue;
      }
      lock.unlock();
      Decide(*p, auth_->Check(p->user, p->password));
      p.reset();
      lock.lock();
    }
  }

  BasicAuth* auth_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<PendingAuth>> waiting_;
  bool stopping_ = false;
  std::thread thread_;
};

// Frees what StartLoop made; the loop's thread has ended. The server frees its connections
// and the listener bound to it.
void FreeLoop(Loop& loop) {
  if (loop.http != nullptr) {
    evhttp_free(loop.http);
  } else if (loop.listener != nullptr) {
    evconnlistener_free(loop.listener);
  }
  if (loop.wake != nullptr) event_free(loop.wake);
  if (loop.resume != nullptr) event_free(loop.resume);
  if (loop.control != nullptr) event_free(loop.control);
  if (loop.stop != nullptr) event_free(loop.stop);
  if (loop.base != nullptr) event_base_free(loop.base);
  loop.http = nullptr;
  loop.listener = nullptr;
  loop.wake = nullptr;
  loop.resume = nullptr;
  loop.control = nullptr;
  loop.stop = nullptr;
  loop.base = nullptr;
}

// libevent's own warnings (a failed accept, a reset connection) are handled where they happen.
void DropLibeventLog(int /*severity*/, const char* /*msg*/) {}

}  // namespace

struct MetricsServer::State {
  int listen_fd = -1;
  ServerHooks hooks;
  std::unique_ptr<BasicAuth> auth;
  std::unique_ptr<AuthWorker> auth_worker;  // only with basic authentication
  std::unique_ptr<ServerTls> tls;           // only with TLS
  std::vector<std::unique_ptr<Loop>> loops;
  int descriptor_budget = 0;
  std::atomic<bool> paused{false};

  struct Callback {  // what libevent's callbacks get as their argument
    State* state;
    Loop* loop;
  };
  std::vector<std::unique_ptr<Callback>> callbacks;

  static bufferevent* NewConnection(event_base* base, void* arg);
  static void OnAcceptError(evconnlistener* listener, void* arg);
  static void OnControl(evutil_socket_t fd, short what, void* arg);
  static void OnRequest(evhttp_request* req, void* arg);
  static void OnWake(evutil_socket_t fd, short what, void* arg);
  static void OnResumeTimer(evutil_socket_t fd, short what, void* arg);

  bool StartLoop(Loop& loop, Callback* cb);
  void PauseAccepting(Loop& loop);
  void Answer(Loop& loop, bool serve);
  void Serve(evhttp_request* req);
  void Route(evhttp_request* req, const std::string& path, const std::string& method);
};

// Connections hold descriptors: once every descriptor below the budget is taken, accepting
// pauses (clients wait in the kernel's queue) so that the checks keep the rest. A listener is
// only ever switched by its own loop's thread: switched from another, libevent can deadlock with
// an accept in progress.
void MetricsServer::State::PauseAccepting(Loop& loop) {
  evconnlistener_disable(loop.listener);
  if (paused.exchange(true)) return;
  for (const auto& l : loops) {
    if (l.get() != &loop) event_active(l->control, EV_READ, 0);
  }
  const timeval quarter{0, 250000};
  evtimer_add(loop.resume, &quarter);
}

void MetricsServer::State::OnControl(evutil_socket_t /*fd*/, short /*what*/, void* arg) {
  auto* cb = static_cast<Callback*>(arg);
  if (cb->state->paused) {
    evconnlistener_disable(cb->loop->listener);
  } else {
    evconnlistener_enable(cb->loop->listener);
  }
}

void MetricsServer::State::OnResumeTimer(evutil_socket_t /*fd*/, short /*what*/, void* arg) {
  auto* cb = static_cast<Callback*>(arg);
  State& s = *cb->state;
  if (LowestFreeDescriptor(s.listen_fd) >= s.descriptor_budget) {
    const timeval quarter{0, 250000};
    evtimer_add(cb->loop->resume, &quarter);
    return;
  }
  s.paused = false;
  for (const auto& l : s.loops) event_active(l->control, EV_READ, 0);
}

void MetricsServer::State::OnAcceptError(evconnlistener* /*listener*/, void* arg) {
  auto* cb = static_cast<Callback*>(arg);
  if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
    cb->state->PauseAccepting(*cb->loop);
  }
}

// A new connection's bufferevent: over TLS where the endpoint has it. libevent gives the
// socket to it right after.
bufferevent* MetricsServer::State::NewConnection(event_base* base, void* arg) {
  auto* cb = static_cast<Callback*>(arg);
  State& s = *cb->state;
  if (LowestFreeDescriptor(s.listen_fd) >= s.descriptor_budget) s.PauseAccepting(*cb->loop);
  if (s.tls != nullptr) {
    if (ssl_st* ssl = s.tls->NewSession()) {
      bufferevent* bev = OpenTlsBufferevents().socket_new(base, -1, ssl, BUFFEREVENT_SSL_ACCEPTING,
                                                          BEV_OPT_CLOSE_ON_FREE);
      if (bev != nullptr) return bev;
      metrics::ssl::Ssl().SSL_free(ssl);
    }
  }
  // (A plain one for a TLS endpoint only when OpenSSL failed: OnRequest refuses what it reads.)
  return bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
}

void MetricsServer::State::OnRequest(evhttp_request* req, void* arg) {
  auto* cb = static_cast<Callback*>(arg);
  State& s = *cb->state;
  if (s.tls != nullptr) {
    evhttp_connection* conn = evhttp_request_get_connection(req);
    bufferevent* bev = conn == nullptr ? nullptr : evhttp_connection_get_bufferevent(conn);
    if (bev == nullptr || OpenTlsBufferevents().get_ssl(bev) == nullptr) {
      return Reply(req, 400, kTextType, "Client sent an HTTP request to an HTTPS server.\n",
                   {{"Connection", "close"}});
    }
  }
  if (!s.auth->Enabled()) return s.Serve(req);
  auto pending = std::make_unique<PendingAuth>();
  pending->req = req;
  pending->loop = cb->loop;
  if (BasicCredentials(req, &pending->user, &pending->password)) {
    if (s.auth->CheckCached(pending->user, pending->password)) return s.Serve(req);
    if (s.auth_worker->Submit(std::move(pending))) return;  // answered by OnWake
  }
  Reply(req, 401, kTextType, "Unauthorized\n", {{"WWW-Authenticate", "Basic"}});
}

void MetricsServer::State::OnWake(evutil_socket_t /*fd*/, short /*what*/, void* arg) {
  auto* cb = static_cast<Callback*>(arg);
  cb->state->Answer(*cb->loop, true);
}

// Answers the requests whose bcrypt checks are done; without serve (stopping) every one is
// refused, so that none has effects. A request whose client has gone is freed by libevent when
// answered.
void MetricsServer::State::Answer(Loop& loop, bool serve) {
  std::vector<Loop::Decided> decided;
  {
    std::lock_guard<std::mutex> lock(loop.mu);
    decided.swap(loop.decided);
  }
  for (const Loop::Decided& d : decided) {
    if (serve && d.accepted && evhttp_request_get_connection(d.req) != nullptr) {
      Serve(d.req);
    } else {
      Reply(d.req, 401, kTextType, "Unauthorized\n", {{"WWW-Authenticate", "Basic"}});
    }
  }
}

void MetricsServer::State::Serve(evhttp_request* req) {
  // Served once, the connection may stay open longer than a new one, so that Prometheus keeps
  // reusing it between scrapes.
  if (evhttp_connection* conn = evhttp_request_get_connection(req)) {
    evhttp_connection_set_timeout(conn, kIdleSeconds);
  }
  Route(req, RequestPath(req), MethodName(evhttp_request_get_command(req)));
}

void MetricsServer::State::Route(evhttp_request* req, const std::string& path,
                                 const std::string& method) {
  if (path == "/metrics") {
    if (g_in_flight != nullptr) g_in_flight->Add({}, 1);
    const bool gzip = AcceptsGzip(req);
    std::string body = RenderScrape(gzip);
    if (g_in_flight != nullptr) g_in_flight->Add({}, -1);
    if (g_requests_total != nullptr) g_requests_total->Add({"200"}, 1);
    if (gzip) return Reply(req, 200, kContentType, std::move(body), {{"Content-Encoding", "gzip"}});
    return Reply(req, 200, kContentType, std::move(body));
  }
  if (path == "/" && hooks.status_page) {
    if (method != "GET" && method != "HEAD") {
      return Reply(req, 405, kTextType, "Method Not Allowed\n", {{"Allow", "GET, HEAD"}});
    }
    return Reply(req, 200, "text/html; charset=utf-8", hooks.status_page());
  }
  if (path == "/-/reload" && hooks.reload) {
    if (method != "POST") {
      return Reply(req, 405, kTextType, "This endpoint requires a POST request.\n",
                   {{"Allow", "POST"}});
    }
    std::string error;
    if (!hooks.reload(&error)) return Reply(req, 500, kTextType, error + "\n");
    return Reply(req, 200, kTextType, "");
  }
  Reply(req, 404, kTextType, "404 page not found\n");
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

bool MetricsServer::State::StartLoop(Loop& loop, Callback* cb) {
  loop.base = event_base_new();
  if (loop.base == nullptr) return false;
  loop.http = evhttp_new(loop.base);
  // Not closed with the loop: the loops share the socket, which Stop closes once.
  loop.listener =
      evconnlistener_new(loop.base, nullptr, nullptr, LEV_OPT_CLOSE_ON_EXEC, 0, listen_fd);
  loop.wake = event_new(loop.base, -1, EV_PERSIST, &State::OnWake, cb);
  loop.resume = evtimer_new(loop.base, &State::OnResumeTimer, cb);
  loop.control = event_new(loop.base, -1, 0, &State::OnControl, cb);
  loop.stop = event_new(
      loop.base, -1, 0,
      [](evutil_socket_t, short, void* base) {
        event_base_loopbreak(static_cast<event_base*>(base));
      },
      loop.base);
  if (loop.http == nullptr || loop.listener == nullptr || loop.wake == nullptr ||
      loop.resume == nullptr || loop.control == nullptr || loop.stop == nullptr) {
    return false;
  }
  if (evhttp_bind_listener(loop.http, loop.listener) == nullptr) return false;
  evconnlistener_set_error_cb(loop.listener, &State::OnAcceptError);
  evhttp_set_timeout(loop.http, kNewConnectionSeconds);
  evhttp_set_max_headers_size(loop.http, kMaxHeaderBytes);
  evhttp_set_max_body_size(loop.http, kMaxBodyBytes);
  evhttp_set_allowed_methods(loop.http, EVHTTP_REQ_GET | EVHTTP_REQ_POST | EVHTTP_REQ_HEAD |
                                            EVHTTP_REQ_PUT | EVHTTP_REQ_DELETE |
                                            EVHTTP_REQ_OPTIONS | EVHTTP_REQ_TRACE |
                                            EVHTTP_REQ_CONNECT | EVHTTP_REQ_PATCH);
  evhttp_set_bevcb(loop.http, &State::NewConnection, cb);
  evhttp_set_gencb(loop.http, &State::OnRequest, cb);
  event_add(loop.wake, nullptr);
  return true;
}

std::string MetricsServer::Start(const std::string& listen_address, const WebConfig& web,
                                 ServerHooks hooks) {
  Stop();
  static const bool threads_ready = [] {
    event_set_log_callback(&DropLibeventLog);
    return evthread_use_pthreads() == 0;  // the bcrypt thread wakes the loops
  }();
  std::unique_ptr<ServerTls> tls;
  if (web.tls) {
    std::string error;
    tls = ServerTls::Make(web, &error);
    if (tls != nullptr) error = OpenTlsBufferevents().error;
    if (!error.empty()) return "listen tcp " + listen_address + ": " + error;
  }
  ListenResult listener = Listen(listen_address);
  if (listener.fd < 0) return "listen tcp " + listen_address + ": " + listener.error;
  State& s = *state_;
  s.listen_fd = listener.fd;
  s.hooks = std::move(hooks);
  s.tls = std::move(tls);
  s.auth = std::make_unique<BasicAuth>(web.basic_auth_users);
  s.paused = false;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  s.descriptor_budget =
      lim.rlim_cur == RLIM_INFINITY
          ? kMaxConnections
          : static_cast<int>(std::clamp<rlim_t>(lim.rlim_cur / 2, 64, kMaxConnections));

  bool started = threads_ready;
  for (unsigned i = 0; started && i < kThreads; ++i) {
    s.loops.push_back(std::make_unique<Loop>());
    s.callbacks.push_back(
        std::make_unique<State::Callback>(State::Callback{&s, s.loops.back().get()}));
    started = s.StartLoop(*s.loops.back(), s.callbacks.back().get());
  }
  if (!started) {
    for (const auto& l : s.loops) FreeLoop(*l);
    s.loops.clear();
    s.callbacks.clear();
    s.tls.reset();
    ::close(s.listen_fd);
    s.listen_fd = -1;
    return "listen tcp " + listen_address + ": cannot start the HTTP server";
  }
  if (s.auth->Enabled()) s.auth_worker = std::make_unique<AuthWorker>(s.auth.get());
  for (const auto& l : s.loops) {
    l->thread = std::thread([base = l->base] {
      ::pthread_setname_np(::pthread_self(), "http-loop");  // what ps and the benchmark show
      event_base_dispatch(base);
    });
  }
  return "";
}

void MetricsServer::Stop() {
  State& s = *state_;
  if (s.listen_fd < 0) return;
  // Refuse what still waits for bcrypt (its answers queue on the loops), end the loops, answer
  // what they left, then free the servers with their connections and close the socket.
  if (s.auth_worker != nullptr) s.auth_worker->Stop();
  for (const auto& l : s.loops) event_active(l->stop, EV_READ, 0);
  for (const auto& l : s.loops) l->thread.join();
  for (const auto& l : s.loops) {
    s.Answer(*l, false);
    FreeLoop(*l);
  }
  s.loops.clear();
  s.callbacks.clear();
  s.auth_worker.reset();
  s.tls.reset();
  ::close(s.listen_fd);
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
