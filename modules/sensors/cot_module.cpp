// The module frame: the descriptor, load and unload, and the console
// command "sensor probe cot".
#include "cot_common.h"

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
