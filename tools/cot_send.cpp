// cot-send: sends Cursor-on-Target events to a UDP port, one datagram each,
// or over TCP or TLS streams.
//
//   one event from flags:  cot-send --uid T1 --type a-h-G --lat 48.85 --lon 2.29
//   events from a file:    cot-send --file events.xml   (or --file - for stdin)
//   a bounded load:        cot-send --count 100000 --rate 20000 --uids 500
//   TAK protocol v1:       cot-send --proto --uid T1   (or with --file)
//   to a multicast group:  cot-send --group 239.2.3.1 --port 6969 --ttl 1
//   over a TCP stream:     cot-send --tcp --port 8087 --connections 4 --count 1000
//   to a TAK server:       cot-send --tls --port 8089 --cert me.crt --key me.key
//                                   --ca server-ca.crt --stream-proto
//
// In a file, events are separated by blank lines; each event's lines are
// sent as they stand (joined by newlines) in one datagram, or one after
// another on a stream. With --proto each event is sent instead as a TAK
// protocol v1 mesh datagram (0xbf 0x01 0xbf and a protobuf TakMessage)
// carrying the same fields, or on a stream in v1 stream framing.
#include <arpa/inet.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "cot_send.h"
#include "zelq_common/error_text.h"
#include "zelq_common/unique_fd.h"

namespace cot_send {

namespace {

// Turns the command line into one Options, makes the events from it and hands both to a sender.
// main runs in a fixed order: parse_options fills and checks Options, Events is built from it and
// loaded, resolve turns the host or group into an address, and then send_datagrams sends from here
// or send_streams takes over. The flag parsers refuse a value out of range rather than clamp it,
// so later code uses the ranges without testing them again. Once sending has begun, print_summary
// reports what went out even when a failure cut the run short.
void usage(FILE *out)
{
	std::fprintf(out,
		"Usage: cot-send [OPTIONS]\n"
		"Sends CoT 2.0 events over UDP (IPv4), one event per datagram, or over TCP or\n"
		"TLS streams, the events back to back.\n"
		"\n"
		"  --host ADDR     destination (default 127.0.0.1)\n"
		"  --port N        destination port (default 8087)\n"
		"  --proto         send TAK protocol v1 (protobuf) instead of XML, with the same\n"
		"                  fields: mesh datagrams over UDP, v1 stream framing from the\n"
		"                  first byte on a stream\n"
		"Multicast:\n"
		"  --group ADDR    send to this IPv4 multicast group instead of --host\n"
		"                  (a TAK network's SA group: 239.2.3.1, port 6969)\n"
		"  --ttl N         hops a group datagram may take, 0-255 (default 1)\n"
		"  --interface ADDR  local IPv4 address of the interface to send from\n"
		"                  (default: as the routing table says)\n"
		"Streams:\n"
		"  --tcp           send over a TCP stream instead of UDP\n"
		"  --tls           send over TLS (1.2 or newer) instead of UDP; needs --ca\n"
		"  --ca PATH       PEM: the CA the listener's certificate must chain to; the\n"
		"                  certificate must also name --host (a name or an address)\n"
		"  --cert PATH     PEM: the client certificate to present (with --key)\n"
		"  --key PATH      PEM: its private key\n"
		"  --stream-proto  negotiate TAK protocol v1 as a TAK server offers it, then\n"
		"                  send v1 stream framing; exits 1 when it is not offered or\n"
		"                  refused\n"
		"  --connections N open N streams at once, sharing --count and --rate\n"
		"                  (default 1)\n"
		"  --wait S        seconds to wait for a connection and its handshake, each\n"
		"                  negotiation answer, a listener taking nothing, and its\n"
		"                  close at the end (default 10)\n"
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
		"                  (at most 65507 bytes an event over UDP, 16 MiB on a\n"
		"                  stream; with --proto each is read as XML and its fields\n"
		"                  sent as protobuf)\n"
		"Load:\n"
		"  --count N       send N events (cycling through the events or uids)\n"
		"  --rate R        events per second (default 0: as fast as possible)\n"
		"  --uids K        cycle through K uids: UID-0 ... UID-(K-1) (default 1: UID)\n"
		"  --help          this text\n"
		"\n"
		"At the end prints the count sent, the elapsed time and the rate reached.\n"
		"Exit status: 0 when every event was sent, 1 on a send, connection, TLS or\n"
		"negotiation error, 2 on bad arguments or files that cannot be used.\n");
}

// Accepts the text only when strtol consumed all of it: "12" passes, "12x" leaves end at the 'x'
// and is refused, and an empty string is caught by its first character. out is written on success
// alone, so the caller's default survives a bad value.
bool parse_long(const char *text, long min, long max, long &out)
{
	char *end = nullptr;
	// strtol reports overflow through errno and does not clear it on success, so an older error
	// left there would refuse a good number.
	errno = 0;
	long v = std::strtol(text, &end, 10);
	if (!*text || *end || errno || v < min || v > max)
		return false;
	out = v;
	return true;
}

// Works as parse_long does. strtod also reads "inf" and "nan", and both range comparisons are
// false for a NaN, so without the isfinite test it would be accepted.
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

bool parse_ipv4(const std::string &text, in_addr &out)
{
	return inet_pton(AF_INET, text.c_str(), &out) == 1;
}

// Points `fd` at the group: its hop limit and, when given, the interface
// it leaves from. Sent datagrams loop back to this host's own members.
bool set_multicast(const Options &o, int fd)
{
	// parse_options keeps ttl within 0-255, so the cast to one byte loses nothing.
	const auto ttl = static_cast<unsigned char>(o.ttl);
	if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
		std::fprintf(stderr, "cot-send: cannot set the multicast TTL %ld: %s\n", o.ttl,
			zelq::error_text(errno).c_str());
		return false;
	}
	if (!o.interface.empty()) {
		in_addr local{};
		// The result can be ignored because parse_options has already accepted this same text.
		parse_ipv4(o.interface, local);
		if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) != 0) {
			std::fprintf(stderr, "cot-send: cannot send from interface %s: %s\n", o.interface.c_str(),
				zelq::error_text(errno).c_str());
			return false;
		}
	}
	return true;
}

// Fills in the one address that both kinds of sender use. A group is already a checked numeric
// address and skips the lookup; a host goes through getaddrinfo, which may block on DNS.
bool resolve(const Options &o, sockaddr_in &to)
{
	if (!o.group.empty()) {
		to.sin_family = AF_INET;
		parse_ipv4(o.group, to.sin_addr);
		to.sin_port = htons(static_cast<uint16_t>(o.port));
		return true;
	}

	addrinfo hints{};
	// Limiting the lookup to IPv4 is what makes the copy into a sockaddr_in below valid.
	hints.ai_family = AF_INET;
	hints.ai_socktype = o.transport == Transport::kUdp ? SOCK_DGRAM : SOCK_STREAM;
	addrinfo *found = nullptr;
	int rc = getaddrinfo(o.host.c_str(), nullptr, &hints, &found);
	if (rc != 0 || !found) {
		std::fprintf(stderr, "cot-send: cannot resolve '%s': %s\n", o.host.c_str(), gai_strerror(rc));
		return false;
	}
	// Takes the first address found and tries no others. The lookup was given no service name, so
	// the port has to be set after the copy, in network byte order.
	std::memcpy(&to, found->ai_addr, sizeof to);
	to.sin_port = htons(static_cast<uint16_t>(o.port));
	freeaddrinfo(found);
	return true;
}

// Flags that only make sense together; false with the line on stderr.
bool options_agree(const Options &o)
{
	// The checks form one chain, so only the first conflict is reported, and later branches may
	// rely on earlier ones having failed.
	const char *problem = nullptr;
	const bool stream = o.transport != Transport::kUdp;
	// The default ttl is 1, so the value alone cannot show whether --ttl was typed; ttl_given
	// records that. --connections has no such flag, so an explicit --connections 1 passes with
	// UDP.
	if (o.group.empty() && (o.ttl_given || !o.interface.empty()))
		problem = "--ttl and --interface go with --group";
	else if (stream && !o.group.empty())
		problem = "--group sends UDP datagrams; it does not go with --tcp or --tls";
	else if (o.transport != Transport::kTls && (!o.cert.empty() || !o.key.empty() || !o.ca.empty()))
		problem = "--cert, --key and --ca go with --tls";
	else if (o.transport == Transport::kTls && o.ca.empty())
		problem = "--tls needs --ca, the CA the listener's certificate must chain to";
	else if (o.cert.empty() != o.key.empty())
		problem = "--cert and --key go together";
	else if (!stream && (o.stream_proto || o.connections != 1))
		problem = "--stream-proto and --connections go with --tcp or --tls";
	if (!problem)
		return true;
	std::fprintf(stderr, "cot-send: %s (see --help)\n", problem);
	return false;
}

// Returns -1 to carry on, or the exit status to stop with: 0 after --help, 2 after a bad argument.
// On a stop, o may be partly filled and must not be used.
int parse_options(int argc, char **argv, Options &o)
{
	// The values start at 1 and follow the order of long_options, because the error message finds
	// a flag's name at index opt - 1: RATE is 12 and "rate" is entry 11. A new option has to take
	// the same place in both lists.
	enum {
		HOST = 1,
		PORT,
		UID,
		TYPE,
		LAT,
		LON,
		HAE,
		HOW,
		STALE,
		FILE_,
		COUNT,
		RATE,
		UIDS,
		HELP,
		PROTO,
		GROUP,
		TTL,
		INTERFACE,
		TCP,
		TLS,
		CERT,
		KEY,
		CA,
		STREAM_PROTO,
		CONNECTIONS,
		WAIT
	};
	static const option long_options[] = {
		{"host", required_argument, nullptr, HOST},
		{"port", required_argument, nullptr, PORT},
		{"uid", required_argument, nullptr, UID},
		{"type", required_argument, nullptr, TYPE},
		{"lat", required_argument, nullptr, LAT},
		{"lon", required_argument, nullptr, LON},
		{"hae", required_argument, nullptr, HAE},
		{"how", required_argument, nullptr, HOW},
		{"stale", required_argument, nullptr, STALE},
		{"file", required_argument, nullptr, FILE_},
		{"count", required_argument, nullptr, COUNT},
		{"rate", required_argument, nullptr, RATE},
		{"uids", required_argument, nullptr, UIDS},
		{"help", no_argument, nullptr, HELP},
		{"proto", no_argument, nullptr, PROTO},
		{"group", required_argument, nullptr, GROUP},
		{"ttl", required_argument, nullptr, TTL},
		{"interface", required_argument, nullptr, INTERFACE},
		{"tcp", no_argument, nullptr, TCP},
		{"tls", no_argument, nullptr, TLS},
		{"cert", required_argument, nullptr, CERT},
		{"key", required_argument, nullptr, KEY},
		{"ca", required_argument, nullptr, CA},
		{"stream-proto", no_argument, nullptr, STREAM_PROTO},
		{"connections", required_argument, nullptr, CONNECTIONS},
		{"wait", required_argument, nullptr, WAIT},
		{nullptr, 0, nullptr, 0},
	};
	int opt;
	// parse_long writes a long while Options holds an int, so the port is parsed here and narrowed
	// at the end; its limit of 65535 makes that exact.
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
		case TCP:
			// --tcp does not replace an earlier --tls, and --tls replaces --tcp, so giving both
			// means TLS in either order.
			if (o.transport == Transport::kUdp)
				o.transport = Transport::kTcp;
			break;
		case TLS:
			o.transport = Transport::kTls;
			break;
		case CERT:
			o.cert = optarg;
			break;
		case KEY:
			o.key = optarg;
			break;
		case CA:
			o.ca = optarg;
			break;
		case STREAM_PROTO:
			o.stream_proto = true;
			break;
		case CONNECTIONS:
			ok = parse_long(optarg, 1, 100000, o.connections);
			break;
		case WAIT:
			ok = parse_double(optarg, 0.1, 3600, o.wait_s);
			break;
		case HELP:
		// The character code of 'h' is 104, well above the enum's last value of 26, so the short
		// option cannot collide with a long one.
		case 'h': usage(stdout); return 0;
		// getopt_long has already printed its own line about an unknown flag or a missing
		// argument.
		default: usage(stderr); return 2;
		}
		// ok turns false only in cases whose option requires an argument, so optarg is not null in
		// this message.
		if (!ok) {
			std::fprintf(stderr, "cot-send: bad value '%s' for --%s (see --help)\n", optarg,
				long_options[opt - 1].name);
			return 2;
		}
	}
	// getopt_long moves plain arguments behind the options, so whatever is left at optind belongs
	// to no flag.
	if (optind < argc) {
		std::fprintf(stderr, "cot-send: unexpected argument '%s' (see --help)\n", argv[optind]);
		return 2;
	}
	// Checked after the whole line is read, so the order of the flags does not matter.
	if (!options_agree(o))
		return 2;
	o.port = static_cast<int>(port);
	return -1;
}

}  // namespace

// Prints sent divided by elapsed_s: 1000 events in 0.5 s show as 2000/s. A run that never started
// passes 0 seconds and gets a rate of 0 instead of a division by zero.
void print_summary(const Options &o, long sent, double elapsed_s)
{
	std::string over;
	if (o.transport != Transport::kUdp)
		over = " over " + std::to_string(o.connections) + (o.transport == Transport::kTls ? " TLS" : " TCP") +
			(o.connections == 1 ? " connection" : " connections");
	std::printf("sent %ld event%s in %.3f s (%.0f/s)%s\n", sent, sent == 1 ? "" : "s", elapsed_s,
		elapsed_s > 0 ? static_cast<double>(sent) / elapsed_s : 0.0, over.c_str());
	std::fflush(stdout);
}

// Sends in index order from one unconnected socket and stops at the first error. The summary is
// printed either way, with the events sent before the failure.
int send_datagrams(const Options &o, Events &events, const sockaddr_in &to)
{
	const zelq::UniqueFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	const int fd = sender.get();
	if (fd < 0) {
		std::fprintf(stderr, "cot-send: cannot open a UDP socket: %s\n", zelq::error_text(errno).c_str());
		return 1;
	}
	if (!o.group.empty() && !set_multicast(o, fd))
		return 1;

	using Clock = std::chrono::steady_clock;
	const long count = events.count();
	const auto start = Clock::now();
	long sent = 0;
	int status = 0;
	for (long i = 0; i < count; ++i) {
		if (o.rate > 0) {
			// Each event is due at a fixed offset from the start, not from the event before, so
			// delays do not add up. At --rate 20000, event 10000 is due 0.5 s in; a sender running
			// late skips the sleep until it has caught up.
			auto due = start +
				std::chrono::duration_cast<Clock::duration>(
					std::chrono::duration<double>(static_cast<double>(i) / o.rate));
			std::this_thread::sleep_until(due);
		}
		const std::string event = events.at(i);
		ssize_t n = ::sendto(fd, event.data(), event.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
		if (n < 0 && errno == EINTR) {
			// A signal interrupted the call before anything was sent. Stepping back cancels the
			// loop's increment, so the same index is built and sent again and none is skipped.
			--i;
			continue;
		}
		// A datagram goes out whole or not at all, so any other count ends the run as an error.
		if (n != static_cast<ssize_t>(event.size())) {
			std::fprintf(stderr, "cot-send: sending datagram %ld to %s:%d failed: %s\n", i + 1,
				o.group.empty() ? o.host.c_str() : o.group.c_str(), o.port,
				n < 0 ? zelq::error_text(errno).c_str() : "short write");
			status = 1;
			break;
		}
		++sent;
	}
	print_summary(o, sent, std::chrono::duration<double>(Clock::now() - start).count());
	return status;
}

}  // namespace cot_send

int main(int argc, char **argv)
{
	using namespace cot_send;
	// Events keeps a reference to this object and copies some fields when it is constructed, so
	// the options must be complete before then and outlive it.
	Options o;
	int early = parse_options(argc, argv, o);
	if (early >= 0)
		return early;

	Events events(o);
	// Loading comes before the lookup and any socket, so an unusable file ends the run with
	// nothing sent.
	if (!events.load())
		return 2;
	sockaddr_in to{};
	if (!resolve(o, to))
		return 2;
	if (o.transport == Transport::kUdp)
		return send_datagrams(o, events, to);
	// A listener that goes away is a line and the exit status, not a signal.
	std::signal(SIGPIPE, SIG_IGN);
	// The signal must be ignored before this call, as the streams write from inside it.
	return send_streams(o, events, to);
}
