// Faults from outside, against the real zelq program and cot-send: signals
// during a burst, a killed process, a port held by someone else at start, and
// hostile datagrams in the middle of a stream. Loopback only; every wait is
// bounded.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

using namespace std::chrono_literals;
using zelq_test::Child;
using zelq_test::kCotSend;
using zelq_test::kZelq;
using zelq_test::TempDir;
using zelq_test::UdpSender;
using zelq_test::wait_until;

// True when some IPv4 UDP socket is bound to `port`.
bool udp_port_bound(int port) {
	std::ifstream in("/proc/net/udp");
	std::string line;
	std::getline(in, line);
	char wanted[8];
	std::snprintf(wanted, sizeof wanted, ":%04X", port);
	while (std::getline(in, line)) {
		std::istringstream fields(line);
		std::string slot, local;
		fields >> slot >> local;
		if (local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0)
			return true;
	}
	return false;
}

std::string cot_event(const std::string &uid, const std::string &detail = "") {
	return "<event version=\"2.0\" uid=\"" + uid +
	       "\" type=\"a-h-G\" time=\"2024-05-01T12:00:00.000Z\" start=\"2024-05-01T12:00:00.000Z\""
	       " stale=\"2024-05-01T12:01:00.000Z\" how=\"m-g\"><point lat=\"48.858370\" lon=\"2.294481\""
	       " hae=\"0\" ce=\"10\" le=\"10\"/><detail>" +
	       detail + "</detail></event>";
}

// The audit file as the tests read it: row count, track uids, integrity.
class AuditFile : public zelq_test::SqliteFile {
public:
	explicit AuditFile(const std::string &path) : SqliteFile(path, true) {}

	long long rows() const {
		auto texts = column("SELECT count(*) FROM audit_entry");
		return texts.empty() ? -1 : std::stoll(texts.front());
	}
	std::multiset<std::string> track_uids() const {
		auto texts = column("SELECT json_extract(classifiers, '$.\"GEO-CoT-trackid\".value') FROM audit_entry");
		return {texts.begin(), texts.end()};
	}
	std::string integrity() const {
		auto texts = column("PRAGMA integrity_check");
		return texts.empty() ? "no answer" : texts.front();
	}

private:
	// The first column of every row; nothing when the query cannot run.
	std::vector<std::string> column(const char *sql) const {
		std::vector<std::string> out;
		for (const auto &row : query(sql).value_or(Rows{}))
			out.push_back(row.empty() ? "" : row.front());
		return out;
	}
};

long long rows_in(const std::string &path) { return AuditFile(path).rows(); }

// One zelq with one CoT sensor on its own folder, port, audit file and
// control socket.
class FaultsTest : public ::testing::Test {
protected:
	void SetUp() override {
		port_ = zelq_test::free_port();
		zelq_test::write_file(config_path(), zelq_test::zelq_general(db_path(), dir_.file("run/zelq.ctl")) +
		                                         zelq_test::cot_sensor_section("cot1", "c01", port_));
	}

	std::string config_path() const { return dir_.file("zelq.conf"); }
	std::string db_path() const { return dir_.file("audit.db"); }
	std::string log_path() const { return dir_.file("zelq.log"); }
	std::string log() const { return zelq_test::read_file(log_path()); }
	size_t log_count(const std::string &text) const {
		std::string all = log();
		size_t n = 0;
		for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
			++n;
		return n;
	}

	std::unique_ptr<Child> start_zelq() {
		// Appended to: a test that starts zelq again reads both runs' lines.
		auto zelq = std::make_unique<Child>(std::vector<std::string>{kZelq, "-c", config_path()}, log_path(),
		                                    Child::Files{true, ""});
		EXPECT_TRUE(zelq->started());
		return zelq;
	}
	void expect_listening(Child &zelq) {
		ASSERT_TRUE(wait_until([&] { return udp_port_bound(port_) || zelq.exited(); }, 10s) && !zelq.exited())
		    << "zelq did not bind UDP " << port_ << "; log:\n" << log();
	}
	std::unique_ptr<Child> cot_send(int count, int rate, int uids) {
		auto sender = std::make_unique<Child>(
		    std::vector<std::string>{kCotSend, "--host", "127.0.0.1", "--port", std::to_string(port_), "--count",
		                             std::to_string(count), "--rate", std::to_string(rate), "--uids",
		                             std::to_string(uids), "--uid", "fault"},
		    dir_.file("cot-send.out"), Child::Files{true, ""});
		EXPECT_TRUE(sender->started());
		return sender;
	}
	void wait_for_rows(long long at_least) {
		EXPECT_TRUE(wait_until([&] { return rows_in(db_path()) >= at_least; }, 10s))
		    << "rows: " << rows_in(db_path()) << ", wanted " << at_least << "; log:\n" << log();
	}
	// SIGTERM, then the exit status must be 0 within a bounded time.
	void stop(Child &zelq) {
		zelq.signal(SIGTERM);
		auto status = zelq.wait(30s);
		ASSERT_TRUE(status.has_value()) << "zelq did not stop after SIGTERM";
		EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "; log:\n"
		                                                               << log();
	}
	// The shutdown summary's two counts, when the line was written.
	std::optional<std::pair<long long, long long>> pushed_and_stored() const {
		return zelq_test::audit_stop_counts(log());
	}

	TempDir dir_;
	int port_ = 0;
};

TEST_F(FaultsTest, SigtermDuringABurstStoresEveryPushedEntry) {
	auto zelq = start_zelq();
	expect_listening(*zelq);
	auto sender = cot_send(200000, 20000, 500);
	wait_for_rows(1);
	ASSERT_FALSE(sender->exited()) << "the burst ended before the signal; nothing was tested";
	stop(*zelq);
	sender->signal(SIGTERM);

	auto counts = pushed_and_stored();
	ASSERT_TRUE(counts.has_value()) << "no shutdown summary in the log:\n" << log();
	EXPECT_GT(counts->first, 0);
	EXPECT_EQ(counts->first, counts->second);
	EXPECT_EQ(rows_in(db_path()), counts->second);
}

TEST_F(FaultsTest, KilledDuringABurstLeavesAConsistentFileARestartAppendsTo) {
	long long rows_after_kill = 0;
	{
		auto zelq = start_zelq();
		expect_listening(*zelq);
		auto sender = cot_send(200000, 20000, 500);
		wait_for_rows(1);
		ASSERT_FALSE(sender->exited()) << "the burst ended before the kill; nothing was tested";
		zelq->signal(SIGKILL);
		ASSERT_TRUE(zelq->wait(10s).has_value());
		sender->signal(SIGTERM);
		AuditFile file(db_path());
		ASSERT_TRUE(file.is_open());
		EXPECT_EQ(file.integrity(), "ok");
		rows_after_kill = file.rows();
		EXPECT_GT(rows_after_kill, 0);
	}

	auto zelq = start_zelq();
	expect_listening(*zelq);
	auto sender = cot_send(10, 0, 10);
	ASSERT_TRUE(sender->wait(10s).has_value());
	wait_for_rows(rows_after_kill + 10);
	stop(*zelq);

	AuditFile file(db_path());
	EXPECT_EQ(file.integrity(), "ok");
	EXPECT_EQ(file.rows(), rows_after_kill + 10);
	auto counts = pushed_and_stored();
	ASSERT_TRUE(counts.has_value()) << log();
	EXPECT_EQ(counts->first, 10);
	EXPECT_EQ(counts->second, 10);
}

TEST_F(FaultsTest, ASensorWhosePortIsTakenRunsOnceThePortIsFree) {
	// Closed on exec, or zelq would inherit the holder and never get the port.
	int holder = zelq_test::bind_udp(static_cast<uint16_t>(port_));
	ASSERT_NE(holder, -1);

	auto zelq = start_zelq();
	// The first attempt and at least one retry fail while the port is held.
	bool retried = wait_until([&] { return log_count("Cannot bind UDP port") >= 2 || zelq->exited(); }, 10s);
	close(holder);
	ASSERT_TRUE(retried && !zelq->exited()) << log();
	expect_listening(*zelq);

	UdpSender to(static_cast<uint16_t>(port_));
	for (int i = 0; i < 5; ++i)
		ASSERT_TRUE(to.send(cot_event("after-retry-" + std::to_string(i))));
	wait_for_rows(5);
	stop(*zelq);
	EXPECT_EQ(rows_in(db_path()), 5);
}

TEST_F(FaultsTest, HostileDatagramsInAStreamStopNothingAndLoseNoGoodEvent) {
	struct Case {
		const char *name;
		std::string bytes;
	};
	const std::vector<Case> cases = {
	    {"zero-length", ""},
	    {"oversize", cot_event("oversize", std::string(2000, ' ')).substr(0, 2000)},
	    {"not-xml", "hello"},
	    {"doctype", "<?xml version=\"1.0\"?><!DOCTYPE event [<!ENTITY x \"boom\">]>" + cot_event("doctype-&x;")},
	    {"binary", std::string("\x00\xff\x01<event", 9)},
	};
	auto zelq = start_zelq();
	expect_listening(*zelq);

	UdpSender to(static_cast<uint16_t>(port_));
	for (const auto &c : cases) {
		ASSERT_TRUE(to.send(cot_event(std::string("before-") + c.name)));
		ASSERT_TRUE(to.send(c.bytes));
		ASSERT_TRUE(to.send(cot_event(std::string("after-") + c.name)));
	}
	wait_for_rows(static_cast<long long>(2 * cases.size()));
	ASSERT_FALSE(zelq->exited());
	stop(*zelq);

	auto uids = AuditFile(db_path()).track_uids();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(uids.count(std::string("before-") + c.name), 1u);
		EXPECT_EQ(uids.count(std::string("after-") + c.name), 1u);
	}
	EXPECT_EQ(uids.size(), 2 * cases.size()) << "a hostile datagram was stored";
	EXPECT_EQ(log_count("Unable to receive message"), 0u) << log();
	EXPECT_GE(log_count("Wrong content of message"), 3u) << log();
}

// Damage another program writes into the store's files while zelq runs:
// the periodic quick check finds it, the store goes down for good with the
// damage line, what comes after is written off, and the stop ends in exit
// status 3; nothing is counted stored past what the file held before.
TEST_F(FaultsTest, DamageWrittenIntoTheStoreInPlaceEndsInExitStatus3) {
	using zelq_test::InPlace;
	int n = 0;
	for (const InPlace damage : {InPlace::kMainPages, InPlace::kWalPages, InPlace::kWalCut}) {
		SCOPED_TRACE(zelq_test::name_of(damage));
		const std::string db = dir_.file("audit-" + std::to_string(++n) + ".db");
		const std::string log_file = dir_.file("zelq-" + std::to_string(n) + ".log");
		zelq_test::write_file(config_path(),
		                      zelq_test::zelq_general(db, dir_.file("run/zelq.ctl"), "audit_check_interval = 1s") +
		                          zelq_test::cot_sensor_section("cot1", "c01", port_));
		Child zelq({kZelq, "-c", config_path()}, log_file);
		ASSERT_TRUE(zelq.started());
		const auto log_has = [&](const std::string &text) {
			return zelq_test::read_file(log_file).find(text) != std::string::npos;
		};
		ASSERT_TRUE(wait_until([&] { return udp_port_bound(port_) || zelq.exited(); }, 10s) && !zelq.exited())
		    << zelq.output();
		UdpSender to(static_cast<uint16_t>(port_));
		for (int i = 0; i < 100; ++i)
			ASSERT_TRUE(to.send(cot_event("before-" + std::to_string(i), std::string(300, 'x'))));
		ASSERT_TRUE(wait_until([&] { return rows_in(db) == 100; }, 10s)) << zelq.output();
		zelq_test::damage_in_place(damage, db);
		ASSERT_TRUE(wait_until([&] { return log_has("Audit store " + db + " is damaged"); }, 10s)) << zelq.output();
		for (int i = 0; i < 10; ++i)
			ASSERT_TRUE(to.send(cot_event("after-" + std::to_string(i))));
		EXPECT_TRUE(wait_until([&] { return log_has("can no longer be written to"); }, 10s)) << zelq.output();
		EXPECT_EQ(zelq.stop(30s), 3) << zelq.output();
		const auto counts = zelq_test::audit_stop_counts(zelq.output());
		ASSERT_TRUE(counts.has_value()) << zelq.output();
		EXPECT_EQ(counts->second, 100);
		EXPECT_GT(counts->first, 100);
		EXPECT_TRUE(log_has("written off")) << zelq.output();
	}
}

}  // namespace
