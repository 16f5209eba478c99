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

// `line` starts with a timestamp of `stamp_len` bytes, which the journal
// does without.
void deliver(int level, bool verbose, const std::string &line, size_t stamp_len)
{
	LoggerState &s = state();
	std::lock_guard<std::mutex> lock(s.mutex);
	if (s.stderr_enabled && s.stderr_journal) {
		std::string entry = {'<', journal_priority(level), '>'};
		entry.append(line, stamp_len, std::string::npos);
		zelq_writer_write_all(&s.stderr_writer, entry.data(), entry.size());
	} else if (s.stderr_enabled) {
		zelq_writer_write_all(&s.stderr_writer, line.data(), line.size());
	}
	if (s.file.valid())
		zelq_writer_write_all(&s.file_writer, line.data(), line.size());
	for (const Sink &sink : s.sinks)
		if (verbose || level >= sink.min_level)
			sink.fn(sink.arg, level, line.data(), line.size());
}

void write_line(int level, bool verbose, const char *file, int line, const char *func, const char *msg, size_t len)
{
	std::string out;
	out.reserve(len + 128);
	size_t stamp_len = append_stamp(out);
	append_position(out, level, file, line, func);
	append_escaped(out, msg, len);
	deliver(level, verbose, out, stamp_len);
	zelq::internal::log_limit_spend(file, line, func, out.size());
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
	{
		LoggerState &s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		std::swap(file, s.file);
		s.file_writer = writer;
	}
	return 0;  // the file open before, if any, is closed here, outside the lock
}

}  // extern "C"
