// The receive loop over real UDP on loopback, with a real audit store.
#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "cot_internal.h"
#include "support.h"
#include "zelq/audit.h"
#include "zelq/config.h"
#include "zelq/logger.h"
#include "zelq/rco.h"

using zelq_test::LogCapture;
using zelq_test::ScopedDebug;
using zelq_test::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

struct CategoryDestroy {
	void operator()(zelq_category *category) const { zelq_category_destroy(category); }
};
using Category = std::unique_ptr<zelq_category, CategoryDestroy>;

uint16_t free_port()
{
	int sock = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof(address));
	socklen_t length = sizeof(address);
	getsockname(sock, reinterpret_cast<sockaddr *>(&address), &length);
	close(sock);
	return ntohs(address.sin_port);
}

class AuditStore : public ::testing::Environment {
public:
	void SetUp() override { ASSERT_EQ(zelq_auditlog_start(dir_.file("audit.db").c_str(), nullptr), 0); }
	void TearDown() override { zelq_auditlog_stop(); }

private:
	TempDir dir_;
};

const auto *const g_store = ::testing::AddGlobalTestEnvironment(new AuditStore);

int count_entries(void *arg, const zelq_audit_row *row)
{
	auto *counter = static_cast<std::pair<std::string, int> *>(arg);
	if (counter->first == row->source)
		++counter->second;
	return 0;
}

// A sensor on a free loopback port whose loop runs on its own thread.
class CotLoop : public ::testing::Test {
protected:
	void SetUp() override
	{
		port_ = free_port();
		config_.reset(zelq_category_new("loop", "", -1));
		zelq_variable_append(config_.get(),
			zelq_variable_new("UDP_LISTEN_PORT", std::to_string(port_).c_str(), ""));
		void *record = nullptr;
		ASSERT_EQ(cot_sensor_init(config_.get(), id_, &record), 0);
		sensor_ = static_cast<cot_sensor *>(record);
		sender_ = socket(AF_INET, SOCK_DGRAM, 0);
		earlier_entries_ = count_stored();
	}

	void TearDown() override
	{
		stop();
		close(sender_);
		cot_sensor_destroy(sensor_);
	}

	static int on_progress(int, void *arg)
	{
		static_cast<std::atomic<int> *>(arg)->fetch_add(1);
		return 0;
	}

	void run()
	{
		thread_ = std::thread([this] { result_ = cot_sensor_loop(sensor_, on_progress, &progress_); });
		// The loop is listening once it has made its first pass.
		wait_until([this] { return progress_.load() > 0; });
	}

	void stop()
	{
		if (!thread_.joinable())
			return;
		cot_sensor_stop(sensor_);
		thread_.join();
	}

	void send(const std::string &payload)
	{
		sockaddr_in to{};
		to.sin_family = AF_INET;
		to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		to.sin_port = htons(port_);
		ASSERT_EQ(sendto(sender_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&to),
				  sizeof(to)),
			static_cast<ssize_t>(payload.size()));
	}

	template <typename Done>
	static bool wait_until(Done done)
	{
		const auto deadline = Clock::now() + std::chrono::seconds(5);
		while (!done()) {
			if (Clock::now() > deadline)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		}
		return true;
	}

	// Entries this test stored (the suite shares one store and one id).
	int stored_entries() { return count_stored() - earlier_entries_; }

	int count_stored()
	{
		EXPECT_EQ(zelq_auditlog_flush(), 0);
		std::pair<std::string, int> counter{id_, 0};
		zelq_auditlog_read_newest(100000, count_entries, &counter);
		return counter.second;
	}

	static std::string event(const std::string &uid)
	{
		return "<event version=\"2.0\" uid=\"" + uid +
			"\" type=\"a-h-G\"><point lat=\"1.25\" lon=\"2.5\" hae=\"0\"/></event>";
	}

	const char *id_ = "1a2b";
	uint16_t port_ = 0;
	Category config_;
	cot_sensor *sensor_ = nullptr;
	int sender_ = -1;
	std::thread thread_;
	std::atomic<int> progress_{0};
	int result_ = -2;
	int earlier_entries_ = 0;
};

}  // namespace

TEST_F(CotLoop, DatagramTravelsToTheAuditStore)
{
	run();
	send(event("ROAD-1"));
	send(event("ROAD-2"));
	EXPECT_TRUE(wait_until([this] { return stored_entries() == 2; }));
	stop();
	EXPECT_EQ(result_, 0);
	EXPECT_EQ(rco_container_count(sensor_->tracks), 2u);
}

TEST_F(CotLoop, LongDatagramIsCutToTheBuffer)
{
	ScopedDebug debug(10);
	LogCapture log;
	run();
	send(std::string(2000, 'x'));
	EXPECT_TRUE(wait_until([&] { return log.contains("Wrong content of message"); }));
	stop();
	EXPECT_EQ(log.count("cot_sensor_loop: Got mesage from UDP 1499 bytes"), 1u);
	EXPECT_EQ(log.count("Wrong content of message: '" + std::string(1499, 'x') + "'"), 1u);
}

TEST_F(CotLoop, StopBeforeTheLoopBindsAndReturnsAtOnce)
{
	cot_sensor_stop(sensor_);
	EXPECT_EQ(cot_sensor_loop(sensor_, on_progress, &progress_), 0);
	EXPECT_EQ(progress_.load(), 0);
	EXPECT_NE(sensor_->sock, -1);
}

TEST_F(CotLoop, StopWhileIdleEndsWithinAPollPass)
{
	run();
	const auto asked = Clock::now();
	stop();
	// One pass waits 100 ms at most; a generous bound for a loaded machine.
	EXPECT_LT(Clock::now() - asked, std::chrono::seconds(2));
	EXPECT_EQ(result_, 0);
	EXPECT_GE(progress_.load(), 1);
}

TEST_F(CotLoop, VerboseLineShowsTheIdInHex)
{
	int32_t on = 1;
	zelq_device_control option{ZELQ_DEVICE_CONTROL_VERBOSE, &on};
	cot_sensor_control(sensor_, &option);
	LogCapture log;
	run();
	const std::string text = event("VERBOSE");
	send(text);
	EXPECT_TRUE(wait_until([&] { return log.contains("Got from UDP"); }));
	stop();
	EXPECT_EQ(log.count("cot_sensor_loop: [00001a2b] Got from UDP: '" + text + "'"), 1u) << log.joined();
}

TEST_F(CotLoop, EmptyDatagramIsSkipped)
{
	ScopedDebug debug(10);
	LogCapture log;
	run();
	send("");
	send(event("AFTER-EMPTY"));
	EXPECT_TRUE(wait_until([this] { return stored_entries() == 1; }));
	stop();
	EXPECT_EQ(result_, 0);
	EXPECT_EQ(log.count("Unable to receive message"), 0u);
	EXPECT_EQ(log.count("cot_sensor_loop: Skipping an empty datagram"), 1u);
}

TEST_F(CotLoop, BadDatagramDoesNotEndTheLoop)
{
	LogCapture log;
	run();
	send("hello");
	send(event("AFTER-BAD"));
	EXPECT_TRUE(wait_until([this] { return stored_entries() == 1; }));
	stop();
	EXPECT_EQ(result_, 0);
	EXPECT_EQ(log.count("Wrong content of message: 'hello'"), 1u);
}

TEST_F(CotLoop, InterruptedPollIsNotAFailure)
{
	// A handler without SA_RESTART, so the signal breaks into poll.
	struct sigaction action {};
	struct sigaction previous {};
	action.sa_handler = [](int) {};
	sigemptyset(&action.sa_mask);
	ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
	LogCapture log;
	run();
	for (int i = 0; i < 20; ++i) {
		pthread_kill(thread_.native_handle(), SIGUSR1);
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	send(event("AFTER-SIGNALS"));
	EXPECT_TRUE(wait_until([this] { return stored_entries() == 1; }));
	stop();
	sigaction(SIGUSR1, &previous, nullptr);
	EXPECT_EQ(result_, 0);
	EXPECT_EQ(log.count("poll returned"), 0u);
	EXPECT_EQ(log.count("Unable to receive message"), 0u);
}

TEST_F(CotLoop, SecondRunClosesTheEarlierSocket)
{
	cot_sensor_stop(sensor_);
	ASSERT_EQ(cot_sensor_loop(sensor_, on_progress, &progress_), 0);
	const int first = sensor_->sock;
	// The same port again: binding it only works once the first socket is gone.
	ASSERT_EQ(cot_sensor_loop(sensor_, on_progress, &progress_), 0);
	EXPECT_NE(sensor_->sock, -1);
	if (sensor_->sock != first) {
		EXPECT_EQ(fcntl(first, F_GETFD), -1);
	}
}

TEST_F(CotLoop, HeldPortEndsTheLoopAtOnce)
{
	LogCapture log;
	int held = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_ANY);
	address.sin_port = htons(port_);
	ASSERT_EQ(bind(held, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
	EXPECT_EQ(cot_sensor_loop(sensor_, on_progress, &progress_), -1);
	close(held);
	EXPECT_EQ(sensor_->sock, -1);
	EXPECT_EQ(progress_.load(), 0);
	EXPECT_EQ(log.count("cot_udp_listen: Cannot bind UDP port " + std::to_string(port_) + ": "), 1u);
}

TEST(CotLoopConfig, MissingPortEndsTheLoop)
{
	LogCapture log;
	Category config(zelq_category_new("loop", "", -1));
	zelq_variable_append(config.get(), zelq_variable_new("UDP_LISTEN_PORT", "0", ""));
	void *record = nullptr;
	ASSERT_EQ(cot_sensor_init(config.get(), "1", &record), 0);
	// The record outlives a configuration that lost its port.
	Category empty(zelq_category_new("loop", "", -1));
	static_cast<cot_sensor *>(record)->config = empty.get();
	EXPECT_EQ(cot_sensor_loop(record, nullptr, nullptr), -1);
	EXPECT_EQ(log.count("cot_sensor_loop: No 'UDP_LISTEN_PORT' attribute"), 1u);
	cot_sensor_destroy(record);
}
