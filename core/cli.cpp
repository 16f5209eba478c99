// Console command registry and dispatcher.
//
// Handlers run without the registry lock, so a slow command never blocks
// other consoles. Each registered entry counts the handlers running on it;
// unregistering withdraws the entry from dispatch first and then waits for
// that count to reach zero, so a module's code is never running when its
// unregister call returns.
#include "zelq/cli.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal.h"
#include "zelq/logger.h"
#include "zelq/memory.h"
#include "zelq/writer.h"
#include "zelq_common/trim.h"
#include "zelq_common/unique_fd.h"

namespace {

// Keeps the console's commands in one list sorted by key and runs, completes and lists them from
// it. Registration asks each handler for its command text, splits it into words and adds the batch
// once its entries have passed the checks. A typed line is split by the same rules and goes to the
// longest command whose words lead it; completion offers the next word of longer commands and asks
// the handlers of those already typed in full. One mutex guards the list and the counts of running
// handlers; run_handler drops it around the handler's call and returns with it held.
struct Registered {
	zelq_cli_entry *entry = nullptr;
	std::vector<std::string> words;
	std::string key;  // lower-case words joined by one space, for ordering
	int in_use = 0;
};

struct Registry {
	std::mutex mutex;
	std::condition_variable idle;
	// Held by pointer so that a Registered keeps its address when the vector grows or shifts;
	// host_private and t_running refer to it by that address.
	std::vector<std::unique_ptr<Registered>> entries;  // sorted by key
};

Registry &registry()
{
	// Not destroyed at exit, so a static destructor that still unregisters commands finds a live
	// registry.
	static auto *r = new Registry;
	return *r;
}

// Entries whose handler is running on this thread, so that a handler that
// unregisters its own entry does not wait for itself.
thread_local std::vector<const Registered *> t_running;

// ASCII only and independent of the locale; the bytes of UTF-8 letters pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_word(const std::string &a, const std::string &b)
{
	return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
		return lower(x) == lower(y);
	});
}

bool has_prefix(const std::string &word, const std::string &prefix)
{
	// An empty prefix fits each word, which is how completion after a space offers everything that
	// can follow.
	return prefix.size() <= word.size() && same_word(word.substr(0, prefix.size()), prefix);
}

// What separates the words of a command line.
constexpr std::string_view kWordBreaks = " \t\n\r";

bool is_blank(char c) { return kWordBreaks.find(c) != std::string_view::npos; }

// White space separates words; double quotes group them, and inside quotes
// a backslash takes the next character as it is.
std::vector<std::string> split_words(const char *line)
{
	std::vector<std::string> words;
	std::string word;
	bool in_word = false;
	bool quoted = false;
	// The text ab"c d"e gives one word, abc de, and a bare "" gives an empty word. A quote that is
	// not closed runs to the end of the line, and its text is still the last word.
	for (const char *p = line ? line : ""; *p; ++p) {
		char c = *p;
		if (quoted) {
			if (c == '\\' && p[1]) {
				word.push_back(*++p);
			} else if (c == '"') {
				quoted = false;
			} else {
				word.push_back(c);
			}
		} else if (c == '"') {
			quoted = true;
			in_word = true;
		} else if (is_blank(c)) {
			if (in_word)
				words.push_back(word);
			word.clear();
			in_word = false;
		} else {
			word.push_back(c);
			in_word = true;
		}
	}
	if (in_word)
		words.push_back(word);
	return words;
}

// Lower case lets keys be compared byte by byte: 'Core Show' and 'core show' give the same key and
// so clash at registration.
std::string join_key(const std::vector<std::string> &words)
{
	std::string key;
	for (const auto &w : words) {
		if (!key.empty())
			key.push_back(' ');
		for (char c : w)
			key.push_back(lower(c));
	}
	return key;
}

bool words_lead(const std::vector<std::string> &command, const std::vector<std::string> &line)
{
	if (command.size() > line.size())
		return false;
	for (size_t i = 0; i < command.size(); ++i)
		if (!same_word(command[i], line[i]))
			return false;
	return true;
}

std::string trimmed(const char *line) { return std::string(zelq::trim(line ? line : "", kWordBreaks)); }

// Console text often quotes outside input (datagrams, names, stored
// entries): everything but line feeds and tabs that could steer a terminal
// or disguise the text is shown escaped.
void write_console(int fd, const char *text, size_t len)
{
	std::string shown;
	shown.reserve(len + 16);
	zelq::internal::append_escaped_text(shown, text, len, ZELQ_ESCAPE_CONSOLE);
	zelq_write_all(fd, shown.data(), shown.size());
}

void write_text(int fd, const std::string &text) { write_console(fd, text.data(), text.size()); }

void release_words(zelq_cli_entry *entry)
{
	for (auto &w : entry->cmda) {
		__zelq_free(const_cast<char *>(w), ZELQ_HERE);
		w = nullptr;
	}
}

// Asks the handler for its command text and turns it into host-owned words.
std::unique_ptr<Registered> prepare(zelq_cli_entry *entry)
{
	if (!entry || !entry->handler) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Console entry without a handler\n");
		return nullptr;
	}
	zelq_cli_args args{};
	// There is no console during ZELQ_CLI_INIT; with -1 here, a zelq_cli call on this descriptor
	// returns without writing.
	args.fd = -1;
	entry->handler(entry, ZELQ_CLI_INIT, &args);
	auto reg = std::make_unique<Registered>();
	reg->entry = entry;
	reg->words = split_words(entry->command);
	if (reg->words.empty() || reg->words.size() > ZELQ_CLI_MAX_WORDS) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Console entry has an unusable command text '%s'\n",
			entry->command ? entry->command : "(null)");
		return nullptr;
	}
	reg->key = join_key(reg->words);
	return reg;
}

void publish_words(Registered &reg, void *module)
{
	zelq_cli_entry *entry = reg.entry;
	// Fills ZELQ_CLI_MAX_WORDS + 1 slots, so a null follows the last word even for the longest
	// command prepare lets through.
	for (size_t i = 0; i <= ZELQ_CLI_MAX_WORDS; ++i)
		entry->cmda[i] = i < reg.words.size() ? __zelq_strdup(reg.words[i].c_str(), ZELQ_HERE) : nullptr;
	entry->module = module;
	entry->host_private = &reg;
}

// REQUIRES: the registry's lock.
bool still_registered(const Registry &r, const Registered *wanted)
{
	return std::any_of(r.entries.begin(), r.entries.end(), [wanted](const auto &reg) { return reg.get() == wanted; });
}

bool unregister_one(zelq_cli_entry *entry)
{
	Registry &r = registry();
	std::unique_lock<std::mutex> lock(r.mutex);
	auto it = std::find_if(r.entries.begin(), r.entries.end(), [entry](const auto &reg) { return reg->entry == entry; });
	if (it == r.entries.end())
		return false;
	// Taking the entry out of the list stops new dispatches, while reg keeps the object alive for
	// the handlers still running on it.
	std::unique_ptr<Registered> reg = std::move(*it);
	r.entries.erase(it);
	int mine = static_cast<int>(std::count(t_running.begin(), t_running.end(), reg.get()));
	// The wait gives up the mutex, which run_handler needs to lower the count. The words are freed
	// only afterwards, since a running handler may still read cmda.
	r.idle.wait(lock, [&] { return reg->in_use <= mine; });
	release_words(entry);
	entry->host_private = nullptr;
	return true;
}

// Runs a handler with the entry marked busy and the registry unlocked.
// REQUIRES: the registry's lock, held by `lock`.
int run_handler(std::unique_lock<std::mutex> &lock, Registered *reg, int phase, zelq_cli_args *args)
{
	Registry &r = registry();
	// Raised before the unlock: otherwise unregister_one could find a zero count in between and
	// free the entry before its handler is called.
	++reg->in_use;
	lock.unlock();
	t_running.push_back(reg);
	int result = reg->entry->handler(reg->entry, phase, args);
	t_running.pop_back();
	lock.lock();
	--reg->in_use;
	// All are woken because the waiters share one condition variable and each waits for its own
	// entry.
	r.idle.notify_all();
	return result;
}

// A handler's arguments for `words`: argv points into `argv`, which the
// caller keeps alive (null-terminated, as a C handler expects) for the call.
zelq_cli_args handler_args(int fd, const std::vector<std::string> &words, std::vector<const char *> &argv)
{
	argv.clear();
	for (const auto &w : words)
		argv.push_back(w.c_str());
	argv.push_back(nullptr);
	zelq_cli_args args{};
	args.fd = fd;
	// The command's own words are included and the closing null is not counted: 'core show' gives
	// argc 2 and three slots in argv.
	args.argc = static_cast<int>(words.size());
	args.argv = argv.data();
	return args;
}

// Candidates a handler offers during completion: it writes them, one per
// line, to the descriptor it is given.
std::vector<std::string> generated_candidates(std::unique_lock<std::mutex> &lock, Registered *reg,
	const char *line, const std::vector<std::string> &words, const std::string &partial)
{
	std::vector<std::string> out;
	// Reading starts only after the handler returns. A pipe would block the handler once full; a
	// file in memory has no reader to wait for.
	const zelq::UniqueFd buffer(memfd_create("zelq-complete", MFD_CLOEXEC));
	const int fd = buffer.get();
	if (fd < 0)
		return out;
	std::vector<const char *> argv;
	zelq_cli_args args = handler_args(fd, words, argv);
	args.line = line;
	args.word = partial.c_str();
	args.pos = static_cast<int>(std::strlen(line));
	args.n = 0;
	run_handler(lock, reg, ZELQ_CLI_GENERATE, &args);
	std::string text;
	char chunk[512];
	ssize_t n;
	// The handler's writes moved the shared offset to the end, so reading needs the rewind.
	if (lseek(fd, 0, SEEK_SET) == 0)
		while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
			text.append(chunk, static_cast<size_t>(n));
	size_t start = 0;
	while (start < text.size()) {
		size_t end = text.find('\n', start);
		if (end == std::string::npos)
			end = text.size();
		std::string candidate = text.substr(start, end - start);
		if (!candidate.empty() && has_prefix(candidate, partial))
			out.push_back(candidate);
		start = end + 1;
	}
	return out;
}

}  // namespace

namespace zelq::internal {

void cli_unregister_module(void *module)
{
	std::vector<zelq_cli_entry *> owned;
	{
		Registry &r = registry();
		std::lock_guard<std::mutex> lock(r.mutex);
		for (auto &reg : r.entries)
			if (reg->entry->module == module)
				owned.push_back(reg->entry);
	}
	// The lock is released by now, since unregister_one takes the same non-recursive mutex. An
	// entry another thread withdrew in between is just not found.
	for (zelq_cli_entry *entry : owned)
		unregister_one(entry);
}

}  // namespace zelq::internal

extern "C" {

ZELQ_API int __zelq_cli_register_multiple(struct zelq_cli_entry *entries, int count, void *module)
{
	if (!entries || count < 0)
		return -1;
	try {
		std::vector<std::unique_ptr<Registered>> batch;
		for (int i = 0; i < count; ++i) {
			auto reg = prepare(&entries[i]);
			if (!reg)
				return -1;
			batch.push_back(std::move(reg));
		}
		Registry &r = registry();
		std::lock_guard<std::mutex> lock(r.mutex);
		// The whole batch is checked before the first entry goes in, so a taken command leaves the
		// list unchanged. The inner loop over j finds repeats within the batch, which are not in
		// the list yet.
		for (size_t i = 0; i < batch.size(); ++i) {
			bool taken = std::any_of(r.entries.begin(), r.entries.end(),
				[&](const auto &reg) { return reg->key == batch[i]->key || reg->entry == batch[i]->entry; });
			for (size_t j = 0; j < i && !taken; ++j)
				taken = batch[j]->key == batch[i]->key;
			if (taken) {
				zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Console command '%s' is already registered\n",
					batch[i]->entry->command);
				return -1;
			}
		}
		for (auto &reg : batch) {
			publish_words(*reg, module);
			auto at = std::lower_bound(r.entries.begin(), r.entries.end(), reg->key,
				[](const auto &e, const std::string &key) { return e->key < key; });
			r.entries.insert(at, std::move(reg));
		}
		return 0;
	} catch (...) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Out of memory registering console commands\n");
		return -1;
	}
}

ZELQ_API int zelq_cli_unregister_multiple(struct zelq_cli_entry *entries, int count)
{
	if (!entries || count < 0)
		return -1;
	int result = 0;
	for (int i = 0; i < count; ++i)
		if (!unregister_one(&entries[i]))
			result = -1;
	return result;
}

ZELQ_API void zelq_cli(int fd, const char *fmt, ...)
{
	if (fd < 0 || !fmt)
		return;
	char small[1024];
	va_list ap;
	va_start(ap, fmt);
	va_list copy;
	// Formatting from the copy leaves ap unread for the second pass, needed when the text has 1024
	// characters or more.
	va_copy(copy, ap);
	int n = std::vsnprintf(small, sizeof small, fmt, copy);
	va_end(copy);
	try {
		if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
			write_console(fd, small, static_cast<size_t>(n));
		} else if (n >= 0) {
			std::vector<char> big(static_cast<size_t>(n) + 1);
			std::vsnprintf(big.data(), big.size(), fmt, ap);
			write_console(fd, big.data(), static_cast<size_t>(n));
		}
	} catch (...) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Out of memory writing to a console\n");
	}
	va_end(ap);
}

ZELQ_API int zelq_cli_command(int fd, const char *line)
{
	try {
		std::vector<std::string> words = split_words(line);
		if (words.empty())
			return 0;
		Registry &r = registry();
		std::unique_lock<std::mutex> lock(r.mutex);
		// With 'core show' and 'core show channels' registered, the line 'core show channels all'
		// matches both and goes to the second, three words against two.
		Registered *best = nullptr;
		for (auto &reg : r.entries)
			if (words_lead(reg->words, words) && (!best || reg->words.size() > best->words.size()))
				best = reg.get();
		if (!best) {
			lock.unlock();
			write_text(fd, "No such command '" + trimmed(line) + "' (type 'help' for a list)\n");
			return -1;
		}
		std::vector<const char *> argv;
		zelq_cli_args args = handler_args(fd, words, argv);
		int result = run_handler(lock, best, ZELQ_CLI_RUN, &args);
		// The lock is still held from run_handler, so another thread's unregister_one cannot
		// finish before usage or command is copied into text.
		if (result == ZELQ_CLI_SHOWUSAGE) {
			const char *usage = best->entry->usage;
			std::string text = usage && *usage ? std::string(usage) : "Usage: " + std::string(best->entry->command) + "\n";
			lock.unlock();
			write_text(fd, text);
		}
		return result;
	} catch (...) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Out of memory running a console command\n");
		return -1;
	}
}

// Meant to be called with state 0, 1, 2 and so on until null. Each call builds the whole list
// again and returns one copy, which the caller frees, so a registration in between can shift the
// candidates.
ZELQ_API char *zelq_cli_complete(const char *line, int state)
{
	if (!line || state < 0)
		return nullptr;
	try {
		std::vector<std::string> words = split_words(line);
		size_t len = std::strlen(line);
		std::string partial;
		// 'core sh' leaves core in words and sh as partial; 'core show ' ends in a blank, so both
		// words are complete and partial is empty.
		if (len > 0 && !is_blank(line[len - 1]) && !words.empty()) {
			partial = words.back();
			words.pop_back();
		}
		std::vector<std::string> candidates;
		Registry &r = registry();
		std::unique_lock<std::mutex> lock(r.mutex);
		std::vector<Registered *> generators;
		for (auto &reg : r.entries) {
			const auto &cmd = reg->words;
			if (cmd.size() > words.size()) {
				// For core and sh, the command 'core show uptime' offers show, its word at index
				// 1. cmd is the longer list here, so both std::equal and the index stay in range.
				bool lead = std::equal(words.begin(), words.end(), cmd.begin(), same_word);
				if (lead && has_prefix(cmd[words.size()], partial))
					candidates.push_back(cmd[words.size()]);
			} else if (words_lead(cmd, words)) {
				generators.push_back(reg.get());
			}
		}
		for (Registered *reg : generators) {
			// The entry may be withdrawn while its handler generates.
			if (!still_registered(r, reg))
				continue;
			auto more = generated_candidates(lock, reg, line, words, partial);
			candidates.insert(candidates.end(), more.begin(), more.end());
		}
		lock.unlock();
		// 'core show uptime' and 'core show version' both offer show, so repeats are dropped; the
		// order of first appearance stays, and state is an index into it.
		std::vector<std::string> unique;
		for (auto &c : candidates)
			if (std::none_of(unique.begin(), unique.end(), [&](const std::string &u) { return u == c; }))
				unique.push_back(c);
		if (static_cast<size_t>(state) >= unique.size())
			return nullptr;
		return __zelq_strdup(unique[static_cast<size_t>(state)].c_str(), ZELQ_HERE);
	} catch (...) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Out of memory completing a console line\n");
		return nullptr;
	}
}

// Unlike a handler, fn runs under the registry's lock: it must not register, unregister, run or
// complete commands, which would lock the same mutex again. Entries come in key order.
ZELQ_API void zelq_cli_foreach(zelq_cli_foreach_fn fn, void *arg)
{
	if (!fn)
		return;
	Registry &r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	for (auto &reg : r.entries)
		fn(reg->entry, arg);
}

}  // extern "C"
