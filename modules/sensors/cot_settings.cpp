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
#include <string>
#include <string_view>
#include <sys/socket.h>

#include "cot_stream.h"
#include "cot_tls.h"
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

	// A key the start needs and does not find, said with why it is needed
	// (a line the spec's UDP_LISTEN_PORT line is not).
	void needed(const char *key, const char *expected)
	{
		if (report_)
			zelq_check_report_mistake(report_, key, nullptr, "%s", expected);
		else if (mistakes_ == 0)
			COT_LOG(ZELQ_LOG_ERROR, kFnInit, "No '%s' attribute: %s\n", key, expected);
		++mistakes_;
	}

	// What the start takes but that does nothing as given.
	void warning(const char *key, const char *value, const char *why)
	{
		if (report_)
			zelq_check_report_warning(report_, key, value, "%s", why);
		else
			COT_LOG(ZELQ_LOG_WARNING, kFnInit, "'%s' = '%s': %s\n", key, value, why);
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

void read_udp_port(const char *key, const char *text, cot_settings &settings, findings &found)
{
	// A sensor of streams alone needs no UDP port.
	if (!text) {
		if (!settings.has_stream_key)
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

// A stream port, unlike the UDP port, is taken only as it is written.
bool stream_port(const char *text, int32_t &port)
{
	size_t value = 0;
	if (!whole_number(text, value) || value < 1 || value > 65535)
		return false;
	port = static_cast<int32_t>(value);
	return true;
}

void read_tcp_port(const char *key, const char *text, cot_settings &settings, findings &found)
{
	settings.tcp_port = -1;
	if (!text)
		return;
	if (stream_port(text, settings.tcp_port))
		found.listen(key, ZELQ_LISTEN_TCP, static_cast<unsigned>(settings.tcp_port));
	else
		found.mistake(key, text, "the TCP port the sensor takes streams on, 1 to 65535");
}

void read_tls_port(const char *key, const char *text, cot_settings &settings, findings &found)
{
	settings.tls_port = -1;
	if (!text)
		return;
	if (stream_port(text, settings.tls_port))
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
	std::string error;
	if (!cot::tls::make_server_context(
		    {settings.tls_certificate, settings.tls_key, settings.tls_client_ca}, error))
		found.mistake(kTlsListenPort, zelq_variable_find(config, kTlsListenPort),
			("a TLS listener of these files: " + error).c_str());
}

bool has_stream_key(const zelq_category *config)
{
	return zelq_variable_find(config, "TCP_LISTEN_PORT") || zelq_variable_find(config, kTlsListenPort) ||
		zelq_variable_find(config, "TAK_SERVER");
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
	{"TCP_LISTEN_PORT", read_tcp_port},
	{kTlsListenPort, read_tls_port},
	{"TLS_CERTIFICATE", read_tls_certificate},
	{"TLS_KEY", read_tls_key},
	{"TLS_CLIENT_CA", read_tls_client_ca},
	{"STREAM_MAX_EVENT", read_stream_max_event},
	{"TCP_MAX_CONNECTIONS", read_max_connections},
	{"ALLOW_FROM", read_allow_from},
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
	settings->has_stream_key = has_stream_key(config) ? 1 : 0;
	settings->max_per_address = COT_MAX_PER_ADDRESS;
	settings->max_held = COT_MAX_HELD;
	settings->handshake_ms = COT_HANDSHAKE_MS;
	settings->idle_ms = COT_IDLE_MS;
	findings found(report);
	for (const setting_key &key : kKeys)
		if (key.read)
			key.read(key.name, zelq_variable_find(config, key.name), *settings, found);
	judge_tls(config, *settings, found);
	return found.failed() ? -1 : 0;
}
