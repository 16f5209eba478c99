// The audit writer's JSON texts against jansson: the quick look may only say
// yes to what jansson accepts, and every quoted text must come out as one
// JSON string that jansson reads, holding the same text when that text was
// valid UTF-8.
#include <jansson.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string_view text(reinterpret_cast<const char *>(data), size);
	json_error_t error;

	if (zelq::json_text::plainly_json(text)) {
		json_t *value = json_loadb(text.data(), text.size(), JSON_DECODE_ANY, &error);
		if (!value)
			abort();  // the quick look let through what jansson refuses
		json_decref(value);
	}

	std::string quoted;
	zelq::json_text::append_json_string(quoted, text);
	json_t *value = json_loadb(quoted.data(), quoted.size(), JSON_DECODE_ANY | JSON_ALLOW_NUL, &error);
	if (!value || !json_is_string(value))
		abort();  // a quoted text that is not one JSON string
	// jansson builds a string only from valid UTF-8: such text must come back
	// unchanged, anything else has had its bad bytes replaced.
	if (json_t *reference = json_stringn(text.data(), text.size())) {
		if (!json_equal(value, reference))
			abort();
		json_decref(reference);
	}
	json_decref(value);
	return 0;
}
