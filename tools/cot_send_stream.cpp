// cot-send's streams: every connection in one thread, polled, each going
// through the same steps: connect, TLS handshake, TAK protocol negotiation,
// sending, and a clean close. Events are handed to whichever connection has
// room, in turn, so a slow one does not hold the others back; what a
// listener sends back is read and dropped, so its output never fills up.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cot_control.h"
#include "cot_send.h"
#include "cot_stream.h"
#include "cot_tls.h"
#include "zelq_common/error_text.h"
#include "zelq_common/unique_fd.h"

namespace cot_send {

namespace {

using Clock = std::chrono::steady_clock;
using cot::tls::Io;

// Bytes a connection holds for its socket before it takes another event.
constexpr size_t kHighWater = size_t{64} * 1024;
// Reads of one connection in one pass, so a listener that floods us cannot
// hold the others up.
constexpr int kReadsPerPass = 16;
// Descriptors beyond the connections' (standard streams, the libraries').
constexpr long kSpareDescriptors = 32;

// Drives all the TCP or TLS connections from one poll loop in Sender::run. A Stream moves from
// connecting through an optional handshake and an optional offer and answer to kSending, and no
// event is queued until every stream is there. queue_due then puts due events into the streams'
// buffers in turn, serve moves bytes when poll reports a socket ready, and wrote counts an event
// once its last byte is taken. When all is written, finish closes our ends and waits for the
// listener's. One failed stream ends the whole run, and its reason is the one line printed.
enum class State {
	kConnecting,
	kHandshaking,
	kAwaitOffer,  // for the listener's t-x-takp-v
	kAwaitResponse,  // for its t-x-takp-r
	kSending,
	kClosing,  // our end closed; waiting for the listener's
	kDone,
	kFailed,
};

// One connection with its buffers and its place in the steps. Sender holds each through a
// unique_ptr, so the pointers used during a pass stay valid.
struct Stream {
	explicit Stream(int n) : number(n) {}
	~Stream()
	{
		// answered destroys the decoder early and clears the flag, so it is destroyed exactly once
		// on either path.
		if (decoding)
			cot_stream_destroy(&decoder);
	}
	Stream(const Stream &) = delete;
	Stream &operator=(const Stream &) = delete;

	size_t pending() const { return out.size() - out_at; }

	const int number;  // from 1, for its lines
	// Declared before tls because members are destroyed in reverse order: the session goes first,
	// while its descriptor is still open.
	zelq::UniqueFd fd;
	std::unique_ptr<cot::tls::Session> tls;
	State state = State::kConnecting;
	Clock::time_point deadline;  // of the step it waits on
	short wanted = POLLOUT;  // what the handshake waits for
	bool read_wants_write = false;
	bool more_to_read = false;  // stopped reading at kReadsPerPass
	bool close_pending = false;  // the TLS close still to go out
	std::string out;  // bytes for the socket, from out_at
	size_t out_at = 0;
	// These running totals count every byte, the negotiation request included, and never go back,
	// so trimming out does not disturb them.
	uint64_t queued = 0;  // bytes ever queued
	uint64_t written = 0;  // bytes ever written
	// With events of 300 and 200 bytes the ends are 300 and 500; after 400 bytes written only the
	// first counts as sent.
	std::deque<uint64_t> event_ends;  // `queued` after each event not yet written whole
	bool decoding = false;  // reading the negotiation's events
	cot_stream decoder{};
	std::string error;
};

std::string plural(size_t n, const char *word)
{
	return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

class Sender {
public:
	Sender(const Options &o, Events &events, const sockaddr_in &to)
		: o_(o), events_(events), to_(to), count_(events.count()),
		  wait_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.wait_s))),
		  peer_(o.host + ":" + std::to_string(o.port))
	{
	}

	// Returns 2 before any connection is opened when descriptors or TLS files do not suffice,
	// otherwise 1 after a failure and 0 when all streams reached kDone.
	int run()
	{
		if (!enough_descriptors() || (o_.transport == Transport::kTls && !make_context()))
			return 2;
		// fail sets failed_, so the first connection that cannot even start stops the rest from
		// being opened.
		for (long i = 0; i < o_.connections && !failed_; ++i)
			open(*streams_.emplace_back(std::make_unique<Stream>(static_cast<int>(i + 1))));
		while (!failed_ && !all_in(State::kDone)) {
			const Clock::time_point now = Clock::now();
			check_deadlines(now);
			if (failed_)
				break;
			// The clock starts when the last stream is ready, which keeps connecting and
			// negotiating out of the reported rate.
			if (!started_ && all_in(State::kSending)) {
				started_ = true;
				start_ = now;
			}
			if (started_) {
				queue_due(now);
				// Events queued just above are still in the buffers, so this usually holds on a
				// later pass, after poll_once has written them.
				if (next_ == count_ && !finished_ && all_written())
					finish(now);
			}
			if (!poll_once(now))
				break;
		}
		// finish stores the time before the closing wait; a run that failed earlier has none yet
		// and takes the present time.
		if (!finished_)
			finished_at_ = Clock::now();
		print_summary(o_, sent_, started_ ? std::chrono::duration<double>(finished_at_ - start_).count() : 0.0);
		return failed_ ? 1 : 0;
	}

private:
	// ---- Setting up ----

	bool enough_descriptors() const
	{
		const long need = o_.connections + kSpareDescriptors;
		rlimit limit{};
		if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
			return true;
		if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < static_cast<rlim_t>(need)) {
			rlimit raised = limit;
			raised.rlim_cur = std::min<rlim_t>(static_cast<rlim_t>(need), limit.rlim_max);
			if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
				limit = raised;
		}
		if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= static_cast<rlim_t>(need))
			return true;
		std::fprintf(stderr,
			"cot-send: --connections %ld needs about %ld descriptors; this process may open %llu (ulimit -n)\n",
			o_.connections, need, static_cast<unsigned long long>(limit.rlim_cur));
		return false;
	}

	// Opens the file only to report a missing or forbidden one by its flag and reason; the
	// descriptor closes on return.
	static bool readable(const char *flag, const std::string &path)
	{
		const zelq::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
		if (file.get() >= 0)
			return true;
		std::fprintf(stderr, "cot-send: cannot read the %s file '%s': %s\n", flag, path.c_str(),
			zelq::error_text(errno).c_str());
		return false;
	}

	bool make_context()
	{
		if (!readable("--ca", o_.ca) ||
			(!o_.cert.empty() && (!readable("--cert", o_.cert) || !readable("--key", o_.key))))
			return false;
		cot::tls::Files files;
		// These pointers lead into the strings of o_, which must stay unchanged while the context
		// is made.
		files.ca = o_.ca.c_str();
		if (!o_.cert.empty()) {
			files.certificate = o_.cert.c_str();
			files.key = o_.key.c_str();
		}
		std::string error;
		context_ = cot::tls::make_client_context(files, error);
		if (!context_)
			std::fprintf(stderr, "cot-send: %s\n", error.c_str());
		return context_ != nullptr;
	}

	void open(Stream &s)
	{
		// This one deadline covers both the connection and the TLS handshake, as connected does
		// not renew it when the handshake begins.
		s.deadline = Clock::now() + wait_;
		s.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
		if (s.fd.get() < 0)
			return fail(s, std::string("cannot open a TCP socket: ") + zelq::error_text(errno));
		if (::connect(s.fd.get(), reinterpret_cast<const sockaddr *>(&to_), sizeof to_) == 0)
			return connected(s);
		// EINPROGRESS is the normal result on a non-blocking socket; the stream stays in
		// kConnecting until serve learns the outcome.
		if (errno != EINPROGRESS)
			return fail(s, "cannot connect to " + peer_ + ": " + zelq::error_text(errno));
	}

	// Entered twice on a TLS stream: first with no session, which creates one and starts the
	// handshake, then from handshake once that is done, when it goes on to the negotiation or to
	// sending.
	void connected(Stream &s)
	{
		if (o_.transport == Transport::kTls && !s.tls) {
			std::string error;
			s.tls = cot::tls::Session::connect(context_.get(), s.fd.get(), o_.host.c_str(), error);
			if (!s.tls)
				return fail(s, error);
			s.state = State::kHandshaking;
			return handshake(s);
		}
		if (!o_.stream_proto) {
			s.state = State::kSending;
			return;
		}
		if (cot_stream_init(&s.decoder, COT_STREAM_DEFAULT_MAX_EVENT) != 0)
			return fail(s, "cannot read the listener's events");
		s.decoding = true;
		s.state = State::kAwaitOffer;
		s.deadline = Clock::now() + wait_;
	}

	void handshake(Stream &s)
	{
		switch (s.tls->handshake()) {
		case Io::kDone:
			return connected(s);
		case Io::kWantRead:
			// The handshake may need either direction next, and polling for the wrong one could
			// wait on an event that does not come.
			s.wanted = POLLIN;
			return;
		case Io::kWantWrite:
			s.wanted = POLLOUT;
			return;
		case Io::kClosed:
		case Io::kFailed:
			return fail(s, "the TLS handshake with " + peer_ + " failed: " + s.tls->error());
		}
	}

	// ---- The negotiation ----

	void negotiate(Stream &s, const cot_stream_event &event)
	{
		if (event.kind != COT_STREAM_XML)
			return;
		using cot::control::Kind;
		const cot::control::Event control = cot::control::read_xml(std::string_view(event.bytes, event.length));
		// Only the message that fits the present state counts; other events a listener sends
		// meanwhile, such as positions, are passed over.
		if (s.state == State::kAwaitOffer && control.kind == Kind::kOffer)
			return offered(s, control.yes);
		if (s.state == State::kAwaitResponse && control.kind == Kind::kResponse)
			return answered(s, control.yes);
	}

	void offered(Stream &s, bool v1)
	{
		if (!v1)
			return fail(s,
				peer_ +
					" does not offer TAK protocol v1 (its t-x-takp-v holds no "
					"<TakProtocolSupport version=\"1\"/>)");
		const auto now = std::chrono::system_clock::now().time_since_epoch();
		// Only buffers the request. serve calls write_all right after read_all, so it normally
		// leaves in the same pass.
		queue(s,
			cot::control::to_xml(
				cot::control::request(std::chrono::duration_cast<std::chrono::milliseconds>(now).count())));
		s.state = State::kAwaitResponse;
		s.deadline = Clock::now() + wait_;
	}

	void answered(Stream &s, bool accepted)
	{
		if (!accepted)
			return fail(s,
				peer_ +
					" refused TAK protocol v1 (its t-x-takp-r holds no "
					"<TakResponse status=\"true\"/>)");
		// What follows is v1 framed, and none of it is for us.
		cot_stream_destroy(&s.decoder);
		// Tells decode, which is still on the call stack, to stop before it touches the destroyed
		// decoder.
		s.decoding = false;
		s.state = State::kSending;
	}

	// Feeds one chunk and then takes out every complete event in it, since a chunk may hold
	// several or only part of one. Running out of events ends the loop with COT_STREAM_NONE; any
	// other status fails the stream.
	void decode(Stream &s, const char *bytes, size_t length)
	{
		cot_stream_status status = cot_stream_feed(&s.decoder, bytes, length);
		cot_stream_event event{};
		while (status == COT_STREAM_NONE) {
			status = cot_stream_next(&s.decoder, &event);
			if (status != COT_STREAM_EVENT)
				break;
			negotiate(s, event);
			// After the answer the decoder is gone, and the rest of this chunk is dropped.
			if (!s.decoding || s.state == State::kFailed)
				return;
			status = COT_STREAM_NONE;
		}
		if (status != COT_STREAM_NONE)
			fail(s, peer_ + " sent what is no CoT event: " + cot_stream_reason(&s.decoder));
	}

	// ---- Reading and writing ----

	Io read_some(Stream &s, char *buffer, size_t capacity, size_t &got, std::string &error)
	{
		if (s.tls) {
			const Io io = s.tls->read(buffer, capacity, got);
			error = s.tls->error();
			return io;
		}
		for (;;) {
			const ssize_t n = ::recv(s.fd.get(), buffer, capacity, 0);
			if (n > 0) {
				got = static_cast<size_t>(n);
				return Io::kDone;
			}
			if (n == 0)
				return Io::kClosed;
			if (errno == EINTR)
				continue;
			if (errno == EAGAIN || errno == EWOULDBLOCK)
				return Io::kWantRead;
			error = zelq::error_text(errno);
			return Io::kFailed;
		}
	}

	Io write_some(Stream &s, const char *data, size_t length, size_t &sent, std::string &error)
	{
		if (s.tls) {
			const Io io = s.tls->write(data, length, sent);
			error = s.tls->error();
			return io;
		}
		for (;;) {
			const ssize_t n = ::send(s.fd.get(), data, length, MSG_NOSIGNAL);
			if (n >= 0) {
				sent = static_cast<size_t>(n);
				return Io::kDone;
			}
			if (errno == EINTR)
				continue;
			// Saved because the code is still needed after error_text has run, which may change
			// errno.
			const int code = errno;
			if (code == EAGAIN || code == EWOULDBLOCK)
				return Io::kWantWrite;
			error = zelq::error_text(code);
			return code == EPIPE || code == ECONNRESET ? Io::kClosed : Io::kFailed;
		}
	}

	// Reads until the socket has no more or the pass limit is reached: 16 reads of 16 KiB, or 256
	// KiB. Bytes matter only during negotiation and are otherwise dropped.
	void read_all(Stream &s)
	{
		s.read_wants_write = false;
		s.more_to_read = false;
		char buffer[16384];
		for (int reads = 0; reads < kReadsPerPass; ++reads) {
			size_t got = 0;
			std::string error;
			switch (read_some(s, buffer, sizeof buffer, got, error)) {
			case Io::kDone:
				if (s.decoding)
					decode(s, buffer, got);
				if (s.state == State::kFailed)
					return;
				continue;
			case Io::kWantRead:
				return;
			case Io::kWantWrite:
				s.read_wants_write = true;
				return;
			case Io::kClosed:
				return listener_closed(s);
			case Io::kFailed:
				return fail(s, (s.tls ? "the TLS session with " : "reading from ") + peer_ + " failed: " + error);
			}
		}
		// The loop used up its reads, so data may remain, possibly already inside the TLS session
		// where poll cannot see it. The flag makes the next poll return at once and serve this
		// stream regardless.
		s.more_to_read = true;
	}

	void listener_closed(Stream &s)
	{
		switch (s.state) {
		case State::kAwaitOffer:
			return fail(s, peer_ + " closed the connection without offering TAK protocol v1 (no t-x-takp-v)");
		case State::kAwaitResponse:
			return fail(s, peer_ + " closed the connection without answering the TAK protocol request");
		case State::kClosing:
			s.state = State::kDone;
			return;
		// Before our own end is closed, a close by the listener is a failure even when nothing is
		// left to send.
		default:
			return fail(s,
				peer_ + " closed the connection" +
					(s.event_ends.empty() ? std::string()
										  : " with " + plural(s.event_ends.size(), "event") + " not yet sent whole"));
		}
	}

	void write_all(Stream &s)
	{
		while (s.pending() > 0) {
			size_t sent = 0;
			std::string error;
			switch (write_some(s, s.out.data() + s.out_at, s.pending(), sent, error)) {
			case Io::kDone:
				wrote(s, sent);
				continue;
			case Io::kWantRead:
			case Io::kWantWrite:
				return;
			case Io::kClosed:
			case Io::kFailed:
				// The listener's reason (a TLS alert, say) may be waiting to be read.
				read_all(s);
				// read_all may already have failed the stream with a better reason; otherwise the
				// write error is reported.
				if (s.state != State::kFailed)
					fail(s, "sending to " + peer_ + " failed: " + error);
				return;
			}
		}
	}

	void wrote(Stream &s, size_t n)
	{
		s.out_at += n;
		s.written += n;
		// Any progress renews the wait, so a slow listener is kept and only one that takes nothing
		// for the whole wait fails.
		s.deadline = Clock::now() + wait_;
		while (!s.event_ends.empty() && s.event_ends.front() <= s.written) {
			s.event_ends.pop_front();
			++sent_;
		}
		if (s.out_at == s.out.size()) {
			s.out.clear();
			s.out_at = 0;
		} else if (s.out_at >= kHighWater) {
			// Dropping the written front only after 64 KiB avoids moving the remainder on each
			// small write, yet keeps a never-empty buffer from growing without end.
			s.out.erase(0, s.out_at);
			s.out_at = 0;
		}
	}

	void queue(Stream &s, const std::string &bytes)
	{
		// An idle stream's deadline may be long past; without a fresh one the next check would
		// fail it at once.
		if (s.pending() == 0)
			s.deadline = Clock::now() + wait_;
		s.out += bytes;
		s.queued += bytes.size();
	}

	// ---- Sending the events ----

	// Hands every event that is due to a connection with room, in turn.
	void queue_due(Clock::time_point now)
	{
		while (next_ < count_) {
			if (o_.rate > 0 && due(next_) > now)
				return;
			Stream *s = with_room();
			if (!s)
				return;
			queue(*s, events_.at(next_++));
			// Must follow queue, so that the recorded total includes this event's last byte.
			s->event_ends.push_back(s->queued);
		}
	}

	Clock::time_point due(long index) const
	{
		return start_ +
			std::chrono::duration_cast<Clock::duration>(
				std::chrono::duration<double>(static_cast<double>(index) / o_.rate));
	}

	// Looks at each stream at most once, starting after the last one chosen. Room means under 64
	// KiB pending, so one event of any size may still push a buffer above that mark.
	Stream *with_room()
	{
		for (size_t tried = 0; tried < streams_.size(); ++tried) {
			Stream &s = *streams_[turn_];
			turn_ = (turn_ + 1) % streams_.size();
			if (s.pending() < kHighWater)
				return &s;
		}
		return nullptr;
	}

	bool all_written() const
	{
		return std::all_of(streams_.begin(), streams_.end(), [](const auto &s) { return s->pending() == 0; });
	}

	// Every event went out: each stream says it is done and waits for the
	// listener to close, so nothing sent is cut off by our close.
	void finish(Clock::time_point now)
	{
		finished_ = true;
		finished_at_ = now;
		for (auto &s : streams_) {
			// Set before closing, because listener_closed accepts a close as a good end only in
			// this state.
			s->state = State::kClosing;
			s->deadline = now + wait_;
			s->close_pending = s->tls != nullptr;
			close_our_end(*s);
		}
	}

	void close_our_end(Stream &s)
	{
		if (s.close_pending) {
			const Io io = s.tls->close();
			// The TLS close is not out yet. close_pending stays set and serve calls again;
			// shutting the socket down now would cut it off.
			if (io == Io::kWantRead || io == Io::kWantWrite)
				return;
			s.close_pending = false;
		}
		::shutdown(s.fd.get(), SHUT_WR);
	}

	// ---- The loop ----

	// Whether the stream's deadline counts now: every step but a stream
	// with nothing to send, and an end.
	static bool waits(const Stream &s)
	{
		switch (s.state) {
		case State::kSending:
			return s.pending() > 0;
		case State::kDone:
		case State::kFailed:
			return false;
		default:
			return true;
		}
	}

	void check_deadlines(Clock::time_point now)
	{
		for (auto &p : streams_) {
			Stream &s = *p;
			if (!waits(s) || now < s.deadline)
				continue;
			switch (s.state) {
			case State::kConnecting:
				fail(s, "no connection to " + peer_ + " within " + seconds());
				break;
			case State::kHandshaking:
				fail(s, "the TLS handshake with " + peer_ + " did not finish within " + seconds());
				break;
			case State::kAwaitOffer:
				fail(s, "no TAK protocol offer (t-x-takp-v) from " + peer_ + " within " + seconds());
				break;
			case State::kAwaitResponse:
				fail(s, "no answer (t-x-takp-r) from " + peer_ + " to the TAK protocol request within " + seconds());
				break;
			case State::kSending:
				fail(s, peer_ + " took nothing for " + seconds());
				break;
			case State::kClosing:
				// Every event has been written by now, so a listener that keeps its end open past
				// the wait counts as done, not as a failure.
				s.state = State::kDone;
				break;
			case State::kDone:
			case State::kFailed:
				break;
			}
		}
	}

	short events_of(const Stream &s) const
	{
		switch (s.state) {
		case State::kConnecting:
			return POLLOUT;
		case State::kHandshaking:
			return s.wanted;
		case State::kDone:
		case State::kFailed:
			return 0;
		default:
			break;
		}
		// A TLS read can itself need to write, so POLLOUT may be wanted with nothing pending.
		// Asking for it without cause would wake the loop constantly, as an idle socket is nearly
		// always writable.
		const bool write = s.pending() > 0 || s.close_pending || s.read_wants_write;
		return static_cast<short>(POLLIN | (write ? POLLOUT : 0));
	}

	// Sleeps until the nearest deadline or due event, at most one second.
	int timeout_ms(Clock::time_point now) const
	{
		Clock::time_point until = now + std::chrono::seconds(1);
		bool at_once = false;
		for (const auto &s : streams_) {
			if (waits(*s))
				until = std::min(until, s->deadline);
			at_once = at_once || s->more_to_read;
		}
		if (started_ && next_ < count_ && o_.rate > 0)
			until = std::min(until, due(next_));
		if (at_once || until <= now)
			return 0;
		// Rounds up, since 0.3 ms cut to 0 would spin until the event is due. At --rate 20000 a 1
		// ms sleep lets about 20 events fall due, and queue_due hands them out together.
		return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
	}

	bool poll_once(Clock::time_point now)
	{
		std::vector<pollfd> fds;
		// Runs parallel to fds, as finished streams are left out and the indexes no longer match
		// streams_.
		std::vector<Stream *> of;
		fds.reserve(streams_.size());
		for (auto &s : streams_) {
			const short wanted = events_of(*s);
			if (wanted == 0)
				continue;
			fds.push_back({s->fd.get(), wanted, 0});
			of.push_back(s.get());
		}
		if (::poll(fds.data(), fds.size(), timeout_ms(now)) < 0 && errno != EINTR) {
			std::fprintf(stderr, "cot-send: poll failed: %s\n", zelq::error_text(errno).c_str());
			failed_ = true;
			return false;
		}
		for (size_t i = 0; i < fds.size() && !failed_; ++i)
			if (fds[i].revents != 0 || of[i]->more_to_read)
				serve(*of[i]);
		return true;
	}

	void serve(Stream &s)
	{
		if (s.state == State::kConnecting) {
			// poll only says that the connection attempt has ended; SO_ERROR tells whether it
			// succeeded.
			int error = 0;
			socklen_t length = sizeof error;
			if (getsockopt(s.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
				error = errno;
			if (error != 0)
				return fail(s, "cannot connect to " + peer_ + ": " + zelq::error_text(error));
			return connected(s);
		}
		if (s.state == State::kHandshaking)
			return handshake(s);
		// Reading comes first so that a close or an answer from the listener is acted on before
		// more is written.
		read_all(s);
		if (s.state == State::kFailed || s.state == State::kDone)
			return;
		write_all(s);
		if (s.state == State::kClosing && s.close_pending)
			close_our_end(s);
	}

	// Prints only the first failure of the run; later ones just mark their stream. Callers must
	// return afterwards, as the stream is not to be used again.
	void fail(Stream &s, const std::string &why)
	{
		s.state = State::kFailed;
		if (failed_)
			return;
		failed_ = true;
		const std::string which = o_.connections > 1
			? "connection " + std::to_string(s.number) + " of " + std::to_string(o_.connections) + ": "
			: "";
		std::fprintf(stderr, "cot-send: %s%s\n", which.c_str(), why.c_str());
	}

	bool all_in(State state) const
	{
		// all_of is true for an empty list, which would otherwise count as every stream being
		// done.
		return !streams_.empty() &&
			std::all_of(streams_.begin(), streams_.end(), [state](const auto &s) { return s->state == state; });
	}

	std::string seconds() const
	{
		char text[32];
		std::snprintf(text, sizeof text, "%g s", o_.wait_s);
		return text;
	}

	const Options &o_;
	Events &events_;
	const sockaddr_in to_;
	const long count_;
	const Clock::duration wait_;
	const std::string peer_;
	// Declared before streams_, so it outlives the sessions made from it.
	cot::tls::Context context_;
	std::vector<std::unique_ptr<Stream>> streams_;
	size_t turn_ = 0;
	long next_ = 0;  // the next event to queue
	long sent_ = 0;  // events written whole
	bool started_ = false, finished_ = false, failed_ = false;
	Clock::time_point start_, finished_at_;
};

}  // namespace

int send_streams(const Options &o, Events &events, const sockaddr_in &to)
{
	return Sender(o, events, to).run();
}

}  // namespace cot_send
