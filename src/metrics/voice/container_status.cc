/*
 * Decides whether a container counts as up and folds that, together with a look for the Asterisk
 * process, into one gauge of 1 or 0. Run asks the pillar whether the host uses containers, then
 * whether Docker answers, then inspects the container, and last searches the process list; each
 * step is reached only if the one before it said yes. The helpers judge a command by its success
 * and its printed text. Init must precede Run, which uses the gauge pointer unchecked.
 */
#include "metrics/voice/container_status.h"

#include "helpers/host_facts.h"
#include "metrics/params.h"
#include "platform/log/log.h"
#include "platform/text/textutil.h"

namespace metrics {

namespace {

helpers::GaugeHolder cont_status = nullptr;

constexpr char kDefaultPillarAttr[] = "recorder_attributes:enable_container";
constexpr char kAsteriskContainer[] = "container_asterisk_1";

// A command that succeeds but prints nothing counts as no answer.
bool PrintedSomething(const helpers::CommandOutcome& r) { return r.ok && !r.output.empty(); }

// An installed client is not enough: docker info has to succeed too, and it is run only when which
// has found a binary.
bool DockerAnswers() {
  return PrintedSomething(helpers::ExecuteBashCommand("which docker")) &&
         PrintedSomething(helpers::ExecuteBashCommand("docker info"));
}

// field is pasted into a Go template: Running becomes {{.State.Running}}, for which Docker prints
// true or false. A failed inspect, such as one for a container that does not exist, reads as
// false.
bool InspectSaysTrue(const std::string& field, const std::string& container) {
  const helpers::CommandOutcome r = helpers::ExecuteBashCommand(
      "docker inspect --format=\"{{.State." + field + "}}\" " + container);
  return r.ok && Contains(r.output, "true");
}

// A container in the middle of a restart counts as up. Restarting is asked only when Running was
// not confirmed, so a running container costs one inspect.
bool ContainerRunningOrRestarting(const std::string& container) {
  if (InspectSaysTrue("Running", container)) return true;
  if (!InspectSaysTrue("Restarting", container)) return false;
  helpers::Logobj().Debug(helpers::Sprint({"cont_status restarting=true hence value=", 1}));
  return true;
}

// Keeps apart two cases in which Asterisk was not seen: no list could be had, or the list lacks
// it. Run treats them differently.
struct AsteriskSeen {
  bool listed{};  // the process list could be had
  bool astservicerunning{};
};

// Asterisk is always looked for in the Asterisk container, whichever container was inspected.
AsteriskSeen LookForAsterisk() {
  AsteriskSeen seen;
  const helpers::CommandOutcome ps =
      helpers::ExecuteBashCommand(std::string("docker exec -i ") + kAsteriskContainer + " ps fax");
  if (!PrintedSomething(ps)) return seen;
  seen.listed = true;
  ForEachPiece(ps.output, '\n', [&seen](std::string_view line) {
    // The full path is matched anywhere in the line, so a process shown with another path is not
    // counted.
    if (!Contains(line, "/usr/sbin/asterisk")) return;
    helpers::Logobj().Debug(
        "cont_status asterisk service is running=> set value=1 and astservicerunning=1");
    seen.astservicerunning = true;
  });
  return seen;
}

}  // namespace

ContainerStatus::ContainerStatus(Test test, paramsContainerStatus params)
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewContainerStatus(const Test& test) {
  paramsContainerStatus p;
  DecodeParamsOrLog(test.Params, "paramsContainerStatus",
                    {{"containername", &p.ContainerName},
                     {"pillarattrname", &p.PillarAttrName},
                     {"component", &p.Component}});
  return std::make_unique<ContainerStatus>(test, std::move(p));
}

void ContainerStatus::Init(const std::string& subsystem, const std::string& name_space) {
  cont_status_ = helpers::RegisterGaugeVec(
      subsystem, name_space, "cont_status", "container_status", cont_status,
      {"metric_name", "metric_type", "container_name", "component"}, "Is Container running");
}

void ContainerStatus::Run(TickerTime /*tick*/) {
  const std::string attr =
      params_.PillarAttrName.empty() ? kDefaultPillarAttr : params_.PillarAttrName;
  // Any other answer, an empty one included, leaves the gauge as it was instead of setting it to
  // 0.
  if (helpers::QueryPillarValue(attr) != "True") return;  // not a container host
  const std::string container =
      params_.ContainerName.empty() ? kAsteriskContainer : params_.ContainerName;
  bool up = DockerAnswers() && ContainerRunningOrRestarting(container);
  bool astservicerunning = false;
  // An up container gives 1 when the list shows Asterisk and 0 when the list lacks it; with no
  // list it stays at 1 while astservicerunning is logged as 0.
  if (up) {
    const AsteriskSeen seen = LookForAsterisk();
    astservicerunning = seen.astservicerunning;
    // Without a process list there is nothing to contradict Docker's word.
    if (seen.listed) up = astservicerunning;
  }
  const int value = up ? 1 : 0;
  // The label carries the name as configured, not the default put in container: with no name set,
  // container_asterisk_1 is inspected and the label is empty.
  cont_status_->Set({test_.Name, test_.Type, params_.ContainerName, params_.Component}, value);
  helpers::Logobj().Debug("container_status", {{"name", test_.Name},
                                               {"type", test_.Type},
                                               {"astservicerunning", astservicerunning ? 1 : 0},
                                               {"cont_status", value}});
}

std::map<std::string, helpers::GaugeVec*> ContainerStatus::Values() const {
  return {{"cont_status", cont_status_}};
}

const CheckDoc& ContainerStatusDoc() {
  static const CheckDoc doc{
      .group = "voice platform",
      .summary = "whether a Docker container runs, with Asterisk inside the Asterisk container",
      .params =
          {
              {"containername", "Docker container to inspect",
               "\"container_asterisk_1\" is inspected; the label stays empty"},
              {"pillarattrname", "pillar attribute that says whether containers are in use",
               "\"recorder_attributes:enable_container\""},
              {"component", "value of the `component` label", "empty label value"},
          },
      .gauges =
          {
              {"cont_status",
               "1 when the container runs (or restarts) and Asterisk runs inside it, else 0"},
          },
      .reads =
          "reads the pillar with `salt-call`; runs `which docker`, `docker info`, `docker inspect` "
          "and `docker exec -i container_asterisk_1 ps fax` through the shell",
      .notes = "",
  };
  return doc;
}

}  // namespace metrics
