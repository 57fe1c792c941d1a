/*
 * Checks how the web configuration format shared with other exporters is read, which files are
 * refused, and how passwords are checked against its users. Text goes to ParseWebConfig together
 * with the directory for relative paths and CheckTlsMaterial, which judges the certificates and
 * keys. LoadCheckedWebConfig starts from a file instead and puts its path before the parser's
 * errors. Both give a Result that holds either a WebConfig or an error text. BasicAuth takes a map
 * from user to bcrypt hash, the same form as the parsed basic_auth_users.
 */
#include "exporter/web_config.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "exporter/server_tls.h"
#include "support/certificates.h"
#include "support/password_hash.h"
#include "support/temp_dir.h"

namespace exporter {
namespace {

namespace fs = std::filesystem;

class WebConfigTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The directory has to exist before the
  // certificates are written into it. hash_ belongs to the password "secret", which the password
  // tests rely on.
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<testing_support::TempDir>();
    dir_ = scratch_->path();
    testing_support::WriteTestCertificates(dir_);
    hash_ = testing_support::BcryptHash("secret");
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  static std::string dir_;
  static std::unique_ptr<testing_support::TempDir> scratch_;
  static std::string hash_;
};

std::string WebConfigTest::dir_;
std::unique_ptr<testing_support::TempDir> WebConfigTest::scratch_;
std::string WebConfigTest::hash_;

TEST_F(WebConfigTest, ReadsTheSharedFormat) {
  // One way of naming a file each: server.crt and ca.crt are relative and looked up in dir_, while
  // the key's absolute path is used as it stands.
  const std::string text =
      "tls_server_config:\n"
      "  cert_file: server.crt\n"
      "  key_file: " +
      dir_ +
      "/server.key\n"
      "  client_auth_type: RequireAndVerifyClientCert\n"
      "  client_ca_file: ca.crt\n"
      "  min_version: TLS13\n"
      "basic_auth_users:\n"
      "  prometheus: " +
      hash_ + "\n";
  const platform::Result<WebConfig> parsed = ParseWebConfig(text, dir_, CheckTlsMaterial);
  ASSERT_TRUE(parsed) << parsed.error();
  const WebConfig& c = *parsed;
  EXPECT_TRUE(c.tls);
  EXPECT_NE(c.cert_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(c.key_pem.find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(c.client_ca_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_EQ(c.client_auth, ClientAuth::kRequireAndVerifyClientCert);
  EXPECT_EQ(c.min_version, TLS1_3_VERSION);
  EXPECT_EQ(c.max_version, TLS1_3_VERSION);
  EXPECT_EQ(c.basic_auth_users, (std::map<std::string, std::string>{{"prometheus", hash_}}));
}

// A file shared with a host's other exporters, every key of the format set.
TEST_F(WebConfigTest, ReadsEveryKeyOfTheSharedFormat) {
  // Indents PEM text by four spaces a line, so that it can stand under a YAML block scalar two
  // levels down. The text must end with a newline, since the step to the next line goes by the
  // newline found.
  const auto indented = [](const std::string& pem) {
    std::string out;
    for (size_t i = 0; i < pem.size();) {
      const size_t end = pem.find('\n', i);
      out += "    " + pem.substr(i, end - i) + "\n";
      i = end + 1;
    }
    return out;
  };
  std::ifstream cert_in(dir_ + "/server.crt");
  std::ifstream key_in(dir_ + "/server.key");
  std::stringstream cert;
  std::stringstream key;
  cert << cert_in.rdbuf();
  key << key_in.rdbuf();
  // In the Strict-Transport-Security value the doubled backslash reaches YAML as the escape for a
  // line break. The break becomes one space and another already follows it, which is why two
  // spaces are expected before includeSubDomains.
  const std::string text =
      "tls_server_config:\n  cert: |\n" + indented(cert.str()) + "  key: |\n" +
      indented(key.str()) +
      "  client_ca_file: ca.crt\n"
      "  client_auth_type: RequireAndVerifyClientCert\n"
      "  client_allowed_sans: [prometheus.example.org, 10.0.0.1]\n"
      "  cipher_suites:\n"
      "    - TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384\n"
      "    - TLS_AES_128_GCM_SHA256\n"
      "    - TLS_RSA_WITH_AES_128_CBC_SHA\n"
      "  curve_preferences: [X25519, CurveP256, CurveP384, CurveP521]\n"
      "  prefer_server_cipher_suites: false\n"
      "  min_version: TLS12\n"
      "  max_version: TLS13\n"
      "http_server_config:\n"
      "  http2: false\n"
      "  headers:\n"
      "    X-Frame-Options: sameorigin\n"
      "    X-Content-Type-Options: nosniff\n"
      "    Strict-Transport-Security: \"max-age=31536000;\\n includeSubDomains\"\n"
      "    Content-Security-Policy: \"\"\n"
      "    X-XSS-Protection: \"1; mode=block\"\n"
      "rate_limit:\n"
      "  interval: 100ms\n"
      "  burst: 20\n"
      "basic_auth_users:\n"
      "  prometheus: " +
      hash_ + "\n";
  const platform::Result<WebConfig> parsed = ParseWebConfig(text, dir_, CheckTlsMaterial);
  ASSERT_TRUE(parsed) << parsed.error();
  const WebConfig& c = *parsed;
  EXPECT_TRUE(c.tls);
  // YAML strips the indent and keeps the final newline of a | block, so the inline text must come
  // back exactly as it stands in the files.
  EXPECT_EQ(c.cert_pem, cert.str());
  EXPECT_EQ(c.key_pem, key.str());
  EXPECT_EQ(c.cert_file, "");
  EXPECT_EQ(c.client_ca_file, dir_ + "/ca.crt");
  EXPECT_EQ(c.client_allowed_sans,
            (std::vector<std::string>{"prometheus.example.org", "10.0.0.1"}));
  // Suites are renamed to OpenSSL's names: TLS_RSA_WITH_AES_128_CBC_SHA becomes AES128-SHA.
  // TLS_AES_128_GCM_SHA256 belongs to TLS 1.3, which OpenSSL configures apart from this list, so
  // two of the three remain, in their order.
  EXPECT_EQ(c.cipher_list, "ECDHE-ECDSA-AES256-GCM-SHA384:AES128-SHA");
  EXPECT_FALSE(c.no_tls12_suites);
  EXPECT_EQ(c.curves, "X25519:P-256:P-384:P-521");
  EXPECT_FALSE(c.prefer_server_cipher_suites);
  EXPECT_FALSE(c.http2);
  // In file order, line breaks as spaces, blank values left out.
  EXPECT_EQ(c.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"X-Frame-Options", "sameorigin"},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Strict-Transport-Security", "max-age=31536000;  includeSubDomains"},
                           {"X-XSS-Protection", "1; mode=block"}}));
  EXPECT_EQ(c.rate_limit, (RateLimit{std::chrono::milliseconds(100), 20}));
  EXPECT_EQ(c.basic_auth_users.size(), 1u);

  // Defaults, TLS 1.3 suites alone, a file beside inline text, an interval in nanoseconds.
  const platform::Result<WebConfig> other = ParseWebConfig(
      "tls_server_config:\n  cert_file: server.crt\n  cert: not used\n  key_file: server.key\n"
      "  cipher_suites: [TLS_CHACHA20_POLY1305_SHA256]\n"
      "rate_limit: {interval: 1000000}\n",
      dir_, CheckTlsMaterial);
  ASSERT_TRUE(other) << other.error();
  // With both cert_file and cert given the file wins: the path is set, and the PEM is the file's
  // text, not the words under cert.
  EXPECT_EQ(other->cert_file, dir_ + "/server.crt");
  EXPECT_EQ(other->cert_pem, cert.str());
  // The one suite asked for belongs to TLS 1.3, so nothing is left for the TLS 1.2 list and the
  // flag below is set. In the first text two TLS 1.2 suites remained, so there it was false.
  EXPECT_EQ(other->cipher_list, "");
  EXPECT_TRUE(other->no_tls12_suites);
  EXPECT_TRUE(other->prefer_server_cipher_suites);
  EXPECT_TRUE(other->http2);
  EXPECT_EQ(other->rate_limit, (RateLimit{std::chrono::milliseconds(1), 0}));
}

TEST_F(WebConfigTest, ClientAuthTypesAndVersions) {
  struct Case {
    std::string extra;
    ClientAuth auth;
    int min_version;
    int max_version;
  };
  // The defaults are no client certificate and TLS 1.2 to 1.3. A row that sets one end of the
  // range leaves the other at its default, so min_version TLS11 alone gives 1.1 to 1.3.
  // RequireClientCert is a second spelling of RequireAnyClientCert.
  const std::vector<Case> cases = {
      {"", ClientAuth::kNoClientCert, TLS1_2_VERSION, TLS1_3_VERSION},
      {"  client_auth_type: NoClientCert\n  max_version: TLS12\n", ClientAuth::kNoClientCert,
       TLS1_2_VERSION, TLS1_2_VERSION},
      {"  client_auth_type: RequestClientCert\n  min_version: TLS11\n",
       ClientAuth::kRequestClientCert, TLS1_1_VERSION, TLS1_3_VERSION},
      {"  client_auth_type: RequireAnyClientCert\n", ClientAuth::kRequireAnyClientCert,
       TLS1_2_VERSION, TLS1_3_VERSION},
      {"  client_auth_type: RequireClientCert\n", ClientAuth::kRequireAnyClientCert, TLS1_2_VERSION,
       TLS1_3_VERSION},
      {"  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: ca.crt\n",
       ClientAuth::kVerifyClientCertIfGiven, TLS1_2_VERSION, TLS1_3_VERSION},
      {"  min_version: TLS10\n  max_version: TLS11\n", ClientAuth::kNoClientCert, TLS1_VERSION,
       TLS1_1_VERSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    const platform::Result<WebConfig> web = ParseWebConfig(
        "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n" + c.extra, dir_,
        CheckTlsMaterial);
    ASSERT_TRUE(web) << web.error();
    EXPECT_EQ(web->client_auth, c.auth);
    EXPECT_EQ(web->min_version, c.min_version);
    EXPECT_EQ(web->max_version, c.max_version);
  }
}

TEST_F(WebConfigTest, EmptyFileOrSectionsServePlainHttp) {
  // An empty document, a section without a value and an empty mapping are accepted alike. A bare
  // tls_server_config leaves TLS off, whereas one that holds other keys but no certificate is
  // refused, as the next test shows.
  for (const std::string text : {"", "tls_server_config:\n", "basic_auth_users: {}\n"}) {
    const platform::Result<WebConfig> web = ParseWebConfig(text, dir_, CheckTlsMaterial);
    ASSERT_TRUE(web) << text << web.error();
    EXPECT_FALSE(web->tls);
    EXPECT_TRUE(web->basic_auth_users.empty());
  }
}

TEST_F(WebConfigTest, RefusesBadFiles) {
  std::ofstream(dir_ + "/not-pem.txt") << "subjectAltName=DNS:localhost\n";  // text, no PEM block
  // A correct section to build on: what a row adds after it is the only thing wrong, so the error
  // must come from the added lines.
  const std::string tls = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
  struct Case {
    std::string text;
    std::string error;
  };
  // Rows to know before a rule is changed: header names and values are matched by case, so
  // x-frame-options and DENY are refused. A quoted "5" is a text and no number for burst. An empty
  // X-Content-Type-Options is an error, although an empty Content-Security-Policy is merely left
  // out. client_allowed_sans needs a mode that requires a certificate, so RequestClientCert is not
  // enough even with a CA.
  const std::vector<Case> cases = {
      {"tls_server_config: [\n", "yaml: "},
      {"- a\n", "the file must be a mapping"},
      {"tls_config:\n  cert_file: x\n", "unknown or unsupported key \"tls_config\""},
      {"tls_server_config:\n  cert_fil: server.crt\n",
       "unknown or unsupported key \"cert_fil\" in tls_server_config; did you mean \"cert_file\"?"},
      {"rate_limits:\n  burst: 1\n",
       "unknown or unsupported key \"rate_limits\"; did you mean \"rate_limit\"?"},
      {"http_server_config:\n  header: {}\n",
       "unknown or unsupported key \"header\" in http_server_config; did you mean \"headers\"?"},
      {tls + "  cipher_suites: [TLS_ECDHE_RSA_WITH_RC4_128_SHA]\n",
       "unknown cipher: TLS_ECDHE_RSA_WITH_RC4_128_SHA"},
      {tls + "  curve_preferences: [CurveP224]\n", "unknown curve: CurveP224"},
      {tls + "  cipher_suites: TLS_AES_128_GCM_SHA256\n",
       "\"cipher_suites\" in tls_server_config must be a list of texts"},
      {tls + "  prefer_server_cipher_suites: sometimes\n",
       "\"prefer_server_cipher_suites\" in tls_server_config must be true or false"},
      {tls + "  client_auth_type: RequestClientCert\n  client_ca_file: ca.crt\n"
             "  client_allowed_sans: [prometheus]\n",
       "client_allowed_sans requires client_auth_type to be one of RequireAnyClientCert or "
       "RequireAndVerifyClientCert"},
      {tls + "  client_allowed_sans: [prometheus]\n",
       "client_allowed_sans requires client_auth_type to be one of RequireAnyClientCert or "
       "RequireAndVerifyClientCert"},
      {"tls_server_config:\n  cipher_suites: [TLS_AES_128_GCM_SHA256]\n",
       "tls_server_config needs cert_file and key_file"},
      {"tls_server_config:\n  key: |\n    text\n", "missing cert_file"},
      {"http_server_config:\n  http2: maybe\n",
       "\"http2\" in http_server_config must be true or false"},
      {"http_server_config:\n  headers:\n    X-Powered-By: korrin\n",
       "HTTP header \"X-Powered-By\" can not be configured"},
      {"http_server_config:\n  headers:\n    x-frame-options: deny\n",
       "HTTP header \"x-frame-options\" can not be configured"},
      {"http_server_config:\n  headers:\n    X-Frame-Options: DENY\n",
       "invalid value for X-Frame-Options. Expected one of: [\"deny\" \"sameorigin\"], but got: "
       "\"DENY\""},
      {"http_server_config:\n  headers:\n    X-Content-Type-Options: \"\"\n",
       "invalid value for X-Content-Type-Options. Expected one of: [\"nosniff\"], but got: \"\""},
      {"http_server_config:\n  headers:\n    Content-Security-Policy: \"a\\x01b\"\n",
       "invalid value for Content-Security-Policy: control characters"},
      {"rate_limit:\n  interval: fast\n",
       "\"interval\" in rate_limit: time: invalid duration \"fast\""},
      {"rate_limit:\n  burst: -1\n", "\"burst\" in rate_limit must be a whole number from 0"},
      {"rate_limit:\n  burst: \"5\"\n", "\"burst\" in rate_limit must be a whole number from 0"},
      {"tls_server_config:\n  cert_file: server.crt\n", "missing key_file"},
      {"tls_server_config:\n  key_file: server.key\n", "missing cert_file"},
      {"tls_server_config:\n  client_auth_type: RequireAndVerifyClientCert\n",
       "tls_server_config needs cert_file and key_file"},
      {"tls_server_config:\n  cert_file: nope.crt\n  key_file: server.key\n",
       "cannot read " + dir_ + "/nope.crt"},
      {"tls_server_config:\n  cert_file: server.crt\n  key_file: client.key\n",
       "cert_file and key_file: "},
      {"tls_server_config:\n  cert_file: not-pem.txt\n  key_file: server.key\n",
       "cert_file and key_file: "},
      {tls + "  client_auth_type: Sometimes\n", "invalid client_auth_type: Sometimes"},
      {tls + "  client_ca_file: ca.crt\n",
       "client_ca_file is set but client_auth_type does not ask for client certificates"},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n",
       "client_auth_type RequireAndVerifyClientCert needs client_ca_file"},
      {tls + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: not-pem.txt\n",
       "client_ca_file: "},
      {tls + "  min_version: TLS14\n", "unknown TLS version: TLS14"},
      {tls + "  min_version: TLS13\n  max_version: TLS12\n",
       "min_version TLS13 is above max_version TLS12"},
      {"basic_auth_users:\n  prometheus: secret\n",
       "basic_auth_users: the password of prometheus is not a bcrypt hash"},
      {"basic_auth_users:\n  prometheus: [a]\n",
       "\"prometheus\" in basic_auth_users must be a text"},
      {"basic_auth_users: yes\n", "basic_auth_users must be a mapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const platform::Result<WebConfig> web = ParseWebConfig(c.text, dir_, CheckTlsMaterial);
    EXPECT_FALSE(web);
    // With position 0 rfind can match only at the start, so the message must begin with the
    // expected text. Rows such as "yaml: " stop before the detail, which may then vary.
    EXPECT_EQ(web.error().rfind(c.error, 0), 0u) << web.error();
  }
}

TEST_F(WebConfigTest, LoadingNamesTheFileAndResolvesPathsBesideIt) {
  const platform::Result<WebConfig> none = LoadCheckedWebConfig("");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->tls);

  // The message already names the file, so it does not get the path prefix that the parser's
  // errors carry below.
  EXPECT_EQ(LoadCheckedWebConfig(dir_ + "/missing.yml").error(),
            "cannot read " + dir_ + "/missing.yml");

  // The stream is a temporary, closed and flushed at the end of this statement, so the file is
  // complete before it is loaded. Its relative names are looked up beside web.yml, not in the
  // working directory.
  std::ofstream(dir_ + "/web.yml") << "tls_server_config:\n  cert_file: server.crt\n"
                                      "  key_file: server.key\n";
  const platform::Result<WebConfig> web = LoadCheckedWebConfig(dir_ + "/web.yml");
  ASSERT_TRUE(web) << web.error();
  EXPECT_TRUE(web->tls);

  std::ofstream(dir_ + "/bad.yml") << "basic_auth_users:\n  u: plain\n";
  EXPECT_EQ(LoadCheckedWebConfig(dir_ + "/bad.yml").error(),
            dir_ + "/bad.yml: basic_auth_users: the password of u is not a bcrypt hash");
  std::ofstream(dir_ + "/mismatch.yml") << "tls_server_config:\n  cert_file: server.crt\n"
                                           "  key_file: client.key\n";
  EXPECT_EQ(LoadCheckedWebConfig(dir_ + "/mismatch.yml").error(),
            dir_ + "/mismatch.yml: cert_file and key_file: key values mismatch");
}

// The material is checked as soon as its section is read: a file with more than one problem
// names the first one in file order, whichever section holds it.
TEST_F(WebConfigTest, TheFirstProblemInFileOrderIsNamed) {
  // client.key does not belong to server.crt. Both files can be read and decoded, so the problem
  // shows only when the two are compared.
  const std::string bad_material =
      "tls_server_config:\n  cert_file: server.crt\n  key_file: client.key\n";
  const std::string bad_users = "basic_auth_users:\n  u: plain\n";
  struct Case {
    std::string text;
    std::string error;
  };
  // The first and third rows hold the same two sections in opposite order, and the answer changes
  // with them. An unknown key counts by its place too: after the bad material it goes unmentioned,
  // before it the key is what gets named.
  const std::vector<Case> cases = {
      {bad_material + bad_users, "cert_file and key_file: key values mismatch"},
      {bad_material + "extra: 1\n", "cert_file and key_file: key values mismatch"},
      {bad_users + bad_material, "basic_auth_users: the password of u is not a bcrypt hash"},
      {"extra: 1\n" + bad_material, "unknown or unsupported key \"extra\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseWebConfig(c.text, dir_, CheckTlsMaterial).error(), c.error);
  }
}

TEST_F(WebConfigTest, BasicAuthAcceptsOnlyTheRightPasswordOfThatUser) {
  BasicAuth none({});
  EXPECT_FALSE(none.Enabled());

  // Two users with different passwords make it possible to try a right password under the wrong
  // name.
  BasicAuth auth({{"prometheus", hash_}, {"other", testing_support::BcryptHash("other-pw")}});
  EXPECT_TRUE(auth.Enabled());
  struct Case {
    std::string user;
    std::string password;
    bool ok;
  };
  // Twice over: the second round answers accepted credentials from the cache, and a refused
  // attempt in between does not disturb it.
  const std::vector<Case> cases = {
      {"prometheus", "secret", true},    {"prometheus", "wrong", false},
      {"prometheus", "", false},         {"prometheus", "secret ", false},
      {"nobody", "secret", false},       {"other", "secret", false},
      {"other", "other-pw", true},       {"", "", false},
      {"prometheus", "secret", true},    {"other", "other-pw", true},
      {"prometheus", "other-pw", false},
  };
  for (int round = 0; round < 2; ++round) {
    // The refusals include the right password with a space added, so nothing may be trimmed, one
    // user's password under the other's name, and a name that is not configured. Accepted pairs
    // come up again after refusals, so the cache can already answer within the first round.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.user + ":" + c.password);
      EXPECT_EQ(auth.Check(c.user, c.password), c.ok);
    }
  }
}

// crypt(3) reads a C string: what follows a NUL byte would not be checked at all.
TEST_F(WebConfigTest, BasicAuthRefusesPasswordsWithANulByte) {
  BasicAuth auth({{"prometheus", hash_}});
  // The lengths are given because a string made from the literal alone would end at the first NUL.
  // Six letters and the NUL make 7, and eight more letters make 15.
  for (const std::string& password :
       {std::string("secret\0", 7), std::string("secret\0anything", 15), std::string("\0", 1)}) {
    EXPECT_FALSE(auth.Check("prometheus", password));
    // CheckCached can be called by itself, so it must refuse such passwords as well.
    EXPECT_FALSE(auth.CheckCached("prometheus", password));
  }
  EXPECT_TRUE(auth.Check("prometheus", "secret"));
  // Asked once more after "secret" was accepted: what the cache holds for the plain password must
  // not let the one with the NUL through.
  EXPECT_FALSE(auth.Check("prometheus", std::string("secret\0", 7)));
}

}  // namespace
}  // namespace exporter
