#include "platform/kube/kube_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/log/log.h"
#include "platform/text/errno_text.h"
#include "platform/text/format.h"

namespace helpers {

namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Text(const YAML::Node& node, const std::string& key) {
  const YAML::Node value = node[key];
  if (!value || value.IsNull()) return "";
  if (!value.IsScalar()) throw YAML::Exception(value.Mark(), key + ": expected a text");
  return value.Scalar();
}

bool Flag(const YAML::Node& node, const std::string& key) {
  const YAML::Node value = node[key];
  if (!value || value.IsNull()) return false;
  return value.as<bool>();
}

// The entry of a kubeconfig list ("clusters", "contexts", "users") with that name, as its inner
// map (`cluster`, `context`, `user`); a null node when there is none.
YAML::Node Named(const YAML::Node& root, const std::string& list, const std::string& inner,
                 const std::string& name) {
  const YAML::Node entries = root[list];
  if (!entries || !entries.IsSequence()) return YAML::Node(YAML::NodeType::Undefined);
  for (const YAML::Node& entry : entries) {
    if (entry.IsMap() && Text(entry, "name") == name) {
      const YAML::Node value = entry[inner];
      return value ? value : YAML::Node(YAML::NodeType::Map);
    }
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

// Relative paths in a kubeconfig are relative to the file's own directory.
std::string Resolve(const std::string& path, const std::string& base_dir) {
  if (path.empty() || path.front() == '/') return path;
  return (std::filesystem::path(base_dir) / path).lexically_normal().string();
}

struct FileCheck {
  std::string what;  // "certificate-authority", "client-cert", "client-key"
  std::string path;
};

std::string CheckReadable(const FileCheck& check, const std::string& owner) {
  std::string error;
  if (!ReadWholeFile(check.path, &error)) {
    return "unable to read " + check.what + " " + check.path + " for " + owner + " due to " + error;
  }
  return "";
}

std::string DecodeField(const YAML::Node& node, const std::string& key, std::string* out) {
  const std::string text = Text(node, key);
  if (text.empty()) return "";
  std::string error;
  const std::optional<std::string> decoded = DecodeBase64(text, &error);
  if (!decoded) return key + ": " + error;
  *out = *decoded;
  return "";
}

std::string ReadCluster(const YAML::Node& cluster, const std::string& name,
                        const std::string& base_dir, KubeSettings& s) {
  s.server = Text(cluster, "server");
  if (s.server.empty()) return "no server found for cluster \"" + name + "\"";
  s.tls.insecure_skip_verify = Flag(cluster, "insecure-skip-tls-verify");
  s.tls.server_name = Text(cluster, "tls-server-name");
  s.proxy = Text(cluster, "proxy-url");
  if (std::string err = DecodeField(cluster, "certificate-authority-data", &s.tls.ca_data);
      !err.empty()) {
    return err;
  }
  if (s.tls.ca_data.empty()) {
    s.tls.ca_file = Resolve(Text(cluster, "certificate-authority"), base_dir);
    if (!s.tls.ca_file.empty())
      return CheckReadable({"certificate-authority", s.tls.ca_file}, name);
  }
  return "";
}

std::string ReadExec(const YAML::Node& exec, const std::string& base_dir, KubeSettings& s) {
  KubeExecConfig e;
  e.api_version = Text(exec, "apiVersion");
  if (e.api_version != "client.authentication.k8s.io/v1" &&
      e.api_version != "client.authentication.k8s.io/v1beta1") {
    return "exec plugin: invalid apiVersion \"" + e.api_version + "\"";
  }
  e.command = Text(exec, "command");
  if (e.command.empty()) return "exec plugin: command must be specified";
  if (e.command.find('/') != std::string::npos) e.command = Resolve(e.command, base_dir);
  if (const YAML::Node args = exec["args"]; args && args.IsSequence()) {
    for (const YAML::Node& a : args) e.args.push_back(a.Scalar());
  }
  if (const YAML::Node env = exec["env"]; env && env.IsSequence()) {
    for (const YAML::Node& v : env) e.env.emplace_back(Text(v, "name"), Text(v, "value"));
  }
  e.interactive_mode = Text(exec, "interactiveMode");
  e.provide_cluster_info = Flag(exec, "provideClusterInfo");
  e.install_hint = Text(exec, "installHint");
  s.exec = std::move(e);
  return "";
}

std::string ReadUser(const YAML::Node& user, const std::string& name, const std::string& base_dir,
                     KubeSettings& s) {
  s.token = Text(user, "token");
  s.token_file = Resolve(Text(user, "tokenFile"), base_dir);
  if (s.token.empty() && !s.token_file.empty()) {
    // As the Go client does: a token file named alone must be readable now.
    std::string error;
    const std::optional<std::string> token = ReadWholeFile(s.token_file, &error);
    if (!token) return error;
    s.token = *token;
  }
  s.username = Text(user, "username");
  s.password = Text(user, "password");
  if (std::string err = DecodeField(user, "client-certificate-data", &s.tls.cert_data);
      !err.empty()) {
    return err;
  }
  if (std::string err = DecodeField(user, "client-key-data", &s.tls.key_data); !err.empty()) {
    return err;
  }
  if (s.tls.cert_data.empty())
    s.tls.cert_file = Resolve(Text(user, "client-certificate"), base_dir);
  if (s.tls.key_data.empty()) s.tls.key_file = Resolve(Text(user, "client-key"), base_dir);
  const bool has_cert = !s.tls.cert_data.empty() || !s.tls.cert_file.empty();
  const bool has_key = !s.tls.key_data.empty() || !s.tls.key_file.empty();
  if (has_cert && !has_key) {
    return "client-key-data or client-key must be specified for " + name +
           " to use the clientCert authentication method.";
  }
  if (has_key && !has_cert) {
    return "client-cert-data or client-cert must be specified for " + name +
           " to use the clientCert authentication method.";
  }
  if (!s.tls.cert_file.empty()) {
    if (std::string err = CheckReadable({"client-cert", s.tls.cert_file}, name); !err.empty()) {
      return err;
    }
  }
  if (!s.tls.key_file.empty()) {
    if (std::string err = CheckReadable({"client-key", s.tls.key_file}, name); !err.empty()) {
      return err;
    }
  }
  if (const YAML::Node exec = user["exec"]; exec && exec.IsMap()) {
    return ReadExec(exec, base_dir, s);
  }
  return "";
}

KubeSettingsResult Failure(std::string error) { return {std::nullopt, std::move(error)}; }

KubeSettingsResult SettingsFromDocument(const YAML::Node& root, const std::string& base_dir) {
  const std::string context_name = root.IsMap() ? Text(root, "current-context") : "";
  if (context_name.empty()) {
    return Failure(
        "invalid configuration: no configuration has been provided, try setting "
        "KUBERNETES_MASTER environment variable");
  }
  const YAML::Node context = Named(root, "contexts", "context", context_name);
  if (!context) {
    return Failure("invalid configuration: context was not found for specified context: " +
                   context_name);
  }
  const std::string cluster_name = Text(context, "cluster");
  const std::string user_name = Text(context, "user");
  const YAML::Node cluster = Named(root, "clusters", "cluster", cluster_name);
  if (!cluster) {
    return Failure("invalid configuration: cluster \"" + cluster_name +
                   "\" was not found for context \"" + context_name + "\"");
  }
  KubeSettings settings;
  if (std::string err = ReadCluster(cluster, cluster_name, base_dir, settings); !err.empty()) {
    return Failure("invalid configuration: " + err);
  }
  if (!user_name.empty()) {
    const YAML::Node user = Named(root, "users", "user", user_name);
    if (!user) {
      return Failure("invalid configuration: user \"" + user_name +
                     "\" was not found for context \"" + context_name + "\"");
    }
    if (std::string err = ReadUser(user, user_name, base_dir, settings); !err.empty()) {
      return Failure(err);
    }
  }
  return {std::move(settings), ""};
}

}  // namespace

platform::Seam<InClusterFiles>& InClusterPathsSeam() {
  static platform::Seam<InClusterFiles> seam;
  return seam;
}

const InClusterFiles& InClusterPaths() { return InClusterPathsSeam().Ref(); }

std::string FileOpError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + LowerErrnoText(err);
}

std::optional<std::string> ReadWholeFile(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = FileOpError("open", path, errno);
    return std::nullopt;
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = FileOpError("read", path, errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

std::optional<std::string> DecodeBase64(const std::string& text, std::string* error) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  size_t padding = 0;
  size_t position = 0;  // counted without line breaks, as Go's decoder reports it
  for (const char c : text) {
    if (c == '\r' || c == '\n') continue;
    const size_t value = kBase64Alphabet.find(c);
    if (c == '=') {
      ++padding;
    } else if (value == std::string_view::npos || padding > 0) {
      *error = "illegal base64 data at input byte " + std::to_string(position);
      return std::nullopt;
    } else {
      bits = (bits << 6) | static_cast<uint32_t>(value);
      if (++count == 4) {
        out.push_back(static_cast<char>((bits >> 16) & 0xFF));
        out.push_back(static_cast<char>((bits >> 8) & 0xFF));
        out.push_back(static_cast<char>(bits & 0xFF));
        bits = 0;
        count = 0;
      }
    }
    ++position;
  }
  if ((count == 0 && padding != 0) || count == 1 || (count > 0 && count + padding != 4)) {
    *error = "illegal base64 data at input byte " + std::to_string(position);
    return std::nullopt;
  }
  if (count == 2) out.push_back(static_cast<char>((bits >> 4) & 0xFF));
  if (count == 3) {
    out.push_back(static_cast<char>((bits >> 10) & 0xFF));
    out.push_back(static_cast<char>((bits >> 2) & 0xFF));
  }
  return out;
}

std::string EncodeBase64(const std::string& data) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kBase64Alphabet[(v >> shift) & 63]);
  }
  if (i < data.size()) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < data.size() ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

KubeSettingsResult KubeconfigSettings(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return Failure(FileOpError("stat", path, ENOENT));
  }
  std::string error;
  const std::optional<std::string> content = ReadWholeFile(path, &error);
  const std::string wrap = "error loading config file \"" + path + "\": ";
  if (!content) return Failure(wrap + error);
  const std::string base_dir =
      std::filesystem::absolute(std::filesystem::path(path)).parent_path().string();
  try {
    return SettingsFromDocument(YAML::Load(*content), base_dir);
  } catch (const YAML::Exception& e) {
    // Never the offending text itself: it may be a credential.
    const std::string where =
        e.mark.is_null() ? "" : "line " + std::to_string(e.mark.line + 1) + ": ";
    return Failure(wrap + "yaml: " + where + e.msg);
  }
}

KubeSettingsResult InClusterSettings() {
  // The environment is only read: nothing in the exporter changes it once threads run.
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");  // NOLINT(concurrency-mt-unsafe)
  const char* port = std::getenv("KUBERNETES_SERVICE_PORT");  // NOLINT(concurrency-mt-unsafe)
  if (host == nullptr || port == nullptr || *host == '\0' || *port == '\0') {
    return Failure(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined");
  }
  const InClusterFiles& files = InClusterPaths();
  KubeSettings settings;
  const std::string h = host;
  settings.server =
      "https://" + (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + port;
  std::string error;
  const std::optional<std::string> token = ReadWholeFile(files.token_file, &error);
  if (!token) return Failure(error);
  settings.token = *token;
  settings.token_file = files.token_file;
  if (ReadWholeFile(files.ca_file, &error)) {
    settings.tls.ca_file = files.ca_file;
  }
  KubeSettingsResult result{std::move(settings), "", ""};
  if (!result.settings->tls.ca_file.empty()) return result;
  result.warning =
      "Expected to load root CA config from " + files.ca_file + ", but got err: " + error;
  return result;
}

KubeSettingsResult LoadKubeSettings(const std::string& kubeconfig_path) {
  return kubeconfig_path.empty() ? InClusterSettings() : KubeconfigSettings(kubeconfig_path);
}

}  // namespace helpers
