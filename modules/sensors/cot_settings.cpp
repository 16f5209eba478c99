// The sensor's keys, read by one reader for the start and the configuration
// check alike, so the two never judge a key differently. Each key is one row
// of kKeys: its name and its reader, which takes the key's text (null when
// the key is absent), sets its setting (the default when absent) and says
// what is wrong with it and what the sensor would listen on. Rules that
// hold for many keys (a port, a missing key, an unknown one, the files of a
// TLS listener) are helpers the rows call, so each is judged one way.
#include "cot_common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unordered_map>

#include "cot_stream.h"
#include "cot_takserver.h"
#include "cot_tls.h"
#include "zelq/json.h"
#include "zelq/text.h"
#include "zelq_common/error_text.h"
#include "zelq_common/nearest.h"
#include "zelq_common/trim.h"

using namespace cot;

namespace {

constexpr const char *kUdpListenPort = "UDP_LISTEN_PORT";
constexpr const char *kGroupsExpected = "IPv4 multicast addresses, 224.0.0.0 to 239.255.255.255, separated by commas";

bool known_key(const char *name);

// Where a reader's findings go: the check's report, or the start's log.
class findings {
public:
	findings(const zelq_category *config, zelq_check_report *report) : config_(config), report_(report) {}

	// What stops the start; `value` null: the key is missing. The start
	// names only the first mistake, as it stops there.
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

	// A key the start needs and does not find: a mistake that names the
	// key of the section that looks meant for it, if one does.
	void missing(const char *key, const char *expected)
	{
		mistake(key, nullptr, with_near_miss(key, expected).c_str());
	}

	// The same for a key the fixed start line does not cover: the start says why
	// it is needed.
	void needed(const char *key, const char *expected)
	{
		const std::string said = with_near_miss(key, expected);
		if (report_)
			zelq_check_report_mistake(report_, key, nullptr, "%s", said.c_str());
		else if (mistakes_ == 0)
			COT_LOG(ZELQ_LOG_ERROR, kFnInit, "No '%s' attribute: %s\n", key, expected);
		++mistakes_;
	}

	// What the start takes, but not as written: a mistake to the check; the
	// start warns and goes on.
	void bent(const char *key, const char *value, const char *how)
	{
		if (report_) {
			zelq_check_report_mistake(report_, key, value, "%s", how);
			++mistakes_;
		} else {
			doubtful(key, value, how);
		}
	}

	// What the start takes as written, but may not be meant: a warning to
	// both.
	void warning(const char *key, const char *value, const char *why)
	{
		if (report_)
			zelq_check_report_warning(report_, key, value, "%s", why);
		else
			doubtful(key, value, why);
	}

	// A key no one reads, bent as above.
	void unknown(const char *key, const char *meant)
	{
		if (report_) {
			zelq_check_report_unknown_key(report_, key, meant);
			++mistakes_;
		} else if (meant) {
			COT_LOG(ZELQ_LOG_WARNING, kFnInit, "%sUnknown key '%s' ignored (did you mean '%s'?)\n",
				where(key).c_str(), key, meant);
		} else {
			COT_LOG(ZELQ_LOG_WARNING, kFnInit, "%sUnknown key '%s' ignored\n", where(key).c_str(), key);
		}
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

	// The text of another key, for a rule that judges keys together.
	const char *text_of(const char *key) const { return zelq_variable_find(config_, key); }
	const zelq_category *config() const { return config_; }
	bool failed() const { return mistakes_ > 0; }

private:
	void doubtful(const char *key, const char *value, const char *why)
	{
		COT_LOG(ZELQ_LOG_WARNING, kFnInit, "%sDoubtful '%s' value: '%s' (%s)\n", where(key).c_str(), key,
			value ? value : "", why);
	}

	// "zelq.conf:9: sensor [cot1]: ", so a start's warning points where the
	// check's would: the key's first variable (the one the reader took), or
	// the section when the key is missing; no position for a section built
	// in code.
	std::string where(const char *key) const
	{
		const char *file = zelq_category_file(config_);
		int line = zelq_category_lineno(config_);
		if (const zelq_variable *v = zelq_variable_get(config_, key); v && v->file && *v->file) {
			file = v->file;
			line = v->lineno;
		}
		std::string at = file && *file ? std::string(file) + ":" + std::to_string(line) + ": " : "";
		const char *name = zelq_category_name(config_);
		return at + "sensor [" + (name ? name : "") + "]: ";
	}

	// Why `key` is needed, and which key of the section looks meant for it.
	std::string with_near_miss(const char *key, const char *expected) const
	{
		const zelq_variable *meant = near_miss(key);
		if (!meant)
			return expected;
		std::string said = expected;
		said += "; '";
		said += meant->name;
		said += "' on line " + std::to_string(meant->lineno) + " looks meant for it";
		return said;
	}

	// The first unknown key of the section near `key`.
	const zelq_variable *near_miss(const char *key) const
	{
		const char *wanted[] = {key};
		for (const zelq_variable *v = zelq_category_first(config_); v; v = v->next)
			if (v->name && !known_key(v->name) && zelq::nearest_name(v->name, wanted))
				return v;
		return nullptr;
	}

	const zelq_category *config_;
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

// A port as written: a plain decimal number from 1 to 65535. The one test
// of every port key: the stream ports are taken only so, the UDP port as
// the port rule reads it.
bool plain_port(const char *text, int32_t &port)
{
	size_t value = 0;
	if (!whole_number(text, value) || value < 1 || value > 65535)
		return false;
	port = static_cast<int32_t>(value);
	return true;
}

// The one rule of the UDP port key: the start binds the port the port rule
// reads (base 10, the low 16 bits kept), whatever the text, and a text that
// is no plain port is bent.
void read_port(const char *key, const char *text, enum zelq_listen_protocol protocol, findings &found)
{
	const uint16_t port = cot_port_from_text(text);
	int32_t plain = 0;
	if (!plain_port(text, plain)) {
		char how[128];
		std::snprintf(how, sizeof how, "not a port from 1 to 65535, read as port %u by the port rule%s",
			static_cast<unsigned>(port), port == 0 ? ": one the system picks" : "");
		found.bent(key, text, how);
	}
	found.listen(key, protocol, port);
}

void read_udp_port(const char *key, const char *text, cot_settings &settings, findings &found)
{
	// A sensor of streams alone needs no UDP port.
	if (!text) {
		if (!settings.has_stream_key)
			found.missing(key, "the UDP port the sensor listens on");
		return;
	}
	read_port(key, text, ZELQ_LISTEN_UDP, found);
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

bool local_address(uint32_t address)
{
	struct ifaddrs *all = nullptr;
	if (getifaddrs(&all) != 0)
		return true;  // cannot tell: the join will say
	bool found = false;
	for (const struct ifaddrs *i = all; i && !found; i = i->ifa_next)
		found = i->ifa_addr && i->ifa_addr->sa_family == AF_INET &&
			reinterpret_cast<const struct sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr == address;
	freeifaddrs(all);
	return found;
}

void read_interface(const char *key, const char *text, cot_settings &settings, findings &found)
{
	settings.group_interface = htonl(INADDR_ANY);
	if (!text)
		return;
	if (!ipv4_address(zelq::trim(text), settings.group_interface))
		found.mistake(key, text, "the IPv4 address of a local interface");
	else if (settings.group_count > 0 && settings.group_interface != htonl(INADDR_ANY) &&
		!local_address(settings.group_interface))
		found.warning(key, text,
			"no interface of this machine has this address now: the groups are not joined until one has");
}

// Read by each event, so a change of the text is seen (cot_event.cpp); an
// entry is stored without the devices of a text that names none.
void judge_devices(const char *key, const char *text, cot_settings &, findings &found)
{
	if (!text)
		return;
	zelq_json *devices = zelq_json_load_string(text, nullptr);
	if (!devices || zelq_json_typeof(devices) != ZELQ_JSON_ARRAY) {
		found.warning(key, text,
			"not a JSON array of device names: events are stored without witnesses or snapshots");
	} else {
		for (size_t i = 0; i < zelq_json_array_size(devices); ++i) {
			if (!zelq_json_string_get(zelq_json_array_get(devices, i))) {
				found.warning(key, text, "not a JSON array of texts: an element that is no text names no device");
				break;
			}
		}
	}
	zelq_json_unref(devices);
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

void read_tcp_port(const char *key, const char *text, cot_settings &settings, findings &found)
{
	settings.tcp_port = -1;
	if (!text)
		return;
	if (plain_port(text, settings.tcp_port))
		found.listen(key, ZELQ_LISTEN_TCP, static_cast<unsigned>(settings.tcp_port));
	else
		found.mistake(key, text, "the TCP port the sensor takes streams on, 1 to 65535");
}

void read_tls_port(const char *key, const char *text, cot_settings &settings, findings &found)
{
	settings.tls_port = -1;
	if (!text)
		return;
	if (plain_port(text, settings.tls_port))
		found.listen(key, ZELQ_LISTEN_TLS, static_cast<unsigned>(settings.tls_port));
	else
		found.mistake(key, text, "the TCP port the sensor takes TLS streams on, 1 to 65535");
}

void read_tls_certificate(const char *, const char *text, cot_settings &settings, findings &)
{
	settings.tls_certificate = text;
}

void read_tls_key(const char *, const char *text, cot_settings &settings, findings &)
{
	settings.tls_key = text;
}

void read_tls_client_ca(const char *, const char *text, cot_settings &settings, findings &)
{
	settings.tls_client_ca = text;
}

void read_stream_max_event(const char *key, const char *text, cot_settings &settings, findings &found)
{
	settings.stream_max_event = COT_STREAM_DEFAULT_MAX_EVENT;
	if (text && (!whole_number(text, settings.stream_max_event) || settings.stream_max_event < 1 ||
			    settings.stream_max_event > COT_STREAM_MAX_EVENT_LIMIT))
		found.mistake(key, text, "bytes of one stream event, 1 to 16777216");
}

void read_max_connections(const char *key, const char *text, cot_settings &settings, findings &found)
{
	settings.max_connections = COT_DEFAULT_MAX_CONNECTIONS;
	if (text && (!whole_number(text, settings.max_connections) || settings.max_connections < 1 ||
			    settings.max_connections > COT_MAX_CONNECTIONS_LIMIT))
		found.mistake(key, text, "stream connections at once, 1 to 1000000");
}

constexpr const char *kAllowExpected =
	"IPv4 addresses and networks (such as 192.0.2.7, 198.51.100.0/24), separated by commas; leave the key out "
	"to take every source";

// One ALLOW_FROM entry, an address or a network ADDRESS/BITS, into
// `network`; what is wrong with it when it is neither, else empty.
std::string parse_network(std::string_view entry, cot_network &network)
{
	const std::string shown(entry);
	const size_t slash = entry.find('/');
	uint32_t address = 0;
	unsigned bits = 32;
	bool good = ipv4_address(entry.substr(0, slash), address);
	if (good && slash != std::string_view::npos) {
		const std::string_view digits = entry.substr(slash + 1);
		const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
		good = !digits.empty() && error == std::errc() && end == digits.data() + digits.size() && bits <= 32;
	}
	if (!good)
		return "'" + shown + "' is not an IPv4 address or network (such as 192.0.2.7 or 198.51.100.0/24)";
	network.mask = bits == 0 ? 0u : ~0u << (32 - bits);
	network.address = ntohl(address);
	if ((network.address & ~network.mask) != 0) {
		// Likely a typing slip in the address or the length: said, not guessed.
		char net[INET_ADDRSTRLEN] = {};
		struct in_addr in {};
		in.s_addr = htonl(network.address & network.mask);
		inet_ntop(AF_INET, &in, net, sizeof(net));
		return "'" + shown + "' sets bits past its first " + std::to_string(bits) + " (the network is " + net +
			"/" + std::to_string(bits) + ")";
	}
	return {};
}

void read_allow_from(const char *key, const char *text, cot_settings &settings, findings &found)
{
	settings.allow_count = 0;
	if (!text)
		return;
	const char *cursor = text;
	size_t length = 0;
	std::string wrong;
	while (const char *item = zelq_list_next(&cursor, &length)) {
		cot_network network {};
		wrong = parse_network(std::string_view(item, length), network);
		if (!wrong.empty())
			break;
		if (settings.allow_count == COT_MAX_ALLOW_FROM) {
			wrong = "at most 256 addresses and networks";
			break;
		}
		settings.allow_from[settings.allow_count++] = network;
	}
	if (wrong.empty() && settings.allow_count == 0)
		wrong = kAllowExpected;
	if (!wrong.empty()) {
		settings.allow_count = 0;
		found.mistake(key, text, wrong.c_str());
	}
}

void read_tak_server(const char *key, const char *text, cot_settings &settings, findings &found)
{
	settings.tak_server = text;
	cot::takserver::Address address;
	std::string expected;
	if (text && !cot::takserver::parse_address(text, address, expected)) {
		settings.tak_server = nullptr;
		found.mistake(key, text, expected.c_str());
	}
}

void read_tls_server_ca(const char *, const char *text, cot_settings &settings, findings &)
{
	settings.tls_server_ca = text;
}

// A callsign goes out in every event the link sends: one line of text.
bool callsign_text(std::string_view text)
{
	constexpr size_t kMaxCallsign = 64;
	if (text.empty() || text.size() > kMaxCallsign || text != zelq::trim(text))
		return false;
	for (size_t at = 0; at < text.size();) {
		const auto byte = static_cast<unsigned char>(text[at]);
		if (byte < 0x20 || byte == 0x7f)
			return false;
		const size_t length = zelq_utf8_sequence_length(text.data(), text.size(), at);
		if (length == 0)
			return false;
		at += length;
	}
	return true;
}

void read_tak_callsign(const char *key, const char *text, cot_settings &settings, findings &found)
{
	settings.tak_callsign = text;
	if (text && !callsign_text(text)) {
		settings.tak_callsign = nullptr;
		found.mistake(key, text, "1 to 64 bytes of UTF-8 text without control characters or blanks around it");
	}
}

// A decimal number within [min, max], blanks around it allowed.
bool degrees(std::string_view text, double min, double max, double &value)
{
	const std::string_view digits = zelq::trim(text);
	if (digits.empty())
		return false;
	const auto [end, error] =
		std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::fixed);
	return error == std::errc() && end == digits.data() + digits.size() && value >= min && value <= max;
}

void read_tak_position(const char *key, const char *text, cot_settings &settings, findings &found)
{
	settings.tak_latitude = settings.tak_longitude = 0.0;
	if (!text)
		return;
	const std::string_view both(text);
	const size_t comma = both.find(',');
	if (comma == std::string_view::npos || !degrees(both.substr(0, comma), -90.0, 90.0, settings.tak_latitude) ||
		!degrees(both.substr(comma + 1), -180.0, 180.0, settings.tak_longitude)) {
		settings.tak_latitude = settings.tak_longitude = 0.0;
		found.mistake(key, text, "latitude,longitude in decimal degrees, -90 to 90 and -180 to 180");
	}
}

void read_tak_ping(const char *key, const char *text, cot_settings &settings, findings &found)
{
	constexpr size_t kDefaultSeconds = 15, kMaxSeconds = 3600;
	size_t seconds = kDefaultSeconds;
	if (text && (!whole_number(text, seconds) || seconds < 1 || seconds > kMaxSeconds)) {
		seconds = kDefaultSeconds;
		found.mistake(key, text, "seconds between pings to the TAK server, 1 to 3600");
	}
	settings.tak_ping_ms = static_cast<int64_t>(seconds) * 1000;
}

constexpr const char *kTakServer = "TAK_SERVER";
constexpr const char *kTlsServerCa = "TLS_SERVER_CA";
constexpr const char *kTakOnlyKeys[] = {kTlsServerCa, "TAK_CALLSIGN", "TAK_POSITION", "TAK_PING_SECONDS"};

constexpr const char *kRecordTypesExpected =
	"CoT type prefixes, separated by commas, such as a- (reports of other types are not recorded); leave the key "
	"out to record every type";

// Letters, digits and the marks CoT types are written with.
bool type_character(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
		c == '_';
}

// One RECORD_TYPES entry into `prefix`; what is wrong with it, else empty.
std::string parse_type_prefix(std::string_view entry, cot_type_prefix &prefix)
{
	const bool characters = std::all_of(entry.begin(), entry.end(), type_character);
	if (!characters || entry.size() >= sizeof(prefix.text))
		return "'" + std::string(entry) + "' is not a CoT type prefix (letters, digits, '-', '.' and '_', at most " +
			std::to_string(sizeof(prefix.text) - 1) + " of them; no wildcards: a- takes every type starting a-)";
	memcpy(prefix.text, entry.data(), entry.size());
	prefix.text[entry.size()] = '\0';
	prefix.length = entry.size();
	return {};
}

bool prefix_listed(const cot_settings &settings, std::string_view entry)
{
	for (size_t i = 0; i < settings.record_type_count; ++i)
		if (entry == std::string_view(settings.record_types[i].text, settings.record_types[i].length))
			return true;
	return false;
}

void read_record_types(const char *key, const char *text, cot_settings &settings, findings &found)
{
	settings.record_type_count = 0;
	if (!text)
		return;
	const char *cursor = text;
	size_t length = 0;
	std::string wrong;
	bool friendly_only = false;
	while (const char *item = zelq_list_next(&cursor, &length)) {
		const std::string_view entry(item, length);
		cot_type_prefix prefix {};
		wrong = parse_type_prefix(entry, prefix);
		if (!wrong.empty())
			break;
		if (prefix_listed(settings, entry))
			continue;
		if (settings.record_type_count == COT_MAX_RECORD_TYPES) {
			wrong = "at most " + std::to_string(COT_MAX_RECORD_TYPES) + " type prefixes";
			break;
		}
		// A prefix every friendly type starts with ("a-f", "a-f-G") names
		// nothing that is ever recorded.
		friendly_only = friendly_only || entry.substr(0, 3) == "a-f";
		settings.record_types[settings.record_type_count++] = prefix;
	}
	if (wrong.empty() && settings.record_type_count == 0)
		wrong = kRecordTypesExpected;
	if (!wrong.empty()) {
		settings.record_type_count = 0;
		found.mistake(key, text, wrong.c_str());
	} else if (friendly_only) {
		found.warning(key, text, "friendly types (a-f) are never recorded, whatever this key says");
	}
}

struct setting_key {
	const char *name;
	reader read;
};

// In the order a start judges them: the first mistake is the one it names.
constexpr setting_key kKeys[] = {
	{kUdpListenPort, read_udp_port},
	{"MAX_TRACKS", read_max_tracks},
	{"UDP_MAX_DATAGRAM", read_max_datagram},
	{"UDP_MULTICAST_GROUP", read_groups},
	{"UDP_MULTICAST_INTERFACE", read_interface},
	{"TAK_PROTOCOL", read_tak_protocol},
	{"TCP_LISTEN_PORT", read_tcp_port},
	{"TLS_LISTEN_PORT", read_tls_port},
	{"TLS_CERTIFICATE", read_tls_certificate},
	{"TLS_KEY", read_tls_key},
	{"TLS_CLIENT_CA", read_tls_client_ca},
	{"STREAM_MAX_EVENT", read_stream_max_event},
	{"TCP_MAX_CONNECTIONS", read_max_connections},
	{"ALLOW_FROM", read_allow_from},
	{"RECORD_TYPES", read_record_types},
	{kTakServer, read_tak_server},
	{kTlsServerCa, read_tls_server_ca},
	{"TAK_CALLSIGN", read_tak_callsign},
	{"TAK_POSITION", read_tak_position},
	{"TAK_PING_SECONDS", read_tak_ping},
	{"ASSOCIATED_DEVICES", judge_devices},
};

// The host reads these of every sensor's section; they are no mistake here.
constexpr const char *kHostKeys[] = {ZELQ_SENSOR_KEY_INTERFACE, ZELQ_SENSOR_KEY_ID};

bool known_key(const char *name)
{
	for (const setting_key &key : kKeys)
		if (strcmp(key.name, name) == 0)
			return true;
	for (const char *host : kHostKeys)
		if (strcmp(host, name) == 0)
			return true;
	return false;
}

// Every key the section may hold, the module's and the host's.
struct all_keys {
	struct iterator {
		size_t at;
		const char *operator*() const
		{
			constexpr size_t ours = sizeof(kKeys) / sizeof(kKeys[0]);
			return at < ours ? kKeys[at].name : kHostKeys[at - ours];
		}
		iterator &operator++() { ++at; return *this; }
		bool operator!=(const iterator &other) const { return at != other.at; }
	};
	iterator begin() const { return {0}; }
	iterator end() const { return {sizeof(kKeys) / sizeof(kKeys[0]) + sizeof(kHostKeys) / sizeof(kHostKeys[0])}; }
};

const char *nearest_known_key(const char *name)
{
	return zelq::nearest_name(name, all_keys{});
}

// Keys no one reads, and keys given twice (the start reads the first), once
// each, in the order written; each key's first variable is kept as the walk
// meets it, so a section of many keys is judged in linear time.
void judge_other_keys(const zelq_category *config, findings &found)
{
	std::unordered_map<std::string_view, const zelq_variable *> first_of;
	for (const zelq_variable *v = zelq_category_first(config); v; v = v->next) {
		if (!v->name)
			continue;
		const zelq_variable *first = first_of.emplace(v->name, v).first->second;
		if (first != v) {
			if (known_key(v->name)) {
				const std::string how = "given again on line " + std::to_string(v->lineno) + " as '" +
					(v->value ? v->value : "") + "', which the start ignores: it reads the first";
				found.bent(v->name, first->value, how.c_str());
			}
			continue;
		}
		if (!known_key(v->name))
			found.unknown(v->name, nearest_known_key(v->name));
	}
}

// The files a TLS listener's keys name, judged as its start loads them:
// each a file this process can read (the service's user, when the check
// runs as it), the key matching the certificate, the CA holding a
// certificate. The listener's context is made and dropped again; nothing
// is bound. For the TLS rows.
struct tls_keys {
	const char *certificate;
	const char *key;
	const char *ca;
};

bool readable_file(const char *key, const char *path, findings &found)
{
	if (!path) {
		found.missing(key, "a TLS listener needs its certificate, its key and the CA of its clients");
		return false;
	}
	const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	if (fd < 0) {
		const std::string why = "cannot be read: " + zelq::error_text(errno);
		found.mistake(key, path, why.c_str());
		return false;
	}
	struct stat st {};
	const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
	close(fd);
	if (!regular)
		found.mistake(key, path, "not a file");
	return regular;
}

// A context the TLS library refused, shown at the line of the file it
// names (its text says which); false when it names none.
bool refused_file(const tls_keys &keys, const tls::Files &files, const std::string &error, findings &found)
{
	if (error.find("CA file") != std::string::npos)
		found.mistake(keys.ca, files.ca, error.c_str());
	else if (error.rfind("cannot use the key", 0) == 0 || error.rfind("the key", 0) == 0)
		found.mistake(keys.key, files.key, error.c_str());
	else if (error.rfind("cannot use the certificate", 0) == 0)
		found.mistake(keys.certificate, files.certificate, error.c_str());
	else
		return false;
	return true;
}

void judge_tls_listener(const tls_keys &keys, findings &found)
{
	const tls::Files files{found.text_of(keys.certificate), found.text_of(keys.key), found.text_of(keys.ca)};
	bool usable = readable_file(keys.certificate, files.certificate, found);
	usable = readable_file(keys.key, files.key, found) && usable;
	usable = readable_file(keys.ca, files.ca, found) && usable;
	if (!usable)
		return;
	std::string error;
	if (tls::make_server_context(files, error))
		return;
	if (!refused_file(keys, files, error, found))
		found.mistake(keys.certificate, files.certificate, error.c_str());
}

constexpr const char *kTlsListenPort = "TLS_LISTEN_PORT";
constexpr const char *kTlsFiles[] = {"TLS_CERTIFICATE", "TLS_KEY", "TLS_CLIENT_CA"};

// What the TLS keys say together: a listener needs all three files, and
// files that make no context refuse the start here rather than at every
// run of the loop.
void judge_tls(const zelq_category *config, const cot_settings &settings, findings &found)
{
	if (settings.tls_port == -1) {
		if (zelq_variable_find(config, "TAK_SERVER"))
			return;
		for (const char *key : kTlsFiles)
			if (const char *text = zelq_variable_find(config, key))
				found.warning(key, text, "not used without 'TLS_LISTEN_PORT' or 'TAK_SERVER'");
		return;
	}
	if (settings.tls_port == settings.tcp_port)
		found.mistake(kTlsListenPort, zelq_variable_find(config, kTlsListenPort),
			"a port other than 'TCP_LISTEN_PORT'");
	if (!settings.tls_certificate)
		found.needed("TLS_CERTIFICATE", "the certificate (PEM) a TLS listener shows its clients");
	if (!settings.tls_key)
		found.needed("TLS_KEY", "the private key (PEM) of 'TLS_CERTIFICATE'");
	if (!settings.tls_client_ca)
		found.needed("TLS_CLIENT_CA",
			"the CA (PEM) that signs the certificates of the clients a TLS listener takes; "
			"without it the listener would take anyone");
	if (!settings.tls_certificate || !settings.tls_key || !settings.tls_client_ca)
		return;
	judge_tls_listener(tls_keys{kTlsFiles[0], kTlsFiles[1], kTlsFiles[2]}, found);
}

// What the link's keys say together: a tls:// server needs the CA that
// signs its certificate (no unverified server), and files that make no
// client context refuse the start here rather than at every attempt.
void judge_tak_server(const zelq_category *config, const cot_settings &settings, findings &found)
{
	const char *server = zelq_variable_find(config, kTakServer);
	if (!server) {
		for (const char *key : kTakOnlyKeys)
			if (const char *text = zelq_variable_find(config, key))
				found.warning(key, text, "not used without 'TAK_SERVER'");
		return;
	}
	if (settings.tls_port == -1)
		if (const char *text = zelq_variable_find(config, "TLS_CLIENT_CA"))
			found.warning("TLS_CLIENT_CA", text,
				"not used without 'TLS_LISTEN_PORT' (the CA of the TAK server is 'TLS_SERVER_CA')");
	cot::takserver::Address address;
	std::string expected;
	if (!settings.tak_server || !cot::takserver::parse_address(server, address, expected))
		return;
	if (!address.tls) {
		if (settings.tls_server_ca)
			found.warning(kTlsServerCa, settings.tls_server_ca, "not used with a tcp:// 'TAK_SERVER'");
		if (settings.tls_port == -1)
			for (const char *key : {"TLS_CERTIFICATE", "TLS_KEY"})
				if (const char *text = zelq_variable_find(config, key))
					found.warning(key, text, "not used with a tcp:// 'TAK_SERVER' and no 'TLS_LISTEN_PORT'");
		return;
	}
	if (!settings.tls_server_ca) {
		found.needed(kTlsServerCa,
			"the CA (PEM) that signs the TAK server's certificate; without it the server could be anyone");
		return;
	}
	// Each file at its own line, as the listener's; a listener has judged
	// the certificate and key already.
	bool usable = readable_file(kTlsServerCa, settings.tls_server_ca, found);
	if (settings.tls_port == -1)
		for (const char *key : {kTlsFiles[0], kTlsFiles[1]})
			if (const char *path = found.text_of(key))
				usable = readable_file(key, path, found) && usable;
	if (!usable)
		return;
	const tls::Files files{settings.tls_certificate, settings.tls_key, settings.tls_server_ca};
	std::string error;
	if (tls::make_client_context(files, error))
		return;
	// The same certificate and key make the listener's context: what is
	// wrong with them, the listener has said.
	if (settings.tls_port != -1 && error.find("CA file") == std::string::npos)
		return;
	if (!refused_file(tls_keys{kTlsFiles[0], kTlsFiles[1], kTlsServerCa}, files, error, found))
		found.mistake(kTakServer, server, ("a TLS client of these files: " + error).c_str());
}

bool has_stream_key(const zelq_category *config)
{
	return zelq_variable_find(config, "TCP_LISTEN_PORT") || zelq_variable_find(config, kTlsListenPort) ||
		zelq_variable_find(config, "TAK_SERVER");
}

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
	settings->has_stream_key = has_stream_key(config) ? 1 : 0;
	settings->max_per_address = COT_MAX_PER_ADDRESS;
	settings->max_held = COT_MAX_HELD;
	settings->handshake_ms = COT_HANDSHAKE_MS;
	settings->idle_ms = COT_IDLE_MS;
	findings found(config, report);
	for (const setting_key &key : kKeys)
		key.read(key.name, zelq_variable_find(config, key.name), *settings, found);
	judge_tls(config, *settings, found);
	judge_tak_server(config, *settings, found);
	judge_other_keys(config, found);
	return found.failed() ? -1 : 0;
}

const char *cot_settings_key(size_t index)
{
	return index < sizeof(kKeys) / sizeof(kKeys[0]) ? kKeys[index].name : nullptr;
}

int cot_settings_judge_tls_listener(const struct zelq_category *config, const char *certificate_key,
	const char *key_key, const char *ca_key, struct zelq_check_report *report)
{
	findings found(config, report);
	judge_tls_listener(tls_keys{certificate_key, key_key, ca_key}, found);
	return found.failed() ? -1 : 0;
}
