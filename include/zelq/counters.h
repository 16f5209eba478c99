/*
 * Per-thread activity counters, for the host's status page and metrics.
 *
 * A host thread (a sensor runner) binds a counter block it owns; while it is
 * bound, the host's services count what that thread does: XML documents
 * parsed and refused, audit entries pushed. A sensor module adds what only
 * it can see (reports by kind, cut datagrams, evicted tracks) to the block
 * of zelq_thread_counters_current(), when there is one.
 *
 * Ownership: the block stays the caller's and must outlive its binding.
 * Thread safety: the fields are updated with relaxed atomic adds and may be
 * read from any thread with ZELQ_COUNTER_READ.
 */
#ifndef ZELQ_COUNTERS_H
#define ZELQ_COUNTERS_H

#include <stdint.h>
#include "zelq/export.h"

ZELQ_BEGIN_DECLS

struct zelq_thread_counters {
	uint64_t xml_parsed; /* documents parsed */
	uint64_t xml_failed; /* texts refused (not XML, DOCTYPE, ...) */
	uint64_t audit_pushed; /* entries pushed to the audit log */
	/* Counted by a sensor module itself: */
	uint64_t reports_xml; /* reports read from CoT XML events */
	uint64_t reports_tak; /* reports decoded from TAK protocol v1 datagrams */
	uint64_t datagrams_cut; /* datagrams longer than the receive limit, cut to it */
	uint64_t tracks_evicted; /* tracks dropped to keep the table within its bound */
};

#define ZELQ_COUNTER_READ(field) __atomic_load_n(&(field), __ATOMIC_RELAXED)
#define ZELQ_COUNTER_ADD(field, n) __atomic_fetch_add(&(field), (n), __ATOMIC_RELAXED)

/* Binds `counters` to the calling thread (null unbinds). */
ZELQ_API void zelq_thread_counters_bind(struct zelq_thread_counters *counters);

/* The block bound to the calling thread, or null. */
ZELQ_API struct zelq_thread_counters *zelq_thread_counters_current(void);

ZELQ_END_DECLS

#endif
