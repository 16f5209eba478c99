// Categories, variables and the INI loader.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "support.h"
#include "zelq/config.h"
#include "zelq/memory.h"

namespace {

struct Loaded {
	zelq_config *config = nullptr;
	std::string error;
	explicit Loaded(const std::string &text, const char *name = "zelq.conf")
	{
		char *err = nullptr;
		config = zelq_config_load_text(text.c_str(), name, &err);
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
	zelq_variable_append(c, zelq_variable_new("port", "9999", ""));
	EXPECT_STREQ(zelq_variable_find(c, "port"), "8087");  // the first one wins
	EXPECT_EQ(zelq_variable_find(c, "PORT"), nullptr);    // names are case-sensitive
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
	Loaded l(
		"; leading comment\n"
		"# another\n"
		"[general]\n"
		"  module_dir = /usr/lib/zelq   \n"
		"debug=3 ; trailing comment\n"
		"empty =\n"
		"\n"
		"[cot1]  ; section comment\n"
		"interface = CoT\r\n"
		"motto = \"  kept ; as \\\"written\\\" \\\\ \"  ; gone\n"
		"[cot1]\n"
		"id = second\n");
	ASSERT_NE(l.config, nullptr) << l.error;
	zelq_category *general = zelq_config_next_category(l.config, nullptr);
	ASSERT_NE(general, nullptr);
	EXPECT_STREQ(zelq_category_name(general), "general");
	EXPECT_EQ(zelq_category_lineno(general), 3);
	EXPECT_STREQ(zelq_variable_find(general, "module_dir"), "/usr/lib/zelq");
	EXPECT_STREQ(zelq_variable_find(general, "debug"), "3");
	EXPECT_STREQ(zelq_variable_find(general, "empty"), "");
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
	EXPECT_EQ(zelq_config_find_category(l.config, "cot1"), cot);
	EXPECT_EQ(zelq_config_find_category(l.config, "COT1"), nullptr);
}

TEST(Config, MalformedLinesNameFileAndLine)
{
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

	zelq_test::write_file(path, std::string("[general]\nlog = x\0y\n", 20));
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
	zelq_config *config = zelq_config_load(path.c_str(), nullptr);
	ASSERT_NE(config, nullptr);
	EXPECT_STREQ(zelq_variable_find(zelq_config_find_category(config, "general"), "log"), "/var/log/zelq.log");
	zelq_config_destroy(config);
}

// Only a regular file is read: a FIFO would hold the start until someone
// writes to it, a folder would read as an empty configuration.
TEST(Config, RefusesWhatIsNotARegularFileByNameAndSkipsAByteOrderMark)
{
	zelq_test::TempDir dir;
	const std::string fifo = dir.file("fifo.conf");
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
	zelq_test::write_file(path, "\xEF\xBB\xBF[general]\nlog = x\n");
	char *err = nullptr;
	zelq_config *config = zelq_config_load(path.c_str(), &err);
	ASSERT_NE(config, nullptr) << (err ? err : "");
	EXPECT_STREQ(zelq_variable_find(zelq_config_find_category(config, "general"), "log"), "x");
	zelq_config_destroy(config);
}

}  // namespace
