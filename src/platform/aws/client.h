// One signed AWS API call with the SDKs' standard retry behaviour: up to three attempts,
// jittered exponential back-off, retrying connection failures, 5xx answers and throttling
// codes; each call is bounded as a whole (30 s by default), and by what is left of the calling
// thread's run (ScopedCommandDeadline).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/aws/config.h"
#include "platform/http/https_client.h"
#include "platform/result.h"
#include "platform/seam.h"

namespace helpers::aws {

// An error answer as the service's protocol spells it.
struct ApiError {
  std::string code;
  std::string message;
  std::string request_id;
};
// Reads the error out of an answer whose status is not 2xx.
using ErrorReader = std::function<ApiError(const HttpResponse&)>;

struct ApiRequest {
  std::string operation;  // "DescribeVpnConnections": named in error texts
  HeaderList headers;     // protocol headers (Content-Type, X-Amz-Target); all are signed
  std::string body;
};

struct CallOptions {
  int max_attempts = 3;
  std::chrono::milliseconds max_backoff{20000};
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds call_timeout{30000};  // all attempts and waits together
};

// The body of the 2xx answer, or "operation error EC2: DescribeVpnConnections, ...".
platform::Result<std::string> CallApi(const Config& config, const Service& service,
                                      const ApiRequest& request, const ErrorReader& read_error,
                                      const CallOptions& options = {});

struct EndpointTarget {
  std::string url;
  std::string host;  // host[:port] as it goes into the Host header
  std::string path;
};
// Splits an endpoint URL; the path defaults to "/". Nothing for a text without a scheme or host.
std::optional<EndpointTarget> ParseEndpoint(const std::string& endpoint);

// "korrin-exporter/<version>": every request says which client sent it, as the SDKs do.
const char* UserAgent();

// Whether the SDKs retry an error code (throttling and transient codes).
bool IsRetryableCode(const std::string& code);

// How a retry waits out its back-off: sleeping, unless a test records instead.
using RetryWait = std::function<void(std::chrono::milliseconds)>;
platform::Seam<RetryWait>& RetryWaitSeam();
// Replaces the back-off wait for the life of the scope (tests).
class ScopedRetryWait : public platform::Seam<RetryWait>::Scoped {
 public:
  explicit ScopedRetryWait(RetryWait wait) : Scoped(RetryWaitSeam(), std::move(wait)) {}
};

}  // namespace helpers::aws
