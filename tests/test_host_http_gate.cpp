// The HTTP listener's gate: what it makes of a request's first bytes, and
// its limits, deadline and hand-over on a real loopback socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "http_gate.h"
#include "http_listen.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using zelq::host::Gate;
using zelq::host::GateLimits;
using zelq::host::Screening;
using zelq::host::screen_request;

TEST(HttpGateScreening, JudgesTheHeaderBlock)
{
	GateLimits limits;
	limits.max_target_bytes = 64;
	limits.max_header_bytes = 256;
	limits.max_body_bytes = 1000;
	const std::string long_target(65, 'a');
	const std::string long_header = "X-Pad: " + std::string(300, 'p') + "\r\n";
	const struct {
		std::string request;
		Screening::Outcome outcome;
		unsigned status;
	} cases[] = {
		{"", Screening::kIncomplete, 0},
		{"GET / HT", Screening::kIncomplete, 0},
		{"GET / HTTP/1.1\r\nHost: x\r\n", Screening::kIncomplete, 0},
		{"GET / HTTP/1.1\r\nHost: x\r\n\r", Screening::kIncomplete, 0},
		{"GET / HTTP/1.1\r\nHost: x\r\n\r\n", Screening::kPass, 0},
		{"GET / HTTP/1.0\r\n\r\n", Screening::kPass, 0},
		{"GET /metrics HTTP/1.1\nHost: x\n\n", Screening::kPass, 0},
		{"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n", Screening::kPass, 0},
		{"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\ncontent-length: 12\r\n\r\n", Screening::kPass, 0},
		{"GET / HTTP/1.1\r\nHost: x\r\n\r\nbody bytes follow", Screening::kPass, 0},
		{"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", Screening::kReject, 400},
		{"GET / HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", Screening::kReject, 400},
		{"GET / HTTP/1.1\r\nContent-Length:\r\n\r\n", Screening::kReject, 400},
		{"GET / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", Screening::kReject, 400},
		{"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", Screening::kReject, 400},
		{"GET / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", Screening::kReject, 400},
		{"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n", Screening::kReject, 413},
		{"GET / HTTP/1.1\r\n\r\n", Screening::kReject, 400},
		{"GET / HTTP/1.1\r\nX-Host: x\r\n\r\n", Screening::kReject, 400},
		{"GET /app.js%00.html HTTP/1.1\r\nHost: x\r\n\r\n", Screening::kReject, 400},
		{"GET /api/entries?since=1%00 HTTP/1.1\r\nHost: x\r\n\r\n", Screening::kReject, 400},
		{"GET /a%0a%2500 HTTP/1.0\r\n\r\n", Screening::kPass, 0},
		{"GET / HTTP/1.1\r\nX-A: b\r\n folded\r\n\r\n", Screening::kReject, 400},
		{"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", Screening::kReject, 400},
		{"GET / HTTP/1.1\r\n: empty name\r\n\r\n", Screening::kReject, 400},
		// Beside a Host, so that only the byte can be what is refused.
		{"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\x01z\r\n\r\n", Screening::kReject, 400},
		{"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\x7fz\r\n\r\n", Screening::kReject, 400},
		{"GET / HTTP/1.1\r\nHost: x\r\nX-\x7f: z\r\n\r\n", Screening::kReject, 400},
		{"GET / HTTP/1.1\r\nHost: x\x7f\r\n\r\n", Screening::kReject, 400},
		{std::string("GET / HTTP/1.1\r\nX-A: a\0z\r\n\r\n", 29), Screening::kReject, 400},
		{"GET / HTTP/2.0\r\n\r\n", Screening::kReject, 505},
		{"GET / SPDY/3\r\n\r\n", Screening::kReject, 400},
		{"GET /\r\n\r\n", Screening::kReject, 400},
		{"GET /" + long_target + " HTTP/1.1\r\n\r\n", Screening::kReject, 414},
		{"GET /" + long_target.substr(1) + " HTTP/1.1\r\nHost: x\r\n\r\n", Screening::kReject, 414},
		{"GET /" + long_target.substr(2) + " HTTP/1.1\r\nHost: x\r\n\r\n", Screening::kPass, 0},  // the limit
		{"GET /" + std::string(200, 'a'), Screening::kReject, 414},
		{"GET / HTTP/1.1\r\n" + long_header, Screening::kReject, 431},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.request.substr(0, 80));
		const Screening verdict = screen_request(c.request, limits);
		EXPECT_EQ(verdict.outcome, c.outcome);
		if (c.outcome == Screening::kReject) {
			EXPECT_EQ(verdict.status, c.status);
			EXPECT_FALSE(verdict.message.empty());
		}
	}
}

TEST(HttpGateScreening, ErrorResponsesAreJsonWithOurHeaders)
{
	const std::string response = zelq::host::gate_error_response(400, "bad \"quote\"");
	EXPECT_EQ(response.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
	for (const char *header : {"Content-Type: application/json; charset=utf-8\r\n", "X-Content-Type-Options: nosniff\r\n",
		     "Referrer-Policy: no-referrer\r\n", "Cache-Control: no-store\r\n", "Connection: close\r\n",
		     "Content-Security-Policy: default-src 'none';"})
		EXPECT_NE(response.find(header), std::string::npos) << header;
	const std::string body = "{\"error\":\"bad \\\"quote\\\"\"}\n";
	EXPECT_NE(response.find("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body), std::string::npos)
		<< response;
}

// A gate on a loopback port whose hand-over keeps the received request
// text and the socket, as libmicrohttpd would.
class GateOnLoopback : public ::testing::Test {
protected:
	void start(const GateLimits &limits)
	{
		zelq::host::ListenAddress address;
		std::string error;
		ASSERT_TRUE(zelq::host::parse_listen_address("127.0.0.1:0", address, error)) << error;
		gate_ = Gate::open(address, limits, [this](int fd, const sockaddr *, socklen_t) {
			char buf[4096];
			const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
			std::lock_guard<std::mutex> lock(mutex_);
			handed_.push_back(n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string());
			handed_fds_.push_back(fd);
			return true;
		}, error);
		ASSERT_TRUE(gate_) << error;
		gate_->start();
	}

	void TearDown() override
	{
		if (gate_)
			gate_->stop();
		for (int fd : handed_fds_)
			close(fd);
	}

	int connect_client() const
	{
		const int fd = socket(AF_INET, SOCK_STREAM, 0);
		timeval timeout{5, 0};
		setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_port = htons(static_cast<uint16_t>(gate_->port()));
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
		return fd;
	}

	static std::string read_to_end(int fd)
	{
		std::string out;
		char buf[4096];
		for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
			out.append(buf, static_cast<size_t>(n));
		return out;
	}

	size_t handed_count()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return handed_.size();
	}

	std::unique_ptr<Gate> gate_;
	std::mutex mutex_;
	std::vector<std::string> handed_;
	std::vector<int> handed_fds_;
};

TEST_F(GateOnLoopback, HandsOverAWholeRequestWithItsBytesUnread)
{
	start(GateLimits{});
	const int fd = connect_client();
	const std::string first = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
	const std::string second = "Accept: */*\r\n\r\n";
	ASSERT_EQ(send(fd, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
	std::this_thread::sleep_for(50ms);
	EXPECT_EQ(handed_count(), 0u) << "handed over before the header block was complete";
	ASSERT_EQ(send(fd, second.data(), second.size(), 0), static_cast<ssize_t>(second.size()));
	ASSERT_TRUE(zelq_test::wait_until([&] { return handed_count() == 1; }, 5s));
	std::lock_guard<std::mutex> lock(mutex_);
	EXPECT_EQ(handed_[0], first + second);
	close(fd);
}

TEST_F(GateOnLoopback, AnswersASlowSenderWhenItsDeadlinePasses)
{
	GateLimits limits;
	limits.header_timeout = 200ms;
	start(limits);
	const int fd = connect_client();
	const std::string partial = "GET / HTTP/1.1\r\nHost: x\r\n";
	ASSERT_EQ(send(fd, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
	const std::string answer = read_to_end(fd);
	EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer;
	EXPECT_EQ(handed_count(), 0u);
	close(fd);
}

TEST_F(GateOnLoopback, RefusesPastTheLimitsAndAdmitsAgainOnceOneCloses)
{
	GateLimits limits;
	limits.loopback_exempt = false;
	limits.max_per_address = 2;
	start(limits);
	const int a = connect_client(), b = connect_client();
	const int refused = connect_client();
	const std::string answer = read_to_end(refused);
	EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
	EXPECT_NE(answer.find("Retry-After: 1\r\n"), std::string::npos);
	close(refused);

	close(a);  // a client that goes away before sending frees its place
	ASSERT_TRUE(zelq_test::wait_until([&] {
		const int c = connect_client();
		const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
		send(c, request.data(), request.size(), MSG_NOSIGNAL);
		const bool handed = zelq_test::wait_until([&] { return handed_count() == 1; }, 300ms);
		if (!handed)
			close(c);
		return handed;
	}, 5s));
	close(b);
}

TEST_F(GateOnLoopback, LoopbackClientsAreHeldOnlyToTheTotal)
{
	GateLimits limits;
	limits.max_per_address = 1;
	limits.max_connections = 3;
	start(limits);
	std::vector<int> open;
	for (int i = 0; i < 3; ++i)
		open.push_back(connect_client());
	const int refused = connect_client();
	EXPECT_EQ(read_to_end(refused).rfind("HTTP/1.1 503 ", 0), 0u);
	close(refused);
	for (int fd : open)
		close(fd);
}

// A header that never ends must cost the gate its descriptor and nothing
// more while it waits: the gate wakes for new bytes, not for the ones it
// has already looked at.
TEST_F(GateOnLoopback, HalfSentRequestsCostNoCpuWhileTheyWait)
{
	GateLimits limits;
	limits.header_timeout = 30s;
	start(limits);
	std::vector<int> waiting;
	const std::string partial = "GET / HTTP/1.1\r\nHost: x\r\n";
	for (int i = 0; i < 20; ++i) {
		waiting.push_back(connect_client());
		ASSERT_EQ(send(waiting.back(), partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
	}
	std::this_thread::sleep_for(100ms);  // the gate has seen them all
	auto cpu_seconds = [] {
		rusage usage{};
		getrusage(RUSAGE_SELF, &usage);
		return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
			static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
	};
	const auto wall_start = std::chrono::steady_clock::now();
	const double cpu_start = cpu_seconds();
	std::this_thread::sleep_for(2s);
	const double cpu = cpu_seconds() - cpu_start;
	const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
	EXPECT_LT(cpu / wall, 0.05) << cpu << " CPU-seconds in " << wall << " s";

	const int good = connect_client();
	const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
	ASSERT_EQ(send(good, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
	EXPECT_TRUE(zelq_test::wait_until([&] { return handed_count() == 1; }, 5s));
	close(good);
	for (int fd : waiting)
		close(fd);
}

}  // namespace
