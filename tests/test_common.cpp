// The tree's shared C++ helpers (common/include/zelq_common/): the owner of a
// file descriptor, the trim and the nearest known name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "zelq_common/nearest.h"
#include "zelq_common/trim.h"
#include "zelq_common/unique_fd.h"

namespace {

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

	const int other = open_null();
	third.reset(other);
	EXPECT_FALSE(is_open(fd)) << "reset closes the one held";
	EXPECT_TRUE(is_open(other));
	third.reset(other);
	EXPECT_TRUE(is_open(other)) << "taking the same number again keeps it open";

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
		SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
		EXPECT_EQ(zelq::trim_front(c.text, c.blanks), c.front);
		EXPECT_EQ(zelq::trim_back(c.text, c.blanks), c.back);
		EXPECT_EQ(zelq::trim(c.text, c.blanks), c.both);
	}
	const std::string_view text = "  kept  ";
	EXPECT_EQ(zelq::trim(text).data(), text.data() + 2) << "a view into the caller's text";
}

TEST(Nearest, EditsCountWithoutCaseAndANeighbourSwapIsOne)
{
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
