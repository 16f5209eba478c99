// The one trim of the tree's texts: the blanks at either end of a text cut
// off, as views into the caller's text (nothing is copied or allocated).
// Which characters count as blanks is the caller's rule; the default is the
// one configuration values and the comma-separated lists use.
#pragma once

#include <string_view>

namespace zelq {

// Blanks around a configuration value or a list item: space and tab.
inline constexpr std::string_view kBlanks = " \t";

constexpr std::string_view trim_front(std::string_view text, std::string_view blanks = kBlanks)
{
	const size_t first = text.find_first_not_of(blanks);
	return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

constexpr std::string_view trim_back(std::string_view text, std::string_view blanks = kBlanks)
{
	const size_t last = text.find_last_not_of(blanks);
	return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

constexpr std::string_view trim(std::string_view text, std::string_view blanks = kBlanks)
{
	return trim_back(trim_front(text, blanks), blanks);
}

}  // namespace zelq
