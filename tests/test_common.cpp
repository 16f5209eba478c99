// The tree's shared C++ helpers (common/include/zelq_common/): the owner of a
// file descriptor, the trim, the nearest known name and the durations.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "zelq_common/duration.h"
#include "zelq_common/nearest.h"
#include "zelq_common/trim.h"
#include "zelq_common/unique_fd.h"

namespace {

// F_GETFD changes nothing and fails on a closed number. The kernel reuses numbers, so the answer
// is about the intended descriptor only if nothing was opened since it was closed.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesOnceWhateverWayItsDescriptorLeaves)
{
	int fd = open_null();
	ASSERT_GE(fd, 0);
	{
		zelq::UniqueFd owner(fd);
		EXPECT_TRUE(owner.valid());
		EXPECT_EQ(owner.get(), fd);
	}
	EXPECT_FALSE(is_open(fd)) << "closed when its owner goes";

	fd = open_null();
	zelq::UniqueFd first(fd);
	zelq::UniqueFd second(std::move(first));
	EXPECT_FALSE(first.valid());
	EXPECT_EQ(second.get(), fd);
	zelq::UniqueFd third;
	third = std::move(second);
	EXPECT_EQ(third.get(), fd);
	EXPECT_TRUE(is_open(fd)) << "a move hands it on without closing it";

	// Opened while fd is still held, so the two numbers differ and the check that fd was closed
	// can't be confused by reuse.
	const int other = open_null();
	third.reset(other);
	EXPECT_FALSE(is_open(fd)) << "reset closes the one held";
	EXPECT_TRUE(is_open(other));
	// Closing the held descriptor first and then storing the same number would leave the owner
	// with a dead one.
	third.reset(other);
	EXPECT_TRUE(is_open(other)) << "taking the same number again keeps it open";

	// From here the owner no longer closes it, so the test has to do so itself.
	const int released = third.release();
	EXPECT_EQ(released, other);
	EXPECT_FALSE(third.valid());
	EXPECT_TRUE(is_open(released)) << "a released descriptor is its new owner's";
	::close(released);
}

TEST(UniqueFd, ClosingKeepsTheErrnoOfTheFailureThatLedToIt)
{
	zelq::UniqueFd owner(open_null());
	ASSERT_TRUE(owner.valid());
	// Set after the open and just before the reset, so the value read back can only have passed
	// through the close.
	errno = ECONNREFUSED;
	owner.reset();
	EXPECT_EQ(errno, ECONNREFUSED);
	zelq::UniqueFd bad(-1);
	bad.reset();
	EXPECT_FALSE(bad.valid());
}

TEST(Trim, CutsTheCallersBlanksAtEitherEndAndNothingInside)
{
	struct Case {
		// The caller names the characters to cut. The default set holds space and tab but not
		// carriage return: "\ra\r" stays whole with it and loses both ends when "\r" is listed.
		std::string_view text, blanks, front, back, both;
	} cases[] = {
		{"", zelq::kBlanks, "", "", ""},
		{" \t ", zelq::kBlanks, "", "", ""},
		{"a", zelq::kBlanks, "a", "a", "a"},
		{" \ta b\t ", zelq::kBlanks, "a b\t ", " \ta b", "a b"},
		{"\ra\r", zelq::kBlanks, "\ra\r", "\ra\r", "\ra\r"},
		{"\r a \r", " \r", "a \r", "\r a", "a"},
		{"\n\n", " \t", "\n\n", "\n\n", "\n\n"},
	};
	for (const auto &c : cases) {
		// PrintToString shows tabs and line ends as escapes, so the failing row can be told from
		// its trace.
		SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
		EXPECT_EQ(zelq::trim_front(c.text, c.blanks), c.front);
		EXPECT_EQ(zelq::trim_back(c.text, c.blanks), c.back);
		EXPECT_EQ(zelq::trim(c.text, c.blanks), c.both);
	}
	const std::string_view text = "  kept  ";
	// The result points two characters into the original instead of at a copy, so it lives no
	// longer than the text it was cut from.
	EXPECT_EQ(zelq::trim(text).data(), text.data() + 2) << "a view into the caller's text";
}

TEST(Duration, AWholeNumberAndOneUnitAndNothingElse)
{
	// The limit is 36500 days, or 876000 hours, so 36501d and 876001h are refused, as is zero.
	// Text is shown in the largest unit that divides evenly: 7200 seconds make "2h", but 129600
	// are one and a half days and stay "36h".
	struct Case {
		std::string_view text;
		int64_t seconds;  // -1: refused
		std::string_view shown;
	} cases[] = {
		{"45s", 45, "45s"},
		{"30m", 1800, "30m"},
		{"12h", 43200, "12h"},
		{"90d", 7776000, "90d"},
		{"90s", 90, "90s"},
		{"120m", 7200, "2h"},
		{"36h", 129600, "36h"},
		{"007s", 7, "7s"},
		{"36500d", 36500LL * 86400, "36500d"},
		{"36501d", -1, ""},
		{"876001h", -1, ""},
		{"99999999999999999999s", -1, ""},
		{"0s", -1, ""},
		{"0d", -1, ""},
		{"90", -1, ""},
		{"d", -1, ""},
		{"", -1, ""},
		{"90D", -1, ""},
		{"90w", -1, ""},
		{"-5s", -1, ""},
		{"+5s", -1, ""},
		{"5 s", -1, ""},
		{" 5s", -1, ""},
		{"1.5h", -1, ""},
		{"5ss", -1, ""},
		{"1h30m", -1, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
		// A value that no row expects, so a refused text that still wrote something would show.
		std::chrono::seconds read{-2};
		EXPECT_EQ(zelq::parse_duration(c.text, read), c.seconds >= 0);
		if (c.seconds < 0) {
			EXPECT_EQ(read.count(), -2) << "a refused text leaves the value alone";
			continue;
		}
		EXPECT_EQ(read.count(), c.seconds);
		EXPECT_EQ(zelq::duration_text(read), c.shown);
	}
}

TEST(Nearest, EditsCountWithoutCaseAndANeighbourSwapIsOne)
{
	// MAX_TRAXS needs two edits: X becomes C and K is inserted. PROT for PORT swaps two neighbours
	// and counts one. Each pair is measured both ways, as the distance must not depend on the
	// order.
	const struct {
		const char *a;
		const char *b;
		size_t edits;
	} cases[] = {
		{"", "", 0},
		{"", "abc", 3},
		{"UDP_LISTEN_PORT", "udp_listen_port", 0},
		{"UDP_LISTEN_PROT", "UDP_LISTEN_PORT", 1},
		{"MAX_TRACK", "MAX_TRACKS", 1},
		{"MAX_TRACKSS", "MAX_TRACKS", 1},
		{"MAX_TRAXS", "MAX_TRACKS", 2},
		{"kitten", "sitting", 3},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(zelq::edit_distance(c.a, c.b), c.edits) << c.a << " / " << c.b;
		EXPECT_EQ(zelq::edit_distance(c.b, c.a), c.edits) << c.b << " / " << c.a;
	}
}

TEST(Nearest, ANameIsNearWithinTwoEditsAndLessThanAThirdOfItsLength)
{
	const char *known[] = {"UDP_LISTEN_PORT", "MAX_TRACKS", "TAK_PROTOCOL", "interface", "id"};
	// Both limits matter. "ip" is one edit from "id", but one is not less than a third of two.
	// UDP_LISTEN_PORTS_2 is three edits from its neighbour, which is under a third of its 18
	// characters but over the limit of two.
	const struct {
		const char *name;
		const char *nearest;  // null: none near
	} cases[] = {
		{"UDP_LISTEN_PROT", "UDP_LISTEN_PORT"},
		{"udp_listen_port", "UDP_LISTEN_PORT"},
		{"MAX_TRACK", "MAX_TRACKS"},
		{"TAK_PROTOCOLS", "TAK_PROTOCOL"},
		{"interfase", "interface"},
		{"ID", "id"},       // only the case differs
		{"ip", nullptr},    // one edit is half of a short name
		{"iface", nullptr},
		{"colour", nullptr},
		{"UDP_LISTEN_PORTS_2", nullptr},
	};
	for (const auto &c : cases) {
		const char *found = zelq::nearest_name(c.name, known);
		EXPECT_STREQ(found ? found : "(none)", c.nearest ? c.nearest : "(none)") << c.name;
	}
}

}  // namespace
