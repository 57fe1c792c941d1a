/*
 * Creates gauge vectors on first use and keeps track of them. FillGaugeHolder makes the vector,
 * stores it in the caller's holder, lists the holder's address and registers the vector;
 * RegisterGaugeVec adds a second log entry. Later calls on a filled holder return its vector
 * unchanged. A RegistrationRecorder alive on the calling thread is told of the vector either way.
 */
#include "helpers/gauge_holder.h"

#include <mutex>
#include <vector>

#include "platform/prom/registry.h"

namespace helpers {

namespace {

std::mutex g_holders_mu;
std::vector<GaugeHolder*> g_filled_holders;

}  // namespace

namespace {
thread_local RegistrationRecorder* g_registration_recorder = nullptr;

GaugeVec* Noted(GaugeVec* vec) {
  if (g_registration_recorder != nullptr) g_registration_recorder->Note(vec);
  return vec;
}
}  // namespace

// Recorders nest: the inner one takes over the thread's notes until it is destroyed, then outer_
// gets them again.
RegistrationRecorder::RegistrationRecorder() : outer_(g_registration_recorder) {
  g_registration_recorder = this;
}
RegistrationRecorder::~RegistrationRecorder() { g_registration_recorder = outer_; }

GaugeVec* FillGaugeHolder(const std::string& subsystem, const std::string& name_space,
                          const std::string& metric, const std::string& mtype, GaugeHolder& c,
                          const std::vector<std::string>& labels, const std::string& help,
                          Logger& log) {
  // A filled holder wins over the arguments, so a later call's labels or help are ignored.
  if (c != nullptr) return Noted(c);
  log.Info("Initialising backend", {{"type", mtype}, {"metric", metric}, {"subsystem", subsystem}});
  const std::string full = name_space.empty() ? metric : name_space + "_" + metric;
  c = new GaugeVec(full, help, {{"subsystem", subsystem}}, labels);
  {
    std::lock_guard<std::mutex> lock(g_holders_mu);
    // The holder's address is kept, not the vector's, so the reset can null the caller's holder
    // and the next fill starts afresh.
    g_filled_holders.push_back(&c);
  }
  Noted(c);
  const platform::Result<void> registered = Registry::Default().Register(c);
  if (!registered) {
    log.Fatal(
        "Unable to register metric",
        {{"type", mtype}, {"metric", full}, {"subsystem", subsystem}, {"err", registered.error()}});
  }
  return c;
}

GaugeVec* RegisterGaugeVec(const std::string& subsystem, const std::string& name_space,
                           const std::string& metric, const std::string& mtype, GaugeHolder& c,
                           const std::vector<std::string>& labels, const std::string& help) {
  FillGaugeHolder(subsystem, name_space, metric, mtype, c, labels, help, Logobj());
  Logobj().Info("Initialising metric",
                {{"type", mtype}, {"metric", metric}, {"subsystem", subsystem}});
  return c;
}

void ResetGaugeHoldersForTest() {
  std::lock_guard<std::mutex> lock(g_holders_mu);
  for (GaugeHolder* h : g_filled_holders) {
    delete *h;
    *h = nullptr;
  }
  g_filled_holders.clear();
  Registry::Default().ResetForTest();
}

}  // namespace helpers
