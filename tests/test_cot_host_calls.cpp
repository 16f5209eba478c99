// The order and the arguments of the host calls the CoT sensor makes, seen
// by wrappers that this test program puts in front of the host's functions
// (the sensor's objects are linked into it, so their calls reach these
// definitions first; each wrapper hands on to the real function).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cot_internal.h"
#include "cot_test_support.h"
#include "support.h"
#include "zelq/audit.h"
#include "zelq/rco.h"

using zelq_test::Category;
using zelq_test::make_category;
using zelq_test::make_sensor;
using zelq_test::Sensor;

namespace {

template <typename Fn>
Fn real(const char *name)
{
	return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

std::mutex g_mutex;
std::vector<std::string> g_calls;        // witness and snapshot calls, in order
zelq_auditentry *g_last_entry = nullptr; // the newest entry, with one reference of ours
std::vector<int> g_poll_timeouts;        // of the thread that asked for them
thread_local bool t_record_polls = false;

void record(const std::string &call)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_calls.push_back(call);
}

}  // namespace

extern "C" {

struct zelq_auditentry *zelq_auditentry_alloc2(const char *source, int type, int subtype, const char *correlation,
	const struct timeval *time)
{
	static const auto next = real<decltype(&zelq_auditentry_alloc2)>("zelq_auditentry_alloc2");
	zelq_auditentry *entry = next(source, type, subtype, correlation, time);
	std::lock_guard<std::mutex> lock(g_mutex);
	if (g_last_entry)
		rco_ref(g_last_entry, -1);
	g_last_entry = entry;
	if (entry)
		rco_ref(entry, +1);
	return entry;
}

int zelq_auditentry_add_witness(struct zelq_auditentry *entry, const char *device)
{
	static const auto next = real<decltype(&zelq_auditentry_add_witness)>("zelq_auditentry_add_witness");
	record(std::string("witness ") + device);
	return next(entry, device);
}

int zelq_auditentry_add_snapshot_w_retry(struct zelq_auditentry *entry, const char *device, int retry)
{
	static const auto next =
		real<decltype(&zelq_auditentry_add_snapshot_w_retry)>("zelq_auditentry_add_snapshot_w_retry");
	record(std::string("snapshot ") + device + " " + std::to_string(retry));
	return next(entry, device, retry);
}

int epoll_wait(int epfd, struct epoll_event *events, int count, int timeout)
{
	static const auto next = real<int (*)(int, struct epoll_event *, int, int)>("epoll_wait");
	if (t_record_polls) {
		std::lock_guard<std::mutex> lock(g_mutex);
		g_poll_timeouts.push_back(timeout);
	}
	return next(epfd, events, count, timeout);
}

}  // extern "C"

namespace {

const auto *const g_store = ::testing::AddGlobalTestEnvironment(new zelq_test::AuditFileEnvironment);

class CotHostCalls : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::lock_guard<std::mutex> lock(g_mutex);
		g_calls.clear();
		g_poll_timeouts.clear();
	}

	void TearDown() override
	{
		std::lock_guard<std::mutex> lock(g_mutex);
		g_last_entry = static_cast<zelq_auditentry *>(rco_cleanup(g_last_entry));
	}

	static void handle(cot_sensor *sensor, const std::string &text)
	{
		cot_handle_message(sensor, text.c_str(), text.size());
	}

	static std::string hostile(const std::string &uid)
	{
		return "<event uid=\"" + uid + "\" type=\"a-h-G\"><point lat=\"1\" lon=\"2\"/></event>";
	}
};

}  // namespace

TEST_F(CotHostCalls, EachDeviceIsNamedWitnessBeforeItsSnapshotIsAsked)
{
	Category config =
		make_category({{"UDP_LISTEN_PORT", "0"}, {"ASSOCIATED_DEVICES", "[\"cam-1\",\"cam-2\",\"cam-3\"]"}});
	Sensor sensor = make_sensor(config.get());
	ASSERT_NE(sensor, nullptr);
	handle(sensor.get(), hostile("ORDER"));
	std::lock_guard<std::mutex> lock(g_mutex);
	EXPECT_EQ(g_calls, (std::vector<std::string>{"witness cam-1", "snapshot cam-1 0", "witness cam-2",
				   "snapshot cam-2 0", "witness cam-3", "snapshot cam-3 0"}));
}

// Once the store has the entry, only the reference taken here is left: the
// handler gave its own back, whichever way the entry went.
TEST_F(CotHostCalls, TheHandlerGivesItsEntryBack)
{
	const struct {
		const char *what;
		const char *devices;
	} cases[] = {
		{"no devices", nullptr},
		{"devices", "[\"cam-1\"]"},
		{"a bad device list", "{\"cam\":1}"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Category config = c.devices ? make_category({{"UDP_LISTEN_PORT", "0"}, {"ASSOCIATED_DEVICES", c.devices}})
					    : make_category({{"UDP_LISTEN_PORT", "0"}});
		Sensor sensor = make_sensor(config.get());
		ASSERT_NE(sensor, nullptr);
		handle(sensor.get(), hostile("REFS"));
		ASSERT_EQ(zelq_test::flush_audit(), 0);
		const auto only_ours = [] {
			std::lock_guard<std::mutex> lock(g_mutex);
			return g_last_entry && rco_refcount(g_last_entry) == 1;
		};
		EXPECT_TRUE(zelq_test::wait_until(only_ours, std::chrono::seconds(5)))
			<< "references: " << rco_refcount(g_last_entry);
	}
}

// Every pass of the loop reports progress once and polls for 100 ms.
TEST_F(CotHostCalls, EachPassReportsProgressAndPollsForAHundredMilliseconds)
{
	Category config = make_category({{"UDP_LISTEN_PORT", "0"}});
	Sensor sensor = make_sensor(config.get());
	ASSERT_NE(sensor, nullptr);
	std::atomic<int> progress{0};
	const auto on_progress = [](int, void *arg) {
		static_cast<std::atomic<int> *>(arg)->fetch_add(1);
		return 0;
	};
	int result = -2;
	std::thread loop([&] {
		t_record_polls = true;
		result = cot_sensor_loop(sensor.get(), on_progress, &progress);
	});
	EXPECT_TRUE(zelq_test::wait_until([&] { return progress.load() >= 3; }, std::chrono::seconds(10)));
	cot_sensor_stop(sensor.get());
	loop.join();
	EXPECT_EQ(result, 0);
	std::lock_guard<std::mutex> lock(g_mutex);
	EXPECT_EQ(static_cast<int>(g_poll_timeouts.size()), progress.load());
	EXPECT_EQ(g_poll_timeouts, std::vector<int>(g_poll_timeouts.size(), 100));
}
