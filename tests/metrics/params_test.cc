/*
 * Checks how YAML parameters are turned into typed fields and what is reported when they do not
 * fit. The first tests decode into a small local record through pointers to its fields, then cover
 * the logging wrapper and the text form of a node. The later ones go through the table of check
 * factories, which decode their parameters while a check is being built. There a bad parameter
 * shows up as a log entry, not as a failed call.
 */
#include "metrics/params.h"

#include <gtest/gtest.h>

#include "metrics/factories.h"
#include "support/fakes.h"

namespace metrics {
namespace {

// The defaults matter: an untouched field stays "" or 0, which is what the cases below expect for
// a field that could not be decoded.
struct Record {
  std::string Name{};
  std::string Component{};
  int64_t Count{};
};

// Empty text stands for a test without params and becomes a null node. The list binds keys to the
// fields of *r, so the good values are written there even when the result is an error.
platform::Result<void> Decode(const std::string& yaml, Record* r) {
  const YAML::Node node = yaml.empty() ? YAML::Node() : YAML::Load(yaml);
  return DecodeParams(node,
                      {{"name", &r->Name}, {"component", &r->Component}, {"count", &r->Count}});
}

TEST(DecodeParams, Rules) {
  struct Case {
    std::string yaml;
    Record want;
    bool error;
  };
  // A bad field does not stop the others: "{name: 5, component: web}" is an error and still stores
  // "web". Numbers convert to int64 by dropping the fraction, so 2.9 gives 2 and 1_0.5, read as
  // 10.5, gives 10. Infinity has no integer value and is an error. A null value leaves its field
  // alone without an error.
  const std::vector<Case> cases = {
      {"", {}, false},                                              // absent params
      {"~", {}, false},                                             // null params
      {"{NAME: a, Component: b, count: 3}", {"a", "b", 3}, false},  // keys without regard to case
      {"{name: a, unknown: 1}", {"a", "", 0}, false},               // unknown keys ignored
      {"{name: 5, component: web}", {"", "web", 0}, true},     // number for text: field error only
      {"{name: true, component: web}", {"", "web", 0}, true},  // bool for text
      {"{name: a, count: \"3\"}", {"a", "", 0}, true},         // quoted text for a number
      {"{name: a, count: abc}", {"a", "", 0}, true},
      {"{name: \"5\"}", {"5", "", 0}, false},  // quoted number is text
      {"{count: 2.9}", {"", "", 2}, false},    // numbers convert among themselves
      {"{count: 0x10}", {"", "", 16}, false},
      {"{count: 1_0.5}", {"", "", 10}, false},  // underscores in a float
      {"{count: .inf}", {}, true},
      {"{name: [a, b]}", {}, true},
      {"{name: ~}", {}, false},
      {"just text", {}, true},  // params not a map
      {"[a, b]", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    // A new record for each case, or values from the case before would pass as decoded ones.
    Record r;
    const platform::Result<void> decoded = Decode(c.yaml, &r);
    EXPECT_EQ(!decoded.ok(), c.error) << decoded.error();
    EXPECT_EQ(r.Name, c.want.Name);
    EXPECT_EQ(r.Component, c.want.Component);
    EXPECT_EQ(r.Count, c.want.Count);
  }
}

TEST(DecodeParams, ErrorTextNamesEveryBadField) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  // Bad fields are collected and reported together, with their count in front. When params are not
  // a map there is no field to name, so the name in quotes is empty and no count is given.
  const std::vector<Case> cases = {
      {"{name: 5, count: abc}",
       "2 error(s) decoding:\n\n"
       "* 'name' expected type 'string', got unconvertible type 'int', value: '5'\n"
       "* 'count' expected type 'int64', got unconvertible type 'string', value: 'abc'"},
      {"text", "'' expected a map, got 'string'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Record r;
    const platform::Result<void> decoded = Decode(c.yaml, &r);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error(), c.error);
  }
}

TEST(DecodeParamsOrLog, LogsOneEntryWithTheRecordName) {
  testing_support::LogCapture logs;
  Record r;
  // The caller gets no error back; the log entry is the only sign, and the fields that did decode
  // are kept.
  DecodeParamsOrLog(YAML::Load("{name: 5, component: web}"), "paramsProcessCheck",
                    {{"name", &r.Name}, {"component", &r.Component}});
  const auto errors = logs.Messages(helpers::Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Error decoding paramsProcessCheck: ", 0), 0u) << errors[0];
  EXPECT_EQ(r.Component, "web");
}

TEST(DefaultText, GoPercentV) {
  // Keys come out sorted, not in the order written: component stands before processName. Sorting
  // keeps the text the same from run to run.
  EXPECT_EQ(DefaultText(YAML::Load("{processName: nginx, component: web}")),
            "map[component:web processName:nginx]");
  EXPECT_EQ(DefaultText(YAML::Load("{a: [1, 2], b: ~}")), "map[a:[1 2] b:<nil>]");
  EXPECT_EQ(DefaultText(YAML::Node()), "<nil>");
}

TEST(TypedMetric, ExactTypeNamesOnly) {
  testing_support::LogCapture logs;
  EXPECT_NE(TypedMetric(testing_support::MakeTest("a", "process_check", "")), nullptr);
  // Type names, unlike parameter keys, are compared with regard to case. An unknown type gives
  // null, so callers have to test the result.
  EXPECT_EQ(TypedMetric(testing_support::MakeTest("a", "Process_Check", "")), nullptr);
  EXPECT_EQ(TypedMetric(testing_support::MakeTest("a", "nope", "")), nullptr);
  // Each registered factory must return a check even with empty params; a missing parameter is no
  // reason for a null pointer.
  for (const auto& [name, factory] : metricsFactories()) {
    SCOPED_TRACE(name);
    EXPECT_NE(factory(testing_support::MakeTest("t-" + name, name, "")), nullptr);
  }
}

}  // namespace
}  // namespace metrics

namespace metrics {
namespace {

// Every check type names its own parameter record when params do not decode: one error entry
// without fields. A new check type must be added here.
TEST(DecodeErrors, EveryCheckTypeNamesItsRecord) {
  // These names are compared letter for letter, with their trailing spaces and unusual spellings.
  // "paramsDiskPartitionCheck " gives the message start "Error decoding paramsDiskPartitionCheck :
  // ".
  const std::map<std::string, std::string> records = {
      {"process_check", "paramsProcessCheck"},
      {"process_count", "paramsProcessCount"},
      {"process_cpu_mem", "paramsProcessCpuMemUsage"},
      {"disk_partition_check", "paramsDiskPartitionCheck "},
      {"disk_partition_usage_check", "paramsDiskPartitionUsageCheck "},
      {"drive_mount_check", "paramsDriveMounted"},
      {"exec_external_script", "paramsExecExternalScript"},
      {"file_dir_exist", "paramsFileDirExists"},
      {"file_last_modified", "paramsfileLastModified"},
      {"file_count", "paramsFileCount"},
      {"read_statusfile", "paramsReadStatusFile"},
      {"keepalived_status", "paramsKeepalivedStatus"},
      {"ping_eip_status", "paramsPingEipStatus"},
      {"vpn_check", "paramsVpnStatusCheck"},
      {"grep_text", "ParamsGrepText"},
      {"error_check", "paramsErrorCheck"},
      {"call_events_missed", "paramsMiseedCallEvents"},
      {"asterisk_stats", "paramsAsteriskStats"},
      {"sipsak_check", "paramsSipsakCheck"},
      {"opensipslb_status", "paramsOpensipslbStatus"},
      {"service_check", "paramsServiceRunning"},
      {"container_status", "paramsContainerStatus"},
      {"containerenabled_check", "paramsContainerEnabledCheck"},
      {"rdsenabled_check", "paramsRdsEnabledCheck"},
      {"dbservice_check", "paramsDbServiceCheck"},
      {"redis_query", "paramsRedisQuery"},
      {"tcp_access", "paramsTCPAccess"},
      {"tls_cert_expiry", "paramsTLSCertExpiry"},
      {"aws_vpn_status", "paramsAwsVpn"},
      {"aws_dx_status", "paramsAwsDirectConnect"},
      {"vpcpeer_status", "paramsVpcpeerStatus"},
      {"kube_annotation", "paramsKubeAnnotation"},
  };
  // The loop follows the factories, so a newly registered type fails here until it has a record
  // name above.
  for (const auto& [type, factory] : metricsFactories()) {
    SCOPED_TRACE(type);
    ASSERT_EQ(records.count(type), 1u);
    testing_support::LogCapture logs;
    // A number does not decode into a text field, and unknown keys are ignored. Each type
    // therefore has to bind at least one of these three keys to text, or no error entry would
    // appear and the size check below would fail.
    factory(testing_support::MakeTest("decode-" + type, type,
                                      "{component: 7, host: 7, annotation: 7}"));
    const auto entries = logs.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, helpers::Level::kError);
    const std::string prefix = "Error decoding " + records.at(type) + ": ";
    EXPECT_EQ(entries[0].message.rfind(prefix, 0), 0u) << entries[0].message;
    // Something must follow the prefix: the reason for the failure.
    EXPECT_GT(entries[0].message.size(), prefix.size());
    EXPECT_TRUE(entries[0].fields.empty());
  }
}

}  // namespace
}  // namespace metrics
