/*
 * Publishes two 0/1 gauges from two status files. Init registers the gauges and has to come first,
 * because Run writes through pointers that are null until then. A run takes the paths from a
 * replaceable seam, reads each file through the shell, sets both gauges and logs the outcome. A
 * file that cannot be read counts as down, so neither gauge is left unset by a run.
 */
#include "metrics/host/vpn_check.h"

#include "helpers/host_facts.h"
#include "metrics/params.h"
#include "platform/log/log.h"

namespace metrics {

namespace {
helpers::GaugeHolder ipsec_status = nullptr;
helpers::GaugeHolder bgpd_status = nullptr;

const VpnStatusFiles& StatusFiles() { return VpnStatusFilesSeam().Ref(); }

// 1 when the file's first line is "0". Only line feeds are dropped, so "0\r" or "0 " is down.
// A missing or empty file gives 0 without a "DOWN" entry: head prints nothing then.
int UpFromStatusFile(const std::string& path, const char* down_message) {
  const helpers::CommandOutcome r = helpers::ExecuteBashCommand("head -1 " + path);
  if (!r.ok || r.output.empty()) return 0;
  std::string text = r.output;
  // Output "0\n" becomes "0" and counts as up, while "1\n" becomes "1", is logged with
  // down_message and gives 0.
  std::erase(text, '\n');
  if (text == "0") return 1;
  helpers::Logobj().Error(helpers::Sprint({down_message}));
  return 0;
}
}  // namespace

// The static is built on the first call and shared by later ones, so a scoped override made
// through this function is what StatusFiles reads.
platform::Seam<VpnStatusFiles>& VpnStatusFilesSeam() {
  static platform::Seam<VpnStatusFiles> seam;
  return seam;
}

vpnStatusCheck::vpnStatusCheck(Test test, paramsVpnStatusCheck params)
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewVpnStatusCheck(const Test& test) {
  paramsVpnStatusCheck p;
  DecodeParamsOrLog(test.Params, "paramsVpnStatusCheck", {{"component", &p.Component}});
  return std::make_unique<vpnStatusCheck>(test, std::move(p));
}

void vpnStatusCheck::Init(const std::string& subsystem, const std::string& name_space) {
  // Both gauges share this label order, and Run has to pass its values in the same order.
  const std::vector<std::string> labels{"metric_name", "metric_type", "component"};
  ipsec_status_ = helpers::RegisterGaugeVec(subsystem, name_space, "ipsec_status", "vpn_check",
                                            ipsec_status, labels, "Are ipsec tunnels up/down");
  bgpd_status_ = helpers::RegisterGaugeVec(subsystem, name_space, "bgpd_status", "vpn_check",
                                           bgpd_status, labels, "Is bgpd status up/down");
}

void vpnStatusCheck::Run(TickerTime /*tick*/) {
  const VpnStatusFiles& files = StatusFiles();
  // Both files are read before either gauge is set, and a down result for the first does not keep
  // the second from being read.
  const int ipsec = UpFromStatusFile(files.ipsec, "IPSEC status DOWN");
  const int bgpd = UpFromStatusFile(files.bgpd, "bgpd status DOWN");
  const std::vector<std::string> labels{test_.Name, test_.Type, params_.Component};
  ipsec_status_->Set(labels, ipsec);
  bgpd_status_->Set(labels, bgpd);
  helpers::Logobj().Debug(
      "vpn_check",
      {{"name", test_.Name}, {"type", test_.Type}, {"ipsec_status", ipsec}, {"bgpd_status", bgpd}});
  // This entry also covers a missing or empty file, for which UpFromStatusFile logs nothing.
  if (ipsec == 0 || bgpd == 0) {
    helpers::Logobj().Error("vpn_check failed",
                            {{"name", test_.Name}, {"ipsec_status", ipsec}, {"bgpd_status", bgpd}});
  }
}

std::map<std::string, helpers::GaugeVec*> vpnStatusCheck::Values() const {
  return {{"ipsec_status", ipsec_status_}, {"bgpd_status", bgpd_status_}};
}

const CheckDoc& VpnStatusCheckDoc() {
  static const CheckDoc doc{
      .group = "status files",
      .summary = "whether the IPsec tunnels and the BGP daemon are up, from two fixed status files",
      .params =
          {
              {"component", "value of the `component` label", "empty label value"},
          },
      .gauges =
          {
              {"ipsec_status", "1 when the first line of /tmp/ipsecstatus is \"0\", else 0"},
              {"bgpd_status", "1 when the first line of /tmp/bgpdstatus is \"0\", else 0"},
          },
      .reads = "runs `head -1 /tmp/ipsecstatus` and `head -1 /tmp/bgpdstatus` through the shell",
      .notes = "",
  };
  return doc;
}

}  // namespace metrics
