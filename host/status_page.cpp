// The status page: one HTML file, its stylesheet, its two scripts and the
// base map's data, kept in status_page/ and embedded at build time, so the
// page works on a machine without internet. The scripts are files of their own so
// the content security policy can refuse every inline script; it builds the
// DOM with textContent and createElementNS only, since every text it shows
// was chosen by a remote sender.
#include "status_page.h"

#include <array>

#include "status_page_files.h"

namespace zelq::host {
namespace {

const std::array<StaticAsset, 5> assets = {{
	{"/", "text/html; charset=utf-8", status_page_files::index_html},
	{"/app.css", "text/css; charset=utf-8", status_page_files::app_css},
	{"/app.js", "text/javascript; charset=utf-8", status_page_files::app_js},
	{"/map.js", "text/javascript; charset=utf-8", status_page_files::map_js},
	// The base map: Natural Earth's land, coastlines and borders at 1:110m.
	{"/map/countries-110m.json", "application/json; charset=utf-8", status_page_files::countries_110m_json},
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
