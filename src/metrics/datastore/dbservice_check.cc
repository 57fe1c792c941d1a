/*
 * Sets db_status to 1 or 0 according to whether PostgreSQL answers a probe run through the shell.
 * Each run reads a pillar attribute, turns its value into a Connection, and then asks either
 * pg_isready or, for the "salt-master" component without a pillar endpoint, the database minions
 * through Salt. A failed pillar read ends the run before the gauge is touched. Init must come
 * before Run, which writes through the gauge pointer that Init fills in.
 */
#include "metrics/datastore/dbservice_check.h"

#include <vector>

#include "helpers/host_facts.h"
#include "metrics/params.h"
#include "platform/log/log.h"
#include "platform/process/command_runner.h"
#include "platform/text/textutil.h"

namespace metrics {

namespace {

helpers::GaugeHolder db_status = nullptr;

// The host is held twice because shell quoting belongs on the command line but not in the log. The
// two differ only when the host came from the pillar.
struct Connection {
  std::string db_type;
  std::string host;       // as the log names it
  std::string host_word;  // as it goes on the command line
  std::string user;
  std::string database;
};

// The later rule wins: a DR test always probes the self-managed service with its own account.
Connection ConnectionFor(const std::string& pillar_value, const std::string& component,
                         const std::string& discovery_host) {
  Connection c;
  // An empty value is a valid answer: no managed endpoint is named, so the self-managed service is
  // probed at the discovery host.
  if (pillar_value.empty()) {
    c = {"db_pgsql", discovery_host, discovery_host, "balancer", "balancer"};
  } else {
    // The endpoint name comes from the pillar: it may only ever be one shell word.
    c = {"aurora_db", pillar_value, helpers::ShellQuote(pillar_value), "mtest", "balancer"};
  }
  // db_type stays as set above. With pillar value "db1" and component "dr-pgres-a" the result is
  // still "aurora_db", yet host, user and database are those of the self-managed service.
  if (component.size() >= 8 && component.starts_with("dr-pgres")) {
    c.host = c.host_word = discovery_host;
    c.user = "zovudade";
    c.database = "postgres";
  }
  return c;
}

// The state in a salt status answer: the third ":"-separated piece, if there is one.
std::string StatePiece(const std::string& output) {
  // For "m1: 5432: online" the pieces are "m1", " 5432" and " online", and the last is returned
  // with its leading space, which is why callers search the piece instead of comparing it. Text
  // after a third colon is dropped.
  const std::vector<std::string> pieces = SplitAll(output, ":");
  return pieces.size() >= 3 ? pieces[2] : "";
}

int ReplicationProbe() {
  const helpers::CommandOutcome primary = helpers::ExecuteBashCommand(
      "salt -G instance_tags:postgres_role:master cmd.run 'service postgresql status'");
  const helpers::CommandOutcome replica = helpers::ExecuteBashCommand(
      "salt -G instance_tags:postgres_role:slave cmd.run 'service postgresql status'");
  // Both roles must have answered. The replica must show the longer "online,recovery": one that
  // reports plain "online" is no longer following a primary, and the result is 0.
  if (!primary.ok || primary.output.empty() || !replica.ok || replica.output.empty()) return 0;
  // An answer without a state piece (fewer than two colons) cannot show "online".
  return Contains(StatePiece(primary.output), "online") &&
                 Contains(StatePiece(replica.output), "online,recovery")
             ? 1
             : 0;
}

int ConnectionProbe(const Connection& c) {
  const helpers::CommandOutcome r = helpers::ExecuteBashCommand(
      "pg_isready -h " + c.host_word + " -U " + c.user + " -d " + c.database);
  // pg_isready may also print "rejecting connections" or "no response"; neither contains the text
  // searched for, so both give 0.
  return r.ok && Contains(r.output, "accepting connections") ? 1 : 0;
}

}  // namespace

DbServiceCheck::DbServiceCheck(Test test, paramsDbServiceCheck params)
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {
  // Done in the constructor so that it also holds for objects built without the factory.
  // ConnectionFor can then rely on a discovery host that is not empty.
  if (params_.DiscoveryHost.empty()) params_.DiscoveryHost = kDefaultDbDiscoveryHost;
}

std::unique_ptr<Metric> NewDbServiceCheck(const Test& test) {
  paramsDbServiceCheck p;
  DecodeParamsOrLog(test.Params, "paramsDbServiceCheck",
                    {{"pillarattrname", &p.PillarAttrName},
                     {"component", &p.Component},
                     {"discoveryhost", &p.DiscoveryHost}});
  return std::make_unique<DbServiceCheck>(test, std::move(p));
}

void DbServiceCheck::Init(const std::string& subsystem, const std::string& name_space) {
  db_status_ = helpers::RegisterGaugeVec(subsystem, name_space, "db_status", "dbservice_check",
                                         db_status, {"metric_name", "metric_type", "component"},
                                         "Is database service running");
}

void DbServiceCheck::Run(TickerTime /*tick*/) {
  const std::string attr = params_.PillarAttrName.empty() ? "aurora_db" : params_.PillarAttrName;
  const std::string value = helpers::QueryPillarValue(attr);
  // This has to be tested before ConnectionFor, which would take "error" for a host name. The
  // gauge keeps its last value on this path.
  if (value == "error") {
    helpers::Logobj().Error(
        "dbservice_check: querying aurorards pillar value failed, This is unusual even when salt "
        "service is not running",
        {{"name", test_.Name}, {"type", test_.Type}, {"aurorards", value}});
    return;
  }
  const Connection c = ConnectionFor(value, params_.Component, params_.DiscoveryHost);
  // The component alone does not select the Salt probe. If the pillar names an endpoint, db_type
  // is "aurora_db" and "salt-master" goes through pg_isready like the rest.
  const int result = c.db_type == "db_pgsql" && params_.Component == "salt-master"
                         ? ReplicationProbe()
                         : ConnectionProbe(c);
  // A failed probe is a real answer, unlike a failed pillar read: it is logged here and still
  // published as 0 below.
  if (result == 0) {
    helpers::Logobj().Error(
        "dbservice_check failed",
        {{"name", test_.Name}, {"host", c.host}, {"db_status/rds_status", result}});
  }
  helpers::Logobj().Debug(
      helpers::Sprint({"Before setting metric value: db_type=", c.db_type, " db_status=", result}));
  // The label values are positional and must keep the order of the names registered in Init.
  db_status_->Set({test_.Name, test_.Type, params_.Component}, result);
  helpers::Logobj().Debug(
      "dbservice_check",
      {{"name", test_.Name}, {"type", test_.Type}, {"db_status/rds_status", result}});
}

std::map<std::string, helpers::GaugeVec*> DbServiceCheck::Values() const {
  return {{"db_status", db_status_}};
}

const CheckDoc& DbServiceCheckDoc() {
  static const CheckDoc doc{
      .group = "data stores",
      .summary = "whether the platform's PostgreSQL answers",
      .params =
          {
              {"pillarattrname", "pillar attribute holding the RDS/Aurora host", "\"aurora_db\""},
              {"component",
               "value of the `component` label; \"salt-master\" asks the database hosts' minions "
               "instead, a text beginning \"dr-pgres\" probes the discovery host",
               "empty label value"},
              {"discoveryhost", "host name of the self-managed PostgreSQL service",
               "\"postgres.service.consul\""},
          },
      .gauges =
          {
              {"db_status", "1 when the database answered, else 0"},
          },
      .reads =
          "reads the pillar with `salt-call`; runs `pg_isready -h HOST -U USER -d DATABASE`, or "
          "`salt -G ... cmd.run 'service postgresql status'`, through the shell",
      .notes = "",
  };
  return doc;
}

}  // namespace metrics
