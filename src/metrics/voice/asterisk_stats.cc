/*
 * Asks Asterisk's console for its call report and uptime and publishes three gauges from the text
 * that comes back. On each Run a pillar flag chooses where the commands are run, ReadCalls and
 * ReadUptime scan the output line by line, and getSeconds turns the uptime text into a number
 * through decodeTimeAttributes. A command that fails or prints nothing yields zeros, which are
 * published like other readings; only the flag value "error" skips publishing. Init must come
 * before Run, which uses the gauge pointers unchecked.
 */
#include "metrics/voice/asterisk_stats.h"

#include <optional>
#include <vector>

#include "helpers/host_facts.h"
#include "metrics/params.h"
#include "platform/log/log.h"
#include "platform/text/strconv.h"
#include "platform/text/textutil.h"

namespace metrics {

namespace {

helpers::GaugeHolder activecalls_count = nullptr;
helpers::GaugeHolder totalcalls_processed = nullptr;
helpers::GaugeHolder asterisk_uptime = nullptr;

// Shared by the three gauges; Run supplies its values in this order.
const std::vector<std::string> kLabels = {"metric_name", "metric_type", "component"};

// The two shell lines of one run; both start out empty and stay so for a flag Run does not
// recognise.
struct Queries {
  std::string calls;
  std::string uptime;
};

// The number in front of a calls report line; anything else reads as 0 without complaint.
int64_t LeadingCount(const std::string& line) {
  // "12 active calls" splits into "12", "active" and "calls", and the first piece gives 12.
  // Splitting yields at least one piece even for an empty line, so index 0 exists.
  return platform::ParseInt64(SplitAll(line, " ")[0]).value_or(0);
}

struct CallCounts {
  int64_t active{};
  int64_t processed{};
};

CallCounts ReadCalls(const std::string& query) {
  CallCounts counts;
  const helpers::CommandOutcome r = helpers::ExecuteBashCommand(query);
  if (!r.ok || r.output.empty()) return counts;
  ForEachPiece(r.output, '\n', [&counts](std::string_view view) {
    const std::string line(view);
    // Each match overwrites the one before, so the last line with "active" wins: "5 active
    // channels" followed by "2 active calls" leaves 2. A line holding both words counts as active
    // only.
    if (Contains(line, "active")) {
      counts.active = LeadingCount(line);
    } else if (Contains(line, "processed")) {
      counts.processed = LeadingCount(line);
    }
  });
  return counts;
}

// The text between a line's first and second colon, trimmed; none when it has no colon.
std::optional<std::string> AfterLabel(const std::string& line) {
  // "System uptime: 1 week, 2 days" gives "1 week, 2 days".
  const std::vector<std::string> pieces = SplitAll(line, ":");
  if (pieces.size() < 2) return std::nullopt;
  return TrimSpace(pieces[1]);
}

struct Uptime {
  std::string text;
  std::string reload;
  int64_t seconds{};
};

Uptime ReadUptime(const std::string& query) {
  Uptime up;
  const helpers::CommandOutcome r = helpers::ExecuteBashCommand(query);
  if (!r.ok || r.output.empty()) return up;
  ForEachPiece(r.output, '\n', [&up](std::string_view view) {
    const std::string line(view);
    // A label line without a colon has no value to give; the earlier text stands.
    if (Contains(line, "System uptime")) {
      if (auto v = AfterLabel(line)) up.text = *v;
    } else if (Contains(line, "Last reload")) {
      if (auto v = AfterLabel(line)) up.reload = *v;
    }
  });
  // Converted once the scan is over, so it uses the last uptime value found. With none found the
  // text is empty, no unit matches and the result is 0.
  up.seconds = getSeconds(up.text);
  return up;
}

}  // namespace

// Walks the words and, at each unit word, takes the word before it as the count: in "1 week, 2
// days" the word "week," picks up 1 and "days" picks up 2. The split is at spaces, so commas cling
// to the units and not to the numbers. Units that do not appear stay 0, and a repeated unit keeps
// its last count.
TimeAttributes decodeTimeAttributes(const std::string& uptime_str) {
  TimeAttributes t;
  std::string previous;
  for (const std::string& token : SplitAll(uptime_str, " ")) {
    // Only the beginning is tested, so plurals and trailing commas need no care.
    if (token.starts_with("week")) {
      t.weeks = helpers::GetInt(previous);
    } else if (token.starts_with("day")) {
      t.days = helpers::GetInt(previous);
    } else if (token.starts_with("hour")) {
      t.hours = helpers::GetInt(previous);
    } else if (token.starts_with("minute")) {
      t.minutes = helpers::GetInt(previous);
    } else if (token.starts_with("second")) {
      t.seconds = helpers::GetInt(previous);
    }
    // Updated after the tests, so that previous is still the number when its unit is examined.
    previous = token;
  }
  return t;
}

int64_t getSeconds(const std::string& uptime_str) {
  const TimeAttributes t = decodeTimeAttributes(uptime_str);
  // The counts come from the console's text and may be as large as int64 allows: the sum
  // wraps around as 64-bit integers do, rather than overflowing into undefined behaviour.
  const auto u = [](int64_t v) { return static_cast<uint64_t>(v); };
  // For 1 week, 2 days, 3 hours, 4 minutes, 5 seconds: 1 * 7 + 2 = 9 days, 9 * 24 + 3 = 219 hours,
  // 219 * 3600 = 788400, plus 240 and 5 makes 788645. Each count is made unsigned before it is
  // multiplied, because the products can overflow as well as the sum.
  const uint64_t sum =
      ((u(t.weeks) * 7 + u(t.days)) * 24 + u(t.hours)) * 3600 + u(t.minutes) * 60 + u(t.seconds);
  return static_cast<int64_t>(sum);
}

asteriskStats::asteriskStats(Test test, paramsAsteriskStats params)
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewAsteriskStats(const Test& test) {
  paramsAsteriskStats p;
  DecodeParamsOrLog(test.Params, "paramsAsteriskStats", {{"component", &p.Component}});
  return std::make_unique<asteriskStats>(test, std::move(p));
}

void asteriskStats::Init(const std::string& subsystem, const std::string& name_space) {
  activecalls_count_ =
      helpers::RegisterGaugeVec(subsystem, name_space, "activecalls_count", "asterisk_stats",
                                activecalls_count, kLabels, "Active calls on tovrel instance");
  totalcalls_processed_ = helpers::RegisterGaugeVec(subsystem, name_space, "totalcalls_processed",
                                                    "asterisk_stats", totalcalls_processed, kLabels,
                                                    "Total calls processed on tovrel instance");
  asterisk_uptime_ =
      helpers::RegisterGaugeVec(subsystem, name_space, "asterisk_uptime", "asterisk_stats",
                                asterisk_uptime, kLabels, "Uptime of tovrel instance");
}

void asteriskStats::Run(TickerTime /*tick*/) {
  const std::string flag = helpers::QueryPillarValue("recorder_attributes:enable_container");
  Queries q;
  // The flag is compared by exact text, so "true" in lower case is not "True" and ends among the
  // unrecognised values.
  if (flag == "True") {
    q = {"docker exec -i container_asterisk_1 rasterisk -x 'core show calls'",
         "docker exec -i container_asterisk_1 rasterisk -x 'core show uptime'"};
  } else if (flag == "False" || flag.empty()) {
    helpers::Logobj().Debug(
        "asterisk_stats: container_enabled is false or null so check asterisk service running "
        "inside instance",
        {{"name", test_.Name}, {"type", test_.Type}, {"container_enabled", flag}});
    q = {"rasterisk -x 'core show calls'", "rasterisk -x 'core show uptime'"};
  } else if (flag == "error") {
    helpers::Logobj().Error(
        "asterisk_stats: invalid value for container_enabled so not exporting asterisk stats "
        "related metrics",
        {{"name", test_.Name}, {"type", test_.Type}, {"container_enabled", flag}});
    // Leaves before any Set, so the gauges keep the values of the previous run.
    return;
  }
  // Any other flag leaves both lines empty: they print nothing and every number reads 0.
  const CallCounts calls = ReadCalls(q.calls);
  const Uptime up = ReadUptime(q.uptime);
  helpers::Logobj().Debug("asterisk_stats", {{"name", test_.Name},
                                             {"type", test_.Type},
                                             {"activecalls", calls.active},
                                             {"totalprocessedcalls", calls.processed},
                                             {"asterisk_uptime", up.text},
                                             {"asterisk_uptime_int", up.seconds},
                                             {"reloadtime", up.reload}});
  const std::vector<std::string> labels = {test_.Name, test_.Type, params_.Component};
  activecalls_count_->Set(labels, static_cast<double>(calls.active));
  totalcalls_processed_->Set(labels, static_cast<double>(calls.processed));
  asterisk_uptime_->Set(labels, static_cast<double>(up.seconds));
}

std::map<std::string, helpers::GaugeVec*> asteriskStats::Values() const {
  return {{"activecalls_count", activecalls_count_},
          {"totalcalls_processed", totalcalls_processed_},
          {"asterisk_uptime", asterisk_uptime_}};
}

const CheckDoc& AsteriskStatsDoc() {
  static const CheckDoc doc{
      .group = "voice platform",
      .summary = "active calls, calls processed and uptime of the local Asterisk",
      .params =
          {
              {"component", "value of the `component` label", "empty label value"},
          },
      .gauges =
          {
              {"activecalls_count", "active calls"},
              {"totalcalls_processed", "calls processed since Asterisk started"},
              {"asterisk_uptime", "Asterisk's uptime in seconds"},
          },
      .reads =
          "reads the pillar `recorder_attributes:enable_container` with `salt-call`; runs "
          "`rasterisk -x 'core show calls'` and `rasterisk -x 'core show uptime'`, inside `docker "
          "exec -i container_asterisk_1` when containers are enabled",
      .notes = "Needs `salt-call` on PATH.",
  };
  return doc;
}

}  // namespace metrics
