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

#include <cstddef>

#include "cot_internal.h"
#include "zelq/config.h"
#include "zelq/memory.h"
#include "zelq/rco.h"
#include "zelq/uuid.h"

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

// ---- The sensor's own table: its track before and after the links of the
// heard order that keep the table within MAX_TRACKS ----

// The track as it was before those links, read by the same hash and compare.
struct TrackBefore {
	zelq_uuid *uuid;
	char name[COT_TRACK_NAME_SIZE];
};
static_assert(offsetof(TrackBefore, name) == offsetof(cot_track, name));

void free_uuid(void *obj)
{
	zelq_free(static_cast<TrackBefore *>(obj)->uuid);
}

struct CotTables {
	rco_container *before = nullptr; // filled as cot_track_get did, without links
	cot_sensor *after = nullptr;     // a sensor record, filled through cot_track_heard
	double before_bytes = 0;
	double after_bytes = 0;
};

constexpr size_t kCotTracks = 1000000;

// Both built once, one after the other, each measured by the resident
// memory it added: tracks, UUIDs and table slots.
CotTables &cot_tables()
{
	static CotTables t = [] {
		CotTables tables;
		const timeval seen{1700000000, 0};
		size_t start = resident_bytes();
		tables.before = __rco_container_alloc_hash(2, 0, COT_TRACK_BUCKETS, cot_track_hash, nullptr, cot_track_cmp, "",
			ZELQ_HERE);
		for (size_t i = 0; i < kCotTracks; ++i) {
			auto *track = static_cast<TrackBefore *>(rco_alloc(sizeof(TrackBefore), free_uuid));
			std::snprintf(track->name, sizeof track->name, "%s", uid_text(i).c_str());
			track->uuid = zelq_uuid_generate_time(&seen);
			__rco_link(tables.before, track, 0, "", ZELQ_HERE);
			rco_ref(track, -1);
		}
		tables.before_bytes = static_cast<double>(resident_bytes() - start) / static_cast<double>(kCotTracks);

		static zelq_category *config = zelq_category_new("bench", "", -1);
		zelq_variable_append(config, zelq_variable_new("UDP_LISTEN_PORT", "0", ""));
		start = resident_bytes();
		void *record = nullptr;
		if (cot_sensor_init(config, "7a", &record) != 0)
			std::abort();
		tables.after = static_cast<cot_sensor *>(record);
		for (size_t i = 0; i < kCotTracks; ++i)
			rco_ref(cot_track_heard(tables.after, uid_text(i).c_str()), -1);
		tables.after_bytes = static_cast<double>(resident_bytes() - start) / static_cast<double>(kCotTracks);
		return tables;
	}();
	return t;
}

// Lookups of present uids: cot_track_get on the table without links, and
// cot_track_heard (which also moves the track to the front of the heard
// order) on the sensor's table, both at a million tracks.
void BM_CotTrackBefore(benchmark::State &state)
{
	std::vector<std::string> keys = probe_keys(kCotTracks, static_cast<size_t>(state.range(0)));
	CotTables &t = cot_tables();
	size_t i = 0;
	for (auto _ : state)
		rco_ref(cot_track_get(t.before, keys[i++ % keys.size()].c_str()), -1);
	state.counters["resident_bytes_per_track"] = t.before_bytes;
}
BENCHMARK(BM_CotTrackBefore)->ArgName("keys")->Arg(64)->Arg(65536);

void BM_CotTrackHeard(benchmark::State &state)
{
	std::vector<std::string> keys = probe_keys(kCotTracks, static_cast<size_t>(state.range(0)));
	CotTables &t = cot_tables();
	size_t i = 0;
	for (auto _ : state)
		rco_ref(cot_track_heard(t.after, keys[i++ % keys.size()].c_str()), -1);
	state.counters["resident_bytes_per_track"] = t.after_bytes;
	state.counters["tracks"] = static_cast<double>(rco_container_count(t.after->tracks));
}
BENCHMARK(BM_CotTrackHeard)->ArgName("keys")->Arg(64)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
