// The sensor as a TAK server's client: the link driven by a small loop of
// the test's own (an epoll set and a clock the test moves), against a fake
// TAK server on loopback in a thread of its own, with TLS and a client
// certificate required, that offers v1, closes, goes away and comes back.
// The clock jumps to the link's deadline while it waits to try again, so
// back-off delays are read exactly; otherwise it moves 50 ms a turn, 5 ms
// while the link is connecting.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cot_control.h"
#include "cot_stream.h"
#include "cot_tak.h"
#include "cot_takserver.h"
#include "cot_test_support.h"
#include "cot_tls.h"
#include "support.h"
#include "tls_support.h"
#include "zelq/logger.h"
#include "zelq/rco.h"
#include "zelq/xml.h"
#include "zelq_common/unique_fd.h"

namespace {

using cot::takserver::Address;
using cot::takserver::Link;
using cot::takserver::Settings;
using cot::takserver::State;
using zelq_test::LogCapture;

const auto *const g_store = ::testing::AddGlobalTestEnvironment(new zelq_test::AuditFileEnvironment);

// TLS writes a peer that went away raises SIGPIPE; the zelq program
// ignores it whenever sensors run, and so does this one.
class IgnoreSigpipe : public ::testing::Environment {
public:
	void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};
const auto *const g_sigpipe = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

// ---- Addresses ----

TEST(CotTakServerAddress, Texts)
{
	const struct {
		const char *text;
		bool ok;
		bool tls = false;
		const char *host = "";
		uint16_t port = 0;
	} cases[] = {
		{"tcp://tak.example.org:8087", true, false, "tak.example.org", 8087},
		{"tls://10.0.0.5:8089", true, true, "10.0.0.5", 8089},
		{"  TLS://localhost:1  ", true, true, "localhost", 1},
		{"tls://[::1]:8089", true, true, "::1", 8089},
		{"tcp://host_1.lan:65535", true, false, "host_1.lan", 65535},
		{"tcp://host:0", false},
		{"tcp://host:65536", false},
		{"tcp://host:", false},
		{"tcp://host", false},
		{"tcp://:8087", false},
		{"tcp://host:80a", false},
		{"tcp://host:+80", false},
		{"tcp://::1:8089", false},
		{"tls://[::1]8089", false},
		{"tls://[host]:8089", false},
		{"tls://[::1:8089", false},
		{"udp://host:8087", false},
		{"host:8087", false},
		{"tcp://", false},
		{"tcp://ho st:1", false},
		{"tcp://host/path:1", false},
		{"tcp://host:1/", false},
		{"tcp://user@host:1", false},
		{"", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		Address address;
		std::string why;
		ASSERT_EQ(cot::takserver::parse_address(c.text, address, why), c.ok);
		if (!c.ok) {
			EXPECT_NE(why, "");
			continue;
		}
		EXPECT_EQ(why, "");
		EXPECT_EQ(address.tls, c.tls);
		EXPECT_EQ(address.host, c.host);
		EXPECT_EQ(address.port, c.port);
		// As it is shown, it reads back the same.
		Address again;
		EXPECT_TRUE(cot::takserver::parse_address(cot::takserver::address_text(address), again, why));
		EXPECT_EQ(again.host, address.host);
	}
}

// ---- The fake TAK server ----

struct Received {
	bool v1;
	std::string type;
	std::string uid;
	std::string detail;  // XML events: the whole text
};

// What an XML event sent to the server says: type, uid.
Received read_xml(const cot_stream_event &event)
{
	Received out{false, "", "", std::string(event.bytes, event.length)};
	zelq_xml_doc *doc = zelq_xml_read_memory(event.bytes, event.length);
	zelq_xml_xpath_results *found = doc ? zelq_xml_query(doc, "/*[local-name()='event']") : nullptr;
	zelq_xml_node *root = found ? zelq_xml_xpath_get_first_result(found) : nullptr;
	for (auto [name, into] : {std::pair{"type", &out.type}, std::pair{"uid", &out.uid}}) {
		const char *value = root ? zelq_xml_get_attribute(root, name) : nullptr;
		*into = value ? value : "";
		zelq_xml_free_attr(value);
	}
	zelq_xml_xpath_results_free(found);
	zelq_xml_close(doc);
	return out;
}

Received read_tak(const cot_stream_event &event)
{
	cot_tak_report report{};
	Received out{true, "", "", ""};
	if (cot_tak_decode_message(event.bytes, event.length, &report) == COT_TAK_REPORT) {
		out.type = report.type;
		out.uid = report.uid;
		out.detail = report.xml_detail;
	}
	cot_tak_report_release(&report);
	return out;
}

int64_t wall_ms()
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
		.count();
}

// One server at a time on a port of its own, serving one connection at a
// time in its thread with blocking sockets (a short receive timeout lets it
// see that it is to stop).
class FakeTakServer {
public:
	struct Options {
		cot::tls::Files tls;  // all null: plain TCP
		std::string offer = "<TakControl><TakProtocolSupport version=\"1\"/></TakControl>";  // "": none
		bool grant_v1 = true;  // the answer to a request
		std::vector<cot::control::Outgoing> after;  // sent once the protocol is settled
		bool ping_client = false;  // sends a ping too, once settled
		bool silent = false;  // reads, never writes
	};

	explicit FakeTakServer(Options options) : options_(std::move(options)) {}
	~FakeTakServer() { stop(); }

	// Listens on `port` (0: any) of 127.0.0.1 and serves until stop().
	uint16_t start(uint16_t port = 0)
	{
		if (options_.tls.certificate) {
			std::string error;
			context_ = cot::tls::make_server_context(options_.tls, error);
			EXPECT_TRUE(context_) << error;
		}
		listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
		const int on = 1;
		setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		address.sin_port = htons(port);
		EXPECT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0) << errno;
		EXPECT_EQ(listen(listener_.get(), 8), 0);
		socklen_t length = sizeof(address);
		getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&address), &length);
		stopping_ = false;
		thread_ = std::thread([this] { serve(); });
		return ntohs(address.sin_port);
	}

	// Closes the connection in service and the listener: the port refuses.
	void stop()
	{
		stopping_ = true;
		if (thread_.joinable())
			thread_.join();
		listener_.reset();
	}

	// Ends the connection in service, keeping the listener.
	void drop() { drop_ = true; }

	std::vector<Received> received() const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return received_;
	}
	int accepted() const { return accepted_; }
	bool failed_handshake() const { return failed_handshake_; }

private:
	void serve()
	{
		while (!stopping_) {
			pollfd watched{listener_.get(), POLLIN, 0};
			if (poll(&watched, 1, 20) != 1)
				continue;
			zelq::UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
			if (!fd.valid())
				continue;
			++accepted_;
			timeval timeout{0, 20 * 1000};
			setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
			serve_connection(fd.get());
		}
	}

	void serve_connection(int fd)
	{
		drop_ = false;
		std::unique_ptr<cot::tls::Session> session;
		if (context_) {
			std::string error;
			session = cot::tls::Session::accept(context_.get(), fd, error);
			cot::tls::Io io;
			while ((io = session->handshake()) == cot::tls::Io::kWantRead && !stopping_ && !drop_) {
			}
			if (io != cot::tls::Io::kDone) {
				failed_handshake_ = true;
				return;
			}
		}
		Connection connection{fd, session.get()};
		cot_stream_init(&connection.decoder, COT_STREAM_DEFAULT_MAX_EVENT);
		if (options_.offer.empty())
			settle(connection);
		else
			write(connection, cot::control::to_xml(control_event("t-x-takp-v", options_.offer)));
		char buffer[4096];
		while (!stopping_ && !drop_) {
			size_t got = 0;
			if (session) {
				const cot::tls::Io io = session->read(buffer, sizeof(buffer), got);
				if (io == cot::tls::Io::kWantRead)
					continue;
				if (io != cot::tls::Io::kDone)
					break;
			} else {
				const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
				if (n < 0 && (errno == EAGAIN || errno == EINTR))
					continue;
				if (n <= 0)
					break;
				got = static_cast<size_t>(n);
			}
			if (!take(connection, buffer, got))
				break;
		}
		cot_stream_destroy(&connection.decoder);
	}

	struct Connection {
		int fd;
		cot::tls::Session *session;
		cot_stream decoder{};
		bool v1 = false;
		bool settled = false;
	};

	static cot::control::Outgoing control_event(const char *type, const std::string &detail)
	{
		cot::control::Outgoing event = cot::control::ping("fake-server", wall_ms());
		event.type = type;
		event.detail = detail;
		return event;
	}

	void write(Connection &connection, const std::string &bytes)
	{
		if (options_.silent)
			return;
		size_t at = 0;
		while (at < bytes.size()) {
			size_t sent = 0;
			if (connection.session) {
				if (connection.session->write(bytes.data() + at, bytes.size() - at, sent) != cot::tls::Io::kDone)
					return;
			} else {
				const ssize_t n = send(connection.fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
				if (n <= 0)
					return;
				sent = static_cast<size_t>(n);
			}
			at += sent;
		}
	}

	void send_event(Connection &connection, const cot::control::Outgoing &event)
	{
		write(connection, connection.v1 ? cot::control::to_tak_frame(event) : cot::control::to_xml(event));
	}

	// The protocol is what it will be: what the server streams follows.
	void settle(Connection &connection)
	{
		if (connection.settled)
			return;
		connection.settled = true;
		for (const auto &event : options_.after)
			send_event(connection, event);
		if (options_.ping_client)
			send_event(connection, control_event("t-x-c-t", ""));
	}

	bool take(Connection &connection, const char *bytes, size_t length)
	{
		cot_stream_status status = cot_stream_feed(&connection.decoder, bytes, length);
		cot_stream_event event{};
		while (status == COT_STREAM_NONE && cot_stream_next(&connection.decoder, &event) == COT_STREAM_EVENT) {
			const Received got = event.kind == COT_STREAM_TAK ? read_tak(event) : read_xml(event);
			{
				std::lock_guard<std::mutex> lock(mutex_);
				received_.push_back(got);
			}
			if (got.type == "t-x-takp-q" && !connection.v1) {
				send_event(connection,
					control_event("t-x-takp-r",
						std::string("<TakControl><TakResponse status=\"") + (options_.grant_v1 ? "true" : "false") +
							"\"/></TakControl>"));
				if (options_.grant_v1) {
					cot_stream_use_tak(&connection.decoder);
					connection.v1 = true;
				}
				settle(connection);
			} else if (got.type == "t-x-c-t") {
				// A client that asked for nothing by its first ping keeps the protocol it has.
				settle(connection);
			}
		}
		return status == COT_STREAM_NONE || status == COT_STREAM_EVENT;
	}

	Options options_;
	cot::tls::Context context_;
	zelq::UniqueFd listener_;
	std::thread thread_;
	std::atomic<bool> stopping_{false};
	std::atomic<bool> drop_{false};
	std::atomic<int> accepted_{0};
	std::atomic<bool> failed_handshake_{false};
	mutable std::mutex mutex_;
	std::vector<Received> received_;
};

// A port nothing listens on (bound and closed again).
uint16_t closed_port()
{
	zelq::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address));
	socklen_t length = sizeof(address);
	getsockname(fd.get(), reinterpret_cast<sockaddr *>(&address), &length);
	return ntohs(address.sin_port);
}

// ---- The test's loop ----

constexpr int64_t kStart = 1'000'000'000;
constexpr int64_t kTurnMs = 50;
// While the peer's answer may be on its way (a handshake, a refusal after
// it), the clock moves slowly, so a slow machine runs out of no bound.
constexpr int64_t kConnectingTurnMs = 5;

class Driver {
public:
	explicit Driver(Link &link) : link_(link), epoll_(epoll_create1(EPOLL_CLOEXEC)) {}

	// Runs until `done` holds or `for_ms` of the clock passed; whether it held.
	bool run(const std::function<bool()> &done, int64_t for_ms)
	{
		const int64_t end = now_ + for_ms;
		while (now_ < end) {
			if (done())
				return true;
			link_.watch(epoll_.get(), &link_);
			epoll_event ready{};
			const int count = epoll_wait(epoll_.get(), &ready, 1, 2);
			if (count == 1)
				now_ += 1;
			else if (link_.state() == State::kDown)
				now_ = std::min(end, std::max(now_ + 1, link_.deadline_ms()));
			else
				now_ += link_.state() == State::kConnecting ? kConnectingTurnMs : kTurnMs;
			if (count == 1 || now_ >= link_.deadline_ms())
				step(count == 1 ? ready.events : 0);
		}
		return done();
	}

	void run_for(int64_t ms)
	{
		run([] { return false; }, ms);
	}

	int64_t now() const { return now_; }
	// The clock when each attempt began and when each failure was found.
	const std::vector<int64_t> &attempt_times() const { return attempt_times_; }
	const std::vector<int64_t> &failure_times() const { return failure_times_; }

private:
	void step(uint32_t events)
	{
		const uint64_t attempts = link_.attempts(), failures = link_.failures();
		link_.step(events, now_);
		if (link_.attempts() != attempts)
			attempt_times_.push_back(now_);
		if (link_.failures() > failures)
			failure_times_.push_back(now_);
	}

	Link &link_;
	zelq::UniqueFd epoll_;
	int64_t now_ = kStart;
	std::vector<int64_t> attempt_times_;
	std::vector<int64_t> failure_times_;
};

// Lines about the link, without their time and thread.
std::vector<std::string> link_lines(const LogCapture &log)
{
	std::vector<std::string> out;
	for (const std::string &line : log.lines()) {
		const size_t at = line.find("TAK server ");
		if (at != std::string::npos)
			out.push_back(line.substr(at));
	}
	return out;
}

std::string joined(const std::vector<std::string> &lines)
{
	std::string out;
	for (const auto &line : lines)
		out += line;
	return out;
}

bool contains(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

class CotTakServerLink : public ::testing::Test {
protected:
	void SetUp() override
	{
		pki_.ca("server-ca");
		pki_.ca("client-ca");
		pki_.ca("other-ca");
		server_files_ = pki_.leaf("server", "server-ca", {"DNS:localhost", "IP:127.0.0.1"});
		client_files_ = pki_.leaf("client", "client-ca", {"DNS:zelq"});
		client_ca_ = ca("client-ca");
		static int serial = 0;
		id_ = "d" + std::to_string(++serial);
		config_ = zelq_test::make_category({{"UDP_LISTEN_PORT", "0"}}, id_);
		sensor_ = zelq_test::make_sensor(config_.get(), id_.c_str());
		counters_.bind();
	}

	void TearDown() override { counters_.unbind(); }

	// The server's side: its certificate and the CA of its clients.
	cot::tls::Files server_tls() const
	{
		return {server_files_.certificate.c_str(), server_files_.key.c_str(), client_ca_.c_str()};
	}

	std::string ca(const std::string &name) const { return pki_.path(name + ".crt"); }

	// The link's settings for `server`, our certificate and the server's CA.
	Settings settings(const std::string &server)
	{
		Settings settings;
		std::string why;
		EXPECT_TRUE(cot::takserver::parse_address(server, settings.server, why)) << why;
		keep_ = {client_files_.certificate, client_files_.key, ca("server-ca")};
		settings.files = {keep_[0].c_str(), keep_[1].c_str(), keep_[2].c_str()};
		settings.identity = {"zelq-" + id_, 48.5, 2.25};
		settings.jitter = 0;
		return settings;
	}

	std::unique_ptr<Link> make(Settings settings)
	{
		std::string error;
		auto link = Link::make(sensor_.get(), std::move(settings), error);
		EXPECT_TRUE(link) << error;
		return link;
	}

	size_t tracks() const { return rco_container_count(sensor_->tracks); }
	int64_t gauge() const { return counters_.value("tak_link_state").value_or(-1); }
	int64_t reconnects() const { return counters_.value("tak_reconnects").value_or(-1); }

	zelq_test::TempDir dir_;
	zelq_test::TestPki pki_{dir_.path()};
	zelq_test::TestPki::Files server_files_, client_files_;
	std::string client_ca_;
	std::vector<std::string> keep_;
	std::string id_;
	zelq_test::Category config_;
	zelq_test::Sensor sensor_;
	zelq_test::CotCounters registered_;
	zelq_test::CounterBlock counters_;
};

std::vector<std::string> types_of(const std::vector<Received> &received, bool v1)
{
	std::vector<std::string> out;
	for (const auto &got : received)
		if (got.v1 == v1)
			out.push_back(got.type);
	return out;
}

cot::control::Outgoing hostile_report()
{
	cot::control::Outgoing event;
	event.type = "a-h-G-U-C";
	event.uid = "hostile-1";
	event.lat = 10.5;
	event.lon = 20.5;
	event.time_ms = wall_ms();
	event.stale_ms = event.time_ms + 60000;
	return event;
}

// The whole life of a link: connect over TLS with our certificate,
// announce, agree on v1, store what the server streams, ping in v1 and
// answer its ping; then the server closes and goes away, the link backs
// off, and connects again when it comes back.
TEST_F(CotTakServerLink, ConnectsNegotiatesStoresAndComesBack)
{
	FakeTakServer::Options options;
	options.tls = server_tls();
	options.after = {hostile_report()};
	options.ping_client = true;
	FakeTakServer server(options);
	const uint16_t port = server.start();
	LogCapture log(ZELQ_LOG_NOTICE);
	auto link = make(settings("tls://localhost:" + std::to_string(port)));
	ASSERT_TRUE(link);
	Driver driver(*link);

	// Connected, v1 agreed, the report stored, a ping answered and sent.
	ASSERT_TRUE(driver.run(
		[&] {
			const auto v1 = types_of(server.received(), true);
			return tracks() == 1 && std::count(v1.begin(), v1.end(), "t-x-c-t") >= 1;
		},
		60000))
		<< joined(link_lines(log));
	EXPECT_TRUE(link->speaks_tak());
	EXPECT_EQ(link->state(), State::kConnected);
	EXPECT_EQ(gauge(), 2);
	// What the server streams counts as the link's transport and framing.
	EXPECT_EQ(counters_.value("events", "tls-v1"), 1);
	EXPECT_EQ(counters_.value("events", "tcp-v1"), 0);
	const auto received = server.received();
	ASSERT_GE(received.size(), 2u);
	EXPECT_EQ(received[0].type, "a-f-G-E-S");
	EXPECT_EQ(received[0].uid, "zelq-" + id_);
	EXPECT_TRUE(contains(received[0].detail, "callsign=\"zelq-" + id_ + "\"")) << received[0].detail;
	EXPECT_TRUE(contains(received[0].detail, "lat=\"48.5000000\"")) << received[0].detail;
	EXPECT_EQ(types_of(received, false), (std::vector<std::string>{"a-f-G-E-S", "t-x-takp-q"}));
	const auto v1 = types_of(received, true);
	EXPECT_EQ(v1.at(0), "t-x-c-t-r");
	EXPECT_EQ(link_lines(log).size(), 2u) << joined(link_lines(log));

	// The server closes and goes: one line for the loss, one for the new
	// reason, none per attempt; the attempts back off 1, 2, 4 s.
	const int64_t lost_at_least = driver.now();
	server.stop();
	ASSERT_TRUE(driver.run([&] { return link->attempts() >= 4; }, 60000));
	EXPECT_EQ(reconnects(), 1);
	EXPECT_NE(link->state(), State::kConnected);
	EXPECT_EQ(gauge(), static_cast<int64_t>(link->state()));
	EXPECT_FALSE(link->speaks_tak());
	const auto down = link_lines(log);
	ASSERT_EQ(down.size(), 4u) << joined(down);
	EXPECT_TRUE(contains(down[2], "lost (closed by the server); retrying in 1.0 s")) << down[2];
	EXPECT_TRUE(contains(down[3], "still down, now (cannot connect to ")) << down[3];
	EXPECT_TRUE(contains(down[3], "Connection refused); retrying in 2.0 s")) << down[3];
	const auto &attempts = driver.attempt_times();
	const auto &failures = driver.failure_times();
	ASSERT_GE(attempts.size(), 4u);
	ASSERT_GE(failures.size(), 3u);
	EXPECT_GE(failures[0], lost_at_least);
	for (size_t i = 1; i < 4; ++i) {
		SCOPED_TRACE("attempt " + std::to_string(i + 1));
		EXPECT_EQ(attempts[i] - failures[i - 1], int64_t{1000} << (i - 1));
	}

	// Back: connected again at the next attempt, announced again.
	server.start(port);
	ASSERT_TRUE(driver.run([&] { return link->state() == State::kConnected && link->speaks_tak(); }, 60000))
		<< joined(link_lines(log));
	EXPECT_EQ(gauge(), 2);
	const auto back = link_lines(log);
	ASSERT_EQ(back.size(), 6u) << joined(back);
	EXPECT_TRUE(
		contains(back[4], "connected to 127.0.0.1:" + std::to_string(port) + " as 'zelq-" + id_ + "' at attempt "))
		<< back[4];
	EXPECT_TRUE(contains(back[5], "TAK protocol v1 agreed")) << back[5];
	const auto again = server.received();
	EXPECT_EQ(std::count_if(again.begin(), again.end(), [](const Received &got) { return got.type == "a-f-G-E-S"; }),
		2);
	link->close();
	EXPECT_EQ(gauge(), 0);
}

// While the server stays down the link says so once, however many
// attempts it makes, and waits 1 s doubling to 60 s between them, each
// delay up to a fifth shorter.
TEST_F(CotTakServerLink, QuietWhileTheServerStaysDown)
{
	LogCapture log(ZELQ_LOG_DEBUG + 1);
	Settings given = settings("tcp://127.0.0.1:" + std::to_string(closed_port()));
	given.jitter = 0.2;
	auto link = make(given);
	ASSERT_TRUE(link);
	Driver driver(*link);
	driver.run_for(15 * 60 * 1000);
	const auto lines = link_lines(log);
	ASSERT_EQ(lines.size(), 1u) << joined(lines);
	EXPECT_TRUE(contains(lines[0], "cannot connect (cannot connect to 127.0.0.1:")) << lines[0];
	EXPECT_TRUE(contains(lines[0], "Connection refused); retrying in ")) << lines[0];
	EXPECT_EQ(gauge(), 0);
	EXPECT_EQ(reconnects(), 0);
	const auto &attempts = driver.attempt_times();
	const auto &failures = driver.failure_times();
	ASSERT_GE(attempts.size(), 15u);
	for (size_t i = 1; i < attempts.size() && i <= failures.size(); ++i) {
		SCOPED_TRACE("attempt " + std::to_string(i + 1));
		const int64_t full = std::min<int64_t>(int64_t{1000} << std::min<size_t>(i - 1, 10), 60000);
		const int64_t waited = attempts[i] - failures[i - 1];
		EXPECT_LE(waited, full);
		EXPECT_GE(waited, full * 4 / 5);
	}
}

// Every refusal of the handshake is said once, plainly: which side
// refused, and the TLS library's reason.
TEST_F(CotTakServerLink, RefusedHandshakesSaidPlainly)
{
	pki_.leaf("client-other", "other-ca", {"DNS:zelq"});
	pki_.leaf("server-other", "other-ca", {"DNS:localhost", "IP:127.0.0.1"});
	pki_.leaf("server-expired", "server-ca", {"DNS:localhost", "IP:127.0.0.1"}, -7200, -3600);
	pki_.leaf("server-named", "server-ca", {"DNS:localhost"});
	const struct {
		const char *what;
		const char *server_leaf;
		const char *client_leaf;  // null: none presented
		const char *host;
		const char *line;  // a part of the one line; null: connected
	} cases[] = {
		{"all good by name", "server", "client", "localhost", nullptr},
		{"all good by address", "server", "client", "127.0.0.1", nullptr},
		{"server from another CA", "server-other", "client", "localhost",
			"the peer's certificate was refused here: unable to get local issuer certificate"},
		{"server certificate expired", "server-expired", "client", "localhost",
			"the peer's certificate was refused here: certificate has expired"},
		{"server certificate for another name", "server-named", "client", "127.0.0.1",
			"the peer's certificate was refused here: IP address mismatch"},
		{"client from another CA", "server", "client-other", "localhost", "the peer refused the handshake: "},
		{"no client certificate", "server", nullptr, "localhost", "the peer refused the handshake: "},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		FakeTakServer::Options options;
		const std::string cert = pki_.path(std::string(c.server_leaf) + ".crt"),
						  key = pki_.path(std::string(c.server_leaf) + ".key"), client_ca = ca("client-ca");
		options.tls = {cert.c_str(), key.c_str(), client_ca.c_str()};
		FakeTakServer server(options);
		const uint16_t port = server.start();
		LogCapture log(ZELQ_LOG_NOTICE);
		Settings given = settings(std::string("tls://") + c.host + ":" + std::to_string(port));
		const std::string client_cert = c.client_leaf ? pki_.path(std::string(c.client_leaf) + ".crt") : "",
						  client_key = c.client_leaf ? pki_.path(std::string(c.client_leaf) + ".key") : "";
		given.files.certificate = c.client_leaf ? client_cert.c_str() : nullptr;
		given.files.key = c.client_leaf ? client_key.c_str() : nullptr;
		auto link = make(given);
		ASSERT_TRUE(link);
		Driver driver(*link);
		driver.run([&] { return link->speaks_tak() || link->attempts() >= 3; }, 120000);
		const auto lines = link_lines(log);
		ASSERT_EQ(lines.size(), c.line ? 1u : 2u) << joined(lines);
		if (c.line) {
			EXPECT_NE(link->state(), State::kConnected);
			EXPECT_TRUE(contains(lines[0], "TAK server tls://")) << lines[0];
			EXPECT_TRUE(contains(lines[0], c.line)) << lines[0];
			EXPECT_EQ(server.received().size(), 0u);
		} else {
			EXPECT_TRUE(contains(lines[0], "connected to 127.0.0.1:")) << lines[0];
		}
		link->close();
		server.stop();
	}
}

// A server that takes the connection and then says nothing is left after
// three ping intervals, pinged meanwhile.
TEST_F(CotTakServerLink, SilentServerIsLeft)
{
	FakeTakServer::Options options;
	options.silent = true;
	FakeTakServer server(options);
	const uint16_t port = server.start();
	LogCapture log(ZELQ_LOG_NOTICE);
	Settings given = settings("tcp://127.0.0.1:" + std::to_string(port));
	given.ping_ms = 10000;
	auto link = make(given);
	ASSERT_TRUE(link);
	Driver driver(*link);
	ASSERT_TRUE(driver.run([&] { return link->reconnects() == 1; }, 120000)) << joined(link_lines(log));
	const auto lines = link_lines(log);
	ASSERT_GE(lines.size(), 2u) << joined(lines);
	EXPECT_TRUE(contains(lines[0], "connected to 127.0.0.1:")) << lines[0];
	EXPECT_TRUE(contains(lines[1], "lost (no byte from the server for 30.0 s); retrying in 1.0 s")) << lines[1];
	const auto received = types_of(server.received(), false);
	EXPECT_EQ(received.at(0), "a-f-G-E-S");
	EXPECT_EQ(std::count(received.begin(), received.end(), "t-x-c-t"), 2);
	EXPECT_EQ(std::count(received.begin(), received.end(), "t-x-takp-q"), 0);
}

// What the server offers and answers decides the framing of the link.
TEST_F(CotTakServerLink, NegotiationBothWays)
{
	const struct {
		const char *what;
		std::string offer;
		bool negotiate;
		bool grant;
		bool requested;
		bool v1;
		const char *line;  // the line after "connected"; null: none
	} cases[] = {
		{"offered and granted", "<TakControl><TakProtocolSupport version=\"1\"/></TakControl>", true, true, true, true,
			"TAK protocol v1 agreed"},
		{"offered and refused", "<TakControl><TakProtocolSupport version=\"1\"/></TakControl>", true, false, true,
			false, "refused TAK protocol v1; the link stays XML"},
		{"other versions offered", "<TakControl><TakProtocolSupport version=\"2\"/></TakControl>", true, true, false,
			false, nullptr},
		{"nothing offered", "", true, true, false, false, nullptr},
		{"offered, xml asked for", "<TakControl><TakProtocolSupport version=\"1\"/></TakControl>", false, true, false,
			false, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		FakeTakServer::Options options;
		options.offer = c.offer;
		options.grant_v1 = c.grant;
		options.ping_client = true;
		FakeTakServer server(options);
		const uint16_t port = server.start();
		LogCapture log(ZELQ_LOG_NOTICE);
		Settings given = settings("tcp://127.0.0.1:" + std::to_string(port));
		given.negotiate = c.negotiate;
		auto link = make(given);
		ASSERT_TRUE(link);
		Driver driver(*link);
		// Until the server's ping (sent once settled, or at once) is answered.
		ASSERT_TRUE(driver.run(
			[&] {
				const auto got = server.received();
				return std::any_of(got.begin(), got.end(), [](const Received &r) { return r.type == "t-x-c-t-r"; });
			},
			60000))
			<< joined(link_lines(log));
		const auto received = server.received();
		EXPECT_EQ(
			std::count_if(received.begin(), received.end(), [](const Received &r) { return r.type == "t-x-takp-q"; }),
			c.requested ? 1 : 0);
		const auto pong =
			std::find_if(received.begin(), received.end(), [](const Received &r) { return r.type == "t-x-c-t-r"; });
		EXPECT_EQ(pong->v1, c.v1);
		EXPECT_EQ(link->speaks_tak(), c.v1);
		EXPECT_EQ(tracks(), 0u);
		const auto lines = link_lines(log);
		ASSERT_EQ(lines.size(), c.line ? 2u : 1u) << joined(lines);
		if (c.line) {
			EXPECT_TRUE(contains(lines[1], c.line)) << lines[1];
		}
		link->close();
		server.stop();
	}
}

// The sensor's own loop runs the link: a sensor with TAK_SERVER alone (no
// UDP port) stores what the server streams and ends the link at its stop.
TEST_F(CotTakServerLink, TheSensorLoopRunsTheLink)
{
	FakeTakServer::Options options;
	options.after = {hostile_report()};
	FakeTakServer server(options);
	const uint16_t port = server.start();
	const std::string id = id_ + "f";
	zelq_test::Category config =
		zelq_test::make_category({{"TAK_SERVER", "tcp://127.0.0.1:" + std::to_string(port)}}, id);
	zelq_test::Sensor sensor = zelq_test::make_sensor(config.get(), id.c_str());
	ASSERT_NE(sensor, nullptr);
	LogCapture log(ZELQ_LOG_NOTICE);
	zelq_test::CounterBlock counters;
	int result = -2;
	std::thread loop([&] {
		counters.bind();
		result = cot_sensor_loop(sensor.get(), nullptr, nullptr);
		counters.unbind();
	});
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (rco_container_count(sensor->tracks) == 0 && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_EQ(counters.value("tak_link_state"), 2);
	cot_sensor_stop(sensor.get());
	loop.join();
	EXPECT_EQ(result, 0);
	EXPECT_EQ(rco_container_count(sensor->tracks), 1u);
	EXPECT_EQ(counters.value("tak_link_state"), 0);
	const auto received = server.received();
	ASSERT_GE(received.size(), 2u);
	EXPECT_EQ(received[0].type, "a-f-G-E-S");
	EXPECT_EQ(received[0].uid, "zelq-" + id);
	EXPECT_EQ(received[1].type, "t-x-takp-q");
	const auto lines = link_lines(log);
	ASSERT_EQ(lines.size(), 2u) << joined(lines);
	EXPECT_TRUE(contains(lines[0], "connected to 127.0.0.1:")) << lines[0];
}

}  // namespace
