// The CoT sensor's UDP keys end to end: the real zelq and cot-send, read
// back from the SQLite file. Multicast runs in a private network namespace
// that the test makes, so no datagram leaves the machine.
#include <gtest/gtest.h>

#include <unistd.h>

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

// The uids stored in the audit file, oldest first.
std::vector<std::string> stored_uids(const std::string &path)
{
	zelq_test::SqliteFile file(path);
	auto rows = file.query("SELECT json_extract(classifiers, '$.\"GEO-CoT-trackid\".value') FROM audit_entry "
			       "ORDER BY id");
	if (!rows) {
		ADD_FAILURE() << "cannot query the audit file: " << file.error();
		return {};
	}
	std::vector<std::string> uids;
	for (const auto &row : *rows)
		uids.push_back(row[0]);
	return uids;
}

std::string event(const std::string &uid, size_t remarks)
{
	return "<event version=\"2.0\" uid=\"" + uid + "\" type=\"a-h-G\" how=\"m-g\"><point lat=\"1.5\" lon=\"2.5\" "
		"hae=\"0\" ce=\"9\" le=\"9\"/><detail><remarks>" + std::string(remarks, 'r') + "</remarks></detail></event>";
}

class CotUdp : public ::testing::Test {
protected:
	std::string conf() const { return dir_.file("zelq.conf"); }
	std::string store() const { return dir_.file("audit.db"); }

	void write_config(const std::string &sensor_keys)
	{
		zelq_test::write_file(conf(), zelq_test::zelq_general("audit.db", "run/zelq.ctl") +
			zelq_test::cot_sensor_section("cot1", "c01", port_, sensor_keys));
	}

	int run(std::vector<std::string> argv)
	{
		Child p(argv, dir_.file("run-" + std::to_string(++runs_) + ".out"));
		int code = p.exit_code(20s);
		EXPECT_EQ(code, 0) << p.output();
		return code;
	}

	TempDir dir_;
	int port_ = zelq_test::free_port();
	int runs_ = 0;
};

// Events longer than the default limit: cut and refused without the key,
// with a line naming their length and the key; stored whole with it.
TEST_F(CotUdp, LongEventsNeedTheLargerLimit)
{
	const std::vector<std::pair<std::string, size_t>> events = {{"route-1", 1600}, {"shape-1", 4438}, {"largest", 0}};
	std::string file;
	std::vector<size_t> lengths;
	for (const auto &[uid, remarks] : events) {
		std::string text = event(uid, remarks);
		if (remarks == 0)
			text = event(uid, 65507 - text.size());
		lengths.push_back(text.size());
		file += text + "\n\n";
	}
	zelq_test::write_file(dir_.file("long.xml"), file);

	for (const bool raised : {false, true}) {
		SCOPED_TRACE(raised ? "UDP_MAX_DATAGRAM = 65507" : "default limit");
		unlink(store().c_str());
		write_config(raised ? "UDP_MAX_DATAGRAM = 65507\n" : "");
		Child zelq({kZelq, "-c", conf()}, dir_.file(raised ? "raised.out" : "default.out"));
		ASSERT_TRUE(zelq_test::wait_answering(zelq, conf(), dir_.file("ready.out"), 15s)) << zelq.output();
		run({kCotSend, "--port", std::to_string(port_), "--file", dir_.file("long.xml")});
		run({kCotSend, "--port", std::to_string(port_), "--uid", "short-1"});
		// The short one comes last, so once it is stored the long ones were handled.
		const auto stored_short = [&] {
			Child shown({kZelq, "-c", conf(), "-x", "audit show 10"}, dir_.file("show.out"));
			return shown.exit_code(20s) == 0 && shown.output().find("short-1") != std::string::npos;
		};
		EXPECT_TRUE(zelq_test::wait_until(stored_short, 15s));
		EXPECT_EQ(zelq.stop(30s), 0) << zelq.output();
		const std::string log = zelq.output();
		if (raised) {
			EXPECT_EQ(stored_uids(store()), (std::vector<std::string>{"route-1", "shape-1", "largest", "short-1"}));
			EXPECT_EQ(log.find("Datagram of "), std::string::npos) << log;
		} else {
			EXPECT_EQ(stored_uids(store()), (std::vector<std::string>{"short-1"}));
			// One line (they arrive within a second), naming the first one's length.
			EXPECT_NE(log.find("Datagram of " + std::to_string(lengths[0]) +
					 " bytes cut to its first 1499: raise 'UDP_MAX_DATAGRAM'"),
				std::string::npos)
				<< log;
		}
	}
}

// The way into a private network namespace here, or nullopt.
std::optional<std::vector<std::string>> namespace_command(const TempDir &dir)
{
	for (const char *flags : {geteuid() == 0 ? "-n" : "-rn", "-rn"}) {
		std::vector<std::string> argv = {"/usr/bin/env", "unshare", flags, "ip", "link", "set", "lo", "up"};
		if (Child(argv, dir.file("unshare.out")).exit_code(20s) == 0)
			return std::vector<std::string>{"/usr/bin/env", "unshare", flags};
	}
	return std::nullopt;
}

// Inside the namespace: loopback up with multicast and a route for every
// group on it, zelq started, the events sent (to the group and to the port),
// and zelq stopped once all are stored.
constexpr const char *kMulticastScript = R"sh(
set -u
zelq=$1 conf=$2 port=$3; shift 3
ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo || exit 77
"$zelq" -c "$conf" & pid=$!
running() { "$zelq" -c "$conf" -x "sensor show" 2>/dev/null | grep -q running; }
for i in $(seq 150); do running && break; sleep 0.1; done
running || { kill $pid; wait $pid; exit 3; }
for target in "$@"; do
  address=${target%%=*} text=${target#*=}
  printf '%s' "$text" > "/dev/udp/$address/$port" || exit 4
done
stored() { [ "$("$zelq" -c "$conf" -x "audit show 100" | grep -c '^#')" -ge $# ]; }
for i in $(seq 150); do stored "$@" && break; sleep 0.1; done
kill -TERM $pid; wait $pid
)sh";

TEST_F(CotUdp, GroupAndUnicastDatagramsAreStored)
{
	auto command = namespace_command(dir_);
	if (!command)
		GTEST_SKIP() << "no private network namespace can be made here (unshare -n / -rn failed)";
	write_config("UDP_MULTICAST_GROUP = 239.2.3.1, 239.5.5.5\nUDP_MULTICAST_INTERFACE = 127.0.0.1\n");
	std::vector<std::string> argv = *command;
	argv.insert(argv.end(), {"bash", "-c", kMulticastScript, "multicast", kZelq, conf(), std::to_string(port_),
		"239.2.3.1=" + event("sa-group-1", 10), "239.5.5.5=" + event("second-group", 10),
		"127.0.0.1=" + event("unicast-1", 10), "239.2.3.1=" + event("sa-group-2", 10)});
	Child inside(argv, dir_.file("namespace.out"));
	const int code = inside.exit_code(60s);
	if (code == 77)
		GTEST_SKIP() << "loopback multicast cannot be set up in the namespace: " << inside.output();
	ASSERT_EQ(code, 0) << inside.output();
	EXPECT_EQ(stored_uids(store()),
		(std::vector<std::string>{"sa-group-1", "second-group", "unicast-1", "sa-group-2"}))
		<< inside.output();
}

// A group text that is no multicast address stops the sensor's start.
TEST_F(CotUdp, NonMulticastGroupStopsTheSensorsStart)
{
	write_config("UDP_MULTICAST_GROUP = 10.1.2.3\n");
	Child zelq({kZelq, "-c", conf()}, dir_.file("zelq.out"));
	ASSERT_TRUE(zelq_test::wait_answering(zelq, conf(), dir_.file("ready.out"), 15s)) << zelq.output();
	Child shown({kZelq, "-c", conf(), "-x", "sensor show"}, dir_.file("show.out"));
	EXPECT_EQ(shown.exit_code(20s), 0);
	EXPECT_NE(shown.output().find("failed"), std::string::npos) << shown.output();
	zelq.stop(30s);
	EXPECT_NE(zelq.output().find("Invalid 'UDP_MULTICAST_GROUP' value: '10.1.2.3'"), std::string::npos)
		<< zelq.output();
}

}  // namespace
