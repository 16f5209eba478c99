/*
 * Turns a configuration file, or the same text held in memory, into a checked HostConfig. The
 * loader yields a tree of sections; finish() walks it, makes a sensor of each section other than
 * [general], then runs the [general] keys through a table of setters. Mistakes are gathered
 * instead of ending the walk, so one load reports them together. The path has to be in the
 * HostConfig before finish() runs, because setters resolve relative paths against it. The parsed
 * tree has to stay there too, because the sensors point into it.
 */
#include "host_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "zelq/devices.h"
#include "zelq/memory.h"
#include "zelq/store_target.h"
#include "zelq/text.h"
#include "zelq_common/duration.h"
#include "zelq_common/nearest.h"

namespace zelq::host {
namespace {

// FILE:LINE of a variable, for the front of a message; a null or empty file name shows as "?".
std::string position(const zelq_variable *v)
{
	return std::string(v->file && *v->file ? v->file : "?") + ":" + std::to_string(v->lineno);
}

std::string lower(std::string text)
{
	// tolower() is defined only for EOF and the values of an unsigned char, hence the parameter
	// type: a plain char may be negative.
	std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
	return text;
}

// Any other word, "1" and "0" included, returns false and leaves `out` as it was, so a refused
// value does not disturb the default.
bool parse_bool(const std::string &text, bool &out)
{
	std::string t = lower(text);
	if (t == "yes" || t == "true" || t == "on") {
		out = true;
		return true;
	}
	if (t == "no" || t == "false" || t == "off") {
		out = false;
		return true;
	}
	return false;
}

// The limit of two digits keeps std::stoi within range, so it cannot throw. "10" passes; "11"
// returns false although `out` already holds 11, so callers must heed the result.
bool parse_level(const std::string &text, int &out)
{
	if (text.empty() || text.size() > 2 || !std::all_of(text.begin(), text.end(), ::isdigit))
		return false;
	out = std::stoi(text);
	return out <= 10;
}

// The empty test is needed because std::all_of is true for an empty range.
bool is_hex(const std::string &text)
{
	return !text.empty() && std::all_of(text.begin(), text.end(), ::isxdigit);
}

// Relative paths in the file are relative to the file's own folder, so the
// same file works whatever the current directory of the program.
std::string resolve(const std::string &base_file, const std::string &path)
{
	if (path.empty() || path[0] == '/')
		return path;
	// With /etc/zelq/zelq.conf as the base, "audit.db" becomes /etc/zelq/audit.db and "../x"
	// becomes /etc/x. A base without a folder, such as "zelq.conf", counts as being in ".", so
	// "audit.db" stays "audit.db".
	std::filesystem::path dir = std::filesystem::path(base_file).parent_path();
	if (dir.empty())
		dir = ".";
	return (dir / path).lexically_normal().string();
}

std::vector<std::string> split_list(const std::string &text)
{
	std::vector<std::string> out;
	const char *cursor = text.c_str();
	size_t length = 0;
	// Each item is a pointer and a length within `text`, and the cursor carries the position
	// between calls; the items are copied, so the result does not depend on `text`.
	while (const char *item = zelq_list_next(&cursor, &length))
		out.emplace_back(item, length);
	return out;
}

// A module is named by a single path component: a slash, "." or ".." would lead to somewhere other
// than an entry of a folder.
bool valid_module_name(const std::string &name)
{
	return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

using Setter = std::function<bool(HostConfig &, const std::string &)>;

// Every mistake of a file, so one check shows them all; in line order.
struct Mistakes {
	std::vector<std::pair<int, std::string>> list;
	void add(int line, std::string text) { list.emplace_back(line, std::move(text)); }
	// One message a line, without a final newline. The stable sort keeps mistakes of the same line
	// in the order they were added; the sort is needed because [general] is read after all the
	// sensors, wherever it stands in the file.
	std::string joined()
	{
		std::stable_sort(list.begin(), list.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
		std::string out;
		for (const auto &m : list)
			out += (out.empty() ? "" : "\n") + m.second;
		return out;
	}
};

// The one table of [general] keys: reading, the spelling hints and general_key_names() all draw on
// it, so a new key needs only an entry here. A setter returns false to refuse a value, and may
// have stored it by then; a load with a refused value fails as a whole.
const std::map<std::string, Setter> &general_keys()
{
	static const std::map<std::string, Setter> keys = {
		{"module_dir", [](HostConfig &c, const std::string &v) { c.module_dir = resolve(c.path, v); return !v.empty(); }},
		{"modules",
			[](HostConfig &c, const std::string &v) {
				c.modules = split_list(v);
				// An empty list passes, since std::all_of is true when there is nothing to test.
				return std::all_of(c.modules.begin(), c.modules.end(), valid_module_name);
			}},
		{"audit_db",
			[](HostConfig &c, const std::string &v) {
				const int kind = zelq_store_target_kind(v.c_str(), nullptr, 0);
				// Only a file path is resolved against the configuration's folder; a PostgreSQL
				// target must stay as written. A refused value is stored too, so a non-empty one
				// does not also draw the "needs 'audit_db'" mistake in finish().
				c.audit_db = kind == ZELQ_STORE_TARGET_FILE ? resolve(c.path, v) : v;
				return kind != ZELQ_STORE_TARGET_REFUSED;
			}},
		{"audit_index_correlation", [](HostConfig &c, const std::string &v) { return parse_bool(v, c.audit_index_correlation); }},
		{"audit_host", [](HostConfig &c, const std::string &v) { c.audit_host = v; return !v.empty(); }},
		{"audit_pg_connections",
			[](HostConfig &c, const std::string &v) {
				int n = 0;
				// parse_level() lets 0 to 10 through; the narrower range of 1 to 8 is enforced
				// here, before the cast to unsigned.
				if (!parse_level(v, n) || n < 1 || n > 8)
					return false;
				c.audit_pg_connections = static_cast<unsigned>(n);
				return true;
			}},
		{"audit_check_interval",
			[](HostConfig &c, const std::string &v) {
				// A bare 0 turns the check off and has no unit, so it is taken before the duration
				// parser sees it.
				if (v == "0") {
					c.audit_check_interval = std::chrono::seconds(0);
					return true;
				}
				return parse_duration(v, c.audit_check_interval);
			}},
		{"audit_retention",
			[](HostConfig &c, const std::string &v) { return zelq::parse_duration(v, c.audit_retention); }},
		{"log_file", [](HostConfig &c, const std::string &v) { c.log_file = resolve(c.path, v); return !v.empty(); }},
		{"control_socket",
			[](HostConfig &c, const std::string &v) {
				c.control_socket = resolve(c.path, v);
				// The order counts: back() on an empty string is undefined.
				return !v.empty() && v.back() != '/';
			}},
		{"debug", [](HostConfig &c, const std::string &v) { return parse_level(v, c.debug); }},
		{"verbose", [](HostConfig &c, const std::string &v) { return parse_bool(v, c.verbose); }},
		{"refdebug", [](HostConfig &c, const std::string &v) { return parse_bool(v, c.refdebug); }},
		{"http_listen", [](HostConfig &c, const std::string &v) { c.http_listen = v; return !v.empty(); }},
		{"http_stale_after", [](HostConfig &c, const std::string &v) { return parse_duration(v, c.http_stale_after); }},
		{"start_with_failed_sensors",
			[](HostConfig &c, const std::string &v) { return parse_bool(v, c.start_with_failed_sensors); }},
	};
	return keys;
}

// What a key takes, where its name alone does not say.
std::string value_hint(const std::string &key)
{
	if (key == "audit_retention")
		return " (a duration: a whole number and s, m, h or d, such as 90d; at most " +
			zelq::duration_text(zelq::kDurationMax) + ")";
	return "";
}

// The store target may hold a password: it is never quoted when refused.
std::string bad_value(const std::string &key, const std::string &value)
{
	if (key != "audit_db" || value.empty())
		return "bad value '" + value + "' for '" + key + "'" + value_hint(key);
	char why[512];
	// The setter classified the target without asking for a reason, so it is classified again here
	// to get the text. The target itself appears only in its redacted form.
	zelq_store_target_kind(value.c_str(), why, sizeof why);
	return "'audit_db' (" + redacted_store_target(value) +
		") is neither a file path nor a PostgreSQL target zelq can read: " + why;
}

// " (did you mean 'KEY'?)" for the [general] key `key` likely stands for,
// as a sensor's check says it of a sensor's key; "" when none is near.
std::string general_near_miss(const std::string &key)
{
	// The pointers refer to keys of the static table, which outlives this call.
	std::vector<const char *> known;
	for (const auto &[name, setter] : general_keys())
		known.push_back(name.c_str());
	const char *meant = zelq::nearest_name(key, known);
	return meant ? std::string(" (did you mean '") + meant + "'?)" : "";
}

// Applies each entry to `out` and goes on after a mistake. On a repeated key the first value
// stands and the later one is reported without being applied.
void read_general(zelq_category *general, HostConfig &out, Mistakes &mistakes)
{
	std::set<std::string> seen;
	for (zelq_variable *v = zelq_category_first(general); v; v = v->next) {
		std::string key = v->name ? v->name : "";
		auto it = general_keys().find(key);
		if (it == general_keys().end()) {
			mistakes.add(v->lineno, position(v) + ": unknown key '" + key + "' in [general]" + general_near_miss(key));
			continue;
		}
		if (!seen.insert(key).second) {
			mistakes.add(v->lineno, position(v) + ": '" + key + "' is given twice in [general]");
			continue;
		}
		std::string value = v->value ? v->value : "";
		if (!it->second(out, value))
			mistakes.add(v->lineno, position(v) + ": " + bad_value(key, value));
	}
}

// False means the section gives no usable sensor and a mistake was recorded. The category pointer
// in `out` is borrowed from the loaded tree.
bool read_sensor(zelq_category *category, SensorDef &out, Mistakes &mistakes)
{
	out.name = zelq_category_name(category);
	out.category = category;
	std::string where = std::string(zelq_category_file(category)) + ":" + std::to_string(zelq_category_lineno(category));
	const zelq_variable *iface = zelq_variable_get(category, ZELQ_SENSOR_KEY_INTERFACE);
	if (!iface || !iface->value || !*iface->value) {
		mistakes.add(zelq_category_lineno(category), where + ": sensor [" + out.name + "] has no 'interface'");
		return false;
	}
	out.interface = iface->value;
	out.file = iface->file ? iface->file : "";
	out.interface_line = iface->lineno;
	const zelq_variable *id = zelq_variable_get(category, ZELQ_SENSOR_KEY_ID);
	// Only a written id has to be hexadecimal, and an empty one is refused. Without an id the
	// section's name serves as it stands.
	if (id) {
		out.id = id->value ? id->value : "";
		if (!is_hex(out.id)) {
			mistakes.add(id->lineno, position(id) + ": bad value '" + out.id + "' for 'id' (hexadecimal digits expected)");
			return false;
		}
	} else {
		out.id = out.name;
	}
	return true;
}

// Expects `out.path` and `out.config` to be set and the rest to be fresh: sensors are appended,
// and a setting the file lacks keeps the value it had. After a failure `out` may be partly filled.
bool finish(HostConfig &out, std::string &error)
{
	Mistakes mistakes;
	zelq_category *general = nullptr;
	std::set<std::string> names;
	for (zelq_category *c = zelq_config_next_category(out.config.get(), nullptr); c;
		 c = zelq_config_next_category(out.config.get(), c)) {
		std::string name = zelq_category_name(c);
		std::string where = std::string(zelq_category_file(c)) + ":" + std::to_string(zelq_category_lineno(c));
		// A second section of the same name is reported and otherwise ignored, so neither its keys
		// nor its sensor reach `out`.
		if (!names.insert(name).second) {
			mistakes.add(zelq_category_lineno(c), where + ": section [" + name + "] appears twice");
			continue;
		}
		if (name == "general") {
			general = c;
			continue;
		}
		SensorDef sensor;
		if (read_sensor(c, sensor, mistakes))
			out.sensors.push_back(std::move(sensor));
	}
	if (general)
		read_general(general, out, mistakes);
	// A missing key has no line of its own; INT_MAX sorts this message after those that have one.
	if (out.audit_db.empty())
		mistakes.add(INT_MAX, out.path + ": [general] needs 'audit_db' (a file path or a PostgreSQL target)");
	if (out.module_dir.empty())
		out.module_dir = default_module_dir();
	if (out.control_socket.empty())
		out.control_socket = default_control_socket();
	if (!mistakes.list.empty()) {
		error = mistakes.joined();
		return false;
	}
	return true;
}

// Takes over the loader's message: it is copied first, then released with zelq's own allocator, so
// the caller must not use `text` afterwards.
std::string take_error(char *text, const char *otherwise = "cannot read the configuration")
{
	std::string message = text ? text : otherwise;
	__zelq_free(text, ZELQ_HERE);
	return message;
}

// A final newline adds no empty entry: "a\nb\n" gives "a" and "b", and an empty text gives no
// lines at all.
std::vector<std::string> split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	size_t start = 0;
	while (start < text.size()) {
		size_t end = text.find('\n', start);
		if (end == std::string::npos)
			end = text.size();
		lines.push_back(text.substr(start, end - start));
		start = end + 1;
	}
	return lines;
}

}  // namespace

// The first failure differs by kind: a file the loader refuses ends here with its message alone,
// while a loaded one goes through finish(), which reports its mistakes together.
bool load_host_config(const std::string &path, HostConfig &out, std::string &error)
{
	char *why = nullptr;
	out.path = path;
	out.config.reset(zelq_config_load(path.c_str(), &why));
	if (!out.config) {
		error = take_error(why);
		return false;
	}
	return finish(out, error);
}

bool load_host_config_all(const std::string &path, HostConfig &out, LoadFindings &found)
{
	char *why = nullptr;
	size_t malformed = 0;
	out.path = path;
	out.config.reset(zelq_config_load_all(path.c_str(), &why, &malformed));
	std::vector<std::string> lines = split_lines(take_error(why, ""));
	// The loader's last line counts the lines it did not name; the check
	// counts them itself.
	if (malformed > ZELQ_CONFIG_NAMED_MAX && !lines.empty())
		lines.pop_back();
	// If the naming limit were 20 and 25 lines were malformed, the loader's 21 lines would lose
	// the count at the end, leaving 20 named and 5 unnamed. The min() keeps the unsigned
	// subtraction from wrapping when there are more messages than malformed lines, as with a
	// message and a count of 0.
	found.unnamed = malformed - std::min(malformed, lines.size());
	found.mistakes = std::move(lines);
	if (!out.config) {
		if (found.mistakes.empty())
			found.mistakes.push_back(path + ": cannot read the configuration");
		return false;
	}
	std::string error;
	const bool ok = finish(out, error);
	found.keys = split_lines(error);
	// The keys may all be good while lines were malformed, so both must hold for success.
	return ok && malformed == 0;
}

// `path` is not opened here; it stands in for the file's name and must be set before finish(), as
// in load_host_config().
bool parse_host_config(const std::string &text, const std::string &path, HostConfig &out, std::string &error)
{
	char *why = nullptr;
	out.path = path;
	out.config.reset(zelq_config_load_text(text.c_str(), path.c_str(), &why));
	if (!out.config) {
		error = take_error(why);
		return false;
	}
	return finish(out, error);
}

// The names come out in alphabetical order, since the table is a std::map.
std::vector<std::string> general_key_names()
{
	std::vector<std::string> names;
	for (const auto &[name, setter] : general_keys())
		names.push_back(name);
	return names;
}

std::vector<std::string> host_sensor_key_names()
{
	return {ZELQ_SENSOR_KEY_INTERFACE, ZELQ_SENSOR_KEY_ID};
}

std::string redacted_store_target(const std::string &target)
{
	// The first call, without a buffer, only measures. The second is given one byte more than the
	// string's size, so its terminator lands on the one std::string already keeps.
	std::string shown(zelq_store_target_redact(target.c_str(), nullptr, 0), '\0');
	zelq_store_target_redact(target.c_str(), shown.data(), shown.size() + 1);
	return shown;
}

std::string default_module_dir()
{
	std::error_code ec;
	std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
	// Without the program's own path the fallback is relative, and so depends on the current
	// directory.
	if (ec)
		return "modules";
	std::filesystem::path dir = exe.parent_path();
	// A build tree's own modules first, then where this build installs them
	// (the package's multiarch folder), then a folder beside the program.
	for (const std::filesystem::path &candidate :
		{dir / "../modules", std::filesystem::path(ZELQ_INSTALLED_MODULE_DIR), dir / "../lib/zelq/modules"}) {
		std::filesystem::path p = candidate.lexically_normal();
		// The error_code overload keeps an unreadable candidate from throwing; it just counts as
		// no folder.
		if (std::filesystem::is_directory(p, ec))
			return p.string();
	}
	// No candidate exists, yet a path is still returned, so the result is never empty and the
	// caller must expect a folder that is not there.
	return (dir / "../lib/zelq/modules").lexically_normal().string();
}

std::string default_control_socket()
{
	// NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in zelq changes its environment once a thread runs.
	const char *runtime = std::getenv("XDG_RUNTIME_DIR");
	// A relative or empty XDG_RUNTIME_DIR is passed over. The fallback carries the effective user
	// id, so user 1000 gets /tmp/zelq-1000/zelq.ctl and two users do not share a path.
	if (runtime && *runtime == '/')
		return std::string(runtime) + "/zelq/zelq.ctl";
	return "/tmp/zelq-" + std::to_string(geteuid()) + "/zelq.ctl";
}

}  // namespace zelq::host
