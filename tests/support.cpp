/*
 * Lets tests drive the program from inside and outside: in-process counters, log lines and
 * commands, loopback sockets, child processes, and files that are filled up or damaged. The
 * classes hold a resource and release it in their destructors, so a test that stops early still
 * cleans up. Child carries the process helpers: they start one and judge it by its exit code, with
 * -1 for anything but a normal exit. The namespace functions try a command prefix in such a child
 * and hand it back for run_current_test_in, which runs the same test again under it. Time limits
 * are measured on the steady clock, so a change of wall time does not move them.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "zelq/audit.h"
#include "zelq/cli.h"
#include "zelq/logger.h"

extern char **environ;

namespace zelq_test {

CounterBlock::CounterBlock() : block_(zelq_thread_counters_new()) { EXPECT_NE(block_, nullptr); }

CounterBlock::~CounterBlock()
{
	// The binding goes first, so the calling thread is not left counting into a freed block.
	unbind();
	zelq_thread_counters_free(block_);
}

void CounterBlock::bind()
{
	zelq_thread_counters_bind(block_);
	bound_ = true;
}

void CounterBlock::unbind()
{
	// Only a binding made through bind() is cleared; destroying a block that was never bound
	// leaves the thread's current one alone.
	if (bound_)
		zelq_thread_counters_bind(nullptr);
	bound_ = false;
}

zelq_host_counts CounterBlock::host() const
{
	zelq_host_counts counts{};
	zelq_thread_counters_host(block_, &counts);
	return counts;
}

std::optional<int64_t> CounterBlock::value(const std::string &name, const std::string &label_value) const
{
	// The callback is a plain function pointer and cannot capture, so the wanted names and the
	// result travel through its void argument. A counter without a label compares as "", so an
	// empty label_value finds it. The result stays nullopt when nothing matches.
	struct Search {
		const std::string &name, &label_value;
		std::optional<int64_t> found;
	} search{name, label_value, std::nullopt};
	zelq_counter_foreach(
		nullptr, block_,
		[](const zelq_counter_info *info, void *arg) {
			auto *s = static_cast<Search *>(arg);
			if (s->name == info->name && s->label_value == (info->label_value ? info->label_value : ""))
				s->found = info->value;
		},
		&search);
	return search.found;
}

// The sink keeps this object's address, so the object must stay where it was built until the
// destructor has removed the sink.
LogCapture::LogCapture(int min_level) { id_ = zelq_log_add_sink(&LogCapture::sink, this, min_level); }

LogCapture::~LogCapture() { zelq_log_remove_sink(id_); }

void LogCapture::sink(void *arg, int, const char *line, size_t len)
{
	auto *self = static_cast<LogCapture *>(arg);
	// The readers below take the same mutex, so lines may arrive from other threads while a test
	// looks at them.
	std::lock_guard<std::mutex> lock(self->mutex_);
	self->lines_.emplace_back(line, len);
}

std::vector<std::string> LogCapture::lines() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return lines_;
}

// Counts lines, not occurrences: a line that holds the text twice adds one.
size_t LogCapture::count(const std::string &text) const
{
	std::lock_guard<std::mutex> lock(mutex_);
	size_t n = 0;
	for (const auto &line : lines_)
		if (line.find(text) != std::string::npos)
			++n;
	return n;
}

void LogCapture::clear()
{
	std::lock_guard<std::mutex> lock(mutex_);
	lines_.clear();
}

std::string LogCapture::joined() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	std::string all;
	for (const auto &line : lines_)
		all += line;
	return all;
}

// The old values are read in the initializer list, before the body overwrites them. Nested scopes
// therefore unwind correctly when they end in reverse order.
ScopedDebug::ScopedDebug(int level, unsigned int options)
	: old_level_(ZELQ_OPTION_DEBUG()), old_options_(ZELQ_OPTIONS())
{
	zelq_set_option_debug(level);
	zelq_set_options(options);
}

ScopedDebug::~ScopedDebug()
{
	zelq_set_option_debug(old_level_);
	zelq_set_options(old_options_);
}

ScopedRateLimit::ScopedRateLimit(int per_second, int burst) { zelq_log_set_rate_limit(per_second, burst); }

// Sets the fixed pair 10 and 20, not the values in force before the constructor ran.
ScopedRateLimit::~ScopedRateLimit() { zelq_log_set_rate_limit(10, 20); }

TempDir::TempDir()
{
	std::string base = std::filesystem::temp_directory_path().string() + "/zelq-test-XXXXXX";
	// mkdtemp writes the final name over the X's, so it needs a writable buffer with its own
	// terminator.
	std::vector<char> name(base.begin(), base.end());
	name.push_back('\0');
	if (!mkdtemp(name.data()))
		throw std::runtime_error("mkdtemp failed");
	path_ = name.data();
}

TempDir::~TempDir()
{
	// The error_code overload keeps a failed removal from throwing out of a destructor.
	std::error_code ignored;
	std::filesystem::remove_all(path_, ignored);
}

std::string concat(std::initializer_list<std::string_view> parts)
{
	size_t size = 0;
	for (std::string_view part : parts)
		size += part.size();
	std::string text;
	text.reserve(size);
	for (std::string_view part : parts)
		text += part;
	return text;
}

std::string read_file(const std::string &path)
{
	// A file that cannot be opened reads as "", the same as an empty one.
	std::ifstream in(path, std::ios::binary);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

void write_file(const std::string &path, const std::string &text)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << text;
}

SqliteFile::SqliteFile(const std::string &path, bool writable)
{
	// Neither mode includes SQLITE_OPEN_CREATE, so a missing file is an error and is not created
	// by looking at it.
	if (sqlite3_open_v2(path.c_str(), &db_, writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY, nullptr) !=
		SQLITE_OK) {
		// SQLite usually hands back a handle even when opening fails, and it must still be closed.
		// Null then marks the object as not open for query() and error().
		sqlite3_close(db_);
		db_ = nullptr;
	} else {
		sqlite3_busy_timeout(db_, 2000);
	}
}

SqliteFile::~SqliteFile() { sqlite3_close(db_); }

// Runs the first statement in `sql`. Nullopt means the file is not open or the statement did not
// compile; a statement that yields no rows gives an empty list. SQL NULL comes back as "", like an
// empty text.
std::optional<SqliteFile::Rows> SqliteFile::query(const char *sql) const
{
	sqlite3_stmt *stmt = nullptr;
	if (!db_ || sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK)
		return std::nullopt;
	Rows out;
	while (sqlite3_step(stmt) == SQLITE_ROW) {
		std::vector<std::string> row;
		for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
			const unsigned char *text = sqlite3_column_text(stmt, i);
			row.emplace_back(text ? reinterpret_cast<const char *>(text) : "");
		}
		out.push_back(std::move(row));
	}
	sqlite3_finalize(stmt);
	return out;
}

std::string SqliteFile::error() const { return db_ ? sqlite3_errmsg(db_) : "not open"; }

void AuditFileEnvironment::SetUp() { ASSERT_EQ(zelq_auditlog_start(dir_.file("audit.db").c_str(), nullptr), 0); }

void AuditFileEnvironment::TearDown() { zelq_auditlog_stop(); }

bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds limit)
{
	const auto deadline = std::chrono::steady_clock::now() + limit;
	// The condition is tried before the clock is read, so it runs at least once even with a limit
	// of zero. Its own running time is not cut short and can carry the wait past the limit.
	while (!condition()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return true;
}

int returns_within(const char *what, const std::function<int()> &call, std::chrono::milliseconds limit)
{
	// The promise is shared with the thread because the thread is detached and may outlive this
	// frame. A future from std::async would not do: its destructor waits for the call, however
	// long that hangs.
	auto result = std::make_shared<std::promise<int>>();
	std::future<int> answer = result->get_future();
	std::thread([call, result] { result->set_value(call()); }).detach();
	if (answer.wait_for(limit) != std::future_status::ready) {
		ADD_FAILURE() << what << " did not return within " << limit.count() << " ms";
		std::fprintf(stderr, "%s did not return within %lld ms: ending the test\n", what,
			static_cast<long long>(limit.count()));
		std::fflush(stderr);
		// The stuck thread cannot be stopped, so the whole process ends here. _Exit runs no
		// destructors or exit handlers, which might themselves wait for the stuck call.
		std::_Exit(1);
	}
	return answer.get();
}

int flush_audit(std::chrono::milliseconds limit)
{
	return returns_within("zelq_auditlog_flush", [] { return zelq_auditlog_flush(); }, limit);
}

std::string cli_output(const std::string &line, int *result)
{
	int fds[2];
	// The command writes on this thread and nothing reads until it returns. With a blocking pipe,
	// output larger than the pipe's capacity would hang the test; here a write to a full pipe
	// fails with EAGAIN instead.
	EXPECT_EQ(pipe2(fds, O_NONBLOCK), 0);
	int code = zelq_cli_command(fds[1], line.c_str());
	// With the write end closed, the loop below ends at end of file once the pipe is drained.
	close(fds[1]);
	std::string output;
	char chunk[4096];
	ssize_t n;
	while ((n = read(fds[0], chunk, sizeof(chunk))) > 0)
		output.append(chunk, static_cast<size_t>(n));
	close(fds[0]);
	if (result)
		*result = code;
	return output;
}

namespace {

// Takes address and port in host byte order, as the INADDR_ constants are, and converts both:
// INADDR_LOOPBACK, 0x7f000001, becomes 127.0.0.1.
sockaddr_in ipv4(uint32_t address, uint16_t port)
{
	sockaddr_in out{};
	out.sin_family = AF_INET;
	out.sin_addr.s_addr = htonl(address);
	out.sin_port = htons(port);
	return out;
}

// Binds on every local address; port 0 lets the kernel choose, and bound_port() then tells which.
// Returns -1 with nothing left open on failure, else the caller owns the socket.
int bind_socket(int type, uint16_t port)
{
	int sock = socket(AF_INET, type | SOCK_CLOEXEC, 0);
	sockaddr_in address = ipv4(INADDR_ANY, port);
	if (sock == -1 || bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
		if (sock != -1)
			close(sock);
		return -1;
	}
	return sock;
}

}  // namespace

int bind_udp(uint16_t port) { return bind_socket(SOCK_DGRAM, port); }

uint16_t bound_port(int sock)
{
	sockaddr_in address{};
	socklen_t length = sizeof(address);
	if (getsockname(sock, reinterpret_cast<sockaddr *>(&address), &length) != 0)
		return 0;
	return ntohs(address.sin_port);
}

// The port is released again before it is returned, not reserved, so the caller should bind it
// soon. 0 means none could be had.
uint16_t free_port(int type)
{
	int sock = bind_socket(type, 0);
	uint16_t port = sock == -1 ? 0 : bound_port(sock);
	if (sock != -1)
		close(sock);
	return port;
}

UdpSender::UdpSender(uint16_t port, const char *from) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), port_(port)
{
	if (!from || fd_ == -1)
		return;
	sockaddr_in source = ipv4(INADDR_ANY, 0);
	// A sender that cannot take its source sends nothing, so a test sees it.
	if (inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
		bind(fd_, reinterpret_cast<const sockaddr *>(&source), sizeof(source)) != 0) {
		close(fd_);
		fd_ = -1;
	}
}

UdpSender::~UdpSender()
{
	if (fd_ != -1)
		close(fd_);
}

bool UdpSender::send(const std::string &bytes) const
{
	sockaddr_in to = ipv4(INADDR_LOOPBACK, port_);
	// A socket the constructor gave up on is -1, so sendto fails and this returns false. An empty
	// string is sent as an empty datagram and counts as success.
	return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to)) ==
	       static_cast<ssize_t>(bytes.size());
}

TcpClient::TcpClient(uint16_t port, const char *from, int receive_buffer) : source_(from)
{
	fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd_ == -1)
		return;
	// Set before connect, because the TCP window scale is settled in the handshake.
	if (receive_buffer > 0)
		setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
	sockaddr_in source = ipv4(INADDR_LOOPBACK, 0);
	sockaddr_in to = ipv4(INADDR_LOOPBACK, port);
	if (inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
		bind(fd_, reinterpret_cast<sockaddr *>(&source), sizeof(source)) != 0 ||
		connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0)
		close();
}

TcpClient::~TcpClient()
{
	close();
}

void TcpClient::close()
{
	if (fd_ != -1)
		::close(fd_);
	// Forgetting the number makes a second close harmless; the kernel may already have given it to
	// another file.
	fd_ = -1;
}

uint16_t TcpClient::local_port() const
{
	return bound_port(fd_);
}

std::string TcpClient::peer_name() const
{
	// Gives "address:port" as the server sees this client. The port reads as 0 once the socket is
	// closed, so take the name while connected.
	return source_ + ":" + std::to_string(local_port());
}

bool TcpClient::send(const std::string &bytes) const
{
	for (size_t sent = 0; sent < bytes.size();) {
		// MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would
		// end the test process. send may take only part of the bytes, hence the loop.
		const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
		if (n <= 0)
			return false;
		sent += static_cast<size_t>(n);
	}
	return true;
}

namespace {

// Waits up to `left` for `fd` to be readable: 1 readable, 0 not yet.
int readable_within(int fd, std::chrono::milliseconds left)
{
	pollfd watched{fd, POLLIN, 0};
	// A negative timeout would make poll wait for ever, so it is held at 0 or above.
	const int ready = poll(&watched, 1, static_cast<int>(std::max<long long>(0, left.count())));
	return ready > 0 ? 1 : 0;
}

}  // namespace

std::string TcpClient::read_for(std::chrono::milliseconds limit, const std::string &until)
{
	std::string got;
	const auto deadline = std::chrono::steady_clock::now() + limit;
	while (fd_ != -1) {
		const auto left =
			std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
		// The cast above drops fractions, so with less than a millisecond left the wait is over.
		if (left.count() <= 0 || readable_within(fd_, left) == 0)
			break;
		char buffer[65536];
		const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
		if (n <= 0)
			break;
		got.append(buffer, static_cast<size_t>(n));
		// The search covers everything received so far, so a marker split over two reads is found.
		// Bytes that came after it in the same read are returned too.
		if (!until.empty() && got.find(until) != std::string::npos)
			break;
	}
	return got;
}

bool TcpClient::closed_within(std::chrono::milliseconds limit)
{
	const auto deadline = std::chrono::steady_clock::now() + limit;
	while (fd_ != -1) {
		const auto left =
			std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
		if (left.count() <= 0 || readable_within(fd_, left) == 0)
			return false;
		char buffer[65536];
		// Data still on its way is read and dropped. Both an orderly end (0) and a reset (-1)
		// count as closed by the peer.
		if (recv(fd_, buffer, sizeof(buffer), 0) <= 0)
			return true;
	}
	return false;
}

Child::Child(const std::vector<std::string> &argv, std::string output, const Files &files) : output_(std::move(output))
{
	const int output_flags = O_WRONLY | O_CREAT | (files.append ? O_APPEND : O_TRUNC);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), output_flags, 0600);
	// File actions run in the order added, so descriptor 1 is already the output file when it is
	// copied to 2. The copy shares one file offset, so the two streams do not overwrite each
	// other.
	if (files.errors.empty())
		posix_spawn_file_actions_adddup2(&actions, 1, 2);
	else
		posix_spawn_file_actions_addopen(&actions, 2, files.errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
	// A group of its own, so that the helpers it starts go with it.
	posix_spawnattr_t attr;
	posix_spawnattr_init(&attr);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
	posix_spawnattr_setpgroup(&attr, 0);
	std::vector<char *> args;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	// posix_spawn does not search PATH, so argv[0] must be a path, and argv must not be empty.
	// After a failure pid_ is -1, which exited() reports as ended and exit_code() as -1.
	if (posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ) != 0)
		pid_ = -1;
	posix_spawnattr_destroy(&attr);
	posix_spawn_file_actions_destroy(&actions);
}

Child::~Child()
{
	if (!exited()) {
		// The negative pid addresses the whole process group, whose number equals the child's pid.
		// exited() answers true for a pid_ of 0 or below, so kill is not reached with a number
		// that means some other target. The waitpid then reaps the child.
		kill(-pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
}

bool Child::exited()
{
	if (status_ || pid_ <= 0)
		return true;
	int status = 0;
	// Returns 0 while the child runs. Success reaps it and frees its pid for reuse, so the status
	// is kept and later calls neither wait for nor signal that number.
	if (waitpid(pid_, &status, WNOHANG) != pid_)
		return false;
	status_ = status;
	return true;
}

void Child::signal(int sig) const
{
	if (pid_ > 0 && !status_)
		kill(pid_, sig);
}

std::optional<int> Child::wait(std::chrono::milliseconds limit)
{
	// The result can be ignored: on a timeout status_ is still empty, and the caller gets nullopt.
	// It is also empty, at once, when the child never started.
	wait_until([this] { return exited(); }, limit);
	return status_;
}

int Child::exit_code(std::chrono::milliseconds limit)
{
	std::optional<int> status = wait(limit);
	// status is the raw wait status: exit(3) arrives as 768 and is unpacked to 3. Death by signal,
	// a timeout and a failed start all give -1.
	return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// A child that outlasts the limit is left running, to be killed by the destructor.
int Child::stop(std::chrono::milliseconds limit)
{
	signal(SIGTERM);
	return exit_code(limit);
}

const std::string kZelq = std::string(ZELQ_BIN_DIR) + "/zelq";
const std::string kCotSend = std::string(ZELQ_BIN_DIR) + "/cot-send";

std::string zelq_general(const std::string &audit_db, const std::string &control_socket, const std::string &extra)
{
	// `extra` closes the section, so it can add keys to [general] or open sections of its own.
	return "[general]\n"
	       "module_dir = " ZELQ_MODULE_DIR "\n"
	       "modules = mod_sensor_cot\n"
	       "audit_db = " +
		audit_db +
		"\n"
		"control_socket = " +
		control_socket +
		"\n"
		"debug = 0\n" +
		extra + "\n";
}

std::string cot_sensor_section(const std::string &name, const std::string &id, int port, const std::string &extra)
{
	// Unlike zelq_general, this adds no newline after `extra`, which must bring its own if another
	// section follows.
	return "[" + name + "]\ninterface = CoT\nid = " + id + "\nUDP_LISTEN_PORT = " + std::to_string(port) + "\n" + extra;
}

bool wait_answering(Child &zelq, const std::string &conf, const std::string &scratch, std::chrono::milliseconds limit)
{
	const auto answers = [&] {
		return Child({kZelq, "-c", conf, "-x", "help"}, scratch).exit_code(std::chrono::seconds(20)) == 0;
	};
	// A server that has exited ends the wait early, and since that also makes wait_until return
	// true, its state is checked once more. Each try is a client process with up to 20 seconds of
	// its own, so the last one can overrun the limit.
	return wait_until([&] { return zelq.exited() || answers(); }, limit) && !zelq.exited();
}

std::optional<std::vector<std::string>> private_network_namespace(const std::string &scratch)
{
	// Root first tries a plain network namespace. The -r form adds a user namespace with the
	// caller mapped to root, which an unprivileged user needs.
	for (const char *flags : {geteuid() == 0 ? "-n" : "-rn", "-rn"}) {
		std::vector<std::string> argv = {"/usr/bin/env", "unshare", flags, "ip", "link", "set", "lo", "up"};
		// The loopback interface brought up here disappears with the trial's namespace. A command
		// run under the returned prefix starts with loopback down and has to raise it itself.
		if (Child(argv, scratch).exit_code(std::chrono::seconds(20)) == 0)
			return std::vector<std::string>{"/usr/bin/env", "unshare", flags};
	}
	return std::nullopt;
}

std::optional<std::vector<std::string>> small_disk_namespace(const std::string &dir, int kib,
	const std::string &scratch)
{
	// sh -c takes the argument after its script as $0, so the folder needs no quoting in the
	// script. What the caller appends to the prefix becomes "$@". The folder must exist, and each
	// run mounts a new, empty tmpfs over it.
	const std::string mount = "mount -t tmpfs -o size=" + std::to_string(kib) + "k,mode=0700 tmpfs \"$0\"";
	for (const char *flags : {geteuid() == 0 ? "-m" : "-rm", "-rm"}) {
		std::vector<std::string> argv = {"/usr/bin/env", "unshare", flags, "sh", "-c", mount, dir};
		if (Child(argv, scratch).exit_code(std::chrono::seconds(20)) == 0)
			return std::vector<std::string>{"/usr/bin/env", "unshare", flags, "sh", "-c", mount + " && exec \"$@\"",
				dir};
	}
	return std::nullopt;
}

bool fill_small_disk(const std::string &path)
{
	// "/a/b/c" gives "/a/b/". A path without a slash gives "", for which statfs fails, so nothing
	// is written.
	const std::string folder = path.substr(0, path.rfind('/') + 1);
	struct statfs fs{};
	// Only a tmpfs is ever filled, so a test that runs outside its small mount cannot use up a
	// real disk. The 64 MiB cap below bounds a tmpfs that is larger than expected.
	if (::statfs(folder.c_str(), &fs) != 0 || fs.f_type != TMPFS_MAGIC)
		return false;
	const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0)
		return false;
	const std::string page(4096, 'f');
	bool full = false;
	for (size_t bytes = 0; bytes < (size_t{64} << 20); bytes += page.size()) {
		if (::write(fd, page.data(), page.size()) < 0) {
			// Only ENOSPC counts as full. The file stays behind and keeps the space taken.
			full = errno == ENOSPC;
			break;
		}
	}
	::close(fd);
	return full;
}

int run_current_test_in(const std::vector<std::string> &prefix, const std::string &env, const std::string &scratch,
	std::chrono::milliseconds limit)
{
	char self[4096] = {};
	// readlink adds no terminator; the zeroed buffer and the size less one supply it.
	if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0)
		return -1;
	const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
	std::vector<std::string> argv = prefix;
	// `env` is a NAME=VALUE setting by which the test can tell that it is the inner run. The
	// filter selects the same test, so without that check it would start itself again and again.
	argv.insert(argv.end(), {"/usr/bin/env", env, self,
		std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()});
	Child inside(argv, scratch);
	const int code = inside.exit_code(limit);
	EXPECT_EQ(code, 0) << inside.output();
	return code;
}

const char *name_of(InPlace damage)
{
	switch (damage) {
	case InPlace::kMainPages:
		return "random pages into the main file";
	case InPlace::kWalPages:
		return "random pages into the -wal";
	case InPlace::kWalCut:
		return "the -wal cut short";
	}
	return "?";
}

namespace {

// The offsets below hold only for a database with 4096-byte pages. Frame 2 of a -wal, counted from
// 0, has its page at 32 + 2 * 4120 + 24 = 8296.
constexpr off_t kPage = 4096;
constexpr off_t kWalHeader = 32, kWalFrameHeader = 24;

off_t size_of(const std::string &path)
{
	struct stat st {};
	// A missing file's -1 divides down to 0 pages or frames in damage_in_place, so its assertions
	// stop there.
	return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A page of random bytes at each of the byte offsets.
void write_random_pages(const std::string &path, const std::vector<off_t> &offsets)
{
	// The fixed seed gives the same damage on each run, so a failure can be repeated.
	std::mt19937 random(7);
	const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0) << path;
	std::string page(static_cast<size_t>(kPage), '\0');
	for (const off_t offset : offsets) {
		for (char &c : page)
			c = static_cast<char>(random());
		ASSERT_EQ(pwrite(fd, page.data(), page.size(), offset), static_cast<ssize_t>(page.size()));
	}
	::close(fd);
}

}  // namespace

// The newest copy of each page is among the -wal's frames, so overwriting
// them all damages every page the -wal holds.
void damage_in_place(InPlace damage, const std::string &path)
{
	const std::string wal = path + "-wal";
	if (damage == InPlace::kMainPages) {
		{
			SqliteFile file(path, true);
			// Moves every frame into the main file and empties the -wal; otherwise newer copies
			// there would hide the damage. The first column is 0 when nothing blocked the
			// checkpoint. The block closes this connection before the file is overwritten.
			const auto busy = file.query("PRAGMA wal_checkpoint(TRUNCATE)");
			ASSERT_TRUE(busy && !busy->empty() && busy->front().front() == "0") << file.error();
		}
		const off_t pages = size_of(path) / kPage;
		ASSERT_GT(pages, 6);
		std::vector<off_t> offsets;
		// Page 0 is spared because it holds the database header, without which SQLite would not
		// take the file for a database. With 10 pages, 1, 4 and 7 are hit.
		for (off_t page = 1; page < pages; page += 3)
			offsets.push_back(page * kPage);
		write_random_pages(path, offsets);
		return;
	}
	const off_t frames = (size_of(wal) - kWalHeader) / (kWalFrameHeader + kPage);
	ASSERT_GT(frames, 4) << "the -wal holds too little to damage";
	if (damage == InPlace::kWalCut) {
		// The cut falls on a frame boundary: 9 frames leave 9 / 2 = 4, so the file ends at 32 + 4
		// * 4120 = 16512 bytes.
		ASSERT_EQ(::truncate(wal.c_str(), kWalHeader + frames / 2 * (kWalFrameHeader + kPage)), 0);
		return;
	}
	std::vector<off_t> offsets;
	// Only the page content is replaced. The frame headers stay, so their checksums no longer
	// match it.
	for (off_t frame = 0; frame < frames; ++frame)
		offsets.push_back(kWalHeader + frame * (kWalFrameHeader + kPage) + kWalFrameHeader);
	write_random_pages(wal, offsets);
}

std::optional<std::pair<long long, long long>> audit_stop_counts(const std::string &log)
{
	static const std::regex line(R"(Audit log stopped: (\d+) entries pushed, (\d+) stored)");
	std::optional<std::pair<long long, long long>> last;
	// The last match wins, so a log appended to by several runs yields the counts of the latest
	// stop.
	for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
		last = {std::stoll((*it)[1]), std::stoll((*it)[2])};
	return last;
}

long long audit_rows(const std::string &path)
{
	SqliteFile file(path);
	auto rows = file.query("SELECT count(*) FROM audit_entry");
	// An existing table without rows gives 0; -1 means the count could not be read.
	return rows && !rows->empty() && !rows->front().empty() ? std::stoll(rows->front().front()) : -1;
}

}  // namespace zelq_test
