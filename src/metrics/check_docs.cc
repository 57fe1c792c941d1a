/*
 * Ties each check type's name to the function that returns its reference entry. The table holds
 * function addresses, not entries, so building it runs none of them; a reader walks the rows and
 * calls doc() for the ones it wants. A new type needs its header among the includes and a row in
 * the table. The includes are sorted by path, but the rows follow the order of the reference:
 * host, logs, voice, datastore, net, then cloud.
 */
#include "metrics/check_docs.h"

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

// The returned reference stays valid until static objects are destroyed at exit. Nothing here
// rejects a type listed twice: both rows would be kept.
const std::vector<CheckDocEntry>& metricsDocs() {
  // Built on the first call, with racing threads waiting until it is complete, so even another
  // file's static initialiser gets the full table. A function's name can't be derived from its
  // type: drive_mount_check goes with DriveMountedDoc.
  static const std::vector<CheckDocEntry> docs = {
      {"process_check", ProcessCheckDoc},
      {"process_count", ProcessCountDoc},
      {"process_cpu_mem", ProcessCpuMemUsageDoc},
      {"disk_partition_check", DiskPartitionCheckDoc},
      {"disk_partition_usage_check", DiskPartitionUsageCheckDoc},
      {"drive_mount_check", DriveMountedDoc},
      {"exec_external_script", ExecExternalScriptDoc},
      {"file_dir_exist", FileDirExistsDoc},
      {"file_last_modified", FileLastModifiedDoc},
      {"file_count", FileCountDoc},
      {"read_statusfile", ReadStatusFileDoc},
      {"keepalived_status", KeepalivedStatusDoc},
      {"ping_eip_status", PingEipStatusDoc},
      {"vpn_check", VpnStatusCheckDoc},
      {"grep_text", GrepTextDoc},
      {"error_check", ErrorCheckDoc},
      {"call_events_missed", CallEventsMissedDoc},
      {"asterisk_stats", AsteriskStatsDoc},
      {"sipsak_check", SipsakCheckDoc},
      {"opensipslb_status", OpensipslbStatusDoc},
      {"service_check", ServiceCheckDoc},
      {"container_status", ContainerStatusDoc},
      {"containerenabled_check", ContainerEnabledCheckDoc},
      {"rdsenabled_check", RdsEnabledCheckDoc},
      {"dbservice_check", DbServiceCheckDoc},
      {"redis_query", RedisQueryDoc},
      {"tcp_access", TCPAccessDoc},
      {"tls_cert_expiry", TlsCertExpiryDoc},
      {"kube_annotation", KubeAnnotationDoc},
      {"aws_vpn_status", AwsVpnDoc},
      {"aws_dx_status", AwsDirectConnectDoc},
      {"vpcpeer_status", VpcpeerStatusDoc},
  };
  return docs;
}

}  // namespace metrics
