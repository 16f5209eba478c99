// zelq under a service manager, played by the test: a UNIX datagram socket
// named in NOTIFY_SOCKET receives READY=1 only once every sensor runs,
// STATUS lines when the status changes, WATCHDOG=1 pings that stop while a
// sensor loop hangs (the test module's loop, steered by files) and
// STOPPING=1 at SIGTERM, before any sensor stops.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zelq_test::Child;
using zelq_test::kCotSend;
using zelq_test::kZelq;
using zelq_test::TempDir;

class NotifySocket {
public:
	explicit NotifySocket(const std::string &path) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
	{
		sockaddr_un addr{};
		addr.sun_family = AF_UNIX;
		std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
		bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
	}
	~NotifySocket()
	{
		if (fd_ >= 0)
			::close(fd_);
	}
	bool bound() const { return bound_; }

	// Every message that arrives within `period`; when each arrived goes
	// to `times` when given.
	std::vector<std::string> receive_for(std::chrono::milliseconds period, std::vector<Clock::time_point> *times = nullptr)
	{
		std::vector<std::string> out;
		auto end = Clock::now() + period;
		while (auto message = receive_until(end)) {
			out.push_back(*message);
			if (times)
				times->push_back(Clock::now());
		}
		return out;
	}
	// The first message holding `text` within `limit`; every message seen
	// on the way goes to `seen` when given.
	std::optional<std::string> wait_for(const std::string &text, std::chrono::milliseconds limit,
		std::vector<std::string> *seen = nullptr)
	{
		auto end = Clock::now() + limit;
		while (auto message = receive_until(end)) {
			if (seen)
				seen->push_back(*message);
			if (message->find(text) != std::string::npos)
				return message;
		}
		return std::nullopt;
	}

private:
	std::optional<std::string> receive_until(Clock::time_point end)
	{
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
		pollfd p{fd_, POLLIN, 0};
		if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
			return std::nullopt;
		char buf[4096];
		ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
		return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, static_cast<size_t>(n)));
	}

	int fd_;
	bool bound_ = false;
};

size_t count_with(const std::vector<std::string> &messages, const std::string &text)
{
	return static_cast<size_t>(std::count_if(messages.begin(), messages.end(),
		[&](const std::string &m) { return m.find(text) != std::string::npos; }));
}

// The longest time between two messages holding `text` (zero for fewer
// than two), from the messages and when each arrived.
std::chrono::milliseconds longest_gap(const std::vector<std::string> &messages,
	const std::vector<Clock::time_point> &times, const std::string &text)
{
	std::chrono::milliseconds longest{0};
	std::optional<Clock::time_point> last;
	for (size_t i = 0; i < messages.size(); ++i) {
		if (messages[i].find(text) == std::string::npos)
			continue;
		if (last)
			longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - *last));
		last = times[i];
	}
	return longest;
}

class SdNotifyTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		port_ = zelq_test::free_port();
		socket_ = std::make_unique<NotifySocket>(dir_.file("notify.sock"));
		ASSERT_TRUE(socket_->bound());
	}
	void TearDown() override
	{
		::unsetenv("NOTIFY_SOCKET");
		::unsetenv("WATCHDOG_USEC");
	}

	// The CoT module and the test module in one folder for the program.
	void write_config(const std::string &sensors)
	{
		ASSERT_EQ(::symlink(ZELQ_MODULE_DIR "/mod_sensor_cot.so", dir_.file("mod_sensor_cot.so").c_str()), 0);
		ASSERT_EQ(::symlink(ZELQ_TEST_MODULE_DIR "/mod_test_hang.so", dir_.file("mod_test_hang.so").c_str()), 0);
		zelq_test::write_file(dir_.file("zelq.conf"),
			"[general]\nmodule_dir = .\nmodules = mod_sensor_cot, mod_test_hang\naudit_db = audit.db\n"
			"control_socket = run/zelq.ctl\nlog_file = zelq.log\n" + sensors);
	}
	std::string hang_sensor() const
	{
		return "[h1]\ninterface = Hang\nGATE_FILE = " + dir_.file("gate") + "\nHANG_FILE = " + dir_.file("hang") +
			"\nFAIL_FILE = " + dir_.file("fail") + "\nHOLD_FILE = " + dir_.file("hold") + "\n";
	}
	std::unique_ptr<Child> start_zelq(const char *watchdog_usec = nullptr)
	{
		::setenv("NOTIFY_SOCKET", dir_.file("notify.sock").c_str(), 1);
		if (watchdog_usec)
			::setenv("WATCHDOG_USEC", watchdog_usec, 1);
		auto zelq = std::make_unique<Child>(std::vector<std::string>{kZelq, "-c", dir_.file("zelq.conf")},
			dir_.file("zelq.out"));
		::unsetenv("NOTIFY_SOCKET");
		::unsetenv("WATCHDOG_USEC");
		return zelq;
	}
	std::string log() const { return zelq_test::read_file(dir_.file("zelq.log")); }
	void touch(const char *name) { zelq_test::write_file(dir_.file(name), ""); }
	long long rows() const { return zelq_test::audit_rows(dir_.file("audit.db")); }

	TempDir dir_;
	int port_ = 0;
	std::unique_ptr<NotifySocket> socket_;
};

TEST_F(SdNotifyTest, ReadyOnlyOnceEverySensorRunsThenStatusAndStoppingAtSigterm)
{
	write_config(hang_sensor() + zelq_test::cot_sensor_section("cot1", "c01", port_));
	auto zelq = start_zelq();
	// The test module's loop reports nothing until the gate file exists.
	std::vector<std::string> early = socket_->receive_for(1500ms);
	EXPECT_EQ(count_with(early, "READY=1"), 0u) << "ready while a sensor had not started; log:\n" << log();
	ASSERT_FALSE(zelq->exited()) << zelq->output();

	touch("gate");
	auto ready = socket_->wait_for("READY=1", 10s);
	ASSERT_TRUE(ready.has_value()) << "no READY=1; log:\n" << log();
	EXPECT_NE(ready->find("STATUS=2 sensors running, store up"), std::string::npos) << *ready;
	// Ready means listening: an event sent right away is stored.
	Child sent({kCotSend, "--port", std::to_string(port_), "--uid", "first"}, dir_.file("send.out"));
	EXPECT_EQ(sent.exit_code(20s), 0) << sent.output();
	EXPECT_TRUE(zelq_test::wait_until([&] { return rows() == 1; }, 10s)) << log();

	// The test module's loop goes on after its stop while the hold file
	// exists: STOPPING=1 comes while no sensor has stopped yet.
	touch("hold");
	zelq->signal(SIGTERM);
	auto stopping = socket_->wait_for("STOPPING=1", 10s);
	ASSERT_TRUE(stopping.has_value()) << "no STOPPING=1 before the sensors stopped; log:\n" << log();
	EXPECT_NE(stopping->find("STATUS=Stopping"), std::string::npos) << *stopping;
	EXPECT_FALSE(zelq->exited()) << zelq->output();
	ASSERT_EQ(std::remove(dir_.file("hold").c_str()), 0);
	EXPECT_EQ(zelq->exit_code(30s), 0) << zelq->output();
}

// A sensor that refuses its configuration stops the start: exit 1, and the
// manager never hears READY=1. Asked to start without it, zelq is ready
// with the sensor named failed in its status.
TEST_F(SdNotifyTest, AMisconfiguredSensorStopsTheStartBeforeReady)
{
	const std::string sensors = hang_sensor() + zelq_test::cot_sensor_section("cot1", "c01", port_, "MAX_TRACKS = many\n");
	for (const bool start_with_failed : {false, true}) {
		SCOPED_TRACE(start_with_failed ? "start_with_failed_sensors = yes" : "by default");
		std::remove(dir_.file("mod_sensor_cot.so").c_str());
		std::remove(dir_.file("mod_test_hang.so").c_str());
		write_config((start_with_failed ? "start_with_failed_sensors = yes\n" : "") + sensors);
		touch("gate");
		auto zelq = start_zelq();
		if (!start_with_failed) {
			std::vector<std::string> seen;
			EXPECT_FALSE(socket_->wait_for("READY=1", 3s, &seen).has_value()) << log();
			EXPECT_EQ(zelq->exit_code(20s), 1) << zelq->output();
			EXPECT_NE(log().find("Invalid 'MAX_TRACKS' value: 'many'"), std::string::npos) << log();
			EXPECT_NE(log().find("sensor [cot1] (CoT) refuses its configuration"), std::string::npos) << log();
			continue;
		}
		auto ready = socket_->wait_for("READY=1", 10s);
		ASSERT_TRUE(ready.has_value()) << "no READY=1; log:\n" << log();
		EXPECT_NE(ready->find("STATUS=1 sensor running, 1 failed, store up"), std::string::npos) << *ready;
		EXPECT_EQ(zelq->stop(30s), 0) << zelq->output();
	}
}

// While nothing changes the manager gets pings and no STATUS line; each
// change (a sensor restarting, then running again) is said once. Pings come
// at most half the watchdog interval apart.
TEST_F(SdNotifyTest, StatusIsSaidOncePerChangeAndPingsComeWithinHalfTheInterval)
{
	touch("gate");
	write_config(hang_sensor());
	auto zelq = start_zelq("2400000");
	auto ready = socket_->wait_for("READY=1", 10s);
	ASSERT_TRUE(ready.has_value()) << log();
	EXPECT_NE(ready->find("STATUS=1 sensor running, store up"), std::string::npos) << *ready;
	std::vector<Clock::time_point> times;
	const auto quiet = socket_->receive_for(5000ms, &times);
	EXPECT_EQ(count_with(quiet, "STATUS="), 0u) << "STATUS repeated while nothing changed";
	EXPECT_GE(count_with(quiet, "WATCHDOG=1"), 4u) << log();
	EXPECT_LE(longest_gap(quiet, times, "WATCHDOG=1"), 1200ms) << log();

	touch("fail");
	auto restarting = socket_->wait_for("STATUS=", 10s);
	ASSERT_TRUE(restarting.has_value()) << log();
	EXPECT_NE(restarting->find("STATUS=0 sensors running, 1 restarting, store up"), std::string::npos) << *restarting;
	EXPECT_EQ(count_with(socket_->receive_for(2000ms), "STATUS="), 0u) << "STATUS repeated while nothing changed";

	ASSERT_EQ(std::remove(dir_.file("fail").c_str()), 0);
	auto running = socket_->wait_for("STATUS=", 15s);
	ASSERT_TRUE(running.has_value()) << log();
	EXPECT_NE(running->find("STATUS=1 sensor running, store up"), std::string::npos) << *running;
	EXPECT_EQ(count_with(socket_->receive_for(2000ms), "STATUS="), 0u) << "STATUS repeated while nothing changed";
	EXPECT_EQ(zelq->stop(30s), 0) << zelq->output();
}

TEST_F(SdNotifyTest, WatchdogPingsStopWhileASensorLoopHangsAndResumeAfter)
{
	touch("gate");
	write_config(hang_sensor());
	// Pings every 133 ms; a loop silent for 1 s stops them.
	auto zelq = start_zelq("400000");
	ASSERT_TRUE(socket_->wait_for("READY=1", 10s).has_value()) << log();
	EXPECT_GE(count_with(socket_->receive_for(1000ms), "WATCHDOG=1"), 3u) << log();

	touch("hang");
	ASSERT_TRUE(zelq_test::wait_until([&] { return log().find("watchdog pings stop") != std::string::npos; }, 10s))
		<< log();
	socket_->receive_for(300ms);  // a ping already on its way
	EXPECT_EQ(count_with(socket_->receive_for(1500ms), "WATCHDOG=1"), 0u) << "pings went on while the loop hung";
	EXPECT_NE(log().find("Sensor 'h1' has reported no progress"), std::string::npos) << log();

	ASSERT_EQ(std::remove(dir_.file("hang").c_str()), 0);
	EXPECT_TRUE(socket_->wait_for("WATCHDOG=1", 5s).has_value()) << "pings did not resume; log:\n" << log();
	EXPECT_EQ(zelq->stop(30s), 0) << zelq->output();
}

}  // namespace
