// One stream connection: read what is ready, cut it into events, hand each
// on as a datagram's, and send what waits to be sent without ever waiting.
#include "cot_connection.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cot_common.h"
#include "cot_control.h"

namespace cot {

namespace {

// Bytes one connection reads in one pass before the others get their turn.
constexpr size_t kReadBudget = size_t{256} * 1024;
// Bytes of answers waiting for a peer at most; past it answers are dropped,
// so a peer that never reads costs a bounded buffer and never the loop.
constexpr size_t kMaxOutput = size_t{64} * 1024;
// The uid of the sensor's answers to pings.
constexpr const char *kPongUid = "takPong";

int64_t wall_ms()
{
	const struct timeval tv = cot::now();
	return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

CloseReason reason_of(cot_stream_status status)
{
	switch (status) {
	case COT_STREAM_TOO_LONG:
		return CloseReason::kOversize;
	case COT_STREAM_TRUNCATED:
		return CloseReason::kTruncated;
	case COT_STREAM_NO_MEMORY:
		return CloseReason::kMemory;
	default:
		return CloseReason::kMalformed;
	}
}

}  // namespace

std::string peer_text(const sockaddr_in &peer)
{
	char address[INET_ADDRSTRLEN] = "?";
	inet_ntop(AF_INET, &peer.sin_addr, address, sizeof(address));
	return std::string(address) + ":" + std::to_string(ntohs(peer.sin_port));
}

Connection::Connection(cot_sensor *record, zelq::UniqueFd fd, const sockaddr_in &peer, int64_t now_ms)
	: Watched(Kind::kConnection), record_(record), fd_(std::move(fd)), peer_address_(peer.sin_addr.s_addr),
	  opened_ms_(now_ms), last_event_ms_(now_ms)
{
	snprintf(peer_text_, sizeof(peer_text_), "%s", peer_text(peer).c_str());
}

std::unique_ptr<Connection> Connection::make(cot_sensor *record, zelq::UniqueFd fd, const sockaddr_in &peer,
	ssl_ctx_st *tls, int64_t now_ms, std::string &error)
{
	std::unique_ptr<Connection> made(new Connection(record, std::move(fd), peer, now_ms));
	if (cot_stream_init(&made->decoder_, record->settings.stream_max_event) != 0) {
		error = "no stream decoder";
		return nullptr;
	}
	made->decoder_ready_ = true;
	if (tls) {
		made->session_ = tls::Session::accept(tls, made->fd_.get(), error);
		if (!made->session_)
			return nullptr;
	}
	return made;
}

Connection::~Connection()
{
	if (decoder_ready_)
		cot_stream_destroy(&decoder_);
}

uint32_t Connection::wanted() const
{
	return EPOLLIN | (write_blocked_ || sent_ < out_.size() ? EPOLLOUT : 0u);
}

bool Connection::fail(CloseReason reason, std::string detail)
{
	reason_ = reason;
	detail_ = std::move(detail);
	return false;
}

bool Connection::decoder_failed(cot_stream_status status)
{
	return fail(reason_of(status), cot_stream_reason(&decoder_));
}

bool Connection::open(int64_t)
{
	// As a TAK server does, the listener offers v1 to every new connection
	// unless it takes XML alone.
	if (record_->settings.decode_tak)
		return queue(control::to_xml(control::offer(wall_ms())));
	return flush();
}

bool Connection::framed_tak() const
{
	return cot_stream_framing_of(&decoder_) == COT_STREAM_FRAMING_TAK;
}

bool Connection::answer(const control::Event &event)
{
	switch (event.kind) {
	case control::Kind::kRequest: {
		if (framed_tak())
			return true;  // v1 already: nothing left to agree on
		const bool accepted = record_->settings.decode_tak && event.yes;
		COT_DEBUG(kFnLoop, "%s stream from %s asks for TAK protocol v1: %s\n", transport_name(), peer_text_,
			accepted ? "agreed" : "refused");
		// The answer goes out in XML; what follows it is v1 both ways.
		if (!queue(control::to_xml(control::response(accepted, wall_ms()))))
			return false;
		if (accepted)
			cot_stream_use_tak(&decoder_);
		return true;
	}
	case control::Kind::kPing: {
		const control::Outgoing pong = control::pong(kPongUid, wall_ms());
		return queue(framed_tak() ? control::to_tak_frame(pong) : control::to_xml(pong));
	}
	default:
		// What a server or a client of ours would send: nothing to answer.
		COT_DEBUG(kFnLoop, "%s stream from %s: a control event with nothing to answer\n", transport_name(), peer_text_);
		return true;
	}
}

bool Connection::queue(const std::string &bytes)
{
	const size_t waiting = out_.size() - sent_;
	if (waiting + bytes.size() > kMaxOutput) {
		cot_count(COT_COUNTER_REPLIES_DROPPED, 1);
		if (!drop_said_) {
			drop_said_ = true;
			COT_LOG(ZELQ_LOG_WARNING, kFnLoop,
				"Dropping answers to the %s stream from %s: it reads nothing of what it is sent (%zu bytes "
				"wait)\n",
				transport_name(), peer_text_, waiting);
		}
		return true;
	}
	// What was sent goes once it is most of the buffer, so the buffer holds
	// at most the bound twice over.
	if (sent_ > kMaxOutput) {
		out_.erase(0, sent_);
		sent_ = 0;
	}
	out_ += bytes;
	return flush();
}

bool Connection::serve(uint32_t events, const ReadBuffer &buffer, int64_t now_ms)
{
	if (session_ && !session_->established()) {
		if (!handshake(now_ms))
			return false;
		if (!session_->established())
			return true;
	}
	if (sent_ < out_.size() && !flush())
		return false;
	if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) || (read_wants_write_ && (events & EPOLLOUT)) || more_to_read_)
		return read_some(buffer, now_ms);
	return true;
}

bool Connection::handshake(int64_t now_ms)
{
	switch (session_->handshake()) {
	case tls::Io::kDone:
		cot_count(COT_COUNTER_CONNECTIONS_ACCEPTED, 1);
		COT_DEBUG(kFnLoop, "TLS stream from %s: handshake done, client '%s'\n", peer_text_,
			session_->peer_subject().c_str());
		write_blocked_ = false;
		// What the TLS library read past the handshake is not seen by epoll.
		more_to_read_ = true;
		return open(now_ms);
	case tls::Io::kWantRead:
		write_blocked_ = false;
		return true;
	case tls::Io::kWantWrite:
		write_blocked_ = true;
		return true;
	case tls::Io::kClosed:
		return fail(CloseReason::kTls, "the peer closed the connection during the handshake");
	case tls::Io::kFailed:
		break;
	}
	return fail(CloseReason::kTls, session_->error());
}

bool Connection::read_some(const ReadBuffer &buffer, int64_t now_ms)
{
	more_to_read_ = false;
	read_wants_write_ = false;
	size_t budget = kReadBudget;
	while (budget > 0) {
		size_t got = 0;
		if (session_) {
			const tls::Io io = session_->read(buffer.bytes, buffer.size, got);
			if (io == tls::Io::kWantRead)
				return true;
			if (io == tls::Io::kWantWrite) {
				write_blocked_ = true;
				read_wants_write_ = true;
				return true;
			}
			if (io == tls::Io::kClosed)
				return end_of_stream();
			if (io == tls::Io::kFailed)
				return fail(CloseReason::kError, session_->error());
		} else {
			const ssize_t n = recv(fd_.get(), buffer.bytes, buffer.size, 0);
			if (n == 0)
				return end_of_stream();
			if (n < 0) {
				const int error = errno;
				if (error == EAGAIN || error == EWOULDBLOCK)
					return true;
				if (error == EINTR)
					continue;
				// A reset ends the stream as a close does: what was whole is in.
				if (error == ECONNRESET)
					return end_of_stream();
				char errbuf[128];
				return fail(CloseReason::kError, error_text(error, errbuf, sizeof(errbuf)));
			}
			got = static_cast<size_t>(n);
		}
		if (!take(buffer.bytes, got, now_ms))
			return false;
		budget -= got < budget ? got : budget;
	}
	more_to_read_ = true;
	return true;
}

bool Connection::take(const char *bytes, size_t length, int64_t now_ms)
{
	cot_stream_status status = cot_stream_feed(&decoder_, bytes, length);
	if (status != COT_STREAM_NONE)
		return decoder_failed(status);
	cot_stream_event event{};
	while ((status = cot_stream_next(&decoder_, &event)) == COT_STREAM_EVENT)
		if (!hand_on(event, now_ms))
			return false;
	return status == COT_STREAM_NONE || decoder_failed(status);
}

bool Connection::hand_on(const cot_stream_event &event, int64_t now_ms)
{
	last_event_ms_ = now_ms;
	++events_;
	if (event.kind == COT_STREAM_XML) {
		COT_DEBUG(kFnLoop, "Got event from %s %s: %zu bytes\n", transport_name(), peer_text_, event.length);
		if (verbose_enabled(record_))
			__zelq_verbose(__FILE__, __LINE__, kFnLoop, -1, "[%08llx] Got from %s %s: '%s'\n", record_->verbose_id,
				transport_name(), peer_text_, event.bytes);
	} else {
		if (!record_->settings.decode_tak)
			return fail(CloseReason::kMalformed, "TAK protocol v1 framing, which 'TAK_PROTOCOL' = xml refuses");
		COT_DEBUG(kFnLoop, "Got TAK v1 message from %s %s: %zu bytes\n", transport_name(), peer_text_, event.length);
	}
	const control::Event control = cot_handle_stream_event(record_, event, transport());
	return control.kind == control::Kind::kNone || answer(control);
}

bool Connection::end_of_stream()
{
	const cot_stream_status status = cot_stream_finish(&decoder_);
	if (status != COT_STREAM_NONE)
		return decoder_failed(status);
	return fail(CloseReason::kPeer, "the peer closed the connection");
}

bool Connection::flush()
{
	write_blocked_ = false;
	while (sent_ < out_.size()) {
		size_t sent = 0;
		if (session_) {
			const tls::Io io = session_->write(out_.data() + sent_, out_.size() - sent_, sent);
			if (io == tls::Io::kWantWrite || io == tls::Io::kWantRead) {
				write_blocked_ = io == tls::Io::kWantWrite;
				return true;
			}
			if (io == tls::Io::kClosed)
				return end_of_stream();
			if (io == tls::Io::kFailed)
				return fail(CloseReason::kError, session_->error());
		} else {
			const ssize_t n = send(fd_.get(), out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
			if (n < 0) {
				const int error = errno;
				if (error == EINTR)
					continue;
				if (error == EAGAIN || error == EWOULDBLOCK) {
					write_blocked_ = true;
					return true;
				}
				if (error == EPIPE || error == ECONNRESET)
					return end_of_stream();
				char errbuf[128];
				return fail(CloseReason::kError, error_text(error, errbuf, sizeof(errbuf)));
			}
			sent = static_cast<size_t>(n);
		}
		sent_ += sent;
	}
	out_.clear();
	if (out_.capacity() > kMaxOutput)
		out_.shrink_to_fit();
	sent_ = 0;
	return true;
}

}  // namespace cot
