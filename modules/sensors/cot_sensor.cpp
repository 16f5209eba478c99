// The CoT sensor record and the device interface operations around the
// loop: init, check, control, query, stop, destroy and the port probe.
#include "cot_common.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "zelq/json.h"
#include "zelq/memory.h"
#include "zelq/stringfields.h"

using namespace cot;

// Settings are read before anything is allocated, so a bad key fails with nothing to undo, and
// `record_out` is written only on success. The record keeps the `config` and `id` pointers
// themselves, so both must outlive it. No socket is opened here; the loop does that.
int cot_sensor_init(struct zelq_category *config, const char *id, void **record_out)
{
	cot_settings settings {};
	if (cot_settings_read(config, &settings, nullptr) != 0)
		return -1;
	auto *record = static_cast<cot_sensor *>(__zelq_calloc(1, sizeof(cot_sensor), __FILE__, __LINE__, kFnInit));
	if (!record)
		return -1;
	record->config = config;
	record->id = id;
	// The id is read as hexadecimal: "1f" gives 31, and a null id gives 0.
	record->verbose_id = static_cast<unsigned long long>(id ? strtoll(id, nullptr, 16) : 0);
	// Zeroed memory would read as descriptor 0, which is a valid one, so "no socket" has to be set
	// explicitly.
	record->sock = -1;
	record->settings = settings;
	record->tracks = __rco_container_alloc_hash(2, 0, COT_TRACK_BUCKETS, cot_track_hash, nullptr,
		cot_track_cmp, "allocate cot tracks hash", __FILE__, __LINE__, kFnInit);
	if (!record->tracks) {
		__zelq_free(record, __FILE__, __LINE__, kFnInit);
		return -1;
	}
	*record_out = record;
	__atomic_store_n(&record->verbose, (ZELQ_OPTIONS() & ZELQ_OPT_VERBOSE_SENSORS) ? 1 : 0,
		__ATOMIC_RELAXED);
	return 0;
}

// Runs the start's own reader into settings that are then dropped; only the findings in `report`
// and the result matter.
int cot_sensor_check(const struct zelq_category *config, struct zelq_check_report *report)
{
	cot_settings settings {};
	return cot_settings_read(config, &settings, report);
}

int cot_sensor_control(void *obj, const struct zelq_device_control *option)
{
	auto *record = static_cast<cot_sensor *>(obj);
	if (option && option->kind == ZELQ_DEVICE_CONTROL_VERBOSE && option->value)
		__atomic_store_n(&record->verbose, *static_cast<const int32_t *>(option->value),
			__ATOMIC_RELAXED);
	return 0;
}

struct zelq_device_status cot_sensor_query(void *obj)
{
	const auto *record = static_cast<const cot_sensor *>(obj);
	return zelq_device_status{record->status, record->status_value};
}

// Only raises the flag. The loop tests it after each pass, and a pass waits at most 100 ms for
// sockets.
void cot_sensor_stop(void *obj)
{
	__atomic_store_n(&static_cast<cot_sensor *>(obj)->stop, 1, __ATOMIC_RELEASE);
}

// Takes no lock, so the loop must have returned before this frees the streams and sockets it uses.
void cot_sensor_destroy(void *obj)
{
	auto *record = static_cast<cot_sensor *>(obj);
	if (!record)
		return;
	cot_streams_free(record);
	close_socket(record);
	cot_udp_free(record);
	zelq_json_unref(record->devices);
	__zelq_free(record->devices_text, __FILE__, __LINE__, kFnDestroy);
	record->tracks = static_cast<rco_container *>(
		__rco_cleanup_debug(record->tracks, "cleanup cot tracks", __FILE__, __LINE__, kFnDestroy));
	__zelq_free(record, __FILE__, __LINE__, kFnDestroy);
}

namespace {

// Points the item's kind field at "Cot": in place when its space suffices,
// else grown in place, else in new space of the item's pool.
void set_item_kind(struct zelq_discovery_item *item)
{
	// The size counts the terminator, 4 bytes for "Cot", so the copy below ends the string too.
	static const char kKind[] = "Cot";
	const size_t needed = sizeof(kKind);
	zelq_string_field space = item->kind;
	// A grow that succeeds leaves `space` equal to the field, so nothing is released below.
	if (ZELQ_STRING_FIELD_SPACE(item->kind) < needed &&
		__zelq_string_field_ptr_grow(&item->__field_mgr, &item->__field_pool, needed, &item->kind) != 0)
		space = __zelq_string_field_alloc_space(&item->__field_mgr, &item->__field_pool, needed);
	if (!space)
		return;
	if (space != item->kind) {
		__zelq_string_field_release_active(item->__field_pool, item->kind);
		item->kind = space;
	}
	memcpy(const_cast<char *>(space), kKind, needed);
}

}  // namespace

// Success means the port could be bound, not that a sensor was heard. The item is returned on
// failure too, so callers must look at `error` first and still drop their reference.
struct zelq_discovery_item *cot_sensor_probe(struct zelq_category *config, char **error)
{
	struct zelq_discovery_item *item = zelq_discovery_item_alloc();
	const char *port_text = zelq_variable_find(config, "port");
	int sock = port_text ? cot_udp_listen(cot_port_from_text(port_text)) : -1;
	if (sock == -1) {
		if (error)
			*error = __zelq_strdup("Failed to connect to sensor", __FILE__, __LINE__, kFnProbe);
		return item;
	}
	if (item)
		set_item_kind(item);
	close(sock);
	return item;
}
