// The status page: one HTML file, its stylesheet and its script, kept in
// status_page/ and embedded at build time. The script is a file of its own so
// the content security policy can refuse every inline script; it builds the
// DOM with textContent and createElementNS only, since every text it shows
// was chosen by a remote sender.
#include "status_page.h"

#include <array>

#include "status_page_files.h"

namespace zelq::host {
namespace {

const std::array<StaticAsset, 3> assets = {{
	{"/", "text/html; charset=utf-8", status_page_files::index_html},
	{"/app.css", "text/css; charset=utf-8", status_page_files::app_css},
	{"/app.js", "text/javascript; charset=utf-8", status_page_files::app_js},
}};

}  // namespace

const StaticAsset *find_static_asset(std::string_view path)
{
	for (const StaticAsset &asset : assets)
		if (asset.path == path)
			return &asset;
	return nullptr;
}

}  // namespace zelq::host
