// The receive loop: polls all of the sensor's sockets (its UDP port, its
// stream listeners and connections) in short passes, hands what the UDP
// socket holds to the UDP receive (cot_udp.cpp) and everything else to the
// stream set (cot_streams.cpp), until a stop is asked for.
#include "cot_common.h"
#include "cot_streams.h"

#include <sys/epoll.h>

using namespace cot;

namespace {

constexpr int kPollTimeoutMs = 100;
// Sockets served in one pass at most; the rest are ready again in the next.
constexpr int kReadyPerPass = 64;

bool stop_requested(const cot_sensor *record)
{
	return __atomic_load_n(&record->stop, __ATOMIC_ACQUIRE) != 0;
}

}  // namespace

int cot_sensor_loop(void *obj, zelq_device_progress_fn progress, void *progress_arg)
{
	auto *record = static_cast<cot_sensor *>(obj);
	const char *port_text = cot_settings_udp_port_text(record->config);
	if (!port_text && !record->settings.has_stream_key) {
		COT_LOG(ZELQ_LOG_ERROR, kFnLoop, "No 'UDP_LISTEN_PORT' attribute\n");
		return -1;
	}
	// A restarted loop must not leak the sockets of its earlier run.
	cot_streams_free(record);
	close_socket(record);
	if (port_text && cot_udp_open(record, cot_port_from_text(port_text)) != 0)
		return -1;
	record->streams = cot_streams::open(record).release();
	if (!record->streams)
		return -1;
	cot_streams *streams = record->streams;
	if (stop_requested(record))
		return 0;

	epoll_event ready[kReadyPerPass];
	for (;;) {
		if (progress)
			progress(0, progress_arg);
		const int count = streams->wait(ready, kReadyPerPass, kPollTimeoutMs);
		for (int i = 0; i < count; ++i) {
			if (!cot_streams::is_udp(ready[i])) {
				streams->serve(ready[i]);
			} else if (cot_udp_receive(record) != 0) {
				streams->end_run();
				return -1;
			}
		}
		streams->end_pass();
		if (stop_requested(record)) {
			streams->end_run();
			return 0;
		}
	}
}
