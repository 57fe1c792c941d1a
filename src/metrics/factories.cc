/*
 * Ties each check type's name to the function that builds it, so that a test can be turned into a
 * check object from its Type text alone. TypedMetric looks the name up in the table and calls the
 * function pointer stored there. A new check needs its header included here and a row in the
 * table; without the row its type yields nullptr.
 */
#include "metrics/factories.h"

#include "metrics/cloud/aws_dx_status.h"
#include "metrics/cloud/aws_vpn_status.h"
#include "metrics/cloud/vpcpeer_status.h"
#include "metrics/datastore/containerenabled_check.h"
#include "metrics/datastore/dbservice_check.h"
#include "metrics/datastore/rdsenabled_check.h"
#include "metrics/datastore/redis_query.h"
#include "metrics/host/disk_partition_check.h"
#include "metrics/host/disk_partition_usage_check.h"
#include "metrics/host/drive_mount_check.h"
#include "metrics/host/exec_external_script.h"
#include "metrics/host/file_count.h"
#include "metrics/host/file_dir_exist.h"
#include "metrics/host/file_last_modified.h"
#include "metrics/host/keepalived_status.h"
#include "metrics/host/ping_eip_status.h"
#include "metrics/host/process_check.h"
#include "metrics/host/process_count.h"
#include "metrics/host/process_cpu_mem.h"
#include "metrics/host/read_statusfile.h"
#include "metrics/host/vpn_check.h"
#include "metrics/logs/call_events_missed.h"
#include "metrics/logs/error_check.h"
#include "metrics/logs/grep_text.h"
#include "metrics/net/kube_annotation.h"
#include "metrics/net/tcp_access.h"
#include "metrics/net/tls_cert_expiry.h"
#include "metrics/voice/asterisk_stats.h"
#include "metrics/voice/container_status.h"
#include "metrics/voice/opensipslb_status.h"
#include "metrics/voice/service_check.h"
#include "metrics/voice/sipsak_check.h"

namespace metrics {

// The table is a function-local static, built on the first call. It can therefore be used during
// the static initialisation of other source files without depending on their order, and the
// reference stays valid afterwards.
const std::map<std::string, Factory>& metricsFactories() {
  // Keys must be unique: std::map keeps only one of two equal keys and reports nothing. The
  // function name does not always follow the key, as with "drive_mount_check" and NewDriveMounted.
  static const std::map<std::string, Factory> factories = {
      {"process_check", NewProcessCheck},
      {"process_count", NewProcessCount},
      {"process_cpu_mem", NewProcessCpuMemUsage},
      {"disk_partition_check", NewDiskPartitionCheck},
      {"disk_partition_usage_check", NewDiskPartitionUsageCheck},
      {"drive_mount_check", NewDriveMounted},
      {"exec_external_script", NewExecExternalScript},
      {"file_dir_exist", NewFileDirExists},
      {"file_last_modified", NewFileLastModified},
      {"file_count", NewFileCount},
      {"read_statusfile", NewReadStatusFile},
      {"keepalived_status", NewKeepalivedStatus},
      {"ping_eip_status", NewPingEipStatus},
      {"vpn_check", NewVpnStatusCheck},
      {"grep_text", NewGrepText},
      {"error_check", NewErrorCheck},
      {"call_events_missed", NewCallEventsMissed},
      {"asterisk_stats", NewAsteriskStats},
      {"sipsak_check", NewSipsakCheck},
      {"opensipslb_status", NewOpensipslbStatus},
      {"service_check", NewServiceCheck},
      {"container_status", NewContainerStatus},
      {"containerenabled_check", NewContainerEnabledCheck},
      {"rdsenabled_check", NewRdsEnabledCheck},
      {"dbservice_check", NewDbServiceCheck},
      {"redis_query", NewRedisQuery},
      {"kube_annotation", NewKubeAnnotation},
      {"tcp_access", NewTCPAccess},
      {"tls_cert_expiry", NewTlsCertExpiry},
      {"aws_vpn_status", NewAwsVpnStatus},
      {"aws_dx_status", NewAwsDirectConnectStatus},
      {"vpcpeer_status", NewVpcpeerStatus},
  };
  return factories;
}

// The caller owns the result and must test it for null. A new check is not ready to run: its Init
// has to be called first to register the gauges.
std::unique_ptr<Metric> TypedMetric(const Test& test) {
  const auto& factories = metricsFactories();
  const auto it = factories.find(test.Type);
  if (it == factories.end()) return nullptr;
  return it->second(test);
}

}  // namespace metrics
