// A small Kubernetes API client: lists pods with the credentials of KubeSettings. HTTP goes
// through Http(); credential plugins run through Runner(). Error texts read like the Go
// client's and never hold a credential.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/https_client.h"
#include "platform/kube/kube_config.h"
#include "platform/result.h"

namespace helpers {

struct PodOwner {
  std::string kind;
  std::string name;
};

struct Pod {
  std::string name;
  std::string name_space;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::vector<PodOwner> owners;  // ownerReferences, in order
  std::string phase;
};

struct KubeTimeouts {
  // The Go client's dial time-out.
  std::chrono::milliseconds connect{30000};
  // The whole listing, every page and credential plugin run included, so that a server that
  // stops answering or pages for ever cannot hold a check's task for good. Requests and plugin
  // runs are also cut at the calling thread's run deadline (ScopedCommandDeadline).
  std::chrono::milliseconds listing{120000};
  // One run of an exec credential plugin (within the listing's bound).
  std::chrono::milliseconds plugin{30000};
};

class KubeClient {
 public:
  explicit KubeClient(KubeSettings settings, KubeTimeouts timeouts = {});

  // The pods of one namespace, or of all namespaces when name_space is empty, in the order the
  // API server gave them; pages are followed through their "continue" tokens.
  platform::Result<std::vector<Pod>> ListPods(const std::string& name_space);

  const KubeSettings& settings() const { return settings_; }

 private:
  struct Credential {
    std::string token;
    std::string cert_data;
    std::string key_data;
    std::optional<std::chrono::system_clock::time_point> expiry;
  };

  using Deadline = std::chrono::steady_clock::time_point;

  // Fills the request's credentials; fails when the plugin did.
  platform::Result<void> Authenticate(HttpRequest& request, Deadline listing_deadline);
  platform::Result<Credential> ExecCredential(Deadline until);
  platform::Result<Credential> RunPlugin(Deadline until);
  std::string ExecInfo() const;
  std::string Redact(std::string text) const;

  KubeSettings settings_;
  KubeTimeouts timeouts_;
  mutable std::mutex mu_;   // guards the two below
  std::string file_token_;  // last token read from token_file
  std::optional<Credential> cached_;
};

// Checks the settings a client needs (server URL, one kind of credential) and builds it.
platform::Result<std::unique_ptr<KubeClient>> NewKubeClient(KubeSettings settings,
                                                            KubeTimeouts timeouts = {});

// Percent-encodes text for a URL query value or path segment.
std::string UrlEscape(const std::string& text);

}  // namespace helpers
