// The CoT sensor's stream listeners over loopback TCP, with a real audit
// store: events stored as datagrams are, the faults that close one
// connection and no other, and the bounds on connections and held bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cot_internal.h"
#include "cot_test_support.h"
#include "support.h"
#include "tak.pb-c.h"
#include "tls_support.h"
#include "zelq/audit.h"
#include "zelq/config.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using zelq_test::Category;
using zelq_test::LogCapture;
using zelq_test::varint;
using zelq_test::make_category;
using zelq_test::make_sensor;
using zelq_test::Sensor;
using zelq_test::TcpClient;
using Variables = std::vector<std::pair<std::string, std::string>>;

namespace {

const auto *const g_store = ::testing::AddGlobalTestEnvironment(new zelq_test::AuditFileEnvironment);

std::string event(const std::string &uid, const std::string &type = "a-h-G")
{
	return "<event version=\"2.0\" uid=\"" + uid + "\" type=\"" + type +
		"\" how=\"m-g\"><point lat=\"1.25\" lon=\"2.5\" hae=\"0\" ce=\"9\" le=\"9\"/><detail/></event>";
}

// A TakMessage holding a cotEvent, packed by protobuf-c.
std::string tak_message(const std::string &uid, const std::string &type = "a-h-G")
{
	Zelq__Tak__CotEvent cot = ZELQ__TAK__COT_EVENT__INIT;
	cot.uid = const_cast<char *>(uid.c_str());
	cot.type = const_cast<char *>(type.c_str());
	cot.lat = 1.25;
	cot.lon = 2.5;
	Zelq__Tak__TakMessage message = ZELQ__TAK__TAK_MESSAGE__INIT;
	message.cotevent = &cot;
	std::string packed(zelq__tak__tak_message__get_packed_size(&message), '\0');
	zelq__tak__tak_message__pack(&message, reinterpret_cast<uint8_t *>(packed.data()));
	return packed;
}

// The v1 stream frame of a message: 0xbf, its length as a varint, itself.
std::string frame(const std::string &message)
{
	return zelq_test::concat({"\xbf", varint(message.size()), message});
}

int64_t newest_id()
{
	EXPECT_EQ(zelq_test::flush_audit(), 0);
	int64_t newest = 0;
	zelq_auditlog_read_newest(
		1,
		[](void *arg, const zelq_audit_row *row) {
			*static_cast<int64_t *>(arg) = row->id;
			return 0;
		},
		&newest);
	return newest;
}

// The track ids of the entries `source` stored after entry `after`.
std::vector<std::string> stored_uids(const std::string &source, int64_t after)
{
	EXPECT_EQ(zelq_test::flush_audit(), 0);
	struct Reader {
		std::string source;
		std::vector<std::string> uids;
	} reader{source, {}};
	zelq_auditlog_read_since(
		after, 1000000,
		[](void *arg, const zelq_audit_row *row) {
			auto *r = static_cast<Reader *>(arg);
			if (r->source != row->source)
				return 0;
			zelq_test::Json classifiers(json_loads(row->classifiers, 0, nullptr));
			const char *uid = classifiers
				? json_string_value(json_object_get(json_object_get(classifiers.get(), "GEO-CoT-trackid"), "value"))
				: nullptr;
			r->uids.emplace_back(uid ? uid : "?");
			return 0;
		},
		&reader);
	return reader.uids;
}

// A sensor with a TCP listener (and what else a test adds) whose loop runs
// on its own thread, counting into a block of the test's.
class CotStreams : public ::testing::Test {
protected:
	void SetUp() override
	{
		configure({});
		after_ = newest_id();
	}

	void TearDown() override { stop(); }

	void configure(const Variables &extra)
	{
		Variables variables = {{"TCP_LISTEN_PORT", std::to_string(tcp_port_)}};
		variables.insert(variables.end(), extra.begin(), extra.end());
		sensor_.reset();
		config_ = make_category(variables, "streams");
		sensor_ = make_sensor(config_.get(), id_);
		ASSERT_NE(sensor_, nullptr);
	}

	static int on_progress(int, void *arg)
	{
		static_cast<std::atomic<int> *>(arg)->fetch_add(1);
		return 0;
	}

	void run()
	{
		progress_ = 0;
		thread_ = std::thread([this] {
			counters_.bind();
			result_ = cot_sensor_loop(sensor_.get(), on_progress, &progress_);
			counters_.unbind();
		});
		EXPECT_TRUE(wait_until([this] { return progress_.load() > 0; }));
	}

	void stop()
	{
		if (!thread_.joinable())
			return;
		cot_sensor_stop(sensor_.get());
		thread_.join();
		__atomic_store_n(&sensor_->stop, 0, __ATOMIC_RELEASE);
	}

	static bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit = 10s)
	{
		return zelq_test::wait_until(done, limit);
	}

	std::vector<std::string> stored() const { return stored_uids(id_, after_); }

	bool stored_count_is(size_t count) const
	{
		return wait_until([&] { return stored().size() >= count; }) && stored().size() == count;
	}

	int64_t counter(const std::string &name, const std::string &label = "") const
	{
		return counters_.value(name, label).value_or(-1);
	}

	const char *id_ = "5e7a";
	uint16_t tcp_port_ = zelq_test::free_port(SOCK_STREAM);
	Category config_;
	Sensor sensor_;
	std::thread thread_;
	std::atomic<int> progress_{0};
	zelq_test::CotCounters registered_;
	zelq_test::CounterBlock counters_;
	int result_ = -2;
	int64_t after_ = 0;
};

}  // namespace

// What a stream carries reaches the store as the same datagrams would, on
// one track table with the sensor's UDP port, counted by transport.
TEST_F(CotStreams, EventsArriveAndAreStoredLikeDatagrams)
{
	const uint16_t udp_port = zelq_test::free_port();
	configure({{"UDP_LISTEN_PORT", std::to_string(udp_port)}});
	run();
	const struct {
		const char *what;
		std::string bytes;
		std::vector<std::string> uids;
	} streams[] = {
		{"two events in one write", event("S-1") + event("S-2"), {"S-1", "S-2"}},
		{"declarations, blanks and NULs between",
			"<?xml version=\"1.0\"?>\n" + event("S-3") + "\r\n\0\0"s + "<?xml version='1.0' encoding='UTF-8'?>" +
				event("S-4") + "\n",
			{"S-3", "S-4"}},
		{"a namespaced root",
			"<cot:event xmlns:cot=\"urn:x\" uid=\"S-5\" type=\"a-u-G\"><cot:point lat=\"1\" "
			"lon=\"2\"/></cot:event>",
			{"S-5"}},
		{"v1 framing from the first byte", frame(tak_message("S-6")) + frame(tak_message("S-7")), {"S-6", "S-7"}},
		{"a friendly one is dropped as from UDP", event("S-8", "a-f-G") + event("S-9"), {"S-9"}},
	};
	size_t expected = 0;
	for (const auto &s : streams) {
		SCOPED_TRACE(s.what);
		TcpClient client(tcp_port_);
		ASSERT_TRUE(client.connected());
		ASSERT_TRUE(client.send(s.bytes));
		expected += s.uids.size();
		EXPECT_TRUE(stored_count_is(expected));
	}
	zelq_test::UdpSender udp(udp_port);
	ASSERT_TRUE(udp.send(event("S-1")));
	EXPECT_TRUE(stored_count_is(expected + 1));
	stop();
	EXPECT_EQ(result_, 0);
	const std::vector<std::string> uids = stored();
	EXPECT_EQ(uids, (std::vector<std::string>{"S-1", "S-2", "S-3", "S-4", "S-5", "S-6", "S-7", "S-9", "S-1"}));
	// S-1 over TCP and over UDP is one track; the friendly S-8 is tracked too.
	EXPECT_EQ(rco_container_count(sensor_->tracks), 9u);
	EXPECT_EQ(counter("events", "tcp-xml"), 7);
	EXPECT_EQ(counter("events", "tcp-v1"), 2);
	EXPECT_EQ(counter("events", "udp-xml"), 1);
	EXPECT_EQ(counter("connections_accepted"), 5);
}

// A fault of one connection closes it with one line naming the peer and
// why, counted by reason, and the others go on.
TEST_F(CotStreams, AFaultClosesItsConnectionAloneWithOneLine)
{
	const struct {
		const char *what;
		Variables keys;
		std::string bytes;
		bool close_after;  // the peer closes after sending
		const char *reason;
		std::string line;
		size_t stored;  // events before the fault
	} cases[] = {
		{"truncated at close", {}, event("T-1") + "<event uid=\"T-2\" type=\"a-h-G\"><point", true, "truncated",
			"the stream ended inside an event (", 1},
		{"oversize", {{"STREAM_MAX_EVENT", "300"}}, event("T-3") + "<event uid=\"T-4\">" + std::string(400, 'x'), false,
			"oversize",
			"the event at stream offset " + std::to_string(event("T-3").size()) +
				" is longer than the limit of 300 bytes",
			1},
		{"not an event", {}, event("T-5") + "hello", false, "malformed",
			"byte 'h' at stream offset " + std::to_string(event("T-5").size()) + " cannot start an event", 1},
		{"a frame of length 0", {}, frame(tak_message("T-6")) + "\xbf\x00"s, false, "malformed",
			"the v1 frame at stream offset " + std::to_string(frame(tak_message("T-6")).size()) + " has a length of 0",
			1},
		{"v1 when TAK_PROTOCOL is xml", {{"TAK_PROTOCOL", "xml"}}, frame(tak_message("T-7")), false, "malformed",
			"TAK protocol v1 framing, which 'TAK_PROTOCOL' = xml refuses", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		configure(c.keys);
		after_ = newest_id();
		const int64_t closed_before = counter("connections_closed", c.reason);
		LogCapture log;
		run();
		TcpClient good(tcp_port_);
		TcpClient bad(tcp_port_);
		ASSERT_TRUE(good.connected() && bad.connected());
		ASSERT_TRUE(bad.send(c.bytes));
		const std::string closing = "cot_sensor_loop: Closing the TCP stream from " + bad.peer_name() + ": ";
		if (c.close_after)
			bad.close();
		else
			EXPECT_TRUE(bad.closed_within(10s));
		EXPECT_TRUE(wait_until([&] { return log.contains(closing); })) << log.joined();
		ASSERT_TRUE(good.send(event("GOOD")));
		EXPECT_TRUE(stored_count_is(c.stored + 1));
		stop();
		EXPECT_EQ(log.count(closing + c.line), 1u) << log.joined();
		EXPECT_EQ(log.count("Closing the TCP stream"), 1u) << log.joined();
		EXPECT_EQ(counter("connections_closed", c.reason) - closed_before, 1);
		EXPECT_EQ(stored().back(), "GOOD");
	}
}

// Where the limits on connections stop a newcomer: it is closed at once
// and counted, and connections already open go on.
TEST_F(CotStreams, ConnectionsPastALimitAreClosedAtOnce)
{
	const struct {
		const char *what;
		Variables keys;
		const char *from;  // the source of every connection
		size_t open;  // that the sensor keeps
		const char *reason;  // why the next is refused
		std::string line;
	} cases[] = {
		{"TCP_MAX_CONNECTIONS", {{"TCP_MAX_CONNECTIONS", "3"}}, "127.0.0.1", 3, "limit",
			"the sensor holds 'TCP_MAX_CONNECTIONS' = 3 connections already"},
		{"one source address", {}, "127.0.0.2", 64, "address", "64 connections from this address are open"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		configure(c.keys);
		after_ = newest_id();
		const int64_t refused_before = counter("connections_refused", c.reason);
		const int64_t stopped_before = counter("connections_closed", "stop");
		LogCapture log;
		run();
		std::vector<std::unique_ptr<TcpClient>> kept;
		for (size_t i = 0; i < c.open; ++i) {
			kept.push_back(std::make_unique<TcpClient>(tcp_port_, c.from));
			ASSERT_TRUE(kept.back()->connected());
		}
		EXPECT_TRUE(wait_until([&] { return counter("connections_open") == static_cast<int64_t>(c.open); }));
		TcpClient refused(tcp_port_, c.from);
		EXPECT_TRUE(refused.closed_within(10s));
		// This host's own address is not bound per address; another is.
		TcpClient local(tcp_port_, "127.0.0.1");
		TcpClient other(tcp_port_, "127.0.0.3");
		ASSERT_TRUE(kept.front()->send(event("STILL-OPEN")));
		EXPECT_TRUE(wait_until([&] { return !stored().empty() && stored().back() == "STILL-OPEN"; }));
		const bool by_address = std::string(c.reason) == "address";
		EXPECT_EQ(counter("connections_open"), static_cast<int64_t>(c.open + (by_address ? 2 : 0)));
		stop();
		EXPECT_EQ(log.count("Refusing the TCP stream from " + refused.peer_name() + ": " + c.line), 1u) << log.joined();
		EXPECT_EQ(counter("connections_refused", c.reason) - refused_before, by_address ? 1 : 3);
		EXPECT_EQ(counter("connections_open"), 0);
		EXPECT_EQ(counter("connections_closed", "stop") - stopped_before,
			static_cast<int64_t>(c.open + (by_address ? 2 : 0)));
	}
}

// A connection from a source ALLOW_FROM does not list is closed unread.
TEST_F(CotStreams, ASourceOutsideAllowFromIsClosedUnread)
{
	configure({{"ALLOW_FROM", "127.0.0.2"}});
	LogCapture log;
	run();
	TcpClient outsider(tcp_port_, "127.0.0.1");
	EXPECT_TRUE(outsider.closed_within(5s));
	TcpClient listed(tcp_port_, "127.0.0.2");
	ASSERT_TRUE(listed.send(event("LISTED")));
	EXPECT_TRUE(stored_count_is(1));
	stop();
	EXPECT_EQ(log.count("Dropped a TCP connection from " + outsider.peer_name() +
			  ": the source is not in 'ALLOW_FROM'"),
		1u)
		<< log.joined();
	EXPECT_EQ(counter("sources_dropped"), 1);
	EXPECT_EQ(counter("connections_accepted"), 1);
}

// A thousand streams at once, each with its event, in one loop thread.
TEST_F(CotStreams, AThousandConnectionsAtOnce)
{
	constexpr size_t kConnections = 1000;
	// Both ends of every connection live in this process.
	rlimit limit{};
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
	if (limit.rlim_max < 2 * kConnections + 200)
		GTEST_SKIP() << "the descriptor limit of this process is " << limit.rlim_max;
	const rlimit raised{std::max<rlim_t>(limit.rlim_cur, 2 * kConnections + 200), limit.rlim_max};
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
	run();
	std::vector<std::unique_ptr<TcpClient>> clients;
	for (size_t i = 0; i < kConnections; ++i) {
		clients.push_back(std::make_unique<TcpClient>(tcp_port_));
		ASSERT_TRUE(clients.back()->connected()) << i;
	}
	for (size_t i = 0; i < kConnections; ++i)
		ASSERT_TRUE(clients[i]->send(event("MANY-" + std::to_string(i))));
	EXPECT_TRUE(wait_until([&] { return stored().size() >= kConnections; }, 60s));
	EXPECT_EQ(counter("connections_open"), static_cast<int64_t>(kConnections));
	clients.clear();
	EXPECT_TRUE(wait_until([&] { return counter("connections_open") == 0; }, 30s));
	stop();
	EXPECT_EQ(stored().size(), kConnections);
	EXPECT_EQ(counter("connections_accepted"), static_cast<int64_t>(kConnections));
	EXPECT_EQ(counter("connections_closed", "peer"), static_cast<int64_t>(kConnections));
	setrlimit(RLIMIT_NOFILE, &limit);
}

// One byte at a time, with pauses: the event is whole once its last byte
// came, and the loop serves another sender meanwhile.
TEST_F(CotStreams, SlowSenderIsServedBesideOthers)
{
	run();
	TcpClient slow(tcp_port_);
	TcpClient quick(tcp_port_);
	const std::string text = event("SLOW");
	for (size_t i = 0; i < text.size(); ++i) {
		ASSERT_TRUE(slow.send(text.substr(i, 1)));
		if (i == text.size() / 2) {
			ASSERT_TRUE(quick.send(event("QUICK")));
		}
		std::this_thread::sleep_for(2ms);
	}
	EXPECT_TRUE(stored_count_is(2));
	stop();
	EXPECT_EQ(stored(), (std::vector<std::string>{"QUICK", "SLOW"}));
}

// The bounds in time and bytes no key sets, lowered here so a test sees them.
TEST_F(CotStreams, IdleAndHoardingConnectionsAreClosed)
{
	sensor_->settings.idle_ms = 1500;
	sensor_->settings.max_held = 100000;
	LogCapture log;
	run();
	TcpClient idle(tcp_port_);
	TcpClient hoarder(tcp_port_);
	TcpClient modest(tcp_port_);
	ASSERT_TRUE(idle.send(event("IDLE")));
	ASSERT_TRUE(modest.send("<event uid=\"M\">" + std::string(30000, 'm')));
	ASSERT_TRUE(hoarder.send("<event uid=\"H\">" + std::string(80000, 'h')));
	EXPECT_TRUE(hoarder.closed_within(10s));
	EXPECT_TRUE(idle.closed_within(10s));
	EXPECT_TRUE(stored_count_is(1));
	stop();
	EXPECT_EQ(log.count("Closing the TCP stream from " + hoarder.peer_name() +
				  ": the sensor's streams hold more than 100000 bytes of partial events, this one the most"),
		1u)
		<< log.joined();
	EXPECT_EQ(log.count("Closing the TCP stream from " + idle.peer_name() + ": no complete event for 1 s"), 1u)
		<< log.joined();
	EXPECT_EQ(counter("connections_closed", "memory"), 1);
	EXPECT_GE(counter("connections_closed", "idle"), 1);
}

// With no descriptor left, a new connection is taken and closed at once,
// said once a second at most, and the loop neither stops nor spins.
TEST_F(CotStreams, NoDescriptorLeftRefusesWithoutSpinning)
{
	run();
	constexpr int kWaiting = 5;
	std::vector<int> clients;
	for (int i = 0; i < kWaiting; ++i)
		clients.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
	rlimit limit{};
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
	// Every number below the lowered limit taken: no descriptor is left.
	const int highest = *std::max_element(clients.begin(), clients.end());
	const rlimit lowered{static_cast<rlim_t>(highest + 1), limit.rlim_max};
	LogCapture log;
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
	std::vector<int> fillers;
	for (int fd; (fd = dup(0)) != -1;)
		fillers.push_back(fd);
	const sockaddr_in to = [&] {
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		address.sin_port = htons(tcp_port_);
		return address;
	}();
	for (int fd : clients)
		EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof(to)), 0);
	EXPECT_TRUE(wait_until([&] { return counter("connections_refused", "limit") == kWaiting; }))
		<< counter("connections_refused", "limit");
	const int passes = progress_.load();
	std::this_thread::sleep_for(500ms);
	const int passes_idle = progress_.load() - passes;
	for (int fd : fillers)
		::close(fd);
	setrlimit(RLIMIT_NOFILE, &limit);
	for (int fd : clients)
		::close(fd);
	// Half a second of 100 ms passes: a loop that spun would make thousands.
	EXPECT_LE(passes_idle, 20);
	EXPECT_EQ(log.count("raise the limit of open files"), 1u) << log.joined();
	TcpClient after(tcp_port_);
	ASSERT_TRUE(after.send(event("AFTER-LIMIT")));
	EXPECT_TRUE(stored_count_is(1));
	stop();
	EXPECT_EQ(result_, 0);
}

// A stop ends the loop within a pass with streams open, closing them; a
// restarted loop binds the same port again and takes new streams.
TEST_F(CotStreams, StopClosesStreamsAndARestartBindsAgain)
{
	for (int round = 0; round < 2; ++round) {
		SCOPED_TRACE(round);
		run();
		TcpClient client(tcp_port_);
		ASSERT_TRUE(client.send(event("ROUND-" + std::to_string(round))));
		EXPECT_TRUE(stored_count_is(static_cast<size_t>(round) + 1));
		const auto asked = std::chrono::steady_clock::now();
		stop();
		EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
		EXPECT_EQ(result_, 0);
		EXPECT_TRUE(client.closed_within(5s));
	}
	EXPECT_EQ(counter("connections_closed", "stop"), 2);
}

// A sensor of streams alone needs no UDP port.
TEST_F(CotStreams, AStreamKeyMakesTheUdpPortOptional)
{
	run();
	EXPECT_EQ(sensor_->sock, -1);
	TcpClient client(tcp_port_);
	ASSERT_TRUE(client.send(event("NO-UDP")));
	EXPECT_TRUE(stored_count_is(1));
}

namespace {

std::string control_event(const std::string &type, const std::string &detail)
{
	return "<event version=\"2.0\" uid=\"ANDROID-1\" type=\"" + type +
		"\" how=\"m-g\"><point lat=\"0\" lon=\"0\" hae=\"0\" ce=\"9\" le=\"9\"/><detail>" + detail +
		"</detail></event>";
}

std::string request(const std::string &version)
{
	return control_event("t-x-takp-q", "<TakControl><TakRequest version=\"" + version + "\"/></TakControl>");
}

// The types of the v1 frames in `bytes`, one after another.
std::vector<std::string> frame_types(const std::string &bytes)
{
	std::vector<std::string> types;
	for (size_t at = 0; at < bytes.size() && static_cast<unsigned char>(bytes[at]) == 0xbf;) {
		uint64_t length = 0;
		size_t i = at + 1;
		for (int shift = 0; i < bytes.size(); shift += 7) {
			const auto byte = static_cast<unsigned char>(bytes[i++]);
			length |= static_cast<uint64_t>(byte & 0x7f) << shift;
			if (!(byte & 0x80))
				break;
		}
		if (i + length > bytes.size())
			break;
		Zelq__Tak__TakMessage *message =
			zelq__tak__tak_message__unpack(nullptr, length, reinterpret_cast<const uint8_t *>(bytes.data() + i));
		types.emplace_back(message && message->cotevent ? message->cotevent->type : "?");
		zelq__tak__tak_message__free_unpacked(message, nullptr);
		at = i + length;
	}
	return types;
}

}  // namespace

// The negotiation as a TAK server leads it: an offer when the connection
// opens, an answer to the request, v1 both ways once agreed; a ping is
// answered in the connection's framing; no control event is stored.
TEST_F(CotStreams, NegotiationAgreesOrRefusesAndPingsAreAnswered)
{
	const struct {
		const char *what;
		Variables keys;
		bool offered;
		const char *version;  // asked for
		const char *status;  // answered
	} cases[] = {
		{"auto agrees to v1", {}, true, "1", "true"},
		{"auto refuses another version", {}, true, "2", "false"},
		{"xml offers nothing and refuses", {{"TAK_PROTOCOL", "xml"}}, false, "1", "false"},
	};
	const std::string ping = control_event("t-x-c-t", "");
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		configure(c.keys);
		after_ = newest_id();
		run();
		TcpClient client(tcp_port_);
		const std::string offer = client.read_for(c.offered ? 5s : 500ms, "</event>");
		EXPECT_EQ(offer.find("type=\"t-x-takp-v\"") != std::string::npos, c.offered) << offer;
		EXPECT_EQ(offer.find("<TakControl><TakProtocolSupport version=\"1\"/></TakControl>") != std::string::npos,
			c.offered)
			<< offer;
		ASSERT_TRUE(client.send(request(c.version)));
		const std::string answer = client.read_for(5s, "</event>");
		EXPECT_NE(answer.find("type=\"t-x-takp-r\""), std::string::npos) << answer;
		EXPECT_NE(answer.find(std::string("<TakResponse status=\"") + c.status + "\"/>"), std::string::npos) << answer;
		const bool v1 = std::string(c.status) == "true";
		if (v1) {
			Zelq__Tak__CotEvent cot = ZELQ__TAK__COT_EVENT__INIT;
			cot.uid = const_cast<char *>("ANDROID-1");
			cot.type = const_cast<char *>("t-x-c-t");
			Zelq__Tak__TakMessage message = ZELQ__TAK__TAK_MESSAGE__INIT;
			message.cotevent = &cot;
			std::string packed(zelq__tak__tak_message__get_packed_size(&message), '\0');
			zelq__tak__tak_message__pack(&message, reinterpret_cast<uint8_t *>(packed.data()));
			ASSERT_TRUE(client.send(frame(tak_message("NEGOTIATED")) + frame(packed)));
			const std::string pong = client.read_for(5s, "t-x-c-t-r");
			EXPECT_EQ(frame_types(pong), std::vector<std::string>{"t-x-c-t-r"});
		} else {
			ASSERT_TRUE(client.send(event("NEGOTIATED") + ping));
			const std::string pong = client.read_for(5s, "</event>");
			EXPECT_NE(pong.find("type=\"t-x-c-t-r\""), std::string::npos) << pong;
		}
		EXPECT_TRUE(stored_count_is(1));
		stop();
		EXPECT_EQ(stored(), std::vector<std::string>{"NEGOTIATED"});
		// Control events make no track either.
		EXPECT_EQ(rco_container_count(sensor_->tracks), 1u);
	}
}

// A peer that sends pings and never reads the answers: they wait up to a
// bound and are then dropped with one line, and the loop serves others.
TEST_F(CotStreams, APeerThatNeverReadsNeverBlocksTheLoop)
{
	configure({{"TAK_PROTOCOL", "xml"}});
	LogCapture log;
	run();
	TcpClient deaf(tcp_port_, "127.0.0.1", 4096);
	const std::string ping = control_event("t-x-c-t", "");
	std::string pings;
	for (int i = 0; i < 4000; ++i)
		pings += ping;
	const auto dropped = [&] { return wait_until([&] { return counter("replies_dropped") > 0; }, 500ms); };
	for (int round = 0; round < 40 && !dropped(); ++round)
		ASSERT_TRUE(deaf.send(pings));
	EXPECT_GT(counter("replies_dropped"), 0);
	TcpClient other(tcp_port_);
	ASSERT_TRUE(other.send(event("SERVED")));
	EXPECT_TRUE(stored_count_is(1));
	stop();
	EXPECT_EQ(log.count("Dropping answers to the TCP stream from " + deaf.peer_name() +
				  ": it reads nothing of what it is sent"),
		1u)
		<< log.joined();
}

namespace {

// The sensor with a TLS listener beside its TCP one.
class CotTlsStreams : public CotStreams {
protected:
	void SetUp() override
	{
		pki_.ca("ca");
		pki_.ca("other-ca");
		server_ = pki_.leaf("server", "ca", {"IP:127.0.0.1"});
		client_ = pki_.leaf("client", "ca", {});
		configure({{"TLS_LISTEN_PORT", std::to_string(tls_port_)}, {"TLS_CERTIFICATE", server_.certificate},
			{"TLS_KEY", server_.key}, {"TLS_CLIENT_CA", pki_.path("ca.crt")}});
		after_ = newest_id();
	}

	std::string ca() const { return pki_.path("ca.crt"); }

	uint16_t tls_port_ = zelq_test::free_port(SOCK_STREAM);
	zelq_test::TempDir dir_;
	zelq_test::TestPki pki_{dir_.path()};
	zelq_test::TestPki::Files server_, client_;
};

}  // namespace

TEST_F(CotTlsStreams, AClientOfTheCaIsStoredLikeAnyOther)
{
	run();
	zelq_test::TlsClient client(tls_port_, ca(), &client_);
	ASSERT_TRUE(client.handshake());
	// The protocol offer comes once the handshake is done.
	EXPECT_NE(client.read_for(5s, "</event>").find("type=\"t-x-takp-v\""), std::string::npos);
	ASSERT_TRUE(client.send(event("TLS-1") + frame(tak_message("TLS-X"))));
	EXPECT_TRUE(stored_count_is(1));
	// The first event decided the framing: the v1 frame after XML is no event.
	EXPECT_TRUE(client.ended_within(5s));
	zelq_test::TlsClient framed(tls_port_, ca(), &client_);
	ASSERT_TRUE(framed.handshake());
	ASSERT_TRUE(framed.send(frame(tak_message("TLS-2")) + frame(tak_message("TLS-3"))));
	EXPECT_TRUE(stored_count_is(3));
	stop();
	EXPECT_EQ(stored(), (std::vector<std::string>{"TLS-1", "TLS-2", "TLS-3"}));
	EXPECT_EQ(counter("events", "tls-xml"), 1);
	EXPECT_EQ(counter("events", "tls-v1"), 2);
	EXPECT_EQ(counter("connections_accepted"), 2);
	EXPECT_EQ(counter("connections_closed", "malformed"), 1);
}

// Without a good certificate nothing is stored, and one line says whose
// connection was refused and why.
TEST_F(CotTlsStreams, AClientWithoutAGoodCertificateStoresNothing)
{
	const auto stranger = pki_.leaf("stranger", "other-ca", {});
	const auto expired = pki_.leaf("expired", "ca", {}, -7200, -3600);
	const struct {
		const char *what;
		const zelq_test::TestPki::Files *identity;
		std::string reason;
	} cases[] = {
		{"no certificate", nullptr, "TLS failed here: peer did not return a certificate"},
		{"a certificate of another CA", &stranger,
			"the peer's certificate was refused here: unable to get local issuer certificate"},
		{"an expired certificate", &expired, "the peer's certificate was refused here: certificate has expired"},
	};
	LogCapture log;
	run();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		zelq_test::TlsClient client(tls_port_, ca(), c.identity);
		// A TLS 1.3 client finishes its side before the server judged it.
		if (client.handshake())
			client.send(event("REFUSED"));
		EXPECT_TRUE(client.ended_within(5s));
		const std::string line = "Refusing the TLS stream from " + client.peer_name() + ": " + c.reason;
		EXPECT_TRUE(wait_until([&] { return log.count(line) == 1; })) << log.joined();
	}
	zelq_test::TlsClient good(tls_port_, ca(), &client_);
	ASSERT_TRUE(good.handshake());
	ASSERT_TRUE(good.send(event("GOOD")));
	EXPECT_TRUE(stored_count_is(1));
	stop();
	EXPECT_EQ(stored(), std::vector<std::string>{"GOOD"});
	EXPECT_EQ(log.count("Refusing the TLS stream"), std::size(cases)) << log.joined();
	EXPECT_EQ(counter("connections_refused", "tls"), static_cast<int64_t>(std::size(cases)));
	EXPECT_EQ(counter("connections_accepted"), 1);
}

TEST_F(CotTlsStreams, AHandshakeMustFinishInTime)
{
	sensor_->settings.handshake_ms = 1000;
	LogCapture log;
	run();
	TcpClient silent(tls_port_);
	EXPECT_TRUE(silent.closed_within(10s));
	stop();
	EXPECT_EQ(log.count("Refusing the TLS stream from " + silent.peer_name() +
				  ": the TLS handshake did not finish within 1 s"),
		1u)
		<< log.joined();
	EXPECT_EQ(counter("connections_refused", "tls"), 1);
}
