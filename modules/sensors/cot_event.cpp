// Event emission: one audit entry per reported target, with its position,
// its track and the devices that are to witness it.
#include "cot_common.h"

#include <cstring>

#include "zelq/audit.h"
#include "zelq/cot.h"
#include "zelq/json.h"
#include "zelq/memory.h"
#include "zelq/text.h"

using namespace cot;

namespace {

constexpr size_t kUuidTextSize = 40;

// Enough for every byte of a name written as \u00XX, and the NUL.
constexpr size_t kEscapedNameSize = COT_TRACK_KEY_MAX * 6 + 1;

// Writes `text` as the inside of a JSON string, less a character that cutting
// the uid to its stored length may have left incomplete at the end.
void escape_json_string(const char *text, char *out, size_t out_size)
{
	zelq_text_escape_json(text, zelq_utf8_complete_length(text, strlen(text)), out, out_size);
}

long milliseconds(const struct timeval &tv)
{
	return static_cast<long>(tv.tv_usec / 1000);
}

void add_classifiers(struct zelq_auditentry *entry, const cot_track *track, int destination,
	const struct timeval &inited_at, const struct timeval &created, double latitude, double longitude)
{
	char trackid[kEscapedNameSize];
	escape_json_string(track->name, trackid, sizeof(trackid));
	zelq_auditentry_add_classifier2(entry, ZELQ_COT_KEY_SOURCE, "{\"value\":\"sensor\"}");
	zelq_auditentry_add_classifier2(entry, ZELQ_COT_KEY_DESTINATION, "{\"value\":\"%d\"}", destination);
	zelq_auditentry_add_classifier2(entry, ZELQ_COT_KEY_TARGET,
		"{\"value\":\"target\",\"inited_at\":\"%ld%03ld\",\"created\":\"%ld%03ld\"}",
		static_cast<long>(inited_at.tv_sec), milliseconds(inited_at), static_cast<long>(created.tv_sec),
		milliseconds(created));
	zelq_auditentry_add_classifier2(entry, ZELQ_COT_KEY_LAT, "{\"value\":\"%.6f\"}", latitude);
	zelq_auditentry_add_classifier2(entry, ZELQ_COT_KEY_LNG, "{\"value\":\"%.6f\"}", longitude);
	zelq_auditentry_add_classifier2(entry, ZELQ_COT_KEY_TRACK_ID, "{\"value\":\"%s\"}", trackid);
	zelq_auditentry_add_classifier2(entry, ZELQ_COT_KEY_MESSAGE, "{\"text\":\"\"}");
}

// The device list of `devices_text`: the record's parsed copy while the
// configured text stays the same, else parsed afresh and kept. Null (logged)
// for a value that is no JSON array; such a value is not kept, so every
// event tries it afresh and reports it. `release` tells the caller to unref
// a list that could not be kept.
zelq_json *associated_devices(cot_sensor *record, const char *devices_text, bool &release)
{
	release = false;
	if (record->devices && strcmp(record->devices_text, devices_text) == 0)
		return record->devices;
	zelq_json *devices = zelq_json_load_string(devices_text, nullptr);
	if (!devices || zelq_json_typeof(devices) != ZELQ_JSON_ARRAY) {
		COT_LOG(ZELQ_LOG_ERROR, kFnEvent, "Failed to parse 'ASSOCIATED_DEVICES' attribute: '%s'\n",
			devices_text);
		zelq_json_unref(devices);
		return nullptr;
	}
	char *text = __zelq_strdup(devices_text, __FILE__, __LINE__, kFnEvent);
	if (!text) {
		release = true;
		return devices;
	}
	zelq_json_unref(record->devices);
	__zelq_free(record->devices_text, __FILE__, __LINE__, kFnEvent);
	record->devices = devices;
	record->devices_text = text;
	return devices;
}

// Names each associated device as witness and asks it for a snapshot. A
// value that is no JSON array is logged; the entry goes out without them.
void add_associated_devices(cot_sensor *record, struct zelq_auditentry *entry, const char *devices_text)
{
	bool release = false;
	zelq_json *devices = associated_devices(record, devices_text, release);
	if (!devices)
		return;
	const size_t count = zelq_json_array_size(devices);
	for (size_t i = 0; i < count; ++i) {
		const char *device = zelq_json_string_get(zelq_json_array_get(devices, i));
		zelq_auditentry_add_witness(entry, device);
		zelq_auditentry_add_snapshot_w_retry(entry, device, 0);
	}
	if (release)
		zelq_json_unref(devices);
}

}  // namespace

void cot_create_event(struct cot_sensor *record, struct cot_track *track, const char *type,
	double latitude, double longitude, int destination)
{
	struct timeval inited_at {};
	zelq_uuid_get_time(track->uuid, &inited_at);
	const struct timeval created = now();
	char uuid_text[kUuidTextSize] = {};
	zelq_uuid_to_str(track->uuid, uuid_text, sizeof(uuid_text));
	COT_DEBUG(kFnEvent, "Track '%s', %s, type: '%s', lat: %.6f, lon: %.6f\n", track->name, uuid_text,
		type, latitude, longitude);

	struct zelq_auditentry *entry =
		zelq_auditentry_alloc2(record->id, ZELQ_COT_EVENT_TYPE, ZELQ_COT_EVENT_SUBTYPE, uuid_text, &created);
	if (!entry)
		return;
	add_classifiers(entry, track, destination, inited_at, created, latitude, longitude);
	if (const char *devices = zelq_variable_find(record->config, "ASSOCIATED_DEVICES"))
		add_associated_devices(record, entry, devices);
	zelq_auditlog_push(entry);
	__rco_ref(entry, -1, "", __FILE__, __LINE__, kFnEvent);
}
