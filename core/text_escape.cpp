// Text as the log and the console show it: which characters are written as
// escapes rather than as they are.
#include <cstdint>
#include <string>

#include "internal.h"
#include "zelq/text.h"

namespace {

// Characters that are valid UTF-8 yet change how a terminal or an editor
// shows the text around them: the C1 controls, the bidirectional overrides
// and isolates, and the line and paragraph separators.
bool disguising(uint32_t code)
{
	return (code >= 0x80 && code <= 0x9f) || (code >= 0x202a && code <= 0x202e) ||
		(code >= 0x2066 && code <= 0x2069) || code == 0x2028 || code == 0x2029;
}

uint32_t decode(const unsigned char *s, size_t n)
{
	switch (n) {
	case 1: return s[0];
	case 2: return (s[0] & 0x1fu) << 6 | (s[1] & 0x3fu);
	case 3: return (s[0] & 0x0fu) << 12 | (s[1] & 0x3fu) << 6 | (s[2] & 0x3fu);
	default: return (s[0] & 0x07u) << 18 | (s[1] & 0x3fu) << 12 | (s[2] & 0x3fu) << 6 | (s[3] & 0x3fu);
	}
}

void append_hex(std::string &out, unsigned char c)
{
	static const char hex[] = "0123456789abcdef";
	out.push_back('\\');
	out.push_back('x');
	out.push_back(hex[c >> 4]);
	out.push_back(hex[c & 0xf]);
}

void append_control(std::string &out, unsigned char c)
{
	switch (c) {
	case '\n': out.append("\\n"); break;
	case '\t': out.append("\\t"); break;
	case '\r': out.append("\\r"); break;
	default: append_hex(out, c);
	}
}

}  // namespace

namespace zelq::internal {

void append_escaped_text(std::string &out, const char *text, size_t length, bool keep_layout)
{
	const auto *s = reinterpret_cast<const unsigned char *>(text);
	size_t i = 0;
	while (i < length) {
		unsigned char c = s[i];
		if (c < 0x80) {
			if ((c >= 0x20 && c != 0x7f) || (keep_layout && (c == '\n' || c == '\t')))
				out.push_back(static_cast<char>(c));
			else
				append_control(out, c);
			++i;
			continue;
		}
		size_t n = zelq_utf8_sequence_length(text, length, i);
		if (n == 0) {
			append_hex(out, c);
			++i;
			continue;
		}
		if (disguising(decode(s + i, n))) {
			for (size_t k = 0; k < n; ++k)
				append_hex(out, s[i + k]);
		} else {
			out.append(text + i, n);
		}
		i += n;
	}
}

}  // namespace zelq::internal
