// The link to a TAK server: its address, its attempts (resolve, connect,
// handshake), its open connection (announce, negotiate, ping, read) and
// its back-off, each step taken when the loop says the socket is ready or
// the link's deadline has passed.
#include "cot_takserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "cot_common.h"
#include "zelq/text.h"
#include "zelq_common/trim.h"

namespace cot::takserver {

namespace {

// Size of read_buffer_, so one recv() or TLS read brings at most this much; a full step of
// kReadPerStep takes at least sixteen of them.
constexpr size_t kReadChunk = size_t{16} * 1024;
// Bytes read in one step at most: a server streaming without pause must
// not keep the loop from its other sockets.
constexpr size_t kReadPerStep = size_t{256} * 1024;
// Without a byte for this many ping intervals, the server is gone.
constexpr int64_t kSilentIntervals = 3;
// A name resolution has no descriptor to watch: it is looked at this often.
constexpr int64_t kResolvePollMs = 20;
// The longest a DNS name can be in text form.
constexpr size_t kMaxHostLength = 253;

// The thread sanitizer cannot follow the resolver's own thread (its
// allocator faults in it), so its builds resolve names at once, in the loop.
#if defined(__SANITIZE_THREAD__)
constexpr bool kResolveInLoop = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kResolveInLoop = true;
#else
constexpr bool kResolveInLoop = false;
#endif
#else
constexpr bool kResolveInLoop = false;
#endif

bool name_character(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
		c == '_';
}

// Takes digits alone and must use up the whole text: "8089x" stops short of the end, "+8089" does
// not parse, and 65536 parses but fails the range. `port` is untouched on failure.
bool parse_port(std::string_view text, uint16_t &port)
{
	unsigned value = 0;
	const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
	if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535)
		return false;
	port = static_cast<uint16_t>(value);
	return true;
}

// The host comes without its brackets. parse_address() uses this to check a bracketed host,
// address_text() to decide whether the brackets go back on.
bool is_ipv6(const std::string &host)
{
	unsigned char address[sizeof(in6_addr)];
	return inet_pton(AF_INET6, host.c_str(), address) == 1;
}

std::string sockaddr_text(const sockaddr_storage &address)
{
	char text[INET6_ADDRSTRLEN] = {};
	uint16_t port = 0;
	if (address.ss_family == AF_INET6) {
		const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(address);
		inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof(text));
		port = ntohs(in6.sin6_port);
		return "[" + std::string(text) + "]:" + std::to_string(port);
	}
	const auto &in4 = reinterpret_cast<const sockaddr_in &>(address);
	inet_ntop(AF_INET, &in4.sin_addr, text, sizeof(text));
	port = ntohs(in4.sin_port);
	return std::string(text) + ":" + std::to_string(port);
}

std::string system_error(int error)
{
	char buffer[128];
	return error_text(error, buffer, sizeof(buffer));
}

// sockaddr_storage is larger than either address it may hold, so connect() is given the length of
// the one that is really there.
socklen_t length_of(const sockaddr_storage &address)
{
	return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Events carry the time of day; the link's own timing is the loop's.
int64_t wall_ms()
{
	const struct timeval tv = now();
	return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

std::string seconds_text(int64_t ms)
{
	char text[32];
	snprintf(text, sizeof(text), "%.1f s", static_cast<double>(ms) / 1000.0);
	return text;
}

}  // namespace

// `address` is written only on success. The usage text goes into `why` first and is cleared at the
// end, so each early return leaves it for the caller.
bool parse_address(std::string_view text, Address &address, std::string &why)
{
	why = "tcp://HOST:PORT or tls://HOST:PORT, HOST a name, an IPv4 address or an IPv6 address in brackets, "
		  "PORT 1 to 65535";
	std::string_view rest = zelq::trim(text);
	Address parsed;
	// The size check keeps strncasecmp() inside the view, which has no terminator, and leaves at
	// least one character after the scheme for rest.front() below.
	if (rest.size() > 6 && strncasecmp(rest.data(), "tcp://", 6) == 0)
		parsed.tls = false;
	else if (rest.size() > 6 && strncasecmp(rest.data(), "tls://", 6) == 0)
		parsed.tls = true;
	else
		return false;
	rest.remove_prefix(6);
	std::string_view host, port;
	// "[::1]:8089" has its "]" at 4, so the host is the 3 characters from 1 ("::1") and the port
	// starts at 6 ("8089"). Brackets hold an IPv6 address only, never a name.
	if (rest.front() == '[') {
		const size_t close = rest.find(']');
		if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
			return false;
		host = rest.substr(1, close - 1);
		port = rest.substr(close + 2);
		parsed.host.assign(host);
		if (!is_ipv6(parsed.host))
			return false;
	} else {
		// Exactly one colon may stand here: in an unbracketed "::1:8089" nothing tells the port
		// from the address.
		const size_t colon = rest.find(':');
		if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos)
			return false;
		host = rest.substr(0, colon);
		port = rest.substr(colon + 1);
		if (host.empty() || host.size() > kMaxHostLength || !std::all_of(host.begin(), host.end(), name_character))
			return false;
		parsed.host.assign(host);
	}
	if (!parse_port(port, parsed.port))
		return false;
	address = std::move(parsed);
	why.clear();
	return true;
}

// Null when no server is set or its address does not parse; the reason is not passed on, so a
// caller that wants it calls parse_address() itself.
std::unique_ptr<Settings> settings_of(const cot_settings &keys, const char *sensor_id)
{
	auto settings = std::make_unique<Settings>();
	std::string why;
	if (!keys.tak_server || !parse_address(keys.tak_server, settings->server, why))
		return nullptr;
	settings->files = {keys.tls_certificate, keys.tls_key, keys.tls_server_ca};
	settings->identity.callsign =
		keys.tak_callsign ? keys.tak_callsign : std::string("zelq-") + (sensor_id ? sensor_id : "");
	settings->identity.lat = keys.tak_latitude;
	settings->identity.lon = keys.tak_longitude;
	settings->ping_ms = keys.tak_ping_ms;
	settings->max_event = COT_STREAM_DEFAULT_MAX_EVENT;
	// A server's offer of v1 is taken up only by a sensor set to decode TAK messages; otherwise
	// the link stays XML.
	settings->negotiate = keys.decode_tak != 0;
	return settings;
}

std::string address_text(const Address &address)
{
	const std::string host = is_ipv6(address.host) ? "[" + address.host + "]" : address.host;
	return std::string(address.tls ? "tls://" : "tcp://") + host + ":" + std::to_string(address.port);
}

// A name resolution in flight (getaddrinfo_a): the request and the texts it
// points at live here until the resolver is done with them.
struct Link::Resolution {
	std::string host;
	std::string service;
	addrinfo hints{};
	gaicb request{};

	// The request points into this object's own strings and hints, so they are filled first and
	// the object must stay where it is; that is why it cannot be copied.
	Resolution(const std::string &name, uint16_t port) : host(name), service(std::to_string(port))
	{
		hints.ai_socktype = SOCK_STREAM;
		hints.ai_family = AF_UNSPEC;
		hints.ai_flags = AI_ADDRCONFIG;
		request.ar_name = host.c_str();
		request.ar_service = service.c_str();
		request.ar_request = &hints;
	}

	Resolution(const Resolution &) = delete;
	Resolution &operator=(const Resolution &) = delete;

	// Returns at once, with no notification asked for: poll_resolution() finds the result by
	// looking. Not 0 means the request was never queued.
	int start()
	{
		gaicb *list[] = {&request};
		return getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
	}

	// A request that cannot be cancelled is waited for, so dropping a Resolution may take as long
	// as the resolver does. Freeing it earlier would let the resolver write into freed memory.
	~Resolution()
	{
		if (gai_error(&request) == EAI_INPROGRESS && gai_cancel(&request) == EAI_NOTCANCELED) {
			// The resolver still writes into the request: wait for it.
			const gaicb *list[] = {&request};
			while (gai_error(&request) == EAI_INPROGRESS)
				gai_suspend(list, 1, nullptr);
		}
		if (request.ar_result)
			freeaddrinfo(request.ar_result);
	}
};

// The TLS context is made once and used by every attempt, so unusable certificate files fail here
// with `error` set, not again at each retry.
std::unique_ptr<Link> Link::make(cot_sensor *record, Settings settings, std::string &error)
{
	std::unique_ptr<Link> link(new Link(record, std::move(settings)));
	if (link->settings_.server.tls) {
		link->context_ = tls::make_client_context(link->settings_.files, error);
		if (!link->context_)
			return nullptr;
	}
	link->set_gauge();
	return link;
}

Link::Link(cot_sensor *record, Settings settings)
	: record_(record), settings_(std::move(settings)), name_(address_text(settings_.server)),
	  random_(std::random_device{}()), read_buffer_(kReadChunk)
{
	// A time already past, so a waiting link begins its first attempt at the next step() instead
	// of sitting out a back-off.
	retry_ms_ = INT64_MIN;
}

Link::~Link()
{
	drop_connection();
}

// An open connection still counts as connecting until confirm(), since a server may turn the
// sensor away after the handshake has ended on this side.
State Link::state() const
{
	switch (phase_) {
	case Phase::kWaiting:
	case Phase::kClosed:
		return State::kDown;
	case Phase::kOpen:
		return confirmed_ ? State::kConnected : State::kConnecting;
	default:
		return State::kConnecting;
	}
}

void Link::set_gauge() const
{
	cot_count_set(COT_COUNTER_TAK_LINK_STATE, static_cast<int64_t>(state()));
}

// EPOLLOUT is asked for only while something waits to be written: the set is level-triggered, and
// an idle socket with buffer space would wake the loop without end.
uint32_t Link::wanted() const
{
	switch (phase_) {
	case Phase::kConnecting:
		return EPOLLOUT;
	case Phase::kHandshaking:
		return write_blocked_ ? EPOLLOUT : EPOLLIN;
	case Phase::kOpen: {
		uint32_t events = EPOLLIN | EPOLLRDHUP;
		if (write_blocked_ || read_wants_write_)
			events |= EPOLLOUT;
		return events;
	}
	default:
		return 0;
	}
}

// When the loop must call step() even without an event. It has to cover each time that step() and
// keep_time() check, or that check would wait for unrelated traffic.
int64_t Link::deadline_ms() const
{
	switch (phase_) {
	case Phase::kWaiting:
		return retry_ms_;
	case Phase::kResolving:
		return std::min(attempt_end_ms_, next_look_ms_);
	case Phase::kConnecting:
	case Phase::kHandshaking:
		return attempt_end_ms_;
	case Phase::kOpen: {
		// Already due: the rest may sit decrypted in the TLS session, where epoll cannot see it,
		// so the loop must not wait for the socket.
		if (more_to_read_)
			return INT64_MIN;
		// With a ping interval of 10 s, a last byte at 50 s and the next ping due at 60 s, silence
		// would end the link at 80 s, so 60 s is returned.
		int64_t next = std::min(next_ping_ms_, last_byte_ms_ + kSilentIntervals * settings_.ping_ms);
		if (!confirmed_)
			next = std::min(next, opened_ms_ + settings_.confirm_ms);
		return next;
	}
	case Phase::kClosed:
		return INT64_MAX;
	}
	return INT64_MAX;
}

// Brings the epoll set in line with the current socket and phase; a call that changes nothing
// costs no system call. `tag` comes back with the events, so it must outlive the registration.
void Link::watch(int epoll_fd, void *tag)
{
	const int fd = socket_.get();
	const uint32_t events = fd == -1 ? 0 : wanted();
	if (fd == watched_fd_ && events == watched_events_)
		return;
	if (watched_fd_ != -1 && watched_fd_ != fd)
		epoll_ctl(epoll_fd, EPOLL_CTL_DEL, watched_fd_, nullptr);
	if (fd == -1) {
		watched_fd_ = -1;
		watched_events_ = 0;
		return;
	}
	epoll_event event{};
	event.events = events;
	event.data.ptr = tag;
	const int op = fd == watched_fd_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
	// On failure the registration is forgotten, so the next call sees a difference and tries
	// again.
	if (epoll_ctl(epoll_fd, op, fd, &event) != 0) {
		COT_LOG(ZELQ_LOG_ERROR, kFnLoop, "TAK server %s: cannot watch the connection: %s\n", name_.c_str(),
			system_error(errno).c_str());
		watched_fd_ = -1;
		watched_events_ = 0;
		return;
	}
	watched_fd_ = fd;
	watched_events_ = events;
}

// Final: step() does nothing in kClosed and the deadline is never reached, so no attempt follows.
void Link::close()
{
	drop_connection();
	phase_ = Phase::kClosed;
	set_gauge();
}

// Frees what belongs to one connection or attempt and may be called again with nothing open. The
// phase is left as it was; close() and end() set it.
void Link::drop_connection()
{
	// The session was made on this descriptor, so it goes before the descriptor is closed and its
	// number can be given to another socket.
	session_.reset();
	// Closing the socket takes it out of every epoll set.
	socket_.reset();
	watched_fd_ = -1;
	watched_events_ = 0;
	resolution_.reset();
	if (decoder_ready_) {
		cot_stream_destroy(&decoder_);
		decoder_ready_ = false;
	}
	out_.clear();
	sent_ = 0;
	write_blocked_ = read_wants_write_ = more_to_read_ = false;
}

// Takes the link one step on: `events` is what epoll reported, 0 when only the deadline passed.
// `now_ms` must come from the same clock as the loop's comparison with deadline_ms().
void Link::step(uint32_t events, int64_t now_ms)
{
	const State before = state();
	switch (phase_) {
	case Phase::kWaiting:
		if (now_ms >= retry_ms_)
			begin_attempt(now_ms);
		break;
	case Phase::kResolving:
		poll_resolution(now_ms);
		break;
	case Phase::kConnecting:
		if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))
			finish_connect(now_ms);
		else if (now_ms >= attempt_end_ms_)
			end(kTimeout, "no connection within " + seconds_text(settings_.attempt_ms), now_ms);
		break;
	case Phase::kHandshaking:
		if (events)
			handshake(now_ms);
		else if (now_ms >= attempt_end_ms_)
			end(kTimeout, "no TLS handshake within " + seconds_text(settings_.attempt_ms), now_ms);
		break;
	case Phase::kOpen:
		serve_open(events, now_ms);
		break;
	case Phase::kClosed:
		break;
	}
	// Some paths below set the gauge themselves; this catches the other changes, such as waiting
	// to connecting.
	if (state() != before)
		set_gauge();
}

// The time limit set here spans the whole attempt: resolving, every address tried and the TLS
// handshake share it. attempts_ keeps counting, while tries_ starts over once a connection is
// confirmed.
void Link::begin_attempt(int64_t now_ms)
{
	++attempts_;
	++tries_;
	attempt_end_ms_ = now_ms + settings_.attempt_ms;
	addresses_.clear();
	next_address_ = 0;
	last_error_.clear();
	// An address needs no resolver.
	addrinfo hints{};
	hints.ai_socktype = SOCK_STREAM;
	// AI_NUMERICHOST makes getaddrinfo() fail at once for a name instead of asking the resolver,
	// which would hold up the loop. Only builds that resolve in the loop let it look the name up.
	hints.ai_flags = AI_NUMERICSERV | (kResolveInLoop ? AI_ADDRCONFIG : AI_NUMERICHOST);
	addrinfo *found = nullptr;
	const std::string service = std::to_string(settings_.server.port);
	const int error = getaddrinfo(settings_.server.host.c_str(), service.c_str(), &hints, &found);
	if (error == 0) {
		add_addresses(found);
		freeaddrinfo(found);
		connect_next(now_ms);
		return;
	}
	// Without resolving in the loop, an error here only says that the host is no numeric address,
	// so the name goes to the resolver next.
	if (kResolveInLoop) {
		end(kResolve, std::string("cannot resolve the name: ") + gai_strerror(error), now_ms);
		return;
	}
	resolution_ = std::make_unique<Resolution>(settings_.server.host, settings_.server.port);
	if (const int started = resolution_->start(); started != 0) {
		resolution_.reset();
		end(kResolve, std::string("cannot resolve the name: ") + gai_strerror(started), now_ms);
		return;
	}
	phase_ = Phase::kResolving;
	next_look_ms_ = now_ms + kResolvePollMs;
}

// Called in kResolving alone, where resolution_ is set. While the request runs it only moves the
// next look on, until the attempt's time is up.
void Link::poll_resolution(int64_t now_ms)
{
	const int status = gai_error(&resolution_->request);
	if (status == EAI_INPROGRESS) {
		if (now_ms >= attempt_end_ms_) {
			resolution_.reset();
			end(kTimeout, "the name was not resolved within " + seconds_text(settings_.attempt_ms), now_ms);
		}
		next_look_ms_ = now_ms + kResolvePollMs;
		return;
	}
	if (status != 0) {
		resolution_.reset();
		end(kResolve, std::string("cannot resolve the name: ") + gai_strerror(status), now_ms);
		return;
	}
	// The addresses are copied first, because dropping the resolution frees the list they come
	// from.
	add_addresses(resolution_->request.ar_result);
	resolution_.reset();
	connect_next(now_ms);
}

// Keeps the resolver's order, which is the order connect_next() tries them in, and passes over
// families other than IPv4 and IPv6.
void Link::add_addresses(const addrinfo *list)
{
	for (const addrinfo *at = list; at; at = at->ai_next) {
		if (at->ai_family != AF_INET && at->ai_family != AF_INET6)
			continue;
		sockaddr_storage address{};
		memcpy(&address, at->ai_addr, std::min<size_t>(at->ai_addrlen, sizeof(address)));
		addresses_.push_back(address);
	}
}

// Tries addresses from next_address_ on until one connects or is under way. With two addresses,
// the first in progress leaves next_address_ at 1; if it then fails, finish_connect() comes back
// here and the second is tried. When that fails too, the attempt ends.
void Link::connect_next(int64_t now_ms)
{
	for (; next_address_ < addresses_.size(); ++next_address_) {
		const sockaddr_storage &address = addresses_[next_address_];
		peer_ = sockaddr_text(address);
		socket_.reset(socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
		// The new socket may get the number of the one just closed. Without this, watch() would
		// take it for registered and modify an entry that epoll no longer has.
		watched_fd_ = -1;
		watched_events_ = 0;
		if (!socket_.valid()) {
			last_error_ = "cannot make a socket: " + system_error(errno);
			continue;
		}
		if (::connect(socket_.get(), reinterpret_cast<const sockaddr *>(&address), length_of(address)) == 0) {
			// Stepped on before finish_connect(), which may call back into this method and must
			// then find the next address, not this one.
			++next_address_;
			finish_connect(now_ms);
			return;
		}
		if (errno == EINPROGRESS) {
			++next_address_;
			phase_ = Phase::kConnecting;
			return;
		}
		last_error_ = peer_ + ": " + system_error(errno);
		socket_.reset();
	}
	// Only the last address's error is reported. It is empty when the name gave no IPv4 or IPv6
	// address at all.
	end(kConnect, last_error_.empty() ? "no address for the name" : "cannot connect to " + last_error_, now_ms);
}

// A writable socket only says that connecting is over; SO_ERROR says how. On an error the next
// address is tried within the same attempt.
void Link::finish_connect(int64_t now_ms)
{
	int error = 0;
	socklen_t length = sizeof(error);
	if (getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
		error = errno;
	if (error != 0) {
		last_error_ = peer_ + ": " + system_error(error);
		socket_.reset();
		watched_fd_ = -1;
		connect_next(now_ms);
		return;
	}
	if (!settings_.server.tls) {
		open(now_ms);
		return;
	}
	std::string why;
	session_ = tls::Session::connect(context_.get(), socket_.get(), settings_.server.host.c_str(), why);
	if (!session_) {
		end(kTls, why, now_ms);
		return;
	}
	phase_ = Phase::kHandshaking;
	// The client speaks first in TLS. Waiting for the socket to become readable before this call
	// would wait for a server that is itself waiting for us.
	handshake(now_ms);
}

// One call goes as far as the socket allows. write_blocked_ records which direction it waits for,
// and wanted() turns that into the event to watch.
void Link::handshake(int64_t now_ms)
{
	switch (session_->handshake()) {
	case tls::Io::kDone:
		write_blocked_ = false;
		open(now_ms);
		return;
	case tls::Io::kWantRead:
		write_blocked_ = false;
		return;
	case tls::Io::kWantWrite:
		write_blocked_ = true;
		return;
	case tls::Io::kClosed:
	case tls::Io::kFailed: {
		// The session's error has to be read before end(), which drops the session.
		const std::string why = "TLS handshake with " + peer_ + " failed: " + session_->error();
		end(kTls, why, now_ms);
		return;
	}
	}
}

// Each connection gets a fresh decoder and begins in XML, whatever the one before had agreed. The
// silence clock starts now, as if a byte had just come.
void Link::open(int64_t now_ms)
{
	if (cot_stream_init(&decoder_, settings_.max_event) != 0) {
		end(kStream, "no stream decoder", now_ms);
		return;
	}
	decoder_ready_ = true;
	phase_ = Phase::kOpen;
	opened_ms_ = last_byte_ms_ = now_ms;
	next_ping_ms_ = now_ms + settings_.ping_ms;
	confirmed_ = requested_ = tak_out_ = output_warned_ = false;
	// With a confirm time of 0 the connection is confirmed here, without waiting for a byte or
	// another step.
	keep_time(now_ms);
}

// Said of a server that ended the connection; one that never sent a byte
// may have refused our certificate after the handshake without saying so.
std::string Link::closed_text() const
{
	if (confirmed_)
		return "closed by the server";
	return session_ ? "closed by the server right after the TLS handshake, before it sent anything"
					: "closed by the server before it sent anything";
}

// Writes what waited, reads, then flushes again, since reading may have queued answers. A false
// from either means end() has run and the connection is gone, so nothing after it may go on.
void Link::serve_open(uint32_t events, int64_t now_ms)
{
	if ((events & EPOLLOUT) && !flush(now_ms))
		return;
	if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) || more_to_read_ ||
		(read_wants_write_ && (events & EPOLLOUT))) {
		if (!read_some(now_ms))
			return;
	}
	if (!flush(now_ms))
		return;
	keep_time(now_ms);
}

// Pings when one is due, finds a silent server, and counts the connection
// made once it has shown it is.
void Link::keep_time(int64_t now_ms)
{
	if (phase_ != Phase::kOpen)
		return;
	if (!confirmed_ && now_ms - opened_ms_ >= settings_.confirm_ms && !confirm(now_ms))
		return;
	const int64_t silent_ms = kSilentIntervals * settings_.ping_ms;
	// Any byte counts, not just an answer to a ping. With a ping interval of 10 s the link ends
	// after 30 s without one.
	if (now_ms - last_byte_ms_ >= silent_ms) {
		end(kSilent, "no byte from the server for " + seconds_text(now_ms - last_byte_ms_), now_ms);
		return;
	}
	if (now_ms >= next_ping_ms_) {
		send(control::ping(settings_.identity.callsign, wall_ms()));
		// Counted from now and not from the time it was due, so a late step sends one ping and
		// does not catch up on missed ones.
		next_ping_ms_ = now_ms + settings_.ping_ms;
		flush(now_ms);
	}
}

// The connection is made: said, and the sensor announced. Sent only now,
// so a server that refuses our certificate after the handshake reads
// nothing of ours and its refusal reaches us instead of a reset. False when
// the connection ended.
bool Link::confirm(int64_t now_ms)
{
	// Set before the flush below, so that a failure there is treated by end() as a lost
	// connection, not as a failed attempt.
	confirmed_ = true;
	const std::string tries = tries_ > 1 ? " at attempt " + std::to_string(tries_) : "";
	COT_LOG(ZELQ_LOG_NOTICE, kFnLoop, "TAK server %s: connected to %s as '%s'%s\n", name_.c_str(), peer_.c_str(),
		settings_.identity.callsign.c_str(), tries.c_str());
	// From here the back-off starts from its first delay again, and each kind of failure is worth
	// a warning again.
	failures_ = 0;
	tries_ = 0;
	said_ = 0;
	set_gauge();
	send(control::announcement(settings_.identity, wall_ms()));
	return flush(now_ms);
}

// Reads until the socket has no more or the step's share is used up. True means the link still
// stands, whether or not anything came; false means end() has run.
bool Link::read_some(int64_t now_ms)
{
	more_to_read_ = false;
	read_wants_write_ = false;
	size_t total = 0;
	while (total < kReadPerStep) {
		size_t got = 0;
		if (session_) {
			switch (session_->read(read_buffer_.data(), read_buffer_.size(), got)) {
			case tls::Io::kDone:
				break;
			case tls::Io::kWantRead:
				return true;
			case tls::Io::kWantWrite:
				// TLS may have to write before it can read on. The flag makes wanted() ask for
				// EPOLLOUT and serve_open() read again when it comes.
				read_wants_write_ = true;
				return true;
			case tls::Io::kClosed:
				end(kClosedEarly, closed_text(), now_ms);
				return false;
			case tls::Io::kFailed: {
				// Before its first byte, the server may still refuse the handshake (TLS 1.3).
				const std::string why =
					(confirmed_ ? "TLS with " : "TLS handshake with ") + peer_ + " failed: " + session_->error();
				end(kTls, why, now_ms);
				return false;
			}
			}
		} else {
			const ssize_t n = recv(socket_.get(), read_buffer_.data(), read_buffer_.size(), MSG_DONTWAIT);
			if (n == 0) {
				end(kClosedEarly, closed_text(), now_ms);
				return false;
			}
			if (n < 0) {
				// Nothing is lost by stopping here: epoll is level-triggered and reports the
				// socket again if bytes are waiting.
				if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
					return true;
				end(kConnect, "cannot read: " + system_error(errno), now_ms);
				return false;
			}
			got = static_cast<size_t>(n);
		}
		total += got;
		last_byte_ms_ = now_ms;
		// The first byte confirms the connection without waiting for the confirm time. Done before
		// take(), so the announcement is queued ahead of any answer to these bytes.
		if (!confirmed_ && !confirm(now_ms))
			return false;
		if (!take(read_buffer_.data(), got, now_ms))
			return false;
	}
	// The share ran out before the socket did, so deadline_ms() makes the link due at once and the
	// other sockets get their turn in between.
	more_to_read_ = true;
	return true;
}

// Feeds what came to the decoder and hands each event on; false when the
// connection ended.
bool Link::take(const char *bytes, size_t length, int64_t now_ms)
{
	cot_stream_status status = cot_stream_feed(&decoder_, bytes, length);
	cot_stream_event event{};
	// Ends with COT_STREAM_NONE when the decoder needs more bytes, which keeps the link, or with
	// another status when it refuses the stream, which ends it.
	while (status == COT_STREAM_NONE && (status = cot_stream_next(&decoder_, &event)) == COT_STREAM_EVENT) {
		if (event.kind == COT_STREAM_XML && verbose_enabled(record_))
			__zelq_verbose(__FILE__, __LINE__, kFnLoop, -1, "[%08llx] Got from TAK server %s: '%s'\n",
				record_->verbose_id, name_.c_str(), event.bytes);
		const control::Event control =
			cot_handle_stream_event(record_, event, settings_.server.tls ? COT_TRANSPORT_TLS : COT_TRANSPORT_TCP);
		// The decoder is switched before the next event is taken out: bytes after the server's
		// agreement are v1 already and may have come in the same read.
		if (control.kind != control::Kind::kNone && !answer(control))
			cot_stream_use_tak(&decoder_);
		status = COT_STREAM_NONE;
	}
	if (status == COT_STREAM_NONE)
		return true;
	end(kStream, std::string("the server's stream was refused: ") + cot_stream_reason(&decoder_), now_ms);
	return false;
}

// Acts on a control event; false when the server agreed to v1, so what
// follows the event is read as v1 (the caller switches the decoder).
bool Link::answer(const control::Event &control)
{
	const int64_t now = wall_ms();
	switch (control.kind) {
	case control::Kind::kOffer:
		// A repeated offer brings no second request, neither while one is unanswered nor once v1
		// is in use.
		if (control.yes && settings_.negotiate && !requested_ && !tak_out_) {
			requested_ = true;
			send(control::request(now));
		}
		return true;
	case control::Kind::kResponse:
		// A response nobody asked for is ignored, so the server cannot switch the link to v1 on
		// its own.
		if (!requested_)
			return true;
		requested_ = false;
		if (!control.yes) {
			COT_LOG(ZELQ_LOG_WARNING, kFnLoop, "TAK server %s: refused TAK protocol v1; the link stays XML\n",
				name_.c_str());
			return true;
		}
		COT_LOG(ZELQ_LOG_NOTICE, kFnLoop, "TAK server %s: TAK protocol v1 agreed\n", name_.c_str());
		// Events queued from now on are v1 frames; those already in out_ stay XML and go out ahead
		// of them.
		tak_out_ = true;
		return false;
	case control::Kind::kPing:
		send(control::pong(settings_.identity.callsign, now));
		return true;
	default:
		return true;
	}
}

// Only queues the event; flush() writes it. An event goes in whole or not at all: with a limit of
// 1000 bytes and 950 unsent, one of 100 is dropped, as part of it would garble the stream.
void Link::send(const control::Outgoing &event)
{
	const std::string bytes = tak_out_ ? control::to_tak_frame(event) : control::to_xml(event);
	if (out_.size() - sent_ + bytes.size() > settings_.max_output) {
		if (!output_warned_)
			COT_LOG(ZELQ_LOG_WARNING, kFnLoop,
				"TAK server %s: does not read what it is sent; dropping the sensor's events until it does\n",
				name_.c_str());
		output_warned_ = true;
		return;
	}
	if (sent_ > 0 && sent_ == out_.size()) {
		out_.clear();
		sent_ = 0;
	}
	out_ += bytes;
}

// Writes what waits; false when the connection ended.
bool Link::flush(int64_t now_ms)
{
	while (sent_ < out_.size()) {
		size_t sent = 0;
		if (session_) {
			switch (session_->write(out_.data() + sent_, out_.size() - sent_, sent)) {
			case tls::Io::kDone:
				break;
			case tls::Io::kWantRead:
			case tls::Io::kWantWrite:
				write_blocked_ = true;
				return true;
			case tls::Io::kClosed:
				end(kClosedEarly, closed_text(), now_ms);
				return false;
			case tls::Io::kFailed: {
				const std::string why = "TLS with " + peer_ + " failed: " + session_->error();
				end(kTls, why, now_ms);
				return false;
			}
			}
		} else {
			// MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
			// SIGPIPE could end the process.
			const ssize_t n =
				::send(socket_.get(), out_.data() + sent_, out_.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
			if (n < 0) {
				if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
					write_blocked_ = true;
					return true;
				}
				end(kConnect, "cannot write: " + system_error(errno), now_ms);
				return false;
			}
			sent = static_cast<size_t>(n);
		}
		// A write may take only part of the bytes; the next one goes on from here.
		sent_ += sent;
	}
	out_.clear();
	sent_ = 0;
	write_blocked_ = false;
	// Reached only with everything written, so the warning about a server that does not read can
	// be given again if it falls behind later.
	output_warned_ = false;
	return true;
}

// Doubles per failure in a row. With a first delay of 1 s and a maximum of 60 s, the third failure
// gives 4 s and the seventh 64 s, cut to 60 s. Doubling stops at the maximum, so a long outage
// cannot overflow it.
int64_t Link::backoff_ms()
{
	int64_t delay = settings_.backoff_first_ms;
	for (uint64_t i = 1; i < failures_ && delay < settings_.backoff_max_ms; ++i)
		delay *= 2;
	delay = std::min(delay, settings_.backoff_max_ms);
	// The random share is only taken off, so the maximum holds: a share of 0.2 turns 60 s into 48
	// s. It keeps many sensors from returning to a restarted server at the same moment.
	const double share = std::uniform_real_distribution<double>(0.0, settings_.jitter)(random_);
	return delay - static_cast<int64_t>(std::llround(static_cast<double>(delay) * share));
}

// The one way out of a failed attempt or a lost connection: frees it, sets the time of the next
// attempt and goes back to waiting. Callers must not touch the session or socket afterwards.
void Link::end(Failure kind, const std::string &why, int64_t now_ms)
{
	// Taken before the phase and confirmed_ are reset below; it decides between "lost" and a
	// failed attempt.
	const bool was_connected = phase_ == Phase::kOpen && confirmed_;
	drop_connection();
	phase_ = Phase::kWaiting;
	confirmed_ = false;
	tak_out_ = false;
	// Counted before backoff_ms(), which expects this failure to be included: 1 gives the first
	// delay.
	++failures_;
	const int64_t delay = backoff_ms();
	retry_ms_ = now_ms + delay;
	if (was_connected) {
		++reconnects_;
		cot_count(COT_COUNTER_TAK_RECONNECTS, 1);
		said_ = kind;
		COT_LOG(ZELQ_LOG_WARNING, kFnLoop, "TAK server %s: lost (%s); retrying in %s\n", name_.c_str(), why.c_str(),
			seconds_text(delay).c_str());
	} else if (!(said_ & kind)) {
		const bool first = said_ == 0;
		said_ |= kind;
		COT_LOG(ZELQ_LOG_WARNING, kFnLoop, "TAK server %s: %s (%s); retrying in %s\n", name_.c_str(),
			first ? "cannot connect" : "still down, now", why.c_str(), seconds_text(delay).c_str());
	} else {
		COT_DEBUG(kFnLoop, "TAK server %s: attempt %llu failed (%s); retrying in %s\n", name_.c_str(),
			static_cast<unsigned long long>(failures_), why.c_str(), seconds_text(delay).c_str());
	}
	set_gauge();
}

}  // namespace cot::takserver
