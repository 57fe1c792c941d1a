// The gauge holders checks publish through: one vector per gauge name, shared by every test of a
// check type, created and registered on first use with the registration entries checks log.
#pragma once

#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/prom/gauge_vec.h"
#include "platform/prom/registry.h"

namespace helpers {

// Holder of one gauge name's vector, shared by every test of a check type.
using GaugeHolder = GaugeVec*;

// Creates the vector in the holder on first use and registers it; logs "Initialising backend"
// then, every time, "Initialising metric". A refused registration is fatal.
GaugeVec* RegisterGaugeVec(const std::string& subsystem, const std::string& name_space,
                           const std::string& metric, const std::string& mtype, GaugeHolder& c,
                           const std::vector<std::string>& labels, const std::string& help);

// The creating half of RegisterGaugeVec, for checks that write their registration entries to a
// logger of their own: when c is empty, logs "Initialising backend" on log, creates the vector
// and registers it (a refusal is fatal on log). Returns the vector in the holder.
GaugeVec* FillGaugeHolder(const std::string& subsystem, const std::string& name_space,
                          const std::string& metric, const std::string& mtype, GaugeHolder& c,
                          const std::vector<std::string>& labels, const std::string& help,
                          Logger& log);

// Empties every holder RegisterGaugeVec or FillGaugeHolder has filled, deleting its vector, and the
// default registry (tests only; every filled holder must still be alive).
// While one is alive, FillGaugeHolder (and so RegisterGaugeVec) notes every vector it fills or
// finds on its thread, in call order: the check reference reads a check's gauges from its Init.
class RegistrationRecorder {
 public:
  RegistrationRecorder();
  ~RegistrationRecorder();
  RegistrationRecorder(const RegistrationRecorder&) = delete;
  RegistrationRecorder& operator=(const RegistrationRecorder&) = delete;
  const std::vector<const GaugeVec*>& Vectors() const { return vectors_; }
  void Note(const GaugeVec* vec) { vectors_.push_back(vec); }

 private:
  std::vector<const GaugeVec*> vectors_;
  RegistrationRecorder* outer_;
};

void ResetGaugeHoldersForTest();

}  // namespace helpers
