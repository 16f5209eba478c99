// Audit entries as a sensor builds them. Texts are formatted into a body
// drawn from a pool, so building an entry on a busy sensor thread allocates
// almost nothing; the JSON check and rendering wait for the log's writer.
#include "audit_entry.h"

#include <algorithm>
#include <charconv>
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

// ---- Classifier values without vsnprintf ----

// A conversion of a format after its '%': flags, width, precision, 'l' and
// the conversion letter, as far as append_formatted takes them.
struct Conversion {
	char letter = 0;  // 'd', 's', 'f' or '%'
	bool zero_pad = false;
	bool is_long = false;
	int width = 0;
	int precision = -1;  // -1: none given
	size_t length = 0;  // bytes of the format after the '%'
};

// Widths and precisions taken here: larger ones go to vsnprintf.
constexpr int kMaxWidth = 32;
constexpr int kMaxPrecision = 40;

// Reads a number of at most two digits at `text`; -1 when there is none.
int small_number(const char *text, size_t &at)
{
	if (text[at] < '0' || text[at] > '9')
		return -1;
	int value = text[at++] - '0';
	if (text[at] >= '0' && text[at] <= '9')
		value = value * 10 + (text[at++] - '0');
	return text[at] >= '0' && text[at] <= '9' ? -1 : value;
}

// The conversion at `text` (just after a '%'); false for one left to
// vsnprintf.
bool read_conversion(const char *text, Conversion &c)
{
	size_t at = 0;
	if (text[at] == '%') {
		c.letter = '%';
		c.length = 1;
		return true;
	}
	if (text[at] == '0') {
		c.zero_pad = true;
		++at;
	}
	if (text[at] >= '1' && text[at] <= '9') {
		c.width = small_number(text, at);
		if (c.width < 0 || c.width > kMaxWidth)
			return false;
	}
	if (text[at] == '.') {
		++at;
		c.precision = small_number(text, at);
		if (c.precision < 0 || c.precision > kMaxPrecision)
			return false;
	}
	if (text[at] == 'l') {
		c.is_long = true;
		++at;
	}
	c.letter = text[at];
	c.length = at + 1;
	switch (c.letter) {
	case 'd':
		return c.precision < 0;
	case 's':
		return !c.zero_pad && c.width == 0 && c.precision < 0 && !c.is_long;
	case 'f':
		// %lf is %f; flags and widths are left to vsnprintf.
		return !c.zero_pad && c.width == 0;
	default:
		return false;
	}
}

// Whether append_formatted takes every conversion of `fmt`.
bool takes_format(const char *fmt)
{
	for (const char *at = std::strchr(fmt, '%'); at; at = std::strchr(at, '%')) {
		Conversion c;
		if (!read_conversion(at + 1, c))
			return false;
		at += 1 + c.length;
	}
	return true;
}

void append_integer(std::string &out, long value, const Conversion &c)
{
	char digits[24];
	const auto [end, error] = std::to_chars(digits, digits + sizeof(digits), value);
	(void)error;  // 24 bytes hold any long
	const size_t length = static_cast<size_t>(end - digits);
	const size_t pad = static_cast<size_t>(c.width) > length ? static_cast<size_t>(c.width) - length : 0;
	if (!c.zero_pad) {
		out.append(pad, ' ');
		out.append(digits, length);
		return;
	}
	// Zeros go between the sign and the digits.
	const size_t sign = value < 0 ? 1 : 0;
	out.append(digits, sign);
	out.append(pad, '0');
	out.append(digits + sign, length - sign);
}

void append_fixed(std::string &out, double value, int precision)
{
	// The largest double has 309 digits before the point.
	char text[320 + kMaxPrecision];
	const auto [end, error] =
		std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, precision < 0 ? 6 : precision);
	(void)error;  // the buffer holds any double at that precision
	out.append(text, static_cast<size_t>(end - text));
}

}  // namespace

bool zelq::audit::append_formatted(std::string &out, const char *fmt, va_list args)
{
	if (!takes_format(fmt))
		return false;
	va_list values;
	va_copy(values, args);
	for (const char *at = fmt; *at;) {
		const char *percent = std::strchr(at, '%');
		if (!percent) {
			out.append(at);
			break;
		}
		out.append(at, static_cast<size_t>(percent - at));
		Conversion c;
		read_conversion(percent + 1, c);
		at = percent + 1 + c.length;
		switch (c.letter) {
		case '%':
			out.push_back('%');
			break;
		case 'd':
			append_integer(out, c.is_long ? va_arg(values, long) : va_arg(values, int), c);
			break;
		case 's': {
			const char *text = va_arg(values, const char *);
			out.append(text ? text : "(null)");
			break;
		}
		default:
			append_fixed(out, va_arg(values, double), c.precision);
			break;
		}
	}
	va_end(values);
	return true;
}

namespace {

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

// Appends the value `fmt` and `args` make to `texts`: straight in for the
// formats sensors use, through vsnprintf for any other. Its length, or -1
// (`texts` may then hold part of it).
long append_value(std::string &texts, const char *fmt, va_list args)
{
	const size_t value_offset = texts.size();
	if (zelq::audit::append_formatted(texts, fmt, args))
		return static_cast<long>(texts.size() - value_offset);
	// Most values are short: format them on the stack, then copy them in.
	// A longer one is formatted again in place.
	char small[256];
	va_list copy;
	va_copy(copy, args);
	const int length = std::vsnprintf(small, sizeof(small), fmt, copy);
	va_end(copy);
	if (length < 0 || !fits_offset(value_offset + static_cast<size_t>(length)))
		return -1;
	if (static_cast<size_t>(length) < sizeof(small)) {
		texts.append(small, static_cast<size_t>(length));
		return length;
	}
	texts.resize(value_offset + static_cast<size_t>(length));
	const int written = std::vsnprintf(texts.data() + value_offset, static_cast<size_t>(length) + 1, fmt, args);
	return written == length ? length : -1;
}

int append_classifier(zelq_auditentry *entry, const char *key, const char *fmt, va_list args)
{
	EntryBody &body = *entry->body;
	std::string &texts = body.texts;
	const size_t key_offset = texts.size();
	const size_t key_length = std::strlen(key);
	const size_t value_offset = key_offset + key_length;
	texts.append(key, key_length);
	const long length = append_value(texts, fmt, args);
	if (length < 0 || !fits_offset(texts.size())) {
		texts.resize(key_offset);
		return -1;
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
