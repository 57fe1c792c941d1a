/*
 * Cuts a test off from the machine's AWS settings and from the network. The environment guard
 * remembers what each variable held before it first touched it, puts that back when it ends, and
 * clears the credential cache at both ends so that credentials found under one environment do not
 * serve another. The HTTP double records a request and then passes it to the test's handler, which
 * can build its reply with the answer helpers. The environment belongs to the whole process, so no
 * other thread may use it while a guard changes it.
 */
#include "support/aws_fakes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/aws/credentials.h"

namespace testing_support {

namespace {

// A variable missing from this list keeps the machine's value inside a guard, so one the client
// newly reads has to be added here.
const char* const kAwsVariables[] = {
    "AWS_ACCESS_KEY_ID",
    "AWS_ACCESS_KEY",
    "AWS_SECRET_ACCESS_KEY",
    "AWS_SECRET_KEY",
    "AWS_SESSION_TOKEN",
    "AWS_PROFILE",
    "AWS_DEFAULT_PROFILE",
    "AWS_CA_BUNDLE",
    "AWS_REGION",
    "AWS_DEFAULT_REGION",
    "AWS_CONFIG_FILE",
    "AWS_SHARED_CREDENTIALS_FILE",
    "AWS_WEB_IDENTITY_TOKEN_FILE",
    "AWS_ROLE_ARN",
    "AWS_ROLE_SESSION_NAME",
    "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
    "AWS_CONTAINER_CREDENTIALS_FULL_URI",
    "AWS_CONTAINER_AUTHORIZATION_TOKEN",
    "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE",
    "AWS_EC2_METADATA_DISABLED",
    "AWS_EC2_METADATA_V1_DISABLED",
    "AWS_EC2_METADATA_SERVICE_ENDPOINT",
    "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE",
    "AWS_ENDPOINT_URL",
    "AWS_ENDPOINT_URL_EC2",
    "AWS_ENDPOINT_URL_DIRECT_CONNECT",
    "AWS_ENDPOINT_URL_STS",
    "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS",
};

std::string Lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 127 may be, hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

ScopedAwsEnv::ScopedAwsEnv(const std::map<std::string, std::string>& set) {
  // The caller's variables go last so that they win: {"AWS_EC2_METADATA_DISABLED", "false"} ends
  // as "false", not "true".
  for (const char* v : kAwsVariables) Unset(v);
  Set("AWS_CONFIG_FILE", "/nonexistent/korrin-aws-config");
  Set("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/korrin-aws-credentials");
  Set("AWS_EC2_METADATA_DISABLED", "true");
  for (const auto& [k, v] : set) Set(k, v);
  helpers::aws::ClearCredentialCache();
}

ScopedAwsEnv::~ScopedAwsEnv() {
  helpers::aws::ClearCredentialCache();
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
      unsetenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
    }
  }
}

void ScopedAwsEnv::Set(const std::string& name, const std::string& value) {
  // Only the first touch is saved; a later one would record the test's own value. An empty
  // optional means the variable was unset, which differs from set but empty.
  if (saved_.count(name) == 0) {
    const char* old = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
    saved_[name] = old == nullptr ? std::nullopt : std::optional<std::string>(old);
  }
  setenv(name.c_str(), value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
}

void ScopedAwsEnv::Unset(const std::string& name) {
  if (saved_.count(name) == 0) {
    const char* old = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
    saved_[name] = old == nullptr ? std::nullopt : std::optional<std::string>(old);
  }
  unsetenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
}

std::string AwsFixture(const std::string& name) {
  std::ifstream in(std::string(KORRIN_TESTDATA) + "/aws/" + name, std::ios::binary);
  // A missing fixture would otherwise read as an empty body and pass for a different case.
  if (!in) ADD_FAILURE() << "cannot read test fixture aws/" << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

helpers::HttpResponse HttpAnswer(long status, std::string body,  // NOLINT(google-runtime-int)
                                 helpers::HeaderList headers) {
  helpers::HttpResponse r;
  // Any status counts as an answer, so a 500 still has transport_ok set.
  r.transport_ok = true;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

helpers::HttpResponse Unreachable(std::string error) {
  helpers::HttpResponse r;
  r.error = std::move(error);
  return r;
}

std::optional<std::string> RequestHeader(const helpers::HttpRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (Lower(k) == Lower(name)) return v;
  }
  return std::nullopt;
}

FakeHttpClient::FakeHttpClient(Handler handler)
    : handler_(std::move(handler)), scope_(std::make_unique<helpers::ScopedHttpClient>(this)) {}

FakeHttpClient::~FakeHttpClient() = default;

helpers::HttpResponse FakeHttpClient::Do(const helpers::HttpRequest& request) {
  {
    // The lock ends before the handler runs, so a handler may call Requests(). Concurrent requests
    // can run the handler at once, so it must guard its own state.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
  }
  return handler_(request);
}

std::vector<helpers::HttpRequest> FakeHttpClient::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

}  // namespace testing_support
