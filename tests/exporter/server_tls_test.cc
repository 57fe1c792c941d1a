#include "exporter/server_tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include "support/certificates.h"
#include "support/fakes.h"
#include "support/openssl_pem.h"
#include "support/temp_dir.h"

namespace exporter {
namespace {

namespace fs = std::filesystem;

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The certificate a client offers when asked.
enum class ClientCert { kNone, kSignedByCa, kSelfSigned };

// What one handshake came to.
struct Outcome {
  bool ok = false;                    // both sides finished
  bool server_saw_cert = false;       // the server holds a client certificate afterwards
  int version = 0;                    // negotiated, when ok
  bool resumed = false;               // the client resumed the session it offered
  int server_chain_length = 0;        // certificates the server sent, as the client saw them
  std::vector<std::string> ca_names;  // CA names the server offered, as the client saw them
  std::string server_subject;         // of the certificate the server sent
  std::string cipher;                 // OpenSSL's name of the suite agreed on
};

struct SessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

// Runs a client (from client_ctx) against a session of tls over a BIO pair, both on this thread,
// offering resume when given and keeping the client's session in *kept when asked. The rounds
// are bounded: a stalled handshake fails instead of hanging the test.
Outcome Shake(ServerTls& tls, SSL_CTX* client_ctx, SSL_SESSION* resume = nullptr,
              SessionPtr* kept = nullptr) {
  const SslPtr server(tls.NewSession());
  const SslPtr client(SSL_new(client_ctx));
  Outcome out;
  if (!server || !client) return out;
  if (resume != nullptr) SSL_set_session(client.get(), resume);
  BIO* client_end = nullptr;
  BIO* server_end = nullptr;
  if (BIO_new_bio_pair(&client_end, 0, &server_end, 0) != 1) return out;
  SSL_set_bio(client.get(), client_end, client_end);
  SSL_set_bio(server.get(), server_end, server_end);
  SSL_set_connect_state(client.get());

  // One step of one side: true while it can go on.
  const auto step = [](SSL* s, bool* done) {
    if (*done) return true;
    const int rc = SSL_do_handshake(s);
    if (rc == 1) {
      *done = true;
      return true;
    }
    const int err = SSL_get_error(s, rc);
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
  };
  bool client_done = false;
  bool server_done = false;
  // In TLS 1.3 the client is through before the server has judged its certificate, so the
  // server's side decides.
  for (int round = 0; round < 20 && !(client_done && server_done); ++round) {
    if (!step(client.get(), &client_done) || !step(server.get(), &server_done)) break;
  }
  ERR_clear_error();
  out.ok = client_done && server_done;
  if (!out.ok) return out;
  out.resumed = SSL_session_reused(client.get()) == 1;
  if (kept != nullptr) {
    // TLS 1.3 tickets arrive after the handshake: a read takes them in.
    char byte = 0;
    SSL_read(client.get(), &byte, 1);
    ERR_clear_error();
    kept->reset(SSL_get1_session(client.get()));
    // A connection freed without close_notify leaves its session unresumable.
    SSL_shutdown(client.get());
    SSL_shutdown(server.get());
    ERR_clear_error();
  }
  out.server_saw_cert = SSL_get0_peer_certificate(server.get()) != nullptr;
  out.version = SSL_version(client.get());
  out.cipher = SSL_get_cipher_name(client.get());
  if (X509* leaf = SSL_get1_peer_certificate(client.get())) {
    char buf[256];
    out.server_subject = X509_NAME_oneline(X509_get_subject_name(leaf), buf, sizeof buf);
    X509_free(leaf);
  }
  const STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client.get());
  out.server_chain_length = chain == nullptr ? 0 : sk_X509_num(chain);
  const STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(client.get());
  for (int i = 0; names != nullptr && i < sk_X509_NAME_num(names); ++i) {
    char buf[256];
    out.ca_names.emplace_back(X509_NAME_oneline(sk_X509_NAME_value(names, i), buf, sizeof buf));
  }
  return out;
}

class ServerTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<testing_support::TempDir>();
    dir_ = scratch_->path();
    testing_support::WriteTestCertificates(dir_);
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  static std::string File(const std::string& name) { return ReadFile(dir_ + "/" + name); }

  // The server's certificate and key, client certificates checked against the test CA.
  static WebConfig Web(ClientAuth auth) {
    WebConfig web;
    web.tls = true;
    web.cert_pem = File("server.crt");
    web.key_pem = File("server.key");
    if (auth != ClientAuth::kNoClientCert) web.client_ca_pem = File("ca.crt");
    web.client_auth = auth;
    return web;
  }

  static std::unique_ptr<ServerTls> Make(const WebConfig& web) {
    platform::Result<std::unique_ptr<ServerTls>> tls = ServerTls::Make(web);
    EXPECT_TRUE(tls) << tls.error();
    return tls ? std::move(tls).value() : nullptr;
  }

  // A client that trusts any server and, when asked, offers cert; max_version 0 is OpenSSL's
  // highest.
  static CtxPtr Client(ClientCert cert, int max_version = 0) {
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_max_proto_version(ctx.get(), max_version);
    // A client that still speaks TLS 1.0 or 1.1 (OpenSSL's default level refuses them).
    if (max_version != 0 && max_version < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx.get(), 0);
    const std::string name = cert == ClientCert::kSignedByCa ? "client" : "rogue";
    if (cert != ClientCert::kNone) {
      EXPECT_EQ(SSL_CTX_use_certificate_file(ctx.get(), (dir_ + "/" + name + ".crt").c_str(),
                                             SSL_FILETYPE_PEM),
                1);
      EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), (dir_ + "/" + name + ".key").c_str(),
                                            SSL_FILETYPE_PEM),
                1);
    }
    return ctx;
  }

  static std::string dir_;
  static std::unique_ptr<testing_support::TempDir> scratch_;
};

std::string ServerTlsTest::dir_;
std::unique_ptr<testing_support::TempDir> ServerTlsTest::scratch_;

TEST_F(ServerTlsTest, ClientCertificatePolicies) {
  struct Case {
    ClientAuth auth;
    ClientCert cert;
    bool ok;
    bool server_saw_cert;
  };
  using A = ClientAuth;
  using C = ClientCert;
  const std::vector<Case> cases = {
      // Not asked: a client's certificate stays with it.
      {A::kNoClientCert, C::kNone, true, false},
      {A::kNoClientCert, C::kSignedByCa, true, false},
      {A::kNoClientCert, C::kSelfSigned, true, false},
      // Asked, neither required nor verified.
      {A::kRequestClientCert, C::kNone, true, false},
      {A::kRequestClientCert, C::kSignedByCa, true, true},
      {A::kRequestClientCert, C::kSelfSigned, true, true},
      // Required, any issuer.
      {A::kRequireAnyClientCert, C::kNone, false, false},
      {A::kRequireAnyClientCert, C::kSignedByCa, true, true},
      {A::kRequireAnyClientCert, C::kSelfSigned, true, true},
      // Optional, but verified when given.
      {A::kVerifyClientCertIfGiven, C::kNone, true, false},
      {A::kVerifyClientCertIfGiven, C::kSignedByCa, true, true},
      {A::kVerifyClientCertIfGiven, C::kSelfSigned, false, false},
      // Required and verified.
      {A::kRequireAndVerifyClientCert, C::kNone, false, false},
      {A::kRequireAndVerifyClientCert, C::kSignedByCa, true, true},
      {A::kRequireAndVerifyClientCert, C::kSelfSigned, false, false},
  };
  // TLS 1.2 and 1.3 send and judge client certificates at different points of the handshake.
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << "version " << std::hex << version << std::dec << " auth "
                   << static_cast<int>(c.auth) << " cert " << static_cast<int>(c.cert));
      const auto tls = Make(Web(c.auth));
      ASSERT_NE(tls, nullptr);
      const CtxPtr client = Client(c.cert, version);
      const Outcome out = Shake(*tls, client.get());
      EXPECT_EQ(out.ok, c.ok);
      EXPECT_EQ(out.server_saw_cert, c.server_saw_cert);
      if (out.ok) {
        EXPECT_EQ(out.version, version);
      }
    }
  }
}

TEST_F(ServerTlsTest, ProtocolVersions) {
  struct Case {
    int min_version;
    int max_version;
    int client_max;  // 0: the client's highest
    int negotiated;  // 0: no handshake
  };
  const std::vector<Case> cases = {
      {TLS1_2_VERSION, TLS1_3_VERSION, 0, TLS1_3_VERSION},
      {TLS1_2_VERSION, TLS1_3_VERSION, TLS1_2_VERSION, TLS1_2_VERSION},
      {TLS1_2_VERSION, TLS1_2_VERSION, 0, TLS1_2_VERSION},
      {TLS1_3_VERSION, TLS1_3_VERSION, TLS1_2_VERSION, 0},
      // Old versions are served when the file allows them, and only then.
      {TLS1_VERSION, TLS1_3_VERSION, TLS1_1_VERSION, TLS1_1_VERSION},
      {TLS1_VERSION, TLS1_3_VERSION, 0, TLS1_3_VERSION},
      {TLS1_2_VERSION, TLS1_3_VERSION, TLS1_1_VERSION, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.min_version << "-" << c.max_version
                                    << " client " << c.client_max);
    WebConfig web = Web(ClientAuth::kNoClientCert);
    web.min_version = c.min_version;
    web.max_version = c.max_version;
    const auto tls = Make(web);
    ASSERT_NE(tls, nullptr);
    const CtxPtr client = Client(ClientCert::kNone, c.client_max);
    const Outcome out = Shake(*tls, client.get());
    EXPECT_EQ(out.ok, c.negotiated != 0);
    if (out.ok) {
      EXPECT_EQ(out.version, c.negotiated);
    }
  }
}

TEST_F(ServerTlsTest, SendsTheChainAfterTheCertificateAndNamesTheClientCas) {
  WebConfig web = Web(ClientAuth::kRequestClientCert);
  web.cert_pem += File("ca.crt");
  const auto tls = Make(web);
  ASSERT_NE(tls, nullptr);
  const CtxPtr client = Client(ClientCert::kNone);
  const Outcome out = Shake(*tls, client.get());
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.server_chain_length, 2);
  EXPECT_EQ(out.ca_names, std::vector<std::string>{"/CN=test-ca"});

  const auto plain = Make(Web(ClientAuth::kRequestClientCert));
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(Shake(*plain, client.get()).server_chain_length, 1);
}

// OpenSSL resumes sessions of a server asking for client certificates only when they are tied
// to its context.
TEST_F(ServerTlsTest, ResumesSessionsWhenVerifyingClients) {
  const auto tls = Make(Web(ClientAuth::kRequireAndVerifyClientCert));
  ASSERT_NE(tls, nullptr);
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(testing::Message() << std::hex << version);
    const CtxPtr client = Client(ClientCert::kSignedByCa, version);
    SessionPtr session;
    const Outcome first = Shake(*tls, client.get(), nullptr, &session);
    ASSERT_TRUE(first.ok);
    ASSERT_NE(session, nullptr);
    EXPECT_FALSE(first.resumed);
    const Outcome second = Shake(*tls, client.get(), session.get());
    EXPECT_TRUE(second.ok);
    EXPECT_TRUE(second.resumed);
  }
}

// The server key in PEM, encrypted with a passphrase.
std::string EncryptedKey(const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  BIO* out = BIO_new(BIO_s_mem());
  static unsigned char passphrase[] = "passphrase";
  PEM_write_bio_PrivateKey(out, key, EVP_aes_128_cbc(), passphrase, sizeof passphrase - 1, nullptr,
                           nullptr);
  EVP_PKEY_free(key);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<size_t>(size));
  BIO_free(out);
  return text;
}

TEST_F(ServerTlsTest, RefusesBadMaterialWithoutQuotingIt) {
  const std::string damaged_cert =
      "-----BEGIN CERTIFICATE-----\nMIIBdamaged\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string name;
    std::function<void(WebConfig*)> change;
    std::string error;  // a prefix followed by OpenSSL's reason, or the whole text
    bool whole = false;
  };
  const std::vector<Case> cases = {
      {"certificate not PEM", [](WebConfig* w) { w->cert_pem = "not a certificate\n"; },
       "cert_file and key_file: cannot read the certificate: "},
      {"certificate damaged", [&](WebConfig* w) { w->cert_pem = damaged_cert; },
       "cert_file and key_file: cannot read the certificate: "},
      {"chain certificate damaged", [&](WebConfig* w) { w->cert_pem += damaged_cert; },
       "cert_file and key_file: cannot read a chain certificate: "},
      {"no key", [](WebConfig* w) { w->key_pem.clear(); },
       "cert_file and key_file: cannot read the private key: "},
      {"key of another certificate", [](WebConfig* w) { w->key_pem = File("client.key"); },
       "cert_file and key_file: key values mismatch", true},
      // Read without a passphrase: refused, never prompted for.
      {"encrypted key", [](WebConfig* w) { w->key_pem = EncryptedKey(w->key_pem); },
       "cert_file and key_file: cannot read the private key: "},
      {"client CAs without a certificate", [](WebConfig* w) { w->client_ca_pem = "text\n"; },
       "client_ca_file: no certificate found", true},
      {"client CA damaged", [&](WebConfig* w) { w->client_ca_pem = damaged_cert; },
       "client_ca_file: "},
      {"second client CA damaged", [&](WebConfig* w) { w->client_ca_pem += damaged_cert; },
       "client_ca_file: "},
      {"unknown version", [](WebConfig* w) { w->max_version = 0x0305; },
       "TLS versions: not supported by this OpenSSL", true},
  };
  const std::string key = File("server.key");
  const std::string key_line = key.substr(key.find('\n') + 1, 40);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebConfig web = Web(ClientAuth::kRequireAndVerifyClientCert);
    c.change(&web);
    const platform::Result<std::unique_ptr<ServerTls>> tls = ServerTls::Make(web);
    EXPECT_FALSE(tls);
    const std::string& error = tls.error();
    if (c.whole) {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      EXPECT_GT(error.size(), c.error.size()) << "no reason given";
    }
    EXPECT_EQ(error.find(key_line), std::string::npos) << error;
    EXPECT_EQ(error.find("PRIVATE"), std::string::npos) << error;
  }
}

// client_allowed_sans: the client's own certificate must name one of them, whatever else the
// policy asks; IPv4 addresses read as Go writes them.
TEST_F(ServerTlsTest, ClientCertificatesMustNameAnAllowedSan) {
  const testing_support::TestCertificate ca = testing_support::MakeTestCa("sans CA");
  const auto client_with = [&](std::vector<std::string> dns, std::vector<std::string> ips) {
    return testing_support::MakeCertificate({.common_name = "prometheus",
                                             .dns_names = std::move(dns),
                                             .ip_addresses = std::move(ips),
                                             .client = true},
                                            &ca);
  };
  struct Case {
    std::string name;
    ClientAuth auth;
    testing_support::TestCertificate cert;
    bool signed_by_ca;
    bool ok;
  };
  const testing_support::TestCertificate self_signed = testing_support::MakeCertificate(
      {.common_name = "rogue", .dns_names = {"prometheus.example.org"}, .client = true});
  const std::vector<Case> cases = {
      {"DNS name allowed", ClientAuth::kRequireAndVerifyClientCert,
       client_with({"other.example.org", "prometheus.example.org"}, {}), true, true},
      {"IP address allowed", ClientAuth::kRequireAndVerifyClientCert,
       client_with({}, {"127.0.0.2"}), true, true},
      {"no allowed name", ClientAuth::kRequireAndVerifyClientCert,
       client_with({"other.example.org"}, {"127.0.0.3"}), true, false},
      {"name differs in case", ClientAuth::kRequireAndVerifyClientCert,
       client_with({"Prometheus.example.org"}, {}), true, false},
      {"allowed name, unknown issuer", ClientAuth::kRequireAndVerifyClientCert, self_signed, false,
       false},
      {"any issuer, allowed name", ClientAuth::kRequireAnyClientCert, self_signed, false, true},
      {"any issuer, no allowed name", ClientAuth::kRequireAnyClientCert,
       client_with({"other.example.org"}, {}), true, false},
  };
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << " version " << std::hex << version);
      WebConfig web = Web(ClientAuth::kNoClientCert);
      web.client_auth = c.auth;
      web.client_ca_pem = ca.cert_pem;
      web.client_allowed_sans = {"prometheus.example.org", "127.0.0.2"};
      const auto tls = Make(web);
      ASSERT_NE(tls, nullptr);
      const CtxPtr client = Client(ClientCert::kNone, version);
      ASSERT_EQ(SSL_CTX_use_certificate(client.get(),
                                        testing_support::ReadCertificate(c.cert.cert_pem).get()),
                1);
      ASSERT_EQ(SSL_CTX_use_PrivateKey(client.get(),
                                       testing_support::ReadPrivateKey(c.cert.key_pem).get()),
                1);
      EXPECT_EQ(Shake(*tls, client.get()).ok, c.ok);
    }
  }
}

// cipher_suites govern TLS 1.2 in the server's order; curve_preferences every version.
TEST_F(ServerTlsTest, SuitesAndCurvesLimitWhatIsAgreed) {
  struct Case {
    std::string name;
    std::string cipher_list;
    bool no_tls12_suites;
    std::string curves;
    int client_max;
    std::string client_ciphers;  // empty: OpenSSL's default
    std::string client_groups;   // empty: OpenSSL's default
    std::string agreed;          // the suite agreed on; empty: no handshake
  };
  const std::string aes256 = "ECDHE-ECDSA-AES256-GCM-SHA384";
  const std::string aes128 = "ECDHE-ECDSA-AES128-GCM-SHA256";
  const std::vector<Case> cases = {
      {"one suite", aes256, false, "", TLS1_2_VERSION, "", "", aes256},
      {"server order first", aes128 + ":" + aes256, false, "", TLS1_2_VERSION,
       aes256 + ":" + aes128, "", aes128},
      {"no suite in common", aes256, false, "", TLS1_2_VERSION, aes128, "", ""},
      {"TLS 1.3 keeps its suites", aes256, false, "", 0, "", "", "TLS_AES_256_GCM_SHA384"},
      {"only TLS 1.3 suites named", "", true, "", TLS1_2_VERSION, "", "", ""},
      {"only TLS 1.3 suites named, TLS 1.3 client", "", true, "", 0, "", "",
       "TLS_AES_256_GCM_SHA384"},
      {"curve in common", "", false, "P-384:P-256", 0, "", "X25519:P-256",
       "TLS_AES_256_GCM_SHA384"},
      {"no curve in common", "", false, "P-384", 0, "", "X25519:P-256", ""},
      {"no curve in common, TLS 1.2", "", false, "P-384", TLS1_2_VERSION, "", "P-256", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebConfig web = Web(ClientAuth::kNoClientCert);
    web.cipher_list = c.cipher_list;
    web.no_tls12_suites = c.no_tls12_suites;
    web.curves = c.curves;
    const auto tls = Make(web);
    ASSERT_NE(tls, nullptr);
    const CtxPtr client = Client(ClientCert::kNone, c.client_max);
    if (!c.client_ciphers.empty()) {
      ASSERT_EQ(SSL_CTX_set_cipher_list(client.get(), c.client_ciphers.c_str()), 1);
    }
    if (!c.client_groups.empty()) {
      ASSERT_EQ(SSL_CTX_set1_groups_list(client.get(), c.client_groups.c_str()), 1);
    }
    const Outcome out = Shake(*tls, client.get());
    EXPECT_EQ(out.ok, !c.agreed.empty());
    if (out.ok) {
      EXPECT_EQ(out.cipher, c.agreed);
    }
  }
}

// A certificate renewed on disk (new files renamed over the old, one after the other) is served
// to new connections from the next second on; a pair caught half-way keeps the current one and is
// logged once.
TEST_F(ServerTlsTest, FollowsRenewedFiles) {
  const std::string dir = dir_ + "/renewal";
  fs::create_directories(dir);
  const testing_support::TestCertificate ca = testing_support::MakeTestCa("renewal CA");
  const auto issue = [&](const std::string& cn) {
    return testing_support::MakeCertificate({.common_name = cn, .dns_names = {"localhost"}}, &ca);
  };
  const auto rename_over = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name + ".new") << text;
    fs::rename(dir + "/" + name + ".new", dir + "/" + name);
  };
  const testing_support::TestCertificate first = issue("first");
  rename_over("server.crt", first.cert_pem);
  rename_over("server.key", first.key_pem);
  WebConfig web = Web(ClientAuth::kNoClientCert);
  web.cert_pem = first.cert_pem;
  web.key_pem = first.key_pem;
  web.cert_file = dir + "/server.crt";
  web.key_file = dir + "/server.key";
  const auto tls = Make(web);
  ASSERT_NE(tls, nullptr);
  const CtxPtr client = Client(ClientCert::kNone);
  const auto served = [&] { return Shake(*tls, client.get()).server_subject; };
  const auto after_a_second = [&] {
    sleep(1);
    usleep(100000);
    return served();
  };
  EXPECT_EQ(served(), "/CN=first");

  testing_support::LogCapture log;
  const testing_support::TestCertificate second = issue("second");
  rename_over("server.crt", second.cert_pem);  // the key still the first one's
  EXPECT_EQ(after_a_second(), "/CN=first");
  EXPECT_EQ(after_a_second(), "/CN=first");
  const auto entry = log.Find("Unable to load the renewed TLS material; serving the current one");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(log.Count("Unable to load the renewed TLS material; serving the current one"), 1u);
  const std::string text = log.Lines().front();
  EXPECT_NE(text.find(dir + "/server.crt"), std::string::npos) << text;
  EXPECT_NE(text.find("key values mismatch"), std::string::npos) << text;
  EXPECT_EQ(text.find("PRIVATE"), std::string::npos) << text;

  rename_over("server.key", second.key_pem);
  EXPECT_EQ(after_a_second(), "/CN=second");
  // Looked at no more than once a second: a renewal just written waits for the next look.
  const testing_support::TestCertificate third = issue("third");
  rename_over("server.crt", third.cert_pem);
  rename_over("server.key", third.key_pem);
  EXPECT_EQ(served(), "/CN=second");
  EXPECT_EQ(after_a_second(), "/CN=third");
}

}  // namespace
}  // namespace exporter
