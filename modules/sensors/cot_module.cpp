// The module frame: the descriptor, load and unload, and the console
// command "sensor probe cot".
#include "cot_common.h"

#include <iterator>

#include "zelq/counters.h"
#include "zelq/memory.h"

using namespace cot;

const struct zelq_device_interface cot_device_interface = {
	.kind = 3,
	.name = "CoT",
	.reserved1 = nullptr,
	.probe = cot_sensor_probe,
	.init = cot_sensor_init,
	.loop = cot_sensor_loop,
	.control = cot_sensor_control,
	.query = cot_sensor_query,
	.stop = cot_sensor_stop,
	.destroy = cot_sensor_destroy,
	.reserved2 = nullptr,
	.check = cot_sensor_check,
};

struct zelq_module_info cot_module_info = {
	.self = nullptr,
	.load = cot_module_load,
	.reload = nullptr,
	.unload = cot_module_unload,
	.name = "mod_sensor_cot",
	.description = "Cot sensors support",
	.flags = ZELQ_MODFLAG_LOAD_ORDER,
	.digest = ZELQ_BUILD_DIGEST,
	.load_priority = 40,
	.required_modules = "extconfig",
	.reserved = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
	.support_level = 2,
};

// The host derives cmda from the command text and fills the private
// fields; the table ends with an entry that has no handler.
struct zelq_cli_entry cot_cli_entries[] = {
	{
		.cmda = {},
		.summary = "Probe Cot sensor",
		.usage = nullptr,
		.handler = cli_cot_handle_probe,
		.command = nullptr,
		.module = nullptr,
		.host_private = nullptr,
	},
	{},
};

namespace {

// The ids the host handed out for counter_defs, 0 while unregistered:
// written at load and unload only, when no sensor loop runs.
int counter_ids[COT_COUNTER_COUNT];

constexpr const char *kEventsHelp = "Reports the sensor read, by the transport and form they came in.";
constexpr const char *kRefusedHelp = "Stream connections refused, by reason.";
constexpr const char *kClosedHelp = "Stream connections the sensor took into service and closed, by reason.";

constexpr zelq_counter_def labelled(const char *name, const char *help, const char *label, const char *value)
{
	return {.name = name, .help = help, .kind = ZELQ_COUNTER_KIND_COUNTER, .label = label, .label_value = value,
		.column = nullptr};
}

// In the order of enum cot_counter. Names, help texts and columns are what
// the operator's dashboards, alert rules and scripts know: keep them.
const zelq_counter_def counter_defs[] = {
	{.name = "reports_xml", .help = "Reports the sensor read from XML events.",
		.kind = ZELQ_COUNTER_KIND_COUNTER, .label = nullptr, .label_value = nullptr, .column = "XML"},
	{.name = "reports_tak", .help = "Reports the sensor decoded from TAK protocol v1 datagrams.",
		.kind = ZELQ_COUNTER_KIND_COUNTER, .label = nullptr, .label_value = nullptr, .column = "TAK-v1"},
	{.name = "datagrams_cut", .help = "Datagrams longer than the sensor's receive limit, cut to it.",
		.kind = ZELQ_COUNTER_KIND_COUNTER, .label = nullptr, .label_value = nullptr, .column = "Cut"},
	{.name = "tracks_evicted", .help = "Tracks dropped to keep the sensor's table within its bound.",
		.kind = ZELQ_COUNTER_KIND_COUNTER, .label = nullptr, .label_value = nullptr, .column = "Evicted"},
	labelled("events", kEventsHelp, "transport", "udp-xml"),
	labelled("events", kEventsHelp, "transport", "udp-v1"),
	labelled("events", kEventsHelp, "transport", "tcp-xml"),
	labelled("events", kEventsHelp, "transport", "tcp-v1"),
	labelled("events", kEventsHelp, "transport", "tls-xml"),
	labelled("events", kEventsHelp, "transport", "tls-v1"),
	{.name = "connections_open", .help = "Stream connections the sensor holds open now, handshakes included.",
		.kind = ZELQ_COUNTER_KIND_GAUGE, .label = nullptr, .label_value = nullptr, .column = nullptr},
	{.name = "connections_accepted",
		.help = "Stream connections taken into service (a TLS one once its handshake finished).",
		.kind = ZELQ_COUNTER_KIND_COUNTER, .label = nullptr, .label_value = nullptr, .column = nullptr},
	labelled("connections_refused", kRefusedHelp, "reason", "limit"),
	labelled("connections_refused", kRefusedHelp, "reason", "address"),
	labelled("connections_refused", kRefusedHelp, "reason", "tls"),
	labelled("connections_closed", kClosedHelp, "reason", "peer"),
	labelled("connections_closed", kClosedHelp, "reason", "truncated"),
	labelled("connections_closed", kClosedHelp, "reason", "oversize"),
	labelled("connections_closed", kClosedHelp, "reason", "malformed"),
	labelled("connections_closed", kClosedHelp, "reason", "idle"),
	labelled("connections_closed", kClosedHelp, "reason", "memory"),
	labelled("connections_closed", kClosedHelp, "reason", "error"),
	labelled("connections_closed", kClosedHelp, "reason", "stop"),
	{.name = "replies_dropped", .help = "Answers not sent to a stream peer that does not read what it is sent.",
		.kind = ZELQ_COUNTER_KIND_COUNTER, .label = nullptr, .label_value = nullptr, .column = nullptr},
	{.name = "sources_dropped",
		.help = "Datagrams and stream connections dropped unread as their source is not in ALLOW_FROM.",
		.kind = ZELQ_COUNTER_KIND_COUNTER, .label = nullptr, .label_value = nullptr, .column = nullptr},
	{.name = "tak_link_state",
		.help = "The link to the sensor's TAK server: 0 down, 1 connecting, 2 connected (0 without TAK_SERVER).",
		.kind = ZELQ_COUNTER_KIND_GAUGE, .label = nullptr, .label_value = nullptr, .column = nullptr},
	{.name = "tak_reconnects", .help = "Connections to the sensor's TAK server made and then lost.",
		.kind = ZELQ_COUNTER_KIND_COUNTER, .label = nullptr, .label_value = nullptr, .column = nullptr},
	{.name = "tak_refused",
		.help = "TAK protocol v1 messages refused as they do not decode (header, version or message).",
		.kind = ZELQ_COUNTER_KIND_COUNTER, .label = nullptr, .label_value = nullptr, .column = nullptr},
	{.name = "events_skipped",
		.help = "Reports not recorded as RECORD_TYPES names no prefix of their type (friendly ones not counted).",
		.kind = ZELQ_COUNTER_KIND_COUNTER, .label = nullptr, .label_value = nullptr, .column = nullptr},
};

static_assert(std::size(counter_defs) == COT_COUNTER_COUNT);

int cli_entry_count()
{
	int count = 0;
	while (cot_cli_entries[count].handler)
		++count;
	return count;
}

}  // namespace

ZELQ_API void *__internal_sensor_cot_self(void)
{
	return cot_module_info.self;
}

int cot_counters_register(void)
{
	return zelq_counters_register(counter_defs, COT_COUNTER_COUNT, counter_ids);
}

void cot_counters_unregister(void)
{
	zelq_counters_unregister(counter_ids, COT_COUNTER_COUNT);
}

void cot_count(enum cot_counter counter, int64_t n)
{
	zelq_counter_add(counter_ids[counter], n);
}

void cot_count_set(enum cot_counter counter, int64_t value)
{
	zelq_counter_set(counter_ids[counter], value);
}

int cot_module_load(void)
{
	// Without its counters a sensor's reports would go uncounted: refused,
	// and the host withdraws what was registered.
	if (cot_counters_register() != 0)
		return -1;
	zelq_device_interface_register(&cot_device_interface);
	__zelq_cli_register_multiple(cot_cli_entries, cli_entry_count(), __internal_sensor_cot_self());
	return 0;
}

int cot_module_unload(void)
{
	zelq_device_interface_unregister(&cot_device_interface);
	zelq_cli_unregister_multiple(cot_cli_entries, cli_entry_count());
	cot_counters_unregister();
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
	struct zelq_variable *port = _zelq_variable_new("port", port_text, "", __FILE__, kFnCli, __LINE__);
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
		__zelq_free(error, __FILE__, __LINE__, kFnCli);
	} else if (item) {
		print_item(args->fd, item);
	}
	if (item)
		__rco_ref(item, -1, "", __FILE__, __LINE__, kFnCli);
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
