// Who may send: the sources a sensor's ALLOW_FROM takes, and the drop of
// any other before a byte of it is read.
#include "cot_common.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace cot;

namespace {

// The IPv4 address of `source` in host byte order; false when it has none.
bool ipv4_of(const sockaddr *source, uint32_t &address)
{
	if (!source)
		return false;
	if (source->sa_family == AF_INET) {
		address = ntohl(reinterpret_cast<const sockaddr_in *>(source)->sin_addr.s_addr);
		return true;
	}
	if (source->sa_family == AF_INET6) {
		const in6_addr &v6 = reinterpret_cast<const sockaddr_in6 *>(source)->sin6_addr;
		if (!IN6_IS_ADDR_V4MAPPED(&v6))
			return false;
		uint32_t tail = 0;
		memcpy(&tail, v6.s6_addr + 12, sizeof(tail));
		address = ntohl(tail);
		return true;
	}
	return false;
}

bool listed(const cot_settings &settings, uint32_t address)
{
	for (size_t i = 0; i < settings.allow_count; ++i)
		if ((address & settings.allow_from[i].mask) == settings.allow_from[i].address)
			return true;
	return false;
}

// "ADDRESS:PORT" of `source`, or what it is when it is no IP source.
void source_text(const sockaddr *source, char *text, size_t size)
{
	char address[INET6_ADDRSTRLEN] = {};
	if (source && source->sa_family == AF_INET) {
		const auto *in = reinterpret_cast<const sockaddr_in *>(source);
		inet_ntop(AF_INET, &in->sin_addr, address, sizeof(address));
		snprintf(text, size, "%s:%u", address, static_cast<unsigned>(ntohs(in->sin_port)));
	} else if (source && source->sa_family == AF_INET6) {
		const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(source);
		inet_ntop(AF_INET6, &in6->sin6_addr, address, sizeof(address));
		snprintf(text, size, "[%s]:%u", address, static_cast<unsigned>(ntohs(in6->sin6_port)));
	} else {
		snprintf(text, size, "a source of address family %d", source ? source->sa_family : -1);
	}
}

}  // namespace

int cot_source_allowed(struct cot_sensor *record, const struct sockaddr *source, const char *what)
{
	const cot_settings &settings = record->settings;
	if (settings.allow_count == 0)
		return 1;
	uint32_t address = 0;
	if (ipv4_of(source, address) && listed(settings, address))
		return 1;
	cot_count(COT_COUNTER_SOURCES_DROPPED, 1);
	uint64_t unsaid = 0;
	if (line_due(record->dropped_line, unsaid)) {
		char from[INET6_ADDRSTRLEN + 16];
		source_text(source, from, sizeof(from));
		COT_LOG(ZELQ_LOG_WARNING, kFnLoop,
			"Dropped %s from %s: the source is not in 'ALLOW_FROM' (%llu more dropped since the last such "
			"line)\n",
			what, from, static_cast<unsigned long long>(unsaid));
	}
	return 0;
}
