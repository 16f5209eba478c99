#include "config_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "check_user.h"
#include "control_socket.h"
#include "http_listen.h"
#include "sensor_check.h"
#include "zelq/devices.h"
#include "zelq/logger.h"
#include "zelq/memory.h"
#include "zelq/module.h"
#include "zelq/store_target.h"
#include "zelq_common/error_text.h"

namespace zelq::host {
namespace {

// Where a [general] key was written; the file alone for a default.
std::string where(const HostConfig &config, const char *key)
{
	zelq_config *all = config.config.get();
	for (zelq_category *c = zelq_config_next_category(all, nullptr); c; c = zelq_config_next_category(all, c)) {
		if (std::strcmp(zelq_category_name(c), "general") != 0)
			continue;
		for (zelq_variable *v = zelq_category_first(c); v; v = v->next)
			if (v->name && std::strcmp(v->name, key) == 0)
				return std::string(v->file ? v->file : config.path.c_str()) + ":" + std::to_string(v->lineno);
	}
	return config.path + ": (default " + key + ")";
}

std::string reason()
{
	return zelq::error_text(errno);
}

// The folder nearest to `path` that exists; a start creates the rest, so
// that one must take new entries.
bool creatable(const std::filesystem::path &path, std::string &why)
{
	std::error_code ec;
	std::filesystem::path p = path.empty() ? "." : path;
	while (!std::filesystem::exists(p, ec))
		p = p.has_parent_path() && p != p.parent_path() ? p.parent_path() : ".";
	if (!std::filesystem::is_directory(p, ec)) {
		why = '\'' + p.string() + "' is not a folder";
		return false;
	}
	if (::access(p.c_str(), W_OK | X_OK) != 0) {
		why = "cannot create entries in '" + p.string() + "': " + reason();
		return false;
	}
	return true;
}

// A folder under /run that does not exist (yet): the service manager makes
// the service's runtime folder (RuntimeDirectory=) before each start, so a
// check while the service is stopped finds none.
bool runtime_folder_to_come(const std::filesystem::path &dir)
{
	const std::string normal = dir.lexically_normal().string();
	std::error_code ec;
	return normal.size() > 5 && normal.rfind("/run/", 0) == 0 &&
		!std::filesystem::exists(std::filesystem::symlink_status(normal, ec));
}

std::string runtime_folder_warning(const std::string &at, const std::string &what, const std::filesystem::path &dir)
{
	return at + ": warning: " + what + " '" + dir.string() +
		"' does not exist: taken as the runtime folder the service manager makes at each start "
		"(RuntimeDirectory=); outside the service it must be made first";
}

// A file a start opens for writing: one that exists must be a writable
// file, a missing one must be creatable.
bool writable_file(const std::string &path, bool parents_made, std::string &why)
{
	struct stat st{};
	if (::stat(path.c_str(), &st) != 0) {
		std::filesystem::path dir = std::filesystem::path(path).parent_path();
		if (!parents_made && !dir.empty() && !std::filesystem::is_directory(dir)) {
			why = "its folder '" + dir.string() + "' does not exist";
			return false;
		}
		return creatable(dir, why);
	}
	if (!S_ISREG(st.st_mode)) {
		why = "'" + path + "' is not a file";
		return false;
	}
	if (::access(path.c_str(), R_OK | W_OK) != 0) {
		why = "cannot write '" + path + "': " + reason();
		return false;
	}
	return true;
}

void check_modules(const HostConfig &config, std::vector<std::string> &out)
{
	if (config.modules.empty())
		return;
	std::error_code ec;
	if (!std::filesystem::is_directory(config.module_dir, ec)) {
		out.push_back(where(config, "module_dir") + ": the module folder '" + config.module_dir + "' does not exist");
		return;
	}
	for (const std::string &name : config.modules) {
		char *why = nullptr;
		if (zelq_module_load(config.module_dir.c_str(), name.c_str(), &why) != 0)
			out.push_back(where(config, "modules") + ": module '" + name + "' cannot be loaded: " +
				(why ? why : "see the log"));
		__zelq_free(why, ZELQ_HERE);
	}
}

// A port a start would bind, and whose it is.
struct Bound {
	std::string owner;  // "sensor [cot1]", or "http_listen"
	std::string key;
	std::string at;     // "file:line" of the key
	bool tcp = false;   // TCP and TLS share TCP's ports
	unsigned port = 0;
	std::string text() const { return std::string(tcp ? "TCP" : "UDP") + " port " + std::to_string(port); }
};

std::string key_position(const SensorDef &s, const std::string &key)
{
	const zelq_variable *v = zelq_variable_get(s.category, key.c_str());
	if (v && v->file && *v->file)
		return std::string(v->file) + ":" + std::to_string(v->lineno);
	return s.file + ":" + std::to_string(s.interface_line);
}

// Each sensor's interface, and what its check says of the sensor's keys.
void check_sensors(const HostConfig &config, ConfigFindings &out, std::vector<Bound> &bound)
{
	for (const SensorDef &s : config.sensors) {
		const zelq_device_interface *iface = zelq_device_interface_find(s.interface.c_str());
		if (!iface) {
			out.mistakes.push_back(s.file + ":" + std::to_string(s.interface_line) + ": sensor [" + s.name +
				"] names interface '" + s.interface + "', which no loaded module provides");
			continue;
		}
		SensorCheck checked = check_sensor(*iface, s);
		out.mistakes.insert(out.mistakes.end(), checked.mistakes.begin(), checked.mistakes.end());
		out.warnings.insert(out.warnings.end(), checked.warnings.begin(), checked.warnings.end());
		for (const SensorListen &l : checked.listens.listens)
			bound.push_back(Bound{"sensor [" + s.name + "]", l.key, key_position(s, l.key),
				l.protocol != ZELQ_LISTEN_UDP, l.port});
	}
}

// The status page's port, when it is on IPv4, where a sensor's port on
// every address would take it too.
void add_http_listen(const HostConfig &config, std::vector<Bound> &bound)
{
	ListenAddress address;
	std::string ignored;
	if (config.http_listen.empty() || !parse_listen_address(config.http_listen, address, ignored) || address.ipv6)
		return;
	const auto *in = reinterpret_cast<const sockaddr_in *>(&address.addr);
	bound.push_back(Bound{"http_listen", "http_listen", where(config, "http_listen"), true, ntohs(in->sin_port)});
}

// Two listens of one port and transport: the second cannot bind. A port
// the system picks (0) takes nothing from anyone.
void check_shared_ports(const std::vector<Bound> &bound, std::vector<std::string> &out)
{
	for (size_t i = 0; i < bound.size(); ++i) {
		const Bound &b = bound[i];
		for (size_t j = 0; j < i && b.port != 0; ++j) {
			const Bound &first = bound[j];
			if (first.port == b.port && first.tcp == b.tcp) {
				out.push_back(b.at + ": " + b.owner + ": '" + b.key + "' wants " + b.text() + ", which '" + first.key +
					"' of " + first.owner + " takes (" + first.at + ")");
				break;
			}
		}
	}
}

// Ports under the system's unprivileged start, when this process (the
// service's user, with --user) may not bind them.
void check_privileged_ports(const std::vector<Bound> &bound, std::vector<std::string> &out)
{
	const unsigned lowest = unprivileged_port_start();
	bool allowed = false;
	bool asked = false;
	for (const Bound &b : bound) {
		if (b.port == 0 || b.port >= lowest)
			continue;
		if (!asked) {
			allowed = may_bind_privileged_ports();
			asked = true;
		}
		if (!allowed)
			out.push_back(b.at + ": " + b.owner + ": '" + b.key + "' wants " + b.text() + ", but user " +
				effective_user_name() + " may bind no port under " + std::to_string(lowest) +
				" (net.ipv4.ip_unprivileged_port_start) without CAP_NET_BIND_SERVICE; docs/operations.md "
				"shows the service's drop-in that grants it");
	}
}

bool sqlite_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	char header[16] = {};
	in.read(header, sizeof header);
	if (in.gcount() == 0)
		return true;  // an empty file becomes a new store
	return in.gcount() == sizeof header && std::memcmp(header, "SQLite format 3", 16) == 0;
}

void check_store(const HostConfig &config, ConfigFindings &found)
{
	std::vector<std::string> &out = found.mistakes;
	const std::string at = where(config, "audit_db");
	const std::string &target = config.audit_db;
	if (target.empty())
		return;
	// A target zelq cannot read is a mistake of the file already.
	if (zelq_store_target_kind(target.c_str(), nullptr, 0) != ZELQ_STORE_TARGET_FILE)
		return;
	const std::filesystem::path dir = std::filesystem::path(target).parent_path();
	if (runtime_folder_to_come(dir)) {
		found.warnings.push_back(runtime_folder_warning(at, "the audit store's folder", dir));
		return;
	}
	std::string why;
	if (!writable_file(target, true, why))
		out.push_back(at + ": the audit store '" + target + "' cannot be written: " + why);
	else if (std::filesystem::exists(target) && !sqlite_file(target))
		out.push_back(at + ": the audit store '" + target + "' is not an SQLite database");
}

void check_control_socket(const HostConfig &config, ConfigFindings &found)
{
	std::vector<std::string> &out = found.mistakes;
	const std::string at = where(config, "control_socket");
	const std::string &path = config.control_socket;
	if (path.empty())
		return;
	if (path.size() >= sizeof(sockaddr_un::sun_path)) {
		out.push_back(at + ": the control socket path '" + path + "' is longer than " +
			std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes");
		return;
	}
	std::filesystem::path dir = std::filesystem::path(path).parent_path();
	struct stat st{};
	if (::lstat(dir.c_str(), &st) != 0) {
		std::string why;
		if (runtime_folder_to_come(dir))
			found.warnings.push_back(runtime_folder_warning(at, "the control socket folder", dir));
		else if (!creatable(dir, why))
			out.push_back(at + ": the control socket folder '" + dir.string() + "' cannot be made: " + why);
		return;
	}
	std::string why;
	if (!private_dir_acceptable(dir.string(), st, why))
		out.push_back(at + ": " + why);
	else if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
		out.push_back(at + ": '" + path + "' exists and is not a socket");
}

void check_http(const HostConfig &config, std::vector<std::string> &out)
{
	if (config.http_listen.empty())
		return;
	ListenAddress address;
	std::string why;
	if (!parse_listen_address(config.http_listen, address, why))
		out.push_back(where(config, "http_listen") + ": " + why);
}

void check_log_file(const HostConfig &config, ConfigFindings &found)
{
	if (config.log_file.empty())
		return;
	const std::filesystem::path dir = std::filesystem::path(config.log_file).parent_path();
	std::string why;
	if (runtime_folder_to_come(dir))
		found.warnings.push_back(runtime_folder_warning(where(config, "log_file"), "the log file's folder", dir));
	else if (!writable_file(config.log_file, false, why))
		found.mistakes.push_back(where(config, "log_file") + ": the log file '" + config.log_file +
			"' cannot be written: " + why);
}

// The line of a "file:line: text" mistake; defaults go last.
long line_of(const std::string &mistake)
{
	size_t colon = mistake.find(": ");
	size_t before = colon == std::string::npos ? std::string::npos : mistake.rfind(':', colon - 1);
	if (before == std::string::npos)
		return LONG_MAX;
	char *end = nullptr;
	long line = std::strtol(mistake.c_str() + before + 1, &end, 10);
	return end == mistake.c_str() + colon ? line : LONG_MAX;
}

}  // namespace

ConfigFindings check_host_config(const HostConfig &config)
{
	ConfigFindings out;
	check_modules(config, out.mistakes);
	std::vector<Bound> bound;
	check_sensors(config, out, bound);
	zelq_module_unload_all();
	add_http_listen(config, bound);
	check_shared_ports(bound, out.mistakes);
	check_privileged_ports(bound, out.mistakes);
	check_store(config, out);
	check_control_socket(config, out);
	check_http(config, out.mistakes);
	check_log_file(config, out);
	return out;
}

namespace {

void sort_by_line(std::vector<std::string> &lines)
{
	std::stable_sort(lines.begin(), lines.end(),
		[](const std::string &a, const std::string &b) { return line_of(a) < line_of(b); });
}

// Lines of mistakes and warnings shown at most; the rest are counted.
constexpr size_t kShownMax = 100;

std::string counted(size_t count, const char *what)
{
	return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

}  // namespace

int run_config_check(const std::string &path, const std::string &user)
{
	std::string error;
	if (!user.empty() && !become_user(user, error)) {
		std::fprintf(stderr, "zelq: --user: %s\n", error.c_str());
		return 2;
	}
	// Module loading logs as it goes; the check's own report is the output.
	zelq_log_stderr(0);
	HostConfig config;
	LoadFindings loaded;
	load_host_config_all(path, config, loaded);
	// What was read despite mistakes is checked too, so one run shows all.
	ConfigFindings found;
	if (config.config)
		found = check_host_config(config);
	zelq_log_stderr(1);
	// The file's own mistakes (the loader names at most its first 100 bad
	// lines), and at most as many of the keys' beside them: a file of
	// garbage hides no mistake of a key, and nothing floods the terminal.
	found.mistakes.insert(found.mistakes.begin(), loaded.keys.begin(), loaded.keys.end());
	std::vector<std::string> others = found.mistakes;
	others.insert(others.end(), found.warnings.begin(), found.warnings.end());
	sort_by_line(others);
	const size_t unshown = loaded.unnamed + (others.size() > kShownMax ? others.size() - kShownMax : 0);
	others.resize(std::min(others.size(), kShownMax));
	std::vector<std::string> shown = loaded.mistakes;
	shown.insert(shown.end(), others.begin(), others.end());
	sort_by_line(shown);
	for (const std::string &line : shown)
		std::fprintf(stderr, "%s\n", line.c_str());
	if (unshown > 0)
		std::fprintf(stderr, "%s: %s not shown\n", path.c_str(), counted(unshown, "more line").c_str());
	found.mistakes.insert(found.mistakes.begin(), loaded.mistakes.begin(), loaded.mistakes.end());
	const size_t mistakes = found.mistakes.size() + loaded.unnamed;
	const std::string warnings = found.warnings.empty() ? "" : ", " + counted(found.warnings.size(), "warning");
	if (mistakes == 0) {
		if (!warnings.empty())
			std::fprintf(stderr, "%s: %s\n", path.c_str(), counted(found.warnings.size(), "warning").c_str());
		std::printf("configuration OK\n");
		return 0;
	}
	std::fprintf(stderr, "%s: %s%s\n", path.c_str(), counted(mistakes, "mistake").c_str(), warnings.c_str());
	return 1;
}

}  // namespace zelq::host
