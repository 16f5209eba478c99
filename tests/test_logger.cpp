// Log line format, escaping, sinks and the debug gating rule.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <string>

#include "support.h"
#include "zelq/logger.h"

namespace {

// "YYYY-MM-DD HH:MM:SS.mmm " with digits where the pattern has 9.
bool starts_with_timestamp(const std::string &line)
{
	const std::string pattern = "9999-99-99 99:99:99.999 ";
	if (line.size() < pattern.size())
		return false;
	for (size_t i = 0; i < pattern.size(); ++i)
		if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != pattern[i])
			return false;
	return true;
}

using zelq_test::LogCapture;
using zelq_test::ScopedDebug;

TEST(Logger, LineHasTimestampLevelThreadPositionAndMessage)
{
	LogCapture log;
	zelq_log(ZELQ_LOG_WARNING, "/deep/dir/mod_x.cpp", 42, "do_it", "value %d", 7);
	__zelq_verbose("mod_x.cpp", 9, "loop", -1, "seen %s\n", "it");
	auto lines = log.lines();
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_TRUE(starts_with_timestamp(lines[0])) << lines[0];
	std::string rest = lines[0].substr(24);
	ASSERT_EQ(rest.rfind("WARNING[", 0), 0u) << rest;
	std::string after_tid = rest.substr(rest.find(']') + 1);
	EXPECT_EQ(after_tid, " mod_x.cpp:42 do_it: value 7\n");
	EXPECT_NE(lines[1].find(" VERBOSE["), std::string::npos) << lines[1];
	EXPECT_NE(lines[1].find("mod_x.cpp:9 loop: seen it\n"), std::string::npos) << lines[1];
}

TEST(Logger, ControlCharactersAreEscapedAndTheLineStaysOne)
{
	struct Case {
		const char *message;
		const char *shown;
	} cases[] = {
		{"a\nb", "a\\nb\n"},
		{"trailing newline\n", "trailing newline\n"},
		{"two newlines\n\n", "two newlines\\n\n"},
		{"tab\there", "tab\\there\n"},
		{"cr\r", "cr\\r\n"},
		{"bell\a del\x7f esc\x1b", "bell\\x07 del\\x7f esc\\x1b\n"},
		{"utf-8 caf\xc3\xa9 stays", "utf-8 caf\xc3\xa9 stays\n"},
	};
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.message);
		LogCapture log;
		zelq_log(ZELQ_LOG_NOTICE, "f.cpp", 1, "fn", "%s", tc.message);
		auto lines = log.lines();
		ASSERT_EQ(lines.size(), 1u);
		const std::string &line = lines[0];
		EXPECT_EQ(line.find('\n'), line.size() - 1);
		std::string tail = line.substr(line.find("fn: ") + 4);
		EXPECT_EQ(tail, tc.shown);
	}
}

TEST(Logger, LongMessagesAreWrittenWhole)
{
	LogCapture log;
	std::string big(20000, 'x');
	big += "END";
	zelq_log(ZELQ_LOG_NOTICE, "f.cpp", 1, "fn", "%s", big.c_str());
	ASSERT_EQ(log.lines().size(), 1u);
	EXPECT_NE(log.lines()[0].find(big + "\n"), std::string::npos);
}

TEST(Logger, SinksFilterByLevelButVerboseReachesAll)
{
	LogCapture warnings(ZELQ_LOG_WARNING);
	zelq_log(ZELQ_LOG_DEBUG, "f.cpp", 1, "fn", "debug");
	zelq_log(ZELQ_LOG_NOTICE, "f.cpp", 1, "fn", "notice");
	zelq_log(ZELQ_LOG_ERROR, "f.cpp", 1, "fn", "error");
	__zelq_verbose("f.cpp", 1, "fn", -1, "verbose");
	EXPECT_FALSE(warnings.contains("fn: debug"));
	EXPECT_FALSE(warnings.contains("fn: notice"));
	EXPECT_TRUE(warnings.contains("fn: error"));
	EXPECT_TRUE(warnings.contains("fn: verbose"));
}

TEST(Logger, LogFileIsAppendedWithOwnerAndGroupRights)
{
	zelq_test::TempDir dir;
	std::string path = dir.file("zelq.log");
	zelq_test::write_file(path, "old line\n");
	ASSERT_EQ(zelq_log_open_file(path.c_str()), 0);
	zelq_log(ZELQ_LOG_NOTICE, "f.cpp", 1, "fn", "to the file");
	ASSERT_EQ(zelq_log_open_file(nullptr), 0);
	zelq_log(ZELQ_LOG_NOTICE, "f.cpp", 1, "fn", "after closing");
	std::string text = zelq_test::read_file(path);
	EXPECT_EQ(text.rfind("old line\n", 0), 0u);
	EXPECT_NE(text.find("fn: to the file\n"), std::string::npos);
	EXPECT_EQ(text.find("after closing"), std::string::npos);

	std::string fresh = dir.file("new.log");
	ASSERT_EQ(zelq_log_open_file(fresh.c_str()), 0);
	zelq_log_open_file(nullptr);
	struct stat st;
	ASSERT_EQ(stat(fresh.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0137, 0u);  // never group-writable or world-readable
}

TEST(Logger, DebugGatingByGlobalLevelOptionBitAndModuleLevels)
{
	struct Case {
		const char *what;
		int option_debug;
		unsigned int options;
		const char *level_name;  // set to 9, or null
		bool enabled;
	} cases[] = {
		{"nothing set", 0, 0, nullptr, false},
		{"global level 7 is not enough", 7, 0, nullptr, false},
		{"global level 8", 8, 0, nullptr, true},
		{"module level without the option bit", 0, 0, "mod_sensor_cot", false},
		{"module level with the option bit", 0, ZELQ_OPT_DEBUG_MODULE, "mod_sensor_cot", true},
		{"source file level by basename", 0, ZELQ_OPT_DEBUG_MODULE, "/src/modules/sensors/mod_sensor_cot.cpp", true},
		{"another module's level", 0, ZELQ_OPT_DEBUG_MODULE, "mod_other", false},
	};
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.what);
		ScopedDebug debug(tc.option_debug, tc.options);
		if (tc.level_name)
			zelq_debug_set_by_module(tc.level_name, 9);
		EXPECT_EQ(ZELQ_DEBUG_ENABLED_IN("mod_sensor_cot", "/build/x/mod_sensor_cot.cpp"), tc.enabled);
		if (tc.level_name)
			zelq_debug_set_by_module(tc.level_name, -1);
	}
}

TEST(Logger, ModuleLevelsCompareBasenames)
{
	zelq_debug_set_by_module("/a/b/mod_sensor_cot.cpp", 5);
	EXPECT_EQ(zelq_debug_get_by_module("mod_sensor_cot.cpp"), 5);
	EXPECT_EQ(zelq_debug_get_by_module("/other/mod_sensor_cot.cpp"), 5);
	EXPECT_EQ(zelq_debug_get_by_module("mod_sensor_cot"), 0);
	zelq_debug_set_by_module("mod_sensor_cot.cpp", -1);
	EXPECT_EQ(zelq_debug_get_by_module("mod_sensor_cot.cpp"), 0);
	EXPECT_EQ(zelq_debug_get_by_module(nullptr), 0);
}

}  // namespace
