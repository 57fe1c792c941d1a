// Test doubles for the AWS client: a hermetic AWS environment and a scripted HTTP client.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/https_client.h"

namespace testing_support {

// Clears every variable the AWS client reads, points the shared files at nothing and switches
// instance metadata off, then sets the given variables; all is restored at the end of the scope.
class ScopedAwsEnv {
 public:
  explicit ScopedAwsEnv(const std::map<std::string, std::string>& set = {});
  ~ScopedAwsEnv();
  ScopedAwsEnv(const ScopedAwsEnv&) = delete;
  ScopedAwsEnv& operator=(const ScopedAwsEnv&) = delete;

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Test keys, which no log line may ever show.
inline constexpr char kTestAccessKey[] = "AKIDKORRINTEST0001";
inline constexpr char kTestSecretKey[] = "korrinTestSecret/K7MDENG+bPxRfiCYEXAMPLE";
inline constexpr char kTestSessionToken[] = "korrinTestSessionToken//////////wEXAMPLE==";

// The text of a file under tests/data/aws.
std::string AwsFixture(const std::string& name);

helpers::HttpResponse HttpAnswer(long status, std::string body,  // NOLINT(google-runtime-int)
                                 helpers::HeaderList headers = {});
helpers::HttpResponse Unreachable(std::string error = "connect to 127.0.0.1:1 refused");

// The first header of that name (any case) in a request, or nothing.
std::optional<std::string> RequestHeader(const helpers::HttpRequest& r, const std::string& name);

// Answers requests through a handler and records them; installed while alive.
class FakeHttpClient final : public helpers::HttpClient {
 public:
  using Handler = std::function<helpers::HttpResponse(const helpers::HttpRequest&)>;
  explicit FakeHttpClient(Handler handler);
  ~FakeHttpClient() override;
  helpers::HttpResponse Do(const helpers::HttpRequest& request) override;
  std::vector<helpers::HttpRequest> Requests() const;

 private:
  Handler handler_;
  mutable std::mutex mu_;
  std::vector<helpers::HttpRequest> requests_;
  std::unique_ptr<helpers::ScopedHttpClient> scope_;
};

}  // namespace testing_support
