/*
 * Checks the reading of HTTP requests from a byte stream and the decoding of a request target into
 * a path. Read plays the connection: it feeds a RequestReader piece by piece, drops the bytes the
 * reader used and collects the result in an Outcome. The same requests are run with different
 * piece sizes, since the outcome must not depend on where the network cuts the stream. RequestPath
 * is tested apart from the reader, on bare targets.
 */
#include "exporter/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace exporter {
namespace {

struct Outcome {
  RequestReader::State state = RequestReader::State::kNeedMore;
  int status = 0;
  std::string method;
  std::string target;
  bool keep_alive = false;
  size_t left = 0;  // bytes after the request
};

// Feeds bytes in pieces of `step` as a connection would: unread bytes stay and new ones follow.
Outcome Read(const std::string& bytes, size_t step) {
  RequestReader reader;
  std::string buffer;
  Outcome o;
  // A step of 0 would not advance, so callers pass at least 1. Feeding ends as soon as the reader
  // reports done or an error; the rest of the bytes is then merely counted.
  for (size_t at = 0; at < bytes.size() && o.state == RequestReader::State::kNeedMore;) {
    buffer += bytes.substr(at, step);
    at += step;
    size_t used = 0;
    // One Feed may use just a part of the buffer, so it is called again until the state changes or
    // nothing is used. A call that uses nothing means the reader needs bytes from the next piece.
    for (;;) {
      o.state = reader.Feed(buffer, &used);
      buffer.erase(0, used);
      if (o.state != RequestReader::State::kNeedMore || used == 0) break;
    }
    // Adds what is unread in the buffer to what was not yet fed, so the count is the same for each
    // step. at can overshoot the end, 14 after two pieces of 7 from 10 bytes, and the unsigned
    // subtraction would then wrap.
    o.left = buffer.size() + (at < bytes.size() ? bytes.size() - at : 0);
  }
  o.status = reader.error_status();
  o.method = reader.request().method;
  o.target = reader.request().target;
  o.keep_alive = reader.request().keep_alive;
  return o;
}

TEST(RequestReader, ReadsTheSameWhicheverWayTheBytesArrive) {
  using State = RequestReader::State;
  struct Case {
    std::string name;
    std::string bytes;
    State state;
    int status;
    size_t left;
  };
  // Lacks the empty line that ends the head, so that a row can append further headers or use it as
  // an unfinished request.
  const std::string get = "GET /metrics?x=1 HTTP/1.1\r\nHost: h\r\n";
  // With Content-Length 3 the reader takes abc and leaves the 3 bytes GET. In the chunked row the
  // trailer T: 1 still belongs to the request, so only X is left. The size 100001 is hexadecimal,
  // 1048577 bytes, and is refused from its size line alone, as no data follows it.
  const std::vector<Case> cases = {
      {"plain", get + "\r\n", State::kDone, 0, 0},
      {"pipelined", get + "\r\n" + get + "\r\n", State::kDone, 0, get.size() + 2},
      {"leading empty line", "\r\n" + get + "\r\n", State::kDone, 0, 0},
      {"body", get + "Content-Length: 3\r\n\r\nabcGET", State::kDone, 0, 3},
      {"chunked", get + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nT: 1\r\n\r\nX",
       State::kDone, 0, 1},
      {"bad chunk size", get + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", State::kError, 400, 0},
      {"chunk without its CRLF", get + "Transfer-Encoding: chunked\r\n\r\n1\r\naX\r\n",
       State::kError, 400, 0},
      {"chunks past the body limit", get + "Transfer-Encoding: chunked\r\n\r\n100001\r\n",
       State::kError, 413, 0},
      {"head still coming", get, State::kNeedMore, 0, 0},
      {"bare LF", "GET / HTTP/1.1\n", State::kError, 400, 0},
      {"obs-fold", get + " folded\r\n\r\n", State::kError, 400, 0},
      {"empty name", get + ": v\r\n\r\n", State::kError, 400, 0},
      {"DEL in a value", get + "A: \x7f\r\n\r\n", State::kError, 400, 0},
      {"lower-case version", "GET / http/1.1\r\nHost: h\r\n\r\n", State::kError, 400, 0},
      {"HTTP/3.0", "GET / HTTP/3.0\r\nHost: h\r\n\r\n", State::kError, 505, 0},
      {"space in the target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", State::kError, 400, 0},
      {"control in the method", "G\x01T / HTTP/1.1\r\nHost: h\r\n\r\n", State::kError, 400, 0},
      {"chunked on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       State::kError, 400, 0},
      {"two codings", get + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       State::kError, 400, 0},
      {"101 headers",
       get +
           [] {
             std::string h;
             // Together with the Host line already in get, these make the 101 headers.
             for (int i = 0; i < 100; ++i) h += "A: b\r\n";
             return h;
           }() +
           "\r\n",
       State::kError, 431, 0},
      {"endless line", "GET /" + std::string(70000, 'a'), State::kError, 431, 0},
  };
  for (const Case& c : cases) {
    // All at once, byte by byte, and in sevens, so that line ends and chunk sizes are also cut in
    // the middle.
    for (size_t step : {c.bytes.size(), size_t{1}, size_t{7}}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(step));
      const Outcome o = Read(c.bytes, step);
      EXPECT_EQ(o.state, c.state);
      EXPECT_EQ(o.status, c.status);
      // The count of left bytes is compared for finished requests only; the 0 in the other rows is
      // not checked.
      if (c.state == State::kDone) {
        EXPECT_EQ(o.method, "GET");
        EXPECT_EQ(o.left, c.left);
      }
    }
  }
}

TEST(RequestReader, KeepsTheConnectionAliveUnlessTold) {
  struct Case {
    std::string request;
    bool keep_alive;
  };
  // HTTP/1.1 stays open unless Connection lists close, in any case and at any place in the list.
  // HTTP/1.0 is closed even when it asks for keep-alive.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Outcome o = Read(c.request, c.request.size());
    // Fatal, because keep_alive starts as false and an unfinished request would otherwise pass the
    // rows that expect false.
    ASSERT_EQ(o.state, RequestReader::State::kDone);
    EXPECT_EQ(o.keep_alive, c.keep_alive);
  }
}

TEST(RequestPath, DecodesThePathOfEachTargetForm) {
  struct Case {
    std::string target;
    bool ok;
    std::string path;
  };
  // The query is cut off before decoding, so the broken %zz behind the question mark does no harm,
  // while %73 in the path becomes s. A full URL loses its scheme and host, and without a path it
  // yields "/". A cut-off or non-hexadecimal escape in the path gives nullopt.
  const std::vector<Case> cases = {
      {"/metrics", true, "/metrics"},
      {"/metric%73?a=%zz", true, "/metrics"},
      {"http://host:2112/metrics?x", true, "/metrics"},
      {"HTTPS://host", true, "/"},
      {"*", true, "*"},
      {"/a%2", false, ""},
      {"/a%g0", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::optional<std::string> path = RequestPath(c.target);
    EXPECT_EQ(path.has_value(), c.ok);
    if (c.ok && path) {
      EXPECT_EQ(*path, c.path);
    }
  }
}

}  // namespace
}  // namespace exporter
