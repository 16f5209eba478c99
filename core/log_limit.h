// How often one place in the code may write a log line: a token bucket per
// call site (file and line), in a fixed table, so a flood of bad input costs
// a few lines a second and a count instead of a line per datagram.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelq::internal {

struct LogAdmission {
	bool write = true;
	int level = 0;            // the highest level among the lines held back
	uint64_t held_back = 0;   // lines of this site not written since it last wrote
	bool over_bytes = false;  // some were held back for bytes, not only lines
	double held_for_s = 0;    // since the first of them
};

// Whether a line of `level` from (file, line) may be written now. When it
// may and earlier lines were held back, their count comes with it.
LogAdmission log_limit_admit(const char *file, int line, const char *func, int level);

// Bytes a second each site may write, as a bucket that holds as much.
inline constexpr double kLogBytesPerSecond = 64 * 1024;

// Charges the `bytes` of a line just written to its site's byte bucket,
// which may go below zero: the site then writes nothing until it refilled.
void log_limit_spend(const char *file, int line, const char *func, size_t bytes);

// A site with lines held back that may write again, for the report of a
// site that has gone quiet.
struct LogHeldBack {
	char file[64];
	char func[64];
	int line;
	LogAdmission admission;
};

// Up to `max` such reports, taken at most every 100 ms; 0 otherwise. The
// site at (file, line) is about to log and is not quiet: its count goes with
// its own next line, so no report takes the token that line needs.
size_t log_limit_take_quiet(LogHeldBack *out, size_t max, const char *file, int line);

// Lines per second and burst of each site; per_second 0 turns the limit off.
void log_limit_set(int per_second, int burst);

}  // namespace zelq::internal
