// The retention schedule; see audit_retention.h.
#include "audit_retention.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "audit_clock.h"
#include "internal.h"
#include "zelq/logger.h"
#include "zelq_common/duration.h"

namespace zelq::audit {

namespace {

// Deletes expired entries from an audit store in small steps on a background thread. start fills
// the members that the thread reads and launches run, which calls pass once per period; pass
// alternates between waiting for idle committers, one bounded removal and a rest. The thread's
// pauses all go through rest, so stop can wake it by setting stop_ under mutex_.
constexpr auto kPeriodMin = std::chrono::milliseconds(100);
constexpr auto kPeriodMax = std::chrono::seconds(10);

}  // namespace

// A retention of 30 s gives 3 s; one hour would give 6 minutes and is cut to 10 s; half a second
// would give 50 ms and is raised to 100 ms.
Retention::Clock::duration Retention::period_for(int64_t keep_us)
{
	const auto tenth = std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(keep_us / 10));
	return std::clamp<Clock::duration>(tenth, kPeriodMin, kPeriodMax);
}

bool Retention::start(std::shared_ptr<Backend> backend, Settings settings, std::string &error)
{
	// An earlier thread must be joined before its members are overwritten, and assigning to a
	// joinable std::thread would terminate the process.
	stop();
	if (!settings.now_us)
		settings.now_us = wall_clock_us;
	// With 0 rows per step, the "fewer than asked" test in pass could not become true, so a pass
	// would not end by itself.
	settings.step_rows = std::max<size_t>(settings.step_rows, 1);
	backend_ = std::move(backend);
	settings_ = std::move(settings);
	period_ = period_for(settings_.keep_us);
	describe_ = backend_->describe();
	failing_ = false;
	removed_ = 0;
	passes_ = 0;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		// An earlier stop left this true, which would end the new thread after its first pass.
		stop_ = false;
	}
	try {
		thread_ = std::thread([this] { run(); });
	} catch (const std::system_error &e) {
		error = std::string("cannot start the retention thread: ") + e.what();
		// No thread is joinable now, so a later stop returns early and would not release the
		// backend.
		backend_.reset();
		return false;
	}
	const auto keep = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::microseconds(settings_.keep_us));
	zelq_log(ZELQ_LOG_NOTICE, ZELQ_HERE, "Audit store %s: entries older than %s leave it, checked every %.1f s\n",
		describe_.c_str(), zelq::duration_text(keep).c_str(), std::chrono::duration<double>(period_).count());
	return true;
}

void Retention::stop()
{
	if (!thread_.joinable())
		return;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		stop_ = true;
		wake_.notify_all();
	}
	// The notify reaches only a resting thread; a step in progress has to be cut short here, or
	// the join waits for it.
	backend_->cancel_removal();
	thread_.join();
	backend_.reset();
}

bool Retention::rest(Clock::duration span)
{
	std::unique_lock<std::mutex> lock(mutex_);
	// The predicate is tested before sleeping, so a stop that came earlier counts even with a span
	// of zero.
	return !wake_.wait_for(lock, span, [this] { return stop_; });
}

void Retention::run()
{
	pthread_setname_np(pthread_self(), "zelq-retention");
	do {
		const auto begun = Clock::now();
		pass();
		passes_.fetch_add(1, std::memory_order_relaxed);
		// Counted from the pass's start: with a 10 s period, a 3 s pass rests 7 s and a 12 s pass
		// is followed by the next at once.
		const auto next = begun + period_;
		if (!rest(std::max<Clock::duration>(next - Clock::now(), Clock::duration::zero())))
			return;
	} while (true);
}

// Steps until none older than the cutoff of the pass's start is left; a
// step that removes fewer than it may says so. A long backlog is worked off
// in the committers' idle time rather than in one long hold on the store.
void Retention::pass()
{
	// Fixed for the whole pass, so entries that expire meanwhile wait for the next one.
	const int64_t cutoff = settings_.now_us() - settings_.keep_us;
	uint64_t removed = 0;
	while (wait_for_idle_committers()) {
		const auto begun = Clock::now();
		std::string error;
		const Backend::Removal step = backend_->remove_older_than(cutoff, settings_.step_rows, error);
		const auto took = Clock::now() - begun - std::chrono::duration_cast<Clock::duration>(step.waited);
		if (step.entries < 0) {
			note_failure(error);
			break;
		}
		note_success();
		removed += static_cast<uint64_t>(step.entries);
		removed_.fetch_add(static_cast<uint64_t>(step.entries), std::memory_order_relaxed);
		// With steps of 500, 1200 expired entries go as 500, 500 and 200, which ends the pass;
		// exactly 1000 take a third step that removes 0.
		if (static_cast<size_t>(step.entries) < settings_.step_rows)
			break;
		if (!rest(std::max<Clock::duration>(took / kRestDivisor, kRestMin)))
			break;
	}
	if (removed > 0 && zelq::internal::host_debug_enabled(__FILE__))
		zelq_log(ZELQ_LOG_DEBUG, ZELQ_HERE, "Audit store %s: %llu entries older than the retention removed\n",
			describe_.c_str(), static_cast<unsigned long long>(removed));
}

// Until the committers are idle, for at most kIdleWaitMax; false on a stop.
bool Retention::wait_for_idle_committers()
{
	const auto until = Clock::now() + kIdleWaitMax;
	while (settings_.committers_idle && !settings_.committers_idle() && Clock::now() < until)
		if (!rest(kIdlePoll))
			return false;
	// True also when the time ran out, so the step may begin beside busy committers.
	return true;
}

void Retention::note_failure(const std::string &error)
{
	if (failing_)
		return;
	failing_ = true;
	zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE,
		"Audit store %s: removing entries older than the retention failed: %s; trying again every %.1f s\n",
		describe_.c_str(), error.c_str(), std::chrono::duration<double>(period_).count());
}

void Retention::note_success()
{
	if (!failing_)
		return;
	failing_ = false;
	zelq_log(ZELQ_LOG_NOTICE, ZELQ_HERE, "Audit store %s: removing entries older than the retention works again\n",
		describe_.c_str());
}

}  // namespace zelq::audit
