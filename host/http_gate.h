// The HTTP listener's door. It accepts connections itself and holds each one
// until the request's header block has arrived whole, within a deadline;
// only a request that passes its checks is handed to libmicrohttpd. So a
// slow or idle sender costs one descriptor for a few seconds and nothing
// else, a malformed request gets our own JSON error with our headers, and
// the limits on open connections are ours to count and to answer.
//
// The gate looks at the request with MSG_PEEK only: the bytes stay in the
// socket for libmicrohttpd to read as if it had accepted the connection.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http_listen.h"

namespace zelq::host {

struct GateLimits {
	unsigned max_connections = 2048;  // open at once, waiting or served
	unsigned max_per_address = 64;    // per client address
	// This host's own clients (status pollers, the operator's browser) are
	// not held to max_per_address; the total still bounds them.
	bool loopback_exempt = true;
	std::chrono::milliseconds header_timeout{5000};
	size_t max_header_bytes = 16384;  // request line and headers
	size_t max_target_bytes = 8192;   // the request target alone
	size_t max_body_bytes = 1 << 20;  // bodies are never read; larger ones are refused
};

// What the gate makes of the bytes a client has sent so far.
struct Screening {
	enum Outcome { kIncomplete, kPass, kReject } outcome = kIncomplete;
	unsigned status = 0;  // for kReject
	std::string message;  // for kReject
};

Screening screen_request(std::string_view received, const GateLimits &limits);

// A complete error response in our own form: JSON body, the listener's
// security headers, and the connection closed after it.
std::string gate_error_response(unsigned status, const std::string &message);

class Gate {
public:
	// Hands a screened connection on. The callee owns `fd` from then on,
	// also when it fails (it returns false and has closed the socket).
	using HandOff = std::function<bool(int fd, const sockaddr *addr, socklen_t length)>;

	// Binds and listens on `address`. Null with a reason in `error`.
	static std::unique_ptr<Gate> open(const ListenAddress &address, const GateLimits &limits, HandOff hand_off,
		std::string &error);

	virtual ~Gate() = default;

	// Starts the gate's thread, which accepts and hands over. Call it once
	// whatever `hand_off` uses is ready.
	virtual void start() = 0;

	// Stops accepting and closes every connection still waiting. Connections
	// already handed on are not touched.
	virtual void stop() = 0;

	// A handed-on connection from `addr` has closed.
	virtual void released(const sockaddr *addr) = 0;

	virtual int port() const = 0;
};

}  // namespace zelq::host
