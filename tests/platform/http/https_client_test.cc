#include "platform/http/https_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/command_runner.h"
#include "support/bounded_call.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"

namespace helpers {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing_support::ClientCertificate;
using testing_support::LocalhostCertificate;
using testing_support::MakeTestCa;
using testing_support::ScriptedAnswer;
using testing_support::SilentListener;
using testing_support::TestCertificate;
using testing_support::TestHttpServer;

using Scratch = testing_support::TempDir;

// One CA signs the server and the client; the server asks for a client certificate.
class HttpsClientTest : public testing::Test {
 protected:
  // The CA must exist before the two certificates it signs. Members are built in the order they
  // are declared, so ca_ has to stay above server_ and client_ whatever the order here.
  HttpsClientTest()
      : ca_(MakeTestCa()),
        server_(TestHttpServer::Options{true, LocalhostCertificate(ca_), ca_.cert_pem}),
        client_(ClientCertificate(ca_, "exporter", "monitoring")) {}

  // A request that both sides accept: it trusts the fixture's CA and brings a client certificate,
  // all as data. Tests start from it and change one part, which keeps the cause of a failure
  // clear.
  HttpRequest Request(const std::string& path) const {
    HttpRequest r;
    r.url = server_.BaseUrl() + path;
    r.tls.ca_data = ca_.cert_pem;
    r.tls.cert_data = client_.cert_pem;
    r.tls.key_data = client_.key_pem;
    return r;
  }

  TestCertificate ca_;
  TestHttpServer server_;
  TestCertificate client_;
  Scratch scratch_;
};

TEST_F(HttpsClientTest, TrustsTheCaAndPresentsTheClientCertificateFromFileOrData) {
  server_.On("GET", "/api/v1/pods", {200, {{"Content-Type", "application/json"}}, "{}", false});
  struct Case {
    const char* name;
    bool ca_in_file;
    bool cert_in_file;
  };
  const Case cases[] = {
      {"all data", false, false},
      {"ca file", true, false},
      {"cert and key files", false, true},
      {"all files", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r = Request("/api/v1/pods?limit=500");
    // The data field is cleared once the file is set, otherwise the call could succeed on the data
    // and prove nothing about the file.
    if (c.ca_in_file) {
      r.tls.ca_file = scratch_.Write("ca.crt", ca_.cert_pem);
      r.tls.ca_data.clear();
    }
    if (c.cert_in_file) {
      r.tls.cert_file = scratch_.Write("client.crt", client_.cert_pem);
      r.tls.key_file = scratch_.Write("client.key", client_.key_pem);
      r.tls.cert_data.clear();
      r.tls.key_data.clear();
    }
    const HttpResponse got = Http().Do(r);
    ASSERT_TRUE(got.transport_ok) << got.error;
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "{}");
    EXPECT_EQ(got.Header("content-type"), "application/json");
    ASSERT_FALSE(server_.Requests().empty());
    const auto seen = server_.Requests().back();
    // The target keeps its query, although the answer was registered under the path alone: the
    // test server ignores the query when it picks an answer.
    EXPECT_EQ(seen.target, "/api/v1/pods?limit=500");
    EXPECT_EQ(seen.client_cert_subject, "CN=exporter,O=monitoring");
  }
}

TEST_F(HttpsClientTest, SendsCredentialsHeadersAndBody) {
  server_.On("POST", "/", {201, {{"X-Amzn-RequestId", "abc"}}, "done", false});
  HttpRequest r = Request("/");
  r.method = "POST";
  r.body = "Action=DescribeVpnConnections&Version=2016-11-15";
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Trace", "1"}};
  r.bearer_token = "s3cr3t-token";
  const HttpResponse got = Http().Do(r);
  ASSERT_TRUE(got.transport_ok) << got.error;
  EXPECT_EQ(got.status, 201);
  EXPECT_EQ(got.Header("x-amzn-requestid"), "abc");
  const auto seen = server_.Requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, r.body);
  EXPECT_EQ(seen.Header("authorization"), "Bearer s3cr3t-token");
  EXPECT_EQ(seen.Header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen.Header("x-trace"), "1");
  // libcurl can add Expect: 100-continue to a POST on its own and then wait for the server's
  // go-ahead; the client must not send it.
  EXPECT_EQ(seen.Header("expect"), "");

  HttpRequest basic = Request("/");
  basic.username = "ops";
  basic.password = "pa55";
  ASSERT_TRUE(Http().Do(basic).transport_ok);
  EXPECT_EQ(server_.Requests().back().Header("authorization"), "Basic b3BzOnBhNTU=");
}

TEST_F(HttpsClientTest, TransportFailuresBecomeReadableErrorsWithoutCredentials) {
  const TestCertificate other_ca = MakeTestCa("another CA");
  struct Case {
    const char* name;
    std::function<void(HttpRequest&)> change;
    const char* error_part;
  };
  const std::vector<Case> cases = {
      {"unknown CA", [&](HttpRequest& r) { r.tls.ca_data = other_ca.cert_pem; }, "certificate"},
      {"no client certificate",
       [](HttpRequest& r) {
         r.tls.cert_data.clear();
         r.tls.key_data.clear();
       },
       ""},
      {"refused", [](HttpRequest& r) { r.url = "https://127.0.0.1:1/"; }, "127.0.0.1"},
      {"bad CA file",
       [](HttpRequest& r) {
         r.tls.ca_data.clear();
         r.tls.ca_file = "/nonexistent/ca.crt";
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r = Request("/");
    // Credentials are set in each row, so that a leak into the error text can be found by a plain
    // search.
    r.bearer_token = "tok-123456";
    r.password = "pw-654321";
    c.change(r);
    const HttpResponse got = Http().Do(r);
    EXPECT_FALSE(got.transport_ok);
    EXPECT_EQ(got.status, 0);
    EXPECT_FALSE(got.error.empty());
    EXPECT_THAT(got.error, HasSubstr(c.error_part));
    EXPECT_THAT(got.error, Not(HasSubstr("tok-123456")));
    EXPECT_THAT(got.error, Not(HasSubstr("pw-654321")));
  }
}

TEST_F(HttpsClientTest, InsecureSkipVerifyAcceptsAnUnknownCa) {
  HttpRequest r = Request("/");
  r.tls.ca_data = MakeTestCa("another CA").cert_pem;
  r.tls.insecure_skip_verify = true;
  const HttpResponse got = Http().Do(r);
  ASSERT_TRUE(got.transport_ok) << got.error;
  // No answer is registered in this test, so 404 is the test server's own reply: it proves that
  // the handshake was accepted and the request went through.
  EXPECT_EQ(got.status, 404);
}

TEST(HttpsClient, ServerNameOverrideChecksTheCertificateAgainstThatName) {
  const TestCertificate ca = MakeTestCa();
  testing_support::CertificateOptions options;
  options.common_name = "kube.internal";
  options.dns_names = {"kube.internal"};  // not valid for 127.0.0.1
  TestHttpServer server({true, testing_support::MakeCertificate(options, &ca), ""});
  server.On("GET", "/version", {200, {}, "v1", false});

  HttpRequest r;
  r.url = server.BaseUrl() + "/version";
  r.tls.ca_data = ca.cert_pem;
  // The CA is trusted and only the name is wrong: the certificate names kube.internal and the URL
  // 127.0.0.1.
  const HttpResponse by_address = Http().Do(r);
  EXPECT_FALSE(by_address.transport_ok);

  r.tls.server_name = "kube.internal";
  const HttpResponse by_name = Http().Do(r);
  ASSERT_TRUE(by_name.transport_ok) << by_name.error;
  EXPECT_EQ(by_name.body, "v1");
  // The override changes the name the certificate is checked against, while the Host header still
  // follows the URL.
  EXPECT_EQ(server.Requests().back().Header("host"), "127.0.0.1:" + std::to_string(server.port()));

  r.tls.server_name = "other.internal";
  EXPECT_FALSE(Http().Do(r).transport_ok);
}

// The server's name is checked inside the handshake: a server whose certificate is not valid
// for the expected name (the override, or the URL's host) never receives our client
// certificate, as with the Go client.
TEST(HttpsClient, AServerThatFailsVerificationNeverSeesTheClientCertificate) {
  const TestCertificate ca = MakeTestCa();
  const TestCertificate client = ClientCertificate(ca, "exporter", "monitoring");
  testing_support::CertificateOptions kube_internal;
  kube_internal.common_name = "kube.internal";
  kube_internal.dns_names = {"kube.internal"};
  struct Case {
    std::string name;
    TestCertificate server_certificate;
    std::string server_name;  // tls.server_name
    bool connects;
  };
  const std::vector<Case> cases = {
      {"override matches", testing_support::MakeCertificate(kube_internal, &ca), "kube.internal",
       true},
      {"address matches", LocalhostCertificate(ca), "", true},
      {"override differs", LocalhostCertificate(ca), "other.internal", false},
      {"address differs", testing_support::MakeCertificate(kube_internal, &ca), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server({true, c.server_certificate, ca.cert_pem, true});
    server.On("GET", "/version", {200, {}, "v1", false});
    HttpRequest r;
    r.url = server.BaseUrl() + "/version";
    r.tls.ca_data = ca.cert_pem;
    r.tls.cert_data = client.cert_pem;
    r.tls.key_data = client.key_pem;
    r.tls.server_name = c.server_name;
    const HttpResponse got = Http().Do(r);
    EXPECT_EQ(got.transport_ok, c.connects) << got.error;
    server.Stop();
    // The request carries a client certificate in all four rows, so a count of zero means that the
    // client held it back, not that it had none.
    EXPECT_EQ(server.ClientCertificatesPresented(), c.connects ? 1U : 0U);
    if (!c.connects) {
      EXPECT_TRUE(server.Requests().empty());
    }
  }
}

// The limit holds for the decoded body: a small compressed answer cannot fill memory.
TEST(HttpsClient, BodiesAreCappedOnceDecoded) {
  // A mebibyte of one character packs far below the smallest limit, 65536, so a check on the bytes
  // received would let it through; only the decoded size trips it.
  const std::string mebibyte(size_t{1} << 20, '0');
  // compressBound gives the largest size the packed form can need. compress2 then overwrites
  // packed_size with the size it used, and the resize below drops the unused tail.
  uLongf packed_size = compressBound(mebibyte.size());
  std::string packed(packed_size, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                      reinterpret_cast<const Bytef*>(mebibyte.data()), mebibyte.size(), 9),
            Z_OK);
  packed.resize(packed_size);
  TestHttpServer server;
  server.On("GET", "/deflated", {200, {{"Content-Encoding", "deflate"}}, packed, false});
  server.On("GET", "/plain", {200, {}, mebibyte, false});
  struct Case {
    std::string path;
    size_t limit;
    std::string error;  // empty: the whole body arrives
  };
  // The limit is inclusive: a body of 1048576 bytes fails at 524288 and passes at exactly 1048576.
  const std::vector<Case> cases = {
      {"/deflated", 65536, "the answer's body is larger than the limit of 65536 bytes"},
      {"/plain", 65536, "the answer's body is larger than the limit of 65536 bytes"},
      {"/deflated", size_t{1} << 19, "the answer's body is larger than the limit of 524288 bytes"},
      {"/deflated", size_t{1} << 20, ""},
      {"/deflated", HttpRequest::kDefaultMaxBodyBytes, ""},
  };
  EXPECT_EQ(HttpRequest{}.max_body_bytes, size_t{64} << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.limit));
    HttpRequest r;
    r.url = server.BaseUrl() + c.path;
    r.max_body_bytes = c.limit;
    const HttpResponse got = Http().Do(r);
    if (c.error.empty()) {
      ASSERT_TRUE(got.transport_ok) << got.error;
      EXPECT_EQ(got.body, mebibyte);
    } else {
      EXPECT_FALSE(got.transport_ok);
      EXPECT_EQ(got.error, c.error);
      EXPECT_TRUE(got.body.empty());
    }
  }
}

TEST(HttpsClient, TimesOutOnAPeerThatNeverAnswers) {
  TestHttpServer server;
  server.On("GET", "/slow", {200, {}, "", true});
  const SilentListener silent;
  // Two places to hang: a server that takes the request and holds back its answer, and a listener
  // that stays silent where the https URL needs a handshake.
  const std::string urls[] = {server.BaseUrl() + "/slow",
                              "https://127.0.0.1:" + std::to_string(silent.port()) + "/"};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    HttpRequest r;
    r.url = url;
    r.total_timeout = std::chrono::milliseconds(300);
    const HttpResponse got = Http().Do(r);
    EXPECT_FALSE(got.transport_ok);
    EXPECT_THAT(got.error, HasSubstr("timed out"));
  }
}

TEST(HttpsClient, UsesOnlyTheProxyItIsGiven) {
  TestHttpServer target;
  target.On("GET", "/direct", {200, {}, "direct", false});
  TestHttpServer proxy;
  // A client sends the whole URL as the target of a plain http request through a proxy, so the
  // answer is registered under that and not under the path.
  proxy.On("GET", target.BaseUrl() + "/direct", {200, {}, "via proxy", false});

  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  HttpRequest r;
  r.url = target.BaseUrl() + "/direct";
  // Both variables point at a port where no proxy is expected to listen, so a client that picked
  // them up from the environment would fail here.
  const HttpResponse direct = Http().Do(r);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  // Checked only after the variables are unset: a failing ASSERT returns at once and would leave
  // them set for the tests that follow.
  ASSERT_TRUE(direct.transport_ok) << direct.error;
  EXPECT_EQ(direct.body, "direct");

  r.proxy = proxy.BaseUrl();
  const HttpResponse proxied = Http().Do(r);
  ASSERT_TRUE(proxied.transport_ok) << proxied.error;
  EXPECT_EQ(proxied.body, "via proxy");
}

// Answers each connection with `total` bytes of body, announced in Content-Length or ended by
// closing the connection, written from one small block: the server itself holds almost nothing,
// so only the client's memory grows with the answer.
class StreamingServer {
 public:
  // The port is left at 0 so that the kernel picks a free one, and getsockname reads it back for
  // Url. The thread starts last, once fd_ and port_ are set.
  StreamingServer(size_t total, bool announced) : total_(total), announced_(announced) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("streaming server: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Serve(); });
  }
  // The order matters. The flag is raised first so that the failing accept ends the loop instead
  // of trying again, and the descriptor is closed after the join, when the thread can no longer
  // use it.
  ~StreamingServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    acceptor_.join();
    ::close(fd_);
  }
  StreamingServer(const StreamingServer&) = delete;
  StreamingServer& operator=(const StreamingServer&) = delete;
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void Serve() {
    while (!stopping_) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept is either a passing error or the shutdown; going back to the loop's
      // condition tells them apart.
      if (conn < 0) continue;
      std::string request;
      char in[4096];
      // Reads up to the blank line that ends the headers. The request itself is not looked at, as
      // each connection gets the same answer.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(conn, in, sizeof in, 0);
        if (n <= 0) break;
        request.append(in, static_cast<size_t>(n));
      }
      // Connection: close lets the end of the connection mark the end of the body when no length
      // is announced.
      std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
      if (announced_) head += "Content-Length: " + std::to_string(total_) + "\r\n";
      head += "\r\n";
      const std::string block(size_t{64} << 10, 'x');
      // MSG_NOSIGNAL turns a write to a connection the client has closed into an error return;
      // without it SIGPIPE would end the test process.
      bool open = ::send(conn, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      // A send may take less than it was given, so the count moves by what really went out. The
      // last piece is cut to size: with full sends, 3 MiB + 1 goes out as 48 whole blocks and then
      // one byte.
      for (size_t sent = 0; open && sent < total_;) {
        const ssize_t n =
            ::send(conn, block.data(), std::min(block.size(), total_ - sent), MSG_NOSIGNAL);
        open = n > 0;  // the client hung up once the body passed its limit
        if (open) sent += static_cast<size_t>(n);
      }
      ::close(conn);
    }
  }

  const size_t total_;
  const bool announced_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
};

// The limit holds while the body arrives: an answer larger than it, announced or not, never
// takes a buffer past the limit, and one within it arrives whole.
TEST(HttpsClient, BodiesAreBoundedWhileTheyArrive) {
  constexpr size_t kMiB = size_t{1} << 20;
  struct Case {
    const char* name;
    size_t total;
    bool announced;
    size_t limit;
    bool fits;
  };
  // 100 MB is 100000000 bytes, above the default limit of 67108864. The rows at 3 MiB and 3 MiB +
  // 1 place the edge: a body equal to the limit fits, one byte more does not.
  const std::vector<Case> cases = {
      {"100 MB announced, default limit", 100 * 1000 * 1000, true,
       HttpRequest::kDefaultMaxBodyBytes, false},
      {"100 MB unannounced, default limit", 100 * 1000 * 1000, false,
       HttpRequest::kDefaultMaxBodyBytes, false},
      {"one byte over an odd limit, unannounced", 3 * kMiB + 1, false, 3 * kMiB, false},
      {"the limit exactly, unannounced", 3 * kMiB, false, 3 * kMiB, true},
      {"the limit exactly, announced", 3 * kMiB, true, 3 * kMiB, true},
      {"a small body", 1000, false, 3 * kMiB, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StreamingServer server(c.total, c.announced);
    HttpRequest r;
    r.url = server.Url();
    r.max_body_bytes = c.limit;
    const HttpResponse got = Http().Do(r);
    // Checked for refused answers too, where the body comes back empty and its size alone would
    // not show how much was held on the way.
    EXPECT_LE(got.body_bytes_held, c.limit);
    if (c.fits) {
      ASSERT_TRUE(got.transport_ok) << got.error;
      EXPECT_EQ(got.body, std::string(c.total, 'x'));
    } else {
      EXPECT_FALSE(got.transport_ok);
      EXPECT_EQ(got.error, c.limit == HttpRequest::kDefaultMaxBodyBytes
                               ? "the answer's body is larger than the limit of 64 MiB"
                               : "the answer's body is larger than the limit of 3 MiB");
      EXPECT_TRUE(got.body.empty());
    }
  }
}

// What is left of the run bounds every call, whatever the request's own bounds: a call cut by
// it marks the run's deadline expired; one that ends at its own, shorter, bound does not.
TEST(HttpsClient, TheRunsDeadlineBoundsTheCall) {
  TestHttpServer server;
  server.On("GET", "/slow", {200, {}, "", true});
  const SilentListener silent;
  const std::string silent_url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::string url;
    // Added to the present to form the deadline, so -500 ms means that the run ended before the
    // call began.
    milliseconds run_left;  // of the run when the call starts
    // Zero sets no bound of the request's own, leaving the run's deadline alone to end the call.
    milliseconds total_timeout;
    bool run_expired;
  };
  const std::vector<Case> cases = {
      {"silent peer, run's deadline first", silent_url, milliseconds(1000), milliseconds(30000),
       true},
      {"answer never comes, run's deadline first", server.BaseUrl() + "/slow", milliseconds(1000),
       milliseconds(30000), true},
      {"no bound of its own", server.BaseUrl() + "/slow", milliseconds(1000), milliseconds(0),
       true},
      {"run already over", silent_url, milliseconds(-500), milliseconds(30000), true},
      {"its own bound first", silent_url, milliseconds(20000), milliseconds(300), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse got;
    bool expired = false;
    // Six seconds is well above the bounds that should act, 300 and 1000 ms, and well below the
    // longer ones beside them, 20 and 30 s, so a call that follows the wrong bound fails here.
    EXPECT_TRUE(testing_support::EndsWithin(std::chrono::seconds(6), [&] {
      const ScopedCommandDeadline deadline(std::chrono::steady_clock::now() + c.run_left);
      HttpRequest r;
      r.url = c.url;
      r.total_timeout = c.total_timeout;
      got = Http().Do(r);
      expired = deadline.Expired();
    }));
    EXPECT_FALSE(got.transport_ok);
    // libcurl words a bound that runs out inside the TLS handshake its own way; which phase the
    // bound ends in depends on the machine's load.
    EXPECT_THAT(got.error,
                testing::AnyOf(HasSubstr("timed out"), HasSubstr("SSL connection timeout")));
    EXPECT_EQ(expired, c.run_expired);
  }
}

// A client with no network behind it: it answers 204 and returns the URL it was asked for as the
// body.
class CannedClient final : public HttpClient {
 public:
  HttpResponse Do(const HttpRequest& request) override {
    HttpResponse r;
    r.transport_ok = true;
    r.status = 204;
    r.body = request.url;
    return r;
  }
};

TEST(HttpsClient, ScopedClientReplacesTheProcessClient) {
  CannedClient canned;
  {
    // The inner block ends this scope before the last check, which then sees what Http() gives
    // once the replacement is over.
    const ScopedHttpClient scope(&canned);
    HttpRequest r;
    r.url = "http://x/";
    EXPECT_EQ(Http().Do(r).status, 204);
  }
  EXPECT_EQ(&Http() == &canned, false);
}

}  // namespace
}  // namespace helpers
