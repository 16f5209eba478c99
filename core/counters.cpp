#include "zelq/counters.h"

namespace {
thread_local zelq_thread_counters *bound_counters = nullptr;
}

extern "C" {

ZELQ_API void zelq_thread_counters_bind(struct zelq_thread_counters *counters) { bound_counters = counters; }

ZELQ_API struct zelq_thread_counters *zelq_thread_counters_current(void) { return bound_counters; }

}
