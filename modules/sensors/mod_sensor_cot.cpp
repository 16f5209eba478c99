// The CoT sensor: a device interface whose sensors send Cursor-on-Target
// events as UDP datagrams. Each non-friendly report becomes an audit entry
// tied to its target's track, and the module adds the console command
// "sensor probe cot".
//
// The module talks to the host only through include/zelq/*.h. The record's
// stop and verbose flags are the only data shared between threads; the
// track table and everything taken for one datagram belong to the loop.
#include "cot_internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "zelq/audit.h"
#include "zelq/json.h"
#include "zelq/logger.h"
#include "zelq/memory.h"
#include "zelq/stringfields.h"
#include "zelq/xml.h"

namespace {

constexpr const char *kModuleName = "mod_sensor_cot";
constexpr const char *kSourceFile = "mod_sensor_cot.cpp";

// Functions named in log lines: the place a failure is reported from, as
// operators know it, rather than the helper that happened to find it.
constexpr const char *kFnInit = "cot_sensor_init";
constexpr const char *kFnListen = "cot_udp_listen";
constexpr const char *kFnLoop = "cot_sensor_loop";
constexpr const char *kFnEvent = "cot_create_event";
constexpr const char *kFnDestroy = "cot_sensor_destroy";
constexpr const char *kFnDestructor = "cot_track_destructor";
constexpr const char *kFnProbe = "cot_sensor_probe";
constexpr const char *kFnCli = "cli_cot_handle_probe";

constexpr const char *kEventPath = "/*[local-name() = 'event']";
constexpr const char *kPointPath = "/*[local-name() = 'event']/*[local-name() = 'point']";

constexpr int kPollTimeoutMs = 100;
constexpr int kAuditType = 3;
constexpr int kAuditSubtype = 81;
constexpr int kDestinationOther = 1;
constexpr int kDestinationHostile = 2;
constexpr size_t kUuidTextSize = 40;

}  // namespace

// Debug lines cost one relaxed load when debugging is off.
#define COT_DEBUG(func, ...) \
	do { \
		if (ZELQ_DEBUG_ENABLED_IN(kModuleName, kSourceFile)) \
			zelq_log(ZELQ_LOG_DEBUG, kSourceFile, __LINE__, (func), __VA_ARGS__); \
	} while (0)

#define COT_LOG(level, func, ...) zelq_log((level), kSourceFile, __LINE__, (func), __VA_ARGS__)

namespace {

const char *error_text(int error, char *buffer, size_t size)
{
	// GNU strerror_r: returns a static text or one written into buffer.
	return strerror_r(error, buffer, size);
}

bool stop_requested(const cot_sensor *record)
{
	return __atomic_load_n(&record->stop, __ATOMIC_ACQUIRE) != 0;
}

bool verbose_enabled(const cot_sensor *record)
{
	return __atomic_load_n(&record->verbose, __ATOMIC_RELAXED) != 0;
}

void close_socket(cot_sensor *record)
{
	if (record->sock != -1) {
		close(record->sock);
		record->sock = -1;
	}
}

// The default receive buffer holds about 150 datagrams, so a burst or a
// short stall of the loop's thread loses the rest in the kernel. Set after
// the bind; the kernel caps the request at net.core.rmem_max.
void enlarge_receive_buffer(int sock, uint16_t port)
{
	if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &COT_RECEIVE_BUFFER_BYTES, sizeof(COT_RECEIVE_BUFFER_BYTES)) != 0) {
		char errbuf[128];
		COT_DEBUG(kFnListen, "Cannot enlarge the receive buffer of UDP port %d: %s\n", port,
			error_text(errno, errbuf, sizeof(errbuf)));
	}
}

struct timeval now()
{
	struct timeval tv {};
	gettimeofday(&tv, nullptr);
	return tv;
}

}  // namespace

// ---- Sensor record and device interface ----

uint16_t cot_port_from_text(const char *text)
{
	return static_cast<uint16_t>(static_cast<unsigned long>(strtol(text, nullptr, 10)) & 0xffffu);
}

int cot_udp_listen(uint16_t port)
{
	char errbuf[128];
	int sock = socket(AF_INET, SOCK_DGRAM, 0);
	if (sock < 0) {
		COT_LOG(ZELQ_LOG_ERROR, kFnListen, "Unable to allocate UDP socket: %s\n",
			error_text(errno, errbuf, sizeof(errbuf)));
		return -1;
	}
	struct sockaddr_in address {};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_ANY);
	address.sin_port = htons(port);
	if (bind(sock, reinterpret_cast<const struct sockaddr *>(&address), sizeof(address)) != 0) {
		int error = errno;
		COT_LOG(ZELQ_LOG_ERROR, kFnListen, "Cannot bind UDP port %d: %s\n", port,
			error_text(error, errbuf, sizeof(errbuf)));
		close(sock);
		return -1;
	}
	enlarge_receive_buffer(sock, port);
	COT_DEBUG(kFnListen, "UDP port bound: %d\n", port);
	return sock;
}

int cot_sensor_init(struct zelq_category *config, const char *id, void **record_out)
{
	if (!zelq_variable_find(config, "UDP_LISTEN_PORT")) {
		COT_LOG(ZELQ_LOG_ERROR, kFnInit, "No 'UDP_LISTEN_PORT' attribute\n");
		return -1;
	}
	auto *record = static_cast<cot_sensor *>(
		__zelq_calloc(1, sizeof(cot_sensor), kSourceFile, __LINE__, kFnInit));
	if (!record)
		return -1;
	record->config = config;
	record->id = id;
	record->sock = -1;
	record->tracks = __rco_container_alloc_hash(2, 0, COT_TRACK_BUCKETS, cot_track_hash, nullptr,
		cot_track_cmp, "allocate cot tracks hash", kSourceFile, __LINE__, kFnInit);
	if (!record->tracks) {
		__zelq_free(record, kSourceFile, __LINE__, kFnInit);
		return -1;
	}
	*record_out = record;
	__atomic_store_n(&record->verbose, (ZELQ_OPTIONS() & ZELQ_OPT_VERBOSE_SENSORS) ? 1 : 0,
		__ATOMIC_RELAXED);
	return 0;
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

void cot_sensor_stop(void *obj)
{
	__atomic_store_n(&static_cast<cot_sensor *>(obj)->stop, 1, __ATOMIC_RELEASE);
}

void cot_sensor_destroy(void *obj)
{
	auto *record = static_cast<cot_sensor *>(obj);
	if (!record)
		return;
	close_socket(record);
	zelq_json_unref(record->devices);
	__zelq_free(record->devices_text, kSourceFile, __LINE__, kFnDestroy);
	record->tracks = static_cast<rco_container *>(
		__rco_cleanup_debug(record->tracks, "cleanup cot tracks", kSourceFile, __LINE__, kFnDestroy));
	__zelq_free(record, kSourceFile, __LINE__, kFnDestroy);
}

namespace {

// Points the item's kind field at "Cot": in place when its space suffices,
// else grown in place, else in new space of the item's pool.
void set_item_kind(struct zelq_discovery_item *item)
{
	static const char kKind[] = "Cot";
	const size_t needed = sizeof(kKind);
	zelq_string_field space = item->kind;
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

struct zelq_discovery_item *cot_sensor_probe(struct zelq_category *config, char **error)
{
	struct zelq_discovery_item *item = zelq_discovery_item_alloc();
	const char *port_text = zelq_variable_find(config, "port");
	int sock = port_text ? cot_udp_listen(cot_port_from_text(port_text)) : -1;
	if (sock == -1) {
		if (error)
			*error = __zelq_strdup("Failed to connect to sensor", kSourceFile, __LINE__, kFnProbe);
		return item;
	}
	if (item)
		set_item_kind(item);
	close(sock);
	return item;
}

// ---- Track table ----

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
		__zelq_free(track->uuid, kSourceFile, __LINE__, kFnDestructor);
}

struct cot_track *cot_track_get(struct rco_container *tracks, const char *uid)
{
	auto *track = static_cast<cot_track *>(
		__rco_find(tracks, uid, RCO_SEARCH_KEY, "", kSourceFile, __LINE__, kFnLoop));
	if (track) {
		COT_DEBUG(kFnLoop, "Got existing track: '%s'\n", uid);
		return track;
	}
	// Only a new track needs the time: it stamps the track's UUID.
	const struct timeval first_seen = now();
	COT_DEBUG(kFnLoop, "Creating new track: '%s'\n", uid);
	track = static_cast<cot_track *>(
		__rco_alloc(sizeof(cot_track), cot_track_destructor, 0, "", kSourceFile, __LINE__, kFnLoop));
	if (!track)
		return nullptr;
	memcpy(track->name, uid, strnlen(uid, COT_TRACK_KEY_MAX));
	track->uuid = zelq_uuid_generate_time(&first_seen);
	if (!track->uuid ||
		__rco_link(tracks, track, 0, "link track into cot tracks container", kSourceFile, __LINE__,
			kFnLoop) != 0) {
		__rco_ref(track, -1, "", kSourceFile, __LINE__, kFnLoop);
		return nullptr;
	}
	return track;
}

// ---- Event emission ----

namespace {

// Enough for every byte of a name written as \u00XX, and the NUL.
constexpr size_t kEscapedNameSize = COT_TRACK_KEY_MAX * 6 + 1;

// The length of `text` without a multi-byte UTF-8 sequence that cutting the
// uid to its stored length may have left incomplete at the end.
size_t complete_utf8_length(const char *text, size_t length)
{
	size_t start = length;
	size_t continuation = 0;
	while (start > 0 && continuation < 3 && (static_cast<unsigned char>(text[start - 1]) & 0xc0) == 0x80) {
		--start;
		++continuation;
	}
	if (start == 0)
		return length;
	const auto lead = static_cast<unsigned char>(text[start - 1]);
	const size_t sequence = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
	return (sequence > 1 && continuation + 1 < sequence) ? start - 1 : length;
}

// Writes `text` as the inside of a JSON string.
void escape_json_string(const char *text, char *out, size_t out_size)
{
	static const char kHex[] = "0123456789abcdef";
	const size_t length = complete_utf8_length(text, strlen(text));
	size_t w = 0;
	for (size_t i = 0; i < length && w + 7 <= out_size; ++i) {
		const auto c = static_cast<unsigned char>(text[i]);
		if (c == '"' || c == '\\') {
			out[w++] = '\\';
			out[w++] = static_cast<char>(c);
		} else if (c < 0x20) {
			out[w++] = '\\';
			out[w++] = 'u';
			out[w++] = '0';
			out[w++] = '0';
			out[w++] = kHex[c >> 4];
			out[w++] = kHex[c & 0xf];
		} else {
			out[w++] = static_cast<char>(c);
		}
	}
	out[w] = '\0';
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
	zelq_auditentry_add_classifier2(entry, "EVENT-SOURCE", "{\"value\":\"sensor\"}");
	zelq_auditentry_add_classifier2(entry, "EVENT-DESTINATION", "{\"value\":\"%d\"}", destination);
	zelq_auditentry_add_classifier2(entry, "GEO-target",
		"{\"value\":\"target\",\"inited_at\":\"%ld%03ld\",\"created\":\"%ld%03ld\"}",
		static_cast<long>(inited_at.tv_sec), milliseconds(inited_at), static_cast<long>(created.tv_sec),
		milliseconds(created));
	zelq_auditentry_add_classifier2(entry, "GEO-lat", "{\"value\":\"%.6f\"}", latitude);
	zelq_auditentry_add_classifier2(entry, "GEO-lng", "{\"value\":\"%.6f\"}", longitude);
	zelq_auditentry_add_classifier2(entry, "GEO-CoT-trackid", "{\"value\":\"%s\"}", trackid);
	zelq_auditentry_add_classifier2(entry, "message", "{\"text\":\"\"}");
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
	char *text = __zelq_strdup(devices_text, kSourceFile, __LINE__, kFnEvent);
	if (!text) {
		release = true;
		return devices;
	}
	zelq_json_unref(record->devices);
	__zelq_free(record->devices_text, kSourceFile, __LINE__, kFnEvent);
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
		zelq_auditentry_alloc2(record->id, kAuditType, kAuditSubtype, uuid_text, &created);
	if (!entry)
		return;
	add_classifiers(entry, track, destination, inited_at, created, latitude, longitude);
	if (const char *devices = zelq_variable_find(record->config, "ASSOCIATED_DEVICES"))
		add_associated_devices(record, entry, devices);
	zelq_auditlog_push(entry);
	__rco_ref(entry, -1, "", kSourceFile, __LINE__, kFnEvent);
}

// ---- Message handling ----

namespace {

// Everything taken from the host for one datagram, given back in the
// order the handler's exits need: coordinates, identity, results, document.
struct datagram_objects {
	struct zelq_xml_doc *doc = nullptr;
	struct zelq_xml_xpath_results *results = nullptr;
	const char *uid = nullptr;
	const char *type = nullptr;
	const char *lat = nullptr;
	const char *lon = nullptr;

	datagram_objects() = default;
	datagram_objects(const datagram_objects &) = delete;
	datagram_objects &operator=(const datagram_objects &) = delete;
	~datagram_objects()
	{
		zelq_xml_free_attr(lon);
		zelq_xml_free_attr(lat);
		zelq_xml_free_attr(type);
		zelq_xml_free_attr(uid);
		zelq_xml_xpath_results_free(results);
		zelq_xml_close(doc);
	}

	// The first node of `path`, keeping its result set; null when none.
	struct zelq_xml_node *query_first(const char *path)
	{
		zelq_xml_xpath_results_free(results);
		results = zelq_xml_query(doc, path);
		return results ? zelq_xml_xpath_get_first_result(results) : nullptr;
	}
};

// A coordinate text read as strtod reads it. A plain decimal such as
// 48.858370 (the usual case) goes through from_chars, which gives the same
// correctly rounded value in a third of the time; anything else (blanks,
// signs, exponents, hex, junk behind the number) is strtod's.
double coordinate(const char *text)
{
	const char first = text[0];
	if (first == '-' || first == '.' || (first >= '0' && first <= '9')) {
		double value = 0.0;
		const char *end = text + strlen(text);
		const auto [stop, error] = std::from_chars(text, end, value, std::chars_format::fixed);
		if (error == std::errc() && stop == end)
			return value;
	}
	return strtod(text, nullptr);
}

// 0 for a friendly type (no event), else the destination code.
int destination_of(const char *type)
{
	if (strncmp(type, "a-f", 3) == 0)
		return 0;
	if (strncmp(type, "a-h", 3) == 0)
		return kDestinationHostile;
	return kDestinationOther;
}

}  // namespace

void cot_handle_message(struct cot_sensor *record, const char *text, size_t length)
{
	datagram_objects held;
	held.doc = zelq_xml_read_memory(text, length);
	if (!held.doc) {
		COT_LOG(ZELQ_LOG_ERROR, kFnLoop, "Wrong content of message: '%s'\n", text);
		return;
	}
	struct zelq_xml_node *event = held.query_first(kEventPath);
	if (!event) {
		COT_LOG(ZELQ_LOG_ERROR, kFnLoop, "No <event> in the message: '%s'\n", text);
		return;
	}
	held.uid = zelq_xml_get_attribute(event, "uid");
	held.type = zelq_xml_get_attribute(event, "type");
	if (!held.uid || !held.type) {
		COT_LOG(ZELQ_LOG_ERROR, kFnLoop, "No uid|type attributes in the <event>: '%s'\n", text);
		return;
	}
	struct zelq_xml_node *point = held.query_first(kPointPath);
	if (!point) {
		COT_LOG(ZELQ_LOG_WARNING, kFnLoop, "No 'event/point node\n");
		return;
	}
	held.lat = zelq_xml_get_attribute(point, "lat");
	held.lon = zelq_xml_get_attribute(point, "lon");
	if (!held.lat || !held.lon) {
		COT_LOG(ZELQ_LOG_WARNING, kFnLoop, "No 'lat' and 'lon' attributes\n");
		return;
	}
	struct cot_track *track = cot_track_get(record->tracks, held.uid);
	if (!track)
		return;
	const double latitude = coordinate(held.lat);
	const double longitude = coordinate(held.lon);
	if (const int destination = destination_of(held.type))
		cot_create_event(record, track, held.type, latitude, longitude, destination);
	__rco_ref(track, -1, "", kSourceFile, __LINE__, kFnLoop);
}

// ---- Receive loop ----

namespace {

// Receives one datagram into `buffer` and hands it on. -1 only for a
// receive failure that ends the loop.
int receive_one(cot_sensor *record, char (&buffer)[COT_RECV_BUFFER_SIZE], unsigned long long verbose_id)
{
	memset(buffer, 0, sizeof(buffer));
	const ssize_t count = recv(record->sock, buffer, COT_RECV_MAX, 0);
	if (count == 0) {
		// Anyone may send an empty datagram; it must not stop the sensor.
		COT_DEBUG(kFnLoop, "Skipping an empty datagram\n");
		return 0;
	}
	if (count < 0) {
		const int error = errno;
		if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK)
			return 0;
		char errbuf[128];
		COT_LOG(ZELQ_LOG_ERROR, kFnLoop, "Unable to receive message: %d, %s\n", static_cast<int>(count),
			error_text(error, errbuf, sizeof(errbuf)));
		return -1;
	}
	COT_DEBUG(kFnLoop, "Got mesage from UDP %d bytes\n", static_cast<int>(count));
	if (verbose_enabled(record))
		__zelq_verbose(kSourceFile, __LINE__, kFnLoop, -1, "[%08llx] Got from UDP: '%s'\n", verbose_id,
			buffer);
	cot_handle_message(record, buffer, static_cast<size_t>(count));
	return 0;
}

// Whether the socket has something to receive (data or an error state)
// within one poll pass.
bool wait_readable(int sock)
{
	struct pollfd watched {};
	watched.fd = sock;
	watched.events = POLLIN;
	const int ready = poll(&watched, 1, kPollTimeoutMs);
	if (ready < 0) {
		const int error = errno;
		if (error != EINTR) {
			char errbuf[128];
			COT_LOG(ZELQ_LOG_WARNING, kFnLoop, "poll returned < 0: %s\n",
				error_text(error, errbuf, sizeof(errbuf)));
		}
		return false;
	}
	return ready > 0;
}

}  // namespace

int cot_sensor_loop(void *obj, zelq_device_progress_fn progress, void *progress_arg)
{
	auto *record = static_cast<cot_sensor *>(obj);
	const char *port_text = zelq_variable_find(record->config, "UDP_LISTEN_PORT");
	if (!port_text) {
		COT_LOG(ZELQ_LOG_ERROR, kFnLoop, "No 'UDP_LISTEN_PORT' attribute\n");
		return -1;
	}
	// A restarted loop must not leak the socket of its earlier run.
	close_socket(record);
	record->sock = cot_udp_listen(cot_port_from_text(port_text));
	if (record->sock == -1)
		return -1;
	if (stop_requested(record))
		return 0;

	const auto verbose_id =
		static_cast<unsigned long long>(record->id ? strtoll(record->id, nullptr, 16) : 0);
	char buffer[COT_RECV_BUFFER_SIZE];
	for (;;) {
		if (progress)
			progress(0, progress_arg);
		if (wait_readable(record->sock) && receive_one(record, buffer, verbose_id) != 0)
			return -1;
		if (stop_requested(record))
			return 0;
	}
}

// ---- Module frame and console command ----

const struct zelq_device_interface cot_device_interface = {
	3,
	"CoT",
	nullptr,
	cot_sensor_probe,
	cot_sensor_init,
	cot_sensor_loop,
	cot_sensor_control,
	cot_sensor_query,
	cot_sensor_stop,
	cot_sensor_destroy,
	nullptr,
};

struct zelq_module_info cot_module_info = {
	nullptr,
	cot_module_load,
	nullptr,
	cot_module_unload,
	"mod_sensor_cot",
	"Cot sensors support",
	2,
	ZELQ_BUILD_DIGEST,
	40,
	"extconfig",
	{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
	2,
};

struct zelq_cli_entry cot_cli_entries[1] = {
	{{}, "Probe Cot sensor", nullptr, cli_cot_handle_probe, nullptr, nullptr, nullptr},
};

ZELQ_API void *__internal_sensor_cot_self(void)
{
	return cot_module_info.self;
}

int cot_module_load(void)
{
	zelq_device_interface_register(&cot_device_interface);
	__zelq_cli_register_multiple(cot_cli_entries, 1, __internal_sensor_cot_self());
	return 0;
}

int cot_module_unload(void)
{
	zelq_device_interface_unregister(&cot_device_interface);
	zelq_cli_unregister_multiple(cot_cli_entries, 1);
	return 0;
}

namespace {

void print_item(int fd, const struct zelq_discovery_item *item)
{
	zelq_cli(fd, "Model:        '%s'\nFirmware:     '%s'\nSerial:       '%s'\n", item->model,
		item->firmware, item->serial);
	zelq_cli(fd, "Attrs:\n");
	for (const zelq_variable *attr = zelq_category_first(item->attrs); attr; attr = attr->next)
		zelq_cli(fd, "   %s: '%s'\n", attr->name, attr->value);
}

// The console's one-variable category for a probe; null when the host
// could not build it.
struct zelq_category *probe_category(const char *port_text)
{
	struct zelq_category *category = zelq_category_new("", "", -1);
	if (!category)
		return nullptr;
	struct zelq_variable *port = _zelq_variable_new("port", port_text, "", kSourceFile, kFnCli, __LINE__);
	if (!port) {
		zelq_category_destroy(category);
		return nullptr;
	}
	zelq_variable_append(category, port);
	return category;
}

}  // namespace

int cli_cot_handle_probe(struct zelq_cli_entry *entry, int phase, struct zelq_cli_args *args)
{
	if (phase == ZELQ_CLI_INIT) {
		entry->command = "sensor probe cot";
		entry->usage = "Usage: sensor probe cot <udp port>\n"
			       "       Probe Cot sensor\n"
			       "       Example: sensor probe cot 8087\n";
		return ZELQ_CLI_SUCCESS;
	}
	if (phase == ZELQ_CLI_GENERATE)
		return ZELQ_CLI_SUCCESS;
	if (args->argc <= 3)
		return ZELQ_CLI_SHOWUSAGE;

	const char *port_text = args->argv[3];
	zelq_cli(args->fd, "Probing ':%d'. Please wait...\n", cot_port_from_text(port_text));
	struct zelq_category *category = probe_category(port_text);
	if (!category) {
		COT_LOG(ZELQ_LOG_ERROR, kFnCli, "Cannot build the probe configuration\n");
		return ZELQ_CLI_FAILURE;
	}
	char *error = nullptr;
	struct zelq_discovery_item *item = cot_sensor_probe(category, &error);
	if (error) {
		zelq_cli(args->fd, "ERROR: '%s'\n", error);
		__zelq_free(error, kSourceFile, __LINE__, kFnCli);
	} else if (item) {
		print_item(args->fd, item);
	}
	if (item)
		__rco_ref(item, -1, "", kSourceFile, __LINE__, kFnCli);
	zelq_category_destroy(category);
	return ZELQ_CLI_SUCCESS;
}

namespace {

// Registers the descriptor when the file is loaded and withdraws it when
// the file goes. A static object rather than a bare constructor function,
// so that in a program linking these objects directly the withdrawal runs
// before the host's own registries are torn down at exit.
struct descriptor_registration {
	descriptor_registration() { zelq_module_register(&cot_module_info); }
	~descriptor_registration() { zelq_module_unregister(&cot_module_info); }
	descriptor_registration(const descriptor_registration &) = delete;
	descriptor_registration &operator=(const descriptor_registration &) = delete;
};

const descriptor_registration registration;

}  // namespace
