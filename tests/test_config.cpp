// Categories, variables and the INI loader.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "support.h"
#include "zelq/config.h"
#include "zelq/memory.h"

namespace {

// Holds the result of one load for the length of a test. The error is copied into a string, so the
// loader's buffer is given back at once and only the config is left for the destructor.
struct Loaded {
	zelq_config *config = nullptr;
	std::string error;
	explicit Loaded(const std::string &text, const char *name = "zelq.conf")
	{
		char *err = nullptr;
		config = zelq_config_load_text(text.c_str(), name, &err);
		// err stays null after a good load, and a std::string must not be built from null.
		if (err)
			error = err;
		zelq_free(err);
	}
	~Loaded() { zelq_config_destroy(config); }
};

TEST(Config, CategoriesAndVariablesBuiltInCode)
{
	zelq_category *c = zelq_category_new("probe", "", 0);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(zelq_category_first(c), nullptr);
	EXPECT_EQ(zelq_variable_find(c, "port"), nullptr);

	std::string name = "port", value = "8087";
	zelq_variable *v = zelq_variable_new(name.c_str(), value.c_str(), "");
	name = "XXXX";  // the variable keeps its own copies
	value = "0000";
	zelq_variable_append(c, v);
	// Appending hands the variable to the category; the test frees only the category at the end.
	zelq_variable_append(c, zelq_variable_new("port", "9999", ""));
	EXPECT_STREQ(zelq_variable_find(c, "port"), "8087");  // the first one wins
	EXPECT_EQ(zelq_variable_find(c, "PORT"), nullptr);    // names are case-sensitive
	// find gives the value's text, get the variable itself. A repeated name leaves both in the
	// list, in order, and both calls stop at the first.
	EXPECT_EQ(zelq_variable_get(c, "port"), zelq_category_first(c));
	EXPECT_EQ(zelq_variable_get(c, "PORT"), nullptr);
	EXPECT_EQ(zelq_variable_get(nullptr, "port"), nullptr);
	EXPECT_STREQ(zelq_category_first(c)->next->value, "9999");
	EXPECT_STREQ(zelq_category_name(c), "probe");
	zelq_category_destroy(c);
	zelq_category_destroy(nullptr);
}

TEST(Config, LoaderReadsSectionsValuesQuotesAndComments)
{
	// A ';' starts a comment only at the start of a line or after a blank, so "p;ss;word" stays
	// whole and the tab before "; gone" ends it. Inside quotes, blanks and ';' are kept, and a
	// backslash before a quote or a backslash is dropped. The carriage return after CoT is not
	// part of the value.
	Loaded l(
		"; leading comment\n"
		"# another\n"
		"[general]\n"
		"  module_dir = /usr/lib/zelq   \n"
		"debug=3 ; trailing comment\n"
		"empty =\n"
		"glued = p;ss;word\t; gone\n"
		"\n"
		"[cot1]  ; section comment\n"
		"interface = CoT\r\n"
		"motto = \"  kept ; as \\\"written\\\" \\\\ \"  ; gone\n"
		"[cot1]\n"
		"id = second\n");
	ASSERT_NE(l.config, nullptr) << l.error;
	// Passing null asks for the first category; passing the last one gives null, which ends a
	// walk.
	zelq_category *general = zelq_config_next_category(l.config, nullptr);
	ASSERT_NE(general, nullptr);
	EXPECT_STREQ(zelq_category_name(general), "general");
	EXPECT_EQ(zelq_category_lineno(general), 3);
	EXPECT_STREQ(zelq_variable_find(general, "module_dir"), "/usr/lib/zelq");
	EXPECT_STREQ(zelq_variable_find(general, "debug"), "3");
	EXPECT_STREQ(zelq_variable_find(general, "empty"), "");
	EXPECT_STREQ(zelq_variable_find(general, "glued"), "p;ss;word");  // a ';' inside a word is kept
	zelq_variable *first = zelq_category_first(general);
	EXPECT_STREQ(first->file, "zelq.conf");
	EXPECT_EQ(first->lineno, 4);

	zelq_category *cot = zelq_config_next_category(l.config, general);
	ASSERT_NE(cot, nullptr);
	EXPECT_STREQ(zelq_variable_find(cot, "interface"), "CoT");
	EXPECT_STREQ(zelq_variable_find(cot, "motto"), "  kept ; as \"written\" \\ ");
	zelq_category *again = zelq_config_next_category(l.config, cot);
	ASSERT_NE(again, nullptr);  // a repeated section is kept, in order
	EXPECT_STREQ(zelq_variable_find(again, "id"), "second");
	EXPECT_EQ(zelq_config_next_category(l.config, again), nullptr);
	// A lookup by name stops at the first of the two [cot1] sections; the second is reached only
	// by walking the list.
	EXPECT_EQ(zelq_config_find_category(l.config, "cot1"), cot);
	EXPECT_EQ(zelq_config_find_category(l.config, "COT1"), nullptr);
}

TEST(Config, MalformedLinesNameFileAndLine)
{
	// Line numbers count blank lines too: in the first row "just words" is the fourth line. The
	// name before the number is the one given to the loader, here the default of Loaded.
	struct Case {
		const char *text;
		const char *error;
	} cases[] = {
		{"[a]\nx = 1\n\njust words\n", "zelq.conf:4: expected 'name = value' or '[section]'"},
		{"[a]\n= value\n", "zelq.conf:2: expected 'name = value' or '[section]'"},
		{"x = 1\n[a]\n", "zelq.conf:1: variable 'x' comes before any [section]"},
		{"[a]\n[  ]\n", "zelq.conf:2: empty section name"},
		{"[a\n", "zelq.conf:1: missing ']' after section name"},
		{"[a] junk\n", "zelq.conf:1: unexpected text after ']'"},
		{"[a]\nv = \"open\n", "zelq.conf:2: unterminated quoted value"},
		{"[a]\nv = \"a\" b\n", "zelq.conf:2: unexpected text after quoted value"},
	};
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.text);
		Loaded l(tc.text);
		EXPECT_EQ(l.config, nullptr);
		EXPECT_EQ(l.error, tc.error);
	}
}

TEST(Config, LoadsFilesAndReportsMissingOnes)
{
	zelq_test::TempDir dir;
	std::string path = dir.file("zelq.conf");
	zelq_test::write_file(path, "[general]\nlog = x\n[s]\nbad line\n");
	char *err = nullptr;
	EXPECT_EQ(zelq_config_load(path.c_str(), &err), nullptr);
	ASSERT_NE(err, nullptr);
	EXPECT_EQ(std::string(err), path + ":4: expected 'name = value' or '[section]'");
	zelq_free(err);

	// The length is spelled out because the literal holds a NUL, where the plain constructor would
	// stop. It is 10 bytes for the first line and 10 for the second: "log = x", the NUL, "y" and
	// the newline.
	zelq_test::write_file(path, std::string("[general]\nlog = x\0y\n", 20));
	// The old text has just been freed; without this reset a stale pointer would pass the null
	// check below.
	err = nullptr;
	EXPECT_EQ(zelq_config_load(path.c_str(), &err), nullptr);
	ASSERT_NE(err, nullptr);
	EXPECT_EQ(std::string(err), path + ":2: unexpected NUL byte");
	zelq_free(err);

	err = nullptr;
	EXPECT_EQ(zelq_config_load(dir.file("absent.conf").c_str(), &err), nullptr);
	ASSERT_NE(err, nullptr);
	EXPECT_NE(std::string(err).find("absent.conf: cannot open"), std::string::npos);
	zelq_free(err);

	zelq_test::write_file(path, "[general]\nlog = /var/log/zelq.log\n");
	// The error pointer may be null when the caller doesn't want the text.
	zelq_config *config = zelq_config_load(path.c_str(), nullptr);
	ASSERT_NE(config, nullptr);
	EXPECT_STREQ(zelq_variable_find(zelq_config_find_category(config, "general"), "log"), "/var/log/zelq.log");
	zelq_config_destroy(config);
}

// A check reads past a malformed line, so every one is named and every key
// after it still judged; a start refuses the file naming them all too.
TEST(Config, EveryMalformedLineIsNamedAndACheckLoadsTheRest)
{
	zelq_test::TempDir dir;
	const std::string path = dir.file("zelq.conf");
	zelq_test::write_file(path,
		"[general]\n"          // 1
		"just words\n"         // 2
		"log = x\n"            // 3
		"[broken\n"            // 4
		"lost = 1\n"           // 5: under a section that cannot be named
		"[s]\n"                // 6
		"v = \"open\n"          // 7
		"port = 8087\n");      // 8
	const std::string named = path + ":2: expected 'name = value' or '[section]'\n" + path +
		":4: missing ']' after section name\n" + path + ":7: unterminated quoted value";
	char *err = nullptr;
	EXPECT_EQ(zelq_config_load(path.c_str(), &err), nullptr);
	ASSERT_NE(err, nullptr);
	EXPECT_EQ(std::string(err), named);
	zelq_free(err);

	size_t malformed = 0;
	// Unlike zelq_config_load, this gives a config and an error text together, so a non-null
	// result does not mean the file was clean.
	zelq_config *config = zelq_config_load_all(path.c_str(), &err, &malformed);
	ASSERT_NE(config, nullptr);
	ASSERT_NE(err, nullptr);
	EXPECT_EQ(std::string(err), named);
	zelq_free(err);
	EXPECT_EQ(malformed, 3u);
	zelq_category *general = zelq_config_find_category(config, "general");
	EXPECT_STREQ(zelq_variable_find(general, "log"), "x");
	// A broken header still ends the section before it; otherwise "lost" would have landed in
	// [general].
	EXPECT_EQ(zelq_variable_find(general, "lost"), nullptr);
	zelq_category *s = zelq_config_find_category(config, "s");
	EXPECT_EQ(zelq_variable_find(s, "v"), nullptr);
	EXPECT_STREQ(zelq_variable_find(s, "port"), "8087");
	zelq_config_destroy(config);

	// A good file loads the same either way, with nothing counted.
	zelq_test::write_file(path, "[s]\nport = 1\n");
	// Starts at a wrong number, so the zero expected below must have been written by the call. err
	// likewise still holds the freed pointer and has to be set to null.
	malformed = 9;
	config = zelq_config_load_all(path.c_str(), &err, &malformed);
	ASSERT_NE(config, nullptr);
	EXPECT_EQ(err, nullptr);
	EXPECT_EQ(malformed, 0u);
	zelq_config_destroy(config);
}

// A file of garbage makes an error text of the first lines and a count,
// not one of its own size.
TEST(Config, MalformedLinesPastTheFirstHundredAreCountedNotNamed)
{
	zelq_test::TempDir dir;
	const std::string path = dir.file("zelq.conf");
	std::string text = "[s]\n";
	// The bad lines are 2 to 200001 of the file. The first hundred named are therefore 2 to 101,
	// and 200000 - 100 leaves 199900 for the closing count.
	for (int i = 0; i < 200000; ++i)
		text += "garbage\n";
	text += "port = 8087\n";
	zelq_test::write_file(path, text);
	for (const bool all : {false, true}) {
		SCOPED_TRACE(all ? "zelq_config_load_all" : "zelq_config_load");
		char *err = nullptr;
		size_t malformed = 0;
		zelq_config *config = all ? zelq_config_load_all(path.c_str(), &err, &malformed)
					  : zelq_config_load(path.c_str(), &err);
		EXPECT_EQ(config != nullptr, all);
		ASSERT_NE(err, nullptr);
		const std::string error = err;
		zelq_free(err);
		// A hundred named lines and the closing count make 101 lines, joined by 100 newlines.
		EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), ZELQ_CONFIG_NAMED_MAX);
		EXPECT_EQ(error.rfind(path + ":2: expected", 0), 0u) << error.substr(0, 200);
		EXPECT_NE(error.find(path + ":101: expected"), std::string::npos);
		EXPECT_EQ(error.find(path + ":102:"), std::string::npos);
		EXPECT_NE(error.find(path + ": 199900 more malformed lines (200000 in all)"), std::string::npos);
		if (all) {
			EXPECT_EQ(malformed, 200000u);
			EXPECT_STREQ(zelq_variable_find(zelq_config_find_category(config, "s"), "port"), "8087");
		}
		zelq_config_destroy(config);
	}
}

// Only a regular file is read: a FIFO would hold the start until someone
// writes to it, a folder would read as an empty configuration.
TEST(Config, RefusesWhatIsNotARegularFileByNameAndSkipsAByteOrderMark)
{
	zelq_test::TempDir dir;
	const std::string fifo = dir.file("fifo.conf");
	// Nothing ever opens the other end, so a loader that opened the FIFO in blocking mode would
	// hang here rather than fail.
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	const struct {
		std::string path;
		std::string says;
	} refused[] = {
		{fifo, ": is a FIFO, not a configuration file"},
		{dir.path(), ": is a folder, not a configuration file"},
		{"/dev/null", ": is a device, not a configuration file"},
	};
	for (const auto &c : refused) {
		SCOPED_TRACE(c.path);
		char *err = nullptr;
		EXPECT_EQ(zelq_config_load(c.path.c_str(), &err), nullptr);
		ASSERT_NE(err, nullptr);
		EXPECT_EQ(std::string(err), c.path + c.says);
		zelq_free(err);
	}

	const std::string path = dir.file("bom.conf");
	// These three bytes are the UTF-8 byte order mark. Left in place, they would stand before the
	// '[' and the first line would not read as a section.
	zelq_test::write_file(path, "\xEF\xBB\xBF[general]\nlog = x\n");
	char *err = nullptr;
	zelq_config *config = zelq_config_load(path.c_str(), &err);
	ASSERT_NE(config, nullptr) << (err ? err : "");
	EXPECT_STREQ(zelq_variable_find(zelq_config_find_category(config, "general"), "log"), "x");
	zelq_config_destroy(config);
}

}  // namespace
