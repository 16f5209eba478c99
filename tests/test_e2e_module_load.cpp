// Loads the built mod_sensor_cot.so through the host's loader and checks
// what it registers (descriptor, interface, console entry, counters) and
// that unloading withdraws all of it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support.h"
#include "zelq/cli.h"
#include "zelq/counters.h"
#include "zelq/devices.h"
#include "zelq/memory.h"
#include "zelq/module.h"

namespace {

const zelq_module_info *find_module(const char *name)
{
	struct Search {
		const char *name;
		const zelq_module_info *found;
	} search{name, nullptr};
	zelq_module_foreach(
		[](const zelq_module_info *info, const char *, void *arg) {
			auto *s = static_cast<Search *>(arg);
			if (std::string(info->name) == s->name)
				s->found = info;
		},
		&search);
	return search.found;
}

const zelq_cli_entry *find_command(const char *command)
{
	struct Search {
		const char *command;
		const zelq_cli_entry *found;
	} search{command, nullptr};
	zelq_cli_foreach(
		[](const zelq_cli_entry *entry, void *arg) {
			auto *s = static_cast<Search *>(arg);
			if (entry->command && std::string(entry->command) == s->command)
				s->found = entry;
		},
		&search);
	return search.found;
}

// The counters listed for `interface` (every one for null): name and column.
std::vector<std::pair<std::string, std::string>> counters_of(const char *interface)
{
	std::vector<std::pair<std::string, std::string>> out;
	zelq_counter_foreach(
		interface, nullptr,
		[](const zelq_counter_info *info, void *arg) {
			static_cast<std::vector<std::pair<std::string, std::string>> *>(arg)->emplace_back(
				info->name, info->column ? info->column : "");
		},
		&out);
	return out;
}

}  // namespace

TEST(ModuleLoad, CotModuleRegistersAndWithdrawsEverything)
{
	char *error = nullptr;
	ASSERT_EQ(zelq_module_load(ZELQ_MODULE_DIR, "mod_sensor_cot", &error), 0) << (error ? error : "");

	const zelq_module_info *info = find_module("mod_sensor_cot");
	ASSERT_NE(info, nullptr);
	EXPECT_NE(info->self, nullptr);
	EXPECT_STREQ(info->description, "Cot sensors support");
	EXPECT_EQ(info->flags, 2u);
	EXPECT_STREQ(info->digest, ZELQ_BUILD_DIGEST);
	EXPECT_EQ(info->load_priority, 40);
	EXPECT_STREQ(info->required_modules, "extconfig");
	EXPECT_EQ(info->support_level, 2);
	EXPECT_EQ(info->reload, nullptr);

	const zelq_device_interface *cot = zelq_device_interface_find("CoT");
	ASSERT_NE(cot, nullptr);
	EXPECT_EQ(cot->kind, 3);
	EXPECT_STREQ(cot->name, "CoT");
	EXPECT_EQ(cot->reserved1, nullptr);
	EXPECT_EQ(cot->reserved2, nullptr);
	for (const void *operation : {(const void *)cot->probe, (const void *)cot->init, (const void *)cot->loop,
		     (const void *)cot->control, (const void *)cot->query, (const void *)cot->stop,
		     (const void *)cot->destroy})
		EXPECT_NE(operation, nullptr);

	const zelq_cli_entry *probe = find_command("sensor probe cot");
	ASSERT_NE(probe, nullptr);
	EXPECT_STREQ(probe->summary, "Probe Cot sensor");
	EXPECT_EQ(probe->module, info->self);
	EXPECT_EQ(zelq_test::cli_output("sensor probe cot").rfind("Usage: sensor probe cot <udp port>\n", 0), 0u);
	std::vector<std::pair<std::string, std::string>> counters = {{"reports_xml", "XML"}, {"reports_tak", "TAK-v1"},
		{"datagrams_cut", "Cut"}, {"tracks_evicted", "Evicted"}};
	// Families of one name and several label values (listed, not columns).
	for (const auto &[name, values] : std::vector<std::pair<std::string, int>>{{"events", 6},
		     {"connections_open", 1}, {"connections_accepted", 1}, {"connections_refused", 3},
		     {"connections_closed", 8}, {"replies_dropped", 1}, {"sources_dropped", 1}, {"tak_link_state", 1},
		     {"tak_reconnects", 1}, {"tak_refused", 1}, {"events_skipped", 1}})
		counters.insert(counters.end(), static_cast<size_t>(values), {name, ""});
	EXPECT_EQ(counters_of("CoT"), counters);

	ASSERT_EQ(zelq_module_unload("mod_sensor_cot", &error), 0) << (error ? error : "");
	EXPECT_EQ(find_module("mod_sensor_cot"), nullptr);
	EXPECT_EQ(zelq_device_interface_find("CoT"), nullptr);
	EXPECT_EQ(find_command("sensor probe cot"), nullptr);
	EXPECT_TRUE(counters_of(nullptr).empty());
	zelq_free(error);
}

TEST(ModuleLoad, OnlyTheModuleHandleIsExported)
{
	// The host finds the module through its descriptor; the one symbol it
	// exports by name is the handle accessor.
	const std::string nm = std::string("nm -D --defined-only ") + ZELQ_MODULE_DIR +
		"/mod_sensor_cot.so | awk '$2 ~ /[TDBR]/ {print $3}'";
	FILE *pipe = popen(nm.c_str(), "r");
	ASSERT_NE(pipe, nullptr);
	std::string symbols;
	char line[256];
	while (fgets(line, sizeof(line), pipe))
		symbols += line;
	pclose(pipe);
	EXPECT_NE(symbols.find("__internal_sensor_cot_self\n"), std::string::npos) << symbols;
	EXPECT_EQ(symbols.find("cot_sensor_loop"), std::string::npos) << symbols;
	EXPECT_EQ(symbols.find("cot_handle_message"), std::string::npos) << symbols;
}
