// Retention: the schedule by which entries older than the retention leave
// the store, the same for every store. A thread of its own runs a pass at
// the start and then every tenth of the retention (at most every 10 s, at
// least every 100 ms); a pass asks the backend for steps of kStepRows
// entries (Backend::remove_older_than) until none older are left. A step
// begins when the committers are idle (no batch handed over or being
// committed), so it fills the time they leave; while they have no such
// time, it begins after kIdleWaitMax all the same, so removing then takes
// a small share of the store's time and still goes on. After each step it
// rests for a kRestDivisor-th of the step's own time (its wait for the
// committers left out). A stop ends the pass within one step, which the
// backend is asked to cut short.
//
// The count of removed entries is the log's statistics' `removed`; they are
// never written off, and never counted as committed either.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audit_backend.h"

namespace zelq::audit {

class Retention {
public:
	using Clock = std::chrono::steady_clock;

	static constexpr size_t kStepRows = 500;
	static constexpr auto kIdleWaitMax = std::chrono::milliseconds(100);
	static constexpr auto kIdlePoll = std::chrono::milliseconds(1);
	static constexpr int kRestDivisor = 2;
	static constexpr auto kRestMin = std::chrono::milliseconds(1);

	struct Settings {
		int64_t keep_us = 0;  // entries with time_us below now - keep_us leave
		size_t step_rows = kStepRows;
		std::function<int64_t()> now_us;  // the wall clock in µs; empty: the system's
		// Whether the committers are idle just now (any thread); empty:
		// they always are.
		std::function<bool()> committers_idle;
	};

	// How long a pass waits for the next: a tenth of the retention, within
	// 100 ms and 10 s.
	static Clock::duration period_for(int64_t keep_us);

	Retention() = default;
	Retention(const Retention &) = delete;
	Retention &operator=(const Retention &) = delete;
	~Retention() { stop(); }

	// Starts the thread on an opened backend that supports retention.
	// False (with the reason) when the thread cannot start.
	bool start(std::shared_ptr<Backend> backend, Settings settings, std::string &error);
	// Ends the thread within one step; the backend stays open. Any thread
	// but the retention's own; a second stop does nothing.
	void stop();

	uint64_t removed() const { return removed_.load(std::memory_order_relaxed); }
	uint64_t passes() const { return passes_.load(std::memory_order_relaxed); }

private:
	void run();
	void pass();
	// Waits `span` or until a stop; false on a stop.
	bool rest(Clock::duration span);
	void note_failure(const std::string &error);
	void note_success();
	bool wait_for_idle_committers();

	// The thread reads backend_, settings_, period_ and describe_ without a
	// lock: start sets them before the thread starts, and they change only
	// after stop has joined it.
	std::shared_ptr<Backend> backend_;
	Settings settings_;
	Clock::duration period_{};
	std::string describe_;
	bool failing_ = false;  // the thread's: the last step failed (said once)

	std::mutex mutex_;  // stop_ alone; taken alone, never while the store is called
	std::condition_variable wake_;
	bool stop_ = false;
	std::thread thread_;

	std::atomic<uint64_t> removed_{0};
	std::atomic<uint64_t> passes_{0};
};

}  // namespace zelq::audit
