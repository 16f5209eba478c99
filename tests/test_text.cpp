// The shared text rules: UTF-8 sequences, whole writes, lists, and store
// targets that never show their password.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support.h"
#include "zelq/store_target.h"
#include "zelq/text.h"
#include "zelq/writer.h"

namespace {

std::string redacted(const std::string &target)
{
	std::string out(zelq_store_target_redact(target.c_str(), nullptr, 0), '\0');
	zelq_store_target_redact(target.c_str(), out.data(), out.size() + 1);
	return out;
}

std::string scrubbed(const std::string &target, const std::string &message)
{
	std::string out(zelq_store_target_scrub(target.c_str(), message.c_str(), nullptr, 0), '\0');
	zelq_store_target_scrub(target.c_str(), message.c_str(), out.data(), out.size() + 1);
	return out;
}

std::string percent_decoded(const std::string &text)
{
	std::string out;
	for (size_t i = 0; i < text.size(); ++i) {
		if (text[i] == '%' && i + 2 < text.size() && isxdigit(text[i + 1]) && isxdigit(text[i + 2])) {
			out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
			i += 2;
		} else {
			out += text[i];
		}
	}
	return out;
}

TEST(Text, Utf8SequenceLength)
{
	struct Case {
		std::string text;
		size_t at;
		size_t expected;
	} cases[] = {
		{"a", 0, 1},
		{std::string(1, '\0'), 0, 1},
		{"\xc3\xa9", 0, 2},
		{"\xe2\x82\xac", 0, 3},
		{"\xf0\x9f\x98\x80", 0, 4},
		{"x\xf4\x8f\xbf\xbf", 1, 4},  // U+10FFFF, the last code point
		{"\xf4\x90\x80\x80", 0, 0},   // above U+10FFFF
		{"\xc0\xaf", 0, 0},           // overlong '/'
		{"\xc1\xbf", 0, 0},
		{"\xe0\x80\xaf", 0, 0},       // overlong, three bytes
		{"\xf0\x80\x80\xaf", 0, 0},   // overlong, four bytes
		{"\xed\xa0\x80", 0, 0},       // surrogate U+D800
		{"\xed\xbf\xbf", 0, 0},       // surrogate U+DFFF
		{"\xed\x9f\xbf", 0, 3},       // U+D7FF, just below them
		{"\x80", 0, 0},               // stray continuation byte
		{"\xc3", 0, 0},               // cut by the end
		{"\xe2\x82", 0, 0},
		{"\xe2\x28\xa1", 0, 0},       // second byte no continuation
		{"\xf8\x88\x80\x80\x80", 0, 0},
		{"\xff", 0, 0},
		{"ab", 2, 0},                 // past the end
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.text) + " at " + std::to_string(c.at));
		EXPECT_EQ(zelq_utf8_sequence_length(c.text.data(), c.text.size(), c.at), c.expected);
	}
	// The length bounds the look, not a NUL.
	EXPECT_EQ(zelq_utf8_sequence_length("\xe2\x82\xac", 2, 0), 0u);
}

TEST(Text, Utf8CompleteLengthDropsOnlyACutSequenceAtTheEnd)
{
	struct Case {
		std::string text;
		size_t expected;
	} cases[] = {
		{"", 0},
		{"abc", 3},
		{"ab\xc3\xa9", 4},
		{"ab\xc3", 2},
		{"ab\xe2\x82", 2},
		{"ab\xe2", 2},
		{"ab\xf0\x9f\x98", 2},
		{"ab\xf0\x9f\x98\x80", 6},
		{"\x80\x80", 2},        // no lead byte at all: not judged
		{"a\x80", 2},           // a stray continuation is not a cut sequence
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.text));
		EXPECT_EQ(zelq_utf8_complete_length(c.text.data(), c.text.size()), c.expected);
	}
}

std::string escaped(const std::string &text, zelq_escape_mode mode)
{
	std::string out(zelq_text_escape(text.data(), text.size(), mode, nullptr, 0), '\0');
	zelq_text_escape(text.data(), text.size(), mode, out.data(), out.size() + 1);
	return out;
}

std::string escaped_json(const std::string &text)
{
	std::string out(zelq_text_escape_json(text.data(), text.size(), nullptr, 0), '\0');
	zelq_text_escape_json(text.data(), text.size(), out.data(), out.size() + 1);
	return out;
}

// What the logger does to each message is in test_logger.cpp; here the modes
// side by side on the texts where they differ.
TEST(Text, EscapeModesShowTheSameBytesForTheirOwnReaders)
{
	struct Case {
		const char *what;
		std::string text;
		std::string log, console, bytes, json;
	} cases[] = {
		{"plain", "a-h-G 1.5", "a-h-G 1.5", "a-h-G 1.5", "a-h-G 1.5", "a-h-G 1.5"},
		{"layout", "a\tb\nc\r", "a\\tb\\nc\\r", "a\tb\nc\\r", "a\\x09b\\x0ac\\x0d", "a\\tb\\nc\\r"},
		{"NUL and escape", std::string("\0\x1b", 2), "\\x00\\x1b", "\\x00\\x1b", "\\x00\\x1b", "\\u0000\\u001b"},
		{"backslash and quote", "\\\"", "\\\"", "\\\"", "\\\\\"", "\\\\\\\""},
		{"DEL", "\x7f", "\\x7f", "\\x7f", "\\x7f", "\x7f"},
		{"UTF-8", "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9", "caf\\xc3\\xa9", "caf\xc3\xa9"},
		{"not UTF-8", "\xbf\x01", "\\xbf\\x01", "\\xbf\\x01", "\\xbf\\x01", "\\ufffd\\u0001"},
		{"right-to-left override", "\xe2\x80\xae", "\\xe2\\x80\\xae", "\\xe2\\x80\\xae", "\\xe2\\x80\\xae",
			"\xe2\x80\xae"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(escaped(c.text, ZELQ_ESCAPE_LOG), c.log);
		EXPECT_EQ(escaped(c.text, ZELQ_ESCAPE_CONSOLE), c.console);
		EXPECT_EQ(escaped(c.text, ZELQ_ESCAPE_BYTES), c.bytes);
		EXPECT_EQ(escaped_json(c.text), c.json);
	}
	EXPECT_EQ(zelq_text_escape(nullptr, 5, ZELQ_ESCAPE_LOG, nullptr, 0), 0u);
	EXPECT_EQ(zelq_text_escape_json(nullptr, 5, nullptr, 0), 0u);
}

// A short buffer ends before the first escape or character that does not
// fit whole, always terminated, and the result still counts the whole text.
TEST(Text, EscapedTextCutsOnlyBetweenWholeEscapesAndCharacters)
{
	const std::string text = "ab\x01\xc3\xa9z";  // shown: ab\x01éz (9 bytes)
	struct Case {
		size_t size;
		std::string log, json;
	} cases[] = {
		{1, "", ""},
		{3, "ab", "ab"},
		{6, "ab", "ab"},  // \x01 needs 4 bytes, \u0001 needs 6
		{7, "ab\\x01", "ab"},
		{8, "ab\\x01", "ab"},  // é is never cut in half
		{9, "ab\\x01\xc3\xa9", "ab\\u0001"},
		{10, "ab\\x01\xc3\xa9z", "ab\\u0001"},
		{11, "ab\\x01\xc3\xa9z", "ab\\u0001\xc3\xa9"},
		{12, "ab\\x01\xc3\xa9z", "ab\\u0001\xc3\xa9z"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.size);
		std::string out(c.size, '#');
		EXPECT_EQ(zelq_text_escape(text.data(), text.size(), ZELQ_ESCAPE_LOG, out.data(), c.size), 9u);
		EXPECT_EQ(std::string(out.c_str()), c.log);
		out.assign(c.size, '#');
		EXPECT_EQ(zelq_text_escape_json(text.data(), text.size(), out.data(), c.size), 11u);
		EXPECT_EQ(std::string(out.c_str()), c.json);
	}
	// A run of plain characters may be cut anywhere.
	char small[4];
	EXPECT_EQ(zelq_text_escape_json("abcdefgh", 8, small, sizeof small), 8u);
	EXPECT_STREQ(small, "abc");
}

TEST(Text, ListItemsAreTrimmedAndEmptyOnesSkipped)
{
	struct Case {
		const char *list;
		std::vector<std::string> expected;
	} cases[] = {
		{nullptr, {}},
		{"", {}},
		{" , ,\t", {}},
		{"a", {"a"}},
		{" a ,b\t, c d ,,", {"a", "b", "c d"}},
		{",x,", {"x"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.list ? c.list : "(null)");
		std::vector<std::string> items;
		const char *cursor = c.list;
		size_t length = 0;
		while (const char *item = zelq_list_next(&cursor, &length))
			items.emplace_back(item, length);
		EXPECT_EQ(items, c.expected);
		EXPECT_EQ(zelq_list_next(&cursor, &length), nullptr);
	}
}

TEST(Text, WriteAllWritesEveryByteToPipesAndSockets)
{
	// More than a pipe or socket buffer holds, so the writes come back short.
	const std::string data(1 << 20, 'q');
	int pipe_fds[2], socket_fds[2];
	ASSERT_EQ(pipe(pipe_fds), 0);
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, socket_fds), 0);
	for (auto [writer, reader] : {std::pair{pipe_fds[1], pipe_fds[0]}, std::pair{socket_fds[0], socket_fds[1]}}) {
		std::string received;
		std::thread drain([&, reader = reader] {
			char buffer[4096];
			for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;)
				received.append(buffer, static_cast<size_t>(n));
		});
		EXPECT_EQ(zelq_write_all(writer, data.data(), data.size()), 0);
		close(writer);
		drain.join();
		close(reader);
		EXPECT_EQ(received, data);
	}
}

// Whether a descriptor is a socket is found once, when its writer is made
// (the logger counts its system calls in test_logger.cpp).
TEST(Text, AWriterKnowsASocketFromAFileOrPipe)
{
	int sockets[2], pipe_fds[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
	ASSERT_EQ(pipe(pipe_fds), 0);
	zelq_test::TempDir dir;
	const int file = ::open(dir.file("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
	ASSERT_GE(file, 0);
	EXPECT_EQ(zelq_writer_for(sockets[0]).is_socket, 1);
	EXPECT_EQ(zelq_writer_for(pipe_fds[1]).is_socket, 0);
	EXPECT_EQ(zelq_writer_for(file).is_socket, 0);
	EXPECT_EQ(zelq_writer_for(-1).is_socket, 0);
	EXPECT_EQ(zelq_writer_for(file).fd, file);

	// A socket's writer whose descriptor became a pipe (dup2) still writes.
	const zelq_writer writer = zelq_writer_for(sockets[0]);
	ASSERT_EQ(dup2(pipe_fds[1], sockets[0]), sockets[0]);
	EXPECT_EQ(zelq_writer_write_all(&writer, "moved", 5), 0);
	char got[8] = {};
	EXPECT_EQ(read(pipe_fds[0], got, sizeof got), 5);
	EXPECT_STREQ(got, "moved");
	const zelq_writer none{-1, 0};
	errno = 0;
	EXPECT_EQ(zelq_writer_write_all(&none, "x", 1), -1);
	EXPECT_EQ(errno, EBADF);
	for (int fd : {sockets[0], sockets[1], pipe_fds[0], pipe_fds[1], file})
		close(fd);
}

TEST(Text, WriteAllReportsAGonePeerWithoutSigpipe)
{
	int fds[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
	close(fds[1]);
	errno = 0;
	EXPECT_EQ(zelq_write_all(fds[0], "x", 1), -1);  // SIGPIPE would end the test
	EXPECT_EQ(errno, EPIPE);
	close(fds[0]);
	EXPECT_EQ(zelq_write_all(-1, "x", 1), -1);
	EXPECT_EQ(zelq_write_all(-1, "", 0), 0);
}

TEST(Text, StoreTargetIsPostgres)
{
	EXPECT_EQ(zelq_store_target_is_postgres("postgresql://u@h/db"), 1);
	EXPECT_EQ(zelq_store_target_is_postgres("postgres://h/db"), 1);
	EXPECT_EQ(zelq_store_target_is_postgres("var/zelq.db"), 0);
	EXPECT_EQ(zelq_store_target_is_postgres("/data/postgresql://x"), 0);
	EXPECT_EQ(zelq_store_target_is_postgres("POSTGRESQL://h/db"), 1);
	EXPECT_EQ(zelq_store_target_is_postgres("host=h dbname=db"), 1);
	EXPECT_EQ(zelq_store_target_is_postgres("POSTGRESQL://h:x/db"), 0);
	EXPECT_EQ(zelq_store_target_is_postgres(""), 0);
	EXPECT_EQ(zelq_store_target_is_postgres(nullptr), 0);
}

TEST(Text, StoreTargetsAreShownWithoutTheirPassword)
{
	struct Case {
		std::string target;
		std::string shown;
		std::vector<std::string> passwords;  // none may appear, raw or decoded
	} cases[] = {
		{"postgresql://u:secret@host/db", "postgresql://u:***@host/db", {"secret"}},
		{"postgres://u:secret@host:5432/db", "postgres://u:***@host:5432/db", {"secret"}},
		{"postgresql://u:pa/ss@host/db", "postgresql://u:***@host/db", {"pa/ss"}},
		{"postgresql://u:p@ss@host/db", "postgresql://u:***@host/db", {"p@ss"}},
		{"postgresql://u:p:a:ss@host/db", "postgresql://u:***@host/db", {"p:a:ss"}},
		{"postgresql://u:p?w=1@host/db", "postgresql://u:***@host/db", {"p?w=1"}},
		{"postgresql://u:p%40s%2Fs@host/db", "postgresql://u:***@host/db", {"p%40s%2Fs"}},
		{"postgresql://u:@host/db", "postgresql://u:***@host/db", {}},
		{"postgresql://u@host/db", "postgresql://u@host/db", {}},
		{"postgresql://host/db", "postgresql://host/db", {}},
		{"postgresql://u:secret@host/db?sslmode=require&password=other",
			"postgresql://u:***@host/db?sslmode=require&password=***", {"secret", "other"}},
		{"postgresql://host/db?password=pa%26ss&user=u", "postgresql://host/db?password=***&user=u", {"pa%26ss"}},
		{"postgresql://host/db?PassWord=Secret9", "postgresql://host/db?PassWord=***", {"Secret9"}},
		{"postgresql://host/db?pass%77ord=Secret9", "postgresql://host/db?pass%77ord=***", {"Secret9"}},
		// An '@' in the query must not hide a password before it.
		{"postgresql://host/db?password=pw1@x", "postgresql://host/db?password=***", {"pw1@x"}},
		// The user part may end at either '@': refused, and not shown.
		{"postgresql://u:pw2@host:5/db?application_name=a@b", "postgresql://***", {"pw2"}},
		{"var/audit.db", "var/audit.db", {}},
		{"", "", {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.target);
		const std::string shown = redacted(c.target);
		EXPECT_EQ(shown, c.shown);
		for (const auto &password : c.passwords) {
			EXPECT_EQ(shown.find(password), std::string::npos);
			EXPECT_EQ(shown.find(percent_decoded(password)), std::string::npos);
		}
	}
	EXPECT_EQ(zelq_store_target_redact(nullptr, nullptr, 0), 0u);
}

TEST(Text, ACutRedactedTextStaysTerminated)
{
	const std::string target = "postgresql://u:secret@host/db";
	char small[20];
	EXPECT_EQ(zelq_store_target_redact(target.c_str(), small, sizeof small), redacted(target).size());
	EXPECT_EQ(std::string(small), redacted(target).substr(0, sizeof small - 1));
}

TEST(Text, ClientMessagesLoseEveryFormOfThePassword)
{
	struct Case {
		std::string target;
		std::string message;
		std::string expected;
	} cases[] = {
		{"postgresql://u:pa/ss@host/db", "invalid value: \"pa/ss\" in u:pa/ss", "invalid value: \"***\" in u:***"},
		{"postgresql://u:p%40ss@host/db", "password for p@ss or p%40ss refused", "password for *** or *** refused"},
		{"postgresql://host/db?password=topsecret", "bad option topsecret", "bad option ***"},
		{"postgresql://u@host/db", "connection refused", "connection refused"},
		// Back to back, each is hidden (each form once in the list of secrets,
		// so no second pass hides what the first left).
		{"postgresql://u:top%73ecret@host/db", "topsecrettopsecret or top%73ecrettop%73ecret, then topsecret",
			"****** or ******, then ***"},
		// An escape at the very end is decoded too.
		{"postgresql://u:pa%21@host/db", "password pa! refused (pa%21)", "password *** refused (***)"},
		{"postgresql://host/db?password=pa%21", "bad option pa!", "bad option ***"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.target);
		EXPECT_EQ(scrubbed(c.target, c.message), c.expected);
	}
}

}  // namespace
