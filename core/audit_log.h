// The audit log: a bounded queue in front of one writer thread, which
// checks and renders entries into batches, and one or more committer
// threads, which write those batches to the store.
//
// The pushing side (a sensor's loop) only formats texts and queues a
// reference; JSON checks, rendering, sequence numbers and every disk or
// network wait happen on the log's own threads. A full queue makes pushers
// wait rather than drop. A store that fails keeps its batch and is retried
// with back-off while the queue goes on filling; stopping drains and
// commits everything, giving an unreachable store a grace time before the
// rest is written off, with an error naming how many entries. A store
// that fails for good (a damaged file) is not retried: from then on what
// is not stored is written off as it comes, and a stop has nothing to wait
// for.
//
// Not exported: the tests that run a log on a store of their own link
// zelq_static; the host's one log sits behind the zelq_auditlog_* calls.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audit_backend.h"
#include "audit_entry.h"
#include "audit_render.h"
#include "audit_retention.h"

namespace zelq::audit {

using Clock = std::chrono::steady_clock;

// Entries committed per second over the last few seconds.
class CommitRate {
public:
	void restart(Clock::time_point now);
	void add(Clock::time_point now, uint64_t entries);
	double per_second(Clock::time_point now) const;

private:
	static constexpr int64_t kSeconds = 5;
	struct Slot {
		int64_t second = -1;
		uint64_t entries = 0;
	};
	int64_t second_of(Clock::time_point now) const;
	std::array<Slot, kSeconds> slots_{};
	Clock::time_point since_{};
};

class AuditLog {
public:
	// Opens the store at `target` (a SQLite path or a PostgreSQL URI).
	int start(const char *target, const zelq_audit_options *options);
	// Opens and runs the given store.
	int start(const std::shared_ptr<Backend> &backend, const zelq_audit_options *options);
	int push(zelq_auditentry *entry);
	int flush();
	int stop();
	void stats(zelq_audit_stats *out) const;
	std::shared_ptr<Backend> backend() const
	{
		std::lock_guard<std::mutex> lock(backend_mutex_);
		return backend_;
	}

private:
	// A batch of this many entries closes at once (fewer wait for the
	// writer's timer), and a push that fills the queue to it wakes the
	// writer: both sides count to the same number.
	static constexpr size_t kBatchCloseAt = 256;
	// Entries waiting per committer kept busy; see committers_wanted.
	static constexpr size_t kBacklogPerCommitter = 4096;

	// Rendered rows, reused batch after batch so their texts keep their
	// room: the writer renders into one while each committer writes another.
	struct Rows {
		std::vector<StoredEntry> rows;
		size_t used = 0;  // rows rendered into at least once
	};
	// A batch handed over: `count` rows of `rows`, holding the entries
	// pushed `first`, first + 1, ... (counted from 1 since the start).
	struct Handed {
		Rows *rows = nullptr;
		size_t count = 0;
		uint64_t first = 0;
		Batch batch() const { return {rows->rows.data(), count}; }
	};
	// Where the writer and the committers stand; see audit_batches.cpp.
	enum class Phase { kCollecting, kWriterAsleep, kDraining, kAbandoning, kGone };
	enum class Step { kRender, kHandOver, kEnd, kAbandoned };

	int start_locked(const std::shared_ptr<Backend> &backend, const zelq_audit_options &options);
	bool start_retention(const std::shared_ptr<Backend> &backend, const zelq_audit_options &options);
	bool committers_idle() const;
	bool running() const;
	void wait_for_room(std::unique_lock<std::mutex> &lock);
	void run_writer();
	void run_committer();
	void hand_over(Rows *&open, size_t rendered, uint64_t first);
	size_t finish_commits();
	Step next_step(std::vector<zelq_auditentry *> &taken, size_t rendered);
	Step continue_batch(std::unique_lock<std::mutex> &lock, std::vector<zelq_auditentry *> &taken,
		size_t rendered, size_t close_at);
	// How many committers may be busy at once, with `rendered` entries in
	// the writer's hands besides the queue; see audit_batches.cpp.
	// REQUIRES: mutex_.
	size_t committers_wanted(size_t rendered, bool overdue) const;
	bool all_committers_busy(size_t rendered, bool overdue = false) const
	{
		return busy_ >= committers_wanted(rendered, overdue);
	}
	void take(std::vector<zelq_auditentry *> &taken, size_t max);
	void render(std::vector<zelq_auditentry *> &taken, Rows &rows, size_t at);
	size_t commit_with_retry(const Handed &batch);
	void count_stored(uint64_t first, size_t count, bool ends_batch);
	void fail_for_good(const std::string &error);
	void note_available();
	bool wait_before_retry(Clock::duration delay);
	void finish_batch(const Handed &batch, size_t stored);
	void write_off(size_t held);
	void log_refusal(const zelq_auditentry *entry);
	size_t queued() const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return count_;
	}

	// Threads: pushers (any thread), the writer, the committers, readers
	// (console and HTTP threads, through backend()), and whoever starts or
	// stops. Four mutexes, in this order:
	//   lifecycle_      held through a whole start or stop, so it comes first;
	//   mutex_          the queue, the phase, the hand-over and the totals
	//                   (the members from ring_ down to commit_rate_);
	//   backend_mutex_  backend_, for the readers;
	//   refusal_mutex_  the refused pushes' log line.
	// Only lifecycle_ is held while another is taken: mutex_,
	// backend_mutex_ and refusal_mutex_ are each taken alone, and never
	// held while the store is called (lifecycle_ is, for open and close).
	// Log lines may be written under any of them: no log sink calls the
	// audit log.
	//
	// The writer and the committers read backend_, describe_ and host_
	// without a lock: they are set before those threads start and reset
	// only after they have been joined (stop, or a start that failed), so
	// for the threads' whole life they do not change. Pushers read
	// describe_ only after seeing running_ under mutex_, which start sets
	// after describe_.
	std::mutex lifecycle_;

	mutable std::mutex mutex_;
	std::condition_variable wake_writer_;
	std::condition_variable wake_retry_;  // committers waiting to retry
	std::condition_variable room_;
	std::condition_variable committed_;
	std::condition_variable handoff_;     // committers waiting for a batch
	std::vector<zelq_auditentry *> ring_;
	size_t head_ = 0;
	size_t count_ = 0;
	bool running_ = false;   // accepting pushes
	bool stopping_ = false;  // stop asked: drain, then end
	Phase phase_ = Phase::kGone;
	int flush_waiters_ = 0;
	Clock::time_point stop_deadline_{};
	Clock::duration stop_grace_{};
	uint64_t pushed_total_ = 0;
	uint64_t committed_total_ = 0;
	uint64_t committed_through_ = 0;             // every entry pushed up to this one is committed
	std::map<uint64_t, size_t> committed_ahead_;  // batches committed past a gap: first -> count
	std::deque<Handed> handed_;                   // handed over, not yet taken by a committer
	std::vector<Rows *> free_rows_;
	size_t busy_ = 0;              // batches handed over and not yet committed or abandoned
	size_t in_batches_ = 0;        // the entries of those batches
	size_t committers_written_off_ = 0;  // entries of the batches the committers abandoned
	bool failed_for_good_ = false; // the store said it can never be written to again
	Clock::time_point last_pressure_warning_{};
	bool pressure_warned_ = false;
	CommitRate commit_rate_;

	mutable std::mutex backend_mutex_;
	std::shared_ptr<Backend> backend_;
	std::string describe_;
	std::string host_;
	int64_t next_seq_ = 1;           // writer thread only
	uint64_t taken_total_ = 0;       // writer thread only: entries taken off the queue
	KnownJson known_json_;           // writer thread only
	TrackLinks track_links_;         // writer thread only: of the open batch
	std::vector<std::unique_ptr<Rows>> rows_;  // committers + 1, see Rows
	Clock::time_point batch_closes_; // writer thread only: when the open batch closes
	std::thread writer_;
	std::vector<std::thread> committers_;
	std::atomic<size_t> awaiting_handover_{0};  // rendered entries the writer holds, for log lines

	std::atomic<uint64_t> stat_pushed_{0};
	std::atomic<uint64_t> stat_committed_{0};
	std::atomic<uint64_t> stat_batches_{0};
	std::atomic<int64_t> stat_last_commit_us_{0};
	std::atomic<bool> stat_connected_{false};
	std::atomic<uint64_t> stat_written_off_{0};
	std::atomic<uint64_t> stat_push_waits_{0};
	std::atomic<uint64_t> stat_push_wait_us_{0};

	// Its own thread and lock (taken alone); started and stopped under
	// lifecycle_, with the store open.
	Retention retention_;

	std::mutex refusal_mutex_;
	Clock::time_point last_refusal_log_{};
	bool refusal_logged_ = false;
	uint64_t refused_since_log_ = 0;
};

}  // namespace zelq::audit
