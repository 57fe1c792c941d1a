// The signals that control a serving process (SIGTERM, SIGINT: stop; SIGHUP: reload), and how
// a stop that hangs, or an interrupted one-shot run, still ends.
#pragma once

#include <csignal>

namespace exporter {

// How long SIGTERM or SIGINT waits for the listener to close before the process ends anyway.
constexpr unsigned kShutdownGraceSeconds = 5;

// SIGTERM, SIGINT and SIGHUP, blocked in the calling thread (and the threads it starts from
// then on) so that sigwait takes them; commands are spawned with an empty mask.
sigset_t BlockControlSignals();

// From now on the process ends within kShutdownGraceSeconds, stopping the commands still running,
// whatever step of the stop hangs. Nothing here logs: a syslog socket that no longer takes entries
// would hold the exit.
void ArmShutdownDeadline();

// Interrupted by hand (SIGTERM, SIGINT): stop the command that is running with the process.
void StopCommandsOnInterrupt();

}  // namespace exporter
