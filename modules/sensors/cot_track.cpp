// The track table: one track per uid heard, holding the UUID stamped with
// the first sighting that ties the target's audit entries together.
#include "cot_common.h"

#include <cstring>

#include "zelq/memory.h"

using namespace cot;

namespace {

const char *track_key(const void *obj_or_key, int flags)
{
	return (flags & RCO_SEARCH_KEY) ? static_cast<const char *>(obj_or_key)
					: static_cast<const cot_track *>(obj_or_key)->name;
}

}  // namespace

int cot_track_hash(const void *obj_or_key, int flags)
{
	// A stored name holds at most COT_TRACK_KEY_MAX bytes, so a longer key
	// is hashed by the same prefix and finds its track again.
	const auto *text = reinterpret_cast<const unsigned char *>(track_key(obj_or_key, flags));
	uint32_t hash = 5381;
	for (size_t i = 0; i < COT_TRACK_KEY_MAX && text[i]; ++i)
		hash = (hash * 33u) ^ text[i];
	return static_cast<int>(hash & 0x7fffffffu);
}

int cot_track_cmp(void *obj, void *arg, int flags)
{
	const auto *track = static_cast<const cot_track *>(obj);
	return strncmp(track->name, track_key(arg, flags), COT_TRACK_KEY_MAX) == 0
		? (RCO_CMP_MATCH | RCO_CMP_STOP)
		: 0;
}

void cot_track_destructor(void *obj)
{
	auto *track = static_cast<cot_track *>(obj);
	if (track->uuid)
		__zelq_free(track->uuid, __FILE__, __LINE__, kFnDestructor);
}

struct cot_track *cot_track_get(struct rco_container *tracks, const char *uid)
{
	auto *track = static_cast<cot_track *>(
		__rco_find(tracks, uid, RCO_SEARCH_KEY, "", __FILE__, __LINE__, kFnLoop));
	if (track) {
		COT_DEBUG(kFnLoop, "Got existing track: '%s'\n", uid);
		return track;
	}
	// Only a new track needs the time: it stamps the track's UUID.
	const struct timeval first_seen = now();
	COT_DEBUG(kFnLoop, "Creating new track: '%s'\n", uid);
	track = static_cast<cot_track *>(
		__rco_alloc(sizeof(cot_track), cot_track_destructor, 0, "", __FILE__, __LINE__, kFnLoop));
	if (!track)
		return nullptr;
	memcpy(track->name, uid, strnlen(uid, COT_TRACK_KEY_MAX));
	track->uuid = zelq_uuid_generate_time(&first_seen);
	if (!track->uuid ||
		__rco_link(tracks, track, 0, "link track into cot tracks container", __FILE__, __LINE__, kFnLoop) != 0) {
		__rco_ref(track, -1, "", __FILE__, __LINE__, kFnLoop);
		return nullptr;
	}
	return track;
}

// ---- The bound on the table ----

namespace {

bool in_heard_order(const cot_sensor *record, const cot_track *track)
{
	return track->newer || record->heard_newest == track;
}

void take_out_of_heard_order(cot_sensor *record, cot_track *track)
{
	if (track->newer)
		track->newer->older = track->older;
	else
		record->heard_newest = track->older;
	if (track->older)
		track->older->newer = track->newer;
	else
		record->heard_oldest = track->newer;
	track->newer = nullptr;
	track->older = nullptr;
}

void put_first_in_heard_order(cot_sensor *record, cot_track *track)
{
	track->older = record->heard_newest;
	if (record->heard_newest)
		record->heard_newest->newer = track;
	record->heard_newest = track;
	if (!record->heard_oldest)
		record->heard_oldest = track;
}

// Makes the tracks heard least recently leave the table until it holds no
// more than the bound, never the track just heard. The table's reference
// goes with each; a later report of that uid makes a new track.
void evict_beyond_bound(cot_sensor *record, const cot_track *heard)
{
	size_t count = rco_container_count(record->tracks);
	if (count <= record->settings.max_tracks)
		return;
	if (!record->evicting) {
		record->evicting = 1;
		COT_LOG(ZELQ_LOG_WARNING, kFnLoop,
			"Sensor %s: the track table holds 'MAX_TRACKS' = %zu tracks; from now on the track heard "
			"least recently leaves it for each new uid\n",
			record->id ? record->id : "?", record->settings.max_tracks);
	}
	while (count > record->settings.max_tracks && record->heard_oldest && record->heard_oldest != heard) {
		cot_track *oldest = record->heard_oldest;
		take_out_of_heard_order(record, oldest);
		COT_DEBUG(kFnLoop, "Evicting track: '%s'\n", oldest->name);
		if (__rco_unlink(record->tracks, oldest, 0, "", __FILE__, __LINE__, kFnLoop) == 0)
			cot_count(COT_COUNTER_TRACKS_EVICTED, 1);
		--count;
	}
}

}  // namespace

struct cot_track *cot_track_heard(struct cot_sensor *record, const char *uid)
{
	struct cot_track *track = cot_track_get(record->tracks, uid);
	if (!track || record->settings.max_tracks == 0)
		return track;
	if (in_heard_order(record, track)) {
		if (record->heard_newest != track) {
			take_out_of_heard_order(record, track);
			put_first_in_heard_order(record, track);
		}
		return track;
	}
	put_first_in_heard_order(record, track);
	evict_beyond_bound(record, track);
	return track;
}
