// What the track readers of audit.h must give on any store: each track's
// newest entry, walks by that entry's id both ways, one track by its
// correlation and a track's entries paged back. The entries' ids come from
// the store itself (read_since), so the check holds whatever ids it gives.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zelq/audit.h"

namespace zelq_test {

struct TrackSeen {
	std::string correlation;
	int64_t last_id = 0;
	int64_t events = 0;
	bool named = false;  // a track id
};

inline int collect_track(void *arg, const zelq_audit_track *track)
{
	static_cast<std::vector<TrackSeen> *>(arg)->push_back(
		{track->correlation, track->last.id, track->events, track->track_id != nullptr});
	return 0;
}

inline int collect_entry_id(void *arg, const zelq_audit_row *row)
{
	static_cast<std::vector<int64_t> *>(arg)->push_back(row->id);
	return 0;
}

// `push(correlation)` pushes one entry with a time later than the one
// before; `flush()` waits until every pushed entry is stored.
inline void check_track_readers(const std::function<void(const std::string &)> &push,
	const std::function<int()> &flush)
{
	// Three batches: t-a t-b t-a | t-c t-b | t-a.
	for (const std::vector<const char *> &batch : {std::vector<const char *>{"t-a", "t-b", "t-a"}, {"t-c", "t-b"}, {"t-a"}}) {
		for (const char *correlation : batch)
			push(correlation);
		ASSERT_EQ(flush(), 0);
	}
	std::vector<int64_t> e;  // the six entries' ids, in push order
	ASSERT_EQ(zelq_auditlog_read_since(0, 100, collect_entry_id, &e), 6);

	const auto tracks = [](std::vector<TrackSeen> seen) {
		std::vector<std::string> out;
		for (const TrackSeen &t : seen)
			out.push_back(t.correlation + "@" + std::to_string(t.last_id) + "/" + std::to_string(t.events) +
				(t.named ? "" : " unnamed"));
		return out;
	};
	const auto at = [&](const char *c, int i, int events) {
		return std::string(c) + "@" + std::to_string(e[static_cast<size_t>(i)]) + "/" + std::to_string(events);
	};
	struct Walk {
		const char *what;
		std::function<int(std::vector<TrackSeen> *)> read;
		std::vector<std::string> want;
	};
	const Walk walks[] = {
		{"newest", [](auto *out) { return zelq_auditlog_read_tracks_newest(0, 10, collect_track, out); },
			{at("t-a", 5, 3), at("t-b", 4, 2), at("t-c", 3, 1)}},
		{"newest before t-a's", [&](auto *out) { return zelq_auditlog_read_tracks_newest(e[5], 10, collect_track, out); },
			{at("t-b", 4, 2), at("t-c", 3, 1)}},
		{"newest one", [](auto *out) { return zelq_auditlog_read_tracks_newest(0, 1, collect_track, out); },
			{at("t-a", 5, 3)}},
		{"since t-c's", [&](auto *out) { return zelq_auditlog_read_tracks_since(e[3], 10, collect_track, out); },
			{at("t-b", 4, 2), at("t-a", 5, 3)}},
		{"since 0, two", [](auto *out) { return zelq_auditlog_read_tracks_since(0, 2, collect_track, out); },
			{at("t-c", 3, 1), at("t-b", 4, 2)}},
		{"one", [](auto *out) { return zelq_auditlog_read_track("t-b", collect_track, out); }, {at("t-b", 4, 2)}},
		{"none", [](auto *out) { return zelq_auditlog_read_track("t-none", collect_track, out); }, {}},
	};
	for (const Walk &walk : walks) {
		SCOPED_TRACE(walk.what);
		std::vector<TrackSeen> seen;
		EXPECT_EQ(walk.read(&seen), static_cast<int>(walk.want.size()));
		EXPECT_EQ(tracks(seen), walk.want);
	}

	struct Page {
		int64_t before;
		size_t limit;
		std::vector<int64_t> want;
	};
	const Page pages[] = {{0, 10, {e[5], e[2], e[0]}}, {e[5], 1, {e[2]}}, {e[2], 10, {e[0]}}, {e[0], 10, {}}};
	for (const Page &page : pages) {
		SCOPED_TRACE("entries before " + std::to_string(page.before));
		std::vector<int64_t> ids;
		EXPECT_EQ(zelq_auditlog_read_track_entries("t-a", page.before, page.limit, collect_entry_id, &ids),
			static_cast<int>(page.want.size()));
		EXPECT_EQ(ids, page.want);
	}

	// A callback that says stop ends the walk.
	const auto stop = [](void *, const zelq_audit_track *) { return 1; };
	EXPECT_EQ(zelq_auditlog_read_tracks_newest(0, 10, stop, nullptr), 1);
}

}  // namespace zelq_test
