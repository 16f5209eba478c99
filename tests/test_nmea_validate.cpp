// nmea_validate: form checks in order, then the optional checksum.
#include <gtest/gtest.h>

#include <string>

#include "nmea.h"

namespace {

const std::string kRagll = "$RAGLL,4916.45,N,12311.12,W,225444,A,";
const std::string kCrlf = "\r\n";

struct Case {
	std::string sentence;
	int check_checksum;
	int expected;
};

void expect_cases(const std::vector<Case> &cases)
{
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "sentence \"" << testing::PrintToString(c.sentence)
						<< "\" check_checksum " << c.check_checksum);
		EXPECT_EQ(nmea_validate(c.sentence.data(), c.sentence.size(), c.check_checksum), c.expected);
	}
}

TEST(NmeaValidate, Checksum)
{
	// The bytes between "$" and "*" of kRagll exclusive-or to 0x19; "PI"
	// added to them makes 0.
	const std::string zero_sum = "$RAGLL,4916.45,N,12311.12,W,225444,A,PI";
	expect_cases({
		{kRagll + "*19" + kCrlf, 1, 0},
		{kRagll + "*18" + kCrlf, 1, -1},
		{kRagll + "*18" + kCrlf, 0, 0},
		{kRagll + "*18" + kCrlf, 2, 0},
		{kRagll + "*18" + kCrlf, -1, 0},
		{"$RATTM,11,0.5,36.1,T,10.6,0.7,T,-0.2,12.3,N,,T,,123519.00,A*14" + kCrlf, 1, 0},
		{"$RATTM,11,0.5,36.1,T,10.6,0.7,T,-0.2,12.3,N,,T,,123519.00,a*14" + kCrlf, 1, -1},
		// No "*" five bytes from the end: nothing to check.
		{kRagll + kCrlf, 1, 0},
		{kRagll + "*1" + kCrlf, 1, 0},
		// Hexadecimal digits in lower case read the same (the sum is 0x5B).
		{kRagll + "B*5b" + kCrlf, 1, 0},
		{kRagll + "B*5B" + kCrlf, 1, 0},
		{kRagll + "B*5c" + kCrlf, 1, -1},
		// Characters that are no hexadecimal digits read as 0.
		{kRagll + "*GG" + kCrlf, 1, -1},
		{zero_sum + "*GG" + kCrlf, 1, 0},
		{zero_sum + "*00" + kCrlf, 1, 0},
		{zero_sum + "*  " + kCrlf, 1, 0},
		{zero_sum + "*0x" + kCrlf, 1, 0},
		// Read as a number: leading digits only, white space and a sign
		// allowed. "AAAAA,A-" sums to 0x01, "AAAAA,d" to 0x09 and
		// "AAAAA,\x9A" to 0xF7, the low byte of -9.
		{"$AAAAA,A-*1G" + kCrlf, 1, 0},
		{"$AAAAA,d* 9" + kCrlf, 1, 0},
		{"$AAAAA,\x9A*-9" + kCrlf, 1, 0},
		{"$AAAAA,d*-9" + kCrlf, 1, -1},
		// The sum stops at the first NUL or carriage return.
		{std::string("$RAGLL,\0XYZ*78", 14) + kCrlf, 1, 0},
		{"$RAGLL,\rXYZ*78" + kCrlf, 1, 0},
	});
}

TEST(NmeaValidate, Form)
{
	const std::string longest = "$RAGLL," + std::string(73, 'A') + kCrlf;
	ASSERT_EQ(longest.size(), 82u);
	expect_cases({
		{"$RAGLL,\r\n", 1, 0},
		{"$RAGLL\r\n", 1, -1},
		{longest, 1, 0},
		{"$RAGLL," + std::string(74, 'A') + kCrlf, 1, -1},
		{"$RAGLL,", 0, -1},
		{"RAGLL,4916.45,N,12311.12,W,225444,A,\r\n", 0, -1},
		{kRagll + "\n", 0, -1},
		{kRagll + "\r", 0, -1},
		{kRagll + "\n\r", 0, -1},
		{"$RaGLL,4916.45,N,12311.12,W,225444,A,\r\n", 0, -1},
		{"$RAGLl,4916.45,N,12311.12,W,225444,A,\r\n", 0, -1},
		{"$RA1LL,4916.45,N,12311.12,W,225444,A,\r\n", 0, -1},
		{"$RAGL9,4916.45,N,12311.12,W,225444,A,\r\n", 0, -1},
		{"$RAGLL;4916.45,N,12311.12,W,225444,A,\r\n", 0, -1},
		{"$RAGLLL,4916.45,N,12311.12,W,225444,A,\r\n", 0, -1},
	});
}

TEST(NmeaValidate, LengthBoundsTheBytesRead)
{
	const std::string sentence = kRagll + "*19" + kCrlf;
	EXPECT_EQ(nmea_validate(sentence.data(), sentence.size() - 1, 1), -1);
	EXPECT_EQ(nmea_validate(nullptr, 42, 1), -1);
	// A buffer with more behind the sentence: only `length` bytes count.
	const std::string two = sentence + sentence;
	EXPECT_EQ(nmea_validate(two.data(), sentence.size(), 1), 0);
}

}  // namespace
