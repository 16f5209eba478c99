// The control socket: a UNIX stream socket through which `zelq -x` and
// `zelq -r` reach a running daemon.
//
// Framing: the client sends one command per line. The daemon runs it and
// writes its output, then kReplyEnd and one status byte (a ReplyStatus).
// Output and log lines never contain a NUL byte, so the end is unambiguous.
// A line starting with kCompleteRequest asks for completions of the rest of
// the line; the reply is one candidate per line.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zelq::host {

constexpr char kReplyEnd = '\0';
constexpr char kCompleteRequest = '\x01';

enum class ReplyStatus : char {
	ok = '0',
	usage = '1',
	failed = '2',
	unknown = '3',
};

class ControlServer {
public:
	struct Connection;

	ControlServer();
	~ControlServer();
	ControlServer(const ControlServer &) = delete;
	ControlServer &operator=(const ControlServer &) = delete;

	// Prepares the socket's folder (created 0700; an existing one must be
	// ours and closed to others), replaces a stale socket, and listens.
	// False with a reason, such as another zelq answering on the socket.
	bool start(const std::string &path, std::string &error);

	// Closes the listener and every connection and joins their threads.
	void stop();

	// The console the command in progress on this thread writes to belongs
	// to a control connection.
	static bool on_control_thread();

	// `core set logs on|off` for the connection writing to fd.
	static bool set_logs(int fd, bool on);

private:
	void accept_loop();
	void serve(Connection &connection);
	void reap_finished();

	std::string path_;
	int listen_fd_ = -1;
	int wake_fd_ = -1;
	std::thread acceptor_;
	std::mutex mutex_;
	std::list<std::unique_ptr<Connection>> connections_;
	std::atomic<bool> stopping_{false};
};

// Client side. Exit codes for main: 0 success, 1 the command failed or is
// unknown, 2 the daemon cannot be reached.
int run_remote_command(const std::string &socket_path, const std::string &command);
int run_remote_console(const std::string &socket_path);

// True when a daemon answers on the socket at `path`.
bool control_socket_answers(const std::string &path);

// Prepares the folder of `path`: creates it 0700 when missing, else refuses
// one that is not a folder, that another user owns or that others may use.
bool prepare_private_dir(const std::string &path, std::string &error);

}  // namespace zelq::host
