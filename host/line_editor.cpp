#include "line_editor.h"

#include <editline/readline.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zelq::host {
namespace {

// libedit calls back through plain function pointers.
LineEditor::CompleteFn g_complete;
LineEditor::LineFn g_on_line;
std::vector<std::string> g_candidates;

char *next_candidate(const char *, int state)
{
	if (state < 0 || static_cast<size_t>(state) >= g_candidates.size())
		return nullptr;
	return strdup(g_candidates[static_cast<size_t>(state)].c_str());
}

char **attempt_completion(const char *text, int, int end)
{
	rl_attempted_completion_over = 1;  // never fall back to file names
	std::string line(rl_line_buffer ? rl_line_buffer : "", rl_line_buffer ? static_cast<size_t>(end) : 0);
	g_candidates = g_complete ? g_complete(line) : std::vector<std::string>{};
	if (g_candidates.empty())
		return nullptr;
	return rl_completion_matches(text, next_candidate);
}

void line_done(char *line)
{
	if (line && *line)
		add_history(line);
	LineEditor::LineFn on_line = g_on_line;
	if (on_line)
		on_line(line);
	std::free(line);
}

std::string history_path()
{
	const char *home = std::getenv("HOME");
	return home && *home ? std::string(home) + "/.zelq_history" : std::string();
}

}  // namespace

LineEditor::LineEditor(const std::string &prompt, CompleteFn complete, LineFn on_line)
	: prompt_(prompt), history_file_(history_path())
{
	g_complete = std::move(complete);
	g_on_line = std::move(on_line);
	rl_readline_name = "zelq";
	rl_catch_signals = 0;
	rl_initialize();
	rl_attempted_completion_function = attempt_completion;
	using_history();
	stifle_history(1000);
	if (!history_file_.empty())
		read_history(history_file_.c_str());
	rl_callback_handler_install(prompt_.c_str(), line_done);
	redraw();
}

LineEditor::~LineEditor()
{
	rl_callback_handler_remove();
	if (!history_file_.empty())
		write_history(history_file_.c_str());
	g_complete = nullptr;
	g_on_line = nullptr;
	std::fputs("\n", stdout);
	std::fflush(stdout);
}

void LineEditor::feed() { rl_callback_read_char(); }

void LineEditor::print_above(const std::string &text)
{
	std::fputs("\r\033[K", stdout);
	std::fputs(text.c_str(), stdout);
	if (!text.empty() && text.back() != '\n')
		std::fputs("\n", stdout);
	std::fflush(stdout);
	rl_forced_update_display();
}

void LineEditor::redraw()
{
	std::fflush(stdout);
	rl_forced_update_display();
}

}  // namespace zelq::host
