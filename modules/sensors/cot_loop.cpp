// The receive loop: polls the sensor's UDP port in short passes and hands
// what it holds to the UDP receive (cot_udp.cpp) until a stop is asked for.
#include "cot_common.h"

#include <cerrno>
#include <poll.h>

using namespace cot;

namespace {

constexpr int kPollTimeoutMs = 100;

bool stop_requested(const cot_sensor *record)
{
	return __atomic_load_n(&record->stop, __ATOMIC_ACQUIRE) != 0;
}

// Whether the socket has something to receive (data or an error state)
// within one poll pass.
bool wait_readable(int sock)
{
	struct pollfd watched {};
	watched.fd = sock;
	watched.events = POLLIN;
	const int ready = poll(&watched, 1, kPollTimeoutMs);
	if (ready < 0) {
		const int error = errno;
		if (error != EINTR) {
			char errbuf[128];
			COT_LOG(ZELQ_LOG_WARNING, kFnLoop, "poll returned < 0: %s\n",
				error_text(error, errbuf, sizeof(errbuf)));
		}
		return false;
	}
	return ready > 0;
}

}  // namespace

int cot_sensor_loop(void *obj, zelq_device_progress_fn progress, void *progress_arg)
{
	auto *record = static_cast<cot_sensor *>(obj);
	const char *port_text = cot_settings_udp_port_text(record->config);
	if (!port_text) {
		COT_LOG(ZELQ_LOG_ERROR, kFnLoop, "No 'UDP_LISTEN_PORT' attribute\n");
		return -1;
	}
	if (cot_udp_open(record, cot_port_from_text(port_text)) != 0)
		return -1;
	if (stop_requested(record))
		return 0;
	for (;;) {
		if (progress)
			progress(0, progress_arg);
		if (wait_readable(record->sock) && cot_udp_receive(record) != 0)
			return -1;
		if (stop_requested(record))
			return 0;
	}
}
