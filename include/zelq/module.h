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
 * every device interface and console entry it registered is withdrawn and
 * the file is closed, with one log line naming the file and the reason.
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
#define ZELQ_MODFLAG_GLOBAL_SYMBOLS 1u
#define ZELQ_MODFLAG_LOAD_ORDER 2u

struct zelq_module_info {
	void *self; /* the host's handle, filled on registration */
	int (*load)(void);
	int (*reload)(void);
	int (*unload)(void);
	const char *name;
	const char *description;
	unsigned int flags;
	char digest[ZELQ_MODULE_DIGEST_LEN + 1]; /* ZELQ_BUILD_DIGEST */
	unsigned char load_priority;
	const char *required_modules; /* comma-separated module names, or null */
	void *reserved[6];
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
