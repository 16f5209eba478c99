// What counting costs a sensor thread: a registered counter's add (one call,
// the thread's block and a relaxed add at the id) beside a named field of a
// block found through zelq_thread_counters_current (the road before counters
// were registered by name), and beside a bare relaxed add.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "zelq/counters.h"

namespace {

// A block bound to the benchmark's thread and one counter registered.
class Bound {
public:
	Bound() : block_(zelq_thread_counters_new())
	{
		zelq_counters_register(&def_, 1, &id_);
		zelq_thread_counters_bind(block_);
	}
	~Bound()
	{
		zelq_thread_counters_bind(nullptr);
		zelq_counters_unregister(&id_, 1);
		zelq_thread_counters_free(block_);
	}
	Bound(const Bound &) = delete;
	Bound &operator=(const Bound &) = delete;
	int id() const { return id_; }

private:
	const zelq_counter_def def_{.name = "bench_seen", .help = "Benchmark adds.", .kind = ZELQ_COUNTER_KIND_COUNTER,
		.label = nullptr, .label_value = nullptr, .column = nullptr};
	zelq_thread_counters *block_;
	int id_ = 0;
};

void BM_CounterAdd(benchmark::State &state)
{
	Bound bound;
	const int id = bound.id();
	for (auto _ : state)
		zelq_counter_add(id, 1);
}

struct Fields {
	std::atomic<uint64_t> seen{0};
};

void BM_FieldAddThroughCurrent(benchmark::State &state)
{
	Bound bound;
	Fields fields;
	for (auto _ : state) {
		if (zelq_thread_counters_current())
			fields.seen.fetch_add(1, std::memory_order_relaxed);
		benchmark::ClobberMemory();
	}
}

void BM_BareRelaxedAdd(benchmark::State &state)
{
	Fields fields;
	for (auto _ : state) {
		fields.seen.fetch_add(1, std::memory_order_relaxed);
		benchmark::ClobberMemory();
	}
}

}  // namespace

BENCHMARK(BM_CounterAdd);
BENCHMARK(BM_FieldAddThroughCurrent);
BENCHMARK(BM_BareRelaxedAdd);

BENCHMARK_MAIN();
