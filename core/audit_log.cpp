// The audit log's lifecycle and its queue: start, push, flush, stop and the
// statistics, and the zelq_auditlog_* calls. The writer and the committers
// are in audit_batches.cpp.
#include "audit_log.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <system_error>
#include <utility>

#include "internal.h"
#include "zelq/logger.h"
#include "zelq/rco.h"
#include "zelq/store_target.h"
#include "zelq_common/duration.h"

namespace zelq::audit {

namespace {

// Used when the options leave queue_capacity at 0.
constexpr size_t kDefaultQueueCapacity = 65536;
constexpr auto kStopGrace = std::chrono::seconds(10);
constexpr auto kRefusalRelog = std::chrono::seconds(60);
constexpr auto kPressureRelog = std::chrono::seconds(10);
constexpr unsigned kMaxCommitters = 16;

std::string system_host_name()
{
	// One byte less than the buffer is offered, and the buffer starts zeroed, so a name cut to fit
	// still ends in a null byte; POSIX does not promise one after truncation.
	char name[256] = {};
	if (gethostname(name, sizeof(name) - 1) != 0 || !name[0])
		return "localhost";
	return name;
}

}  // namespace

// ---- Commit rate ----

void CommitRate::restart(Clock::time_point now)
{
	// Fresh slots carry second -1, which per_second skips, so nothing from the previous run counts
	// towards the new rate.
	slots_ = {};
	since_ = now;
}

int64_t CommitRate::second_of(Clock::time_point now) const
{
	return std::chrono::duration_cast<std::chrono::seconds>(now - since_).count();
}

// Each second since the restart owns the slot at its number modulo kSeconds. Second 7 lands in
// slot 2 and replaces what second 2 left there, so old counts go away without a timer.
void CommitRate::add(Clock::time_point now, uint64_t entries)
{
	const int64_t second = second_of(now);
	Slot &slot = slots_[static_cast<size_t>(second % kSeconds)];
	if (slot.second != second)
		slot = {second, 0};
	slot.entries += entries;
}

// Sums the slots of the last five seconds: at second 7 those of seconds 3 to 7. Slots not
// overwritten since are left out by their number, so the rate of an idle log falls to 0. The
// divisor is the time since the restart, held between 1 and 5 seconds: 600 entries after 0.2 s
// read as 600 per second, not 3000.
double CommitRate::per_second(Clock::time_point now) const
{
	const int64_t second = second_of(now);
	uint64_t entries = 0;
	for (const Slot &slot : slots_)
		if (slot.second >= 0 && slot.second > second - kSeconds)
			entries += slot.entries;
	const double span = std::chrono::duration<double>(now - since_).count();
	return static_cast<double>(entries) / std::clamp(span, 1.0, static_cast<double>(kSeconds));
}

// ---- Start and stop ----

int AuditLog::start(const char *target, const zelq_audit_options *options)
{
	if (!target || !*target) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Audit log: no store given\n");
		return -1;
	}
	// Held from the running() check to the end of the start, so two starts at once cannot both
	// find the log stopped.
	std::lock_guard<std::mutex> lifecycle(lifecycle_);
	if (running())
		return -1;
	const zelq_audit_options opts = options ? *options : zelq_audit_options{};
	std::string error;
	std::shared_ptr<Backend> backend;
	char why[512];
	switch (zelq_store_target_kind(target, why, sizeof why)) {
	case ZELQ_STORE_TARGET_FILE:
		backend = make_sqlite_backend(target, opts, error);
		break;
	case ZELQ_STORE_TARGET_POSTGRES:
		backend = make_postgres_backend(target, opts, error);
		break;
	default:
		error = std::string("it is neither a file path nor a PostgreSQL target zelq can read: ") + why;
		break;
	}
	if (!backend) {
		// The first call, with no buffer, only asks for the length and the second fills the
		// string. The size passed is one more than size() because the terminator goes where the
		// string keeps its own. The log line shows this form, not the target as given.
		std::string shown(zelq_store_target_redact(target, nullptr, 0), '\0');
		zelq_store_target_redact(target, shown.data(), shown.size() + 1);
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Audit store %s cannot be opened: %s\n", shown.c_str(), error.c_str());
		return -1;
	}
	return start_locked(backend, opts);
}

int AuditLog::start(const std::shared_ptr<Backend> &backend, const zelq_audit_options *options)
{
	if (!backend) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Audit log: no store given\n");
		return -1;
	}
	std::lock_guard<std::mutex> lifecycle(lifecycle_);
	if (running())
		return -1;
	return start_locked(backend, options ? *options : zelq_audit_options{});
}

// Whether the log runs already (logged).
// REQUIRES: lifecycle_.
bool AuditLog::running() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	if (running_)
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Audit log already runs with store %s\n", describe_.c_str());
	return running_;
}

// No batch is handed over or being committed: a retention step begun now
// holds up no commit, unless a batch comes during it.
bool AuditLog::committers_idle() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return busy_ == 0;
}

// REQUIRES: lifecycle_; the backend open.
bool AuditLog::start_retention(const std::shared_ptr<Backend> &backend, const zelq_audit_options &opts)
{
	// A retention of 0 keeps every entry: no retention thread is started, and that counts as
	// success.
	if (opts.retention_s == 0)
		return true;
	Retention::Settings settings;
	// The cap has to come before the cast and the multiplication, which work in signed 64 bits. A
	// day, 86400 s, becomes 86400000000 microseconds.
	const uint64_t seconds = std::min(opts.retention_s, static_cast<uint64_t>(zelq::kDurationMax.count()));
	settings.keep_us = static_cast<int64_t>(seconds) * 1000000;
	// Only a backend whose removals hold up commits gets the idle check. The callback takes
	// mutex_, so retention must not call it while holding a lock that is ever taken under mutex_.
	if (backend->removal_holds_commits())
		settings.committers_idle = [this] { return committers_idle(); };
	std::string error;
	if (retention_.start(backend, std::move(settings), error))
		return true;
	zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Audit store %s: %s\n", backend->describe().c_str(), error.c_str());
	return false;
}

// REQUIRES: lifecycle_.
int AuditLog::start_locked(const std::shared_ptr<Backend> &backend, const zelq_audit_options &opts)
{
	std::string error;
	// Checked before the store is opened, so this refusal has nothing to close.
	if (opts.retention_s > 0 && !backend->supports_retention()) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE,
			"Audit store %s cannot remove old entries: audit_retention works with SQLite and PostgreSQL stores only\n",
			backend->describe().c_str());
		return -1;
	}
	if (!backend->open(error)) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Audit store %s cannot be opened: %s\n", backend->describe().c_str(),
			error.c_str());
		return -1;
	}
	const std::string host = opts.host_name && *opts.host_name ? opts.host_name : system_host_name();
	// The number returned is not tested for failure; text in `error` is the only sign of it. A
	// backend that leaves text there on success would have its start refused.
	const int64_t last_seq = backend->last_seq(host, error);
	if (!error.empty()) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Audit store %s: cannot read the last sequence of host '%s': %s\n",
			backend->describe().c_str(), host.c_str(), error.c_str());
		backend->close();
		return -1;
	}
	// From here on the store is open, so each failing path has to close it before returning.
	if (!start_retention(backend, opts)) {
		backend->close();
		return -1;
	}

	const size_t capacity = opts.queue_capacity ? opts.queue_capacity : kDefaultQueueCapacity;
	// A backend that reports 0 still gets one committer, and one that reports 40 gets 16.
	const unsigned committers = std::clamp(backend->concurrent_batches(), 1u, kMaxCommitters);
	describe_ = backend->describe();  // before pushes may read it
	host_ = host;
	rows_.clear();
	for (unsigned i = 0; i <= committers; ++i)
		rows_.push_back(std::make_unique<Rows>());
	{
		std::lock_guard<std::mutex> lock(mutex_);
		// The ring has its full size from the start and does not grow: ring_.size() is the
		// capacity that push, the waits and the index arithmetic use. All the state below is set
		// again because the same object can be started after a stop.
		ring_.assign(capacity, nullptr);
		head_ = count_ = 0;
		stopping_ = false;
		phase_ = Phase::kCollecting;
		stop_grace_ = opts.stop_grace_ms ? Clock::duration(std::chrono::milliseconds(opts.stop_grace_ms))
						 : Clock::duration(kStopGrace);
		pushed_total_ = committed_total_ = committed_through_ = 0;
		committed_ahead_.clear();
		handed_.clear();
		free_rows_.clear();
		for (auto &rows : rows_)
			free_rows_.push_back(rows.get());
		busy_ = in_batches_ = committers_written_off_ = 0;
		failed_for_good_ = false;
		pressure_warned_ = false;
		commit_rate_.restart(Clock::now());
		running_ = true;
	}
	{
		std::lock_guard<std::mutex> lock(backend_mutex_);
		backend_ = backend;
	}
	// Numbering goes on from what the store holds for this host: after a last sequence of 41 the
	// first new entry gets 42. This needs no lock, as the writer thread does not exist yet.
	next_seq_ = last_seq + 1;
	taken_total_ = 0;
	stat_pushed_ = stat_committed_ = stat_batches_ = 0;
	stat_written_off_ = stat_push_waits_ = stat_push_wait_us_ = 0;
	stat_last_commit_us_ = 0;
	stat_connected_ = true;
	{
		std::lock_guard<std::mutex> lock(refusal_mutex_);
		refusal_logged_ = false;
		refused_since_log_ = 0;
	}
	// The writer is created last, so if any thread fails to start there is no writer to join, only
	// committers to end.
	try {
		for (unsigned i = 0; i < committers; ++i)
			committers_.emplace_back([this] { run_committer(); });
		writer_ = std::thread([this] { run_writer(); });
	} catch (const std::system_error &e) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Audit log: cannot start its threads: %s\n", e.what());
		// Committers that did start read backend_ without a lock, so they have to be finished
		// before it is reset below.
		finish_commits();
		{
			std::lock_guard<std::mutex> lock(mutex_);
			running_ = false;
			phase_ = Phase::kGone;
		}
		{
			std::lock_guard<std::mutex> lock(backend_mutex_);
			backend_.reset();
		}
		retention_.stop();
		backend->close();
		return -1;
	}
	zelq_log(ZELQ_LOG_NOTICE, ZELQ_HERE, "Audit log started: store %s, host '%s', queue of %zu entries\n",
		describe_.c_str(), host_.c_str(), capacity);
	return 0;
}

// Refuses new pushes, lets the threads drain the queue, then closes the store. A log that is not
// running gives 0, so a second stop does no harm. Holding lifecycle_ throughout makes a concurrent
// start or stop wait until this one is over.
int AuditLog::stop()
{
	std::lock_guard<std::mutex> lifecycle(lifecycle_);
	{
		std::lock_guard<std::mutex> lock(mutex_);
		if (!running_)
			return 0;
		// running_ stays true during the drain while stopping_ already turns new pushes away. The
		// deadline is set under the same lock before anyone is woken, so a thread that sees
		// stopping_ also sees the deadline. Both conditions are notified, as the writer may be
		// waiting for entries and a committer may be sitting out a retry delay.
		stopping_ = true;
		stop_deadline_ = Clock::now() + stop_grace_;
		wake_writer_.notify_all();
		wake_retry_.notify_all();
	}
	// First, so that the drain has the store to itself.
	retention_.stop();
	// The join must come before backend_ is moved away, because the log's threads read that
	// pointer without a lock.
	if (writer_.joinable())
		writer_.join();
	std::shared_ptr<Backend> backend;
	{
		std::lock_guard<std::mutex> lock(backend_mutex_);
		// Readers that ask from now on get a null pointer and are told that the log is not
		// running. One that copied the pointer earlier keeps the object alive, so a backend can
		// meet a read during or after close().
		backend = std::move(backend_);
	}
	// Damage a check or a reader found while no batch came is said here:
	// what the file was given may not all be in it.
	const bool failed_for_good = backend->failed_for_good();
	if (failed_for_good)
		fail_for_good("the file is damaged");
	backend->close();
	uint64_t pushed, stored;
	{
		// Both totals are copied under the lock for the log line and the result. With running_
		// false, push returns before its index arithmetic, which would otherwise divide by the
		// size of the emptied ring.
		std::lock_guard<std::mutex> lock(mutex_);
		running_ = false;
		stopping_ = false;
		pushed = pushed_total_;
		stored = committed_total_;
		ring_.clear();
		ring_.shrink_to_fit();
	}
	stat_connected_ = false;
	zelq_log(ZELQ_LOG_NOTICE, ZELQ_HERE, "Audit log stopped: %llu entries pushed, %llu stored\n",
		static_cast<unsigned long long>(pushed), static_cast<unsigned long long>(stored));
	// Success means that nothing was written off, that as many entries were stored as pushed, and
	// that the store did not fail for good. The last is tested by itself because entries counted
	// as stored may still be lost in a damaged file.
	return stat_written_off_.load(std::memory_order_relaxed) == 0 && stored == pushed && !failed_for_good ? 0 : -1;
}

// ---- The queue ----

void AuditLog::log_refusal(const zelq_auditentry *entry)
{
	std::lock_guard<std::mutex> lock(refusal_mutex_);
	++refused_since_log_;
	const auto now = Clock::now();
	if (refusal_logged_ && now - last_refusal_log_ < kRefusalRelog)
		return;
	// The source stands at the start of the body's texts and is printed by its length, since other
	// texts may follow it directly.
	zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE,
		"Audit log is not running: %llu entr%s not stored (the latest from '%.*s')\n",
		static_cast<unsigned long long>(refused_since_log_), refused_since_log_ == 1 ? "y" : "ies",
		static_cast<int>(entry->body->source_length), entry->body->texts.data());
	refusal_logged_ = true;
	last_refusal_log_ = now;
	refused_since_log_ = 0;
}

// Waits for room in the full queue, counted, and says now and then that the
// store is what holds the pushers up.
// REQUIRES: mutex_, held by `lock`.
void AuditLog::wait_for_room(std::unique_lock<std::mutex> &lock)
{
	const auto from = Clock::now();
	// The time of the warning is noted before the lock is released, so other pushers that find the
	// queue full do not write the same line.
	if (!pressure_warned_ || from - last_pressure_warning_ >= kPressureRelog) {
		pressure_warned_ = true;
		last_pressure_warning_ = from;
		const double rate = commit_rate_.per_second(from);
		const size_t capacity = ring_.size();
		// The lock is dropped while logging so that the writer and other pushers can go on. The
		// queue may have changed by the time it is taken again; the predicate of the wait below
		// looks afresh, and the values logged were copied beforehand.
		lock.unlock();
		zelq_log(ZELQ_LOG_WARNING, ZELQ_HERE,
			"Audit store %s is the limit: the queue of %zu entries is full and sensors wait; "
			"it commits %.0f entries/s\n",
			describe_.c_str(), capacity, rate);
		lock.lock();
	}
	stat_push_waits_.fetch_add(1, std::memory_order_relaxed);
	room_.wait(lock, [this] { return count_ < ring_.size() || phase_ == Phase::kGone; });
	// Measured from the entry to this function, so the time spent writing the warning counts as
	// waiting too.
	const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - from);
	stat_push_wait_us_.fetch_add(static_cast<uint64_t>(waited.count()), std::memory_order_relaxed);
}

// Returns 0 once the entry is queued, not once it is stored; flush is what waits for the store. On
// a refusal no reference is taken, so the caller's own is untouched in either case.
int AuditLog::push(zelq_auditentry *entry)
{
	std::unique_lock<std::mutex> lock(mutex_);
	if (!running_ || stopping_) {
		lock.unlock();
		log_refusal(entry);
		return -1;
	}
	if (count_ == ring_.size() && phase_ != Phase::kGone)
		wait_for_room(lock);
	// Everything is checked again, as the lock was released during the wait. stopping_ is not part
	// of this check: a push that was already waiting when a stop began is still queued if the
	// drain makes room, and is refused once the phase is kGone.
	if (phase_ == Phase::kGone || count_ == ring_.size()) {
		lock.unlock();
		log_refusal(entry);
		return -1;
	}
	// The queue's own reference is taken before the entry becomes visible to the writer, which
	// cannot take it off the ring until the lock is released.
	__rco_ref(entry, 1, "", ZELQ_HERE);
	// The free place lies count_ steps after the head, wrapping round: with 8 places, head 6 and 3
	// entries queued, it is (6 + 3) % 8 = 1.
	ring_[(head_ + count_) % ring_.size()] = entry;
	++count_;
	++pushed_total_;
	// A push wakes the writer only for a full batch (or queue), or when it
	// went to sleep after a long idle spell; otherwise the writer's own
	// timer collects the entry within its batch wait. Waking it for every
	// entry would cost each push a futex call and the writer a switch.
	const bool asleep = phase_ == Phase::kWriterAsleep;
	// The test is for equality, so the push that brings the queue to 256 notifies and the 257th
	// does not.
	if (count_ == kBatchCloseAt || count_ == ring_.size() || asleep) {
		// Reset by the pusher itself, under the lock, so that pushes arriving before the writer
		// gets to run do not each notify it again.
		if (asleep)
			phase_ = Phase::kCollecting;
		wake_writer_.notify_one();
	}
	lock.unlock();
	stat_pushed_.fetch_add(1, std::memory_order_relaxed);
	zelq::internal::count_host(zelq::internal::HostCount::audit_pushed);
	return 0;
}

// Waits for the entries pushed before the call; later pushes do not prolong it. committed_through_
// counts without gaps: if entries 257 to 500 are committed before 1 to 256, a flush of 500 goes on
// waiting for the first batch. With nothing pushed it returns 0 at once.
int AuditLog::flush()
{
	std::unique_lock<std::mutex> lock(mutex_);
	if (!running_)
		return -1;
	const uint64_t target = pushed_total_;
	++flush_waiters_;
	wake_writer_.notify_one();
	committed_.wait(lock, [&] { return committed_through_ >= target || phase_ == Phase::kGone || failed_for_good_; });
	--flush_waiters_;
	// The count decides, not the reason for waking: a store that failed after reaching the target
	// still gives 0.
	return committed_through_ >= target ? 0 : -1;
}

// The values are read one after another and are no snapshot of one moment. push raises its counter
// after releasing the queue, so `committed` can briefly be ahead of `pushed`. The counters outlast
// a stop and are zeroed by the next start.
void AuditLog::stats(zelq_audit_stats *out) const
{
	out->pushed = stat_pushed_.load(std::memory_order_relaxed);
	out->committed = stat_committed_.load(std::memory_order_relaxed);
	out->batches = stat_batches_.load(std::memory_order_relaxed);
	{
		std::lock_guard<std::mutex> lock(mutex_);
		out->queue_depth = count_;
		out->commit_rate = running_ ? commit_rate_.per_second(Clock::now()) : 0;
	}
	out->last_commit_us = stat_last_commit_us_.load(std::memory_order_relaxed);
	out->connected = stat_connected_.load(std::memory_order_relaxed) ? 1 : 0;
	out->written_off = stat_written_off_.load(std::memory_order_relaxed);
	out->push_waits = stat_push_waits_.load(std::memory_order_relaxed);
	out->push_wait_us = stat_push_wait_us_.load(std::memory_order_relaxed);
	out->removed = retention_.removed();
}

}  // namespace zelq::audit

// ---- The calls ----

namespace {

using zelq::audit::AuditLog;
using zelq::audit::Backend;
using zelq::audit::TrackWalk;

AuditLog &audit_log()
{
	// Never destroyed: a writer may still run while the process exits.
	static AuditLog *log = new AuditLog;
	return *log;
}

// Runs `read` on the running store's backend, with the readers' errors.
template <typename Read>
int read_store(Read read)
{
	// The local copy keeps the backend alive for the whole read, even if a stop drops the log's
	// own pointer meanwhile.
	std::shared_ptr<Backend> backend = audit_log().backend();
	if (!backend) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Audit log is not running: nothing to read\n");
		return -1;
	}
	// The callers are C functions, so an exception from the backend has to end here.
	try {
		return read(*backend);
	} catch (const std::exception &e) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Reading the audit store failed: %s\n", e.what());
		return -1;
	}
}

}  // namespace

extern "C" {

ZELQ_API int zelq_auditlog_push(struct zelq_auditentry *entry)
{
	if (!entry)
		return -1;
	return audit_log().push(entry);
}

// Exceptions, such as a failed allocation of the queue, are turned into a log line and -1, since a
// C caller cannot handle them.
ZELQ_API int zelq_auditlog_start(const char *target, const struct zelq_audit_options *options)
{
	try {
		return audit_log().start(target, options);
	} catch (const std::exception &e) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Audit log cannot start: %s\n", e.what());
		return -1;
	}
}

ZELQ_API int zelq_auditlog_flush(void) { return audit_log().flush(); }

ZELQ_API int zelq_auditlog_stop(void)
{
	try {
		return audit_log().stop();
	} catch (const std::exception &e) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Audit log stop failed: %s\n", e.what());
		return -1;
	}
}

ZELQ_API void zelq_auditlog_stats(struct zelq_audit_stats *stats)
{
	if (stats)
		audit_log().stats(stats);
}

// A null callback is refused before the store is looked up, here and in the other read calls, so
// that error is not logged.
ZELQ_API int zelq_auditlog_read_newest(size_t count, zelq_audit_row_fn fn, void *arg)
{
	if (!fn)
		return -1;
	return read_store([&](Backend &backend) { return backend.read_newest(count, fn, arg); });
}

ZELQ_API int zelq_auditlog_read_since(int64_t since_id, size_t limit, zelq_audit_row_fn fn, void *arg)
{
	if (!fn)
		return -1;
	return read_store([&](Backend &backend) { return backend.read_since(since_id, limit, fn, arg); });
}

ZELQ_API int zelq_auditlog_read_tracks_since(int64_t since_id, size_t limit, zelq_audit_track_fn fn, void *arg)
{
	if (!fn)
		return -1;
	return read_store([&](Backend &backend) {
		return backend.read_tracks(TrackWalk{TrackWalk::kSince, since_id, limit, {}}, fn, arg);
	});
}

ZELQ_API int zelq_auditlog_read_tracks_newest(int64_t before_id, size_t limit, zelq_audit_track_fn fn, void *arg)
{
	if (!fn)
		return -1;
	return read_store([&](Backend &backend) {
		return backend.read_tracks(TrackWalk{TrackWalk::kNewest, before_id, limit, {}}, fn, arg);
	});
}

// The position is 0 and the limit 1, as the correlation picks the track. Only a null correlation
// is refused here; an empty one goes on to the backend.
ZELQ_API int zelq_auditlog_read_track(const char *correlation, zelq_audit_track_fn fn, void *arg)
{
	if (!fn || !correlation)
		return -1;
	return read_store([&](Backend &backend) {
		return backend.read_tracks(TrackWalk{TrackWalk::kOne, 0, 1, correlation}, fn, arg);
	});
}

ZELQ_API int zelq_auditlog_read_track_entries(const char *correlation, int64_t before_id, size_t limit,
	zelq_audit_row_fn fn, void *arg)
{
	if (!fn || !correlation)
		return -1;
	return read_store(
		[&](Backend &backend) { return backend.read_track_entries(correlation, before_id, limit, fn, arg); });
}

}
