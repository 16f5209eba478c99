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
constexpr size_t kReadBudget = 256 * 1024;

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

bool verbose_enabled(const cot_sensor *record)
{
	return __atomic_load_n(&record->verbose, __ATOMIC_RELAXED) != 0;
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
	if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) || (read_wants_write_ && (events & EPOLLOUT)) ||
		more_to_read_)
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
	cot_stream_event event {};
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
			__zelq_verbose(__FILE__, __LINE__, kFnLoop, -1, "[%08llx] Got from %s %s: '%s'\n",
				record_->verbose_id, transport_name(), peer_text_, event.bytes);
	} else {
		if (!record_->settings.decode_tak)
			return fail(CloseReason::kMalformed, "TAK protocol v1 framing, which 'TAK_PROTOCOL' = xml refuses");
		COT_DEBUG(kFnLoop, "Got TAK v1 message from %s %s: %zu bytes\n", transport_name(), peer_text_,
			event.length);
	}
	// A control event stores nothing; the negotiation answers it.
	cot_handle_stream_event(record_, event, transport());
	return true;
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
	sent_ = 0;
	return true;
}

}  // namespace cot
