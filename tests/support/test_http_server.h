// A loopback HTTP(S) server for tests of code that talks to web APIs. It listens on 127.0.0.1 with
// a port of the kernel's choosing, answers from a script keyed by method and path, records every
// request, and stops cleanly in its destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/https_client.h"
#include "support/certificates.h"
#include "support/tls_peer.h"

namespace testing_support {

struct RecordedRequest {
  std::string method;
  std::string target;           // path and query as sent ("/api/v1/pods?limit=5")
  std::string path;             // the target without its query
  helpers::HeaderList headers;  // names lower-cased, in arrival order
  std::string body;
  // Subject of the client certificate in RFC 2253 form ("CN=ops,O=admins"), empty when none.
  std::string client_cert_subject;

  std::string Header(const std::string& lower_name) const;
};

struct ScriptedAnswer {
  int status = 200;
  helpers::HeaderList headers;  // Content-Length is added by the server
  std::string body;
  bool hang = false;  // never answer; the connection is held until the server stops
};

class TestHttpServer {
 public:
  struct Options {
    bool tls = false;
    TestCertificate certificate;  // the server's, when tls
    // PEM of the CA a client certificate must be signed by; empty: none is asked for.
    std::string client_ca_pem;
    // With a client CA: a client may also come without a certificate (it is checked when sent).
    bool client_cert_optional = false;
  };

  // Listens and starts serving at once; port() is valid after construction. The default is
  // plain HTTP.
  TestHttpServer();
  explicit TestHttpServer(Options options);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // Scripts the answer for method and path ("GET", "/api/v1/pods"). A path holding "?" matches
  // only that exact target; otherwise the query is ignored. Several answers for one key are
  // given in turn, the last one repeating. method "*" matches any method.
  TestHttpServer& On(const std::string& method, const std::string& path, ScriptedAnswer answer);
  // Answers whatever no scripted key matched (default: 404 "no scripted answer").
  TestHttpServer& Otherwise(std::function<ScriptedAnswer(const RecordedRequest&)> handler);
  void ClearScript();

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" or "http://127.0.0.1:<port>".
  std::string BaseUrl() const;
  std::vector<RecordedRequest> Requests() const;
  // Waits until at least count requests arrived, at most `limit`; whether they did.
  bool WaitForRequests(size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // How many client certificates arrived in handshakes, including handshakes that failed
  // afterwards (a client that gave up on the server's certificate must have sent none).
  size_t ClientCertificatesPresented() const {
    return tls_ != nullptr ? tls_->ClientCertificatesPresented() : 0;
  }

  // Closes the listener and every connection and joins the threads; idempotent.
  void Stop();

 private:
  class Connection;
  void AcceptLoop();
  void Serve(int fd);
  ScriptedAnswer AnswerFor(const RecordedRequest& request);
  void Record(RecordedRequest request);
  void WaitUntilStopped();

  Options options_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::unique_ptr<TlsPeer> tls_;  // when options_.tls

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, std::vector<ScriptedAnswer>> script_;  // "METHOD path" -> answers
  std::map<std::string, size_t> served_;                       // "METHOD path" -> answers given
  std::function<ScriptedAnswer(const RecordedRequest&)> otherwise_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A TCP listener on 127.0.0.1 that never accepts: connections complete in the kernel and then
// hear nothing, which is how a peer that never answers looks to a client.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testing_support
