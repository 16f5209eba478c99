// The bare receive loop the end-to-end run compares zelq against: poll with a
// 100 ms timeout, receive into a zeroed 1,500-byte buffer, parse with libxml2
// and free the document. Nothing else, so the difference to zelq is the cost
// of everything zelq does beyond receiving and parsing. bench/e2e.sh gives it
// the receive buffer the sensor asks for (--rcvbuf).
//
// Prints "port N rcvbuf B" once bound (port 0 picks a free one), and on
// SIGTERM/SIGINT or after --idle-exit seconds without traffic a summary line
// "received N parsed P cpu_us U" that bench/e2e.sh reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libxml/parser.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

struct Options {
	int port = 0;
	int rcvbuf = 0;        // 0: the system's default
	double idle_exit = 0;  // 0: run until a signal
};

void usage(FILE *out) {
	std::fputs("usage: baseline-receiver [--port N] [--rcvbuf BYTES] [--idle-exit SECONDS]\n", out);
}

bool parse_options(int argc, char **argv, Options &opts) {
	for (int i = 1; i < argc; ++i) {
		std::string arg = argv[i];
		if (arg == "--help") {
			usage(stdout);
			std::exit(0);
		}
		if (i + 1 >= argc)
			return false;
		const char *value = argv[++i];
		char *end = nullptr;
		if (arg == "--port") {
			long v = std::strtol(value, &end, 10);
			if (*end || v < 0 || v > 65535)
				return false;
			opts.port = static_cast<int>(v);
		} else if (arg == "--rcvbuf") {
			long v = std::strtol(value, &end, 10);
			if (*end || v < 0 || v > (1L << 30))
				return false;
			opts.rcvbuf = static_cast<int>(v);
		} else if (arg == "--idle-exit") {
			double v = std::strtod(value, &end);
			if (*end || v < 0)
				return false;
			opts.idle_exit = v;
		} else {
			return false;
		}
	}
	return true;
}

long long cpu_microseconds() {
	rusage usage{};
	getrusage(RUSAGE_SELF, &usage);
	auto us = [](const timeval &tv) { return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec; };
	return us(usage.ru_utime) + us(usage.ru_stime);
}

int open_socket(const Options &opts, int &bound_port, int &rcvbuf) {
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0) {
		std::perror("socket");
		return -1;
	}
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	addr.sin_port = htons(static_cast<uint16_t>(opts.port));
	if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
		std::perror("bind");
		close(fd);
		return -1;
	}
	// After the bind, as the sensor does; the kernel caps it at net.core.rmem_max.
	if (opts.rcvbuf > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &opts.rcvbuf, sizeof opts.rcvbuf) < 0)
		std::perror("setsockopt(SO_RCVBUF)");
	socklen_t len = sizeof addr;
	getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
	bound_port = ntohs(addr.sin_port);
	len = sizeof rcvbuf;
	getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len);
	return fd;
}

}  // namespace

int main(int argc, char **argv) {
	Options opts;
	if (!parse_options(argc, argv, opts)) {
		usage(stderr);
		return 2;
	}
	struct sigaction sa {};
	sa.sa_handler = request_stop;  // no SA_RESTART: poll returns EINTR
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGINT, &sa, nullptr);

	int port = 0, rcvbuf = 0;
	int fd = open_socket(opts, port, rcvbuf);
	if (fd < 0)
		return 1;
	std::printf("port %d rcvbuf %d\n", port, rcvbuf);
	std::fflush(stdout);

	xmlInitParser();
	const int xml_options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
	long long received = 0, parsed = 0;
	int idle_passes = 0;
	const int idle_limit = opts.idle_exit > 0 ? static_cast<int>(opts.idle_exit * 10 + 0.5) : -1;
	pollfd pfd{fd, POLLIN, 0};
	while (!stop_requested) {
		int ready = poll(&pfd, 1, 100);
		if (ready < 0) {
			if (errno != EINTR)
				std::perror("poll");
			continue;
		}
		if (ready == 0) {
			if (received > 0 && idle_limit > 0 && ++idle_passes >= idle_limit)
				break;
			continue;
		}
		idle_passes = 0;
		char buffer[1500];
		std::memset(buffer, 0, sizeof buffer);
		ssize_t n = recv(fd, buffer, sizeof buffer - 1, 0);
		if (n <= 0)
			continue;
		++received;
		if (xmlDocPtr doc = xmlReadMemory(buffer, static_cast<int>(n), "noname.xml", nullptr, xml_options)) {
			++parsed;
			xmlFreeDoc(doc);
		}
	}
	std::printf("received %lld parsed %lld cpu_us %lld\n", received, parsed, cpu_microseconds());
	std::fflush(stdout);
	close(fd);
	xmlCleanupParser();
	return 0;
}
