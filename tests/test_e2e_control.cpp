// `zelq -x` against a daemon that misbehaves: one played by the test on the
// control socket, which closes before answering or never answers.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include "support.h"

namespace {

using namespace std::chrono_literals;
using zelq_test::Child;
using zelq_test::kZelq;
using zelq_test::wait_until;

// Listens on the control socket, reads one command line from one client,
// and then closes at once or holds the connection until it goes.
class FakeDaemon {
public:
	// The socket is bound and listening before the thread starts, so a client launched after
	// construction can connect even if serve() has not reached accept4 yet.
	FakeDaemon(const std::string &path, bool answer_never) : answer_never_(answer_never)
	{
		listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_un addr{};
		addr.sun_family = AF_UNIX;
		std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
		EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << path;
		EXPECT_EQ(::listen(listen_fd_, 4), 0);
		thread_ = std::thread([this] { serve(); });
	}
	// Shutting down the listening socket makes a blocked accept4 fail on Linux, so the join
	// returns even if no client came. The descriptor is closed only after the join, while no
	// thread can still be using it. A connection held open ends only when its client goes.
	~FakeDaemon()
	{
		::shutdown(listen_fd_, SHUT_RDWR);
		thread_.join();
		::close(listen_fd_);
	}
	bool got_command() const { return got_command_; }

private:
	void serve()
	{
		int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0)
			return;
		char chunk[256];
		// With answer_never_ set, this keeps reading until the client closes, and recv then
		// returns 0.
		while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
			got_command_ = true;
			if (!answer_never_)
				break;
		}
		::close(fd);
	}

	const bool answer_never_;
	int listen_fd_ = -1;
	std::atomic<bool> got_command_{false};
	std::thread thread_;
};

class RemoteCommandTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The directory has to exist before FakeDaemon binds its socket inside it.
		ASSERT_EQ(::mkdir(dir_.file("run").c_str(), 0700), 0);
		zelq_test::write_file(conf(), zelq_test::zelq_general("audit.db", "run/zelq.ctl"));
	}
	std::string conf() const { return dir_.file("zelq.conf"); }
	std::string socket_path() const { return dir_.file("run/zelq.ctl"); }

	zelq_test::TempDir dir_;
};

TEST_F(RemoteCommandTest, ExitsTwoWhenTheDaemonClosesBeforeAnswering)
{
	FakeDaemon daemon(socket_path(), false);
	Child x({kZelq, "-c", conf(), "-x", "sensor show"}, dir_.file("x.out"));
	EXPECT_EQ(x.exit_code(15s), 2) << x.output();
	EXPECT_TRUE(daemon.got_command());
	EXPECT_NE(x.output().find("the daemon closed the connection before answering"), std::string::npos) << x.output();
}

TEST_F(RemoteCommandTest, EndsWithTwoOnAStopSignalWhileTheDaemonDoesNotAnswer)
{
	// Closing a Unix socket leaves its file behind, and a second bind to that path would fail, so
	// each round unlinks it first.
	for (int sig : {SIGTERM, SIGINT}) {
		SCOPED_TRACE(strsignal(sig));
		::unlink(socket_path().c_str());
		FakeDaemon daemon(socket_path(), true);
		Child x({kZelq, "-c", conf(), "-x", "audit show"}, dir_.file("x.out"));
		// The signal must arrive after the command was sent, or the test would cover connecting
		// instead of waiting.
		ASSERT_TRUE(wait_until([&] { return daemon.got_command(); }, 10s)) << x.output();
		std::this_thread::sleep_for(100ms);
		EXPECT_FALSE(x.exited()) << "ended before the signal: " << x.output();
		x.signal(sig);
		EXPECT_EQ(x.exit_code(10s), 2) << x.output();
		// sigabbrev_np gives the name without its prefix: SIGTERM yields "TERM", so the text
		// sought starts with "SIGTERM while waiting".
		EXPECT_NE(x.output().find(std::string("SIG") + sigabbrev_np(sig) + " while waiting for the daemon's answer"),
			std::string::npos)
			<< x.output();
	}
}

}  // namespace
