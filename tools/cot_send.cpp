// cot-send: sends Cursor-on-Target events to a UDP port, one datagram each.
//
//   one event from flags:  cot-send --uid T1 --type a-h-G --lat 48.85 --lon 2.29
//   events from a file:    cot-send --file events.xml   (or --file - for stdin)
//   a bounded load:        cot-send --count 100000 --rate 20000 --uids 500
//   TAK protocol v1:       cot-send --proto --uid T1   (or with --file)
//   to a multicast group:  cot-send --group 239.2.3.1 --port 6969 --ttl 1
//
// In a file, events are separated by blank lines; each event's lines are
// sent as they stand (joined by newlines) in one datagram. With --proto each
// event is sent instead as a TAK protocol v1 mesh datagram (0xbf 0x01 0xbf
// and a protobuf TakMessage) carrying the same fields.
#include <arpa/inet.h>
#include <getopt.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tak.pb-c.h"
#include "zelq_common/error_text.h"
#include "zelq_common/trim.h"
#include "zelq_common/unique_fd.h"

namespace {

// The largest payload of one IPv4 UDP datagram.
constexpr size_t kMaxDatagram = 65507;

struct Options {
	std::string host = "127.0.0.1";
	int port = 8087;
	std::string uid = "cot-send";
	std::string type = "a-h-G";
	double lat = 0.0;
	double lon = 0.0;
	double hae = 0.0;
	std::string how = "m-g";
	long stale_s = 60;
	std::string file;
	long count = -1;  // -1: one per event given
	double rate = 0;  // per second; 0: as fast as possible
	long uids = 1;
	bool proto = false;
	std::string group;      // multicast destination instead of --host
	long ttl = 1;
	std::string interface;  // local address multicast leaves from
	bool ttl_given = false;
};

void usage(FILE *out)
{
	std::fprintf(out,
		"Usage: cot-send [OPTIONS]\n"
		"Sends CoT 2.0 events over UDP (IPv4), one event per datagram.\n"
		"\n"
		"  --host ADDR     destination (default 127.0.0.1)\n"
		"  --port N        destination port (default 8087)\n"
		"  --proto         send TAK protocol v1 mesh datagrams (protobuf) instead of\n"
		"                  XML, with the same fields\n"
		"Multicast:\n"
		"  --group ADDR    send to this IPv4 multicast group instead of --host\n"
		"                  (a TAK network's SA group: 239.2.3.1, port 6969)\n"
		"  --ttl N         hops a group datagram may take, 0-255 (default 1)\n"
		"  --interface ADDR  local IPv4 address of the interface to send from\n"
		"                  (default: as the routing table says)\n"
		"One event from flags:\n"
		"  --uid TEXT      the event's uid (default cot-send)\n"
		"  --type TEXT     CoT type (default a-h-G; a-f-... is friendly)\n"
		"  --lat DEG       latitude, -90 to 90 (default 0)\n"
		"  --lon DEG       longitude, -180 to 180 (default 0)\n"
		"  --hae M         height above ellipsoid (default 0)\n"
		"  --how TEXT      how the position was made (default m-g)\n"
		"  --stale S       seconds until the event is stale (default 60)\n"
		"Events from a file:\n"
		"  --file PATH     send the events in PATH ('-' reads standard input);\n"
		"                  events are separated by blank lines, each sent as is\n"
		"                  (at most 65507 bytes an event; with --proto each is\n"
		"                  read as XML and its fields sent as protobuf)\n"
		"Load:\n"
		"  --count N       send N datagrams (cycling through the events or uids)\n"
		"  --rate R        datagrams per second (default 0: as fast as possible)\n"
		"  --uids K        cycle through K uids: UID-0 ... UID-(K-1) (default 1: UID)\n"
		"  --help          this text\n"
		"\n"
		"At the end prints the count sent, the elapsed time and the rate reached.\n"
		"Exit status: 0 when every datagram was sent, 1 on a send error, 2 on bad\n"
		"arguments.\n");
}

bool parse_long(const char *text, long min, long max, long &out)
{
	char *end = nullptr;
	errno = 0;
	long v = std::strtol(text, &end, 10);
	if (!*text || *end || errno || v < min || v > max)
		return false;
	out = v;
	return true;
}

bool parse_double(const char *text, double min, double max, double &out)
{
	char *end = nullptr;
	errno = 0;
	double v = std::strtod(text, &end);
	if (!*text || *end || errno || !std::isfinite(v) || v < min || v > max)
		return false;
	out = v;
	return true;
}

std::string xml_escaped(const std::string &text)
{
	std::string out;
	out.reserve(text.size());
	for (char c : text) {
		switch (c) {
		case '&': out += "&amp;"; break;
		case '<': out += "&lt;"; break;
		case '>': out += "&gt;"; break;
		case '"': out += "&quot;"; break;
		case '\'': out += "&apos;"; break;
		default: out += c;
		}
	}
	return out;
}

std::string iso_time(std::chrono::system_clock::time_point t)
{
	auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
	time_t seconds = static_cast<time_t>(ms / 1000);
	struct tm tm{};
	gmtime_r(&seconds, &tm);
	char text[96];
	std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
		tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
	return text;
}

// What a TAK protocol v1 datagram carries of one event.
struct TakFields {
	std::string uid, type, how, access, qos, opex;
	uint64_t time_ms = 0, start_ms = 0, stale_ms = 0;
	double lat = 0, lon = 0, hae = 0, ce = 9999999.0, le = 9999999.0;
	std::string detail;  // the children of <detail> as XML text
};

char *text_of(const std::string &text)
{
	return const_cast<char *>(text.c_str());
}

// The three-byte mesh header and the packed TakMessage.
std::string tak_datagram(const TakFields &f)
{
	Zelq__Tak__Detail detail = ZELQ__TAK__DETAIL__INIT;
	Zelq__Tak__CotEvent event = ZELQ__TAK__COT_EVENT__INIT;
	event.type = text_of(f.type);
	event.access = text_of(f.access);
	event.qos = text_of(f.qos);
	event.opex = text_of(f.opex);
	event.uid = text_of(f.uid);
	event.sendtime = f.time_ms;
	event.starttime = f.start_ms;
	event.staletime = f.stale_ms;
	event.how = text_of(f.how);
	event.lat = f.lat;
	event.lon = f.lon;
	event.hae = f.hae;
	event.ce = f.ce;
	event.le = f.le;
	if (!f.detail.empty()) {
		detail.xmldetail = text_of(f.detail);
		event.detail = &detail;
	}
	Zelq__Tak__TakMessage message = ZELQ__TAK__TAK_MESSAGE__INIT;
	message.cotevent = &event;
	static const char kHeader[] = {'\xbf', '\x01', '\xbf'};
	std::string out(sizeof(kHeader) + zelq__tak__tak_message__get_packed_size(&message), '\0');
	std::memcpy(out.data(), kHeader, sizeof(kHeader));
	zelq__tak__tak_message__pack(&message, reinterpret_cast<uint8_t *>(out.data() + sizeof(kHeader)));
	return out;
}

// Milliseconds since 1970 of an xsd:dateTime in UTC such as
// 2024-05-01T12:00:00.000Z; false for anything else.
bool parse_iso_ms(const char *text, uint64_t &ms)
{
	struct tm tm{};
	int consumed = 0;
	if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
		    &tm.tm_min, &tm.tm_sec, &consumed) != 6)
		return false;
	const char *rest = text + consumed;
	long fraction = 0;
	if (*rest == '.') {
		long scale = 100;
		for (++rest; *rest >= '0' && *rest <= '9'; ++rest, scale /= 10)
			fraction += (*rest - '0') * scale;
	}
	if (std::strcmp(rest, "Z") != 0)
		return false;
	tm.tm_year -= 1900;
	tm.tm_mon -= 1;
	const time_t seconds = timegm(&tm);
	if (seconds < 0)
		return false;
	ms = static_cast<uint64_t>(seconds) * 1000 + static_cast<uint64_t>(fraction);
	return true;
}

struct XmlDocFree {
	void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};

std::string attribute(xmlNode *node, const char *name)
{
	xmlChar *value = xmlGetProp(node, reinterpret_cast<const xmlChar *>(name));
	std::string text = value ? reinterpret_cast<const char *>(value) : "";
	xmlFree(value);
	return text;
}

bool number_attribute(xmlNode *node, const char *name, double &out)
{
	const std::string text = attribute(node, name);
	return text.empty() || parse_double(text.c_str(), -1e308, 1e308, out);
}

bool time_attribute(xmlNode *node, const char *name, uint64_t &out)
{
	const std::string text = attribute(node, name);
	return text.empty() || parse_iso_ms(text.c_str(), out);
}

// The children of `detail` as they stand in the event's text.
std::string inner_xml(xmlDoc *doc, xmlNode *detail)
{
	std::string text;
	xmlBuffer *buffer = xmlBufferCreate();
	if (!buffer)
		return text;
	for (xmlNode *child = detail->children; child; child = child->next)
		xmlNodeDump(buffer, doc, child, 0, 0);
	text.assign(reinterpret_cast<const char *>(xmlBufferContent(buffer)), static_cast<size_t>(xmlBufferLength(buffer)));
	xmlBufferFree(buffer);
	return text;
}

// The fields of a CoT XML event; false, with the reason, when the text is
// no event cot-send can carry as protobuf.
bool tak_fields_from_xml(const std::string &xml, TakFields &f, std::string &why)
{
	std::unique_ptr<xmlDoc, XmlDocFree> doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
		XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
	xmlNode *event = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
	if (!event || std::strcmp(reinterpret_cast<const char *>(event->name), "event") != 0) {
		why = "not an XML <event>";
		return false;
	}
	f.uid = attribute(event, "uid");
	f.type = attribute(event, "type");
	f.how = attribute(event, "how");
	f.access = attribute(event, "access");
	f.qos = attribute(event, "qos");
	f.opex = attribute(event, "opex");
	if (!time_attribute(event, "time", f.time_ms) || !time_attribute(event, "start", f.start_ms) ||
		!time_attribute(event, "stale", f.stale_ms)) {
		why = "a time that is not yyyy-mm-ddThh:mm:ss[.sss]Z";
		return false;
	}
	for (xmlNode *child = event->children; child; child = child->next) {
		if (child->type != XML_ELEMENT_NODE)
			continue;
		const char *name = reinterpret_cast<const char *>(child->name);
		if (std::strcmp(name, "point") == 0) {
			if (!number_attribute(child, "lat", f.lat) || !number_attribute(child, "lon", f.lon) ||
				!number_attribute(child, "hae", f.hae) || !number_attribute(child, "ce", f.ce) ||
				!number_attribute(child, "le", f.le)) {
				why = "a point attribute that is not a number";
				return false;
			}
		} else if (std::strcmp(name, "detail") == 0) {
			f.detail = inner_xml(doc.get(), child);
		}
	}
	return true;
}

// Builds events from the flags; the times are made once per millisecond.
class EventMaker {
public:
	explicit EventMaker(const Options &o) : o_(o)
	{
		char point[160];
		std::snprintf(point, sizeof point,
			"><point lat=\"%.7f\" lon=\"%.7f\" hae=\"%.1f\" ce=\"9999999.0\" le=\"9999999.0\"/><detail/></event>", o.lat,
			o.lon, o.hae);
		tail_ = std::string("\" how=\"") + xml_escaped(o.how) + "\"" + point;
		tak_.type = o.type;
		tak_.how = o.how;
		tak_.lat = o.lat;
		tak_.lon = o.lon;
		tak_.hae = o.hae;
	}

	std::string make(long index)
	{
		refresh_times();
		return o_.proto ? make_tak(index) : make_xml(index);
	}

private:
	std::string uid_of(long index) const
	{
		return o_.uids > 1 ? o_.uid + "-" + std::to_string(index % o_.uids) : o_.uid;
	}

	std::string make_xml(long index) const
	{
		return "<event version=\"2.0\" uid=\"" + xml_escaped(uid_of(index)) + "\" type=\"" + xml_escaped(o_.type) +
			times_ + tail_;
	}

	std::string make_tak(long index)
	{
		tak_.uid = uid_of(index);
		return tak_datagram(tak_);
	}

	void refresh_times()
	{
		auto now = std::chrono::system_clock::now();
		auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
		if (ms == last_ms_)
			return;
		last_ms_ = ms;
		tak_.time_ms = tak_.start_ms = static_cast<uint64_t>(ms);
		tak_.stale_ms = static_cast<uint64_t>(ms) + static_cast<uint64_t>(o_.stale_s) * 1000;
		std::string t = iso_time(now);
		times_ = "\" time=\"" + t + "\" start=\"" + t + "\" stale=\"" +
			iso_time(now + std::chrono::seconds(o_.stale_s));
	}

	const Options &o_;
	std::string tail_;
	std::string times_;
	TakFields tak_;
	long long last_ms_ = -1;
};

bool read_events(const std::string &path, std::vector<std::string> &events)
{
	std::ifstream file;
	std::istream *in = &std::cin;
	if (path != "-") {
		file.open(path);
		if (!file) {
			std::fprintf(stderr, "cot-send: cannot read '%s': %s\n", path.c_str(), zelq::error_text(errno).c_str());
			return false;
		}
		in = &file;
	}
	std::string line, current;
	auto finish = [&] {
		if (!current.empty())
			events.push_back(current);
		current.clear();
	};
	while (std::getline(*in, line)) {
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		if (zelq::trim(line).empty()) {
			finish();
			continue;
		}
		if (!current.empty())
			current += '\n';
		current += line;
	}
	finish();
	if (events.empty()) {
		std::fprintf(stderr, "cot-send: no event in '%s'\n", path.c_str());
		return false;
	}
	return true;
}

// The events of a file as the datagrams to send: each text as it stands,
// or with --proto its fields as a TAK protocol datagram.
bool file_datagrams(const Options &o, std::vector<std::string> &datagrams)
{
	std::vector<std::string> events;
	if (!read_events(o.file, events))
		return false;
	for (size_t i = 0; i < events.size(); ++i) {
		std::string datagram = events[i];
		if (o.proto) {
			TakFields fields;
			std::string why;
			if (!tak_fields_from_xml(events[i], fields, why)) {
				std::fprintf(stderr, "cot-send: event %zu of '%s' cannot be sent with --proto: %s\n", i + 1,
					o.file.c_str(), why.c_str());
				return false;
			}
			datagram = tak_datagram(fields);
		}
		if (datagram.size() > kMaxDatagram) {
			std::fprintf(stderr, "cot-send: event %zu of '%s' takes %zu bytes; a UDP datagram holds at most %zu\n",
				i + 1, o.file.c_str(), datagram.size(), kMaxDatagram);
			return false;
		}
		datagrams.push_back(std::move(datagram));
	}
	return true;
}

bool parse_ipv4(const std::string &text, in_addr &out)
{
	return inet_pton(AF_INET, text.c_str(), &out) == 1;
}

// Points `fd` at the group: its hop limit and, when given, the interface
// it leaves from. Sent datagrams loop back to this host's own members.
bool set_multicast(const Options &o, int fd)
{
	const auto ttl = static_cast<unsigned char>(o.ttl);
	if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
		std::fprintf(stderr, "cot-send: cannot set the multicast TTL %ld: %s\n", o.ttl,
			zelq::error_text(errno).c_str());
		return false;
	}
	if (!o.interface.empty()) {
		in_addr local{};
		parse_ipv4(o.interface, local);
		if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) != 0) {
			std::fprintf(stderr, "cot-send: cannot send from interface %s: %s\n", o.interface.c_str(),
				zelq::error_text(errno).c_str());
			return false;
		}
	}
	return true;
}

bool resolve(const Options &o, sockaddr_in &to)
{
	if (!o.group.empty()) {
		to.sin_family = AF_INET;
		parse_ipv4(o.group, to.sin_addr);
		to.sin_port = htons(static_cast<uint16_t>(o.port));
		return true;
	}

	addrinfo hints{};
	hints.ai_family = AF_INET;
	hints.ai_socktype = SOCK_DGRAM;
	addrinfo *found = nullptr;
	int rc = getaddrinfo(o.host.c_str(), nullptr, &hints, &found);
	if (rc != 0 || !found) {
		std::fprintf(stderr, "cot-send: cannot resolve '%s': %s\n", o.host.c_str(), gai_strerror(rc));
		return false;
	}
	std::memcpy(&to, found->ai_addr, sizeof to);
	to.sin_port = htons(static_cast<uint16_t>(o.port));
	freeaddrinfo(found);
	return true;
}

int parse_options(int argc, char **argv, Options &o)
{
	enum { HOST = 1, PORT, UID, TYPE, LAT, LON, HAE, HOW, STALE, FILE_, COUNT, RATE, UIDS, HELP, PROTO, GROUP, TTL,
		INTERFACE };
	static const option long_options[] = {
		{"host", required_argument, nullptr, HOST}, {"port", required_argument, nullptr, PORT},
		{"uid", required_argument, nullptr, UID}, {"type", required_argument, nullptr, TYPE},
		{"lat", required_argument, nullptr, LAT}, {"lon", required_argument, nullptr, LON},
		{"hae", required_argument, nullptr, HAE}, {"how", required_argument, nullptr, HOW},
		{"stale", required_argument, nullptr, STALE}, {"file", required_argument, nullptr, FILE_},
		{"count", required_argument, nullptr, COUNT}, {"rate", required_argument, nullptr, RATE},
		{"uids", required_argument, nullptr, UIDS}, {"help", no_argument, nullptr, HELP},
		{"proto", no_argument, nullptr, PROTO}, {"group", required_argument, nullptr, GROUP},
		{"ttl", required_argument, nullptr, TTL}, {"interface", required_argument, nullptr, INTERFACE},
		{nullptr, 0, nullptr, 0},
	};
	int opt;
	long port = o.port;
	// NOLINTNEXTLINE(concurrency-mt-unsafe): the options are read before any thread starts.
	while ((opt = getopt_long(argc, argv, "h", long_options, nullptr)) != -1) {
		bool ok = true;
		switch (opt) {
		case HOST: o.host = optarg; break;
		case PORT: ok = parse_long(optarg, 1, 65535, port); break;
		case UID: o.uid = optarg; break;
		case TYPE: o.type = optarg; break;
		case LAT: ok = parse_double(optarg, -90, 90, o.lat); break;
		case LON: ok = parse_double(optarg, -180, 180, o.lon); break;
		case HAE: ok = parse_double(optarg, -1e7, 1e7, o.hae); break;
		case HOW: o.how = optarg; break;
		case STALE: ok = parse_long(optarg, 0, 10L * 365 * 86400, o.stale_s); break;
		case FILE_: o.file = optarg; break;
		case COUNT: ok = parse_long(optarg, 1, 1000000000L, o.count); break;
		case RATE: ok = parse_double(optarg, 0, 1e9, o.rate); break;
		case UIDS: ok = parse_long(optarg, 1, 100000000L, o.uids); break;
		case PROTO: o.proto = true; break;
		case GROUP: {
			in_addr group{};
			ok = parse_ipv4(optarg, group) && IN_MULTICAST(ntohl(group.s_addr));
			o.group = optarg;
			break;
		}
		case TTL:
			ok = parse_long(optarg, 0, 255, o.ttl);
			o.ttl_given = true;
			break;
		case INTERFACE: {
			in_addr local{};
			ok = parse_ipv4(optarg, local);
			o.interface = optarg;
			break;
		}
		case HELP:
		case 'h': usage(stdout); return 0;
		default: usage(stderr); return 2;
		}
		if (!ok) {
			std::fprintf(stderr, "cot-send: bad value '%s' for --%s (see --help)\n", optarg,
				long_options[opt - 1].name);
			return 2;
		}
	}
	if (optind < argc) {
		std::fprintf(stderr, "cot-send: unexpected argument '%s' (see --help)\n", argv[optind]);
		return 2;
	}
	if (o.group.empty() && (o.ttl_given || !o.interface.empty())) {
		std::fprintf(stderr, "cot-send: --ttl and --interface go with --group (see --help)\n");
		return 2;
	}
	o.port = static_cast<int>(port);
	return -1;
}

}  // namespace

int main(int argc, char **argv)
{
	Options o;
	int early = parse_options(argc, argv, o);
	if (early >= 0)
		return early;

	std::vector<std::string> file_events;
	if (!o.file.empty() && !file_datagrams(o, file_events))
		return 2;
	long count = o.count > 0 ? o.count : (file_events.empty() ? 1 : static_cast<long>(file_events.size()));

	sockaddr_in to{};
	if (!resolve(o, to))
		return 2;
	const zelq::UniqueFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	const int fd = sender.get();
	if (fd < 0) {
		std::fprintf(stderr, "cot-send: cannot open a UDP socket: %s\n", zelq::error_text(errno).c_str());
		return 1;
	}
	if (!o.group.empty() && !set_multicast(o, fd))
		return 1;

	EventMaker maker(o);
	using Clock = std::chrono::steady_clock;
	const auto start = Clock::now();
	long sent = 0;
	int status = 0;
	for (long i = 0; i < count; ++i) {
		if (o.rate > 0) {
			auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(static_cast<double>(i) / o.rate));
			std::this_thread::sleep_until(due);
		}
		std::string event = file_events.empty() ? maker.make(i) : file_events[static_cast<size_t>(i) % file_events.size()];
		ssize_t n = ::sendto(fd, event.data(), event.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
		if (n < 0 && errno == EINTR) {
			--i;
			continue;
		}
		if (n != static_cast<ssize_t>(event.size())) {
			std::fprintf(stderr, "cot-send: sending datagram %ld to %s:%d failed: %s\n", i + 1,
				o.group.empty() ? o.host.c_str() : o.group.c_str(), o.port,
				n < 0 ? zelq::error_text(errno).c_str() : "short write");
			status = 1;
			break;
		}
		++sent;
	}
	double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
	std::printf("sent %ld event%s in %.3f s (%.0f/s)\n", sent, sent == 1 ? "" : "s", elapsed,
		elapsed > 0 ? static_cast<double>(sent) / elapsed : 0.0);
	return status;
}
