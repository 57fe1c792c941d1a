// The run action: logging, configuration, one scheduled task per test, then the HTTP endpoint
// until SIGTERM or SIGINT.
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <mutex>

#include "exporter/command.h"
#include "exporter/config_loader.h"
#include "exporter/control_signals.h"
#include "exporter/http_server.h"
#include "exporter/malloc_tuning.h"
#include "exporter/server_tls.h"
#include "exporter/startup_checks.h"
#include "exporter/status_page.h"
#include "exporter/watchdog.h"
#include "platform/log/log.h"
#include "platform/process/command_runner.h"
#include "platform/process/run_activity.h"
#include "platform/prom/process_collector.h"
#include "platform/prom/registry.h"

namespace exporter {
namespace {

using helpers::Logobj;

// "YYYY-MM-DDTHH:MM:SSZ".
std::string UtcText(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The one line the service manager shows beside the unit's state.
std::string ServiceStatus(size_t tests, const std::string& what) {
  return std::to_string(tests) + (tests == 1 ? " test" : " tests") + " running; " + what + " at " +
         UtcText(std::chrono::system_clock::now());
}

// What serving holds. It lives as long as the process (never destroyed): check tasks may still
// be running when it ends.
struct Serving {
  SelfMetrics* self = nullptr;
  TestTable* table = nullptr;
  Scheduler* scheduler = nullptr;
  RunningTests* tests = nullptr;
  SystemdNotifier* notifier = nullptr;
  MetricsServer* server = nullptr;
  Watchdog* watchdog = nullptr;
  std::function<platform::Result<void>()> reload;
};

// The web configuration, the open-file limit and the families registered before the tests; an
// error after its fatal entry.
platform::Result<WebConfig> PrepareProcess(const Options& options, const YamlConfig& config) {
  platform::Result<WebConfig> web = LoadCheckedWebConfig(options.web_config_file);
  if (!web) {
    Logobj().Fatal("Unable to load web config file: " + web.error());
    return web;
  }
  RaiseOpenFileLimit();

  helpers::RegisterProcessCollector(helpers::Registry::Default());
  RegisterHandlerMetrics();
  helpers::RegisterLogEntriesDropped(config.Subsystem, options.name_space);
  return web;
}

bool StartTests(const Options& options, const YamlConfig& config, Serving* s) {
  s->self = new SelfMetrics(config.Subsystem, options.name_space, helpers::Registry::Default(),
                            options.per_test_metrics);
  s->self->ReloadResult(true, std::chrono::system_clock::now());
  s->self->WebReloadResult(true, std::chrono::system_clock::now());
  s->table = NewTestTable();
  s->scheduler = new Scheduler();
  s->tests = new RunningTests(options, config.Subsystem, s->scheduler, s->self, s->table);
  return s->tests->Start(config.Tests);
}

// The web configuration file read again: users, headers, rate limit and TLS material. A file
// that does not load, or whose material does not serve, leaves the running one as it was.
platform::Result<void> ReloadWebConfig(const Options& options, const Serving& s) {
  if (options.web_config_file.empty()) return {};
  platform::Result<WebConfig> web = LoadCheckedWebConfig(options.web_config_file);
  platform::Result<void> applied =
      web ? s.server->ApplyWebConfig(*web) : platform::Result<void>(platform::Error{web.error()});
  s.self->WebReloadResult(applied.ok(), std::chrono::system_clock::now());
  if (!applied) {
    Logobj().Error("Unable to reload web config file",
                   {{"web.config.file", options.web_config_file}, {"err", applied.error()}});
  }
  return applied;
}

// SIGHUP and POST /-/reload alike, one at a time: the test configuration, then the web
// configuration; each file that fails keeps what runs. The manager is told of each reload as a
// pair of messages.
std::function<platform::Result<void>()> MakeReload(const Options& options, const Serving* s) {
  auto* reload_mu = new std::mutex();
  return [options, s, reload_mu] {
    std::lock_guard<std::mutex> lock(*reload_mu);
    s->notifier->Reloading();
    const platform::Result<void> tests = s->tests->Reload();
    const platform::Result<void> web = ReloadWebConfig(options, *s);
    const bool ok = tests && web;
    s->notifier->Ready(
        ServiceStatus(s->tests->Count(), ok ? "last reload succeeded" : "last reload failed"));
    if (ok) return platform::Result<void>();
    if (!tests && !web)
      return platform::Result<void>(platform::Error{tests.error() + "; " + web.error()});
    return tests ? web : tests;
  };
}

ServerHooks MakeHooks(const Options& options, const Serving& s) {
  // Every test is created and the reload state is known.
  auto* ready = new std::atomic<bool>(true);
  ServerHooks hooks;
  SelfMetrics::RegisterPool(options.name_space,
                            [scheduler = s.scheduler] { return scheduler->WorkerThreads(); });
  hooks.status_page = [table = s.table, scheduler = s.scheduler] {
    const PoolStatus pool{scheduler->WorkerThreads(), helpers::CommandsRunning(),
                          helpers::Slots().Limit()};
    return RenderStatusPage(table->Statuses(), std::chrono::system_clock::now(), pool);
  };
  hooks.reload = s.reload;
  hooks.ready = [ready] { return ready->load(); };
  return hooks;
}

// Fails with why the endpoint cannot serve.
platform::Result<void> StartServer(const Options& options, const SystemdEnvironment& systemd,
                                   const WebConfig& web, ServerHooks hooks, Serving* s) {
  s->server = new MetricsServer();
  return options.systemd_socket
             ? s->server->StartOnSockets(systemd.listen_fds, web, std::move(hooks))
             : s->server->Start(options.listen_address, web, std::move(hooks));
}

void StartWatchdog(const SystemdEnvironment& systemd, Serving* s) {
  if (!s->notifier->Enabled() || systemd.watchdog.count() <= 0) return;
  s->watchdog = new Watchdog(
      s->notifier, systemd.watchdog,
      [scheduler = s->scheduler, server = s->server](std::chrono::steady_clock::time_point since) {
        return scheduler->LastProgress() >= since && server->ProgressedSince(since);
      });
}

// Reloads on SIGHUP until SIGTERM or SIGINT, then stops: status 0.
int ServeUntilStopped(const sigset_t& control, const Serving& s) {
  for (;;) {
    int sig = 0;
    if (::sigwait(&control, &sig) != 0) continue;
    if (sig == SIGHUP) {
      static_cast<void>(s.reload());  // logged, and told to the service manager
      continue;
    }
    // Nothing here logs: a syslog socket that no longer takes entries would hold the exit. If
    // a step still hangs (a request mid-reload blocked on such a socket), the alarm ends it.
    ArmShutdownDeadline();
    s.notifier->Stopping();
    if (s.watchdog != nullptr) s.watchdog->Stop();  // before the loops it looks at go
    s.scheduler->Stop();                            // no run starts from here on
    s.server->Stop();  // the listener closes before any command is stopped
    helpers::TerminateRunningCommands();
    return 0;
  }
}

}  // namespace

int Run(const Options& options, const SystemdEnvironment& systemd) {
  // SIGTERM, SIGINT and SIGHUP are taken by this thread alone (sigwait below); threads started
  // from here on inherit the mask, and commands are spawned with an empty one.
  const sigset_t control = BlockControlSignals();

  helpers::InitializeLog(options.debug ? 5 : 4);
  Logobj().Info("Starting with options", {{"debug", options.debug}, {"config", options.config}});
  KeepLargeBuffersOffTheHeap();

  StartupConfig startup;
  if (const platform::Result<void> loaded = startup.Load(options.config); !loaded) {
    LogLoadFailure(loaded.error());
    return 1;
  }
  const YamlConfig& config = startup.config();
  const platform::Result<WebConfig> web = PrepareProcess(options, config);
  if (!web) return 1;

  Serving s;
  if (!StartTests(options, config, &s)) return 1;
  startup.Release();
  s.notifier = new SystemdNotifier(systemd.notify_socket);
  s.reload = MakeReload(options, &s);
  if (const platform::Result<void> serving =
          StartServer(options, systemd, *web, MakeHooks(options, s), &s);
      !serving) {
    // A failure: status 1, so that a service manager restarting on failure tries again.
    Logobj().Error(serving.error());
    return 1;
  }
  s.notifier->Ready(ServiceStatus(s.tests->Count(), "configuration loaded"));
  StartWatchdog(systemd, &s);
  return ServeUntilStopped(control, s);
}

}  // namespace exporter
