// The stream decoder: a scan that resumes where it stopped, over one
// buffer that holds only what is not yet handed on. Each state looks at
// each byte once; a terminator of several bytes cut by the end of what is
// held is looked at again from its first byte, never more than its length.
#include "cot_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cot_common.h"
#include "cot_tak.h"
#include "zelq/memory.h"
#include "zelq/text.h"

using namespace cot;

namespace {

constexpr const char *kFnStream = "cot_stream_feed";

// A buffer kept across events up to this size; a larger one goes back to
// the host once it empties (or shrinks once its bytes take a quarter).
constexpr size_t kKeptCapacity = size_t{64} * 1024;
constexpr size_t kFirstCapacity = size_t{4} * 1024;

// A varint of 64 bits takes at most ten bytes.
constexpr uint32_t kMaxLengthBytes = 10;

enum State : int32_t {
	kBetween = 0,      // between events or frames
	kDeclaration,      // in an XML declaration before an event
	kContent,          // in an event's text
	kTag,              // in a start tag, end tag or `<!` markup
	kComment,
	kCdata,
	kInstruction,
	kFrameLength,      // in a v1 frame's length varint (its bytes are taken as read)
	kFrameBody,        // in a v1 frame's TakMessage (held from start)
};

enum Tag : int32_t { kStartTag = 0, kEndTag, kMarkup };

enum class Step { kAgain, kWait, kEvent, kFailed };

constexpr char kDeclarationOpen[] = "<?xml";
constexpr char kCommentOpen[] = "<!--";
constexpr char kCdataOpen[] = "<![CDATA[";

bool is_blank(unsigned char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The first character of an XML name: ASCII letters, '_', ':' and every
// byte of a multi-byte UTF-8 character (the parser judges which are names).
bool is_name_start(unsigned char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

bool ends_name(unsigned char c)
{
	return is_blank(c) || c == '/' || c == '>';
}

unsigned char byte_at(const cot_stream &s, size_t at)
{
	return static_cast<unsigned char>(s.buffer[at]);
}

uint64_t offset_of(const cot_stream &s, size_t at)
{
	return s.base + at;
}

Step fail(cot_stream &s, cot_stream_status status)
{
	s.status = status;
	return Step::kFailed;
}

// `lead` names what the byte at `at` is: a byte alone, or the one after '<'.
Step not_an_event(cot_stream &s, size_t at, const char *lead, const char *what)
{
	char shown[8];
	zelq_text_escape(s.buffer + at, 1, ZELQ_ESCAPE_BYTES, shown, sizeof(shown));
	snprintf(s.reason, sizeof(s.reason), "%s '%s' at stream offset %llu cannot start %s", lead, shown,
		static_cast<unsigned long long>(offset_of(s, at)), what);
	return fail(s, COT_STREAM_NOT_AN_EVENT);
}

// The bytes at `at` up to `stop` match the start of `text`: 1 when all of
// `text` is there, 0 when they differ, -1 when they match as far as they go.
int match(const cot_stream &s, size_t at, size_t stop, const char *text, size_t length)
{
	const size_t have = std::min(length, stop - at);
	if (memcmp(s.buffer + at, text, have) != 0)
		return 0;
	return have == length ? 1 : -1;
}

// The end of what an event may span: the limit counts from its first byte.
size_t event_stop(const cot_stream &s)
{
	return std::min(s.end, s.start + s.max_event);
}

void hand_on(cot_stream &s, cot_stream_event &event, cot_stream_kind kind, size_t length)
{
	event.kind = kind;
	event.bytes = s.buffer + s.start;
	event.length = length;
	const size_t after = s.start + length;
	// The buffer always has a byte past its data for this NUL.
	s.sentinel_set = 1;
	s.sentinel_at = after;
	s.sentinel_byte = s.buffer[after];
	s.buffer[after] = '\0';
	s.start = after;
	s.scan = after;
	s.state = kBetween;
}

void put_back_sentinel(cot_stream &s)
{
	if (s.sentinel_set) {
		s.buffer[s.sentinel_at] = s.sentinel_byte;
		s.sentinel_set = 0;
	}
}

void forget_root(cot_stream &s)
{
	s.declaration = 0;
	s.root_name_length = 0;
	s.open_roots = 0;
	s.quote = 0;
}

// ---- XML ----

// A '<' between events, at s.scan (and at s.start unless a declaration
// waits there): a declaration or an event's root element, or the end.
Step open_between(cot_stream &s)
{
	const size_t at = s.scan;
	const size_t stop = event_stop(s);
	if (at + 1 >= stop)
		return Step::kWait;
	const unsigned char next = byte_at(s, at + 1);
	if (is_name_start(next)) {
		s.framing = COT_STREAM_FRAMING_XML;
		s.state = kTag;
		s.tag = kStartTag;
		s.tag_begin = at - s.start;
		s.quote = 0;
		s.scan = at + 2;
		return Step::kAgain;
	}
	if (next == '?') {
		const size_t name = sizeof(kDeclarationOpen) - 1;
		const int found = match(s, at, stop, kDeclarationOpen, name);
		if (found < 0 || (found > 0 && at + name >= stop))
			return Step::kWait;
		if (found > 0 && is_blank(byte_at(s, at + name))) {
			// A second declaration stands for the first.
			s.framing = COT_STREAM_FRAMING_XML;
			s.start = at;
			s.declaration = 1;
			s.state = kDeclaration;
			s.scan = at + name + 1;
			return Step::kAgain;
		}
	}
	return not_an_event(s, at + 1, "'<' then byte", "an event");
}

Step between_xml(cot_stream &s)
{
	while (s.scan < s.end) {
		const unsigned char c = byte_at(s, s.scan);
		if (c == '<') {
			if (!s.declaration)
				s.start = s.scan;
			return open_between(s);
		}
		if (c == '\0' && s.declaration) {
			s.declaration = 0;
		} else if (!is_blank(c) && c != '\0') {
			if (s.framing == COT_STREAM_UNDECIDED && c == COT_TAK_MAGIC) {
				s.framing = COT_STREAM_FRAMING_TAK;
				return Step::kAgain;
			}
			return not_an_event(s, s.scan, "byte", "an event");
		}
		++s.scan;
		if (!s.declaration)
			s.start = s.scan;
		else if (s.scan - s.start > s.max_event)
			return Step::kWait;
	}
	return Step::kWait;
}

// Looks for `terminator` from s.scan; past it, the scan goes on in `next`.
// Cut by the end, the scan stands where a cut terminator could begin.
Step until(cot_stream &s, const char *terminator, size_t length, State next)
{
	const size_t stop = event_stop(s);
	const void *found = s.scan < stop ? memmem(s.buffer + s.scan, stop - s.scan, terminator, length) : nullptr;
	if (!found) {
		if (stop - s.scan >= length)
			s.scan = stop - (length - 1);
		return Step::kWait;
	}
	s.scan = static_cast<size_t>(static_cast<const char *>(found) - s.buffer) + length;
	s.state = next;
	return Step::kAgain;
}

Step content(cot_stream &s)
{
	const size_t stop = event_stop(s);
	const void *lt = s.scan < stop ? memchr(s.buffer + s.scan, '<', stop - s.scan) : nullptr;
	if (!lt) {
		s.scan = stop;
		return Step::kWait;
	}
	const size_t at = static_cast<size_t>(static_cast<const char *>(lt) - s.buffer);
	if (at + 1 >= stop) {
		s.scan = at;
		return Step::kWait;
	}
	const unsigned char next = byte_at(s, at + 1);
	s.tag_begin = at - s.start;
	s.quote = 0;
	if (next == '/') {
		s.state = kTag;
		s.tag = kEndTag;
		s.scan = at + 2;
	} else if (next == '?') {
		s.state = kInstruction;
		s.scan = at + 2;
	} else if (next == '!') {
		const int comment = match(s, at, stop, kCommentOpen, sizeof(kCommentOpen) - 1);
		const int cdata = match(s, at, stop, kCdataOpen, sizeof(kCdataOpen) - 1);
		if (comment < 0 || cdata < 0) {
			s.scan = at;
			return Step::kWait;
		}
		if (comment > 0) {
			s.state = kComment;
			s.scan = at + sizeof(kCommentOpen) - 1;
		} else if (cdata > 0) {
			s.state = kCdata;
			s.scan = at + sizeof(kCdataOpen) - 1;
		} else {
			s.state = kTag;
			s.tag = kMarkup;
			s.scan = at + 2;
		}
	} else if (is_name_start(next)) {
		s.state = kTag;
		s.tag = kStartTag;
		s.scan = at + 2;
	} else {
		// A lone '<' is the parser's to refuse; the cut goes on past it.
		s.scan = at + 1;
	}
	return Step::kAgain;
}

size_t name_length(const cot_stream &s, size_t name, size_t stop)
{
	size_t at = name;
	while (at < stop && !ends_name(byte_at(s, at)))
		++at;
	return at - name;
}

bool is_root_name(const cot_stream &s, size_t name, size_t length)
{
	return length == s.root_name_length && memcmp(s.buffer + name, s.buffer + s.start + s.root_name, length) == 0;
}

// The tag from s.tag_begin to the '>' at `close`: counts the elements with
// the root's name; the event ends when the last of them closes.
Step close_tag(cot_stream &s, size_t close, cot_stream_event &event)
{
	s.scan = close + 1;
	s.state = kContent;
	const size_t begin = s.start + s.tag_begin;
	if (s.tag == kMarkup)
		return Step::kAgain;
	const size_t name = begin + (s.tag == kEndTag ? 2 : 1);
	const size_t length = name_length(s, name, close);
	if (s.tag == kEndTag) {
		if (is_root_name(s, name, length))
			--s.open_roots;
	} else {
		const bool empty = byte_at(s, close - 1) == '/';
		if (s.root_name_length == 0) {
			s.root_name = name - s.start;
			s.root_name_length = length;
			s.open_roots = empty ? 0 : 1;
		} else if (!empty && is_root_name(s, name, length)) {
			++s.open_roots;
		}
	}
	if (s.open_roots > 0)
		return Step::kAgain;
	hand_on(s, event, COT_STREAM_XML, s.scan - s.start);
	forget_root(s);
	return Step::kEvent;
}

// A tag to its '>', stepping over quoted values (which may hold '>').
Step tag(cot_stream &s, cot_stream_event &event)
{
	const size_t stop = event_stop(s);
	while (s.scan < stop) {
		if (s.quote) {
			const void *q = memchr(s.buffer + s.scan, s.quote, stop - s.scan);
			if (!q) {
				s.scan = stop;
				return Step::kWait;
			}
			s.scan = static_cast<size_t>(static_cast<const char *>(q) - s.buffer) + 1;
			s.quote = 0;
			continue;
		}
		const unsigned char c = byte_at(s, s.scan);
		if (c == '>')
			return close_tag(s, s.scan, event);
		if (c == '"' || c == '\'')
			s.quote = c;
		++s.scan;
	}
	return Step::kWait;
}

// ---- TAK v1 ----

Step between_frames(cot_stream &s)
{
	while (s.scan < s.end) {
		const unsigned char c = byte_at(s, s.scan);
		if (c == COT_TAK_MAGIC) {
			s.frame_offset = offset_of(s, s.scan);
			s.state = kFrameLength;
			s.frame_length = 0;
			s.length_bytes = 0;
			s.start = ++s.scan;
			return Step::kAgain;
		}
		if (!is_blank(c) && c != '\0')
			return not_an_event(s, s.scan, "byte", "a v1 frame (0xbf)");
		s.start = ++s.scan;
	}
	return Step::kWait;
}

Step bad_frame(cot_stream &s, cot_stream_status status, const char *why)
{
	snprintf(s.reason, sizeof(s.reason), "the v1 frame at stream offset %llu has %s",
		static_cast<unsigned long long>(s.frame_offset), why);
	return fail(s, status);
}

Step frame_length(cot_stream &s)
{
	while (s.scan < s.end) {
		const unsigned char c = byte_at(s, s.scan);
		const uint32_t n = s.length_bytes++;
		if (n == kMaxLengthBytes - 1 && c > 1)
			return bad_frame(s, COT_STREAM_BAD_LENGTH,
				(c & 0x80u) ? "a length varint longer than 10 bytes" : "a length over 64 bits");
		s.frame_length |= static_cast<uint64_t>(c & 0x7fu) << (7 * n);
		s.start = ++s.scan;
		if (c & 0x80u)
			continue;
		if (s.frame_length == 0)
			return bad_frame(s, COT_STREAM_ZERO_LENGTH, "a length of 0");
		if (s.frame_length > s.max_event) {
			char why[80];
			snprintf(why, sizeof(why), "%llu bytes, over the limit of %zu",
				static_cast<unsigned long long>(s.frame_length), s.max_event);
			return bad_frame(s, COT_STREAM_TOO_LONG, why);
		}
		s.state = kFrameBody;
		return Step::kAgain;
	}
	return Step::kWait;
}

Step frame_body(cot_stream &s, cot_stream_event &event)
{
	const auto length = static_cast<size_t>(s.frame_length);
	if (s.end - s.start < length) {
		s.scan = s.end;
		return Step::kWait;
	}
	hand_on(s, event, COT_STREAM_TAK, length);
	return Step::kEvent;
}

Step step(cot_stream &s, cot_stream_event &event)
{
	switch (s.state) {
	case kBetween:
		return s.framing == COT_STREAM_FRAMING_TAK ? between_frames(s) : between_xml(s);
	case kDeclaration:
		return until(s, "?>", 2, kBetween);
	case kContent:
		return content(s);
	case kTag:
		return tag(s, event);
	case kComment:
		return until(s, "-->", 3, kContent);
	case kCdata:
		return until(s, "]]>", 3, kContent);
	case kInstruction:
		return until(s, "?>", 2, kContent);
	case kFrameLength:
		return frame_length(s);
	case kFrameBody:
		return frame_body(s, event);
	default:
		return fail(s, COT_STREAM_NOT_AN_EVENT);
	}
}

// Nothing complete is held: what is held must fit the limit, and a buffer
// left empty starts over from its first byte (a large one goes back).
cot_stream_status wait(cot_stream &s)
{
	if (s.end - s.start > s.max_event) {
		snprintf(s.reason, sizeof(s.reason), "the event at stream offset %llu is longer than the limit of %zu bytes",
			static_cast<unsigned long long>(offset_of(s, s.start)), s.max_event);
		s.status = COT_STREAM_TOO_LONG;
		return COT_STREAM_TOO_LONG;
	}
	if (s.start == s.end) {
		s.base += s.end;
		s.start = s.scan = s.end = 0;
		if (s.capacity > kKeptCapacity) {
			__zelq_free(s.buffer, __FILE__, __LINE__, kFnStream);
			s.buffer = nullptr;
			s.capacity = 0;
		}
	}
	return COT_STREAM_NONE;
}

// Moves what is held to the front of the buffer.
void compact(cot_stream &s)
{
	if (s.start == 0)
		return;
	memmove(s.buffer, s.buffer + s.start, s.end - s.start);
	s.base += s.start;
	s.scan -= s.start;
	s.end -= s.start;
	s.start = 0;
}

bool resize(cot_stream &s, size_t capacity)
{
	void *grown = __zelq_realloc(s.buffer, capacity, __FILE__, __LINE__, kFnStream);
	if (!grown)
		return false;
	s.buffer = static_cast<char *>(grown);
	s.capacity = capacity;
	return true;
}

// Room for `more` bytes and the NUL after them.
bool make_room(cot_stream &s, size_t more)
{
	if (more >= SIZE_MAX - s.end)
		return false;
	const size_t needed = s.end + more + 1;
	if (needed > s.capacity) {
		const size_t doubled = s.capacity > SIZE_MAX / 2 ? needed : s.capacity * 2;
		return resize(s, std::max({needed, doubled, kFirstCapacity}));
	}
	if (s.capacity > kKeptCapacity && needed <= s.capacity / 4)
		resize(s, std::max(needed, kKeptCapacity));  // a failed shrink keeps the block
	return true;
}

}  // namespace

int cot_stream_init(struct cot_stream *stream, size_t max_event)
{
	memset(stream, 0, sizeof(*stream));
	if (max_event == 0 || max_event > COT_STREAM_MAX_EVENT_LIMIT) {
		COT_LOG(ZELQ_LOG_ERROR, "cot_stream_init", "A stream event limit of %zu bytes is outside 1 to %u\n",
			max_event, COT_STREAM_MAX_EVENT_LIMIT);
		return -1;
	}
	stream->max_event = max_event;
	return 0;
}

enum cot_stream_status cot_stream_feed(struct cot_stream *stream, const void *bytes, size_t length)
{
	cot_stream &s = *stream;
	put_back_sentinel(s);
	if (s.status)
		return static_cast<cot_stream_status>(s.status);
	if (length == 0)
		return COT_STREAM_NONE;
	compact(s);
	if (!make_room(s, length)) {
		snprintf(s.reason, sizeof(s.reason), "no memory to hold %zu more bytes beside %zu", length, s.end);
		s.status = COT_STREAM_NO_MEMORY;
		return COT_STREAM_NO_MEMORY;
	}
	memcpy(s.buffer + s.end, bytes, length);
	s.end += length;
	return COT_STREAM_NONE;
}

enum cot_stream_status cot_stream_next(struct cot_stream *stream, struct cot_stream_event *event)
{
	cot_stream &s = *stream;
	put_back_sentinel(s);
	*event = cot_stream_event{};
	if (s.status)
		return static_cast<cot_stream_status>(s.status);
	if (!s.buffer)
		return COT_STREAM_NONE;
	for (;;) {
		switch (step(s, *event)) {
		case Step::kAgain:
			continue;
		case Step::kEvent:
			return COT_STREAM_EVENT;
		case Step::kFailed:
			return static_cast<cot_stream_status>(s.status);
		case Step::kWait:
			return wait(s);
		}
	}
}

void cot_stream_use_tak(struct cot_stream *stream)
{
	cot_stream &s = *stream;
	put_back_sentinel(s);
	if (s.status || s.framing == COT_STREAM_FRAMING_TAK)
		return;
	s.framing = COT_STREAM_FRAMING_TAK;
	s.state = kBetween;
	s.scan = s.start;
	forget_root(s);
}

enum cot_stream_status cot_stream_finish(struct cot_stream *stream)
{
	cot_stream &s = *stream;
	put_back_sentinel(s);
	if (s.status)
		return static_cast<cot_stream_status>(s.status);
	const size_t held = s.end - s.start;
	if (s.state == kFrameLength) {
		snprintf(s.reason, sizeof(s.reason), "the stream ended inside a v1 frame's length");
	} else if (s.state == kFrameBody) {
		snprintf(s.reason, sizeof(s.reason), "the stream ended inside a v1 frame (%zu of %llu bytes)", held,
			static_cast<unsigned long long>(s.frame_length));
	} else if (held > 0) {
		snprintf(s.reason, sizeof(s.reason), "the stream ended inside an event (%zu bytes held)", held);
	} else {
		return COT_STREAM_NONE;
	}
	s.status = COT_STREAM_TRUNCATED;
	return COT_STREAM_TRUNCATED;
}

size_t cot_stream_held(const struct cot_stream *stream)
{
	return stream->end - stream->start;
}

size_t cot_stream_allocated(const struct cot_stream *stream)
{
	return stream->capacity;
}

enum cot_stream_framing cot_stream_framing_of(const struct cot_stream *stream)
{
	return static_cast<cot_stream_framing>(stream->framing);
}

const char *cot_stream_reason(const struct cot_stream *stream)
{
	return stream->reason;
}

void cot_stream_reset(struct cot_stream *stream)
{
	const size_t max_event = stream->max_event;
	cot_stream_destroy(stream);
	stream->max_event = max_event;
}

void cot_stream_destroy(struct cot_stream *stream)
{
	__zelq_free(stream->buffer, __FILE__, __LINE__, "cot_stream_destroy");
	memset(stream, 0, sizeof(*stream));
}
