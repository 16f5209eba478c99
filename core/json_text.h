// JSON texts as the audit writer and stores handle them: quoting, and a quick look that spares jansson the values that are plainly
// JSON. Internal to libzelq; the fuzz target checks the quick look against
// jansson.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelq::json_text {

// Appends `text` as a JSON string. Bytes that are not UTF-8 become U+FFFD.
void append_json_string(std::string &out, std::string_view text);

// The inside of that JSON string (no quotes) written into `size` bytes at
// `out` as zelq_text_escape_json does; the whole length.
size_t write_json_inside(std::string_view text, char *out, size_t size);

// True only where jansson would accept the text as one JSON value too;
// false means "cannot tell", not "not JSON".
bool plainly_json(std::string_view text);

// Whether the text is one JSON value (of any kind), judged by jansson; the
// reason otherwise.
bool is_json(std::string_view text, std::string &reason);

// What plain_member found.
enum class Member { kFound, kAbsent, kUnknown };

// Reads the string value of the first top-level member `key` of `object`,
// a JSON text already checked, when that is plain: a key and a string with
// no escapes, as the sensors write them. kUnknown for anything else (escapes,
// a value that is not a string, not an object), which the store's own JSON
// functions then judge; kAbsent only after reading the whole object.
Member plain_member(std::string_view object, std::string_view key, std::string_view &value);

}  // namespace zelq::json_text
