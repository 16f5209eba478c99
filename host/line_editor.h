// Line editing, history (~/.zelq_history) and completion on the terminal,
// through libedit's readline interface in callback mode, so the caller can
// wait on other descriptors (a stop request, a control socket) while the
// operator types.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zelq::host {

class LineEditor {
public:
	// Completion candidates for the last word of the line up to the cursor.
	using CompleteFn = std::function<std::vector<std::string>(const std::string &line)>;
	// A finished line, or null at end of input (Ctrl-D).
	using LineFn = std::function<void(const char *line)>;

	// Only one editor may exist at a time (libedit's readline state is global).
	LineEditor(const std::string &prompt, CompleteFn complete, LineFn on_line);
	~LineEditor();
	LineEditor(const LineEditor &) = delete;
	LineEditor &operator=(const LineEditor &) = delete;

	// Call when standard input is readable.
	void feed();

	// Writes text on its own lines, then redraws the prompt and the line.
	void print_above(const std::string &text);

	// Draws the prompt again, after output that followed a finished line.
	void redraw();

private:
	std::string prompt_;
	std::string history_file_;
};

}  // namespace zelq::host
