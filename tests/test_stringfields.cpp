// Pooled text fields: set in place, grown in place, or moved to new space.
#include <gtest/gtest.h>

#include <string>

#include "zelq/stringfields.h"

namespace {

class StringFieldTest : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(zelq_string_field_init(&mgr_, &pool_, 64, fields_, 2), 0); }
	void TearDown() override { zelq_string_field_free_memory(&mgr_, &pool_); }

	int set(int i, const std::string &value) { return zelq_string_field_set(&mgr_, &pool_, &fields_[i], value.c_str()); }

	zelq_string_field_mgr mgr_{};
	zelq_string_field_pool *pool_ = nullptr;
	zelq_string_field fields_[2] = {};
};

TEST_F(StringFieldTest, FieldsStartAsTheSharedEmptyText)
{
	EXPECT_STREQ(fields_[0], "");
	EXPECT_EQ(fields_[0], mgr_.empty);
	EXPECT_EQ(ZELQ_STRING_FIELD_SPACE(fields_[1]), 0);
	EXPECT_EQ(set(0, ""), 0);
	EXPECT_EQ(fields_[0], mgr_.empty);
}

TEST_F(StringFieldTest, SetInPlaceGrowInPlaceAndReallocate)
{
	ASSERT_EQ(set(0, "radar"), 0);
	const char *first = fields_[0];
	EXPECT_GE(ZELQ_STRING_FIELD_SPACE(first), 6);

	ASSERT_EQ(set(0, "ra"), 0);  // fits: same space
	EXPECT_EQ(fields_[0], first);
	EXPECT_STREQ(fields_[0], "ra");

	ASSERT_EQ(set(0, "radar-long"), 0);  // newest text of the head pool: grows in place
	EXPECT_EQ(fields_[0], first);
	EXPECT_STREQ(fields_[0], "radar-long");
	EXPECT_GE(ZELQ_STRING_FIELD_SPACE(fields_[0]), 11);

	ASSERT_EQ(set(1, "model"), 0);  // now field 0 is no longer the newest
	ASSERT_EQ(set(0, "radar-longer-still"), 0);
	EXPECT_NE(fields_[0], first);
	EXPECT_STREQ(fields_[0], "radar-longer-still");
	EXPECT_STREQ(fields_[1], "model");
}

TEST_F(StringFieldTest, TextsLargerThanThePoolGetTheirOwnPool)
{
	std::string big(300, 'q');
	ASSERT_EQ(set(0, "small"), 0);
	ASSERT_EQ(set(1, big), 0);
	EXPECT_EQ(std::string(fields_[1]), big);
	EXPECT_STREQ(fields_[0], "small");
	// Replacing both many times releases old pools as they empty (ASan
	// checks nothing leaks or dangles).
	for (int i = 0; i < 50; ++i) {
		ASSERT_EQ(set(0, std::string(static_cast<size_t>(10 + i * 7), 'a')), 0);
		ASSERT_EQ(set(1, big + std::to_string(i)), 0);
	}
	EXPECT_EQ(std::string(fields_[1]), big + "49");
	EXPECT_EQ(set(0, std::string(70000, 'x')), -1);  // over the 16-bit space
	EXPECT_EQ(std::string(fields_[0]), std::string(10 + 49 * 7, 'a'));
}

TEST_F(StringFieldTest, GrowRefusesAnythingButTheNewestText)
{
	ASSERT_EQ(set(0, "one"), 0);
	ASSERT_EQ(set(1, "two"), 0);
	EXPECT_EQ(__zelq_string_field_ptr_grow(&mgr_, &pool_, 20, &fields_[0]), -1);
	EXPECT_EQ(__zelq_string_field_ptr_grow(&mgr_, &pool_, 20, &mgr_.empty), -1);
	EXPECT_EQ(__zelq_string_field_ptr_grow(&mgr_, &pool_, 20, &fields_[1]), 0);
	EXPECT_EQ(__zelq_string_field_ptr_grow(&mgr_, &pool_, 1000, &fields_[1]), -1);  // no room left
}

}  // namespace
