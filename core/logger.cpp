// Logger: one formatted line per call, handed to every sink that takes its
// level, all under one lock so lines from different threads never interleave.
// Each call site may write only so often (log_limit.h); what it could not
// write is counted and reported.
#include "zelq/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal.h"
#include "log_limit.h"
#include "zelq/text.h"
#include "zelq/writer.h"
#include "zelq_common/error_text.h"
#include "zelq_common/unique_fd.h"

ZELQ_API int option_debug = 0;
ZELQ_API unsigned int zelq_options = 0;

namespace {

int g_rate_limit = 10;

struct Sink {
	int id;
	zelq_log_sink_fn fn;
	void *arg;
	int min_level;
};

struct LoggerState {
	std::mutex mutex;
	std::vector<Sink> sinks;
	int next_id = 1;
	bool stderr_enabled = true;
	bool stderr_journal = false;  // priority prefixes, no timestamp
	// How each sink's descriptor is written, found when it is opened: the
	// journal takes standard error as a socket, a log file is a file.
	zelq_writer stderr_writer = zelq_writer_for(STDERR_FILENO);
	zelq::UniqueFd file;
	zelq_writer file_writer{-1, 0};
	std::string file_path;
	// The log file's health: a full disk stops it taking lines, which only
	// standard error and the sinks can then say.
	bool file_failing = false;
	bool file_mid_line = false;  // a failed write left part of a line in the file
	uint64_t lost_in_spell = 0;
	struct timespec failing_since{};
	std::atomic<uint64_t> lines_lost{0};
	std::atomic<uint64_t> failures{0};
	std::atomic<int> failing{0};
};

// True when JOURNAL_STREAM names the device and inode of standard error:
// the journal then takes the level from a prefix and stamps lines itself.
bool stderr_is_journal()
{
	// NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in zelq changes its environment.
	const char *stream = std::getenv("JOURNAL_STREAM");
	unsigned long long dev = 0, ino = 0;
	char rest = 0;
	if (!stream || std::sscanf(stream, "%llu:%llu%c", &dev, &ino, &rest) != 2)
		return false;
	struct stat st{};
	return ::fstat(STDERR_FILENO, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == dev &&
		static_cast<unsigned long long>(st.st_ino) == ino;
}

LoggerState &state()
{
	// Never destroyed: modules and threads may still log during exit.
	static auto *s = [] {
		auto *made = new LoggerState;
		made->stderr_journal = stderr_is_journal();
		return made;
	}();
	return *s;
}

// Per-module debug levels are read on every gated debug line while the
// per-module bit is set, and written only from the console: a shared lock.
struct DebugLevels {
	std::shared_mutex mutex;
	std::map<std::string, int, std::less<>> levels;
	std::atomic<size_t> count{0};  // lets the common "none set" case skip the lock
};

DebugLevels &debug_levels()
{
	static auto *d = new DebugLevels;
	return *d;
}

std::string_view base_name(const char *path)
{
	if (!path)
		return {};
	const char *slash = std::strrchr(path, '/');
	return slash ? std::string_view(slash + 1) : std::string_view(path);
}

const char *level_name(int level)
{
	switch (level) {
	case ZELQ_LOG_DEBUG: return "DEBUG";
	case ZELQ_LOG_VERBOSE: return "VERBOSE";
	case ZELQ_LOG_NOTICE: return "NOTICE";
	case ZELQ_LOG_WARNING: return "WARNING";
	case ZELQ_LOG_ERROR: return "ERROR";
	default: return level < 0 ? "VERBOSE" : "ERROR";
	}
}

long thread_id()
{
	static thread_local long tid = static_cast<long>(syscall(SYS_gettid));
	return tid;
}

// The syslog priority the journal reads from a line's "<N>" prefix.
char journal_priority(int level)
{
	switch (level) {
	case ZELQ_LOG_DEBUG: return '7';
	case ZELQ_LOG_NOTICE: return '5';
	case ZELQ_LOG_WARNING: return '4';
	case ZELQ_LOG_ERROR: return '3';
	default: return level < 0 || level == ZELQ_LOG_VERBOSE ? '6' : '3';
	}
}

// "YYYY-MM-DD HH:MM:SS.mmm "; its length.
size_t append_stamp(std::string &out)
{
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	struct tm tm;
	gmtime_r(&now.tv_sec, &tm);
	char stamp[64];
	int n = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03ld ", tm.tm_year + 1900,
		tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, now.tv_nsec / 1000000);
	size_t len = n > 0 ? std::min(static_cast<size_t>(n), sizeof stamp - 1) : 0;
	out.append(stamp, len);
	return len;
}

void append_position(std::string &out, int level, const char *file, int line, const char *func)
{
	out.append(level_name(level));
	out.push_back('[');
	out.append(std::to_string(thread_id()));
	out.append("] ");
	out.append(base_name(file ? file : "?"));
	out.push_back(':');
	out.append(std::to_string(line));
	out.push_back(' ');
	out.append(func ? func : "?");
	out.append(": ");
}

// No line is longer than this, newline included: a message that would make
// it longer is cut and says so.
constexpr size_t kMaxLineBytes = 4096;

// Escapes what could forge further lines or disguise the text (text_escape.cpp);
// one trailing newline is the line's own. The message is cut before an escape
// or a character that would take the line past kMaxLineBytes.
void append_escaped(std::string &out, const char *msg, size_t len)
{
	if (len > 0 && msg[len - 1] == '\n')
		--len;
	const size_t room = kMaxLineBytes - 1 - std::min(out.size(), kMaxLineBytes - 1);
	const size_t start = out.size();
	// Every byte shows as one character at least: a longer text is cut anyway.
	zelq::internal::append_escaped_text(out, msg, std::min(len, room + 1), ZELQ_ESCAPE_LOG);
	if (out.size() - start > room) {
		char mark[64];
		int n = std::snprintf(mark, sizeof mark, "... (line cut, %zu bytes)", len);
		const size_t mark_len = n > 0 ? std::min(static_cast<size_t>(n), sizeof mark - 1) : 0;
		const size_t keep = room > mark_len ? room - mark_len : 0;
		std::vector<char> cut(keep + 1);
		zelq_text_escape(msg, std::min(len, keep), ZELQ_ESCAPE_LOG, cut.data(), cut.size());
		out.resize(start);
		out.append(cut.data(), std::strlen(cut.data()));
		out.append(mark, mark_len);
	}
	out.push_back('\n');
}

// One finished line; `text` starts with a timestamp of `stamp_len` bytes,
// which the journal does without.
struct Line {
	std::string text;
	size_t stamp_len = 0;
};

Line format_line(int level, const char *file, int line, const char *func, const char *msg, size_t len)
{
	Line out;
	out.text.reserve(len + 128);
	out.stamp_len = append_stamp(out.text);
	append_position(out.text, level, file, line, func);
	append_escaped(out.text, msg, len);
	return out;
}

// To standard error and the sinks, not the log file. REQUIRES: s.mutex held.
void show(LoggerState &s, int level, bool verbose, const Line &line)
{
	if (s.stderr_enabled && s.stderr_journal) {
		std::string entry = {'<', journal_priority(level), '>'};
		entry.append(line.text, line.stamp_len, std::string::npos);
		zelq_writer_write_all(&s.stderr_writer, entry.data(), entry.size());
	} else if (s.stderr_enabled) {
		zelq_writer_write_all(&s.stderr_writer, line.text.data(), line.text.size());
	}
	for (const Sink &sink : s.sinks)
		if (verbose || level >= sink.min_level)
			sink.fn(sink.arg, level, line.text.data(), line.text.size());
}

double seconds_since(const struct timespec &from)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<double>(now.tv_sec - from.tv_sec) + static_cast<double>(now.tv_nsec - from.tv_nsec) / 1e9;
}

Line file_notice(int level, int at, const char *func, const char *fmt, ...) ZELQ_PRINTF(4, 5);
Line file_notice(int level, int at, const char *func, const char *fmt, ...)
{
	char msg[512];
	va_list ap;
	va_start(ap, fmt);
	const int n = std::vsnprintf(msg, sizeof msg, fmt, ap);
	va_end(ap);
	const size_t len = n > 0 ? std::min(static_cast<size_t>(n), sizeof msg - 1) : 0;
	return format_line(level, __FILE__, at, func, msg, len);
}

// Writes `bytes` to the log file; false with errno kept when it did not
// take them all. REQUIRES: s.mutex held.
bool file_takes(LoggerState &s, const std::string &bytes, int &err)
{
	size_t written = 0;
	if (zelq_writer_write_counted(&s.file_writer, bytes.data(), bytes.size(), &written) == 0) {
		s.file_mid_line = false;
		return true;
	}
	err = errno;
	if (written > 0)
		s.file_mid_line = bytes[written - 1] != '\n';
	return false;
}

// A change in whether the log file takes lines, to be shown beside the line
// that found it.
struct FileChange {
	std::optional<Line> resumed;  // shown before the line
	std::optional<Line> failing;  // shown after it
};

// Writes `line` to the log file. While it fails each line is counted lost;
// the first line it takes again is preceded by the notice of how many were
// (and a newline ending what a failed write left of a line). Notices come
// only with a change, and each change needs a line written and one lost,
// so they never outnumber the lines themselves. REQUIRES: s.mutex held.
FileChange write_to_file(LoggerState &s, const Line &line)
{
	FileChange change;
	int err = 0;
	if (s.file_failing) {
		Line back = file_notice(ZELQ_LOG_WARNING, __LINE__, __func__,
			"Log file '%s' takes lines again: %llu line%s lost in the last %.1f s", s.file_path.c_str(),
			static_cast<unsigned long long>(s.lost_in_spell), s.lost_in_spell == 1 ? " was" : "s were",
			seconds_since(s.failing_since));
		const std::string head = (s.file_mid_line ? "\n" : "") + back.text;
		if (!file_takes(s, head, err)) {
			++s.lost_in_spell;
			s.lines_lost.fetch_add(1, std::memory_order_relaxed);
			return change;
		}
		s.file_failing = false;
		s.failing.store(0, std::memory_order_relaxed);
		change.resumed = std::move(back);
	}
	if (file_takes(s, line.text, err))
		return change;
	s.lines_lost.fetch_add(1, std::memory_order_relaxed);
	s.lost_in_spell = 1;
	s.file_failing = true;
	clock_gettime(CLOCK_MONOTONIC, &s.failing_since);
	s.failures.fetch_add(1, std::memory_order_relaxed);
	s.failing.store(1, std::memory_order_relaxed);
	change.failing = file_notice(ZELQ_LOG_ERROR, __LINE__, __func__,
		"Log file '%s' takes no more lines (%s); the lines it loses are counted until it takes lines again",
		s.file_path.c_str(), zelq::error_text(err).c_str());
	return change;
}

void deliver(int level, bool verbose, const Line &line)
{
	LoggerState &s = state();
	std::lock_guard<std::mutex> lock(s.mutex);
	FileChange change = s.file.valid() ? write_to_file(s, line) : FileChange{};
	if (change.resumed)
		show(s, ZELQ_LOG_WARNING, false, *change.resumed);
	show(s, level, verbose, line);
	if (change.failing)
		show(s, ZELQ_LOG_ERROR, false, *change.failing);
}

void write_line(int level, bool verbose, const char *file, int line, const char *func, const char *msg, size_t len)
{
	const Line out = format_line(level, file, line, func, msg, len);
	deliver(level, verbose, out);
	zelq::internal::log_limit_spend(file, line, func, out.text.size());
}

void write_held_back(const zelq::internal::LogAdmission &a, const char *file, int line, const char *func)
{
	char msg[160];
	char over[48];
	if (a.over_bytes)
		std::snprintf(over, sizeof over, "%.0f KiB", zelq::internal::kLogBytesPerSecond / 1024);
	else
		std::snprintf(over, sizeof over, "%d", zelq_log_rate_limit());
	int n = std::snprintf(msg, sizeof msg, "Suppressed %llu line%s from here in the last %.1f s (more than %s a second)",
		static_cast<unsigned long long>(a.held_back), a.held_back == 1 ? "" : "s", a.held_for_s, over);
	if (n > 0)
		write_line(a.level, false, file, line, func, msg, std::min(static_cast<size_t>(n), sizeof msg - 1));
}

// Sites that went quiet while lines of theirs were held back get their count
// written on the next line of any other site.
void report_quiet_sites(const char *file, int line)
{
	zelq::internal::LogHeldBack reports[8];
	size_t n = zelq::internal::log_limit_take_quiet(reports, sizeof reports / sizeof reports[0], file, line);
	for (size_t i = 0; i < n; ++i)
		write_held_back(reports[i].admission, reports[i].file, reports[i].line, reports[i].func);
}

void log_va(int level, bool verbose, const char *file, int line, const char *func, const char *fmt,
	va_list ap)
{
	try {
		report_quiet_sites(file, line);
		zelq::internal::LogAdmission admission = zelq::internal::log_limit_admit(file, line, func, level);
		if (!admission.write)
			return;  // before formatting, so a flood costs little
		if (admission.held_back > 0)
			write_held_back(admission, file, line, func);
		// Most lines fit on the stack; long ones are formatted again on the heap.
		char small[1024];
		va_list copy;
		va_copy(copy, ap);
		int n = std::vsnprintf(small, sizeof small, fmt ? fmt : "", copy);
		va_end(copy);
		std::vector<char> big;
		const char *msg = small;
		size_t len = 0;
		if (n < 0) {
			msg = "(unformattable log message)";
			len = std::strlen(msg);
		} else if (static_cast<size_t>(n) < sizeof small) {
			len = static_cast<size_t>(n);
		} else {
			big.resize(static_cast<size_t>(n) + 1);
			std::vsnprintf(big.data(), big.size(), fmt, ap);
			msg = big.data();
			len = static_cast<size_t>(n);
		}
		write_line(level, verbose, file, line, func, msg, len);
	} catch (...) {
		// Out of memory while logging: nothing sensible is left to do.
	}
}

}  // namespace

namespace zelq::internal {

bool host_debug_enabled(const char *file) { return ZELQ_DEBUG_ENABLED_IN("zelq", file); }

}  // namespace zelq::internal

extern "C" {

ZELQ_API void zelq_log(int level, const char *file, int line, const char *func, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	log_va(level, false, file, line, func, fmt, ap);
	va_end(ap);
}

ZELQ_API void __zelq_verbose(const char *file, int line, const char *func, int level, const char *fmt, ...)
{
	(void)level;  // every verbose line is shown, whatever it asked for
	va_list ap;
	va_start(ap, fmt);
	log_va(ZELQ_LOG_VERBOSE, true, file, line, func, fmt, ap);
	va_end(ap);
}

ZELQ_API int zelq_debug_get_by_module(const char *name)
{
	if (!name)
		return 0;
	DebugLevels &d = debug_levels();
	if (d.count.load(std::memory_order_acquire) == 0)
		return 0;
	std::shared_lock<std::shared_mutex> lock(d.mutex);
	auto it = d.levels.find(base_name(name));
	return it == d.levels.end() ? 0 : it->second;
}

ZELQ_API void zelq_debug_set_by_module(const char *name, int level)
{
	if (!name || !*name)
		return;
	try {
		std::string key(base_name(name));
		DebugLevels &d = debug_levels();
		std::unique_lock<std::shared_mutex> lock(d.mutex);
		if (level < 0)
			d.levels.erase(key);
		else
			d.levels[key] = level;
		d.count.store(d.levels.size(), std::memory_order_release);
	} catch (...) {
		zelq_log(ZELQ_LOG_ERROR, __FILE__, __LINE__, __func__, "Out of memory setting debug level of '%s'\n", name);
	}
}

ZELQ_API void zelq_set_option_debug(int level) { __atomic_store_n(&option_debug, level, __ATOMIC_RELAXED); }

ZELQ_API void zelq_set_options(unsigned int options)
{
	__atomic_store_n(&zelq_options, options, __ATOMIC_RELAXED);
}

ZELQ_API int zelq_log_add_sink(zelq_log_sink_fn fn, void *arg, int min_level)
{
	if (!fn)
		return -1;
	try {
		LoggerState &s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		int id = s.next_id++;
		s.sinks.push_back(Sink{id, fn, arg, min_level});
		return id;
	} catch (...) {
		return -1;
	}
}

ZELQ_API void zelq_log_remove_sink(int sink_id)
{
	LoggerState &s = state();
	std::lock_guard<std::mutex> lock(s.mutex);
	for (auto it = s.sinks.begin(); it != s.sinks.end(); ++it) {
		if (it->id == sink_id) {
			s.sinks.erase(it);
			return;
		}
	}
}

ZELQ_API void zelq_log_stderr(int enabled)
{
	bool journal = enabled && stderr_is_journal();
	const zelq_writer writer = zelq_writer_for(STDERR_FILENO);
	LoggerState &s = state();
	std::lock_guard<std::mutex> lock(s.mutex);
	s.stderr_enabled = enabled != 0;
	s.stderr_journal = journal;
	s.stderr_writer = writer;
}

ZELQ_API void zelq_log_set_rate_limit(int lines_per_second, int burst)
{
	__atomic_store_n(&g_rate_limit, lines_per_second > 0 ? lines_per_second : 0, __ATOMIC_RELAXED);
	zelq::internal::log_limit_set(lines_per_second, burst);
}

ZELQ_API int zelq_log_rate_limit(void) { return __atomic_load_n(&g_rate_limit, __ATOMIC_RELAXED); }

ZELQ_API int zelq_log_open_file(const char *path)
{
	zelq::UniqueFd file;
	if (path) {
		file.reset(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
		if (!file.valid()) {
			int err = errno;
			zelq_log(ZELQ_LOG_ERROR, __FILE__, __LINE__, __func__, "Cannot open log file '%s': %s\n", path,
				zelq::error_text(err).c_str());
			return -1;
		}
	}
	const zelq_writer writer = zelq_writer_for(file.get());
	std::string name = path ? path : "";
	{
		LoggerState &s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		std::swap(file, s.file);
		std::swap(name, s.file_path);
		s.file_writer = writer;
		// A failing spell goes on into the next file, which says how many
		// lines were lost once it takes one; no file, no spell.
		s.file_mid_line = false;
		if (!path) {
			s.file_failing = false;
			s.failing.store(0, std::memory_order_relaxed);
		}
	}
	return 0;  // the file open before, if any, is closed here, outside the lock
}

ZELQ_API void zelq_log_file_stats(struct zelq_log_stats *stats)
{
	if (!stats)
		return;
	const LoggerState &s = state();
	stats->lines_lost = s.lines_lost.load(std::memory_order_relaxed);
	stats->failures = s.failures.load(std::memory_order_relaxed);
	stats->failing = s.failing.load(std::memory_order_relaxed);
}

}  // extern "C"
