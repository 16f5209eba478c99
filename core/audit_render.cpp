// Checking and rendering entries: the writer's work between taking an entry
// off the queue and handing its row to a committer.
#include "audit_render.h"

#include <algorithm>
#include <charconv>

#include "json_text.h"
#include "zelq/cot.h"
#include "zelq/logger.h"

namespace zelq::audit {

namespace {

using zelq::json_text::append_json_string;

constexpr size_t kQuotedValueMax = 200;  // of a bad classifier value, in its log line

// The longest int, -2147483648, takes 11 characters, so the conversion cannot run out of room and
// `ec` needs no test.
void append_int(std::string &out, int value)
{
	char digits[16];
	const auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), value);
	out.append(digits, end);
}

}  // namespace

// Tries the cheapest answer first: the quick look, then the remembered texts, then a full parse.
// `reason` is meaningful only when the result is false.
bool KnownJson::check(std::string_view text, std::string &reason)
{
	if (json_text::plainly_json(text) || texts_.find(text) != texts_.end())
		return true;
	if (!json_text::is_json(text, reason))
		return false;
	if (text.size() <= kMaxText) {
		// A full set is emptied whole. That costs parsing some texts again but never changes an
		// answer.
		if (texts_.size() >= kMaxTexts)
			texts_.clear();
		texts_.emplace(text);
	}
	return true;
}

void TrackLinks::restart()
{
	tracks_ = 0;
	// Raising the generation empties the table without touching its slots. When the counter wraps
	// to 0, the mark of an unused slot, old marks could match again, so all are cleared and
	// counting resumes at 1.
	if (++generation_ == 0) {
		for (Slot &slot : slots_)
			slot.generation = 0;
		generation_ = 1;
	}
}

void TrackLinks::grow()
{
	std::vector<Slot> old(std::max<size_t>(64, slots_.size() * 2));
	// After the swap `old` holds the previous slots and slots_ the larger, empty table. Live slots
	// are placed anew because their position depends on the mask.
	old.swap(slots_);
	const size_t mask = slots_.size() - 1;
	for (const Slot &slot : old) {
		if (slot.generation != generation_)
			continue;
		size_t i = slot.hash & mask;
		while (slots_[i].generation == generation_)
			i = (i + 1) & mask;
		slots_[i] = slot;
	}
}

void TrackLinks::link(std::vector<StoredEntry> &rows, size_t at)
{
	StoredEntry &row = rows[at];
	row.track_link = 0;
	if (row.correlation.empty())
		return;
	// Keeps the table at most half full, so probing always meets an empty slot: 64 slots hold 32
	// tracks, and the next row with a correlation doubles them.
	if ((tracks_ + 1) * 2 > slots_.size())
		grow();
	const size_t hash = std::hash<std::string_view>{}(row.correlation);
	const size_t mask = slots_.size() - 1;
	for (size_t i = hash & mask;; i = (i + 1) & mask) {
		Slot &slot = slots_[i];
		if (slot.generation != generation_) {
			slot = {hash, static_cast<uint32_t>(at), generation_};
			++tracks_;
			return;
		}
		// Different correlations can share a hash, so the texts decide. The link is the distance
		// back to the track's previous row: rows 3, 7 and 10 of one track get 0, 4 and 3.
		if (slot.hash == hash && rows[slot.row].correlation == row.correlation) {
			row.track_link = static_cast<int64_t>(at - slot.row);
			slot.row = static_cast<uint32_t>(at);
			return;
		}
	}
}

void render_entry(const zelq_auditentry &entry, KnownJson &known, StoredEntry &row)
{
	const EntryBody &body = *entry.body;
	row.source.assign(body.source());
	row.correlation.assign(body.correlation());
	row.type = entry.type;
	row.subtype = entry.subtype;
	row.time_us = entry.time_us;
	// The row is reused, so spans left by an earlier entry must go.
	row.track_id_value = {};
	row.target_value = {};
	std::string &classifiers = row.classifiers;
	std::string &witnesses = row.witnesses;
	std::string &snapshots = row.snapshots;
	classifiers.assign(1, '{');
	witnesses.assign(1, '[');
	snapshots.assign(1, '[');
	std::string reason;
	for (const EntryBody::Item &item : body.items) {
		const std::string_view key = body.text(item.key_offset, item.key_length);
		if (item.kind == EntryBody::kWitness) {
			if (witnesses.size() > 1)
				witnesses += ',';
			append_json_string(witnesses, key);
			continue;
		}
		if (item.kind == EntryBody::kSnapshot) {
			if (snapshots.size() > 1)
				snapshots += ',';
			snapshots += "{\"device\":";
			append_json_string(snapshots, key);
			snapshots += ",\"retry\":";
			append_int(snapshots, item.retry);
			snapshots += '}';
			continue;
		}
		const std::string_view value = body.text(item.value_offset, item.value_length);
		if (classifiers.size() > 1)
			classifiers += ',';
		append_json_string(classifiers, key);
		classifiers += ':';
		// An offset survives the string's reallocation, where a pointer would not. After {"a": it
		// is 5, and the value 12 gives the span 5, 2.
		const size_t value_at = classifiers.size();
		if (known.check(value, reason)) {
			classifiers.append(value);
		} else {
			zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE,
				"Audit entry from '%.*s': classifier '%.*s' is not JSON (%s); stored as a JSON string: "
				"'%.*s'%s\n",
				static_cast<int>(body.source_length), body.texts.data(), static_cast<int>(key.size()),
				key.data(), reason.c_str(), static_cast<int>(std::min(value.size(), kQuotedValueMax)),
				value.data(), value.size() > kQuotedValueMax ? "..." : "");
			append_json_string(classifiers, value);
		}
		StoredEntry::Span *span = nullptr;
		if (key == ZELQ_COT_KEY_TRACK_ID)
			span = &row.track_id_value;
		else if (key == ZELQ_COT_KEY_TARGET)
			span = &row.target_value;
		// If a key comes twice, the first value keeps the span.
		if (span && span->length == 0)
			*span = {value_at, classifiers.size() - value_at};
	}
	classifiers += '}';
	witnesses += ']';
	snapshots += ']';
}

}  // namespace zelq::audit
