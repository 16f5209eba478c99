// The sensor's UDP side: the socket (bound, its buffer enlarged, joined to
// the multicast groups) and the receive of what it holds, in batches of one
// system call, each datagram handed to the message road.
#include "cot_common.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "zelq/memory.h"

using namespace cot;

namespace {

// The default receive buffer holds about 150 datagrams, so a burst or a
// short stall of the loop's thread loses the rest in the kernel. Set after
// the bind; the kernel caps the request at net.core.rmem_max.
void enlarge_receive_buffer(int sock, uint16_t port)
{
	if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &COT_RECEIVE_BUFFER_BYTES, sizeof(COT_RECEIVE_BUFFER_BYTES)) != 0) {
		char errbuf[128];
		COT_DEBUG(kFnListen, "Cannot enlarge the receive buffer of UDP port %d: %s\n", port,
			error_text(errno, errbuf, sizeof(errbuf)));
	}
}

std::string address_text(uint32_t address)
{
	char text[INET_ADDRSTRLEN] = {};
	struct in_addr in {};
	in.s_addr = address;
	inet_ntop(AF_INET, &in, text, sizeof(text));
	return text;
}

// A datagram longer than the limit is handled by its first bytes, as any
// other, but the operator is told why it fails: once a second at most, with
// the count of those cut in between.
void report_cut(cot_sensor *record, size_t real_length)
{
	cot_count(COT_COUNTER_DATAGRAMS_CUT, 1);
	uint64_t unsaid = 0;
	if (!line_due(record->cut_line, unsaid))
		return;
	COT_LOG(ZELQ_LOG_WARNING, kFnLoop,
		"Datagram of %zu bytes cut to its first %zu: raise 'UDP_MAX_DATAGRAM' (at most %d) to receive it "
		"whole (%llu more cut since the last such line)\n",
		real_length, record->settings.max_datagram, COT_RECV_LIMIT, static_cast<unsigned long long>(unsaid));
}

}  // namespace

// The buffers of one receive: a slot per datagram, each with room for
// max_datagram bytes and a NUL, all zero between datagrams. The headers
// point at the slots once and for all; a receive only hands them over.
struct cot_udp_batch {
	size_t slots;
	size_t slot_size;
	char *buffers;  // slots * slot_size bytes
	struct mmsghdr messages[COT_UDP_BATCH];
	struct iovec parts[COT_UDP_BATCH];
	struct sockaddr_in sources[COT_UDP_BATCH];
};

namespace {

size_t slots_for(size_t max_datagram)
{
	return std::clamp<size_t>(COT_UDP_BATCH_BYTES / (max_datagram + 1), 1, COT_UDP_BATCH);
}

// The record's batch, made at the first open and kept for the record's
// life (its limit never changes); null when memory is short (logged).
cot_udp_batch *receive_batch(cot_sensor *record)
{
	if (record->udp_batch)
		return record->udp_batch;
	auto *batch = static_cast<cot_udp_batch *>(__zelq_calloc(1, sizeof(cot_udp_batch), __FILE__, __LINE__, kFnLoop));
	if (!batch)
		return nullptr;
	const size_t kept = record->settings.max_datagram;
	batch->slot_size = kept + 1;
	batch->slots = slots_for(kept);
	batch->buffers = static_cast<char *>(__zelq_calloc(batch->slots, batch->slot_size, __FILE__, __LINE__, kFnLoop));
	if (!batch->buffers) {
		__zelq_free(batch, __FILE__, __LINE__, kFnLoop);
		return nullptr;
	}
	for (size_t i = 0; i < batch->slots; ++i) {
		batch->parts[i].iov_base = batch->buffers + i * batch->slot_size;
		batch->parts[i].iov_len = kept;
		struct msghdr &header = batch->messages[i].msg_hdr;
		header.msg_name = &batch->sources[i];
		header.msg_namelen = sizeof(batch->sources[i]);
		header.msg_iov = &batch->parts[i];
		header.msg_iovlen = 1;
	}
	record->udp_batch = batch;
	return batch;
}

// One datagram of `real` bytes (its real length, perhaps more than it
// kept) in `buffer`, handed on; the bytes it used are zeroed again after,
// so a large limit costs no clearing of the whole buffer per datagram.
void handle_datagram(cot_sensor *record, char *buffer, size_t real, const sockaddr *source)
{
	if (!cot_source_allowed(record, source, "a UDP datagram")) {
		memset(buffer, 0, std::min(real, record->settings.max_datagram) + 1);
		return;
	}
	if (real == 0) {
		// Anyone may send an empty datagram; it must not stop the sensor.
		COT_DEBUG(kFnLoop, "Skipping an empty datagram\n");
		return;
	}
	size_t count = real;
	if (count > record->settings.max_datagram) {
		report_cut(record, count);
		count = record->settings.max_datagram;
	}
	COT_DEBUG(kFnLoop, "Got mesage from UDP %d bytes\n", static_cast<int>(count));
	if (verbose_enabled(record))
		__zelq_verbose(__FILE__, __LINE__, kFnLoop, -1, "[%08llx] Got from UDP: '%s'\n",
			record->verbose_id, buffer);
	cot_handle_message(record, buffer, count);
	memset(buffer, 0, count + 1);
}

}  // namespace

void cot::close_socket(cot_sensor *record)
{
	if (record->sock != -1) {
		close(record->sock);
		record->sock = -1;
	}
}

namespace {

// An IPv4 UDP socket bound to 0.0.0.0:port, or -1 (logged). A shared one
// may be bound by other sockets that ask to share too: another program on
// the host listening to the same multicast group gets its own copy of each
// group datagram. (A unicast datagram to the port still reaches one socket
// alone.)
int udp_listen(uint16_t port, bool shared)
{
	char errbuf[128];
	int sock = socket(AF_INET, SOCK_DGRAM, 0);
	if (sock < 0) {
		COT_LOG(ZELQ_LOG_ERROR, kFnListen, "Unable to allocate UDP socket: %s\n",
			error_text(errno, errbuf, sizeof(errbuf)));
		return -1;
	}
	const int on = 1;
	if (shared && setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
		COT_LOG(ZELQ_LOG_ERROR, kFnListen, "Cannot share UDP port %d with other listeners: %s\n", port,
			error_text(errno, errbuf, sizeof(errbuf)));
		close(sock);
		return -1;
	}
	struct sockaddr_in address {};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_ANY);
	address.sin_port = htons(port);
	if (bind(sock, reinterpret_cast<const struct sockaddr *>(&address), sizeof(address)) != 0) {
		int error = errno;
		COT_LOG(ZELQ_LOG_ERROR, kFnListen, "Cannot bind UDP port %d: %s\n", port,
			error_text(error, errbuf, sizeof(errbuf)));
		close(sock);
		return -1;
	}
	enlarge_receive_buffer(sock, port);
	COT_DEBUG(kFnListen, "UDP port bound: %d\n", port);
	return sock;
}

}  // namespace

int cot_udp_listen(uint16_t port)
{
	return udp_listen(port, false);
}

int cot_join_groups(const struct cot_sensor *record)
{
	const cot_settings &settings = record->settings;
	for (size_t i = 0; i < settings.group_count; ++i) {
		struct ip_mreq request {};
		request.imr_multiaddr.s_addr = settings.groups[i];
		request.imr_interface.s_addr = settings.group_interface;
		const std::string group = address_text(settings.groups[i]);
		const std::string on = settings.group_interface == htonl(INADDR_ANY) ? "any interface"
											: address_text(settings.group_interface);
		if (setsockopt(record->sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0) {
			char errbuf[128];
			COT_LOG(ZELQ_LOG_ERROR, kFnLoop, "Cannot join multicast group %s on %s: %s\n", group.c_str(),
				on.c_str(), error_text(errno, errbuf, sizeof(errbuf)));
			return -1;
		}
		COT_DEBUG(kFnLoop, "Joined multicast group %s on %s\n", group.c_str(), on.c_str());
	}
	return 0;
}

int cot_udp_open(struct cot_sensor *record, uint16_t port)
{
	// A restarted loop must not leak the socket of its earlier run.
	close_socket(record);
	record->verbose_id = static_cast<unsigned long long>(record->id ? strtoll(record->id, nullptr, 16) : 0);
	if (!receive_batch(record))
		return -1;
	// The SA group's port is often heard by other programs on the host too.
	record->sock = udp_listen(port, record->settings.group_count > 0);
	if (record->sock == -1)
		return -1;
	if (cot_join_groups(record) != 0) {
		close_socket(record);
		return -1;
	}
	return 0;
}

int cot_udp_receive(struct cot_sensor *record)
{
	cot_udp_batch &batch = *record->udp_batch;
	// With MSG_TRUNC each message's length is the datagram's real length.
	const int count = recvmmsg(record->sock, batch.messages, static_cast<unsigned int>(batch.slots),
		MSG_TRUNC | MSG_DONTWAIT, nullptr);
	if (count < 0) {
		const int error = errno;
		if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK)
			return 0;
		char errbuf[128];
		COT_LOG(ZELQ_LOG_ERROR, kFnLoop, "Unable to receive message: %d, %s\n", count,
			error_text(error, errbuf, sizeof(errbuf)));
		return -1;
	}
	for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
		struct msghdr &header = batch.messages[i].msg_hdr;
		handle_datagram(record, static_cast<char *>(batch.parts[i].iov_base), batch.messages[i].msg_len,
			static_cast<const sockaddr *>(header.msg_name));
		// The kernel wrote the source's length; the next receive offers the whole room again.
		header.msg_namelen = sizeof(batch.sources[i]);
	}
	return 0;
}

size_t cot_udp_batch_slots(const struct cot_sensor *record)
{
	return record->udp_batch ? record->udp_batch->slots : 0;
}

void cot_udp_free(struct cot_sensor *record)
{
	if (!record->udp_batch)
		return;
	__zelq_free(record->udp_batch->buffers, __FILE__, __LINE__, kFnDestroy);
	__zelq_free(record->udp_batch, __FILE__, __LINE__, kFnDestroy);
	record->udp_batch = nullptr;
}
