// The TAK protocol negotiation of a stream, as a TAK server leads it: the
// server offers the versions it speaks (t-x-takp-v), the client asks for one
// (t-x-takp-q), the server answers (t-x-takp-r), and from then on both sides
// send v1 stream framing.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace cot_send {

// What a control event from the listener says.
struct TakControl {
	bool is_event = false;              // the text is an XML <event>
	std::string type;                   // its type
	std::vector<std::string> versions;  // TakProtocolSupport versions offered
	std::string status;                 // TakResponse status ("" when none)
};

// Reads one XML event the listener sent (not NUL-terminated).
TakControl read_tak_control(const char *xml, size_t length);

// The request for version 1, sent as `uid` with a stale time `stale_s`
// seconds ahead.
std::string tak_request(const std::string &uid, long stale_s);

inline constexpr const char *kTakOffer = "t-x-takp-v";
inline constexpr const char *kTakRequest = "t-x-takp-q";
inline constexpr const char *kTakResponse = "t-x-takp-r";

}  // namespace cot_send
