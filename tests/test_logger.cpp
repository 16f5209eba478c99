// Log line format, escaping, sinks and the debug gating rule.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support.h"
#include "zelq/logger.h"
#include "zelq/writer.h"

// Every send() of this program, libzelq's included, passes here and is
// counted per thread, with the ones refused because the descriptor is no
// socket: the logger's writes are seen without tracing the process.
namespace {
thread_local unsigned t_sends = 0;
thread_local unsigned t_sends_to_no_socket = 0;
}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t send(int fd, const void *data, size_t length, int flags)
{
	using Send = ssize_t (*)(int, const void *, size_t, int);
	static const auto real = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "send"));
	++t_sends;
	const ssize_t n = real(fd, data, length, flags);
	if (n < 0 && errno == ENOTSOCK)
		++t_sends_to_no_socket;
	return n;
}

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
using zelq_test::ScopedRateLimit;

// Standard error goes to a file for one scope.
class StderrToFile {
public:
	explicit StderrToFile(const std::string &path)
	{
		int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		EXPECT_GE(fd, 0);
		saved_ = ::dup(STDERR_FILENO);
		::dup2(fd, STDERR_FILENO);
		::close(fd);
	}
	~StderrToFile()
	{
		::dup2(saved_, STDERR_FILENO);
		::close(saved_);
	}

private:
	int saved_ = -1;
};

// The line before the last counts `suppressed` lines of the place at
// `position` with their level; the last is `last`.
void expect_count_before_last(const LogCapture &log, const std::string &level, const std::string &position,
	long suppressed, const std::string &last)
{
	auto lines = log.lines();
	ASSERT_GE(lines.size(), 2u);
	const std::string &count_line = lines[lines.size() - 2];
	EXPECT_NE(count_line.find(level), std::string::npos) << count_line;
	const size_t at = count_line.find(position + "Suppressed ");
	ASSERT_NE(at, std::string::npos) << count_line;
	EXPECT_EQ(std::strtol(count_line.c_str() + at + position.size() + 11, nullptr, 10), suppressed) << count_line;
	EXPECT_NE(lines.back().find(last), std::string::npos) << lines.back();
}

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

TEST(Logger, TextThatIsNotPlainUtf8IsEscapedBytewise)
{
	struct Case {
		const char *what;
		const char *message;
		const char *shown;
	} cases[] = {
		{"two, three and four byte characters stay", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
		{"a lone high byte", "a\xffz", "a\\xffz"},
		{"a stray continuation byte", "\x80!", "\\x80!"},
		{"a lead byte cut by the end", "cut \xe2\x82", "cut \\xe2\\x82"},
		{"a lead byte cut by ASCII", "\xc3(", "\\xc3("},
		{"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
		{"an overlong three-byte form", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
		{"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
		{"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
		{"C1 control U+0085 (next line)", "a\xc2\x85" "b", "a\\xc2\\x85b"},
		{"C1 control U+009B", "\xc2\x9b" "31m", "\\xc2\\x9b" "31m"},
		{"U+00A0 is no control", "\xc2\xa0", "\xc2\xa0"},
		{"right-to-left override U+202E", "abc\xe2\x80\xae" "fed", "abc\\xe2\\x80\\xae" "fed"},
		{"left-to-right embedding U+202A", "\xe2\x80\xaa", "\\xe2\\x80\\xaa"},
		{"first strong isolate U+2068", "\xe2\x81\xa8", "\\xe2\\x81\\xa8"},
		{"pop directional isolate U+2069", "\xe2\x81\xa9", "\\xe2\\x81\\xa9"},
		{"U+2065 next to the isolates stays", "\xe2\x81\xa5", "\xe2\x81\xa5"},
		{"line separator U+2028", "one\xe2\x80\xa8two", "one\\xe2\\x80\\xa8two"},
		{"paragraph separator U+2029", "\xe2\x80\xa9", "\\xe2\\x80\\xa9"},
		{"en dash U+2013 stays", "\xe2\x80\x93", "\xe2\x80\x93"},
	};
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.what);
		LogCapture log;
		zelq_log(ZELQ_LOG_NOTICE, "utf8.cpp", 1, "fn", "%s", tc.message);
		auto lines = log.lines();
		ASSERT_EQ(lines.size(), 1u);
		EXPECT_EQ(lines[0].substr(lines[0].find("fn: ") + 4), std::string(tc.shown) + "\n");
	}
}

TEST(Logger, AFloodFromOnePlaceIsCutAndCounted)
{
	ScopedRateLimit limit(10, 20);
	LogCapture log;
	const auto began = std::chrono::steady_clock::now();
	for (int i = 0; i < 1000; ++i)
		zelq_log(ZELQ_LOG_WARNING, "flood.cpp", 7, "fn", "bad datagram %d", i);
	const double took_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
	const long written = static_cast<long>(log.count("fn: bad datagram "));
	EXPECT_GE(written, 20);
	EXPECT_LE(written, 21 + static_cast<long>(took_s * 10)) << "in " << took_s << " s";
	EXPECT_EQ(log.count("Suppressed"), 0u) << "nothing counted before the site may write again";

	std::this_thread::sleep_for(std::chrono::milliseconds(250));
	zelq_log(ZELQ_LOG_WARNING, "flood.cpp", 7, "fn", "after the flood");
	expect_count_before_last(log, " WARNING[", "flood.cpp:7 fn: ", 1000 - written, "fn: after the flood");
}

TEST(Logger, PlacesAreLimitedEachOnItsOwn)
{
	ScopedRateLimit limit(10, 20);
	LogCapture log;
	for (int i = 0; i < 500; ++i) {
		zelq_log(ZELQ_LOG_NOTICE, "two.cpp", 1, "one", "from one");
		zelq_log(ZELQ_LOG_NOTICE, "two.cpp", 2, "other", "from the other");
		zelq_log(ZELQ_LOG_DEBUG, "three.cpp", 1, "debug", "asked-for debug");
	}
	for (const char *text : {"one: from one", "other: from the other", "debug: asked-for debug"}) {
		SCOPED_TRACE(text);
		EXPECT_GE(log.count(text), 20u);
		EXPECT_LT(log.count(text), 100u);
	}
	zelq_log(ZELQ_LOG_NOTICE, "quiet.cpp", 1, "quiet", "first line of its own");
	EXPECT_TRUE(log.contains("quiet: first line of its own")) << "a fresh place writes at once";
}

TEST(Logger, APlaceThatWentQuietHasItsCountWrittenByTheNextLine)
{
	ScopedRateLimit limit(10, 5);
	LogCapture log;
	for (int i = 0; i < 50; ++i)
		zelq_log(ZELQ_LOG_ERROR, "/src/quiet.cpp", 3, "flood", "line %d", i);
	const long written = static_cast<long>(log.count("flood: line "));
	std::this_thread::sleep_for(std::chrono::milliseconds(250));
	zelq_log(ZELQ_LOG_NOTICE, "elsewhere.cpp", 9, "other", "an unrelated line");
	expect_count_before_last(log, " ERROR[", "quiet.cpp:3 flood: ", 50 - written, "other: an unrelated line");
	zelq_log(ZELQ_LOG_NOTICE, "elsewhere.cpp", 9, "other", "again");
	EXPECT_EQ(log.count("Suppressed"), 1u) << "a count is written once";
}

// With a burst of one, a place that never wrote writes its first line at
// once, holds the next, and writes again once a token has grown back
// (100 ms at ten a second).
TEST(Logger, AFreshPlaceWritesAtOnceAndAgainOnceATokenGrewBack)
{
	ScopedRateLimit limit(10, 1);
	LogCapture log;
	zelq_log(ZELQ_LOG_NOTICE, "fresh.cpp", 1, "fn", "first");
	zelq_log(ZELQ_LOG_NOTICE, "fresh.cpp", 1, "fn", "at once");
	EXPECT_EQ(log.count("fn: first"), 1u) << log.joined();
	EXPECT_EQ(log.count("fn: at once"), 0u) << log.joined();
	std::this_thread::sleep_for(std::chrono::milliseconds(150));
	zelq_log(ZELQ_LOG_NOTICE, "fresh.cpp", 1, "fn", "150 ms later");
	expect_count_before_last(log, " NOTICE[", "fresh.cpp:1 fn: ", 1, "fn: 150 ms later");
}

// The count of lines held back is written at the highest level among them,
// so a flood that turns from warnings to errors is not reported as warnings.
TEST(Logger, TheCountOfAFloodTakesTheHighestLevelHeldBack)
{
	ScopedRateLimit limit(10, 5);
	const struct {
		const char *what;
		int first;
		int then;
		const char *level;
	} cases[] = {
		{"warnings, then errors", ZELQ_LOG_WARNING, ZELQ_LOG_ERROR, " ERROR["},
		{"errors, then warnings", ZELQ_LOG_ERROR, ZELQ_LOG_WARNING, " ERROR["},
		{"notices, then warnings", ZELQ_LOG_NOTICE, ZELQ_LOG_WARNING, " WARNING["},
	};
	int line = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		++line;  // a place of its own
		LogCapture log;
		for (int i = 0; i < 50; ++i)
			zelq_log(c.first, "levels.cpp", line, "flood", "first %d", i);
		for (int i = 0; i < 50; ++i)
			zelq_log(c.then, "levels.cpp", line, "flood", "then %d", i);
		const long written = static_cast<long>(log.count("flood: "));
		std::this_thread::sleep_for(std::chrono::milliseconds(250));
		zelq_log(ZELQ_LOG_NOTICE, "levels.cpp", line, "flood", "after");
		expect_count_before_last(log, c.level, "levels.cpp:" + std::to_string(line) + " flood: ", 100 - written,
			"flood: after");
	}
}

// Tokens do not pile up while a place is quiet: a second flood long after
// the first writes about one burst, not the lines of the whole pause.
TEST(Logger, AFloodAfterAQuietSpellWritesAboutOneBurst)
{
	constexpr int kPerSecond = 100, kBurst = 5;
	ScopedRateLimit limit(kPerSecond, kBurst);
	LogCapture log;
	for (int i = 0; i < 50; ++i)
		zelq_log(ZELQ_LOG_WARNING, "spell.cpp", 1, "fn", "first flood %d", i);
	// Thirty tokens' worth at this rate, were they not capped at the burst.
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	const auto began = std::chrono::steady_clock::now();
	for (int i = 0; i < 50; ++i)
		zelq_log(ZELQ_LOG_WARNING, "spell.cpp", 1, "fn", "second flood %d", i);
	const double took_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
	const long written = static_cast<long>(log.count("fn: second flood "));
	// The report of the first flood may take one token of its own.
	EXPECT_GE(written, kBurst - 1) << log.joined();
	EXPECT_LE(written, kBurst + 1 + static_cast<long>(took_s * kPerSecond)) << "in " << took_s << " s\n"
										<< log.joined();
}

TEST(Logger, StandardErrorAndTheFileGetTheSameLinesOnce)
{
	ScopedRateLimit limit(10, 20);
	zelq_test::TempDir dir;
	LogCapture log;
	{
		StderrToFile to_file(dir.file("stderr"));
		ASSERT_EQ(zelq_log_open_file(dir.file("zelq.log").c_str()), 0);
		for (int i = 0; i < 300; ++i)
			zelq_log(ZELQ_LOG_WARNING, "both.cpp", 1, "fn", "flood %d", i);
		zelq_log_open_file(nullptr);
	}
	const std::string errors = zelq_test::read_file(dir.file("stderr"));
	const std::string file = zelq_test::read_file(dir.file("zelq.log"));
	EXPECT_EQ(errors, file);
	EXPECT_EQ(file, log.joined());
	EXPECT_GE(log.count("fn: flood "), 20u);
	EXPECT_LT(log.count("fn: flood "), 300u);
	EXPECT_EQ(log.count("fn: flood 0\n"), 1u);
}

// A log file and a standard error that is a file are written with write()
// alone: no line first tries send() and fails (which cost half the
// logger's system calls). A socket is still sent to.
TEST(Logger, ALineToAFileMakesNoSend)
{
	int pair[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
	const unsigned before_socket = t_sends;
	EXPECT_EQ(zelq_write_all(pair[0], "x", 1), 0);
	EXPECT_EQ(t_sends, before_socket + 1) << "libzelq's send() is counted here";
	::close(pair[0]);
	::close(pair[1]);

	ScopedRateLimit limit(0, 0);
	zelq_test::TempDir dir;
	{
		StderrToFile to_file(dir.file("stderr"));
		zelq_log_stderr(1);
		ASSERT_EQ(zelq_log_open_file(dir.file("zelq.log").c_str()), 0);
		const unsigned before = t_sends, refused_before = t_sends_to_no_socket;
		for (int i = 0; i < 10; ++i)
			zelq_log(ZELQ_LOG_WARNING, "files.cpp", 1, "fn", "line %d", i);
		EXPECT_EQ(t_sends, before);
		EXPECT_EQ(t_sends_to_no_socket, refused_before);
		zelq_log_open_file(nullptr);
	}
	zelq_log_stderr(1);
	EXPECT_EQ(zelq_test::read_file(dir.file("zelq.log")), zelq_test::read_file(dir.file("stderr")));
	EXPECT_NE(zelq_test::read_file(dir.file("zelq.log")).find("fn: line 9\n"), std::string::npos);
}

// What standard error and the log file got from one line of each level,
// with JOURNAL_STREAM naming standard error or another file.
std::pair<std::vector<std::string>, std::vector<std::string>> lines_with_journal_stream(bool names_stderr)
{
	zelq_test::TempDir dir;
	{
		StderrToFile to_file(dir.file("stderr"));
		struct stat st{};
		EXPECT_EQ(fstat(STDERR_FILENO, &st), 0);
		std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + (names_stderr ? 0 : 1));
		setenv("JOURNAL_STREAM", stream.c_str(), 1);
		zelq_log_stderr(1);
		EXPECT_EQ(zelq_log_open_file(dir.file("zelq.log").c_str()), 0);
		zelq_log(ZELQ_LOG_ERROR, "j.cpp", 1, "fn", "an error");
		zelq_log(ZELQ_LOG_WARNING, "j.cpp", 2, "fn", "a warning");
		zelq_log(ZELQ_LOG_NOTICE, "j.cpp", 3, "fn", "a notice");
		__zelq_verbose("j.cpp", 4, "fn", -1, "a verbose line");
		zelq_log(ZELQ_LOG_VERBOSE, "j.cpp", 5, "fn", "an info line");
		zelq_log(ZELQ_LOG_DEBUG, "j.cpp", 6, "fn", "a debug line");
		zelq_log_open_file(nullptr);
		unsetenv("JOURNAL_STREAM");
		zelq_log_stderr(1);
	}
	auto split = [](const std::string &text) {
		std::vector<std::string> lines;
		size_t start = 0, end;
		while ((end = text.find('\n', start)) != std::string::npos) {
			lines.push_back(text.substr(start, end - start));
			start = end + 1;
		}
		return lines;
	};
	return {split(zelq_test::read_file(dir.file("stderr"))), split(zelq_test::read_file(dir.file("zelq.log")))};
}

TEST(Logger, TheJournalGetsPriorityPrefixesAndNoTimestamp)
{
	const char *const prefixes[] = {"<3>ERROR[", "<4>WARNING[", "<5>NOTICE[", "<6>VERBOSE[", "<6>VERBOSE[", "<7>DEBUG["};
	auto [journal, file] = lines_with_journal_stream(true);
	ASSERT_EQ(journal.size(), 6u);
	ASSERT_EQ(file.size(), 6u);
	for (size_t i = 0; i < 6; ++i) {
		SCOPED_TRACE(prefixes[i]);
		EXPECT_EQ(journal[i].rfind(prefixes[i], 0), 0u) << journal[i];
		EXPECT_TRUE(starts_with_timestamp(file[i])) << file[i];
		EXPECT_EQ(file[i].substr(24), journal[i].substr(3)) << "the same line, without its timestamp";
	}

	auto [not_journal, file_again] = lines_with_journal_stream(false);
	ASSERT_EQ(not_journal.size(), 6u);
	for (const auto &line : not_journal)
		EXPECT_TRUE(starts_with_timestamp(line)) << line;
}

// A line is at most 4 KiB, newline included: a longer message is cut before
// the character or escape that does not fit, and the cut says how long the
// message was.
TEST(Logger, LongMessagesAreWrittenUpToFourKiB)
{
	const struct {
		const char *what;
		std::string message;
		std::string shown;  // the message as escaped whole
		bool cut;
	} cases[] = {
		{"short", "x", "x", false},
		{"a kilobyte", std::string(1000, 'x') + "END", std::string(1000, 'x') + "END", false},
		{"20000 plain", std::string(20000, 'x') + "END", std::string(20000, 'x') + "END", true},
		{"two-byte characters", [] { std::string t; for (int i = 0; i < 3000; ++i) t += "\xc3\xa9"; return t; }(),
			[] { std::string t; for (int i = 0; i < 3000; ++i) t += "\xc3\xa9"; return t; }(), true},
		{"escaped controls", std::string(3000, '\x01'),
			[] { std::string t; for (int i = 0; i < 3000; ++i) t += "\\x01"; return t; }(), true},
		{"240000 junk bytes", std::string(60000, '\xff'),
			[] { std::string t; for (int i = 0; i < 60000; ++i) t += "\\xff"; return t; }(), true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		LogCapture log;
		zelq_log(ZELQ_LOG_NOTICE, "long.cpp", 1, "fn", "%s", c.message.c_str());
		ASSERT_EQ(log.lines().size(), 1u);
		const std::string line = log.lines()[0];
		EXPECT_LE(line.size(), 4096u);
		const std::string text = line.substr(line.find("fn: ") + 4);
		if (!c.cut) {
			EXPECT_EQ(text, c.shown + "\n");
			continue;
		}
		const std::string mark = "... (line cut, " + std::to_string(c.message.size()) + " bytes)\n";
		ASSERT_GT(text.size(), mark.size());
		ASSERT_EQ(text.substr(text.size() - mark.size()), mark) << text.substr(text.size() - 80);
		const std::string kept = text.substr(0, text.size() - mark.size());
		EXPECT_GT(line.size(), 4000u) << "cut no shorter than it must be";
		EXPECT_EQ(c.shown.compare(0, kept.size(), kept), 0) << "a prefix of the escaped message";
		// The cut falls between characters and escapes, never inside one.
		const char next = c.shown[kept.size()];
		EXPECT_TRUE(next == c.shown[0]) << "next: " << static_cast<int>(next);
	}
}

// A site writing long lines is held back by its bytes long before its line
// count: 64 KiB a second, and its count says which limit held it.
TEST(Logger, APlaceIsHeldBackByItsBytesToo)
{
	ScopedRateLimit limit(1000, 1000);
	LogCapture log;
	const std::string big(3000, 'b');
	for (int i = 0; i < 200; ++i)
		zelq_log(ZELQ_LOG_WARNING, "bytes.cpp", 3, "fn", "%s", big.c_str());
	size_t bytes = 0;
	for (const std::string &line : log.lines())
		bytes += line.size();
	// The bucket holds 64 KiB and the flood took well under a second.
	EXPECT_LE(bytes, 2u * 64 * 1024) << log.lines().size() << " lines";
	EXPECT_GE(log.lines().size(), 10u);

	std::this_thread::sleep_for(std::chrono::milliseconds(250));
	zelq_log(ZELQ_LOG_WARNING, "bytes.cpp", 3, "fn", "after the flood");
	expect_count_before_last(log, " WARNING[", "bytes.cpp:3 fn: ", 200 - static_cast<long>(log.count(big)),
		"fn: after the flood");
	EXPECT_EQ(log.count("(more than 64 KiB a second)"), 1u) << log.joined();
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

// Set in the run of this program that a test starts with a small disk of
// its own mounted at the folder it names.
constexpr const char *kSmallDisk = "ZELQ_TEST_SMALL_DISK";

std::vector<std::string> split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	size_t start = 0, end;
	while ((end = text.find('\n', start)) != std::string::npos) {
		lines.push_back(text.substr(start, end - start));
		start = end + 1;
	}
	EXPECT_EQ(start, text.size()) << "ends with a whole line";
	return lines;
}

// The log file's disk runs full while lines go on, then has room again:
// one error when the file stops taking lines (with the reason), one warning
// when it takes them again (with how many it lost), both on standard error
// and to the sinks; the file holds only whole lines (the one it took part
// of is ended), and the counters agree with what it holds.
TEST(Logger, AFullLogDiskIsSaidWhenItStartsAndEndsAndItsLinesCounted)
{
	const char *disk = std::getenv(kSmallDisk);
	if (!disk) {
		zelq_test::TempDir outer;
		const std::string mount_point = outer.file("disk");
		ASSERT_EQ(::mkdir(mount_point.c_str(), 0700), 0);
		auto prefix = zelq_test::small_disk_namespace(mount_point, 64, outer.file("unshare.out"));
		if (!prefix)
			GTEST_SKIP() << "no mount namespace with a tmpfs can be made here (unshare -m / -rm failed)";
		zelq_test::run_current_test_in(*prefix, std::string(kSmallDisk) + "=" + mount_point, outer.file("inside.out"),
			std::chrono::seconds(60));
		return;
	}
	constexpr int kLines = 100;
	ScopedRateLimit limit(0, 0);
	zelq_test::TempDir dir;  // not on the small disk
	const std::string path = std::string(disk) + "/zelq.log", filler = std::string(disk) + "/filler";
	zelq_log_stats before{};
	zelq_log_file_stats(&before);
	LogCapture log;
	{
		StderrToFile to_file(dir.file("stderr"));
		zelq_log_stderr(1);
		ASSERT_EQ(zelq_log_open_file(path.c_str()), 0);
		zelq_log(ZELQ_LOG_NOTICE, "full.cpp", 1, "fn", "before");
		ASSERT_TRUE(zelq_test::fill_small_disk(filler));
		// About 200 bytes a line: the log file's last page takes some.
		const std::string padding(150, 'p');
		for (int i = 0; i < kLines; ++i)
			zelq_log(ZELQ_LOG_NOTICE, "full.cpp", 2, "fn", "while full %d %s.", i, padding.c_str());
		zelq_log_stats full{};
		zelq_log_file_stats(&full);
		EXPECT_EQ(full.failing, 1);
		EXPECT_EQ(full.failures, before.failures + 1);
		ASSERT_EQ(::unlink(filler.c_str()), 0);
		zelq_log(ZELQ_LOG_NOTICE, "full.cpp", 3, "fn", "after");
		zelq_log_open_file(nullptr);
	}
	zelq_log_stderr(1);
	zelq_log_stats after{};
	zelq_log_file_stats(&after);
	EXPECT_EQ(after.failing, 0);
	EXPECT_EQ(after.failures, before.failures + 1);

	const std::vector<std::string> file = split_lines(zelq_test::read_file(path));
	const std::vector<std::string> errors = split_lines(zelq_test::read_file(dir.file("stderr")));
	ASSERT_GE(file.size(), 3u);
	int whole = 0;
	for (const std::string &line : file) {
		EXPECT_TRUE(starts_with_timestamp(line)) << line;
		whole += line.find("fn: while full ") != std::string::npos && line.back() == '.';
	}
	const uint64_t lost = after.lines_lost - before.lines_lost;
	EXPECT_EQ(lost, static_cast<uint64_t>(kLines - whole));
	EXPECT_GT(lost, 0u);
	EXPECT_GT(whole, 0) << "the last page took some";
	EXPECT_NE(file.front().find("fn: before"), std::string::npos);
	EXPECT_NE(file.back().find("fn: after"), std::string::npos);
	const std::string again = "write_to_file: Log file '" + path + "' takes lines again: " + std::to_string(lost) +
		" lines were lost in the last ";
	EXPECT_EQ(file[file.size() - 2].find("WARNING"), 24u) << file[file.size() - 2];
	EXPECT_NE(file[file.size() - 2].find(again), std::string::npos) << file[file.size() - 2];

	// Standard error and the sink: every line, and each notice once, the
	// error right after the first line the file did not take whole.
	const std::string stopped = "write_to_file: Log file '" + path + "' takes no more lines (No space left on device)";
	EXPECT_EQ(log.count(stopped), 1u) << log.joined();
	EXPECT_EQ(log.count(again), 1u) << log.joined();
	EXPECT_EQ(log.count("fn: while full "), static_cast<size_t>(kLines));
	ASSERT_EQ(errors.size(), log.lines().size());
	size_t at = 0;
	while (at < errors.size() && errors[at].find(stopped) == std::string::npos)
		++at;
	ASSERT_LT(at, errors.size());
	EXPECT_EQ(errors[at].find("ERROR"), 24u) << errors[at];
	EXPECT_NE(errors[at - 1].find("fn: while full " + std::to_string(whole) + " "), std::string::npos)
		<< errors[at - 1];
	EXPECT_NE(errors[errors.size() - 2].find(again), std::string::npos);
	EXPECT_NE(errors.back().find("fn: after"), std::string::npos);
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
