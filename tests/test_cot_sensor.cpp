// The CoT sensor record, its port texts, the probe and the track table,
// all against the real host services.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cot_internal.h"
#include "cot_test_support.h"
#include "support.h"
#include "zelq/config.h"
#include "zelq/logger.h"
#include "zelq/memory.h"
#include "zelq/rco.h"
#include "zelq/uuid.h"

using zelq_test::bind_udp;
using zelq_test::bound_port;
using zelq_test::Category;
using zelq_test::free_port;
using zelq_test::LogCapture;
using zelq_test::make_category;
using zelq_test::make_sensor;
using zelq_test::ScopedDebug;
using zelq_test::Sensor;

namespace {

// Stands in for the host's progress callback: `arg` points to an int that grows by one per call,
// so a test can tell whether the loop reported at all.
int count_progress(int, void *arg)
{
	++*static_cast<int *>(arg);
	return 0;
}

}  // namespace

// ---- Track table ----

TEST(CotTrackHash, BernsteinXorValues)
{
	// Each step multiplies the running value by 33 and xors in the next byte, starting from 5381.
	// For "a": 5381 * 33 = 177573, and 177573 ^ 97 = 177604. For "ab": 177604 * 33 = 5860932, and
	// 5860932 ^ 98 = 5860902.
	const struct {
		const char *text;
		int hash;
	} cases[] = {
		{"", 5381},
		{"a", 177604},
		{"ab", 5860902},
		// 0x80f35b37 before its top bit is cleared.
		{"saaaaa", 0x00f35b37},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		EXPECT_EQ(cot_track_hash(c.text, RCO_SEARCH_KEY), c.hash);
		// A track must hash by its name exactly as the bare uid does, or a lookup by key would
		// search another bucket than the one the track was linked into.
		cot_track track{};
		strcpy(track.name, c.text);
		EXPECT_EQ(cot_track_hash(&track, RCO_SEARCH_OBJECT), c.hash);
	}
}

TEST(CotTrackCmp, MatchIsThreeAndAnythingElseIsZero)
{
	cot_track track{};
	strcpy(track.name, "T-1");
	cot_track same{};
	strcpy(same.name, "T-1");
	cot_track other{};
	strcpy(other.name, "T-2");
	EXPECT_EQ(cot_track_cmp(&track, const_cast<char *>("T-1"), RCO_SEARCH_KEY), 3);
	EXPECT_EQ(cot_track_cmp(&track, &same, RCO_SEARCH_OBJECT), 3);
	EXPECT_EQ(cot_track_cmp(&track, const_cast<char *>("T-2"), RCO_SEARCH_KEY), 0);
	EXPECT_EQ(cot_track_cmp(&track, &other, RCO_SEARCH_OBJECT), 0);
	// A proper prefix of the stored name is no match, so the comparison has to run to the end of
	// both texts.
	EXPECT_EQ(cot_track_cmp(&track, const_cast<char *>("T-"), RCO_SEARCH_KEY), 0);
}

// The top bit stays clear and every bit below it is used: over many uids
// each of the 31 bits is set by some hash, so a mask that lets the sign bit
// through, or one narrower than 31 bits, shows.
TEST(CotTrackHash, StaysWithinThirtyOneBits)
{
	unsigned int seen = 0;
	for (int i = 0; i < 1000; ++i) {
		const std::string uid = "ANDROID-" + std::to_string(i * 7919);
		const int hash = cot_track_hash(uid.c_str(), RCO_SEARCH_KEY);
		ASSERT_GE(hash, 0) << uid;
		seen |= static_cast<unsigned int>(hash);
	}
	EXPECT_EQ(seen, 0x7fffffffu);
	// Bytes of 0xff are negative where char is signed, so this input shows whether sign extension
	// can reach the result's top bit.
	const std::string text(200, '\xff');
	EXPECT_GE(cot_track_hash(text.c_str(), RCO_SEARCH_KEY), 0);
}

// Works on the track table of a sensor whose loop never runs, so the test bodies make the only
// lookups.
class CotTrackTable : public ::testing::Test {
protected:
	// Declared before the sensor so that it is destroyed after it: the sensor keeps a pointer to
	// this category.
	Category config = make_category({{"UDP_LISTEN_PORT", "0"}});
	Sensor sensor = make_sensor(config.get());

	// Each call hands out a reference of its own, even for a track already in the table, and the
	// test must give it back with drop().
	cot_track *get(const std::string &uid) { return cot_track_get(sensor->tracks, uid.c_str()); }
	static void drop(cot_track *track) { rco_ref(track, -1); }
	size_t count() const { return rco_container_count(sensor->tracks); }
};

TEST_F(CotTrackTable, SameUidGivesSameTrackAndUuid)
{
	cot_track *first = get("T-1");
	cot_track *again = get("T-1");
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first, again);
	EXPECT_EQ(count(), 1u);
	// The table's reference and the two handed out here.
	EXPECT_EQ(rco_refcount(first), 3);
	drop(first);
	drop(again);
}

TEST_F(CotTrackTable, UidsDifferingInCaseMakeTwoTracks)
{
	cot_track *lower = get("x");
	cot_track *upper = get("X");
	// Uids are compared byte for byte, with no folding of case.
	EXPECT_NE(lower, upper);
	EXPECT_EQ(count(), 2u);
	drop(lower);
	drop(upper);
}

TEST_F(CotTrackTable, NewTrackIsStampedWithTheLookupTime)
{
	timeval before{};
	gettimeofday(&before, nullptr);
	cot_track *track = get("stamped");
	timeval after{};
	gettimeofday(&after, nullptr);
	timeval stamped{};
	ASSERT_EQ(zelq_uuid_get_time(track->uuid, &stamped), 0);
	// Whole microseconds in one number compare correctly even when the readings fall on either
	// side of a full second.
	auto us = [](const timeval &tv) { return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec; };
	// Equality is allowed at both ends, as two clock readings close together can be the same.
	EXPECT_LE(us(before), us(stamped));
	EXPECT_LE(us(stamped), us(after));
	drop(track);
}

TEST_F(CotTrackTable, LongUidKeepsOneTrackByItsStoredPrefix)
{
	// Longer than COT_TRACK_KEY_MAX, so the stored name is cut. The lookup has to cut its key the
	// same way: if it hashed all 300 bytes, the second get() would miss the stored track and add a
	// duplicate.
	const std::string uid(300, 'L');
	cot_track *first = get(uid);
	cot_track *again = get(uid);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first, again);
	EXPECT_EQ(count(), 1u);
	EXPECT_EQ(std::string(first->name), uid.substr(0, COT_TRACK_KEY_MAX));
	// The stored prefix on its own names the same track.
	cot_track *prefix = get(uid.substr(0, COT_TRACK_KEY_MAX));
	EXPECT_EQ(prefix, first);
	// One byte less is another target.
	cot_track *shorter = get(uid.substr(0, COT_TRACK_KEY_MAX - 1));
	EXPECT_NE(shorter, first);
	// Three of these pointers are the same track, but each get() took a reference, so each needs
	// its own drop.
	for (cot_track *track : {first, again, prefix, shorter})
		drop(track);
}

TEST_F(CotTrackTable, LookupDebugLinesNameTheLoop)
{
	ScopedDebug debug(10);
	LogCapture log;
	// The table's own reference keeps the track after this drop, which is why the second lookup
	// finds it instead of creating it again.
	drop(get("dbg"));
	drop(get("dbg"));
	EXPECT_TRUE(log.contains("cot_sensor_loop: Creating new track: 'dbg'"));
	EXPECT_TRUE(log.contains("cot_sensor_loop: Got existing track: 'dbg'"));
}

// ---- Record lifecycle ----

TEST(CotSensorInit, WithoutListenPortFailsAndCreatesNothing)
{
	LogCapture log;
	Category config = make_category({{"ASSOCIATED_DEVICES", "[]"}});
	// A non-null marker: if a failing init wrote anything to the output, even null, the comparison
	// below would show it.
	void *record = reinterpret_cast<void *>(0x1);
	EXPECT_EQ(cot_sensor_init(config.get(), "1", &record), -1);
	EXPECT_EQ(record, reinterpret_cast<void *>(0x1));
	EXPECT_EQ(log.count("cot_sensor_init: No 'UDP_LISTEN_PORT' attribute"), 1u);
}

TEST(CotSensorInit, FreshRecordState)
{
	// The last row sets an option other than the sensors' verbose one, which must leave `verbose`
	// at 0.
	const struct {
		unsigned int options;
		int32_t verbose;
	} cases[] = {
		{0, 0},
		{ZELQ_OPT_VERBOSE_SENSORS, 1},
		{ZELQ_OPT_DEBUG_MODULE, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.options);
		ScopedDebug options(0, c.options);
		// A text that is no port does not stop the start. The socket still being -1 below shows
		// that init binds nothing and leaves that to the loop.
		Category config = make_category({{"UDP_LISTEN_PORT", "not even parsed"}});
		Sensor sensor = make_sensor(config.get(), "abc");
		ASSERT_NE(sensor, nullptr);
		EXPECT_STREQ(sensor->id, "abc");
		EXPECT_EQ(sensor->config, config.get());
		EXPECT_NE(sensor->tracks, nullptr);
		EXPECT_EQ(rco_container_count(sensor->tracks), 0u);
		EXPECT_EQ(sensor->stop, 0);
		EXPECT_EQ(sensor->sock, -1);
		EXPECT_EQ(sensor->verbose, c.verbose);
		zelq_device_status status = cot_sensor_query(sensor.get());
		EXPECT_EQ(status.status, 0);
		EXPECT_EQ(status.value, 0.0);
	}
}

TEST(CotSensorControl, OnlyKindOneSetsVerbose)
{
	Category config = make_category({{"UDP_LISTEN_PORT", "0"}});
	Sensor sensor = make_sensor(config.get());
	// The steps run on one sensor and build on each other. Each kind other than 1 carries the
	// opposite of the current state (2 sends 0 while verbose is 1, 7 sends 1 while it is 0), so a
	// write by the wrong kind would show.
	const struct {
		int kind;
		int32_t value;
		int32_t verbose_after;
	} steps[] = {
		{1, 1, 1},
		{2, 0, 1},
		{1, 0, 0},
		{7, 1, 0},
	};
	for (const auto &s : steps) {
		SCOPED_TRACE(s.kind);
		int32_t value = s.value;
		zelq_device_control option{s.kind, &value};
		EXPECT_EQ(cot_sensor_control(sensor.get(), &option), 0);
		EXPECT_EQ(sensor->verbose, s.verbose_after);
	}
}

TEST(CotSensorDestroy, ReleasesTheTracksItStillHolds)
{
	Category config = make_category({{"UDP_LISTEN_PORT", "0"}});
	Sensor sensor = make_sensor(config.get());
	// Held across the sensor's destruction; the count of 2 is the table's reference and this one.
	cot_track *track = cot_track_get(sensor->tracks, "kept");
	EXPECT_EQ(rco_refcount(track), 2);
	sensor.reset();
	// Only the reference handed out here is left once the table has gone.
	EXPECT_EQ(rco_refcount(track), 1);
	rco_ref(track, -1);
}

// ---- Port texts ----

TEST(CotPortText, Base10LowSixteenBits)
{
	// Blanks and a sign may lead, reading stops at the first character that is no digit, and no
	// digits at all give 0. Only the low 16 bits are kept: 70000 - 65536 = 4464, 65536 becomes 0
	// and -1 becomes 65535.
	const struct {
		const char *text;
		uint16_t port;
	} cases[] = {
		{"8087", 8087}, {"70000", 4464}, {"abc", 0}, {"-1", 65535},
		{"  42", 42},   {"+17", 17},     {"12ab", 12}, {"65536", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		EXPECT_EQ(cot_port_from_text(c.text), c.port);
	}
}

TEST(CotSensorLoop, BindsThePortItsTextNames)
{
	// A text above 65535 and a negative one wrap to a free port P.
	const uint16_t above = free_port(), negative = free_port();
	// With a free port of 40000, the first text would be "105536" and the second "-25536"; the low
	// 16 bits of both are 40000.
	const struct {
		std::string text;
		int port; // -1: any port the system picks
	} cases[] = {
		{std::to_string(above + 65536u), above},
		{std::to_string(static_cast<int>(negative) - 65536), negative},
		{"abc", -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		Category config = make_category({{"UDP_LISTEN_PORT", c.text}});
		Sensor sensor = make_sensor(config.get());
		// Stopping beforehand makes the loop bind its socket and return without waiting for a
		// datagram. The socket stays open in `sock`, so its port can be read afterwards, and the
		// progress callback is never reached.
		cot_sensor_stop(sensor.get());
		int progress = 0;
		ASSERT_EQ(cot_sensor_loop(sensor.get(), count_progress, &progress), 0);
		ASSERT_NE(sensor->sock, -1);
		if (c.port > 0)
			EXPECT_EQ(bound_port(sensor->sock), c.port);
		else
			EXPECT_NE(bound_port(sensor->sock), 0);
		EXPECT_EQ(progress, 0);
	}
}

TEST(CotUdpListen, AsksForALargeReceiveBuffer)
{
	// The kernel caps the request at rmem_max and reports twice what it kept.
	long rmem_max = 0;
	if (FILE *f = fopen("/proc/sys/net/core/rmem_max", "r")) {
		if (fscanf(f, "%ld", &rmem_max) != 1)
			rmem_max = 0;
		fclose(f);
	}
	if (rmem_max <= 0)
		GTEST_SKIP() << "net.core.rmem_max is not readable here";
	int sock = cot_udp_listen(0);
	ASSERT_NE(sock, -1);
	int size = 0;
	socklen_t length = sizeof(size);
	ASSERT_EQ(getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, &length), 0);
	close(sock);
	// The doubled size the kernel reports is compared with the undoubled request, so this is a
	// lower bound that holds whichever of the two limits applied.
	EXPECT_GE(size, std::min<long>(COT_RECEIVE_BUFFER_BYTES, rmem_max));
}

// ---- Probe ----

class CotProbe : public ::testing::Test {
protected:
	// The caller owns what comes back: it drops the item's reference and releases the error text
	// with zelq_free. The probe reads its port from the key "port", not from the sensor's
	// UDP_LISTEN_PORT.
	static zelq_discovery_item *probe(const std::string &port, char **error)
	{
		Category config = make_category({{"port", port}});
		return cot_sensor_probe(config.get(), error);
	}
};

TEST_F(CotProbe, FreePortYieldsCotItemAndStaysFree)
{
	const uint16_t port = free_port();
	char *error = nullptr;
	zelq_discovery_item *item = probe(std::to_string(port), &error);
	ASSERT_NE(item, nullptr);
	EXPECT_EQ(error, nullptr);
	EXPECT_STREQ(item->kind, "Cot");
	EXPECT_STREQ(item->model, "");
	EXPECT_STREQ(item->firmware, "");
	EXPECT_STREQ(item->serial, "");
	rco_ref(item, -1);
	// Binding the same port again succeeds only if the probe has closed its own socket.
	int again = bind_udp(port);
	EXPECT_NE(again, -1);
	close(again);
}

TEST_F(CotProbe, HeldPortFailsToBind)
{
	LogCapture log;
	int held = bind_udp(0);
	const uint16_t port = bound_port(held);
	char *error = nullptr;
	zelq_discovery_item *item = probe(std::to_string(port), &error);
	// Closed before the first fatal assertion, which would otherwise leave the test early with the
	// port still held.
	close(held);
	ASSERT_NE(error, nullptr);
	EXPECT_STREQ(error, "Failed to connect to sensor");
	zelq_free(error);
	// The ": " after the number makes the whole port match, so 808 would not be taken for 8080.
	EXPECT_EQ(log.count("cot_udp_listen: Cannot bind UDP port " + std::to_string(port) + ": "), 1u);
	// A failed probe may return no item or one with an empty kind. Both are accepted, but an item
	// still has to be released.
	if (item) {
		EXPECT_STREQ(item->kind, "");
		rco_ref(item, -1);
	}
}

TEST_F(CotProbe, PortTextIsReadLikeTheSensors)
{
	// Port text P + 65536 names P: hold P and the probe of that text must collide.
	int held = bind_udp(0);
	ASSERT_NE(held, -1);
	// If the held port is 40000 the text is "105536". A probe that refused the text or read
	// another port would not report the failed bind expected below.
	const std::string wrapped = std::to_string(bound_port(held) + 65536u);
	char *error = nullptr;
	zelq_discovery_item *item = probe(wrapped.c_str(), &error);
	close(held);
	EXPECT_STREQ(error, "Failed to connect to sensor");
	zelq_free(error);
	if (item)
		rco_ref(item, -1);
}
