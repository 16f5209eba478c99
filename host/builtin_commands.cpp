/*
 * Provides the daemon's built-in console commands, which show and change the state of sensors,
 * modules, the audit store and the core. The registered entries share one handler, which finds the
 * table row at the same index as the entry and runs that row's function. Those functions reach the
 * host through one shared context pointer, set before the entries are registered and cleared after
 * they are withdrawn. They write their answers to the descriptor of the console that asked and
 * return a CLI result code, which can also ask for the usage text.
 */
#include "builtin_commands.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "control_server.h"
#include "zelq/audit.h"
#include "zelq/cli.h"
#include "zelq/digest.h"
#include "zelq/logger.h"
#include "zelq/module.h"
#include "zelq_common/duration.h"

namespace zelq::host {
namespace {

// Null before registration and after unregistration. handle() tests it before it runs a command,
// so the functions behind the table use it without a check.
const CommandContext *g_context = nullptr;

// The usage text of "audit show" repeats this number, so change both together.
constexpr size_t kMaxAuditRows = 1000;

// Accepts the text only when all of it is a number from min to max: "12x" fails because strtol
// stops at the x. A number too large for long comes back as LONG_MAX and fails the callers' upper
// limits. On failure out keeps its value.
bool parse_count(const char *text, long min, long max, long &out)
{
	if (!text || !*text)
		return false;
	char *end = nullptr;
	long value = std::strtol(text, &end, 10);
	if (*end || value < min || value > max)
		return false;
	out = value;
	return true;
}

// Ignores case, and treats a null text like an empty one, which is neither on nor off. The switch
// is written only on success.
bool parse_switch(const char *text, bool &on)
{
	std::string t = text ? text : "";
	// The character goes in as unsigned char because tolower is undefined for negative values
	// other than EOF.
	std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
	if (t == "on" || t == "yes") {
		on = true;
		return true;
	}
	if (t == "off" || t == "no") {
		on = false;
		return true;
	}
	return false;
}

// Takes microseconds since 1970 and keeps milliseconds: 1500000 gives 1970-01-01T00:00:01.500Z.
std::string utc_text(int64_t time_us)
{
	time_t seconds = static_cast<time_t>(time_us / 1000000);
	struct tm tm{};
	gmtime_r(&seconds, &tm);
	// Has room even if all seven numbers took the full 11 characters of an int: 77, plus seven
	// separators and the terminator.
	char text[96];
	std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
		tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>((time_us % 1000000) / 1000));
	return text;
}

// The word list ends with a null pointer. Words are joined by single spaces, the same form in
// which handle_help builds its filter, so the two can be compared directly.
std::string joined_words(const zelq_cli_entry *entry)
{
	std::string text;
	for (const char *const *w = entry->cmda; *w; ++w) {
		if (!text.empty())
			text += ' ';
		text += *w;
	}
	return text;
}

// ---- help ----

int handle_help(int fd, int argc, const char *const *argv)
{
	// The callback is a lambda without captures, so that it converts to a plain function pointer;
	// what it needs travels through the void pointer instead.
	struct Walk {
		int fd;
		std::string filter;
	} walk{fd, ""};
	for (int i = 1; i < argc; ++i) {
		if (i > 1)
			walk.filter += ' ';
		walk.filter += argv[i];
	}
	zelq_cli_foreach(
		[](const zelq_cli_entry *entry, void *arg) {
			auto *w = static_cast<Walk *>(arg);
			std::string command = joined_words(entry);
			// A match at position 0 is a prefix test by characters, not by whole words: "core set"
			// finds both commands below it, and "se" finds the sensor commands.
			if (!w->filter.empty() && command.rfind(w->filter, 0) != 0)
				return;
			zelq_cli(w->fd, "%-26s %s\n", command.c_str(), entry->summary ? entry->summary : "");
		},
		&walk);
	return ZELQ_CLI_SUCCESS;
}

// ---- module show ----

int handle_module_show(int fd, int, const char *const *)
{
	struct Walk {
		int fd;
		int count;
	} walk{fd, 0};
	zelq_cli(fd, "%-24s %-32s %s\n", "Module", "Description", "File");
	zelq_module_foreach(
		[](const zelq_module_info *info, const char *path, void *arg) {
			auto *w = static_cast<Walk *>(arg);
			zelq_cli(w->fd, "%-24s %-32s %s\n", info->name ? info->name : "?",
				info->description ? info->description : "", path ? path : "");
			++w->count;
		},
		&walk);
	zelq_cli(fd, "%d module%s loaded\n", walk.count, walk.count == 1 ? "" : "s");
	return ZELQ_CLI_SUCCESS;
}

// ---- sensor show / sensor verbose ----

// A column of `sensor show` for a module counter: its title and which
// counter (name and label value) it shows.
struct CounterColumn {
	// The name and label value together identify the counter, so one counter name can fill several
	// columns.
	std::string title, name, label_value;
	int width;
};

// Gathers the columns over all sensors in the order they are first met, so the table has a column
// even for a counter that a single sensor keeps.
std::vector<CounterColumn> counter_columns(const std::vector<SensorStatus> &sensors)
{
	std::vector<CounterColumn> columns;
	for (const SensorStatus &s : sensors)
		for (const CounterValue &c : s.counters) {
			const bool known = std::any_of(columns.begin(), columns.end(),
				[&](const CounterColumn &k) { return k.name == c.name && k.label_value == c.label_value; });
			// At least 8 wide, and wider when the title needs it.
			if (!c.column.empty() && !known)
				columns.push_back({c.column, c.name, c.label_value, std::max(8, static_cast<int>(c.column.size()))});
		}
	return columns;
}

// A dash marks a sensor that does not have this counter, as distinct from one whose count is 0.
std::string counter_cell(const SensorStatus &s, const CounterColumn &column)
{
	for (const CounterValue &c : s.counters)
		if (c.name == column.name && c.label_value == column.label_value)
			return std::to_string(c.value);
	return "-";
}

// Right-aligns the text behind one separating space: "42" at width 8 gives nine characters. Titles
// and cells both pass through here, which keeps them in line. Anything beyond 63 characters is
// cut.
std::string padded(const std::string &text, int width)
{
	char cell[64];
	std::snprintf(cell, sizeof cell, " %*s", width, text.c_str());
	return cell;
}

// The counters without a column, on a line of their own under the table.
void print_other_counters(int fd, const SensorStatus &s)
{
	std::string line;
	for (const CounterValue &c : s.counters) {
		if (!c.column.empty())
			continue;
		line += line.empty() ? "" : ", ";
		line += c.name;
		// Gives items of the form name{label="value"} 5, or just name 5 without a label.
		if (!c.label.empty())
			line += "{" + c.label + "=\"" + c.label_value + "\"}";
		line += ' ';
		line += std::to_string(c.value);
	}
	if (!line.empty())
		zelq_cli(fd, "%s counters: %s\n", s.name.c_str(), line.c_str());
}

int handle_sensor_show(int fd, int, const char *const *)
{
	// Read once, so that the columns, the rows, the lines under the table and the total all
	// describe the same moment.
	auto sensors = g_context->sensors->status();
	const std::vector<CounterColumn> columns = counter_columns(sensors);
	std::string titles;
	for (const CounterColumn &column : columns)
		titles += padded(column.title, column.width);
	// The widths here must match those in the row format below, or the titles drift away from
	// their columns.
	zelq_cli(fd, "%-16s %-9s %-10s %-6s %-10s %9s %8s %10s %8s%s %-15s %10s\n", "Name", "Interface", "Id", "Port",
		"State", "Heartbeat", "Restarts", "Parsed", "Refused", titles.c_str(), "Groups", "Pushed");
	for (const auto &s : sensors) {
		char age[24];
		// A negative age stands for no heartbeat to show.
		if (s.heartbeat_age_s < 0)
			std::snprintf(age, sizeof age, "-");
		else
			std::snprintf(age, sizeof age, "%.1fs", s.heartbeat_age_s);
		std::string groups;
		for (const std::string &group : s.groups)
			groups += (groups.empty() ? "" : ",") + group;
		std::string cells;
		for (const CounterColumn &column : columns)
			cells += padded(counter_cell(s, column), column.width);
		zelq_cli(fd, "%-16s %-9s %-10s %-6s %-10s %9s %8u %10llu %8llu%s %-15s %10llu\n", s.name.c_str(),
			s.interface.c_str(), s.id.c_str(), s.port.empty() ? "-" : s.port.c_str(), sensor_state_name(s.state), age, s.restarts,
			static_cast<unsigned long long>(s.xml_parsed), static_cast<unsigned long long>(s.refused),
			cells.c_str(), groups.empty() ? "-" : groups.c_str(), static_cast<unsigned long long>(s.audit_pushed));
	}
	for (const auto &s : sensors)
		print_other_counters(fd, s);
	zelq_cli(fd, "%zu sensor%s\n", sensors.size(), sensors.size() == 1 ? "" : "s");
	// Whether sensors wait for the store, and how fast it takes entries.
	zelq_audit_stats audit{};
	zelq_auditlog_stats(&audit);
	zelq_cli(fd, "Audit store %s: %.0f entries/s committed, %llu queued; sensors waited for room %llu times (%.3f s)\n",
		audit.connected ? "up" : "down", audit.commit_rate, static_cast<unsigned long long>(audit.queue_depth),
		static_cast<unsigned long long>(audit.push_waits), static_cast<double>(audit.push_wait_us) / 1e6);
	return ZELQ_CLI_SUCCESS;
}

int handle_sensor_verbose(int fd, int argc, const char *const *argv)
{
	bool on = false;
	// argc counts the command's own words, so the name is argv[2] and the switch argv[3]. The
	// count is tested first, which keeps argv[3] from being read when it is absent.
	if (argc != 4 || !parse_switch(argv[3], on))
		return ZELQ_CLI_SHOWUSAGE;
	std::string error;
	if (g_context->sensors->set_verbose(argv[2], on, error) != 0) {
		zelq_cli(fd, "%s\n", error.c_str());
		return ZELQ_CLI_FAILURE;
	}
	zelq_cli(fd, "Verbose lines of sensor '%s' are %s\n", argv[2], on ? "on" : "off");
	return ZELQ_CLI_SUCCESS;
}

// argc is the position of the word being completed: 2 offers the sensor names, 3 the two switch
// words.
void complete_sensor_verbose(int fd, int argc)
{
	if (argc == 2) {
		for (const auto &s : g_context->sensors->status())
			zelq_cli(fd, "%s\n", s.name.c_str());
	} else if (argc == 3) {
		zelq_cli(fd, "on\noff\n");
	}
}

// ---- audit show ----

// Rows are rendered to a text while the store is read and sent after it is
// released, so a console that reads slowly never holds the store's reader.
struct AuditRendering {
	std::string text;
	int rows = 0;
	// Set when rendering stopped on size or on an exception, and also when the last row wanted was
	// the one that reached the limit.
	bool cut = false;
};

// Tested after a row has been added, so the text can exceed this by up to one row.
constexpr size_t kMaxAuditText = size_t{8} * 1024 * 1024;

void append_format(std::string &out, const char *fmt, ...) ZELQ_PRINTF(2, 3);

// Formats twice, first to learn the length and then into the string grown to fit, so long JSON
// columns are not cut. A length of zero or an error appends nothing.
void append_format(std::string &out, const char *fmt, ...)
{
	va_list ap, copy;
	va_start(ap, fmt);
	// The measuring pass uses up its argument list, so the writing pass needs one of its own.
	va_copy(copy, ap);
	int n = std::vsnprintf(nullptr, 0, fmt, copy);
	va_end(copy);
	if (n > 0) {
		size_t at = out.size();
		// vsnprintf also writes a terminator; the extra byte makes room for it and the second
		// resize drops it again.
		out.resize(at + static_cast<size_t>(n) + 1);
		std::vsnprintf(&out[at], static_cast<size_t>(n) + 1, fmt, ap);
		out.resize(at + static_cast<size_t>(n));
	}
	va_end(ap);
}

// Called for each row while the store is being read; returning 1 asks for the reading to stop. An
// exception, such as running out of memory while the text grows, is turned into such a stop
// instead of passing through the reader. That row is not counted, though part of its text may
// remain.
int render_audit_row(void *arg, const zelq_audit_row *row)
{
	auto *r = static_cast<AuditRendering *>(arg);
	try {
		append_format(r->text, "#%lld  %s  source=%s  type=%d/%d  correlation=%s\n", static_cast<long long>(row->id),
			utc_text(row->time_us).c_str(), row->source ? row->source : "", row->type, row->subtype,
			row->correlation ? row->correlation : "");
		append_format(r->text, "    classifiers: %s\n", row->classifiers ? row->classifiers : "{}");
		append_format(r->text, "    witnesses:   %s\n", row->witnesses ? row->witnesses : "[]");
		append_format(r->text, "    snapshots:   %s\n", row->snapshots ? row->snapshots : "[]");
	} catch (...) {
		r->cut = true;
		return 1;
	}
	++r->rows;
	r->cut = r->text.size() >= kMaxAuditText;
	return r->cut ? 1 : 0;
}

int handle_audit_show(int fd, int argc, const char *const *argv)
{
	long count = 10;
	if (argc > 3 || (argc == 3 && !parse_count(argv[2], 1, kMaxAuditRows, count)))
		return ZELQ_CLI_SHOWUSAGE;
	AuditRendering rendering;
	int read = zelq_auditlog_read_newest(static_cast<size_t>(count), render_audit_row, &rendering);
	if (read < 0) {
		zelq_cli(fd, "Cannot read the audit store (see the log)\n");
		return ZELQ_CLI_FAILURE;
	}
	zelq_cli(fd, "%s", rendering.text.c_str());
	// The row count matters because cut is also true when the last requested row reached the
	// limit, and then nothing is missing.
	if (rendering.cut && rendering.rows < count)
		zelq_cli(fd, "(stopped after %zu MB of text: ask for fewer entries to see them all)\n", kMaxAuditText >> 20);
	zelq_cli(fd, "%d entr%s shown\n", rendering.rows, rendering.rows == 1 ? "y" : "ies");
	return ZELQ_CLI_SUCCESS;
}

// ---- core ----

int handle_set_debug(int fd, int argc, const char *const *argv)
{
	long level = 0;
	if (argc < 4 || argc > 5 || !parse_count(argv[3], 0, 10, level))
		return ZELQ_CLI_SHOWUSAGE;
	if (argc == 4) {
		zelq_set_option_debug(static_cast<int>(level));
		zelq_cli(fd, "Core debug level set to %ld\n", level);
		return ZELQ_CLI_SUCCESS;
	}
	zelq_debug_set_by_module(argv[4], static_cast<int>(level));
	// A level for one module also needs the per-module option switched on; the OR leaves the other
	// options as they were.
	zelq_set_options(ZELQ_OPTIONS() | ZELQ_OPT_DEBUG_MODULE);
	zelq_cli(fd, "Debug level of '%s' set to %ld\n", argv[4], level);
	return ZELQ_CLI_SUCCESS;
}

int handle_set_logs(int fd, int argc, const char *const *argv)
{
	bool on = false;
	if (argc != 4 || !parse_switch(argv[3], on))
		return ZELQ_CLI_SHOWUSAGE;
	// The daemon's own terminal shows log lines in any case, so this answers with success and
	// changes nothing, even for "off".
	if (fd == g_context->local_console_fd) {
		zelq_cli(fd, "Log lines always appear on the daemon's own terminal\n");
		return ZELQ_CLI_SUCCESS;
	}
	if (!ControlServer::set_logs(fd, on)) {
		zelq_cli(fd, "Log lines can only be sent to a console attached with 'zelq -r'\n");
		return ZELQ_CLI_FAILURE;
	}
	zelq_cli(fd, "Log lines for this console are %s\n", on ? "on" : "off");
	return ZELQ_CLI_SUCCESS;
}

int handle_show_settings(int fd, int, const char *const *)
{
	const HostConfig &c = *g_context->config;
	std::string modules;
	for (const auto &m : c.modules)
		modules += (modules.empty() ? "" : ", ") + m;
	auto yes_no = [](bool b) { return b ? "yes" : "no"; };
	zelq_cli(fd, "Version:                  %s\n", ZELQ_VERSION);
	zelq_cli(fd, "Configuration file:       %s\n", c.path.c_str());
	zelq_cli(fd, "Module folder:            %s\n", c.module_dir.c_str());
	zelq_cli(fd, "Modules:                  %s\n", modules.empty() ? "(none)" : modules.c_str());
	// The target is passed through redacted_store_target first, so what reaches the console is the
	// redacted form.
	zelq_cli(fd, "Audit store:              %s\n", redacted_store_target(c.audit_db).c_str());
	zelq_cli(fd, "Audit correlation index:  %s\n", yes_no(c.audit_index_correlation));
	// The temporary strings behind c_str() live until the whole call has ended, so the pointers
	// are valid while the line is printed.
	zelq_cli(fd, "Audit store check:        %s\n",
		c.audit_check_interval.count() > 0 ? ("every " + zelq::duration_text(c.audit_check_interval)).c_str() : "(off)");
	zelq_cli(fd, "Audit retention:          %s\n",
		c.audit_retention.count() > 0 ? zelq::duration_text(c.audit_retention).c_str() : "(none: kept for good)");
	zelq_cli(fd, "Log file:                 %s\n", c.log_file.empty() ? "(none)" : c.log_file.c_str());
	zelq_cli(fd, "Control socket:           %s\n", c.control_socket.c_str());
	zelq_cli(fd, "HTTP listener:            %s\n", c.http_listen.empty() ? "(off)" : c.http_listen.c_str());
	zelq_cli(fd, "Debug level:              %d\n", ZELQ_OPTION_DEBUG());
	zelq_cli(fd, "Per-module debug levels:  %s\n", yes_no(ZELQ_OPTIONS() & ZELQ_OPT_DEBUG_MODULE));
	zelq_cli(fd, "Sensors start verbose:    %s\n", yes_no(ZELQ_OPTIONS() & ZELQ_OPT_VERBOSE_SENSORS));
	zelq_cli(fd, "Reference debugging:      %s\n", yes_no(c.refdebug));
	zelq_cli(fd, "Start if a sensor fails:  %s\n", yes_no(c.start_with_failed_sensors));
	return ZELQ_CLI_SUCCESS;
}

int handle_stop_now(int fd, int, const char *const *)
{
	// The answer goes out before the stop is requested, while the console is still being served.
	zelq_cli(fd, "Stopping zelq\n");
	zelq_log(ZELQ_LOG_NOTICE, ZELQ_HERE, "Stop requested from the console\n");
	g_context->request_stop();
	return ZELQ_CLI_SUCCESS;
}

// Stops the daemon only from its own terminal; on another console it prints a hint and leaves the
// daemon running.
int handle_quit(int fd, int, const char *const *)
{
	if (fd == g_context->local_console_fd) {
		zelq_log(ZELQ_LOG_NOTICE, ZELQ_HERE, "Quit on the daemon's terminal: stopping\n");
		g_context->request_stop();
		return ZELQ_CLI_SUCCESS;
	}
	zelq_cli(fd, "'quit' leaves a console; to stop the daemon use 'core stop now'\n");
	return ZELQ_CLI_SUCCESS;
}

// ---- the table ----

using RunFn = int (*)(int fd, int argc, const char *const *argv);

struct Command {
	const char *command;
	const char *usage;
	RunFn run;
};

// The position of a row ties it to its summary in kSummaries and its entry in g_entries, so a new
// command needs its summary at the same index.
const Command kCommands[] = {
	{"help", "Usage: help [COMMAND WORDS]\n       Lists the commands (those starting with the words given)\n", handle_help},
	{"module show", "Usage: module show\n       Lists the loaded modules\n", handle_module_show},
	{"sensor show", "Usage: sensor show\n       Lists the sensors with their state, heartbeat age, restarts and counters\n",
		handle_sensor_show},
	{"sensor verbose", "Usage: sensor verbose NAME on|off\n       Switches a sensor's line per datagram\n",
		handle_sensor_verbose},
	{"audit show", "Usage: audit show [N]\n       Shows the newest N audit entries (default 10, at most 1000)\n",
		handle_audit_show},
	{"core set debug", "Usage: core set debug LEVEL [MODULE]\n       Sets the debug level (0 to 10), of one module or source file when named\n",
		handle_set_debug},
	{"core set logs", "Usage: core set logs on|off\n       Sends log lines to this console (zelq -r)\n", handle_set_logs},
	{"core show settings", "Usage: core show settings\n       Shows the settings in effect\n", handle_show_settings},
	{"core stop now", "Usage: core stop now\n       Stops zelq: sensors, modules, then the audit store\n", handle_stop_now},
	{"quit", "Usage: quit\n       Leaves the console (on the daemon's own terminal: stops zelq)\n", handle_quit},
};

constexpr int kCommandCount = static_cast<int>(sizeof kCommands / sizeof kCommands[0]);

// Sized by the command table: one summary too many does not compile, while one too few leaves a
// null pointer, which help prints as an empty text.
const char *const kSummaries[kCommandCount] = {
	"List the commands",
	"Show the loaded modules",
	"Show the sensors",
	"Switch a sensor's verbose lines",
	"Show the newest audit entries",
	"Set a debug level",
	"Send log lines to this console",
	"Show the settings",
	"Stop zelq",
	"Leave the console",
};

int handle(zelq_cli_entry *entry, int phase, zelq_cli_args *args);

zelq_cli_entry g_entries[kCommandCount];

// Works by pointer distance, so the entry must be an element of g_entries: &g_entries[3] leads to
// kCommands[3], "sensor verbose".
const Command &command_of(const zelq_cli_entry *entry) { return kCommands[entry - g_entries]; }

int handle(zelq_cli_entry *entry, int phase, zelq_cli_args *args)
{
	const Command &command = command_of(entry);
	// This phase supplies the command words and usage text from the table. It needs no context and
	// so comes before that check.
	if (phase == ZELQ_CLI_INIT) {
		entry->command = command.command;
		entry->usage = command.usage;
		return ZELQ_CLI_SUCCESS;
	}
	if (!g_context)
		return ZELQ_CLI_FAILURE;
	if (phase == ZELQ_CLI_GENERATE) {
		// Among these commands, only this one offers completions for its arguments.
		if (command.run == handle_sensor_verbose)
			complete_sensor_verbose(args->fd, args->argc);
		return ZELQ_CLI_SUCCESS;
	}
	return command.run(args->fd, args->argc, args->argv);
}

// A copy, so the caller's context object need not outlive registration; whatever its pointers lead
// to still must.
CommandContext g_context_copy;

}  // namespace

int register_builtin_commands(const CommandContext &context)
{
	g_context_copy = context;
	// Set before the entries are registered, so a command that arrives at once already finds its
	// context.
	g_context = &g_context_copy;
	for (int i = 0; i < kCommandCount; ++i) {
		// Resets the entry, so that registering again after an unregistration does not carry over
		// old state.
		g_entries[i] = zelq_cli_entry{};
		g_entries[i].summary = kSummaries[i];
		g_entries[i].handler = handle;
	}
	if (__zelq_cli_register_multiple(g_entries, kCommandCount, nullptr) != 0) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Cannot register the built-in console commands\n");
		return -1;
	}
	return 0;
}

void unregister_builtin_commands()
{
	// The entries are withdrawn before the context is cleared, so a command is not looked up while
	// its context is already gone.
	zelq_cli_unregister_multiple(g_entries, kCommandCount);
	g_context = nullptr;
}

}  // namespace zelq::host
