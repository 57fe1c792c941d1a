// gzip for scrapes that mostly repeat the previous one.
//
// The exposition is compressed piece by piece (pieces end at offsets the registry notes), each
// piece as byte-aligned deflate blocks with the dictionary reset before it, so the pieces join
// into one ordinary single-member gzip stream. A piece that reads exactly as a piece of the
// previous scrape reuses that piece's compressed bytes; only changed pieces are compressed.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace exporter {

class ScrapeGzip {
 public:
  ScrapeGzip();
  ~ScrapeGzip();
  ScrapeGzip(const ScrapeGzip&) = delete;
  ScrapeGzip& operator=(const ScrapeGzip&) = delete;

  // render appends the text and the ascending end offsets of its pieces (text after the last
  // one is one more piece) into buffers kept between calls, so that a scrape allocates and
  // touches no new memory for them. Safe to call from several threads.
  using Render = std::function<void(std::string& text, std::vector<size_t>& cuts)>;
  std::string Compress(const Render& render);
  // The same for text rendered elsewhere.
  std::string Compress(std::string text, const std::vector<size_t>& cuts);

 private:
  std::string CompressCurrent();
  struct Piece {
    size_t offset = 0;  // in the text it came from
    size_t length = 0;
    uint32_t crc = 0;
    std::shared_ptr<const std::string> deflated;
  };
  std::shared_ptr<const std::string> Deflate(const char* data, size_t length);

  std::mutex mu_;
  z_stream zs_{};
  std::string text_;
  std::vector<size_t> cuts_;
  std::string previous_text_;
  std::string scratch_;  // deflate's output before it is copied out at its size
  std::vector<Piece> previous_pieces_;
  std::unordered_multimap<uint64_t, size_t> by_crc_;  // (crc, length) -> previous piece
};

}  // namespace exporter
