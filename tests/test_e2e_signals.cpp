// Signals as an operator or a service manager sends them, against the real
// zelq and cot-send: SIGHUP reopens a rotated log file, SIGUSR1 and SIGUSR2
// are ignored with a line, SIGTERM, SIGINT and SIGQUIT drain a burst with the
// sensors stopped before the audit log, a stop that must write entries off
// exits with status 3, and `zelq -t` ends on SIGTERM. Loopback only; every
// wait is bounded.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace {

using namespace std::chrono_literals;
using zelq_test::Child;
using zelq_test::kCotSend;
using zelq_test::kZelq;
using zelq_test::TempDir;
using zelq_test::wait_until;

class SignalsTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		port_ = zelq_test::free_port();
		zelq_test::write_file(conf(), zelq_test::zelq_general(db(), dir_.file("run/zelq.ctl"), "log_file = zelq.log") +
		                                  zelq_test::cot_sensor_section("cot1", "c01", port_));
	}

	std::string conf() const { return dir_.file("zelq.conf"); }
	std::string db() const { return dir_.file("audit.db"); }
	std::string log_path() const { return dir_.file("zelq.log"); }
	std::string log() const { return zelq_test::read_file(log_path()); }

	std::unique_ptr<Child> start_zelq()
	{
		auto zelq = std::make_unique<Child>(std::vector<std::string>{kZelq, "-c", conf()}, dir_.file("zelq.out"));
		EXPECT_TRUE(zelq_test::wait_answering(*zelq, conf(), dir_.file("answer.out"), 15s)) << zelq->output();
		return zelq;
	}
	bool answers()
	{
		return Child({kZelq, "-c", conf(), "-x", "help"}, dir_.file("answer.out")).exit_code(20s) == 0;
	}
	std::unique_ptr<Child> cot_send(int count, int rate)
	{
		return std::make_unique<Child>(
			std::vector<std::string>{kCotSend, "--port", std::to_string(port_), "--count", std::to_string(count),
				"--rate", std::to_string(rate), "--uids", "500", "--uid", "sig"},
			dir_.file("cot-send.out"));
	}
	long long rows() const { return zelq_test::audit_rows(db()); }
	std::optional<std::pair<long long, long long>> pushed_and_stored() const
	{
		return zelq_test::audit_stop_counts(log());
	}

	TempDir dir_;
	int port_ = 0;
};

TEST_F(SignalsTest, HangupReopensTheLogFileAfterARotation)
{
	auto zelq = start_zelq();
	ASSERT_EQ(std::rename(log_path().c_str(), (log_path() + ".1").c_str()), 0);
	zelq->signal(SIGHUP);
	ASSERT_TRUE(wait_until([&] { return log().find("reopened") != std::string::npos; }, 10s))
		<< "no new log file after SIGHUP; output:\n" << zelq->output();
	std::string rotated = zelq_test::read_file(log_path() + ".1");
	EXPECT_NE(rotated.find("Signal SIGHUP received: reopening the log file"), std::string::npos) << rotated;
	EXPECT_EQ(log().find("starting with"), std::string::npos) << "the new file holds old lines:\n" << log();
	EXPECT_TRUE(answers()) << "zelq did not survive SIGHUP";

	EXPECT_EQ(zelq->stop(30s), 0) << zelq->output();
	EXPECT_NE(log().find("zelq stopped"), std::string::npos) << "later lines did not reach the new file:\n" << log();
}

TEST_F(SignalsTest, UserSignalsAreIgnoredWithALogLine)
{
	auto zelq = start_zelq();
	for (int sig : {SIGUSR1, SIGUSR2}) {
		SCOPED_TRACE(strsignal(sig));
		const std::string line = std::string("Signal ") + strsignal(sig) + " received: ignored";
		zelq->signal(sig);
		EXPECT_TRUE(wait_until([&] { return log().find(line) != std::string::npos; }, 10s)) << log();
		EXPECT_TRUE(answers()) << "zelq ended on " << strsignal(sig);
	}
	EXPECT_EQ(zelq->stop(30s), 0) << zelq->output();
}

// A stop that reached the audit log before the sensors would meet pushes
// still coming in: "Audit log is not running".
TEST_F(SignalsTest, EachStopSignalDrainsABurstWithTheSensorsStoppedFirst)
{
	for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
		SCOPED_TRACE(strsignal(sig));
		auto zelq = start_zelq();
		auto sender = cot_send(200000, 20000);
		ASSERT_TRUE(wait_until([&] { return rows() > 0; }, 10s)) << log();
		ASSERT_FALSE(sender->exited()) << "the burst ended before the signal; nothing was tested";
		zelq->signal(sig);
		std::optional<int> status = zelq->wait(30s);
		sender->signal(SIGTERM);
		ASSERT_TRUE(status.has_value()) << "zelq did not stop";
		EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n" << log();
		EXPECT_NE(log().find(std::string("Signal ") + strsignal(sig) + " received: stopping"), std::string::npos);
		EXPECT_EQ(log().find("Audit log is not running"), std::string::npos) << log();
		auto counts = pushed_and_stored();
		ASSERT_TRUE(counts.has_value()) << log();
		EXPECT_GT(counts->first, 0);
		EXPECT_EQ(counts->first, counts->second);
		EXPECT_EQ(rows(), counts->second);
		for (const char *suffix : {"", "-wal", "-shm"})
			std::remove((db() + suffix).c_str());
		std::remove(log_path().c_str());
	}
}

// The test holds the store's write lock, so nothing pushed can be committed
// and the stop gives up on it after its grace period.
TEST_F(SignalsTest, AStopThatWritesEntriesOffExitsWithStatus3AndSaysHowMany)
{
	auto zelq = start_zelq();
	zelq_test::SqliteFile locker(db(), true);
	ASSERT_TRUE(locker.query("BEGIN IMMEDIATE").has_value()) << locker.error();
	auto sender = cot_send(40, 200);
	EXPECT_EQ(sender->exit_code(20s), 0) << sender->output();
	// The last column of `sensor show` counts the entries pushed.
	ASSERT_TRUE(wait_until(
		[&] {
			Child show({kZelq, "-c", conf(), "-x", "sensor show"}, dir_.file("show.out"));
			return show.exit_code(20s) == 0 && show.output().find(" 40\n") != std::string::npos;
		},
		10s))
		<< zelq_test::read_file(dir_.file("show.out"));

	zelq->signal(SIGTERM);
	std::optional<int> status = zelq->wait(60s);
	ASSERT_TRUE(status.has_value()) << "zelq did not stop";
	EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3) << "wait status " << *status << "\n" << log();
	EXPECT_NE(log().find("zelq stopped: 40 audit entries were written off"), std::string::npos) << log();
	locker.query("ROLLBACK");
}

// `zelq -t` blocks no signal: a check that waits (here in the load of a
// test module told to hold) still ends on SIGTERM.
TEST_F(SignalsTest, ACheckThatWaitsEndsOnSigterm)
{
	const std::string conf = dir_.file("check.conf"), hold = dir_.file("hold");
	zelq_test::write_file(conf, "[general]\nmodule_dir = " ZELQ_TEST_MODULE_DIR "\nmodules = mod_test_hang\n"
				    "audit_db = audit.db\ncontrol_socket = run/zelq.ctl\n");
	zelq_test::write_file(hold, "");
	::setenv("ZELQ_TEST_HOLD_LOAD", hold.c_str(), 1);
	Child check({kZelq, "-c", conf, "-t"}, dir_.file("check.out"));
	::unsetenv("ZELQ_TEST_HOLD_LOAD");
	ASSERT_TRUE(wait_until([&] { return ::access((hold + ".held").c_str(), F_OK) == 0 || check.exited(); }, 20s));
	ASSERT_FALSE(check.exited()) << check.output();
	check.signal(SIGTERM);
	const std::optional<int> status = check.wait(10s);
	ASSERT_TRUE(status) << "SIGTERM did not end the check";
	EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status;
}

}  // namespace
