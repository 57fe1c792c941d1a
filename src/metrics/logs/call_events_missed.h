// call_events_missed: on the master SIP load balancer, the INVITEs of the last `duration` and
// how many of them have no "started" call event, or one later than the INVITE plus a tolerance.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"
#include "platform/gotime/time.h"

namespace metrics {

struct paramsMiseedCallEvents {
  std::string LogName{};
  std::string Component{};
  std::string GrepText{};
  std::string Duration{};
  std::string TimeFormat{};
  std::string EventLog{};
  std::string FlushDelayInterval{};
};

class CallEventsMissed final : public Metric {
 public:
  CallEventsMissed(Test test, paramsMiseedCallEvents params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  helpers::GaugeVec* call_events_missed_ = nullptr;
  helpers::GaugeVec* number_of_invites_ = nullptr;
  TestIdentity test_;
  paramsMiseedCallEvents params_;
};
std::unique_ptr<Metric> NewCallEventsMissed(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& CallEventsMissedDoc();

// grep -P over logFile; "" (and an error entry) when grep fails.
std::string searchText(const std::string& logFile, const std::string& toSearch);

struct CallIdStamp {
  std::string call_id;
  std::string stamp;
};
// The call id (tenth space-separated field less its last character) and the stamp text (first
// field without a leading or trailing file-name prefix); both "" for lines of fewer fields.
CallIdStamp scanForCallId(const std::string& line);
// The event's time from the "time" of the content after its last "content:" field, in whole
// seconds; the zero instant when it has none.
Time getCallEventTime(const std::string& line);
// False when the event came later than call time plus tolerance.
bool isEventWithinTimeInterval(const std::string& line, const Time& call_time,
                               std::chrono::nanoseconds tolerance);

}  // namespace metrics
