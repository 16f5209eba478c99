// TLS sessions of the CoT sensor's streams, on OpenSSL.
#include "cot_tls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "zelq_common/error_text.h"

namespace cot::tls {

void ContextFree::operator()(ssl_ctx_st *ctx) const { SSL_CTX_free(ctx); }

namespace {

// The reason of the library's last error on this thread, then cleared.
std::string library_reason()
{
	const unsigned long code = ERR_peek_last_error();
	ERR_clear_error();
	if (code == 0)
		return "no reason given";
	const char *reason = ERR_reason_error_string(code);
	return reason ? reason : "error " + std::to_string(ERR_GET_REASON(code));
}

// An alert the peer sent is its refusal; anything else was found here.
bool refused_by_peer(unsigned long code)
{
	return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) >= SSL_AD_REASON_OFFSET;
}

bool fail(std::string &error, const std::string &what)
{
	error = what + ": " + library_reason();
	return false;
}

bool load_identity(SSL_CTX *ctx, const Files &files, std::string &error)
{
	if (SSL_CTX_use_certificate_chain_file(ctx, files.certificate) != 1)
		return fail(error, std::string("cannot use the certificate '") + files.certificate + "'");
	if (SSL_CTX_use_PrivateKey_file(ctx, files.key, SSL_FILETYPE_PEM) != 1)
		return fail(error, std::string("cannot use the key '") + files.key + "'");
	if (SSL_CTX_check_private_key(ctx) != 1)
		return fail(error, std::string("the key '") + files.key + "' does not match the certificate '" +
			files.certificate + "'");
	return true;
}

bool load_ca(SSL_CTX *ctx, const char *ca, std::string &error)
{
	if (SSL_CTX_load_verify_locations(ctx, ca, nullptr) != 1)
		return fail(error, std::string("cannot use the CA file '") + ca + "'");
	return true;
}

// Settings both sides share: no version before 1.2, no renegotiation (a
// peer could make us work for nothing), partial writes into a bounded
// output. Devices end their streams by closing the socket, often without a
// TLS close first; each event carries its own end, so a stream cut short
// loses at most the event in progress, which the stream's reader reports.
Context new_context(const SSL_METHOD *method, std::string &error)
{
	Context ctx(SSL_CTX_new(method));
	if (!ctx) {
		fail(error, "cannot make a TLS context");
		return nullptr;
	}
	SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
	SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
	SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
	return ctx;
}

}  // namespace

Context make_server_context(const Files &files, std::string &error)
{
	if (!files.certificate || !files.key || !files.ca) {
		error = "a TLS listener needs a certificate, its key and the CA of its clients";
		return nullptr;
	}
	ERR_clear_error();
	Context ctx = new_context(TLS_server_method(), error);
	if (!ctx || !load_identity(ctx.get(), files, error) || !load_ca(ctx.get(), files.ca, error))
		return nullptr;
	STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(files.ca);
	if (!names) {
		fail(error, std::string("no certificate in the CA file '") + files.ca + "'");
		return nullptr;
	}
	SSL_CTX_set_client_CA_list(ctx.get(), names);
	SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
	SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
	return ctx;
}

Context make_client_context(const Files &files, std::string &error)
{
	if (!files.ca) {
		error = "a TLS client needs the CA of its server";
		return nullptr;
	}
	if (!files.certificate != !files.key) {
		error = "a client certificate needs its key, and a key its certificate";
		return nullptr;
	}
	ERR_clear_error();
	Context ctx = new_context(TLS_client_method(), error);
	if (!ctx || !load_ca(ctx.get(), files.ca, error))
		return nullptr;
	if (files.certificate && !load_identity(ctx.get(), files, error))
		return nullptr;
	SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
	return ctx;
}

namespace {

// A session's TLS object on `fd`, or null with `error`.
SSL *new_ssl(ssl_ctx_st *context, int fd, std::string &error)
{
	ERR_clear_error();
	SSL *ssl = SSL_new(context);
	if (!ssl || SSL_set_fd(ssl, fd) != 1) {
		SSL_free(ssl);
		fail(error, "cannot start a TLS session");
		return nullptr;
	}
	return ssl;
}

}  // namespace

std::unique_ptr<Session> Session::accept(ssl_ctx_st *context, int fd, std::string &error)
{
	SSL *ssl = new_ssl(context, fd, error);
	if (!ssl)
		return nullptr;
	SSL_set_accept_state(ssl);
	return std::unique_ptr<Session>(new Session(ssl));
}

std::unique_ptr<Session> Session::connect(ssl_ctx_st *context, int fd, const char *peer_name, std::string &error)
{
	SSL *ssl = new_ssl(context, fd, error);
	if (!ssl)
		return nullptr;
	std::unique_ptr<Session> session(new Session(ssl));
	unsigned char address[sizeof(struct in6_addr)];
	const bool is_address =
		inet_pton(AF_INET, peer_name, address) == 1 || inet_pton(AF_INET6, peer_name, address) == 1;
	X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
	// An address is checked against the certificate's IP entries, a name
	// against its DNS names (and sent as SNI, which an address never is).
	const int named = is_address ? X509_VERIFY_PARAM_set1_ip_asc(param, peer_name)
				     : (SSL_set_tlsext_host_name(ssl, peer_name) == 1 && SSL_set1_host(ssl, peer_name) == 1);
	if (named != 1) {
		fail(error, std::string("cannot check the server's name '") + peer_name + "'");
		return nullptr;
	}
	SSL_set_connect_state(ssl);
	return session;
}

Session::~Session() { SSL_free(ssl_); }

Io Session::settle(int result)
{
	const int reason = SSL_get_error(ssl_, result);
	switch (reason) {
	case SSL_ERROR_WANT_READ:
		return Io::kWantRead;
	case SSL_ERROR_WANT_WRITE:
		return Io::kWantWrite;
	case SSL_ERROR_ZERO_RETURN:
		ERR_clear_error();
		return Io::kClosed;
	case SSL_ERROR_SYSCALL:
		if (ERR_peek_last_error() == 0) {
			// The peer closed the socket (or reset it) without a TLS close.
			const int system_error = errno;
			if (!established_)
				error_ = std::string("the peer closed the connection during the handshake") +
					(system_error ? std::string(": ") + zelq::error_text(system_error) : std::string());
			return established_ ? Io::kClosed : Io::kFailed;
		}
		break;
	default:
		break;
	}
	const long verify = SSL_get_verify_result(ssl_);
	const unsigned long code = ERR_peek_last_error();
	if (verify != X509_V_OK)
		error_ = std::string("the peer's certificate was refused here: ") +
			X509_verify_cert_error_string(verify);
	else if (refused_by_peer(code))
		error_ = "the peer refused the handshake: " + library_reason();
	else
		error_ = "TLS failed here: " + library_reason();
	ERR_clear_error();
	return Io::kFailed;
}

Io Session::handshake()
{
	if (established_)
		return Io::kDone;
	ERR_clear_error();
	const int result = SSL_do_handshake(ssl_);
	if (result == 1) {
		established_ = true;
		return Io::kDone;
	}
	return settle(result);
}

Io Session::read(char *buffer, size_t capacity, size_t &got)
{
	got = 0;
	ERR_clear_error();
	if (SSL_read_ex(ssl_, buffer, capacity, &got) == 1)
		return Io::kDone;
	return settle(0);
}

Io Session::write(const char *data, size_t length, size_t &sent)
{
	sent = 0;
	ERR_clear_error();
	if (SSL_write_ex(ssl_, data, length, &sent) == 1)
		return Io::kDone;
	return settle(0);
}

Io Session::close()
{
	ERR_clear_error();
	const int result = SSL_shutdown(ssl_);
	if (result >= 0)
		return Io::kDone;
	return settle(result);
}

std::string Session::peer_subject() const
{
	X509 *peer = SSL_get0_peer_certificate(ssl_);
	if (!peer)
		return "";
	char text[256];
	X509_NAME_oneline(X509_get_subject_name(peer), text, sizeof text);
	return text;
}

}  // namespace cot::tls
