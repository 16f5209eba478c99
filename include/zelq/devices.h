/*
 * Device interfaces: how the host drives a kind of sensor.
 *
 * A module registers one static record per interface. For each configured
 * sensor the host calls, in this order: init (yields the module's record),
 * loop on a thread of the host's, stop from any thread while loop runs,
 * destroy only after loop has returned. probe, control and query may come
 * from other threads at any time.
 *
 * Ownership: the interface record stays the module's and must outlive its
 * registration. The configuration category and id text given to init stay
 * the host's and live until destroy returns. The record that init yields is
 * the module's.
 *
 * Thread safety: register, unregister and find may come from any thread.
 */
#ifndef ZELQ_DEVICES_H
#define ZELQ_DEVICES_H

#include <stdint.h>
#include "zelq/config.h"
#include "zelq/discovery.h"
#include "zelq/export.h"

ZELQ_BEGIN_DECLS

/* Option kinds for control. */
#define ZELQ_DEVICE_CONTROL_VERBOSE 1 /* value: int, nonzero turns verbose lines on */

struct zelq_device_control {
	int kind;    /* ZELQ_DEVICE_CONTROL_*; a module ignores kinds it does not know */
	void *value; /* the option's value, as its kind says; the caller's */
};

/* What query answers. Reserved: this host never calls query and gives the
 * two values no meaning; a module may answer zeros. */
struct zelq_device_status {
	int64_t status;
	double value;
};

/* Called by a loop once per pass; its result is ignored. */
typedef int (*zelq_device_progress_fn)(int state, void *arg);

struct zelq_device_interface {
	/* Reserved and ignored: the host tells interfaces apart by name. */
	int kind;
	/* Unique (case-insensitive), not empty: what a sensor's `interface` key
	 * names. */
	const char *name;
	/* Reserved and ignored; leave null. */
	void *reserved1;
	/* Tests whether a device can be reached with `config`. Returns an item
	 * (the caller drops its reference) and, on failure, an error text through
	 * `error` that the caller frees with __zelq_free. The host itself does
	 * not call it (a module's console commands may); may be null. */
	struct zelq_discovery_item *(*probe)(struct zelq_category *config, char **error);
	/* Required. Makes the module's record for the sensor `id` with its
	 * configuration `config` into `*record`: 0, or -1 (the sensor does not
	 * start; nothing else is called for it). */
	int (*init)(struct zelq_category *config, const char *id, void **record);
	/* Required. Runs on a thread of the host's until stop: 0 when stopped,
	 * -1 when it cannot start or fails (the host runs it again on the same
	 * record after a pause). `progress(state, progress_arg)` is the loop's
	 * heartbeat, shown per sensor and watched by the service watchdog: call
	 * it on every pass, idle or not; `state` is ignored. */
	int (*loop)(void *record, zelq_device_progress_fn progress, void *progress_arg);
	/* Sets one option (`sensor set verbose`): 0, or -1; may be null. */
	int (*control)(void *record, const struct zelq_device_control *option);
	/* Reserved: the host never calls it (see zelq_device_status); may be null. */
	struct zelq_device_status (*query)(void *record);
	/* Required. Asks a running loop to return soon; any thread, any time
	 * between init and destroy, more than once. */
	void (*stop)(void *record);
	/* Required. Frees the record, after loop has returned (or never ran). */
	void (*destroy)(void *record);
	/* Reserved and ignored; leave null. */
	void *reserved2;
};

/* 0, or -1 when the record is malformed or its name is taken (logged). */
ZELQ_API int zelq_device_interface_register(const struct zelq_device_interface *iface);
/* 0, or -1 when it was not registered. */
ZELQ_API int zelq_device_interface_unregister(const struct zelq_device_interface *iface);

/* ---- Host side. ---- */

/* The registered interface called `name` (case-insensitive), or null. */
ZELQ_API const struct zelq_device_interface *zelq_device_interface_find(const char *name);

/* The same, counted as in use until zelq_device_interface_release: a
 * module whose interface is in use (a sensor runs on it) is not unloaded. */
ZELQ_API const struct zelq_device_interface *zelq_device_interface_acquire(const char *name);
ZELQ_API void zelq_device_interface_release(const struct zelq_device_interface *iface);

typedef void (*zelq_device_foreach_fn)(const struct zelq_device_interface *iface, void *arg);
ZELQ_API void zelq_device_interface_foreach(zelq_device_foreach_fn fn, void *arg);

ZELQ_END_DECLS

#endif
