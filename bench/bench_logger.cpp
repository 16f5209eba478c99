// The logger's cost per line with the per-site limit and without it, and of
// a line the limit holds back, side by side in one run. Lines go to a sink
// that only counts them (standard error off), so the figures are the
// logger's own work: the limit's check, formatting, escaping, delivery.
#include <benchmark/benchmark.h>

#include <atomic>

#include "zelq/logger.h"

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

}  // namespace

BENCHMARK_MAIN();
