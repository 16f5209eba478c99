// The running zelq: starts the services in order, waits for a stop request
// (SIGTERM, SIGINT, SIGQUIT, `core stop now`, or the end of the foreground console)
// and stops them in the reverse order.
#pragma once

#include "host_config.h"

namespace zelq::host {

// Blocks the signals the daemon takes (stop, log reopening, the ignored
// ones) in the calling thread and in every thread started after it, so that
// only the daemon's signal descriptor receives them. Call before any thread
// starts.
void block_stop_signals();

// The exit status of a stop that had to write audit entries off.
constexpr int kExitEntriesWrittenOff = 3;

// Runs until stopped. `console` offers the console on standard input. The
// exit status: 0 after a clean stop, 1 when start failed, kExitEntriesWrittenOff
// when entries pushed to the audit log were written off (not stored).
int run_daemon(HostConfig &config, bool console);

}  // namespace zelq::host
