// A throw-away PostgreSQL server for tests and benchmarks: initdb in a fresh
// folder, the server listening only on a UNIX socket in that folder, removed
// with everything in it at the end. Header-only, so that any test or
// benchmark can use it without another source file in its build.
//
// initdb refuses to run as root. When the tests run as root, the folder is
// handed to the unprivileged `nobody` account and every server command runs
// under that account (setpriv); nothing is created on the system outside the
// folder. The database superuser is "zelq" with trust authentication, which
// is safe here because only the socket's folder owner and root can reach it.
#pragma once

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <arpa/inet.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelq_test {

class PgServer {
public:
	// `server_options` are extra "-c name=value" settings for the server.
	explicit PgServer(std::string server_options = "") : server_options_(std::move(server_options))
	{
		bindir_ = find_bindir();
		if (bindir_.empty()) {
			reason_ = "no PostgreSQL server binaries (initdb) found";
			return;
		}
		if (!make_folder())
			return;
		if (!run(server_command("initdb") + " -D " + data() + " -U zelq --auth=trust -E UTF8 --locale=C -N")) {
			reason_ = "initdb failed: " + log_tail();
			return;
		}
		ready_ = start();
		if (!ready_)
			reason_ = "the server did not start: " + log_tail();
	}

	~PgServer()
	{
		if (running_)
			stop();
		if (!dir_.empty()) {
			std::error_code ignored;
			std::filesystem::remove_all(dir_, ignored);
		}
	}

	PgServer(const PgServer &) = delete;
	PgServer &operator=(const PgServer &) = delete;

	// False (with reason()) when no server could be set up here.
	bool ready() const { return ready_; }
	const std::string &reason() const { return reason_; }
	const std::string &socket_dir() const { return dir_; }

	// A connection URI for `database` (created on first use when not
	// "postgres").
	std::string uri(const std::string &database = "postgres")
	{
		if (database != "postgres")
			create_database(database);
		return "postgresql://zelq@/" + database + "?host=" + dir_;
	}

	bool start()
	{
		std::string options = "-k " + dir_ + " -c listen_addresses= " + server_options_;
		running_ = run(server_command("pg_ctl") + " -D " + data() + " -l " + dir_ + "/server.log -w -t 60 -o '" +
			       options + "' start");
		return running_;
	}

	bool stop()
	{
		bool stopped = run(server_command("pg_ctl") + " -D " + data() + " -m fast -w -t 60 stop");
		if (stopped)
			running_ = false;
		return stopped;
	}

	// Runs SQL through psql; the unaligned, tuples-only output ("" on error,
	// with the error in last_error()).
	std::string query(const std::string &sql, const std::string &database = "postgres")
	{
		std::string file = dir_ + "/query.sql", out = dir_ + "/query.out";
		std::ofstream(file) << sql << "\n";
		bool ok = run(bindir_ + "/psql -X -A -t -q -v ON_ERROR_STOP=1 -h " + dir_ + " -U zelq -d " + database +
			      " -f " + file + " -o " + out);
		last_error_ = ok ? "" : log_tail();
		std::string text = ok ? read_all(out) : "";
		while (!text.empty() && text.back() == '\n')
			text.pop_back();
		return text;
	}

	const std::string &last_error() const { return last_error_; }

private:
	static std::string find_bindir()
	{
		std::vector<std::string> candidates;
		if (FILE *pipe = popen("pg_config --bindir 2>/dev/null", "r")) {
			char line[512] = {0};
			if (fgets(line, sizeof line, pipe)) {
				std::string dir = line;
				while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r'))
					dir.pop_back();
				candidates.push_back(dir);
			}
			pclose(pipe);
		}
		std::error_code ec;
		std::vector<std::string> versions;
		for (const auto &entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec))
			versions.push_back(entry.path().string() + "/bin");
		std::sort(versions.rbegin(), versions.rend());
		candidates.insert(candidates.end(), versions.begin(), versions.end());
		for (const auto &dir : candidates)
			if (access((dir + "/initdb").c_str(), X_OK) == 0 && access((dir + "/pg_ctl").c_str(), X_OK) == 0)
				return dir;
		return "";
	}

	// A fresh folder the server account can reach: /tmp first, then
	// $TMPDIR and /var/tmp, for when some parent folder shuts it out.
	bool make_folder()
	{
		const passwd *nobody = nullptr;
		if (geteuid() == 0) {
			nobody = getpwnam("nobody");
			if (!nobody || access("/usr/bin/setpriv", X_OK) != 0) {
				reason_ = "running as root without a `nobody` account and setpriv to run the server";
				return false;
			}
			run_as_ = "/usr/bin/setpriv --reuid=" + std::to_string(nobody->pw_uid) +
				  " --regid=" + std::to_string(nobody->pw_gid) + " --clear-groups ";
		}
		std::vector<std::string> bases = {"/tmp"};
		if (const char *tmpdir = std::getenv("TMPDIR"); tmpdir && *tmpdir)
			bases.emplace_back(tmpdir);
		bases.emplace_back("/var/tmp");
		for (const auto &base : bases) {
			std::string name = base + "/zelq-pg-XXXXXX";
			if (!mkdtemp(name.data()))
				continue;
			dir_ = name;
			if (!nobody)
				return true;
			if (chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid) == 0 &&
			    std::system((run_as_ + "/bin/sh -c 'cd " + dir_ + "' 2>/dev/null").c_str()) == 0)
				return true;
			rmdir(dir_.c_str());
			dir_.clear();
		}
		reason_ = "no temporary folder that the `nobody` account can enter";
		return false;
	}

	std::string data() const { return dir_ + "/data"; }

	std::string server_command(const std::string &program) const { return run_as_ + bindir_ + "/" + program; }

	// Commands run with a folder the server account can write as their
	// working directory; their output goes to a log shown on failure.
	bool run(const std::string &command) const
	{
		std::string line = "cd " + dir_ + " && " + command + " >" + dir_ + "/command.log 2>&1";
		return std::system(line.c_str()) == 0;
	}

	void create_database(const std::string &database)
	{
		if (query("SELECT 1 FROM pg_database WHERE datname = '" + database + "'") != "1")
			query("CREATE DATABASE " + database);
	}

	std::string log_tail() const
	{
		std::string text = read_all(dir_ + "/command.log");
		return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
	}

	static std::string read_all(const std::string &path)
	{
		std::ifstream in(path);
		std::stringstream buffer;
		buffer << in.rdbuf();
		return buffer.str();
	}

	std::string server_options_;
	std::string bindir_;
	std::string dir_;
	std::string run_as_;
	std::string reason_;
	std::string last_error_;
	bool ready_ = false;
	bool running_ = false;
};

// A relay in front of a PgServer's socket that can lose the answer to one
// COMMIT: once armed, the first COMMIT sent after a COPY into audit_entry
// reaches the server, which commits, and the client sees its connection
// break instead of the answer. Clients connect with host=dir().
class PgCommitCutter {
public:
	explicit PgCommitCutter(const std::string &server_socket_dir)
		: target_(server_socket_dir + "/.s.PGSQL.5432")
	{
		char name[] = "/tmp/zelq-pgcut-XXXXXX";
		if (!mkdtemp(name))
			return;
		dir_ = name;
		listener_ = listen_at(dir_ + "/.s.PGSQL.5432");
		if (listener_ >= 0)
			acceptor_ = std::thread([this] { accept_loop(); });
	}

	~PgCommitCutter()
	{
		stop_ = true;
		if (acceptor_.joinable())
			acceptor_.join();
		std::vector<std::thread> relays;
		{
			std::lock_guard<std::mutex> lock(mutex_);
			relays.swap(relays_);
		}
		for (auto &relay : relays)
			relay.join();
		if (listener_ >= 0)
			::close(listener_);
		std::error_code ignored;
		if (!dir_.empty())
			std::filesystem::remove_all(dir_, ignored);
	}

	PgCommitCutter(const PgCommitCutter &) = delete;
	PgCommitCutter &operator=(const PgCommitCutter &) = delete;

	bool ready() const { return listener_ >= 0; }
	const std::string &dir() const { return dir_; }
	void arm() { armed_ = true; }
	// Answers lost so far.
	int cuts() const { return cuts_; }

private:
	static int listen_at(const std::string &path)
	{
		int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_un addr{};
		addr.sun_family = AF_UNIX;
		std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
		if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0)) {
			::close(fd);
			fd = -1;
		}
		return fd;
	}

	static int connect_to(const std::string &path)
	{
		int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_un addr{};
		addr.sun_family = AF_UNIX;
		std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
		if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
			::close(fd);
			fd = -1;
		}
		return fd;
	}

	static bool write_all(int fd, const char *data, size_t size)
	{
		while (size > 0) {
			ssize_t n = ::write(fd, data, size);
			if (n <= 0)
				return false;
			data += n;
			size -= static_cast<size_t>(n);
		}
		return true;
	}

	void accept_loop()
	{
		while (!stop_) {
			pollfd p{listener_, POLLIN, 0};
			if (poll(&p, 1, 50) <= 0)
				continue;
			int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
			if (client < 0)
				continue;
			std::lock_guard<std::mutex> lock(mutex_);
			relays_.emplace_back([this, client] { relay(client); });
		}
	}

	// Reads the client's messages as they pass: the untyped startup packets
	// first, then type byte and length. True when a COMMIT to cut went by.
	struct ClientStream {
		std::string pending;
		bool startup = true;
		bool copied = false;  // a COPY into audit_entry since the last COMMIT

		bool feed(const char *data, size_t size, std::atomic<bool> &armed)
		{
			pending.append(data, size);
			bool cut = false;
			for (;;) {
				const size_t head = startup ? 4 : 5;
				if (pending.size() < head)
					break;
				uint32_t length = 0;
				std::memcpy(&length, pending.data() + head - 4, 4);
				length = ntohl(length);
				const size_t total = head - 4 + length;
				if (length < 4 || pending.size() < total)
					break;
				if (startup) {
					uint32_t code = 0;
					if (length >= 8)
						std::memcpy(&code, pending.data() + 4, 4);
					// SSL and GSS requests are followed by the real startup.
					startup = ntohl(code) == 80877103 || ntohl(code) == 80877104;
				} else if (pending[0] == 'Q') {
					const std::string_view query(pending.data() + 5, total - 5);
					if (query.starts_with("COPY audit_entry"))
						copied = true;
					if (query.starts_with("COMMIT")) {
						cut = cut || (copied && armed.exchange(false));
						copied = false;
					}
				}
				pending.erase(0, total);
			}
			return cut;
		}
	};

	void relay(int client)
	{
		int server = connect_to(target_);
		ClientStream stream;
		bool cutting = false;
		char buffer[65536];
		while (server >= 0 && !stop_) {
			pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
			if (poll(p, 2, 50) <= 0)
				continue;
			if (p[0].revents) {
				ssize_t n = ::read(client, buffer, sizeof buffer);
				if (n <= 0 || !write_all(server, buffer, static_cast<size_t>(n)))
					break;
				cutting = stream.feed(buffer, static_cast<size_t>(n), armed_) || cutting;
			}
			if (p[1].revents) {
				ssize_t n = ::read(server, buffer, sizeof buffer);
				if (n <= 0)
					break;
				if (cutting) {
					++cuts_;
					break;
				}
				if (!write_all(client, buffer, static_cast<size_t>(n)))
					break;
			}
		}
		if (server >= 0)
			::close(server);
		::close(client);
	}

	std::string target_;
	std::string dir_;
	int listener_ = -1;
	std::atomic<bool> stop_{false};
	std::atomic<bool> armed_{false};
	std::atomic<int> cuts_{0};
	std::thread acceptor_;
	std::mutex mutex_;
	std::vector<std::thread> relays_;  // guarded by mutex_
};

}  // namespace zelq_test
