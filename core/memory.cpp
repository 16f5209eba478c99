// Memory with the caller's position, so an allocation failure names the
// code that asked rather than this file.
#include "zelq/memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zelq/logger.h"

extern "C" {

ZELQ_API void *__zelq_calloc(size_t count, size_t size, const char *file, int line, const char *func)
{
	if (size != 0 && count > SIZE_MAX / size) {
		zelq_log(ZELQ_LOG_ERROR, file, line, func, "Memory request of %zu x %zu bytes overflows\n", count, size);
		return nullptr;
	}
	// calloc(0, ...) may return null; callers treat null as failure.
	size_t total = count * size;
	void *p = std::calloc(total ? count : 1, total ? size : 1);
	if (!p)
		zelq_log(ZELQ_LOG_ERROR, file, line, func, "Out of memory allocating %zu bytes\n", total);
	return p;
}

ZELQ_API void *__zelq_realloc(void *ptr, size_t size, const char *file, int line, const char *func)
{
	// A size of 0 would free the block behind the caller's back.
	void *p = std::realloc(ptr, size ? size : 1);
	if (!p)
		zelq_log(ZELQ_LOG_ERROR, file, line, func, "Out of memory resizing to %zu bytes\n", size);
	return p;
}

ZELQ_API char *__zelq_strdup(const char *text, const char *file, int line, const char *func)
{
	if (!text)
		return nullptr;
	size_t len = std::strlen(text);
	auto *copy = static_cast<char *>(__zelq_calloc(len + 1, 1, file, line, func));
	if (copy)
		std::memcpy(copy, text, len + 1);
	return copy;
}

ZELQ_API void __zelq_free(void *ptr, const char *file, int line, const char *func)
{
	(void)file;
	(void)line;
	(void)func;
	std::free(ptr);
}

}  // extern "C"
