// A strict HTTP/1.1 request reader for the endpoint. Behind a proxy, the proxy and the exporter
// must agree on where a request ends, so anything two readers could take two ways (differing
// Content-Length values, an unknown Transfer-Encoding, whitespace before a colon, folded lines,
// NUL, bare CR or LF) is refused rather than guessed at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace exporter {

struct HttpRequest {
  std::string method;
  std::string target;     // as sent
  int minor_version = 1;  // HTTP/1.0 or HTTP/1.1
  std::vector<std::pair<std::string, std::string>> headers;
  bool keep_alive = true;

  // The first value of the named header (any case), or nullptr.
  const std::string* Header(std::string_view name) const;
};

// Limits on what one request may make the server hold.
constexpr size_t kMaxRequestHeadBytes = 64 * 1024;
constexpr size_t kMaxRequestHeaders = 100;
constexpr uint64_t kMaxRequestBodyBytes = 1024 * 1024;

// Reads one request at a time from the bytes of a connection; the body is read and dropped.
class RequestReader {
 public:
  enum class State { kNeedMore, kDone, kError };
  // Reads from data, the connection's unread bytes; *used is how many it took (a partial line
  // stays unread: the next call gets it again, followed by what came since).
  State Feed(std::string_view data, size_t* used);
  // After kDone: the request. After kError: the status (400, 413, 431, 505) and why.
  const HttpRequest& request() const { return request_; }
  int error_status() const { return error_status_; }
  const std::string& error_text() const { return error_text_; }
  // Whether a byte of the current request has arrived.
  bool started() const { return started_; }
  // Ready for the connection's next request.
  void Reset();

 private:
  enum class Phase { kRequestLine, kHeaders, kBody, kChunkSize, kChunkData, kChunkEnd, kTrailers };
  State Fail(int status, std::string text);
  State Line(std::string_view line);
  State RequestLine(std::string_view line);
  State HeaderLine(std::string_view line);
  State EndOfHead();
  State ChunkSize(std::string_view line);

  Phase phase_ = Phase::kRequestLine;
  HttpRequest request_;
  bool started_ = false;
  size_t head_bytes_ = 0;
  size_t scanned_ = 0;  // bytes of the partial line at the start of data already checked
  uint64_t body_left_ = 0;
  uint64_t body_total_ = 0;
  int error_status_ = 0;
  std::string error_text_;
};

// The path of a request target, percent-decoded, without the query; none when it is not a
// valid path (a bad escape).
std::optional<std::string> RequestPath(std::string_view target);

}  // namespace exporter
