// JSON values: a thin layer over jansson. A zelq_json is a json_t, so values
// handed out here need no wrapper allocation.
#include "zelq/json.h"

#include <jansson.h>

#include <cstdio>
#include <cstring>

// The type codes of the ABI are jansson's own.
constexpr bool same_code(json_type a, zelq_json_type b) { return static_cast<int>(a) == static_cast<int>(b); }
// zelq_json_typeof hands jansson's code out by a plain cast, so a differing code must stop the
// build.
static_assert(same_code(JSON_OBJECT, ZELQ_JSON_OBJECT) && same_code(JSON_ARRAY, ZELQ_JSON_ARRAY) &&
	same_code(JSON_STRING, ZELQ_JSON_STRING) && same_code(JSON_INTEGER, ZELQ_JSON_INTEGER) &&
	same_code(JSON_REAL, ZELQ_JSON_REAL) && same_code(JSON_TRUE, ZELQ_JSON_TRUE) &&
	same_code(JSON_FALSE, ZELQ_JSON_FALSE) && same_code(JSON_NULL, ZELQ_JSON_NULL));

namespace {

// Only the pointer's type changes; no reference is taken.
json_t *as_json(const zelq_json *value) { return reinterpret_cast<json_t *>(const_cast<zelq_json *>(value)); }

zelq_json *as_zelq(json_t *value) { return reinterpret_cast<zelq_json *>(value); }

// Text too long for the caller's buffer is cut and still terminated.
void fill_error(zelq_json_error *error, int line, int column, const char *text)
{
	if (!error)
		return;
	error->line = line;
	error->column = column;
	std::snprintf(error->text, sizeof(error->text), "%s", text);
}

}  // namespace

extern "C" {

// The caller owns the value returned and gives it up with zelq_json_unref.
ZELQ_API zelq_json *zelq_json_load_string(const char *input, struct zelq_json_error *error)
{
	if (!input) {
		fill_error(error, 0, 0, "no text");
		return nullptr;
	}
	json_error_t parse_error;
	// The flag admits a bare value such as 5 at the top level; without it jansson takes only an
	// object or array.
	json_t *value = json_loads(input, JSON_DECODE_ANY, &parse_error);
	if (!value) {
		fill_error(error, parse_error.line, parse_error.column, parse_error.text);
		return nullptr;
	}
	// Clears what an earlier failure may have left in the caller's record.
	if (error)
		std::memset(error, 0, sizeof(*error));
	return as_zelq(value);
}

ZELQ_API int zelq_json_typeof(const zelq_json *value)
{
	// -1 cannot be mistaken for a type, as jansson's codes start at 0.
	if (!value)
		return -1;
	return static_cast<int>(json_typeof(as_json(value)));
}

ZELQ_API size_t zelq_json_array_size(const zelq_json *array)
{
	return array ? json_array_size(as_json(array)) : 0;
}

ZELQ_API zelq_json *zelq_json_array_get(const zelq_json *array, size_t index)
{
	// The element is borrowed from the array, so the caller must not unref it. An index past the
	// end gives null.
	return array ? as_zelq(json_array_get(as_json(array), index)) : nullptr;
}

ZELQ_API const char *zelq_json_string_get(const zelq_json *value)
{
	// The text belongs to the value and goes with it; a value that is not a string gives null.
	return value ? json_string_value(as_json(value)) : nullptr;
}

ZELQ_API void zelq_json_unref(zelq_json *value)
{
	if (value)
		json_decref(as_json(value));
}

}
