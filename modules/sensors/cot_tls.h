// TLS for the CoT sensor's streams: the contexts a listener and a TAK server
// link are made from (PEM files named by the sensor's keys), and a session
// that runs a handshake, reads and writes over a non-blocking socket without
// ever waiting on it.
//
// Ownership: a Context and a Session are the caller's (unique_ptr); a
// Session holds its Context's settings by reference inside the TLS library,
// so its Context may go first. The socket stays the caller's: a Session
// never closes it.
//
// Threads: a Context may be shared by the sessions of one thread; a Session
// belongs to one thread. The library keeps its error queue per thread.
//
// Every result that fails comes with a text saying which side refused and
// the library's reason, for the connection's one log line.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

// The TLS library's own types, so that this header does not pull in the library's headers.
struct ssl_ctx_st;
struct ssl_st;

namespace cot::tls {

struct ContextFree {
	void operator()(ssl_ctx_st *ctx) const;
};
using Context = std::unique_ptr<ssl_ctx_st, ContextFree>;

// Files of a TLS endpoint, as the sensor's keys name them.
struct Files {
	const char *certificate = nullptr;  // PEM: our certificate, its chain may follow
	const char *key = nullptr;          // PEM: its private key
	const char *ca = nullptr;           // PEM: the CA the peer's certificate must chain to
};

// A listener's context: our certificate and key, TLS 1.2 or newer, and a
// client certificate required and verified against `files.ca`. Null with
// `error` when a file cannot be read, the key does not match the
// certificate, or the CA holds no certificate.
Context make_server_context(const Files &files, std::string &error);

// A client's context: the peer's certificate verified against `files.ca`,
// TLS 1.2 or newer, and our certificate and key presented when given (both
// or neither).
Context make_client_context(const Files &files, std::string &error);

enum class Io {
	kDone,       // the step finished (or bytes moved)
	kWantRead,   // wait until the socket is readable, then call again
	kWantWrite,  // wait until the socket is writable, then call again
	kClosed,     // the peer ended the stream
	kFailed,     // the session is unusable; error() says why
};

class Session {
public:
	// A session on `fd` as the accepting side, or as the connecting side
	// verifying that the peer's certificate names `peer_name` (a host name,
	// or an IPv4/IPv6 address given as text). Null with `error` when the
	// library cannot make one.
	static std::unique_ptr<Session> accept(ssl_ctx_st *context, int fd, std::string &error);
	static std::unique_ptr<Session> connect(ssl_ctx_st *context, int fd, const char *peer_name,
		std::string &error);

	~Session();
	Session(const Session &) = delete;
	Session &operator=(const Session &) = delete;

	// One step of the handshake; kDone once it is complete.
	Io handshake();
	bool established() const { return established_; }

	// Reads up to `capacity` bytes into `buffer`, `got` set on kDone. The
	// library may hold decrypted bytes the socket no longer shows as
	// readable: call again until kWantRead.
	Io read(char *buffer, size_t capacity, size_t &got);

	// Writes up to `length` bytes, `sent` set on kDone (may be fewer).
	Io write(const char *data, size_t length, size_t &sent);

	// Sends the TLS close (close_notify) without waiting for the peer's:
	// kDone once it went out, kWantWrite (or kWantRead) to call again. Reads
	// may go on until the peer closes too.
	Io close();

	// Why the last step gave kFailed: which side refused and the reason.
	const std::string &error() const { return error_; }

	// The subject of the peer's verified certificate ("" before the
	// handshake), for the connection's line.
	std::string peer_subject() const;

private:
	explicit Session(ssl_st *ssl) : ssl_(ssl) {}
	Io settle(int result);

	ssl_st *ssl_;
	bool established_ = false;
	std::string error_;
};

}  // namespace cot::tls
