/*
 * Keeps two name-keyed maps, borrowed gauge vectors and by-value writer callbacks, behind one
 * mutex. Registration validates names, then checks both maps under the lock, so a name belongs to
 * at most one family. A scrape merges the maps while holding that lock, so a writer must not call
 * back into the same registry.
 */
#include "platform/prom/registry.h"

#include <utility>

#include "platform/prom/text_format.h"

namespace helpers {

Registry& Registry::Default() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static Registry* registry = new Registry();
  return *registry;
}

platform::Result<void> Registry::Register(GaugeVec* vec) {
  const std::string& name = vec->Name();
  if (!IsValidMetricName(name))
    return platform::Error{"\"" + name + "\" is not a valid metric name"};
  for (const std::string& label : vec->Labels()) {
    // Prometheus reserves label names starting with "__" for internal use.
    if (!IsValidLabelName(label) || label.rfind("__", 0) == 0) {
      return platform::Error{"\"" + label + "\" is not a valid label name for metric \"" + name +
                             "\""};
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (vectors_.count(name) != 0 || dynamic_.count(name) != 0) {
    return platform::Error{"duplicate metrics collector registration attempted: \"" + name + "\""};
  }
  // Only the pointer is stored: the vector must outlive its entry here.
  vectors_.emplace(name, vec);
  return {};
}

platform::Result<void> Registry::RegisterDynamic(DynamicFamily family) {
  if (!IsValidMetricName(family.name)) {
    return platform::Error{"\"" + family.name + "\" is not a valid metric name"};
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (vectors_.count(family.name) != 0 || dynamic_.count(family.name) != 0) {
    return platform::Error{"duplicate metrics collector registration attempted: \"" + family.name +
                           "\""};
  }
  // Copied first, since the family moved into the map keeps its own name.
  std::string name = family.name;
  dynamic_.emplace(std::move(name), std::move(family));
  return {};
}

void Registry::ExposeTo(std::string& out) const { ExposeTo(out, nullptr); }

void Registry::ExposeTo(std::string& out, std::vector<size_t>* cuts) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Both maps are sorted by name; merge them so families come out in one ascending order.
  auto v = vectors_.begin();
  auto d = dynamic_.begin();
  while (v != vectors_.end() || d != dynamic_.end()) {
    // Names never tie: vectors {b} and dynamic {a, c} come out a, b, c.
    if (d == dynamic_.end() || (v != vectors_.end() && v->first < d->first)) {
      v->second->Write(out, cuts);
      ++v;
    } else {
      d->second.write(out, cuts);
      // GaugeVec::Write notes its own end; a callback's end is noted here.
      if (cuts != nullptr) cuts->push_back(out.size());
      ++d;
    }
  }
}

std::string Registry::Expose() const {
  std::string out;
  ExposeTo(out);
  return out;
}

GaugeVec* Registry::Find(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = vectors_.find(name);
  return it == vectors_.end() ? nullptr : it->second;
}

void Registry::ResetForTest() {
  std::lock_guard<std::mutex> lock(mu_);
  vectors_.clear();
  dynamic_.clear();
}

}  // namespace helpers
