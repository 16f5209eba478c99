/*
 * Screens HTTP connections before the server sees them. One thread sits in epoll: it accepts and
 * counts clients, peeks at what each has sent when new bytes arrive, and screens the request from
 * its first byte again until it passes, is refused or runs out of time. A pass moves the
 * descriptor to the hand-off callback with its bytes unread; a refusal or timeout gets a short
 * JSON answer and a close. The map of waiting clients is used without a lock, so stop() joins the
 * thread before touching it, while the connection counts need a mutex because released() comes
 * from other threads. The order of calls is open, start, stop.
 */
#include "http_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <jansson.h>

#include "http_headers.h"
#include "zelq/logger.h"
#include "zelq_common/error_text.h"
#include "zelq_common/trim.h"
#include "zelq_common/unique_fd.h"

namespace zelq::host {
namespace {

using Clock = std::chrono::steady_clock;

const char *reason_phrase(unsigned status)
{
	switch (status) {
	case 400: return "Bad Request";
	case 408: return "Request Timeout";
	case 413: return "Content Too Large";
	case 414: return "URI Too Long";
	case 431: return "Request Header Fields Too Large";
	case 503: return "Service Unavailable";
	case 505: return "HTTP Version Not Supported";
	default: return "Error";
	}
}

// The sizes are compared first, so std::equal cannot read past the end of `b`. The casts are
// needed because tolower is undefined for a negative char.
bool equals_ignoring_case(std::string_view a, std::string_view b)
{
	return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
		return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
	});
}

// A request line or header value without the blanks around it, nor the
// line's CR at its end.
std::string_view trimmed_line(std::string_view text) { return trim_back(trim_front(text), " \t\r"); }

Screening pass()
{
	Screening verdict;
	verdict.outcome = Screening::kPass;
	return verdict;
}

Screening reject(unsigned status, std::string message)
{
	return Screening{Screening::kReject, status, std::move(message)};
}

// The end of the header block (the empty line), or npos.
size_t header_block_end(std::string_view text)
{
	// Looks at what follows each line feed. In "Host: a\r\n\r\n" the first one is at 8, the next
	// two bytes are CR LF, and the result is 11, just past the empty line. A line feed or CR at
	// the very end of the text is no match yet, so the caller waits for more.
	for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
		const size_t next = at + 1;
		if (next < text.size() && text[next] == '\n')
			return next + 1;
		if (next + 1 < text.size() && text[next] == '\r' && text[next + 1] == '\n')
			return next + 2;
	}
	return std::string_view::npos;
}

// The HTTP library decodes %00 into the path or a query value and every
// reader of those stops at it: "/app.js%00.html" would be served as
// "/app.js" and "since=1%00x" read as 1. No honest client sends one.
bool has_encoded_nul(std::string_view target)
{
	// A '%' near the end gives a shorter piece, which cannot equal "00". "%2500" passes: its one
	// '%' is followed by "25".
	for (size_t at = target.find('%'); at != std::string_view::npos; at = target.find('%', at + 1))
		if (target.substr(at + 1, 2) == "00")
			return true;
	return false;
}

Screening screen_request_line(std::string_view line, const GateLimits &limits)
{
	// In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target has 6 - 3 - 1 = 2 bytes and
	// the version starts at 7. A single space makes both positions equal, and a space at 0 means
	// there is no method.
	const size_t first = line.find(' ');
	const size_t last = line.rfind(' ');
	if (first == std::string_view::npos || first == last || first == 0)
		return reject(400, "malformed request line");
	if (last - first - 1 > limits.max_target_bytes)
		return reject(414, "request target too long");
	if (has_encoded_nul(line.substr(first + 1, last - first - 1)))
		return reject(400, "a NUL byte (%00) in the request target");
	const std::string_view version = line.substr(last + 1);
	if (version != "HTTP/1.1" && version != "HTTP/1.0")
		return version.starts_with("HTTP/") ? reject(505, "only versions 1.0 and 1.1 of the protocol are served")
						    : reject(400, "malformed request line");
	return pass();
}

// Eighteen digits stay below 10^18, so the later std::stoull cannot overflow and throw.
bool plain_digits(std::string_view text)
{
	return !text.empty() && text.size() <= 18 &&
		std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Tab is allowed, as are bytes from 0x80 up, which the cast keeps from looking negative and so
// below 0x20. A CR inside a line is refused; the one at its end has been removed by then.
bool has_control_byte(std::string_view text)
{
	return std::any_of(text.begin(), text.end(), [](char c) {
		const auto byte = static_cast<unsigned char>(c);
		return (byte < 0x20 && byte != '\t') || byte == 0x7f;
	});
}

// `host_required`: an HTTP/1.1 request must name its Host.
Screening screen_headers(std::string_view block, const GateLimits &limits, bool host_required)
{
	// Empty means no Content-Length so far. That is unambiguous because plain_digits refuses an
	// empty value.
	std::string_view length_seen;
	bool transfer_encoding = false;
	bool host_seen = false;
	while (!block.empty()) {
		const size_t eol = block.find('\n');
		const std::string_view raw = block.substr(0, eol);
		block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 1);
		std::string_view line = raw;
		if (!line.empty() && line.back() == '\r')
			line.remove_suffix(1);
		if (line.empty())
			break;
		const size_t colon = line.find(':');
		// A leading blank would continue the previous header's value; such folded lines are
		// refused, not joined.
		if (line.front() == ' ' || line.front() == '\t' || colon == std::string_view::npos || colon == 0 ||
			has_control_byte(line))
			return reject(400, "malformed header line");
		const std::string_view name = line.substr(0, colon);
		const std::string_view value = trimmed_line(line.substr(colon + 1));
		if (equals_ignoring_case(name, "Host")) {
			host_seen = true;
		} else if (equals_ignoring_case(name, "Transfer-Encoding")) {
			transfer_encoding = true;
		} else if (equals_ignoring_case(name, "Content-Length")) {
			// A repeated length must match as text: "5" twice is accepted, "5" and "05" are not.
			if (!plain_digits(value) || (!length_seen.empty() && length_seen != value))
				return reject(400, "Content-Length must be one whole number of bytes");
			length_seen = value;
		}
	}
	if (host_required && !host_seen)
		return reject(400, "an HTTP/1.1 request needs a Host header");
	// With both headers present, two readers could disagree on where the body ends.
	if (transfer_encoding && !length_seen.empty())
		return reject(400, "Content-Length and Transfer-Encoding together");
	// The limit itself is allowed: by default 1048576 passes and 1048577 gets 413.
	if (!length_seen.empty() && std::stoull(std::string(length_seen)) > limits.max_body_bytes)
		return reject(413, "request bodies are not accepted");
	return pass();
}

// ---- The gate's thread ----

// A client address as a key for counting, and whether it is this host.
struct Peer {
	// The address as text without the port, so all connections from one address share a count. A
	// family other than IPv4 or IPv6 leaves it empty.
	std::string key;
	bool loopback = false;

	explicit Peer(const sockaddr *addr)
	{
		char text[INET6_ADDRSTRLEN] = "";
		if (addr->sa_family == AF_INET) {
			const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
			inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
			loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
		} else if (addr->sa_family == AF_INET6) {
			const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(addr);
			inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
			loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) ||
				(IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127);
		}
		key = text;
	}
};

// A counted connection whose headers are still awaited. The address is kept because the count has
// to be given back under the same one.
struct Waiting {
	UniqueFd fd;
	sockaddr_storage addr{};
	socklen_t length = 0;
	Clock::time_point deadline;
};

class GateImpl final : public Gate {
public:
	GateImpl(const GateLimits &limits, HandOff hand_off) : limits_(limits), hand_off_(std::move(hand_off)) {}

	// Destroying a std::thread that is still joinable would end the process. After an earlier
	// stop(), this call returns at once.
	~GateImpl() override { stop(); }

	bool open(const ListenAddress &address, std::string &error)
	{
		const int family = address.ipv6 ? AF_INET6 : AF_INET;
		listen_fd_.reset(socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
		const int listener = listen_fd_.get();
		const int on = 1;
		// The chain ends at the first call that fails, so errno below belongs to that call.
		if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
			(address.ipv6 && setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
			bind(listener, reinterpret_cast<const sockaddr *>(&address.addr), address.length) != 0 ||
			listen(listener, 1024) != 0) {
			error = std::string("cannot listen for HTTP: ") + zelq::error_text(errno);
			return false;
		}
		sockaddr_storage bound{};
		socklen_t bound_length = sizeof bound;
		// Reads the port back from the socket, so that binding to port 0 reports the one the
		// kernel chose.
		getsockname(listener, reinterpret_cast<sockaddr *>(&bound), &bound_length);
		port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
							  : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
		epoll_fd_.reset(epoll_create1(EPOLL_CLOEXEC));
		wake_fd_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
		if (!epoll_fd_.valid() || !wake_fd_.valid() || !watch(listener) || !watch(wake_fd_.get())) {
			error = std::string("cannot set up the HTTP listener: ") + zelq::error_text(errno);
			return false;
		}
		return true;
	}

	void start() override { thread_ = std::thread([this] { run(); }); }

	void stop() override
	{
		if (!thread_.joinable())
			return;
		// An eventfd takes exactly eight bytes. The counter is not read back, so it stays readable
		// and a gate once stopped cannot be started again.
		const uint64_t one = 1;
		if (write(wake_fd_.get(), &one, sizeof one) < 0)
			zelq_log(ZELQ_LOG_WARNING, __FILE__, __LINE__, __func__, "HTTP gate: cannot wake: %s\n",
				zelq::error_text(errno).c_str());
		thread_.join();
		// Each waiting client still holds a count; those go back before clear() closes the sockets
		// and discards the addresses.
		for (auto &[fd, waiting] : waiting_)
			forget(reinterpret_cast<const sockaddr *>(&waiting.addr));
		waiting_.clear();
	}

	void released(const sockaddr *addr) override { forget(addr); }

	int port() const override { return port_; }

private:
	// The listener and the wake-up are watched level-triggered. A waiting
	// client is edge-triggered: its bytes are only peeked at, so they stay
	// readable, and a level-triggered watch would wake the gate again at once
	// for a request that is still incomplete (a half-sent header would cost a
	// core until its deadline). An edge comes only when new bytes arrive.
	bool watch(int fd, bool on_new_bytes_only = false)
	{
		epoll_event event{};
		event.events = on_new_bytes_only ? (EPOLLIN | EPOLLRDHUP | EPOLLET) : EPOLLIN;
		event.data.fd = fd;
		return epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
	}

	void run()
	{
		std::vector<epoll_event> events(256);
		for (;;) {
			// The 100 ms timeout lets expire() run when nothing happens, so a deadline may be
			// overrun by about that much. After EINTR `n` is -1 and the event loop below is
			// skipped.
			const int n = epoll_wait(epoll_fd_.get(), events.data(), static_cast<int>(events.size()), 100);
			if (n < 0 && errno != EINTR) {
				zelq_log(ZELQ_LOG_ERROR, __FILE__, __LINE__, __func__, "HTTP gate: epoll_wait: %s\n",
					zelq::error_text(errno).c_str());
				return;
			}
			for (int i = 0; i < n; ++i) {
				const int fd = events[static_cast<size_t>(i)].data.fd;
				if (fd == wake_fd_.get())
					return;
				if (fd == listen_fd_.get())
					accept_all();
				else
					look_at(fd);
			}
			expire(Clock::now());
		}
	}

	void accept_all()
	{
		for (;;) {
			Waiting waiting;
			waiting.length = sizeof waiting.addr;
			waiting.fd.reset(accept4(listen_fd_.get(), reinterpret_cast<sockaddr *>(&waiting.addr), &waiting.length,
				SOCK_NONBLOCK | SOCK_CLOEXEC));
			if (!waiting.fd.valid()) {
				// Any failure ends this round. The listener is level-triggered, so clients still
				// queued after EINTR or ECONNABORTED wake the gate again.
				if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
					log_accept_failure();
				return;
			}
			admit(std::move(waiting));
		}
	}

	// Out of descriptors (or a like failure) would otherwise repeat on
	// every wake-up for as long as it lasts.
	void log_accept_failure()
	{
		const auto now = Clock::now();
		if (now - last_accept_failure_log_ < std::chrono::seconds(10))
			return;
		last_accept_failure_log_ = now;
		zelq_log(ZELQ_LOG_WARNING, __FILE__, __LINE__, __func__, "HTTP: cannot accept a connection: %s\n",
			zelq::error_text(errno).c_str());
	}

	void admit(Waiting waiting)
	{
		const auto *addr = reinterpret_cast<const sockaddr *>(&waiting.addr);
		// A refused connection was not counted, so it is answered without forget().
		if (!count(addr)) {
			answer(std::move(waiting.fd), 503, "too many connections; try again later");
			return;
		}
		// Set once and not extended by later bytes, so sending one byte at a time gains no time.
		waiting.deadline = Clock::now() + limits_.header_timeout;
		const int fd = waiting.fd.get();
		// Bytes that came before this call are not missed: adding a descriptor that is already
		// readable reports an event.
		if (!watch(fd, true)) {
			forget(addr);
			return;
		}
		waiting_.emplace(fd, std::move(waiting));
	}

	void look_at(int fd)
	{
		auto it = waiting_.find(fd);
		if (it == waiting_.end())
			return;
		std::string &buffer = peek_buffer_;
		// The extra byte lets a peek exceed the limit, 16385 against 16384 by default. Without it,
		// screen_request could not see that the headers are too large and the client would wait
		// for its deadline.
		buffer.resize(limits_.max_header_bytes + 1);
		const ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_PEEK);
		if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
			return;
		// Zero means the client closed with nothing left to read, and a negative value a broken
		// connection; neither gets an answer.
		if (got <= 0) {
			drop(it);
			return;
		}
		const Screening verdict =
			screen_request(std::string_view(buffer.data(), static_cast<size_t>(got)), limits_);
		if (verdict.outcome == Screening::kIncomplete)
			return;
		// The entry and the watch must go before the hand-off. Afterwards the server owns the
		// descriptor, and its number may be reused while a leftover entry still names it.
		Waiting waiting = std::move(it->second);
		waiting_.erase(it);
		epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, fd, nullptr);
		// Points into the local `waiting`, so it outlives the erased entry. After a successful
		// hand-off the count stays taken until released() gives it back.
		const auto *addr = reinterpret_cast<const sockaddr *>(&waiting.addr);
		if (verdict.outcome == Screening::kReject) {
			forget(addr);
			// Taking in what was sent lets the close end with a FIN rather
			// than a reset that could discard the answer; if that fails, the
			// answer may be lost, which is all a failure here could cost.
			(void)recv(fd, buffer.data(), static_cast<size_t>(got), 0);
			answer(std::move(waiting.fd), verdict.status, verdict.message);
			return;
		}
		// The server takes the descriptor whether it can serve it or not.
		if (!hand_off_(waiting.fd.release(), addr, waiting.length))
			forget(addr);
	}

	void expire(Clock::time_point now)
	{
		for (auto it = waiting_.begin(); it != waiting_.end();) {
			if (it->second.deadline > now) {
				++it;
				continue;
			}
			epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, it->first, nullptr);
			forget(reinterpret_cast<const sockaddr *>(&it->second.addr));
			// Moved out first, because erasing the entry would otherwise close the socket before
			// the answer is sent.
			UniqueFd fd = std::move(it->second.fd);
			it = waiting_.erase(it);
			answer(std::move(fd), 408, "the request's headers did not arrive in time");
		}
	}

	// No EPOLL_CTL_DEL is needed here: closing the socket's only descriptor ends its watch.
	void drop(std::unordered_map<int, Waiting>::iterator it)
	{
		forget(reinterpret_cast<const sockaddr *>(&it->second.addr));
		waiting_.erase(it);
	}

	// Sends a short answer without waiting on the client, then closes. A
	// client that cannot take it at once does not get it.
	static void answer(UniqueFd fd, unsigned status, const std::string &message)
	{
		// MSG_NOSIGNAL turns a send to a client that has gone into an error instead of a SIGPIPE,
		// which by default ends the process.
		const std::string response = gate_error_response(status, message);
		(void)send(fd.get(), response.data(), response.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
		shutdown(fd.get(), SHUT_WR);
	}

	// Counts a new connection from `addr`; false when a limit is reached.
	bool count(const sockaddr *addr)
	{
		const Peer peer(addr);
		std::lock_guard<std::mutex> lock(counts_mutex_);
		// Both limits are tested before either count rises, so a refusal leaves nothing to undo.
		// With a limit of 64, the 64th connection finds 63 and is admitted; the 65th is refused.
		if (open_ >= limits_.max_connections)
			return false;
		if (!exempt(peer)) {
			unsigned &mine = per_address_[peer.key];
			if (mine >= limits_.max_per_address)
				return false;
			++mine;
		}
		++open_;
		return true;
	}

	// count() and forget() must agree on this for the same address, or the per-address counts
	// would drift; limits_ is const, so they do.
	bool exempt(const Peer &peer) const { return peer.loopback && limits_.loopback_exempt; }

	// The inverse of count(): call it once for each counted connection, with the same address.
	void forget(const sockaddr *addr)
	{
		const Peer peer(addr);
		std::lock_guard<std::mutex> lock(counts_mutex_);
		if (open_ > 0)
			--open_;
		if (exempt(peer))
			return;
		auto it = per_address_.find(peer.key);
		// Erasing at zero keeps the map to addresses that have open connections.
		if (it != per_address_.end() && --it->second == 0)
			per_address_.erase(it);
	}

	const GateLimits limits_;
	// Runs on the gate's thread with no lock held, so calling released() from inside it does not
	// deadlock.
	const HandOff hand_off_;
	UniqueFd listen_fd_, epoll_fd_, wake_fd_;
	int port_ = 0;
	std::thread thread_;

	// The gate thread's own: connections whose headers are awaited, by
	// descriptor number.
	std::unordered_map<int, Waiting> waiting_;
	// A member so that its memory is reused from one peek to the next.
	std::string peek_buffer_;
	Clock::time_point last_accept_failure_log_{};

	// Shared with libmicrohttpd's threads, which report closed connections.
	std::mutex counts_mutex_;
	// Waiting and handed-on connections together, exempt loopback ones included.
	unsigned open_ = 0;
	std::map<std::string, unsigned> per_address_;
};

}  // namespace

Screening screen_request(std::string_view received, const GateLimits &limits)
{
	if (received.find('\0') != std::string_view::npos)
		return reject(400, "malformed request");
	const size_t line_end = received.find('\n');
	// The 32 spare bytes leave room for the method, spaces, version and CR around a target of full
	// length. By default 8225 bytes without a line feed give 414; fewer mean wait.
	if (line_end == std::string_view::npos)
		return received.size() > limits.max_target_bytes + 32 ? reject(414, "request target too long")
								      : Screening{};
	const std::string_view request_line = trimmed_line(received.substr(0, line_end));
	// The request line is judged as soon as it is complete, so a bad one is answered without
	// waiting for the headers.
	Screening line = screen_request_line(request_line, limits);
	if (line.outcome != Screening::kPass)
		return line;
	const bool host_required = request_line.ends_with("HTTP/1.1");
	const std::string_view rest = received.substr(line_end + 1);
	// header_block_end only finds an empty line that follows another line, so a request with no
	// headers at all, whose rest starts with the empty line, is caught here.
	const size_t end = rest.starts_with("\r\n") ? 2 : rest.starts_with("\n") ? 1 : header_block_end(rest);
	if (end == std::string_view::npos)
		return received.size() > limits.max_header_bytes ? reject(431, "request headers too large")
								 : Screening{};
	return screen_headers(rest.substr(0, end), limits, host_required);
}

std::string gate_error_response(unsigned status, const std::string &message)
{
	json_t *root = json_pack("{s:s}", "error", message.c_str());
	// json_pack gives null if the message is not valid UTF-8; the body is then "{}". Both free and
	// json_decref accept null.
	char *text = root ? json_dumps(root, JSON_COMPACT) : nullptr;
	const std::string body = std::string(text ? text : "{}") + "\n";
	free(text);
	json_decref(root);

	std::string response = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
	response += std::string("Content-Type: ") + kJsonContentType + "\r\n";
	for (const HeaderField &field : kSecurityHeaders)
		response += std::string(field.name) + ": " + field.value + "\r\n";
	// This status comes from the connection limits, which ease as other connections close, so a
	// retry can succeed.
	if (status == 503)
		response += "Retry-After: 1\r\n";
	// The length counts the bytes of the body with its final line feed.
	response += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
	return response;
}

std::unique_ptr<Gate> Gate::open(const ListenAddress &address, const GateLimits &limits, HandOff hand_off,
	std::string &error)
{
	// From here the kernel already queues clients, but none is accepted until start(). If opening
	// fails, the gate is destroyed with no thread to join.
	auto gate = std::make_unique<GateImpl>(limits, std::move(hand_off));
	if (!gate->open(address, error))
		return nullptr;
	return gate;
}

}  // namespace zelq::host
