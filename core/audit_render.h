// The writer's second step: an entry's texts checked and rendered into the
// row a store writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "audit_backend.h"
#include "audit_entry.h"

namespace zelq::audit {

// Texts jansson already found to be JSON. Sensors repeat most classifier
// values, so the writer parses each of those that the quick look cannot
// judge once instead of once per entry. Only texts found good are kept: a
// text found bad is judged again (and logged again) every time it comes.
class KnownJson {
public:
	// Whether `text` is JSON; the reason otherwise.
	bool check(std::string_view text, std::string &reason);

private:
	static constexpr size_t kMaxText = 128;
	static constexpr size_t kMaxTexts = 8192;
	struct Hash {
		using is_transparent = void;
		size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
	};
	std::unordered_set<std::string, Hash, std::equal_to<>> texts_;
};

// Links the rows of the batch being rendered by track
// (StoredEntry::track_link) and counts the batch's tracks, which decide
// when a batch under load closes.
class TrackLinks {
public:
	// The next row linked starts a new batch.
	void restart();
	// Links rows[at], rendered into a batch whose rows before it are linked
	// already.
	void link(std::vector<StoredEntry> &rows, size_t at);
	// Distinct correlations among the rows linked since the restart.
	size_t tracks() const { return tracks_; }

private:
	// Open addressing by the correlation's hash, so a batch costs no
	// allocation; a slot of an older generation is empty. Rows are kept by
	// index, as the vector may move them.
	struct Slot {
		size_t hash = 0;
		uint32_t row = 0;  // the track's newest row so far
		uint32_t generation = 0;
	};
	void grow();
	std::vector<Slot> slots_;  // a power of two, at least twice the tracks
	uint32_t generation_ = 1;
	size_t tracks_ = 0;
};

// Renders an entry's texts into a stored row: classifiers as one JSON
// object (keys in the order added), witnesses and snapshots as arrays, by
// plain concatenation of the checked texts. A classifier value that is not
// JSON is logged and stored as a JSON string holding it.
void render_entry(const zelq_auditentry &entry, KnownJson &known, StoredEntry &row);

}  // namespace zelq::audit
