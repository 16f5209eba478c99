// Version-1 UUIDs stamped with a given time.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zelq/memory.h"
#include "zelq/uuid.h"

namespace {

// Makes version-1 UUIDs from a given time and checks them through their bytes, the decoded time
// and the text form. The generator hands out heap objects, which go back through zelq_free.
// text_of gives the tests a string to compare and fails the running test if the conversion returns
// null.
std::string text_of(const zelq_uuid *uuid)
{
	char buf[40] = {};
	EXPECT_NE(zelq_uuid_to_str(uuid, buf, sizeof(buf)), nullptr);
	return buf;
}

TEST(Uuid, TimeRoundTripsToTheMicrosecond)
{
	const timeval times[] = {{0, 0}, {1700000000, 5000}, {1700000000, 999999}, {2147483647, 123456},
		{4102444800, 1}};
	for (const auto &tv : times) {
		SCOPED_TRACE(std::to_string(tv.tv_sec) + "." + std::to_string(tv.tv_usec));
		for (int i = 0; i < 12; ++i) {  // past one round of the sub-microsecond counter
			zelq_uuid *uuid = zelq_uuid_generate_time(&tv);
			ASSERT_NE(uuid, nullptr);
			timeval back{};
			ASSERT_EQ(zelq_uuid_get_time(uuid, &back), 0);
			EXPECT_EQ(back.tv_sec, tv.tv_sec);
			EXPECT_EQ(back.tv_usec, tv.tv_usec);
			zelq_free(uuid);
		}
	}
}

TEST(Uuid, SameTimeGivesDistinctVersion1UuidsWithMulticastNode)
{
	// All four threads stamp with this one time, so the time alone cannot keep the UUIDs apart.
	const timeval tv{1700000000, 42};
	std::set<std::string> seen;
	std::vector<std::thread> threads;
	std::mutex mutex;
	for (int t = 0; t < 4; ++t) {
		threads.emplace_back([&] {
			for (int i = 0; i < 500; ++i) {
				zelq_uuid *uuid = zelq_uuid_generate_time(&tv);
				ASSERT_NE(uuid, nullptr);
				EXPECT_EQ(uuid->bytes[6] >> 4, 1);        // version 1
				EXPECT_EQ(uuid->bytes[8] & 0xc0, 0x80);   // RFC 4122 variant
				EXPECT_EQ(uuid->bytes[10] & 0x01, 0x01);  // multicast bit: no hardware address
				const std::string text = text_of(uuid);
				zelq_free(uuid);
				// Taken only after the UUID is made, so generation itself runs unserialised across
				// the threads.
				std::lock_guard<std::mutex> lock(mutex);
				seen.insert(text);
			}
		});
	}
	for (auto &thread : threads)
		thread.join();
	// 4 threads times 500 UUIDs; the set drops duplicates, so a single repeated text would leave
	// 1999.
	EXPECT_EQ(seen.size(), 2000u);
}

TEST(Uuid, TextFormAndRefusals)
{
	const timeval tv{1700000000, 5000};
	zelq_uuid *uuid = zelq_uuid_generate_time(&tv);
	ASSERT_NE(uuid, nullptr);
	const std::string text = text_of(uuid);
	ASSERT_EQ(text.size(), 36u);
	EXPECT_EQ(text[14], '1');
	EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos);

	// The text needs 36 characters plus a terminator, 37 bytes, so this buffer is one short. The
	// refusal must also leave an empty string behind.
	char small[36];
	small[0] = 'x';
	EXPECT_EQ(zelq_uuid_to_str(uuid, small, sizeof(small)), nullptr);
	EXPECT_EQ(small[0], '\0');

	zelq_uuid random_like = *uuid;
	// Replaces the version nibble by 4 and keeps the low one, so 0x1e becomes 0x4e.
	random_like.bytes[6] = static_cast<unsigned char>(0x40 | (random_like.bytes[6] & 0x0f));
	timeval back{};
	EXPECT_EQ(zelq_uuid_get_time(&random_like, &back), -1);
	EXPECT_EQ(zelq_uuid_get_time(nullptr, &back), -1);
	zelq_free(uuid);

	zelq_uuid *now = zelq_uuid_generate_time(nullptr);
	ASSERT_NE(now, nullptr);
	ASSERT_EQ(zelq_uuid_get_time(now, &back), 0);
	EXPECT_GT(back.tv_sec, 1600000000);
	zelq_free(now);
}

}  // namespace
