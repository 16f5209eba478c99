// cot-send's events: made from the flags or read from a file, and framed as
// XML text, a TAK protocol v1 mesh datagram or a v1 stream frame.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>

#include "cot_control.h"
#include "cot_send.h"
#include "cot_stream.h"
#include "tak.pb-c.h"
#include "zelq_common/error_text.h"
#include "zelq_common/trim.h"

namespace cot_send {

// The largest payload of one IPv4 UDP datagram.
constexpr size_t kMaxDatagram = 65507;

Framing framing_of(const Options &o)
{
	if (o.transport == Transport::kUdp)
		return o.proto ? Framing::kMeshDatagram : Framing::kXml;
	return o.proto || o.stream_proto ? Framing::kStreamFrame : Framing::kXml;
}

size_t max_event_bytes(const Options &o)
{
	return o.transport == Transport::kUdp ? kMaxDatagram : COT_STREAM_MAX_EVENT_LIMIT;
}

namespace {

// Text escaped for an XML attribute value.
std::string xml_escaped(const std::string &text)
{
	std::string out;
	out.reserve(text.size());
	for (char c : text) {
		switch (c) {
		case '&':
			out += "&amp;";
			break;
		case '<':
			out += "&lt;";
			break;
		case '>':
			out += "&gt;";
			break;
		case '"':
			out += "&quot;";
			break;
		case '\'':
			out += "&apos;";
			break;
		default:
			out += c;
		}
	}
	return out;
}

bool parse_number(const std::string &text, double &out)
{
	char *end = nullptr;
	errno = 0;
	const double v = std::strtod(text.c_str(), &end);
	if (text.empty() || *end || errno || !std::isfinite(v))
		return false;
	out = v;
	return true;
}

// What a TAK protocol v1 message carries of one event.
struct TakFields {
	std::string uid, type, how, access, qos, opex;
	uint64_t time_ms = 0, start_ms = 0, stale_ms = 0;
	double lat = 0, lon = 0, hae = 0, ce = 9999999.0, le = 9999999.0;
	std::string detail;  // the children of <detail> as XML text
};

char *text_of(const std::string &text)
{
	return const_cast<char *>(text.c_str());
}

// The packed TakMessage of one event.
std::string tak_message(const TakFields &f)
{
	Zelq__Tak__Detail detail = ZELQ__TAK__DETAIL__INIT;
	Zelq__Tak__CotEvent event = ZELQ__TAK__COT_EVENT__INIT;
	event.type = text_of(f.type);
	event.access = text_of(f.access);
	event.qos = text_of(f.qos);
	event.opex = text_of(f.opex);
	event.uid = text_of(f.uid);
	event.sendtime = f.time_ms;
	event.starttime = f.start_ms;
	event.staletime = f.stale_ms;
	event.how = text_of(f.how);
	event.lat = f.lat;
	event.lon = f.lon;
	event.hae = f.hae;
	event.ce = f.ce;
	event.le = f.le;
	if (!f.detail.empty()) {
		detail.xmldetail = text_of(f.detail);
		event.detail = &detail;
	}
	Zelq__Tak__TakMessage message = ZELQ__TAK__TAK_MESSAGE__INIT;
	message.cotevent = &event;
	std::string out(zelq__tak__tak_message__get_packed_size(&message), '\0');
	zelq__tak__tak_message__pack(&message, reinterpret_cast<uint8_t *>(out.data()));
	return out;
}

// A message behind its framing: the mesh header, or 0xbf and its length.
std::string framed(Framing framing, const std::string &message)
{
	std::string out;
	out.reserve(message.size() + 12);
	if (framing == Framing::kMeshDatagram)
		out = "\xbf\x01\xbf";
	else
		cot::control::append_frame_header(out, message.size());
	out += message;
	return out;
}

// Milliseconds since 1970 of an xsd:dateTime in UTC such as
// 2024-05-01T12:00:00.000Z; false for anything else.
bool parse_iso_ms(const char *text, uint64_t &ms)
{
	struct tm tm {};
	int consumed = 0;
	if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
			&tm.tm_sec, &consumed) != 6)
		return false;
	const char *rest = text + consumed;
	long fraction = 0;
	if (*rest == '.') {
		long scale = 100;
		for (++rest; *rest >= '0' && *rest <= '9'; ++rest, scale /= 10)
			fraction += (*rest - '0') * scale;
	}
	if (std::strcmp(rest, "Z") != 0)
		return false;
	tm.tm_year -= 1900;
	tm.tm_mon -= 1;
	const time_t seconds = timegm(&tm);
	if (seconds < 0)
		return false;
	ms = static_cast<uint64_t>(seconds) * 1000 + static_cast<uint64_t>(fraction);
	return true;
}

struct XmlDocFree {
	void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};
struct XmlBufferFree {
	void operator()(xmlBuffer *buffer) const { xmlBufferFree(buffer); }
};
struct XmlNodeFree {
	void operator()(xmlNode *node) const { xmlFreeNode(node); }
};

std::string attribute(xmlNode *node, const char *name)
{
	xmlChar *value = xmlGetProp(node, reinterpret_cast<const xmlChar *>(name));
	std::string text = value ? reinterpret_cast<const char *>(value) : "";
	xmlFree(value);
	return text;
}

bool number_attribute(xmlNode *node, const char *name, double &out)
{
	const std::string text = attribute(node, name);
	return text.empty() || parse_number(text, out);
}

bool time_attribute(xmlNode *node, const char *name, uint64_t &out)
{
	const std::string text = attribute(node, name);
	return text.empty() || parse_iso_ms(text.c_str(), out);
}

// The children of `detail` as text that a namespace-aware reader takes on
// its own, outside this event: each child is copied out of the tree, which
// declares on the copy the namespaces it uses from <detail> or <event>
// (and no others), and written as UTF-8 rather than character references.
std::string detail_content(xmlNode *detail)
{
	std::unique_ptr<xmlBuffer, XmlBufferFree> buffer(xmlBufferCreate());
	std::unique_ptr<xmlDoc, XmlDocFree> scratch(xmlNewDoc(reinterpret_cast<const xmlChar *>("1.0")));
	if (!buffer || !scratch)
		return "";
	// Attribute values keep their characters only in a document that says
	// its encoding.
	scratch->encoding = xmlStrdup(reinterpret_cast<const xmlChar *>("UTF-8"));
	xmlSaveCtxt *save = xmlSaveToBuffer(buffer.get(), "UTF-8", XML_SAVE_NO_DECL);
	if (!save)
		return "";
	for (xmlNode *child = detail->children; child; child = child->next) {
		std::unique_ptr<xmlNode, XmlNodeFree> copy(xmlDocCopyNode(child, scratch.get(), 1));
		if (copy)
			xmlSaveTree(save, copy.get());
	}
	xmlSaveClose(save);
	return std::string(reinterpret_cast<const char *>(xmlBufferContent(buffer.get())),
		static_cast<size_t>(xmlBufferLength(buffer.get())));
}

// The fields of a CoT XML event; false, with the reason, when the text is
// no event cot-send can carry as protobuf.
bool tak_fields_from_xml(const std::string &xml, TakFields &f, std::string &why)
{
	std::unique_ptr<xmlDoc, XmlDocFree> doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
		XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
	xmlNode *event = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
	if (!event || std::strcmp(reinterpret_cast<const char *>(event->name), "event") != 0) {
		why = "not an XML <event>";
		return false;
	}
	f.uid = attribute(event, "uid");
	f.type = attribute(event, "type");
	f.how = attribute(event, "how");
	f.access = attribute(event, "access");
	f.qos = attribute(event, "qos");
	f.opex = attribute(event, "opex");
	if (!time_attribute(event, "time", f.time_ms) || !time_attribute(event, "start", f.start_ms) ||
		!time_attribute(event, "stale", f.stale_ms)) {
		why = "a time that is not yyyy-mm-ddThh:mm:ss[.sss]Z";
		return false;
	}
	for (xmlNode *child = event->children; child; child = child->next) {
		if (child->type != XML_ELEMENT_NODE)
			continue;
		const char *name = reinterpret_cast<const char *>(child->name);
		if (std::strcmp(name, "point") == 0) {
			if (!number_attribute(child, "lat", f.lat) || !number_attribute(child, "lon", f.lon) ||
				!number_attribute(child, "hae", f.hae) || !number_attribute(child, "ce", f.ce) ||
				!number_attribute(child, "le", f.le)) {
				why = "a point attribute that is not a number";
				return false;
			}
		} else if (std::strcmp(name, "detail") == 0) {
			f.detail = detail_content(child);
		}
	}
	return true;
}

bool read_events(const std::string &path, std::vector<std::string> &events)
{
	std::ifstream file;
	std::istream *in = &std::cin;
	if (path != "-") {
		file.open(path);
		if (!file) {
			std::fprintf(stderr, "cot-send: cannot read '%s': %s\n", path.c_str(), zelq::error_text(errno).c_str());
			return false;
		}
		in = &file;
	}
	std::string line, current;
	auto finish = [&] {
		if (!current.empty())
			events.push_back(current);
		current.clear();
	};
	while (std::getline(*in, line)) {
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		if (zelq::trim(line).empty()) {
			finish();
			continue;
		}
		if (!current.empty())
			current += '\n';
		current += line;
	}
	finish();
	if (events.empty()) {
		std::fprintf(stderr, "cot-send: no event in '%s'\n", path.c_str());
		return false;
	}
	return true;
}

}  // namespace

// Builds events from the flags; the times are made once per millisecond.
struct Events::Maker {
	explicit Maker(const Options &o) : o_(o), framing_(framing_of(o))
	{
		char point[160];
		std::snprintf(point, sizeof point,
			"><point lat=\"%.7f\" lon=\"%.7f\" hae=\"%.1f\" ce=\"9999999.0\" le=\"9999999.0\"/><detail/></event>",
			o.lat, o.lon, o.hae);
		tail_ = std::string("\" how=\"") + xml_escaped(o.how) + "\"" + point;
		tak_.type = o.type;
		tak_.how = o.how;
		tak_.lat = o.lat;
		tak_.lon = o.lon;
		tak_.hae = o.hae;
	}

	std::string make(long index)
	{
		refresh_times();
		if (framing_ == Framing::kXml)
			return "<event version=\"2.0\" uid=\"" + xml_escaped(uid_of(index)) + "\" type=\"" + xml_escaped(o_.type) +
				times_ + tail_;
		tak_.uid = uid_of(index);
		return framed(framing_, tak_message(tak_));
	}

private:
	std::string uid_of(long index) const
	{
		return o_.uids > 1 ? o_.uid + "-" + std::to_string(index % o_.uids) : o_.uid;
	}

	void refresh_times()
	{
		auto now = std::chrono::system_clock::now();
		auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
		if (ms == last_ms_)
			return;
		last_ms_ = ms;
		tak_.time_ms = tak_.start_ms = static_cast<uint64_t>(ms);
		tak_.stale_ms = static_cast<uint64_t>(ms) + static_cast<uint64_t>(o_.stale_s) * 1000;
		const std::string t = cot::control::iso_time(ms);
		times_ = "\" time=\"" + t + "\" start=\"" + t + "\" stale=\"" + cot::control::iso_time(ms + o_.stale_s * 1000);
	}

	const Options &o_;
	const Framing framing_;
	std::string tail_;
	std::string times_;
	TakFields tak_;
	long long last_ms_ = -1;
};

Events::Events(const Options &o) : o_(o), maker_(std::make_unique<Maker>(o)) {}

Events::~Events() = default;

// A file's events as they go on the wire: each text as it stands, or its
// fields as a TAK protocol message.
bool Events::load()
{
	if (o_.file.empty())
		return true;
	std::vector<std::string> events;
	if (!read_events(o_.file, events))
		return false;
	const Framing framing = framing_of(o_);
	const size_t limit = max_event_bytes(o_);
	for (size_t i = 0; i < events.size(); ++i) {
		std::string bytes = events[i];
		if (framing != Framing::kXml) {
			TakFields fields;
			std::string why;
			if (!tak_fields_from_xml(events[i], fields, why)) {
				std::fprintf(stderr, "cot-send: event %zu of '%s' cannot be sent with --proto: %s\n", i + 1,
					o_.file.c_str(), why.c_str());
				return false;
			}
			bytes = framed(framing, tak_message(fields));
		}
		if (bytes.size() > limit) {
			std::fprintf(stderr, "cot-send: event %zu of '%s' takes %zu bytes; %s holds at most %zu\n", i + 1,
				o_.file.c_str(), bytes.size(), o_.transport == Transport::kUdp ? "a UDP datagram" : "a stream event",
				limit);
			return false;
		}
		file_events_.push_back(std::move(bytes));
	}
	return true;
}

long Events::count() const
{
	if (o_.count > 0)
		return o_.count;
	return file_events_.empty() ? 1 : static_cast<long>(file_events_.size());
}

std::string Events::at(long index)
{
	if (file_events_.empty())
		return maker_->make(index);
	return file_events_[static_cast<size_t>(index) % file_events_.size()];
}

}  // namespace cot_send
