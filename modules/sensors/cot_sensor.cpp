// The CoT sensor record and the device interface operations around the
// loop: init, check, control, query, stop, destroy, the port probe, and the
// socket the loop receives on.
#include "cot_common.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "zelq/json.h"
#include "zelq/memory.h"
#include "zelq/stringfields.h"

using namespace cot;

void cot::close_socket(cot_sensor *record)
{
	if (record->sock != -1) {
		close(record->sock);
		record->sock = -1;
	}
}

namespace {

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

std::string address_text(uint32_t address)
{
	char text[INET_ADDRSTRLEN] = {};
	struct in_addr in {};
	in.s_addr = address;
	inet_ntop(AF_INET, &in, text, sizeof(text));
	return text;
}

}  // namespace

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

int cot_join_groups(const struct cot_sensor *record)
{
	const cot_settings &settings = record->settings;
	for (size_t i = 0; i < settings.group_count; ++i) {
		struct ip_mreq request {};
		request.imr_multiaddr.s_addr = settings.groups[i];
		request.imr_interface.s_addr = settings.group_interface;
		const std::string group = address_text(settings.groups[i]);
		const std::string on = settings.group_interface == htonl(INADDR_ANY) ? "any interface"
											: address_text(settings.group_interface);
		if (setsockopt(record->sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0) {
			char errbuf[128];
			COT_LOG(ZELQ_LOG_ERROR, kFnLoop, "Cannot join multicast group %s on %s: %s\n", group.c_str(),
				on.c_str(), error_text(errno, errbuf, sizeof(errbuf)));
			return -1;
		}
		COT_DEBUG(kFnLoop, "Joined multicast group %s on %s\n", group.c_str(), on.c_str());
	}
	return 0;
}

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
			*error = __zelq_strdup("Failed to connect to sensor", __FILE__, __LINE__, kFnProbe);
		return item;
	}
	if (item)
		set_item_kind(item);
	close(sock);
	return item;
}
