/*
 * Finds AWS credentials by asking five providers in turn: environment, web identity, shared
 * profile, container endpoint and instance metadata. A provider answers with a Found;
 * ResolveCredentials stops at the first one holding credentials or an error and gathers the
 * reasons of those that do not apply. Fetched answers go through ThroughCache into a process-wide
 * map under one mutex, while static keys are not cached. A role profile first resolves its source
 * credentials, perhaps through further profiles, and then signs an STS call with them. The
 * deadline bounds credential_process; the HTTP calls carry their own timeouts.
 */
#include "platform/aws/credentials.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/aws/client.h"
#include "platform/gotime/rfc3339.h"
#include "platform/http/https_client.h"
#include "platform/process/command_runner.h"
#include "platform/text/textutil.h"

namespace helpers::aws {

namespace {

using Clock = std::chrono::system_clock;
using Deadline = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;

// Temporary credentials are renewed this long before they expire.
constexpr auto kExpiryWindow = std::chrono::minutes(5);
// No trailing slash on these three hosts: the paths appended to them bring their own.
constexpr char kDefaultImdsEndpoint[] = "http://169.254.169.254";
constexpr char kDefaultImdsEndpointV6[] = "http://[fd00:ec2::254]";
constexpr char kContainerHost[] = "http://169.254.170.2";

std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What a provider found: credentials, an error that ends the search (the provider applied but
// failed), or nothing (the provider does not apply; reason says why, for the final error).
struct Found {
  // At most one member is filled. Readers test credentials first, then error; with both empty the
  // result is a skip, so the text given to Fail must not be empty.
  std::optional<Credentials> credentials;
  std::string error;
  std::string skipped;
};

Found Skip(std::string why) { return {std::nullopt, "", std::move(why)}; }
Found Fail(std::string error) { return {std::nullopt, std::move(error), ""}; }
Found Got(Credentials c) { return {std::move(c), "", ""}; }

// --- cache of temporary credentials, keyed by where they came from ---

std::mutex& CacheMutex() {
  // Guards the map that Cache() returns and must be held while that reference is used. It is not
  // recursive: Cached and Keep lock it for their map access alone, which also leaves other threads
  // free during a slow fetch.
  static std::mutex mu;
  return mu;
}

std::map<std::string, Credentials>& Cache() {
  static std::map<std::string, Credentials> cache;
  return cache;
}

bool StillGood(const Credentials& c) {
  // Credentials expiring at 12:05:00 are good at 11:59:59 and no longer at 12:00:00, because the
  // comparison is strict. Without an expiry they stay good.
  return !c.expires || Clock::now() + kExpiryWindow < *c.expires;
}

std::optional<Credentials> Cached(const std::string& key) {
  std::lock_guard<std::mutex> lock(CacheMutex());
  const auto it = Cache().find(key);
  if (it == Cache().end()) return std::nullopt;
  // Returned as a copy made under the lock, so a later erase or clear does not affect the caller.
  if (StillGood(it->second)) return it->second;
  Cache().erase(it);
  return std::nullopt;
}

// Credentials without an expiry are kept only when asked for (a credential_process answer,
// kept for the life of the process as the SDKs keep it).
void Keep(const std::string& key, const Credentials& c, bool without_expiry) {
  if (!c.expires && !without_expiry) return;
  // An answer already inside its last five minutes is not stored, as the next lookup would drop
  // it; the caller still receives it from ThroughCache.
  if (!StillGood(c)) return;
  std::lock_guard<std::mutex> lock(CacheMutex());
  Cache()[key] = c;
}

// Found through a cache: fetch runs only when no good cached credentials exist.
template <typename Fetch>
Found ThroughCache(const std::string& key, Fetch fetch, bool without_expiry = false) {
  if (auto c = Cached(key)) return Got(*c);
  // Runs without the lock: two threads that miss together may both fetch, and the later Keep
  // overwrites the earlier. Failures are not stored, so the next call tries again.
  Found f = fetch();
  if (f.credentials) Keep(key, *f.credentials, without_expiry);
  return f;
}

// --- JSON documents of the container and metadata endpoints and credential_process ---

std::string JsonText(const nlohmann::json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// {"AccessKeyId", "SecretAccessKey", token_key, "Expiration"}; the body is never quoted in
// errors because it holds the secret.
Found CredentialsFromJson(const std::string& body, const char* token_key, const char* source) {
  // The false turns off exceptions, so bad JSON comes back as a discarded value.
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail(std::string(source) + ": the answer is not a JSON object");
  }
  Credentials c;
  c.access_key_id = JsonText(doc, "AccessKeyId");
  c.secret_access_key = JsonText(doc, "SecretAccessKey");
  c.session_token = JsonText(doc, token_key);
  c.source = source;
  if (c.access_key_id.empty() || c.secret_access_key.empty()) {
    return Fail(std::string(source) + ": the answer holds no AccessKeyId or SecretAccessKey");
  }
  // A missing Expiration leaves expires empty, and Keep stores such an answer just for
  // credential_process. An unreadable one must fail, since it would otherwise pass for credentials
  // that never expire.
  const std::string expiration = JsonText(doc, "Expiration");
  if (!expiration.empty()) {
    c.expires = platform::ParseRfc3339(expiration, platform::Rfc3339Rules::kLenient);
    if (!c.expires) return Fail(std::string(source) + ": unreadable Expiration " + expiration);
  }
  return Got(std::move(c));
}

std::string TransportText(const HttpResponse& r) {
  if (!r.transport_ok) return r.error;
  return "status " + std::to_string(r.status);
}

// --- 1. environment ---

Found FromEnvironment() {
  // Id and secret fall back to their second names separately. Half a pair is a skip, not an error,
  // so the search goes on.
  std::string id = Env("AWS_ACCESS_KEY_ID");
  if (id.empty()) id = Env("AWS_ACCESS_KEY");
  std::string secret = Env("AWS_SECRET_ACCESS_KEY");
  if (secret.empty()) secret = Env("AWS_SECRET_KEY");
  if (id.empty() || secret.empty()) return Skip("environment: no AWS_ACCESS_KEY_ID");
  return Got({id, secret, Env("AWS_SESSION_TOKEN"), std::nullopt, "environment"});
}

// --- 2. web identity through STS, and role assumption ---

const Service kSts{"STS", "STS", "sts", "sts"};

std::string XmlText(const pugi::xml_node& node, const char* path) {
  // pugixml answers a missing node or path with an empty node, whose text is "", so callers need
  // no null checks.
  return node.first_element_by_path(path).text().as_string();
}

std::string SessionName(const std::string& configured) {
  if (!configured.empty()) return configured;
  // Differs from call to call, so the cache key for role assumption holds the configured name
  // instead; with this value in it no lookup would hit.
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

// One STS Query call and its Credentials. `secrets` (what the request carried) are cut from
// every error text: STS may quote what it was sent.
Found CallSts(const Config& config, HttpRequest request, const std::string& action,
              const std::string& source, const std::vector<std::string>& secrets) {
  // AssumeRole has signed its request as a POST, so the method must match. User-Agent is added
  // after signing and lies outside that signature.
  request.method = "POST";
  request.headers.emplace_back("User-Agent", UserAgent());
  request.tls.ca_file = config.ca_bundle;
  request.connect_timeout = milliseconds(5000);
  request.total_timeout = milliseconds(15000);
  const HttpResponse r = Http().Do(request);
  if (!r.transport_ok) return Fail(RedactSecrets(source + ": STS: " + r.error, secrets));
  pugi::xml_document doc;
  // Whatever the body lacks reads as empty text, so an answer that is not XML ends at the status
  // error or at the test for empty keys.
  doc.load_buffer(r.body.data(), r.body.size());
  if (r.status != 200) {
    const pugi::xml_node error = doc.first_element_by_path("ErrorResponse/Error");
    return Fail(RedactSecrets(source + ": STS " + action + ": status " + std::to_string(r.status) +
                                  ", " + XmlText(error, "Code") + ": " + XmlText(error, "Message"),
                              secrets));
  }
  const std::string path = action + "Response/" + action + "Result/Credentials";
  const pugi::xml_node creds = doc.first_element_by_path(path.c_str());
  // An Expiration that does not parse leaves expires empty here. The credentials are still
  // returned, but Keep does not store them, because neither STS caller asks for that.
  Credentials c{
      XmlText(creds, "AccessKeyId"), XmlText(creds, "SecretAccessKey"),
      XmlText(creds, "SessionToken"),
      platform::ParseRfc3339(XmlText(creds, "Expiration"), platform::Rfc3339Rules::kLenient),
      source};
  if (c.access_key_id.empty() || c.secret_access_key.empty()) {
    return Fail(source + ": STS answered without credentials");
  }
  return Got(std::move(c));
}

struct WebIdentity {
  std::string role;
  std::string token_file;
  std::string session_name;
  std::string token_file_setting;  // how the file was named, for errors
};

Found AssumeRoleWithWebIdentity(const Config& config, const WebIdentity& w) {
  // Read at each exchange, so a token file that was replaced in the meantime supplies its new
  // token at renewal.
  const auto token = ReadWhole(w.token_file);
  if (!token) return Fail("web identity: cannot read " + w.token_file_setting + " " + w.token_file);
  // A missing region matters only when no endpoint is configured either, as ResolveEndpoint then
  // returns nothing.
  if (config.region.empty() && ResolveEndpoint(kSts, config.region).empty()) {
    return Fail("web identity: an AWS region is required, but was not found");
  }
  // Not signed: the token in the body is what identifies the caller. It is trimmed because a
  // newline at the end of the file is not part of it.
  HttpRequest request;
  request.url = ResolveEndpoint(kSts, config.region);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  request.body = FormEncode({{"Action", "AssumeRoleWithWebIdentity"},
                             {"Version", "2011-06-15"},
                             {"RoleArn", w.role},
                             {"RoleSessionName", SessionName(w.session_name)},
                             {"WebIdentityToken", platform::TrimSpace(*token)}});
  // The token is a bearer credential.
  return CallSts(config, std::move(request), "AssumeRoleWithWebIdentity", "web identity",
                 {platform::TrimSpace(*token), *token});
}

Found WebIdentityThroughCache(const Config& config, const WebIdentity& w) {
  // The prefix keeps the providers apart in the shared map. The lambda may capture by reference
  // because ThroughCache runs it before returning.
  return ThroughCache("web-identity|" + w.role + "|" + w.token_file + "|" + config.region,
                      [&] { return AssumeRoleWithWebIdentity(config, w); });
}

Found FromWebIdentity(const Config& config) {
  const std::string token_file = Env("AWS_WEB_IDENTITY_TOKEN_FILE");
  const std::string role = Env("AWS_ROLE_ARN");
  if (token_file.empty() || role.empty()) return Skip("web identity: not configured");
  return WebIdentityThroughCache(
      config, {role, token_file, Env("AWS_ROLE_SESSION_NAME"), "AWS_WEB_IDENTITY_TOKEN_FILE"});
}

// STS AssumeRole, signed with the source credentials; the answer is kept until five minutes
// before it expires.
Found AssumeRole(const Config& config, const Profile& p, const Credentials& source) {
  const std::string role = p.Get("role_arn");
  const std::string what = "assume role " + role + " of profile " + p.name;
  const std::string endpoint = ResolveEndpoint(kSts, config.region);
  // Host and path go into the signature and url into the request, all from this one parse, so that
  // what is signed is what is called.
  const auto target = ParseEndpoint(endpoint);
  if (!target) return Fail(what + ": an AWS region is required, but was not found");
  std::vector<std::pair<std::string, std::string>> params = {
      {"Action", "AssumeRole"},
      {"Version", "2011-06-15"},
      {"RoleArn", role},
      {"RoleSessionName", SessionName(p.Get("role_session_name"))}};
  if (!p.Get("duration_seconds").empty()) {
    params.emplace_back("DurationSeconds", p.Get("duration_seconds"));
  }
  if (!p.Get("external_id").empty()) params.emplace_back("ExternalId", p.Get("external_id"));
  SignableRequest signable{"POST",
                           target->path,
                           "",
                           {{"Host", target->host},
                            {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
                           FormEncode(params)};
  // A custom endpoint without a region is signed for the global endpoint's.
  const std::string region = config.region.empty() ? "us-east-1" : config.region;
  // Sign must see the final headers and body. Both are moved into the request afterwards and may
  // not change, or STS would reject the signature.
  Sign(signable, source, region, kSts.signing_name, Clock::now());
  HttpRequest request;
  request.url = target->url;
  request.headers = std::move(signable.headers);
  request.body = std::move(signable.body);
  return CallSts(config, std::move(request), "AssumeRole", what,
                 {source.secret_access_key, source.session_token, source.access_key_id});
}

// --- 3. shared profile ---

// The helper is stopped with its process group at the call's bound: it cannot hold the test.
Found RunCredentialProcess(const std::string& profile, const std::string& command, Deadline until) {
  const CommandResult r = RunUntil(until, {"/bin/sh", "-c", command});
  const std::string source = "credential_process of profile " + profile;
  // Tested first, so that a stopped helper is reported as late and not by the way it ended.
  if (r.timed_out) return Fail(source + ": did not finish in time and was stopped");
  if (!r.started) return Fail(source + ": could not be started");
  if (!r.exited || r.exit_status != 0) return Fail(source + ": " + r.ErrorText());
  // The helper names its token "SessionToken", where the container and metadata answers use
  // "Token".
  return CredentialsFromJson(r.output, "SessionToken", "credential_process");
}

Found FromContainer();
Found FromInstanceMetadata();

// Where a role_arn profile's source credentials come from when it names no source_profile.
Found FromCredentialSource(const Profile& p) {
  const std::string source = p.Get("credential_source");
  Found f;
  if (source == "Environment") {
    f = FromEnvironment();
  } else if (source == "Ec2InstanceMetadata") {
    f = FromInstanceMetadata();
  } else if (source == "EcsContainer") {
    f = FromContainer();
  } else {
    return Fail("shared profile " + p.name + ": credential_source " + source +
                " is not one of Environment, Ec2InstanceMetadata, EcsContainer");
  }
  // The profile asked for this source by name, so one that does not apply is an error; a skip
  // would let the chain carry on to other credentials.
  if (!f.credentials && f.error.empty()) {
    return Fail("shared profile " + p.name + ": credential_source " + source + ": " + f.skipped);
  }
  return f;
}

// How many profiles a source_profile chain may pass through (a loop ends here too).
constexpr int kMaxSourceProfiles = 8;

// Declared ahead because RoleSource and ProfileCredentials call each other along a source_profile
// chain.
Found ProfileCredentials(const Config& config, const Profile& p, Deadline until, int depth);

// The credentials a role_arn profile assumes the role with.
Found RoleSource(const Config& config, const Profile& p, Deadline until, int depth) {
  const std::string source_name = p.Get("source_profile");
  if (source_name.empty()) {
    if (!p.Get("credential_source").empty()) return FromCredentialSource(p);
    return Fail("shared profile " + p.name +
                ": role_arn needs source_profile, credential_source or web_identity_token_file");
  }
  if (!p.Get("credential_source").empty()) {
    return Fail("shared profile " + p.name +
                ": only one of source_profile and credential_source may be set");
  }
  const std::string id = p.Get("aws_access_key_id");
  const std::string secret = p.Get("aws_secret_access_key");
  // A profile that names itself assumes the role with its own keys.
  if (source_name == p.name && !id.empty() && !secret.empty()) {
    // Handing this case to ProfileCredentials would meet the same role_arn again and run into the
    // chain limit.
    return Got({id, secret, p.Get("aws_session_token"), std::nullopt, "shared profile"});
  }
  const auto it = config.profiles.find(source_name);
  if (it == config.profiles.end()) {
    return Fail("shared profile " + p.name + ": source_profile " + source_name + " does not exist");
  }
  // The chosen profile has depth 0. Links are followed from depths 0 to 7, eight in all; a ninth,
  // tried at depth 8, fails, and so a loop ends there too.
  if (depth >= kMaxSourceProfiles) {
    return Fail("shared profile " + p.name + ": source_profile chain is circular or longer than " +
                std::to_string(kMaxSourceProfiles));
  }
  Found f = ProfileCredentials(config, it->second, until, depth + 1);
  // As with credential_source, a named source without credentials becomes an error, so RoleSource
  // does not return a skip.
  if (!f.credentials && f.error.empty()) {
    return Fail("shared profile " + p.name + ": source_profile " + source_name + ": " + f.skipped);
  }
  return f;
}

Found ProfileCredentials(const Config& config, const Profile& p, Deadline until, int depth) {
  // Looked at before the static keys: those of a role profile serve to assume the role, and then
  // just when the profile names itself as its source.
  const std::string role = p.Get("role_arn");
  if (!role.empty()) {
    if (!p.Get("mfa_serial").empty()) {
      return Fail("shared profile " + p.name + ": mfa_serial needs a code typed by a person");
    }
    // Wins over source_profile and credential_source, which are not looked at in this case.
    if (const std::string token_file = p.Get("web_identity_token_file"); !token_file.empty()) {
      return WebIdentityThroughCache(
          config, {role, token_file, p.Get("role_session_name"), "web_identity_token_file"});
    }
    // Resolved before the cache is asked, because the source's access key id is part of the cache
    // key: when temporary source credentials are replaced by ones with a new id, the role is
    // assumed again. A cached role therefore still needs a working source.
    Found source = RoleSource(config, p, until, depth);
    if (!source.credentials) return source;
    const Credentials& c = *source.credentials;
    return ThroughCache("assume|" + role + "|" + c.access_key_id + "|" + config.region + "|" +
                            p.Get("external_id") + "|" + p.Get("role_session_name"),
                        [&] { return AssumeRole(config, p, c); });
  }
  const std::string id = p.Get("aws_access_key_id");
  const std::string secret = p.Get("aws_secret_access_key");
  if (!id.empty() && !secret.empty()) {
    return Got({id, secret, p.Get("aws_session_token"), std::nullopt, "shared profile"});
  }
  const std::string process = p.Get("credential_process");
  if (!process.empty()) {
    // The closing true keeps an answer without Expiration as well, so the helper is not started
    // again for it. The command is part of the key, so a changed one runs anew.
    return ThroughCache(
        "process|" + p.name + "|" + process,
        [&] { return RunCredentialProcess(p.name, process, until); }, true);
  }
  // For the chosen profile this lets the search go on to the container endpoint; deeper in a
  // source_profile chain RoleSource turns it into an error.
  return Skip("shared profile " + p.name + ": no credentials");
}

Found FromProfile(const Config& config, Deadline until) {
  const Profile& p = config.profile;
  if (!p.found) return Skip("shared profile " + p.name + ": not found");
  return ProfileCredentials(config, p, until, 0);
}

// --- 4. container endpoint ---

std::string UrlHost(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  // The path is cut first, so that an "@" in it is not taken for user info; then user info, then
  // the port. "u@[::1]:80/x" becomes "u@[::1]:80", then "[::1]:80" and at last "::1". Brackets are
  // handled before a colon is searched for, as an IPv6 address contains colons itself.
  std::string rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (rest.starts_with("[")) return rest.substr(1, rest.find(']') - 1);
  return rest.substr(0, rest.find(':'));
}

// Plain HTTP only to the container agents' link-local addresses or this host, as the SDKs allow.
bool AllowedContainerUrl(const std::string& url) {
  if (platform::AsciiLower(url).starts_with("https://")) return true;
  if (!platform::AsciiLower(url).starts_with("http://")) return false;
  const std::string host = platform::AsciiLower(UrlHost(url));
  return host == "localhost" || host.starts_with("127.") || host == "::1" ||
         host == "169.254.170.2" || host == "169.254.170.23" || host == "fd00:ec2::23";
}

Found FetchContainerCredentials(const std::string& url) {
  HttpRequest request;
  request.url = url;
  std::string auth = Env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  const std::string auth_file = Env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
  // The file wins over the variable, even when it is empty and no header is sent. It is read at
  // each fetch, so a replaced token is picked up.
  if (!auth_file.empty()) {
    const auto text = ReadWhole(auth_file);
    if (!text) return Fail("container credentials: cannot read the authorization token file");
    auth = platform::TrimSpace(*text);
  }
  if (!auth.empty()) request.headers.emplace_back("Authorization", auth);
  request.connect_timeout = milliseconds(2000);
  request.total_timeout = milliseconds(5000);
  const HttpResponse r = Http().Do(request);
  if (!r.transport_ok || r.status != 200) {
    return Fail("container credentials: " + TransportText(r));
  }
  return CredentialsFromJson(r.body, "Token", "container credentials");
}

Found FromContainer() {
  const std::string relative = Env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  std::string url;
  if (!relative.empty()) {
    // Joined as it stands, so the variable must begin with a slash. The full URI is not consulted
    // when this one is set.
    url = kContainerHost + relative;
  } else {
    url = Env("AWS_CONTAINER_CREDENTIALS_FULL_URI");
    if (url.empty()) return Skip("container credentials: not configured");
    // The variable is set, so a refused address ends the search and does not fall through to
    // instance metadata.
    if (!AllowedContainerUrl(url)) {
      return Fail(
          "container credentials: AWS_CONTAINER_CREDENTIALS_FULL_URI must use https, or "
          "http to a loopback or container-agent address");
    }
  }
  return ThroughCache("container|" + url, [&] { return FetchContainerCredentials(url); });
}

// --- 5. instance metadata ---

HttpResponse Metadata(const std::string& method, const std::string& url, const HeaderList& h) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = h;
  // Short limits, since outside EC2 there is often nothing to answer. A fetch makes up to three
  // such requests, so about 6 seconds at worst.
  request.connect_timeout = milliseconds(1000);
  request.total_timeout = milliseconds(2000);
  return Http().Do(request);
}

Found FetchInstanceCredentials(const std::string& endpoint) {
  // IMDSv2 session token; without one the SDKs go on with IMDSv1 unless that is switched off
  // or the service refused the token request as malformed (400).
  HeaderList auth;
  const HttpResponse token = Metadata("PUT", endpoint + "/latest/api/token",
                                      {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}});
  // A 403 or a timeout, for example, leaves auth empty, and the GETs below then go out as IMDSv1
  // unless that is disabled. A 200 with an empty body counts as no token.
  if (token.transport_ok && token.status == 200 && !token.body.empty()) {
    auth.emplace_back("X-aws-ec2-metadata-token", platform::TrimSpace(token.body));
  } else if (token.transport_ok && token.status == 400) {
    return Fail("instance metadata: token request refused (status 400)");
  } else if (platform::AsciiLower(Env("AWS_EC2_METADATA_V1_DISABLED")) == "true") {
    return Fail("instance metadata: no IMDSv2 token (" + TransportText(token) +
                ") and IMDSv1 is disabled");
  }
  const std::string base = endpoint + "/latest/meta-data/iam/security-credentials/";
  const HttpResponse roles = Metadata("GET", base, auth);
  if (!roles.transport_ok) return Fail("no EC2 IMDS role found, " + roles.error);
  if (roles.status != 200) return Fail("no EC2 IMDS role found, " + TransportText(roles));
  // The first line of the listing is taken. With no newline find returns npos, and the whole body
  // is used.
  const std::string role = platform::TrimSpace(roles.body.substr(0, roles.body.find('\n')));
  if (role.empty()) return Fail("no EC2 IMDS role found");
  const HttpResponse creds = Metadata("GET", base + role, auth);
  if (!creds.transport_ok || creds.status != 200) {
    return Fail("instance metadata: credentials of role " + role + ": " + TransportText(creds));
  }
  // The service can answer 200 with a Code that reports a failure. It is checked first, since
  // CredentialsFromJson would just report missing keys; a body that is not an object is left for
  // that function to reject.
  const nlohmann::json doc = nlohmann::json::parse(creds.body, nullptr, false);
  if (doc.is_object()) {
    const std::string code = JsonText(doc, "Code");
    if (!code.empty() && code != "Success") {
      return Fail("instance metadata: credentials of role " + role + ": Code " + code);
    }
  }
  return CredentialsFromJson(creds.body, "Token", "instance metadata");
}

Found FromInstanceMetadata() {
  if (platform::AsciiLower(Env("AWS_EC2_METADATA_DISABLED")) == "true") {
    return Skip("instance metadata: disabled by AWS_EC2_METADATA_DISABLED");
  }
  std::string endpoint = Env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (endpoint.empty()) {
    endpoint = platform::AsciiLower(Env("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE")) == "ipv6"
                   ? kDefaultImdsEndpointV6
                   : kDefaultImdsEndpoint;
  }
  while (endpoint.ends_with("/")) endpoint.pop_back();
  // Trailing slashes are gone by now, so the paths join without a double slash and both spellings
  // of an endpoint share one cache entry.
  return ThroughCache("imds|" + endpoint, [&] { return FetchInstanceCredentials(endpoint); });
}

}  // namespace

platform::Result<Credentials> ResolveCredentials(const Config& config) {
  // Uses steady_clock, so a change of the wall clock does not move the bound; expiries are
  // calendar times and are compared with system_clock.
  return ResolveCredentials(config, std::chrono::steady_clock::now() + kDefaultBound);
}

platform::Result<Credentials> ResolveCredentials(const Config& config, Deadline until) {
  std::vector<std::string> skipped;
  // The list order is the search order. The unary plus turns the lambdas into plain function
  // pointers, giving the list the single element type it needs.
  const auto providers = {
      +[](const Config&, Deadline) { return FromEnvironment(); },
      +[](const Config& c, Deadline) { return FromWebIdentity(c); },
      +[](const Config& c, Deadline d) { return FromProfile(c, d); },
      +[](const Config&, Deadline) { return FromContainer(); },
      +[](const Config&, Deadline) { return FromInstanceMetadata(); },
  };
  for (const auto& provider : providers) {
    Found f = provider(config, until);
    if (f.credentials) return std::move(*f.credentials);
    if (!f.error.empty()) return platform::Error{f.error};
    skipped.push_back(f.skipped);
  }
  // Reached when no provider applied. Instance metadata skips just when AWS_EC2_METADATA_DISABLED
  // is true and otherwise succeeds or fails, so without that setting a failed search ends above
  // with that provider's error.
  std::string reasons;
  for (const auto& s : skipped) reasons += (reasons.empty() ? "" : "; ") + s;
  return platform::Error{"no AWS credentials found (" + reasons + ")"};
}

void ClearCredentialCache() {
  std::lock_guard<std::mutex> lock(CacheMutex());
  // Credentials already handed out are copies and stay usable; the next lookup fetches again.
  Cache().clear();
}

}  // namespace helpers::aws
