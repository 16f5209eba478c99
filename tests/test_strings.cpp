// Dynamic texts: growth never loses bytes; caps cut where asked.
#include <gtest/gtest.h>

#include <string>

#include "zelq/memory.h"
#include "zelq/strings.h"

namespace {

struct TextDeleter {
	void operator()(zelq_str *s) const { zelq_free(s); }
};

TEST(Strings, AppendingPastTheCapacityKeepsEveryByte)
{
	for (size_t capacity : {1u, 8u, 300u}) {
		SCOPED_TRACE(capacity);
		zelq_str *text = zelq_str_create(capacity);
		ASSERT_NE(text, nullptr);
		std::string expected;
		for (int i = 0; i < 200; ++i) {
			// Pieces larger than the formatting scratch room, too.
			std::string piece = std::to_string(i) + std::string(static_cast<size_t>(i % 7) * 50, static_cast<char>('a' + i % 26)) + ",";
			expected += piece;
			ASSERT_EQ(zelq_str_append(&text, 0, "%d%s,", i, piece.substr(std::to_string(i).size(), piece.size() - std::to_string(i).size() - 1).c_str()),
				static_cast<int>(expected.size()));
		}
		EXPECT_EQ(std::string(zelq_str_buffer(text)), expected);
		EXPECT_EQ(zelq_str_strlen(text), expected.size());
		EXPECT_GT(zelq_str_size(text), expected.size());
		zelq_free(text);
	}
}

TEST(Strings, ReplaceAndCaps)
{
	std::string long_text(600, 'z');
	struct Case {
		const char *what;
		const char *start;
		int append;
		ssize_t max_len;
		std::string value;
		std::string expected;
	} cases[] = {
		{"replace grows", "old", 0, 0, long_text, long_text},
		{"replace short", "old text", 0, 0, "new", "new"},
		{"cap cuts at max_len - 1", "", 0, 5, "abcdefgh", "abcd"},
		{"cap on append", "ab", 1, 5, "cdefgh", "abcd"},
		{"cap already reached", "abcd", 1, 5, "more", "abcd"},
		{"cap with a long replace", "x", 0, 100, long_text, long_text.substr(0, 99)},
		{"keep capacity (-1)", "", 1, -1, long_text, long_text.substr(0, 15)},
	};
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.what);
		zelq_str *text = zelq_str_create(16);
		zelq_str_set(&text, 0, "%s", tc.start);
		int len = tc.append ? zelq_str_append(&text, tc.max_len, "%s", tc.value.c_str())
				    : zelq_str_set(&text, tc.max_len, "%s", tc.value.c_str());
		EXPECT_EQ(std::string(zelq_str_buffer(text)), tc.expected);
		EXPECT_EQ(len, static_cast<int>(tc.expected.size()));
		zelq_free(text);
	}
}

TEST(Strings, NullHandleAndReset)
{
	EXPECT_STREQ(zelq_str_buffer(nullptr), "");
	EXPECT_EQ(zelq_str_strlen(nullptr), 0u);
	zelq_str *text = nullptr;
	EXPECT_EQ(zelq_str_append(&text, 0, "made %s", "on demand"), 14);
	EXPECT_STREQ(zelq_str_buffer(text), "made on demand");
	zelq_str_reset(text);
	EXPECT_STREQ(zelq_str_buffer(text), "");
	EXPECT_EQ(zelq_str_strlen(text), 0u);
	zelq_free(text);
}

}  // namespace
