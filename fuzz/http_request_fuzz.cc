// Sends the input to the HTTP endpoint on loopback as one client would, then closes its sending
// side. Whatever the bytes, the server must answer with one well-formed HTTP/1.x response (or
// nothing, for a request not yet complete) and close, and keep serving the next client. The
// endpoint sets a header from its web configuration on every answer and has a rate limit that
// inputs run into, so both paths are taken.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "exporter/http_server.h"
#include "fuzz_support.h"

namespace {

exporter::MetricsServer* server = nullptr;  // serves for the whole run

int Port() {
  static const int port = [] {
    server = new exporter::MetricsServer();
    exporter::ServerHooks hooks;
    hooks.status_page = [] { return std::string("<html></html>"); };
    hooks.reload = [] { return platform::Result<void>(); };
    exporter::WebConfig web;
    web.headers = {{"X-Frame-Options", "deny"}};
    web.rate_limit = {std::chrono::milliseconds(1), 50};
    if (!server->Start("127.0.0.1:0", web, hooks)) std::abort();
    return server->Port();
  }();
  return port;
}

// One exchange; a hang (no close within ten seconds) is a failure.
std::string Exchange(const uint8_t* data, size_t size) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  // The server may answer and close before reading it all.
  static_cast<void>(::send(fd, data, size, MSG_NOSIGNAL));
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // libFuzzer's timer signal interrupts a waiting recv (SO_RCVTIMEO makes it fail with EINTR
    // whatever the handler's flags).
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno == ECONNRESET)) break;
    if (n < 0) {  // no close: the connection hangs
      std::fprintf(stderr, "recv: %s\n", std::strerror(errno));
      std::abort();
    }
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Answers to pipelined requests follow one another: each a status line, headers and as many
// body bytes as its Content-Length says (none after HEAD).
KORRIN_FUZZ_NO_COVERAGE void CheckAnswer(std::string_view answer) {
  while (!answer.empty()) {
    if (answer.substr(0, 7) != "HTTP/1." || answer.size() < 13 || answer[8] != ' ') std::abort();
    const size_t end = answer.find("\r\n\r\n");
    if (end == std::string_view::npos) std::abort();
    const std::string head(answer.substr(0, end + 2));
    answer.remove_prefix(end + 4);
    if (head.find("\r\nX-Frame-Options: deny\r\n") == std::string::npos) std::abort();
    const size_t at = head.find("\r\nContent-Length: ");
    if (at == std::string::npos) return;  // (the answer to plain HTTP on TLS: up to the close)
    const size_t length = std::strtoul(head.c_str() + at + 18, nullptr, 10);
    if (answer.empty() || answer.substr(0, 7) == "HTTP/1.") continue;  // HEAD
    if (answer.size() < length) std::abort();
    answer.remove_prefix(length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckAnswer(Exchange(data, size));
  return 0;
}
