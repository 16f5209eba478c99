// The zelq program's own console commands: help, module show, sensor show,
// sensor verbose, audit show, core set debug, core set logs, core show
// settings, core stop now and quit.
#pragma once

#include <functional>

#include "host_config.h"
#include "sensor_runner.h"

namespace zelq::host {

struct CommandContext {
	const HostConfig *config = nullptr;
	SensorRunner *sensors = nullptr;
	std::function<void()> request_stop;
	// The daemon's own terminal console, where `quit` stops the daemon; -1
	// when there is none.
	int local_console_fd = -1;
};

// The context must outlive the registration. 0 or -1 (logged).
int register_builtin_commands(const CommandContext &context);
void unregister_builtin_commands();

}  // namespace zelq::host
