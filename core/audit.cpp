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

#include <jansson.h>
#include <unistd.h>

#include <algorithm>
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
#include "zelq/counters.h"
#include "zelq/logger.h"
#include "zelq/rco.h"

struct zelq_auditentry {
	// Keys and values live back to back in one text, so adding a classifier
	// costs no allocation once the text has grown to its usual size.
	struct Classifier {
		uint32_t key_offset, key_length, value_offset, value_length;
	};

	std::string source;
	std::string correlation;
	int type = 0;
	int subtype = 0;
	int64_t time_us = 0;
	std::string texts;
	std::vector<Classifier> classifiers;
	std::vector<std::string> witnesses;
	std::vector<std::pair<std::string, int>> snapshots;

	std::string_view text(uint32_t offset, uint32_t length) const { return {texts.data() + offset, length}; }
};

namespace {

using Clock = std::chrono::steady_clock;
using zelq::audit::Backend;
using zelq::audit::StoredEntry;

constexpr size_t kDefaultQueueCapacity = 65536;
constexpr size_t kBatchCloseAt = 256;
constexpr size_t kBatchMax = 4096;
constexpr auto kBatchWait = std::chrono::milliseconds(20);
constexpr auto kRetryFirst = std::chrono::milliseconds(100);
constexpr auto kRetryMax = std::chrono::seconds(5);
constexpr auto kStopGrace = std::chrono::seconds(10);
constexpr auto kRefusalRelog = std::chrono::seconds(60);
constexpr size_t kClassifierTextReserve = 768;
constexpr size_t kQuotedValueMax = 200;  // of a bad classifier value, in its log line

int64_t wall_clock_us()
{
	timeval tv{};
	gettimeofday(&tv, nullptr);
	return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

void drop_entry(zelq_auditentry *entry) { __rco_ref(entry, -1, "", ZELQ_HERE); }

void destroy_entry(void *obj) { static_cast<zelq_auditentry *>(obj)->~zelq_auditentry(); }

// ---- JSON text ----

// Length of the valid UTF-8 sequence starting at text[i], or 0.
size_t utf8_sequence_length(std::string_view text, size_t i)
{
	const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
	const unsigned char lead = byte(i);
	size_t length;
	unsigned int min_value;
	if (lead >= 0xc2 && lead <= 0xdf) {
		length = 2, min_value = 0x80;
	} else if (lead >= 0xe0 && lead <= 0xef) {
		length = 3, min_value = 0x800;
	} else if (lead >= 0xf0 && lead <= 0xf4) {
		length = 4, min_value = 0x10000;
	} else {
		return 0;
	}
	if (i + length > text.size())
		return 0;
	unsigned int value = lead & (0x7f >> length);
	for (size_t k = 1; k < length; ++k) {
		if ((byte(i + k) & 0xc0) != 0x80)
			return 0;
		value = (value << 6) | (byte(i + k) & 0x3f);
	}
	if (value < min_value || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
		return 0;
	return length;
}

// Appends `text` as a JSON string. Bytes that are not UTF-8 become U+FFFD:
// the stored document must stay valid JSON for the store's JSON functions.
void append_json_string(std::string &out, std::string_view text)
{
	static const char hex[] = "0123456789abcdef";
	out += '"';
	for (size_t i = 0; i < text.size();) {
		const unsigned char c = static_cast<unsigned char>(text[i]);
		if (c == '"' || c == '\\') {
			out += '\\';
			out += static_cast<char>(c);
		} else if (c == '\n') {
			out += "\\n";
		} else if (c == '\t') {
			out += "\\t";
		} else if (c == '\r') {
			out += "\\r";
		} else if (c < 0x20) {
			out += "\\u00";
			out += hex[c >> 4];
			out += hex[c & 0xf];
		} else if (c >= 0x80) {
			size_t length = utf8_sequence_length(text, i);
			if (length == 0) {
				out += "\\ufffd";
				++i;
				continue;
			}
			out.append(text.substr(i, length));
			i += length;
			continue;
		} else {
			out += static_cast<char>(c);
		}
		++i;
	}
	out += '"';
}

// Whether the text is one JSON value (of any kind); the reason otherwise.
bool is_json(std::string_view text, std::string &reason)
{
	json_error_t error;
	json_t *value = json_loadb(text.data(), text.size(), JSON_DECODE_ANY, &error);
	if (!value) {
		reason = error.text;
		return false;
	}
	json_decref(value);
	return true;
}

// Texts the writer already found to be JSON. Sensors repeat most classifier
// values (the event source, the destination codes, a track's id), so the
// writer parses each of those once instead of once per entry.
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
	if (known.contains(text))
		return true;
	if (!is_json(text, reason))
		return false;
	known.add(text);
	return true;
}

std::string render_classifiers(const zelq_auditentry &entry, KnownJson &known)
{
	std::string out;
	out.reserve(entry.texts.size() + 4 * entry.classifiers.size() + 2);
	out += '{';
	std::string reason;
	for (size_t i = 0; i < entry.classifiers.size(); ++i) {
		const auto &c = entry.classifiers[i];
		const std::string_view key = entry.text(c.key_offset, c.key_length);
		const std::string_view value = entry.text(c.value_offset, c.value_length);
		if (i > 0)
			out += ',';
		append_json_string(out, key);
		out += ':';
		if (is_known_json(known, value, reason)) {
			out.append(value);
			continue;
		}
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE,
			"Audit entry from '%s': classifier '%.*s' is not JSON (%s); stored as a JSON string: '%.*s'%s\n",
			entry.source.c_str(), static_cast<int>(key.size()), key.data(), reason.c_str(),
			static_cast<int>(std::min(value.size(), kQuotedValueMax)), value.data(),
			value.size() > kQuotedValueMax ? "..." : "");
		append_json_string(out, value);
	}
	out += '}';
	return out;
}

std::string render_witnesses(const zelq_auditentry &entry)
{
	std::string out = "[";
	for (size_t i = 0; i < entry.witnesses.size(); ++i) {
		if (i > 0)
			out += ',';
		append_json_string(out, entry.witnesses[i]);
	}
	out += ']';
	return out;
}

std::string render_snapshots(const zelq_auditentry &entry)
{
	std::string out = "[";
	for (size_t i = 0; i < entry.snapshots.size(); ++i) {
		if (i > 0)
			out += ',';
		out += "{\"device\":";
		append_json_string(out, entry.snapshots[i].first);
		out += ",\"retry\":";
		out += std::to_string(entry.snapshots[i].second);
		out += '}';
	}
	out += ']';
	return out;
}

// ---- The log ----

class AuditLog {
public:
	int start(const char *target, const zelq_audit_options *options);
	int push(zelq_auditentry *entry);
	int flush();
	void stop();
	void stats(zelq_audit_stats *out) const;
	std::shared_ptr<Backend> backend() const
	{
		std::lock_guard<std::mutex> lock(backend_mutex_);
		return backend_;
	}

private:
	void run_writer();
	bool take_batch(std::vector<zelq_auditentry *> &taken);
	void render_batch(std::vector<zelq_auditentry *> &taken, std::vector<StoredEntry> &batch);
	bool commit_with_retry(const std::vector<StoredEntry> &batch);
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

	mutable std::mutex mutex_;  // everything down to committed_total_
	std::condition_variable wake_writer_;
	std::condition_variable room_;
	std::condition_variable committed_;
	std::vector<zelq_auditentry *> ring_;
	size_t head_ = 0;
	size_t count_ = 0;
	bool running_ = false;      // accepting pushes
	bool stopping_ = false;     // stop asked: drain, then end
	bool writer_gone_ = false;  // the writer ended; nothing more is stored
	int flush_waiters_ = 0;
	Clock::time_point stop_deadline_{};
	uint64_t pushed_total_ = 0;
	uint64_t committed_total_ = 0;

	mutable std::mutex backend_mutex_;
	std::shared_ptr<Backend> backend_;
	std::string describe_;
	std::string host_;
	int64_t next_seq_ = 1;
	KnownJson known_json_;  // writer thread only
	std::thread writer_;

	std::atomic<uint64_t> stat_pushed_{0};
	std::atomic<uint64_t> stat_committed_{0};
	std::atomic<uint64_t> stat_batches_{0};
	std::atomic<int64_t> stat_last_commit_us_{0};
	std::atomic<bool> stat_connected_{false};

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

bool is_postgres_target(std::string_view target)
{
	return target.starts_with("postgresql://") || target.starts_with("postgres://");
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
	std::shared_ptr<Backend> backend = is_postgres_target(target)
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
	stat_last_commit_us_ = 0;
	stat_connected_ = true;
	{
		std::lock_guard<std::mutex> lock(refusal_mutex_);
		refusal_logged_ = false;
		refused_since_log_ = 0;
	}
	try {
		writer_ = std::thread([this] { run_writer(); });
	} catch (const std::system_error &e) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Audit log: cannot start the writer thread: %s\n", e.what());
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
		"Audit log is not running: %llu entr%s not stored (the latest from '%s')\n",
		static_cast<unsigned long long>(refused_since_log_), refused_since_log_ == 1 ? "y" : "ies",
		entry->source.c_str());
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
	room_.wait(lock, [this] { return count_ < ring_.size() || writer_gone_; });
	if (writer_gone_) {
		lock.unlock();
		log_refusal(entry);
		return -1;
	}
	__rco_ref(entry, 1, "", ZELQ_HERE);
	ring_[(head_ + count_) % ring_.size()] = entry;
	++count_;
	++pushed_total_;
	// The writer waits either for a first entry or for a full batch.
	if (count_ == 1 || count_ == kBatchCloseAt || count_ == ring_.size())
		wake_writer_.notify_one();
	lock.unlock();
	stat_pushed_.fetch_add(1, std::memory_order_relaxed);
	if (zelq_thread_counters *counters = zelq_thread_counters_current())
		ZELQ_COUNTER_ADD(counters->audit_pushed, 1);
	return 0;
}

bool AuditLog::take_batch(std::vector<zelq_auditentry *> &taken)
{
	std::unique_lock<std::mutex> lock(mutex_);
	wake_writer_.wait(lock, [this] { return count_ > 0 || stopping_; });
	if (count_ == 0)
		return false;
	// A queue smaller than a batch closes the batch when it is full, so
	// pushers waiting for room are not kept waiting for the timer too.
	const size_t close_at = std::min(kBatchCloseAt, ring_.size());
	if (count_ < close_at && !stopping_ && flush_waiters_ == 0) {
		wake_writer_.wait_for(lock, kBatchWait,
			[&] { return count_ >= close_at || stopping_ || flush_waiters_ > 0; });
	}
	const size_t n = std::min(count_, kBatchMax);
	taken.clear();
	for (size_t i = 0; i < n; ++i) {
		taken.push_back(ring_[head_]);
		ring_[head_] = nullptr;
		head_ = (head_ + 1) % ring_.size();
	}
	count_ -= n;
	room_.notify_all();
	return true;
}

void AuditLog::render_batch(std::vector<zelq_auditentry *> &taken, std::vector<StoredEntry> &batch)
{
	batch.clear();
	batch.reserve(taken.size());
	for (zelq_auditentry *entry : taken) {
		StoredEntry stored;
		stored.host = host_;
		stored.seq = next_seq_++;
		stored.source = entry->source;
		stored.type = entry->type;
		stored.subtype = entry->subtype;
		stored.correlation = entry->correlation;
		stored.time_us = entry->time_us;
		stored.classifiers = render_classifiers(*entry, known_json_);
		stored.witnesses = render_witnesses(*entry);
		stored.snapshots = render_snapshots(*entry);
		batch.push_back(std::move(stored));
		drop_entry(entry);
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
	if (stopping_) {
		const auto now = Clock::now();
		if (now >= stop_deadline_)
			return false;
		delay = std::min(delay, stop_deadline_ - now);
	}
	const bool was_stopping = stopping_;
	// A stop request ends the wait early so its grace time starts at once.
	wake_writer_.wait_for(lock, delay, [&] { return stopping_ != was_stopping; });
	return true;
}

bool AuditLog::commit_with_retry(const std::vector<StoredEntry> &batch)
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
				describe_.c_str(), error.c_str(), batch.size() + queued());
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
	zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE,
		"Audit store %s still unavailable after %lld s of stopping: %zu entries could not be stored\n",
		describe_.c_str(), static_cast<long long>(std::chrono::seconds(kStopGrace).count()),
		held + dropped.size());
}

void AuditLog::run_writer()
{
	std::vector<zelq_auditentry *> taken;
	std::vector<StoredEntry> batch;
	try {
		while (take_batch(taken)) {
			render_batch(taken, batch);
			if (!commit_with_retry(batch)) {
				write_off(batch.size());
				return;
			}
		}
	} catch (const std::exception &e) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Audit writer failed: %s\n", e.what());
		for (zelq_auditentry *entry : taken)
			drop_entry(entry);
		write_off(batch.size());
		return;
	}
	std::lock_guard<std::mutex> lock(mutex_);
	writer_gone_ = true;
	room_.notify_all();
	committed_.notify_all();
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

void AuditLog::stop()
{
	std::lock_guard<std::mutex> lifecycle(lifecycle_);
	{
		std::lock_guard<std::mutex> lock(mutex_);
		if (!running_)
			return;
		stopping_ = true;
		stop_deadline_ = Clock::now() + kStopGrace;
		wake_writer_.notify_all();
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
}

void AuditLog::stats(zelq_audit_stats *out) const
{
	out->pushed = stat_pushed_.load(std::memory_order_relaxed);
	out->committed = stat_committed_.load(std::memory_order_relaxed);
	out->batches = stat_batches_.load(std::memory_order_relaxed);
	out->queue_depth = queued();
	out->last_commit_us = stat_last_commit_us_.load(std::memory_order_relaxed);
	out->connected = stat_connected_.load(std::memory_order_relaxed) ? 1 : 0;
}

// ---- Entries ----

bool fits_offset(size_t value) { return value <= UINT32_MAX; }

int append_classifier(zelq_auditentry *entry, const char *key, const char *fmt, va_list args)
{
	std::string &texts = entry->texts;
	if (texts.capacity() < kClassifierTextReserve)
		texts.reserve(kClassifierTextReserve);
	const size_t key_offset = texts.size();
	const size_t key_length = std::strlen(key);
	texts.append(key, key_length);
	const size_t value_offset = texts.size();

	// Format straight into the spare room; grow and format again if short.
	size_t room = std::max<size_t>(texts.capacity() - value_offset, 64);
	texts.resize(value_offset + room);
	va_list copy;
	va_copy(copy, args);
	int length = std::vsnprintf(texts.data() + value_offset, room + 1, fmt, copy);
	va_end(copy);
	if (length >= 0 && static_cast<size_t>(length) > room) {
		texts.resize(value_offset + static_cast<size_t>(length));
		length = std::vsnprintf(texts.data() + value_offset, static_cast<size_t>(length) + 1, fmt, args);
	}
	if (length < 0 || !fits_offset(value_offset + static_cast<size_t>(length))) {
		texts.resize(key_offset);
		return -1;
	}
	texts.resize(value_offset + static_cast<size_t>(length));
	entry->classifiers.push_back({static_cast<uint32_t>(key_offset), static_cast<uint32_t>(key_length),
		static_cast<uint32_t>(value_offset), static_cast<uint32_t>(length)});
	return 0;
}

int64_t time_us_of(const timeval *time)
{
	if (!time)
		return wall_clock_us();
	return static_cast<int64_t>(time->tv_sec) * 1000000 + time->tv_usec;
}

}  // namespace

extern "C" {

ZELQ_API struct zelq_auditentry *zelq_auditentry_alloc2(const char *source, int type, int subtype,
	const char *correlation, const struct timeval *time)
{
	void *memory = __rco_alloc(sizeof(zelq_auditentry), destroy_entry, 0, "", ZELQ_HERE);
	if (!memory)
		return nullptr;
	// The members' default constructors cannot throw, so the destructor
	// always finds a constructed object.
	auto *entry = new (memory) zelq_auditentry;
	try {
		entry->source = source ? source : "";
		entry->correlation = correlation ? correlation : "";
	} catch (const std::bad_alloc &) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Out of memory building an audit entry\n");
		drop_entry(entry);
		return nullptr;
	}
	entry->type = type;
	entry->subtype = subtype;
	entry->time_us = time_us_of(time);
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
		entry->witnesses.emplace_back(device);
	} catch (const std::bad_alloc &) {
		return -1;
	}
	return 0;
}

ZELQ_API int zelq_auditentry_add_snapshot_w_retry(struct zelq_auditentry *entry, const char *device, int retry)
{
	if (!entry || !device)
		return -1;
	try {
		entry->snapshots.emplace_back(device, retry);
	} catch (const std::bad_alloc &) {
		return -1;
	}
	return 0;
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

ZELQ_API void zelq_auditlog_stop(void)
{
	try {
		audit_log().stop();
	} catch (const std::exception &e) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Audit log stop failed: %s\n", e.what());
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
	std::shared_ptr<Backend> backend = audit_log().backend();
	if (!backend) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Audit log is not running: nothing to read\n");
		return -1;
	}
	try {
		return backend->read_newest(count, fn, arg);
	} catch (const std::exception &e) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Reading the audit store failed: %s\n", e.what());
		return -1;
	}
}

ZELQ_API int zelq_auditlog_read_since(int64_t since_id, size_t limit, zelq_audit_row_fn fn, void *arg)
{
	if (!fn)
		return -1;
	std::shared_ptr<Backend> backend = audit_log().backend();
	if (!backend) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Audit log is not running: nothing to read\n");
		return -1;
	}
	try {
		return backend->read_since(since_id, limit, fn, arg);
	} catch (const std::exception &e) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Reading the audit store failed: %s\n", e.what());
		return -1;
	}
}

}
