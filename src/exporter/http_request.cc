/*
 * Turns a connection's byte stream into requests, and request targets into decoded paths. Feed
 * cuts the input into CRLF lines and passes each to Line, which picks the parser for the current
 * phase; body bytes are only counted off, not stored. Once the blank line ends the headers,
 * EndOfHead decides how the body is framed. The parsers share phase_, body_left_ and request_, and
 * a failure goes through Fail, which ends the Feed call. After kDone, Reset has to run before the
 * next request is fed.
 */
#include "exporter/http_request.h"

#include <strings.h>

#include <algorithm>

namespace exporter {
namespace {

// RFC 9110's tchar: what a method or a field name may hold.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds ASCII upper case onto lower case, so one range test covers both.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return c != 0 &&
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Sizes are compared first because strncasecmp is given one length for both views.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view TrimWhitespace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value lists token (any case).
bool ListsToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    // With "keep-alive, Close" the second round matches "close"; without a comma, substr takes the
    // whole rest.
    if (EqualsIgnoreCase(TrimWhitespace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Splits "name: value" as RFC 9112 has it: no whitespace before the colon, none at the start
// of the line (obs-fold), only visible characters, spaces and tabs in the value.
bool SplitField(std::string_view line, std::string_view* name, std::string_view* value) {
  const size_t colon = line.find(':');
  // A space is not a token character, so "Host : x" fails here, and so does an empty name.
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return false;
  *name = line.substr(0, colon);
  *value = TrimWhitespace(line.substr(colon + 1));
  return std::all_of(value->begin(), value->end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass, hence the unsigned cast: as signed chars they would compare below
    // 0x20.
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

bool ParseDecimal(std::string_view s, uint64_t* out) {
  // Eighteen digits stay below 10^18, well within 64 bits, so the sum below cannot overflow.
  if (s.empty() || s.size() > 18) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

}  // namespace

const std::string* HttpRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) return &v;
  }
  return nullptr;
}

// A fresh reader also clears the counters and the stored request, so the caller copies request()
// before this.
void RequestReader::Reset() { *this = RequestReader(); }

RequestReader::State RequestReader::Fail(int status, std::string text) {
  error_status_ = status;
  error_text_ = std::move(text);
  return State::kError;
}

RequestReader::State RequestReader::Feed(std::string_view data, size_t* used) {
  size_t pos = 0;
  *used = 0;
  for (;;) {
    if (phase_ == Phase::kBody || phase_ == Phase::kChunkData) {
      // With 10 body bytes left and 4 available, 4 are taken and 6 wait for the next call.
      const uint64_t take = std::min<uint64_t>(body_left_, data.size() - pos);
      pos += take;
      body_left_ -= take;
      *used = pos;
      if (body_left_ > 0) return State::kNeedMore;
      if (phase_ == Phase::kBody) return State::kDone;
      // Chunk data is followed by its own CRLF, which the line code below reads as an empty line.
      phase_ = Phase::kChunkEnd;
    }
    if (pos == data.size()) return State::kNeedMore;
    started_ = true;
    // The search skips what an earlier call already checked: after "GET /me" it resumes at byte 7.
    // This relies on the caller passing the unread partial line again at the start of data.
    const size_t lf = data.find('\n', pos + scanned_);
    if (lf == std::string_view::npos) {
      scanned_ = data.size() - pos;
      // Unfinished lines count too, so a line that never ends is refused instead of being buffered
      // without bound.
      if (head_bytes_ + scanned_ > kMaxRequestHeadBytes) {
        return Fail(431, "Request Header Fields Too Large");
      }
      return State::kNeedMore;
    }
    scanned_ = 0;
    const std::string_view line = data.substr(pos, lf + 1 - pos);
    // Chunk-size lines, chunk ends and trailers pass through here as well, so they share the
    // head's 64 KiB allowance.
    head_bytes_ += line.size();
    if (head_bytes_ > kMaxRequestHeadBytes) return Fail(431, "Request Header Fields Too Large");
    if (line.size() < 2 || line[line.size() - 2] != '\r') return Fail(400, "bare LF in request");
    // The line counts as used before it is parsed, so that on kDone the first unread byte belongs
    // to the next request.
    pos = lf + 1;
    *used = pos;
    const State s = Line(line.substr(0, line.size() - 2));
    if (s != State::kNeedMore) return s;
  }
}

RequestReader::State RequestReader::Line(std::string_view line) {
  // Feed has removed the closing CRLF, so a CR found here stands inside the line.
  if (line.find('\0') != std::string_view::npos) return Fail(400, "NUL in request");
  if (line.find('\r') != std::string_view::npos) return Fail(400, "bare CR in request");
  switch (phase_) {
    case Phase::kRequestLine:
      // An empty line before a request is allowed (a client ending the last body with CRLF).
      return line.empty() ? State::kNeedMore : RequestLine(line);
    case Phase::kHeaders:
      return line.empty() ? EndOfHead() : HeaderLine(line);
    case Phase::kChunkSize:
      return ChunkSize(line);
    case Phase::kChunkEnd:
      if (!line.empty()) return Fail(400, "malformed chunked encoding");
      phase_ = Phase::kChunkSize;
      return State::kNeedMore;
    case Phase::kTrailers: {
      // Trailer fields are checked for form and then dropped; the empty line completes the
      // request.
      if (line.empty()) return State::kDone;
      std::string_view name;
      std::string_view value;
      return SplitField(line, &name, &value) ? State::kNeedMore
                                             : Fail(400, "malformed trailer field");
    }
    case Phase::kBody:
    case Phase::kChunkData:
      break;
  }
  return Fail(400, "Bad Request");
}

RequestReader::State RequestReader::RequestLine(std::string_view line) {
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are accepted, so "GET  / HTTP/1.1" with a doubled space is refused.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Fail(400, "malformed request line");
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  const bool visible = std::all_of(target.begin(), target.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
  if (!IsToken(method) || target.empty() || !visible) return Fail(400, "malformed request line");
  // The form is checked before the number: "HTTP/1.x" gets 400, while the well-formed "HTTP/2.0"
  // goes on to get 505.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      HexValue(version[5]) < 0 || HexValue(version[5]) > 9 || HexValue(version[7]) < 0 ||
      HexValue(version[7]) > 9) {
    return Fail(400, "malformed HTTP version");
  }
  if (version[5] != '1' || (version[7] != '0' && version[7] != '1')) {
    return Fail(505, "HTTP Version Not Supported");
  }
  // These assignments copy, since line points into the caller's buffer, which is drained after
  // Feed.
  request_.method = method;
  request_.target = target;
  request_.minor_version = version[7] - '0';
  phase_ = Phase::kHeaders;
  return State::kNeedMore;
}

RequestReader::State RequestReader::HeaderLine(std::string_view line) {
  if (line.front() == ' ' || line.front() == '\t') return Fail(400, "folded header line");
  std::string_view name;
  std::string_view value;
  if (!SplitField(line, &name, &value)) return Fail(400, "malformed header line");
  if (request_.headers.size() >= kMaxRequestHeaders) {
    return Fail(431, "Request Header Fields Too Large");
  }
  request_.headers.emplace_back(name, value);
  return State::kNeedMore;
}

RequestReader::State RequestReader::EndOfHead() {
  int hosts = 0;
  int encodings = 0;
  bool has_length = false;
  uint64_t length = 0;
  bool chunked = false;
  for (const auto& [name, value] : request_.headers) {
    if (EqualsIgnoreCase(name, "Host")) ++hosts;
    if (EqualsIgnoreCase(name, "Content-Length")) {
      uint64_t v = 0;
      // Repeated lengths pass only if their values agree: "5" and "05" do, "5" and "6" do not.
      if (!ParseDecimal(value, &v) || (has_length && v != length)) {
        return Fail(400, "invalid Content-Length");
      }
      has_length = true;
      length = v;
    }
    if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
      ++encodings;
      // The whole value must be "chunked", so "gzip, chunked" is refused below.
      chunked = EqualsIgnoreCase(value, "chunked");
    }
  }
  // HTTP/1.1 names exactly one host.
  if (request_.minor_version == 1 ? hosts != 1 : hosts > 1)
    return Fail(400, "missing or repeated Host");
  // A length beside an encoding would give the body two possible ends, and HTTP/1.0 has no chunked
  // framing.
  if (encodings > 0 && (has_length || encodings > 1 || !chunked || request_.minor_version == 0)) {
    return Fail(400, "unsupported Transfer-Encoding");
  }
  const std::string* connection = request_.Header("Connection");
  // An HTTP/1.0 request ends its connection even when it asks for keep-alive.
  request_.keep_alive =
      request_.minor_version == 1 && (connection == nullptr || !ListsToken(*connection, "close"));
  if (chunked) {
    phase_ = Phase::kChunkSize;
    return State::kNeedMore;
  }
  // Refused on the declared length, before any of the body is read.
  if (length > kMaxRequestBodyBytes) return Fail(413, "Request Entity Too Large");
  body_left_ = length;
  phase_ = Phase::kBody;
  return length == 0 ? State::kDone : State::kNeedMore;
}

RequestReader::State RequestReader::ChunkSize(std::string_view line) {
  // A chunk extension after the semicolon is ignored: "1a;x=y" gives 26 bytes.
  const std::string_view digits = line.substr(0, line.find(';'));
  if (digits.empty() || digits.size() > 8) return Fail(400, "malformed chunked encoding");
  uint64_t size = 0;
  for (char c : digits) {
    const int v = HexValue(c);
    if (v < 0) return Fail(400, "malformed chunked encoding");
    size = size * 16 + static_cast<uint64_t>(v);
  }
  // The limit covers the sum of the chunks: two of "80000" (524288 each) reach exactly 1 MiB and
  // pass, and one more byte gets 413. Eight hex digits at most keep the addition from wrapping.
  body_total_ += size;
  if (body_total_ > kMaxRequestBodyBytes) return Fail(413, "Request Entity Too Large");
  body_left_ = size;
  // A zero-size chunk ends the body, and trailers follow up to an empty line.
  phase_ = size == 0 ? Phase::kTrailers : Phase::kChunkData;
  return State::kNeedMore;
}

std::optional<std::string> RequestPath(std::string_view target) {
  std::string_view raw = target;
  if (!raw.empty() && raw.front() != '/') {
    const size_t scheme = raw.find("://");
    const bool absolute =
        scheme != std::string_view::npos && (EqualsIgnoreCase(raw.substr(0, scheme), "http") ||
                                             EqualsIgnoreCase(raw.substr(0, scheme), "https"));
    if (absolute) {
      const size_t slash = raw.find('/', scheme + 3);
      raw = slash == std::string_view::npos ? "/" : raw.substr(slash);
    }
  }
  // The query is cut before decoding, so an escaped "%3F" stays in the path as a question mark.
  raw = raw.substr(0, raw.find('?'));
  std::string path;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      path.push_back(raw[i]);
      continue;
    }
    // Both digits must be present: "/a%4" is refused, while "/%41" gives "/A".
    if (i + 2 >= raw.size() || HexValue(raw[i + 1]) < 0 || HexValue(raw[i + 2]) < 0) return {};
    path.push_back(static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2])));
    // Decoded bytes are not looked at again, so "%2541" gives "%41" and not "A".
    i += 2;
  }
  return path;
}

}  // namespace exporter
