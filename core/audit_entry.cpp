// Audit entries as a sensor builds them. Texts are formatted into a body
// drawn from a pool, so building an entry on a busy sensor thread allocates
// almost nothing; the JSON check and rendering wait for the log's writer.
#include "audit_entry.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "audit_clock.h"
#include "zelq/logger.h"
#include "zelq/rco.h"

namespace zelq::audit {

void drop_entry(zelq_auditentry *entry) { __rco_ref(entry, -1, "", ZELQ_HERE); }

}  // namespace zelq::audit

namespace {

using zelq::audit::drop_entry;
using zelq::audit::EntryBody;
using zelq::audit::wall_clock_us;

constexpr size_t kBodyTextReserve = 1024;
constexpr size_t kBodyItemReserve = 16;
constexpr size_t kBodyKeepText = 4096;    // larger bodies are freed, not pooled
constexpr size_t kBodyKeepItems = 64;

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

void destroy_entry(void *obj)
{
	auto *entry = static_cast<zelq_auditentry *>(obj);
	if (entry->body)
		give_body(entry->body);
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

}
