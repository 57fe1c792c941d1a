// The one way the tests of a configuration file become check objects. Start-up, reload,
// --check-config and --once all build through TestBuilder, so none of them accepts a file another
// refuses: for each test, in file order, it applies every rule in one order (a name used once, a
// known type, params that decode, freq, timeout) and makes the check with what it needs to run
// (its clients, through Metric::Prepare), without contacting a server or ending the process.
// Problems come back as values, each the entry start-up logs for it; what a problem does is the
// caller's choice.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "platform/log/log.h"

namespace exporter {

// Largest freq (and timeout), in seconds, whose period in nanoseconds fits a signed 64-bit
// integer.
constexpr long long kMaxFreqSeconds = 9223372036LL;

// A configuration problem, as the entry start-up logs for it.
using Problem = helpers::Entry;

Problem MakeProblem(helpers::Level level, std::string message, helpers::Fields fields = {});

// The fields entries about a test carry.
helpers::Fields TestFields(const metrics::Test& t);

// The rules, each returning its problem, if any. TestBuilder applies them in this order.
std::optional<Problem> DuplicateName(const metrics::Test& test, std::set<std::string>* names);
Problem UnknownType(const metrics::Test& test);
std::optional<Problem> BadFreq(const metrics::Test& test);
std::optional<Problem> BadTimeout(const metrics::Test& test);

struct BuiltTest {
  // Made and prepared; null when the type is unknown, when building stopped at an earlier
  // problem, or when the test is kept (TestBuilder::Options::keep).
  std::unique_ptr<metrics::Metric> check;
  // In the order found. Fatal-level problems refuse the test; error-level ones (params that did
  // not decode) leave a check that runs with the fields that did.
  std::vector<Problem> problems;
  // Prepare returned an error (the last problem). Start-up's Init of such a check logs that
  // fatal entry where it always has.
  bool unprepared = false;

  // The first fatal-level problem, or nullptr.
  const Problem* Refusal() const;
};

class TestBuilder {
 public:
  struct Options {
    // Stop at a test's first fatal problem, as start-up does; otherwise every problem is found.
    bool first_problem_only = false;
    // Called once a test's name is accepted, before its check is made (where start-up logs
    // "Creating Test").
    std::function<void(const metrics::Test&)> creating;
    // A test whose running check stays (a reload's unchanged entry): its rules are applied, its
    // check is not made again.
    std::function<bool(const metrics::Test&)> keep;
  };

  explicit TestBuilder(Options options) : options_(std::move(options)) {}

  // The next test of the file.
  BuiltTest Build(const metrics::Test& test);

 private:
  // Makes the check, with the error entries its constructor logged as problems; false when it
  // could not be made.
  static bool MakeCheck(const metrics::Test& test, BuiltTest* built);
  static void PrepareCheck(const metrics::Test& test, BuiltTest* built);

  Options options_;
  std::set<std::string> names_;
};

}  // namespace exporter
