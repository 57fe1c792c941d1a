// gzip for scrapes that mostly repeat the previous one.
//
// The exposition is compressed piece by piece (pieces end at offsets the registry notes), each
// piece as byte-aligned deflate blocks with the dictionary reset before it, so the pieces join
// into one ordinary single-member gzip stream. A piece that reads exactly as a piece of the
// previous scrape reuses that piece's compressed bytes; only changed pieces are compressed.
#pragma once

#include <zlib.h>

#include <cstdint>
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

  // cuts: ascending end offsets of the pieces; text after the last one is one more piece.
  // Keeps the text for the next call. Safe to call from several threads.
  std::string Compress(std::string text, const std::vector<size_t>& cuts);

 private:
  struct Piece {
    size_t offset = 0;  // in the text it came from
    size_t length = 0;
    uint32_t crc = 0;
    std::shared_ptr<const std::string> deflated;
  };
  std::shared_ptr<const std::string> Deflate(const char* data, size_t length);

  std::mutex mu_;
  z_stream zs_{};
  std::string previous_text_;
  std::unordered_multimap<uint64_t, Piece> previous_;  // (crc, length) -> piece
};

}  // namespace exporter
