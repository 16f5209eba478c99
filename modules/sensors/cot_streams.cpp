// The sensor's sockets of one run: listeners, connections and their bounds.
#include "cot_streams.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cot_common.h"

using namespace cot;

namespace {

// One buffer of this size is shared by all connections, which works because they are served one
// after another. It is allocated in open, and only when there is a listener.
constexpr size_t kReadBufferSize = size_t{64} * 1024;
// Connections taken from a listener in one pass before the rest is served.
constexpr int kAcceptsPerPass = 64;
// The limits that sweep enforces are looked at no more often than this, so a connection can
// outlive its idle or handshake limit by about a second, or by more if the loop sleeps longer.
constexpr int64_t kSweepIntervalMs = 1000;
constexpr int64_t kDescriptorWarningIntervalMs = 1000;
// A listener left out of the poll set when no descriptor can be freed to
// refuse a connection, so the loop does not spin on it.
constexpr int64_t kPauseMs = 1000;

// The host itself: a gateway or relay on this machine may bring many
// streams, so connections from 127.0.0.1 count only to the sensor's total.
bool counted_per_address(uint32_t address)
{
	return address != htonl(INADDR_LOOPBACK);
}

const char *listener_name(const Listener &listener)
{
	return listener.tls ? "TLS" : "TCP";
}

// An IPv4 TCP socket listening on 0.0.0.0:port, or -1 (logged).
int tcp_listen(uint16_t port, const char *what)
{
	char errbuf[128];
	// The descriptor is owned from here on, so each failing return below closes it; release at the
	// end passes it to the caller. It has to be non-blocking because accept_from accepts until
	// EAGAIN and would otherwise hang the loop on an empty backlog.
	zelq::UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
	if (!sock.valid()) {
		COT_LOG(ZELQ_LOG_ERROR, kFnStreamListen, "Unable to allocate TCP socket: %s\n",
			error_text(errno, errbuf, sizeof(errbuf)));
		return -1;
	}
	// A restarted zelq binds again while its old connections linger.
	const int on = 1;
	setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	struct sockaddr_in address {};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_ANY);
	address.sin_port = htons(port);
	if (bind(sock.get(), reinterpret_cast<const struct sockaddr *>(&address), sizeof(address)) != 0) {
		COT_LOG(ZELQ_LOG_ERROR, kFnStreamListen, "Cannot bind %s port %d: %s\n", what, port,
			error_text(errno, errbuf, sizeof(errbuf)));
		return -1;
	}
	if (listen(sock.get(), SOMAXCONN) != 0) {
		COT_LOG(ZELQ_LOG_ERROR, kFnStreamListen, "Cannot listen on %s port %d: %s\n", what, port,
			error_text(errno, errbuf, sizeof(errbuf)));
		return -1;
	}
	COT_DEBUG(kFnStreamListen, "%s port bound: %d\n", what, port);
	return sock.release();
}

// kTls shares the general error counter, but close asks here only for connections in service: a
// handshake that fails is counted there as COT_COUNTER_REFUSED_TLS instead.
cot_counter closed_counter(CloseReason reason)
{
	switch (reason) {
	case CloseReason::kPeer:
		return COT_COUNTER_CLOSED_PEER;
	case CloseReason::kTruncated:
		return COT_COUNTER_CLOSED_TRUNCATED;
	case CloseReason::kOversize:
		return COT_COUNTER_CLOSED_OVERSIZE;
	case CloseReason::kMalformed:
		return COT_COUNTER_CLOSED_MALFORMED;
	case CloseReason::kIdle:
		return COT_COUNTER_CLOSED_IDLE;
	case CloseReason::kMemory:
		return COT_COUNTER_CLOSED_MEMORY;
	case CloseReason::kStop:
		return COT_COUNTER_CLOSED_STOP;
	case CloseReason::kError:
	case CloseReason::kTls:
		break;
	}
	return COT_COUNTER_CLOSED_ERROR;
}

}  // namespace

// Builds everything one run polls, or returns null after a logged failure, in which case the
// unique_ptr gives back whatever was already made. The poll set comes first because watch needs
// it, and the TLS context comes before its listener because admit hands that context to new
// connections. A port of -1 means no such listener.
std::unique_ptr<cot_streams> cot_streams::open(cot_sensor *record)
{
	std::unique_ptr<cot_streams> set(new cot_streams(record));
	char errbuf[128];
	set->epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
	if (!set->epoll_.valid()) {
		COT_LOG(ZELQ_LOG_ERROR, kFnLoop, "Cannot make the loop's poll set: %s\n",
			error_text(errno, errbuf, sizeof(errbuf)));
		return nullptr;
	}
	// The poll set keeps the address of udp_, and later of tcp_ and tls_. These stay put because
	// the set lives on the heap and only the pointer to it is moved.
	if (record->sock != -1 && !set->watch(record->sock, &set->udp_, EPOLLIN))
		return nullptr;
	const cot_settings &settings = record->settings;
	if (settings.tcp_port != -1 && !set->add_listener(set->tcp_, settings.tcp_port, false))
		return nullptr;
	if (settings.tls_port != -1) {
		std::string error;
		set->tls_context_ =
			tls::make_server_context({settings.tls_certificate, settings.tls_key, settings.tls_client_ca}, error);
		if (!set->tls_context_) {
			COT_LOG(ZELQ_LOG_ERROR, kFnStreamListen, "Cannot make the TLS listener of port %d: %s\n", settings.tls_port,
				error.c_str());
			return nullptr;
		}
		if (!set->add_listener(set->tls_, settings.tls_port, true))
			return nullptr;
	}
	// Nothing here puts the link into the poll set. step_tak_server does that, and is first
	// reached from end_pass once the link's deadline has come.
	if (const auto link_settings = takserver::settings_of(settings, record->id)) {
		link_settings->max_event = settings.stream_max_event;
		std::string error;
		set->tak_server_ = takserver::Link::make(record, *link_settings, error);
		if (!set->tak_server_) {
			COT_LOG(ZELQ_LOG_ERROR, kFnLoop, "Cannot make the link to TAK server %s: %s\n", settings.tak_server,
				error.c_str());
			return nullptr;
		}
	}
	if (set->tcp_.fd.valid() || set->tls_.fd.valid()) {
		// A descriptor held only to be given up: out_of_descriptors closes it to get one free slot
		// for accept4. If eventfd fails here, the run still starts, and a shortage then pauses the
		// listener at once.
		set->reserve_.reset(eventfd(0, EFD_CLOEXEC));
		set->read_buffer_.resize(kReadBufferSize);
	}
	return set;
}

cot_streams::~cot_streams() = default;

int64_t cot_streams::now_ms() const
{
	return monotonic_ms();
}

// The kernel hands `watched` back with each event, and serve reads its kind to find the real type.
// The object must therefore stay at its address for as long as the descriptor is in the poll set.
bool cot_streams::watch(int fd, Watched *watched, uint32_t events)
{
	struct epoll_event event {};
	event.events = events;
	event.data.ptr = watched;
	if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0)
		return true;
	char errbuf[128];
	COT_LOG(ZELQ_LOG_ERROR, kFnLoop, "Cannot poll descriptor %d: %s\n", fd, error_text(errno, errbuf, sizeof(errbuf)));
	return false;
}

bool cot_streams::add_listener(Listener &listener, int32_t port, bool tls)
{
	listener.tls = tls;
	listener.port = static_cast<uint16_t>(port);
	listener.fd.reset(tcp_listen(listener.port, listener_name(listener)));
	return listener.fd.valid() && watch(listener.fd.get(), &listener, EPOLLIN);
}

// Returns how many entries of `ready` were filled. The caller's timeout is only ever shortened:
// with 1000 ms asked and the link's deadline 250 ms away, the wait is 250 ms. This needs a timeout
// of 0 or more, as a negative one is never clipped to a future deadline.
int cot_streams::wait(epoll_event *ready, int capacity, int timeout_ms)
{
	if (!again_.empty())
		timeout_ms = 0;
	else if (tak_server_) {
		// Not past the link's deadline (a ping, a retry, a look at the resolver).
		const int64_t deadline = tak_server_->deadline_ms(), now = now_ms();
		if (deadline <= now)
			timeout_ms = 0;
		else if (deadline - now < timeout_ms)
			timeout_ms = static_cast<int>(deadline - now);
	}
	const int count = epoll_wait(epoll_.get(), ready, capacity, timeout_ms);
	if (count < 0) {
		const int error = errno;
		if (error != EINTR) {
			char errbuf[128];
			COT_LOG(ZELQ_LOG_WARNING, kFnLoop, "poll returned < 0: %s\n", error_text(error, errbuf, sizeof(errbuf)));
		}
		// A failed or interrupted wait looks like a pass with nothing ready, so the caller can
		// still go on to end_pass and its timed work.
		return 0;
	}
	return count;
}

bool cot_streams::is_udp(const epoll_event &event)
{
	return static_cast<const Watched *>(event.data.ptr)->kind == Watched::Kind::kUdp;
}

// Handles every kind but UDP, which the caller must sort out with is_udp first: whatever is
// neither a listener nor the link is taken for a Connection.
void cot_streams::serve(const epoll_event &event)
{
	auto *watched = static_cast<Watched *>(event.data.ptr);
	if (watched->kind == Watched::Kind::kListener) {
		accept_from(*static_cast<Listener *>(watched));
		return;
	}
	if (watched->kind == Watched::Kind::kTakServer) {
		step_tak_server(event.events, now_ms());
		return;
	}
	auto *connection = static_cast<Connection *>(watched);
	// An earlier event of the same pass may have closed this connection, for example through
	// bound_held. The pointer is still good because closed_ keeps the object until end_pass.
	if (!connection->closed)
		serve_connection(*connection, event.events);
}

// With 100 connections waiting, 64 are taken now. The other 36 stay in the backlog, and as the
// listener is polled level-triggered, the next wait reports it again.
void cot_streams::accept_from(Listener &listener)
{
	for (int i = 0; i < kAcceptsPerPass; ++i) {
		struct sockaddr_in peer {};
		socklen_t length = sizeof(peer);
		const int fd = accept4(listener.fd.get(), reinterpret_cast<struct sockaddr *>(&peer), &length,
			SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd >= 0) {
			admit(zelq::UniqueFd(fd), peer, listener);
			continue;
		}
		const int error = errno;
		switch (error) {
		case EAGAIN:
			return;
		case EMFILE:
		case ENFILE:
		case ENOBUFS:
		case ENOMEM:
			// True means one waiting connection was taken and dropped, so the next may be tried.
			// False means the backlog is empty or the listener was paused, and going on would gain
			// nothing.
			if (!out_of_descriptors(listener, error))
				return;
			continue;
		default:
			// A connection that went before it was taken, or a network
			// error the kernel passes on: the next one is not concerned.
			if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == ENETDOWN ||
				error == EHOSTUNREACH || error == ENETUNREACH || error == EPERM)
				continue;
			char errbuf[128];
			COT_LOG(ZELQ_LOG_WARNING, kFnLoop, "Cannot accept on %s port %d: %s\n", listener_name(listener),
				listener.port, error_text(error, errbuf, sizeof(errbuf)));
			return;
		}
	}
}

bool cot_streams::out_of_descriptors(Listener &listener, int error)
{
	// The spare descriptor makes room to take the connection and close it,
	// so it leaves the backlog instead of waking every pass. (The kernel
	// finds no descriptor before it looks at the backlog: there may be
	// nothing waiting.)
	int taken = -1;
	int taken_error = error;
	if (reserve_.valid()) {
		reserve_.reset();
		taken = accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
		// errno is saved at once, since the close and the eventfd below may overwrite it.
		taken_error = errno;
		if (taken >= 0)
			::close(taken);
		// The spare is taken back before the result is judged, so that the next shortage finds it.
		// Should this fail, the next call skips the accept and pauses the listener.
		reserve_.reset(eventfd(0, EFD_CLOEXEC));
		if (taken < 0 && (taken_error == EAGAIN || taken_error == EWOULDBLOCK))
			return false;
	}
	cot_count(COT_COUNTER_REFUSED_LIMIT, 1);
	const int64_t now = now_ms();
	// 0 stands for never warned. If 500 refusals come within one second, the first is logged and
	// 499 are counted; the next line after the interval reports those 499 and the count starts
	// again.
	if (descriptor_warned_ms_ != 0 && now - descriptor_warned_ms_ < kDescriptorWarningIntervalMs) {
		++descriptor_unwarned_;
	} else {
		char errbuf[128];
		COT_LOG(ZELQ_LOG_WARNING, kFnLoop,
			"Refusing a connection to %s port %d: %s; raise the limit of open files (%llu more refused "
			"since the last such line)\n",
			listener_name(listener), listener.port, error_text(error, errbuf, sizeof(errbuf)),
			static_cast<unsigned long long>(descriptor_unwarned_));
		descriptor_warned_ms_ = now;
		descriptor_unwarned_ = 0;
	}
	if (taken >= 0)
		return true;
	// Nothing could be freed: the listener sits out a while.
	epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener.fd.get(), nullptr);
	// The socket stays open while paused, so the kernel goes on queueing connections. sweep puts
	// the listener back into the poll set once resume_ms has passed.
	listener.paused = true;
	listener.resume_ms = now + kPauseMs;
	return false;
}

void cot_streams::refuse(zelq::UniqueFd fd, const sockaddr_in &peer, const Listener &listener, cot_counter counter,
	const char *why)
{
	// Closed before the logging, so the descriptor is free again as early as possible.
	fd.reset();
	cot_count(counter, 1);
	COT_LOG(ZELQ_LOG_WARNING, kFnLoop, "Refusing the %s stream from %s: %s\n", listener_name(listener),
		peer_text(peer).c_str(), why);
}

// Takes ownership of `fd`, so every early return closes the connection. The counts change only
// after the last step that can fail, which is why no return before that has anything to undo;
// close is the counterpart that takes them back.
void cot_streams::admit(zelq::UniqueFd fd, const sockaddr_in &peer, Listener &listener)
{
	const uint32_t address = peer.sin_addr.s_addr;
	// A source ALLOW_FROM does not take is closed unread (and said there).
	if (!cot_source_allowed(record_, reinterpret_cast<const sockaddr *>(&peer),
		    listener.tls ? "a TLS connection" : "a TCP connection"))
		return;
	const cot_settings &settings = record_->settings;
	if (connections_.size() >= settings.max_connections) {
		const std::string why = "the sensor holds 'TCP_MAX_CONNECTIONS' = " + std::to_string(settings.max_connections) +
			" connections already";
		refuse(std::move(fd), peer, listener, COT_COUNTER_REFUSED_LIMIT, why.c_str());
		return;
	}
	const bool counted = counted_per_address(address);
	if (counted) {
		const auto from = per_address_.find(address);
		// With a limit of 10, the tenth connection finds 9 open and is admitted, while the
		// eleventh finds 10 and is refused.
		if (from != per_address_.end() && from->second >= settings.max_per_address) {
			const std::string why = std::to_string(from->second) + " connections from this address are open";
			refuse(std::move(fd), peer, listener, COT_COUNTER_REFUSED_ADDRESS, why.c_str());
			return;
		}
	}
	// Answers are a few hundred bytes: sent at once, not held for more.
	const int on = 1;
	setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
	const int64_t now = now_ms();
	std::string error;
	std::unique_ptr<Connection> made =
		Connection::make(record_, std::move(fd), peer, listener.tls ? tls_context_.get() : nullptr, now, error);
	if (!made) {
		if (listener.tls)
			cot_count(COT_COUNTER_REFUSED_TLS, 1);
		COT_LOG(ZELQ_LOG_WARNING, kFnLoop, "Refusing the %s stream from %s: %s\n", listener_name(listener),
			peer_text(peer).c_str(), error.c_str());
		return;
	}
	// `registered` mirrors the event mask the poll set holds, and update_watch compares against
	// it.
	made->registered = made->wanted();
	if (!watch(made->fd(), made.get(), made->registered))
		return;
	if (counted)
		++per_address_[address];
	// The index must equal the position push_back is about to give, as close uses it to find the
	// entry without a search. The reference taken next survives the move, which moves the pointer
	// and not the object.
	made->index = connections_.size();
	Connection &connection = *made;
	connections_.push_back(std::move(made));
	set_open_gauge();
	// A TLS connection is already listed here, so one still in its handshake takes up a place
	// under both limits until it finishes or sweep ends it.
	if (!connection.in_service()) {
		COT_DEBUG(kFnLoop, "TLS stream from %s: handshake begins\n", connection.peer());
		return;
	}
	cot_count(COT_COUNTER_CONNECTIONS_ACCEPTED, 1);
	COT_DEBUG(kFnLoop, "Accepted the TCP stream from %s\n", connection.peer());
	if (!connection.open(now))
		close(connection, connection.reason(), connection.detail());
	else
		update_watch(connection);
}

void cot_streams::serve_connection(Connection &connection, uint32_t events)
{
	// On failure held_ is left alone: it still contains the old counted_held, which is exactly
	// what close subtracts.
	if (!connection.serve(events, ReadBuffer{read_buffer_.data(), read_buffer_.size()}, now_ms())) {
		close(connection, connection.reason(), connection.detail());
		return;
	}
	const size_t held = connection.held();
	// Swaps this connection's old share for its new one. With held_ at 5000, an old share of 2000
	// and a new one of 3500, the total becomes 6500. held_ must stay the sum of all counted_held,
	// or the unsigned subtraction would wrap.
	held_ = held_ - connection.counted_held + held;
	connection.counted_held = held;
	update_watch(connection);
	// The flag keeps a connection from being queued twice in one pass. end_pass serves the queue,
	// and wait does not sleep while it holds anything.
	if (connection.more_to_read() && !connection.queued_again) {
		connection.queued_again = true;
		again_.push_back(&connection);
	}
	if (held_ > record_->settings.max_held)
		bound_held();
}

void cot_streams::update_watch(Connection &connection)
{
	const uint32_t wanted = connection.wanted();
	// Saves a system call when nothing changed. If the change below fails, `registered` keeps its
	// old value, so the next call tries again.
	if (wanted == connection.registered)
		return;
	struct epoll_event event {};
	event.events = wanted;
	event.data.ptr = &connection;
	if (epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, connection.fd(), &event) == 0)
		connection.registered = wanted;
}

// Takes a connection out of the poll set, the counts and the list, but does not free it: callers,
// events already fetched and again_ may still point to it. A second call does nothing, so the
// counts drop once.
void cot_streams::close(Connection &connection, CloseReason reason, const std::string &detail)
{
	if (connection.closed)
		return;
	connection.closed = true;
	epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection.fd(), nullptr);
	if (!connection.in_service()) {
		// A handshake that did not end is a refusal of the peer, not a close.
		if (reason != CloseReason::kStop) {
			cot_count(COT_COUNTER_REFUSED_TLS, 1);
			COT_LOG(ZELQ_LOG_WARNING, kFnLoop, "Refusing the TLS stream from %s: %s\n", connection.peer(),
				detail.c_str());
		}
	} else {
		cot_count(closed_counter(reason), 1);
		if (reason == CloseReason::kPeer || reason == CloseReason::kStop)
			COT_DEBUG(kFnLoop, "The %s stream from %s ends after %llu events: %s\n", connection.transport_name(),
				connection.peer(), static_cast<unsigned long long>(connection.events()), detail.c_str());
		else
			COT_LOG(ZELQ_LOG_WARNING, kFnLoop, "Closing the %s stream from %s: %s\n", connection.transport_name(),
				connection.peer(), detail.c_str());
	}
	if (counted_per_address(connection.address())) {
		const auto from = per_address_.find(connection.address());
		// An address is erased with its last connection, so the map holds only addresses that have
		// one open.
		if (from != per_address_.end() && --from->second == 0)
			per_address_.erase(from);
	}
	held_ -= connection.counted_held;
	connection.counted_held = 0;
	// Out of the list by a swap with its last; kept until the pass ends.
	const size_t index = connection.index;
	std::unique_ptr<Connection> taken = std::move(connections_[index]);
	// With five connections and index 1 closing, the one at 4 moves to 1 and its index becomes 1.
	// When the closing one is itself the last, there is nothing to move.
	if (index + 1 != connections_.size()) {
		connections_[index] = std::move(connections_.back());
		connections_[index]->index = index;
	}
	connections_.pop_back();
	closed_.push_back(std::move(taken));
	set_open_gauge();
}

// Closes the largest holder first until the total fits. With a bound of 100 and shares of 60, 30
// and 50, closing the 60 leaves 80 and the loop ends. Each turn removes one connection, so it ends
// in any case; of equal shares the earliest in the list goes.
void cot_streams::bound_held()
{
	const size_t bound = record_->settings.max_held;
	while (held_ > bound && !connections_.empty()) {
		Connection *most = connections_.front().get();
		for (const auto &connection : connections_)
			if (connection->counted_held > most->counted_held)
				most = connection.get();
		const std::string why = "the sensor's streams hold more than " + std::to_string(bound) +
			" bytes of partial events, this one the most (" + std::to_string(most->counted_held) + ")";
		close(*most, CloseReason::kMemory, why);
	}
}

// To be called after all events of a wait were served, because it frees the connections closed
// since, and a remaining event could still point to one.
void cot_streams::end_pass()
{
	std::vector<Connection *> again;
	// The queue is swapped out first because serve_connection may add to again_ during the loop.
	// What it adds waits for the next pass, so one busy connection cannot keep this loop going.
	again.swap(again_);
	for (Connection *connection : again) {
		// Cleared before serving, or serve_connection would take the connection for still queued
		// and not queue it again.
		connection->queued_again = false;
		if (!connection->closed)
			serve_connection(*connection, 0);
	}
	const int64_t now = now_ms();
	if (tak_server_ && now >= tak_server_->deadline_ms())
		step_tak_server(0, now);
	if (now - swept_ms_ >= kSweepIntervalMs) {
		swept_ms_ = now;
		sweep(now);
	}
	// Comes last because `again` may hold connections that were closed in this pass, and the loop
	// above reads their flags.
	closed_.clear();
}

// Does the timed work: resumes paused listeners, and closes unfinished handshakes and idle
// streams. If a listener cannot be put back, it stays paused and the next sweep tries again.
void cot_streams::sweep(int64_t now)
{
	for (Listener *listener : {&tcp_, &tls_}) {
		if (listener->paused && now >= listener->resume_ms && watch(listener->fd.get(), listener, EPOLLIN))
			listener->paused = false;
	}
	const cot_settings &settings = record_->settings;
	// From the end, as a close moves the last connection into its place.
	for (size_t i = connections_.size(); i-- > 0;) {
		Connection &connection = *connections_[i];
		if (!connection.in_service()) {
			if (now - connection.opened_ms() >= settings.handshake_ms)
				close(connection, CloseReason::kTls,
					"the TLS handshake did not finish within " + std::to_string(settings.handshake_ms / 1000) + " s");
		} else if (now - connection.last_event_ms() >= settings.idle_ms) {
			// Idleness is measured from last_event_ms and not from the last bytes received.
			close(connection, CloseReason::kIdle,
				"no complete event for " + std::to_string(settings.idle_ms / 1000) + " s");
		}
	}
}

// Reached with the descriptor's events from serve, or with 0 from end_pass when the deadline has
// come. The link's entry in the poll set is brought up to date after every step.
void cot_streams::step_tak_server(uint32_t events, int64_t now)
{
	tak_server_->step(events, now);
	tak_server_->watch(epoll_.get(), &tak_server_watch_);
}

// Both lists are emptied at the end: again_ holds bare pointers to connections that clearing
// closed_ frees. The listening sockets are not closed here; they go with the object.
void cot_streams::end_run()
{
	if (tak_server_)
		tak_server_->close();
	for (size_t i = connections_.size(); i-- > 0;)
		close(*connections_[i], CloseReason::kStop, "the sensor's loop ends");
	again_.clear();
	closed_.clear();
}

void cot_streams::set_open_gauge()
{
	// Set from the list's size and not counted up and down, so it cannot drift. It includes TLS
	// connections still in their handshake.
	cot_count_set(COT_COUNTER_CONNECTIONS_OPEN, static_cast<int64_t>(connections_.size()));
}

void cot_streams_free(struct cot_sensor *record)
{
	// Deleting null does nothing, and the pointer is cleared afterwards, so a second call is
	// harmless.
	delete record->streams;
	record->streams = nullptr;
}
