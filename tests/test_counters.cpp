// The counter registry: registration and its refusals, counting from bound
// threads, reading as the host's views do, withdrawal; and modules' counters
// kept apart and withdrawn with their module (test modules loaded through the
// host's loader).
#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "zelq/counters.h"
#include "zelq/devices.h"
#include "zelq/memory.h"
#include "zelq/module.h"

namespace {

using zelq_test::CounterBlock;
using zelq_test::LogCapture;

struct Listed {
	std::string name, help, label, label_value, column;
	int kind;
	int64_t value;
	bool operator==(const Listed &) const = default;
};

void PrintTo(const Listed &l, std::ostream *os)
{
	*os << l.name << "{" << l.label << "=" << l.label_value << "} " << l.value << " kind " << l.kind << " column '"
	    << l.column << "' help '" << l.help << "'";
}

// What the registry lists for `interface` (every counter for null), with
// the values of `block`.
std::vector<Listed> listed(const char *interface, const zelq_thread_counters *block = nullptr)
{
	std::vector<Listed> out;
	zelq_counter_foreach(
		interface, block,
		[](const zelq_counter_info *info, void *arg) {
			static_cast<std::vector<Listed> *>(arg)->push_back({info->name, info->help,
				info->label ? info->label : "", info->label_value ? info->label_value : "",
				info->column ? info->column : "", info->kind, info->value});
		},
		&out);
	return out;
}

std::vector<std::string> listed_names(const char *interface)
{
	std::vector<std::string> names;
	for (const Listed &l : listed(interface))
		names.push_back(l.name + (l.label_value.empty() ? "" : "/" + l.label_value));
	return names;
}

zelq_counter_def counter(const char *name, const char *column = nullptr)
{
	return {.name = name, .help = "Things seen.", .kind = ZELQ_COUNTER_KIND_COUNTER, .label = nullptr,
		.label_value = nullptr, .column = column};
}

zelq_counter_def labelled(const char *name, const char *value)
{
	return {.name = name, .help = "Things refused.", .kind = ZELQ_COUNTER_KIND_COUNTER, .label = "reason",
		.label_value = value, .column = nullptr};
}

zelq_counter_def gauge(const char *name)
{
	return {.name = name, .help = "Things open.", .kind = ZELQ_COUNTER_KIND_GAUGE, .label = nullptr,
		.label_value = nullptr, .column = "Open"};
}

TEST(CounterRegistry, CountedFromABoundThreadReadAndWithdrawn)
{
	const zelq_counter_def defs[] = {counter("seen", "Seen"), labelled("refused", "limit"),
		labelled("refused", "address"), gauge("open")};
	int ids[std::size(defs)] = {};
	ASSERT_EQ(zelq_counters_register(defs, std::size(defs), ids), 0);
	for (int id : ids)
		EXPECT_GT(id, 0);

	CounterBlock block;
	std::thread sensor([&] {
		block.bind();
		zelq_counter_add(ids[0], 5);
		zelq_counter_add(ids[1], 2);
		zelq_counter_add(ids[3], 3);
		zelq_counter_add(ids[3], -1);
		block.unbind();
	});
	sensor.join();
	// Nothing is bound on this thread: counting here lands nowhere.
	zelq_counter_add(ids[0], 100);

	EXPECT_EQ(listed(nullptr, block.get()), (std::vector<Listed>{
		{"seen", "Things seen.", "", "", "Seen", ZELQ_COUNTER_KIND_COUNTER, 5},
		{"refused", "Things refused.", "reason", "limit", "", ZELQ_COUNTER_KIND_COUNTER, 2},
		{"refused", "Things refused.", "reason", "address", "", ZELQ_COUNTER_KIND_COUNTER, 0},
		{"open", "Things open.", "", "", "Open", ZELQ_COUNTER_KIND_GAUGE, 2},
	}));
	EXPECT_EQ(block.host().xml_parsed, 0u);

	block.bind();
	zelq_counter_set(ids[3], 7);
	EXPECT_EQ(block.value("open"), 7);
	zelq_counters_unregister(ids, std::size(ids));
	for (int id : ids)
		EXPECT_EQ(id, 0);
	zelq_counter_add(ids[0], 1);  // an id of 0 counts nothing
	block.unbind();
	EXPECT_TRUE(listed(nullptr).empty());
	EXPECT_EQ(block.value("seen"), std::nullopt);
}

TEST(CounterRegistry, RefusesMalformedAndClashingDefinitionsWhole)
{
	const zelq_counter_def held[] = {counter("held"), labelled("held_by_reason", "limit")};
	int held_ids[std::size(held)] = {};
	ASSERT_EQ(zelq_counters_register(held, std::size(held), held_ids), 0);

	auto with = [](zelq_counter_def def, auto change) {
		change(def);
		return def;
	};
	const std::string long_name(ZELQ_COUNTER_NAME_MAX + 1, 'n');
	const std::string long_help(ZELQ_COUNTER_HELP_MAX + 1, 'h');
	const struct Case {
		const char *what;
		zelq_counter_def def;
		const char *reason;
	} cases[] = {
		{"no name", counter(nullptr), "a name is lower-case letters"},
		{"empty name", counter(""), "a name is lower-case letters"},
		{"upper case", counter("Seen"), "a name is lower-case letters"},
		{"leading digit", counter("1seen"), "a name is lower-case letters"},
		{"blank", counter("seen twice"), "a name is lower-case letters"},
		{"too long", counter(long_name.c_str()), "a name is lower-case letters"},
		{"_total", counter("seen_total"), "may not end in '_total'"},
		{"host field", counter("port"), "the host's sensor views use that name"},
		{"host count", counter("documents_parsed"), "the host's sensor views use that name"},
		{"host gauge", gauge("multicast_group"), "the host's sensor views use that name"},
		{"no help", with(counter("x"), [](auto &d) { d.help = nullptr; }), "the help text is one line"},
		{"two lines", with(counter("x"), [](auto &d) { d.help = "one\ntwo"; }), "the help text is one line"},
		{"long help", with(counter("x"), [&](auto &d) { d.help = long_help.c_str(); }), "the help text is one line"},
		{"kind", with(counter("x"), [](auto &d) { d.kind = 7; }), "neither counter nor gauge"},
		{"label without value", with(counter("x"), [](auto &d) { d.label = "reason"; }), "a label needs a value"},
		{"value without label", with(counter("x"), [](auto &d) { d.label_value = "limit"; }), "a label needs a value"},
		{"label sensor", with(labelled("x", "a"), [](auto &d) { d.label = "sensor"; }), "'sensor' and 'group'"},
		{"label group", with(labelled("x", "a"), [](auto &d) { d.label = "group"; }), "'sensor' and 'group'"},
		{"label name", with(labelled("x", "a"), [](auto &d) { d.label = "Reason"; }), "a label name is"},
		{"label value quote", labelled("x", "a\"b"), "a label value is"},
		{"column blank", counter("x", "Two words"), "a column title is"},
		{"column long", counter("x", "Seventeen-letters"), "a column title is"},
		{"duplicate", counter("held"), "that name and label value are registered already"},
		{"duplicate label value", labelled("held_by_reason", "limit"),
			"that name and label value are registered already"},
		{"labelled and not", labelled("held", "limit"), "another kind, help text or label"},
		{"other kind", gauge("held"), "another kind, help text or label"},
		{"other help", with(counter("held_by_reason"), [](auto &d) {
			d.label = "reason";
			d.label_value = "address";
			d.help = "Other words.";
		}), "another kind, help text or label"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// A good definition before the bad one is not kept either.
		const zelq_counter_def table[] = {counter("fine"), c.def};
		int ids[2] = {-5, -5};
		zelq_test::ScopedRateLimit every_line(0, 0);
		LogCapture log;
		EXPECT_EQ(zelq_counters_register(table, 2, ids), -1);
		EXPECT_EQ(ids[0], 0);
		EXPECT_EQ(ids[1], 0);
		EXPECT_EQ(log.count("refused: "), 1u) << log.joined();
		EXPECT_EQ(log.count(c.reason), 1u) << log.joined();
		EXPECT_EQ(listed_names(nullptr),
			(std::vector<std::string>{"held", "held_by_reason/limit"}));
	}
	// Another label value of a held name is taken.
	const zelq_counter_def more[] = {labelled("held_by_reason", "address")};
	int more_ids[1] = {};
	EXPECT_EQ(zelq_counters_register(more, 1, more_ids), 0);
	zelq_counters_unregister(more_ids, 1);
	zelq_counters_unregister(held_ids, std::size(held_ids));
}

TEST(CounterRegistry, ASlotGivenAgainStartsAtZeroAndAStaleIdWithdrawsNothing)
{
	CounterBlock block;
	block.bind();
	const zelq_counter_def first[] = {counter("first")};
	int first_ids[1] = {};
	ASSERT_EQ(zelq_counters_register(first, 1, first_ids), 0);
	zelq_counter_add(first_ids[0], 9);
	int stale = first_ids[0];
	zelq_counters_unregister(first_ids, 1);

	const zelq_counter_def second[] = {counter("second")};
	int second_ids[1] = {};
	ASSERT_EQ(zelq_counters_register(second, 1, second_ids), 0);
	EXPECT_NE(second_ids[0], stale);  // the slot may be the same, the id is not
	EXPECT_EQ(block.value("second"), 0);
	zelq_counters_unregister(&stale, 1);
	EXPECT_EQ(stale, 0);
	EXPECT_EQ(listed_names(nullptr), (std::vector<std::string>{"second"}));
	zelq_counters_unregister(second_ids, 1);
	block.unbind();
}

TEST(CounterRegistry, RefusesOnceEverySlotIsTaken)
{
	std::vector<std::string> names;
	std::vector<int> ids;
	zelq_test::ScopedRateLimit every_line(0, 0);
	LogCapture log;
	for (int i = 0; i < 10000; ++i) {
		names.push_back("fill_" + std::to_string(i));
		const zelq_counter_def def = counter(names.back().c_str());
		int id = 0;
		if (zelq_counters_register(&def, 1, &id) != 0)
			break;
		ids.push_back(id);
	}
	EXPECT_GT(ids.size(), 100u);
	EXPECT_LT(ids.size(), 10000u);
	EXPECT_EQ(log.count("every counter slot is taken"), 1u) << log.joined();
	zelq_counters_unregister(ids.data(), ids.size());
	EXPECT_TRUE(listed(nullptr).empty());
}

TEST(CounterRegistry, ThreadsCountIntoTheirOwnBlocksWhileOthersRead)
{
	const zelq_counter_def defs[] = {counter("seen")};
	int ids[1] = {};
	ASSERT_EQ(zelq_counters_register(defs, 1, ids), 0);
	std::vector<std::unique_ptr<CounterBlock>> blocks;
	for (int t = 0; t < 4; ++t)
		blocks.push_back(std::make_unique<CounterBlock>());
	std::atomic<bool> done{false};
	std::thread reader([&] {
		while (!done.load())
			for (const auto &block : blocks)
				EXPECT_LE(block->value("seen").value_or(-1), 10000);
	});
	std::vector<std::thread> counting;
	for (int t = 0; t < 4; ++t)
		counting.emplace_back([&, t] {
			blocks[static_cast<size_t>(t)]->bind();
			for (int i = 0; i < 10000; ++i)
				zelq_counter_add(ids[0], 1);
			blocks[static_cast<size_t>(t)]->unbind();
		});
	for (auto &thread : counting)
		thread.join();
	done = true;
	reader.join();
	for (const auto &block : blocks)
		EXPECT_EQ(block->value("seen"), 10000);
	zelq_counters_unregister(ids, 1);
}

// ---- Counters of loaded modules ----

int load(const char *name, std::string *error = nullptr)
{
	char *text = nullptr;
	const int result = zelq_module_load(ZELQ_TEST_MODULE_DIR, name, &text);
	if (error)
		*error = text ? text : "";
	zelq_free(text);
	return result;
}

// Runs the interface's init and destroy on this thread with `block` bound:
// the test modules count there.
void init_and_destroy(const char *interface, CounterBlock &block)
{
	const zelq_device_interface *iface = zelq_device_interface_acquire(interface);
	ASSERT_NE(iface, nullptr) << interface;
	block.bind();
	void *record = nullptr;
	EXPECT_EQ(iface->init(nullptr, "1", &record), 0);
	iface->destroy(record);
	block.unbind();
	zelq_device_interface_release(iface);
}

TEST(ModuleCounters, EachModulesCountersStayApartAndGoWithIt)
{
	ASSERT_EQ(load("mod_test_counters_a"), 0);
	ASSERT_EQ(load("mod_test_counters_b"), 0);
	const std::vector<std::string> a = {"a_seen", "a_refused/limit", "a_refused/address", "a_open"};
	const std::vector<std::string> b = {"b_seen", "b_refused/limit", "b_refused/address", "b_open"};
	EXPECT_EQ(listed_names("CountA"), a);
	EXPECT_EQ(listed_names("countb"), b);  // interface names match as the runner finds them
	EXPECT_TRUE(listed_names("NoSuchInterface").empty());

	CounterBlock sensor_a, sensor_b;
	init_and_destroy("CountA", sensor_a);
	init_and_destroy("CountA", sensor_a);
	init_and_destroy("CountB", sensor_b);
	EXPECT_EQ(listed("CountA", sensor_a.get()), (std::vector<Listed>{
		{"a_seen", "Times init ran.", "", "", "Seen", ZELQ_COUNTER_KIND_COUNTER, 2},
		{"a_refused", "Refusals by reason.", "reason", "limit", "", ZELQ_COUNTER_KIND_COUNTER, 6},
		{"a_refused", "Refusals by reason.", "reason", "address", "", ZELQ_COUNTER_KIND_COUNTER, 0},
		{"a_open", "Open things.", "", "", "Open", ZELQ_COUNTER_KIND_GAUGE, 2},
	}));
	EXPECT_EQ(sensor_b.value("b_seen"), 1);
	EXPECT_EQ(sensor_b.value("a_seen"), 0);  // a's counter, never counted in b's block

	// Another module may not take a's names: its load fails and leaves nothing.
	std::string error;
	zelq_test::ScopedRateLimit every_line(0, 0);
	LogCapture log;
	EXPECT_EQ(load("mod_test_counters_clash", &error), -1);
	EXPECT_NE(error.find("its load operation failed"), std::string::npos) << error;
	EXPECT_EQ(log.count("Counter 'a_seen' refused: another module registered that name"), 1u) << log.joined();
	EXPECT_EQ(zelq_device_interface_find("CountC"), nullptr);
	EXPECT_EQ(listed_names("CountA"), a);

	// Unloaded, a leaves nothing; b keeps its own.
	ASSERT_EQ(zelq_module_unload("mod_test_counters_a", nullptr), 0);
	std::vector<std::string> all = listed_names(nullptr);
	EXPECT_EQ(all, b);
	EXPECT_TRUE(listed_names("CountA").empty());
	ASSERT_EQ(zelq_module_unload("mod_test_counters_b", nullptr), 0);
	EXPECT_TRUE(listed(nullptr).empty());
}

TEST(ModuleCounters, AFailedLoadWithdrawsTheCountersItRegistered)
{
	EXPECT_EQ(load("mod_test_counters_fail"), -1);
	EXPECT_TRUE(listed(nullptr).empty());
	EXPECT_EQ(zelq_device_interface_find("CountF"), nullptr);
}

}  // namespace
