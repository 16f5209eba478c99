// zelq: the sensor host. Runs in the foreground (-c), or reaches a running
// daemon through its control socket (-r, -x).
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "config_check.h"
#include "control_client.h"
#include "daemon.h"
#include "host_config.h"
#include "zelq/digest.h"

namespace {

void print_usage(FILE *out)
{
	std::fprintf(out,
		"Usage: zelq -c FILE            run in the foreground (console when on a terminal)\n"
		"       zelq -c FILE -r         attach a console to the running daemon\n"
		"       zelq -c FILE -x COMMAND run one console command in the running daemon\n"
		"       zelq -c FILE -t [-u USER] check the configuration and exit\n"
		"       zelq --help | --version\n"
		"\n"
		"  -c, --config FILE    the configuration file (see examples/zelq.conf)\n"
		"  -r, --remote         console on the daemon named by FILE's control_socket\n"
		"  -x, --execute CMD    print CMD's output; exit 0, 1 when the command failed or\n"
		"                       is unknown, 2 when the daemon cannot be reached\n"
		"  -t, --check-config   report every mistake in FILE (or \"configuration OK\")\n"
		"                       without starting; exit 0 when none, 1 otherwise\n"
		"  -u, --user USER      with -t: judge files, folders and ports as USER, the\n"
		"                       service's user (needs root)\n"
		"  -h, --help           this text\n"
		"  -V, --version        the version\n");
}

}  // namespace

// Exit status is 2 for a command line that cannot be used and 1 for a configuration that does not
// load; otherwise it is the result of the chosen mode.
int main(int argc, char **argv)
{
	// Each long option returns its short letter, so one switch serves both spellings; the zeroed
	// row ends the table.
	static const option long_options[] = {
		{"config", required_argument, nullptr, 'c'},
		{"remote", no_argument, nullptr, 'r'},
		{"execute", required_argument, nullptr, 'x'},
		{"check-config", no_argument, nullptr, 't'},
		{"user", required_argument, nullptr, 'u'},
		{"help", no_argument, nullptr, 'h'},
		{"version", no_argument, nullptr, 'V'},
		{nullptr, 0, nullptr, 0},
	};
	std::string config_path;
	std::string command;
	std::string user;
	bool remote = false;
	// Kept apart from `command`, so that -x with an empty text still counts as chosen.
	bool execute = false;
	bool check = false;
	int opt;
	// NOLINTNEXTLINE(concurrency-mt-unsafe): the options are read before any thread starts.
	while ((opt = getopt_long(argc, argv, "c:rx:tu:hV", long_options, nullptr)) != -1) {
		switch (opt) {
		case 'c': config_path = optarg; break;
		case 'r': remote = true; break;
		case 't': check = true; break;
		case 'u': user = optarg; break;
		case 'x':
			execute = true;
			command = optarg;
			break;
		// Help and version return at once, so neither needs a configuration file.
		case 'h': print_usage(stdout); return 0;
		case 'V': std::printf("zelq %s\n", ZELQ_VERSION); return 0;
		// getopt_long has already named the unknown option or the missing argument on stderr.
		default: print_usage(stderr); return 2;
		}
	}
	// Words left over are refused rather than ignored: an unquoted `-x sensor show` takes only
	// `sensor` as the command and leaves `show` here.
	if (optind < argc) {
		std::fprintf(stderr, "zelq: unexpected argument '%s'\n", argv[optind]);
		print_usage(stderr);
		return 2;
	}
	if (config_path.empty()) {
		std::fprintf(stderr, "zelq: a configuration file is needed: zelq -c FILE (see --help)\n");
		return 2;
	}
	// The flags add up as 0 or 1: none set gives 0 and means the foreground, -r with -x gives 2
	// and is refused. Repeating one flag still counts once.
	if (remote + execute + check > 1) {
		std::fprintf(stderr, "zelq: -r, -x and -t exclude each other\n");
		return 2;
	}
	if (!user.empty() && !check) {
		std::fprintf(stderr, "zelq: --user goes with -t: the service manager sets the service's user\n");
		return 2;
	}
	// A check starts no thread and takes signals as any short command does.
	if (check)
		return zelq::host::run_config_check(config_path, user);
	// Runs for -x and -r too, since both are chosen further down.
	zelq::host::block_stop_signals();

	zelq::host::HostConfig config;
	std::string error;
	if (!zelq::host::load_host_config(config_path, config, error)) {
		// The error text may hold several lines, and each gets its own prefix.
		std::istringstream lines(error);
		for (std::string line; std::getline(lines, line);)
			std::fprintf(stderr, "zelq: %s\n", line.c_str());
		return 1;
	}
	// Comes before the terminal test below, so -x works from scripts and pipes.
	if (execute)
		return zelq::host::run_remote_command(config.control_socket, command);
	if (remote) {
		if (!isatty(STDIN_FILENO)) {
			std::fprintf(stderr, "zelq: -r needs a terminal; use -x COMMAND from scripts\n");
			return 2;
		}
		return zelq::host::run_remote_console(config.control_socket);
	}
	return zelq::host::run_daemon(config, isatty(STDIN_FILENO) != 0);
}
