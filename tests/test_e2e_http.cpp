// The HTTP listener against the real zelq program: events sent with cot-send
// (hostile, other, friendly, markup in uids, a datagram that is not XML), then
// the JSON API and /metrics compared with what the SQLite file holds, the
// error paths and headers, and the page rendered by headless Chromium.
// Loopback only; every wait is bounded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <jansson.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using namespace std::chrono_literals;
using zelq_test::Child;
using zelq_test::Json;
using zelq_test::kCotSend;
using zelq_test::kZelq;
using zelq_test::TempDir;
using zelq_test::wait_until;

// The page dump, the screenshot and the map log are written below the build directory and not into
// a TempDir, so they can be looked at after a failed run.
const std::string kArtifacts = std::string(ZELQ_BINARY_DIR) + "/test-artifacts";

// Used as a track uid in kReports and again as the expected string in several tests. Both uid
// constants must stay above kReports, because objects in one source file are initialised in the
// order they are written.
const std::string kScriptUid = "<script>alert(1)</script>";
const std::string kImageUid = "\"><img src=x onerror=alert(1)>";

// Compared with the header as one whole string, so a change in the order or spacing of the
// directives in the listener fails the tests just as a changed rule does.
constexpr const char *kPolicy =
	"default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
	"connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Runs a program to its end with its standard error in `log`.err; its exit
// code, or -1.
int run(const std::vector<std::string> &argv, const std::string &log, std::chrono::milliseconds limit)
{
	return Child(argv, log, Child::Files{false, log + ".err"}).exit_code(limit);
}

// What parse_reply makes of the raw bytes. A status of 0 means that no usable HTTP/1.1 reply was
// read, so a comparison with a real status code fails without a separate error path.
struct HttpReply {
	int status = 0;
	std::map<std::string, std::string> headers; // names in lower case
	std::string body;
	std::string header(const std::string &name) const
	{
		// A header that was not sent and one with an empty value both give "". Lookups must use
		// the lower-case name, because parse_reply stores the keys that way.
		auto it = headers.find(name);
		return it == headers.end() ? std::string() : it->second;
	}
};

std::string lower(std::string text)
{
	// The lambda takes an unsigned char because std::tolower is undefined for negative values,
	// which a plain char above 127 can be.
	std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
	return text;
}

// Returns a connected socket that the caller must close, or -1. The five-second receive timeout
// set here is what keeps read_to_end from waiting forever on a server that holds the connection
// open.
int connect_loopback(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	timeval timeout{5, 0};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(static_cast<uint16_t>(port));
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

// Collects bytes until the peer closes, an error occurs or nothing arrives for five seconds. The
// caller cannot tell these apart and gets whatever came before. The descriptor stays open.
std::string read_to_end(int fd)
{
	std::string raw;
	char buf[8192];
	// recv gives 0 on an orderly close and -1 on an error or timeout, and both end the loop.
	for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
		raw.append(buf, static_cast<size_t>(n));
	return raw;
}

// Splits a reply at the first blank line. Without that line, or with another protocol version in
// front, the result keeps status 0. The body is everything after the blank line as received: it is
// not checked against Content-Length and no transfer encoding is undone.
HttpReply parse_reply(const std::string &raw)
{
	HttpReply reply;
	const size_t end = raw.find("\r\n\r\n");
	if (end == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0)
		return reply;
	// The prefix "HTTP/1.1 " is nine characters long, so for "HTTP/1.1 404 Not Found" the
	// conversion starts at "404" and stops at the space.
	reply.status = std::atoi(raw.c_str() + 9);
	std::istringstream lines(raw.substr(0, end));
	std::string line;
	// Drops the status line, which has been read already and is no header.
	std::getline(lines, line);
	while (std::getline(lines, line)) {
		// std::getline cuts at the newline and leaves the carriage return. The last header has
		// none, because the text was cut just before the blank line's own "\r\n\r\n", hence the
		// test.
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		// Only the first colon divides name from value, so a value with colons of its own, such as
		// the "data:" in the policy, stays whole.
		const size_t colon = line.find(':');
		if (colon == std::string::npos)
			continue;
		const size_t value = line.find_first_not_of(' ', colon + 1);
		// A header that is repeated keeps its last value.
		reply.headers[lower(line.substr(0, colon))] = value == std::string::npos ? "" : line.substr(value);
	}
	reply.body = raw.substr(end + 4);
	return reply;
}

// Sends `request` as it stands over a fresh connection; status 0 when
// nothing came back.
HttpReply send_raw(int port, const std::string &request)
{
	// Each call uses its own connection, so an error reply that makes the server close one cannot
	// disturb the next request.
	const int fd = connect_loopback(port);
	if (fd < 0)
		return {};
	// MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it SIGPIPE
	// would end the whole test program. A partial write is treated as a failure too.
	if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
		close(fd);
		return {};
	}
	const std::string raw = read_to_end(fd);
	close(fd);
	return parse_reply(raw);
}

// Builds a well-formed request around `method` and `target`, which go in unescaped, so the caller
// must pass a target that is already valid in a request line.
HttpReply http(int port, const std::string &method, const std::string &target, const std::string &body = "")
{
	// "Connection: close" matters: read_to_end stops when the server closes, and on a connection
	// kept alive each request would cost the full receive timeout.
	std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
	if (!body.empty())
		request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
	return send_raw(port, request + "\r\n" + body);
}

// A parse error is recorded as a test failure, but the caller goes on with an empty Json. That
// works because the jansson getters accept null and return null, 0 or an empty size.
Json parse_json(const std::string &text)
{
	json_error_t error;
	// With flags of 0 jansson wants an array or object at the top and refuses anything after it,
	// so text trailing the document counts as an error.
	Json json(json_loads(text.c_str(), 0, &error));
	EXPECT_TRUE(json) << error.text << " in: " << text.substr(0, 300);
	return json;
}

// A member that is absent and one that is not a string both give "", so comparing with a non-empty
// expectation also checks the member's type.
std::string string_member(json_t *object, const char *key)
{
	json_t *value = json_object_get(object, key);
	return json_is_string(value) ? json_string_value(value) : std::string();
}

// Each classifier is an object under its name with the text in "value". Numbers are held as text
// as well, so the callers convert "GEO-lat" or "EVENT-DESTINATION" themselves.
std::string classifier_value(json_t *classifiers, const char *key)
{
	return string_member(json_object_get(classifiers, key), "value");
}

// One row of audit_entry. The classifiers and witnesses are kept as the JSON text in the column,
// and the tests parse them when they need to.
struct StoredRow {
	int64_t id = 0;
	int64_t time_us = 0;
	std::string source, correlation, classifiers, witnesses;
};

// Name and labels of a sample, then its value, as /metrics printed them.
std::map<std::string, std::string> metric_samples(const std::string &text)
{
	std::map<std::string, std::string> samples;
	std::istringstream lines(text);
	std::string line;
	while (std::getline(lines, line)) {
		// Skips blank lines and the "# HELP" and "# TYPE" lines, which the metrics test looks for
		// in the raw body instead.
		if (line.empty() || line[0] == '#')
			continue;
		// Splits at the last space, since a label value may hold spaces. The line
		// zelq_sensor_entries_pushed_total{sensor="alpha"} 7 gives the key up to the closing brace
		// and the value "7". Values stay text, so the number format is compared too.
		const size_t space = line.rfind(' ');
		samples[line.substr(0, space)] = line.substr(space + 1);
	}
	return samples;
}

// Counts matches that do not overlap. `needle` must not be empty, or the search position would not
// advance and the loop would not end.
size_t count_of(const std::string &text, const std::string &needle)
{
	size_t n = 0;
	for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
		++n;
	return n;
}

// What one cot-send run is given. The types decide the expectations later: "a-f-" is not stored,
// "a-h-" ends at destination 2 and the others at 1.
struct Report {
	std::string uid, type;
	double lat, lon;
};

// Reports in sending order. The friendly one is never stored.
const std::vector<Report> kReports = {
	{"FRIEND-1", "a-f-G-U-C", 48.8500, 2.2900},
	{"HOSTILE-1", "a-h-G", 48.8580, 2.2940},
	{"NEUTRAL-1", "a-n-G", 48.8560, 2.2990},
	{"HOSTILE-1", "a-h-G", 48.8590, 2.2950},
	{kScriptUid, "a-h-A", 48.8610, 2.2880},
	{"NEUTRAL-1", "a-n-G", 48.8550, 2.3000},
	{kImageUid, "a-u-G", 48.8530, 2.2870},
	{"HOSTILE-1", "a-h-G", 48.8600, 2.2960},
};
// The eight reports less FRIEND-1. The other count is the distinct uids among those seven:
// HOSTILE-1, NEUTRAL-1 and the two with markup. Both must be changed along with kReports.
constexpr size_t kStoredCount = 7;
constexpr size_t kTrackCount = 4;

// One zelq for the whole suite: starting it and sending the events is the
// slow part, and every test only reads.
class HttpE2E : public ::testing::Test {
protected:
	// Writes the configuration, starts zelq, waits for /metrics to answer and then sends the
	// reports. Failures are kept in the three flags, which SetUp turns into a failed assertion
	// with the matching output.
	static void SetUpTestSuite()
	{
		dir_ = new TempDir();
		http_port_ = zelq_test::free_port(SOCK_STREAM);
		udp_port_ = zelq_test::free_port(SOCK_DGRAM);
		db_path_ = dir_->file("audit.db");
		zelq_test::write_file(dir_->file("zelq.conf"),
			zelq_test::zelq_general(db_path_, dir_->file("run/zelq.sock"),
				"http_listen = 127.0.0.1:" + std::to_string(http_port_)) +
				zelq_test::cot_sensor_section("alpha", "a1", udp_port_, "ASSOCIATED_DEVICES = [\"cam-1\",\"cam-2\"]\n"));
		zelq_ = new Child({kZelq, "-c", dir_->file("zelq.conf")}, dir_->file("zelq.out"));
		// The wait also ends when zelq exits, so a refused configuration is noticed at once and
		// not after 15 seconds. The second exited() test then separates that case from a real
		// answer.
		ready_ = wait_until([] { return http(http_port_, "GET", "/metrics").status == 200 || zelq_->exited(); }, 15s) &&
			!zelq_->exited();
		if (!ready_)
			return;
		send_reports();
	}

	// Sends one datagram at a time, and each cot-send has ended before the next one starts. The
	// tests rely on the entry ids following the order of kReports.
	static void send_reports()
	{
		const std::string log = dir_->file("cot-send.out");
		// Not XML at all: counted as a failure, never stored.
		zelq_test::write_file(dir_->file("garbage.txt"), "this is not < xml\n");
		// sent_ok_ is chained with && from here on, so after the first failed send the remaining
		// ones are not attempted and SetUp reports the failure.
		sent_ok_ = run({kCotSend, "--port", std::to_string(udp_port_), "--file", dir_->file("garbage.txt")}, log, 10s) == 0;
		// A TAK v1 datagram that does not decode: refused too, never stored.
		sent_ok_ = sent_ok_ && zelq_test::UdpSender(static_cast<uint16_t>(udp_port_)).send("\xbf\x01\xbf\xff\xff");
		for (const Report &r : kReports) {
			char lat[32], lon[32];
			// Six decimals carry the coordinates exactly as written in the table: 48.8580 goes out
			// as "48.858000".
			std::snprintf(lat, sizeof lat, "%.6f", r.lat);
			std::snprintf(lon, sizeof lon, "%.6f", r.lon);
			sent_ok_ = sent_ok_ && run({kCotSend, "--port", std::to_string(udp_port_), "--uid", r.uid,
				"--type", r.type, "--lat", lat, "--lon", lon}, log, 10s) == 0;
		}
		// The refused datagrams and the friendly report went out ahead of the seven stored ones,
		// so the wait for the seventh commit comes after them. A sample that is not there yet
		// reads as "" and simply does not match.
		stored_ = wait_until([] {
			auto samples = metric_samples(http(http_port_, "GET", "/metrics").body);
			return samples["zelq_audit_entries_committed_total"] == std::to_string(kStoredCount);
		}, 15s);
	}

	// zelq must be stopped before dir_ is deleted, because its database, socket and output lie in
	// that directory. The exit code is checked here, so a failed shutdown is charged to the suite
	// and not to a single test.
	static void TearDownTestSuite()
	{
		if (zelq_) {
			// A sanitizer report in the daemon (the listener runs there)
			// shows as a failed exit.
			EXPECT_EQ(zelq_->stop(15s), 0)
				<< zelq_test::read_file(dir_->file("zelq.out"));
			delete zelq_;
			zelq_ = nullptr;
		}
		delete dir_;
		dir_ = nullptr;
	}

	void SetUp() override
	{
		// Googletest skips the test body when an assertion in SetUp fails. The order matters for
		// the message: with ready_ false nothing was sent, so the other two flags are false as
		// well and would hide the real cause.
		ASSERT_TRUE(ready_) << "zelq did not answer on http_listen; its output:\n"
		                    << zelq_test::read_file(dir_->file("zelq.out"));
		ASSERT_TRUE(sent_ok_) << zelq_test::read_file(dir_->file("cot-send.out.err"));
		ASSERT_TRUE(stored_) << "the store did not reach " << kStoredCount << " entries";
	}

	// Reads the table through a second, read-only connection while zelq is running. Ordering by id
	// makes rows[i] the i-th stored report. If opening or preparing fails, the failure is recorded
	// and the result is empty.
	static std::vector<StoredRow> stored_rows()
	{
		std::vector<StoredRow> rows;
		sqlite3 *db = nullptr;
		EXPECT_EQ(sqlite3_open_v2(db_path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
		sqlite3_stmt *stmt = nullptr;
		EXPECT_EQ(sqlite3_prepare_v2(db,
			"SELECT id, time_us, source, correlation, classifiers, witnesses FROM audit_entry ORDER BY id",
			-1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
		// SQLite returns a null pointer for a NULL column, which cannot be given to std::string.
		// The text is copied because the pointer does not outlast the next step.
		const auto text = [&](int column) {
			const unsigned char *value = sqlite3_column_text(stmt, column);
			return value ? std::string(reinterpret_cast<const char *>(value)) : std::string();
		};
		// stmt stays null when the statement could not be prepared, and the loop is then skipped.
		// Finalizing and closing null handles does nothing, so the clean-up below needs no tests.
		while (stmt && sqlite3_step(stmt) == SQLITE_ROW)
			rows.push_back({sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1), text(2), text(3), text(4),
				text(5)});
		sqlite3_finalize(stmt);
		sqlite3_close(db);
		return rows;
	}

	// Expects status 200 and puts the body in the failure message. It does not stop the test, so
	// callers assert the array size before they index into the result.
	static Json get_json(const std::string &target)
	{
		HttpReply reply = http(http_port_, "GET", target);
		EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
		return parse_json(reply.body);
	}

	// Static, because googletest makes a new fixture object for each test while the daemon, its
	// ports and its directory must last for the whole suite.
	static inline TempDir *dir_ = nullptr;
	static inline Child *zelq_ = nullptr;
	static inline int http_port_ = -1, udp_port_ = -1;
	static inline std::string db_path_;
	static inline bool ready_ = false, sent_ok_ = false, stored_ = false;
};

TEST_F(HttpE2E, EventsMatchTheStore)
{
	const std::vector<StoredRow> rows = stored_rows();
	// Fatal, since the loop and the indexed checks below assume that all seven rows exist.
	ASSERT_EQ(rows.size(), kStoredCount);
	// The limit lies far above the seven entries, so one answer holds the whole store.
	Json root = get_json("/api/events?limit=1000");
	json_t *events = json_object_get(root.get(), "events");
	ASSERT_EQ(json_array_size(events), rows.size());

	// Compares by position: the API lists the oldest entry first, which is the order stored_rows()
	// asks for.
	for (size_t i = 0; i < rows.size(); ++i) {
		const StoredRow &row = rows[i];
		json_t *event = json_array_get(events, i);
		SCOPED_TRACE("event " + std::to_string(row.id));
		EXPECT_EQ(json_integer_value(json_object_get(event, "id")), row.id);
		EXPECT_EQ(json_integer_value(json_object_get(event, "time_us")), row.time_us);
		EXPECT_EQ(string_member(event, "source"), row.source);
		EXPECT_EQ(string_member(event, "correlation"), row.correlation);

		// Both sides are compared as parsed values, so key order and white space in the stored
		// text do not matter.
		Json classifiers = parse_json(row.classifiers);
		Json witnesses = parse_json(row.witnesses);
		EXPECT_TRUE(json_equal(json_object_get(event, "classifiers"), classifiers.get()));
		EXPECT_TRUE(json_equal(json_object_get(event, "witnesses"), witnesses.get()));
		EXPECT_EQ(string_member(event, "track_id"), classifier_value(classifiers.get(), "GEO-CoT-trackid"));
		// The API turns the classifier's text into a number, so the text is converted here as well
		// before comparing. The same goes for the coordinates below, where a difference of a few
		// units in the last place is accepted.
		EXPECT_EQ(json_integer_value(json_object_get(event, "destination")),
			std::atoi(classifier_value(classifiers.get(), "EVENT-DESTINATION").c_str()));
		EXPECT_DOUBLE_EQ(json_number_value(json_object_get(event, "lat")),
			std::strtod(classifier_value(classifiers.get(), "GEO-lat").c_str(), nullptr));
		EXPECT_DOUBLE_EQ(json_number_value(json_object_get(event, "lng")),
			std::strtod(classifier_value(classifiers.get(), "GEO-lng").c_str(), nullptr));
	}
	// Markup in a uid is data: it comes back exactly as sent.
	EXPECT_EQ(string_member(json_array_get(events, 3), "track_id"), kScriptUid);
	// Event indexes are one lower than those in kReports, because FRIEND-1 at index 0 is not
	// stored: kScriptUid moves from 4 to 3 and kImageUid from 6 to 5.
	EXPECT_EQ(string_member(json_array_get(events, 5), "track_id"), kImageUid);
}

// Pins down the window rules: `since` leaves out the id it names, `limit` cuts from the old end,
// and `latest` returns the newest entries with the newest first.
TEST_F(HttpE2E, EventWindowsFollowTheIds)
{
	const std::vector<StoredRow> rows = stored_rows();
	ASSERT_EQ(rows.size(), kStoredCount);
	const auto ids = [](const std::string &target) {
		std::vector<int64_t> out;
		Json root = get_json(target);
		json_t *events = json_object_get(root.get(), "events");
		for (size_t i = 0; i < json_array_size(events); ++i)
			out.push_back(json_integer_value(json_object_get(json_array_get(events, i), "id")));
		return out;
	};
	// The expectations use ids read from the store, so nothing depends on where the numbering
	// starts. In the second case, everything after rows[2] is rows[3] to rows[6], and the limit of
	// 2 keeps rows[3] and rows[4]. The limit of 5000 must be accepted, not refused.
	const struct {
		std::string target;
		std::vector<int64_t> expected;
	} cases[] = {
		{"/api/events", {rows[0].id, rows[1].id, rows[2].id, rows[3].id, rows[4].id, rows[5].id, rows[6].id}},
		{"/api/events?since=" + std::to_string(rows[2].id) + "&limit=2", {rows[3].id, rows[4].id}},
		{"/api/events?since=" + std::to_string(rows[6].id), {}},
		{"/api/events?limit=5000&since=" + std::to_string(rows[5].id), {rows[6].id}},
		{"/api/events?latest=2", {rows[6].id, rows[5].id}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.target);
		EXPECT_EQ(ids(c.target), c.expected);
	}
}

// The tracks may come in any order, since each is looked up by its id. Within a track the ids must
// match the stored order exactly and the times must not run backwards.
TEST_F(HttpE2E, TracksGroupStoredPositionsInTimeOrder)
{
	std::map<std::string, std::vector<int64_t>> expected;
	for (const StoredRow &row : stored_rows()) {
		Json classifiers = parse_json(row.classifiers);
		expected[classifier_value(classifiers.get(), "GEO-CoT-trackid")].push_back(row.id);
	}
	Json root = get_json("/api/tracks");
	json_t *tracks = json_object_get(root.get(), "tracks");
	ASSERT_EQ(json_array_size(tracks), kTrackCount);
	for (size_t i = 0; i < json_array_size(tracks); ++i) {
		json_t *track = json_array_get(tracks, i);
		const std::string track_id = string_member(track, "track_id");
		SCOPED_TRACE(track_id);
		json_t *points = json_object_get(track, "points");
		std::vector<int64_t> ids;
		int64_t previous_time = 0;
		for (size_t k = 0; k < json_array_size(points); ++k) {
			json_t *point = json_array_get(points, k);
			ids.push_back(json_integer_value(json_object_get(point, "id")));
			const int64_t time = json_integer_value(json_object_get(point, "time_us"));
			// Equal times are allowed, as two reports may carry the same microsecond stamp.
			EXPECT_GE(time, previous_time);
			previous_time = time;
			EXPECT_TRUE(json_is_number(json_object_get(point, "lat")));
			EXPECT_TRUE(json_is_number(json_object_get(point, "lng")));
		}
		// An unknown track id makes operator[] insert an empty list, which then differs from the
		// ids that were returned.
		EXPECT_EQ(ids, expected[track_id]);
		// The conditional binds more loosely than ||, so this reads as (hostile prefix or
		// kScriptUid) ? 2 : 1. rfind with position 0 is a prefix test. The image uid has type
		// "a-u-G" and so expects 1.
		EXPECT_EQ(json_integer_value(json_object_get(track, "destination")), track_id.rfind("HOSTILE", 0) == 0 ||
			track_id == kScriptUid ? 2 : 1);
	}
}

// Each stored track once, newest first, at its newest entry; a track's
// history is its entries newest first, as the store holds them.
TEST_F(HttpE2E, TrackFeaturesAndHistoriesMatchTheStore)
{
	std::map<std::string, std::vector<int64_t>> entries;  // by correlation, oldest first
	std::vector<std::pair<int64_t, std::string>> newest;  // (newest id, correlation)
	for (const StoredRow &row : stored_rows())
		entries[row.correlation].push_back(row.id);
	// The rows arrive in id order, so the last id in each list is that track's newest entry.
	for (const auto &[correlation, ids] : entries)
		newest.emplace_back(ids.back(), correlation);
	// Sorting through reverse iterators puts the highest id first. With these reports the order is
	// HOSTILE-1 (row 6), the image uid (row 5), NEUTRAL-1 (row 4) and the script uid (row 3).
	std::sort(newest.rbegin(), newest.rend());
	ASSERT_EQ(newest.size(), kTrackCount);

	Json root = get_json("/api/tracks.geojson");
	EXPECT_EQ(string_member(root.get(), "type"), "FeatureCollection");
	json_t *features = json_object_get(root.get(), "features");
	ASSERT_EQ(json_array_size(features), kTrackCount);
	for (size_t i = 0; i < kTrackCount; ++i) {
		json_t *feature = json_array_get(features, i);
		const std::string &correlation = newest[i].second;
		SCOPED_TRACE(correlation);
		EXPECT_EQ(string_member(feature, "id"), correlation);
		json_t *properties = json_object_get(feature, "properties");
		EXPECT_EQ(json_integer_value(json_object_get(properties, "event_id")), newest[i].first);
		// Counts the stored entries behind the feature, for example 3 for HOSTILE-1, although the
		// feature itself stands at the newest one.
		EXPECT_EQ(json_integer_value(json_object_get(properties, "reports")),
			static_cast<json_int_t>(entries[correlation].size()));
		EXPECT_FALSE(json_is_true(json_object_get(properties, "stale")));

		// The correlation goes into the path as the API's own track identifier. The uid could not
		// be used that way, as two of them hold characters that a request line does not allow.
		Json history = get_json("/api/tracks/" + correlation + "/history");
		std::vector<int64_t> ids;
		json_t *events = json_object_get(history.get(), "events");
		for (size_t k = 0; k < json_array_size(events); ++k)
			ids.push_back(json_integer_value(json_object_get(json_array_get(events, k), "id")));
		// The ids were gathered oldest first, so the expectation is the list reversed.
		EXPECT_EQ(ids, std::vector<int64_t>(entries[correlation].rbegin(), entries[correlation].rend()));
	}
	// The hostile uids come back as the strings they were.
	std::vector<std::string> uids;
	for (size_t i = 0; i < kTrackCount; ++i)
		uids.push_back(string_member(json_object_get(json_array_get(features, i), "properties"), "track_id"));
	EXPECT_NE(std::find(uids.begin(), uids.end(), kScriptUid), uids.end());
	EXPECT_NE(std::find(uids.begin(), uids.end(), kImageUid), uids.end());
}

TEST_F(HttpE2E, SensorsAndMetricsReportWhatWasStored)
{
	Json root = get_json("/api/sensors");
	json_t *sensors = json_object_get(root.get(), "sensors");
	// Fatal, because the checks below all read the first sensor. One is configured, named "alpha".
	ASSERT_EQ(json_array_size(sensors), 1u);
	json_t *sensor = json_array_get(sensors, 0);
	EXPECT_EQ(string_member(sensor, "name"), "alpha");
	EXPECT_EQ(string_member(sensor, "interface"), "CoT");
	EXPECT_EQ(string_member(sensor, "port"), std::to_string(udp_port_));
	EXPECT_EQ(string_member(sensor, "state"), "running");
	EXPECT_EQ(json_integer_value(json_object_get(sensor, "entries_pushed")), static_cast<json_int_t>(kStoredCount));
	EXPECT_EQ(json_integer_value(json_object_get(sensor, "xml_failures")), 1);
	// Both refused datagrams count here, the one that is no XML and the TAK one, so this is the
	// sum of the counters above and below.
	EXPECT_EQ(json_integer_value(json_object_get(sensor, "texts_refused")), 2);
	EXPECT_EQ(json_integer_value(json_object_get(sensor, "tak_refused")), 1);

	const HttpReply reply = http(http_port_, "GET", "/metrics");
	ASSERT_EQ(reply.status, 200);
	auto samples = metric_samples(reply.body);
	const std::string stored = std::to_string(stored_rows().size());
	// Compared as text, so "0.000" also fixes the number of decimals. The stored count comes from
	// the database file, while documents_parsed uses all eight reports: the friendly one is parsed
	// although it is not stored.
	const struct {
		std::string sample, value;
	} exact[] = {
		{"zelq_audit_entries_committed_total", stored},
		{"zelq_audit_queue_depth", "0"},
		{"zelq_audit_push_waits_total", "0"},
		{"zelq_audit_push_wait_seconds_total", "0.000"},
		{"zelq_audit_entries_written_off_total", "0"},
		{"zelq_audit_entries_removed_total", "0"},
		{"zelq_sensor_entries_pushed_total{sensor=\"alpha\"}", stored},
		{"zelq_sensor_documents_parsed_total{sensor=\"alpha\"}", std::to_string(kReports.size())},
		{"zelq_sensor_xml_failures_total{sensor=\"alpha\"}", "1"},
		{"zelq_sensor_tak_refused_total{sensor=\"alpha\"}", "1"},
		{"zelq_sensor_texts_refused_total{sensor=\"alpha\"}", "2"},
		{"zelq_sensor_restarts_total{sensor=\"alpha\"}", "0"},
	};
	for (const auto &c : exact) {
		SCOPED_TRACE(c.sample);
		EXPECT_EQ(samples[c.sample], c.value) << reply.body;
	}
	const double now = static_cast<double>(std::time(nullptr));
	// These values change from run to run, so they get bounds only. std::stod throws on the empty
	// string that a missing sample gives, and googletest reports that as a failure.
	EXPECT_GE(std::stod(samples["zelq_audit_commit_batches_total"]), 1.0);
	EXPECT_GE(std::stod(samples["zelq_audit_commit_rate"]), 0.0);
	// The last commit happened while the suite was being set up, and other tests may have run
	// since, hence the wide margin.
	EXPECT_NEAR(std::stod(samples["zelq_audit_last_commit_timestamp_seconds"]), now, 120.0);
	EXPECT_NEAR(std::stod(samples["zelq_process_start_time_seconds"]), now, 300.0);
	EXPECT_LT(std::stod(samples["zelq_sensor_heartbeat_age_seconds{sensor=\"alpha\"}"]), 5.0);

	for (const char *family : {"zelq_sensor_documents_parsed_total", "zelq_sensor_xml_failures_total",
		     "zelq_sensor_texts_refused_total",
		     "zelq_sensor_entries_pushed_total", "zelq_sensor_heartbeat_age_seconds", "zelq_sensor_restarts_total",
		     "zelq_audit_queue_depth", "zelq_audit_entries_committed_total", "zelq_audit_commit_batches_total",
		     "zelq_audit_last_commit_timestamp_seconds", "zelq_process_start_time_seconds", "zelq_audit_commit_rate",
		     "zelq_audit_push_waits_total", "zelq_audit_push_wait_seconds_total",
		     "zelq_audit_entries_written_off_total", "zelq_audit_entries_removed_total"}) {
		SCOPED_TRACE(family);
		// The space after the family name keeps a longer name with the same beginning from
		// matching.
		EXPECT_NE(reply.body.find(std::string("# HELP ") + family + " "), std::string::npos);
		EXPECT_NE(reply.body.find(std::string("# TYPE ") + family + " "), std::string::npos);
	}
}

TEST_F(HttpE2E, EveryResponseCarriesTheSecurityHeaders)
{
	// The bad parameters cover text, a negative number, a value beyond 64 bits, zero, an exponent
	// and an empty value. The last two rows name a track that does not exist yet expect 400 and
	// not 404, so the parameters are checked before the track is looked up.
	const struct {
		const char *method, *target;
		int status;
		const char *content_type;
	} cases[] = {
		{"GET", "/", 200, "text/html; charset=utf-8"},
		{"HEAD", "/", 200, "text/html; charset=utf-8"},
		{"GET", "/app.js", 200, "text/javascript; charset=utf-8"},
		{"GET", "/app.css", 200, "text/css; charset=utf-8"},
		{"GET", "/api/sensors", 200, "application/json; charset=utf-8"},
		{"GET", "/api/events", 200, "application/json; charset=utf-8"},
		{"HEAD", "/api/tracks", 200, "application/json; charset=utf-8"},
		{"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
		{"GET", "/nope", 404, "application/json; charset=utf-8"},
		{"GET", "/api/events/", 404, "application/json; charset=utf-8"},
		{"POST", "/", 405, "application/json; charset=utf-8"},
		{"PUT", "/api/events", 405, "application/json; charset=utf-8"},
		{"DELETE", "/metrics", 405, "application/json; charset=utf-8"},
		{"GET", "/api/events?since=abc", 400, "application/json; charset=utf-8"},
		{"GET", "/api/events?since=-1", 400, "application/json; charset=utf-8"},
		{"GET", "/api/events?since=99999999999999999999", 400, "application/json; charset=utf-8"},
		{"GET", "/api/events?limit=0", 400, "application/json; charset=utf-8"},
		{"GET", "/api/events?limit=1e3", 400, "application/json; charset=utf-8"},
		{"GET", "/api/events?limit=", 400, "application/json; charset=utf-8"},
		{"GET", "/api/events?latest=x", 400, "application/json; charset=utf-8"},
		{"GET", "/api/tracks.geojson", 200, "application/geo+json; charset=utf-8"},
		{"HEAD", "/api/tracks.geojson?since=0&limit=5&bbox=-10,35,30,60", 200, "application/geo+json; charset=utf-8"},
		{"GET", "/api/tracks.geojson?since=abc", 400, "application/json; charset=utf-8"},
		{"GET", "/api/tracks.geojson?limit=0", 400, "application/json; charset=utf-8"},
		{"GET", "/api/tracks.geojson?limit=-5", 400, "application/json; charset=utf-8"},
		{"GET", "/api/tracks.geojson?bbox=1,2,3", 400, "application/json; charset=utf-8"},
		{"GET", "/api/tracks.geojson?bbox=0,10,0,5", 400, "application/json; charset=utf-8"},
		{"GET", "/api/tracks.geojson?bbox=1e1,0,2,1", 400, "application/json; charset=utf-8"},
		{"GET", "/api/tracks.geojson?bbox=", 400, "application/json; charset=utf-8"},
		{"GET", "/api/tracks/no-such-track/history", 404, "application/json; charset=utf-8"},
		{"GET", "/api/tracks/no-such-track/history.geojson", 404, "application/json; charset=utf-8"},
		{"GET", "/api/tracks//history", 404, "application/json; charset=utf-8"},
		{"GET", "/api/tracks/x/historyz", 404, "application/json; charset=utf-8"},
		{"GET", "/api/tracks/x/history?before=-1", 400, "application/json; charset=utf-8"},
		{"GET", "/api/tracks/x/history.geojson?limit=abc", 400, "application/json; charset=utf-8"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.method) + " " + c.target);
		const std::string method = c.method;
		// The POST carries a small body, so the 405 is also tested for a request whose body
		// follows the headers.
		const HttpReply reply = http(http_port_, method, c.target, method == "POST" ? "a=1" : "");
		EXPECT_EQ(reply.status, c.status);
		EXPECT_EQ(reply.header("content-type"), c.content_type);
		EXPECT_EQ(reply.header("content-security-policy"), kPolicy);
		EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
		EXPECT_EQ(reply.header("referrer-policy"), "no-referrer");
		EXPECT_EQ(reply.header("cache-control"), "no-store");
		if (method == "HEAD") {
			// A HEAD answer has no body, but its length must not be given as zero, since the
			// header describes what GET would send.
			EXPECT_TRUE(reply.body.empty());
			EXPECT_NE(reply.header("content-length"), "0");
		} else if (c.status >= 400) {
			Json error = parse_json(reply.body);
			EXPECT_FALSE(string_member(error.get(), "error").empty());
		}
		if (c.status == 405) {
			EXPECT_EQ(reply.header("allow"), "GET, HEAD");
		}
	}
}

// Checks one error produced outside the normal request path. parse_json refuses text after the
// first document, which is how a second reply appended to the body would show up.
void expect_our_error(const HttpReply &reply, int status)
{
	EXPECT_EQ(reply.status, status);
	EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");
	EXPECT_EQ(reply.header("content-security-policy"), kPolicy);
	EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
	// The body is the JSON error alone (no second status line inside it).
	Json error = parse_json(reply.body);
	EXPECT_FALSE(string_member(error.get(), "error").empty()) << reply.body;
}

// These requests go through send_raw because http() can only build well-formed ones. None asks for
// the connection to be closed, so a prompt result also depends on the server closing it after the
// error.
TEST_F(HttpE2E, MalformedRequestsGetOurOwnJsonErrors)
{
	// The 413 case announces 5000000 bytes but sends none, so the answer has to come from the
	// header alone. The 414 and 431 cases differ in where the excess sits: 9000 characters in the
	// target against 20000 in a header.
	const struct {
		std::string request;
		int status;
	} cases[] = {
		{"GET /api/sensors HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
		{"GET /api/sensors HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n", 413},
		{"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
		{"GET / HTTP/1.1\r\nX-Pad: " + std::string(20000, 'b') + "\r\n\r\n", 431},
		{"GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
	};
	for (const auto &c : cases) {
		// Cut to 60 characters, because the padded requests would otherwise fill the failure
		// output.
		SCOPED_TRACE(c.request.substr(0, 60));
		expect_our_error(send_raw(http_port_, c.request), c.status);
	}
}

// Opens `count` connections that send nothing (or a first line only).
std::vector<int> open_connections(int port, size_t count, const std::string &first_bytes = "")
{
	// Stops at the first failed connection and returns those opened so far, so callers compare the
	// size with what they asked for. They also own the descriptors and pass them to close_all.
	std::vector<int> fds;
	for (size_t i = 0; i < count; ++i) {
		const int fd = connect_loopback(port);
		if (fd < 0)
			break;
		if (!first_bytes.empty())
			send(fd, first_bytes.data(), first_bytes.size(), MSG_NOSIGNAL);
		fds.push_back(fd);
	}
	return fds;
}

void close_all(const std::vector<int> &fds)
{
	for (int fd : fds)
		close(fd);
}

// Holds twenty unfinished requests open and feeds them slowly. A byte arriving now and then must
// not extend their time without end, and ordinary requests must be answered meanwhile.
TEST_F(HttpE2E, SlowSendersAreCutOffWhileOthersAreServed)
{
	// More than any per-address limit, each trickling a header line a second.
	std::vector<int> slow = open_connections(http_port_, 20, "GET /metrics HTTP/1.1\r\n");
	ASSERT_EQ(slow.size(), 20u);
	const auto started = std::chrono::steady_clock::now();
	bool all_cut = false;
	int served = 0;
	// One round makes an ordinary request, writes a header line on each slow connection and sleeps
	// for a second. The loop ends when every write in a round fails, or after 15 seconds.
	while (!all_cut && std::chrono::steady_clock::now() - started < 15s) {
		served += http(http_port_, "GET", "/api/sensors").status == 200;
		all_cut = true;
		// The send stands to the left of && so that it runs for each descriptor. The other way
		// round, one connection still open would stop the writes to those after it. The length 11
		// covers the header line with its "\r\n".
		for (int fd : slow)
			all_cut = send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL) < 0 && all_cut;
		std::this_thread::sleep_for(1s);
	}
	EXPECT_TRUE(all_cut) << "slow senders were still connected after 15 s";
	// At most one request is counted per round, so four served also means at least four rounds:
	// the slow connections were not all dropped at once.
	EXPECT_GE(served, 4);
	for (int fd : slow) {
		const std::string raw = read_to_end(fd);
		// Nothing at all is accepted beside a 408, because a connection reset can throw away a
		// reply that had not been read yet.
		EXPECT_TRUE(raw.empty() || raw.rfind("HTTP/1.1 408 ", 0) == 0) << raw.substr(0, 100);
	}
	close_all(slow);
	EXPECT_EQ(http(http_port_, "GET", "/api/sensors").status, 200);
}

TEST_F(HttpE2E, ServesPastAThousandOpenConnections)
{
	constexpr size_t kIdle = 1000, kSlow = 64;
	rlimit limit{};
	getrlimit(RLIMIT_NOFILE, &limit);
	// A process may raise its soft limit up to the hard one without privileges. The new limit
	// stays in force for the tests that run afterwards in this program.
	limit.rlim_cur = limit.rlim_max;
	setrlimit(RLIMIT_NOFILE, &limit);
	// The test holds 1064 sockets itself and leaves 256 descriptors for everything else, so it
	// needs a limit of at least 1320.
	if (limit.rlim_cur < kIdle + kSlow + 256)
		GTEST_SKIP() << "the descriptor limit (" << limit.rlim_cur << ") is too low for this test";
	std::vector<int> idle = open_connections(http_port_, kIdle);
	// These send a request line and one header but no blank line, so the server has an unfinished
	// request to hold, unlike the silent connections above.
	std::vector<int> slow = open_connections(http_port_, kSlow, "GET / HTTP/1.1\r\nX-Slow: 1\r\n");
	ASSERT_EQ(idle.size() + slow.size(), kIdle + kSlow);
	// Run while all the connections are still open. http() gives up on a silent server after five
	// seconds, so starvation shows as status 0 and not as a hang.
	for (int i = 0; i < 20; ++i)
		EXPECT_EQ(http(http_port_, "GET", "/api/sensors").status, 200) << "request " << i;
	close_all(idle);
	close_all(slow);
}

// The first of `names` on PATH, or "".
std::string find_on_path(std::initializer_list<const char *> names)
{
	// getenv returns null when PATH is not set. The empty string used then yields no directories,
	// and the result is "".
	const char *path = std::getenv("PATH");
	std::istringstream dirs(path ? path : "");
	std::string dir;
	// Directories form the outer loop, so an earlier directory wins over an earlier name:
	// "chromium-browser" in the first directory is taken before "chromium" in the second.
	while (std::getline(dirs, dir, ':'))
		for (const char *name : names)
			if (access((dir + "/" + name).c_str(), X_OK) == 0)
				return dir + "/" + name;
	return "";
}

std::string find_chromium()
{
	// A non-empty CHROMIUM is used without looking whether the file exists, so a wrong path makes
	// the page test fail where an absent browser would skip it.
	if (const char *configured = std::getenv("CHROMIUM"); configured && *configured)
		return configured;
	return find_on_path({"chromium", "chromium-browser"});
}

std::vector<std::string> chromium_command(const std::string &chromium, const std::string &profile)
{
	// The virtual time budget lets the page's timers and requests run on before the output is
	// taken. Without it the dump could show the page before its first refresh. The caller appends
	// the output option and the URL.
	std::vector<std::string> argv = {chromium, "--headless", "--disable-gpu", "--no-first-run",
		"--disable-background-networking", "--disable-component-update", "--disable-sync",
		"--user-data-dir=" + profile, "--virtual-time-budget=8000", "--hide-scrollbars"};
	// Chromium refuses to start as root with its sandbox on, which is the usual case inside
	// containers.
	if (geteuid() == 0)
		argv.push_back("--no-sandbox");
	return argv;
}

// Everything inside the element whose opening tag holds `marker`, up to `end`.
std::string section_of(const std::string &dom, const std::string &marker, const std::string &end)
{
	// The result starts at the marker itself and leaves out `end`. With the marker id="map" and
	// the end ">" it holds just the attributes from the id onwards, which is where the map's
	// data-* values are read.
	const size_t start = dom.find(marker);
	if (start == std::string::npos)
		return "";
	const size_t stop = dom.find(end, start);
	// When the end text is not found, the rest of the document is returned, so a failure message
	// shows what was there.
	return dom.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
}

TEST_F(HttpE2E, BrowserRendersEventsAndTracksAsText)
{
	const std::string chromium = find_chromium();
	if (chromium.empty())
		GTEST_SKIP() << "no chromium on PATH (or in $CHROMIUM): the rendered page is not checked";
	std::filesystem::create_directories(kArtifacts);
	TempDir profile;
	const std::string url = "http://127.0.0.1:" + std::to_string(http_port_) + "/";
	const std::string dom_path = kArtifacts + "/status-page.html";

	// The dump and the screenshot use separate profile directories, so the second browser starts
	// without state or locks from the first.
	auto dump = chromium_command(chromium, profile.file("dump"));
	dump.insert(dump.end(), {"--dump-dom", url});
	// --dump-dom prints to standard output, which run() sends to dom_path, so that file is the
	// rendered page itself. Browser messages go to the .err file beside it.
	ASSERT_EQ(run(dump, dom_path, 60s), 0) << zelq_test::read_file(dom_path + ".err");
	const std::string dom = zelq_test::read_file(dom_path);

	// The page sets this attribute after a refresh. It is asserted first, since without it the
	// counts below would fail for a reason that has nothing to do with them.
	ASSERT_NE(dom.find("data-refreshes=\""), std::string::npos) << "the page never finished a refresh:\n" << dom;
	const std::string events = section_of(dom, "id=\"events-body\"", "</tbody>");
	EXPECT_EQ(count_of(events, "<tr data-id="), kStoredCount) << events;
	// The map drew its land and every track (its pixels are checked by
	// BrowserMapShowsTracksWhereTheyAre).
	const std::string map = section_of(dom, "id=\"map\"", ">");
	EXPECT_NE(map.find("data-base-map=\"loaded\""), std::string::npos) << map;
	EXPECT_NE(map.find("data-tracks-drawn=\"" + std::to_string(kTrackCount) + "\""), std::string::npos) << map;

	// The hostile uids show as text, and none of their markup became
	// elements: the page's own script is the only one, no image exists.
	EXPECT_NE(events.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << events;
	// When a page is serialised, < and > in text are escaped but a quotation mark is not, so the
	// uid shows as a plain quote followed by the entities.
	EXPECT_NE(events.find("\"&gt;&lt;img src=x onerror=alert(1)&gt;"), std::string::npos) << events;
	EXPECT_EQ(count_of(dom, "<script"), 1u);
	EXPECT_EQ(count_of(dom, "<img"), 0u);
	EXPECT_EQ(events.find("FRIEND-1"), std::string::npos);

	// The module's counters head columns of their own before Groups, from
	// what /api/sensors says they are: every report (the friendly one too)
	// read from XML, none from TAK, none cut or evicted; the texts refused
	// are the one that is no XML and the TAK one that does not decode.
	const std::string sensors = section_of(dom, "<table id=\"sensors\">", "</table>");
	// Each search starts at the previous match, so the headings must appear in the listed order
	// and not just be present. After a miss the position stays put and the remaining headings are
	// still checked.
	size_t at = 0;
	for (const char *heading : {">Refused</th>", ">XML</th>", ">TAK-v1</th>", ">Cut</th>", ">Evicted</th>",
		     ">Groups</th>", ">Pushed</th>"}) {
		const size_t found = sensors.find(heading, at);
		EXPECT_NE(found, std::string::npos) << heading << "\n" << sensors;
		at = found == std::string::npos ? at : found;
	}
	EXPECT_NE(sensors.find("title=\"Reports the sensor read from XML events.\">XML</th>"), std::string::npos);
	// The cells in heading order: 2 refused, 8 read from XML, 0 from TAK, 0 cut, 0 evicted, and
	// "-" for no groups. Matching them as one string also proves that nothing stands between them.
	EXPECT_NE(sensors.find("<td class=\"num\">2</td><td class=\"num\">8</td><td class=\"num\">0</td>"
			       "<td class=\"num\">0</td><td class=\"num\">0</td><td>-</td>"),
		std::string::npos)
		<< sensors;

	// The counters without a column: a row per sensor and name under the
	// table, a labelled one with each of its values in registration order,
	// its help text as the name's tooltip.
	const std::string listed = section_of(dom, "id=\"sensor-counters-body\"", "</tbody>");
	// The exact number means that adding or removing a counter without a column changes this line.
	EXPECT_EQ(count_of(listed, "<tr><td>alpha</td>"), 11u) << listed;
	EXPECT_NE(listed.find("title=\"Reports the sensor read, by the transport and form they came in.\">events</td>"),
		std::string::npos)
		<< listed;
	for (const char *row : {">events</td><td class=\"values\">udp-xml 8, udp-v1 0, tcp-xml 0, tcp-v1 0, tls-xml 0, "
							"tls-v1 0</td>",
			 ">connections_open</td><td class=\"values\">0</td>",
			 ">connections_refused</td><td class=\"values\">limit 0, address 0, tls 0</td>",
			 ">sources_dropped</td><td class=\"values\">0</td>", ">tak_link_state</td><td class=\"values\">0</td>",
			 ">tak_refused</td><td class=\"values\">1</td>"})
		EXPECT_NE(listed.find(row), std::string::npos) << row << "\n" << listed;

	auto shot = chromium_command(chromium, profile.file("shot"));
	shot.insert(shot.end(), {"--window-size=1280,1400", "--screenshot=" + kArtifacts + "/status-page.png", url});
	EXPECT_EQ(run(shot, kArtifacts + "/screenshot.log", 60s), 0);
	// The word struct is needed because a function of the same name hides the type.
	struct stat info {};
	EXPECT_EQ(stat((kArtifacts + "/status-page.png").c_str(), &info), 0);
	// A lower bound on the file size shows that a picture was written; its content is not compared
	// here.
	EXPECT_GT(info.st_size, 10000);
}

// zelq's log file on a small disk of its own that runs full, then has room
// again: standard error (the journal under systemd) says when the file
// stops taking lines and when it takes them again, and /metrics counts
// what it lost. The sensor's refusals of junk datagrams are the lines.
TEST(LogFileE2E, AFullLogDiskIsSaidOnStandardErrorAndCountedInMetrics)
{
	// Needs a zelq of its own, with a log_file on a disk that can be filled, so it does not use
	// the shared fixture, which would lose its log for the other tests.
	TempDir dir;
	const std::string logs = dir.file("logs");
	ASSERT_EQ(::mkdir(logs.c_str(), 0700), 0);
	// Gives the command words that set up the namespace, or nothing when this machine does not
	// allow it. They are put in front of zelq's own command line below.
	auto prefix = zelq_test::small_disk_namespace(logs, 256, dir.file("unshare.out"));
	if (!prefix)
		GTEST_SKIP() << "no mount namespace with a tmpfs can be made here (unshare -m / -rm failed)";
	const int http_port = zelq_test::free_port(SOCK_STREAM);
	const int udp_port = zelq_test::free_port(SOCK_DGRAM);
	zelq_test::write_file(dir.file("zelq.conf"),
		zelq_test::zelq_general(dir.file("audit.db"), dir.file("run/zelq.sock"),
			"http_listen = 127.0.0.1:" + std::to_string(http_port) + "\nlog_file = " + logs + "/zelq.log") +
			zelq_test::cot_sensor_section("alpha", "a1", udp_port, ""));
	std::vector<std::string> argv = *prefix;
	argv.insert(argv.end(), {kZelq, "-c", dir.file("zelq.conf")});
	const std::string errors = dir.file("zelq.err");
	Child zelq(argv, dir.file("zelq.out"), Child::Files{false, errors});
	const auto metrics = [&] { return metric_samples(http(http_port, "GET", "/metrics").body); };
	// An unanswered request gives an empty body and so an empty map, which makes "not empty" the
	// sign that the listener is up.
	ASSERT_TRUE(wait_until([&] { return zelq.exited() || !metrics().empty(); }, 15s) && !zelq.exited())
		<< zelq_test::read_file(errors);
	EXPECT_EQ(metrics()["zelq_log_file_failing"], "0");
	// The small disk as zelq sees it, from outside its mount namespace.
	const std::string inside = "/proc/" + std::to_string(zelq.pid()) + "/root" + logs;
	// The path goes through /proc/<pid>/root because the small disk is mounted in zelq's namespace
	// only. The same directory seen directly from this process is the empty one underneath the
	// mount.
	ASSERT_TRUE(zelq_test::fill_small_disk(inside + "/filler"));
	const zelq_test::UdpSender junk(static_cast<uint16_t>(udp_port));
	const std::string stopped = "Log file '" + logs + "/zelq.log' takes no more lines (No space left on device)";
	// Sends one more junk datagram on every poll and then looks for the text. The sending is
	// needed, since the refusals are what zelq has to log, and a full or freed disk shows only
	// when lines are written.
	const auto said = [&](const std::string &text) {
		junk.send("junk, not XML " + std::string(200, 'j'));
		return zelq_test::read_file(errors).find(text) != std::string::npos;
	};
	ASSERT_TRUE(wait_until([&] { return said(stopped); }, 20s)) << zelq_test::read_file(errors);
	auto full = metrics();
	EXPECT_EQ(full["zelq_log_file_failing"], "1");
	// Many lines fail while the disk is full, but the whole stretch counts as one failure. The
	// lines are counted separately in the next sample.
	EXPECT_EQ(full["zelq_log_file_failures_total"], "1");
	EXPECT_NE(full["zelq_log_lines_lost_total"], "0");

	ASSERT_EQ(::unlink((inside + "/filler").c_str()), 0);
	const std::string again = "Log file '" + logs + "/zelq.log' takes lines again: ";
	ASSERT_TRUE(wait_until([&] { return said(again); }, 10s)) << zelq_test::read_file(errors);
	const std::string text = zelq_test::read_file(errors);
	// The message ends in the number of lost lines, so the conversion starts right behind the
	// matched text. The assertion above guarantees that the text is there.
	const long lost = std::atol(text.c_str() + text.find(again) + again.size());
	EXPECT_GT(lost, 0);
	auto back = metrics();
	EXPECT_EQ(back["zelq_log_file_failing"], "0");
	// The metric, the message on standard error and the copy in the log file must agree on one
	// number, so no line may be lost after the recovery.
	EXPECT_EQ(back["zelq_log_lines_lost_total"], std::to_string(lost));
	// Read before zelq is stopped, because the small disk disappears with its namespace when the
	// last process in it ends.
	EXPECT_NE(zelq_test::read_file(inside + "/zelq.log").find(again + std::to_string(lost)), std::string::npos);
	// Junk kept arriving through both waits, so a count of one proves that each change is reported
	// once and not for every line.
	EXPECT_EQ(count_of(text, stopped), 1u);
	EXPECT_EQ(count_of(text, again), 1u);
	EXPECT_EQ(zelq.stop(15s), 0) << zelq_test::read_file(errors);
}

// The map in a real browser, driven over the DevTools protocol by
// tests/browser/map_check.mjs: land under known coordinates, each track at
// its last reported position, the wheel, a button and a drag moving the view,
// the view kept over a reload, a click opening the details and the history,
// and the hostile uids shown as text. Its lines say what each check found.
TEST_F(HttpE2E, BrowserMapShowsTracksWhereTheyAre)
{
	// Only the presence of a browser is tested; the path found is not passed on to the script.
	if (find_chromium().empty())
		GTEST_SKIP() << "no chromium on PATH (or in $CHROMIUM): the map is not checked";
	const std::string node = find_on_path({"node", "nodejs"});
	if (node.empty())
		GTEST_SKIP() << "no node on PATH to drive the browser: the map is not checked";
	std::filesystem::create_directories(kArtifacts);
	// Each stored track's last report and how many it has.
	std::map<std::string, std::pair<const Report *, int>> last;
	// The reports run in sending order, so the last assignment leaves the latest position.
	// HOSTILE-1 ends at 48.8600, 2.2960 with 3 entries. The pointers stay valid because kReports
	// does not change.
	for (const Report &r : kReports) {
		// Friendly reports are not stored, so the map must not be told to expect them.
		if (r.type.rfind("a-f-", 0) == 0)
			continue;
		// A new uid starts as a null pointer and 0, and the structured binding refers to the map
		// entry itself, so both lines below update it in place.
		auto &[report, entries] = last[r.uid];
		report = &r;
		++entries;
	}
	Json tracks(json_array());
	for (const auto &[uid, seen] : last) {
		json_t *t = json_object();
		// The _new calls take over the reference they are given, so neither the values nor `t`
		// needs to be released here.
		json_object_set_new(t, "uid", json_string(uid.c_str()));
		json_object_set_new(t, "lat", json_real(seen.first->lat));
		json_object_set_new(t, "lng", json_real(seen.first->lon));
		json_object_set_new(t, "destination", json_integer(seen.first->type.rfind("a-h-", 0) == 0 ? 2 : 1));
		json_object_set_new(t, "entries", json_integer(seen.second));
		json_array_append_new(tracks.get(), t);
	}
	// Catches an edit to kReports that was not carried over to kTrackCount before the browser is
	// started.
	ASSERT_EQ(json_array_size(tracks.get()), kTrackCount);
	TempDir scratch;
	ASSERT_EQ(json_dump_file(tracks.get(), scratch.file("tracks.json").c_str(), 0), 0);
	const std::string log = kArtifacts + "/map-check.log";
	// The script receives the page's address, the expected tracks and a directory for its output.
	// `scratch` has to live until it ends, because the script reads the file from there.
	const int status = run({node, std::string(ZELQ_SOURCE_DIR) + "/tests/browser/map_check.mjs",
				       "http://127.0.0.1:" + std::to_string(http_port_) + "/", scratch.file("tracks.json"), kArtifacts},
		log, 120s);
	const std::string report = zelq_test::read_file(log);
	EXPECT_EQ(status, 0) << report << zelq_test::read_file(log + ".err");
	EXPECT_EQ(report.find("FAIL"), std::string::npos) << report;
	// An exit code of 0 and no FAIL line would also fit a script that stopped early. This line
	// shows that the checks got as far as the history.
	EXPECT_NE(report.find("ok: the history lists the track's entries"), std::string::npos) << report;
}

}  // namespace
