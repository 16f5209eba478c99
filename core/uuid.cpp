// Version-1 UUIDs built here rather than by libuuid: its time-based generator
// asks a uuidd daemon on every call and would reveal a hardware address.
//
// Timestamp: 100 ns units since 1582-10-15. The given time has microsecond
// resolution, so the ten 100 ns steps inside one microsecond are free for a
// process-wide counter; after every ten UUIDs the clock sequence moves on.
// Two UUIDs stamped with the same time thus differ, and the time read back
// is still the microsecond that was given.
#include "zelq/uuid.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>

#include "zelq/logger.h"
#include "zelq/memory.h"

namespace {

// 100 ns intervals between 1582-10-15 and 1970-01-01.
constexpr uint64_t kGregorianOffset = 0x01B21DD213814000ull;
constexpr uint64_t kTicksPerSecond = 10000000ull;
constexpr uint64_t kTicksPerMicrosecond = 10ull;

struct ProcessIdentity {
	uint16_t clock_seq = 0;
	unsigned char node[6] = {};
};

void fill_random(void *buffer, size_t size)
{
	auto *out = static_cast<unsigned char *>(buffer);
	size_t done = 0;
	while (done < size) {
		ssize_t n = getrandom(out + done, size - done, 0);
		if (n > 0) {
			done += static_cast<size_t>(n);
		} else if (n < 0 && errno != EINTR) {
			break;
		}
	}
	if (done == size)
		return;
	// getrandom is missing only on very old kernels; random_device still
	// beats a fixed node id.
	std::random_device device;
	for (; done < size; ++done)
		out[done] = static_cast<unsigned char>(device());
}

const ProcessIdentity &process_identity()
{
	static const ProcessIdentity identity = [] {
		ProcessIdentity id;
		unsigned char raw[8];
		fill_random(raw, sizeof(raw));
		id.clock_seq = static_cast<uint16_t>(((raw[0] << 8) | raw[1]) & 0x3fff);
		std::memcpy(id.node, raw + 2, sizeof(id.node));
		id.node[0] |= 0x01; // multicast bit: marks the node id as not a hardware address
		return id;
	}();
	return identity;
}

std::atomic<uint64_t> g_stamp_counter{0};

void put_be(unsigned char *out, uint64_t value, int bytes)
{
	for (int i = bytes - 1; i >= 0; --i) {
		out[i] = static_cast<unsigned char>(value & 0xff);
		value >>= 8;
	}
}

uint64_t get_be(const unsigned char *in, int bytes)
{
	uint64_t value = 0;
	for (int i = 0; i < bytes; ++i)
		value = (value << 8) | in[i];
	return value;
}

timeval now()
{
	timeval tv{};
	gettimeofday(&tv, nullptr);
	return tv;
}

bool is_version1(const zelq_uuid &uuid) { return (uuid.bytes[6] >> 4) == 1 && (uuid.bytes[8] & 0xc0) == 0x80; }

}  // namespace

extern "C" {

ZELQ_API struct zelq_uuid *zelq_uuid_generate_time(const struct timeval *tv)
{
	const timeval stamp = tv ? *tv : now();
	if (stamp.tv_sec < 0 || stamp.tv_usec < 0 || stamp.tv_usec >= 1000000) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Cannot stamp a UUID with the time %lld.%06ld\n",
			static_cast<long long>(stamp.tv_sec), static_cast<long>(stamp.tv_usec));
		return nullptr;
	}
	auto *uuid = static_cast<zelq_uuid *>(__zelq_calloc(1, sizeof(zelq_uuid), ZELQ_HERE));
	if (!uuid)
		return nullptr;

	const ProcessIdentity &id = process_identity();
	const uint64_t n = g_stamp_counter.fetch_add(1, std::memory_order_relaxed);
	const uint64_t ticks = kGregorianOffset + static_cast<uint64_t>(stamp.tv_sec) * kTicksPerSecond +
		static_cast<uint64_t>(stamp.tv_usec) * kTicksPerMicrosecond + n % kTicksPerMicrosecond;
	const uint64_t clock_seq = (id.clock_seq + n / kTicksPerMicrosecond) & 0x3fff;

	unsigned char *b = uuid->bytes;
	put_be(b, ticks & 0xffffffffu, 4);                        // time_low
	put_be(b + 4, (ticks >> 32) & 0xffff, 2);                 // time_mid
	put_be(b + 6, ((ticks >> 48) & 0x0fff) | 0x1000, 2);      // time_hi and version 1
	b[8] = static_cast<unsigned char>(0x80 | (clock_seq >> 8)); // RFC 4122 variant
	b[9] = static_cast<unsigned char>(clock_seq & 0xff);
	std::memcpy(b + 10, id.node, sizeof(id.node));
	return uuid;
}

ZELQ_API int zelq_uuid_get_time(const struct zelq_uuid *uuid, struct timeval *tv)
{
	if (!uuid || !tv || !is_version1(*uuid))
		return -1;
	const unsigned char *b = uuid->bytes;
	const uint64_t ticks = get_be(b, 4) | (get_be(b + 4, 2) << 32) | ((get_be(b + 6, 2) & 0x0fff) << 48);
	if (ticks < kGregorianOffset)
		return -1;
	const uint64_t micros = (ticks - kGregorianOffset) / kTicksPerMicrosecond;
	tv->tv_sec = static_cast<time_t>(micros / 1000000u);
	tv->tv_usec = static_cast<suseconds_t>(micros % 1000000u);
	return 0;
}

ZELQ_API char *zelq_uuid_to_str(const struct zelq_uuid *uuid, char *buf, size_t size)
{
	if (!buf)
		return nullptr;
	if (!uuid || size < ZELQ_UUID_STR_LEN) {
		if (size > 0)
			buf[0] = '\0';
		return nullptr;
	}
	uuid_unparse_lower(uuid->bytes, buf);
	return buf;
}

}
