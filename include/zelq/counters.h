/*
 * Per-sensor counters: the host's own counts and the named counters a module
 * registers, for `sensor show`, the status page, /api/sensors and /metrics.
 *
 * A host thread (a sensor runner) binds a counter block it made; while it is
 * bound, whatever that thread counts lands in that block. The host's services
 * count on their own: XML documents parsed and refused, audit entries pushed
 * (zelq_host_counts). A module counts what only it can see through counters
 * it registers at load by name, help text and kind; registration hands out a
 * small id, and counting is one relaxed atomic add at that id of the calling
 * thread's block, with no lock and no lookup. A new module counter is data,
 * not a change of this header, so it leaves the ABI digest as it is.
 *
 * How a counter shows (NAME is the registered name):
 *  - /metrics: zelq_sensor_NAME_total (a counter) or zelq_sensor_NAME (a
 *    gauge), labelled sensor="..." and, when the counter has a label,
 *    LABEL="VALUE" too; the help text is the family's # HELP.
 *  - /api/sensors: a member NAME of the sensor's object, a number, or for a
 *    labelled counter an object of VALUE: number; and an entry of the
 *    sensor's "counters" list that describes it.
 *  - `sensor show` and the status page: a column titled `column`; a counter
 *    without one is listed under the table.
 * One name may be registered again with other label values (one per value,
 * say reason = "limit", "address", "tls"), by the same module with the same
 * help, kind and label name: together they are one family. A sensor shows
 * the counters of the module that registered its interface.
 *
 * Ownership: a block made with zelq_thread_counters_new is the caller's,
 * released with zelq_thread_counters_free once no thread has it bound. The
 * texts of a zelq_counter_def are copied at registration. The texts of a
 * zelq_counter_info are the host's and live until the callback returns.
 *
 * A module's counters are tied to the module being loaded when they are
 * registered (from its load operation): when its load fails, or when it is
 * unloaded, the host withdraws every counter it left registered.
 *
 * Thread safety: every function may be called from any thread. Counting
 * touches only the calling thread's block; reads of a block from other
 * threads see each value whole (relaxed atomics), with no order between
 * values.
 */
#ifndef ZELQ_COUNTERS_H
#define ZELQ_COUNTERS_H

#include <stddef.h>
#include <stdint.h>
#include "zelq/export.h"

ZELQ_BEGIN_DECLS

/* ---- Blocks ---- */

struct zelq_thread_counters; /* opaque */

/* A zeroed block, owned by the caller and released with
 * zelq_thread_counters_free; null when memory is short (logged). */
ZELQ_API struct zelq_thread_counters *zelq_thread_counters_new(void);

/* Releases a block. REQUIRES: no thread has it bound. Takes null. */
ZELQ_API void zelq_thread_counters_free(struct zelq_thread_counters *block);

/* Binds `block` to the calling thread (null unbinds). The block must outlive
 * its binding. */
ZELQ_API void zelq_thread_counters_bind(struct zelq_thread_counters *block);

/* The block bound to the calling thread, or null. */
ZELQ_API struct zelq_thread_counters *zelq_thread_counters_current(void);

/* What the host's own services counted in a block. */
struct zelq_host_counts {
	uint64_t xml_parsed;   /* XML documents parsed */
	uint64_t xml_failed;   /* texts refused as XML (not XML, a DOCTYPE, ...) */
	uint64_t audit_pushed; /* audit entries pushed to the audit log */
	uint64_t refused;      /* texts a module refused itself (zelq_thread_counters_refused) */
};

/* Counts, in the calling thread's block, one received text the module
 * refused as unreadable on its own, without the host's XML service (a
 * binary message that does not decode, say): a sensor's Refused view shows
 * these with the texts refused as XML. A module that wants such refusals
 * in a series of their own also counts them in a counter it registers.
 * Nothing happens without a bound block. */
ZELQ_API void zelq_thread_counters_refused(void);

/* Fills `counts` from `block` (zeros for a null block). */
ZELQ_API void zelq_thread_counters_host(const struct zelq_thread_counters *block, struct zelq_host_counts *counts);

/* ---- Named counters ---- */

enum zelq_counter_kind {
	ZELQ_COUNTER_KIND_COUNTER = 0, /* only grows */
	ZELQ_COUNTER_KIND_GAUGE = 1,   /* goes up and down, or is set */
};

/* Limits of the texts of a definition, in bytes. */
#define ZELQ_COUNTER_NAME_MAX 48
#define ZELQ_COUNTER_HELP_MAX 200
#define ZELQ_COUNTER_LABEL_VALUE_MAX 32
#define ZELQ_COUNTER_COLUMN_MAX 16

struct zelq_counter_def {
	/* Lower-case letters, digits and '_', starting with a letter, at most
	 * ZELQ_COUNTER_NAME_MAX; not ending in "_total" (the host adds it to a
	 * counter's metric) and not a name of the host's own sensor fields
	 * (name, port, restarts, documents_parsed, ...). */
	const char *name;
	/* One line of printable text: what is counted. */
	const char *help;
	/* ZELQ_COUNTER_KIND_*. */
	int kind;
	/* Null, or a label name (letters, digits, '_', starting with a letter;
	 * not "sensor" or "group") with its value (letters, digits, '_', '-',
	 * '.', at most ZELQ_COUNTER_LABEL_VALUE_MAX). */
	const char *label;
	const char *label_value;
	/* Null, or the title of its column in `sensor show` and on the status
	 * page: printable, no blanks, at most ZELQ_COUNTER_COLUMN_MAX. */
	const char *column;
};

/* Registers `count` definitions, all or none: on success 0 and the id of
 * definition i in ids[i]; on a refusal (a malformed definition, a name and
 * label value already registered, a name of another module, no room) -1,
 * nothing registered, ids all 0, and one log line naming the definition and
 * the reason. An id is never 0. */
ZELQ_API int zelq_counters_register(const struct zelq_counter_def *defs, size_t count, int *ids);

/* Withdraws the counters of `ids` and sets each id to 0. Ids that are 0, or
 * no longer registered (the host withdrew them), are skipped. */
ZELQ_API void zelq_counters_unregister(int *ids, size_t count);

/* Adds `delta` to counter `id` in the calling thread's block: one relaxed
 * atomic add, no lock. Nothing happens without a bound block or with id 0.
 * A counter's delta is not negative; a gauge's may be. */
ZELQ_API void zelq_counter_add(int id, int64_t delta);

/* Sets gauge `id` in the calling thread's block to `value` (as add). */
ZELQ_API void zelq_counter_set(int id, int64_t value);

/* What a registered counter is, and its value in the block asked about. */
struct zelq_counter_info {
	int id;
	const char *name;
	const char *help;
	int kind;
	const char *label;       /* null without a label */
	const char *label_value; /* null without a label */
	const char *column;      /* null without a column */
	int64_t value;           /* 0 without a block */
};

/* Calls fn for each counter of the module that registered device interface
 * `interface` (every counter when `interface` is null; none when no such
 * interface is registered), in registration order, with its value in
 * `block` (may be null). fn runs outside the host's locks, on a copy taken
 * at the call: it may register and read counters itself. */
typedef void (*zelq_counter_foreach_fn)(const struct zelq_counter_info *info, void *arg);
ZELQ_API void zelq_counter_foreach(const char *interface, const struct zelq_thread_counters *block,
	zelq_counter_foreach_fn fn, void *arg);

ZELQ_END_DECLS

#endif
