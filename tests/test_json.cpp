// The JSON service as the sensor reads ASSOCIATED_DEVICES through it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelq/json.h"

namespace {

// Runs a table of JSON texts through the parser and checks the type, array elements and error text
// that come back, then checks that the same calls accept null arguments.
struct DevicesCase {
	const char *text;
	int type;                       // -1: does not parse
	std::vector<const char *> texts; // string_get of each element (null for non-strings)
};

TEST(Json, AssociatedDevicesShapes)
{
	const DevicesCase cases[] = {
		{"[\"cam-1\",\"cam-2\"]", ZELQ_JSON_ARRAY, {"cam-1", "cam-2"}},
		{"[]", ZELQ_JSON_ARRAY, {}},
		{"[\"cam-1\", 7, null, {\"a\":1}]", ZELQ_JSON_ARRAY, {"cam-1", nullptr, nullptr, nullptr}},
		{"{\"device\":\"cam-1\"}", ZELQ_JSON_OBJECT, {}},
		{"\"cam-1\"", ZELQ_JSON_STRING, {}},
		{"42", ZELQ_JSON_INTEGER, {}},
		{"cam-1,cam-2", -1, {}},
		{"[\"cam-1\"", -1, {}},
		{"[\"cam-1\"] trailing", -1, {}},
		{"", -1, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		zelq_json_error error{};
		zelq_json *value = zelq_json_load_string(c.text, &error);
		// Needs no null check first: a failed load gives null, whose type reads as -1, the value
		// the unparsable rows expect.
		EXPECT_EQ(zelq_json_typeof(value), c.type);
		if (!value) {
			EXPECT_STRNE(error.text, "");
			continue;
		}
		if (c.type == ZELQ_JSON_ARRAY) {
			// Stops the test on a length mismatch, before the loop indexes by the expected count.
			ASSERT_EQ(zelq_json_array_size(value), c.texts.size());
			for (size_t i = 0; i < c.texts.size(); ++i) {
				const char *text = zelq_json_string_get(zelq_json_array_get(value, i));
				if (c.texts[i])
					EXPECT_STREQ(text, c.texts[i]);
				else
					EXPECT_EQ(text, nullptr);
			}
			// One past the end must give null; for "[]" that is index 0.
			EXPECT_EQ(zelq_json_array_get(value, c.texts.size()), nullptr);
		} else {
			// An object counts as empty here even with a member, as {"device":"cam-1"} has.
			EXPECT_EQ(zelq_json_array_size(value), 0u);
			EXPECT_EQ(zelq_json_array_get(value, 0), nullptr);
		}
		zelq_json_unref(value);
	}
}

TEST(Json, BareStringAndNullArguments)
{
	zelq_json *value = zelq_json_load_string("\"cam-1\"", nullptr);
	ASSERT_NE(value, nullptr);
	EXPECT_STREQ(zelq_json_string_get(value), "cam-1");
	zelq_json_unref(value);

	// Null passes through every call below, so a failed load can be queried and released
	// unchecked.
	EXPECT_EQ(zelq_json_load_string(nullptr, nullptr), nullptr);
	EXPECT_EQ(zelq_json_typeof(nullptr), -1);
	EXPECT_EQ(zelq_json_array_size(nullptr), 0u);
	EXPECT_EQ(zelq_json_string_get(nullptr), nullptr);
	zelq_json_unref(nullptr);
}

}  // namespace
