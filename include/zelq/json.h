/*
 * JSON values.
 *
 * Ownership: zelq_json_load_string hands out a value with one reference,
 * released with zelq_json_unref (takes null). Elements and texts read from
 * a value belong to it and live as long as it does.
 *
 * Thread safety: any thread; a value is used by one thread at a time.
 */
#ifndef ZELQ_JSON_H
#define ZELQ_JSON_H

#include <stddef.h>
#include "zelq/export.h"

ZELQ_BEGIN_DECLS

typedef struct zelq_json zelq_json;

enum zelq_json_type {
	ZELQ_JSON_OBJECT = 0,
	ZELQ_JSON_ARRAY = 1,
	ZELQ_JSON_STRING = 2,
	ZELQ_JSON_INTEGER = 3,
	ZELQ_JSON_REAL = 4,
	ZELQ_JSON_TRUE = 5,
	ZELQ_JSON_FALSE = 6,
	ZELQ_JSON_NULL = 7,
};

struct zelq_json_error {
	int line;
	int column;
	char text[160];
};

/* Parses a JSON text (any value at the top, not only arrays and objects);
 * null on bad JSON, with the reason in `error` when it is not null. */
ZELQ_API zelq_json *zelq_json_load_string(const char *input, struct zelq_json_error *error);

/* The type code (enum zelq_json_type), or -1 for null. */
ZELQ_API int zelq_json_typeof(const zelq_json *value);

/* Elements of an array; 0 / null for anything else or out of range. */
ZELQ_API size_t zelq_json_array_size(const zelq_json *array);
ZELQ_API zelq_json *zelq_json_array_get(const zelq_json *array, size_t index);

/* The text of a string value; null for any other value. */
ZELQ_API const char *zelq_json_string_get(const zelq_json *value);

ZELQ_API void zelq_json_unref(zelq_json *value);

ZELQ_END_DECLS

#endif
