// The CoT sensor's UDP keys end to end: the real zelq and cot-send, read
// back from the SQLite file. Multicast runs in a private network namespace
// that the test makes, so no datagram leaves the machine.
#include <gtest/gtest.h>
#include <jansson.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"
#include "zelq_common/unique_fd.h"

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

std::vector<std::string> words(const std::string &line)
{
	std::istringstream in(line);
	std::vector<std::string> out;
	for (std::string word; in >> word;)
		out.push_back(word);
	return out;
}

// The last line of `text` that starts with `start`, "" when none; a
// sensor's line of listed counters ("NAME counters: ...") is not its row.
std::string line_starting(const std::string &text, const std::string &start)
{
	std::string found;
	for (size_t at = 0; at < text.size();) {
		const size_t end = std::min(text.find('\n', at), text.size());
		const std::string line = text.substr(at, end - at);
		if (line.rfind(start, 0) == 0 && line.rfind(start + "counters:", 0) != 0)
			found = line;
		at = end + 1;
	}
	return found;
}

class CotUdp : public ::testing::Test {
protected:
	std::string conf() const { return dir_.file("zelq.conf"); }
	std::string store() const { return dir_.file("audit.db"); }

	void write_config(const std::string &sensor_keys, const std::string &general_keys = "")
	{
		zelq_test::write_file(conf(), zelq_test::zelq_general("audit.db", "run/zelq.ctl", general_keys) +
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
		// The raised run also bounds its tracks, so evictions show.
		write_config(raised ? "UDP_MAX_DATAGRAM = 65507\nMAX_TRACKS = 2\n" : "");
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
		Child shown({kZelq, "-c", conf(), "-x", "sensor show"}, dir_.file("sensors.out"));
		ASSERT_EQ(shown.exit_code(20s), 0) << shown.output();
		// ... Refused XML TAK-v1 Cut Evicted Groups Pushed
		const std::vector<std::string> columns = words(line_starting(shown.output(), "cot1 "));
		ASSERT_EQ(columns.size(), 15u) << shown.output();
		EXPECT_EQ(std::vector<std::string>(columns.begin() + 8, columns.end()),
			raised ? (std::vector<std::string>{"0", "4", "0", "0", "2", "-", "4"})
			       : (std::vector<std::string>{"3", "1", "0", "3", "0", "-", "1"}))
			<< shown.output();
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

// Inside the namespace: loopback up with multicast and a route for every
// group on it, zelq started, the events sent (to the group and to the port),
// what the operator sees of the sensor printed, and zelq stopped once all
// are stored.
constexpr const char *kMulticastScript = R"sh(
set -u
zelq=$1 conf=$2 port=$3 http=$4; shift 4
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
echo "== sensor show"; "$zelq" -c "$conf" -x "sensor show"
echo "== metrics"; curl -sS "http://127.0.0.1:$http/metrics"
echo "== api"; curl -sS "http://127.0.0.1:$http/api/sensors"; echo
kill -TERM $pid; wait $pid
)sh";

TEST_F(CotUdp, GroupAndUnicastDatagramsAreStored)
{
	auto command = zelq_test::private_network_namespace(dir_.file("unshare.out"));
	if (!command)
		GTEST_SKIP() << "no private network namespace can be made here (unshare -n / -rn failed)";
	const int http_port = zelq_test::free_port(SOCK_STREAM);
	write_config("UDP_MULTICAST_GROUP = 239.2.3.1, 239.5.5.5\nUDP_MULTICAST_INTERFACE = 127.0.0.1\n",
		"http_listen = 127.0.0.1:" + std::to_string(http_port));
	std::vector<std::string> argv = *command;
	argv.insert(argv.end(), {"bash", "-c", kMulticastScript, "multicast", kZelq, conf(), std::to_string(port_),
		std::to_string(http_port),
		"239.2.3.1=" + event("sa-group-1", 10), "239.5.5.5=" + event("second-group", 10),
		"127.0.0.1=" + event("unicast-1", 10), "239.2.3.1=" + event("sa-group-2", 10)});
	Child inside(argv, dir_.file("namespace.out"));
	const int code = inside.exit_code(60s);
	if (code == 77)
		GTEST_SKIP() << "loopback multicast cannot be set up in the namespace: " << inside.output();
	ASSERT_EQ(code, 0) << inside.output();
	const std::string out = inside.output();
	EXPECT_EQ(stored_uids(store()),
		(std::vector<std::string>{"sa-group-1", "second-group", "unicast-1", "sa-group-2"}))
		<< out;

	// sensor show: ... Refused XML TAK-v1 Cut Evicted Groups Pushed
	const std::vector<std::string> columns = words(line_starting(out, "cot1 "));
	ASSERT_EQ(columns.size(), 15u) << out;
	EXPECT_EQ(std::vector<std::string>(columns.begin() + 9, columns.end()),
		(std::vector<std::string>{"4", "0", "0", "0", "239.2.3.1,239.5.5.5", "4"}))
		<< out;
	for (const char *sample : {"zelq_sensor_reports_xml_total{sensor=\"cot1\"} 4",
		     "zelq_sensor_reports_tak_total{sensor=\"cot1\"} 0", "zelq_sensor_datagrams_cut_total{sensor=\"cot1\"} 0",
		     "zelq_sensor_tracks_evicted_total{sensor=\"cot1\"} 0",
		     "zelq_sensor_multicast_group{sensor=\"cot1\",group=\"239.2.3.1\"} 1",
		     "zelq_sensor_multicast_group{sensor=\"cot1\",group=\"239.5.5.5\"} 1"})
		EXPECT_NE(out.find(std::string("\n") + sample + "\n"), std::string::npos) << sample << "\n" << out;
	zelq_test::Json api(json_loads(line_starting(out, "{").c_str(), 0, nullptr));
	json_t *sensor = json_array_get(json_object_get(api.get(), "sensors"), 0);
	ASSERT_NE(sensor, nullptr) << out;
	zelq_test::Json groups(json_pack("[ss]", "239.2.3.1", "239.5.5.5"));
	EXPECT_TRUE(json_equal(json_object_get(sensor, "multicast_groups"), groups.get())) << out;
	for (const auto &[member, value] : std::vector<std::pair<const char *, json_int_t>>{
		     {"reports_xml", 4}, {"reports_tak", 0}, {"datagrams_cut", 0}, {"tracks_evicted", 0}})
		EXPECT_EQ(json_integer_value(json_object_get(sensor, member)), value) << member << "\n" << out;
}

// Inside the namespace: loopback with the route to every group, so a join
// on "any interface" lands there, and a second interface with an address of
// its own (a dummy one where the kernel has them, else one end of a veth
// pair). zelq runs until its group shows in the kernel's table, which is
// printed.
constexpr const char *kInterfaceScript = R"sh(
set -u
zelq=$1 conf=$2 group=$3 address=$4
ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo || exit 77
ip link add zq0 type dummy 2>/dev/null || ip link add zq0 type veth peer name zq1 || exit 77
ip addr add "$address/24" dev zq0 && ip link set zq0 multicast on && ip link set zq0 up || exit 77
"$zelq" -c "$conf" & pid=$!
for i in $(seq 150); do grep -q "$group" /proc/net/igmp && break; sleep 0.1; done
echo "== igmp"; cat /proc/net/igmp
kill -TERM $pid; wait $pid
)sh";

// The groups each device of /proc/net/igmp has joined, as the kernel shows
// them (hexadecimal of the address in this machine's byte order).
std::map<std::string, std::vector<std::string>> igmp_groups(const std::string &text)
{
	std::map<std::string, std::vector<std::string>> groups;
	std::istringstream lines(text.substr(text.find("== igmp")));
	std::string device;
	for (std::string line; std::getline(lines, line);) {
		const std::vector<std::string> fields = words(line);
		if (fields.size() >= 3 && fields[2] == ":")
			device = fields[1];
		else if (!device.empty() && !fields.empty() && line[0] == '\t')
			groups[device].push_back(fields[0]);
	}
	return groups;
}

std::string igmp_hex(const char *group)
{
	char text[9];
	std::snprintf(text, sizeof text, "%08X", inet_addr(group));
	return text;
}

TEST_F(CotUdp, MulticastInterfaceChoosesWhereTheGroupsAreJoined)
{
	auto command = zelq_test::private_network_namespace(dir_.file("unshare.out"));
	if (!command)
		GTEST_SKIP() << "no private network namespace can be made here (unshare -n / -rn failed)";
	write_config("UDP_MULTICAST_GROUP = 239.2.3.1, 239.5.5.5\nUDP_MULTICAST_INTERFACE = 10.77.0.1\n");
	const std::string first = igmp_hex("239.2.3.1"), second = igmp_hex("239.5.5.5");
	std::vector<std::string> argv = *command;
	argv.insert(argv.end(), {"bash", "-c", kInterfaceScript, "interface", kZelq, conf(), second, "10.77.0.1"});
	Child inside(argv, dir_.file("namespace.out"));
	const int code = inside.exit_code(60s);
	if (code == 77)
		GTEST_SKIP() << "the namespace's interfaces cannot be set up: " << inside.output();
	ASSERT_EQ(code, 0) << inside.output();
	const std::string out = inside.output();
	ASSERT_NE(out.find("== igmp"), std::string::npos) << out;
	auto groups = igmp_groups(out);
	const auto has = [&](const std::string &device, const std::string &group) {
		const auto &joined = groups[device];
		return std::find(joined.begin(), joined.end(), group) != joined.end();
	};
	EXPECT_TRUE(has("zq0", first)) << out;
	EXPECT_TRUE(has("zq0", second)) << out;
	EXPECT_FALSE(has("lo", first)) << out;
	EXPECT_FALSE(has("lo", second)) << out;
}

// A group text that is no multicast address stops the sensor's start.
// A sensor whose init refuses its configuration stops the start before
// anything is bound (no sensor loop, no control socket), naming the
// sensor's line, unless the operator asks to start without it; a port that
// is taken is no refusal: the sensor keeps retrying.
TEST_F(CotUdp, AMisconfiguredSensorStopsTheStartUnlessAskedToStartWithout)
{
	const int other_port = zelq_test::free_port();
	const std::string second = zelq_test::cot_sensor_section("cot2", "c02", other_port);
	const struct {
		const char *what;
		std::string sensor_keys;
		std::string general_keys;
		bool port_taken;
		bool runs;
		const char *cot1_state;  // in sensor show, when it runs
	} cases[] = {
		{"a group that is no multicast address", "UDP_MULTICAST_GROUP = 10.1.2.3\n", "", false, false, nullptr},
		{"the same, starting with failed sensors", "UDP_MULTICAST_GROUP = 10.1.2.3\n",
			"start_with_failed_sensors = yes\n", false, true, "failed"},
		{"a port another socket holds", "", "", true, true, "restarting"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		unlink(store().c_str());
		zelq_test::write_file(conf(), zelq_test::zelq_general("audit.db", "run/zelq.ctl", c.general_keys) +
			zelq_test::cot_sensor_section("cot1", "c01", port_, c.sensor_keys) + second);
		zelq::UniqueFd holder;
		if (c.port_taken) {
			holder = zelq::UniqueFd(::socket(AF_INET, SOCK_DGRAM, 0));
			sockaddr_in address{};
			address.sin_family = AF_INET;
			address.sin_port = htons(static_cast<uint16_t>(port_));
			ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
		}
		Child zelq({kZelq, "-c", conf()}, dir_.file("zelq.out"));
		if (!c.runs) {
			EXPECT_EQ(zelq.exit_code(20s), 1) << zelq.output();
			const std::string out = zelq.output();
			for (const std::string &line : {std::string("cot_sensor_init: Invalid 'UDP_MULTICAST_GROUP' value: '10.1.2.3'"),
				     "Cannot start: " + conf() + ":9: sensor [cot1] (CoT) refuses its configuration",
				     std::string("zelq did not start")})
				EXPECT_NE(out.find(line), std::string::npos) << "missing '" << line << "' in:\n" << out;
			EXPECT_EQ(out.find(") started"), std::string::npos) << out;  // no sensor's loop
			EXPECT_EQ(out.find("zelq is running"), std::string::npos) << out;
			EXPECT_NE(::access(dir_.file("run/zelq.ctl").c_str(), F_OK), 0) << "the control socket was made";
			continue;
		}
		ASSERT_TRUE(zelq_test::wait_answering(zelq, conf(), dir_.file("ready.out"), 15s)) << zelq.output();
		const auto state_of = [&](const std::string &name) {
			Child shown({kZelq, "-c", conf(), "-x", "sensor show"}, dir_.file("show.out"));
			EXPECT_EQ(shown.exit_code(20s), 0);
			const std::vector<std::string> columns = words(line_starting(shown.output(), name + " "));
			return columns.size() > 4 ? columns[4] : shown.output();
		};
		EXPECT_TRUE(zelq_test::wait_until([&] { return state_of("cot1") == c.cot1_state; }, 15s)) << state_of("cot1");
		EXPECT_EQ(state_of("cot2"), "running");
		EXPECT_EQ(zelq.stop(30s), 0) << zelq.output();
	}
}

}  // namespace
