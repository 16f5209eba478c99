// Audit entries and the audit log: a bounded queue in front of one writer
// thread that checks, renders and commits entries in batches.
//
// The pushing side (a sensor's loop) only formats texts and queues a
// reference; JSON checks, rendering, sequence numbers and every disk or
// network wait happen on the writer. A full queue makes pushers wait rather
// than drop. A store that fails keeps its batch and is retried with back-off
// while the queue goes on filling; stopping drains and commits everything,
// giving a lost store at most ten seconds before the rest is written off
// with an error naming how many entries were lost.
#include "zelq/audit.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "audit_backend.h"
#include "json_text.h"
#include "zelq/counters.h"
#include "zelq/logger.h"
#include "zelq/rco.h"
#include "zelq/text.h"

namespace {

// What an entry holds, kept apart from the entry itself so it can be
// recycled: an entry is built on a sensor's thread and usually dies on the
// writer's, and handing its buffers back through a pool (instead of freeing
// them there) spares both threads the allocator's cross-thread traffic. Once
// warm, building an entry allocates nothing but the small entry itself.
struct EntryBody {
	enum Kind : uint8_t { kClassifier, kWitness, kSnapshot };
	// Key and value of a classifier, or the device of a witness or
	// snapshot (key only), as ranges of `texts`.
	struct Item {
		uint32_t key_offset, key_length, value_offset, value_length;
		int32_t retry;
		Kind kind;
	};

	// The source, then the correlation, then every key, value and device
	// back to back.
	std::string texts;
	std::vector<Item> items;
	uint32_t source_length = 0;
	uint32_t correlation_length = 0;

	std::string_view text(uint32_t offset, uint32_t length) const { return {texts.data() + offset, length}; }
	std::string_view source() const { return text(0, source_length); }
	std::string_view correlation() const { return text(source_length, correlation_length); }
	void clear()
	{
		texts.clear();
		items.clear();
		source_length = correlation_length = 0;
	}
};

}  // namespace

struct zelq_auditentry {
	EntryBody *body;
	int type;
	int subtype;
	int64_t time_us;
};

namespace {

using Clock = std::chrono::steady_clock;
using zelq::audit::Backend;
using zelq::audit::StoredEntry;

constexpr size_t kDefaultQueueCapacity = 65536;
constexpr size_t kBatchCloseAt = 256;
// A batch costs one upsert per track it touches, so with several sensors
// (each with its own tracks) a batch of 4,096 upserted nearly a track per
// entry and the commit thread capped the store near 200,000 entries/s.
// Batches only grow this large while the committer is behind.
constexpr size_t kBatchMax = 16384;
constexpr auto kBatchWait = std::chrono::milliseconds(20);
constexpr int kIdleRounds = 50;  // empty waits of kBatchWait before the writer sleeps until woken
constexpr auto kRetryFirst = std::chrono::milliseconds(100);
constexpr auto kRetryMax = std::chrono::seconds(5);
constexpr auto kStopGrace = std::chrono::seconds(10);
constexpr auto kRefusalRelog = std::chrono::seconds(60);
constexpr size_t kBodyTextReserve = 1024;
constexpr size_t kBodyItemReserve = 16;
constexpr size_t kBodyKeepText = 4096;    // larger bodies are freed, not pooled
constexpr size_t kBodyKeepItems = 64;
constexpr size_t kRowKeepText = 65536;    // the same for the writer's rendered rows
constexpr size_t kQuotedValueMax = 200;  // of a bad classifier value, in its log line

int64_t wall_clock_us()
{
	timeval tv{};
	gettimeofday(&tv, nullptr);
	return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// ---- Recycled entry bodies ----

// A shared stock of bodies, and a small one per thread in front of it, so a
// thread goes to the shared stock (and its lock) once per kMoveAtOnce
// entries. The writer's thread fills its stock with the bodies of the
// entries it drops; sensor threads draw from theirs.
class BodyPool {
public:
	static constexpr size_t kMoveAtOnce = 64;
	static constexpr size_t kLocalMax = 2 * kMoveAtOnce;
	static constexpr size_t kSharedMax = 8192;

	static BodyPool &shared()
	{
		// Never destroyed: threads may hand bodies back while the process exits.
		static BodyPool *pool = new BodyPool;
		return *pool;
	}

	// Up to `max` bodies into `out`; the number taken.
	size_t take(EntryBody **out, size_t max)
	{
		std::lock_guard<std::mutex> lock(mutex_);
		const size_t n = std::min(max, bodies_.size());
		for (size_t i = 0; i < n; ++i) {
			out[i] = bodies_.back();
			bodies_.pop_back();
		}
		return n;
	}

	void give(EntryBody *const *bodies, size_t n)
	{
		size_t kept = 0;
		{
			std::lock_guard<std::mutex> lock(mutex_);
			kept = std::min(n, kSharedMax - std::min(kSharedMax, bodies_.size()));
			bodies_.insert(bodies_.end(), bodies, bodies + kept);
		}
		for (size_t i = kept; i < n; ++i)
			delete bodies[i];
	}

private:
	BodyPool() { bodies_.reserve(kSharedMax); }
	std::mutex mutex_;
	std::vector<EntryBody *> bodies_;
};

struct LocalBodies {
	EntryBody *bodies[BodyPool::kLocalMax];
	size_t count = 0;
	~LocalBodies();
};

thread_local bool t_local_bodies_gone = false;
thread_local LocalBodies t_local_bodies;

LocalBodies::~LocalBodies()
{
	BodyPool::shared().give(bodies, count);
	count = 0;
	t_local_bodies_gone = true;
}

// A recycled body was last written on the writer's core: ask for its lines
// now, while the entry's first texts are being formatted, rather than
// stalling on each of them when it is filled.
void prefetch_body(const EntryBody &body)
{
	constexpr size_t kLine = 64;
	const char *items = reinterpret_cast<const char *>(body.items.data());
	for (size_t at = 0; at < body.items.capacity() * sizeof(EntryBody::Item) && at < 1024; at += kLine)
		__builtin_prefetch(items + at, 1);
	for (size_t at = 0; at < body.texts.capacity() && at < kBodyTextReserve; at += kLine)
		__builtin_prefetch(body.texts.data() + at, 1);
}

EntryBody *take_body()
{
	if (!t_local_bodies_gone) {
		LocalBodies &local = t_local_bodies;
		if (local.count == 0)
			local.count = BodyPool::shared().take(local.bodies, BodyPool::kMoveAtOnce);
		if (local.count > 0) {
			EntryBody *body = local.bodies[--local.count];
			prefetch_body(*body);
			return body;
		}
	}
	auto *body = new EntryBody;
	body->texts.reserve(kBodyTextReserve);
	body->items.reserve(kBodyItemReserve);
	return body;
}

void give_body(EntryBody *body)
{
	if (body->texts.capacity() > kBodyKeepText || body->items.capacity() > kBodyKeepItems) {
		delete body;
		return;
	}
	body->clear();
	if (t_local_bodies_gone) {
		BodyPool::shared().give(&body, 1);
		return;
	}
	LocalBodies &local = t_local_bodies;
	if (local.count == BodyPool::kLocalMax) {
		local.count -= BodyPool::kMoveAtOnce;
		BodyPool::shared().give(local.bodies + local.count, BodyPool::kMoveAtOnce);
	}
	local.bodies[local.count++] = body;
}

void drop_entry(zelq_auditentry *entry) { __rco_ref(entry, -1, "", ZELQ_HERE); }

void destroy_entry(void *obj)
{
	auto *entry = static_cast<zelq_auditentry *>(obj);
	if (entry->body)
		give_body(entry->body);
}

// ---- Rendering ----

using zelq::json_text::append_json_string;

// Texts jansson already found to be JSON. Sensors repeat most classifier
// values, so the writer parses each of those that the quick look cannot
// judge once instead of once per entry.
class KnownJson {
public:
	bool contains(std::string_view text) const { return texts_.find(text) != texts_.end(); }
	void add(std::string_view text)
	{
		if (text.size() > kMaxText)
			return;
		if (texts_.size() >= kMaxTexts)
			texts_.clear();
		texts_.emplace(text);
	}

private:
	static constexpr size_t kMaxText = 128;
	static constexpr size_t kMaxTexts = 8192;
	struct Hash {
		using is_transparent = void;
		size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
	};
	std::unordered_set<std::string, Hash, std::equal_to<>> texts_;
};

bool is_known_json(KnownJson &known, std::string_view text, std::string &reason)
{
	if (zelq::json_text::plainly_json(text) || known.contains(text))
		return true;
	if (!zelq::json_text::is_json(text, reason))
		return false;
	known.add(text);
	return true;
}

void append_int(std::string &out, int value)
{
	char digits[16];
	const auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), value);
	out.append(digits, end);
}

// Renders an entry's texts into a stored row: classifiers as one JSON
// object (keys in the order added), witnesses and snapshots as arrays, by
// plain concatenation of the checked texts.
void render_entry(const zelq_auditentry &entry, KnownJson &known, StoredEntry &row)
{
	const EntryBody &body = *entry.body;
	row.source.assign(body.source());
	row.correlation.assign(body.correlation());
	row.type = entry.type;
	row.subtype = entry.subtype;
	row.time_us = entry.time_us;
	row.track_id_value = {};
	row.target_value = {};
	std::string &classifiers = row.classifiers;
	std::string &witnesses = row.witnesses;
	std::string &snapshots = row.snapshots;
	classifiers.assign(1, '{');
	witnesses.assign(1, '[');
	snapshots.assign(1, '[');
	std::string reason;
	for (const EntryBody::Item &item : body.items) {
		const std::string_view key = body.text(item.key_offset, item.key_length);
		if (item.kind == EntryBody::kWitness) {
			if (witnesses.size() > 1)
				witnesses += ',';
			append_json_string(witnesses, key);
			continue;
		}
		if (item.kind == EntryBody::kSnapshot) {
			if (snapshots.size() > 1)
				snapshots += ',';
			snapshots += "{\"device\":";
			append_json_string(snapshots, key);
			snapshots += ",\"retry\":";
			append_int(snapshots, item.retry);
			snapshots += '}';
			continue;
		}
		const std::string_view value = body.text(item.value_offset, item.value_length);
		if (classifiers.size() > 1)
			classifiers += ',';
		append_json_string(classifiers, key);
		classifiers += ':';
		const size_t value_at = classifiers.size();
		if (is_known_json(known, value, reason)) {
			classifiers.append(value);
		} else {
			zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE,
				"Audit entry from '%.*s': classifier '%.*s' is not JSON (%s); stored as a JSON string: "
				"'%.*s'%s\n",
				static_cast<int>(body.source_length), body.texts.data(), static_cast<int>(key.size()),
				key.data(), reason.c_str(), static_cast<int>(std::min(value.size(), kQuotedValueMax)),
				value.data(), value.size() > kQuotedValueMax ? "..." : "");
			append_json_string(classifiers, value);
		}
		StoredEntry::Span *span = nullptr;
		if (key == "GEO-CoT-trackid")
			span = &row.track_id_value;
		else if (key == "GEO-target")
			span = &row.target_value;
		if (span && span->length == 0)
			*span = {value_at, classifiers.size() - value_at};
	}
	classifiers += '}';
	witnesses += ']';
	snapshots += ']';
}

// ---- The log ----

class AuditLog {
public:
	int start(const char *target, const zelq_audit_options *options);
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
	// Rendered rows, reused batch after batch so their texts keep their
	// room. Two of them: the writer renders into one while the committer
	// writes the other.
	struct Rows {
		std::vector<StoredEntry> rows;
		size_t used = 0;  // rows rendered into at least once
	};

	void run_writer();
	void run_committer();
	void hand_over(zelq::audit::Batch batch);
	size_t finish_commits();
	enum class Step { kRender, kHandOver, kEnd, kGaveUp };
	Step next_step(std::vector<zelq_auditentry *> &taken, size_t rendered);
	Step continue_batch(std::unique_lock<std::mutex> &lock, std::vector<zelq_auditentry *> &taken,
		size_t rendered, size_t close_at);
	void take(std::vector<zelq_auditentry *> &taken, size_t max);
	void render(std::vector<zelq_auditentry *> &taken, Rows &rows, size_t at);
	bool commit_with_retry(zelq::audit::Batch batch);
	bool wait_before_retry(Clock::duration delay);
	void record_commit(size_t count);
	void write_off(size_t held);
	void log_refusal(const zelq_auditentry *entry);
	size_t queued() const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return count_;
	}

	std::mutex lifecycle_;  // start and stop

	mutable std::mutex mutex_;  // everything down to committer_gave_up_
	std::condition_variable wake_writer_;
	std::condition_variable wake_retry_;  // the committer waiting to retry
	std::condition_variable room_;
	std::condition_variable committed_;
	std::vector<zelq_auditentry *> ring_;
	size_t head_ = 0;
	size_t count_ = 0;
	bool running_ = false;      // accepting pushes
	bool stopping_ = false;     // stop asked: drain, then end
	bool writer_gone_ = false;  // the writer ended; nothing more is stored
	int flush_waiters_ = 0;
	bool writer_idle_ = false;  // the writer sleeps until a push wakes it
	Clock::time_point stop_deadline_{};
	uint64_t pushed_total_ = 0;
	uint64_t committed_total_ = 0;

	mutable std::mutex backend_mutex_;
	std::shared_ptr<Backend> backend_;
	std::string describe_;
	std::string host_;
	int64_t next_seq_ = 1;
	KnownJson known_json_;           // writer thread only
	Rows rows_[2];                   // see Rows
	Clock::time_point batch_closes_; // writer thread only: when the open batch closes
	std::thread writer_;

	// Between the writer (renders) and the committer (writes), under
	// mutex_: one batch handed over and not yet committed at a time.
	std::condition_variable handoff_;
	zelq::audit::Batch handed_;
	bool handed_full_ = false;      // handed_ waits for or is in its commit
	bool no_more_batches_ = false;  // the writer is done
	bool committer_gave_up_ = false;
	bool abandon_commits_ = false;  // the writer failed: stop retrying
	std::thread committer_;
	std::atomic<size_t> awaiting_handover_{0};  // rendered entries the writer holds, for log lines

	std::atomic<uint64_t> stat_pushed_{0};
	std::atomic<uint64_t> stat_committed_{0};
	std::atomic<uint64_t> stat_batches_{0};
	std::atomic<int64_t> stat_last_commit_us_{0};
	std::atomic<bool> stat_connected_{false};
	std::atomic<uint64_t> stat_written_off_{0};
	std::atomic<uint64_t> stat_push_waits_{0};
	std::atomic<uint64_t> stat_push_wait_us_{0};

	std::mutex refusal_mutex_;
	Clock::time_point last_refusal_log_{};
	bool refusal_logged_ = false;
	uint64_t refused_since_log_ = 0;
};

AuditLog &audit_log()
{
	// Never destroyed: a writer may still run while the process exits.
	static AuditLog *log = new AuditLog;
	return *log;
}

std::string system_host_name()
{
	char name[256] = {};
	if (gethostname(name, sizeof(name) - 1) != 0 || !name[0])
		return "localhost";
	return name;
}

int AuditLog::start(const char *target, const zelq_audit_options *options)
{
	std::lock_guard<std::mutex> lifecycle(lifecycle_);
	if (!target || !*target) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Audit log: no store given\n");
		return -1;
	}
	{
		std::lock_guard<std::mutex> lock(mutex_);
		if (running_) {
			zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Audit log already runs with store %s\n", describe_.c_str());
			return -1;
		}
	}
	const zelq_audit_options opts = options ? *options : zelq_audit_options{};
	std::shared_ptr<Backend> backend = zelq_store_target_is_postgres(target)
		? zelq::audit::make_postgres_backend(target, opts)
		: zelq::audit::make_sqlite_backend(target, opts);
	if (!backend) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Audit store: this build cannot store to that kind of target\n");
		return -1;
	}
	std::string error;
	if (!backend->open(error)) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Audit store %s cannot be opened: %s\n", backend->describe().c_str(),
			error.c_str());
		return -1;
	}
	const std::string host = opts.host_name && *opts.host_name ? opts.host_name : system_host_name();
	const int64_t last_seq = backend->last_seq(host, error);
	if (!error.empty()) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Audit store %s: cannot read the last sequence of host '%s': %s\n",
			backend->describe().c_str(), host.c_str(), error.c_str());
		backend->close();
		return -1;
	}

	const size_t capacity = opts.queue_capacity ? opts.queue_capacity : kDefaultQueueCapacity;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		ring_.assign(capacity, nullptr);
		head_ = count_ = 0;
		stopping_ = writer_gone_ = false;
		pushed_total_ = committed_total_ = 0;
		running_ = true;
	}
	{
		std::lock_guard<std::mutex> lock(backend_mutex_);
		backend_ = backend;
	}
	describe_ = backend->describe();
	host_ = host;
	next_seq_ = last_seq + 1;
	stat_pushed_ = stat_committed_ = stat_batches_ = 0;
	stat_written_off_ = stat_push_waits_ = stat_push_wait_us_ = 0;
	stat_last_commit_us_ = 0;
	stat_connected_ = true;
	{
		std::lock_guard<std::mutex> lock(refusal_mutex_);
		refusal_logged_ = false;
		refused_since_log_ = 0;
	}
	{
		std::lock_guard<std::mutex> lock(mutex_);
		handed_ = {};
		handed_full_ = no_more_batches_ = committer_gave_up_ = abandon_commits_ = false;
	}
	try {
		committer_ = std::thread([this] { run_committer(); });
		writer_ = std::thread([this] { run_writer(); });
	} catch (const std::system_error &e) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Audit log: cannot start the writer thread: %s\n", e.what());
		finish_commits();
		std::lock_guard<std::mutex> lock(mutex_);
		running_ = false;
		backend->close();
		return -1;
	}
	zelq_log(ZELQ_LOG_NOTICE, ZELQ_HERE, "Audit log started: store %s, host '%s', queue of %zu entries\n",
		describe_.c_str(), host_.c_str(), capacity);
	return 0;
}

void AuditLog::log_refusal(const zelq_auditentry *entry)
{
	std::lock_guard<std::mutex> lock(refusal_mutex_);
	++refused_since_log_;
	const auto now = Clock::now();
	if (refusal_logged_ && now - last_refusal_log_ < kRefusalRelog)
		return;
	zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE,
		"Audit log is not running: %llu entr%s not stored (the latest from '%.*s')\n",
		static_cast<unsigned long long>(refused_since_log_), refused_since_log_ == 1 ? "y" : "ies",
		static_cast<int>(entry->body->source_length), entry->body->texts.data());
	refusal_logged_ = true;
	last_refusal_log_ = now;
	refused_since_log_ = 0;
}

int AuditLog::push(zelq_auditentry *entry)
{
	std::unique_lock<std::mutex> lock(mutex_);
	if (!running_ || stopping_) {
		lock.unlock();
		log_refusal(entry);
		return -1;
	}
	if (count_ == ring_.size() && !writer_gone_) {
		const auto waited_from = Clock::now();
		room_.wait(lock, [this] { return count_ < ring_.size() || writer_gone_; });
		const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - waited_from);
		stat_push_waits_.fetch_add(1, std::memory_order_relaxed);
		stat_push_wait_us_.fetch_add(static_cast<uint64_t>(waited.count()), std::memory_order_relaxed);
	}
	if (writer_gone_) {
		lock.unlock();
		log_refusal(entry);
		return -1;
	}
	__rco_ref(entry, 1, "", ZELQ_HERE);
	ring_[(head_ + count_) % ring_.size()] = entry;
	++count_;
	++pushed_total_;
	// A push wakes the writer only for a full batch (or queue), or when it
	// went to sleep after a long idle spell; otherwise the writer's own
	// timer collects the entry within kBatchWait. Waking it for every entry
	// would cost each push a futex call and the writer a switch.
	if (count_ == kBatchCloseAt || count_ == ring_.size() || writer_idle_) {
		writer_idle_ = false;
		wake_writer_.notify_one();
	}
	lock.unlock();
	stat_pushed_.fetch_add(1, std::memory_order_relaxed);
	if (zelq_thread_counters *counters = zelq_thread_counters_current())
		ZELQ_COUNTER_ADD(counters->audit_pushed, 1);
	return 0;
}

// Moves up to `max` queued entries into `taken`. Under mutex_.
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
	room_.notify_all();
}

// What the writer does next, having `rendered` entries not yet handed over.
// While the committer is busy the writer goes on taking and rendering what
// arrives into the same batch, and hands it over once the committer is free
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
	// full, a flush or stop asks, or the committer is busy anyway; so an
	// entry waits at most about kBatchWait for its batch. After kIdleRounds
	// empty rounds the writer sleeps until a push wakes it, so an idle host
	// does not tick.
	int idle_rounds = 0;
	for (;;) {
		if (committer_gave_up_)
			return Step::kGaveUp;
		if (stopping_ || flush_waiters_ > 0 || count_ >= close_at || handed_full_) {
			if (count_ > 0)
				break;
			if (stopping_)
				return Step::kEnd;
		}
		if (idle_rounds >= kIdleRounds) {
			writer_idle_ = true;
			wake_writer_.wait(lock, [&] { return !writer_idle_ || stopping_; });
			writer_idle_ = false;
			idle_rounds = 0;
		}
		wake_writer_.wait_for(lock, kBatchWait, [&] {
			return count_ >= close_at || stopping_ || committer_gave_up_ ||
				(count_ > 0 && (flush_waiters_ > 0 || handed_full_));
		});
		if (count_ > 0)
			break;
		++idle_rounds;
	}
	// Entries taken at once because the committer is busy start a batch
	// that stays open for kBatchWait or until it holds close_at entries;
	// otherwise they have had their wait already.
	batch_closes_ = handed_full_ ? Clock::now() + kBatchWait : Clock::now();
	take(taken, kBatchMax);
	return Step::kRender;
}

// The batch in hand goes over when the committer is free and the batch is
// closed (full enough, old enough, or a flush or stop asks); until then
// the writer renders what arrives into it. Handing over whatever came
// during the last commit would keep batches at a few dozen entries at a
// moderate steady rate, each paying a commit and an upsert per track.
AuditLog::Step AuditLog::continue_batch(
	std::unique_lock<std::mutex> &lock, std::vector<zelq_auditentry *> &taken, size_t rendered, size_t close_at)
{
	for (;;) {
		if (committer_gave_up_)
			return Step::kGaveUp;
		const bool closed =
			rendered >= close_at || stopping_ || flush_waiters_ > 0 || Clock::now() >= batch_closes_;
		if (closed && !handed_full_)
			return Step::kHandOver;
		if (count_ > 0 && rendered < kBatchMax) {
			take(taken, kBatchMax - rendered);
			return Step::kRender;
		}
		if (closed)
			wake_writer_.wait(lock);  // for the committer, or new entries
		else
			wake_writer_.wait_until(lock, batch_closes_);
	}
}

// Renders `taken` into rows from `at` on.
void AuditLog::render(std::vector<zelq_auditentry *> &taken, Rows &rows, size_t at)
{
	if (at == 0) {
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
		drop_entry(taken[i]);
		taken[i] = nullptr;  // for the writer's error path: dropped already
	}
	taken.clear();
}

void AuditLog::record_commit(size_t count)
{
	stat_committed_.fetch_add(count, std::memory_order_relaxed);
	stat_batches_.fetch_add(1, std::memory_order_relaxed);
	stat_last_commit_us_.store(wall_clock_us(), std::memory_order_relaxed);
	std::lock_guard<std::mutex> lock(mutex_);
	committed_total_ += count;
	committed_.notify_all();
}

// False when the log is stopping and its grace time is over.
bool AuditLog::wait_before_retry(Clock::duration delay)
{
	std::unique_lock<std::mutex> lock(mutex_);
	if (abandon_commits_)
		return false;
	if (stopping_) {
		const auto now = Clock::now();
		if (now >= stop_deadline_)
			return false;
		delay = std::min(delay, stop_deadline_ - now);
	}
	const bool was_stopping = stopping_;
	// A stop request ends the wait early so its grace time starts at once.
	wake_retry_.wait_for(lock, delay, [&] { return stopping_ != was_stopping || abandon_commits_; });
	return true;
}

bool AuditLog::commit_with_retry(zelq::audit::Batch batch)
{
	Clock::duration backoff = kRetryFirst;
	std::string error;
	for (;;) {
		error.clear();
		bool written;
		try {
			written = backend_->write_batch(batch, error);
		} catch (const std::exception &e) {
			written = false;
			error = e.what();
		}
		if (written) {
			if (!stat_connected_.exchange(true))
				zelq_log(ZELQ_LOG_NOTICE, ZELQ_HERE, "Audit store %s available again\n", describe_.c_str());
			record_commit(batch.size());
			return true;
		}
		if (stat_connected_.exchange(false)) {
			zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Audit store %s unavailable: %s; holding %zu entries\n",
				describe_.c_str(), error.c_str(),
				batch.size() + awaiting_handover_.load(std::memory_order_relaxed) + queued());
		}
		if (!wait_before_retry(backoff))
			return false;
		backoff = std::min<Clock::duration>(backoff * 2, kRetryMax);
	}
}

void AuditLog::write_off(size_t held)
{
	std::vector<zelq_auditentry *> dropped;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		writer_gone_ = true;
		while (count_ > 0) {
			dropped.push_back(ring_[head_]);
			ring_[head_] = nullptr;
			head_ = (head_ + 1) % ring_.size();
			--count_;
		}
		room_.notify_all();
		committed_.notify_all();
	}
	for (zelq_auditentry *entry : dropped)
		drop_entry(entry);
	stat_written_off_.fetch_add(held + dropped.size(), std::memory_order_relaxed);
	zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE,
		"Audit store %s still unavailable after %lld s of stopping: %zu entries could not be stored\n",
		describe_.c_str(), static_cast<long long>(std::chrono::seconds(kStopGrace).count()),
		held + dropped.size());
}

// The writer checks and renders a batch while the committer writes the
// previous one, so a batch costs the longer of the two rather than their sum.
void AuditLog::run_writer()
{
	pthread_setname_np(pthread_self(), "zelq-audit");  // for top -H and the store benchmark
	std::vector<zelq_auditentry *> taken;
	size_t rendered = 0;  // into rows_[next], not handed over yet
	bool failed = false;
	try {
		int next = 0;
		for (bool more = true; more;) {
			switch (next_step(taken, rendered)) {
			case Step::kRender: {
				const size_t n = taken.size();
				render(taken, rows_[next], rendered);
				rendered += n;
				break;
			}
			case Step::kHandOver:
				hand_over({rows_[next].rows.data(), rendered});
				next ^= 1;
				rendered = 0;
				break;
			case Step::kGaveUp:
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
		abandon_commits_ = true;
		wake_retry_.notify_all();
	}
	const size_t uncommitted = finish_commits();
	if (failed || uncommitted > 0) {
		write_off(rendered + uncommitted);
		return;
	}
	std::lock_guard<std::mutex> lock(mutex_);
	writer_gone_ = true;
	room_.notify_all();
	committed_.notify_all();
}

// Only while the committer is free (the writer checked, under mutex_).
void AuditLog::hand_over(zelq::audit::Batch batch)
{
	std::lock_guard<std::mutex> lock(mutex_);
	handed_ = batch;
	handed_full_ = true;
	handoff_.notify_one();
}

// Lets the committer finish what it was handed and end. Returns the number
// of entries it gave up on.
size_t AuditLog::finish_commits()
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		no_more_batches_ = true;
		handoff_.notify_all();
	}
	if (committer_.joinable())
		committer_.join();
	std::lock_guard<std::mutex> lock(mutex_);
	return committer_gave_up_ ? handed_.size() : 0;
}

void AuditLog::run_committer()
{
	pthread_setname_np(pthread_self(), "zelq-audit-db");
	for (;;) {
		zelq::audit::Batch batch;
		{
			std::unique_lock<std::mutex> lock(mutex_);
			handoff_.wait(lock, [this] { return handed_full_ || no_more_batches_; });
			if (!handed_full_)
				return;
			batch = handed_;
		}
		const bool committed = commit_with_retry(batch);
		std::lock_guard<std::mutex> lock(mutex_);
		if (!committed) {
			committer_gave_up_ = true;  // handed_ stays: its size is the loss
			wake_writer_.notify_all();
			return;
		}
		handed_ = {};
		handed_full_ = false;
		wake_writer_.notify_all();
	}
}

int AuditLog::flush()
{
	std::unique_lock<std::mutex> lock(mutex_);
	if (!running_)
		return -1;
	const uint64_t target = pushed_total_;
	++flush_waiters_;
	wake_writer_.notify_one();
	committed_.wait(lock, [&] { return committed_total_ >= target || writer_gone_; });
	--flush_waiters_;
	return committed_total_ >= target ? 0 : -1;
}

int AuditLog::stop()
{
	std::lock_guard<std::mutex> lifecycle(lifecycle_);
	{
		std::lock_guard<std::mutex> lock(mutex_);
		if (!running_)
			return 0;
		stopping_ = true;
		stop_deadline_ = Clock::now() + kStopGrace;
		wake_writer_.notify_all();
		wake_retry_.notify_all();
	}
	if (writer_.joinable())
		writer_.join();
	std::shared_ptr<Backend> backend;
	{
		std::lock_guard<std::mutex> lock(backend_mutex_);
		backend = std::move(backend_);
	}
	backend->close();
	uint64_t pushed, stored;
	{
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
	return stat_written_off_.load(std::memory_order_relaxed) == 0 && stored == pushed ? 0 : -1;
}

void AuditLog::stats(zelq_audit_stats *out) const
{
	out->pushed = stat_pushed_.load(std::memory_order_relaxed);
	out->committed = stat_committed_.load(std::memory_order_relaxed);
	out->batches = stat_batches_.load(std::memory_order_relaxed);
	out->queue_depth = queued();
	out->last_commit_us = stat_last_commit_us_.load(std::memory_order_relaxed);
	out->connected = stat_connected_.load(std::memory_order_relaxed) ? 1 : 0;
	out->written_off = stat_written_off_.load(std::memory_order_relaxed);
	out->push_waits = stat_push_waits_.load(std::memory_order_relaxed);
	out->push_wait_us = stat_push_wait_us_.load(std::memory_order_relaxed);
	out->commit_rate = 0;
}

// ---- Entries ----

bool fits_offset(size_t value) { return value <= UINT32_MAX; }

// Appends `text` to the body's texts; false (nothing added) past the
// offsets' range.
bool append_text(EntryBody &body, std::string_view text, uint32_t &offset)
{
	if (!fits_offset(body.texts.size() + text.size()))
		return false;
	offset = static_cast<uint32_t>(body.texts.size());
	body.texts.append(text);
	return true;
}

int append_classifier(zelq_auditentry *entry, const char *key, const char *fmt, va_list args)
{
	EntryBody &body = *entry->body;
	std::string &texts = body.texts;
	const size_t key_offset = texts.size();
	const size_t key_length = std::strlen(key);
	const size_t value_offset = key_offset + key_length;

	// Most values are short: format them on the stack, then copy them in
	// after the key. A longer one is formatted again in place.
	char small[256];
	va_list copy;
	va_copy(copy, args);
	int length = std::vsnprintf(small, sizeof(small), fmt, copy);
	va_end(copy);
	if (length < 0 || !fits_offset(value_offset + static_cast<size_t>(length)))
		return -1;
	texts.append(key, key_length);
	if (static_cast<size_t>(length) < sizeof(small)) {
		texts.append(small, static_cast<size_t>(length));
	} else {
		texts.resize(value_offset + static_cast<size_t>(length));
		length = std::vsnprintf(texts.data() + value_offset, static_cast<size_t>(length) + 1, fmt, args);
		if (length < 0 || value_offset + static_cast<size_t>(length) != texts.size()) {
			texts.resize(key_offset);
			return -1;
		}
	}
	body.items.push_back({static_cast<uint32_t>(key_offset), static_cast<uint32_t>(key_length),
		static_cast<uint32_t>(value_offset), static_cast<uint32_t>(length), 0, EntryBody::kClassifier});
	return 0;
}

int append_device(zelq_auditentry *entry, const char *device, EntryBody::Kind kind, int retry)
{
	EntryBody &body = *entry->body;
	const std::string_view text(device);
	uint32_t offset = 0;
	if (!append_text(body, text, offset))
		return -1;
	body.items.push_back({offset, static_cast<uint32_t>(text.size()), 0, 0, retry, kind});
	return 0;
}

int64_t time_us_of(const timeval *time)
{
	if (!time)
		return wall_clock_us();
	return static_cast<int64_t>(time->tv_sec) * 1000000 + time->tv_usec;
}

// Runs `read` on the running store's backend, with the readers' errors.
template <typename Read>
int read_store(Read read)
{
	std::shared_ptr<Backend> backend = audit_log().backend();
	if (!backend) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Audit log is not running: nothing to read\n");
		return -1;
	}
	try {
		return read(*backend);
	} catch (const std::exception &e) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Reading the audit store failed: %s\n", e.what());
		return -1;
	}
}

}  // namespace

extern "C" {

ZELQ_API struct zelq_auditentry *zelq_auditentry_alloc2(const char *source, int type, int subtype,
	const char *correlation, const struct timeval *time)
{
	void *memory = __rco_alloc(sizeof(zelq_auditentry), destroy_entry, 0, "", ZELQ_HERE);
	if (!memory)
		return nullptr;
	auto *entry = new (memory) zelq_auditentry{nullptr, type, subtype, time_us_of(time)};
	try {
		entry->body = take_body();
		EntryBody &body = *entry->body;
		const std::string_view source_text = source ? source : "";
		const std::string_view correlation_text = correlation ? correlation : "";
		uint32_t offset = 0;
		if (!append_text(body, source_text, offset) || !append_text(body, correlation_text, offset)) {
			zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Audit entry texts too long\n");
			drop_entry(entry);
			return nullptr;
		}
		body.source_length = static_cast<uint32_t>(source_text.size());
		body.correlation_length = static_cast<uint32_t>(correlation_text.size());
	} catch (const std::bad_alloc &) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Out of memory building an audit entry\n");
		drop_entry(entry);
		return nullptr;
	}
	return entry;
}

ZELQ_API int zelq_auditentry_add_classifier2(struct zelq_auditentry *entry, const char *key, const char *fmt, ...)
{
	if (!entry || !key || !fmt)
		return -1;
	va_list args;
	va_start(args, fmt);
	int result;
	try {
		result = append_classifier(entry, key, fmt, args);
	} catch (const std::bad_alloc &) {
		result = -1;
	}
	va_end(args);
	if (result != 0)
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Cannot add classifier '%s' to an audit entry\n", key);
	return result;
}

ZELQ_API int zelq_auditentry_add_witness(struct zelq_auditentry *entry, const char *device)
{
	if (!entry || !device)
		return -1;
	try {
		return append_device(entry, device, EntryBody::kWitness, 0);
	} catch (const std::bad_alloc &) {
		return -1;
	}
}

ZELQ_API int zelq_auditentry_add_snapshot_w_retry(struct zelq_auditentry *entry, const char *device, int retry)
{
	if (!entry || !device)
		return -1;
	try {
		return append_device(entry, device, EntryBody::kSnapshot, retry);
	} catch (const std::bad_alloc &) {
		return -1;
	}
}

ZELQ_API int zelq_auditlog_push(struct zelq_auditentry *entry)
{
	if (!entry)
		return -1;
	return audit_log().push(entry);
}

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

}
