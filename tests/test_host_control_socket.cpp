// The daemon's end of the control socket, in this process: consoles that
// stop reading, too many consoles, and the folder the socket lives in. The
// audit log runs on a fresh SQLite file; consoles are raw socket clients.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "builtin_commands.h"
#include "control_server.h"
#include "support.h"
#include "zelq/audit.h"
#include "zelq/rco.h"

namespace {

using namespace std::chrono_literals;
using zelq::host::ControlLimits;
using zelq::host::ControlServer;
using zelq_test::LogCapture;
using zelq_test::wait_until;

const auto *const g_audit = ::testing::AddGlobalTestEnvironment(new zelq_test::AuditFileEnvironment);

// A console on the control socket, written and read by hand.
class RawConsole {
public:
	explicit RawConsole(const std::string &path) : connection_(zelq::host::connect_to(path)), fd_(connection_.get()) {}

	bool connected() const { return fd_ >= 0; }
	// A console that reads nothing keeps its receive buffer small.
	void shrink_receive_buffer() const
	{
		int size = 4096;
		::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
	}
	bool send(const std::string &line) const { return zelq::host::send_text(fd_, line + "\n"); }

	// Text up to the end of one reply, or up to the daemon's close; nothing
	// when neither came within `limit`.
	std::optional<std::string> reply(std::chrono::milliseconds limit, bool *closed = nullptr)
	{
		const auto deadline = std::chrono::steady_clock::now() + limit;
		std::string text;
		for (;;) {
			size_t end = text.find(zelq::host::kReplyEnd);
			if (end != std::string::npos && end + 1 < text.size())
				return text.substr(0, end);
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
			pollfd p{fd_, POLLIN, 0};
			if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
				return std::nullopt;
			char chunk[65536];
			ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
			if (n <= 0) {
				if (closed)
					*closed = true;
				return text;
			}
			text.append(chunk, static_cast<size_t>(n));
		}
	}

private:
	zelq::UniqueFd connection_;
	int fd_;
};

int push_entry_with_message(size_t message_bytes)
{
	zelq_auditentry *entry = zelq_auditentry_alloc2("ctl", 3, 81, "ctl-track", nullptr);
	if (!entry)
		return -1;
	zelq_auditentry_add_classifier2(entry, "message", "{\"text\":\"%s\"}", std::string(message_bytes, 'm').c_str());
	int result = zelq_auditlog_push(entry);
	__rco_ref(entry, -1, "", ZELQ_HERE);
	return result;
}

uint64_t committed()
{
	zelq_audit_stats stats{};
	zelq_auditlog_stats(&stats);
	return stats.committed;
}

// Pushes `count` entries and waits, with a bound, until they are stored.
bool store_entries(size_t count, size_t message_bytes)
{
	const uint64_t wanted = committed() + count;
	for (size_t i = 0; i < count; ++i)
		if (push_entry_with_message(message_bytes) != 0)
			return false;
	return wait_until([&] { return committed() >= wanted; }, 10s);
}

class ControlServerTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		context_.request_stop = [] {};
		ASSERT_EQ(zelq::host::register_builtin_commands(context_), 0);
		path_ = dir_.file("run/zelq.ctl");
	}
	void TearDown() override
	{
		if (server_)
			server_->stop();
		zelq::host::unregister_builtin_commands();
	}
	void start(const ControlLimits &limits)
	{
		server_ = std::make_unique<ControlServer>(limits);
		std::string error;
		ASSERT_TRUE(server_->start(path_, error)) << error;
	}

	zelq_test::TempDir dir_;
	std::string path_;
	zelq::host::CommandContext context_;
	std::unique_ptr<ControlServer> server_;
};

TEST_F(ControlServerTest, AConsoleThatStopsReadingStallsNeitherOtherConsolesNorTheStore)
{
	ASSERT_TRUE(store_entries(1000, 2000));
	start(ControlLimits{});
	RawConsole stuck(path_);
	ASSERT_TRUE(stuck.connected());
	stuck.shrink_receive_buffer();
	ASSERT_TRUE(stuck.send("audit show 1000"));
	std::this_thread::sleep_for(300ms);  // its reply of about 2 MB fills the socket

	for (int round = 0; round < 3; ++round) {
		SCOPED_TRACE(round);
		RawConsole other(path_);
		ASSERT_TRUE(other.connected());
		ASSERT_TRUE(other.send("audit show 3"));
		auto reply = other.reply(5s);
		ASSERT_TRUE(reply.has_value()) << "another console's audit show waited for the stuck one";
		EXPECT_NE(reply->find("3 entries shown"), std::string::npos) << *reply;
		EXPECT_TRUE(store_entries(100, 10)) << "the store stopped committing";
	}
}

TEST_F(ControlServerTest, AConsoleThatTakesNoneOfItsReplyIsDropped)
{
	ASSERT_TRUE(store_entries(1000, 2000));
	start(ControlLimits{200ms, 32});
	LogCapture log;
	RawConsole stuck(path_);
	ASSERT_TRUE(stuck.connected());
	stuck.shrink_receive_buffer();
	ASSERT_TRUE(stuck.send("audit show 1000"));
	EXPECT_TRUE(wait_until([&] { return log.contains("Control console dropped: it took none of its reply for 200 ms"); }, 5s))
		<< log.joined();
	bool closed = false;
	auto rest = stuck.reply(5s, &closed);
	EXPECT_TRUE(closed) << "the dropped console's connection stays open";
	EXPECT_EQ(rest.value_or("").find("entries shown"), std::string::npos) << "the reply was sent whole after all";

	RawConsole next(path_);
	ASSERT_TRUE(next.send("audit show 1"));
	auto reply = next.reply(5s);
	ASSERT_TRUE(reply.has_value());
	EXPECT_NE(reply->find("1 entry shown"), std::string::npos) << *reply;
}

TEST_F(ControlServerTest, ConsolesPastTheCapAreToldWhyAndLaterOnesServed)
{
	ControlLimits limits{10s, 2};
	limits.one_command_timeout = 300ms;
	start(limits);
	LogCapture log;
	auto first = std::make_unique<RawConsole>(path_);
	RawConsole second(path_);
	for (RawConsole *c : {first.get(), &second}) {
		ASSERT_TRUE(c->send("help"));
		ASSERT_TRUE(c->reply(5s).has_value());
	}
	// Past the cap, only a single command (zelq -x) is let in: a console
	// that sends an ordinary line, or nothing, is told why and closed.
	for (const char *line : {"help", ""}) {
		SCOPED_TRACE(line);
		RawConsole third(path_);
		ASSERT_TRUE(third.connected());
		if (*line) {
			ASSERT_TRUE(third.send(line));
		}
		bool closed = false;
		auto refusal = third.reply(5s, &closed);
		EXPECT_TRUE(closed);
		EXPECT_NE(refusal.value_or("").find("too many consoles are connected (2 at once)"), std::string::npos)
			<< refusal.value_or("(nothing)");
		EXPECT_TRUE(log.contains("Control connection refused: 2 consoles are connected, the most at once"))
			<< log.joined();
	}
	{
		RawConsole one_command(path_);
		ASSERT_TRUE(one_command.send(std::string(1, zelq::host::kOneCommand) + "help"));
		bool closed = false;
		auto reply = one_command.reply(5s);
		EXPECT_NE(reply.value_or("").find("audit show"), std::string::npos) << reply.value_or("(nothing)");
		one_command.reply(5s, &closed);
		EXPECT_TRUE(closed) << "a single command's connection stays open";
	}

	first.reset();
	EXPECT_TRUE(wait_until(
		[&] {
			RawConsole later(path_);
			auto reply = later.send("help") ? later.reply(1s) : std::nullopt;
			return reply && reply->find("audit show") != std::string::npos;
		},
		5s))
		<< "a place freed by a console that left is not given to the next";
}

TEST_F(ControlServerTest, AConsoleWithNoCommandForItsIdleTimeIsClosed)
{
	ControlLimits limits;
	limits.idle_timeout = 300ms;
	start(limits);
	LogCapture log;
	RawConsole idle(path_);
	ASSERT_TRUE(idle.send("help"));
	ASSERT_TRUE(idle.reply(5s).has_value());
	bool closed = false;
	const auto said = idle.reply(5s, &closed);
	EXPECT_TRUE(closed);
	EXPECT_NE(said.value_or("").find("closed: no command for 300 ms"), std::string::npos) << said.value_or("");
	EXPECT_TRUE(log.contains("Control console closed: no command for 300 ms")) << log.joined();
}

TEST(ControlFolder, OnlyAFolderClosedToOthersIsTaken)
{
	struct Case {
		mode_t mode;
		bool taken;
	} cases[] = {
		{0700, true}, {0750, false}, {0770, false}, {0755, false}, {0705, false}, {0701, false}, {0710, false},
	};
	for (const auto &c : cases) {
		char mode[8];
		std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
		SCOPED_TRACE(mode);
		zelq_test::TempDir dir;
		const std::string folder = dir.file("run");
		ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
		ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
		std::string error;
		EXPECT_EQ(zelq::host::prepare_private_dir(folder, error), c.taken) << error;
		if (!c.taken) {
			EXPECT_NE(error.find(std::string("has mode ") + mode), std::string::npos) << error;
			ControlServer server;
			EXPECT_FALSE(server.start(folder + "/zelq.ctl", error));
			EXPECT_NE(::access((folder + "/zelq.ctl").c_str(), F_OK), 0) << "a socket was made in it";
		}
	}
}

}  // namespace
