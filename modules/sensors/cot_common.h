// What the CoT sensor's source files share among themselves and no one
// else needs: the log helpers and the function names its lines carry.
#pragma once

#include <cstddef>
#include <cstring>
#include <sys/time.h>

#include "cot_internal.h"
#include "zelq/logger.h"

namespace cot {

inline constexpr const char *kModuleName = "mod_sensor_cot";

// Functions named in log lines: the place a failure is reported from, as
// operators know it, rather than the helper that happened to find it.
inline constexpr const char *kFnInit = "cot_sensor_init";
inline constexpr const char *kFnListen = "cot_udp_listen";
inline constexpr const char *kFnLoop = "cot_sensor_loop";
inline constexpr const char *kFnEvent = "cot_create_event";
inline constexpr const char *kFnDestroy = "cot_sensor_destroy";
inline constexpr const char *kFnDestructor = "cot_track_destructor";
inline constexpr const char *kFnProbe = "cot_sensor_probe";
inline constexpr const char *kFnCli = "cli_cot_handle_probe";

// The system's text for `error`, in `buffer` when it is not a static text.
inline const char *error_text(int error, char *buffer, size_t size)
{
	// GNU strerror_r: returns a static text or one written into buffer.
	return strerror_r(error, buffer, size);
}

inline struct timeval now()
{
	struct timeval tv {};
	gettimeofday(&tv, nullptr);
	return tv;
}

// Closes the record's socket, if it holds one.
void close_socket(cot_sensor *record);

// The line of a sensor key whose value cannot be taken: key, value and what
// the key expects.
void refuse_setting(const char *key, const char *value, const char *expected);

}  // namespace cot

// Debug lines cost one relaxed load when debugging is off. The logger keeps
// only the file's base name, so a level set for one source file works too.
#define COT_DEBUG(func, ...) \
	do { \
		if (ZELQ_DEBUG_ENABLED_IN(cot::kModuleName, __FILE__)) \
			zelq_log(ZELQ_LOG_DEBUG, __FILE__, __LINE__, (func), __VA_ARGS__); \
	} while (0)

#define COT_LOG(level, func, ...) zelq_log((level), __FILE__, __LINE__, (func), __VA_ARGS__)
