// Configuration categories and the zelq.conf loader.
#include "zelq/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "zelq/logger.h"
#include "zelq/memory.h"
#include "zelq_common/error_text.h"
#include "zelq_common/trim.h"
#include "zelq_common/unique_fd.h"

struct zelq_category {
	std::string name;
	std::string file;
	int lineno = 0;
	zelq_variable *head = nullptr;
	zelq_variable *tail = nullptr;

	~zelq_category()
	{
		for (zelq_variable *v = head; v;) {
			zelq_variable *next = v->next;
			__zelq_free(v, ZELQ_HERE);
			v = next;
		}
	}
};

namespace {

struct CategoryDeleter {
	void operator()(zelq_category *c) const { delete c; }
};
using CategoryPtr = std::unique_ptr<zelq_category, CategoryDeleter>;

// Thrown inside the loader only; the C entry points turn it into an error text.
struct ParseError {
	std::string message;
};

// White space around names, values and comments, a CR of a CRLF file
// included.
std::string_view trim(std::string_view s) { return zelq::trim(s, " \t\r\f\v"); }

// A ';' opens a trailing comment at the start of a value or after white
// space; one inside a word is kept (a password's "p;ss" is not cut to "p").
size_t comment_start(std::string_view value)
{
	for (size_t at = value.find(';'); at != std::string_view::npos; at = value.find(';', at + 1))
		if (at == 0 || trim(value.substr(at - 1, 1)).empty())
			return at;
	return std::string_view::npos;
}

bool only_comment_left(std::string_view rest)
{
	rest = trim(rest);
	return rest.empty() || rest.front() == ';' || rest.front() == '#';
}

// A variable and its three texts in one block, so __zelq_free releases it.
zelq_variable *make_variable(std::string_view name, std::string_view value, std::string_view filename,
	int lineno, const char *file, int line, const char *func)
{
	size_t total = sizeof(zelq_variable) + name.size() + value.size() + filename.size() + 3;
	auto *v = static_cast<zelq_variable *>(__zelq_calloc(1, total, file, line, func));
	if (!v)
		return nullptr;
	char *text = reinterpret_cast<char *>(v + 1);
	auto put = [&text](std::string_view s) {
		const char *start = text;
		std::memcpy(text, s.data(), s.size());
		text += s.size() + 1;
		return start;
	};
	v->name = put(name);
	v->value = put(value);
	v->file = put(filename);
	v->lineno = lineno;
	return v;
}

// Every malformed line of a text, so one look shows them all: counted
// whole, named up to a bound (a file of garbage must not become an error
// text of its own size).
struct Malformed {
	std::vector<std::string> named;
	size_t count = 0;

	void add(std::string what)
	{
		if (count++ < ZELQ_CONFIG_NAMED_MAX)
			named.push_back(std::move(what));
	}

	// One a line, with a last line for those not named.
	std::string text(const std::string &file) const
	{
		std::string out;
		for (const std::string &line : named)
			out += (out.empty() ? "" : "\n") + line;
		if (count > named.size())
			out += "\n" + file + ": " + std::to_string(count - named.size()) + " more malformed lines (" +
				std::to_string(count) + " in all)";
		return out;
	}
};

class Loader {
public:
	explicit Loader(const char *name) : name_(name ? name : "") {}

	// A malformed line is skipped and noted; so are the variables under a
	// malformed section line, which belong to no section that can be named.
	std::vector<CategoryPtr> run(std::string_view text)
	{
		int lineno = 0;
		while (!text.empty() || lineno == 0) {
			++lineno;
			size_t end = text.find('\n');
			std::string_view line = text.substr(0, end);
			text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
			try {
				parse_line(line, lineno);
			} catch (const ParseError &e) {
				malformed_.add(e.message);
			}
			if (end == std::string_view::npos)
				break;
		}
		return std::move(categories_);
	}

	const Malformed &malformed() const { return malformed_; }

private:
	[[noreturn]] void fail(int lineno, const std::string &what)
	{
		throw ParseError{name_ + ":" + std::to_string(lineno) + ": " + what};
	}

	void parse_line(std::string_view raw, int lineno)
	{
		if (raw.find('\0') != std::string_view::npos)
			fail(lineno, "unexpected NUL byte");
		std::string_view line = trim(raw);
		if (line.empty() || line.front() == ';' || line.front() == '#')
			return;
		if (line.front() == '[') {
			in_bad_section_ = true;
			parse_section(line, lineno);
			in_bad_section_ = false;
			return;
		}
		size_t eq = line.find('=');
		if (eq == std::string_view::npos || trim(line.substr(0, eq)).empty())
			fail(lineno, "expected 'name = value' or '[section]'");
		std::string_view name = trim(line.substr(0, eq));
		if (categories_.empty() && !in_bad_section_)
			fail(lineno, "variable '" + std::string(name) + "' comes before any [section]");
		std::string value = parse_value(line.substr(eq + 1), lineno);
		if (in_bad_section_)
			return;
		zelq_variable *v = make_variable(name, value, name_, lineno, ZELQ_HERE);
		if (!v)
			throw std::bad_alloc();
		zelq_variable_append(categories_.back().get(), v);
	}

	void parse_section(std::string_view line, int lineno)
	{
		size_t close = line.find(']');
		if (close == std::string_view::npos)
			fail(lineno, "missing ']' after section name");
		if (!only_comment_left(line.substr(close + 1)))
			fail(lineno, "unexpected text after ']'");
		std::string_view name = trim(line.substr(1, close - 1));
		if (name.empty())
			fail(lineno, "empty section name");
		CategoryPtr category(new zelq_category);
		category->name = name;
		category->file = name_;
		category->lineno = lineno;
		categories_.push_back(std::move(category));
	}

	std::string parse_value(std::string_view rest, int lineno)
	{
		rest = trim(rest);
		if (rest.empty() || rest.front() != '"')
			return std::string(trim(rest.substr(0, comment_start(rest))));
		std::string value;
		size_t i = 1;
		for (; i < rest.size() && rest[i] != '"'; ++i) {
			if (rest[i] == '\\' && i + 1 < rest.size() && (rest[i + 1] == '"' || rest[i + 1] == '\\'))
				++i;
			value.push_back(rest[i]);
		}
		if (i >= rest.size())
			fail(lineno, "unterminated quoted value");
		if (!only_comment_left(rest.substr(i + 1)))
			fail(lineno, "unexpected text after quoted value");
		return value;
	}

	std::string name_;
	std::vector<CategoryPtr> categories_;
	Malformed malformed_;
	// From a malformed section line to the next good one.
	bool in_bad_section_ = false;
};

void report(char **error, const std::string &message)
{
	if (error)
		*error = __zelq_strdup(message.c_str(), ZELQ_HERE);
	else
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "%s\n", message.c_str());
}

}  // namespace

struct zelq_config {
	std::vector<CategoryPtr> categories;
};

namespace {

// Editors on some systems begin a UTF-8 file with a byte order mark.
std::string_view without_bom(std::string_view text)
{
	return text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
}

const char *file_kind(mode_t mode)
{
	if (S_ISDIR(mode))
		return "a folder";
	if (S_ISFIFO(mode))
		return "a FIFO";
	if (S_ISSOCK(mode))
		return "a socket";
	if (S_ISCHR(mode) || S_ISBLK(mode))
		return "a device";
	return "not a regular file";
}

// Reads a whole regular file. Anything else is refused by what it is, at
// once: opening without blocking, a FIFO with no writer cannot hold the
// start, and a folder or a device is never read as an empty or endless text.
bool read_regular_file(const char *path, std::string &text, std::string &problem)
{
	const zelq::UniqueFd file(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
	const int fd = file.get();
	if (fd < 0) {
		problem = std::string("cannot open: ") + zelq::error_text(errno);
		return false;
	}
	struct stat st {};
	bool ok = fstat(fd, &st) == 0;
	if (!ok)
		problem = std::string("cannot read: ") + zelq::error_text(errno);
	else if (!S_ISREG(st.st_mode)) {
		problem = std::string("is ") + file_kind(st.st_mode) + ", not a configuration file";
		ok = false;
	}
	try {
		char chunk[65536];
		while (ok) {
			const ssize_t got = read(fd, chunk, sizeof chunk);
			if (got > 0)
				text.append(chunk, static_cast<size_t>(got));
			else if (got == 0)
				break;
			else if (errno != EINTR) {
				problem = std::string("cannot read: ") + zelq::error_text(errno);
				ok = false;
			}
		}
	} catch (...) {
		problem = "cannot read: out of memory";
		ok = false;
	}
	return ok;
}

// Strict (`malformed` null): any malformed line refuses the whole text.
// Otherwise the rest is kept and the malformed lines counted there.
struct zelq_config *load_string(std::string_view text, const char *name, char **error, size_t *malformed)
{
	if (error)
		*error = nullptr;
	if (malformed)
		*malformed = 0;
	text = without_bom(text);
	try {
		Loader loader(name);
		auto config = std::make_unique<zelq_config>();
		config->categories = loader.run(text);
		const Malformed &bad = loader.malformed();
		if (bad.count == 0)
			return config.release();
		report(error, bad.text(name));
		if (!malformed)
			return nullptr;
		*malformed = bad.count;
		return config.release();
	} catch (...) {
		report(error, std::string(name) + ": out of memory");
	}
	return nullptr;
}

struct zelq_config *load_file(const char *path, char **error, size_t *malformed)
{
	if (error)
		*error = nullptr;
	if (malformed)
		*malformed = 0;
	if (!path) {
		report(error, "no configuration file given");
		return nullptr;
	}
	std::string text;
	std::string problem;
	if (!read_regular_file(path, text, problem)) {
		report(error, std::string(path) + ": " + problem);
		return nullptr;
	}
	return load_string(text, path, error, malformed);
}

}  // namespace

extern "C" {

ZELQ_API struct zelq_category *zelq_category_new(const char *name, const char *in_file, int lineno)
{
	try {
		auto *c = new zelq_category;
		c->name = name ? name : "";
		c->file = in_file ? in_file : "";
		c->lineno = lineno;
		return c;
	} catch (...) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Out of memory creating category '%s'\n", name ? name : "");
		return nullptr;
	}
}

ZELQ_API void zelq_category_destroy(struct zelq_category *category) { delete category; }

ZELQ_API const char *zelq_category_name(const struct zelq_category *category)
{
	return category ? category->name.c_str() : "";
}

ZELQ_API const char *zelq_category_file(const struct zelq_category *category)
{
	return category ? category->file.c_str() : "";
}

ZELQ_API int zelq_category_lineno(const struct zelq_category *category) { return category ? category->lineno : 0; }

ZELQ_API struct zelq_variable *_zelq_variable_new(const char *name, const char *value, const char *filename,
	const char *file, const char *func, int line)
{
	if (!name) {
		zelq_log(ZELQ_LOG_ERROR, file, line, func, "A variable needs a name\n");
		return nullptr;
	}
	return make_variable(name, value ? value : "", filename ? filename : "", 0, file, line, func);
}

ZELQ_API void zelq_variable_append(struct zelq_category *category, struct zelq_variable *variable)
{
	if (!category || !variable)
		return;
	if (category->tail)
		category->tail->next = variable;
	else
		category->head = variable;
	category->tail = variable;
	while (category->tail->next)
		category->tail = category->tail->next;
}

ZELQ_API const struct zelq_variable *zelq_variable_get(const struct zelq_category *category, const char *name)
{
	if (!category || !name)
		return nullptr;
	for (const zelq_variable *v = category->head; v; v = v->next)
		if (std::strcmp(v->name, name) == 0)
			return v;
	return nullptr;
}

ZELQ_API const char *zelq_variable_find(const struct zelq_category *category, const char *name)
{
	const zelq_variable *v = zelq_variable_get(category, name);
	return v ? v->value : nullptr;
}

ZELQ_API struct zelq_variable *zelq_category_first(const struct zelq_category *category)
{
	return category ? category->head : nullptr;
}

ZELQ_API struct zelq_config *zelq_config_load_text(const char *text, const char *name, char **error)
{
	return load_string(text ? std::string_view(text) : std::string_view(), name ? name : "", error, nullptr);
}

ZELQ_API struct zelq_config *zelq_config_load(const char *path, char **error)
{
	return load_file(path, error, nullptr);
}

ZELQ_API struct zelq_config *zelq_config_load_all(const char *path, char **error, size_t *malformed)
{
	size_t ignored = 0;
	return load_file(path, error, malformed ? malformed : &ignored);
}

ZELQ_API struct zelq_category *zelq_config_next_category(const struct zelq_config *config,
	const struct zelq_category *previous)
{
	if (!config || config->categories.empty())
		return nullptr;
	if (!previous)
		return config->categories.front().get();
	for (size_t i = 0; i + 1 < config->categories.size(); ++i)
		if (config->categories[i].get() == previous)
			return config->categories[i + 1].get();
	return nullptr;
}

ZELQ_API struct zelq_category *zelq_config_find_category(const struct zelq_config *config, const char *name)
{
	if (!config || !name)
		return nullptr;
	for (const auto &c : config->categories)
		if (c->name == name)
			return c.get();
	return nullptr;
}

ZELQ_API void zelq_config_destroy(struct zelq_config *config) { delete config; }

}  // extern "C"
