// The real zelq with a CoT sensor of streams alone: a TCP sender's and a
// TLS sender's events reach the store, a sender of junk and one without a
// certificate are closed with their lines, and the counts show in
// `sensor show`.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support.h"
#include "tls_support.h"

using namespace std::chrono_literals;
using zelq_test::Child;
using zelq_test::kZelq;
using zelq_test::TcpClient;
using zelq_test::TempDir;

namespace {

// Each event carries its own XML declaration and a trailing newline, so joined events make a
// stream in which a declaration comes again after every `</event>`.
std::string event(const std::string &uid)
{
	return "<?xml version=\"1.0\" standalone=\"yes\"?>\n<event version=\"2.0\" uid=\"" + uid +
		"\" type=\"a-h-G\" how=\"m-g\"><point lat=\"1.5\" lon=\"2.5\" hae=\"0\" ce=\"9\" le=\"9\"/><detail/></event>\n";
}

}  // namespace

TEST(CotStreamsE2e, TcpAndTlsSendersAreStoredAndTheOthersClosed)
{
	TempDir dir;
	zelq_test::TestPki pki(dir.path());
	const zelq_test::TestPki::Files ca = pki.ca("ca");
	const zelq_test::TestPki::Files server = pki.leaf("server", "ca", {"IP:127.0.0.1"});
	// Signed by the same CA that TLS_CLIENT_CA names below, which is what lets this client in
	// where the anonymous one is refused.
	const zelq_test::TestPki::Files device = pki.leaf("device", "ca", {});
	const std::string conf = dir.file("zelq.conf");
	const uint16_t port = zelq_test::free_port(SOCK_STREAM);
	const uint16_t tls_port = zelq_test::free_port(SOCK_STREAM);
	zelq_test::write_file(conf,
		zelq_test::zelq_general("audit.db", "run/zelq.ctl") +
			"[streams]\ninterface = CoT\nid = 5e1\nTCP_LISTEN_PORT = " + std::to_string(port) +
			"\nTLS_LISTEN_PORT = " + std::to_string(tls_port) + "\nTLS_CERTIFICATE = " + server.certificate +
			"\nTLS_KEY = " + server.key + "\nTLS_CLIENT_CA = " + ca.certificate + "\n");
	// Run to its end before the real start, so a mistake in the configuration fails here with its
	// own output and not as a timeout in wait_answering.
	Child check({kZelq, "-c", conf, "--check-config"}, dir.file("check.out"));
	ASSERT_EQ(check.exit_code(20s), 0) << check.output();

	Child zelq({kZelq, "-c", conf}, dir.file("zelq.out"));
	ASSERT_TRUE(zelq_test::wait_answering(zelq, conf, dir.file("ready.out"), 15s)) << zelq.output();
	TcpClient sender(port);
	ASSERT_TRUE(sender.connected());
	// Three events cut across writes as a stream may be.
	const std::string stream = event("tcp-1") + event("tcp-2") + event("tcp-3");
	// Four writes: the first ends inside the XML declaration ("<?xml v"), the second inside the
	// middle event, as all three are equally long, and the last holds just "t>" and the newline.
	const size_t cuts[] = {0, 7, stream.size() / 2, stream.size() - 3, stream.size()};
	for (size_t i = 0; i + 1 < std::size(cuts); ++i)
		ASSERT_TRUE(sender.send(stream.substr(cuts[i], cuts[i + 1] - cuts[i])));
	TcpClient junk(port);
	ASSERT_TRUE(junk.send("junk"));
	EXPECT_TRUE(junk.closed_within(10s));
	zelq_test::TlsClient anonymous(tls_port, ca.certificate, nullptr);
	// The result is not asserted: in TLS 1.3 a client can finish its handshake before the server
	// has judged its certificate. If it does, an event is sent too, which must not reach the
	// store.
	if (anonymous.handshake())
		anonymous.send(event("anonymous"));
	EXPECT_TRUE(anonymous.ended_within(10s));
	zelq_test::TlsClient tls(tls_port, ca.certificate, &device);
	ASSERT_TRUE(tls.handshake());
	ASSERT_TRUE(tls.send(event("tls-1")));
	// Three events over TCP and one over TLS. Waiting for them here keeps the counts read below
	// from being taken too early.
	EXPECT_TRUE(zelq_test::wait_until([&] { return zelq_test::audit_rows(dir.file("audit.db")) == 4; }, 15s));

	Child shown({kZelq, "-c", conf, "-x", "sensor show"}, dir.file("show.out"));
	ASSERT_EQ(shown.exit_code(20s), 0) << shown.output();
	// The ports the sensor listens on, as its check reported them.
	EXPECT_NE(shown.output().find("tcp/" + std::to_string(port) + ",tls/" + std::to_string(tls_port)),
		std::string::npos)
		<< shown.output();
	EXPECT_NE(shown.output().find("events{transport=\"tcp-xml\"} 3"), std::string::npos) << shown.output();
	EXPECT_NE(shown.output().find("events{transport=\"tls-xml\"} 1"), std::string::npos) << shown.output();
	// `sender` and `tls` stay connected until the test returns; `junk` and `anonymous` have
	// already ended, each under its own counter below.
	EXPECT_NE(shown.output().find("connections_open 2"), std::string::npos) << shown.output();
	EXPECT_NE(shown.output().find("connections_refused{reason=\"tls\"} 1"), std::string::npos) << shown.output();
	EXPECT_NE(shown.output().find("connections_closed{reason=\"malformed\"} 1"), std::string::npos) << shown.output();
	// Both good senders are still connected, so the stop must also end cleanly with streams open.
	EXPECT_EQ(zelq.stop(30s), 0) << zelq.output();
	EXPECT_NE(zelq.output().find("Closing the TCP stream from " + junk.peer_name() +
				  ": byte 'j' at stream offset 0 cannot start an event"),
		std::string::npos)
		<< zelq.output();
	EXPECT_NE(zelq.output().find("Refusing the TLS stream from " + anonymous.peer_name() +
				  ": TLS failed here: peer did not return a certificate"),
		std::string::npos)
		<< zelq.output();
	// Counted again after the stop, since a late write of the anonymous event would make it five.
	EXPECT_EQ(zelq_test::audit_rows(dir.file("audit.db")), 4);
}
