/*
 * Runs the container check against scripted shell answers and compares the order of the shell
 * lines, the cont_status gauge and the container_status log entry. A row's script is used twice,
 * to feed the fake runner and to build the expected call list, so adding a command to a row also
 * demands that the check runs it at that point. The pillar flag is asked first; the second test
 * shows that an answer other than True ends the run before docker is touched.
 */
#include "metrics/voice/container_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "metrics/pillar_script.h"
#include "support/fakes.h"

namespace {

using testing::ElementsAreArray;
using testing_support::ExitStatus;
using testing_support::FakeCommandRunner;
using testing_support::GaugeValue;
using testing_support::LogCapture;
using testing_support::MakeTest;
using testing_support::Output;
using testing_support::PillarLine;
using testing_support::ScriptPillar;

constexpr char kFlagAttr[] = "recorder_attributes:enable_container";

struct Scripted {
  std::string line;
  helpers::CommandResult result;
};

constexpr char kWhich[] = "which docker";
constexpr char kInfo[] = "docker info";
// The container name is fixed: rows that inspect rec1 still expect the process list of
// container_asterisk_1.
constexpr char kPs[] = "docker exec -i container_asterisk_1 ps fax";

// Inspect("Running", "rec1") gives docker inspect --format="{{.State.Running}}" rec1; the double
// quotes belong to the expected shell line.
std::string Inspect(const std::string& field, const std::string& container) {
  return "docker inspect --format=\"{{.State." + field + "}}\" " + container;
}

const char kPsWithAsterisk[] =
    "  PID TTY      STAT   TIME COMMAND\n"
    "    1 ?        Ss     0:00 /bin/sh /start.sh\n"
    "   12 ?        Sl     5:01  \\_ /usr/sbin/asterisk -f -vvvg -c\n";
const char kPsWithoutAsterisk[] =
    "  PID TTY      STAT   TIME COMMAND\n    1 ?        Ss     0:00 /bin/sh /start.sh\n";

TEST(ContainerStatus, DockerStateAndAsteriskProcessDecide) {
  struct Case {
    std::string name;
    std::string params;
    std::string flag;
    std::vector<Scripted> script;  // every shell line run after the pillar query, in order
    std::string label;             // container_name label
    std::optional<double> up;
    // True if the restarting message must be logged exactly once; otherwise it must not appear.
    bool restarting_entry;
    // Text of the log field, 1 when the process list shows asterisk. It can differ from the gauge:
    // in no-process-list the container runs, so the gauge is 1, but ps fails and this is 0.
    std::string astservicerunning;
  };
  // Inspected when containername is absent; the container_name label then stays empty.
  const std::string mine = "container_asterisk_1";
  // Running is inspected first, and Restarting is asked when Running gave false or failed. The
  // process list follows once either says true, so no-such-container ends after two failed
  // inspects. A failing which or info ends the run with gauge 0 and nothing further asked.
  const std::vector<Case> cases = {
      {"running",
       "{containername: rec1, component: rec}",
       "True",
       {{kWhich, Output("/usr/bin/docker\n")},
        {kInfo, Output("Containers: 3\n")},
        {Inspect("Running", "rec1"), Output("true\n")},
        {kPs, Output(kPsWithAsterisk)}},
       "rec1",
       1,
       false,
       "1"},
      {"restarting-no-asterisk",
       "{containername: rec1, component: rec}",
       "True",
       {{kWhich, Output("/usr/bin/docker\n")},
        {kInfo, Output("Containers: 3\n")},
        {Inspect("Running", "rec1"), Output("false\n")},
        {Inspect("Restarting", "rec1"), Output("true\n")},
        {kPs, Output(kPsWithoutAsterisk)}},
       "rec1",
       0,
       true,
       "0"},
      {"no-process-list",
       "{containername: rec1, component: rec}",
       "True",
       {{kWhich, Output("/usr/bin/docker\n")},
        {kInfo, Output("Containers: 3\n")},
        {Inspect("Running", "rec1"), Output("true\n")},
        {kPs, ExitStatus(1)}},
       "rec1",
       1,
       false,
       "0"},
      {"default-container",
       "{component: rec}",
       "True",
       {{kWhich, Output("/usr/bin/docker\n")},
        {kInfo, Output("Containers: 3\n")},
        {Inspect("Running", mine), Output("true\n")},
        {kPs, Output(kPsWithAsterisk)}},
       "",
       1,
       false,
       "1"},
      {"no-such-container",
       "{containername: gone, component: rec}",
       "True",
       {{kWhich, Output("/usr/bin/docker\n")},
        {kInfo, Output("Containers: 3\n")},
        {Inspect("Running", "gone"), ExitStatus(1)},
        {Inspect("Restarting", "gone"), ExitStatus(1)}},
       "gone",
       0,
       false,
       "0"},
      {"no-docker",
       "{containername: rec1, component: rec}",
       "True",
       {{kWhich, ExitStatus(1)}},
       "rec1",
       0,
       false,
       "0"},
      {"daemon-down",
       "{containername: rec1, component: rec}",
       "True",
       {{kWhich, Output("/usr/bin/docker\n")}, {kInfo, ExitStatus(1)}},
       "rec1",
       0,
       false,
       "0"},
      {"custom-attribute",
       "{containername: rec1, pillarattrname: 'docker:on', component: rec}",
       "True",
       {{kWhich, ExitStatus(1)}},
       "rec1",
       0,
       false,
       "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    // The row is picked by its name, so renaming custom-attribute in the table alone would script
    // the wrong attribute.
    const std::string attr = c.name == "custom-attribute" ? "docker:on" : kFlagAttr;
    ScriptPillar(runner, attr, c.flag);
    for (const Scripted& s : c.script) runner.OnShell(s.line, s.result);
    LogCapture logs;
    auto check = metrics::NewContainerStatus(MakeTest(c.name, "container_status", c.params));
    check->Init("voice", "korrin_exporter");
    check->Run({});
    std::vector<std::string> expected = {PillarLine(attr)};
    for (const Scripted& s : c.script) expected.push_back(s.line);
    EXPECT_THAT(runner.ShellLines(), ElementsAreArray(expected));
    EXPECT_EQ(GaugeValue(*check, "cont_status", {c.name, "container_status", c.label, "rec"}),
              c.up);
    EXPECT_EQ(logs.Count("cont_status restarting=true hence value=1"),
              c.restarting_entry ? 1u : 0u);
    const auto entry = logs.Find("container_status");
    // The entry is dereferenced below, so a missing one must end the test here; later rows are
    // then not run.
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->fields.at("astservicerunning"), c.astservicerunning);
    EXPECT_EQ(entry->fields.at("cont_status"), c.up == 1 ? "1" : "0");
  }
}

TEST(ContainerStatus, DoesNothingUnlessThePillarSaysTrue) {
  // The match is exact: lower-case true counts as off, just like an empty or failed answer.
  for (const std::string flag : {"False", "true", "", "error"}) {
    SCOPED_TRACE(flag);
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    ScriptPillar(runner, kFlagAttr, flag);
    LogCapture logs;
    const std::string name = "off-" + (flag.empty() ? std::string("empty") : flag);
    auto check = metrics::NewContainerStatus(MakeTest(name, "container_status", "{}"));
    check->Init("voice", "korrin_exporter");
    check->Run({});
    EXPECT_THAT(runner.ShellLines(), ElementsAreArray({PillarLine(kFlagAttr)}));
    // nullopt means that no sample exists for these labels, which is not the same as a gauge of 0.
    // The two empty labels are container and component, absent from the params.
    EXPECT_EQ(GaugeValue(*check, "cont_status", {name, "container_status", "", ""}), std::nullopt);
    EXPECT_EQ(logs.Count("container_status"), 0u);
  }
}

}  // namespace
