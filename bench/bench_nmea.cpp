// NMEA toolkit against its baselines, side by side in one run:
//  - validate with checksum against a bare exclusive-or loop over the same
//    bytes (goal: at most 2x);
//  - each parser, time and coordinate work included, against plain sscanf
//    of its template alone (goal: at most 0.6x).
// Each benchmark runs several times and the ratios use the fastest run of
// each, the figure least disturbed by other work on a shared machine; they
// are printed after the run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>

#include "nmea.h"
#include "nmea_internal.h"

namespace {

constexpr int kRepetitions = 5;

const char kRagllLine[] = "$RAGLL,4916.45,N,12311.12,W,225444,A,*19\r\n";
const char kRagll[] = "$RAGLL,4916.45,N,12311.12,W,225444,A,";
const char kRattm[] = "$RATTM,11,0.5,36.1,T,10.6,0.7,T,-0.2,12.3,N,,T,,123519.00,A";

void BM_ValidateWithChecksum(benchmark::State &state)
{
	const char *line = kRagllLine;
	size_t length = strlen(line);
	for (auto _ : state) {
		benchmark::DoNotOptimize(line);
		benchmark::DoNotOptimize(nmea_validate(line, length, 1));
	}
}
BENCHMARK(BM_ValidateWithChecksum)->Repetitions(kRepetitions);

void BM_BareXorLoop(benchmark::State &state)
{
	const char *line = kRagllLine;
	const auto end = static_cast<size_t>(strchr(line, '*') - line);
	for (auto _ : state) {
		benchmark::DoNotOptimize(line);
		benchmark::DoNotOptimize(end);
		unsigned char sum = 0;
		for (size_t i = 1; i < end; ++i)
			sum = static_cast<unsigned char>(sum ^ static_cast<unsigned char>(line[i]));
		benchmark::DoNotOptimize(sum);
	}
}
BENCHMARK(BM_BareXorLoop)->Repetitions(kRepetitions);

void BM_RagllParse(benchmark::State &state)
{
	const char *sentence = kRagll;
	struct nmea_RAGLL_message m;
	for (auto _ : state) {
		benchmark::DoNotOptimize(sentence);
		benchmark::DoNotOptimize(nmea_RAGLL_parse(sentence, &m));
		benchmark::ClobberMemory();
	}
}
BENCHMARK(BM_RagllParse)->Repetitions(kRepetitions);

void BM_RagllTemplateSscanf(benchmark::State &state)
{
	const char *sentence = kRagll;
	char lat[NMEA_TEXT_SIZE], lon[NMEA_TEXT_SIZE], time[NMEA_TEXT_SIZE];
	char lat_hemisphere, lon_hemisphere, fixed;
	for (auto _ : state) {
		benchmark::DoNotOptimize(sentence);
		benchmark::DoNotOptimize(sscanf(sentence, NMEA_RAGLL_TEMPLATE, lat, &lat_hemisphere, lon,
			&lon_hemisphere, time, &fixed));
		benchmark::ClobberMemory();
	}
}
BENCHMARK(BM_RagllTemplateSscanf)->Repetitions(kRepetitions);

void BM_RattmParse(benchmark::State &state)
{
	const char *sentence = kRattm;
	struct nmea_RATTM_message m;
	for (auto _ : state) {
		benchmark::DoNotOptimize(sentence);
		benchmark::DoNotOptimize(nmea_RATTM_parse(sentence, &m));
		benchmark::ClobberMemory();
	}
}
BENCHMARK(BM_RattmParse)->Repetitions(kRepetitions);

void BM_RattmTemplateSscanf(benchmark::State &state)
{
	const char *sentence = kRattm;
	struct nmea_RATTM_message m;
	char time[NMEA_TEXT_SIZE];
	for (auto _ : state) {
		benchmark::DoNotOptimize(sentence);
		benchmark::DoNotOptimize(sscanf(sentence, NMEA_RATTM_TEMPLATE, &m.track_id, &m.target_rate,
			&m.bearing, &m.speed, &m.course, &m.approach, &m.time_to_approach, &m.units, &m.status,
			time));
		benchmark::ClobberMemory();
	}
}
BENCHMARK(BM_RattmTemplateSscanf)->Repetitions(kRepetitions);

// Console output as usual (coloured on a terminal only), and the fastest
// time per iteration kept for each benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
public:
	RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const auto &run : runs) {
			if (run.run_type != Run::RT_Iteration || run.error_occurred)
				continue;
			std::string name = run.run_name.function_name;
			double time = run.GetAdjustedRealTime();
			auto known = times_.find(name);
			if (known == times_.end() || time < known->second)
				times_[name] = time;
		}
		ConsoleReporter::ReportRuns(runs);
	}

	void print_ratio(const char *what, const char *ours, const char *baseline, double goal) const
	{
		auto a = times_.find(ours);
		auto b = times_.find(baseline);
		if (a == times_.end() || b == times_.end() || b->second <= 0)
			return;
		double ratio = a->second / b->second;
		printf("ratio %-22s %5.2fx  (fastest runs: %s %.1f ns, %s %.1f ns; goal <= %.1fx) %s\n", what, ratio, ours,
			a->second, baseline, b->second, goal, ratio <= goal ? "met" : "MISSED");
	}

private:
	std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	reporter.print_ratio("validate / xor loop", "BM_ValidateWithChecksum", "BM_BareXorLoop", 2.0);
	reporter.print_ratio("RAGLL parse / sscanf", "BM_RagllParse", "BM_RagllTemplateSscanf", 0.6);
	reporter.print_ratio("RATTM parse / sscanf", "BM_RattmParse", "BM_RattmTemplateSscanf", 0.6);
	benchmark::Shutdown();
	return 0;
}
