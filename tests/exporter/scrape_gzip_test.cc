/*
 * Checks that what ScrapeGzip writes inflates to exactly the text it was given, wherever the cuts
 * fall and whatever the same compressor handled before, and that equal input gives equal bytes.
 * Lines builds the scrape-like text, and Gunzip judges the result with zlib itself.
 */
#include "exporter/scrape_gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace exporter {
namespace {

// Inflates a single-member gzip stream; an error text instead when it is not one.
std::string Gunzip(const std::string& gz) {
  z_stream zs{};
  // Adding 16 makes zlib expect a gzip header and trailer, so inflate also verifies the checksum
  // and length.
  inflateInit2(&zs, 16 + MAX_WBITS);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // Each round appends only the bytes inflate produced. A truncated stream ends the loop too, with
  // an error code once no progress is possible.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  // Leftover input means bytes after the first member, which also counts as a failure.
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return whole ? out : "<not one complete gzip stream>";
}

std::string Lines(int from, int to, const std::string& tag) {
  std::string s;
  for (int i = from; i < to; ++i) {
    s += "family_" + tag + "{metric_name=\"test-" + std::to_string(i) + "\"} " +
         std::to_string(i * 7) + "\n";
  }
  return s;
}

TEST(ScrapeGzip, EveryScrapeIsOneValidStreamWhateverChangedSinceTheLast) {
  ScrapeGzip gzip;
  const std::string a = Lines(0, 300, "a");
  const std::string b = Lines(0, 2000, "b");
  const std::string c = Lines(0, 50, "c");
  struct Scrape {
    std::string name;
    std::string text;
    std::vector<size_t> cuts;
  };
  // One compressor takes these in order, so each case meets the state left by those before it.
  // Cuts are byte offsets into the text.
  const std::vector<Scrape> scrapes = {
      {"first", a + b + c, {a.size(), a.size() + b.size()}},
      {"same again", a + b + c, {a.size(), a.size() + b.size()}},
      {"middle piece changed", a + Lines(0, 2000, "B") + c, {a.size(), a.size() + b.size()}},
      {"pieces moved and one repeated", c + a + a, {c.size(), c.size() + a.size()}},
      {"no cuts", a + c, {}},
      {"cuts at the ends and past them", a, {0, a.size(), a.size() + 10}},
      {"empty", "", {}},
      {"back to the first", a + b + c, {a.size(), a.size() + b.size()}},
  };
  for (const Scrape& s : scrapes) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(Gunzip(gzip.Compress(s.text, s.cuts)), s.text);
  }
}

TEST(ScrapeGzip, ReusedPiecesGiveTheSameBytes) {
  ScrapeGzip gzip;
  const std::string a = Lines(0, 500, "a");
  const std::string b = Lines(0, 500, "b");
  const std::string first = gzip.Compress(a + b, {a.size()});
  EXPECT_EQ(gzip.Compress(a + b, {a.size()}), first);
  // A fresh compressor writes the same stream: pieces do not depend on what came before.
  ScrapeGzip fresh;
  EXPECT_EQ(fresh.Compress(a + b, {a.size()}), first);
  EXPECT_LT(first.size(), (a + b).size() / 4);
}

}  // namespace
}  // namespace exporter
