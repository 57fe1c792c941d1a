/*
 * Lists pods from a Kubernetes API server page by page and decides which credentials go with each
 * request. NewKubeClient normalizes and checks the settings; ListPods then loops: Authenticate
 * fills a fresh request, Http() sends it, and DecodePage turns the body into pods and the token of
 * the next page. With a plugin configured, Authenticate asks ExecCredential, which hands out the
 * cached credential or has RunPlugin start the plugin and parse its output. The cached credential
 * and the last file token outlive a listing and are shared between threads under mu_. JSON
 * exceptions are caught here and become error values.
 */
#include "platform/kube/kube_client.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "platform/gotime/rfc3339.h"
#include "platform/process/command_runner.h"
#include "platform/text/textutil.h"

namespace helpers {

namespace {

using Json = nlohmann::json;
using platform::Error;
using platform::Result;

// A text field of a JSON object: empty when absent or null, an exception when of another type.
std::string Field(const Json& object, const char* key) {
  // Anything but an object counts as a missing field, so an item with "metadata": null gives a pod
  // with empty texts instead of failing the page.
  if (!object.is_object()) return "";
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  // get throws on a number or a list, so callers need a handler for Json::exception: one pod with
  // "name": 7 makes DecodePage refuse the whole page.
  return it->get<std::string>();
}

// An absent or null map reads as empty. A value that is not text, such as a label of 1 instead of
// "1", throws, as in Field.
std::map<std::string, std::string> TextMap(const Json& object, const char* key) {
  std::map<std::string, std::string> out;
  if (!object.is_object()) return out;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return out;
  for (const auto& [name, value] : it->items()) out[name] = value.get<std::string>();
  return out;
}

Pod DecodePod(const Json& item) {
  Pod pod;
  const Json metadata = item.is_object() ? item.value("metadata", Json::object()) : Json::object();
  pod.name = Field(metadata, "name");
  pod.name_space = Field(metadata, "namespace");
  pod.labels = TextMap(metadata, "labels");
  pod.annotations = TextMap(metadata, "annotations");
  // find on a metadata that is no object gives end(), so the pod is left without owners.
  if (const auto owners = metadata.find("ownerReferences");
      owners != metadata.end() && owners->is_array()) {
    for (const Json& owner : *owners) {
      pod.owners.push_back({Field(owner, "kind"), Field(owner, "name")});
    }
  }
  if (item.is_object()) pod.phase = Field(item.value("status", Json::object()), "phase");
  return pod;
}

// What the Go client says for an error status without a Status body.
std::string GenericStatusText(long status, const std::string& body) {  // NOLINT(google-runtime-int)
  // Cut to 256 bytes before trimming, so a long error page from a proxy cannot flood the message.
  const std::string server_message = platform::TrimSpace(body.substr(0, 256));
  switch (status) {
    case 401:
      return "the server has asked for the client to provide credentials";
    case 403:
      return server_message.empty() ? "forbidden" : server_message;
    case 404:
      return "the server could not find the requested resource";
    case 409:
      return "the server reported a conflict";
    case 429:
      return "the server has received too many requests and has asked us to try again later";
    case 500:
      return "an error on the server (\"" + server_message +
             "\") has prevented the request from succeeding";
    case 503:
      return "the server is currently unable to handle the request";
    case 504:
      return "the server was unable to return a response in the time allotted, but may still be "
             "processing the request";
    default:
      return "the server responded with the status code " + std::to_string(status) +
             " but did not return more information";
  }
}

// The API's own Status message when the body is one (as a 401 or 403 answer carries).
std::string StatusErrorText(const HttpResponse& response) {
  // A body that is no JSON throws, as does a "kind" that is not text; both end in the generic
  // text. Valid JSON of another kind simply falls out of the if.
  try {
    const Json status = Json::parse(response.body);
    if (Field(status, "kind") == "Status" && !Field(status, "message").empty()) {
      return Field(status, "message");
    }
  } catch (const Json::exception&) {
    // not a Status: fall through to the generic text
  }
  return GenericStatusText(response.status, response.body) + " (get pods)";
}

struct PodPage {
  std::vector<Pod> pods;
  std::string continue_token;  // empty on the last page
};

// An object without an items array gives a page with no pods, not an error. A body that is no
// object, such as [], makes list.value throw and is refused.
Result<PodPage> DecodePage(const std::string& body) {
  PodPage page;
  try {
    const Json list = Json::parse(body);
    if (const auto items = list.find("items"); items != list.end() && items->is_array()) {
      for (const Json& item : *items) page.pods.push_back(DecodePod(item));
    }
    // A missing metadata or "continue" gives the empty token, which ends the loop in ListPods.
    page.continue_token = Field(list.value("metadata", Json::object()), "continue");
  } catch (const Json::exception& e) {
    // Only the sort of failure is named, because the parser's own text can quote the body, and
    // ListPods passes this error on without Redact.
    return Error{"decoding pod list: " +
                 std::string(dynamic_cast<const Json::parse_error*>(&e) != nullptr
                                 ? "invalid JSON"
                                 : "unexpected field types")};
  }
  return page;
}

}  // namespace

// Works on bytes, so a UTF-8 character becomes one escape per byte. For '/', 0x2F, the high half
// gives '2' and the low half 'F': "%2F", which keeps a name from adding a path segment.
std::string UrlEscape(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // isalnum is undefined for negative values, which a plain char above 0x7F may have; the shifts
    // below need the unsigned value too.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// Stores the settings unchecked; NewKubeClient is where they are normalized and refused.
KubeClient::KubeClient(KubeSettings settings, KubeTimeouts timeouts)
    : settings_(std::move(settings)), timeouts_(timeouts) {}

Result<std::unique_ptr<KubeClient>> NewKubeClient(KubeSettings settings, KubeTimeouts timeouts) {
  std::string& server = settings.server;
  if (server.find("://") == std::string::npos) server = "https://" + server;
  while (!server.empty() && server.back() == '/') server.pop_back();
  const bool http = server.rfind("http://", 0) == 0;
  const bool https = server.rfind("https://", 0) == 0;
  const size_t host_start = server.find("://") + 3;
  if ((!http && !https) || host_start >= server.size() || server[host_start] == '/') {
    return Error{"host must be a URL or a host:port pair: \"" + server + "\""};
  }
  // A CA that is then not used would be a silent downgrade: the Go client refuses the pair.
  if (settings.tls.insecure_skip_verify &&
      (!settings.tls.ca_data.empty() || !settings.tls.ca_file.empty())) {
    return Error{"specifying a root certificates file with the insecure flag is not allowed"};
  }
  if (!settings.username.empty() && !settings.token.empty()) {
    return Error{"username/password or bearer token may be set, but not both"};
  }
  if (settings.exec) {
    // RunPlugin joins each pair as name=value. A name "A=B" with value "c" would give "A=B=c",
    // which the plugin would read as A set to "B=c".
    for (const auto& [name, value] : settings.exec->env) {
      if (name.empty() || name.find('=') != std::string::npos) {
        return Error{"exec plugin: invalid environment variable name \"" + name + "\""};
      }
    }
  }
  return std::make_unique<KubeClient>(std::move(settings), timeouts);
}

// Takes mu_, which is not recursive: calling this from code that holds the lock, such as RunPlugin
// under ExecCredential, would deadlock. Secrets that are not set are empty, and RedactSecrets
// passes over those.
std::string KubeClient::Redact(std::string text) const {
  std::vector<std::string> secrets = {settings_.token, settings_.password, settings_.tls.key_data};
  {
    // Called with mu_ free; the cached credential is read under it.
    std::lock_guard<std::mutex> lock(mu_);
    secrets.push_back(file_token_);
    if (cached_) {
      secrets.push_back(cached_->token);
      secrets.push_back(cached_->key_data);
    }
  }
  return RedactSecrets(std::move(text), secrets);
}

// Builds the JSON handed to the plugin in KUBERNETES_EXEC_INFO. Requires settings_.exec to be set.
// The ordered type keeps the keys in the order they are added here.
std::string KubeClient::ExecInfo() const {
  nlohmann::ordered_json info = {
      {"kind", "ExecCredential"},
      {"apiVersion", settings_.exec->api_version},
      {"spec", {{"interactive", false}}},
  };
  if (settings_.exec->provide_cluster_info) {
    nlohmann::ordered_json cluster = {{"server", settings_.server}};
    if (!settings_.tls.server_name.empty()) cluster["tls-server-name"] = settings_.tls.server_name;
    if (settings_.tls.insecure_skip_verify) cluster["insecure-skip-tls-verify"] = true;
    // Inline data wins over the file, as in TlsSettings. A file that cannot be read leaves the
    // authority out instead of failing the run.
    std::string ca = settings_.tls.ca_data;
    if (ca.empty() && !settings_.tls.ca_file.empty()) {
      ca = ReadWholeFile(settings_.tls.ca_file).value_or("");
    }
    if (!ca.empty()) cluster["certificate-authority-data"] = EncodeBase64(ca);
    if (!settings_.proxy.empty()) cluster["proxy-url"] = settings_.proxy;
    // Replaces the whole spec set above, so "interactive" has to be given again.
    info["spec"] = {{"cluster", cluster}, {"interactive", false}};
  }
  // The kubeconfig's texts may hold invalid UTF-8: replaced by U+FFFD, as Go's encoder does,
  // instead of an exception that would end the process.
  return info.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Runs the plugin through the command runner. Its environment (the kubeconfig's `env`, often
// secrets, and the cluster info) goes to the spawn, never onto the command line; the plugin is
// stopped with its process group at `until`.
Result<KubeClient::Credential> KubeClient::RunPlugin(Deadline until) {
  // Runs with mu_ held by ExecCredential, so nothing called from here may take the lock. Requires
  // settings_.exec to be set.
  const KubeExecConfig& exec = *settings_.exec;
  if (exec.interactive_mode == "Always") {
    return Error{"exec plugin cannot support interactive mode"};
  }
  std::vector<std::string> argv = {exec.command};
  argv.insert(argv.end(), exec.args.begin(), exec.args.end());
  std::vector<std::string> environment = {"KUBERNETES_EXEC_INFO=" + ExecInfo()};
  for (const auto& [name, value] : exec.env) environment.push_back(name + "=" + value);

  const CommandResult result = RunUntil(until, argv, environment);
  // Checked first, so that a plugin stopped at the deadline is reported as late and not as failed
  // with code -1.
  if (result.timed_out) {
    return Error{"exec: executable " + exec.command + " did not finish in time and was stopped"};
  }
  // 127 is the shell's status for a command it could not find, so a wrapper script missing its
  // program also gets the install hint.
  if (!result.started || (result.exited && result.exit_status == 127)) {
    std::string text = "exec: executable " + exec.command + " not found";
    if (!exec.install_hint.empty()) text += "\n\n" + exec.install_hint;
    return Error{text};
  }
  if (!result.exited || result.exit_status != 0) {
    // A plugin that did not exit by itself, for instance one ended by a signal, has no exit status
    // and is shown as -1.
    return Error{"exec: executable " + exec.command + " failed with exit code " +
                 std::to_string(result.exited ? result.exit_status : -1)};
  }
  Json credential;
  try {
    credential = Json::parse(result.output);
  } catch (const Json::parse_error& e) {
    // Only the position: the output may hold a token.
    return Error{"decoding stdout: invalid JSON at byte " + std::to_string(e.byte)};
  } catch (const Json::out_of_range&) {
    // A number beyond a double's range (1e999): the parser gives up on the whole document.
    return Error{"decoding stdout: invalid JSON (a number out of range)"};
  }
  // Field throws when a value has the wrong type. Output that is valid JSON but no object does not
  // throw: its version reads as empty and is compared like any other.
  try {
    const std::string api_version = Field(credential, "apiVersion");
    if (api_version != exec.api_version) {
      return Error{"exec plugin is configured to use API version " + exec.api_version +
                   ", plugin returned version " + api_version};
    }
    const auto status = credential.find("status");
    if (status == credential.end() || !status->is_object()) {
      return Error{"exec plugin didn't return a status field"};
    }
    Credential c;
    c.token = Field(*status, "token");
    c.cert_data = Field(*status, "clientCertificateData");
    c.key_data = Field(*status, "clientKeyData");
    if (c.token.empty() && c.cert_data.empty() && c.key_data.empty()) {
      return Error{"exec plugin didn't return a token or cert/key pair"};
    }
    // True when exactly one of the two is missing; both missing is fine here, since the check
    // above then made sure of a token.
    if (c.cert_data.empty() != c.key_data.empty()) {
      return Error{"exec plugin returned only certificate or key, not both"};
    }
    // Without a timestamp c.expiry stays unset, which ExecCredential takes as valid until dropped.
    // One that cannot be parsed is an error, so that it is not mistaken for a credential without
    // end.
    const std::string expiry = Field(*status, "expirationTimestamp");
    if (!expiry.empty()) {
      c.expiry = platform::ParseRfc3339(expiry);
      if (!c.expiry) {
        return Error{"decoding stdout: invalid expirationTimestamp \"" + expiry + "\""};
      }
    }
    return c;
  } catch (const Json::exception&) {
    return Error{"decoding stdout: unexpected field types in ExecCredential"};
  }
}

// The cached credential while it has not expired, else a fresh one from the plugin.
Result<KubeClient::Credential> KubeClient::ExecCredential(Deadline until) {
  // Held while the plugin runs: threads that need a credential at the same time wait and then find
  // the fresh one in the cache, instead of each starting a plugin.
  std::lock_guard<std::mutex> lock(mu_);
  // Expiry is calendar time, hence system_clock, while the deadlines use steady_clock, which clock
  // changes do not move.
  if (cached_ && (!cached_->expiry || std::chrono::system_clock::now() < *cached_->expiry)) {
    return *cached_;
  }
  // Dropped before the run, so a failing plugin leaves no expired credential behind and the next
  // call tries again.
  cached_.reset();
  Result<Credential> fresh = RunPlugin(until);
  if (fresh) cached_ = *fresh;
  return fresh;
}

// Sources are tried in order, each only while no bearer token is set: plugin, token file, fixed
// token, then username and password. A plugin that returns only a certificate therefore still lets
// a token file add a bearer token.
Result<void> KubeClient::Authenticate(HttpRequest& request, Deadline listing_deadline) {
  if (settings_.exec) {
    // The earlier bound wins. With the default time-outs, a page begun 100 s into the listing
    // leaves its plugin 20 s, not 30.
    const Deadline until =
        std::min(listing_deadline, std::chrono::steady_clock::now() + timeouts_.plugin);
    const Result<Credential> fetched = ExecCredential(until);
    if (!fetched) return Error{fetched.error()};
    const Credential& credential = *fetched;
    if (!credential.token.empty()) request.bearer_token = credential.token;
    if (!credential.cert_data.empty()) {
      // The plugin's pair replaces the configured one as a whole, so a certificate from one source
      // never meets a key from the other.
      request.tls.cert_file.clear();
      request.tls.key_file.clear();
      request.tls.cert_data = credential.cert_data;
      request.tls.key_data = credential.key_data;
    }
  }
  if (request.bearer_token.empty() && !settings_.token_file.empty()) {
    // A rotated token is picked up; a file that cannot be read keeps the last good token.
    const Result<std::string> token = ReadWholeFile(settings_.token_file);
    // Taken after the file is read, so slow storage does not hold up other threads. If no read has
    // succeeded yet, file_token_ is empty and the fixed token below gets its turn.
    std::lock_guard<std::mutex> lock(mu_);
    if (token && !platform::TrimSpace(*token).empty()) file_token_ = platform::TrimSpace(*token);
    request.bearer_token = file_token_;
  }
  if (request.bearer_token.empty()) request.bearer_token = platform::TrimSpace(settings_.token);
  if (request.bearer_token.empty() && !settings_.username.empty()) {
    request.username = settings_.username;
    request.password = settings_.password;
  }
  return {};
}

// All or nothing: an error on a later page discards the pods already gathered.
Result<std::vector<Pod>> KubeClient::ListPods(const std::string& name_space) {
  std::vector<Pod> pods;
  const std::string base =
      settings_.server + (name_space.empty()
                              ? "/api/v1/pods"
                              : "/api/v1/namespaces/" + UrlEscape(name_space) + "/pods");
  std::string continue_token;
  std::set<std::string> seen_tokens;
  // One bound for the whole listing: a server handing out new continue tokens for ever, or a
  // plugin that never ends, cannot hold the test past it.
  const Deadline deadline = std::chrono::steady_clock::now() + timeouts_.listing;
  const std::string too_long =
      "listing pods took longer than " + std::to_string(timeouts_.listing.count()) + " ms";
  for (;;) {
    // Rounded up, so that a request timing out at it is past the deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Also keeps zero out of total_timeout, where it would mean no bound: 0.4 ms left rounds up to
    // 1 ms, and a deadline just passed rounds to 0 and ends here.
    if (left <= std::chrono::milliseconds(0)) return Error{too_long};
    // Built anew for each page, so Authenticate starts from an empty bearer token and can pick up
    // a rotated one in the middle of a listing.
    HttpRequest request;
    // The token is the server's own text and may hold characters with a meaning in a query: "a+b="
    // is sent as "a%2Bb%3D".
    request.url = base + (continue_token.empty() ? "" : "?continue=" + UrlEscape(continue_token));
    request.headers = {{"Accept", "application/json"}, {"User-Agent", "korrin-exporter"}};
    request.tls = settings_.tls;
    request.proxy = settings_.proxy;
    request.connect_timeout = std::min(timeouts_.connect, left);
    request.total_timeout = left;
    const std::string where = "Get \"" + request.url + "\": ";
    if (const Result<void> authenticated = Authenticate(request, deadline); !authenticated) {
      return Error{Redact(where + "getting credentials: " + authenticated.error())};
    }
    const HttpResponse response = Http().Do(request);
    if (!response.transport_ok) {
      // Read after the call returns: a failure past the deadline is reported as the listing's
      // time-out, whatever the transport said.
      const bool late = std::chrono::steady_clock::now() >= deadline;
      return Error{late ? too_long : Redact(where + response.error)};
    }
    // There is no second try within this listing: the 401 is still returned as an error below.
    if (response.status == 401 && settings_.exec) {
      // The plugin is asked again on the next request, as the credential was refused.
      std::lock_guard<std::mutex> lock(mu_);
      cached_.reset();
    }
    if (response.status < 200 || response.status > 299) {
      return Error{Redact(StatusErrorText(response))};
    }
    Result<PodPage> page = DecodePage(response.body);
    if (!page) return Error{page.error()};
    std::move(page->pods.begin(), page->pods.end(), std::back_inserter(pods));
    continue_token = std::move(page->continue_token);
    if (continue_token.empty()) break;
    // insert reports false for a token already followed. With tokens a, b, a the third page ends
    // the listing with an error, where going on would fetch the same pages and add their pods
    // again until the deadline.
    if (!seen_tokens.insert(continue_token).second) {
      return Error{"the server repeated a continue token"};
    }
  }
  return pods;
}

}  // namespace helpers
