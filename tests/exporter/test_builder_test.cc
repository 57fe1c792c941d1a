/*
 * Checks how TestBuilder turns configured tests into checks and which problems it reports. Tests
 * go to one builder in file order, because it remembers the names it has seen and refuses a
 * repeat. Build returns a BuiltTest with the problems, the check if one was made, and whether its
 * client could not be prepared. A LogCapture is set up before building, so that the entries logged
 * on the way can be examined too.
 */
#include "exporter/test_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fakes.h"

namespace exporter {
namespace {

using testing_support::MakeTest;

// The params decode, but the file they name does not exist, so making the client fails without any
// cluster being involved.
const char kMissingKubeconfig[] = "{kubeconfig: /nonexistent/korrin-kc, annotation: a}";

// Keeps the order of the problems, so comparing the result also checks the order in which the
// rules are applied.
std::vector<std::string> Messages(const BuiltTest& built) {
  std::vector<std::string> out;
  for (const Problem& p : built.problems) out.push_back(p.message);
  return out;
}

// The last test of a file, built after the ones before it, in start-up's mode (first problem
// only) or in the mode that finds every problem.
TEST(TestBuilder, AppliesEveryRuleInOneOrderInBothModes) {
  const std::string unknown = "This test type is unknown";
  const std::string freq =
      "Invalid test frequency: freq must be a whole number of seconds from 1 to 9223372036";
  const std::string timeout =
      "Invalid test timeout: timeout must be a whole number of seconds from 0 (no timeout) to "
      "9223372036";
  const std::string kube = "stat /nonexistent/korrin-kc: no such file or directory";
  // Breaks three rules together: the type is unknown, the frequency 0 is below 1 and the timeout
  // -1 is below 0. The first-problem mode must stop at the type.
  metrics::Test all_wrong = MakeTest("w", "no_such_check", "", 0);
  all_wrong.Timeout = -1;
  metrics::Test kube_bad_freq = MakeTest("k", "kube_annotation", kMissingKubeconfig, 0);
  struct Case {
    std::string name;
    std::vector<metrics::Test> file;
    bool first_problem_only;
    std::vector<std::string> problems;  // of the last test
    // A check can exist beside problems: a bad frequency or a failed client still leaves one, an
    // unknown type or a duplicate name does not.
    bool check;
    // True when the client was tried and failed; in rule-before-client the frequency ends the work
    // first, so it stays false.
    bool unprepared;
  };
  const std::vector<Case> cases = {
      {"fine", {MakeTest("a", "process_check", "{processName: nginx}")}, true, {}, true, false},
      {"duplicate",
       {MakeTest("a", "process_check", ""), MakeTest("a", "no_such_check", "", 0)},
       true,
       {"Error parsing YAML file: duplicate metric name: a"},
       false,
       false},
      {"duplicate-all",
       {MakeTest("a", "process_check", ""), MakeTest("a", "no_such_check", "", 0)},
       false,
       {"Error parsing YAML file: duplicate metric name: a", unknown, freq},
       false,
       false},
      {"first-only", {all_wrong}, true, {unknown}, false, false},
      {"every-problem", {all_wrong}, false, {unknown, freq, timeout}, false, false},
      {"client", {MakeTest("k", "kube_annotation", kMissingKubeconfig)}, true, {kube}, true, true},
      // The rules come before the client, as start-up's entries always have.
      {"rule-before-client", {kube_bad_freq}, true, {freq}, true, false},
      {"rule-and-client", {kube_bad_freq}, false, {freq, kube}, true, true},
      // Params that did not decode are a problem but leave a check that runs.
      {"undecoded",
       {MakeTest("p", "process_check", "{processName: [a, b]}")},
       true,
       {"Error decoding paramsProcessCheck: 1 error(s) decoding:\n\n* 'processName' expected "
        "type 'string', got unconvertible type '[]interface {}', value: '[a b]'"},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture logs;
    // In a duplicate case two tests go in and one name is reported, 2 - 1 = 1; elsewhere the
    // single test is reported even if a rule refuses it.
    std::vector<std::string> created;
    // Every case needs a new builder, since a name seen in one case would count as a duplicate in
    // the next.
    TestBuilder builder(
        TestBuilder::Options{.first_problem_only = c.first_problem_only,
                             .creating = [&](const metrics::Test& t) { created.push_back(t.Name); },
                             .keep = {}});
    BuiltTest built;
    for (const metrics::Test& test : c.file) built = builder.Build(test);
    EXPECT_EQ(Messages(built), c.problems);
    EXPECT_EQ(built.check != nullptr, c.check);
    EXPECT_EQ(built.unprepared, c.unprepared);
    // A refused name is never "created"; building never logs a fatal entry.
    EXPECT_EQ(created.size(), c.file.size() - (c.name.rfind("duplicate", 0) == 0 ? 1 : 0));
    EXPECT_EQ(logs.Messages(helpers::Level::kFatal), std::vector<std::string>{});
  }
}

TEST(TestBuilder, ProblemsNameTheirTestAndKeptTestsAreNotBuiltAgain) {
  testing_support::LogCapture logs;
  TestBuilder builder(TestBuilder::Options{
      .first_problem_only = false, .creating = {}, .keep = [](const metrics::Test& t) {
        return t.Name == "kept";
      }});
  const BuiltTest kube = builder.Build(MakeTest("pods", "kube_annotation", kMissingKubeconfig));
  ASSERT_EQ(kube.problems.size(), 1u);
  // Asserted, not expected, because the lines below read through this pointer.
  ASSERT_NE(kube.Refusal(), nullptr);
  EXPECT_EQ(kube.Refusal()->fields.size(), 1u);
  EXPECT_EQ(kube.Refusal()->fields[0].first, "name");
  EXPECT_EQ(kube.Refusal()->fields[0].second.Text(), "pods");

  // A kept test's check is not made (its decoding errors are not logged again), but its name
  // still counts.
  const BuiltTest kept = builder.Build(MakeTest("kept", "process_check", "{processName: [a]}"));
  EXPECT_EQ(kept.check, nullptr);
  EXPECT_TRUE(kept.problems.empty());
  EXPECT_EQ(logs.Count("Error decoding paramsProcessCheck: 1 error(s) decoding:\n\n* "
                       "'processName' expected type 'string', got unconvertible type "
                       "'[]interface {}', value: '[a]'"),
            0u);
  // The first kept test gave no check and no problem, yet its name was recorded, so the second one
  // is refused although it is to be kept too.
  EXPECT_EQ(Messages(builder.Build(MakeTest("kept", "process_check", ""))),
            std::vector<std::string>{"Error parsing YAML file: duplicate metric name: kept"});
}

}  // namespace
}  // namespace exporter
