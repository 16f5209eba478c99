// The status page serves its files from host/status_page/ byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "status_page.h"

namespace {

// Binary mode keeps line ends as they are on disk. A file that does not open fails here and gives
// an empty string.
std::string file_text(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	EXPECT_TRUE(in) << path;
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(StatusPage, ServesItsFilesAsTheyAre)
{
	struct Case {
		const char *path;
		const char *file;
		const char *type;
	} cases[] = {
		{"/", "index.html", "text/html; charset=utf-8"},
		{"/app.css", "app.css", "text/css; charset=utf-8"},
		{"/app.js", "app.js", "text/javascript; charset=utf-8"},
		{"/map.js", "map.js", "text/javascript; charset=utf-8"},
		{"/map/countries-110m.json", "map/countries-110m.json", "application/json; charset=utf-8"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		const zelq::host::StaticAsset *asset = zelq::host::find_static_asset(c.path);
		ASSERT_NE(asset, nullptr);
		// Read from the source tree when the test runs; the emptiness check keeps two empty texts
		// from passing as a match.
		const std::string expected = file_text(std::string(ZELQ_SOURCE_DIR "/host/status_page/") + c.file);
		EXPECT_FALSE(expected.empty());
		EXPECT_EQ(asset->body, expected);
		EXPECT_EQ(asset->content_type, c.type);
	}
	// Paths match exactly: the index is found as "/" and not by its file name, and a trailing
	// slash finds nothing.
	EXPECT_EQ(zelq::host::find_static_asset("/index.html"), nullptr);
	EXPECT_EQ(zelq::host::find_static_asset("/app.js/"), nullptr);
	EXPECT_EQ(zelq::host::find_static_asset(""), nullptr);
}

}  // namespace
