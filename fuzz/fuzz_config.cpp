// Feeds arbitrary text to the configuration loader: it must either load or
// report an error naming a line, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zelq/config.h"
#include "zelq/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	char *error = nullptr;
	zelq_config *config = zelq_config_load_text(text.c_str(), "fuzz.conf", &error);
	if (config) {
		// Walk everything the loader produced.
		for (zelq_category *c = zelq_config_next_category(config, nullptr); c;
			 c = zelq_config_next_category(config, c))
			for (zelq_variable *v = zelq_category_first(c); v; v = v->next)
				(void)zelq_variable_find(c, v->name);
		zelq_config_destroy(config);
	} else if (!error || std::string(error).rfind("fuzz.conf:", 0) != 0) {
		__builtin_trap();  // a refusal must say where
	}
	zelq_free(error);
	return 0;
}
