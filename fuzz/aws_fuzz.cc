// What the AWS client reads from outside: EC2 Query XML answers and error bodies, Direct Connect
// JSON answers and error bodies, and every credential source's answer (credential_process
// output, container and instance-metadata JSON, STS web-identity XML, the shared config and
// credentials files). Nothing may crash, and the secret key the API calls sign with never reaches
// an error text.
//
// Input: byte 0 picks the reader, byte 1 the status of the first HTTP answer (or, for a
// command, whether it fails); the rest, split at 0x1e, are the answers in order:
//   0 DescribeVpnConnections, 1 DescribeVpcPeeringConnections, 2 DescribeVirtualInterfaces:
//     the API's answers (one per attempt; error statuses are retried);
//   3 credential_process output;  4 container credentials endpoint;
//   5 instance metadata: token, role list, credentials;  6 STS AssumeRoleWithWebIdentity;
//   7 the shared config file, the credentials file, then credential_process output.
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/aws/client.h"
#include "platform/aws/config.h"
#include "platform/aws/credentials.h"
#include "platform/aws/directconnect.h"
#include "platform/aws/ec2.h"

namespace {

namespace aws = helpers::aws;

std::string g_dir;
fuzzing::AnswerRunner* g_runner = nullptr;
fuzzing::AnswerHttp* g_http = nullptr;

constexpr long kStatuses[] = {200, 200, 200, 400, 401, 403, 404, 500, 503};  // NOLINT
constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

// The variables the credential chain reads; each input sets only those its source needs.
constexpr const char* kChainVariables[] = {
    "AWS_ACCESS_KEY_ID",
    "AWS_ACCESS_KEY",
    "AWS_SECRET_ACCESS_KEY",
    "AWS_SECRET_KEY",
    "AWS_SESSION_TOKEN",
    "AWS_WEB_IDENTITY_TOKEN_FILE",
    "AWS_ROLE_ARN",
    "AWS_ROLE_SESSION_NAME",
    "AWS_PROFILE",
    "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
    "AWS_CONTAINER_CREDENTIALS_FULL_URI",
    "AWS_CONTAINER_AUTHORIZATION_TOKEN",
    "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE",
    "AWS_EC2_METADATA_V1_DISABLED",
    "AWS_REGION",
    "AWS_DEFAULT_REGION",
    "AWS_ENDPOINT_URL",
};

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void Answers(const std::vector<std::string>& pieces, size_t from, uint8_t status_pick) {
  std::vector<fuzzing::AnswerHttp::Answer> answers;
  for (size_t k = from; k < pieces.size(); ++k) answers.push_back({pieces[k], 200});
  if (!answers.empty()) answers[0].status = kStatuses[status_pick % std::size(kStatuses)];
  g_http->Reset(answers);
}

// The answers may quote any text in their error messages, the key included: only when they do not
// is its presence in an error text a leak.
void MustNotHold(const std::string& text, const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces) {
    if (piece.find(kSecret) != std::string::npos) return;
  }
  if (text.find(kSecret) != std::string::npos) {
    std::fprintf(stderr, "secret key in an error text: %s\n", text.c_str());
    std::abort();
  }
}

// A configuration whose profile holds static keys: the API calls sign with them.
aws::Config StaticConfig() {
  aws::Config config;
  config.region = "eu-central-1";
  config.profile.name = "default";
  config.profile.found = true;
  config.profile.values = {{"aws_access_key_id", "AKIDEXAMPLE"},
                           {"aws_secret_access_key", kSecret}};
  return config;
}

template <typename T>
void CheckApi(const platform::Result<T>& r, const std::vector<std::string>& pieces) {
  if (r.ok() != r.error().empty()) std::abort();
  MustNotHold(r.error(), pieces);
}

void CallApis(int which, const std::vector<std::string>& pieces) {
  const aws::Config config = StaticConfig();
  if (which == 0) {
    aws::Ec2Client client(config);
    CheckApi(client.DescribeVpnConnections({{{"tag:Name", {"vpn-a", "vpn-b"}}}}), pieces);
  } else if (which == 1) {
    aws::Ec2Client client(config);
    CheckApi(client.DescribeVpcPeeringConnections({{{"tag:Name", {"peer-a"}}}}), pieces);
  } else {
    aws::DirectConnectClient client(config);
    CheckApi(client.DescribeVirtualInterfaces({"dxcon-fg5678gh", std::nullopt}), pieces);
  }
}

void Resolve(const aws::Config& config) {
  const platform::Result<aws::Credentials> r = aws::ResolveCredentials(config);
  if (r.ok() == !r.error().empty()) std::abort();
  if (r && (r->access_key_id.empty() || r->secret_access_key.empty())) std::abort();
}

void CredentialSource(int which, uint8_t flags, const std::vector<std::string>& pieces) {
  aws::Config config;
  config.region = "eu-central-1";
  config.profile.name = "default";
  switch (which) {
    case 3:
      config.profile.found = true;
      config.profile.values = {{"credential_process", "/usr/local/bin/aws-creds --profile x"}};
      g_runner->Reset({{pieces[0], (flags & 0x80) != 0 ? 2 : 0}});
      break;
    case 4:
      setenv("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:9/creds", 1);
      setenv("AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-token", 1);
      Answers(pieces, 0, flags);
      break;
    case 5:
      if ((flags & 0x80) != 0) setenv("AWS_EC2_METADATA_V1_DISABLED", "true", 1);
      Answers(pieces, 0, flags);
      break;
    default:
      setenv("AWS_WEB_IDENTITY_TOKEN_FILE", (g_dir + "/web-identity-token").c_str(), 1);
      setenv("AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/exporter", 1);
      setenv("AWS_ROLE_SESSION_NAME", "fuzz", 1);
      Answers(pieces, 0, flags);
      break;
  }
  Resolve(config);
}

void SharedFiles(uint8_t flags, const std::vector<std::string>& pieces) {
  WriteFile(g_dir + "/config", pieces[0]);
  WriteFile(g_dir + "/credentials", pieces.size() > 1 ? pieces[1] : "");
  if ((flags & 1) != 0) setenv("AWS_PROFILE", "prod", 1);
  g_runner->Reset({{pieces.size() > 2 ? pieces[2] : "", (flags & 0x80) != 0 ? 2 : 0}});
  for (const bool config_file : {true, false}) (void)aws::ParseIni(pieces[0], config_file);
  const platform::Result<aws::Config> loaded = aws::LoadDefaultConfig("");
  if (loaded.ok() == !loaded.error().empty()) std::abort();
  if (loaded) {
    (void)aws::IsValidRegion(loaded->region);
    Resolve(*loaded);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = fuzzing::ScratchDir("aws-fuzz");
  WriteFile(g_dir + "/web-identity-token", "eyJhbGciOiJSUzI1NiJ9.e30.c2ln\n");
  // Only the fuzz input speaks: no file of this host and no metadata service is read.
  setenv("AWS_CONFIG_FILE", (g_dir + "/config").c_str(), 1);
  setenv("AWS_SHARED_CREDENTIALS_FILE", (g_dir + "/credentials").c_str(), 1);
  setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:9", 1);
  fuzzing::QuietLogs();
  static fuzzing::AnswerRunner runner;
  static fuzzing::AnswerHttp http;
  static helpers::ScopedRunner runner_scope(&runner);
  static helpers::ScopedHttpClient http_scope(&http);
  static aws::ScopedRetryWait no_wait([](std::chrono::milliseconds) {});
  g_runner = &runner;
  g_http = &http;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::NewInput();
  if (size < 2) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::vector<std::string> pieces = fuzzing::SplitOn(rest, '\x1e');
  for (const char* variable : kChainVariables) unsetenv(variable);
  aws::ClearCredentialCache();
  g_http->Reset({});
  g_runner->Reset({});
  const int which = data[0] % 8;
  if (which < 3) {
    Answers(pieces, 0, data[1]);
    CallApis(which, pieces);
  } else if (which < 7) {
    CredentialSource(which, data[1], pieces);
  } else {
    SharedFiles(data[1], pieces);
  }
  return 0;
}
