// A test module: interface "Hang", whose loop a test steers through files.
// It reports no progress until GATE_FILE exists, then reports every 20 ms
// until HANG_FILE exists, then runs on without reporting (a stuck loop) until
// stopped. While FAIL_FILE exists the loop fails (returns -1) at once, and
// while HOLD_FILE exists a stop does not end it. Its load waits while the file
// that the environment's ZELQ_TEST_HOLD_LOAD names exists, having made that
// name + ".held" first. Built a second time with a foreign digest
// (mod_test_foreign) to stand for a module of another build.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "zelq/config.h"
#include "zelq/devices.h"
#include "zelq/module.h"

namespace {

struct Record {
	std::atomic<bool> stop{false};
	std::string gate;
	std::string hang;
	std::string fail;
	std::string hold;
};

bool exists(const std::string &path)
{
	struct stat st{};
	return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::string variable(zelq_category *config, const char *name)
{
	const char *value = zelq_variable_find(config, name);
	return value ? value : "";
}

int hang_init(zelq_category *config, const char *, void **record)
{
	auto *r = new Record;
	r->gate = variable(config, "GATE_FILE");
	r->hang = variable(config, "HANG_FILE");
	r->fail = variable(config, "FAIL_FILE");
	r->hold = variable(config, "HOLD_FILE");
	*record = r;
	return 0;
}

int hang_loop(void *record, zelq_device_progress_fn progress, void *arg)
{
	auto *r = static_cast<Record *>(record);
	while (!r->stop.load() || exists(r->hold)) {
		if (exists(r->fail))
			return -1;
		bool reporting = (r->gate.empty() || exists(r->gate)) && !exists(r->hang);
		if (reporting)
			progress(0, arg);
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return 0;
}

void hang_stop(void *record)
{
	static_cast<Record *>(record)->stop = true;
}

void hang_destroy(void *record)
{
	delete static_cast<Record *>(record);
}

const zelq_device_interface hang_interface = {
	.kind = 99,
	.name = "Hang",
	.reserved1 = nullptr,
	.probe = nullptr,
	.init = hang_init,
	.loop = hang_loop,
	.control = nullptr,
	.query = nullptr,
	.stop = hang_stop,
	.destroy = hang_destroy,
	.reserved2 = nullptr,
	.check = nullptr,
};

void hold_load_while_asked()
{
	const char *hold = std::getenv("ZELQ_TEST_HOLD_LOAD");
	if (!hold || !exists(hold))
		return;
	std::ofstream(std::string(hold) + ".held").put('\n');
	while (exists(hold))
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

int hang_load()
{
	hold_load_while_asked();
	return zelq_device_interface_register(&hang_interface);
}

int hang_unload()
{
	return zelq_device_interface_unregister(&hang_interface);
}

zelq_module_info hang_module = {
	.self = nullptr,
	.load = hang_load,
	.reload = nullptr,
	.unload = hang_unload,
	.name = ZELQ_TEST_MODULE_NAME,
	.description = "Test sensor that can be made to hang",
	.flags = ZELQ_MODFLAG_DEFAULT,
	.digest = ZELQ_TEST_MODULE_DIGEST,
	.load_priority = 50,
	.required_modules = nullptr,
	.reserved = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
	.support_level = 0,
};

struct Registration {
	Registration() { zelq_module_register(&hang_module); }
	~Registration() { zelq_module_unregister(&hang_module); }
};
const Registration registration;

}  // namespace
