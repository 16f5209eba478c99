// TAK protocol v1 end to end: cot-send --proto to a running zelq on a
// loopback port, read back from the SQLite file; cot-send --group to a
// sensor in a private network namespace, so nothing leaves the machine;
// and cot-send's own checks of what it is asked to send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

using namespace std::chrono_literals;
using zelq_test::Child;
using zelq_test::kCotSend;
using zelq_test::kZelq;
using zelq_test::TempDir;

// Outcome of a program that has run to its end: the exit code as Child::exit_code gives it, and
// the text it printed.
struct Result {
	int code;
	std::string output;
};

// GoogleTest builds a new fixture object for each test, so every test has its own folder, port and
// run counter. The configuration, the audit file and the captured outputs live under dir_.
class TakE2E : public ::testing::Test {
protected:
	std::string conf() const { return dir_.file("zelq.conf"); }

	// sensor_keys is pasted into the sensor's section, so pass whole lines that end in a newline,
	// or an empty string to add none.
	void write_config(const std::string &sensor_keys)
	{
		// The audit and socket paths are relative, while stored() opens audit.db inside dir_. The
		// tests therefore rely on zelq resolving them against the folder of its configuration
		// file.
		zelq_test::write_file(conf(), zelq_test::zelq_general("audit.db", "run/zelq.ctl") +
			zelq_test::cot_sensor_section("cot1", "c01", port_, sensor_keys));
	}

	Result run(std::vector<std::string> argv)
	{
		// The counter gives each run its own capture file, run-1.out, then run-2.out, so repeated
		// polls do not share one.
		Child p(argv, dir_.file("run-" + std::to_string(++runs_) + ".out"));
		// Wait for the exit code first; the output read after it is then that of a finished
		// program.
		const int code = p.exit_code(20s);
		return {code, p.output()};
	}

	Result cot_send(std::vector<std::string> args)
	{
		// The program path has to come first in argv, so it goes in at the front together with the
		// port: {"--uid", "a"} becomes cot-send --port N --uid a.
		args.insert(args.begin(), {kCotSend, "--port", std::to_string(port_)});
		return run(args);
	}

	// The stored events as uid, destination, lat, lng, oldest first.
	std::vector<std::vector<std::string>> stored() const
	{
		// The tests call this after zelq has ended, so the rows read are the final ones.
		zelq_test::SqliteFile file(dir_.file("audit.db"));
		auto rows = file.query("SELECT track_id, destination, lat, lng FROM cot_event ORDER BY id");
		// A failed query marks the test as failed and yields no rows, which keeps the caller's
		// comparison from touching an empty optional.
		if (!rows)
			ADD_FAILURE() << "cannot query the audit file: " << file.error();
		return rows.value_or(zelq_test::SqliteFile::Rows{});
	}

	// Sends `marker` as XML last and waits until it is stored, so every
	// datagram before it has been handled.
	void wait_for_marker(const std::string &marker)
	{
		// XML is accepted under both configurations used with this helper, also where proto events
		// are refused. The marker is itself stored, so the expected rows must end with it.
		Result sent = cot_send({"--uid", marker});
		// A failed ASSERT returns from this helper only; the calling test carries on.
		ASSERT_EQ(sent.code, 0) << sent.output;
		const auto shown = [&] {
			// The marker has to be among the 20 entries shown, which holds as long as it is sent
			// last.
			Result r = run({kZelq, "-c", conf(), "-x", "audit show 20"});
			return r.code == 0 && r.output.find(marker) != std::string::npos;
		};
		EXPECT_TRUE(zelq_test::wait_until(shown, 15s));
	}

	TempDir dir_;
	int port_ = zelq_test::free_port();
	int runs_ = 0;
};

// Seven events go out: three from flags, two from the file, one repeat as XML and the marker. The
// two of type a-f are friendly and not stored, which leaves five rows.
TEST_F(TakE2E, ProtoEventsFromFlagsAndFromAFileAreStoredAsXmlOnesAre)
{
	write_config("");
	Child zelq({kZelq, "-c", conf()}, dir_.file("zelq.out"));
	ASSERT_TRUE(zelq_test::wait_answering(zelq, conf(), dir_.file("ready.out"), 15s)) << zelq.output();

	const struct {
		const char *uid, *type, *lat, *lon;
	} flags[] = {
		{"tak-hostile", "a-h-G", "48.858370", "2.294481"},
		{"tak-friend", "a-f-G-U-C", "10", "10"},
		{"tak-neutral", "a-n-S", "-33.856800", "151.215300"},
	};
	// Exit code 0 and the "sent" line only prove that cot-send sent the datagram; whether zelq
	// stored the event is judged from the rows at the end.
	for (const auto &f : flags) {
		Result sent = cot_send({"--proto", "--uid", f.uid, "--type", f.type, "--lat", f.lat, "--lon", f.lon});
		EXPECT_EQ(sent.code, 0) << sent.output;
		EXPECT_NE(sent.output.find("sent 1 event"), std::string::npos) << sent.output;
	}
	// The two events differ on purpose: the first spans several lines and has an escaped ampersand
	// and nested detail, the second sits on one line without any times. Both must survive the
	// conversion from XML.
	zelq_test::write_file(dir_.file("events.xml"),
		"<event version=\"2.0\" uid=\"file-hostile\" type=\"a-h-A\" time=\"2024-05-01T12:00:00.000Z\"\n"
		"       start=\"2024-05-01T12:00:00.000Z\" stale=\"2024-05-01T12:05:00.000Z\" how=\"m-g\">\n"
		"  <point lat=\"1.250000\" lon=\"-2.500000\" hae=\"35\" ce=\"10\" le=\"5\"/>\n"
		"  <detail><remarks>route &amp; more</remarks><contact callsign=\"ALPHA\"/></detail>\n"
		"</event>\n"
		"\n"
		"<event version=\"2.0\" uid=\"file-friend\" type=\"a-f-G\" how=\"m-g\"><point lat=\"1\" lon=\"2\"/></event>\n");
	Result from_file = cot_send({"--proto", "--file", dir_.file("events.xml")});
	EXPECT_EQ(from_file.code, 0) << from_file.output;
	EXPECT_NE(from_file.output.find("sent 2 events"), std::string::npos) << from_file.output;
	// The same event once more as XML: the same row but for its time.
	Result as_xml = cot_send({"--uid", "tak-hostile", "--type", "a-h-G", "--lat", "48.858370", "--lon", "2.294481"});
	EXPECT_EQ(as_xml.code, 0) << as_xml.output;

	wait_for_marker("xml-marker");
	EXPECT_EQ(zelq.stop(30s), 0) << zelq.output();
	// Type a-h gives destination 2 and a-n gives 1. Coordinates are numbers read back as text, so
	// 48.858370 returns as 48.85837 and 0 as 0.0. The repeated uid gets a second row instead of
	// replacing the first.
	const std::vector<std::vector<std::string>> expected = {
		{"tak-hostile", "2", "48.85837", "2.294481"},
		{"tak-neutral", "1", "-33.8568", "151.2153"},
		{"file-hostile", "2", "1.25", "-2.5"},
		{"tak-hostile", "2", "48.85837", "2.294481"},
		{"xml-marker", "2", "0.0", "0.0"},
	};
	EXPECT_EQ(stored(), expected) << zelq.output();
	EXPECT_EQ(zelq.output().find("ERROR"), std::string::npos) << zelq.output();
}

TEST_F(TakE2E, XmlSettingRefusesProtoEvents)
{
	write_config("TAK_PROTOCOL = xml\n");
	Child zelq({kZelq, "-c", conf()}, dir_.file("zelq.out"));
	ASSERT_TRUE(zelq_test::wait_answering(zelq, conf(), dir_.file("ready.out"), 15s)) << zelq.output();
	// UDP brings no answer back, so cot-send succeeds here even though zelq refuses the event; the
	// refusal shows only in zelq's output and in the missing row.
	Result sent = cot_send({"--proto", "--uid", "refused"});
	EXPECT_EQ(sent.code, 0) << sent.output;
	wait_for_marker("xml-marker");
	EXPECT_EQ(zelq.stop(30s), 0) << zelq.output();
	const std::vector<std::vector<std::string>> expected = {{"xml-marker", "2", "0.0", "0.0"}};
	EXPECT_EQ(stored(), expected);
	EXPECT_NE(zelq.output().find("Wrong content of message"), std::string::npos) << zelq.output();
}

// Inside a private network namespace: loopback up with multicast and a
// route for the groups on it, zelq joined to the SA group, and cot-send
// sending to the group (v1 and XML) from the loopback interface.
constexpr const char *kGroupScript = R"sh(
set -u
zelq=$1 conf=$2 send=$3 port=$4
ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo || exit 77
"$zelq" -c "$conf" & pid=$!
running() { "$zelq" -c "$conf" -x "sensor show" 2>/dev/null | grep -q running; }
for i in $(seq 150); do running && break; sleep 0.1; done
running || { kill $pid; wait $pid; exit 3; }
"$send" --group 239.2.3.1 --port "$port" --ttl 1 --interface 127.0.0.1 --proto --uid group-tak || exit 4
"$send" --group 239.2.3.1 --port "$port" --uid group-xml || exit 4
stored() { [ "$("$zelq" -c "$conf" -x "audit show 100" | grep -c '^#')" -ge 2 ]; }
for i in $(seq 150); do stored && break; sleep 0.1; done
kill -TERM $pid; wait $pid
)sh";

TEST_F(TakE2E, CotSendReachesAGroupTheSensorJoined)
{
	// The result is the command prefix that enters the namespace, or nothing where none can be
	// made.
	auto command = zelq_test::private_network_namespace(dir_.file("unshare.out"));
	if (!command)
		GTEST_SKIP() << "no private network namespace can be made here (unshare -n / -rn failed)";
	write_config("UDP_MULTICAST_GROUP = 239.2.3.1\nUDP_MULTICAST_INTERFACE = 127.0.0.1\n");
	std::vector<std::string> argv = *command;
	// With bash -c the first word after the script becomes $0, here "group". The next four are $1
	// to $4: zelq, its configuration, cot-send and the port.
	argv.insert(argv.end(), {"bash", "-c", kGroupScript, "group", kZelq, conf(), kCotSend, std::to_string(port_)});
	Child inside(argv, dir_.file("namespace.out"));
	const int code = inside.exit_code(60s);
	// The script exits with 77 when the loopback setup fails, which is a limit of the machine and
	// not a failure. Codes 3 and 4 mean the sensor never ran or a send failed, and these fail the
	// test below.
	if (code == 77)
		GTEST_SKIP() << "loopback multicast cannot be set up in the namespace: " << inside.output();
	// On the normal path the script ends with `wait $pid`, so 0 here also means that zelq itself
	// stopped with status 0.
	ASSERT_EQ(code, 0) << inside.output();
	const std::vector<std::vector<std::string>> expected = {{"group-tak", "2", "0.0", "0.0"},
		{"group-xml", "2", "0.0", "0.0"}};
	// The script stops zelq even if its poll for two entries runs out, so a lost event is noticed
	// here.
	EXPECT_EQ(stored(), expected) << inside.output();
}

// No zelq is started: each case must be turned down by cot-send itself.
TEST_F(TakE2E, CotSendRefusesWhatItCannotSend)
{
	// The tags add 51 bytes to the 65500, so the event has 65551 bytes, 44 more than a datagram
	// holds. The newline added in the file is not part of the size the message must report.
	const std::string huge = "<event uid=\"u\" type=\"a-h\"><detail>" + std::string(65500, 'x') + "</detail></event>";
	zelq_test::write_file(dir_.file("huge.xml"), huge + "\n");
	zelq_test::write_file(dir_.file("not-xml.txt"), "hello\n");
	const struct {
		std::vector<std::string> args;
		std::string message;
	} cases[] = {
		{{"--group", "10.1.2.3"}, "bad value '10.1.2.3' for --group"},
		{{"--group", "239.2.3.1", "--ttl", "256"}, "bad value '256' for --ttl"},
		{{"--group", "239.2.3.1", "--interface", "lo"}, "bad value 'lo' for --interface"},
		{{"--ttl", "2"}, "--ttl and --interface go with --group"},
		{{"--interface", "127.0.0.1"}, "--ttl and --interface go with --group"},
		{{"--file", dir_.file("huge.xml")}, "takes " + std::to_string(huge.size()) + " bytes; a UDP datagram holds at most 65507"},
		{{"--proto", "--file", dir_.file("not-xml.txt")}, "event 1 of '" + dir_.file("not-xml.txt") +
			"' cannot be sent with --proto: not an XML <event>"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.message);
		Result r = cot_send(c.args);
		EXPECT_EQ(r.code, 2);
		EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
	}
}

// Some entries include the placeholder, such as "--ttl N", so changing that wording in the help
// text breaks this test too.
TEST_F(TakE2E, CotSendHelpNamesTheNewFlags)
{
	Result help = run({kCotSend, "--help"});
	EXPECT_EQ(help.code, 0);
	for (const char *flag : {"--proto", "--group ADDR", "--ttl N", "--interface ADDR", "65507", "--tcp", "--tls",
			 "--ca PATH", "--cert PATH", "--key PATH", "--stream-proto", "--connections N", "--wait S"})
		EXPECT_NE(help.output.find(flag), std::string::npos) << flag;
}

}  // namespace
