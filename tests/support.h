// Shared fixtures of the test suites: a capturing log sink, a temporary
// folder, and scoped debug settings. Everything here uses the host's own
// services; nothing is mocked.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace zelq_test {

// Captures every log line written while it lives (through zelq_log_add_sink).
class LogCapture {
public:
	explicit LogCapture(int min_level = 0);
	~LogCapture();
	LogCapture(const LogCapture &) = delete;
	LogCapture &operator=(const LogCapture &) = delete;

	std::vector<std::string> lines() const;
	// Number of captured lines containing `text`.
	size_t count(const std::string &text) const;
	bool contains(const std::string &text) const { return count(text) > 0; }
	void clear();
	std::string joined() const;

private:
	static void sink(void *arg, int level, const char *line, size_t len);
	mutable std::mutex mutex_;
	std::vector<std::string> lines_;
	int id_ = -1;
};

// Sets option_debug (and optionally zelq_options) for one scope.
class ScopedDebug {
public:
	explicit ScopedDebug(int level, unsigned int options = 0);
	~ScopedDebug();

private:
	int old_level_;
	unsigned int old_options_;
};

// A fresh folder under TMPDIR, removed with everything in it.
class TempDir {
public:
	TempDir();
	~TempDir();
	const std::string &path() const { return path_; }
	std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);

}  // namespace zelq_test
