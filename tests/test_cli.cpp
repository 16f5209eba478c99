// Console registry and dispatcher.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "zelq/cli.h"
#include "zelq/memory.h"

namespace {

// Output written to a console, read back through a pipe.
class Console {
public:
	Console()
	{
		// O_NONBLOCK is what lets take() end: the write end stays open in this same object, so a
		// blocking read on the drained pipe would wait forever instead of failing with EAGAIN.
		if (pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0)
			throw std::runtime_error("pipe2");
	}
	~Console()
	{
		close(fds_[0]);
		close(fds_[1]);
	}
	int fd() const { return fds_[1]; }
	// Reads until the pipe is empty and returns just what was written since the last call, so
	// successive checks on one console don't see each other's output.
	std::string take()
	{
		std::string out;
		char buf[512];
		ssize_t n;
		while ((n = read(fds_[0], buf, sizeof buf)) > 0)
			out.append(buf, static_cast<size_t>(n));
		return out;
	}

private:
	int fds_[2];
};

// phases gets an entry for every call of the handler, while runs gets one only when the command is
// executed, with the words it was given.
struct Calls {
	std::vector<int> phases;
	std::vector<std::vector<std::string>> runs;
};

// Each test entry keeps its own record through its summary slot.
Calls *calls_of(zelq_cli_entry *e) { return reinterpret_cast<Calls *>(const_cast<char *>(e->summary)); }

// A handler is a plain function pointer and can't capture anything, so its texts and result are
// template arguments. Each instantiation is a function of its own, and the strings must be named
// arrays with static storage.
template <const char *Command, const char *Usage, int Result>
int recording_handler(zelq_cli_entry *e, int phase, zelq_cli_args *args)
{
	Calls *calls = calls_of(e);
	calls->phases.push_back(phase);
	if (phase == ZELQ_CLI_INIT) {
		e->command = Command;
		e->usage = Usage;
		return 0;
	}
	if (phase == ZELQ_CLI_GENERATE) {
		// Writes both candidates whatever has been typed. Narrowing them is left to the caller:
		// after "sensor probe cot 9" the completion test expects "9000" alone.
		zelq_cli(args->fd, "8087\n9000\n");
		return 0;
	}
	calls->runs.emplace_back(args->argv, args->argv + args->argc);
	zelq_cli(args->fd, "ran %s\n", Command);
	return Result;
}

constexpr char kShow[] = "sensor show";
constexpr char kProbe[] = "sensor probe cot";
constexpr char kProbeUsage[] = "Usage: sensor probe cot <udp port>\n";
constexpr char kStop[] = "core stop now";

zelq_cli_entry make_entry(zelq_cli_handler_fn fn, Calls *calls)
{
	// Value-initialisation leaves the remaining fields null or zero, so a later look at cmda or
	// module sees what registration put there.
	zelq_cli_entry e{};
	e.handler = fn;
	e.summary = reinterpret_cast<const char *>(calls);
	return e;
}

class CliTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		entries_[0] = make_entry(recording_handler<kShow, nullptr, ZELQ_CLI_SUCCESS>, &calls_[0]);
		entries_[1] = make_entry(recording_handler<kProbe, kProbeUsage, ZELQ_CLI_SHOWUSAGE>, &calls_[1]);
		// This entry asks for its usage but has none, so the dispatcher has to make up the line
		// from the command: "Usage: core stop now".
		entries_[2] = make_entry(recording_handler<kStop, nullptr, ZELQ_CLI_SHOWUSAGE>, &calls_[2]);
		// Registration already calls the handlers, so the entries must point at their Calls before
		// this line.
		ASSERT_EQ(__zelq_cli_register_multiple(entries_, 3, &module_), 0);
	}
	void TearDown() override { zelq_cli_unregister_multiple(entries_, 3); }

	// Its value is not used; its address serves as the identity of the registering module.
	int module_ = 0;
	Calls calls_[3];
	zelq_cli_entry entries_[3];
	Console console_;
};

TEST_F(CliTest, RegistrationRunsInitOnceAndSplitsTheCommand)
{
	EXPECT_EQ(calls_[1].phases, std::vector<int>{ZELQ_CLI_INIT});
	EXPECT_STREQ(entries_[1].cmda[0], "sensor");
	EXPECT_STREQ(entries_[1].cmda[1], "probe");
	EXPECT_STREQ(entries_[1].cmda[2], "cot");
	EXPECT_EQ(entries_[1].cmda[3], nullptr);
	EXPECT_NE(entries_[1].cmda[0], kProbe);  // host-owned copies
	EXPECT_EQ(entries_[1].module, &module_);

	Calls other;
	zelq_cli_entry duplicate = make_entry(recording_handler<kProbe, nullptr, 0>, &other);
	zelq_test::LogCapture log;
	EXPECT_EQ(__zelq_cli_register_multiple(&duplicate, 1, nullptr), -1);
	EXPECT_TRUE(log.contains("already registered"));
	// A refused entry keeps no split words, so it can't be taken for a registered one.
	EXPECT_EQ(duplicate.cmda[0], nullptr);
}

TEST_F(CliTest, DispatchPicksTheLongestMatchAndHandlesUsageAndMisses)
{
	// Words match without regard to case, and extra ones become arguments. "sensor probe" is only
	// the start of a command, which is a miss; the message drops the outer blanks and keeps the
	// inner ones.
	struct Case {
		const char *line;
		int result;
		int entry;  // -1: none
		const char *output;
	} cases[] = {
		{"sensor show", 0, 0, "ran sensor show\n"},
		{"SENSOR Probe cot 8087", 1, 1, "ran sensor probe cot\nUsage: sensor probe cot <udp port>\n"},
		{"core stop now", 1, 2, "ran core stop now\nUsage: core stop now\n"},
		{"  sensor   probe  ", -1, -1, "No such command 'sensor   probe' (type 'help' for a list)\n"},
		{"bogus", -1, -1, "No such command 'bogus' (type 'help' for a list)\n"},
	};
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.line);
		// The records grow over the whole table, so each case compares with the counts taken just
		// before it.
		size_t before[3] = {calls_[0].runs.size(), calls_[1].runs.size(), calls_[2].runs.size()};
		EXPECT_EQ(zelq_cli_command(console_.fd(), tc.line), tc.result);
		EXPECT_EQ(console_.take(), tc.output);
		for (int i = 0; i < 3; ++i)
			EXPECT_EQ(calls_[i].runs.size(), before[i] + (i == tc.entry ? 1 : 0)) << i;
	}
	// Only the second case reaches this entry. Its argv holds the command words too, in the case
	// they were typed.
	EXPECT_EQ(calls_[1].runs.back(), (std::vector<std::string>{"SENSOR", "Probe", "cot", "8087"}));
}

TEST_F(CliTest, QuotedWordsAndEscapes)
{
	// Unescaped, the console sees: sensor show "two words" "say \"hi\"" x"y z". A quote that opens
	// inside a word continues it, hence "xy z" as one argument.
	zelq_cli_command(console_.fd(), "sensor show \"two words\" \"say \\\"hi\\\"\" x\"y z\"");
	ASSERT_FALSE(calls_[0].runs.empty());
	EXPECT_EQ(calls_[0].runs.back(),
		(std::vector<std::string>{"sensor", "show", "two words", "say \"hi\"", "xy z"}));
}

TEST(CliOutput, KeepsLinesAndTabsAndEscapesWhatCouldSteerATerminal)
{
	// Valid UTF-8 is not enough to pass: U+009B, U+202E and U+2028 are escaped byte by byte. Some
	// literals are split because a hex escape takes every hex digit after it, so "\x9b2J" would
	// swallow the 2.
	struct Case {
		const char *what;
		const char *text;
		const char *shown;
	} cases[] = {
		{"lines and tabs stay", "a\tb\nc\n", "a\tb\nc\n"},
		{"UTF-8 stays", "caf\xc3\xa9 \xe2\x82\xac\n", "caf\xc3\xa9 \xe2\x82\xac\n"},
		{"escape sequences", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
		{"carriage return and delete", "ok\rfake\x7f", "ok\\rfake\\x7f"},
		{"bytes that are not UTF-8", "\xff\xfe\xc3(", "\\xff\\xfe\\xc3("},
		{"C1 control sequence introducer", "\xc2\x9b" "2J", "\\xc2\\x9b" "2J"},
		{"right-to-left override", "\xe2\x80\xae" "txt.exe", "\\xe2\\x80\\xae" "txt.exe"},
		{"line separator", "a\xe2\x80\xa8" "b", "a\\xe2\\x80\\xa8" "b"},
	};
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.what);
		Console console;
		zelq_cli(console.fd(), "%s", tc.text);
		EXPECT_EQ(console.take(), tc.shown);
	}
	Console console;
	// The dispatcher echoes an unknown line, so typed text needs the same escaping as printed
	// text.
	EXPECT_EQ(zelq_cli_command(console.fd(), "bogus\x1b[31m\xe2\x80\xae"), -1);
	EXPECT_EQ(console.take(), "No such command 'bogus\\x1b[31m\\xe2\\x80\\xae' (type 'help' for a list)\n");
}

TEST_F(CliTest, CompletionOffersNextWordsAndAsksTheHandler)
{
	struct Case {
		const char *line;
		std::vector<std::string> expected;
	} cases[] = {
		{"", {"core", "sensor"}},
		{"sen", {"sensor"}},
		{"sensor ", {"probe", "show"}},
		{"sensor pr", {"probe"}},
		{"sensor probe cot ", {"8087", "9000"}},
		{"sensor probe cot 9", {"9000"}},
		{"nothing ", {}},
	};
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.line);
		std::vector<std::string> got;
		// The completer is asked for one candidate per state, from 0, until it returns null. The
		// bound of 10 stops a completer that never does. Candidates come sorted, not in order of
		// registration.
		for (int state = 0; state < 10; ++state) {
			char *c = zelq_cli_complete(tc.line, state);
			if (!c)
				break;
			got.emplace_back(c);
			// The caller owns each candidate and must give it back through zelq_free.
			zelq_free(c);
		}
		EXPECT_EQ(got, tc.expected);
	}
	EXPECT_EQ(calls_[1].phases.back(), ZELQ_CLI_GENERATE);
}

TEST_F(CliTest, OutputToAClosedSocketDoesNotKillTheProcess)
{
	int pair[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
	close(pair[1]);
	zelq_cli(pair[0], "nobody listens %d\n", 1);  // SIGPIPE would end the test run
	close(pair[0]);
}

// A handler that blocks until released, to unregister while it runs.
std::atomic<bool> g_running{false};
std::atomic<bool> g_release{false};
constexpr char kSlow[] = "slow thing";

int slow_handler(zelq_cli_entry *e, int phase, zelq_cli_args *)
{
	if (phase == ZELQ_CLI_INIT) {
		e->command = kSlow;
		return 0;
	}
	g_running = true;
	while (!g_release)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	return 0;
}

TEST(CliUnregister, WaitsForRunningHandlers)
{
	zelq_cli_entry slow{};
	slow.handler = slow_handler;
	ASSERT_EQ(__zelq_cli_register_multiple(&slow, 1, nullptr), 0);
	Console console;
	std::thread runner([&] { zelq_cli_command(console.fd(), "slow thing"); });
	// Without this wait the remover could withdraw the command before the runner dispatches it,
	// and no handler would be running to wait for.
	while (!g_running)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));

	std::atomic<bool> unregistered{false};
	// Unregistering blocks until the handler returns, and the handler returns only after this test
	// sets g_release, so the call needs a thread of its own.
	std::thread remover([&] {
		EXPECT_EQ(zelq_cli_unregister_multiple(&slow, 1), 0);
		unregistered = true;
	});
	// Gives the remover time to withdraw the entry and start waiting; both checks below depend on
	// that.
	std::this_thread::sleep_for(std::chrono::milliseconds(30));
	EXPECT_FALSE(unregistered);  // still waiting for the handler
	// Withdrawn from dispatch already, while the handler still runs.
	EXPECT_EQ(zelq_cli_command(console.fd(), "slow thing"), -1);
	// Must come before the joins, since both threads are held up by the handler. The joins in turn
	// must come before slow and console leave scope.
	g_release = true;
	runner.join();
	remover.join();
	EXPECT_TRUE(unregistered);
	EXPECT_EQ(slow.cmda[0], nullptr);
}

}  // namespace
