// One stream connection of a CoT sensor: its socket, its decoder, its TLS
// session when it came to the TLS listener, and what waits to be sent to
// it. It reads what is ready, hands each complete event to the message road
// as a datagram's, and says when it must be closed and why; the set it
// belongs to (cot_streams.cpp) polls it, counts it and closes it.
//
// Ownership: a Connection owns its descriptor, decoder and session; it
// borrows the sensor record and the read buffer it is served with.
// Threads: the loop's thread only.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "cot_control.h"
#include "cot_internal.h"
#include "cot_stream.h"
#include "cot_tls.h"
#include "zelq_common/unique_fd.h"

namespace cot {

// Why a connection ends, each its own counter.
enum class CloseReason {
	kPeer,  // the peer ended between events
	kTruncated,  // the peer ended inside an event
	kOversize,  // an event over STREAM_MAX_EVENT
	kMalformed,  // bytes that cannot start an event or frame
	kIdle,  // no complete event for the idle time
	kMemory,  // the sensor held too much, this connection the most
	kError,  // the socket or the session failed
	kStop,  // the loop ended
	kTls,  // the handshake failed or took too long (refused, not closed)
};

// What the poll set tells apart by the pointer it hands back.
struct Watched {
	enum class Kind { kUdp, kListener, kConnection, kTakServer };
	explicit Watched(Kind k) : kind(k) {}
	Kind kind;
};

// A read buffer the connections of one loop share.
struct ReadBuffer {
	char *bytes;
	size_t size;
};

// "a.b.c.d:port", for the lines about a peer.
std::string peer_text(const sockaddr_in &peer);

class Connection : public Watched {
public:
	// A connection on `fd` from `peer`; a TLS one when `tls` is given (the
	// accepting side of a handshake that has not begun). Null with `error`
	// when no TLS session can be made.
	static std::unique_ptr<Connection> make(cot_sensor *record, zelq::UniqueFd fd, const sockaddr_in &peer,
		ssl_ctx_st *tls, int64_t now_ms, std::string &error);

	~Connection();
	Connection(const Connection &) = delete;
	Connection &operator=(const Connection &) = delete;

	// Serves what epoll reported (`events`; 0 for a connection served again
	// because it stopped short of what it could read). False when the
	// connection must be closed: reason() and detail() say why.
	bool serve(uint32_t events, const ReadBuffer &buffer, int64_t now_ms);

	// The work a TCP connection does once accepted (a TLS one does it when
	// its handshake ends, inside serve): the protocol offer, unless the
	// sensor takes XML alone. False as serve.
	bool open(int64_t now_ms);

	// The epoll events it waits for now.
	uint32_t wanted() const;

	// Whether it stopped reading short of what it holds or the socket has
	// (serve it again in the next pass without waiting).
	bool more_to_read() const { return more_to_read_; }

	// Whether it is in service: TCP at once, TLS once its handshake ended.
	bool in_service() const { return !session_ || session_->established(); }

	int fd() const { return fd_.get(); }
	uint32_t address() const { return peer_address_; }
	const char *peer() const { return peer_text_; }
	cot_transport transport() const { return session_ ? COT_TRANSPORT_TLS : COT_TRANSPORT_TCP; }
	const char *transport_name() const { return session_ ? "TLS" : "TCP"; }
	size_t held() const { return cot_stream_held(&decoder_); }
	int64_t opened_ms() const { return opened_ms_; }
	int64_t last_event_ms() const { return last_event_ms_; }
	uint64_t events() const { return events_; }

	CloseReason reason() const { return reason_; }
	const std::string &detail() const { return detail_; }

	// The set's bookkeeping: the events epoll watches for it, the bytes it
	// held when last counted, its place in the set's list, and whether it
	// was closed inside this pass (its events later in the pass are stale).
	uint32_t registered = 0;
	size_t counted_held = 0;
	size_t index = 0;
	bool closed = false;
	bool queued_again = false;

private:
	Connection(cot_sensor *record, zelq::UniqueFd fd, const sockaddr_in &peer, int64_t now_ms);

	bool handshake(int64_t now_ms);
	bool read_some(const ReadBuffer &buffer, int64_t now_ms);
	bool take(const char *bytes, size_t length, int64_t now_ms);
	bool hand_on(const cot_stream_event &event, int64_t now_ms);
	bool end_of_stream();
	bool flush();
	// Queues bytes to send and sends what the socket takes; bytes past the
	// output bound are dropped with a line. False as serve.
	bool queue(const std::string &bytes);
	// Answers a control event: a request for v1, a ping.
	bool answer(const control::Event &event);
	bool framed_tak() const;
	bool fail(CloseReason reason, std::string detail);
	bool decoder_failed(cot_stream_status status);

	cot_sensor *record_;
	zelq::UniqueFd fd_;
	uint32_t peer_address_;
	char peer_text_[INET_ADDRSTRLEN + 8];
	std::unique_ptr<tls::Session> session_;
	cot_stream decoder_{};
	bool decoder_ready_ = false;
	// Bytes to send, from `sent_` on.
	std::string out_;
	size_t sent_ = 0;
	bool write_blocked_ = false;
	bool drop_said_ = false;  // the line about dropped answers was written
	bool more_to_read_ = false;
	bool read_wants_write_ = false;  // the session reads on only once the socket takes bytes
	int64_t opened_ms_;
	int64_t last_event_ms_;
	uint64_t events_ = 0;
	CloseReason reason_ = CloseReason::kPeer;
	std::string detail_;
};

}  // namespace cot
