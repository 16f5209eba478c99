// The receive loop over real UDP on loopback, with a real audit store.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cot_internal.h"
#include "cot_test_support.h"
#include "support.h"
#include "zelq/audit.h"
#include "zelq/config.h"
#include "zelq/counters.h"
#include "zelq/logger.h"
#include "zelq/rco.h"

using zelq_test::Category;
using zelq_test::LogCapture;
using zelq_test::make_category;
using zelq_test::make_sensor;
using zelq_test::ScopedDebug;
using zelq_test::Sensor;

namespace {

using Clock = std::chrono::steady_clock;

const auto *const g_store = ::testing::AddGlobalTestEnvironment(new zelq_test::AuditFileEnvironment);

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
		config_ = make_category({{"UDP_LISTEN_PORT", std::to_string(port_)}}, "loop");
		sensor_ = make_sensor(config_.get(), id_);
		ASSERT_NE(sensor_, nullptr);
		earlier_entries_ = count_stored();
	}

	void TearDown() override { stop(); }

	static int on_progress(int, void *arg)
	{
		static_cast<std::atomic<int> *>(arg)->fetch_add(1);
		return 0;
	}

	void run()
	{
		thread_ = std::thread([this] {
			// As the host's sensor thread does.
			counters_.bind();
			result_ = cot_sensor_loop(sensor_.get(), on_progress, &progress_);
			counters_.unbind();
		});
		// The loop is listening once it has made its first pass.
		wait_until([this] { return progress_.load() > 0; });
	}

	void stop()
	{
		if (!thread_.joinable())
			return;
		cot_sensor_stop(sensor_.get());
		thread_.join();
	}

	void send(const std::string &payload) { ASSERT_TRUE(sender_.send(payload)); }

	// The sensor made afresh with `extra` keys beside the port (before run).
	void configure(const std::vector<std::pair<std::string, std::string>> &extra)
	{
		std::vector<std::pair<std::string, std::string>> variables = {{"UDP_LISTEN_PORT", std::to_string(port_)}};
		variables.insert(variables.end(), extra.begin(), extra.end());
		sensor_.reset();
		config_ = make_category(variables, "loop");
		sensor_ = make_sensor(config_.get(), id_);
		ASSERT_NE(sensor_, nullptr);
	}

	int64_t cut() const { return counters_.value("datagrams_cut").value_or(-1); }

	static bool wait_until(const std::function<bool()> &done)
	{
		return zelq_test::wait_until(done, std::chrono::seconds(5));
	}

	// Entries this test stored (the suite shares one store and one id).
	int stored_entries() { return count_stored() - earlier_entries_; }

	int count_stored()
	{
		EXPECT_EQ(zelq_test::flush_audit(), 0);
		std::pair<std::string, int> counter{id_, 0};
		zelq_auditlog_read_newest(100000, count_entries, &counter);
		return counter.second;
	}

	static std::string event(const std::string &uid, size_t remarks = 0)
	{
		return "<event version=\"2.0\" uid=\"" + uid +
			"\" type=\"a-h-G\"><point lat=\"1.25\" lon=\"2.5\" hae=\"0\"/><detail><remarks>" +
			std::string(remarks, 'r') + "</remarks></detail></event>";
	}

	const char *id_ = "1a2b";
	uint16_t port_ = zelq_test::free_port();
	Category config_;
	Sensor sensor_;
	zelq_test::UdpSender sender_{port_};
	std::thread thread_;
	std::atomic<int> progress_{0};
	zelq_test::CotCounters registered_;
	zelq_test::CounterBlock counters_;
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

// The module was one file, mod_sensor_cot.cpp, before it was split: a level
// set for that name still reaches the debug lines of every file on the road.
TEST_F(CotLoop, TheHistoricFileNameTurnsOnTheDebugLinesOfEveryFile)
{
	const struct {
		const char *what;
		unsigned int options;
		int level;
		bool shown;
	} cases[] = {
		{"level 10", ZELQ_OPT_DEBUG_MODULE, 10, true},
		{"level 8", ZELQ_OPT_DEBUG_MODULE, 8, true},
		{"level 7", ZELQ_OPT_DEBUG_MODULE, 7, false},
		{"per-module levels off", 0, 10, false},
	};
	const char *const files[] = {"cot_udp.cpp", "cot_track.cpp", "cot_event.cpp"};
	int round = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		configure({});
		progress_ = 0;
		ScopedDebug debug(0, c.options);
		zelq_debug_set_by_module("mod_sensor_cot.cpp", c.level);
		LogCapture log;
		run();
		send(event("HISTORIC-" + std::to_string(round++)));
		EXPECT_TRUE(wait_until([this, round] { return stored_entries() == round; }));
		stop();
		zelq_debug_set_by_module("mod_sensor_cot.cpp", -1);
		for (const char *file : files) {
			const std::string place = std::string("] ") + file + ":";
			bool any = false;
			for (const std::string &line : log.lines())
				if (line.find("DEBUG[") != std::string::npos && line.find(place) != std::string::npos)
					any = true;
			EXPECT_EQ(any, c.shown) << file << "\n" << log.joined();
		}
	}
}

TEST_F(CotLoop, CutDatagramsAreCountedAndExplainedAtMostOnceASecond)
{
	LogCapture log;
	run();
	for (int i = 0; i < 3; ++i)
		send(event("CUT-" + std::to_string(i), 2000));
	const size_t length = event("CUT-0", 2000).size();
	EXPECT_TRUE(wait_until([&] { return log.count("Wrong content of message") == 3; })) << log.joined();
	send(event("WHOLE"));
	EXPECT_TRUE(wait_until([this] { return stored_entries() == 1; }));
	stop();
	EXPECT_EQ(cut(), 3);
	EXPECT_EQ(log.count("cot_sensor_loop: Datagram of " + std::to_string(length) +
			  " bytes cut to its first 1499: raise 'UDP_MAX_DATAGRAM' (at most 65507) to receive it whole"),
		1u)
		<< log.joined();
	EXPECT_EQ(log.count("Datagram of "), 1u) << log.joined();
}

TEST_F(CotLoop, RaisedLimitReceivesLongEventsWhole)
{
	const std::vector<size_t> remarks = {1400, 5000, 65000};
	configure({{"UDP_MAX_DATAGRAM", "65507"}});
	LogCapture log;
	run();
	for (size_t i = 0; i < remarks.size(); ++i)
		send(event("LONG-" + std::to_string(i), remarks[i]));
	// The largest a UDP datagram over IPv4 can be.
	const std::string largest = event("LARGEST", 0);
	send(event("LARGEST", 65507 - largest.size()));
	EXPECT_TRUE(wait_until([this] { return stored_entries() == 4; })) << log.joined();
	stop();
	EXPECT_EQ(cut(), 0);
	EXPECT_EQ(log.count("Datagram of "), 0u) << log.joined();
	EXPECT_EQ(log.count("Wrong content"), 0u) << log.joined();
}

// A datagram longer than the limit, the default one or a lowered one: it
// is cut to the limit, said, counted, and handled as the bytes kept.
TEST_F(CotLoop, LongDatagramsAreCutToTheLimit)
{
	const struct {
		const char *limit;  // UDP_MAX_DATAGRAM; null: the default
		size_t kept;
		size_t sent;
		char fill;
	} cases[] = {{nullptr, 1499, 2000, 'x'}, {"100", 100, 101, 'y'}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.limit ? c.limit : "the default limit");
		if (c.limit)
			configure({{"UDP_MAX_DATAGRAM", c.limit}});
		ScopedDebug debug(10);
		LogCapture log;
		const int64_t cut_before = cut();
		progress_ = 0;
		run();
		send(std::string(c.sent, c.fill));
		EXPECT_TRUE(wait_until([&] { return log.contains("Wrong content of message"); }));
		stop();
		EXPECT_EQ(log.count("cot_sensor_loop: Got mesage from UDP " + std::to_string(c.kept) + " bytes"), 1u);
		// The refusal quotes the kept datagram's first 256 bytes and its length.
		const std::string quoted = c.kept > 256 ? std::string(256, c.fill) + "... (" + std::to_string(c.kept) + " bytes)"
							: std::string(c.kept, c.fill);
		EXPECT_EQ(log.count("Wrong content of message: '" + quoted + "'"), 1u);
		EXPECT_EQ(log.count("Datagram of " + std::to_string(c.sent) + " bytes cut to its first " +
				  std::to_string(c.kept)),
			1u)
			<< log.joined();
		EXPECT_EQ(cut() - cut_before, 1);
	}
}

// On loopback 127.0.0.2 is another source than 127.0.0.1: a datagram from
// a source ALLOW_FROM does not list is dropped unread (no line of its text,
// no track), counted, and said once for the burst.
TEST_F(CotLoop, DatagramsFromSourcesOutsideAllowFromAreDroppedUnread)
{
	const struct {
		const char *list;  // null: no key
		bool taken;        // the datagrams from 127.0.0.2
	} cases[] = {
		{nullptr, true},
		{"127.0.0.1", false},
		{"127.0.0.1, 127.0.0.0/30", true},
		{"127.0.0.4/30, 127.0.0.1", false},
	};
	zelq_test::UdpSender outsider(port_, "127.0.0.2");
	int round = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.list ? c.list : "(no key)");
		if (c.list)
			configure({{"ALLOW_FROM", c.list}});
		else
			configure({});
		ScopedDebug debug(10);
		const int64_t dropped = counters_.value("sources_dropped").value_or(-1);
		const int stored_before = stored_entries();
		progress_ = 0;
		LogCapture log;
		run();
		const std::string outside = "OUTSIDE-" + std::to_string(round++) + "-";
		for (int i = 0; i < 3; ++i)
			ASSERT_TRUE(outsider.send(event(outside + std::to_string(i))));
		send(event("INSIDE-" + std::to_string(round)));
		const int expected = stored_before + 1 + (c.taken ? 3 : 0);
		EXPECT_TRUE(wait_until([&] {
			return stored_entries() == expected &&
			       counters_.value("sources_dropped").value_or(-1) - dropped == (c.taken ? 0 : 3);
		})) << log.joined();
		stop();
		EXPECT_EQ(rco_container_count(sensor_->tracks), c.taken ? 4u : 1u);
		EXPECT_EQ(log.count("Got mesage from UDP"), c.taken ? 4u : 1u) << log.joined();
		EXPECT_EQ(log.count("cot_sensor_loop: Dropped a UDP datagram from 127.0.0.2:"), c.taken ? 0u : 1u)
			<< log.joined();
		EXPECT_EQ(log.count("Creating new track: '" + outside), c.taken ? 3u : 0u) << log.joined();
		if (!c.taken) {
			EXPECT_EQ(log.count(outside), 0u) << log.joined();
		}
	}
}

// What waits in the socket is taken a batch per receive, and each datagram
// of a batch is judged alone: its own source, length, cut and line. The
// kinds cycle with a period prime to the batch, so a slot of the second
// batch holds another kind than it did in the first (a short datagram where
// a cut one was: no byte of the earlier one may show).
TEST_F(CotLoop, AReceiveTakesABatchAndJudgesEachDatagramAlone)
{
	configure({{"ALLOW_FROM", "127.0.0.1"}, {"UDP_MAX_DATAGRAM", "600"}});
	int32_t on = 1;
	zelq_device_control option{ZELQ_DEVICE_CONTROL_VERBOSE, &on};
	cot_sensor_control(sensor_.get(), &option);
	zelq_test::UdpSender outsider(port_, "127.0.0.2");
	struct Kind {
		const char *what;
		bool outside;
		std::string text;
	};
	const Kind kinds[] = {
		{"cut", false, std::string(700, 'x')},
		{"event", false, ""},  // an event of its own uid each time
		{"outside", true, ""},
		{"empty", false, ""},
		{"short", false, "y"},
	};
	constexpr size_t kKinds = std::size(kinds);
	ScopedDebug debug(10);
	const zelq_test::ScopedRateLimit every_line(0, 0);
	LogCapture log;
	counters_.bind();
	ASSERT_EQ(cot_udp_open(sensor_.get(), port_), 0);
	const size_t slots = cot_udp_batch_slots(sensor_.get());
	ASSERT_EQ(slots, static_cast<size_t>(COT_UDP_BATCH));
	const size_t sent = slots + kKinds;
	size_t per_kind[kKinds] = {};
	for (size_t i = 0; i < sent; ++i) {
		const Kind &kind = kinds[i % kKinds];
		++per_kind[i % kKinds];
		const bool is_event = kind.outside || std::string(kind.what) == "event";
		const std::string text = is_event ? event(std::string(kind.what) + "-" + std::to_string(i)) : kind.text;
		ASSERT_TRUE(kind.outside ? outsider.send(text) : sender_.send(text));
	}
	auto taken = [&] {
		return log.count("Got mesage from UDP") + log.count("Skipping an empty datagram") +
			static_cast<size_t>(counters_.value("sources_dropped").value_or(0));
	};
	ASSERT_EQ(cot_udp_receive(sensor_.get()), 0);
	EXPECT_EQ(taken(), slots) << log.joined();
	ASSERT_EQ(cot_udp_receive(sensor_.get()), 0);
	EXPECT_EQ(taken(), sent) << log.joined();
	// Nothing left: the receive comes back at once.
	ASSERT_EQ(cot_udp_receive(sensor_.get()), 0);
	EXPECT_EQ(taken(), sent);
	counters_.unbind();

	EXPECT_EQ(stored_entries(), static_cast<int>(per_kind[1]));
	EXPECT_EQ(rco_container_count(sensor_->tracks), per_kind[1]);
	EXPECT_EQ(counters_.value("sources_dropped").value_or(-1), static_cast<int64_t>(per_kind[2]));
	EXPECT_EQ(cut(), static_cast<int64_t>(per_kind[0]));
	EXPECT_EQ(log.count("cot_sensor_loop: Got mesage from UDP 600 bytes"), per_kind[0]);
	EXPECT_EQ(log.count("Got from UDP: '" + std::string(600, 'x') + "'"), per_kind[0]);
	EXPECT_EQ(log.count("Skipping an empty datagram"), per_kind[3]);
	EXPECT_EQ(log.count("cot_sensor_loop: [00001a2b] Got from UDP: 'y'"), per_kind[4]) << log.joined();
	EXPECT_EQ(log.count("Wrong content of message: 'y'"), per_kind[4]);
	EXPECT_EQ(log.count("outside-"), 0u) << log.joined();
}

// The batch's buffers together stay within COT_UDP_BATCH_BYTES, however
// large a datagram the sensor takes, and there is always one.
TEST_F(CotLoop, BatchBuffersAreBoundedByTheDatagramLimit)
{
	const struct {
		const char *limit;  // UDP_MAX_DATAGRAM; null: the default
		size_t slots;
	} cases[] = {{nullptr, COT_UDP_BATCH}, {"16383", COT_UDP_BATCH}, {"16384", 63}, {"65507", 16}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.limit ? c.limit : "the default limit");
		configure(c.limit ? std::vector<std::pair<std::string, std::string>>{{"UDP_MAX_DATAGRAM", c.limit}}
						  : std::vector<std::pair<std::string, std::string>>{});
		ASSERT_EQ(cot_udp_open(sensor_.get(), port_), 0);
		EXPECT_EQ(cot_udp_batch_slots(sensor_.get()), c.slots);
		EXPECT_LE(c.slots * (sensor_->settings.max_datagram + 1), COT_UDP_BATCH_BYTES);
	}
}

namespace {

// Set in the run of this program that a test starts inside a network
// namespace of its own, where it may set up multicast on loopback.
constexpr const char *kInsideNamespace = "ZELQ_TEST_INSIDE_NAMESPACE";

// Runs the current test again in a private network namespace whose
// loopback carries multicast: its exit code (77: no namespace here).
int run_inside_namespace(const zelq_test::TempDir &dir)
{
	auto command = zelq_test::private_network_namespace(dir.file("unshare.out"));
	if (!command)
		return 77;
	char self[4096] = {};
	if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0)
		return 77;
	const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
	const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
	std::vector<std::string> argv = *command;
	argv.insert(argv.end(), {"bash", "-c",
		"ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo || exit 77\n"
		"exec env " + std::string(kInsideNamespace) + "=1 \"$0\" \"$1\"",
		self, filter});
	zelq_test::Child inside(argv, dir.file("inside.out"));
	const int code = inside.exit_code(std::chrono::seconds(60));
	EXPECT_TRUE(code == 0 || code == 77) << inside.output();
	return code;
}

// A UDP socket that asks to share `port` (as a program listening to the SA
// group does), bound to it; -1 when the port is held unshared.
int shared_socket(uint16_t port)
{
	const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	const int on = 1;
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_port = htons(port);
	if (fd == -1 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
		bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
		if (fd != -1)
			close(fd);
		return -1;
	}
	return fd;
}

bool join_on_loopback(int fd, const char *group)
{
	ip_mreq request{};
	inet_pton(AF_INET, group, &request.imr_multiaddr);
	request.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
	return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) == 0;
}

bool send_to_group(const char *group, uint16_t port, const std::string &text)
{
	const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	in_addr loopback{};
	loopback.s_addr = htonl(INADDR_LOOPBACK);
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(port);
	inet_pton(AF_INET, group, &to.sin_addr);
	const bool sent = fd != -1 && setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback)) == 0 &&
		sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to)) ==
			static_cast<ssize_t>(text.size());
	if (fd != -1)
		close(fd);
	return sent;
}

// What arrives on `fd` within five seconds, "" when nothing does.
std::string receive_within(int fd)
{
	pollfd watched{fd, POLLIN, 0};
	if (poll(&watched, 1, 5000) != 1)
		return "";
	char buffer[2048];
	const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
	return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

}  // namespace

// A sensor of the SA group shares its port: another program on the host
// may listen to the group on the same port, and both get each datagram. A
// sensor of no group keeps its port to itself.
TEST_F(CotLoop, AGroupsPortIsSharedWithAnotherListener)
{
	if (!getenv(kInsideNamespace)) {
		zelq_test::TempDir dir;
		if (run_inside_namespace(dir) == 77)
			GTEST_SKIP() << "no private network namespace with loopback multicast can be made here";
		return;
	}
	const char *group = "239.2.3.1";
	const struct {
		const char *what;
		bool joins;
	} cases[] = {{"the SA group", true}, {"no group", false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.joins)
			configure({{"UDP_MULTICAST_GROUP", group}, {"UDP_MULTICAST_INTERFACE", "127.0.0.1"}});
		else
			configure({});
		progress_ = 0;
		const int stored_before = stored_entries();
		run();
		const int other = shared_socket(port_);
		EXPECT_EQ(other != -1, c.joins);
		if (other != -1) {
			ASSERT_TRUE(join_on_loopback(other, group));
			const std::string text = event("SHARED-PORT");
			ASSERT_TRUE(send_to_group(group, port_, text));
			EXPECT_EQ(receive_within(other), text);
			EXPECT_TRUE(wait_until([&] { return stored_entries() == stored_before + 1; }));
			close(other);
		}
		stop();
		EXPECT_EQ(result_, 0);
	}
}

TEST_F(CotLoop, StopBeforeTheLoopBindsAndReturnsAtOnce)
{
	cot_sensor_stop(sensor_.get());
	EXPECT_EQ(cot_sensor_loop(sensor_.get(), on_progress, &progress_), 0);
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
	cot_sensor_control(sensor_.get(), &option);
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
	cot_sensor_stop(sensor_.get());
	ASSERT_EQ(cot_sensor_loop(sensor_.get(), on_progress, &progress_), 0);
	const int first = sensor_->sock;
	// The same port again: binding it only works once the first socket is gone.
	ASSERT_EQ(cot_sensor_loop(sensor_.get(), on_progress, &progress_), 0);
	EXPECT_NE(sensor_->sock, -1);
	if (sensor_->sock != first) {
		EXPECT_EQ(fcntl(first, F_GETFD), -1);
	}
}

TEST_F(CotLoop, HeldPortEndsTheLoopAtOnce)
{
	LogCapture log;
	int held = zelq_test::bind_udp(port_);
	ASSERT_NE(held, -1);
	EXPECT_EQ(cot_sensor_loop(sensor_.get(), on_progress, &progress_), -1);
	close(held);
	EXPECT_EQ(sensor_->sock, -1);
	EXPECT_EQ(progress_.load(), 0);
	EXPECT_EQ(log.count("cot_udp_listen: Cannot bind UDP port " + std::to_string(port_) + ": "), 1u);
	EXPECT_EQ(log.count(" ERROR["), 1u) << log.joined();
}

TEST(CotLoopConfig, MissingPortEndsTheLoop)
{
	LogCapture log;
	Category config = make_category({{"UDP_LISTEN_PORT", "0"}}, "loop");
	Sensor sensor = make_sensor(config.get(), "1");
	ASSERT_NE(sensor, nullptr);
	// The record outlives a configuration that lost its port.
	Category empty = make_category({}, "loop");
	sensor->config = empty.get();
	EXPECT_EQ(cot_sensor_loop(sensor.get(), nullptr, nullptr), -1);
	EXPECT_EQ(log.count("cot_sensor_loop: No 'UDP_LISTEN_PORT' attribute"), 1u);
	sensor.reset();
}
