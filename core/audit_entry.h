// The audit entry as libzelq's own files see it: built by audit_entry.cpp,
// rendered by audit_render.cpp, queued and dropped by audit_log.cpp.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelq/audit.h"

namespace zelq::audit {

// What an entry holds, kept apart from the entry itself so it can be
// recycled: an entry is built on a sensor's thread and usually dies on the
// writer's, and handing its buffers back through a pool (instead of freeing
// them there) spares both threads the allocator's cross-thread traffic. Once
// warm, building an entry allocates nothing but the small entry itself.
struct EntryBody {
	enum Kind : uint8_t { kClassifier, kWitness, kSnapshot };
	// Key and value of a classifier, or the device of a witness or
	// snapshot (key only), as ranges of `texts`.
	struct Item {
		uint32_t key_offset, key_length, value_offset, value_length;
		int32_t retry;
		Kind kind;
	};

	// The source, then the correlation, then every key, value and device
	// back to back.
	std::string texts;
	std::vector<Item> items;
	uint32_t source_length = 0;
	uint32_t correlation_length = 0;

	std::string_view text(uint32_t offset, uint32_t length) const { return {texts.data() + offset, length}; }
	std::string_view source() const { return text(0, source_length); }
	std::string_view correlation() const { return text(source_length, correlation_length); }
	void clear()
	{
		texts.clear();
		items.clear();
		source_length = correlation_length = 0;
	}
};

// Drops one reference to the entry (its body goes back to the pool with
// the last one).
void drop_entry(zelq_auditentry *entry);

// Appends to `out` what vsnprintf makes of `fmt` and `args`, without it,
// when every conversion of `fmt` is one a sensor's classifiers use: %%, %d
// and %ld with a width and the 0 flag, %s, %f with a precision (as the C
// locale writes it, which JSON needs). False, with `out` and `args`
// untouched, for any other format: vsnprintf is then the one to ask.
bool append_formatted(std::string &out, const char *fmt, va_list args);

}  // namespace zelq::audit

struct zelq_auditentry {
	zelq::audit::EntryBody *body;
	int type;
	int subtype;
	int64_t time_us;
};
