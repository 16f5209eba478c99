#include "control_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "line_editor.h"
#include "zelq/cli.h"
#include "zelq/logger.h"
#include "zelq/memory.h"
#include "zelq/text.h"

namespace zelq::host {

namespace {

constexpr size_t kMaxLine = 64 * 1024;

bool fill_address(const std::string &path, sockaddr_un &addr, std::string &error)
{
	std::memset(&addr, 0, sizeof addr);
	addr.sun_family = AF_UNIX;
	if (path.size() >= sizeof addr.sun_path) {
		error = "control socket path '" + path + "' is too long (at most " +
			std::to_string(sizeof addr.sun_path - 1) + " bytes)";
		return false;
	}
	std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
	return true;
}

// A connected client socket, or -1 with errno set.
int connect_to(const std::string &path)
{
	sockaddr_un addr;
	std::string ignored;
	if (!fill_address(path, addr, ignored)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
		int saved = errno;
		::close(fd);
		errno = saved;
		return -1;
	}
	return fd;
}

bool send_text(int fd, const std::string &text) { return zelq_write_all(fd, text.data(), text.size()) == 0; }

bool send_reply_end(int fd, ReplyStatus status)
{
	char end[2] = {kReplyEnd, static_cast<char>(status)};
	return zelq_write_all(fd, end, sizeof end) == 0;
}

ReplyStatus status_of(int result)
{
	switch (result) {
	case ZELQ_CLI_SUCCESS: return ReplyStatus::ok;
	case ZELQ_CLI_SHOWUSAGE: return ReplyStatus::usage;
	case -1: return ReplyStatus::unknown;
	default: return ReplyStatus::failed;
	}
}

bool is_quit(const std::string &line)
{
	size_t b = line.find_first_not_of(" \t");
	size_t e = line.find_last_not_of(" \t");
	if (b == std::string::npos)
		return false;
	std::string word = line.substr(b, e - b + 1);
	return word == "quit" || word == "exit";
}

}  // namespace

// ---- Server ----

struct ControlServer::Connection {
	int fd = -1;
	std::thread thread;
	std::atomic<bool> done{false};
	std::mutex sink_mutex;
	int sink_id = -1;
};

namespace {

thread_local ControlServer::Connection *t_connection = nullptr;

// Called with the logger's lock held: never block on a slow console.
void send_log_line(void *arg, int, const char *line, size_t len)
{
	int fd = *static_cast<const int *>(arg);
	::send(fd, line, len, MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool peer_allowed(int fd)
{
	ucred cred{};
	socklen_t len = sizeof cred;
	if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
		zelq_log(ZELQ_LOG_WARNING, ZELQ_HERE, "Control connection closed: cannot read its peer (%s)\n",
			std::strerror(errno));
		return false;
	}
	if (cred.uid == geteuid() || cred.uid == 0)
		return true;
	zelq_log(ZELQ_LOG_WARNING, ZELQ_HERE, "Control connection from uid %u (pid %d) refused: not our user\n",
		static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid));
	return false;
}

}  // namespace

bool control_socket_answers(const std::string &path)
{
	int fd = connect_to(path);
	if (fd < 0)
		return false;
	::close(fd);
	return true;
}

bool prepare_private_dir(const std::string &dir, std::string &error)
{
	std::error_code ec;
	std::filesystem::path p(dir.empty() ? "." : dir);
	if (!std::filesystem::exists(std::filesystem::symlink_status(p, ec))) {
		if (p.has_parent_path() && !std::filesystem::exists(p.parent_path(), ec))
			std::filesystem::create_directories(p.parent_path(), ec);
		if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) {
			error = "cannot create the control socket folder '" + dir + "': " + std::strerror(errno);
			return false;
		}
	}
	struct stat st{};
	if (::lstat(p.c_str(), &st) != 0) {
		error = "cannot use the control socket folder '" + dir + "': " + std::strerror(errno);
		return false;
	}
	if (!S_ISDIR(st.st_mode)) {
		error = "the control socket folder '" + dir + "' is not a folder";
		return false;
	}
	if (st.st_uid != geteuid()) {
		error = "the control socket folder '" + dir + "' belongs to uid " + std::to_string(st.st_uid) +
			", not to us (uid " + std::to_string(geteuid()) + "): refused";
		return false;
	}
	if (st.st_mode & 077) {
		char mode[8];
		std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
		error = "the control socket folder '" + dir + "' has mode " + mode +
			"; others could reach the socket. Use a folder of mode 0700: refused";
		return false;
	}
	return true;
}

ControlServer::ControlServer() = default;
ControlServer::~ControlServer() { stop(); }

bool ControlServer::start(const std::string &path, std::string &error)
{
	sockaddr_un addr;
	if (!fill_address(path, addr, error))
		return false;
	std::string dir = std::filesystem::path(path).parent_path().string();
	if (!prepare_private_dir(dir, error))
		return false;
	struct stat st{};
	if (::lstat(path.c_str(), &st) == 0) {
		if (!S_ISSOCK(st.st_mode)) {
			error = "'" + path + "' exists and is not a socket";
			return false;
		}
		int probe = connect_to(path);
		if (probe >= 0) {
			::close(probe);
			error = "another zelq is running (its control socket '" + path + "' answers)";
			return false;
		}
		::unlink(path.c_str());
		zelq_log(ZELQ_LOG_NOTICE, ZELQ_HERE, "Replaced the stale control socket '%s'\n", path.c_str());
	}
	listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
		::chmod(path.c_str(), 0600) != 0 || ::listen(listen_fd_, 16) != 0) {
		error = "cannot listen on the control socket '" + path + "': " + std::strerror(errno);
		if (listen_fd_ >= 0)
			::close(listen_fd_);
		listen_fd_ = -1;
		return false;
	}
	wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
	if (wake_fd_ < 0) {
		error = std::string("cannot create an event descriptor: ") + std::strerror(errno);
		::close(listen_fd_);
		listen_fd_ = -1;
		::unlink(path.c_str());
		return false;
	}
	path_ = path;
	acceptor_ = std::thread([this] { accept_loop(); });
	zelq_log(ZELQ_LOG_NOTICE, ZELQ_HERE, "Control socket listening on '%s'\n", path.c_str());
	return true;
}

void ControlServer::stop()
{
	if (listen_fd_ < 0)
		return;
	stopping_ = true;
	uint64_t one = 1;
	if (::write(wake_fd_, &one, sizeof one) < 0)
		zelq_log(ZELQ_LOG_WARNING, ZELQ_HERE, "Cannot wake the control socket's thread: %s\n", std::strerror(errno));
	acceptor_.join();
	::close(listen_fd_);
	::close(wake_fd_);
	listen_fd_ = wake_fd_ = -1;
	std::list<std::unique_ptr<Connection>> connections;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		connections.swap(connections_);
	}
	// Closing only the reading side wakes idle consoles but lets a command
	// in progress (such as the "core stop now" that brought us here) finish
	// its reply; a console that stops reading is cut off after a grace time.
	for (auto &c : connections)
		::shutdown(c->fd, SHUT_RD);
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
	for (auto &c : connections) {
		while (!c->done && std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		if (!c->done)
			::shutdown(c->fd, SHUT_RDWR);
	}
	for (auto &c : connections) {
		c->thread.join();
		::close(c->fd);
	}
	::unlink(path_.c_str());
}

void ControlServer::reap_finished()
{
	std::lock_guard<std::mutex> lock(mutex_);
	for (auto it = connections_.begin(); it != connections_.end();) {
		if ((*it)->done) {
			(*it)->thread.join();
			::close((*it)->fd);
			it = connections_.erase(it);
		} else {
			++it;
		}
	}
}

void ControlServer::accept_loop()
{
	while (!stopping_) {
		pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
		if (::poll(fds, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Control socket poll failed: %s\n", std::strerror(errno));
			return;
		}
		if (fds[1].revents || stopping_)
			return;
		reap_finished();
		int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0)
			continue;
		if (!peer_allowed(fd)) {
			::close(fd);
			continue;
		}
		auto connection = std::make_unique<Connection>();
		connection->fd = fd;
		Connection &c = *connection;
		std::lock_guard<std::mutex> lock(mutex_);
		connections_.push_back(std::move(connection));
		c.thread = std::thread([this, &c] { serve(c); });
	}
}

void ControlServer::serve(Connection &c)
{
	t_connection = &c;
	std::string pending;
	char chunk[4096];
	for (;;) {
		ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		pending.append(chunk, static_cast<size_t>(n));
		size_t nl;
		while ((nl = pending.find('\n')) != std::string::npos) {
			std::string line = pending.substr(0, nl);
			pending.erase(0, nl + 1);
			if (!line.empty() && line.back() == '\r')
				line.pop_back();
			if (!line.empty() && line[0] == kCompleteRequest) {
				for (const auto &candidate : registry_completions(line.substr(1)))
					send_text(c.fd, candidate + "\n");
				send_reply_end(c.fd, ReplyStatus::ok);
				continue;
			}
			int result = zelq_cli_command(c.fd, line.c_str());
			send_reply_end(c.fd, status_of(result));
		}
		if (pending.size() > kMaxLine) {
			zelq_log(ZELQ_LOG_WARNING, ZELQ_HERE, "Control connection closed: a line longer than %zu bytes\n", kMaxLine);
			send_text(c.fd, "Line too long\n");
			send_reply_end(c.fd, ReplyStatus::failed);
			break;
		}
	}
	set_logs(c.fd, false);
	t_connection = nullptr;
	c.done = true;
}

bool ControlServer::on_control_thread() { return t_connection != nullptr; }

bool ControlServer::set_logs(int fd, bool on)
{
	Connection *c = t_connection;
	if (!c || c->fd != fd)
		return false;
	std::lock_guard<std::mutex> lock(c->sink_mutex);
	if (on && c->sink_id < 0)
		c->sink_id = zelq_log_add_sink(send_log_line, &c->fd, ZELQ_LOG_DEBUG);
	else if (!on && c->sink_id >= 0) {
		zelq_log_remove_sink(c->sink_id);
		c->sink_id = -1;
	}
	return true;
}

// ---- Client ----

namespace {

int connect_or_explain(const std::string &path)
{
	int fd = connect_to(path);
	if (fd < 0)
		std::fprintf(stderr, "zelq: cannot reach the daemon at '%s': %s (is zelq running?)\n", path.c_str(),
			std::strerror(errno));
	return fd;
}

// Reads one reply, handing its text to `out` as it arrives. The status, or
// nothing when the daemon went away.
template <typename Out>
bool read_reply(int fd, std::string &buffer, Out &&out, ReplyStatus &status)
{
	for (;;) {
		size_t end = buffer.find(kReplyEnd);
		if (end != std::string::npos && end + 1 < buffer.size()) {
			out(buffer.substr(0, end));
			status = static_cast<ReplyStatus>(buffer[end + 1]);
			buffer.erase(0, end + 2);
			return true;
		}
		if (end == std::string::npos && !buffer.empty()) {
			out(buffer);
			buffer.clear();
		}
		char chunk[4096];
		ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		buffer.append(chunk, static_cast<size_t>(n));
	}
}

int exit_code(ReplyStatus status) { return status == ReplyStatus::ok ? 0 : 1; }

}  // namespace

int run_remote_command(const std::string &socket_path, const std::string &command)
{
	int fd = connect_or_explain(socket_path);
	if (fd < 0)
		return 2;
	std::string line = command;
	for (char &ch : line)
		if (ch == '\n' || ch == '\r')
			ch = ' ';
	ReplyStatus status = ReplyStatus::failed;
	std::string buffer;
	bool answered = send_text(fd, line + "\n") &&
		read_reply(fd, buffer, [](const std::string &text) { std::fwrite(text.data(), 1, text.size(), stdout); }, status);
	std::fflush(stdout);
	::close(fd);
	if (!answered) {
		std::fprintf(stderr, "zelq: the daemon closed the connection before answering\n");
		return 2;
	}
	return exit_code(status);
}

namespace {

// Completion asks on a connection of its own, so its reply never mixes with
// the console's output and log lines.
std::vector<std::string> remote_completions(const std::string &socket_path, const std::string &line)
{
	std::vector<std::string> out;
	int fd = connect_to(socket_path);
	if (fd < 0)
		return out;
	std::string buffer, text;
	ReplyStatus status;
	if (send_text(fd, std::string(1, kCompleteRequest) + line + "\n") &&
		read_reply(fd, buffer, [&](const std::string &t) { text += t; }, status)) {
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
	::close(fd);
	return out;
}

// Prints everything the daemon sends (replies and log lines) and counts the
// ends of replies.
class ReplyReader {
public:
	explicit ReplyReader(int fd) : fd_(fd), thread_([this] { run(); }) {}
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
		return replies_ >= count;
	}

private:
	void run()
	{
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
	std::thread thread_;
};

}  // namespace

int run_remote_console(const std::string &socket_path)
{
	int fd = connect_or_explain(socket_path);
	if (fd < 0)
		return 2;
	std::printf("Connected to zelq at '%s'. 'help' lists the commands; Ctrl-D or 'quit' leaves.\n",
		socket_path.c_str());
	bool lost = false;
	{
		LineEditor editor([&](const std::string &line) { return remote_completions(socket_path, line); });
		ReplyReader reader(fd);
		unsigned sent = 0;
		std::string line;
		while (editor.read("zelq> ", line) && !is_quit(line)) {
			if (line.find_first_not_of(" \t") == std::string::npos)
				continue;
			if (!send_text(fd, line + "\n") || !reader.wait_for(++sent)) {
				lost = true;
				break;
			}
		}
	}
	::close(fd);
	if (lost) {
		std::fprintf(stderr, "zelq: the daemon closed the connection\n");
		return 2;
	}
	return 0;
}

}  // namespace zelq::host
