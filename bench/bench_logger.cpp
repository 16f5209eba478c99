// The logger's cost per line with the per-site limit and without it, and of
// a line the limit holds back, side by side in one run. Lines go to a sink
// that only counts them (standard error off), so the figures are the
// logger's own work: the limit's check, formatting, escaping, delivery.
// Then a line into a log file, and the write it costs beside the send() that
// every line to a file tried first before the writers knew their kind.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "zelq/logger.h"
#include "zelq/writer.h"

namespace {

std::atomic<size_t> g_delivered{0};

void count_line(void *, int, const char *, size_t) { g_delivered.fetch_add(1, std::memory_order_relaxed); }

struct QuietLogger {
	QuietLogger()
	{
		zelq_log_stderr(0);
		sink = zelq_log_add_sink(count_line, nullptr, ZELQ_LOG_DEBUG);
	}
	~QuietLogger()
	{
		zelq_log_remove_sink(sink);
		zelq_log_stderr(1);
		zelq_log_set_rate_limit(10, 20);
	}
	int sink;
};

// Arg 0: no limit; 1: a limit no line reaches (every line pays the check
// and is written); 2: the default limit, so nearly every line is held back.
void BM_LogLine(benchmark::State &state)
{
	QuietLogger quiet;
	switch (state.range(0)) {
	case 0: zelq_log_set_rate_limit(0, 0); break;
	case 1: zelq_log_set_rate_limit(1000000000, 1000000000); break;
	default: zelq_log_set_rate_limit(10, 20); break;
	}
	const size_t before = g_delivered.load();
	int i = 0;
	for (auto _ : state)
		zelq_log(ZELQ_LOG_WARNING, __FILE__, __LINE__, __func__, "Wrong content of message: '%s' (%d)",
			"<event uid=\"T-1\" type=\"a-h-G\"><point lat=\"1\" lon=\"2\"/></event>", ++i);
	state.counters["written"] = static_cast<double>(g_delivered.load() - before);
}
BENCHMARK(BM_LogLine)->Arg(0)->Arg(1)->Arg(2)->ThreadRange(1, 4);

// A whole line into a log file (/dev/null, so the figure is the logger's
// and the system call's, not the disk's), standard error off.
void BM_LogLineToFile(benchmark::State &state)
{
	zelq_log_stderr(0);
	zelq_log_set_rate_limit(0, 0);
	zelq_log_open_file("/dev/null");
	int i = 0;
	for (auto _ : state)
		zelq_log(ZELQ_LOG_WARNING, __FILE__, __LINE__, __func__, "Wrong content of message: '%s' (%d)",
			"<event uid=\"T-1\" type=\"a-h-G\"><point lat=\"1\" lon=\"2\"/></event>", ++i);
	zelq_log_open_file(nullptr);
	zelq_log_stderr(1);
	zelq_log_set_rate_limit(10, 20);
}
BENCHMARK(BM_LogLineToFile);

// A line's bytes to a file as the log file gets them now (arg 0: with a
// writer that knows it has a file) and as every line went before (arg 1: a
// send() refused with ENOTSOCK, then the write()), side by side.
void BM_LineWriteToFile(benchmark::State &state)
{
	const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
	const zelq_writer writer = zelq_writer_for(fd);
	const bool send_first = state.range(0) == 1;
	const std::string line(120, 'x');
	for (auto _ : state) {
		if (send_first && ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0 && errno != ENOTSOCK)
			break;
		zelq_writer_write_all(&writer, line.data(), line.size());
	}
	::close(fd);
}
BENCHMARK(BM_LineWriteToFile)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
