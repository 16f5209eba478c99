// An audit store target read once, by zelq itself: a file path, a PostgreSQL
// target (a URI or libpq's key=value form) split into libpq's keywords, or a
// text that is neither. libpq is only ever handed the keyword values, so it
// never parses a text that holds the password and cannot quote a piece of
// it. Internal to libzelq; include/zelq/store_target.h is the C face.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelq::store_target {

enum class Kind { kFile, kPostgres, kRefused };

struct Target {
	Kind kind = Kind::kRefused;
	// kRefused: why, quoting no part of the text (it may hold a password).
	std::string why;
	// kPostgres: libpq keywords and their values, in order; a later one wins.
	std::vector<std::pair<std::string, std::string>> params;
	// As it may be logged or shown: every secret value is "***", and so is
	// any other place that holds one of its forms.
	std::string shown;
	// Every form of every secret value (as written, and as decoded),
	// longest first.
	std::vector<std::string> secrets;

	// `message` with every form of every secret replaced by "***".
	std::string scrub(std::string message) const;
};

Target read(std::string_view text);

}  // namespace zelq::store_target
