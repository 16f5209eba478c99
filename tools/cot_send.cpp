// cot-send: sends Cursor-on-Target events to a UDP port, one datagram each.
//
//   one event from flags:  cot-send --uid T1 --type a-h-G --lat 48.85 --lon 2.29
//   events from a file:    cot-send --file events.xml   (or --file - for stdin)
//   a bounded load:        cot-send --count 100000 --rate 20000 --uids 500
//
// In a file, events are separated by blank lines; each event's lines are
// sent as they stand (joined by newlines) in one datagram.
#include <arpa/inet.h>
#include <getopt.h>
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

namespace {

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
};

void usage(FILE *out)
{
	std::fprintf(out,
		"Usage: cot-send [OPTIONS]\n"
		"Sends CoT 2.0 events over UDP (IPv4), one event per datagram.\n"
		"\n"
		"  --host ADDR     destination (default 127.0.0.1)\n"
		"  --port N        destination port (default 8087)\n"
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
	}

	std::string make(long index)
	{
		refresh_times();
		std::string uid = o_.uids > 1 ? o_.uid + "-" + std::to_string(index % o_.uids) : o_.uid;
		return "<event version=\"2.0\" uid=\"" + xml_escaped(uid) + "\" type=\"" + xml_escaped(o_.type) + times_ +
			tail_;
	}

private:
	void refresh_times()
	{
		auto now = std::chrono::system_clock::now();
		auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
		if (ms == last_ms_)
			return;
		last_ms_ = ms;
		std::string t = iso_time(now);
		times_ = "\" time=\"" + t + "\" start=\"" + t + "\" stale=\"" +
			iso_time(now + std::chrono::seconds(o_.stale_s));
	}

	const Options &o_;
	std::string tail_;
	std::string times_;
	long long last_ms_ = -1;
};

bool read_events(const std::string &path, std::vector<std::string> &events)
{
	std::ifstream file;
	std::istream *in = &std::cin;
	if (path != "-") {
		file.open(path);
		if (!file) {
			std::fprintf(stderr, "cot-send: cannot read '%s': %s\n", path.c_str(), std::strerror(errno));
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
		if (line.find_first_not_of(" \t") == std::string::npos) {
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

bool resolve(const Options &o, sockaddr_in &to)
{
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
	enum { HOST = 1, PORT, UID, TYPE, LAT, LON, HAE, HOW, STALE, FILE_, COUNT, RATE, UIDS, HELP };
	static const option long_options[] = {
		{"host", required_argument, nullptr, HOST}, {"port", required_argument, nullptr, PORT},
		{"uid", required_argument, nullptr, UID}, {"type", required_argument, nullptr, TYPE},
		{"lat", required_argument, nullptr, LAT}, {"lon", required_argument, nullptr, LON},
		{"hae", required_argument, nullptr, HAE}, {"how", required_argument, nullptr, HOW},
		{"stale", required_argument, nullptr, STALE}, {"file", required_argument, nullptr, FILE_},
		{"count", required_argument, nullptr, COUNT}, {"rate", required_argument, nullptr, RATE},
		{"uids", required_argument, nullptr, UIDS}, {"help", no_argument, nullptr, HELP},
		{nullptr, 0, nullptr, 0},
	};
	int opt;
	long port = o.port;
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
	if (!o.file.empty() && !read_events(o.file, file_events))
		return 2;
	long count = o.count > 0 ? o.count : (file_events.empty() ? 1 : static_cast<long>(file_events.size()));

	sockaddr_in to{};
	if (!resolve(o, to))
		return 2;
	int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		std::fprintf(stderr, "cot-send: cannot open a UDP socket: %s\n", std::strerror(errno));
		return 1;
	}

	EventMaker maker(o);
	using Clock = std::chrono::steady_clock;
	const auto start = Clock::now();
	long sent = 0;
	int status = 0;
	for (long i = 0; i < count; ++i) {
		if (o.rate > 0) {
			auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / o.rate));
			std::this_thread::sleep_until(due);
		}
		std::string event = file_events.empty() ? maker.make(i) : file_events[static_cast<size_t>(i) % file_events.size()];
		ssize_t n = ::sendto(fd, event.data(), event.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
		if (n < 0 && errno == EINTR) {
			--i;
			continue;
		}
		if (n != static_cast<ssize_t>(event.size())) {
			std::fprintf(stderr, "cot-send: sending datagram %ld to %s:%d failed: %s\n", i + 1, o.host.c_str(), o.port,
				n < 0 ? std::strerror(errno) : "short write");
			status = 1;
			break;
		}
		++sent;
	}
	double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
	::close(fd);
	std::printf("sent %ld event%s in %.3f s (%.0f/s)\n", sent, sent == 1 ? "" : "s", elapsed,
		elapsed > 0 ? static_cast<double>(sent) / elapsed : 0.0);
	return status;
}
