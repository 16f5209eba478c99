// The receive loop: polls the sensor's UDP port in short passes and hands
// each datagram to the message handler until a stop is asked for.
#include "cot_common.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>


using namespace cot;

namespace {

constexpr int kPollTimeoutMs = 100;
constexpr int64_t kCutWarningIntervalMs = 1000;

bool stop_requested(const cot_sensor *record)
{
	return __atomic_load_n(&record->stop, __ATOMIC_ACQUIRE) != 0;
}

bool verbose_enabled(const cot_sensor *record)
{
	return __atomic_load_n(&record->verbose, __ATOMIC_RELAXED) != 0;
}

int64_t monotonic_ms()
{
	struct timespec ts {};
	clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A datagram longer than the limit is handled by its first bytes, as any
// other, but the operator is told why it fails: once a second at most, with
// the count of those cut in between.
void report_cut(cot_sensor *record, size_t real_length)
{
	cot_count(COT_COUNTER_DATAGRAMS_CUT, 1);
	const int64_t now_ms = monotonic_ms();
	if (record->cut_warned_ms != 0 && now_ms - record->cut_warned_ms < kCutWarningIntervalMs) {
		++record->cut_unwarned;
		return;
	}
	COT_LOG(ZELQ_LOG_WARNING, kFnLoop,
		"Datagram of %zu bytes cut to its first %zu: raise 'UDP_MAX_DATAGRAM' (at most %d) to receive it "
		"whole (%llu more cut since the last such line)\n",
		real_length, record->settings.max_datagram, COT_RECV_LIMIT,
		static_cast<unsigned long long>(record->cut_unwarned));
	record->cut_warned_ms = now_ms;
	record->cut_unwarned = 0;
}

// Receives one datagram into `buffer` (room for max_datagram bytes and a
// NUL, all zero) and hands it on; the bytes it used are zeroed again after,
// so a large limit costs no clearing of the whole buffer per datagram. -1
// only for a receive failure that ends the loop.
int receive_one(cot_sensor *record, char *buffer, unsigned long long verbose_id)
{
	struct iovec part {};
	part.iov_base = buffer;
	part.iov_len = record->settings.max_datagram;
	struct msghdr message {};
	message.msg_iov = &part;
	message.msg_iovlen = 1;
	// With MSG_TRUNC the result is the datagram's real length.
	const ssize_t real = recvmsg(record->sock, &message, MSG_TRUNC);
	if (real == 0) {
		// Anyone may send an empty datagram; it must not stop the sensor.
		COT_DEBUG(kFnLoop, "Skipping an empty datagram\n");
		return 0;
	}
	if (real < 0) {
		const int error = errno;
		if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK)
			return 0;
		char errbuf[128];
		COT_LOG(ZELQ_LOG_ERROR, kFnLoop, "Unable to receive message: %d, %s\n", static_cast<int>(real),
			error_text(error, errbuf, sizeof(errbuf)));
		return -1;
	}
	size_t count = static_cast<size_t>(real);
	if (count > record->settings.max_datagram) {
		report_cut(record, count);
		count = record->settings.max_datagram;
	}
	COT_DEBUG(kFnLoop, "Got mesage from UDP %d bytes\n", static_cast<int>(count));
	if (verbose_enabled(record))
		__zelq_verbose(__FILE__, __LINE__, kFnLoop, -1, "[%08llx] Got from UDP: '%s'\n", verbose_id,
			buffer);
	cot_handle_message(record, buffer, count);
	memset(buffer, 0, count + 1);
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
	const char *port_text = cot_settings_udp_port_text(record->config);
	if (!port_text) {
		COT_LOG(ZELQ_LOG_ERROR, kFnLoop, "No 'UDP_LISTEN_PORT' attribute\n");
		return -1;
	}
	// A restarted loop must not leak the socket of its earlier run.
	close_socket(record);
	record->sock = cot_udp_listen(cot_port_from_text(port_text));
	if (record->sock == -1)
		return -1;
	if (cot_join_groups(record) != 0) {
		close_socket(record);
		return -1;
	}
	if (stop_requested(record))
		return 0;

	const auto verbose_id =
		static_cast<unsigned long long>(record->id ? strtoll(record->id, nullptr, 16) : 0);
	// On the stack, sized for the largest limit: no allocation per run.
	char buffer[COT_RECV_LIMIT + 1];
	memset(buffer, 0, record->settings.max_datagram + 1);
	for (;;) {
		if (progress)
			progress(0, progress_arg);
		if (wait_readable(record->sock) && receive_one(record, buffer, verbose_id) != 0)
			return -1;
		if (stop_requested(record))
			return 0;
	}
}
