/*
 * Configuration: categories of variables, and the loader of zelq.conf.
 *
 * A category is a named list of variables in the order added. A variable has
 * a name, a value text and the file and line it came from. A category owns
 * its variables: zelq_category_destroy frees them all. A loaded configuration
 * owns its categories.
 *
 * The file format is INI: "[name]" opens a category; "name = value" adds a
 * variable to the current one. Blank lines and lines starting with ';' or '#'
 * are skipped; an unquoted value loses a trailing "; comment" and trailing
 * white space; a value in double quotes keeps everything inside them (\" and
 * \\ are its only escapes). Any other line is an error naming file and line.
 *
 * Thread safety: building a category is single-threaded; a finished category
 * may be read from any thread.
 */
#ifndef ZELQ_CONFIG_H
#define ZELQ_CONFIG_H

#include <stddef.h>

#include "zelq/export.h"

ZELQ_BEGIN_DECLS

struct zelq_variable {
	const char *name;
	const char *value;
	struct zelq_variable *next;
	const char *file; /* where it was read; "" when built in code */
	int lineno;
};

struct zelq_category;
struct zelq_config;

/* A new empty category; the caller owns it (zelq_category_destroy). */
ZELQ_API struct zelq_category *zelq_category_new(const char *name, const char *in_file, int lineno);

/* Frees the category and every variable in it; takes null. */
ZELQ_API void zelq_category_destroy(struct zelq_category *category);

ZELQ_API const char *zelq_category_name(const struct zelq_category *category);
ZELQ_API const char *zelq_category_file(const struct zelq_category *category);
ZELQ_API int zelq_category_lineno(const struct zelq_category *category);

/* A new variable owned by the caller until appended to a category. `file`,
 * `func` and `line` are the caller's position, for diagnostics. */
ZELQ_API struct zelq_variable *_zelq_variable_new(const char *name, const char *value,
	const char *filename, const char *file, const char *func, int line);
#define zelq_variable_new(name, value, filename) \
	_zelq_variable_new((name), (value), (filename), __FILE__, __func__, __LINE__)

/* Appends `variable` (and any chain behind it); the category takes it. */
ZELQ_API void zelq_variable_append(struct zelq_category *category, struct zelq_variable *variable);

/* The value of the first variable called `name`, or null. The text belongs
 * to the category. */
ZELQ_API const char *zelq_variable_find(const struct zelq_category *category, const char *name);

/* That first variable itself (its value, file and line), or null. It
 * belongs to the category. */
ZELQ_API const struct zelq_variable *zelq_variable_get(const struct zelq_category *category,
	const char *name);

/* The first variable of the category (walk with ->next), or null. */
ZELQ_API struct zelq_variable *zelq_category_first(const struct zelq_category *category);

/* ---- Host side: zelq.conf. ---- */

/* Malformed lines an error text names at most; the rest are counted. */
#define ZELQ_CONFIG_NAMED_MAX 100

/* Loads an INI file. On failure returns null and stores a message through
 * `error` (the caller frees it with __zelq_free): each malformed line of the
 * file with its file and line, one a line, up to ZELQ_CONFIG_NAMED_MAX, then
 * a line counting the others. */
ZELQ_API struct zelq_config *zelq_config_load(const char *path, char **error);

/* The same for a check that judges all it can: a malformed line is skipped
 * (with the variables under a malformed section line, up to the next good
 * one), and the rest of the file is loaded. `*malformed` counts the lines
 * skipped, which `error` names as above; null only when the file cannot be
 * read or memory ran out (`error` says which). */
ZELQ_API struct zelq_config *zelq_config_load_all(const char *path, char **error, size_t *malformed);

/* The same for text in memory; `name` stands for the file in messages. */
ZELQ_API struct zelq_config *zelq_config_load_text(const char *text, const char *name, char **error);

/* Categories in file order: pass null for the first. */
ZELQ_API struct zelq_category *zelq_config_next_category(const struct zelq_config *config,
	const struct zelq_category *previous);

/* The first category with this name, or null. */
ZELQ_API struct zelq_category *zelq_config_find_category(const struct zelq_config *config,
	const char *name);

ZELQ_API void zelq_config_destroy(struct zelq_config *config);

ZELQ_END_DECLS

#endif
