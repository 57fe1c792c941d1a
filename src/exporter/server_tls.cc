#include "exporter/server_tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <sstream>
#include <tuple>
#include <vector>

#include "platform/crypto/sha256.h"
#include "platform/log/log.h"
#include "platform/net/openssl_owned.h"

namespace exporter {
namespace {

constexpr char kCertAndKey[] = "cert_file and key_file: ";
constexpr char kClientCa[] = "client_ca_file: ";
// Sessions are resumed only by the context that made them; OpenSSL refuses to resume a session
// of a server that asks for client certificates unless the context is named.
constexpr char kSessionContext[] = "korrin-exporter";

using Bio = metrics::ssl::Owned<BIO>;
using X509Ptr = metrics::ssl::Owned<X509>;
using Pkey = metrics::ssl::Owned<EVP_PKEY>;
using Ctx = metrics::ssl::Owned<SSL_CTX>;

// Keys are read without a passphrase: an encrypted key is an error, never a prompt on the
// terminal (OpenSSL's default when no callback is given).
int NoPassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*u*/) { return 0; }

// Client certificates are taken whatever their issuer: OpenSSL still checks that the client
// holds the key, but the chain's verdict is ignored.
int AcceptAnyChain(int /*preverify_ok*/, X509_STORE_CTX* /*store*/) { return 1; }

// OpenSSL's reason for the oldest queued error, the root cause (e.g. "key values mismatch"),
// and an empty queue after it. Reasons never quote the data read, so no key material leaks.
std::string Reason() {
  const unsigned long e = ERR_peek_error();
  const char* reason = e == 0 ? nullptr : ERR_reason_error_string(e);
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown error";
}

// True when the last failed PEM read found no further PEM block: the end of the text rather
// than a damaged certificate.
bool EndOfPem() {
  const unsigned long e = ERR_peek_last_error();
  return ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
}

Bio MemoryBio(const std::string& text) {
  if (text.size() > INT_MAX) return nullptr;
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The first certificate is the server's; those after it are sent as its chain.
platform::Result<void> UseCertificates(SSL_CTX* ctx, const std::string& pem) {
  const Bio bio = MemoryBio(pem);
  if (!bio) return platform::Error{kCertAndKey + Reason()};
  const X509Ptr leaf(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!leaf) return platform::Error{kCertAndKey + ("cannot read the certificate: " + Reason())};
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return platform::Error{kCertAndKey + Reason()};
  }
  for (;;) {
    X509Ptr extra(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
    if (!extra) break;
    // The context takes the certificate over only when adding it succeeds.
    if (SSL_CTX_ctrl(ctx, SSL_CTRL_EXTRA_CHAIN_CERT, 0, extra.get()) != 1) {
      return platform::Error{kCertAndKey + Reason()};
    }
    static_cast<void>(extra.release());
  }
  if (!EndOfPem()) {
    return platform::Error{kCertAndKey + ("cannot read a chain certificate: " + Reason())};
  }
  ERR_clear_error();
  return {};
}

platform::Result<void> UseKey(SSL_CTX* ctx, const std::string& pem) {
  const Bio bio = MemoryBio(pem);
  const Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr)
                     : nullptr);
  if (!key) return platform::Error{kCertAndKey + ("cannot read the private key: " + Reason())};
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return platform::Error{kCertAndKey + Reason()};
  }
  return {};
}

// Every certificate in pem becomes a trust anchor for client certificates and a CA name offered
// to clients choosing one.
platform::Result<void> UseClientCas(SSL_CTX* ctx, const std::string& pem) {
  if (pem.empty()) return {};
  const Bio bio = MemoryBio(pem);
  if (!bio) return platform::Error{kClientCa + Reason()};
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int count = 0;
  for (;;) {
    const X509Ptr ca(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
    if (!ca) break;
    if (X509_STORE_add_cert(store, ca.get()) != 1 || SSL_CTX_add_client_CA(ctx, ca.get()) != 1) {
      return platform::Error{kClientCa + Reason()};
    }
    ++count;
  }
  if (!EndOfPem()) return platform::Error{kClientCa + Reason()};
  ERR_clear_error();
  if (count == 0) return platform::Error{std::string(kClientCa) + "no certificate found"};
  return {};
}

// The client_allowed_sans of a context, freed with it: sessions still in their handshake keep
// the context, and so the list, after the material is replaced.
int SansIndex() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
         void* /*argp*/) { delete static_cast<std::vector<std::string>*>(ptr); });
  return index;
}

// An IP address as Go's net.IP.String writes it: IPv4 (also IPv4-mapped IPv6) dotted.
std::string IpText(const ASN1_OCTET_STRING* ip) {
  const unsigned char* b = ASN1_STRING_get0_data(ip);
  const int n = ASN1_STRING_length(ip);
  char text[INET6_ADDRSTRLEN] = {};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (n == 16 && std::equal(kMapped, kMapped + 12, b)) {
    inet_ntop(AF_INET, b + 12, text, sizeof text);
  } else if (n == 4 || n == 16) {
    inet_ntop(n == 4 ? AF_INET : AF_INET6, b, text, sizeof text);
  }
  return text;
}

// The certificate's DNS, e-mail, IP and URI alternative names, as Go's x509 reads them.
std::vector<std::string> AltNames(X509* cert) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_IPADD) {
      out.push_back(IpText(name->d.iPAddress));
    } else if (name->type == GEN_DNS || name->type == GEN_EMAIL || name->type == GEN_URI) {
      const ASN1_IA5STRING* text = name->d.ia5;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                       static_cast<size_t>(ASN1_STRING_length(text)));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// With client_allowed_sans, the client's own certificate (depth 0) must name one of them
// exactly; the chain is judged as the policy says.
int CheckAllowedSans(int chain_ok, X509_STORE_CTX* store, bool verify_chain) {
  if (verify_chain && chain_ok == 0) return 0;
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* allowed = ssl == nullptr
                            ? nullptr
                            : static_cast<const std::vector<std::string>*>(
                                  SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SansIndex()));
  if (allowed == nullptr) return 0;
  for (const std::string& name : AltNames(X509_STORE_CTX_get_current_cert(store))) {
    if (std::find(allowed->begin(), allowed->end(), name) != allowed->end()) return 1;
  }
  return 0;
}

int AnyChainWithAllowedSans(int ok, X509_STORE_CTX* store) {
  return CheckAllowedSans(ok, store, false);
}
int VerifiedChainWithAllowedSans(int ok, X509_STORE_CTX* store) {
  return CheckAllowedSans(ok, store, true);
}

// The web configuration's client_auth_type as Go's crypto/tls applies it.
void SetClientAuth(SSL_CTX* ctx, ClientAuth auth, bool sans) {
  constexpr int kRequire = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  switch (auth) {
    case ClientAuth::kNoClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      return;
    case ClientAuth::kRequestClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, AcceptAnyChain);
      return;
    case ClientAuth::kRequireAnyClientCert:
      SSL_CTX_set_verify(ctx, kRequire, sans ? AnyChainWithAllowedSans : AcceptAnyChain);
      return;
    case ClientAuth::kVerifyClientCertIfGiven:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      return;
    case ClientAuth::kRequireAndVerifyClientCert:
      SSL_CTX_set_verify(ctx, kRequire, sans ? VerifiedChainWithAllowedSans : nullptr);
      return;
  }
}

// The TLS 1.2 suites and their order, and the curves; TLS 1.3 suites stay OpenSSL's, as Go
// keeps its own.
platform::Result<void> SetSuitesAndCurves(SSL_CTX* ctx, const WebConfig& web) {
  if (!web.cipher_list.empty() && SSL_CTX_set_cipher_list(ctx, web.cipher_list.c_str()) != 1) {
    return platform::Error{"cipher_suites: " + Reason()};
  }
  if (!web.curves.empty() && SSL_CTX_set1_groups_list(ctx, web.curves.c_str()) != 1) {
    return platform::Error{"curve_preferences: " + Reason()};
  }
  if (web.prefer_server_cipher_suites) SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  return {};
}

platform::Result<void> SetVersions(SSL_CTX* ctx, const WebConfig& web) {
  // With no TLS 1.2 suite left, only TLS 1.3 can be agreed on.
  const int min = web.no_tls12_suites ? std::max(web.min_version, TLS1_3_VERSION) : web.min_version;
  if (min > web.max_version) return platform::Error{"cipher_suites: no suite for max_version"};
  if (SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, min, nullptr) != 1 ||
      SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MAX_PROTO_VERSION, web.max_version, nullptr) != 1) {
    // OpenSSL queues no reason for a version it does not know.
    ERR_clear_error();
    return platform::Error{"TLS versions: not supported by this OpenSSL"};
  }
  // OpenSSL's default security level refuses TLS 1.0 and 1.1 (and their SHA-1 signatures); a
  // file that allows them means them, as it would with Go.
  if (web.min_version < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);
  return {};
}

}  // namespace

platform::Result<std::unique_ptr<ServerTls>> ServerTls::Make(const WebConfig& web) {
  ERR_clear_error();
  Ctx ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return platform::Error{"cannot make a TLS context: " + Reason()};
  platform::Result<void> step = UseCertificates(ctx.get(), web.cert_pem);
  if (step) step = UseKey(ctx.get(), web.key_pem);
  if (step) step = UseClientCas(ctx.get(), web.client_ca_pem);
  if (step) step = SetVersions(ctx.get(), web);
  if (step) step = SetSuitesAndCurves(ctx.get(), web);
  if (!step) return platform::Error{step.error()};
  const bool sans = !web.client_allowed_sans.empty();
  if (sans && SSL_CTX_set_ex_data(ctx.get(), SansIndex(),
                                  new std::vector<std::string>(web.client_allowed_sans)) != 1) {
    return platform::Error{"client_allowed_sans: " + Reason()};
  }
  SetClientAuth(ctx.get(), web.client_auth, sans);
  if (SSL_CTX_set_session_id_context(ctx.get(),
                                     reinterpret_cast<const unsigned char*>(kSessionContext),
                                     sizeof kSessionContext - 1) != 1) {
    return platform::Error{"cannot name the TLS session context: " + Reason()};
  }
  // The chain sent is the one in cert_file: OpenSSL would otherwise complete it from the store
  // of client CAs. Idle keep-alive connections (a scraper's, between scrapes) give their buffers
  // back.
  SSL_CTX_ctrl(ctx.get(), SSL_CTRL_MODE, SSL_MODE_NO_AUTO_CHAIN | SSL_MODE_RELEASE_BUFFERS,
               nullptr);
  return std::unique_ptr<ServerTls>(new ServerTls(ctx.release(), web));
}

ServerTls::~ServerTls() { SSL_CTX_free(ctx_); }

ssl_st* ServerTls::NewSession() {
  std::lock_guard<std::mutex> lock(mu_);
  FollowFiles();
  SSL* session = SSL_new(ctx_);
  if (session != nullptr) SSL_set_accept_state(session);
  return session;
}

bool ServerTls::Serves(const WebConfig& web) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto settings = [](const WebConfig& w) {
    return std::tie(w.cert_pem, w.key_pem, w.client_ca_pem, w.cert_file, w.key_file,
                    w.client_ca_file, w.client_auth, w.client_allowed_sans, w.cipher_list,
                    w.no_tls12_suites, w.curves, w.prefer_server_cipher_suites, w.min_version,
                    w.max_version);
  };
  return settings(web) == settings(web_);
}

// Renewed certificates are written beside the old ones and renamed over them, the key and
// certificate one after the other: a pair caught half-way does not match, keeps the current
// material, and is taken once the second file has followed.
void ServerTls::FollowFiles() {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_look_ < std::chrono::seconds(1)) return;
  last_look_ = now;
  WebConfig next = web_;
  std::vector<std::string> changed;
  for (const auto& [path, pem] :
       {std::pair{&web_.cert_file, &next.cert_pem}, std::pair{&web_.key_file, &next.key_pem},
        std::pair{&web_.client_ca_file, &next.client_ca_pem}}) {
    if (path->empty()) continue;
    std::ifstream in(*path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) continue;  // gone for a moment: keep what serves
    if (text.str() != *pem) changed.push_back(*path);
    *pem = text.str();
  }
  if (changed.empty()) return;
  const helpers::Sha256Digest digest =
      helpers::Sha256(next.cert_pem + '\0' + next.key_pem + '\0' + next.client_ca_pem);
  const std::string seen(digest.begin(), digest.end());
  platform::Result<std::unique_ptr<ServerTls>> made = Make(next);
  if (!made) {
    if (seen == refused_) return;
    refused_ = seen;
    std::string files;
    for (const std::string& f : changed) files += (files.empty() ? "" : ", ") + f;
    helpers::Logobj().Error("Unable to load the renewed TLS material; serving the current one",
                            {{"file", files}, {"err", made.error()}});
    return;
  }
  std::swap(ctx_, (*made)->ctx_);
  web_ = std::move(next);
  refused_.clear();
}

platform::Result<void> CheckTlsMaterial(const WebConfig& web) {
  const platform::Result<std::unique_ptr<ServerTls>> tls = ServerTls::Make(web);
  if (!tls) return platform::Error{tls.error()};
  return {};
}

platform::Result<WebConfig> LoadCheckedWebConfig(const std::string& path) {
  return LoadWebConfig(path, CheckTlsMaterial);
}

}  // namespace exporter
