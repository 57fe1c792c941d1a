// The run modes the command line picks: serving (the run action), --check-config, --once and
// --test.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "exporter/config.h"
#include "exporter/entry_digest.h"
#include "exporter/options.h"
#include "exporter/running_tests.h"
#include "exporter/scheduler.h"
#include "exporter/self_metrics.h"
#include "exporter/systemd_notify.h"
#include "exporter/test_builder.h"
#include "metrics/metrics.h"
#include "platform/crypto/sha256.h"
#include "platform/log/log.h"

namespace exporter {

// Returns the process's exit status: 0 once a SIGTERM or SIGINT arrived, 1 when the metrics
// server cannot serve (after its one error entry). Start-up failures are fatal entries. The
// service manager, when there is one, is told of readiness, reloads and the stop, and its
// watchdog is fed while the scheduler and the HTTP loops move.
int Run(const Options& options, const SystemdEnvironment& systemd = {});

// --check-config: validates the file as start-up would and prints every problem (exit status 1)
// or "configuration OK: N tests" (0), without serving, running a check or using syslog.
int CheckConfig(const Options& options);

// --once: runs every test once in file order and prints the exposition on standard output.
void RunOnce(const Options& options);

// --test NAME...: builds and runs only the named tests once, as --once does, with their entries
// on standard error. Returns 1, after a line naming it, when the file has no test of a name.
int RunNamedTests(const Options& options, const std::vector<std::string>& names);

}  // namespace exporter
