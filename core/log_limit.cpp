// The per-site limit of log lines. Each site has its own small lock, so
// threads logging from different places never wait for each other here.
#include "log_limit.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>

namespace zelq::internal {
namespace {

// Keeps two token buckets per call site in a fixed table, one for lines and one for bytes, both
// refilled from elapsed time whenever a site is visited. An admit call finds and locks the slot,
// then either takes a line token and hands over the count of earlier refusals, or adds this line
// to that count. The bytes are charged by a second call once the line's size is known. A timed
// scan hands out the counts of other sites that may write again.
constexpr size_t kSites = 512;
constexpr size_t kProbes = 8;
constexpr int64_t kQuietScanNs = 100'000'000;

struct Site {
	std::mutex mutex;
	bool used = false;
	const char *file = nullptr;  // compared, never read: its module may be gone
	int line = 0;
	char file_name[64] = {};
	char func_name[64] = {};
	double tokens = 0;
	double byte_tokens = 0;
	int64_t refilled_ns = 0;
	// Moves from 0 and back to 0 are mirrored in sites_holding; the three fields below describe
	// the current run of refusals.
	uint64_t held_back = 0;
	bool held_over_bytes = false;
	int64_t held_since_ns = 0;
	int held_level = 0;
};

struct Limits {
	// The last slot takes every site that finds no room in the table.
	std::array<Site, kSites + 1> sites;
	std::atomic<int> per_second{10};
	std::atomic<int> burst{20};
	std::atomic<int> sites_holding{0};
	std::atomic<int64_t> next_scan_ns{0};
};

Limits &limits()
{
	// Never destroyed: threads may log during exit.
	static auto *l = new Limits;
	return *l;
}

// Monotonic, so setting the wall clock neither fills nor starves a bucket.
int64_t now_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void copy_name(char (&to)[64], const char *from)
{
	const char *slash = from ? std::strrchr(from, '/') : nullptr;
	const char *base = slash ? slash + 1 : (from ? from : "?");
	std::strncpy(to, base, sizeof to - 1);
	to[sizeof to - 1] = '\0';
}

// REQUIRES: the slot's lock. Buckets start full, so a new site may write its burst at once.
void claim(Site &s, const char *file, int line, const char *func, int64_t now, int burst)
{
	s.used = true;
	s.file = file;
	s.line = line;
	copy_name(s.file_name, file);
	copy_name(s.func_name, func);
	s.tokens = burst;
	s.byte_tokens = kLogBytesPerSecond;
	s.refilled_ns = now;
}

// The site's slot, locked by `lock`.
Site &site_for(const char *file, int line, const char *func, int64_t now, std::unique_lock<std::mutex> &lock)
{
	Limits &l = limits();
	// The file is hashed and compared by address, not text: one path at two addresses makes two
	// sites.
	uint64_t h = (reinterpret_cast<uintptr_t>(file) >> 3) * 0x9e3779b97f4a7c15u ^
		static_cast<uint64_t>(line) * 0xc2b2ae3d27d4eb4fu;
	// Slots are freed only all together by log_limit_set, so the first unused one proves the site
	// is not further along. Each lock is dropped before the next is taken.
	for (size_t probe = 0; probe < kProbes; ++probe) {
		Site &s = l.sites[(h + probe) % kSites];
		std::unique_lock<std::mutex> held(s.mutex);
		if (!s.used)
			claim(s, file, line, func, now, l.burst.load(std::memory_order_relaxed));
		if (s.file == file && s.line == line) {
			lock = std::move(held);
			return s;
		}
	}
	Site &shared = l.sites[kSites];
	std::unique_lock<std::mutex> held(shared.mutex);
	if (!shared.used)
		claim(shared, "(other places)", 0, "?", now, l.burst.load(std::memory_order_relaxed));
	lock = std::move(held);
	return shared;
}

// With 10 lines a second and a burst of 20, 0.5 tokens become 3 after 250 ms. A byte bucket at
// -32768 reaches 0 after half a second, which still refuses.
void refill(Site &s, int64_t now)
{
	Limits &l = limits();
	double rate = l.per_second.load(std::memory_order_relaxed);
	double cap = std::max(1, l.burst.load(std::memory_order_relaxed));
	const double elapsed_s = static_cast<double>(now - s.refilled_ns) / 1e9;
	s.tokens = std::min(cap, s.tokens + rate * elapsed_s);
	s.byte_tokens = std::min(kLogBytesPerSecond, s.byte_tokens + kLogBytesPerSecond * elapsed_s);
	s.refilled_ns = now;
}

// Whether the site may write a line now; takes its line token if so.
bool take_token(Site &s)
{
	// Any positive byte balance will do, since the line is not formatted yet and its size is
	// unknown.
	if (s.tokens < 1 || s.byte_tokens <= 0)
		return false;
	s.tokens -= 1;
	return true;
}

// REQUIRES: the site's lock; a token was just taken.
LogAdmission release_held_back(Site &s, int64_t now)
{
	LogAdmission a;
	if (s.held_back == 0)
		return a;
	a.level = s.held_level;
	a.held_back = s.held_back;
	a.over_bytes = s.held_over_bytes;
	a.held_for_s = static_cast<double>(now - s.held_since_ns) / 1e9;
	s.held_back = 0;
	s.held_over_bytes = false;
	limits().sites_holding.fetch_sub(1, std::memory_order_relaxed);
	return a;
}

}  // namespace

LogAdmission log_limit_admit(const char *file, int line, const char *func, int level)
{
	Limits &l = limits();
	if (l.per_second.load(std::memory_order_relaxed) <= 0)
		return LogAdmission{};
	const int64_t now = now_ns();
	std::unique_lock<std::mutex> lock;
	Site &s = site_for(file, line, func, now, lock);
	refill(s, now);
	if (take_token(s))
		return release_held_back(s, now);
	if (s.byte_tokens <= 0)
		s.held_over_bytes = true;
	// Only the first refusal of a run sets the time and level, so the maximum below never sees a
	// level from an earlier run.
	if (s.held_back++ == 0) {
		s.held_since_ns = now;
		s.held_level = level;
		l.sites_holding.fetch_add(1, std::memory_order_relaxed);
	}
	s.held_level = std::max(s.held_level, level);
	LogAdmission refused;
	refused.write = false;
	return refused;
}

void log_limit_spend(const char *file, int line, const char *func, size_t bytes)
{
	Limits &l = limits();
	if (l.per_second.load(std::memory_order_relaxed) <= 0)
		return;
	const int64_t now = now_ns();
	std::unique_lock<std::mutex> lock;
	Site &s = site_for(file, line, func, now, lock);
	refill(s, now);
	s.byte_tokens -= static_cast<double>(bytes);
}

size_t log_limit_take_quiet(LogHeldBack *out, size_t max, const char *file, int line)
{
	Limits &l = limits();
	if (l.sites_holding.load(std::memory_order_relaxed) == 0)
		return 0;
	const int64_t now = now_ns();
	int64_t due = l.next_scan_ns.load(std::memory_order_relaxed);
	// Of several threads that find the scan due, the exchange lets one through; the others return
	// 0.
	if (now < due || !l.next_scan_ns.compare_exchange_strong(due, now + kQuietScanNs))
		return 0;
	size_t taken = 0;
	for (Site &s : l.sites) {
		if (taken == max)
			break;
		std::lock_guard<std::mutex> lock(s.mutex);
		if (s.held_back == 0 || (s.file == file && s.line == line))
			continue;
		refill(s, now);
		// A report is itself a line, so it costs the quiet site a token; without one the count
		// stays for a later scan.
		if (!take_token(s))
			continue;
		LogHeldBack &report = out[taken++];
		std::memcpy(report.file, s.file_name, sizeof report.file);
		std::memcpy(report.func, s.func_name, sizeof report.func);
		report.line = s.line;
		report.admission = release_held_back(s, now);
	}
	return taken;
}

void log_limit_set(int per_second, int burst)
{
	Limits &l = limits();
	// Negative rates become 0, which turns the limit off.
	l.per_second.store(std::max(0, per_second), std::memory_order_relaxed);
	l.burst.store(std::max(1, burst), std::memory_order_relaxed);
	// Every site starts afresh under the new limit: tokens and counts kept
	// from the old one would be judged by rules that no longer hold.
	for (Site &s : l.sites) {
		std::lock_guard<std::mutex> lock(s.mutex);
		// Must come before held_back is cleared, or sites_holding would stay too high.
		if (s.held_back > 0)
			l.sites_holding.fetch_sub(1, std::memory_order_relaxed);
		s.used = false;
		s.held_back = 0;
		s.held_over_bytes = false;
	}
	l.next_scan_ns.store(0, std::memory_order_relaxed);
}

}  // namespace zelq::internal
