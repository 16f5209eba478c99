// Text as the log and the console show it: which characters are written as
// escapes rather than as they are. The one escaper of log text; modules
// reach it through zelq_text_escape.
#include <cstdint>
#include <string>

#include "internal.h"
#include "json_text.h"
#include "text_sink.h"
#include "zelq/text.h"

namespace {

using zelq::internal::BufferSink;
using zelq::internal::StringSink;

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

template <typename Sink>
void put_hex(Sink &out, unsigned char c)
{
	static const char hex[] = "0123456789abcdef";
	const char escape[4] = {'\\', 'x', hex[c >> 4], hex[c & 0xf]};
	out.piece(escape, sizeof escape);
}

template <typename Sink>
void put_control(Sink &out, unsigned char c)
{
	switch (c) {
	case '\n': out.piece("\\n", 2); break;
	case '\t': out.piece("\\t", 2); break;
	case '\r': out.piece("\\r", 2); break;
	default: put_hex(out, c);
	}
}

// Bytes that need not be text: nothing but printable ASCII as it is, and a
// doubled backslash, so every byte can be read back from the shown text.
template <typename Sink>
void escape_bytes(Sink &out, const char *text, size_t length)
{
	for (size_t i = 0; i < length; ++i) {
		const auto c = static_cast<unsigned char>(text[i]);
		if (c == '\\')
			out.piece("\\\\", 2);
		else if (c >= 0x20 && c < 0x7f)
			out.piece(static_cast<char>(c));
		else
			put_hex(out, c);
	}
}

template <typename Sink>
void escape_text(Sink &out, const char *text, size_t length, bool keep_layout)
{
	const auto *s = reinterpret_cast<const unsigned char *>(text);
	size_t i = 0;
	while (i < length) {
		unsigned char c = s[i];
		if (c < 0x80) {
			if ((c >= 0x20 && c != 0x7f) || (keep_layout && (c == '\n' || c == '\t')))
				out.piece(static_cast<char>(c));
			else
				put_control(out, c);
			++i;
			continue;
		}
		size_t n = zelq_utf8_sequence_length(text, length, i);
		if (n == 0) {
			put_hex(out, c);
			++i;
			continue;
		}
		if (disguising(decode(s + i, n))) {
			for (size_t k = 0; k < n; ++k)
				put_hex(out, s[i + k]);
		} else {
			out.piece(text + i, n);
		}
		i += n;
	}
}

template <typename Sink>
void escape(Sink &out, const char *text, size_t length, zelq_escape_mode mode)
{
	if (mode == ZELQ_ESCAPE_BYTES)
		escape_bytes(out, text, length);
	else
		escape_text(out, text, length, mode == ZELQ_ESCAPE_CONSOLE);
}

}  // namespace

namespace zelq::internal {

void append_escaped_text(std::string &out, const char *text, size_t length, zelq_escape_mode mode)
{
	StringSink sink(out);
	escape(sink, text, length, mode);
}

}  // namespace zelq::internal

extern "C" {

ZELQ_API size_t zelq_text_escape(const char *text, size_t length, enum zelq_escape_mode mode, char *out, size_t size)
{
	BufferSink sink(out, size);
	if (text)
		escape(sink, text, length, mode);
	return sink.finish();
}

ZELQ_API size_t zelq_text_escape_json(const char *text, size_t length, char *out, size_t size)
{
	return zelq::json_text::write_json_inside(text ? std::string_view(text, length) : std::string_view(), out, size);
}

}  // extern "C"
