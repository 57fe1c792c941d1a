/*
 * Turns a kubeconfig file or a pod's service account into one LoadedKubeSettings. LoadKubeSettings
 * picks the source by whether the path is empty; for a file, the YAML is parsed and
 * SettingsFromDocument follows current-context to a cluster and a user, whose readers fill the
 * same KubeSettings in that order. Failures mostly travel back as Error values, but the YAML
 * helpers throw, and KubeconfigSettings is where those exceptions become an Error. Inline base64
 * fields go through the decoder here, and a decoded value takes precedence over the file path
 * beside it.
 */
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

using platform::Error;
using platform::Result;

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Absent, null and empty values all come back as "", so callers test only for empty. A list or map
// in the key's place throws with the key's name but not its value; KubeconfigSettings catches it.
std::string Text(const YAML::Node& node, const std::string& key) {
  const YAML::Node value = node[key];
  if (!value || value.IsNull()) return "";
  if (!value.IsScalar()) throw YAML::Exception(value.Mark(), key + ": expected a text");
  return value.Scalar();
}

// Absent or null means false. Text that yaml-cpp cannot read as a boolean makes as<bool> throw,
// which KubeconfigSettings turns into an error.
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
      // An entry that has the name but lacks the inner map yields an empty map, which counts as
      // defined. Callers thereby tell it from a missing entry: such a cluster fails for want of a
      // server, not as not found.
      return value ? value : YAML::Node(YAML::NodeType::Map);
    }
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

// Relative paths in a kubeconfig are relative to the file's own directory.
std::string Resolve(const std::string& path, const std::string& base_dir) {
  // Empty stays empty, since joining it would yield the directory itself and an unset field would
  // look set. With base_dir "/etc/kube", "../pki/ca.crt" becomes "/etc/pki/ca.crt"; the
  // normalising works on the text alone and follows no symbolic links.
  if (path.empty() || path.front() == '/') return path;
  return (std::filesystem::path(base_dir) / path).lexically_normal().string();
}

struct FileCheck {
  std::string what;  // "certificate-authority", "client-cert", "client-key"
  std::string path;
};

// Reads the file to its end and drops the content, so an unreadable file fails while loading and
// the message names its cluster or user. The content itself is not examined.
Result<void> CheckReadable(const FileCheck& check, const std::string& owner) {
  if (const Result<std::string> content = ReadWholeFile(check.path); !content) {
    return Error{"unable to read " + check.what + " " + check.path + " for " + owner + " due to " +
                 content.error()};
  }
  return {};
}

// The decoded "-data" field; empty when the field is absent.
Result<std::string> DecodeField(const YAML::Node& node, const std::string& key) {
  const std::string text = Text(node, key);
  if (text.empty()) return std::string();
  Result<std::string> decoded = DecodeBase64(text);
  if (!decoded) return Error{key + ": " + decoded.error()};
  return decoded;
}

Result<void> ReadCluster(const YAML::Node& cluster, const std::string& name,
                         const std::string& base_dir, KubeSettings& s) {
  s.server = Text(cluster, "server");
  if (s.server.empty()) return Error{"no server found for cluster \"" + name + "\""};
  s.tls.insecure_skip_verify = Flag(cluster, "insecure-skip-tls-verify");
  s.tls.server_name = Text(cluster, "tls-server-name");
  s.proxy = Text(cluster, "proxy-url");
  Result<std::string> ca_data = DecodeField(cluster, "certificate-authority-data");
  if (!ca_data) return Error{ca_data.error()};
  s.tls.ca_data = std::move(ca_data).value();
  // Inline data wins: with it present, certificate-authority is neither stored nor checked, and
  // ca_file stays empty.
  if (s.tls.ca_data.empty()) {
    s.tls.ca_file = Resolve(Text(cluster, "certificate-authority"), base_dir);
    if (!s.tls.ca_file.empty())
      return CheckReadable({"certificate-authority", s.tls.ca_file}, name);
  }
  return {};
}

Result<void> ReadExec(const YAML::Node& exec, const std::string& base_dir, KubeSettings& s) {
  KubeExecConfig e;
  e.api_version = Text(exec, "apiVersion");
  if (e.api_version != "client.authentication.k8s.io/v1" &&
      e.api_version != "client.authentication.k8s.io/v1beta1") {
    return Error{"exec plugin: invalid apiVersion \"" + e.api_version + "\""};
  }
  e.command = Text(exec, "command");
  if (e.command.empty()) return Error{"exec plugin: command must be specified"};
  // Only a command holding a slash is taken as a path: under "/etc/kube", "./bin/helper" becomes
  // "/etc/kube/bin/helper", while plain "helper" stays as written.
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
  return {};
}

Result<void> ReadUser(const YAML::Node& user, const std::string& name, const std::string& base_dir,
                      KubeSettings& s) {
  s.token = Text(user, "token");
  s.token_file = Resolve(Text(user, "tokenFile"), base_dir);
  // An inline token wins: the file is then not opened here, yet its path stays in token_file.
  if (s.token.empty() && !s.token_file.empty()) {
    // As the Go client does: a token file named alone must be readable now.
    Result<std::string> token = ReadWholeFile(s.token_file);
    if (!token) return Error{token.error()};
    s.token = std::move(token).value();
  }
  s.username = Text(user, "username");
  s.password = Text(user, "password");
  Result<std::string> cert_data = DecodeField(user, "client-certificate-data");
  if (!cert_data) return Error{cert_data.error()};
  s.tls.cert_data = std::move(cert_data).value();
  Result<std::string> key_data = DecodeField(user, "client-key-data");
  if (!key_data) return Error{key_data.error()};
  s.tls.key_data = std::move(key_data).value();
  // Each half picks its source on its own, so an inline certificate may go with a key file. A path
  // is kept only when the inline data is empty.
  if (s.tls.cert_data.empty())
    s.tls.cert_file = Resolve(Text(user, "client-certificate"), base_dir);
  if (s.tls.key_data.empty()) s.tls.key_file = Resolve(Text(user, "client-key"), base_dir);
  const bool has_cert = !s.tls.cert_data.empty() || !s.tls.cert_file.empty();
  const bool has_key = !s.tls.key_data.empty() || !s.tls.key_file.empty();
  if (has_cert && !has_key) {
    return Error{"client-key-data or client-key must be specified for " + name +
                 " to use the clientCert authentication method."};
  }
  if (has_key && !has_cert) {
    return Error{"client-cert-data or client-cert must be specified for " + name +
                 " to use the clientCert authentication method."};
  }
  if (!s.tls.cert_file.empty()) {
    if (Result<void> readable = CheckReadable({"client-cert", s.tls.cert_file}, name); !readable) {
      return readable;
    }
  }
  if (!s.tls.key_file.empty()) {
    if (Result<void> readable = CheckReadable({"client-key", s.tls.key_file}, name); !readable) {
      return readable;
    }
  }
  if (const YAML::Node exec = user["exec"]; exec && exec.IsMap()) {
    return ReadExec(exec, base_dir, s);
  }
  return {};
}

Result<LoadedKubeSettings> SettingsFromDocument(const YAML::Node& root,
                                                const std::string& base_dir) {
  // An empty file parses to a null root, which is not a map, so it ends in the same error as a
  // file without current-context.
  const std::string context_name = root.IsMap() ? Text(root, "current-context") : "";
  if (context_name.empty()) {
    return Error{
        "invalid configuration: no configuration has been provided, try setting "
        "KUBERNETES_MASTER environment variable"};
  }
  const YAML::Node context = Named(root, "contexts", "context", context_name);
  if (!context) {
    return Error{"invalid configuration: context was not found for specified context: " +
                 context_name};
  }
  const std::string cluster_name = Text(context, "cluster");
  const std::string user_name = Text(context, "user");
  const YAML::Node cluster = Named(root, "clusters", "cluster", cluster_name);
  if (!cluster) {
    return Error{"invalid configuration: cluster \"" + cluster_name +
                 "\" was not found for context \"" + context_name + "\""};
  }
  LoadedKubeSettings loaded;
  // An error returns without the settings, so half-filled ones never get out. Cluster errors gain
  // the "invalid configuration: " prefix here; those from ReadUser pass unchanged.
  if (Result<void> read = ReadCluster(cluster, cluster_name, base_dir, loaded.settings); !read) {
    return Error{"invalid configuration: " + read.error()};
  }
  // A context without a user is accepted and leaves the credentials empty; a user that is named
  // must exist in the list.
  if (!user_name.empty()) {
    const YAML::Node user = Named(root, "users", "user", user_name);
    if (!user) {
      return Error{"invalid configuration: user \"" + user_name +
                   "\" was not found for context \"" + context_name + "\""};
    }
    if (Result<void> read = ReadUser(user, user_name, base_dir, loaded.settings); !read) {
      return Error{read.error()};
    }
  }
  return loaded;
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

// Reads until end of file and needs no size beforehand. On Linux a directory opens but fails on
// the first read, so it is reported under "read", not "open".
Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{FileOpError("open", path, errno)};
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is built before close, which may overwrite errno.
      Error failed{FileOpError("read", path, errno)};
      ::close(fd);
      return failed;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

namespace {

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

Error CorruptInput(size_t at) {
  return Error{"illegal base64 data at input byte " + std::to_string(at)};
}

// One quantum of up to four characters from text[*at], as Go's decodeQuantum reads it for the
// standard, padded, non-strict encoding: line breaks are skipped but counted in the positions
// errors name, and the quantum's bytes are appended to out. Returns false at a clean end.
Result<bool> DecodeQuantum(std::string_view text, size_t* at, std::string& out) {
  size_t& si = *at;
  uint32_t quantum[4] = {0, 0, 0, 0};
  size_t length = 4;
  for (size_t j = 0; j < 4; ++j) {
    if (si == text.size()) {
      // The end is clean only before a quantum's first character. "QUJDRA" runs out at position 6
      // with j = 2, so the error names byte 4, where the quantum began.
      if (j == 0) return false;
      return CorruptInput(si - j);  // unpadded: the padding is required
    }
    const char in = text[si++];
    if (const size_t value = kBase64Alphabet.find(in); value != std::string_view::npos) {
      quantum[j] = static_cast<uint32_t>(value);
      continue;
    }
    if (IsLineBreak(in)) {
      // A line break takes no place in the quantum. At j = 0 the unsigned counter wraps, and the
      // loop's ++j brings it back to 0.
      --j;
      continue;
    }
    // Padding can stand only in the third or fourth place, as one byte needs two characters. si is
    // already past the character, hence si - 1.
    if (in != '=' || j < 2) return CorruptInput(si - 1);
    if (j == 2) {  // "==" is due; the first "=" is read
      while (si < text.size() && IsLineBreak(text[si])) ++si;
      if (si == text.size()) return CorruptInput(text.size());
      if (text[si] != '=') return CorruptInput(si - 1);
      ++si;
    }
    while (si < text.size() && IsLineBreak(text[si])) ++si;
    if (si < text.size()) return CorruptInput(si);  // something after the padding
    length = j;
    break;
  }
  // For "QUI=" the values 16, 20, 8 and 0 make 0x414200, and length 3 emits the bytes 0x41 and
  // 0x42, "AB". Leftover low bits are not checked, so "QUJ=" decodes to "AB" as well.
  const uint32_t bits = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
  for (size_t i = 0; i + 1 < length; ++i) out.push_back(static_cast<char>(bits >> (16 - 8 * i)));
  return true;
}

}  // namespace

// Go's base64.StdEncoding.DecodeString, error positions included.
Result<std::string> DecodeBase64(const std::string& text) {
  std::string out;
  size_t at = 0;
  for (;;) {
    Result<bool> more = DecodeQuantum(text, &at, out);
    if (!more) return Error{more.error()};
    if (!*more) return out;
  }
}

std::string EncodeBase64(const std::string& data) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended over their neighbours. "ABC"
    // makes 0x414243, split into 16, 20, 9 and 3: "QUJD".
    const uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kBase64Alphabet[(v >> shift) & 63]);
  }
  // One or two bytes are left, filled up with zero bits: "A" gives "QQ==" and "AB" gives "QUI=".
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

Result<LoadedKubeSettings> KubeconfigSettings(const std::string& path) {
  struct stat st {};
  // Only a missing file is reported here, without the wrapping text. Other stat failures go on to
  // ReadWholeFile, whose error is wrapped.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return Error{FileOpError("stat", path, ENOENT)};
  }
  const Result<std::string> content = ReadWholeFile(path);
  const std::string wrap = "error loading config file \"" + path + "\": ";
  if (!content) return Error{wrap + content.error()};
  // Made absolute so that paths resolved against it do not depend on the working directory later.
  // Run from "/home/app", "kube/config" gives "/home/app/kube".
  const std::string base_dir =
      std::filesystem::absolute(std::filesystem::path(path)).parent_path().string();
  try {
    // The walk through the document stays inside the try, because Text and Flag throw the same
    // family of exceptions as the parser.
    return SettingsFromDocument(YAML::Load(*content), base_dir);
  } catch (const YAML::Exception& e) {
    // Never the offending text itself: it may be a credential.
    const std::string where =
        e.mark.is_null() ? "" : "line " + std::to_string(e.mark.line + 1) + ": ";
    return Error{wrap + "yaml: " + where + e.msg};
  }
}

Result<LoadedKubeSettings> InClusterSettings() {
  // The environment is only read: nothing in the exporter changes it once threads run.
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");  // NOLINT(concurrency-mt-unsafe)
  const char* port = std::getenv("KUBERNETES_SERVICE_PORT");  // NOLINT(concurrency-mt-unsafe)
  if (host == nullptr || port == nullptr || *host == '\0' || *port == '\0') {
    return Error{
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined"};
  }
  const InClusterFiles& files = InClusterPaths();
  LoadedKubeSettings loaded;
  KubeSettings& settings = loaded.settings;
  const std::string h = host;
  settings.server =
      "https://" + (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + port;
  Result<std::string> token = ReadWholeFile(files.token_file);
  if (!token) return Error{token.error()};
  settings.token = std::move(token).value();
  settings.token_file = files.token_file;
  // Without the CA the settings still serve (the system's roots verify the server); the
  // caller reports what was left out.
  if (const Result<std::string> ca = ReadWholeFile(files.ca_file); ca) {
    settings.tls.ca_file = files.ca_file;
  } else {
    loaded.warning =
        "Expected to load root CA config from " + files.ca_file + ", but got err: " + ca.error();
  }
  return loaded;
}

// The choice is final: a kubeconfig that fails to load does not fall back to the in-cluster
// settings.
Result<LoadedKubeSettings> LoadKubeSettings(const std::string& kubeconfig_path) {
  return kubeconfig_path.empty() ? InClusterSettings() : KubeconfigSettings(kubeconfig_path);
}

}  // namespace helpers
