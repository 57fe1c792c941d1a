/*
 * Drives a MetricsServer over real loopback sockets and judges it by what a client sees: status,
 * headers, body and whether the connection ends. Requests are written as raw bytes, so malformed,
 * half-sent and pipelined input can be produced as easily as good input. Tests commonly start on
 * port 0, read the chosen port from Port() and call Fetch, which uses one connection per request;
 * tests about connection lifetime combine Connect, SendAll and ReadResponse themselves. Client and
 * server share one process, so an open connection costs two descriptors, and state that a hook
 * shares with the test needs an atomic or a mutex.
 */
#include "exporter/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "exporter/server_tls.h"
#include "platform/net/listen.h"
#include "support/certificates.h"
#include "support/password_hash.h"
#include "support/temp_dir.h"

namespace exporter {
namespace {

// A started server passes; a failure to start shows why.
::testing::AssertionResult Started(const platform::Result<void>& started) {
  if (started) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << started.error();
}

// A status of 0 means that no complete head arrived, which tells a closed or failed connection
// from an answer. The headers string starts with the status line and keeps the line end of its
// last field, so a search for a field with its CRLF works in any position.
struct Response {
  int status = 0;
  std::string headers;
  std::string body;
};

// A connected socket that gives up on reads and writes after ten seconds; from a given IPv4
// source address where one is named (127.0.0.2 and up are loopback too).
int Connect(const std::string& host, int port, const std::string& from = "") {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, since on Linux the send timeout bounds connect as well. A server that
  // never answers then fails a check instead of hanging the test run.
  const timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Only the address is fixed; the port stays 0, so the kernel picks one. The source is IPv4, so
  // naming one works only towards an IPv4 host.
  if (!from.empty()) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::freeaddrinfo(found);
      ::close(fd);
      return -1;
    }
  }
  const bool ok = ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
  ::freeaddrinfo(found);
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Makes one send call and takes a short count as failure. MSG_NOSIGNAL turns a write to a
// connection the server has closed into an error; without it SIGPIPE would end the whole test
// program.
bool SendAll(int fd, const std::string& data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// Reads one response: headers, then Content-Length bytes of body (or up to the close).
Response ReadResponse(int fd, std::string& pending) {
  // The pending string holds bytes received but not yet used. A caller reading several answers
  // from one connection must pass the same string each time, because one recv may bring the end of
  // one answer and the start of the next.
  Response r;
  char buf[65536];
  size_t head_end = std::string::npos;
  size_t length = std::string::npos;
  // Each round looks at pending before it receives, so an answer that is already there is returned
  // without waiting on the socket.
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = pending.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        // The +2 keeps the CRLF of the last header line and leaves out the one of the blank line.
        r.headers = pending.substr(0, head_end + 2);
        const size_t cl = r.headers.find("Content-Length: ");
        // The field is matched in exactly this spelling; 16 is the length of "Content-Length: ",
        // and stoul stops at the CR after the digits.
        if (cl != std::string::npos) length = std::stoul(r.headers.substr(cl + 16));
        // In "HTTP/1.1 200 OK" the first nine characters are "HTTP/1.1 ", so the three from index
        // 9 are "200".
        if (r.headers.size() > 9) r.status = std::stoi(r.headers.substr(9, 3));
      }
    }
    // With the blank line found at 100 and a length of 20, the answer is complete at 124 bytes. An
    // answer to HEAD names a length but sends no body, so it does not end here but at the close.
    if (head_end != std::string::npos && length != std::string::npos &&
        pending.size() >= head_end + 4 + length) {
      break;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A close, a timeout and an error all end the reading alike. If the head had arrived by then,
    // the status is kept and the body is whatever came.
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
  }
  if (head_end == std::string::npos) return r;
  const size_t body_len = length == std::string::npos ? pending.size() - head_end - 4 : length;
  r.body = pending.substr(head_end + 4, body_len);
  // Removes this answer only, so a pipelined one behind it stays for the next call. After HEAD the
  // announced length is more than what came, hence the cap.
  pending.erase(0, std::min(pending.size(), head_end + 4 + body_len));
  return r;
}

// Sends one request on a connection of its own; status 0 means it could not be made or gave no
// answer. The extra headers go in as they are, so each needs its CRLF. Text that contains a blank
// line ends the head early, and the closing header then follows as bytes after it.
Response Fetch(int port, const std::string& method, const std::string& path,
               const std::string& extra_headers = "", const std::string& host = "127.0.0.1",
               const std::string& from = "") {
  Response r;
  const int fd = Connect(host, port, from);
  if (fd < 0) return r;
  // Asking for the close lets ReadResponse finish at once where the length alone would not end it,
  // as with HEAD, rather than at the receive timeout.
  if (SendAll(fd, method + " " + path + " HTTP/1.1\r\nHost: x\r\n" + extra_headers +
                      "Connection: close\r\n\r\n")) {
    std::string pending;
    r = ReadResponse(fd, pending);
  }
  ::close(fd);
  return r;
}

// count clients that each send part of a request and wait (-1 for one that could not connect),
// taking turns over `addresses` source addresses from 127.0.0.1 up.
std::vector<int> HalfSentClients(int port, int count, int addresses = 1) {
  // The source address goes round with i: 70 clients over 4 addresses make 18, 18, 17 and 17.
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = Connect("127.0.0.1", port, "127.0.0." + std::to_string(1 + i % addresses));
    // The blank line that would end the head is left out, so the server has to go on waiting for
    // the rest.
    if (fd >= 0) SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n");
    fds.push_back(fd);
  }
  return fds;
}

// Encodes with padding, as the Basic scheme wants it for "user:password".
std::string Base64(const std::string& in) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Three bytes become 24 bits, read as four groups of six: "new" is 0x6e6577, giving 27, 38, 21
    // and 55, or "bmV3". The casts keep a byte above 127 from spreading its sign into the higher
    // bits.
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(table[(v >> k) & 63]);
  }
  // One or two bytes are left over. Missing bits count as zero and the output is filled up to four
  // characters: "a" gives "YQ==" and "ab" gives "YWI=".
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? table[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Opens count connections from 127.0.0.1, each sending one request with a wrong password.
void SendGuesses(int port, int count, std::vector<int>* fds) {
  // The number in each password makes the guesses differ, so the result of one cannot answer
  // another. The sockets come back through a pointer because ASSERT needs a function returning
  // void; it leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE. The
  // caller closes the sockets.
  for (int i = 0; i < count; ++i) {
    const int fd = Connect("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " +
                                Base64("prometheus:guess" + std::to_string(i)) + "\r\n\r\n"));
    fds->push_back(fd);
  }
}

// Binds to ::1 instead of only creating a socket, since a kernel can offer IPv6 sockets while the
// loopback address is not configured.
bool HasIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(MetricsServer, ServesTheExpositionAndAnswers404Elsewhere) {
  RegisterHandlerMetrics();
  MetricsServer server;
  // Port 0 lets the system choose a free port, so the tests do not collide with one another or
  // with other programs. The number is known only after Start, and nothing below makes sense
  // without it, hence the ASSERT.
  ASSERT_TRUE(Started(server.Start("127.0.0.1:0", {})));
  const int port = server.Port();
  ASSERT_GT(port, 0);

  // The query must take no part in matching the path.
  const Response metrics = Fetch(port, "GET", "/metrics?x=1");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.headers.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos);
  EXPECT_NE(metrics.body.find("promhttp_metric_handler_requests_total{code=\"200\"}"),
            std::string::npos);
  // A body sent with the request is read and dropped.
  EXPECT_EQ(Fetch(port, "GET", "/metrics", "Content-Length: 5\r\n\r\nhello").status, 200);

  // The path is matched decoded; HEAD gets the length without the body.
  EXPECT_EQ(Fetch(port, "GET", "/metric%73").status, 200);
  const Response head = Fetch(port, "HEAD", "/metrics");
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.headers.find("Content-Length: "), std::string::npos);
  EXPECT_EQ(head.body, "");

  const Response gz = Fetch(port, "GET", "/metrics", "Accept-Encoding: gzip\r\n");
  EXPECT_NE(gz.headers.find("Content-Encoding: gzip\r\n"), std::string::npos);
  // These two bytes open every gzip stream. Fetch does not unpack the body, so they show that the
  // content really is compressed and not merely labelled so.
  EXPECT_EQ(gz.body.substr(0, 2), "\x1f\x8b");

  // Without hooks, "/" and "/-/reload" are paths like any other.
  for (const std::string path : {"/", "/-/reload", "/metrics/", "/metricsX", "/x"}) {
    // POST is tried too: an unknown path must answer 404 whatever the method, not 405.
    for (const std::string method : {"GET", "POST"}) {
      SCOPED_TRACE(method + " " + path);
      const Response r = Fetch(port, method, path);
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, "404 page not found\n");
      EXPECT_NE(r.headers.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    }
  }
}

// Sends raw bytes on a new connection: the status of the answer, and whether the server closed
// the connection after it.
struct RawAnswer {
  int status = 0;
  // Determined only for refusals; after a status below 400 it stays false whatever the connection
  // does.
  bool closed = false;
  std::string body;
};
RawAnswer SendRaw(int port, const std::string& bytes) {
  // Sends the bytes untouched, so a case controls the whole request, the blank line included.
  // Status 0 stands for no connection or no answer.
  RawAnswer a;
  const int fd = Connect("127.0.0.1", port);
  if (fd < 0 || !SendAll(fd, bytes)) return a;
  std::string pending;
  const Response r = ReadResponse(fd, pending);
  a.status = r.status;
  a.body = r.body;
  // A refusal counts as closed only if no byte follows the answer and recv reports the orderly
  // end, 0. A reset gives -1 and does not count.
  char c = 0;
  // (A kept-alive connection would only time out here.)
  a.closed = a.status >= 400 && pending.empty() && ::recv(fd, &c, 1, 0) == 0;
  ::close(fd);
  return a;
}

// Each case gets a new connection, so a refused request cannot disturb the next one. The cases
// answered with 200 mark the other side of the rules: equal repeated lengths, a chunk extension,
// an absolute target and HTTP/1.0 without Host must still pass.
TEST(MetricsServer, RefusesRequestsThatTwoReadersCouldTakeTwoWays) {
  MetricsServer server;
  ASSERT_TRUE(Started(server.Start("127.0.0.1:0", {})));
  const int port = server.Port();
  // A head without its blank line: each case adds its fields and ends the head itself.
  const std::string get = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // The NUL case gives its length, 15, explicitly: 9 characters up to "a", the NUL, "b" and two
  // CRLFs. Built from the bare literal, the string would end at the NUL and the case would test
  // something else.
  const std::vector<Case> cases = {
      {"two differing lengths", get + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"length not a number", get + "Content-Length: 1x\r\n\r\nab", 400},
      {"unknown transfer coding", get + "Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", 400},
      {"length and transfer coding",
       get + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"space before the colon", get + "Accept : */*\r\n\r\n", 400},
      {"folded line", get + "Accept: a\r\n b\r\n\r\n", 400},
      {"NUL in a value", get + std::string("Accept: a\0b\r\n\r\n", 15), 400},
      {"bare LF", "GET /metrics HTTP/1.1\nHost: x\n\n", 400},
      {"bare CR", get + "Accept: a\rb\r\n\r\n", 400},
      {"no Host", "GET /metrics HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", get + "Host: y\r\n\r\n", 400},
      {"two spaces", "GET  /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad escape", "GET /metrics%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"version 1.2", "GET /metrics HTTP/1.2\r\nHost: x\r\n\r\n", 505},
      {"version 2.0", "GET /metrics HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"garbled version", "GET /metrics HTTP/1.x\r\nHost: x\r\n\r\n", 400},
      {"huge length", get + "Content-Length: 99999999999\r\n\r\n", 413},
      {"huge head", get + "X-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"chunked body", get + "Transfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\n\r\n", 200},
      {"equal lengths", get + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nab", 200},
      {"absolute form", "GET http://x/metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"HTTP/1.0", "GET /metrics HTTP/1.0\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RawAnswer a = SendRaw(port, c.request);
    EXPECT_EQ(a.status, c.status);
    // A request the server refuses leaves it unsure where the next one starts: it closes.
    if (c.status != 200) {
      EXPECT_TRUE(a.closed);
    }
  }
}

TEST(MetricsServer, AnswersOnlyTheMethodsEachPathTakes) {
  // Both hooks are set so that "/" and "/-/reload" exist at all; without them these paths answer
  // 404. No ready hook is given, and "/-/ready" is still expected to answer 200.
  ServerHooks hooks;
  hooks.status_page = [] { return std::string("<html>status</html>"); };
  hooks.reload = [] { return platform::Result<void>(); };
  MetricsServer server;
  ASSERT_TRUE(Started(server.Start("127.0.0.1:0", {}, hooks)));
  const int port = server.Port();
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string allow;
  };
  // An empty last column means that no Allow header is checked. DELETE on "/nothing" expects 404,
  // so an unknown path outranks a wrong method, and the made-up method FOO is refused with 405
  // like a known one.
  const std::vector<Case> cases = {
      {"GET", "/metrics", 200, ""},
      {"HEAD", "/metrics", 200, ""},
      {"POST", "/metrics", 405, "GET, HEAD"},
      {"PUT", "/metrics", 405, "GET, HEAD"},
      {"DELETE", "/metrics", 405, "GET, HEAD"},
      {"PATCH", "/metrics", 405, "GET, HEAD"},
      {"TRACE", "/metrics", 405, "GET, HEAD"},
      {"OPTIONS", "/metrics", 405, "GET, HEAD"},
      {"FOO", "/metrics", 405, "GET, HEAD"},
      {"GET", "/", 200, ""},
      {"TRACE", "/", 405, "GET, HEAD"},
      {"POST", "/-/reload", 200, ""},
      {"GET", "/-/reload", 405, "POST"},
      {"PUT", "/-/reload", 405, "POST"},
      {"GET", "/-/healthy", 200, ""},
      {"HEAD", "/-/healthy", 200, ""},
      {"POST", "/-/healthy", 405, "GET, HEAD"},
      {"GET", "/-/ready", 200, ""},
      {"HEAD", "/-/ready", 200, ""},
      {"PUT", "/-/ready", 405, "GET, HEAD"},
      {"DELETE", "/nothing", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const Response r = Fetch(port, c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    // The CRLF is part of the match, so a list with further methods at its end does not pass.
    if (!c.allow.empty()) {
      EXPECT_NE(r.headers.find("Allow: " + c.allow + "\r\n"), std::string::npos) << r.headers;
    }
  }
  // A pipelined pair is answered in order on one connection.
  const int fd = Connect("127.0.0.1", port);
  // Both requests leave in one send, so the second can reach the server before the first is
  // answered. The differing statuses, 404 and then 200, make a swapped order visible.
  ASSERT_TRUE(SendAll(fd,
                      "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                      "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string pending;
  EXPECT_EQ(ReadResponse(fd, pending).status, 404);
  EXPECT_EQ(ReadResponse(fd, pending).status, 200);
  ::close(fd);
}

TEST(MetricsServer, AnswersPlainHttpOnTheHttpsPortWith400) {
  const testing_support::TempDir scratch;
  const std::string& dir = scratch.path();
  testing_support::WriteTestCertificates(dir);
  // The configuration names bare files, with the directory of the fresh certificates passed beside
  // it.
  const platform::Result<WebConfig> web =
      ParseWebConfig("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n", dir,
                     CheckTlsMaterial);
  ASSERT_TRUE(web) << web.error();
  MetricsServer server;
  ASSERT_TRUE(Started(server.Start("127.0.0.1:0", *web)));
  // SendRaw speaks no TLS, so the check passes only if the refusal itself comes as plain HTTP that
  // such a client can read.
  const RawAnswer a = SendRaw(server.Port(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "Client sent an HTTP request to an HTTPS server.\n");
  EXPECT_TRUE(a.closed);
}

// promhttp_metric_handler_requests_total{code="200"} as a scrape shows it.
double ScrapesCounted(int port) {
  // Reading the counter is a scrape too, so calling this moves what it measures. The key ends with
  // the space before the value, so stod starts right at the number; -1 means the series is not in
  // the body.
  const std::string body = Fetch(port, "GET", "/metrics").body;
  const std::string key = "promhttp_metric_handler_requests_total{code=\"200\"} ";
  const size_t at = body.find(key);
  return at == std::string::npos ? -1 : std::stod(body.substr(at + key.size()));
}

TEST(MetricsServer, ScrapesShareOneRenderingAndNoneIsRenderedForClientsGone) {
  RegisterHandlerMetrics();
  MetricsServer server;
  ASSERT_TRUE(Started(server.Start("127.0.0.1:0", {})));
  const int port = server.Port();
  // Asked for, then closed before the answer: nobody would read it.
  const double before = ScrapesCounted(port);
  // If every abandoned request were rendered, the counter would rise by about 200. The limit of
  // 100 leaves room for those rendered before their client was seen to leave.
  constexpr int kGone = 200;
  for (int i = 0; i < kGone; ++i) {
    const int fd = Connect("127.0.0.1", port);
    SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    ::close(fd);
  }
  EXPECT_LT(ScrapesCounted(port) - before, kGone / 2);

  // Asked for together: answered from one body (each rendering would count the ones before).
  constexpr int kTogether = 20;
  std::vector<int> fds;
  for (int i = 0; i < kTogether; ++i) {
    fds.push_back(Connect("127.0.0.1", port));
    ASSERT_TRUE(SendAll(fds.back(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Equal bodies collapse in the set, so its size is the number of different renderings handed
  // out. Fewer than 10 for 20 requests shows sharing; exactly one cannot be demanded, because the
  // requests arrive one after another.
  std::set<std::string> bodies;
  for (int fd : fds) {
    std::string pending;
    const Response r = ReadResponse(fd, pending);
    EXPECT_EQ(r.status, 200);
    bodies.insert(r.body);
    ::close(fd);
  }
  EXPECT_LT(bodies.size(), kTogether / 2);
}

TEST(MetricsServer, StatusPageAndReloadHooks) {
  // The hook runs on the server's reload thread.
  std::atomic<bool> reload_ok{true};
  std::atomic<int> reloads{0};
  ServerHooks hooks;
  hooks.status_page = [] { return std::string("<html>status</html>"); };
  // The text of a returned error is what the client gets as the body of the 500, with a newline
  // added.
  hooks.reload = [&]() -> platform::Result<void> {
    ++reloads;
    if (!reload_ok) return platform::Error{"config.yaml: bad freq"};
    return {};
  };
  MetricsServer server;
  ASSERT_TRUE(Started(server.Start("127.0.0.1:0", {}, hooks)));
  const int port = server.Port();

  const Response page = Fetch(port, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>status</html>");
  EXPECT_NE(page.headers.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(Fetch(port, "POST", "/").status, 405);

  EXPECT_EQ(Fetch(port, "POST", "/-/reload").status, 200);
  // Changed only after the first reload has been answered, so that run surely saw true.
  reload_ok = false;
  const Response failed = Fetch(port, "POST", "/-/reload");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "config.yaml: bad freq\n");
  const Response get = Fetch(port, "GET", "/-/reload");
  EXPECT_EQ(get.status, 405);
  EXPECT_NE(get.headers.find("Allow: POST\r\n"), std::string::npos);
  // One good and one failed run make two: the GET was refused without calling the hook.
  EXPECT_EQ(reloads, 2);
  EXPECT_EQ(Fetch(port, "GET", "/index.html").status, 404);
}

// A reload runs off the event threads: scrapes are answered while it runs, and the requests that
// come meanwhile share the one run after it.
TEST(MetricsServer, ReloadsRunOneAtATimeOffTheEventThreads) {
  // Guards started and release, which the hook and the test thread both use.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  ServerHooks hooks;
  hooks.reload = [&]() -> platform::Result<void> {
    std::unique_lock<std::mutex> lock(mu);
    ++started;
    cv.notify_all();
    // Waiting gives up the mutex, so the test can look at started while the hook is held here.
    // Release is never set back, so a later run passes straight through.
    cv.wait(lock, [&] { return release; });
    return {};
  };
  // Declared after the mutex, the condition variable and the flags that the hook captures by
  // reference, so the server is destroyed before they are.
  MetricsServer server;
  ASSERT_TRUE(Started(server.Start("127.0.0.1:0", {}, hooks)));
  const int port = server.Port();
  std::vector<int> fds;
  const auto ask = [&] {
    fds.push_back(Connect("127.0.0.1", port));
    ASSERT_TRUE(SendAll(fds.back(), "POST /-/reload HTTP/1.1\r\nHost: x\r\n\r\n"));
  };
  ask();
  {
    std::unique_lock<std::mutex> lock(mu);
    // The other requests may be sent only once the first run is inside the hook. Sent earlier,
    // they could be covered by that run, and the count at the end would be 1.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == 1; }));
  }
  for (int i = 0; i < 5; ++i) ask();
  // Every loop answers while the reload holds.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Fetch(port, "GET", "/metrics").status, 200);
  {
    std::lock_guard<std::mutex> lock(mu);
    // Five more reloads have been asked for by now, yet none may run beside the one still held.
    EXPECT_EQ(started, 1);
    release = true;
  }
  cv.notify_all();
  for (const int fd : fds) {
    std::string pending;
    EXPECT_EQ(ReadResponse(fd, pending).status, 200);
    ::close(fd);
  }
  std::lock_guard<std::mutex> lock(mu);
  // Six requests, two runs: one for the first request and one shared by the five that came during
  // it.
  EXPECT_EQ(started, 2);
}

// A web configuration applied while serving: users, headers and the rate limit change for the
// next request; one whose TLS material does not serve changes nothing.
TEST(MetricsServer, AppliesAWebConfigurationReadAgain) {
  WebConfig web;
  web.basic_auth_users = {{"prometheus", testing_support::BcryptHash("old")}};
  MetricsServer server;
  ASSERT_TRUE(Started(server.Start("127.0.0.1:0", web)));
  const int port = server.Port();
  const auto as = [](const std::string& password) {
    return "Authorization: Basic " + Base64("prometheus:" + password) + "\r\n";
  };
  EXPECT_EQ(Fetch(port, "GET", "/metrics", as("old")).status, 200);

  web.basic_auth_users = {{"prometheus", testing_support::BcryptHash("new")}};
  web.headers = {{"X-Frame-Options", "deny"}, {"Content-Security-Policy", "default-src 'none'"}};
  ASSERT_TRUE(server.ApplyWebConfig(web));
  // The old password was accepted a moment ago; that success must not outlive the hash it was
  // checked against.
  EXPECT_EQ(Fetch(port, "GET", "/metrics", as("old")).status, 401);
  // The three statuses show that the configured headers go on errors as well as on good answers.
  // The CRLF before each name in the checks ties the match to the start of a header line.
  for (const auto& [path, status] : std::vector<std::pair<std::string, int>>{
           {"/metrics", 200}, {"/-/healthy", 200}, {"/nothing", 404}}) {
    SCOPED_TRACE(path);
    const Response r = Fetch(port, "GET", path, as("new"));
    EXPECT_EQ(r.status, status);
    EXPECT_NE(r.headers.find("\r\nX-Frame-Options: deny\r\n"), std::string::npos) << r.headers;
    EXPECT_NE(r.headers.find("\r\nContent-Security-Policy: default-src 'none'\r\n"),
              std::string::npos);
  }
  // Sent without credentials, so even the answer to a request that is not let in carries the
  // headers.
  EXPECT_NE(Fetch(port, "GET", "/metrics").headers.find("X-Frame-Options: deny"),
            std::string::npos);

  // Everything but the TLS part is a copy of what is in force. The plain HTTP request with the new
  // password afterwards shows that the failed change was not applied in part.
  WebConfig broken = web;
  broken.tls = true;
  broken.cert_pem = "not a certificate";
  EXPECT_FALSE(server.ApplyWebConfig(broken));
  EXPECT_EQ(Fetch(port, "GET", "/metrics", as("new")).status, 200);
}

// rate_limit: a bucket of burst requests refilled one per interval, for every path; the same
// settings applied again keep the bucket, other ones start a full one.
TEST(MetricsServer, RateLimitAnswers429PastTheBurst) {
  WebConfig web;
  // With one request refilled per hour, none comes back during the test, so the burst of 2 is all
  // there is.
  web.rate_limit = {std::chrono::hours(1), 2};
  MetricsServer server;
  ASSERT_TRUE(Started(server.Start("127.0.0.1:0", web)));
  const int port = server.Port();
  // Two different paths empty the one bucket, so the third request is refused whichever path it
  // names.
  EXPECT_EQ(Fetch(port, "GET", "/metrics").status, 200);
  EXPECT_EQ(Fetch(port, "GET", "/-/healthy").status, 200);
  const Response refused = Fetch(port, "GET", "/metrics");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "Too Many Requests\n");
  // Applying equal settings must not refill the bucket, or the next request would answer 200.
  ASSERT_TRUE(server.ApplyWebConfig(web));
  EXPECT_EQ(Fetch(port, "GET", "/-/healthy").status, 429);
  // The changed burst brings a new, full bucket: one request passes and the second is refused.
  web.rate_limit.burst = 1;
  ASSERT_TRUE(server.ApplyWebConfig(web));
  EXPECT_EQ(Fetch(port, "GET", "/-/healthy").status, 200);
  EXPECT_EQ(Fetch(port, "GET", "/-/healthy").status, 429);
  // The default value switches the limit off; five requests in a row would otherwise go past the
  // burst of 1.
  web.rate_limit = {};
  ASSERT_TRUE(server.ApplyWebConfig(web));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Fetch(port, "GET", "/-/healthy").status, 200);
}

// /-/healthy answers whenever the server serves; /-/ready only once the hook says so. The bodies
// are the ones probes written for Prometheus' own components expect.
TEST(MetricsServer, HealthAndReadinessProbes) {
  std::atomic<bool> ready{false};
  ServerHooks hooks;
  hooks.ready = [&] { return ready.load(); };
  MetricsServer server;
  ASSERT_TRUE(Started(server.Start("127.0.0.1:0", {}, hooks)));
  const int port = server.Port();
  struct Case {
    bool ready;
    std::string path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {false, "/-/healthy", 200, "korrin-exporter is Healthy.\n"},
      {false, "/-/ready", 503, "Service Unavailable"},
      {true, "/-/ready", 200, "korrin-exporter is Ready.\n"},
      {true, "/-/healthy", 200, "korrin-exporter is Healthy.\n"},
      {true, "/-/ready/", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.ready ? " ready" : " not ready"));
    // The same server sees both values, so the hook has to be asked again for later requests; an
    // answer kept from the first would fail the later cases.
    ready = c.ready;
    const Response r = Fetch(port, "GET", c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_NE(r.headers.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  }
}

TEST(MetricsServer, BasicAuthGuardsEveryPath) {
  WebConfig web;
  web.basic_auth_users = {{"prometheus", testing_support::BcryptHash("secret")}};
  MetricsServer server;
  ASSERT_TRUE(Started(server.Start("127.0.0.1:0", web)));
  const int port = server.Port();
  struct Case {
    std::string name;
    std::string headers;
    std::string path;
    int status;
  };
  // A right password under an unknown user gets the same 401 and body as a wrong password, so the
  // answer does not tell which part was wrong. The path "/nothing" gives 401 without credentials
  // and 404 with them: the check comes before the path is looked up. The right credentials come
  // twice, to cover a repeat as well as a first check.
  const std::vector<Case> cases = {
      {"missing", "", "/metrics", 401},
      {"wrong password", "Authorization: Basic " + Base64("prometheus:nope") + "\r\n", "/metrics",
       401},
      {"unknown user", "Authorization: Basic " + Base64("root:secret") + "\r\n", "/metrics", 401},
      {"not basic", "Authorization: Bearer " + Base64("prometheus:secret") + "\r\n", "/metrics",
       401},
      {"right", "Authorization: Basic " + Base64("prometheus:secret") + "\r\n", "/metrics", 200},
      {"right again", "Authorization: Basic " + Base64("prometheus:secret") + "\r\n", "/metrics",
       200},
      {"other path without", "", "/nothing", 401},
      {"other path with", "Authorization: Basic " + Base64("prometheus:secret") + "\r\n",
       "/nothing", 404},
      {"healthy without", "", "/-/healthy", 401},
      {"ready without", "", "/-/ready", 401},
      {"ready with", "Authorization: Basic " + Base64("prometheus:secret") + "\r\n", "/-/ready",
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = Fetch(port, "GET", c.path, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_NE(r.headers.find("WWW-Authenticate: Basic\r\n"), std::string::npos) << r.headers;
      EXPECT_EQ(r.body, "Unauthorized\n");
    }
  }
}

TEST(MetricsServer, PasswordChecksDoNotHoldUpAScrapeWithKnownCredentials) {
  WebConfig web;
  // Costly enough that one check takes far longer than answering a scrape.
  web.basic_auth_users = {{"prometheus", testing_support::BcryptHash("secret", 12)}};
  MetricsServer server;
  ASSERT_TRUE(Started(server.Start("127.0.0.1:0", web)));
  const int port = server.Port();
  const std::string right = "Authorization: Basic " + Base64("prometheus:secret") + "\r\n";
  ASSERT_EQ(Fetch(port, "GET", "/metrics", right).status, 200);  // now known good

  // More guesses than there are event threads: checked in line, they would hold every one.
  std::vector<int> guesses;
  ASSERT_NO_FATAL_FAILURE(SendGuesses(port, 3, &guesses));
  // This has to be answered while the guesses are still being checked, which relies on the
  // credentials having been accepted above.
  EXPECT_EQ(Fetch(port, "GET", "/metrics", right).status, 200);
  char c = 0;
  // MSG_DONTWAIT returns -1 as long as no answer has come for the last guess. Had the scrape
  // waited for the checks, a byte of the 401 would be here and recv would return 1.
  EXPECT_EQ(::recv(guesses.back(), &c, 1, MSG_DONTWAIT), -1) << "the last guess came first";
  for (int fd : guesses) {
    std::string pending;
    EXPECT_EQ(ReadResponse(fd, pending).status, 401);
    ::close(fd);
  }
}

TEST(MetricsServer, AGuessingFloodFromOneAddressNeitherLocksOutNorHoldsUpAnother) {
  WebConfig web;
  // Each step of bcrypt cost doubles the work, so at 8 a check takes a sixteenth of what it takes
  // at 12. That matters because the answers to 100 guesses are read below, each within the receive
  // timeout.
  web.basic_auth_users = {{"prometheus", testing_support::BcryptHash("secret", 8)}};
  MetricsServer server;
  ASSERT_TRUE(Started(server.Start("127.0.0.1:0", web)));
  const int port = server.Port();
  // Far more guesses at once than any queue of checks holds.
  std::vector<int> guesses;
  ASSERT_NO_FATAL_FAILURE(SendGuesses(port, 100, &guesses));
  // The right password, never seen before, from another address: checked, not refused.
  const Response right =
      Fetch(port, "GET", "/metrics", "Authorization: Basic " + Base64("prometheus:secret") + "\r\n",
            "127.0.0.1", "127.0.0.2");
  EXPECT_EQ(right.status, 200);
  // Each guess is refused as wrong, or as "not now" with a time to come back; never let in.
  int busy = 0;
  for (int fd : guesses) {
    std::string pending;
    const Response r = ReadResponse(fd, pending);
    EXPECT_TRUE(r.status == 401 || r.status == 503) << r.status;
    if (r.status == 503) {
      ++busy;
      EXPECT_NE(r.headers.find("Retry-After: 1\r\n"), std::string::npos) << r.headers;
    }
    ::close(fd);
  }
  // At least one guess must have been turned away with 503; otherwise the flood never filled the
  // queue and the test proved nothing about it.
  EXPECT_GT(busy, 0);
}

TEST(MetricsServer, ClientsLeavingDuringAPasswordCheckOrAStopAreHarmless) {
  WebConfig web;
  web.basic_auth_users = {{"prometheus", testing_support::BcryptHash("secret", 12)}};
  MetricsServer server;
  ASSERT_TRUE(Started(server.Start("127.0.0.1:0", web)));
  const int port = server.Port();
  auto guess = [&](int i) {
    const int fd = Connect("127.0.0.1", port);
    SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " +
                    Base64("prometheus:guess" + std::to_string(i)) + "\r\n\r\n");
    return fd;
  };
  // Gone before their checks end: their answers have nobody to go to.
  for (int i = 0; i < 2; ++i) ::close(guess(i));
  // Sent after the two abandoned guesses: its 401 shows that the server still checks and answers
  // once their clients are gone.
  const int waiting = guess(2);
  std::string pending;
  EXPECT_EQ(ReadResponse(waiting, pending).status, 401);

  // Stopped with checks still queued: each is refused or its connection closed.
  std::vector<int> queued;
  queued.reserve(3);
  // Numbers from 10 up keep these passwords apart from the earlier guesses, so each needs a check
  // of its own.
  for (int i = 0; i < 3; ++i) queued.push_back(guess(10 + i));
  server.Stop();
  for (int fd : queued) {
    // Every socket here is a separate connection, so bytes left from one must not be read as the
    // start of another's answer.
    pending.clear();
    const Response r = ReadResponse(fd, pending);
    // Status 0 is a connection closed without an answer; any other outcome, 200 above all, is a
    // failure.
    EXPECT_TRUE(r.status == 401 || r.status == 0) << r.status;
    ::close(fd);
  }
  ::close(waiting);
  // Starting on the same port shows that Stop has let go of the listener, and the 401 that
  // passwords are still asked for.
  ASSERT_TRUE(Started(server.Start("127.0.0.1:" + std::to_string(port), web)));
  EXPECT_EQ(Fetch(port, "GET", "/metrics").status, 401);
}

// Lowers the soft open-file limit for one test.
class OpenFileLimit {
 public:
  // Lowers only the soft limit and keeps the hard one, so the destructor can raise it again
  // without privileges. The limit is that of the whole process: the test's own sockets count
  // against it as well as the server's.
  explicit OpenFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  // A copy would restore the limit when it was destroyed, while the original was still meant to
  // hold it down.
  OpenFileLimit(const OpenFileLimit&) = delete;
  OpenFileLimit& operator=(const OpenFileLimit&) = delete;

 private:
  rlimit saved_{};
};

TEST(MetricsServer, ConnectionsStopBeingAcceptedAtHalfTheDescriptorsAndResumeWhenFreed) {
  // Declared before the server, so the lowered limit holds until the server has been destroyed.
  const OpenFileLimit limit(256);  // connections may hold descriptors below 128
  MetricsServer server;
  ASSERT_TRUE(Started(server.Start("127.0.0.1:0", {})));
  const int port = server.Port();
  // Each connection is two descriptors here, the client's and the server's. (From four
  // addresses: one may hold only a quarter of the budget.)
  const std::vector<int> stalled = HalfSentClients(port, 70, 4);
  // All 70 clients must be connected for the sum to work: with both ends open they would need 140
  // descriptors, more than the 128 allowed. At most 18 of them share an address, so it is the
  // total that stops them and not the share of one address.
  ASSERT_EQ(std::count(stalled.begin(), stalled.end(), -1), 0);
  // Connected by the kernel, but not accepted while the descriptors are spent.
  const int late = Connect("127.0.0.1", port);
  ASSERT_GE(late, 0);
  ASSERT_TRUE(SendAll(late, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  // A result of 0 means that nothing became readable within half a second. The request is already
  // sent by then and waits in the kernel.
  pollfd pfd{late, POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 500), 0) << "answered past the budget";
  // The stalled clients leave; the waiting one is served.
  for (int fd : stalled) ::close(fd);
  std::string pending;
  // The client sends nothing more: freeing descriptors alone must make the server accept again and
  // read the waiting request.
  EXPECT_EQ(ReadResponse(late, pending).status, 200);
  ::close(late);
}

TEST(MetricsServer, OneAddressHoldsAtMostAQuarterOfTheConnections) {
  const OpenFileLimit limit(512);  // a budget of 256 descriptors, 64 for one address
  MetricsServer server;
  ASSERT_TRUE(Started(server.Start("127.0.0.1:0", {})));
  const int port = server.Port();
  // One more than the share of 64. The 65 client sockets and their server ends stay well below 256
  // together, so the overall budget is not what closes the extra one.
  const std::vector<int> stalled = HalfSentClients(port, 65);
  ASSERT_EQ(std::count(stalled.begin(), stalled.end(), -1), 0);
  // Another address is served; by then every one of the 65 has been accepted, and one of them
  // closed at once.
  EXPECT_EQ(Fetch(port, "GET", "/metrics", "", "127.0.0.1", "127.0.0.2").status, 200);
  int closed = 0;
  for (int fd : stalled) {
    char c = 0;
    const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    // EAGAIN means the connection is open with nothing to read, as it should be for a half-sent
    // request. An end of stream or any other error, such as a reset, counts as closed.
    if (n == 0 || (n < 0 && errno != EAGAIN)) ++closed;
    ::close(fd);
  }
  EXPECT_EQ(closed, 1);
}

TEST(MetricsServer, KeepsConnectionsOpenAndServesPastHalfSentRequests) {
  MetricsServer server;
  ASSERT_TRUE(Started(server.Start("127.0.0.1:0", {})));
  const int port = server.Port();

  // Clients that send part of a request and wait hold a socket each, no thread.
  const std::vector<int> stalled = HalfSentClients(port, 64);
  ASSERT_EQ(std::count(stalled.begin(), stalled.end(), -1), 0);

  const int fd = Connect("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  std::string pending;
  // Every request goes out only after the previous answer was read, all on one socket. A server
  // that closed after an answer would fail the second round.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    const Response r = ReadResponse(fd, pending);
    EXPECT_EQ(r.status, 200) << "request " << i << " on one connection";
    EXPECT_EQ(r.headers.find("Connection: close"), std::string::npos);
  }
  ::close(fd);
  for (int s : stalled) ::close(s);
}

TEST(MetricsServer, ListensOnIpv6AndIpv4ForAnEmptyHost) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  MetricsServer server;
  // One listening port has to serve both families, as the two requests to the same Port() show.
  ASSERT_TRUE(Started(server.Start(":0", {})));
  EXPECT_EQ(Fetch(server.Port(), "GET", "/metrics", "", "::1").status, 200);
  EXPECT_EQ(Fetch(server.Port(), "GET", "/metrics", "", "127.0.0.1").status, 200);

  // The brackets set the colons of the address apart from the one before the port.
  MetricsServer v6;
  ASSERT_TRUE(Started(v6.Start("[::1]:0", {})));
  EXPECT_EQ(Fetch(v6.Port(), "GET", "/metrics", "", "::1").status, 200);
}

TEST(MetricsServer, ListenFailuresNameTheReason) {
  MetricsServer first;
  ASSERT_TRUE(Started(first.Start("127.0.0.1:0", {})));
  const std::string taken = "127.0.0.1:" + std::to_string(first.Port());
  struct Case {
    std::string address;
    std::string error;
  };
  const std::vector<Case> cases = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"2112", "listen tcp 2112: address 2112: missing port in address"},
      {"::1:2112", "listen tcp ::1:2112: address ::1:2112: too many colons in address"},
      {"127.0.0.1:no-such-port",
       "listen tcp 127.0.0.1:no-such-port: lookup tcp/no-such-port: "
       "unknown port"},
      {"192.0.2.1:2112", "listen tcp 192.0.2.1:2112: bind: cannot assign requested address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    MetricsServer server;
    const platform::Result<void> started = server.Start(c.address, {});
    ASSERT_FALSE(started.ok());
    // Compares only the beginning, so the message may go on with further detail.
    EXPECT_EQ(started.error().substr(0, c.error.size()), c.error) << started.error();
    EXPECT_EQ(server.Port(), 0);
  }
}

TEST(MetricsServer, StopClosesTheListenerAndCanStartAgain) {
  MetricsServer server;
  ASSERT_TRUE(Started(server.Start("127.0.0.1:0", {})));
  const int port = server.Port();
  const int idle = Connect("127.0.0.1", port);  // a kept-open connection does not delay Stop
  ASSERT_GE(idle, 0);
  server.Stop();
  EXPECT_EQ(Connect("127.0.0.1", port), -1);
  // Stopping a server that is already stopped must do nothing.
  server.Stop();
  ::close(idle);
  // Asks for the very port just given up, so the listener must be gone and connections left from
  // the first run must not block the bind.
  ASSERT_TRUE(Started(server.Start("127.0.0.1:" + std::to_string(port), {})));
  EXPECT_EQ(Fetch(port, "GET", "/metrics").status, 200);
}

// Sockets systemd passed are served as they are: the port is theirs, and Stop closes them.
TEST(MetricsServer, ServesOnSocketsAlreadyListening) {
  const platform::Result<int> fd = Listen("127.0.0.1:0");
  ASSERT_TRUE(fd) << fd.error();
  MetricsServer server;
  // After a successful start the descriptor is the server's to close, so the test does not close
  // it; the failed Connect at the end shows that Stop did.
  ASSERT_TRUE(Started(server.StartOnSockets({*fd}, {})));
  const int port = server.Port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(Fetch(port, "GET", "/metrics").status, 200);
  server.Stop();
  EXPECT_EQ(Connect("127.0.0.1", port), -1);
}

TEST(MetricsServer, StartOnSocketsFailuresNameTheReason) {
  // Two ways not to be a listening stream socket: one has the right type but was never put into
  // listening, the other is of a type that cannot listen.
  const int unbound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int datagram = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(unbound, 0);
  ASSERT_GE(datagram, 0);
  const std::string where = "listen on the sockets systemd passed: ";
  auto not_listening = [](int fd) {
    return "descriptor " + std::to_string(fd) + " is not a listening stream socket";
  };
  struct Case {
    std::vector<int> fds;
    std::string error;
  };
  // The message names the descriptor's number, so the expected text is built from the socket at
  // hand.
  const std::vector<Case> cases = {
      {{}, where + "there are none (LISTEN_FDS is not set for this process)"},
      {{unbound}, where + not_listening(unbound)},
      {{datagram}, where + not_listening(datagram)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    MetricsServer server;
    const platform::Result<void> started = server.StartOnSockets(c.fds, {});
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), c.error);
    EXPECT_EQ(server.Port(), 0);
  }
  ::close(unbound);
  ::close(datagram);
}

// TLS material that builds no server context refuses either start, after where it was to listen.
TEST(MetricsServer, TlsMaterialThatCannotServeRefusesTheStart) {
  WebConfig web;
  web.tls = true;
  web.cert_pem = "not a certificate";
  web.key_pem = "not a key";
  // Built once directly to learn the reason, so the checks below compare with that text instead of
  // wording that could depend on the TLS library.
  const platform::Result<std::unique_ptr<ServerTls>> made = ServerTls::Make(web);
  ASSERT_FALSE(made.ok());
  ASSERT_FALSE(made.error().empty());

  MetricsServer server;
  const platform::Result<void> on_address = server.Start("127.0.0.1:0", web);
  ASSERT_FALSE(on_address.ok());
  EXPECT_EQ(on_address.error(), "listen tcp 127.0.0.1:0: " + made.error());
  EXPECT_EQ(server.Port(), 0);

  const platform::Result<int> fd = Listen("127.0.0.1:0");
  ASSERT_TRUE(fd) << fd.error();
  const platform::Result<void> on_sockets = server.StartOnSockets({*fd}, web);
  ASSERT_FALSE(on_sockets.ok());
  // The same reason follows a different beginning, since these sockets were passed in and there is
  // no address to name. As this start failed, the test closes the descriptor itself.
  EXPECT_EQ(on_sockets.error(), "listen on the sockets systemd passed: " + made.error());
  EXPECT_EQ(server.Port(), 0);
  ::close(*fd);
}

}  // namespace
}  // namespace exporter
