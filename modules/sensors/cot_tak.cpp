// TAK Protocol version 1 mesh datagrams: the header, the protobuf message
// behind it (decoded by protobuf-c from tak.proto), and the log lines of
// what cannot be a report.
#include "cot_tak.h"

#include <cstring>
#include <string>
#include <string_view>

#include "cot_common.h"
#include "tak.pb-c.h"
#include "zelq/memory.h"
#include "zelq/text.h"

using namespace cot;

namespace {

constexpr const char *kFnDecode = "cot_tak_decode";

constexpr uint64_t kSupportedVersion = 1;
// A varint of 64 bits takes at most ten bytes.
constexpr size_t kMaxVarintBytes = 10;

// A decoded message is carved out of its report's own space, so a usual
// message costs no allocation; what does not fit comes from the host.
void *tak_alloc(void *data, size_t size)
{
	auto *report = static_cast<cot_tak_report *>(data);
	constexpr size_t kAlign = alignof(max_align_t);
	const size_t rounded = (size + kAlign - 1) & ~(kAlign - 1);
	if (rounded >= size && rounded <= sizeof(report->arena.bytes) - report->arena_used) {
		void *p = report->arena.bytes + report->arena_used;
		report->arena_used += rounded;
		return p;
	}
	return __zelq_calloc(1, size, __FILE__, __LINE__, kFnDecode);
}

void tak_free(void *data, void *pointer)
{
	const auto *report = static_cast<const cot_tak_report *>(data);
	const auto *p = static_cast<const unsigned char *>(pointer);
	if (p >= report->arena.bytes && p < report->arena.bytes + sizeof(report->arena.bytes))
		return;
	__zelq_free(pointer, __FILE__, __LINE__, kFnDecode);
}

ProtobufCAllocator allocator_of(cot_tak_report *report)
{
	return ProtobufCAllocator{tak_alloc, tak_free, report};
}

// Empties a report without touching its space.
void reset(cot_tak_report *report)
{
	report->version = 0;
	report->uid = "";
	report->type = "";
	report->lat = 0.0;
	report->lon = 0.0;
	report->start_ms = 0;
	report->stale_ms = 0;
	report->xml_detail = "";
	report->message = nullptr;
	report->arena_used = 0;
}

// The varint at bytes[at] into `value`, `at` moved past it; false when the
// bytes end inside it or it is longer than ten bytes or 64 bits.
bool read_varint(const unsigned char *bytes, size_t length, size_t &at, uint64_t &value)
{
	value = 0;
	for (size_t n = 0; n < kMaxVarintBytes && at < length; ++n) {
		const unsigned char byte = bytes[at++];
		// The tenth byte holds the 64th bit alone.
		if (n == kMaxVarintBytes - 1 && byte > 1)
			return false;
		value |= static_cast<uint64_t>(byte & 0x7fu) << (7 * n);
		if (!(byte & 0x80u))
			return true;
	}
	return false;
}

// The header's version and where the message begins; false when the bytes
// are neither form of a datagram: the mesh form (0xbf, the version as a
// varint, 0xbf) or a v1 stream frame alone (0xbf, a varint length equal to
// the bytes after it, not 0), as some clients send to a unicast address.
// No TakMessage starts with 0xbf (wire type 7 does not exist), so the byte
// after the varint tells the two apart.
bool read_header(const unsigned char *bytes, size_t length, uint64_t &version, size_t &body)
{
	if (length < 2 || bytes[0] != COT_TAK_MAGIC)
		return false;
	size_t at = 1;
	uint64_t value = 0;
	if (!read_varint(bytes, length, at, value) || at >= length)
		return false;
	if (bytes[at] == COT_TAK_MAGIC) {
		version = value;
		body = at + 1;
		return true;
	}
	if (value == 0 || value != length - at)
		return false;
	version = kSupportedVersion;
	body = at;
	return true;
}

// Where the uid and type protobuf-c decoded lie in the message's bytes:
// the last of each, as a field given again replaces the one before and
// cotEvents given more than once merge.
struct event_texts {
	std::string_view uid;
	std::string_view type;
};

// Walks the fields of a TakMessage (depth 0) or of a cotEvent (depth 1),
// noting the texts of `found`; false for bytes protobuf-c refuses too.
bool walk_fields(const unsigned char *bytes, size_t length, int depth, event_texts &found)
{
	constexpr uint64_t kCotEventField = 2, kTypeField = 1, kUidField = 5;
	size_t at = 0;
	while (at < length) {
		uint64_t key = 0, value = 0;
		if (!read_varint(bytes, length, at, key))
			return false;
		switch (key & 7u) {
		case 0:
			if (!read_varint(bytes, length, at, value))
				return false;
			break;
		case 1:
		case 5: {
			const size_t size = (key & 7u) == 1 ? 8 : 4;
			if (length - at < size)
				return false;
			at += size;
			break;
		}
		case 2: {
			if (!read_varint(bytes, length, at, value) || value > length - at)
				return false;
			const auto *inner = bytes + at;
			const auto size = static_cast<size_t>(value);
			at += size;
			const std::string_view text(reinterpret_cast<const char *>(inner), size);
			if (depth == 0 && key >> 3 == kCotEventField && !walk_fields(inner, size, 1, found))
				return false;
			if (depth == 1 && key >> 3 == kUidField)
				found.uid = text;
			if (depth == 1 && key >> 3 == kTypeField)
				found.type = text;
			break;
		}
		default:
			return false;
		}
	}
	return true;
}

// Whether the uid or type holds a NUL: protobuf-c's text would end there,
// so uids that differ only after it would share one track.
bool texts_hold_nul(const unsigned char *message, size_t length)
{
	event_texts found;
	if (!walk_fields(message, length, 0, found))
		return true;
	return found.uid.find('\0') != std::string_view::npos || found.type.find('\0') != std::string_view::npos;
}

// Whether `text` is UTF-8, as every protobuf string must be: protobuf-c
// does not check, and a uid goes on into JSON text.
bool is_utf8(const char *text)
{
	const size_t length = strlen(text);
	for (size_t at = 0; at < length;) {
		if (static_cast<unsigned char>(text[at]) < 0x80) {
			++at;
			continue;
		}
		const size_t sequence = zelq_utf8_sequence_length(text, length, at);
		if (sequence == 0)
			return false;
		at += sequence;
	}
	return true;
}

// The TakMessage of `length` bytes at `data` into `report`, already reset.
enum cot_tak_status decode_message(const unsigned char *data, size_t length, cot_tak_report *report)
{
	ProtobufCAllocator allocator = allocator_of(report);
	report->message = zelq__tak__tak_message__unpack(&allocator, length, data);
	if (!report->message)
		return COT_TAK_UNDECODABLE;
	const Zelq__Tak__CotEvent *event = report->message->cotevent;
	if (!event)
		return report->message->takcontrol ? COT_TAK_CONTROL_ONLY : COT_TAK_NO_EVENT;
	if (!is_utf8(event->uid) || !is_utf8(event->type) || texts_hold_nul(data, length))
		return COT_TAK_UNDECODABLE;
	report->uid = event->uid;
	report->type = event->type;
	report->lat = event->lat;
	report->lon = event->lon;
	report->start_ms = event->starttime;
	report->stale_ms = event->staletime;
	if (event->detail && event->detail->xmldetail)
		report->xml_detail = event->detail->xmldetail;
	if (!report->uid[0] || !report->type[0])
		return COT_TAK_NO_UID_TYPE;
	return COT_TAK_REPORT;
}

}  // namespace

int cot_tak_is_tak(const char *bytes, size_t length)
{
	return length > 0 && static_cast<unsigned char>(bytes[0]) == COT_TAK_MAGIC;
}

enum cot_tak_status cot_tak_decode(const char *bytes, size_t length, struct cot_tak_report *report)
{
	reset(report);
	const auto *data = reinterpret_cast<const unsigned char *>(bytes);
	size_t body = 0;
	if (!read_header(data, length, report->version, body))
		return COT_TAK_BAD_HEADER;
	if (report->version != kSupportedVersion)
		return COT_TAK_BAD_VERSION;
	return decode_message(data + body, length - body, report);
}

enum cot_tak_status cot_tak_decode_message(const char *bytes, size_t length, struct cot_tak_report *report)
{
	reset(report);
	report->version = kSupportedVersion;
	return decode_message(reinterpret_cast<const unsigned char *>(bytes), length, report);
}

void cot_tak_report_release(struct cot_tak_report *report)
{
	if (report->message) {
		ProtobufCAllocator allocator = allocator_of(report);
		zelq__tak__tak_message__free_unpacked(report->message, &allocator);
	}
	reset(report);
}

std::string cot::quoted_datagram(const char *bytes, size_t length, zelq_escape_mode mode)
{
	size_t shown = length;
	if (length > kQuotedBytes)
		shown = mode == ZELQ_ESCAPE_BYTES ? kQuotedBytes : zelq_utf8_complete_length(bytes, kQuotedBytes);
	std::string text(zelq_text_escape(bytes, shown, mode, nullptr, 0), '\0');
	zelq_text_escape(bytes, shown, mode, text.data(), text.size() + 1);
	if (shown < length)
		text += "... (" + std::to_string(length) + " bytes)";
	return text;
}

void cot_tak_log_refused(enum cot_tak_status status, const struct cot_tak_report *report, const char *bytes,
	size_t length)
{
	// A control message is usual traffic: its text costs nothing unless shown.
	if (status == COT_TAK_REPORT || (status == COT_TAK_CONTROL_ONLY && !COT_DEBUG_ENABLED()))
		return;
	// Every byte readable back from the line: binary protobuf never reaches
	// the log raw and a NUL inside it cuts nothing short.
	const std::string shown = cot::quoted_datagram(bytes, length, ZELQ_ESCAPE_BYTES);
	switch (status) {
	case COT_TAK_BAD_HEADER:
		COT_LOG(ZELQ_LOG_ERROR, kFnLoop, "No TAK protocol header (0xbf, version, 0xbf) in the message: '%s'\n",
			shown.c_str());
		break;
	case COT_TAK_BAD_VERSION:
		COT_LOG(ZELQ_LOG_ERROR, kFnLoop, "TAK protocol version %llu is not supported (only 1): '%s'\n",
			static_cast<unsigned long long>(report->version), shown.c_str());
		break;
	case COT_TAK_UNDECODABLE:
		COT_LOG(ZELQ_LOG_ERROR, kFnLoop, "Cannot decode the TAK protocol v1 message: '%s'\n", shown.c_str());
		break;
	case COT_TAK_CONTROL_ONLY:
		COT_DEBUG(kFnLoop, "TAK protocol control message, no event: '%s'\n", shown.c_str());
		break;
	case COT_TAK_NO_EVENT:
		COT_LOG(ZELQ_LOG_ERROR, kFnLoop, "No <event> in the message: '%s'\n", shown.c_str());
		break;
	case COT_TAK_NO_UID_TYPE:
		COT_LOG(ZELQ_LOG_ERROR, kFnLoop, "No uid|type attributes in the <event>: '%s'\n", shown.c_str());
		break;
	case COT_TAK_REPORT:
		break;
	}
}
