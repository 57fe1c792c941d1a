/*
 * Sends a signed POST to an AWS service and repeats it while the failure looks temporary and time
 * remains. CallApi checks the region and endpoint once, then for each attempt obtains credentials,
 * signs, sends, and either returns the body or turns the answer into a redacted error text. The
 * helpers decide whether a failure is worth repeating and how long to wait. One deadline, fixed
 * before the first attempt, covers credentials, requests and waits together.
 */
#include "platform/aws/client.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "korrin_version.h"
#include "platform/aws/credentials.h"
#include "platform/aws/sigv4.h"
#include "platform/process/command_runner.h"

namespace helpers::aws {

// The pointer stays valid because it points into a static string that is built once and not
// changed.
const char* UserAgent() {
  static const std::string agent = std::string("korrin-exporter/") + platform::kVersion;
  return agent.c_str();
}

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// The generator's state is shared by all calling threads and is not itself thread-safe, so each
// draw is made under the lock.
double RandomUnit() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

// A random wait below 2^attempt seconds, never above max.
milliseconds Backoff(int attempt, milliseconds max) {
  // The cap of 20 keeps the shift within an int. Attempt 1 has a ceiling of 2000 ms, so a draw of
  // 0.4 waits 800 ms; attempt 5 could draw up to 32000 ms, which the default max cuts to 20000.
  const double ceiling = static_cast<double>(1 << std::min(attempt, 20)) * 1000.0;
  const auto d = milliseconds(static_cast<int64_t>(RandomUnit() * ceiling));
  return std::min(d, max);
}

}  // namespace

std::optional<EndpointTarget> ParseEndpoint(const std::string& endpoint) {
  const size_t scheme = endpoint.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  const size_t path_start = endpoint.find('/', scheme + 3);
  EndpointTarget t;
  t.host = endpoint.substr(
      scheme + 3, path_start == std::string::npos ? std::string::npos : path_start - scheme - 3);
  if (t.host.empty()) return std::nullopt;
  t.path = path_start == std::string::npos ? "/" : endpoint.substr(path_start);
  // Rebuilt from the parts so that a defaulted "/" is in the URL too, and the path requested is
  // the path CallApi signs.
  t.url = endpoint.substr(0, scheme + 3) + t.host + t.path;
  return t;
}

namespace {

bool Retryable(const HttpResponse& r, const ApiError& e) {
  // A failed transport has no status or code to look at, so it is settled first. After that a 400
  // is repeated only if its code is on the list, for example "Throttling".
  if (!r.transport_ok) return true;
  if (r.status == 500 || r.status == 502 || r.status == 503 || r.status == 504) return true;
  return IsRetryableCode(e.code);
}

std::string ResponseErrorText(const HttpResponse& r, const ApiError& e) {
  if (!r.transport_ok) return "request send failed, " + r.error;
  std::string text = "https response error StatusCode: " + std::to_string(r.status) +
                     ", RequestID: " + e.request_id + ", api error " +
                     (e.code.empty() ? "UnknownError" : e.code) + ": " + e.message;
  return text;
}

// Answers are quoted in errors, which get logged: a service that echoes what it was sent must
// not carry our key, secret or token into a log line.
std::string Redacted(std::string text, const Credentials& c) {
  return RedactSecrets(std::move(text), {c.secret_access_key, c.session_token, c.access_key_id});
}

}  // namespace

bool IsRetryableCode(const std::string& code) {
  static constexpr std::array<const char*, 16> kCodes = {
      "Throttling",
      "ThrottlingException",
      "ThrottledException",
      "RequestThrottledException",
      "TooManyRequestsException",
      "ProvisionedThroughputExceededException",
      "TransactionInProgressException",
      "RequestLimitExceeded",
      "BandwidthLimitExceeded",
      "LimitExceededException",
      "RequestThrottled",
      "SlowDown",
      "PriorRequestNotComplete",
      "EC2ThrottledException",
      "RequestTimeout",
      "RequestTimeoutException",
  };
  // The comparison is exact and case-sensitive; an empty code matches nothing.
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

platform::Result<std::string> CallApi(const Config& config, const Service& service,
                                      const ApiRequest& request, const ErrorReader& read_error,
                                      const CallOptions& options) {
  using platform::Error;
  const std::string prefix = "operation error " + service.sdk_id + ": " + request.operation + ", ";
  const std::string endpoint = ResolveEndpoint(service, config.region);
  // An empty region gets its own message ahead of the validity test; the endpoint resolved above
  // is used only once both tests pass.
  if (config.region.empty()) {
    return Error{prefix +
                 "failed to resolve service endpoint, an AWS region is required, but was not "
                 "found"};
  }
  if (!IsValidRegion(config.region)) {
    return Error{prefix + "failed to resolve service endpoint, invalid region " + config.region};
  }
  const auto target = ParseEndpoint(endpoint);
  if (!target) return Error{prefix + "invalid endpoint URL " + endpoint};

  const auto deadline = SteadyClock::now() + options.call_timeout;
  // The run's own deadline bounds each attempt (in Http() and RunUntil) and the waits between.
  const ScopedCommandDeadline* run = ScopedCommandDeadline::Current();
  std::string last_error;
  for (int attempt = 1; attempt <= options.max_attempts; ++attempt) {
    // Credentials and signature are made anew for each attempt, since a signature carries its time
    // and credentials can change between attempts. Failing to get credentials ends the call
    // without a retry.
    const platform::Result<Credentials> creds = ResolveCredentials(config, deadline);
    if (!creds) return Error{prefix + "get credentials: " + creds.error()};

    SignableRequest signable{"POST", target->path, "", {{"Host", target->host}}, request.body};
    for (const auto& h : request.headers) signable.headers.push_back(h);
    Sign(signable, *creds, config.region, service.signing_name, std::chrono::system_clock::now());

    // Measured after credentials and signing, because fetching credentials may have used up part
    // of the time.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now());
    if (left <= milliseconds(0)) break;
    HttpRequest http;
    http.method = "POST";
    http.url = target->url;
    http.headers = std::move(signable.headers);
    // This must be the same body that was signed, or the signature will not match. It is copied,
    // not moved, as a later attempt needs it again.
    http.body = request.body;
    http.headers.emplace_back("User-Agent", UserAgent());  // not signed, as the SDKs leave it
    http.tls.ca_file = config.ca_bundle;
    // With 4 s left, the default 10 s connect timeout shrinks to 4 s.
    http.connect_timeout = std::min(options.connect_timeout, left);
    http.total_timeout = left;
    const HttpResponse r = Http().Do(http);
    if (r.transport_ok && r.status >= 200 && r.status < 300) return r.body;

    // read_error is given only real answers; after a transport failure the empty ApiError stands
    // in and the text comes from r.error.
    const ApiError e = r.transport_ok ? read_error(r) : ApiError{};
    // Redacted before it is stored, since the returns below all build on last_error.
    last_error = Redacted(ResponseErrorText(r, e), *creds);
    if (!Retryable(r, e)) return Error{prefix + last_error};
    if (attempt == options.max_attempts) {
      return Error{prefix + "exceeded maximum number of attempts, " +
                   std::to_string(options.max_attempts) + ", " + last_error};
    }
    const milliseconds wait = Backoff(attempt, options.max_backoff);
    // A wait that would reach the deadline leaves no time for another attempt, so the call gives
    // up at once: with 25 s of 30 gone, a 6 s wait is not begun.
    if (SteadyClock::now() + wait >= deadline) break;
    // run is null when the thread has no such scope, and then only the call's own deadline
    // applies.
    if (run != nullptr && SteadyClock::now() + wait >= run->deadline()) {
      // A wait the run's deadline would cut ends the call as one past its own bound does.
      run->MarkExpired();
      break;
    }
    RetryWaitSeam().Ref()(wait);
  }
  // Reached when time runs out; last_error is still empty if that happened before any request was
  // sent.
  return Error{prefix + "the call took longer than " +
               std::to_string(options.call_timeout.count()) + " ms" +
               (last_error.empty() ? "" : ", " + last_error)};
}

platform::Seam<RetryWait>& RetryWaitSeam() {
  static platform::Seam<RetryWait> seam([](milliseconds d) { std::this_thread::sleep_for(d); });
  return seam;
}

}  // namespace helpers::aws
