/*
 * Carries console commands to a running daemon over its control socket and prints what comes back.
 * A single command goes out as one marked line, and the status of its reply becomes the exit code.
 * An interactive console has a second thread that prints whatever arrives and counts the ends of
 * replies, while the calling thread reads lines and waits for that count before it prompts again.
 * On the wire a reply is text, then kReplyEnd, then one status byte, and both readers here rely on
 * that order.
 */
#include "control_client.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "control_socket.h"
#include "line_editor.h"
#include "zelq_common/error_text.h"
#include "zelq_common/trim.h"

namespace zelq::host {

namespace {

bool is_quit(const std::string &line)
{
	// Matches the whole trimmed line: " quit " leaves, while "quit now" goes to the daemon as a
	// command.
	const std::string_view word = trim(line);
	return word == "quit" || word == "exit";
}

UniqueFd connect_or_explain(const std::string &path)
{
	UniqueFd fd = connect_to(path);
	if (!fd.valid())
		std::fprintf(stderr, "zelq: cannot reach the daemon at '%s': %s (is zelq running?)\n", path.c_str(),
			zelq::error_text(errno).c_str());
	return fd;
}

// The signals that end a wait for the daemon. main keeps them blocked for
// the daemon's own signal thread, so they arrive here through a descriptor.
class StopSignals {
public:
	StopSignals()
	{
		sigemptyset(&set_);
		for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
			sigaddset(&set_, sig);
		pthread_sigmask(SIG_BLOCK, &set_, nullptr);
		fd_.reset(::signalfd(-1, &set_, SFD_CLOEXEC));
	}

	int fd() const { return fd_.get(); }
	// The name of the signal that arrived.
	std::string taken() const
	{
		// The read blocks unless a signal is pending, so call this only after Reply::interrupted.
		signalfd_siginfo info{};
		const char *name = nullptr;
		if (::read(fd(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
			name = sigabbrev_np(static_cast<int>(info.ssi_signo));
		return name ? std::string("SIG") + name : "a signal";
	}

private:
	sigset_t set_;
	UniqueFd fd_;
};

enum class Reply { answered, lost, interrupted };

// Waits until `fd` can be read, or a stop signal arrives on `signal_fd`
// (-1: none is watched).
Reply wait_readable(int fd, int signal_fd)
{
	pollfd fds[2] = {{fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
	for (;;) {
		int n = ::poll(fds, signal_fd >= 0 ? 2 : 1, -1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return Reply::lost;
		// Checked first, so a stop signal wins even when reply bytes are waiting too.
		if (signal_fd >= 0 && fds[1].revents)
			return Reply::interrupted;
		// A hangup or an error also lands here; the caller's recv tells it from data.
		return Reply::answered;
	}
}

// Reads one reply, handing its text to `out` as it arrives, and its status.
template <typename Out>
Reply read_reply(int fd, int signal_fd, std::string &buffer, Out &&out, ReplyStatus &status)
{
	for (;;) {
		size_t end = buffer.find(kReplyEnd);
		// The status byte can arrive after its marker. With "ok\n" and the marker alone, end is 3
		// and the size 4, so 4 < 4 fails and the buffer is kept until the next chunk.
		if (end != std::string::npos && end + 1 < buffer.size()) {
			out(buffer.substr(0, end));
			status = static_cast<ReplyStatus>(buffer[end + 1]);
			buffer.erase(0, end + 2);
			return Reply::answered;
		}
		if (end == std::string::npos && !buffer.empty()) {
			out(buffer);
			buffer.clear();
		}
		Reply ready = wait_readable(fd, signal_fd);
		if (ready != Reply::answered)
			return ready;
		char chunk[4096];
		ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return Reply::lost;
		buffer.append(chunk, static_cast<size_t>(n));
	}
}

int exit_code(ReplyStatus status) { return status == ReplyStatus::ok ? 0 : 1; }

}  // namespace

int run_remote_command(const std::string &socket_path, const std::string &command)
{
	// Made before connecting, so a signal during the connect stays pending and ends the wait
	// below.
	StopSignals signals;
	const UniqueFd connection = connect_or_explain(socket_path);
	const int fd = connection.get();
	if (fd < 0)
		return 2;
	std::string line = command;
	// The daemon splits its input at newlines, so one inside the command would cut it in two.
	for (char &ch : line)
		if (ch == '\n' || ch == '\r')
			ch = ' ';
	ReplyStatus status = ReplyStatus::failed;
	std::string buffer;
	Reply reply = Reply::lost;
	if (send_text(fd, std::string(1, kOneCommand) + line + "\n"))
		reply = read_reply(fd, signals.fd(), buffer,
			[](const std::string &text) { std::fwrite(text.data(), 1, text.size(), stdout); }, status);
	// Puts the partial output ahead of any message on standard error.
	std::fflush(stdout);
	switch (reply) {
	case Reply::answered: return exit_code(status);
	case Reply::interrupted:
		std::fprintf(stderr, "zelq: %s while waiting for the daemon's answer\n", signals.taken().c_str());
		return 2;
	case Reply::lost: break;
	}
	std::fprintf(stderr, "zelq: the daemon closed the connection before answering\n");
	return 2;
}

namespace {

// Completion asks on a connection of its own, so its reply never mixes with
// the console's output and log lines.
std::vector<std::string> remote_completions(const std::string &socket_path, const std::string &line)
{
	std::vector<std::string> out;
	const UniqueFd fd = connect_to(socket_path);
	if (!fd.valid())
		return out;
	std::string buffer, text;
	ReplyStatus status;
	if (send_text(fd.get(), std::string(1, kCompleteRequest) + line + "\n") &&
		read_reply(fd.get(), -1, buffer, [&](const std::string &t) { text += t; }, status) == Reply::answered) {
		// One candidate per line: "show\nstop\n" gives "show" and "stop", and a last line without
		// a newline still counts.
		size_t start = 0;
		while (start < text.size()) {
			size_t nl = text.find('\n', start);
			if (nl == std::string::npos)
				nl = text.size();
			if (nl > start)
				out.push_back(text.substr(start, nl - start));
			start = nl + 1;
		}
	}
	return out;
}

// Prints everything the daemon sends (replies and log lines) and counts the
// ends of replies.
class ReplyReader {
public:
	explicit ReplyReader(int fd) : fd_(fd), thread_([this] { run(); }) {}
	// The shutdown wakes a blocked recv so the join can finish; the descriptor must stay open
	// until then.
	~ReplyReader()
	{
		::shutdown(fd_, SHUT_RDWR);
		thread_.join();
	}

	// Waits until `count` replies have ended; false when the daemon went away.
	bool wait_for(unsigned count)
	{
		std::unique_lock<std::mutex> lock(mutex_);
		changed_.wait(lock, [&] { return replies_ >= count || lost_; });
		// Judged by the count, not by lost_: a reply that ended just before the connection closed
		// still succeeds.
		return replies_ >= count;
	}

private:
	void run()
	{
		// Kept across chunks, since a marker and its status byte may come in separate receives.
		bool status_next = false;
		char chunk[4096];
		for (;;) {
			ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				break;
			std::string text;
			for (ssize_t i = 0; i < n; ++i) {
				if (status_next) {
					status_next = false;
					// Printed before the count rises, so the next prompt cannot overtake the
					// reply's text. The status byte itself is dropped.
					std::fwrite(text.data(), 1, text.size(), stdout);
					std::fflush(stdout);
					text.clear();
					std::lock_guard<std::mutex> lock(mutex_);
					++replies_;
					changed_.notify_all();
				} else if (chunk[i] == kReplyEnd) {
					status_next = true;
				} else {
					text.push_back(chunk[i]);
				}
			}
			std::fwrite(text.data(), 1, text.size(), stdout);
			std::fflush(stdout);
		}
		std::lock_guard<std::mutex> lock(mutex_);
		lost_ = true;
		changed_.notify_all();
	}

	int fd_;
	std::mutex mutex_;
	std::condition_variable changed_;
	unsigned replies_ = 0;
	bool lost_ = false;
	// Declared last: run() uses the members above, which must be built before the thread starts.
	std::thread thread_;
};

}  // namespace

int run_remote_console(const std::string &socket_path)
{
	const UniqueFd connection = connect_or_explain(socket_path);
	const int fd = connection.get();
	if (fd < 0)
		return 2;
	std::printf("Connected to zelq at '%s'. 'help' lists the commands; Ctrl-D or 'quit' leaves.\n",
		socket_path.c_str());
	// The block below ends the reader thread before the closing message is printed and before the
	// connection closes.
	bool lost = false;
	{
		LineEditor editor([&](const std::string &line) { return remote_completions(socket_path, line); });
		ReplyReader reader(fd);
		unsigned sent = 0;
		std::string line;
		while (editor.read("zelq> ", line) && !is_quit(line)) {
			if (trim(line).empty())
				continue;
			// The count is cumulative: the third command sent waits for three ended replies. Blank
			// lines are neither sent nor counted, which keeps the two sides in step.
			if (!send_text(fd, line + "\n") || !reader.wait_for(++sent)) {
				lost = true;
				break;
			}
		}
	}
	if (lost) {
		std::fprintf(stderr, "zelq: the daemon closed the connection\n");
		return 2;
	}
	return 0;
}

}  // namespace zelq::host
