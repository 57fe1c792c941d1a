/*
 * Ties start-up to the test builder: a builder that stops at a test's first fatal problem and logs
 * through its creating callback, then a step that turns each result into a check or a log entry.
 * The status table hooks into both loggers to pick up errors.
 */
#include "exporter/startup_checks.h"

#include "metrics/params.h"
#include "platform/log/log.h"

namespace exporter {

using helpers::Logobj;

void LogCreatingTest(const metrics::Test& test) {
  helpers::Fields fields = TestFields(test);
  fields.emplace_back("params", metrics::DefaultText(test.Params));
  Logobj().Info("Creating Test", fields);
}

TestBuilder StartUpBuilder() {
  return TestBuilder(
      TestBuilder::Options{.first_problem_only = true, .creating = LogCreatingTest, .keep = {}});
}

std::unique_ptr<metrics::Metric> StartUpCheck(BuiltTest built, const std::string& subsystem,
                                              const std::string& name_space) {
  // Tested before Refusal, because a failed Prepare also leaves a fatal-level problem, which would
  // otherwise be logged here instead of by Init.
  if (built.unprepared) {
    // The check's Init logs why it could not be prepared, after the entries it logs first.
    built.check->Init(subsystem, name_space);
    return nullptr;
  }
  if (const Problem* p = built.Refusal()) {
    Logobj().Fatal(p->message, p->fields);
    return nullptr;
  }
  return std::move(built.check);
}

TestTable* NewTestTable() {
  auto* table = new TestTable();
  auto hook = std::make_shared<LastErrorHook>(table);
  Logobj().AddHook(hook);
  helpers::DefaultLogger().AddHook(hook);
  return table;
}

}  // namespace exporter
