// The writer's second step: an entry's texts checked and rendered into the
// row a store writes.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "audit_backend.h"
#include "audit_entry.h"

namespace zelq::audit {

// Texts jansson already found to be JSON. Sensors repeat most classifier
// values, so the writer parses each of those that the quick look cannot
// judge once instead of once per entry. Only texts found good are kept: a
// text found bad is judged again (and logged again) every time it comes.
class KnownJson {
public:
	// Whether `text` is JSON; the reason otherwise.
	bool check(std::string_view text, std::string &reason);

private:
	static constexpr size_t kMaxText = 128;
	static constexpr size_t kMaxTexts = 8192;
	struct Hash {
		using is_transparent = void;
		size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
	};
	std::unordered_set<std::string, Hash, std::equal_to<>> texts_;
};

// Renders an entry's texts into a stored row: classifiers as one JSON
// object (keys in the order added), witnesses and snapshots as arrays, by
// plain concatenation of the checked texts. A classifier value that is not
// JSON is logged and stored as a JSON string holding it.
void render_entry(const zelq_auditentry &entry, KnownJson &known, StoredEntry &row);

}  // namespace zelq::audit
