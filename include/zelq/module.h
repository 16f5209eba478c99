/*
 * Module descriptors and the module loader.
 *
 * A module is a shared object. When its file is loaded it registers one
 * static descriptor (zelq_module_register, from a constructor); the host
 * checks the descriptor's digest against its own ZELQ_BUILD_DIGEST and its
 * required modules, fills in `self`, and then calls `load`. Before the file
 * is unloaded the host calls `unload`; the file's destructor then calls
 * zelq_module_unregister.
 *
 * Loading is a transaction: when a module is refused or its load fails,
 * every device interface, console entry and counter it registered is
 * withdrawn and the file is closed, with one log line naming the file and
 * the reason.
 *
 * Ownership: the descriptor stays the module's. Thread safety: register and
 * unregister may come from any thread; loading and unloading are serialised
 * by the host.
 */
#ifndef ZELQ_MODULE_H
#define ZELQ_MODULE_H

#include "zelq/digest.h"
#include "zelq/export.h"

ZELQ_BEGIN_DECLS

#define ZELQ_MODULE_DIGEST_LEN 32

/* Flags. */
#define ZELQ_MODFLAG_DEFAULT 0u
/* The module's symbols are made global, so modules loaded after it may call
 * them (its exported toolkit, say). */
#define ZELQ_MODFLAG_GLOBAL_SYMBOLS 1u
/* Reserved and ignored: modules load in the order the configuration names
 * them, after the modules they require. */
#define ZELQ_MODFLAG_LOAD_ORDER 2u

struct zelq_module_info {
	/* The host's handle of the loaded module, filled on registration and
	 * cleared when the module is unloaded; the module leaves it null. */
	void *self;
	/* Called once after the descriptor is accepted: 0, or any other value to
	 * refuse the load (everything the module registered is withdrawn). Null:
	 * nothing to do. */
	int (*load)(void);
	/* Reserved and ignored: the host never reloads a module in place. */
	int (*reload)(void);
	/* Called before the file is closed, once no sensor runs on the module's
	 * interfaces; a result other than 0 is logged, the unload goes on. Null:
	 * nothing to do. */
	int (*unload)(void);
	/* Unique, not empty: the name `module show` and requirements use. */
	const char *name;
	/* One line for `module show`; may be null. */
	const char *description;
	/* ZELQ_MODFLAG_* bits. */
	unsigned int flags;
	/* ZELQ_BUILD_DIGEST of the headers the module was built with; the host
	 * refuses a module whose digest differs from its own. */
	char digest[ZELQ_MODULE_DIGEST_LEN + 1];
	/* Reserved and ignored (see ZELQ_MODFLAG_LOAD_ORDER). */
	unsigned char load_priority;
	/* Comma-separated module names (blanks around them ignored) that must be
	 * loaded first, or ZELQ_BUILTIN_SERVICES names; null for none. */
	const char *required_modules;
	/* Reserved and ignored; leave null. */
	void *reserved[6];
	/* Reserved and ignored. */
	int support_level;
};

/* Registers a descriptor. 0, or -1 when refused (wrong digest, a required
 * module missing, a name taken), with one log line naming the reason. */
ZELQ_API int zelq_module_register(struct zelq_module_info *info);
ZELQ_API void zelq_module_unregister(struct zelq_module_info *info);

/* ---- Host side: the loader. ---- */

/* Loads `name` (such as "mod_sensor_cot") from `dir`/name.so: dlopen,
 * descriptor checks, then its load operation. 0 or -1 (logged; a reason
 * naming the file goes through `error` when it is not null, freed with
 * __zelq_free). */
ZELQ_API int zelq_module_load(const char *dir, const char *name, char **error);

/* Unloads a module: refused (-1, with the reason through `error`) while one
 * of its device interfaces is in use. */
ZELQ_API int zelq_module_unload(const char *name, char **error);

/* Unloads every module, newest first (at shutdown, after sensors stop). */
ZELQ_API void zelq_module_unload_all(void);

/* Calls fn for each loaded module, in load order. */
typedef void (*zelq_module_foreach_fn)(const struct zelq_module_info *info, const char *path, void *arg);
ZELQ_API void zelq_module_foreach(zelq_module_foreach_fn fn, void *arg);

/* Names that satisfy a requirement without being modules. */
#define ZELQ_BUILTIN_SERVICES "extconfig"

ZELQ_END_DECLS

#endif
