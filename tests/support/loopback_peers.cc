/*
 * Runs small TCP servers on loopback that behave in a chosen, often broken, way towards a client.
 * A peer binds, listens and starts one thread, which polls the listener together with a stop pipe
 * and handles connections one after another according to the mode fixed at construction. The
 * destructor writes to the pipe and joins the thread before closing descriptors, so the list of
 * held sockets needs no lock; the reset flag has a mutex because tests wait on it. The full
 * backlog needs no thread: it connects to a listener that accepts nothing.
 */
#include "support/loopback_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback_socket.h"

namespace testing_support {

LoopbackPeer::LoopbackPeer(Mode mode, std::vector<TestCertificate> chain, const std::string& ip)
    : mode_(mode), ip_(ip) {
  if (mode == Mode::kTls || mode == Mode::kResetAfterHandshake) {
    tls_ = std::make_unique<TlsPeer>(TlsPeer::Options{.chain = std::move(chain)});
  }
  listen_fd_ = BindLoopback(ip, &port_);
  if (listen_fd_ < 0) return;
  if (::listen(listen_fd_, 16) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    // A descriptor of -1 is what ok() reports as failure, and no thread is started, so the
    // destructor has nothing to join.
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
  // The flag stays set once raised, so a reset that happened before this call returns true at
  // once.
  return cv_.wait_for(lock, bound, [this] { return reset_done_; });
}

std::string LoopbackPeer::LastServerName() { return tls_ != nullptr ? tls_->LastServerName() : ""; }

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
    // Left open so the client sees a connection without a byte of answer; the destructor closes it
    // after the join.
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
    // The header announces 0x0040, or 64, bytes and three follow, 8 in total with the header's
    // five. The length is passed explicitly because the data holds a zero byte, and the literal is
    // split so that abc is not read as part of the hex escape.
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
  const std::unique_ptr<TlsPeer::Session> session = tls_->Accept(fd);
  const bool shook = session != nullptr;
  if (shook && mode_ == Mode::kResetAfterHandshake) {
    // Lingering on with a zero timeout makes close send a reset instead of an orderly end of
    // stream.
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
    while (session->Read(buf, sizeof buf) > 0) {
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
    // A timeout means the handshake got no reply, so the backlog is full; a socket that connects
    // is writable, and the loop adds another filler.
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
