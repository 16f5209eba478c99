// What the CoT sensor's source files share among themselves and no one
// else needs: the log helpers and the function names its lines carry.
#pragma once

#include <cstddef>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/time.h>

#include "cot_internal.h"
#include "zelq/logger.h"
#include "zelq/text.h"
#include "zelq_common/error_text.h"

namespace cot {

inline constexpr const char *kModuleName = "mod_sensor_cot";
// The module's one source file before it was split into cot_*.cpp: a debug
// level set for it (`core set debug 10 mod_sensor_cot.cpp`) still applies
// to every file of the module.
inline constexpr const char *kHistoricFile = "mod_sensor_cot.cpp";

// Functions named in log lines: the place a failure is reported from, as
// operators know it, rather than the helper that happened to find it.
inline constexpr const char *kFnInit = "cot_sensor_init";
inline constexpr const char *kFnListen = "cot_udp_listen";
inline constexpr const char *kFnStreamListen = "cot_tcp_listen";
inline constexpr const char *kFnLoop = "cot_sensor_loop";
inline constexpr const char *kFnEvent = "cot_create_event";
inline constexpr const char *kFnDestroy = "cot_sensor_destroy";
inline constexpr const char *kFnDestructor = "cot_track_destructor";
inline constexpr const char *kFnProbe = "cot_sensor_probe";
inline constexpr const char *kFnCli = "cli_cot_handle_probe";

using zelq::error_text;

// Whether each message is to be shown (`sensor verbose`), as set from any thread.
inline bool verbose_enabled(const cot_sensor *record)
{
	return __atomic_load_n(&record->verbose, __ATOMIC_RELAXED) != 0;
}

// The monotonic clock in milliseconds, at the kernel tick's resolution.
inline int64_t monotonic_ms()
{
	struct timespec ts {};
	clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline struct timeval now()
{
	struct timeval tv {};
	gettimeofday(&tv, nullptr);
	return tv;
}

// Whether the line of `limit` is to be said now (at most once a second):
// then `unsaid` is how often it was due since it was said last. When not,
// this time is counted for the next one.
inline bool line_due(cot_line_limit &limit, uint64_t &unsaid)
{
	const int64_t now_ms = monotonic_ms();
	if (limit.said_ms != 0 && now_ms - limit.said_ms < 1000) {
		++limit.unsaid;
		return false;
	}
	unsaid = limit.unsaid;
	limit.said_ms = now_ms;
	limit.unsaid = 0;
	return true;
}

// Bytes of a datagram a refusal line shows.
inline constexpr size_t kQuotedBytes = 256;

// A datagram as a refusal line quotes it: its first kQuotedBytes shown as
// `mode` shows them (ZELQ_ESCAPE_LOG cuts at a character), then
// "... (N bytes)" when it is longer, so junk costs the log little.
std::string quoted_datagram(const char *bytes, size_t length, zelq_escape_mode mode);

// Closes the record's socket, if it holds one.
void close_socket(cot_sensor *record);

}  // namespace cot

// Whether a debug line of the calling file is written: the host's rule for
// the module's name and the file, or a level set for the historic file name.
// Three relaxed loads when debugging is off. The logger keeps only the file's
// base name, so a level set for one source file works too.
#define COT_DEBUG_ENABLED() \
	(ZELQ_DEBUG_ENABLED_IN(cot::kModuleName, __FILE__) || \
	 ((ZELQ_OPTIONS() & ZELQ_OPT_DEBUG_MODULE) && zelq_debug_get_by_module(cot::kHistoricFile) > 7))

#define COT_DEBUG(func, ...) \
	do { \
		if (COT_DEBUG_ENABLED()) \
			zelq_log(ZELQ_LOG_DEBUG, __FILE__, __LINE__, (func), __VA_ARGS__); \
	} while (0)

#define COT_LOG(level, func, ...) zelq_log((level), __FILE__, __LINE__, (func), __VA_ARGS__)
