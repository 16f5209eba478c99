// The status page's files, served as they are (no templating: everything
// the page shows arrives as JSON and is put into the DOM as text).
#pragma once

#include <string_view>

namespace zelq::host {

struct StaticAsset {
	std::string_view path;
	std::string_view content_type;
	std::string_view body;
};

// The asset served at `path`, or null.
const StaticAsset *find_static_asset(std::string_view path);

}  // namespace zelq::host
