// From the queue to the store: the writer takes entries off the queue and
// renders them into a batch, the committers write batches to the store.
//
// Hand-off between the writer and the committers
// ----------------------------------------------
// * There are N committers (the backend's concurrent_batches()) and N + 1
//   row buffers. The writer renders into one buffer it holds alone; handing
//   a batch over moves that buffer to handed_ and takes a free one, and a
//   committer gives its buffer back once its batch is committed or
//   abandoned. busy_ counts the batches handed over and not yet finished, so the
//   writer only hands over while busy_ < N and a free buffer always waits.
// * Of the N committers, a batch goes to one more only while the backlog
//   (queued and rendered entries) is kBacklogPerCommitter for each one busy,
//   or once a flush or stop asks, or once the closed batch has waited
//   kBatchOverdue: at a load one committer keeps up with, one does all the
//   work in large batches, and more join as the queue grows (a store's
//   idle connections may then be closed). Buffers are taken last-freed
//   first, so those of committers that stay idle are never filled.
// * Entries are numbered in push order from 1, and a batch holds a run of
//   consecutive numbers. Batches may commit out of order, so a flush waits
//   for committed_through_, the number below which every entry is
//   committed, not for a count.
// * phase_ is one of:
//     kCollecting    the writer takes, renders and hands over batches;
//     kWriterAsleep  the writer found nothing for a while and sleeps until
//                    a push (or a stop) wakes it;
//     kDraining      stop: the writer handed over its last batch, the
//                    committers finish theirs and end;
//     kAbandoning    a committer abandoned a batch (the stop's grace time is
//                    over) or the writer failed: nobody retries or takes a
//                    new batch, and what is left is written off;
//     kGone          the writer and the committers ended: pushes and
//                    flushes no longer wait.
//   Transitions, all under mutex_:
//     start                            -> kCollecting
//     kCollecting  -> kWriterAsleep       the writer, after kIdleRounds empty waits
//     kWriterAsleep -> kCollecting        a push, or the writer woken by a stop
//     kCollecting  -> kDraining           the writer, stopping with nothing left
//     any but kGone -> kAbandoning        a committer abandoning a batch, the writer failing
//     kDraining, kAbandoning -> kGone     the writer, once the committers ended
//   Only the writer leaves kAbandoning, and only for kGone.
#include <pthread.h>

#include <algorithm>
#include <exception>
#include <string>

#include "audit_clock.h"
#include "audit_log.h"
#include "zelq/logger.h"

namespace zelq::audit {

namespace {

// Batches only grow this large while every committer is behind; large
// batches keep the track upserts per entry few.
constexpr size_t kBatchMax = 16384;
constexpr auto kBatchWait = std::chrono::milliseconds(20);
// A closed batch held back by the backlog rule goes to any free committer
// after this long, so one slow or stuck write does not hold up the rest.
constexpr auto kBatchOverdue = std::chrono::seconds(1);
// For a store with one committer (SQLite), a batch begun while it is busy
// waits for kEntriesPerTrack entries of each track it holds (the store's
// work per batch grows with its tracks, each upserted once), for at most
// kLoadedBatchWait. A store with several takes on more committers as the
// backlog grows instead (committers_wanted).
constexpr size_t kEntriesPerTrack = 4;
constexpr auto kLoadedBatchWait = std::chrono::milliseconds(50);
constexpr int kIdleRounds = 50;  // empty waits of kBatchWait before the writer sleeps until woken
constexpr auto kRetryFirst = std::chrono::milliseconds(100);
constexpr auto kRetryMax = std::chrono::seconds(5);
constexpr size_t kRowKeepText = 65536;  // larger rendered texts are freed after their batch

}  // namespace

// ---- The writer ----

// REQUIRES: mutex_.
size_t AuditLog::committers_wanted(size_t rendered, bool overdue) const
{
	if (overdue || stopping_ || flush_waiters_ > 0)
		return committers_.size();
	return std::min(committers_.size(), 1 + (count_ + rendered) / kBacklogPerCommitter);
}

// Moves up to `max` queued entries into `taken`.
// REQUIRES: mutex_.
void AuditLog::take(std::vector<zelq_auditentry *> &taken, size_t max)
{
	const size_t n = std::min(count_, max);
	taken.clear();
	for (size_t i = 0; i < n; ++i) {
		taken.push_back(ring_[head_]);
		ring_[head_] = nullptr;
		head_ = (head_ + 1) % ring_.size();
	}
	count_ -= n;
	taken_total_ += n;
	room_.notify_all();
}

// What the writer does next, having `rendered` entries not yet handed over.
// While every committer is busy the writer goes on taking and rendering what
// arrives into the same batch, and hands it over once a committer is free
// and the batch is closed: under load a batch is everything that came
// during the previous commit (up to kBatchMax), which keeps commits and
// track upserts per entry few, and the rendering still overlaps the commit.
AuditLog::Step AuditLog::next_step(std::vector<zelq_auditentry *> &taken, size_t rendered)
{
	std::unique_lock<std::mutex> lock(mutex_);
	// A queue smaller than a batch closes the batch when it is full, so
	// pushers waiting for room are not kept waiting for the timer too.
	const size_t close_at = std::min(kBatchCloseAt, ring_.size());
	if (rendered > 0)
		return continue_batch(lock, taken, rendered, close_at);
	// Entries are collected every kBatchWait, or at once when a batch is
	// full, a flush or stop asks, or the committers are busy anyway; so an
	// entry waits at most about kBatchWait for its batch. After kIdleRounds
	// empty rounds the writer sleeps until a push wakes it, so an idle host
	// does not tick.
	int idle_rounds = 0;
	for (;;) {
		if (phase_ == Phase::kAbandoning)
			return Step::kAbandoned;
		if (stopping_ || flush_waiters_ > 0 || count_ >= close_at || all_committers_busy(0)) {
			if (count_ > 0)
				break;
			if (stopping_)
				return Step::kEnd;
		}
		if (idle_rounds >= kIdleRounds) {
			phase_ = Phase::kWriterAsleep;
			wake_writer_.wait(lock, [&] { return phase_ != Phase::kWriterAsleep || stopping_; });
			if (phase_ == Phase::kWriterAsleep)
				phase_ = Phase::kCollecting;
			idle_rounds = 0;
		}
		wake_writer_.wait_for(lock, kBatchWait, [&] {
			return count_ >= close_at || stopping_ || phase_ == Phase::kAbandoning ||
				(count_ > 0 && (flush_waiters_ > 0 || all_committers_busy(0)));
		});
		if (count_ > 0)
			break;
		++idle_rounds;
	}
	// Entries taken at once because the committers are busy start a batch
	// that stays open for kBatchWait (kLoadedBatchWait with one committer)
	// or until it holds enough entries; otherwise they have had their wait
	// already.
	const auto wait = committers_.size() == 1 ? kLoadedBatchWait : kBatchWait;
	batch_closes_ = all_committers_busy(0) ? Clock::now() + wait : Clock::now();
	take(taken, kBatchMax);
	return Step::kRender;
}

// The batch in hand goes over when a committer is free and the batch is
// closed (full enough, old enough, or a flush or stop asks); until then
// the writer renders what arrives into it. Handing over whatever came
// during the last commit would keep batches at a few dozen entries at a
// moderate steady rate, each paying a commit and an upsert per track.
// Full enough is close_at entries, and with one committer also
// kEntriesPerTrack for each of their tracks: under load from many tracks
// (four sensors of 1,000 each) a batch that went over at close_at would
// hold about one entry per track, and the committer would spend as long on
// track upserts as on entries.
// REQUIRES: mutex_, held by `lock`.
AuditLog::Step AuditLog::continue_batch(
	std::unique_lock<std::mutex> &lock, std::vector<zelq_auditentry *> &taken, size_t rendered, size_t close_at)
{
	const size_t per_track = committers_.size() == 1 ? kEntriesPerTrack : 0;
	const bool full_enough =
		rendered >= kBatchMax || (rendered >= close_at && rendered >= per_track * track_links_.tracks());
	for (;;) {
		if (phase_ == Phase::kAbandoning)
			return Step::kAbandoned;
		const auto now = Clock::now();
		const bool closed = full_enough || stopping_ || flush_waiters_ > 0 || now >= batch_closes_;
		if (closed && !all_committers_busy(rendered, now >= batch_closes_ + kBatchOverdue))
			return Step::kHandOver;
		if (count_ > 0 && rendered < kBatchMax) {
			take(taken, kBatchMax - rendered);
			return Step::kRender;
		}
		if (!closed)
			wake_writer_.wait_until(lock, batch_closes_);
		else if (busy_ < committers_.size())
			wake_writer_.wait_until(lock, batch_closes_ + kBatchOverdue);  // held back by the backlog
		else
			wake_writer_.wait(lock);  // for a committer, or new entries
	}
}

// Renders `taken` into rows from `at` on.
void AuditLog::render(std::vector<zelq_auditentry *> &taken, Rows &rows, size_t at)
{
	if (at == 0) {
		track_links_.restart();
		// Rows keep their room for the next batch, but one huge entry
		// should not pin its memory for good.
		for (size_t i = 0; i < rows.used; ++i) {
			for (std::string *text :
				{&rows.rows[i].classifiers, &rows.rows[i].witnesses, &rows.rows[i].snapshots}) {
				if (text->capacity() > kRowKeepText)
					std::string().swap(*text);
			}
		}
	}
	const size_t end = at + taken.size();
	if (rows.rows.size() < end)
		rows.rows.resize(end);
	rows.used = std::max(rows.used, end);
	for (size_t i = 0; i < taken.size(); ++i) {
		StoredEntry &row = rows.rows[at + i];
		if (row.host != host_)
			row.host = host_;
		row.seq = next_seq_++;
		render_entry(*taken[i], known_json_, row);
		track_links_.link(rows.rows, at + i);
		drop_entry(taken[i]);
		taken[i] = nullptr;  // for the writer's error path: dropped already
	}
	taken.clear();
}

// The writer checks and renders a batch while the committers write earlier
// ones, so a batch costs the longer of the two rather than their sum.
void AuditLog::run_writer()
{
	pthread_setname_np(pthread_self(), "zelq-audit");  // for top -H and the store benchmark
	std::vector<zelq_auditentry *> taken;
	size_t rendered = 0;  // into `open`, not handed over yet
	uint64_t first = 0;   // the number of the open batch's first entry
	bool failed = false;
	try {
		Rows *open = nullptr;
		{
			std::lock_guard<std::mutex> lock(mutex_);
			open = free_rows_.back();
			free_rows_.pop_back();
		}
		for (bool more = true; more;) {
			switch (next_step(taken, rendered)) {
			case Step::kRender: {
				const size_t n = taken.size();
				if (rendered == 0)
					first = taken_total_ - n + 1;
				render(taken, *open, rendered);
				rendered += n;
				break;
			}
			case Step::kHandOver:
				hand_over(open, rendered, first);
				rendered = 0;
				break;
			case Step::kAbandoned:
				failed = true;
				more = false;
				break;
			case Step::kEnd:
				more = false;
				break;
			}
			awaiting_handover_.store(rendered, std::memory_order_relaxed);
		}
	} catch (const std::exception &e) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Audit writer failed: %s\n", e.what());
		for (zelq_auditentry *entry : taken)
			if (entry)
				drop_entry(entry);
		failed = true;
		std::lock_guard<std::mutex> lock(mutex_);
		phase_ = Phase::kAbandoning;
		wake_retry_.notify_all();
		handoff_.notify_all();
	}
	if (finish_commits() > 0 || failed) {
		write_off(rendered);
		return;
	}
	std::lock_guard<std::mutex> lock(mutex_);
	phase_ = Phase::kGone;
	room_.notify_all();
	committed_.notify_all();
}

// REQUIRES: a free committer (next_step found one); takes mutex_ itself.
void AuditLog::hand_over(Rows *&open, size_t rendered, uint64_t first)
{
	std::lock_guard<std::mutex> lock(mutex_);
	handed_.push_back({open, rendered, first});
	++busy_;
	in_batches_ += rendered;
	open = free_rows_.back();
	free_rows_.pop_back();
	handoff_.notify_one();
}

// Lets the committers finish what they were handed and end. Returns the
// number of entries they wrote off.
size_t AuditLog::finish_commits()
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		if (phase_ != Phase::kAbandoning)
			phase_ = Phase::kDraining;
		handoff_.notify_all();
	}
	for (std::thread &committer : committers_)
		if (committer.joinable())
			committer.join();
	committers_.clear();
	std::lock_guard<std::mutex> lock(mutex_);
	return committers_written_off_;
}

// Drops what is left (the queue and `held` rendered entries never handed
// over) and says how many entries this run could not store in all,
// counting those the committers wrote off.
void AuditLog::write_off(size_t held)
{
	std::vector<zelq_auditentry *> dropped;
	size_t written_off;
	bool for_good;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		phase_ = Phase::kGone;
		while (count_ > 0) {
			dropped.push_back(ring_[head_]);
			ring_[head_] = nullptr;
			head_ = (head_ + 1) % ring_.size();
			--count_;
		}
		written_off = committers_written_off_ + held + dropped.size();
		for_good = failed_for_good_;
		room_.notify_all();
		committed_.notify_all();
	}
	for (zelq_auditentry *entry : dropped)
		drop_entry(entry);
	stat_written_off_.fetch_add(held + dropped.size(), std::memory_order_relaxed);
	if (for_good)
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Audit store %s could no longer be written to: %zu entries could not be stored\n",
			describe_.c_str(), written_off);
	else
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE,
			"Audit store %s still unavailable after %g s of stopping: %zu entries could not be stored\n",
			describe_.c_str(), std::chrono::duration<double>(stop_grace_).count(), written_off);
}

// ---- The committers ----

// Counts `count` entries from the one pushed `first` as committed, as soon
// as they are stored: a batch may go in piece by piece, and `ends_batch`
// says this is its last.
void AuditLog::count_stored(uint64_t first, size_t count, bool ends_batch)
{
	std::lock_guard<std::mutex> lock(mutex_);
	// The statistics first, so a flush that returns finds them counted.
	stat_committed_.fetch_add(count, std::memory_order_relaxed);
	if (ends_batch)
		stat_batches_.fetch_add(1, std::memory_order_relaxed);
	stat_last_commit_us_.store(wall_clock_us(), std::memory_order_relaxed);
	committed_total_ += count;
	in_batches_ -= count;
	commit_rate_.add(Clock::now(), count);
	committed_ahead_.emplace(first, count);
	for (auto next = committed_ahead_.begin();
		next != committed_ahead_.end() && next->first == committed_through_ + 1;
		next = committed_ahead_.erase(next))
		committed_through_ += next->second;
	committed_.notify_all();
}

// Gives the batch's rows back; of its entries, `stored` are counted
// already and the rest are written off. Writing off any of them abandons
// the log's remaining work (kAbandoning), unless the store failed for
// good: then the log goes on taking entries and writes off each batch as
// it comes.
// REQUIRES: mutex_.
void AuditLog::finish_batch(const Handed &batch, size_t stored)
{
	const size_t written_off = batch.count - stored;
	if (written_off > 0) {
		committers_written_off_ += written_off;
		stat_written_off_.fetch_add(written_off, std::memory_order_relaxed);
		if (!failed_for_good_) {
			phase_ = Phase::kAbandoning;
			wake_retry_.notify_all();
			handoff_.notify_all();
		}
	}
	--busy_;
	in_batches_ -= written_off;
	free_rows_.push_back(batch.rows);
	wake_writer_.notify_all();
}

// The store said it can never be written to again: said once, with what
// that costs, and nobody waits for it any more.
void AuditLog::fail_for_good(const std::string &error)
{
	size_t held;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		if (failed_for_good_)
			return;
		failed_for_good_ = true;
		stat_connected_ = false;
		held = in_batches_ + count_;
		wake_retry_.notify_all();
		committed_.notify_all();
	}
	zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE,
		"Audit store %s can no longer be written to (%s): writing off the %zu entries held and every entry "
		"pushed until zelq restarts\n",
		describe_.c_str(), error.c_str(), held + awaiting_handover_.load(std::memory_order_relaxed));
}

// A write went through after a failure; a store that failed for good stays
// down even if a write begun before that went through.
void AuditLog::note_available()
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		if (failed_for_good_ || stat_connected_.exchange(true))
			return;
	}
	zelq_log(ZELQ_LOG_NOTICE, ZELQ_HERE, "Audit store %s available again\n", describe_.c_str());
}

// False when the log is stopping and its grace time is over, abandoning, or
// the store failed for good.
bool AuditLog::wait_before_retry(Clock::duration delay)
{
	std::unique_lock<std::mutex> lock(mutex_);
	if (phase_ == Phase::kAbandoning || failed_for_good_)
		return false;
	if (stopping_) {
		const auto now = Clock::now();
		if (now >= stop_deadline_)
			return false;
		delay = std::min(delay, stop_deadline_ - now);
	}
	const bool was_stopping = stopping_;
	// A stop request ends the wait early so its grace time starts at once.
	wake_retry_.wait_for(lock, delay, [&] {
		return stopping_ != was_stopping || phase_ == Phase::kAbandoning || failed_for_good_;
	});
	return !failed_for_good_;
}

// Writes the batch, retrying with back-off; a failed call that stored a
// front part of it leaves only the rest to offer again. Returns how many
// of its entries are stored (and counted): all, unless abandoned.
size_t AuditLog::commit_with_retry(const Handed &handed)
{
	Clock::duration backoff = kRetryFirst;
	std::string error;
	size_t done = 0;
	for (;;) {
		const Batch rest = handed.batch().subspan(done);
		error.clear();
		size_t stored = 0;
		bool written;
		try {
			written = backend_->write_batch(rest, stored, error);
		} catch (const std::exception &e) {
			written = false;
			error = e.what();
		}
		stored = written ? rest.size() : std::min(stored, rest.size());
		const bool finished = written || done + stored == handed.count;
		// Said before the entries count, so a flush that returns finds the
		// store available again, in the statistics and in the log.
		if (finished && !stat_connected_.load(std::memory_order_relaxed))
			note_available();
		if (stored > 0) {
			count_stored(handed.first + done, stored, done + stored == handed.count);
			done += stored;
		}
		if (finished)
			return done;
		if (backend_->failed_for_good()) {
			fail_for_good(error);
			return done;
		}
		if (stat_connected_.exchange(false)) {
			size_t held;
			{
				std::lock_guard<std::mutex> lock(mutex_);
				held = in_batches_ + count_;
			}
			zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Audit store %s unavailable: %s; holding %zu entries\n",
				describe_.c_str(), error.c_str(), held + awaiting_handover_.load(std::memory_order_relaxed));
		}
		if (!wait_before_retry(backoff))
			return done;
		backoff = std::min<Clock::duration>(backoff * 2, kRetryMax);
	}
}

// Takes batches from the writer, one at a time, and commits each whole,
// retrying a failed one with back-off until it is stored or abandoned.
void AuditLog::run_committer()
{
	pthread_setname_np(pthread_self(), "zelq-audit-db");
	for (;;) {
		Handed batch;
		size_t stored = 0;
		{
			std::unique_lock<std::mutex> lock(mutex_);
			handoff_.wait(lock, [this] {
				return !handed_.empty() || phase_ == Phase::kDraining || phase_ == Phase::kAbandoning;
			});
			if (handed_.empty())
				return;
			batch = handed_.front();
			handed_.pop_front();
			// Abandoning: nobody retries, and a batch not begun is not
			// begun; nor is one for a store that failed for good.
			if (phase_ != Phase::kAbandoning && !failed_for_good_) {
				lock.unlock();
				stored = commit_with_retry(batch);
			}
		}
		std::lock_guard<std::mutex> lock(mutex_);
		finish_batch(batch, stored);
	}
}

}  // namespace zelq::audit
