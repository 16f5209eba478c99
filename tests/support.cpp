#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "zelq/logger.h"

namespace zelq_test {

LogCapture::LogCapture(int min_level) { id_ = zelq_log_add_sink(&LogCapture::sink, this, min_level); }

LogCapture::~LogCapture() { zelq_log_remove_sink(id_); }

void LogCapture::sink(void *arg, int, const char *line, size_t len)
{
	auto *self = static_cast<LogCapture *>(arg);
	std::lock_guard<std::mutex> lock(self->mutex_);
	self->lines_.emplace_back(line, len);
}

std::vector<std::string> LogCapture::lines() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return lines_;
}

size_t LogCapture::count(const std::string &text) const
{
	std::lock_guard<std::mutex> lock(mutex_);
	size_t n = 0;
	for (const auto &line : lines_)
		if (line.find(text) != std::string::npos)
			++n;
	return n;
}

void LogCapture::clear()
{
	std::lock_guard<std::mutex> lock(mutex_);
	lines_.clear();
}

std::string LogCapture::joined() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	std::string all;
	for (const auto &line : lines_)
		all += line;
	return all;
}

ScopedDebug::ScopedDebug(int level, unsigned int options)
	: old_level_(ZELQ_OPTION_DEBUG()), old_options_(ZELQ_OPTIONS())
{
	zelq_set_option_debug(level);
	zelq_set_options(options);
}

ScopedDebug::~ScopedDebug()
{
	zelq_set_option_debug(old_level_);
	zelq_set_options(old_options_);
}

TempDir::TempDir()
{
	std::string base = std::filesystem::temp_directory_path().string() + "/zelq-test-XXXXXX";
	std::vector<char> name(base.begin(), base.end());
	name.push_back('\0');
	if (!mkdtemp(name.data()))
		throw std::runtime_error("mkdtemp failed");
	path_ = name.data();
}

TempDir::~TempDir()
{
	std::error_code ignored;
	std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

void write_file(const std::string &path, const std::string &text)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << text;
}

}  // namespace zelq_test
