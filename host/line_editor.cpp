/*
 * Reads command lines through libedit, with completion and a history file in the home directory. A
 * completion request runs attempt_completion(), which fills g_candidates, and libedit then draws
 * them one by one from next_candidate(). The callback, the candidates and the saved terminal
 * settings are shared by the whole process, so only one LineEditor may exist at a time.
 */
#include "line_editor.h"

#include <editline/readline.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zelq/cli.h"
#include "zelq/logger.h"
#include "zelq/memory.h"

namespace zelq::host {
namespace {

// libedit calls back through plain function pointers.
LineEditor::CompleteFn g_complete;
std::vector<std::string> g_candidates;

termios g_saved_terminal{};
std::atomic<bool> g_terminal_saved{false};

char *next_candidate(const char *, int state)
{
	if (state < 0 || static_cast<size_t>(state) >= g_candidates.size())
		return nullptr;
	// libedit releases each string with free(), so it must come from malloc(), as strdup()'s does.
	return strdup(g_candidates[static_cast<size_t>(state)].c_str());
}

char **attempt_completion(const char *text, int, int end)
{
	rl_attempted_completion_over = 1;  // never fall back to file names
	// Only the text up to the cursor counts: with `end` at 4, "show all" is completed as "show".
	std::string line(rl_line_buffer ? rl_line_buffer : "", rl_line_buffer ? static_cast<size_t>(end) : 0);
	g_candidates = g_complete ? g_complete(line) : std::vector<std::string>{};
	if (g_candidates.empty())
		return nullptr;
	return rl_completion_matches(text, next_candidate);
}

std::string history_path()
{
	// NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in zelq changes its environment.
	const char *home = std::getenv("HOME");
	return home && *home ? std::string(home) + "/.zelq_history" : std::string();
}

}  // namespace

LineEditor::LineEditor(CompleteFn complete)
{
	// Saved before libedit starts and changes the modes; the flag goes up only once the settings
	// are stored.
	if (tcgetattr(STDIN_FILENO, &g_saved_terminal) == 0)
		g_terminal_saved = true;
	g_complete = std::move(complete);
	rl_readline_name = "zelq";
	rl_catch_signals = 0;
	rl_initialize();
	rl_attempted_completion_function = attempt_completion;
	using_history();
	stifle_history(1000);
	std::string path = history_path();
	if (!path.empty())
		read_history(path.c_str());
}

LineEditor::~LineEditor()
{
	std::string path = history_path();
	if (!path.empty())
		write_history(path.c_str());
	g_complete = nullptr;
}

bool LineEditor::read(const char *prompt, std::string &line)
{
	char *text = readline(prompt);
	// Null means end of input; `line` is left as it was.
	if (!text) {
		std::fputs("\n", stdout);
		std::fflush(stdout);
		return false;
	}
	if (*text)
		add_history(text);
	line = text;
	std::free(text);
	return true;
}

void LineEditor::restore_terminal()
{
	if (g_terminal_saved)
		tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
}

std::vector<std::string> registry_completions(const std::string &line)
{
	std::vector<std::string> out;
	for (int state = 0;; ++state) {
		char *candidate = zelq_cli_complete(line.c_str(), state);
		if (!candidate)
			break;
		// Copied first, because the candidate goes back to zelq's own allocator, not to free().
		out.emplace_back(candidate);
		__zelq_free(candidate, ZELQ_HERE);
	}
	return out;
}

}  // namespace zelq::host
