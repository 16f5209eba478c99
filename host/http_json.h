// What the listener's JSON documents share: jansson handles, texts made
// valid UTF-8, the facts read from a stored row's classifiers, and rows
// copied out of the store's readers. Internal to the host.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <jansson.h>

#include "http_api.h"
#include "zelq/audit.h"

namespace zelq::host {

struct JsonDecref {
	void operator()(json_t *json) const { json_decref(json); }
};
using Json = std::unique_ptr<json_t, JsonDecref>;

// A JSON string of `text` (bytes that are not UTF-8 as U+FFFD), null for null.
json_t *text_value(const char *text);
json_t *text_value(const std::string &text);
json_t *optional_real(const std::optional<double> &value);
json_t *optional_integer(const std::optional<int> &value);

// What the page and the API need from one stored row's classifiers.
struct EventFacts {
	Json classifiers;
	Json witnesses;
	const char *track_id = nullptr;  // inside `classifiers`
	std::optional<int> destination;
	std::optional<double> lat, lng;
};
EventFacts read_facts(const zelq_audit_row &row);

// An event of /api/events.
Json event_object(const zelq_audit_row &row);

// Compact text with a final line feed. Throws std::bad_alloc.
std::string dump(json_t *json);
// {member: value}, 200.
Body wrap(const char *member, Json value);
Body store_unavailable();

// A stored row copied out of the reader, so the JSON work happens after the
// store's read lock is released.
struct OwnedRow {
	int64_t id;
	int64_t time_us;
	int type, subtype;
	std::string source, correlation, classifiers, witnesses;

	zelq_audit_row view() const
	{
		return zelq_audit_row{id, source.c_str(), type, subtype, correlation.c_str(), time_us, 0,
			classifiers.c_str(), witnesses.c_str(), nullptr};
	}
};
OwnedRow owned_row(const zelq_audit_row &row);

// A zelq_audit_row_fn that appends to a std::vector<OwnedRow>.
int copy_row(void *arg, const zelq_audit_row *row);

}  // namespace zelq::host
