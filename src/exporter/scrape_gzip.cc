#include "exporter/scrape_gzip.h"

#include <libdeflate.h>

#include <cstring>

namespace exporter {
namespace {

uint64_t Key(uint32_t crc, size_t length) {
  return (static_cast<uint64_t>(crc) << 32) ^ static_cast<uint64_t>(length);
}

void AppendLittleEndian32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Magic, deflate, no flags, no time, "fastest" (XFL 4), OS unix.
constexpr char kHeader[] = {'\x1f', '\x8b', '\x08', '\x00', '\x00',
                            '\x00', '\x00', '\x00', '\x04', '\x03'};
// An empty final block with fixed codes: ends the deflate stream after the last piece.
constexpr char kFinalBlock[] = {'\x03', '\x00'};

}  // namespace

ScrapeGzip::ScrapeGzip() {
  // Level 1: scrapes come often, and the text repeats enough to compress well anyway. Raw
  // deflate; the gzip header and trailer are written here.
  deflateInit2(&zs_, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
}

ScrapeGzip::~ScrapeGzip() { deflateEnd(&zs_); }

std::shared_ptr<const std::string> ScrapeGzip::Deflate(const char* data, size_t length) {
  deflateReset(&zs_);
  // Into a scratch buffer sized for the worst case, then kept at its real size: a piece keeps
  // its bytes until it changes, and the worst case is about ten times what text compresses to.
  scratch_.resize(deflateBound(&zs_, length) + 16);
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  zs_.avail_in = static_cast<uInt>(length);
  zs_.next_out = reinterpret_cast<Bytef*>(scratch_.data());
  zs_.avail_out = static_cast<uInt>(scratch_.size());
  // A full flush ends on a byte boundary with an empty stored block and forgets the window, so
  // the piece decodes the same after any other piece.
  deflate(&zs_, Z_FULL_FLUSH);
  return std::make_shared<const std::string>(scratch_.data(), scratch_.size() - zs_.avail_out);
}

std::string ScrapeGzip::Compress(const Render& render) {
  std::lock_guard<std::mutex> lock(mu_);
  text_.clear();
  cuts_.clear();
  render(text_, cuts_);
  return CompressCurrent();
}

std::string ScrapeGzip::Compress(std::string text, const std::vector<size_t>& cuts) {
  std::lock_guard<std::mutex> lock(mu_);
  text_ = std::move(text);
  cuts_ = cuts;
  return CompressCurrent();
}

std::string ScrapeGzip::CompressCurrent() {
  const std::string& text = text_;
  const std::vector<size_t>& cuts = cuts_;
  std::vector<Piece> pieces;
  pieces.reserve(cuts.size() + 1);
  size_t start = 0;
  size_t compressed_size = 0;
  uLong crc = crc32(0, nullptr, 0);
  auto add_piece = [&](size_t end) {
    if (end <= start || end > text.size()) return;
    Piece p{start, end - start, 0, nullptr};
    const char* data = text.data() + start;
    // Mostly the piece at the same place reads the same as last time: one compare, no CRC.
    const size_t index = pieces.size();
    if (index < previous_pieces_.size()) {
      const Piece& same_place = previous_pieces_[index];
      if (same_place.length == p.length &&
          std::memcmp(previous_text_.data() + same_place.offset, data, p.length) == 0) {
        p.crc = same_place.crc;
        p.deflated = same_place.deflated;
      }
    }
    if (p.deflated == nullptr) {
      // Pieces that moved (a family was added before them) are found by CRC and length.
      p.crc = libdeflate_crc32(0, data, p.length);
      const auto range = by_crc_.equal_range(Key(p.crc, p.length));
      for (auto it = range.first; it != range.second; ++it) {
        const Piece& old = previous_pieces_[it->second];
        if (std::memcmp(previous_text_.data() + old.offset, data, p.length) == 0) {
          p.deflated = old.deflated;
          break;
        }
      }
    }
    if (p.deflated == nullptr) p.deflated = Deflate(data, p.length);
    crc = crc32_combine(crc, p.crc, static_cast<z_off_t>(p.length));
    compressed_size += p.deflated->size();
    pieces.push_back(std::move(p));
    start = end;
  };
  for (size_t cut : cuts) add_piece(cut);
  add_piece(text.size());

  std::string out;
  out.reserve(sizeof kHeader + compressed_size + sizeof kFinalBlock + 8);
  out.append(kHeader, sizeof kHeader);
  for (const Piece& p : pieces) out += *p.deflated;
  out.append(kFinalBlock, sizeof kFinalBlock);
  AppendLittleEndian32(out, static_cast<uint32_t>(crc));
  AppendLittleEndian32(out, static_cast<uint32_t>(text.size()));

  by_crc_.clear();
  for (size_t i = 0; i < pieces.size(); ++i)
    by_crc_.emplace(Key(pieces[i].crc, pieces[i].length), i);
  previous_pieces_ = std::move(pieces);
  text_.swap(previous_text_);  // both buffers keep their memory for the next scrapes
  return out;
}

}  // namespace exporter
