// cot-send over streams, end to end: the built program against a small fake
// listener on a loopback port (TCP, or TLS with a client certificate
// required, and optionally the TAK protocol negotiation a TAK server leads),
// which splits what arrives with the sensor's own stream decoder; and what
// --proto puts in a TakMessage's xmlDetail, read off a loopback UDP socket.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cot_stream.h"
#include "cot_tls.h"
#include "support.h"
#include "tak.pb-c.h"
#include "tls_support.h"
#include "zelq_common/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using cot::tls::Io;
using zelq_test::Child;
using zelq_test::kCotSend;
using zelq_test::TempDir;

// A socket of `type` bound to 127.0.0.1 on a port the system picks.
zelq::UniqueFd bind_loopback(int type)
{
	// The zeroed address leaves sin_port at 0, which is what asks the system for a port; callers
	// learn the number through bound_port. A failed socket or bind gives back an empty UniqueFd,
	// which callers detect by a negative get().
	zelq::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
		return zelq::UniqueFd();
	return fd;
}

// Both arguments are pasted in as they are, without escaping, so `control` has to be well-formed
// markup for the inside of TakControl.
std::string control_event(const char *type, const std::string &control)
{
	return std::string("<event version=\"2.0\" uid=\"fake-listener\" type=\"") + type +
		"\" time=\"2024-01-01T00:00:00Z\" start=\"2024-01-01T00:00:00Z\" stale=\"2024-01-01T00:01:00Z\" how=\"m-g\">"
		"<point lat=\"0.0\" lon=\"0.0\" hae=\"0.0\" ce=\"9999999.0\" le=\"9999999.0\"/><detail><TakControl>" +
		control + "</TakControl></detail></event>";
}

// The uid of a TakMessage's cotEvent; "" when it does not decode.
std::string tak_uid(const std::string &message)
{
	Zelq__Tak__TakMessage *m =
		zelq__tak__tak_message__unpack(nullptr, message.size(), reinterpret_cast<const uint8_t *>(message.data()));
	// The uid is copied into a std::string because the unpacked message owns the characters and is
	// freed on the next line.
	std::string uid = m && m->cotevent && m->cotevent->uid ? m->cotevent->uid : "";
	zelq__tak__tak_message__free_unpacked(m, nullptr);
	return uid;
}

// The uid attribute of an XML event's text.
std::string xml_uid(const std::string &xml)
{
	// The leading space keeps the search from matching the tail of a longer attribute name. The
	// pattern is 6 characters long, so for ` uid="load-7"` found at 20 the value starts at 26 and
	// runs up to the next double quote, giving load-7. A value in single quotes is not found.
	const size_t at = xml.find(" uid=\"");
	if (at == std::string::npos)
		return "";
	const size_t from = at + 6;
	return xml.substr(from, xml.find('"', from) - from);
}

// What one connection brought.
struct Received {
	std::vector<std::pair<cot_stream_kind, std::string>> events;
	std::vector<std::string> requests;  // t-x-takp-q events, whole
	std::string tls_error;  // the handshake's failure here
	// Stays COT_STREAM_NONE when the stream stops cleanly between events; otherwise it holds the
	// decoder's status at the point where reading stopped. A connection that failed its handshake
	// also keeps the default, so tls_error has to be looked at as well.
	cot_stream_status end = COT_STREAM_NONE;
};

// How the fake listener behaves on each connection.
struct Behaviour {
	// Borrowed, not owned: the context has to outlive the listener, which is why the tests create
	// it first.
	ssl_ctx_st *tls = nullptr;  // TLS, with this server context
	std::string offer;  // sent as the connection opens
	std::string answer;  // sent for a t-x-takp-q
	bool never_read = false;  // takes nothing until the test ends
};

// A loopback listener that takes connections until it goes, one thread
// each (it is the test's, not the product's), and records what each sent.
class FakeListener {
public:
	// The socket is listening and port_ is set before the thread starts, so a client may connect
	// as soon as the constructor returns. The thread is started in the body rather than in the
	// initialiser list because it uses the mutex and the vectors, which are declared after
	// acceptor_.
	explicit FakeListener(Behaviour behaviour) : behaviour_(std::move(behaviour))
	{
		fd_ = bind_loopback(SOCK_STREAM);
		if (fd_.get() < 0 || ::listen(fd_.get(), 64) != 0)
			throw std::runtime_error("cannot listen on loopback");
		port_ = zelq_test::bound_port(fd_.get());
		acceptor_ = std::thread([this] { accept_all(); });
	}

	// The order matters. stopping_ is set under the mutex and announced first, which releases
	// connections parked by never_read; the shutdown then makes the blocked accept4 fail. The
	// acceptor is joined before connections_ is walked, because it is the thread that adds to that
	// vector and would otherwise change it during the loop.
	~FakeListener()
	{
		{
			std::lock_guard<std::mutex> lock(mutex_);
			stopping_ = true;
		}
		changed_.notify_all();
		::shutdown(fd_.get(), SHUT_RDWR);
		acceptor_.join();
		for (std::thread &t : connections_)
			t.join();
	}

	int port() const { return port_; }

	// What the connections brought once `connections` of them have ended
	// (or after ten seconds), in the order they ended.
	std::vector<Received> ended(size_t connections)
	{
		// Returns a copy taken under the lock, so the caller can inspect it while other
		// connections still run. After a timeout the copy holds fewer entries than asked for, so
		// callers check its size before indexing.
		std::unique_lock<std::mutex> lock(mutex_);
		changed_.wait_for(lock, 10s, [&] { return received_.size() >= connections; });
		return received_;
	}

private:
	void accept_all()
	{
		for (;;) {
			const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
			if (fd < 0)
				return;
			// Checking stopping_ and adding the thread happen under one lock. A connection
			// accepted as the listener goes down is therefore either closed here or already in
			// connections_ when the destructor joins them.
			std::lock_guard<std::mutex> lock(mutex_);
			if (stopping_) {
				::close(fd);
				return;
			}
			// The UniqueFd made here gives the descriptor to serve(), which closes it on every way
			// out.
			connections_.emplace_back([this, fd] { serve(zelq::UniqueFd(fd)); });
		}
	}

	void serve(zelq::UniqueFd fd)
	{
		// Blocking calls give up after ten seconds in either direction. A client that stalls
		// without closing then cannot hold up the destructor, which joins this thread.
		const timeval limit{10, 0};
		setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
		setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
		Received got;
		// As a local, the session is destroyed before the fd parameter, so the descriptor is still
		// open while the session is torn down.
		std::unique_ptr<cot::tls::Session> tls;
		// A failed handshake is recorded too, with its error and no events, so that ended() counts
		// the connection instead of waiting for its timeout.
		if (behaviour_.tls && !handshake(fd.get(), tls, got))
			return done(std::move(got));
		if (behaviour_.never_read) {
			// The connection stays open but unread, so the buffers fill up and the sender gets
			// stuck. done() notifies the same condition variable, hence the predicate: only
			// stopping_ ends the wait early. Nothing is recorded for such a connection, so ended()
			// never counts it.
			std::unique_lock<std::mutex> lock(mutex_);
			changed_.wait_for(lock, 60s, [&] { return stopping_; });
			return;
		}
		if (!behaviour_.offer.empty())
			write(fd.get(), tls.get(), behaviour_.offer);
		read_events(fd.get(), tls.get(), got);
		done(std::move(got));
	}

	// On false, got.tls_error holds the reason, whether the session could not be created, the
	// handshake failed or it timed out. `tls` may be set even then; serve() drops it on return.
	bool handshake(int fd, std::unique_ptr<cot::tls::Session> &tls, Received &got) const
	{
		tls = cot::tls::Session::accept(behaviour_.tls, fd, got.tls_error);
		if (!tls)
			return false;
		// On a blocking socket a handshake that wants more timed out.
		switch (tls->handshake()) {
		case Io::kDone:
			return true;
		case Io::kFailed:
			got.tls_error = tls->error();
			return false;
		default:
			got.tls_error = "no handshake within 10 s";
			return false;
		}
	}

	// Sends everything, taking up after partial writes: of 300 bytes with 200 taken at first, the
	// second round starts at 200 and offers the last 100. An error ends it silently, and the test
	// sees the effect in what the connection recorded.
	static void write(int fd, cot::tls::Session *tls, const std::string &bytes)
	{
		size_t at = 0;
		while (at < bytes.size()) {
			size_t sent = 0;
			if (tls) {
				if (tls->write(bytes.data() + at, bytes.size() - at, sent) != Io::kDone)
					return;
			} else {
				// MSG_NOSIGNAL turns a write to a closed connection into an error; without it
				// SIGPIPE would kill the whole test program.
				const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
				if (n <= 0)
					return;
				sent = static_cast<size_t>(n);
			}
			at += sent;
		}
	}

	// Reads to the end of the stream; a request is answered and, when the
	// answer agrees, the rest is read as v1 frames.
	void read_events(int fd, cot::tls::Session *tls, Received &got)
	{
		cot_stream decoder;
		cot_stream_init(&decoder, COT_STREAM_DEFAULT_MAX_EVENT);
		char buffer[16384];
		cot_stream_status status = COT_STREAM_NONE;
		// A close, a read error and the receive timeout all leave this loop with the status still
		// COT_STREAM_NONE; the decoder then decides below whether the stream stopped in a good
		// place.
		while (status == COT_STREAM_NONE) {
			size_t n = 0;
			if (tls) {
				if (tls->read(buffer, sizeof buffer, n) != Io::kDone)
					break;
			} else {
				const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
				if (r <= 0)
					break;
				n = static_cast<size_t>(r);
			}
			status = cot_stream_feed(&decoder, buffer, n);
			cot_stream_event event{};
			// One read may complete several events or none. Each event resets the status to
			// COT_STREAM_NONE so that the loop asks for the next one. When the decoder has no
			// more, it returns COT_STREAM_NONE itself, which ends this loop but lets the outer one
			// read on. Any other status is an error and ends both.
			while (status == COT_STREAM_NONE && (status = cot_stream_next(&decoder, &event)) == COT_STREAM_EVENT) {
				// Copied because the events are kept after the decoder and the read buffer are
				// gone.
				std::string bytes(event.bytes, event.length);
				status = COT_STREAM_NONE;
				if (event.kind == COT_STREAM_XML && bytes.find("type=\"t-x-takp-q\"") != std::string::npos) {
					got.requests.push_back(bytes);
					write(fd, tls, behaviour_.answer);
					// The decoder is switched before the next event is taken, so whatever follows
					// the request is decoded as v1 frames. With a refusing answer it stays on XML.
					if (behaviour_.answer.find("status=\"true\"") != std::string::npos)
						cot_stream_use_tak(&decoder);
				} else {
					got.events.emplace_back(event.kind, std::move(bytes));
				}
			}
		}
		// An error already met is kept. Only after an orderly run is the decoder asked whether the
		// input broke off inside an event.
		got.end = status == COT_STREAM_NONE ? cot_stream_finish(&decoder) : status;
		cot_stream_destroy(&decoder);
	}

	// Called once the connection's outcome is final, since tests read the record as soon as
	// ended() returns.
	void done(Received got)
	{
		std::lock_guard<std::mutex> lock(mutex_);
		received_.push_back(std::move(got));
		changed_.notify_all();
	}

	const Behaviour behaviour_;
	zelq::UniqueFd fd_;
	int port_ = 0;
	std::thread acceptor_;
	std::mutex mutex_;
	std::condition_variable changed_;
	// Guarded by mutex_, as are connections_ while the acceptor runs and received_ at all times.
	bool stopping_ = false;
	std::vector<std::thread> connections_;
	std::vector<Received> received_;
};

struct Result {
	int code;
	std::string output;
};

class CotSendE2E : public ::testing::Test {
protected:
	// The two authorities allow a mismatch on either side. "stranger" and "server-other-ca" chain
	// to an authority the other side is not given, while "server-other-name" chains to the right
	// one but is issued for a name and an address the tests do not connect to.
	void SetUp() override
	{
		pki_.ca("ca");
		pki_.ca("other-ca");
		server_ = pki_.leaf("server", "ca", {"DNS:localhost", "IP:127.0.0.1"});
		client_ = pki_.leaf("client", "ca", {});
		stranger_ = pki_.leaf("stranger", "other-ca", {});
		pki_.leaf("server-other-ca", "other-ca", {"DNS:localhost", "IP:127.0.0.1"});
		pki_.leaf("server-other-name", "ca", {"DNS:elsewhere.example", "IP:127.0.0.2"});
	}

	// A listener's context requiring a client certificate from "ca",
	// presenting `server` (a leaf made in SetUp).
	cot::tls::Context server_context(const std::string &server = "server")
	{
		std::string error;
		// The paths are held in named strings because the call below takes bare pointers from
		// c_str(), which have to stay valid until it returns.
		const std::string certificate = pki_.path(server + ".crt"), key = pki_.path(server + ".key"),
						  ca = pki_.path("ca.crt");
		cot::tls::Context ctx = cot::tls::make_server_context({certificate.c_str(), key.c_str(), ca.c_str()}, error);
		EXPECT_TRUE(ctx) << error;
		return ctx;
	}

	// --tls with the client certificate and the CA the listener's chains to.
	std::vector<std::string> tls_args() const
	{
		return {"--tls", "--ca", pki_.path("ca.crt"), "--cert", client_.certificate, "--key", client_.key};
	}

	// Runs the program to its end, so a listener has to exist before the call. `args` is taken by
	// value because the program and the port are put in front of it. Runs are numbered, giving
	// run-1.out, run-2.out and so on, so that one test's runs do not share an output file.
	Result cot_send(int port, std::vector<std::string> args)
	{
		args.insert(args.begin(), {kCotSend, "--port", std::to_string(port)});
		Child p(args, dir_.file("run-" + std::to_string(++runs_) + ".out"));
		const int code = p.exit_code(60s);
		return {code, p.output()};
	}

	TempDir dir_;
	// Declared after dir_ because its initialiser uses dir_.path(), and members are initialised in
	// order of declaration.
	zelq_test::TestPki pki_{dir_.path()};
	zelq_test::TestPki::Files server_, client_, stranger_;
	int runs_ = 0;
};

}  // namespace

namespace {

// Holds version="1", which the negotiation test searches for to tell whether a request is due.
const std::string kOfferV1 = control_event("t-x-takp-v", "<TakProtocolSupport version=\"1\"/>");
// Holds status="true", the text that makes read_events switch its decoder to v1.
const std::string kAgreed = control_event("t-x-takp-r", "<TakResponse status=\"true\"/>");

TEST_F(CotSendE2E, FileEventsArriveWholeOverTcpAndTls)
{
	// The samples differ where a splitter could go wrong: the second has an XML declaration, line
	// breaks, a two-byte character and an escaped end tag inside its text, and the third uses
	// single quotes and has no detail.
	const std::vector<std::string> events = {
		"<event version=\"2.0\" uid=\"one\" type=\"a-h-G\"><point lat=\"1\" lon=\"2\"/><detail/></event>",
		"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<event version=\"2.0\" uid=\"two\" type=\"a-n-A\">\n"
		"  <point lat=\"3\" lon=\"4\"/>\n  <detail><remarks>caf\xc3\xa9 &lt;/event&gt;</remarks></detail>\n</event>",
		"<event version='2.0' uid='three' type='a-u-S'><point lat='5' lon='6'/></event>",
	};
	// The blank lines between the events belong to none of them, so they must not turn up in the
	// compared bytes.
	zelq_test::write_file(dir_.file("events.xml"), events[0] + "\n\n" + events[1] + "\n\n" + events[2] + "\n");
	cot::tls::Context tls = server_context();
	const struct {
		const char *name;
		ssl_ctx_st *context;
		std::vector<std::string> args;
	} cases[] = {
		{"tcp", nullptr, {"--tcp"}},
		{"tls", tls.get(), tls_args()},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		FakeListener listener({c.context, "", "", false});
		std::vector<std::string> args = c.args;
		// The file holds three events and thirty are asked for, so it is gone through ten times.
		// The comparison below expects that order: event 29 has to equal events[29 % 3], which is
		// events[2], the one with uid three.
		args.insert(args.end(), {"--file", dir_.file("events.xml"), "--count", "30"});
		const Result r = cot_send(listener.port(), args);
		ASSERT_EQ(r.code, 0) << r.output;
		EXPECT_NE(r.output.find("sent 30 events"), std::string::npos) << r.output;
		const std::vector<Received> got = listener.ended(1);
		// ended() may have timed out with nothing, so the size is asserted before got[0] is used.
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].tls_error, "");
		EXPECT_EQ(got[0].end, COT_STREAM_NONE) << "the stream ended inside an event or on bytes that are none";
		ASSERT_EQ(got[0].events.size(), 30u);
		for (size_t i = 0; i < got[0].events.size(); ++i) {
			EXPECT_EQ(got[0].events[i].first, COT_STREAM_XML);
			EXPECT_EQ(got[0].events[i].second, events[i % events.size()]) << "event " << i;
		}
	}
}

// Each side's refusal ends cot-send with a line saying which side refused
// and why, and the listener takes no event.
TEST_F(CotSendE2E, TlsRefusalsSayWhichSideRefusedAndWhy)
{
	const std::string ca = pki_.path("ca.crt");
	// `server` names the leaf the listener presents and `args` what the client is given, so each
	// row breaks one thing. The same certificate serves the last two rows: reached by address it
	// fails on the IP address, and with --host localhost it fails on the host name.
	const struct {
		const char *name;
		std::string server;
		std::vector<std::string> args;
		std::string said;  // in cot-send's output
		std::string listener_said;  // in the listener's handshake error
	} cases[] = {
		{"a client certificate from another CA", "server",
			{"--tls", "--ca", ca, "--cert", stranger_.certificate, "--key", stranger_.key},
			"the peer refused the handshake", "refused here"},
		{"no client certificate", "server", {"--tls", "--ca", ca}, "the peer refused the handshake",
			"did not return a certificate"},
		{"a server certificate from another CA", "server-other-ca", tls_args(),
			"the peer's certificate was refused here: unable to get local issuer certificate", ""},
		{"a server certificate for another address", "server-other-name", tls_args(),
			"the peer's certificate was refused here: IP address mismatch", ""},
		{"a server certificate for another name", "server-other-name",
			{"--tls", "--host", "localhost", "--ca", ca, "--cert", client_.certificate, "--key", client_.key},
			"the peer's certificate was refused here: hostname mismatch", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Made afresh in each round, as the presented certificate changes, and ahead of the
		// listener, which only borrows it.
		cot::tls::Context context = server_context(c.server);
		FakeListener listener({context.get(), "", "", false});
		const Result r = cot_send(listener.port(), c.args);
		EXPECT_EQ(r.code, 1) << r.output;
		EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
		const std::vector<Received> got = listener.ended(1);
		ASSERT_EQ(got.size(), 1u);
		EXPECT_TRUE(got[0].events.empty());
		// Whichever side refuses, the handshake has to fail at the listener as well, as it cannot
		// complete with only one side content.
		EXPECT_NE(got[0].tls_error, "");
		EXPECT_NE(got[0].tls_error.find(c.listener_said), std::string::npos) << got[0].tls_error;
	}
}

TEST_F(CotSendE2E, StreamProtoNegotiatesAsATakServerOffers)
{
	cot::tls::Context tls = server_context();
	const std::string refused = control_event("t-x-takp-r", "<TakResponse status=\"false\"/>");
	const std::string offer_v2 = control_event("t-x-takp-v", "<TakProtocolSupport version=\"2\"/>");
	// Puts an ordinary event ahead of the offer, so the client has to skip past it instead of
	// judging the first thing it receives.
	const std::string other_first =
		"<event version=\"2.0\" uid=\"someone\" type=\"a-f-G\"><point lat=\"0\" lon=\"0\"/></event>\n" + kOfferV1;
	const struct {
		const char *name;
		ssl_ctx_st *context;
		std::string offer, answer;
		int code;
		std::string said;  // in cot-send's output
	} cases[] = {
		{"v1 offered and agreed", nullptr, kOfferV1, kAgreed, 0, "sent 5 events"},
		{"v1 offered and agreed over TLS", tls.get(), kOfferV1, kAgreed, 0, "sent 5 events"},
		{"another event before the offer", nullptr, other_first, kAgreed, 0, "sent 5 events"},
		{"v1 offered, then refused", nullptr, kOfferV1, refused, 1,
			"refused TAK protocol v1 (its t-x-takp-r holds no <TakResponse status=\"true\"/>)"},
		{"only v2 offered", nullptr, offer_v2, kAgreed, 1,
			"does not offer TAK protocol v1 (its t-x-takp-v holds no <TakProtocolSupport version=\"1\"/>)"},
		{"nothing offered", nullptr, "", kAgreed, 1, "no TAK protocol offer (t-x-takp-v) from 127.0.0.1:"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		FakeListener listener({c.context, c.offer, c.answer, false});
		// A row with a context runs over TLS with the full set of certificates; the others use
		// plain TCP.
		std::vector<std::string> args = c.context ? tls_args() : std::vector<std::string>{"--tcp"};
		// Five events over five uids give neg-0 to neg-4, once each, which is the set expected
		// below when the run succeeds.
		args.insert(args.end(), {"--stream-proto", "--uid", "neg", "--uids", "5", "--count", "5", "--wait", "1"});
		const Result r = cot_send(listener.port(), args);
		EXPECT_EQ(r.code, c.code) << r.output;
		EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
		const std::vector<Received> got = listener.ended(1);
		ASSERT_EQ(got.size(), 1u);
		// A request is due whenever v1 was offered, even in the row that then refuses it. The
		// closing quote in the search text matters little here, but the event's own version="2.0"
		// does not match, so an offer of v2 alone counts as not asked.
		const bool asked = c.offer.find("version=\"1\"") != std::string::npos;
		ASSERT_EQ(got[0].requests.size(), asked ? 1u : 0u);
		if (asked) {
			EXPECT_NE(got[0].requests[0].find("<detail><TakControl><TakRequest version=\"1\"/></TakControl></detail>"),
				std::string::npos)
				<< got[0].requests[0];
		}
		std::set<std::string> uids;
		for (const auto &[kind, bytes] : got[0].events) {
			// read_events switches to v1 only after an agreeing answer, so this kind also proves
			// that the events came after it.
			EXPECT_EQ(kind, COT_STREAM_TAK) << "an event before v1 was agreed, or not framed as v1";
			uids.insert(tak_uid(bytes));
		}
		// A failed negotiation must leave the set empty: the client may not fall back to sending
		// its events as XML.
		const std::set<std::string> expected =
			c.code == 0 ? std::set<std::string>{"neg-0", "neg-1", "neg-2", "neg-3", "neg-4"} : std::set<std::string>{};
		EXPECT_EQ(uids, expected);
	}
}

// N streams share --count: every event arrives once, on one of them.
TEST_F(CotSendE2E, ConnectionsShareTheCount)
{
	cot::tls::Context tls = server_context();
	// `kind` is the framing expected on the wire. The second row uses --proto, the third reaches
	// the same framing through negotiation on each connection.
	const struct {
		const char *name;
		ssl_ctx_st *context;
		std::string offer;
		std::vector<std::string> args;
		cot_stream_kind kind;
	} cases[] = {
		{"tcp, xml", nullptr, "", {"--tcp"}, COT_STREAM_XML},
		{"tcp, v1 framing from the first byte", nullptr, "", {"--tcp", "--proto"}, COT_STREAM_TAK},
		{"tls, v1 negotiated", tls.get(), kOfferV1,
			[&] {
				// The lambda runs on the spot; it only serves to add one more flag to the usual
				// TLS arguments inside the initialiser.
				auto a = tls_args();
				a.push_back("--stream-proto");
				return a;
			}(),
			COT_STREAM_TAK},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// kAgreed is handed over in every row but is sent only in reply to a request, so it has no
		// effect on the rows that do not negotiate.
		FakeListener listener({c.context, c.offer, kAgreed, false});
		std::vector<std::string> args = c.args;
		// With --count equal to --uids, each of load-0 to load-199 has to arrive exactly once
		// across the four streams.
		args.insert(args.end(), {"--connections", "4", "--count", "200", "--uids", "200", "--uid", "load"});
		const Result r = cot_send(listener.port(), args);
		ASSERT_EQ(r.code, 0) << r.output;
		EXPECT_NE(r.output.find("sent 200 events"), std::string::npos) << r.output;
		EXPECT_NE(r.output.find("over 4 "), std::string::npos) << r.output;
		// Connections are listed in the order they ended, so the checks make no assumption about
		// which stream carried which event.
		const std::vector<Received> got = listener.ended(4);
		ASSERT_EQ(got.size(), 4u);
		// A multiset keeps duplicates, so an event sent on two streams fails the comparison just
		// as a lost one does.
		std::multiset<std::string> uids;
		for (const Received &connection : got) {
			EXPECT_FALSE(connection.events.empty()) << "a stream carried nothing";
			EXPECT_EQ(connection.end, COT_STREAM_NONE);
			for (const auto &[kind, bytes] : connection.events) {
				EXPECT_EQ(kind, c.kind);
				uids.insert(kind == COT_STREAM_TAK ? tak_uid(bytes) : xml_uid(bytes));
			}
		}
		std::multiset<std::string> expected;
		for (int i = 0; i < 200; ++i)
			expected.insert("load-" + std::to_string(i));
		EXPECT_EQ(uids, expected);
	}
}

TEST_F(CotSendE2E, AListenerThatTakesNothingEndsTheRun)
{
	FakeListener listener({nullptr, "", "", true});
	// The count is large enough to outgrow what the socket buffers usually take in, so the sender
	// really gets stuck. The one second given to --wait is the "1 s" in the expected message.
	// ended() is not called, since a listener that never reads records nothing.
	const Result r = cot_send(listener.port(), {"--tcp", "--count", "400000", "--wait", "1"});
	EXPECT_EQ(r.code, 1) << r.output;
	EXPECT_NE(r.output.find("took nothing for 1 s"), std::string::npos) << r.output;
}

TEST_F(CotSendE2E, RefusesWhatItCannotUse)
{
	zelq_test::write_file(dir_.file("not-pem.txt"), "hello\n");
	// A port with no listener. The rows with code 2 are turned down for their arguments or files,
	// while the last row has valid arguments and fails with 1 on connecting.
	const int nobody = zelq_test::free_port(SOCK_STREAM);
	const std::string ca = pki_.path("ca.crt");
	const struct {
		std::vector<std::string> args;
		int code;
		std::string said;
	} cases[] = {
		{{"--tls"}, 2, "--tls needs --ca"},
		{{"--cert", client_.certificate, "--key", client_.key}, 2, "--cert, --key and --ca go with --tls"},
		{{"--tls", "--ca", ca, "--cert", client_.certificate}, 2, "--cert and --key go together"},
		{{"--connections", "4"}, 2, "--stream-proto and --connections go with --tcp or --tls"},
		{{"--stream-proto"}, 2, "--stream-proto and --connections go with --tcp or --tls"},
		{{"--tcp", "--group", "239.2.3.1"}, 2, "--group sends UDP datagrams"},
		{{"--tcp", "--connections", "0"}, 2, "bad value '0' for --connections"},
		{{"--tcp", "--wait", "0"}, 2, "bad value '0' for --wait"},
		{{"--tls", "--ca", dir_.file("missing.crt")}, 2,
			"cannot read the --ca file '" + dir_.file("missing.crt") + "': No such file or directory"},
		{{"--tls", "--ca", ca, "--cert", dir_.file("missing.crt"), "--key", client_.key}, 2,
			"cannot read the --cert file"},
		{{"--tls", "--ca", dir_.file("not-pem.txt")}, 2, "cannot use the CA file"},
		{{"--tls", "--ca", ca, "--cert", client_.certificate, "--key", stranger_.key}, 2,
			"cannot use the key '" + stranger_.key + "': key values mismatch"},
		{{"--tcp"}, 1, "cannot connect to 127.0.0.1:" + std::to_string(nobody) + ": Connection refused"},
	};
	for (const auto &c : cases) {
		// The rows have no name, so the arguments themselves label a failure.
		std::string trace;
		for (const std::string &a : c.args)
			trace += a + " ";
		SCOPED_TRACE(trace);
		const Result r = cot_send(nobody, c.args);
		EXPECT_EQ(r.code, c.code) << r.output;
		EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
	}
}

// --proto's xmlDetail stands alone: a namespace-aware reader gets every
// prefix the detail uses declared inside it, and text as UTF-8.
TEST_F(CotSendE2E, ProtoDetailKeepsItsNamespacesAndUtf8Text)
{
	// `expected` shows where declarations go: onto the child of the detail that needs them, even
	// when the prefix is used deeper, as with link and b:point. Character references become UTF-8
	// bytes, so &#xE9; turns into c3 a9 and &#x263A; into e2 98 ba, while &amp; and &lt; stay
	// escaped because the result is still markup.
	const struct {
		const char *name;
		std::string event_attributes, detail_attributes, detail, expected;
	} cases[] = {
		{"a prefix declared on the event", " xmlns:a=\"urn:a\"", "", "<a:track a:course=\"90\"/>",
			"<a:track xmlns:a=\"urn:a\" a:course=\"90\"/>"},
		{"a prefix declared on the detail, used deeper", "", " xmlns:b=\"urn:b\"", "<link><b:point/></link>",
			"<link xmlns:b=\"urn:b\"><b:point/></link>"},
		{"a default namespace on the event", " xmlns=\"urn:d\"", "", "<contact callsign=\"D\"/>",
			"<contact xmlns=\"urn:d\" callsign=\"D\"/>"},
		{"declared on the child itself; unused ones stay behind", " xmlns:u=\"urn:unused\"", "",
			"<a:x xmlns:a=\"urn:a\"/><plain/>", "<a:x xmlns:a=\"urn:a\"/><plain/>"},
		{"UTF-8 text and attribute", "", "",
			"<remarks source=\"Z\xc3\xbcrich\">\xc3\xa9t\xc3\xa9 \xe2\x98\xba &amp; &lt;b&gt;</remarks>",
			"<remarks source=\"Z\xc3\xbcrich\">\xc3\xa9t\xc3\xa9 \xe2\x98\xba &amp; &lt;b&gt;</remarks>"},
		{"character references", "", "", "<remarks>&#xE9;&#x263A;</remarks>",
			"<remarks>\xc3\xa9\xe2\x98\xba</remarks>"},
	};
	// Bound before the program runs, so a datagram waits in the socket's buffer until it is read,
	// even though cot_send returns only after the sender has exited. The same socket serves all
	// the rows.
	zelq::UniqueFd udp = bind_loopback(SOCK_DGRAM);
	ASSERT_GE(udp.get(), 0);
	const int port = zelq_test::bound_port(udp.get());
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		zelq_test::write_file(dir_.file("detail.xml"),
			"<event version=\"2.0\" uid=\"d1\" type=\"a-h-G\"" + c.event_attributes +
				"><point lat=\"1\" lon=\"2\"/><detail" + c.detail_attributes + ">" + c.detail + "</detail></event>\n");
		const Result r = cot_send(port, {"--proto", "--file", dir_.file("detail.xml")});
		ASSERT_EQ(r.code, 0) << r.output;
		// The wait is limited to five seconds because recv would block for good if no datagram
		// came.
		pollfd p{udp.get(), POLLIN, 0};
		ASSERT_EQ(::poll(&p, 1, 5000), 1);
		char datagram[65536];
		const ssize_t n = ::recv(udp.get(), datagram, sizeof datagram, 0);
		ASSERT_GT(n, 3);
		// Three header bytes come before the protobuf message, so decoding starts at offset 3 with
		// n - 3 bytes: a datagram of 120 bytes leaves 117 to unpack. The check above makes sure
		// that something is left.
		ASSERT_EQ(std::string(datagram, 3), "\xbf\x01\xbf");
		Zelq__Tak__TakMessage *m = zelq__tak__tak_message__unpack(nullptr, static_cast<size_t>(n) - 3,
			reinterpret_cast<const uint8_t *>(datagram + 3));
		ASSERT_TRUE(m && m->cotevent && m->cotevent->detail);
		// The text belongs to the unpacked message, so it is compared before the message is freed.
		EXPECT_EQ(std::string(m->cotevent->detail->xmldetail), c.expected);
		zelq__tak__tak_message__free_unpacked(m, nullptr);
	}
}

}  // namespace
