// Lookup by bare key in a 256-bucket container, small and huge, side by side:
// the huge table must not cost much more per find than the small one.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zelq/rco.h"

namespace {

// Shaped like the sensor's track: a uid text and a pointer.
struct Track {
	char uid[256];
	void *uuid;
};

const char *uid_of(const void *obj_or_key, int flags)
{
	return (flags & RCO_SEARCH_KEY) ? static_cast<const char *>(obj_or_key) : static_cast<const Track *>(obj_or_key)->uid;
}

// The sensor module's hash.
int djb2_xor(const void *obj_or_key, int flags)
{
	uint32_t h = 5381;
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(uid_of(obj_or_key, flags)); *p; ++p)
		h = (h * 33) ^ *p;
	return static_cast<int>(h & 0x7FFFFFFF);
}

int compare_uid(void *obj, void *arg, int flags)
{
	return std::strcmp(static_cast<Track *>(obj)->uid, uid_of(arg, flags)) == 0 ? RCO_CMP_MATCH | RCO_CMP_STOP : 0;
}

size_t resident_bytes()
{
	std::ifstream statm("/proc/self/statm");
	size_t pages_total = 0, pages_resident = 0;
	statm >> pages_total >> pages_resident;
	return pages_resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

std::string uid_text(size_t i)
{
	char buf[64];
	std::snprintf(buf, sizeof buf, "ANDROID-%016zx.track", i * 2654435761u);
	return buf;
}

struct Table {
	rco_container *container = nullptr;
	double resident_per_track = 0;
};

// Built once per size and kept: filling a million tracks takes a while.
Table &table_of(size_t n)
{
	static std::map<size_t, Table> tables;
	auto it = tables.find(n);
	if (it != tables.end())
		return it->second;
	Table &t = tables[n];
	size_t before = resident_bytes();
	t.container = __rco_container_alloc_hash(2, 0, 256, djb2_xor, nullptr, compare_uid, "", ZELQ_HERE);
	for (size_t i = 0; i < n; ++i) {
		auto *track = static_cast<Track *>(rco_alloc(sizeof(Track), nullptr));
		std::snprintf(track->uid, sizeof track->uid, "%s", uid_text(i).c_str());
		__rco_link(t.container, track, 0, "", ZELQ_HERE);
		rco_ref(track, -1);
	}
	t.resident_per_track = static_cast<double>(resident_bytes() - before) / static_cast<double>(n);
	return t;
}

// Keys of present tracks in random order. A few keys stay in the caches and
// show the table's own cost; many keys add the cache and TLB misses of
// reaching a random track in a large heap.
std::vector<std::string> probe_keys(size_t n, size_t count)
{
	std::mt19937_64 rng(42);
	std::vector<std::string> keys;
	for (size_t i = 0; i < count; ++i)
		keys.push_back(uid_text(rng() % n));
	return keys;
}

void BM_FindByKey(benchmark::State &state)
{
	size_t n = static_cast<size_t>(state.range(0));
	std::vector<std::string> keys = probe_keys(n, static_cast<size_t>(state.range(1)));
	Table &t = table_of(n);
	size_t i = 0;
	for (auto _ : state) {
		void *found = __rco_find(t.container, keys[i++ % keys.size()].c_str(), RCO_SEARCH_KEY, "", ZELQ_HERE);
		benchmark::DoNotOptimize(found);
		rco_ref(found, -1);
	}
	state.counters["resident_bytes_per_track"] = t.resident_per_track;
	state.counters["tracks"] = static_cast<double>(rco_container_count(t.container));
}
BENCHMARK(BM_FindByKey)
	->ArgNames({"tracks", "keys"})
	->Args({1000, 64})
	->Args({1000000, 64})
	->Args({1000, 65536})
	->Args({1000000, 65536});

}  // namespace

BENCHMARK_MAIN();
