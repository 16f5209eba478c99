// Arbitrary bytes through every entry point of the NMEA toolkit: validation
// with each kind of check_checksum, both parsers and both dumps. Nothing may
// crash, read past the input or change the caller's sentence.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "nmea.h"
#include "nmea_internal.h"
#include "zelq/memory.h"
#include "zelq/strings.h"

namespace {

// An exactly sized NUL-terminated copy, so the sanitizer sees any read
// past the terminator.
std::unique_ptr<char[]> text_copy(const uint8_t *data, size_t size)
{
	std::unique_ptr<char[]> text(new char[size + 1]);
	memcpy(text.get(), data, size);
	text[size] = '\0';
	return text;
}

void dump_and_free(struct zelq_str *dump)
{
	if (!dump)
		abort();
	// A NUL character field puts a NUL inside the text, so look at its end.
	size_t length = zelq_str_strlen(dump);
	if (length == 0 || zelq_str_buffer(dump)[length - 1] != '\n')
		abort();
	zelq_free(dump);
}

void parse_both(const char *sentence, size_t size)
{
	std::unique_ptr<char[]> before(new char[size + 1]);
	memcpy(before.get(), sentence, size + 1);

	struct nmea_RATTM_message rattm;
	memset(&rattm, 0, sizeof rattm);
	if (nmea_RATTM_parse(sentence, &rattm) == 0)
		dump_and_free(nmea_dump_RATTM_message(&rattm));
	struct nmea_RAGLL_message ragll;
	memset(&ragll, 0, sizeof ragll);
	if (nmea_RAGLL_parse(sentence, &ragll) == 0)
		dump_and_free(nmea_dump_RAGLL_message(&ragll));

	if (memcmp(before.get(), sentence, size + 1) != 0)
		abort();
}

// Records made of raw bytes: any character, NaN, infinities, huge numbers
// and out-of-range times must still dump.
void dump_raw_records(const uint8_t *data, size_t size)
{
	struct nmea_RATTM_message rattm;
	memset(&rattm, 0, sizeof rattm);
	memcpy(&rattm, data, size < offsetof(nmea_RATTM_message, time) ? size : offsetof(nmea_RATTM_message, time));
	rattm.time.tm_hour = size > 0 ? static_cast<int8_t>(data[0]) * 1000003 : 0;
	dump_and_free(nmea_dump_RATTM_message(&rattm));
	struct nmea_RAGLL_message ragll;
	memset(&ragll, 0, sizeof ragll);
	memcpy(&ragll, data, size < offsetof(nmea_RAGLL_message, time) ? size : offsetof(nmea_RAGLL_message, time));
	ragll.fixed = size > 0 ? static_cast<char>(data[size - 1]) : 0;
	dump_and_free(nmea_dump_RAGLL_message(&ragll));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const auto *bytes = reinterpret_cast<const char *>(data);
	for (int32_t check : {0, 1, 2, -1})
		nmea_validate(bytes, size, check);

	auto text = text_copy(data, size);
	parse_both(text.get(), size);

	// The same bytes behind each sentence head reach the fields sooner.
	for (const char *head : {"$RATTM,", "$RAGLL,"}) {
		size_t head_size = strlen(head);
		std::unique_ptr<char[]> sentence(new char[head_size + size + 1]);
		memcpy(sentence.get(), head, head_size);
		memcpy(sentence.get() + head_size, data, size);
		sentence[head_size + size] = '\0';
		parse_both(sentence.get(), head_size + size);
	}

	struct tm time;
	nmea_parse_time(text.get(), &time);
	struct nmea_coordinate coordinate;
	nmea_parse_coordinate(text.get(), &coordinate);

	dump_raw_records(data, size);
	return 0;
}
