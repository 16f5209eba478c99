/*
 * The console: command registry, dispatcher and output.
 *
 * A module registers a table of entries. At registration the host calls each
 * handler once with phase ZELQ_CLI_INIT; the handler sets `command` (the full
 * command text, such as "sensor probe cot") and `usage`. The host splits the
 * command text into `cmda` words. When a console line is entered, the entry
 * whose words match the most leading words of the line runs with phase
 * ZELQ_CLI_RUN and the line's words in `args`; a result of ZELQ_CLI_SHOWUSAGE
 * prints the entry's usage.
 *
 * Completion: once the line holds all of an entry's command words, Tab calls
 * its handler with phase ZELQ_CLI_GENERATE, the finished words in `args`, and
 * `line`, `word` (the partial last word, maybe empty), `pos` (the line's
 * length) and `n` (0) set. The handler writes its candidates for that word
 * with zelq_cli(args->fd, ...), one per line; the host offers those that
 * start with `word` and ignores the result. A handler with nothing to offer
 * writes nothing. The command words themselves are completed by the host.
 *
 * The entries stay the module's: the host keeps pointers to them until
 * zelq_cli_unregister_multiple. The host writes cmda, module and the private
 * slot; the handler writes command and usage during ZELQ_CLI_INIT only.
 *
 * Thread safety: registration, dispatch and output may come from any thread;
 * handlers may run on any console thread, several at once.
 */
#ifndef ZELQ_CLI_H
#define ZELQ_CLI_H

#include "zelq/export.h"

ZELQ_BEGIN_DECLS

#define ZELQ_CLI_MAX_WORDS 16

enum zelq_cli_phase {
	ZELQ_CLI_INIT = -2,
	ZELQ_CLI_GENERATE = -3,
	ZELQ_CLI_RUN = 0,
};

enum zelq_cli_result {
	ZELQ_CLI_SUCCESS = 0,
	ZELQ_CLI_SHOWUSAGE = 1,
	ZELQ_CLI_FAILURE = 2,
};

struct zelq_cli_args {
	int fd;                  /* the console to write to (zelq_cli) */
	int argc;                /* number of words */
	const char *const *argv; /* the words of the line */
	/* completion (ZELQ_CLI_GENERATE) only: */
	const char *line;
	const char *word;
	int pos;
	int n;
};

struct zelq_cli_entry;
typedef int (*zelq_cli_handler_fn)(struct zelq_cli_entry *entry, int phase, struct zelq_cli_args *args);

struct zelq_cli_entry {
	const char *cmda[ZELQ_CLI_MAX_WORDS + 1]; /* words, filled by the host */
	const char *summary;
	const char *usage;
	zelq_cli_handler_fn handler;
	const char *command; /* set by the handler at ZELQ_CLI_INIT */
	void *module;        /* the registering module's handle, set by the host */
	void *host_private;
};

/* Registers `count` entries on behalf of `module` (null for the host).
 * 0, or -1 when an entry is malformed or its command is already taken. */
ZELQ_API int __zelq_cli_register_multiple(struct zelq_cli_entry *entries, int count, void *module);
ZELQ_API int zelq_cli_unregister_multiple(struct zelq_cli_entry *entries, int count);

/* Writes formatted text to the console `fd`. */
ZELQ_API void zelq_cli(int fd, const char *fmt, ...) ZELQ_PRINTF(2, 3);

/* ---- Host side. ---- */

/* Runs one console line, writing its output to `fd`. Returns the handler's
 * result, or -1 when no command matches (a message is written to fd). */
ZELQ_API int zelq_cli_command(int fd, const char *line);

/* Completion: the `state`-th candidate (0, 1, ...) for the last word of
 * `line`, as a text the caller frees with __zelq_free; null when done. */
ZELQ_API char *zelq_cli_complete(const char *line, int state);

/* Calls fn for every registered entry, in command order. */
typedef void (*zelq_cli_foreach_fn)(const struct zelq_cli_entry *entry, void *arg);
ZELQ_API void zelq_cli_foreach(zelq_cli_foreach_fn fn, void *arg);

ZELQ_END_DECLS

#endif
