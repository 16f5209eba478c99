// The sensor's keys, read by one reader for the start and the configuration
// check alike, so the two never judge a key differently. Each key is one row
// of kKeys: its name and its reader, which takes the key's text (null when
// the key is absent), sets its setting (the default when absent) and says
// what is wrong with it and what the sensor would listen on.
#include "cot_common.h"

#include <arpa/inet.h>
#include <strings.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>

#include "zelq/text.h"
#include "zelq_common/trim.h"

using namespace cot;

namespace {

constexpr const char *kUdpListenPort = "UDP_LISTEN_PORT";
constexpr const char *kGroupsExpected = "IPv4 multicast addresses, 224.0.0.0 to 239.255.255.255, separated by commas";

// Where a reader's findings go: the check's report, or the start's log.
class findings {
public:
	explicit findings(zelq_check_report *report) : report_(report) {}

	// `value` null: the key is missing. The start names only the first
	// mistake, as it stops there.
	void mistake(const char *key, const char *value, const char *expected)
	{
		if (report_)
			zelq_check_report_mistake(report_, key, value, "%s", expected);
		else if (mistakes_ == 0 && value)
			COT_LOG(ZELQ_LOG_ERROR, kFnInit, "Invalid '%s' value: '%s' (%s)\n", key, value, expected);
		else if (mistakes_ == 0)
			COT_LOG(ZELQ_LOG_ERROR, kFnInit, "No '%s' attribute\n", key);
		++mistakes_;
	}

	void listen(const char *key, enum zelq_listen_protocol protocol, unsigned int port)
	{
		if (report_)
			zelq_check_report_listen(report_, key, protocol, port);
	}

	void group(uint32_t address)
	{
		if (!report_)
			return;
		char text[INET_ADDRSTRLEN] = {};
		struct in_addr in {};
		in.s_addr = address;
		if (inet_ntop(AF_INET, &in, text, sizeof(text)))
			zelq_check_report_group(report_, text);
	}

	bool failed() const { return mistakes_ > 0; }

private:
	zelq_check_report *report_;
	unsigned mistakes_ = 0;
};

using reader = void (*)(const char *key, const char *text, cot_settings &settings, findings &found);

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
	char copy[INET_ADDRSTRLEN] = {};
	if (text.size() >= sizeof(copy))
		return false;
	memcpy(copy, text.data(), text.size());
	struct in_addr parsed {};
	if (inet_pton(AF_INET, copy, &parsed) != 1)
		return false;
	address = parsed.s_addr;
	return true;
}

void read_udp_port(const char *key, const char *text, cot_settings &, findings &found)
{
	if (!text) {
		found.mistake(key, nullptr, "the UDP port the sensor listens on");
		return;
	}
	found.listen(key, ZELQ_LISTEN_UDP, cot_port_from_text(text));
}

void read_max_tracks(const char *key, const char *text, cot_settings &settings, findings &found)
{
	settings.max_tracks = COT_DEFAULT_MAX_TRACKS;
	if (text && !whole_number(text, settings.max_tracks))
		found.mistake(key, text, "a whole number of tracks, 0 for no bound");
}

void read_max_datagram(const char *key, const char *text, cot_settings &settings, findings &found)
{
	settings.max_datagram = COT_RECV_MAX;
	if (text && (!whole_number(text, settings.max_datagram) || settings.max_datagram < 1 ||
			    settings.max_datagram > COT_RECV_LIMIT))
		found.mistake(key, text, "bytes per datagram, 1 to 65507");
}

bool already_listed(const cot_settings &settings, uint32_t group)
{
	for (size_t i = 0; i < settings.group_count; ++i)
		if (settings.groups[i] == group)
			return true;
	return false;
}

// The groups of `text`, each once, into `settings`; the reason when the
// text cannot be taken, else null.
const char *parse_groups(const char *text, cot_settings &settings)
{
	const char *cursor = text;
	size_t length = 0;
	while (const char *item = zelq_list_next(&cursor, &length)) {
		uint32_t group = 0;
		if (!ipv4_address(std::string_view(item, length), group) || !IN_MULTICAST(ntohl(group)))
			return kGroupsExpected;
		if (already_listed(settings, group))
			continue;
		if (settings.group_count == COT_MAX_GROUPS)
			return "at most 20 groups";
		settings.groups[settings.group_count++] = group;
	}
	return settings.group_count == 0 ? kGroupsExpected : nullptr;
}

void read_groups(const char *key, const char *text, cot_settings &settings, findings &found)
{
	settings.group_count = 0;
	if (!text)
		return;
	if (const char *expected = parse_groups(text, settings)) {
		settings.group_count = 0;
		found.mistake(key, text, expected);
		return;
	}
	for (size_t i = 0; i < settings.group_count; ++i)
		found.group(settings.groups[i]);
}

void read_interface(const char *key, const char *text, cot_settings &settings, findings &found)
{
	settings.group_interface = htonl(INADDR_ANY);
	if (text && !ipv4_address(zelq::trim(text), settings.group_interface))
		found.mistake(key, text, "the IPv4 address of a local interface");
}

// "auto" (the default) decodes TAK protocol v1 datagrams besides XML; "xml"
// refuses them as XML would.
void read_tak_protocol(const char *key, const char *text, cot_settings &settings, findings &found)
{
	settings.decode_tak = 1;
	if (!text || strcasecmp(text, "auto") == 0)
		return;
	if (strcasecmp(text, "xml") == 0)
		settings.decode_tak = 0;
	else
		found.mistake(key, text, "auto to read TAK protocol v1 datagrams and XML, or xml for XML alone");
}

struct setting_key {
	const char *name;
	reader read; // null: read elsewhere
};

// In the order a start judges them: the first mistake is the one it names.
constexpr setting_key kKeys[] = {
	{kUdpListenPort, read_udp_port},
	{"MAX_TRACKS", read_max_tracks},
	{"UDP_MAX_DATAGRAM", read_max_datagram},
	{"UDP_MULTICAST_GROUP", read_groups},
	{"UDP_MULTICAST_INTERFACE", read_interface},
	{"TAK_PROTOCOL", read_tak_protocol},
	// Read by each event, so a change of the text is seen (cot_event.cpp).
	{"ASSOCIATED_DEVICES", nullptr},
};

}  // namespace

uint16_t cot_port_from_text(const char *text)
{
	return static_cast<uint16_t>(static_cast<unsigned long>(strtol(text, nullptr, 10)) & 0xffffu);
}

const char *cot_settings_udp_port_text(const struct zelq_category *config)
{
	return zelq_variable_find(config, kUdpListenPort);
}

int cot_settings_read(const struct zelq_category *config, struct cot_settings *settings,
	struct zelq_check_report *report)
{
	*settings = cot_settings{};
	findings found(report);
	for (const setting_key &key : kKeys)
		if (key.read)
			key.read(key.name, zelq_variable_find(config, key.name), *settings, found);
	return found.failed() ? -1 : 0;
}
