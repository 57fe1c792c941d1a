/*
 * Sets up how the process meets its control signals: either blocked, to be taken by sigwait, or
 * handled by stopping running commands and ending at once.
 */
#include "exporter/control_signals.h"

#include <pthread.h>
#include <unistd.h>

#include "platform/process/command_runner.h"

namespace exporter {

sigset_t BlockControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void ArmShutdownDeadline() {
  struct sigaction last_resort {};
  // _exit runs no destructors or atexit handlers, so a step that hangs there cannot delay the end.
  last_resort.sa_handler = [](int) {
    helpers::TerminateRunningCommands();
    ::_exit(0);
  };
  ::sigaction(SIGALRM, &last_resort, nullptr);
  ::alarm(kShutdownGraceSeconds);
}

void StopCommandsOnInterrupt() {
  struct sigaction stop {};
  stop.sa_handler = [](int) {
    helpers::TerminateRunningCommands();
    ::_exit(0);
  };
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);
}

}  // namespace exporter
