// Dynamic texts. Formatting tries once into the room already there and, when
// that is not enough, grows and formats again from a copy of the arguments,
// so no byte is ever lost to a too-small buffer.
#include "zelq/strings.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "zelq/logger.h"
#include "zelq/memory.h"

namespace {

constexpr size_t kDefaultCapacity = 64;

// Grows the text to at least `needed` bytes; the handle is updated only on
// success, so a failure leaves the old text in place.
bool ensure_capacity(struct zelq_str **buf, size_t needed)
{
	if ((*buf)->capacity >= needed)
		return true;
	size_t capacity = (*buf)->capacity ? (*buf)->capacity : kDefaultCapacity;
	while (capacity < needed)
		capacity = capacity > SIZE_MAX / 2 ? needed : capacity * 2;
	auto *grown = static_cast<struct zelq_str *>(
		__zelq_realloc(*buf, sizeof(struct zelq_str) + capacity, ZELQ_HERE));
	if (!grown)
		return false;
	grown->capacity = capacity;
	*buf = grown;
	return true;
}

// The most bytes (NUL included) the text may hold after this call.
size_t room_limit(const struct zelq_str *buf, ssize_t max_len)
{
	if (max_len > 0)
		return static_cast<size_t>(max_len);
	if (max_len < 0)
		return buf->capacity;
	return SIZE_MAX;
}

}  // namespace

extern "C" {

ZELQ_API struct zelq_str *zelq_str_create(size_t capacity)
{
	if (capacity == 0)
		capacity = 1;
	if (capacity > SIZE_MAX - sizeof(struct zelq_str)) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Text of %zu bytes is too large\n", capacity);
		return nullptr;
	}
	auto *buf = static_cast<struct zelq_str *>(__zelq_calloc(1, sizeof(struct zelq_str) + capacity, ZELQ_HERE));
	if (buf)
		buf->capacity = capacity;
	return buf;
}

ZELQ_API int __zelq_str_helper(struct zelq_str **buf, ssize_t max_len, int append, const char *fmt, va_list ap)
{
	if (!buf || !fmt)
		return -1;
	if (!*buf && !(*buf = zelq_str_create(kDefaultCapacity)))
		return -1;
	struct zelq_str *text = *buf;
	size_t start = append ? text->used : 0;
	size_t limit = room_limit(text, max_len);
	if (start + 1 >= limit) {
		// Already at the cap: nothing more fits (a replace still empties it).
		if (!append && text->capacity > 0) {
			text->str[0] = '\0';
			text->used = 0;
		}
		return static_cast<int>(text->used);
	}

	// A replace formats into a scratch area first, so the old text survives
	// a failed growth.
	char scratch[256];
	size_t try_room = text->capacity > start ? text->capacity - start : 0;
	if (try_room > limit - start)
		try_room = limit - start;
	char *first_try = append ? text->str + start : scratch;
	size_t first_room = append ? try_room : sizeof scratch;

	va_list copy;
	va_copy(copy, ap);
	int n = std::vsnprintf(first_try, first_room, fmt, copy);
	va_end(copy);
	if (n < 0) {
		if (text->capacity > text->used)
			text->str[text->used] = '\0';
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Cannot format text '%s'\n", fmt);
		return -1;
	}
	size_t len = static_cast<size_t>(n);
	size_t wanted = start + len + 1;
	if (wanted > limit)
		wanted = limit;
	if (!ensure_capacity(buf, wanted)) {
		if (text->capacity > text->used)
			text->str[text->used] = '\0';
		return -1;
	}
	text = *buf;
	size_t room = wanted - start;
	if (!append && len < sizeof scratch) {
		size_t keep = len < room ? len : room - 1;
		std::memcpy(text->str, scratch, keep);
		text->str[keep] = '\0';
	} else if (!append || len >= try_room) {
		std::vsnprintf(text->str + start, room, fmt, ap);
	}
	text->used = start + (len < room ? len : room - 1);
	return static_cast<int>(text->used);
}

ZELQ_API int zelq_str_append(struct zelq_str **buf, ssize_t max_len, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = __zelq_str_helper(buf, max_len, 1, fmt, ap);
	va_end(ap);
	return r;
}

ZELQ_API int zelq_str_set(struct zelq_str **buf, ssize_t max_len, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = __zelq_str_helper(buf, max_len, 0, fmt, ap);
	va_end(ap);
	return r;
}

ZELQ_API char *zelq_str_buffer(const struct zelq_str *buf)
{
	static char empty[1] = "";
	if (!buf || buf->capacity == 0)
		return empty;
	return const_cast<char *>(buf->str);
}

ZELQ_API size_t zelq_str_strlen(const struct zelq_str *buf) { return buf ? buf->used : 0; }

ZELQ_API size_t zelq_str_size(const struct zelq_str *buf) { return buf ? buf->capacity : 0; }

ZELQ_API void zelq_str_reset(struct zelq_str *buf)
{
	if (!buf)
		return;
	buf->used = 0;
	if (buf->capacity > 0)
		buf->str[0] = '\0';
}

}  // extern "C"
