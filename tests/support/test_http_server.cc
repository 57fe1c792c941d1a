/*
 * Serves scripted HTTP/1.1 answers on loopback, over plain TCP or TLS, and records the requests it
 * gets. One thread accepts connections and starts a worker for each, which parses a request,
 * records it, picks an answer and repeats until the connection ends. The script, the records, the
 * open descriptors and the stopping flag share one mutex, and one condition variable announces
 * both new requests and the stop. Stopping shuts sockets down to wake blocked threads, joins them,
 * and closes the listener last.
 */
#include "support/test_http_server.h"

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

#include "support/loopback_socket.h"

namespace testing_support {

namespace {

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

std::string RecordedRequest::Header(const std::string& lower_name) const {
  // Names were lowercased when the request was parsed, so lower_name must be lowercase; of
  // repeated headers the first wins.
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return "";
}

// One accepted socket, plain or TLS.
class TestHttpServer::Connection {
 public:
  Connection(int fd, TlsPeer* tls) : fd_(fd), tls_(tls) {}

  bool Handshake() {
    if (tls_ == nullptr) return true;
    session_ = tls_->Accept(fd_);
    return session_ != nullptr;
  }

  // Appends what arrives to buffer; false at end of stream or on error.
  bool ReadMore(std::string& buffer) {
    char chunk[16384];
    const long n = session_ != nullptr ? session_->Read(chunk, sizeof chunk)  // NOLINT
                                       : ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  bool WriteAll(const std::string& data) {
    if (session_ != nullptr) return session_->WriteAll(data);
    size_t done = 0;
    while (done < data.size()) {
      // send may take part of the data, so the loop resumes at done; MSG_NOSIGNAL turns a closed
      // peer into an error return.
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  std::string subject() const { return session_ != nullptr ? session_->ClientSubject() : ""; }

 private:
  int fd_;
  TlsPeer* tls_;
  std::unique_ptr<TlsPeer::Session> session_;
};

TestHttpServer::TestHttpServer(Options options) : options_(std::move(options)) {
  if (options_.tls) {
    tls_ = std::make_unique<TlsPeer>(TlsPeer::Options{
        .chain = {options_.certificate},
        .client_ca_pem = options_.client_ca_pem,
        .client_cert_optional = options_.client_cert_optional,
    });
  }
  listen_fd_ = BindLoopback("127.0.0.1", &port_);
  if (listen_fd_ < 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestHttpServer::TestHttpServer() : TestHttpServer(Options{}) {}

TestHttpServer::~TestHttpServer() { Stop(); }

void TestHttpServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A finished stop leaves both conditions true, which lets the destructor run after an explicit
    // Stop.
    if (stopping_ && listen_fd_ < 0) return;
    stopping_ = true;
    // shutdown rather than close wakes the blocked accept and reads while keeping the descriptor
    // numbers reserved until their threads are done.
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  // The acceptor goes first because it is what appends to workers_; once it has ended the list can
  // be walked without the lock. The lock is not held here, as the threads need it to finish.
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

std::string TestHttpServer::BaseUrl() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

TestHttpServer& TestHttpServer::On(const std::string& method, const std::string& path,
                                   ScriptedAnswer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  // Repeated calls for one method and path queue up answers instead of replacing the earlier one.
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
  // The counts go with the script so that new answers start from their first; recorded requests
  // are kept.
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
    // Saved at once, since taking the lock could change errno.
    const int accept_errno = errno;
    std::lock_guard<std::mutex> lock(mu_);
    if (fd < 0) {
      if (stopping_ || accept_errno != EINTR) return;
      continue;
    }
    // Stop has already gone through open_fds_ by now, so a worker for this socket would not be
    // woken.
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
    // The first key with answers wins: for GET /a?x=1 they are tried as "GET /a?x=1", "GET /a", "*
    // /a?x=1" and "* /a".
    for (const std::string& key :
         {Key(request.method, request.target), Key(request.method, request.path),
          Key("*", request.target), Key("*", request.path)}) {
      const auto it = script_.find(key);
      if (it == script_.end() || it->second.empty()) continue;
      size_t& served = served_[key];
      // The last answer repeats: with two scripted, served counts 0, 1, 2 and 3 pick indexes 0, 1,
      // 1 and 1.
      const ScriptedAnswer& answer = it->second[std::min(served, it->second.size() - 1)];
      ++served;
      return answer;
    }
    otherwise = otherwise_;
  }
  // Called on a copy with the lock released, so the handler may itself call methods that take it.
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
    // The inner scope ends the TLS session before the descriptor is closed below.
    Connection conn(fd, tls_.get());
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
      // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, giving the target /a?b=1 and, below,
      // the path /a.
      request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      request.path = request.target.substr(0, request.target.find('?'));
      while (line_end != std::string::npos) {
        const size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        // The last header has no line end left in head, so line_end becomes npos, the substring
        // runs to the end and the loop stops.
        const std::string line = head.substr(start, line_end - start);
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        request.headers.emplace_back(Lower(Trim(line.substr(0, colon))),
                                     Trim(line.substr(colon + 1)));
      }
      // Such a client may hold its body back until it is told to go on, so this must precede the
      // body read.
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
      // Bytes past the body belong to the next request on the connection and stay in the buffer.
      buffer.erase(0, length);
      const bool close_after = Lower(request.Header("connection")) == "close";
      const bool head_request = request.method == "HEAD";

      // Recording comes before answering, so a hanging request is visible to WaitForRequests too.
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
  // Removing and closing under one lock keeps Stop from shutting down a number the system has
  // already reused.
  std::lock_guard<std::mutex> lock(mu_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

SilentListener::SilentListener() {
  // Connections complete in the kernel's backlog without an accept, so a client connects and then
  // gets no answer.
  fd_ = BindLoopback("127.0.0.1", &port_);
  if (fd_ < 0 || ::listen(fd_, 16) != 0) {
    throw std::runtime_error("silent listener: cannot listen on 127.0.0.1");
  }
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace testing_support
