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

void append_int(std::string &out, int value)
{
	char digits[16];
	const auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), value);
	out.append(digits, end);
}

}  // namespace

bool KnownJson::check(std::string_view text, std::string &reason)
{
	if (json_text::plainly_json(text) || texts_.find(text) != texts_.end())
		return true;
	if (!json_text::is_json(text, reason))
		return false;
	if (text.size() <= kMaxText) {
		if (texts_.size() >= kMaxTexts)
			texts_.clear();
		texts_.emplace(text);
	}
	return true;
}

void render_entry(const zelq_auditentry &entry, KnownJson &known, StoredEntry &row)
{
	const EntryBody &body = *entry.body;
	row.source.assign(body.source());
	row.correlation.assign(body.correlation());
	row.type = entry.type;
	row.subtype = entry.subtype;
	row.time_us = entry.time_us;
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
		if (span && span->length == 0)
			*span = {value_at, classifiers.size() - value_at};
	}
	classifiers += '}';
	witnesses += ']';
	snapshots += ']';
}

}  // namespace zelq::audit
