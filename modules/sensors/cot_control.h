// The control events of the CoT sensor's streams: telling one apart from a
// report, reading what it says, and building the events the sensor sends
// itself (a listener's protocol offer and answers, a TAK server client's
// request, pings and its own announcement). A control event is never a
// report: the stream road hands it to the connection instead of the track
// table.
//
// Recognition goes by the event's type attribute, read from the document
// the message road parses anyway (so attribute order, quoting, entities and
// namespace prefixes are the XML parser's business, and no event is parsed
// twice); only an event so typed is looked into for its TakControl detail.
//
// Everything here is a pure function of its arguments: no state, no log,
// no clock (times are the caller's). Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cot_internal.h"

struct zelq_xml_doc;
struct cot_stream_event;

namespace cot::control {

enum class Kind {
	kNone,       // not a control event: a report, or no event at all
	kOffer,      // t-x-takp-v: the server offers protocol versions
	kRequest,    // t-x-takp-q: the client asks for a version
	kResponse,   // t-x-takp-r: the server's answer to a request
	kOtherTakp,  // any other t-x-takp-* type: control, nothing to do
	kPing,       // t-x-c-t: answered with a pong
	kPong,       // t-x-c-t-r: the answer to a ping
};

// A control event as read.
struct Event {
	Kind kind = Kind::kNone;
	// Offer: version 1 is among the versions offered. Request: version 1 is
	// asked for. Response: the server accepted (status="true").
	bool yes = false;
};

// The kind an event's type makes it (exact types; kNone for every other).
Kind kind_of_type(std::string_view type);

// The TakControl detail of a parsed control event of `kind` (an XML event,
// or a v1 event's detail text wrapped in <detail>): whether the offer holds
// version 1, the request asks for it, the response says status true.
// Element names are matched by their local name, so prefixes do not matter.
Event read_detail(zelq_xml_doc *doc, Kind kind);

// Reads the detail text of a v1 event (the children of <detail>) as
// read_detail does; a text that is no XML says no.
Event read_tak_detail(Kind kind, std::string_view xml_detail);

// The control event an XML event's text is, read on its own, for a client
// that hands a peer's events to no message road (cot-send): kNone for a
// report or for a text that is no event.
Event read_xml(std::string_view xml);

// An event the sensor sends: every field is the sensor's own, so nothing it
// sends carries stored data.
struct Outgoing {
	std::string type;
	std::string uid;
	std::string how = "m-g";
	double lat = 0.0;
	double lon = 0.0;
	int64_t time_ms = 0;   // milliseconds since 1970: time and start
	int64_t stale_ms = 0;
	std::string detail;    // the children of <detail>, XML text
};

// Control events stale this long after they are sent.
inline constexpr int64_t kControlStaleMs = int64_t{20} * 1000;
// The announcement is sent once per connection, so it stays fresh for
// longer than any connection is expected to be silent.
inline constexpr int64_t kAnnouncementStaleMs = int64_t{24} * 3600 * 1000;

Outgoing offer(int64_t now_ms);                        // t-x-takp-v, version 1
Outgoing request(int64_t now_ms);                      // t-x-takp-q, version 1
Outgoing response(bool accepted, int64_t now_ms);      // t-x-takp-r, status true or false
Outgoing ping(std::string_view uid, int64_t now_ms);   // t-x-c-t
Outgoing pong(std::string_view uid, int64_t now_ms);   // t-x-c-t-r

// The sensor as a TAK server's client: its callsign (also its uid) and
// where it stands.
struct Identity {
	std::string callsign;
	double lat = 0.0;
	double lon = 0.0;
};

// The SA announcement: a-f-G-E-S at the identity's position, with its
// callsign as uid and contact.
Outgoing announcement(const Identity &identity, int64_t now_ms);

// The event as XML text (one <event> element, no declaration); every text
// escaped for an attribute.
std::string to_xml(const Outgoing &event);

// The event as a TAK v1 stream frame: 0xbf, a varint length, a TakMessage
// holding it. Empty when the message cannot be packed.
std::string to_tak_frame(const Outgoing &event);

// Appends what precedes a TakMessage of `length` bytes in v1 stream
// framing: 0xbf and the length as a varint.
void append_frame_header(std::string &out, size_t length);

// "2024-05-01T12:00:00.000Z" for `ms` since 1970.
std::string iso_time(int64_t ms);

}  // namespace cot::control

// The message road's door for one event of a stream (cot_message.cpp): the
// event goes the way of a datagram (an XML event as XML, a v1 event as a
// TakMessage), except that a control event stores nothing and comes back
// for the connection to act on. kNone: it was a report, or refused with the
// datagram road's lines. A report is counted as come over `transport`.
cot::control::Event cot_handle_stream_event(cot_sensor *record, const cot_stream_event &event,
	cot_transport transport);
