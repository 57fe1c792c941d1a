#include "exporter/http_server.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nettle/base64.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "exporter/http_request.h"
#include "exporter/scrape_gzip.h"
#include "exporter/server_tls.h"
#include "helpers/shared_library.h"
#include "metrics/net/ssl_library.h"
#include "platform/prom/registry.h"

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
// From its first byte (for a new connection, from its accept, the TLS handshake included) a
// request's head must arrive within this long, however slowly it trickles in: the limit between
// bytes alone lets a client hold a connection for ever with a header line every few seconds.
constexpr unsigned kRequestSeconds = 10;
// One source address (an IPv6 /64) may hold at most a quarter of the connection budget and at
// most this many, so that one client cannot take every connection.
constexpr int kMaxConnectionsPerAddress = 512;
// A scrape body rendered less than this long ago answers later scrapes too.
constexpr auto kReuseBody = std::chrono::milliseconds(100);
// Scrape bodies still held for clients (beyond the ones kept for reuse) past this many bytes:
// no new body is rendered, and scrapes wait until slow clients have taken theirs.
constexpr size_t kMaxQueuedBodyBytes = 64 << 20;
// Memory freed by a burst is given back to the system at the next trim after this much.
constexpr size_t kTrimAfterBytes = 4 << 20;
constexpr int kTrimAfterConnections = 256;
// A client that does not take an answer within this long is dropped.
constexpr unsigned kWriteSeconds = 60;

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
using OpensslGetError = unsigned long (*)(bufferevent*);

// libevent's OpenSSL bufferevents, opened with the first TLS endpoint: linked, they would bring
// OpenSSL into every host's memory.
struct TlsBufferevents {
  OpensslSocketNew socket_new = nullptr;
  OpensslGetError get_error = nullptr;
  std::string error;
};

const TlsBufferevents& OpenTlsBufferevents() {
  static const TlsBufferevents loaded = [] {
    helpers::SharedLibrary lib("libevent_openssl-2.1.so.7", "libevent_openssl");
    TlsBufferevents t;
    lib.Resolve("bufferevent_openssl_socket_new", t.socket_new);
    lib.Resolve("bufferevent_get_openssl_error", t.get_error);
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

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

// user and password from "Authorization: Basic <base64 of user:password>", as Go reads them.
bool BasicCredentials(const std::string* header, std::string* user, std::string* password) {
  constexpr std::string_view kPrefix = "basic ";
  if (header == nullptr || header->size() < kPrefix.size() ||
      ::strncasecmp(header->c_str(), kPrefix.data(), kPrefix.size()) != 0) {
    return false;
  }
  const std::string_view encoded = std::string_view(*header).substr(kPrefix.size());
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

struct Loop;

// Scrape bodies: rendered at most once per kReuseBody per encoding, and shared, never copied,
// by every client answered from one rendering. The bytes of bodies still held are counted so that
// slow clients cannot make the server hold an unbounded number of them.
class ScrapeBodies {
 public:
  using Body = std::shared_ptr<const std::string>;
  ScrapeBodies() : held_(std::make_shared<Held>()) {}

  // A body, rendered now or shared; nullptr while too many bytes are held (released() is called
  // once enough are given back).
  Body Get(bool gzip) {
    Cached& cached = cached_[gzip ? 1 : 0];
    // A loop asking while another renders waits for that rendering and shares it.
    std::lock_guard<std::mutex> lock(cached.mu);
    const auto now = std::chrono::steady_clock::now();
    if (cached.body != nullptr && now - cached.rendered < kReuseBody) return cached.body;
    const size_t kept = cached_[0].size + cached_[1].size;
    if (held_->bytes > kept + kMaxQueuedBodyBytes) {
      held_->starved = true;
      return nullptr;
    }
    // A plain body of megabytes in fresh memory faults in every page as it is written; the
    // previous body's buffer, once no client holds it, has its pages in place already. (It was
    // created non-const: only the bodies handed out are const.)
    std::string buffer;
    if (!gzip && cached.body.use_count() == 1) {
      buffer = std::move(*const_cast<std::string*>(cached.body.get()));  // NOLINT
    }
    cached.body.reset();
    cached.rendered = now;
    if (g_in_flight != nullptr) g_in_flight->Add({}, 1);
    auto* text = new std::string(RenderScrape(gzip, std::move(buffer)));
    if (g_in_flight != nullptr) g_in_flight->Add({}, -1);
    const size_t size = text->size();
    cached.size = size;
    held_->bytes += size;
    cached.body = Body(text, [held = held_, size](const std::string* t) {
      held->Release(size);
      delete t;
    });
    return cached.body;
  }
  // The next scrape renders afresh (after a reload).
  void Forget() {
    for (Cached& cached : cached_) {
      std::lock_guard<std::mutex> lock(cached.mu);
      cached.body.reset();
      cached.size = 0;
    }
  }
  // Called (from any thread) when bytes are given back after Get returned nullptr.
  void OnReleased(std::function<void()> f) {
    std::lock_guard<std::mutex> lock(held_->mu);
    held_->released = std::move(f);
  }
  // Bytes of bodies freed since the last call.
  size_t TakeFreed() { return held_->freed.exchange(0); }

 private:
  struct Held {
    std::atomic<size_t> bytes{0};
    std::atomic<size_t> freed{0};
    std::atomic<bool> starved{false};
    std::mutex mu;  // guards released
    std::function<void()> released;
    void Release(size_t size) {
      bytes -= size;
      freed += size;
      if (!starved.exchange(false)) return;
      std::lock_guard<std::mutex> lock(mu);
      if (released) released();
    }
  };
  struct Cached {
    std::mutex mu;
    Body body;
    std::atomic<size_t> size{0};
    std::chrono::steady_clock::time_point rendered;
  };
  std::shared_ptr<Held> held_;  // shared with the bodies, which may outlive this
  Cached cached_[2];
};

// Whether the client has closed its side (a request followed by a close): then nobody would read
// the answer, so none is rendered.
bool ClientGone(bufferevent* bev) {
  char c = 0;
  const ssize_t n = ::recv(bufferevent_getfd(bev), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// What a request being answered needs once its credentials are checked.
struct Exchange {
  std::string method;
  std::string path;
  bool gzip = false;
  int minor_version = 1;
};

// One client connection, owned by its loop.
struct Conn {
  uint64_t id = 0;
  Loop* loop = nullptr;
  bufferevent* bev = nullptr;
  bool tls = false;
  bool handshaken = false;  // TLS: the handshake is done
  RequestReader reader;
  Exchange exchange;
  bool busy = false;     // a request waits for its answer; the next is not read meanwhile
  bool closing = false;  // closed once the answer is written
  bool served = false;
  bool lingering = false;     // answered and closing: what the client still sends is dropped
  event* deadline = nullptr;  // the whole-request deadline
  std::string address;        // the source address's key
  ~Conn() {
    if (deadline != nullptr) event_free(deadline);
    if (bev != nullptr) bufferevent_free(bev);
  }
};

// One event thread: its own event base over the shared listening socket.
struct Loop {
  event_base* base = nullptr;
  evconnlistener* listener = nullptr;
  event* wake = nullptr;     // activated from the bcrypt thread when an answer is decided
  event* resume = nullptr;   // re-checks the descriptors while accepting is paused
  event* control = nullptr;  // another loop paused or resumed accepting: follow it
  // Ends the loop from inside. (A break asked from outside before the loop has started would be
  // forgotten when it starts.)
  event* stop = nullptr;
  // Answers the scrapes asked since it last ran; it runs after the loop's pending I/O, so that
  // clients that asked and left are seen gone first.
  event* scrape = nullptr;
  event* trim = nullptr;  // gives memory back after a burst (first loop only)
  std::vector<uint64_t> scrape_waiters;
  std::thread thread;
  void* server = nullptr;  // the MetricsServer::State serving it
  uint64_t next_id = 0;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  struct Decided {
    uint64_t conn;
    bool accepted;
  };
  std::mutex mu;  // guards decided
  std::vector<Decided> decided;
};

// A request waiting for its bcrypt check. Its connection is named by id: it may be gone by the
// time the answer is decided.
struct PendingAuth {
  uint64_t conn;
  Loop* loop;
  std::string address;  // the source address's key
  std::string user;
  std::string password;
  ~PendingAuth() { explicit_bzero(password.data(), password.size()); }
};

// Runs bcrypt checks off the event threads, one at a time (a flood costs one core at most).
// Waiting checks queue by source address and the addresses take turns, so a flooding address waits
// behind its own queue, not in front of everyone's; each failure from an address holds its next
// check back a little longer. Credentials already known good never wait here.
class AuthWorker {
 public:
  explicit AuthWorker(BasicAuth* auth) : auth_(auth), thread_([this] { Run(); }) {}
  ~AuthWorker() { Stop(); }
  AuthWorker(const AuthWorker&) = delete;
  AuthWorker& operator=(const AuthWorker&) = delete;

  // Beyond these, a check is not queued: the request is answered 503 (it was not verified, so
  // it must not be refused as if it were wrong).
  static constexpr size_t kMaxWaitingPerAddress = 4;
  static constexpr size_t kMaxWaiting = 256;

  enum class Submitted { kQueued, kBusy, kStopping };
  Submitted Submit(std::unique_ptr<PendingAuth> p) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return Submitted::kStopping;
    if (waiting_ >= kMaxWaiting) return Submitted::kBusy;
    Source& source = sources_[p->address];
    if (source.waiting.size() >= kMaxWaitingPerAddress) return Submitted::kBusy;
    if (source.waiting.empty()) turns_.push_back(p->address);
    source.waiting.push_back(std::move(p));
    ++waiting_;
    cv_.notify_one();
    return Submitted::kQueued;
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
  using Clock = std::chrono::steady_clock;
  struct Source {
    std::deque<std::unique_ptr<PendingAuth>> waiting;
    int failures = 0;
    Clock::time_point not_before;  // held back after failures
  };
  // Failed checks remembered per address at most; past it, addresses without waiting checks are
  // forgotten.
  static constexpr size_t kMaxSources = 4096;

  static void Decide(const PendingAuth& p, bool accepted) {
    {
      std::lock_guard<std::mutex> lock(p.loop->mu);
      p.loop->decided.push_back({p.conn, accepted});
    }
    event_active(p.loop->wake, EV_READ, 0);
  }

  // 100 ms after one failure, doubling to 1 s.
  static Clock::duration Penalty(int failures) {
    const auto delay = std::chrono::milliseconds(100 << std::min(failures - 1, 4));
    return std::min<Clock::duration>(delay, std::chrono::seconds(1));
  }

  // The next check whose address may go now, taken from its queue; the address goes to the back
  // of the turns. nullptr with *wake_at set when every address waiting is held back.
  std::unique_ptr<PendingAuth> Next(Clock::time_point* wake_at) {
    const Clock::time_point now = Clock::now();
    *wake_at = Clock::time_point::max();
    for (auto it = turns_.begin(); it != turns_.end(); ++it) {
      Source& source = sources_[*it];
      if (source.not_before > now && !stopping_) {
        *wake_at = std::min(*wake_at, source.not_before);
        continue;
      }
      std::unique_ptr<PendingAuth> p = std::move(source.waiting.front());
      source.waiting.pop_front();
      --waiting_;
      std::string address = std::move(*it);
      turns_.erase(it);
      if (!source.waiting.empty()) turns_.push_back(std::move(address));
      return p;
    }
    return nullptr;
  }

  void Record(const std::string& address, bool accepted) {
    if (sources_.size() > kMaxSources) {
      for (auto it = sources_.begin(); it != sources_.end();) {
        it = it->second.waiting.empty() ? sources_.erase(it) : std::next(it);
      }
    }
    Source& source = sources_[address];
    source.failures = accepted ? 0 : source.failures + 1;
    source.not_before = accepted ? Clock::time_point() : Clock::now() + Penalty(source.failures);
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (stopping_ && waiting_ == 0) return;
      Clock::time_point wake_at;
      std::unique_ptr<PendingAuth> p = Next(&wake_at);
      if (p == nullptr) {
        if (waiting_ == 0) {
          cv_.wait(lock);
        } else {
          cv_.wait_until(lock, wake_at);
        }
        continue;
      }
      if (stopping_) {
        Decide(*p, false);
        continue;
      }
      lock.unlock();
      const bool accepted = auth_->Check(p->user, p->password);
      Decide(*p, accepted);
      lock.lock();
      Record(p->address, accepted);
    }
  }

  BasicAuth* auth_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Source> sources_;
  std::deque<std::string> turns_;  // addresses with waiting checks, next first
  size_t waiting_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// Frees what StartLoop made, connections first; the loop's thread has ended.
void FreeLoop(Loop& loop) {
  loop.conns.clear();
  if (loop.listener != nullptr) evconnlistener_free(loop.listener);
  for (event* e : {loop.wake, loop.resume, loop.control, loop.stop, loop.scrape, loop.trim}) {
    if (e != nullptr) event_free(e);
  }
  if (loop.base != nullptr) event_base_free(loop.base);
  loop.listener = nullptr;
  loop.wake = nullptr;
  loop.resume = nullptr;
  loop.control = nullptr;
  loop.stop = nullptr;
  loop.scrape = nullptr;
  loop.trim = nullptr;
  loop.base = nullptr;
}

// The key connections are counted under: the IPv4 address, or the IPv6 /64 (one host's usual
// share). An IPv4-mapped IPv6 address counts as IPv4.
std::string AddressKey(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), 4);
  }
  if (addr->sa_family != AF_INET6) return {};
  const auto& in6 = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
  const auto* bytes = reinterpret_cast<const char*>(&in6);
  if (IN6_IS_ADDR_V4MAPPED(&in6)) return std::string(bytes + 12, 4);
  return std::string(bytes, 8);
}

// libevent's own warnings (a failed accept, a reset connection) are handled where they happen.
void DropLibeventLog(int /*severity*/, const char* /*msg*/) {}

// Whether OpenSSL refused a connection because its first bytes were plain HTTP.
bool SpokePlainHttp(bufferevent* bev) {
  bool http = false;
  while (const unsigned long e = OpenTlsBufferevents().get_error(bev)) {
    http = http || ERR_GET_REASON(e) == SSL_R_HTTP_REQUEST;
  }
  return http;
}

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
  int per_address_limit = 0;
  std::mutex addresses_mu;                           // guards per_address
  std::unordered_map<std::string, int> per_address;  // open connections by source address
  ScrapeBodies bodies;
  std::atomic<int> closed_since_trim{0};

  struct Callback {  // what libevent's loop-wide callbacks get as their argument
    State* state;
    Loop* loop;
  };
  std::vector<std::unique_ptr<Callback>> callbacks;

  static State& Of(const Conn& c);
  static void OnAccept(evconnlistener* listener, evutil_socket_t fd, sockaddr* addr, int len,
                       void* arg);
  static void OnAcceptError(evconnlistener* listener, void* arg);
  static void OnControl(evutil_socket_t fd, short what, void* arg);
  static void OnWake(evutil_socket_t fd, short what, void* arg);
  static void OnResumeTimer(evutil_socket_t fd, short what, void* arg);
  static void OnRead(bufferevent* bev, void* arg);
  static void OnWrite(bufferevent* bev, void* arg);
  static void OnEvent(bufferevent* bev, short what, void* arg);
  static void OnDeadline(evutil_socket_t fd, short what, void* arg);
  static void OnScrape(evutil_socket_t fd, short what, void* arg);
  static void OnTrim(evutil_socket_t fd, short what, void* arg);
  bool TakeAddressSlot(const std::string& key);

  bool StartLoop(Loop& loop, Callback* cb);
  void PauseAccepting(Loop& loop);
  void Close(Conn& c);
  void Linger(Conn& c);
  void Process(Conn& c);
  void Handle(Conn& c, const HttpRequest& req);
  void Answer(Loop& loop, bool serve);
  void Route(Conn& c);
  void Respond(Conn& c, int status, const char* type, std::string_view body,
               const std::vector<std::pair<const char*, const char*>>& headers = {});
  void RespondShared(Conn& c, int status, const char* type,
                     const std::shared_ptr<const std::string>& body,
                     const std::vector<std::pair<const char*, const char*>>& headers = {});
  void WriteHead(Conn& c, int status, const char* type, size_t length,
                 const std::vector<std::pair<const char*, const char*>>& headers);
  void Finish(Conn& c);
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

// A new connection: over TLS where the endpoint has it.
void MetricsServer::State::OnAccept(evconnlistener* /*listener*/, evutil_socket_t fd,
                                    sockaddr* addr, int /*len*/, void* arg) {
  auto* cb = static_cast<Callback*>(arg);
  State& s = *cb->state;
  Loop& loop = *cb->loop;
  if (LowestFreeDescriptor(s.listen_fd) >= s.descriptor_budget) s.PauseAccepting(loop);
  std::string key = AddressKey(addr);
  if (!s.TakeAddressSlot(key)) {
    ::close(fd);
    return;
  }
  auto c = std::make_unique<Conn>();
  c->address = std::move(key);  // given back by Close, also when the connection fails below
  if (s.tls != nullptr) {
    if (ssl_st* ssl = s.tls->NewSession()) {
      c->bev = OpenTlsBufferevents().socket_new(loop.base, fd, ssl, BUFFEREVENT_SSL_ACCEPTING,
                                                BEV_OPT_CLOSE_ON_FREE);
      if (c->bev == nullptr) metrics::ssl::Ssl().SSL_free(ssl);
    }
    c->tls = true;
  } else {
    c->bev = bufferevent_socket_new(loop.base, fd, BEV_OPT_CLOSE_ON_FREE);
  }
  c->id = ++loop.next_id;
  c->loop = &loop;
  c->deadline = evtimer_new(loop.base, &State::OnDeadline, c.get());
  Conn& conn = *loop.conns.emplace(c->id, std::move(c)).first->second;
  if (conn.bev == nullptr || conn.deadline == nullptr) {
    if (conn.bev == nullptr) ::close(fd);
    return s.Close(conn);
  }
  const timeval deadline{kRequestSeconds, 0};
  evtimer_add(conn.deadline, &deadline);
  bufferevent_setcb(conn.bev, &State::OnRead, &State::OnWrite, &State::OnEvent, &conn);
  // Past a whole request head of unread bytes, reading waits until they are taken.
  bufferevent_setwatermark(conn.bev, EV_READ, 0, kMaxRequestHeadBytes + 4096);
  const timeval idle{kNewConnectionSeconds, 0};
  const timeval write{kWriteSeconds, 0};
  bufferevent_set_timeouts(conn.bev, &idle, &write);
  bufferevent_enable(conn.bev, EV_READ | EV_WRITE);
}

bool MetricsServer::State::TakeAddressSlot(const std::string& key) {
  std::lock_guard<std::mutex> lock(addresses_mu);
  int& open = per_address[key];
  if (open >= per_address_limit) return false;
  ++open;
  return true;
}

void MetricsServer::State::Close(Conn& c) {
  {
    std::lock_guard<std::mutex> lock(addresses_mu);
    const auto it = per_address.find(c.address);
    if (it != per_address.end() && --it->second <= 0) per_address.erase(it);
  }
  ++closed_since_trim;
  c.loop->conns.erase(c.id);
}

void MetricsServer::State::OnScrape(evutil_socket_t /*fd*/, short /*what*/, void* arg) {
  auto* cb = static_cast<Callback*>(arg);
  State& s = *cb->state;
  Loop& loop = *cb->loop;
  std::vector<uint64_t> ids;
  ids.swap(loop.scrape_waiters);
  std::vector<Conn*> waiting[2];  // plain, gzip
  for (uint64_t id : ids) {
    const auto it = loop.conns.find(id);
    if (it == loop.conns.end()) continue;
    if (ClientGone(it->second->bev)) {
      s.Close(*it->second);
      continue;
    }
    waiting[it->second->exchange.gzip ? 1 : 0].push_back(it->second.get());
  }
  for (int gzip = 0; gzip < 2; ++gzip) {
    if (waiting[gzip].empty()) continue;
    const ScrapeBodies::Body body = s.bodies.Get(gzip == 1);
    for (Conn* c : waiting[gzip]) {
      // Too many bytes held for slow clients: wait (reading nothing more) until they are taken.
      if (body == nullptr) {
        loop.scrape_waiters.push_back(c->id);
        continue;
      }
      c->busy = false;
      if (g_requests_total != nullptr) g_requests_total->Add({"200"}, 1);
      if (gzip == 1) {
        s.RespondShared(*c, 200, kContentType, body, {{"Content-Encoding", "gzip"}});
      } else {
        s.RespondShared(*c, 200, kContentType, body);
      }
    }
  }
}

// After a burst of connections or large answers, freed memory goes back to the system instead of
// staying with the allocator.
void MetricsServer::State::OnTrim(evutil_socket_t /*fd*/, short /*what*/, void* arg) {
  State& s = *static_cast<State*>(arg);
  const size_t freed = s.bodies.TakeFreed();
  const int closed = s.closed_since_trim.exchange(0);
  if (freed >= kTrimAfterBytes || closed >= kTrimAfterConnections) ::malloc_trim(0);
}

// The request's head did not arrive in time: the client is too slow, or holding the connection.
void MetricsServer::State::OnDeadline(evutil_socket_t /*fd*/, short /*what*/, void* arg) {
  auto& c = *static_cast<Conn*>(arg);
  Of(c).Close(c);
}

MetricsServer::State& MetricsServer::State::Of(const Conn& c) {
  return *static_cast<State*>(c.loop->server);
}

void MetricsServer::State::OnRead(bufferevent* bev, void* arg) {
  auto& c = *static_cast<Conn*>(arg);
  if (c.lingering) {
    evbuffer_drain(bufferevent_get_input(bev), evbuffer_get_length(bufferevent_get_input(bev)));
    return;
  }
  Of(c).Process(c);
}

// The answer is written out: close, or read the next request.
void MetricsServer::State::OnWrite(bufferevent* /*bev*/, void* arg) {
  auto& c = *static_cast<Conn*>(arg);
  if (c.closing) return Of(c).Linger(c);
  Of(c).Process(c);
}

// Closes after an answer. A plain connection first stops sending and drops what the client still
// sends for a moment: closed with unread bytes, the kernel would reset the connection, and the
// client could lose the answer before reading it.
void MetricsServer::State::Linger(Conn& c) {
  if (c.tls || c.lingering) return Close(c);
  c.lingering = true;
  ::shutdown(bufferevent_getfd(c.bev), SHUT_WR);
  const timeval moment{1, 0};
  bufferevent_set_timeouts(c.bev, &moment, nullptr);
  bufferevent_enable(c.bev, EV_READ);
}

void MetricsServer::State::OnEvent(bufferevent* bev, short what, void* arg) {
  auto& c = *static_cast<Conn*>(arg);
  if ((what & BEV_EVENT_CONNECTED) != 0) {
    c.handshaken = true;
    return;
  }
  // The servers people know answer plain HTTP on an HTTPS port with a 400 saying so.
  if (c.tls && !c.handshaken && (what & BEV_EVENT_ERROR) != 0 && SpokePlainHttp(bev)) {
    static constexpr std::string_view kPlain =
        "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
    static_cast<void>(::send(bufferevent_getfd(bev), kPlain.data(), kPlain.size(), MSG_NOSIGNAL));
  }
  // A client that stopped sending still gets an answer already being written; otherwise the
  // end of the stream, an error or a timeout ends the connection.
  if (what == (BEV_EVENT_EOF | BEV_EVENT_READING) && !c.closing &&
      evbuffer_get_length(bufferevent_get_output(bev)) > 0) {
    c.closing = true;
    bufferevent_disable(bev, EV_READ);
    return;
  }
  Of(c).Close(c);
}

// Reads requests while the connection has no answer pending: one at a time, so that a client
// pipelining requests without reading the answers holds one answer, not a queue of them.
void MetricsServer::State::Process(Conn& c) {
  evbuffer* in = bufferevent_get_input(c.bev);
  while (!c.busy && !c.closing && evbuffer_get_length(bufferevent_get_output(c.bev)) == 0) {
    const size_t available = evbuffer_get_length(in);
    if (available == 0) return;
    const size_t want = std::min(available, kMaxRequestHeadBytes + 4096);
    const auto* data =
        reinterpret_cast<const char*>(evbuffer_pullup(in, static_cast<ssize_t>(want)));
    const bool was_started = c.reader.started();
    size_t used = 0;
    const RequestReader::State state = c.reader.Feed({data, want}, &used);
    evbuffer_drain(in, used);
    if (!was_started && c.reader.started() && c.served) {
      const timeval deadline{kRequestSeconds, 0};
      evtimer_add(c.deadline, &deadline);
    }
    if (state == RequestReader::State::kError) {
      c.closing = true;
      const int status = c.reader.error_status();
      return Respond(
          c, status, kTextType,
          std::to_string(status) + " " + Reason(status) + ": " + c.reader.error_text() + "\n");
    }
    if (state == RequestReader::State::kNeedMore) {
      if (used == 0) return;
      continue;
    }
    evtimer_del(c.deadline);
    const HttpRequest req = c.reader.request();
    c.reader.Reset();
    // Handle may close the connection (a password check refused while stopping): c is then gone.
    Loop& loop = *c.loop;
    const uint64_t id = c.id;
    Handle(c, req);
    if (loop.conns.find(id) == loop.conns.end()) return;
  }
}

void MetricsServer::State::Handle(Conn& c, const HttpRequest& req) {
  c.exchange = {};
  c.exchange.method = req.method;
  c.exchange.minor_version = req.minor_version;
  const std::string* enc = req.Header("Accept-Encoding");
  c.exchange.gzip = enc != nullptr && enc->find("gzip") != std::string::npos;
  c.closing = !req.keep_alive;
  if (!RequestPath(req.target, &c.exchange.path)) {
    c.closing = true;
    return Respond(c, 400, kTextType, "400 Bad Request: invalid URL escape\n");
  }
  if (!auth->Enabled()) return Route(c);
  auto pending = std::make_unique<PendingAuth>();
  pending->conn = c.id;
  pending->loop = c.loop;
  pending->address = c.address;
  if (BasicCredentials(req.Header("Authorization"), &pending->user, &pending->password)) {
    if (auth->CheckCached(pending->user, pending->password)) return Route(c);
    c.busy = true;
    const AuthWorker::Submitted submitted = auth_worker->Submit(std::move(pending));
    if (submitted == AuthWorker::Submitted::kQueued) return;  // answered by OnWake
    // Stopping: no answer at all, so that nothing takes effect.
    if (submitted == AuthWorker::Submitted::kStopping) return Close(c);
    c.busy = false;
    c.closing = true;  // a client that comes straight back has to connect again
    return Respond(c, 503, kTextType, "Too many password checks waiting; try again later.\n",
                   {{"Retry-After", "1"}});
  }
  Respond(c, 401, kTextType, "Unauthorized\n", {{"WWW-Authenticate", "Basic"}});
}

void MetricsServer::State::OnWake(evutil_socket_t /*fd*/, short /*what*/, void* arg) {
  auto* cb = static_cast<Callback*>(arg);
  cb->state->Answer(*cb->loop, true);
}

// Answers the requests whose bcrypt checks are done; without serve (stopping) none is served,
// so that none has effects. Those whose clients have gone are forgotten.
void MetricsServer::State::Answer(Loop& loop, bool serve) {
  std::vector<Loop::Decided> decided;
  {
    std::lock_guard<std::mutex> lock(loop.mu);
    decided.swap(loop.decided);
  }
  for (const Loop::Decided& d : decided) {
    const auto it = loop.conns.find(d.conn);
    if (it == loop.conns.end() || !serve) continue;
    Conn& c = *it->second;
    c.busy = false;
    if (d.accepted) {
      Route(c);
    } else {
      Respond(c, 401, kTextType, "Unauthorized\n", {{"WWW-Authenticate", "Basic"}});
    }
  }
}

void MetricsServer::State::Route(Conn& c) {
  const std::string& path = c.exchange.path;
  const std::string& method = c.exchange.method;
  const bool read_only = method == "GET" || method == "HEAD";
  if (path == "/metrics" || (path == "/" && hooks.status_page)) {
    if (!read_only) {
      return Respond(c, 405, kTextType, "Method Not Allowed\n", {{"Allow", "GET, HEAD"}});
    }
    if (path == "/") return Respond(c, 200, "text/html; charset=utf-8", hooks.status_page());
    // Answered by OnScrape, with every other scrape waiting on this loop.
    c.busy = true;
    c.loop->scrape_waiters.push_back(c.id);
    const timeval now{0, 0};
    if (evtimer_pending(c.loop->scrape, nullptr) == 0) evtimer_add(c.loop->scrape, &now);
    return;
  }
  if (path == "/-/reload" && hooks.reload) {
    if (method != "POST") {
      return Respond(c, 405, kTextType, "This endpoint requires a POST request.\n",
                     {{"Allow", "POST"}});
    }
    std::string error;
    const bool reloaded = hooks.reload(&error);
    bodies.Forget();
    if (!reloaded) return Respond(c, 500, kTextType, error + "\n");
    return Respond(c, 200, kTextType, "");
  }
  Respond(c, 404, kTextType, "404 page not found\n");
}

void MetricsServer::State::WriteHead(
    Conn& c, int status, const char* type, size_t length,
    const std::vector<std::pair<const char*, const char*>>& headers) {
  std::string head = c.exchange.minor_version == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head += Reason(status);
  head += "\r\nContent-Type: ";
  head += type;
  for (const auto& [name, value] : headers) {
    head += "\r\n";
    head += name;
    head += ": ";
    head += value;
  }
  head += "\r\nContent-Length: " + std::to_string(length);
  head += c.closing ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n";
  evbuffer_add(bufferevent_get_output(c.bev), head.data(), head.size());
}

void MetricsServer::State::Respond(
    Conn& c, int status, const char* type, std::string_view body,
    const std::vector<std::pair<const char*, const char*>>& headers) {
  WriteHead(c, status, type, body.size(), headers);
  if (c.exchange.method != "HEAD") {
    evbuffer_add(bufferevent_get_output(c.bev), body.data(), body.size());
  }
  Finish(c);
}

// The body is shared, not copied: a scrape can run to megabytes, and every client answered
// from one rendering holds a reference to the same bytes.
void MetricsServer::State::RespondShared(
    Conn& c, int status, const char* type, const std::shared_ptr<const std::string>& body,
    const std::vector<std::pair<const char*, const char*>>& headers) {
  WriteHead(c, status, type, body->size(), headers);
  if (c.exchange.method != "HEAD" && !body->empty()) {
    auto* ref = new std::shared_ptr<const std::string>(body);
    evbuffer_add_reference(
        bufferevent_get_output(c.bev), body->data(), body->size(),
        [](const void*, size_t, void* arg) {
          delete static_cast<std::shared_ptr<const std::string>*>(arg);
        },
        ref);
  }
  Finish(c);
}

// After an answer: once served, a connection may stay idle longer than a new one, so that
// Prometheus keeps reusing it between scrapes. A closing one reads nothing more.
void MetricsServer::State::Finish(Conn& c) {
  c.exchange.method.clear();
  if (c.closing) {
    bufferevent_disable(c.bev, EV_READ);
    return;
  }
  if (!c.served) {
    c.served = true;
    const timeval idle{kIdleSeconds, 0};
    const timeval write{kWriteSeconds, 0};
    bufferevent_set_timeouts(c.bev, &idle, &write);
  }
}

std::string RenderScrape(bool gzip, std::string buffer) {
  if (gzip) {
    static auto* compressor = new ScrapeGzip();
    return compressor->Compress([](std::string& text, std::vector<size_t>& cuts) {
      helpers::Registry::Default().ExposeTo(text, &cuts);
    });
  }
  thread_local size_t last_size = 0;
  std::string text = std::move(buffer);
  text.clear();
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
  loop.server = this;
  loop.base = event_base_new();
  if (loop.base == nullptr) return false;
  // Not closed with the loop: the loops share the socket, which Stop closes once.
  loop.listener =
      evconnlistener_new(loop.base, &State::OnAccept, cb, LEV_OPT_CLOSE_ON_EXEC, 0, listen_fd);
  loop.wake = event_new(loop.base, -1, EV_PERSIST, &State::OnWake, cb);
  loop.resume = evtimer_new(loop.base, &State::OnResumeTimer, cb);
  loop.control = event_new(loop.base, -1, 0, &State::OnControl, cb);
  loop.scrape = evtimer_new(loop.base, &State::OnScrape, cb);
  loop.stop = event_new(
      loop.base, -1, 0,
      [](evutil_socket_t, short, void* base) {
        event_base_loopbreak(static_cast<event_base*>(base));
      },
      loop.base);
  if (&loop == loops.front().get()) {
    loop.trim = event_new(loop.base, -1, EV_PERSIST, &State::OnTrim, this);
    const timeval every{5, 0};
    if (loop.trim != nullptr) event_add(loop.trim, &every);
  }
  if (loop.listener == nullptr || loop.wake == nullptr || loop.resume == nullptr ||
      loop.control == nullptr || loop.stop == nullptr || loop.scrape == nullptr ||
      (&loop == loops.front().get() && loop.trim == nullptr)) {
    return false;
  }
  evconnlistener_set_error_cb(loop.listener, &State::OnAcceptError);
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
  s.per_address_limit = std::min(s.descriptor_budget / 4, kMaxConnectionsPerAddress);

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
  s.bodies.OnReleased([&s] {
    for (const auto& l : s.loops) event_active(l->scrape, EV_TIMEOUT, 0);
  });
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
  s.bodies.OnReleased(nullptr);
  s.bodies.Forget();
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
