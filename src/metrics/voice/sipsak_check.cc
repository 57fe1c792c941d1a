/*
 * Sends a SIP request with the sipsak tool and sets a gauge to 1 when its output shows a 200 OK.
 * Run builds the target in one of two ways: the two reserved balancer names are turned into an
 * address derived from this host's own, while another configured name is used as it stands. Both
 * ways meet in a single shell command and a single test of its output. Init must come before Run,
 * which writes through the gauge pointer it stores.
 */
#include "metrics/voice/sipsak_check.h"

#include <vector>

#include "helpers/host_facts.h"
#include "metrics/params.h"
#include "platform/log/log.h"
#include "platform/process/command_runner.h"
#include "platform/text/textutil.h"

namespace metrics {

namespace {

helpers::GaugeHolder sipsak_up = nullptr;

// The trailing space matters: the target is appended directly after it.
constexpr char kSipsakLine[] = "/usr/bin/sipsak -H localhost -v -s ";

// The load balancers of a subnet sit at host numbers 141 and 142 of this host's /24 network.
// Returns the empty text when the private address cannot be had or has too few parts.
std::string BalancerAddress(const std::string& remoteserver) {
  const platform::Result<std::string> md = helpers::GetEC2Metadata("--local-ipv4");
  if (!md) return "";
  const std::vector<std::string> parts = SplitAll(TrimSpace(*md), ".");
  // The first three parts are enough, as the host's own last part is replaced: A.B.C.77 gives
  // A.B.C.141 for the primary and A.B.C.142 otherwise.
  if (parts.size() < 3) return "";
  // Run calls this with the two reserved names only, so "not primary" means "opensips-secondary"
  // here.
  const char* host = remoteserver == "opensips-primary" ? ".141" : ".142";
  return parts[0] + "." + parts[1] + "." + parts[2] + host;
}

}  // namespace

SipsakCheck::SipsakCheck(Test test, paramsSipsakCheck params)
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewSipsakCheck(const Test& test) {
  paramsSipsakCheck p;
  DecodeParamsOrLog(test.Params, "paramsSipsakCheck",
                    {{"remoteserver", &p.RemoteServer}, {"component", &p.Component}});
  return std::make_unique<SipsakCheck>(test, std::move(p));
}

void SipsakCheck::Init(const std::string& subsystem, const std::string& name_space) {
  sipsak_up_ = helpers::RegisterGaugeVec(
      subsystem, name_space, "sipsak_up", "sipsak_check", sipsak_up,
      {"metric_name", "metric_type", "remote_server", "component"}, "Does sipsak check succeed");
}

void SipsakCheck::Run(TickerTime /*tick*/) {
  std::string target;
  std::string command;
  if (params_.RemoteServer == "opensips-primary" || params_.RemoteServer == "opensips-secondary") {
    const std::string address = BalancerAddress(params_.RemoteServer);
    // Without an address the target stays empty; the command then ends after -s and the error log
    // shows an empty server-url.
    if (!address.empty()) target = "sip:" + address + ":5060";
    // The address comes from instance metadata: it may only ever be one shell word.
    command = kSipsakLine + (target.empty() ? "" : helpers::ShellQuote(target));
  } else {
    target = "sip:" + params_.RemoteServer + ":5060";
    command = kSipsakLine + target;
  }
  const helpers::CommandOutcome r = helpers::ExecuteBashCommand(command);
  // Both conditions are needed: the command must have succeeded and the status line must appear
  // somewhere in its output.
  const int up = r.ok && Contains(r.output, "SIP/2.0 200 OK") ? 1 : 0;
  if (up == 0) {
    helpers::Logobj().Error("sipsak_check status",
                            {{"name", test_.Name}, {"server-url", target}, {"sipsak_up", up}});
  }
  // The label carries the configured name and not the resolved target, so the series stays the
  // same when the host's address changes.
  sipsak_up_->Set({test_.Name, test_.Type, params_.RemoteServer, params_.Component}, up);
  helpers::Logobj().Debug("sipsak_check status",
                          {{"name", test_.Name}, {"type", test_.Type}, {"sipsak_up", up}});
}

std::map<std::string, helpers::GaugeVec*> SipsakCheck::Values() const {
  return {{"sipsak_up", sipsak_up_}};
}

// Like the gauge text, this is fixed data, built at the first call and shared by later ones.
const CheckDoc& SipsakCheckDoc() {
  static const CheckDoc doc{
      .group = "voice platform",
      .summary = "whether a SIP server answers an OPTIONS request with 200 OK",
      .params =
          {
              {"remoteserver",
               "host name or address of the SIP server; \"opensips-primary\" and "
               "\"opensips-secondary\" name host .141 and .142 of this host's /24 network",
               "the target is \"sip::5060\": 0"},
              {"component", "value of the `component` label", "empty label value"},
          },
      .gauges =
          {
              {"sipsak_up", "1 when the answer contains \"SIP/2.0 200 OK\", else 0"},
          },
      .reads =
          "runs `/usr/bin/sipsak -H localhost -v -s sip:SERVER:5060` through the shell; the "
          "reserved names read the host's address from instance metadata",
      .notes =
          "sipsak is always run from /usr/bin and always on port 5060: no other port or path to "
          "sipsak can be given.",
  };
  return doc;
}

}  // namespace metrics
