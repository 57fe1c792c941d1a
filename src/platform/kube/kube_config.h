// Kubernetes client settings, read from a kubeconfig file as clusters write it or from the
// service account a pod is given. Error texts read like the Go client's and never hold a
// credential.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/https_client.h"
#include "platform/result.h"
#include "platform/seam.h"

namespace helpers {

// A credential plugin named by a kubeconfig user (`exec`), as managed clusters use.
struct KubeExecConfig {
  std::string api_version;  // client.authentication.k8s.io/v1 or v1beta1
  std::string command;      // resolved against the kubeconfig's directory when it holds a "/"
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string interactive_mode;  // Never, IfAvailable, Always
  bool provide_cluster_info = false;
  std::string install_hint;
};

struct KubeSettings {
  std::string server;  // base URL without a trailing "/"
  TlsSettings tls;     // PEM texts; the kubeconfig's base64 "-data" fields already decoded
  std::string proxy;
  std::string token;
  std::string token_file;  // read again before each request, so a rotated token is used
  std::string username;
  std::string password;
  std::optional<KubeExecConfig> exec;
};

// Settings as loaded, and what had to be left out of them.
struct LoadedKubeSettings {
  KubeSettings settings;
  std::string warning{};  // settings that were left out; for the caller to log at error level
};

// The settings of the current context of the kubeconfig at path ("~" already expanded), or,
// for an empty path, the in-cluster settings.
platform::Result<LoadedKubeSettings> LoadKubeSettings(const std::string& kubeconfig_path);
platform::Result<LoadedKubeSettings> KubeconfigSettings(const std::string& path);
platform::Result<LoadedKubeSettings> InClusterSettings();

// Where a pod finds its service account token and the cluster CA.
struct InClusterFiles {
  std::string token_file = "/var/run/secrets/kubernetes.io/serviceaccount/token";
  std::string ca_file = "/var/run/secrets/kubernetes.io/serviceaccount/ca.crt";
};
const InClusterFiles& InClusterPaths();
platform::Seam<InClusterFiles>& InClusterPathsSeam();

// Points the in-cluster files elsewhere for the life of the scope (tests only).
class ScopedInClusterPaths : public platform::Seam<InClusterFiles>::Scoped {
 public:
  explicit ScopedInClusterPaths(InClusterFiles files)
      : Scoped(InClusterPathsSeam(), std::move(files)) {}
};

// Go's error text for a failed file operation: "open /x: no such file or directory".
std::string FileOpError(const std::string& op, const std::string& path, int err);
// The whole file, or the error text of the step that failed (open or read).
platform::Result<std::string> ReadWholeFile(const std::string& path);

// Standard base64 with padding; line breaks are skipped.
platform::Result<std::string> DecodeBase64(const std::string& text);
std::string EncodeBase64(const std::string& data);

}  // namespace helpers
