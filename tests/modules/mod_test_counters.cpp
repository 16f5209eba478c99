// A test module with counters: it registers a device interface and a table
// of counters at load, and its interface's init counts into the calling
// thread's block, so a test counts through a module's own code. Built as
// several modules (tests/CMakeLists.txt), each with its own descriptor name,
// interface name, counter name prefix and load result: two that live side by
// side, one whose names clash with another's, one whose load fails after it
// registered everything.
#include <iterator>

#include "zelq/counters.h"
#include "zelq/devices.h"
#include "zelq/module.h"

namespace {

enum { kSeen, kRefusedLimit, kRefusedAddress, kOpen, kCount };

const zelq_counter_def counter_defs[kCount] = {
	{.name = ZELQ_TEST_PREFIX "_seen", .help = "Times init ran.", .kind = ZELQ_COUNTER_KIND_COUNTER,
		.label = nullptr, .label_value = nullptr, .column = "Seen"},
	{.name = ZELQ_TEST_PREFIX "_refused", .help = "Refusals by reason.", .kind = ZELQ_COUNTER_KIND_COUNTER,
		.label = "reason", .label_value = "limit", .column = nullptr},
	{.name = ZELQ_TEST_PREFIX "_refused", .help = "Refusals by reason.", .kind = ZELQ_COUNTER_KIND_COUNTER,
		.label = "reason", .label_value = "address", .column = nullptr},
	{.name = ZELQ_TEST_PREFIX "_open", .help = "Open things.", .kind = ZELQ_COUNTER_KIND_GAUGE, .label = nullptr,
		.label_value = nullptr, .column = "Open"},
};

int counter_ids[kCount];

int counting_init(zelq_category *, const char *, void **record)
{
	zelq_counter_add(counter_ids[kSeen], 1);
	zelq_counter_add(counter_ids[kRefusedLimit], 3);
	zelq_counter_add(counter_ids[kOpen], 2);
	*record = counter_ids;
	return 0;
}

int counting_loop(void *, zelq_device_progress_fn, void *)
{
	return 0;
}

void counting_stop(void *) {}

void counting_destroy(void *)
{
	zelq_counter_add(counter_ids[kOpen], -1);
}

const zelq_device_interface counting_interface = {
	.kind = 98,
	.name = ZELQ_TEST_INTERFACE,
	.reserved1 = nullptr,
	.probe = nullptr,
	.init = counting_init,
	.loop = counting_loop,
	.control = nullptr,
	.query = nullptr,
	.stop = counting_stop,
	.destroy = counting_destroy,
	.reserved2 = nullptr,
	.check = nullptr,
};

// The interface first, so a refused table shows the interface withdrawn too.
int counting_load()
{
	if (zelq_device_interface_register(&counting_interface) != 0)
		return -1;
	if (zelq_counters_register(counter_defs, std::size(counter_defs), counter_ids) != 0)
		return -1;
	return ZELQ_TEST_LOAD_RESULT;
}

int counting_unload()
{
	zelq_counters_unregister(counter_ids, std::size(counter_ids));
	return zelq_device_interface_unregister(&counting_interface);
}

zelq_module_info counting_module = {
	.self = nullptr,
	.load = counting_load,
	.reload = nullptr,
	.unload = counting_unload,
	.name = ZELQ_TEST_MODULE_NAME,
	.description = "Test module with counters",
	.flags = ZELQ_MODFLAG_DEFAULT,
	.digest = ZELQ_BUILD_DIGEST,
	.load_priority = 50,
	.required_modules = nullptr,
	.reserved = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
	.support_level = 0,
};

struct Registration {
	Registration() { zelq_module_register(&counting_module); }
	~Registration() { zelq_module_unregister(&counting_module); }
};
const Registration registration;

}  // namespace
