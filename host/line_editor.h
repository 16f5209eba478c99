// Line editing, history (~/.zelq_history) and completion on the terminal,
// through libedit's readline interface.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zelq::host {

class LineEditor {
public:
	// Completion candidates for the last word of the line up to the cursor.
	using CompleteFn = std::function<std::vector<std::string>(const std::string &line)>;

	// Only one editor may exist at a time (libedit's readline state is global).
	explicit LineEditor(CompleteFn complete);
	~LineEditor();
	LineEditor(const LineEditor &) = delete;
	LineEditor &operator=(const LineEditor &) = delete;

	// Waits for the next line; false at the end of input (Ctrl-D).
	bool read(const char *prompt, std::string &line);

	// Puts the terminal back as it was before the editor took it, for a
	// process that ends while a read is still waiting on another thread.
	static void restore_terminal();
};

// Candidates for the last word of `line` from the host's console registry,
// for a LineEditor on the daemon's terminal and for remote consoles alike.
std::vector<std::string> registry_completions(const std::string &line);

}  // namespace zelq::host
