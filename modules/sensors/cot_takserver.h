// The CoT sensor as a TAK server's client: one link per sensor (TAK_SERVER),
// a state machine driven by the sensor's loop thread. It has no thread of
// its own and keeps no time of its own: the loop watches its socket for the
// events it wants, calls step() when they come or when its deadline passes,
// and hands it the time (monotonic milliseconds) each time. Only the times
// the events it sends carry are read from the system's clock.
//
// What the link does: resolves the server's name without blocking the loop
// (getaddrinfo_a, polled at each step), connects without blocking, runs
// the TLS handshake (our certificate presented, the server's verified
// against TLS_SERVER_CA and the name or address given), announces the
// sensor once per connection, asks for TAK protocol v1 when the server
// offers it, pings, and hands every event the server streams to the
// message road. A connection closed, failed or silent (no byte for three
// ping intervals) is tried again after a back-off: 1 s doubling to 60 s,
// each delay up to a fifth shorter at random.
//
// Lines: one per change of state, never one per attempt: connected; lost,
// with why, and when it tries again; while down, a reason of another kind
// than those already said (at most one line per kind per down period).
//
// Ownership: the loop owns the link (make); the link owns its socket, TLS
// context and session, decoder and pending name resolution, and borrows
// the sensor record, which must outlive it. Threads: the loop's thread
// only (the resolver's thread is the C library's). Destroying the link
// while a name resolution runs cancels it, or waits for it when the
// resolver cannot be interrupted (at most the resolver's own timeout).
// A thread-sanitizer build resolves in the loop instead, blocking it for
// as long as the resolver takes: that sanitizer cannot follow the C
// library's resolver thread.
#pragma once

#include <netdb.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cot_control.h"
#include "cot_stream.h"
#include "cot_tls.h"
#include "zelq_common/unique_fd.h"

struct cot_sensor;
struct cot_settings;

namespace cot::takserver {

// TAK_SERVER: tcp://HOST:PORT or tls://HOST:PORT. HOST is a name, an IPv4
// address, or an IPv6 address in brackets.
struct Address {
	bool tls = false;
	std::string host;
	uint16_t port = 0;
};

// Parses a TAK_SERVER text (blanks around it allowed); false with what it
// expects in `why`.
bool parse_address(std::string_view text, Address &address, std::string &why);

// The address as an operator wrote it, for lines: "tls://host:8089".
std::string address_text(const Address &address);

struct Settings {
	Address server;
	tls::Files files;  // TLS_CERTIFICATE, TLS_KEY, TLS_SERVER_CA (texts borrowed)
	control::Identity identity;  // TAK_CALLSIGN, TAK_POSITION
	int64_t ping_ms = 15000;  // TAK_PING_SECONDS
	size_t max_event = COT_STREAM_DEFAULT_MAX_EVENT;
	bool negotiate = true;  // ask for v1 when offered (TAK_PROTOCOL auto)
	// Back-off, and the bounds of one attempt (tests shorten them).
	int64_t backoff_first_ms = 1000;
	int64_t backoff_max_ms = 60000;
	double jitter = 0.2;  // share of a delay taken off at random, at most
	int64_t attempt_ms = 10000;  // resolve, connect and handshake within this
	// A connection counts as made once the server sent a byte or it stayed
	// up this long: a server that refuses our certificate after the
	// handshake (TLS 1.3) closes at once, which is a failed attempt, not a
	// connection made and lost.
	int64_t confirm_ms = 3000;
	size_t max_output = size_t{64} * 1024;  // bytes waiting for the server, at most
};

// The link's settings from the sensor's keys (null when it has no
// TAK_SERVER): the callsign is zelq-<sensor id> when TAK_CALLSIGN is not
// given.
std::unique_ptr<Settings> settings_of(const cot_settings &keys, const char *sensor_id);

// The link's state as its gauge shows it.
enum class State {
	kDown = 0,  // waiting to try again
	kConnecting = 1,  // resolving, connecting, in the handshake, or not yet confirmed
	kConnected = 2,
};

class Link {
public:
	// A link of `record` to the server of `settings`, trying at once (the
	// first step). Null with `error` when the TLS context cannot be made.
	static std::unique_ptr<Link> make(cot_sensor *record, Settings settings, std::string &error);

	~Link();
	Link(const Link &) = delete;
	Link &operator=(const Link &) = delete;

	// The socket to watch (-1: none now) and the epoll events it waits for.
	int fd() const { return socket_.get(); }
	uint32_t wanted() const;

	// When step must run even if the socket reports nothing (monotonic ms);
	// at most `now` when it has work left from the last step.
	int64_t deadline_ms() const;

	// Does what `events` (epoll's, 0 for a deadline) and the time allow.
	void step(uint32_t events, int64_t now_ms);

	// Keeps `epoll_fd`'s registration of the link's socket in step with
	// fd() and wanted(), under `tag` (epoll's data.ptr). Call after step.
	void watch(int epoll_fd, void *tag);

	// Closes the connection (the loop ends); no line, no retry.
	void close();

	State state() const;
	// Connections made and then lost; attempts begun in all; failures
	// (attempts and connections) since the last connection made.
	uint64_t reconnects() const { return reconnects_; }
	uint64_t attempts() const { return attempts_; }
	uint64_t failures() const { return failures_; }
	// Whether events go out in v1 framing on this connection.
	bool speaks_tak() const { return tak_out_; }
	const std::string &name() const { return name_; }

private:
	enum class Phase { kWaiting, kResolving, kConnecting, kHandshaking, kOpen, kClosed };
	// Kinds of failure, each said once per down period.
	enum Failure : unsigned {
		kResolve = 1u << 0,
		kConnect = 1u << 1,
		kTimeout = 1u << 2,
		kTls = 1u << 3,
		kClosedEarly = 1u << 4,
		kStream = 1u << 5,
		kSilent = 1u << 6,
	};
	struct Resolution;

	Link(cot_sensor *record, Settings settings);

	void begin_attempt(int64_t now_ms);
	void poll_resolution(int64_t now_ms);
	void add_addresses(const addrinfo *list);
	void connect_next(int64_t now_ms);
	void finish_connect(int64_t now_ms);
	void handshake(int64_t now_ms);
	void open(int64_t now_ms);
	void serve_open(uint32_t events, int64_t now_ms);
	bool read_some(int64_t now_ms);
	bool take(const char *bytes, size_t length, int64_t now_ms);
	bool answer(const control::Event &control);
	void send(const control::Outgoing &event);
	bool flush(int64_t now_ms);
	void keep_time(int64_t now_ms);
	bool confirm(int64_t now_ms);
	std::string closed_text() const;
	// The connection or attempt ends: the line it deserves, the back-off.
	void end(Failure kind, const std::string &why, int64_t now_ms);
	void drop_connection();
	int64_t backoff_ms();
	void set_gauge() const;

	cot_sensor *record_;
	Settings settings_;
	std::string name_;  // address_text of the server
	tls::Context context_;
	Phase phase_ = Phase::kWaiting;
	int64_t retry_ms_ = 0;  // kWaiting: when to try again
	int64_t attempt_end_ms_ = 0;  // resolving to handshake: the attempt's limit
	int64_t next_look_ms_ = 0;  // kResolving: when to look at the resolver again
	std::unique_ptr<Resolution> resolution_;
	std::vector<sockaddr_storage> addresses_;
	size_t next_address_ = 0;
	std::string peer_;  // "address:port" being tried or connected
	std::string last_error_;  // why the last address failed, for the line
	zelq::UniqueFd socket_;
	std::unique_ptr<tls::Session> session_;
	cot_stream decoder_{};
	bool decoder_ready_ = false;
	std::string out_;
	size_t sent_ = 0;
	bool write_blocked_ = false;
	bool read_wants_write_ = false;
	bool more_to_read_ = false;
	bool output_warned_ = false;
	bool requested_ = false;
	bool tak_out_ = false;
	bool confirmed_ = false;
	int64_t opened_ms_ = 0;
	int64_t last_byte_ms_ = 0;
	int64_t next_ping_ms_ = 0;
	// While down: the failures since the last connection made, and the kinds said.
	uint64_t failures_ = 0;
	uint64_t tries_ = 0;  // attempts since the last connection made
	unsigned said_ = 0;
	uint64_t attempts_ = 0;
	uint64_t reconnects_ = 0;
	std::minstd_rand random_;
	std::vector<char> read_buffer_;
	// epoll's registration (watch).
	int watched_fd_ = -1;
	uint32_t watched_events_ = 0;
};

}  // namespace cot::takserver
