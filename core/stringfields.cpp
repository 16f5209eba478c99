// Pooled text fields. A pool is one block carved from the front; each text
// is preceded by its 16-bit space. Texts are never moved, so a record's
// fields stay valid until they are set again; a pool is freed when its last
// text is released (the head pool is rewound instead, as it keeps taking new
// texts).
#include "zelq/stringfields.h"

#include <cstdint>
#include <cstring>

#include "zelq/logger.h"
#include "zelq/memory.h"

struct zelq_string_field_pool {
	zelq_string_field_pool *prev;  // older pools
	size_t size;                   // bytes in base
	size_t used;
	size_t active;  // texts handed out and not yet released
	char base[];
};

namespace {

constexpr size_t kMaxSpace = 65535;
constexpr size_t kDefaultPoolSize = 128;

// The shared empty text: two bytes of space (0) and a NUL.
alignas(2) const unsigned char g_empty_storage[4] = {0, 0, 0, 0};
const char *const g_empty = reinterpret_cast<const char *>(g_empty_storage) + 2;

size_t slot_bytes(size_t needed) { return (sizeof(uint16_t) + needed + 1) & ~size_t{1}; }

void set_space(const char *text, size_t space)
{
	uint16_t value = static_cast<uint16_t>(space > kMaxSpace ? kMaxSpace : space);
	std::memcpy(const_cast<char *>(text) - sizeof(uint16_t), &value, sizeof value);
}

bool pool_holds(const zelq_string_field_pool *pool, const char *text)
{
	return text >= pool->base && text < pool->base + pool->used;
}

zelq_string_field_pool *new_pool(size_t size, zelq_string_field_pool *prev)
{
	auto *pool = static_cast<zelq_string_field_pool *>(
		__zelq_calloc(1, sizeof(zelq_string_field_pool) + size, ZELQ_HERE));
	if (!pool)
		return nullptr;
	pool->prev = prev;
	pool->size = size;
	return pool;
}

}  // namespace

extern "C" {

ZELQ_API int zelq_string_field_init(struct zelq_string_field_mgr *mgr, struct zelq_string_field_pool **pool_head,
	size_t size, zelq_string_field *fields, size_t count)
{
	if (!mgr || !pool_head)
		return -1;
	mgr->empty = g_empty;
	mgr->last_alloc = 0;
	*pool_head = new_pool(size ? size : kDefaultPoolSize, nullptr);
	if (!*pool_head)
		return -1;
	for (size_t i = 0; fields && i < count; ++i)
		fields[i] = g_empty;
	return 0;
}

ZELQ_API void zelq_string_field_free_memory(struct zelq_string_field_mgr *mgr,
	struct zelq_string_field_pool **pool_head)
{
	if (!pool_head)
		return;
	for (zelq_string_field_pool *pool = *pool_head; pool;) {
		zelq_string_field_pool *prev = pool->prev;
		__zelq_free(pool, ZELQ_HERE);
		pool = prev;
	}
	*pool_head = nullptr;
	if (mgr)
		mgr->last_alloc = 0;
}

ZELQ_API int __zelq_string_field_ptr_grow(struct zelq_string_field_mgr *mgr,
	struct zelq_string_field_pool **pool_head, size_t needed, const zelq_string_field *field)
{
	if (!mgr || !pool_head || !*pool_head || !field || !*field || needed > kMaxSpace)
		return -1;
	const char *text = *field;
	zelq_string_field_pool *head = *pool_head;
	if (text == mgr->empty || reinterpret_cast<size_t>(text) != mgr->last_alloc || !pool_holds(head, text))
		return -1;
	if (needed <= ZELQ_STRING_FIELD_SPACE(text))
		return 0;
	size_t start = static_cast<size_t>(text - head->base) - sizeof(uint16_t);
	size_t end = start + slot_bytes(needed);
	if (end > head->size)
		return -1;
	head->used = end;
	set_space(text, end - start - sizeof(uint16_t));
	return 0;
}

ZELQ_API zelq_string_field __zelq_string_field_alloc_space(struct zelq_string_field_mgr *mgr,
	struct zelq_string_field_pool **pool_head, size_t needed)
{
	if (!mgr || !pool_head)
		return nullptr;
	if (needed > kMaxSpace) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Text field of %zu bytes exceeds %zu\n", needed, kMaxSpace);
		return nullptr;
	}
	if (needed == 0)
		needed = 1;
	size_t bytes = slot_bytes(needed);
	zelq_string_field_pool *head = *pool_head;
	if (!head || head->size - head->used < bytes) {
		size_t size = head && head->size > bytes ? head->size : (bytes > kDefaultPoolSize ? bytes : kDefaultPoolSize);
		zelq_string_field_pool *pool = new_pool(size, head);
		if (!pool)
			return nullptr;
		*pool_head = head = pool;
	}
	char *text = head->base + head->used + sizeof(uint16_t);
	head->used += bytes;
	++head->active;
	set_space(text, bytes - sizeof(uint16_t));
	text[0] = '\0';
	mgr->last_alloc = reinterpret_cast<size_t>(text);
	return text;
}

ZELQ_API void __zelq_string_field_release_active(struct zelq_string_field_pool *pool_head, zelq_string_field field)
{
	if (!pool_head || !field || ZELQ_STRING_FIELD_SPACE(field) == 0)
		return;
	zelq_string_field_pool *newer = nullptr;
	for (zelq_string_field_pool *pool = pool_head; pool; newer = pool, pool = pool->prev) {
		if (!pool_holds(pool, field))
			continue;
		if (pool->active > 0)
			--pool->active;
		if (pool->active > 0)
			return;
		if (newer) {
			newer->prev = pool->prev;
			__zelq_free(pool, ZELQ_HERE);
		}
		// An idle head pool stays, ready for the next texts; it is not
		// rewound, since the manager may still name its newest text.
		return;
	}
	zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Released text field %p belongs to no pool\n", static_cast<const void *>(field));
}

ZELQ_API int zelq_string_field_set(struct zelq_string_field_mgr *mgr, struct zelq_string_field_pool **pool_head,
	zelq_string_field *field, const char *value)
{
	if (!mgr || !pool_head || !field)
		return -1;
	const char *text = value ? value : "";
	size_t needed = std::strlen(text) + 1;
	if (needed > kMaxSpace) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Text field of %zu bytes exceeds %zu\n", needed, kMaxSpace);
		return -1;
	}
	const char *old = *field ? *field : mgr->empty;
	if (needed == 1 && old == mgr->empty) {
		*field = old;
		return 0;
	}
	if (needed <= ZELQ_STRING_FIELD_SPACE(old) || __zelq_string_field_ptr_grow(mgr, pool_head, needed, &old) == 0) {
		std::memmove(const_cast<char *>(old), text, needed);
		*field = old;
		return 0;
	}
	zelq_string_field fresh = __zelq_string_field_alloc_space(mgr, pool_head, needed);
	if (!fresh)
		return -1;
	std::memcpy(const_cast<char *>(fresh), text, needed);
	__zelq_string_field_release_active(*pool_head, old);
	*field = fresh;
	return 0;
}

}  // extern "C"
