// The one "did you mean" of the tree: the known name a mistyped one most
// likely stands for, by edit distance, ignoring case (a key typed in the
// wrong case is the nearest of all).
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string_view>
#include <vector>

namespace zelq {

// Edits (insert, delete, replace a character, swap two neighbours) that
// turn `a` into `b`, letters compared without case.
inline size_t edit_distance(std::string_view a, std::string_view b)
{
	const auto same = [](char x, char y) {
		return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
	};
	// Three rows of the table: two back (for swaps), one back, this one.
	std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), row(b.size() + 1);
	for (size_t j = 0; j <= b.size(); ++j)
		previous[j] = j;
	for (size_t i = 1; i <= a.size(); ++i) {
		row[0] = i;
		for (size_t j = 1; j <= b.size(); ++j) {
			row[j] = std::min({previous[j] + 1, row[j - 1] + 1, previous[j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
			if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]))
				row[j] = std::min(row[j], before[j - 2] + 1);
		}
		std::swap(before, previous);
		std::swap(previous, row);
	}
	return previous[b.size()];
}

// The name of `known` nearest to `name`, or null when none is near: at most
// two edits, and fewer than a third of the name's length, so that short
// names are not all near each other. The first of equally near names wins.
template <typename Names>
const char *nearest_name(std::string_view name, const Names &known)
{
	const auto near = [&](size_t distance) { return distance == 0 || (distance <= 2 && distance * 3 < name.size()); };
	const char *best = nullptr;
	size_t best_distance = 0;
	for (const char *candidate : known) {
		// Lengths apart by more than two edits can add: not near, so not
		// measured (a section of many unknown keys meets this per key).
		const std::string_view other(candidate);
		if (std::max(name.size(), other.size()) - std::min(name.size(), other.size()) > 2)
			continue;
		const size_t distance = edit_distance(name, other);
		if (near(distance) && (!best || distance < best_distance)) {
			best = candidate;
			best_distance = distance;
		}
	}
	return best;
}

}  // namespace zelq
