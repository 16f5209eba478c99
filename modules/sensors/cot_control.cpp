// Control events: their kinds by type, their TakControl details, and the
// events the sensor builds itself, as XML text or as v1 stream frames.
#include "cot_control.h"

#include <cstdio>
#include <ctime>

#include "tak.pb-c.h"
#include "zelq/xml.h"

namespace cot::control {

namespace {

struct TypeKind {
	std::string_view type;
	Kind kind;
};

// Compared as whole strings, so the order of rows does not matter: "t-x-c-t" cannot swallow
// "t-x-c-t-r".
constexpr TypeKind kTypes[] = {
	{"t-x-takp-v", Kind::kOffer},
	{"t-x-takp-q", Kind::kRequest},
	{"t-x-takp-r", Kind::kResponse},
	{"t-x-c-t", Kind::kPing},
	{"t-x-c-t-r", Kind::kPong},
};

constexpr std::string_view kTakpPrefix = "t-x-takp-";

// The detail element that says yes for each kind that has one, under any
// root: a TakControl child of <detail>, matched by local names.
const char *yes_path(Kind kind)
{
	// The attribute tests compare text, not numbers: version="1" matches, version="1.0" does not.
	switch (kind) {
	case Kind::kOffer:
		return "//*[local-name()='detail']/*[local-name()='TakControl']"
		       "/*[local-name()='TakProtocolSupport'][@version='1']";
	case Kind::kRequest:
		return "//*[local-name()='detail']/*[local-name()='TakControl']"
		       "/*[local-name()='TakRequest'][@version='1']";
	case Kind::kResponse:
		return "//*[local-name()='detail']/*[local-name()='TakControl']"
		       "/*[local-name()='TakResponse'][@status='true']";
	// Null means the kind has no yes or no to look up, and both detail readers test for it before
	// they query.
	default:
		return nullptr;
	}
}

// Leaves `how` and the position at Outgoing's defaults. `detail` is markup that both writers
// insert as it stands, so a caller must pass well-formed XML with its values already escaped.
Outgoing control_event(std::string_view type, std::string_view uid, int64_t now_ms, std::string detail)
{
	Outgoing event;
	event.type = type;
	event.uid = uid;
	event.time_ms = now_ms;
	event.stale_ms = now_ms + kControlStaleMs;
	event.detail = std::move(detail);
	return event;
}

// The uid of the protocol events: they speak for the connection, not for a
// track.
constexpr std::string_view kProtocolUid = "zelq-protocol";

// Works byte by byte: every character replaced is ASCII, so multi-byte UTF-8 sequences pass
// through whole.
void append_escaped(std::string &out, std::string_view text)
{
	for (const char c : text) {
		switch (c) {
		case '&': out += "&amp;"; break;
		case '<': out += "&lt;"; break;
		case '>': out += "&gt;"; break;
		case '"': out += "&quot;"; break;
		case '\'': out += "&apos;"; break;
		// Kept through attribute-value normalisation as what they are.
		case '\t': out += "&#9;"; break;
		case '\n': out += "&#10;"; break;
		case '\r': out += "&#13;"; break;
		default: out += c;
		}
	}
}

void append_attribute(std::string &out, const char *name, std::string_view value)
{
	out += ' ';
	out += name;
	out += "=\"";
	append_escaped(out, value);
	out += '"';
}

// Fixed notation with seven decimals, so 48.5 becomes "48.5000000" and a small value never turns
// into an exponent. A coordinate down to -180 takes 12 characters, well inside the buffer.
std::string number(double value)
{
	char text[40];
	std::snprintf(text, sizeof(text), "%.7f", value);
	return text;
}

// Times before 1970 become 0, because a plain cast would wrap: -1 would turn into
// 18446744073709551615.
uint64_t unsigned_ms(int64_t ms)
{
	return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// Unknown error of a text no one will see: accuracy "unknown" in CoT.
constexpr double kUnknownError = 9999999.0;

}  // namespace

Kind kind_of_type(std::string_view type)
{
	for (const TypeKind &known : kTypes)
		if (type == known.type)
			return known.kind;
	// Reached only after the table had no match. The type must be longer than the prefix:
	// "t-x-takp-z" is kOtherTakp, the bare "t-x-takp-" is kNone.
	if (type.size() > kTakpPrefix.size() && type.substr(0, kTakpPrefix.size()) == kTakpPrefix)
		return Kind::kOtherTakp;
	return Kind::kNone;
}

Event read_detail(zelq_xml_doc *doc, Kind kind)
{
	Event event;
	event.kind = kind;
	// A null document, or a kind without a path, keeps `yes` false while the kind is still
	// reported.
	if (const char *path = yes_path(kind); path && doc) {
		zelq_xml_xpath_results *found = zelq_xml_query(doc, path);
		// The path already holds the whole condition, so one matching node anywhere is the yes.
		event.yes = found && zelq_xml_xpath_get_first_result(found);
		zelq_xml_xpath_results_free(found);
	}
	return event;
}

Event read_tak_detail(Kind kind, std::string_view xml_detail)
{
	// Pings, pongs and reports are answered without parsing, since no detail could change the
	// result.
	if (!yes_path(kind))
		return Event{kind, false};
	// The text may hold several sibling elements or none, and XML needs a single root. The wrapper
	// supplies it and is also the <detail> step the paths look for.
	const std::string wrapped = "<detail>" + std::string(xml_detail) + "</detail>";
	zelq_xml_doc *doc = zelq_xml_read_memory(wrapped.data(), wrapped.size());
	Event event = read_detail(doc, kind);
	zelq_xml_close(doc);
	return event;
}

Event read_xml(std::string_view xml)
{
	zelq_xml_doc *doc = zelq_xml_read_memory(xml.data(), xml.size());
	// An absolute path: only the root element counts, so an <event> nested in something else gives
	// kNone.
	zelq_xml_xpath_results *found = doc ? zelq_xml_query(doc, "/*[local-name()='event']") : nullptr;
	zelq_xml_node *event = found ? zelq_xml_xpath_get_first_result(found) : nullptr;
	const char *type = event ? zelq_xml_get_attribute(event, "type") : nullptr;
	const Kind kind = type ? kind_of_type(type) : Kind::kNone;
	// The kind is a plain value by now, so the type's copy can go. The result set has to be freed
	// before the document, which stays open for read_detail.
	zelq_xml_free_attr(type);
	zelq_xml_xpath_results_free(found);
	const Event read = read_detail(doc, kind);
	zelq_xml_close(doc);
	return read;
}

Outgoing offer(int64_t now_ms)
{
	return control_event("t-x-takp-v", kProtocolUid, now_ms,
		"<TakControl><TakProtocolSupport version=\"1\"/></TakControl>");
}

Outgoing request(int64_t now_ms)
{
	return control_event("t-x-takp-q", kProtocolUid, now_ms, "<TakControl><TakRequest version=\"1\"/></TakControl>");
}

Outgoing response(bool accepted, int64_t now_ms)
{
	return control_event("t-x-takp-r", kProtocolUid, now_ms,
		std::string("<TakControl><TakResponse status=\"") + (accepted ? "true" : "false") + "\"/></TakControl>");
}

Outgoing ping(std::string_view uid, int64_t now_ms)
{
	return control_event("t-x-c-t", uid, now_ms, "");
}

Outgoing pong(std::string_view uid, int64_t now_ms)
{
	return control_event("t-x-c-t-r", uid, now_ms, "");
}

Outgoing announcement(const Identity &identity, int64_t now_ms)
{
	Outgoing event;
	event.type = "a-f-G-E-S";
	event.uid = identity.callsign;
	event.how = "h-e";  // a configured position, not a fix
	event.lat = identity.lat;
	event.lon = identity.lon;
	event.time_ms = now_ms;
	event.stale_ms = now_ms + kAnnouncementStaleMs;
	event.detail = "<contact";
	// The detail is not escaped again when it is written out, so the callsign is escaped here,
	// while `uid` stays raw because to_xml escapes it later.
	append_attribute(event.detail, "callsign", identity.callsign);
	event.detail += "/>";
	return event;
}

std::string iso_time(int64_t ms)
{
	// Rounds down rather than toward zero so that the milliseconds stay within 0 to 999. For -1
	// this gives second -1 and 999 ms, which is 1969-12-31T23:59:59.999Z.
	const int64_t seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
	const auto millis = static_cast<int>(ms - seconds * 1000);
	const auto whole = static_cast<time_t>(seconds);
	struct tm utc {};
	gmtime_r(&whole, &utc);
	char text[64];
	std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
		utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
	return text;
}

std::string to_xml(const Outgoing &event)
{
	const std::string time = iso_time(event.time_ms);
	std::string out = "<event version=\"2.0\"";
	append_attribute(out, "uid", event.uid);
	append_attribute(out, "type", event.type);
	append_attribute(out, "how", event.how);
	append_attribute(out, "time", time);
	append_attribute(out, "start", time);
	append_attribute(out, "stale", iso_time(event.stale_ms));
	out += "><point";
	append_attribute(out, "lat", number(event.lat));
	append_attribute(out, "lon", number(event.lon));
	out += " hae=\"0.0\" ce=\"9999999.0\" le=\"9999999.0\"/><detail>";
	// Inserted without escaping, as it is markup already.
	out += event.detail;
	out += "</detail></event>";
	return out;
}

std::string to_tak_frame(const Outgoing &event)
{
	// protobuf-c's fields are not const; the texts are only read by pack.
	std::string type = event.type, uid = event.uid, how = event.how, detail_text = event.detail;
	// The message structures live on the stack and point into the local strings and each other, so
	// all of them must stay in place until pack returns, and nothing needs freeing.
	Zelq__Tak__Detail detail = ZELQ__TAK__DETAIL__INIT;
	detail.xmldetail = detail_text.data();
	Zelq__Tak__CotEvent cot = ZELQ__TAK__COT_EVENT__INIT;
	cot.type = type.data();
	cot.uid = uid.data();
	cot.how = how.data();
	cot.sendtime = cot.starttime = unsigned_ms(event.time_ms);
	cot.staletime = unsigned_ms(event.stale_ms);
	cot.lat = event.lat;
	cot.lon = event.lon;
	cot.ce = cot.le = kUnknownError;
	cot.detail = &detail;
	Zelq__Tak__TakMessage message = ZELQ__TAK__TAK_MESSAGE__INIT;
	message.cotevent = &cot;

	// The size comes first because the header in front of the message encodes it, and the header's
	// own length varies with it.
	const size_t length = zelq__tak__tak_message__get_packed_size(&message);
	std::string frame;
	append_frame_header(frame, length);
	const size_t header = frame.size();
	frame.resize(header + length);
	// Packs straight into the space behind the header. On a length mismatch the half-built frame
	// is discarded, so a caller never gets a header without its message.
	if (zelq__tak__tak_message__pack(&message, reinterpret_cast<uint8_t *>(frame.data() + header)) != length)
		return {};
	return frame;
}

void append_frame_header(std::string &out, size_t length)
{
	out.push_back(static_cast<char>(0xbf));
	uint64_t value = length;
	// Seven bits per byte, lowest first, with the high bit set while more follow: 300 gives 0xac
	// 0x02. Testing at the end makes a length of 0 still write one byte.
	do {
		unsigned char byte = value & 0x7fu;
		value >>= 7;
		if (value)
			byte |= 0x80u;
		out.push_back(static_cast<char>(byte));
	} while (value);
}

}  // namespace cot::control
