/*
 * Builds four datastore checks with a parameter of the wrong type and looks at what each logs
 * while it is being made.
 */
#include <gtest/gtest.h>

#include <functional>

#include "metrics/datastore/containerenabled_check.h"
#include "metrics/datastore/dbservice_check.h"
#include "metrics/datastore/rdsenabled_check.h"
#include "metrics/datastore/redis_query.h"
#include "support/fakes.h"

namespace {

using helpers::Level;
using testing_support::LogCapture;
using testing_support::MakeTest;

// A number where text is expected: one error entry naming the parameter record, no fields.
TEST(DatastoreDecodeErrors, NameTheParameterRecord) {
  struct Case {
    std::string type;
    // Holds the factories behind one signature so that a single loop can call them.
    std::function<std::unique_ptr<metrics::Metric>(const metrics::Test&)> make;
    std::string record;
  };
  const std::vector<Case> cases = {
      {"containerenabled_check", metrics::NewContainerEnabledCheck, "paramsContainerEnabledCheck"},
      {"rdsenabled_check", metrics::NewRdsEnabledCheck, "paramsRdsEnabledCheck"},
      {"dbservice_check", metrics::NewDbServiceCheck, "paramsDbServiceCheck"},
      {"redis_query", metrics::NewRedisQuery, "paramsRedisQuery"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    LogCapture logs;
    // Only construction matters: the returned check is dropped, and neither Init nor Run is
    // called.
    c.make(MakeTest("decode-" + c.type, c.type, "{component: 7}"));
    const std::vector<testing_support::CapturedEntry> entries = logs.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, Level::kError);
    const std::string prefix = "Error decoding " + c.record + ": ";
    // Searching backwards from position 0 can match only at the start, so this asks for a prefix;
    // the size check below asks for a reason after it.
    EXPECT_EQ(entries[0].message.rfind(prefix, 0), 0u) << entries[0].message;
    EXPECT_GT(entries[0].message.size(), prefix.size());
    EXPECT_TRUE(entries[0].fields.empty());
  }
}

}  // namespace
