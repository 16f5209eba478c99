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
	int kind;
	void *value;
};

struct zelq_device_status {
	int64_t status;
	double value;
};

/* Called by a loop once per pass; its result is ignored. */
typedef int (*zelq_device_progress_fn)(int state, void *arg);

struct zelq_device_interface {
	int kind;
	const char *name;
	void *reserved1;
	/* Tests whether a device can be reached with `config`. Returns an item
	 * (the caller drops its reference) and, on failure, an error text through
	 * `error` that the caller frees with __zelq_free. */
	struct zelq_discovery_item *(*probe)(struct zelq_category *config, char **error);
	int (*init)(struct zelq_category *config, const char *id, void **record);
	/* 0 when stopped, -1 when it cannot start or fails. */
	int (*loop)(void *record, zelq_device_progress_fn progress, void *progress_arg);
	int (*control)(void *record, const struct zelq_device_control *option);
	struct zelq_device_status (*query)(void *record);
	void (*stop)(void *record);
	void (*destroy)(void *record);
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
