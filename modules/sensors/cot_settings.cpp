// The sensor keys beyond the port: the bound on the track table, the
// receive limit and the multicast groups, read once when the sensor starts.
#include "cot_common.h"
#include "cot_tak.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>

#include "zelq/text.h"
#include "zelq_common/trim.h"

using namespace cot;

namespace {

constexpr const char *kMaxTracks = "MAX_TRACKS";
constexpr const char *kMaxDatagram = "UDP_MAX_DATAGRAM";
constexpr const char *kGroups = "UDP_MULTICAST_GROUP";
constexpr const char *kInterface = "UDP_MULTICAST_INTERFACE";
constexpr const char *kGroupsExpected = "IPv4 multicast addresses, 224.0.0.0 to 239.255.255.255, separated by commas";

// A whole decimal number, blanks around it allowed, nothing else.
bool whole_number(const char *text, size_t &value)
{
	const std::string_view digits = zelq::trim(text);
	if (digits.empty())
		return false;
	const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
	return error == std::errc() && end == digits.data() + digits.size();
}

// An IPv4 address in dotted form, into `address` (network byte order).
bool ipv4_address(std::string_view text, uint32_t &address)
{
	const std::string copy(text);
	struct in_addr parsed {};
	if (inet_pton(AF_INET, copy.c_str(), &parsed) != 1)
		return false;
	address = parsed.s_addr;
	return true;
}

int read_max_tracks(cot_sensor *record)
{
	record->max_tracks = COT_DEFAULT_MAX_TRACKS;
	const char *text = zelq_variable_find(record->config, kMaxTracks);
	if (text && !whole_number(text, record->max_tracks)) {
		refuse_setting(kMaxTracks, text, "a whole number of tracks, 0 for no bound");
		return -1;
	}
	return 0;
}

int read_max_datagram(cot_sensor *record)
{
	record->max_datagram = COT_RECV_MAX;
	const char *text = zelq_variable_find(record->config, kMaxDatagram);
	if (text && (!whole_number(text, record->max_datagram) || record->max_datagram < 1 ||
			    record->max_datagram > COT_RECV_LIMIT)) {
		refuse_setting(kMaxDatagram, text, "bytes per datagram, 1 to 65507");
		return -1;
	}
	return 0;
}

bool already_listed(const cot_sensor *record, uint32_t group)
{
	for (size_t i = 0; i < record->group_count; ++i)
		if (record->groups[i] == group)
			return true;
	return false;
}

int read_groups(cot_sensor *record)
{
	record->group_count = 0;
	const char *text = zelq_variable_find(record->config, kGroups);
	if (!text)
		return 0;
	const char *cursor = text;
	size_t length = 0;
	while (const char *item = zelq_list_next(&cursor, &length)) {
		uint32_t group = 0;
		if (!ipv4_address(std::string_view(item, length), group) || !IN_MULTICAST(ntohl(group))) {
			refuse_setting(kGroups, text, kGroupsExpected);
			return -1;
		}
		if (already_listed(record, group))
			continue;
		if (record->group_count == COT_MAX_GROUPS) {
			refuse_setting(kGroups, text, "at most 20 groups");
			return -1;
		}
		record->groups[record->group_count++] = group;
	}
	if (record->group_count == 0) {
		refuse_setting(kGroups, text, kGroupsExpected);
		return -1;
	}
	return 0;
}

int read_interface(cot_sensor *record)
{
	record->group_interface = htonl(INADDR_ANY);
	const char *text = zelq_variable_find(record->config, kInterface);
	if (text && !ipv4_address(zelq::trim(text), record->group_interface)) {
		refuse_setting(kInterface, text, "the IPv4 address of a local interface");
		return -1;
	}
	return 0;
}

std::string address_text(uint32_t address)
{
	char text[INET_ADDRSTRLEN] = {};
	struct in_addr in {};
	in.s_addr = address;
	inet_ntop(AF_INET, &in, text, sizeof(text));
	return text;
}

}  // namespace

void cot::refuse_setting(const char *key, const char *value, const char *expected)
{
	COT_LOG(ZELQ_LOG_ERROR, kFnInit, "Invalid '%s' value: '%s' (%s)\n", key, value, expected);
}

int cot_read_settings(struct cot_sensor *record)
{
	if (read_max_tracks(record) != 0 || read_max_datagram(record) != 0 || read_groups(record) != 0 ||
		read_interface(record) != 0 || cot_tak_read_setting(record) != 0)
		return -1;
	return 0;
}

int cot_join_groups(const struct cot_sensor *record)
{
	for (size_t i = 0; i < record->group_count; ++i) {
		struct ip_mreq request {};
		request.imr_multiaddr.s_addr = record->groups[i];
		request.imr_interface.s_addr = record->group_interface;
		const std::string group = address_text(record->groups[i]);
		const std::string on = record->group_interface == htonl(INADDR_ANY) ? "any interface"
											: address_text(record->group_interface);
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
