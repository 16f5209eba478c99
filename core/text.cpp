// Text rules shared by the host and its modules: UTF-8 sequences and the
// comma-separated list rule. The escapes are in text_escape.cpp.
#include "zelq/text.h"

#include <cstring>
#include <string_view>

#include "zelq_common/trim.h"

extern "C" {

// Returns 0 for a malformed or cut-off sequence as well as for `at` past the end, so a caller such
// as escape_text must step over one byte itself.
size_t zelq_utf8_sequence_length(const char *text, size_t length, size_t at)
{
	if (!text || at >= length)
		return 0;
	const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
	const unsigned char lead = byte(at);
	size_t size;
	unsigned int min_value;
	if (lead < 0x80)
		return 1;
	// 0xc0 and 0xc1 are left out: they could only start overlong forms of ASCII.
	if (lead >= 0xc2 && lead <= 0xdf) {
		size = 2, min_value = 0x80;
	} else if (lead >= 0xe0 && lead <= 0xef) {
		size = 3, min_value = 0x800;
	} else if (lead >= 0xf0 && lead <= 0xf4) {
		size = 4, min_value = 0x10000;
	} else {
		return 0;
	}
	if (size > length - at)
		return 0;
	// The shift leaves the lead's payload bits: 0x1f, 0x0f or 0x07 for sizes 2, 3 and 4.
	unsigned int value = lead & (0x7f >> size);
	for (size_t k = 1; k < size; ++k) {
		if ((byte(at + k) & 0xc0) != 0x80)
			return 0;
		value = (value << 6) | (byte(at + k) & 0x3f);
	}
	// Rejects overlong forms (e0 80 80 gives 0, below 0x800) and surrogates (ed a0 80 gives
	// 0xd800).
	if (value < min_value || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
		return 0;
	return size;
}

size_t zelq_utf8_complete_length(const char *text, size_t length)
{
	if (!text)
		return 0;
	size_t start = length;
	size_t continuation = 0;
	while (start > 0 && continuation < 3 && (static_cast<unsigned char>(text[start - 1]) & 0xc0) == 0x80) {
		--start;
		++continuation;
	}
	if (start == 0)
		return length;
	const auto lead = static_cast<unsigned char>(text[start - 1]);
	const size_t sequence = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
	// Only an unfinished tail is cut, nothing is validated: 'a' e2 82 has one continuation where
	// e2 needs two, so 1 is returned.
	return (sequence > 1 && continuation + 1 < sequence) ? start - 1 : length;
}

// The item points into the caller's text and ends at `length`, not at a NUL; "a,,b" yields a, then
// b.
const char *zelq_list_next(const char **cursor, size_t *length)
{
	if (!cursor || !*cursor)
		return nullptr;
	const char *p = *cursor;
	while (*p) {
		const char *end = std::strchr(p, ',');
		if (!end)
			end = p + std::strlen(p);
		const std::string_view item = zelq::trim(std::string_view(p, static_cast<size_t>(end - p)));
		// Stays on the NUL, so a further call returns null again.
		p = *end ? end + 1 : end;
		if (!item.empty()) {
			*cursor = p;
			if (length)
				*length = item.size();
			return item.data();
		}
	}
	*cursor = p;
	return nullptr;
}

}  // extern "C"
