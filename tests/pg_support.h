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

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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

}  // namespace zelq_test
