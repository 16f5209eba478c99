/*
 * Builds each message as newline-separated assignments and hands it to one private send, which
 * drops it when the constructor found no socket. The last status text is remembered, so that an
 * unchanged one is not sent again.
 */
#include "service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <cstring>

#include "zelq/logger.h"
#include "zelq_common/error_text.h"

namespace zelq::host {

ServiceNotifier::ServiceNotifier()
{
	// NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in zelq changes its environment.
	const char *socket = std::getenv("NOTIFY_SOCKET");
	enabled_ = socket && *socket;
	// Zero or a negative result means no watchdog, and the interval stays zero.
	uint64_t usec = 0;
	if (enabled_ && sd_watchdog_enabled(0, &usec) > 0)
		watchdog_ = std::chrono::microseconds(usec);
}

void ServiceNotifier::send(const std::string &message)
{
	if (!enabled_)
		return;
	int rc = sd_notify(0, message.c_str());
	// Said once: the same failure would repeat at every watchdog ping.
	if (rc < 0 && !warned_) {
		warned_ = true;
		zelq_log(ZELQ_LOG_WARNING, ZELQ_HERE, "Cannot notify the service manager: %s\n", zelq::error_text(-rc).c_str());
	}
}

void ServiceNotifier::ready(const std::string &status)
{
	last_status_ = status;
	send("READY=1\nSTATUS=" + status);
}

void ServiceNotifier::status(const std::string &status)
{
	// ready and stopping skip this test, as they announce more than the text.
	if (status == last_status_)
		return;
	last_status_ = status;
	send("STATUS=" + status);
}

void ServiceNotifier::stopping(const std::string &status)
{
	last_status_ = status;
	send("STOPPING=1\nSTATUS=" + status);
}

void ServiceNotifier::watchdog_ping()
{
	send("WATCHDOG=1");
}

}  // namespace zelq::host
