// The daemon's end of the control socket (control_socket.h): one thread per
// connected console, a bounded number of them, each reply written to a
// buffer first and sent after the command is done.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "control_socket.h"

namespace zelq::host {

struct ControlLimits {
	// A console that takes no part of its reply for this long is dropped.
	std::chrono::milliseconds send_timeout{10000};
	// Consoles connected at once; the next one is told so and closed. One
	// connection more is let in for a single command (`zelq -x`).
	size_t max_clients = 32;
	// A console that sends no command for this long is closed, so idle
	// consoles cannot hold every slot.
	std::chrono::milliseconds idle_timeout{15 * 60 * 1000};
	// How long the connection in the kept slot has to send its command.
	std::chrono::milliseconds one_command_timeout{5000};
};

class ControlServer {
public:
	struct Connection;

	ControlServer();
	explicit ControlServer(const ControlLimits &limits);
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

	// `core set logs on|off` for the connection whose command writes to fd.
	static bool set_logs(int fd, bool on);

private:
	void accept_loop();
	void admit(UniqueFd fd);
	void serve(Connection &connection);
	bool wait_for_command(Connection &connection, size_t pending_bytes);
	bool answer(Connection &connection, const std::string &line);
	void reap_finished();

	const ControlLimits limits_;
	std::string path_;
	UniqueFd listen_fd_;
	UniqueFd wake_fd_;
	std::thread acceptor_;
	std::mutex mutex_;
	std::list<std::unique_ptr<Connection>> connections_;
	std::atomic<bool> stopping_{false};
};

}  // namespace zelq::host
