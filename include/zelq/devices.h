/*
 * Device interfaces: how the host drives a kind of sensor.
 *
 * A module registers one static record per interface. For each configured
 * sensor the host calls, in this order: check (when the interface has one;
 * see below), init (yields the module's record), loop on a thread of the
 * host's, stop from any thread while loop runs, destroy only after loop has
 * returned. probe, control, query and check may come from other threads at
 * any time.
 *
 * check judges a sensor's configuration without starting anything: the
 * host's configuration check (`zelq --check-config`) shows what it reports
 * with file and line, and a start keeps what the sensor says it would listen
 * on (`sensor show`, the status page, /metrics), so the host never reads a
 * module's keys itself. Its report is a host object (zelq_check_report_*).
 *
 * Ownership: the interface record stays the module's and must outlive its
 * registration. The configuration category and id text given to init stay
 * the host's and live until destroy returns. The record that init yields is
 * the module's. A check report is the host's; a module only writes to it,
 * during check.
 *
 * Thread safety: register, unregister and find may come from any thread. A
 * report takes the calls of one thread at a time (the check's); different
 * reports may be written at once.
 */
#ifndef ZELQ_DEVICES_H
#define ZELQ_DEVICES_H

#include <stddef.h>
#include <stdint.h>
#include "zelq/config.h"
#include "zelq/discovery.h"
#include "zelq/export.h"

ZELQ_BEGIN_DECLS

/* The keys of a sensor's section that the host itself reads: the interface
 * that runs the sensor, and its id. An interface's check counts them among
 * the section's known keys. */
#define ZELQ_SENSOR_KEY_INTERFACE "interface"
#define ZELQ_SENSOR_KEY_ID "id"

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

/* What a check reports into; opaque, made and freed by the host. */
struct zelq_check_report;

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
	/* Optional (may be null). Judges `config` as init would, with the same
	 * rules, and reports into `report` every mistake (what would stop the
	 * start, or make it do other than the text says) and warning, and what
	 * the sensor would listen on. It must bind, open and start nothing, and
	 * allocate nothing that outlives the call; it logs nothing of the
	 * configuration (the report says it). Any thread, any time, also while
	 * sensors of the interface run. 0 when it reported no mistake, -1 when it
	 * did (a -1 with none reported is a mistake the host names itself).
	 * `config` and `report` stay the host's. */
	int (*check)(const struct zelq_category *config, struct zelq_check_report *report);
};

/* ---- What check reports: called by a module during its check. ---- */

/* A mistake of the key `key`: `value` is the text judged (null when the key
 * is missing), the format says why, as one line without its newline. The
 * host shows it with the file and line of the configuration's first
 * variable called `key` (the one zelq_variable_find reads), or of the
 * section when there is none, and counts it. */
ZELQ_API void zelq_check_report_mistake(struct zelq_check_report *report, const char *key,
	const char *value, const char *fmt, ...) ZELQ_PRINTF(4, 5);

/* The same for what the start takes but the operator may not mean; shown,
 * not counted as a mistake. */
ZELQ_API void zelq_check_report_warning(struct zelq_check_report *report, const char *key,
	const char *value, const char *fmt, ...) ZELQ_PRINTF(4, 5);

/* A key of the section that neither the interface nor the host knows (a
 * mistake): `meant` names the known key it is likely a misspelling of, or
 * is null when none is near. Shown at the key's line. */
ZELQ_API void zelq_check_report_unknown_key(struct zelq_check_report *report, const char *key,
	const char *meant);

/* Transports of a listen. TLS runs on TCP: a TLS and a TCP listen of one
 * number want the same port. */
enum zelq_listen_protocol {
	ZELQ_LISTEN_UDP = 1,
	ZELQ_LISTEN_TCP = 2,
	ZELQ_LISTEN_TLS = 3,
};

/* A port the sensor would listen on, on every local address, as the key
 * `key` gives it (the port the start binds, 0 for one the system picks). */
ZELQ_API void zelq_check_report_listen(struct zelq_check_report *report, const char *key,
	enum zelq_listen_protocol protocol, unsigned int port);

/* A multicast group the sensor would join on its UDP port, in dotted form;
 * each group once. */
ZELQ_API void zelq_check_report_group(struct zelq_check_report *report, const char *group);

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

/* A new empty report for a check of `config`, which must outlive it (the
 * positions of findings are looked up there); the caller owns it and frees
 * it with zelq_check_report_free (which takes null). Null when memory ran
 * out (logged). */
ZELQ_API struct zelq_check_report *zelq_check_report_new(const struct zelq_category *config);
ZELQ_API void zelq_check_report_free(struct zelq_check_report *report);

enum zelq_check_severity {
	ZELQ_CHECK_MISTAKE = 1,
	ZELQ_CHECK_WARNING = 2,
};

struct zelq_check_finding {
	enum zelq_check_severity severity;
	const char *key;
	const char *value; /* null: the key is missing */
	const char *reason;
	const char *file;  /* where the key (or its section) was read; "" when built in code */
	int line;
	int unknown_key;   /* nonzero: the key is not known (zelq_check_report_unknown_key) */
	const char *meant; /* for an unknown key: the known key it may stand for; null for none */
};

struct zelq_check_listen {
	const char *key;
	enum zelq_listen_protocol protocol;
	unsigned int port;
};

/* What was reported, each in the order reported: the index-th, or null past
 * the last. Records and texts belong to the report and live as long as it
 * (reporting more does not move them). */
ZELQ_API const struct zelq_check_finding *zelq_check_report_finding(const struct zelq_check_report *report,
	size_t index);
ZELQ_API const struct zelq_check_listen *zelq_check_report_listen_at(const struct zelq_check_report *report,
	size_t index);
ZELQ_API const char *zelq_check_report_group_at(const struct zelq_check_report *report, size_t index);

/* The text of a protocol ("udp", "tcp", "tls"); "?" for another value. */
ZELQ_API const char *zelq_listen_protocol_name(enum zelq_listen_protocol protocol);

ZELQ_END_DECLS

#endif
