#include "control_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "line_editor.h"
#include "zelq/cli.h"
#include "zelq/logger.h"
#include "zelq/memory.h"
#include "zelq/writer.h"
#include "zelq_common/error_text.h"

namespace zelq::host {

struct ControlServer::Connection {
	UniqueFd fd;
	bool kept_slot = false;  // let in past max_clients, for one command only
	int reply_fd = -1;  // the buffer the command in progress writes to
	std::thread thread;
	std::atomic<bool> done{false};
	std::mutex sink_mutex;
	int sink_id = -1;
};

namespace {

constexpr size_t kMaxLine = size_t{64} * 1024;

thread_local ControlServer::Connection *t_connection = nullptr;

ReplyStatus status_of(int result)
{
	switch (result) {
	case ZELQ_CLI_SUCCESS: return ReplyStatus::ok;
	case ZELQ_CLI_SHOWUSAGE: return ReplyStatus::usage;
	case -1: return ReplyStatus::unknown;
	default: return ReplyStatus::failed;
	}
}

// A log sink: never block on a slow console.
// REQUIRES: the logger's lock (the logger calls sinks with it).
void send_log_line(void *arg, int, const char *line, size_t len)
{
	const int fd = static_cast<const UniqueFd *>(arg)->get();
	::send(fd, line, len, MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool peer_allowed(int fd)
{
	ucred cred{};
	socklen_t len = sizeof cred;
	if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
		zelq_log(ZELQ_LOG_WARNING, ZELQ_HERE, "Control connection closed: cannot read its peer (%s)\n",
			zelq::error_text(errno).c_str());
		return false;
	}
	if (cred.uid == geteuid() || cred.uid == 0)
		return true;
	zelq_log(ZELQ_LOG_WARNING, ZELQ_HERE, "Control connection from uid %u (pid %d) refused: not our user\n",
		static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid));
	return false;
}

// A console that cannot be served is told why, without waiting for it.
void refuse(const UniqueFd &fd, const std::string &why)
{
	std::string text = "zelq: " + why + "\n";
	::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Refuses a console because every slot is taken, in the log and to it.
void refuse_past_the_cap(const UniqueFd &fd, size_t connected, const ControlLimits &limits)
{
	zelq_log(ZELQ_LOG_WARNING, ZELQ_HERE, "Control connection refused: %zu consoles are connected, the most at once\n",
		connected);
	refuse(fd, "too many consoles are connected (" + std::to_string(limits.max_clients) + " at once); try again later");
}

std::string duration_text(std::chrono::milliseconds span)
{
	const long long ms = span.count();
	if (ms >= 60000 && ms % 60000 == 0)
		return std::to_string(ms / 60000) + " min";
	if (ms >= 1000 && ms % 1000 == 0)
		return std::to_string(ms / 1000) + " s";
	return std::to_string(ms) + " ms";
}

// Sends all of `data` unless the console takes none of it for `timeout`
// (false, errno EAGAIN) or goes away (false).
bool send_with_progress(int fd, const char *data, size_t len, std::chrono::milliseconds timeout)
{
	while (len > 0) {
		ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
		if (n > 0) {
			data += n;
			len -= static_cast<size_t>(n);
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
			return false;
		pollfd p{fd, POLLOUT, 0};
		int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
		if (ready == 0) {
			errno = EAGAIN;
			return false;
		}
		if (ready < 0 && errno != EINTR)
			return false;
	}
	return true;
}

// A whole reply, written by the command into memory and sent once it is
// done: no command ever waits on a console while it holds a lock.
class ReplyBuffer {
public:
	ReplyBuffer() : fd_(::memfd_create("zelq-reply", MFD_CLOEXEC)), writer_{fd_.get(), 0} {}

	int fd() const { return fd_.get(); }

	void write(const std::string &text) const { zelq_writer_write_all(&writer_, text.data(), text.size()); }

	void end(ReplyStatus status) const { write(std::string{kReplyEnd, static_cast<char>(status)}); }

	// Sends everything written; false when the console did not take it.
	bool send_to(int socket, std::chrono::milliseconds timeout) const
	{
		if (::lseek(fd(), 0, SEEK_SET) != 0)
			return false;
		char chunk[64 * 1024];
		for (;;) {
			ssize_t n = ::read(fd(), chunk, sizeof chunk);
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0)
				return false;
			if (n == 0)
				return true;
			if (!send_with_progress(socket, chunk, static_cast<size_t>(n), timeout))
				return false;
		}
	}

private:
	UniqueFd fd_;
	zelq_writer writer_;  // a memory file, never a socket
};

}  // namespace

ControlServer::ControlServer() : ControlServer(ControlLimits{}) {}
ControlServer::ControlServer(const ControlLimits &limits) : limits_(limits) {}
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
		if (connect_to(path).valid()) {
			error = "another zelq is running (its control socket '" + path + "' answers)";
			return false;
		}
		::unlink(path.c_str());
		zelq_log(ZELQ_LOG_NOTICE, ZELQ_HERE, "Replaced the stale control socket '%s'\n", path.c_str());
	}
	UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
	if (!listener.valid() || ::bind(listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
		::chmod(path.c_str(), 0600) != 0 || ::listen(listener.get(), 16) != 0) {
		error = "cannot listen on the control socket '" + path + "': " + zelq::error_text(errno);
		return false;
	}
	UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
	if (!wake.valid()) {
		error = std::string("cannot create an event descriptor: ") + zelq::error_text(errno);
		::unlink(path.c_str());
		return false;
	}
	listen_fd_ = std::move(listener);
	wake_fd_ = std::move(wake);
	path_ = path;
	acceptor_ = std::thread([this] { accept_loop(); });
	zelq_log(ZELQ_LOG_NOTICE, ZELQ_HERE, "Control socket listening on '%s'\n", path.c_str());
	return true;
}

void ControlServer::stop()
{
	if (!listen_fd_.valid())
		return;
	stopping_ = true;
	uint64_t one = 1;
	if (::write(wake_fd_.get(), &one, sizeof one) < 0)
		zelq_log(ZELQ_LOG_WARNING, ZELQ_HERE, "Cannot wake the control socket's thread: %s\n",
			zelq::error_text(errno).c_str());
	acceptor_.join();
	listen_fd_.reset();
	wake_fd_.reset();
	std::list<std::unique_ptr<Connection>> connections;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		connections.swap(connections_);
	}
	// Closing only the reading side wakes idle consoles but lets a command
	// in progress (such as the "core stop now" that brought us here) finish
	// its reply; a console that stops reading is cut off after a grace time.
	for (auto &c : connections)
		::shutdown(c->fd.get(), SHUT_RD);
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
	for (auto &c : connections) {
		while (!c->done && std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		if (!c->done)
			::shutdown(c->fd.get(), SHUT_RDWR);
	}
	for (auto &c : connections) {
		c->thread.join();
		c->fd.reset();
	}
	::unlink(path_.c_str());
}

void ControlServer::reap_finished()
{
	std::lock_guard<std::mutex> lock(mutex_);
	for (auto it = connections_.begin(); it != connections_.end();) {
		if ((*it)->done) {
			(*it)->thread.join();
			it = connections_.erase(it);
		} else {
			++it;
		}
	}
}

void ControlServer::accept_loop()
{
	while (!stopping_) {
		pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
		if (::poll(fds, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Control socket poll failed: %s\n", zelq::error_text(errno).c_str());
			return;
		}
		if (fds[1].revents || stopping_)
			return;
		reap_finished();
		UniqueFd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
		if (fd.valid() && peer_allowed(fd.get()))
			admit(std::move(fd));
	}
}

// Gives the console a thread of its own, unless too many are connected or
// no thread can be had.
void ControlServer::admit(UniqueFd fd)
{
	std::lock_guard<std::mutex> lock(mutex_);
	const bool kept_slot = connections_.size() == limits_.max_clients &&
		std::none_of(connections_.begin(), connections_.end(), [](const auto &c) { return c->kept_slot; });
	if (connections_.size() >= limits_.max_clients && !kept_slot) {
		refuse_past_the_cap(fd, connections_.size(), limits_);
		return;
	}
	// Replies wait for the console by poll; this bounds the few other sends.
	timeval timeout{};
	timeout.tv_sec = static_cast<time_t>(limits_.send_timeout.count() / 1000);
	timeout.tv_usec = static_cast<suseconds_t>(limits_.send_timeout.count() % 1000 * 1000);
	if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0)
		zelq_log(ZELQ_LOG_WARNING, ZELQ_HERE, "Control connection without a send timeout: %s\n",
			zelq::error_text(errno).c_str());
	try {
		auto connection = std::make_unique<Connection>();
		Connection &c = *connection;
		connections_.push_back(std::move(connection));
		c.fd = std::move(fd);
		c.kept_slot = kept_slot;
		try {
			c.thread = std::thread([this, &c] { serve(c); });
		} catch (...) {
			fd = std::move(c.fd);  // kept to say why it is refused
			connections_.pop_back();
			throw;
		}
	} catch (const std::exception &e) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Control connection refused: no thread to serve it (%s)\n", e.what());
		refuse(fd, "the daemon cannot serve another console now; try again later");
	}
}

// Waits until the console sends something; false (logged, the console
// told) when it sent no command in its time.
bool ControlServer::wait_for_command(Connection &c, size_t pending_bytes)
{
	const auto limit = c.kept_slot ? limits_.one_command_timeout : limits_.idle_timeout;
	const auto deadline = std::chrono::steady_clock::now() + limit;
	for (;;) {
		const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
			deadline - std::chrono::steady_clock::now());
		if (left.count() <= 0)
			break;
		pollfd watched{c.fd.get(), POLLIN, 0};
		const int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
		if (ready > 0 || (ready < 0 && errno != EINTR))
			return true;  // the receive says what came
	}
	if (c.kept_slot) {
		refuse_past_the_cap(c.fd, limits_.max_clients, limits_);
		return false;
	}
	const std::string span = duration_text(limit);
	zelq_log(ZELQ_LOG_WARNING, ZELQ_HERE, "Control console closed: no command for %s%s\n", span.c_str(),
		pending_bytes ? " (a line was left unfinished)" : "");
	refuse(c.fd, "closed: no command for " + span);
	return false;
}

void ControlServer::serve(Connection &c)
{
	t_connection = &c;
	std::string pending;
	char chunk[4096];
	bool open = true;
	while (open) {
		if (!wait_for_command(c, pending.size()))
			break;
		ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		pending.append(chunk, static_cast<size_t>(n));
		size_t nl;
		while (open && (nl = pending.find('\n')) != std::string::npos) {
			std::string line = pending.substr(0, nl);
			pending.erase(0, nl + 1);
			if (!line.empty() && line.back() == '\r')
				line.pop_back();
			const bool one_command = !line.empty() && line[0] == kOneCommand;
			if (c.kept_slot && !one_command) {
				refuse_past_the_cap(c.fd, limits_.max_clients, limits_);
				open = false;
				break;
			}
			open = answer(c, one_command ? line.substr(1) : line) && !one_command;
		}
		if (open && pending.size() > kMaxLine) {
			zelq_log(ZELQ_LOG_WARNING, ZELQ_HERE, "Control connection closed: a line longer than %zu bytes\n", kMaxLine);
			send_text(c.fd.get(), std::string("Line too long\n") + kReplyEnd + static_cast<char>(ReplyStatus::failed));
			break;
		}
	}
	set_logs(c.fd.get(), false);
	t_connection = nullptr;
	// Done before the console sees its end, so a console that connects next
	// finds this slot free (the reaper joins this thread before it frees it).
	c.done = true;
	::shutdown(c.fd.get(), SHUT_RDWR);
}

// Runs one line and sends its whole reply; false when the console is to be
// dropped.
bool ControlServer::answer(Connection &c, const std::string &line)
{
	ReplyBuffer reply;
	if (reply.fd() < 0) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Control command not run: no buffer for its reply (%s)\n",
			zelq::error_text(errno).c_str());
		return send_text(c.fd.get(), std::string("Cannot run the command now (no memory for its reply)\n") + kReplyEnd +
			static_cast<char>(ReplyStatus::failed));
	}
	if (!line.empty() && line[0] == kCompleteRequest) {
		for (const auto &candidate : registry_completions(line.substr(1)))
			reply.write(candidate + "\n");
		reply.end(ReplyStatus::ok);
	} else {
		c.reply_fd = reply.fd();
		int result = zelq_cli_command(reply.fd(), line.c_str());
		c.reply_fd = -1;
		reply.end(status_of(result));
	}
	if (reply.send_to(c.fd.get(), limits_.send_timeout))
		return true;
	int err = errno;
	if (err == EAGAIN || err == EWOULDBLOCK)
		zelq_log(ZELQ_LOG_WARNING, ZELQ_HERE, "Control console dropped: it took none of its reply for %lld ms\n",
			static_cast<long long>(limits_.send_timeout.count()));
	else if (err != EPIPE && err != ECONNRESET)
		zelq_log(ZELQ_LOG_WARNING, ZELQ_HERE, "Control console dropped: %s\n", zelq::error_text(err).c_str());
	return false;
}

bool ControlServer::on_control_thread() { return t_connection != nullptr; }

bool ControlServer::set_logs(int fd, bool on)
{
	Connection *c = t_connection;
	if (!c || (c->fd.get() != fd && c->reply_fd != fd))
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

}  // namespace zelq::host
