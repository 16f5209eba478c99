// The sensor runner against a scripted interface: a loop that fails is run
// again on the same record after a pause, a failed init leaves the others
// running, stop cuts a pause short, the verbose switch reaches control,
// each sensor shows its interface's counters from a block of its own, and
// what the interface's check says a sensor listens on is what it shows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "builtin_commands.h"
#include "sensor_runner.h"
#include "support.h"
#include "zelq/config.h"
#include "zelq/counters.h"
#include "zelq/devices.h"

namespace {

using namespace std::chrono_literals;
using zelq::host::SensorDef;
using zelq::host::SensorRunner;

// What the scripted interface saw; one per test.
struct Script {
	// Held against the loop entries of all sensors together, not each record's own, so with two
	// sensors and a value of 1 it is whichever loop enters first that fails.
	int failures_before_running = 0;  // loop results of -1 before it runs
	std::string refuse_init_for;      // id whose init fails
	std::mutex mutex;
	std::vector<void *> loop_records;
	std::vector<int> verbose_values;
	int destroyed = 0;
	int entered_id = 0;  // a counter each loop adds its record id's length to when it starts
};
// The callbacks have no parameter for the test's own data, so they reach it here. It has to stay
// set while a runner may still call them, fake_destroy included; runners are locals of the test
// bodies, gone before TearDown clears it.
Script *g_script = nullptr;

// One sensor's state, made by fake_init and freed by fake_destroy. `stop` is atomic because
// fake_stop sets it while fake_loop reads it on another thread.
struct Record {
	std::atomic<int> stop{0};
	std::string id;
};

// Refuses before it allocates, so a refused sensor has no record to free; the counts of
// `destroyed` expected below rest on that.
int fake_init(zelq_category *, const char *id, void **record)
{
	if (g_script->refuse_init_for == id)
		return -1;
	auto *r = new Record;
	r->id = id;
	*record = r;
	return 0;
}

// Either fails at once or blocks until fake_stop raises the flag. With failures_before_running at
// 2, the first and second entries see sizes 1 and 2 and return -1; the third sees 3 and runs on.
int fake_loop(void *record, zelq_device_progress_fn progress, void *arg)
{
	auto *r = static_cast<Record *>(record);
	bool fail;
	{
		// The push and the count share one lock, so loops entering together see different sizes
		// and no more than the scripted number of them fail.
		std::lock_guard<std::mutex> lock(g_script->mutex);
		g_script->loop_records.push_back(record);
		fail = static_cast<int>(g_script->loop_records.size()) <= g_script->failures_before_running;
	}
	// Added ahead of the failure return so that a failed run counts too: a sensor "a" that fails
	// once and then runs shows 2.
	zelq_counter_add(g_script->entered_id, static_cast<int64_t>(r->id.size()));
	if (fail)
		return -1;
	while (!r->stop.load()) {
		progress(0, arg);
		std::this_thread::sleep_for(1ms);
	}
	return 0;
}

// Copies the int out during the call, since the option holds just a pointer to it. The record is
// ignored, so the values of several sensors would share one list.
int fake_control(void *, const zelq_device_control *option)
{
	std::lock_guard<std::mutex> lock(g_script->mutex);
	if (option->kind == ZELQ_DEVICE_CONTROL_VERBOSE)
		g_script->verbose_values.push_back(*static_cast<const int *>(option->value));
	return 0;
}

// Reports the listens and groups its keys UDP, TCP, TLS and GROUP name.
int fake_check(const zelq_category *config, zelq_check_report *report)
{
	// The order of this table, not that of the keys in the category, is the order of the reports.
	// A key counts when it is present, whatever its value, so port 0 is reported too.
	const struct {
		const char *key;
		zelq_listen_protocol protocol;
	} listens[] = {{"UDP", ZELQ_LISTEN_UDP}, {"TCP", ZELQ_LISTEN_TCP}, {"TLS", ZELQ_LISTEN_TLS}};
	for (const auto &l : listens)
		if (const char *port = zelq_variable_find(config, l.key))
			zelq_check_report_listen(report, l.key, l.protocol, static_cast<unsigned>(std::stoul(port)));
	if (const char *group = zelq_variable_find(config, "GROUP"))
		zelq_check_report_group(report, group);
	return 0;
}

zelq_device_status fake_query(void *) { return {0, 0.0}; }
// Raises the flag and returns without waiting; the loop sees it at its next pass, so the record
// has to last until the loop has returned.
void fake_stop(void *record) { static_cast<Record *>(record)->stop = 1; }
void fake_destroy(void *record)
{
	delete static_cast<Record *>(record);
	++g_script->destroyed;
}

const zelq_device_interface kFake = {
	99, "Scripted", nullptr, nullptr, fake_init, fake_loop, fake_control, fake_query, fake_stop, fake_destroy, nullptr,
	fake_check,
};

class SensorRunnerTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		g_script = &script_;
		ASSERT_EQ(zelq_device_interface_register(&kFake), 0);
	}
	void TearDown() override
	{
		zelq_device_interface_unregister(&kFake);
		for (auto *c : categories_)
			zelq_category_destroy(c);
		g_script = nullptr;
	}
	// Makes a sensor whose id is its name, which lets refuse_init_for pick it by name. The fixture
	// owns the category: the SensorDef holds a bare pointer to it, and TearDown frees it once the
	// test's runner is gone.
	SensorDef def(const std::string &name, const std::vector<std::pair<const char *, const char *>> &keys = {})
	{
		categories_.push_back(zelq_category_new(name.c_str(), "", -1));
		for (const auto &[key, value] : keys)
			zelq_variable_append(categories_.back(), zelq_variable_new(key, value, ""));
		SensorDef d;
		d.name = name;
		d.interface = "scripted";  // found whatever the case
		d.id = name;
		d.category = categories_.back();
		return d;
	}
	static std::string state_of(const SensorRunner &runner, const std::string &name)
	{
		for (const auto &s : runner.status())
			if (s.name == name)
				return zelq::host::sensor_state_name(s.state);
		return "absent";
	}

	Script script_;
	std::vector<zelq_category *> categories_;
};

// The loop fails twice and stays in its third run, hence three entries and two restarts. The
// logged pauses double from Backoff's first value, 5 ms and then 10 ms, both under the 20 ms given
// second.
TEST_F(SensorRunnerTest, AFailingLoopRunsAgainOnTheSameRecordAndEachRestartIsLogged)
{
	script_.failures_before_running = 2;
	zelq_test::LogCapture log(3);
	std::vector<SensorDef> defs = {def("a")};
	SensorRunner runner(SensorRunner::Backoff{5ms, 20ms});
	runner.start(defs);
	ASSERT_TRUE([&] {
		for (int i = 0; i < 500 && state_of(runner, "a") != "running"; ++i)
			std::this_thread::sleep_for(5ms);
		return state_of(runner, "a") == "running";
	}()) << state_of(runner, "a");
	auto status = runner.status();
	EXPECT_EQ(status[0].restarts, 2u);
	EXPECT_GE(status[0].heartbeat_age_s, 0.0);
	runner.stop_all();

	std::lock_guard<std::mutex> lock(script_.mutex);
	ASSERT_EQ(script_.loop_records.size(), 3u);
	EXPECT_EQ(script_.loop_records[0], script_.loop_records[2]) << "a restart must keep the record";
	EXPECT_EQ(log.count("restart 1 in 5 ms"), 1u) << log.joined();
	EXPECT_EQ(log.count("restart 2 in 10 ms"), 1u) << log.joined();
	// Checked while the runner is still in scope, so it is stop_all that frees the record, not the
	// destructor.
	EXPECT_EQ(script_.destroyed, 1);
	EXPECT_EQ(state_of(runner, "a"), "stopped");
}

TEST_F(SensorRunnerTest, AFailedInitLeavesTheOtherSensorsRunning)
{
	script_.refuse_init_for = "bad";
	zelq_test::LogCapture log(4);
	std::vector<SensorDef> defs = {def("bad"), def("good")};
	SensorRunner runner;
	runner.start(defs);
	for (int i = 0; i < 500 && state_of(runner, "good") != "running"; ++i)
		std::this_thread::sleep_for(5ms);
	EXPECT_EQ(state_of(runner, "bad"), "failed");
	EXPECT_EQ(state_of(runner, "good"), "running");
	EXPECT_TRUE(log.contains("Sensor 'bad' (scripted) failed to initialise")) << log.joined();
	std::string error;
	EXPECT_EQ(runner.set_verbose("bad", true, error), -1);
	EXPECT_NE(error.find("not running"), std::string::npos);
	runner.stop_all();
	EXPECT_EQ(script_.destroyed, 1);
}

// A refusal stops the start: every init runs (each refusal is named), and
// no loop starts, also of the sensors whose init went through; their
// records go with the runner.
TEST_F(SensorRunnerTest, ARefusedInitStopsTheStartBeforeAnyLoop)
{
	script_.refuse_init_for = "bad";
	zelq_test::LogCapture log(4);
	// "other" stands after the refused sensor to show that the remaining inits still run; with
	// "good" that makes the two records counted as destroyed at the end.
	std::vector<SensorDef> defs = {def("good"), def("bad"), def("other")};
	defs[1].file = "zelq.conf";
	defs[1].interface_line = 12;
	SensorRunner runner;
	EXPECT_FALSE(runner.start(defs, SensorRunner::FailedInit::stops_start));
	// Absence cannot be polled for, so this gives a loop started by mistake time to enter itself
	// in loop_records.
	std::this_thread::sleep_for(50ms);
	{
		std::lock_guard<std::mutex> lock(script_.mutex);
		EXPECT_TRUE(script_.loop_records.empty());
	}
	EXPECT_EQ(state_of(runner, "bad"), "failed");
	EXPECT_EQ(state_of(runner, "good"), "starting");
	EXPECT_TRUE(log.contains("Cannot start: zelq.conf:12: sensor [bad] (scripted) refuses its configuration"))
		<< log.joined();
	EXPECT_FALSE(log.contains("keep running")) << log.joined();
	runner.stop_all();
	EXPECT_EQ(script_.destroyed, 2);
}

// With a pause of 60 s, a stop that waited it out would miss the 10 s limit by far. The single
// loop entry shows that cutting the pause did not start another run.
TEST_F(SensorRunnerTest, StopCutsAPauseShort)
{
	script_.failures_before_running = 1000;
	std::vector<SensorDef> defs = {def("a")};
	SensorRunner runner(SensorRunner::Backoff{60s, 60s});
	runner.start(defs);
	for (int i = 0; i < 500 && state_of(runner, "a") != "restarting"; ++i)
		std::this_thread::sleep_for(5ms);
	ASSERT_EQ(state_of(runner, "a"), "restarting");
	auto started = std::chrono::steady_clock::now();
	runner.stop_all();
	EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "stop waited for the pause";
	EXPECT_EQ(script_.loop_records.size(), 1u);
}

TEST_F(SensorRunnerTest, ShowsWhatTheCheckSaysASensorListensOnEvenWhenItsInitFails)
{
	script_.refuse_init_for = "refused";
	const struct {
		const char *name;
		std::vector<std::pair<const char *, const char *>> keys;
		// Expected text: the UDP port stands bare, the others carry tcp/ or tls/, joined by
		// commas, and nothing reported leaves it empty.
		std::string port;
		std::vector<std::string> groups;
	} cases[] = {
		{"none", {}, "", {}},
		{"udp", {{"UDP", "8087"}}, "8087", {}},
		{"all", {{"TLS", "8089"}, {"GROUP", "239.2.3.1"}, {"TCP", "8088"}, {"UDP", "0"}}, "0,tcp/8088,tls/8089",
			{"239.2.3.1"}},
		{"refused", {{"UDP", "9"}, {"GROUP", "239.5.5.5"}}, "9", {"239.5.5.5"}},
	};
	std::vector<SensorDef> defs;
	for (const auto &c : cases)
		defs.push_back(def(c.name, c.keys));
	zelq_test::LogCapture log(4);
	SensorRunner runner;
	runner.start(defs);
	// Read right after start without polling, so the listens have to be known by the time it
	// returns. Entries are matched to the cases by index, so the status has to keep the order of
	// the definitions.
	const auto status = runner.status();
	ASSERT_EQ(status.size(), std::size(cases));
	for (size_t i = 0; i < status.size(); ++i) {
		SCOPED_TRACE(cases[i].name);
		EXPECT_EQ(status[i].port, cases[i].port);
		EXPECT_EQ(status[i].groups, cases[i].groups);
	}
	runner.stop_all();
}

// Switches without waiting for "running", so set_verbose has to work once start has returned. The
// list of exactly {1, 0} also shows that the call for the unknown sensor reached no interface.
TEST_F(SensorRunnerTest, VerboseSwitchReachesTheInterface)
{
	std::vector<SensorDef> defs = {def("a")};
	SensorRunner runner;
	runner.start(defs);
	std::string error;
	EXPECT_EQ(runner.set_verbose("a", true, error), 0) << error;
	EXPECT_EQ(runner.set_verbose("a", false, error), 0) << error;
	EXPECT_EQ(runner.set_verbose("nobody", true, error), -1);
	EXPECT_EQ(error, "No sensor 'nobody'");
	runner.stop_all();
	std::lock_guard<std::mutex> lock(script_.mutex);
	EXPECT_EQ(script_.verbose_values, (std::vector<int>{1, 0}));
}

TEST_F(SensorRunnerTest, EachSensorShowsItsInterfacesCountersFromItsOwnBlock)
{
	const zelq_counter_def entered_def[] = {{.name = "entered", .help = "Loop entries.", .kind = ZELQ_COUNTER_KIND_COUNTER,
		.label = nullptr, .label_value = nullptr, .column = "Entered"}};
	ASSERT_EQ(zelq_counters_register(entered_def, 1, &script_.entered_id), 0);
	script_.failures_before_running = 1;  // the first loop to start runs again, into the same block
	std::vector<SensorDef> sensors = {def("a"), def("bbb"), def("elsewhere")};
	sensors[2].interface = "NotLoaded";
	SensorRunner runner(SensorRunner::Backoff{5ms, 5ms});
	runner.start(sensors);
	for (int i = 0; i < 500 && (state_of(runner, "a") != "running" || state_of(runner, "bbb") != "running"); ++i)
		std::this_thread::sleep_for(5ms);
	const auto status = runner.status();
	ASSERT_EQ(status.size(), 3u);
	int64_t total = 0;
	for (size_t i = 0; i < 2; ++i) {
		SCOPED_TRACE(status[i].name);
		ASSERT_EQ(status[i].counters.size(), 1u);
		const zelq::host::CounterValue &entered = status[i].counters[0];
		EXPECT_EQ(entered.name, "entered");
		EXPECT_EQ(entered.help, "Loop entries.");
		EXPECT_EQ(entered.column, "Entered");
		EXPECT_FALSE(entered.gauge);
		EXPECT_EQ(entered.label, "");
		// Its own length once, or twice for the one whose first loop failed.
		const auto length = static_cast<int64_t>(status[i].name.size());
		EXPECT_TRUE(entered.value == length || entered.value == 2 * length) << entered.value;
		total += entered.value;
	}
	// One entry each gives 1 + 3 = 4, the lengths of "a" and "bbb"; the run that failed adds its
	// length again, making 5 if it was "a" and 7 if it was "bbb".
	EXPECT_TRUE(total == 5 || total == 7) << total;
	EXPECT_TRUE(status[2].counters.empty());
	runner.stop_all();
	// Unregistered once no loop can add to the id any more. The status read afterwards shows that
	// even a stopped sensor no longer lists a counter whose definition is gone.
	zelq_counters_unregister(&script_.entered_id, 1);
	EXPECT_TRUE(runner.status()[0].counters.empty());
}

// The words of the line of `text` that starts with `start`.
std::vector<std::string> words_of_line(const std::string &text, const std::string &start)
{
	std::istringstream lines(text);
	for (std::string line; std::getline(lines, line);) {
		// rfind with position 0 tests the start of the line alone. The first match wins: "bbb "
		// fits both the table row and the "bbb counters:" line, so the row has to come first.
		if (line.rfind(start, 0) != 0)
			continue;
		std::istringstream in(line);
		std::vector<std::string> words;
		for (std::string word; in >> word;)
			words.push_back(word);
		return words;
	}
	return {};
}

TEST_F(SensorRunnerTest, SensorShowGivesTitledCountersColumnsAndListsTheOthers)
{
	const zelq_counter_def counter_defs[] = {
		{.name = "entered", .help = "Loop entries.", .kind = ZELQ_COUNTER_KIND_COUNTER, .label = nullptr,
			.label_value = nullptr, .column = "Entered"},
		{.name = "refused", .help = "Refusals.", .kind = ZELQ_COUNTER_KIND_COUNTER, .label = "reason",
			.label_value = "limit", .column = nullptr},
		{.name = "open", .help = "Open now.", .kind = ZELQ_COUNTER_KIND_GAUGE, .label = nullptr,
			.label_value = nullptr, .column = nullptr},
	};
	int ids[3] = {};
	ASSERT_EQ(zelq_counters_register(counter_defs, 3, ids), 0);
	script_.entered_id = ids[0];
	std::vector<SensorDef> sensors = {def("bbb", {{"UDP", "1"}}), def("elsewhere", {{"UDP", "2"}})};
	sensors[1].interface = "NotLoaded";
	SensorRunner runner;
	runner.start(sensors);
	for (int i = 0; i < 500 && state_of(runner, "bbb") != "running"; ++i)
		std::this_thread::sleep_for(5ms);
	zelq::host::CommandContext context;
	context.sensors = &runner;
	context.request_stop = [] {};
	ASSERT_EQ(zelq::host::register_builtin_commands(context), 0);
	// The text is taken and everything torn down ahead of the checks on it, because a failed
	// ASSERT leaves the test at once and would leave commands and counters registered for later
	// tests.
	const std::string shown = zelq_test::cli_output("sensor show");
	zelq::host::unregister_builtin_commands();
	runner.stop_all();
	zelq_counters_unregister(ids, 3);

	// Cells are found by counting words, which holds as long as each is one word, with "-" for an
	// empty one. Index 9 is "Entered"; the "Refused" before it is not the module's counter of that
	// name, which has no column.
	const std::vector<std::string> heading = words_of_line(shown, "Name ");
	ASSERT_EQ(heading.size(), 12u) << shown;
	EXPECT_EQ(std::vector<std::string>(heading.begin() + 8, heading.end()),
		(std::vector<std::string>{"Refused", "Entered", "Groups", "Pushed"}))
		<< shown;
	const std::vector<std::string> bbb = words_of_line(shown, "bbb ");
	ASSERT_EQ(bbb.size(), 12u) << shown;
	EXPECT_EQ(bbb[3], "1") << shown;
	EXPECT_EQ(bbb[9], "3") << shown;
	const std::vector<std::string> elsewhere = words_of_line(shown, "elsewhere ");
	ASSERT_EQ(elsewhere.size(), 12u) << shown;
	EXPECT_EQ(elsewhere[3], "-") << shown;  // no interface to say what it listens on
	EXPECT_EQ(elsewhere[9], "-") << shown;  // not a counter of its interface
	EXPECT_NE(shown.find("\nbbb counters: refused{reason=\"limit\"} 0, open 0\n"), std::string::npos) << shown;
	EXPECT_EQ(shown.find("elsewhere counters:"), std::string::npos) << shown;
}

}  // namespace
