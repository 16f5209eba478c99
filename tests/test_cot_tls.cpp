// The CoT sensor's TLS sessions, both sides in one thread over a socket
// pair: who may connect, what each side says when it refuses, and bytes
// through once both agree.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "cot_internal.h"
#include "cot_test_support.h"
#include "cot_tls.h"
#include "support.h"
#include "tls_support.h"

namespace {

using cot::tls::Io;
using cot::tls::Session;

class CotTls : public ::testing::Test {
protected:
	void SetUp() override
	{
		pki_.ca("ca");
		pki_.ca("other-ca");
		server_ = pki_.leaf("server", "ca", {"DNS:localhost", "IP:127.0.0.1"});
		client_ = pki_.leaf("client", "ca", {});
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_), 0);
	}

	void TearDown() override
	{
		close(fds_[0]);
		close(fds_[1]);
	}

	cot::tls::Context server_context(const std::string &ca = "ca")
	{
		std::string error;
		const std::string ca_file = pki_.path(ca + ".crt");
		cot::tls::Context ctx = cot::tls::make_server_context(
			{server_.certificate.c_str(), server_.key.c_str(), ca_file.c_str()}, error);
		EXPECT_TRUE(ctx) << error;
		return ctx;
	}

	cot::tls::Context client_context(const zelq_test::TestPki::Files *identity, const std::string &ca = "ca")
	{
		std::string error;
		const std::string ca_file = pki_.path(ca + ".crt");
		cot::tls::Context ctx = cot::tls::make_client_context(
			{identity ? identity->certificate.c_str() : nullptr, identity ? identity->key.c_str() : nullptr,
				ca_file.c_str()},
			error);
		EXPECT_TRUE(ctx) << error;
		return ctx;
	}

	struct Outcome {
		bool server_up = false, client_up = false;
		std::string server_error, client_error;
	};

	// Runs both handshakes to their end, then lets the client read once, as
	// a client learns only then that a TLS 1.3 server refused its
	// certificate.
	static Outcome run(Session &server, Session &client)
	{
		Outcome out;
		bool server_done = false, client_done = false;
		for (int i = 0; i < 200 && !(server_done && client_done); ++i) {
			if (!server_done) {
				const Io io = server.handshake();
				server_done = io == Io::kDone || io == Io::kFailed;
			}
			if (!client_done) {
				const Io io = client.handshake();
				client_done = io == Io::kDone || io == Io::kFailed;
			}
		}
		out.server_up = server.established();
		out.server_error = server.error();
		out.client_up = client.established();
		char byte;
		size_t got = 0;
		if (client.established() && client.read(&byte, 1, got) == Io::kFailed)
			out.client_up = false;
		out.client_error = client.error();
		return out;
	}

	std::unique_ptr<Session> accept_side(cot::tls::Context &ctx)
	{
		std::string error;
		auto session = Session::accept(ctx.get(), fds_[0], error);
		EXPECT_TRUE(session) << error;
		return session;
	}

	std::unique_ptr<Session> connect_side(cot::tls::Context &ctx, const char *name = "localhost")
	{
		std::string error;
		auto session = Session::connect(ctx.get(), fds_[1], name, error);
		EXPECT_TRUE(session) << error;
		return session;
	}

	zelq_test::TempDir dir_;
	zelq_test::TestPki pki_{dir_.path()};
	zelq_test::TestPki::Files server_, client_;
	int fds_[2] = {-1, -1};
};

TEST_F(CotTls, AClientWithACertificateOfTheCaIsTakenAndBytesGoBothWays)
{
	auto sctx = server_context();
	auto cctx = client_context(&client_);
	auto server = accept_side(sctx);
	auto client = connect_side(cctx);
	const Outcome out = run(*server, *client);
	ASSERT_TRUE(out.server_up) << out.server_error;
	ASSERT_TRUE(out.client_up) << out.client_error;
	EXPECT_NE(server->peer_subject().find("CN=client"), std::string::npos) << server->peer_subject();

	size_t sent = 0;
	ASSERT_EQ(client->write("<event/>", 8, sent), Io::kDone);
	EXPECT_EQ(sent, 8u);
	char buffer[64];
	size_t got = 0;
	ASSERT_EQ(server->read(buffer, sizeof buffer, got), Io::kDone);
	EXPECT_EQ(std::string(buffer, got), "<event/>");
	EXPECT_EQ(server->read(buffer, sizeof buffer, got), Io::kWantRead);

	shutdown(fds_[1], SHUT_WR);
	EXPECT_EQ(server->read(buffer, sizeof buffer, got), Io::kClosed);
}

// Each refusal names the side that refused and the reason.
TEST_F(CotTls, RefusalsSayWhichSideRefusedAndWhy)
{
	const auto expired = pki_.leaf("expired", "ca", {}, -7200, -3600);
	const auto stranger = pki_.leaf("stranger", "other-ca", {});
	const struct {
		const char *name;
		const zelq_test::TestPki::Files *identity;
		std::string client_ca;
		const char *peer_name;
		std::string server_says;  // "" when the server had no complaint
		std::string client_says;
	} cases[] = {
		{"no client certificate", nullptr, "ca", "localhost", "TLS failed here: peer did not return a certificate",
			"the peer refused the handshake: "},
		{"a certificate of another CA", &stranger, "ca", "localhost", "the peer's certificate was refused here: ",
			"the peer refused the handshake: "},
		{"an expired certificate", &expired, "ca", "localhost",
			"the peer's certificate was refused here: certificate has expired", "the peer refused the handshake: "},
		{"a server of another CA", &client_, "other-ca", "localhost", "",
			"the peer's certificate was refused here: "},
		{"a server of another name", &client_, "ca", "zelq.invalid", "",
			"the peer's certificate was refused here: hostname mismatch"},
		{"a server of another address", &client_, "ca", "127.0.0.2", "",
			"the peer's certificate was refused here: IP address mismatch"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_), 0);
		auto sctx = server_context();
		auto cctx = client_context(c.identity, c.client_ca);
		auto server = accept_side(sctx);
		auto client = connect_side(cctx, c.peer_name);
		const Outcome out = run(*server, *client);
		EXPECT_FALSE(out.server_up && out.client_up);
		if (!c.server_says.empty()) {
			EXPECT_FALSE(out.server_up);
			EXPECT_EQ(out.server_error.rfind(c.server_says, 0), 0u) << out.server_error;
		}
		EXPECT_FALSE(out.client_up);
		EXPECT_EQ(out.client_error.rfind(c.client_says, 0), 0u) << out.client_error;
	}
}

TEST_F(CotTls, AClientOlderThanTls12IsRefused)
{
	auto sctx = server_context();
	auto cctx = client_context(&client_);
	SSL_CTX_set_min_proto_version(cctx.get(), TLS1_VERSION);
	SSL_CTX_set_max_proto_version(cctx.get(), TLS1_1_VERSION);
	SSL_CTX_set_security_level(cctx.get(), 0);
	auto server = accept_side(sctx);
	auto client = connect_side(cctx);
	const Outcome out = run(*server, *client);
	EXPECT_FALSE(out.server_up);
	EXPECT_FALSE(out.client_up);
	EXPECT_NE(out.server_error.find("protocol"), std::string::npos) << out.server_error;
}

TEST_F(CotTls, ContextsRefuseFilesTheyCannotUse)
{
	const auto other = pki_.leaf("other", "ca", {});
	const std::string missing = pki_.path("missing.pem");
	const std::string ca = pki_.path("ca.crt");
	const std::string empty = pki_.path("empty.pem");
	zelq_test::write_file(empty, "");
	const struct {
		const char *name;
		cot::tls::Files files;
		std::string says;
	} cases[] = {
		{"missing certificate", {missing.c_str(), server_.key.c_str(), ca.c_str()}, "cannot use the certificate '"},
		{"missing key", {server_.certificate.c_str(), missing.c_str(), ca.c_str()}, "cannot use the key '"},
		{"key of another certificate", {server_.certificate.c_str(), other.key.c_str(), ca.c_str()},
			"cannot use the key '"},
		{"missing CA", {server_.certificate.c_str(), server_.key.c_str(), missing.c_str()}, "cannot use the CA file '"},
		{"empty CA", {server_.certificate.c_str(), server_.key.c_str(), empty.c_str()}, "cannot use the CA file '"},
		{"no CA", {server_.certificate.c_str(), server_.key.c_str(), nullptr}, "a TLS listener needs"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string error;
		EXPECT_FALSE(cot::tls::make_server_context(c.files, error));
		EXPECT_EQ(error.rfind(c.says, 0), 0u) << error;
	}
	std::string error;
	EXPECT_FALSE(cot::tls::make_client_context({client_.certificate.c_str(), nullptr, ca.c_str()}, error));
	EXPECT_EQ(error.rfind("a client certificate needs its key", 0), 0u) << error;
}

// The rule the TLS key rows apply to a listener's files: each a file that
// can be read, the key the certificate's, the CA holding a certificate;
// each finding at the line of the file that will not do, in the start's
// words too.
TEST_F(CotTls, AListenersFilesAreJudgedAsItsStartLoadsThem)
{
	const std::string ca = pki_.path("ca.crt");
	const std::string missing = pki_.path("missing.pem");
	const std::string empty = pki_.path("empty.pem");
	zelq_test::write_file(empty, "");
	const struct {
		const char *what;
		std::vector<std::pair<std::string, std::string>> keys;
		const char *key;      // the key found at fault; null: none
		const char *because;  // a text of its reason
	} cases[] = {
		{"the listener's own files", {{"CERT", server_.certificate}, {"KEY", server_.key}, {"CA", ca}}, nullptr, ""},
		{"the key of another certificate", {{"CERT", server_.certificate}, {"KEY", client_.key}, {"CA", ca}}, "KEY",
			"cannot use the key"},
		{"a certificate that is not there", {{"CERT", missing}, {"KEY", server_.key}, {"CA", ca}}, "CERT",
			"cannot be read: No such file or directory"},
		{"a folder as the CA", {{"CERT", server_.certificate}, {"KEY", server_.key}, {"CA", dir_.path()}}, "CA",
			"not a file"},
		{"a CA file with no certificate", {{"CERT", server_.certificate}, {"KEY", server_.key}, {"CA", empty}}, "CA",
			"the CA file"},
		{"a key file that holds a certificate", {{"CERT", server_.certificate}, {"KEY", ca}, {"CA", ca}}, "KEY",
			"cannot use the key"},
		{"no key at all", {{"CERT", server_.certificate}, {"CA", ca}}, "KEY", "needs its certificate, its key"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		zelq_test::Category config = zelq_test::make_category(c.keys);
		zelq_check_report *report = zelq_check_report_new(config.get());
		ASSERT_NE(report, nullptr);
		zelq_test::LogCapture check_log;
		EXPECT_EQ(cot_settings_judge_tls_listener(config.get(), "CERT", "KEY", "CA", report), c.key ? -1 : 0);
		EXPECT_EQ(check_log.joined(), "");
		const zelq_check_finding *f = zelq_check_report_finding(report, 0);
		if (!c.key) {
			EXPECT_EQ(f, nullptr) << f->key << ": " << f->reason;
		} else {
			ASSERT_NE(f, nullptr);
			EXPECT_EQ(f->severity, ZELQ_CHECK_MISTAKE);
			EXPECT_STREQ(f->key, c.key);
			EXPECT_NE(std::string(f->reason).find(c.because), std::string::npos) << f->reason;
			EXPECT_EQ(zelq_check_report_finding(report, 1), nullptr) << zelq_check_report_finding(report, 1)->reason;
		}
		zelq_check_report_free(report);

		zelq_test::LogCapture start_log;
		EXPECT_EQ(cot_settings_judge_tls_listener(config.get(), "CERT", "KEY", "CA", nullptr), c.key ? -1 : 0);
		EXPECT_EQ(start_log.count(" ERROR["), c.key ? 1u : 0u) << start_log.joined();
		if (c.key) {
			EXPECT_EQ(start_log.count(std::string("cot_sensor_init: ")), 1u) << start_log.joined();
			EXPECT_EQ(start_log.count(std::string("'") + c.key + "'"), 1u) << start_log.joined();
		}
	}
}

}  // namespace
