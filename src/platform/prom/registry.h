// The process-wide registry behind "/metrics": gauge vectors and families written by code, exposed
// in the text format with families in ascending name order so scrapes are stable.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/prom/gauge_vec.h"
#include "platform/result.h"

namespace helpers {

// A family written by code rather than held as a vector (the process_* families, the per-test
// families). write appends the family (nothing when it has no series) and, given cuts, may note
// offsets inside it where a gzip scrape can split the text; the registry notes the family's end.
struct DynamicFamily {
  std::string name;
  std::function<void(std::string& out, std::vector<size_t>* cuts)> write;
};

class Registry {
 public:
  static Registry& Default();

  // Fails with why the family was refused: a name that is not valid, or one already taken.
  platform::Result<void> Register(GaugeVec* vec);
  platform::Result<void> RegisterDynamic(DynamicFamily family);
  // The whole exposition in the text format, families in ascending name order.
  std::string Expose() const;
  void ExposeTo(std::string& out) const;
  // Also notes offsets where the text may be split into pieces that mostly read the same from
  // one scrape to the next (family ends, and every so many series inside a family); a gzip
  // scrape compresses only the pieces that changed.
  void ExposeTo(std::string& out, std::vector<size_t>* cuts) const;

  // The vector registered under this full name, or nullptr.
  GaugeVec* Find(const std::string& name) const;

  void ResetForTest();

 private:
  mutable std::mutex mu_;
  std::map<std::string, GaugeVec*> vectors_;
  std::map<std::string, DynamicFamily> dynamic_;
};

}  // namespace helpers
