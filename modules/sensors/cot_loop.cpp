// The receive loop: polls the sensor's UDP port in short passes and hands
// each datagram to the message handler until a stop is asked for.
#include "cot_common.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

using namespace cot;

namespace {

constexpr int kPollTimeoutMs = 100;

bool stop_requested(const cot_sensor *record)
{
	return __atomic_load_n(&record->stop, __ATOMIC_ACQUIRE) != 0;
}

bool verbose_enabled(const cot_sensor *record)
{
	return __atomic_load_n(&record->verbose, __ATOMIC_RELAXED) != 0;
}

// Receives one datagram into `buffer` and hands it on. -1 only for a
// receive failure that ends the loop.
int receive_one(cot_sensor *record, char (&buffer)[COT_RECV_BUFFER_SIZE], unsigned long long verbose_id)
{
	memset(buffer, 0, sizeof(buffer));
	const ssize_t count = recv(record->sock, buffer, COT_RECV_MAX, 0);
	if (count == 0) {
		// Anyone may send an empty datagram; it must not stop the sensor.
		COT_DEBUG(kFnLoop, "Skipping an empty datagram\n");
		return 0;
	}
	if (count < 0) {
		const int error = errno;
		if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK)
			return 0;
		char errbuf[128];
		COT_LOG(ZELQ_LOG_ERROR, kFnLoop, "Unable to receive message: %d, %s\n", static_cast<int>(count),
			error_text(error, errbuf, sizeof(errbuf)));
		return -1;
	}
	COT_DEBUG(kFnLoop, "Got mesage from UDP %d bytes\n", static_cast<int>(count));
	if (verbose_enabled(record))
		__zelq_verbose(__FILE__, __LINE__, kFnLoop, -1, "[%08llx] Got from UDP: '%s'\n", verbose_id,
			buffer);
	cot_handle_message(record, buffer, static_cast<size_t>(count));
	return 0;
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
	const char *port_text = zelq_variable_find(record->config, "UDP_LISTEN_PORT");
	if (!port_text) {
		COT_LOG(ZELQ_LOG_ERROR, kFnLoop, "No 'UDP_LISTEN_PORT' attribute\n");
		return -1;
	}
	// A restarted loop must not leak the socket of its earlier run.
	close_socket(record);
	record->sock = cot_udp_listen(cot_port_from_text(port_text));
	if (record->sock == -1)
		return -1;
	if (stop_requested(record))
		return 0;

	const auto verbose_id =
		static_cast<unsigned long long>(record->id ? strtoll(record->id, nullptr, 16) : 0);
	char buffer[COT_RECV_BUFFER_SIZE];
	for (;;) {
		if (progress)
			progress(0, progress_arg);
		if (wait_readable(record->sock) && receive_one(record, buffer, verbose_id) != 0)
			return -1;
		if (stop_requested(record))
			return 0;
	}
}
