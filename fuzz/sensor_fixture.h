// What the CoT sensor's fuzz targets share: one sensor configuration with
// associated devices, made at start-up and given back at exit, and the
// logger kept off standard error.
#pragma once

#include <cstdlib>

#include "zelq/config.h"
#include "zelq/logger.h"

namespace fuzz_sensor {

inline zelq_category *g_config = nullptr;

inline void shut_down()
{
	zelq_category_destroy(g_config);
}

inline void set_up()
{
	zelq_log_stderr(0);
	g_config = zelq_category_new("fuzz", "", -1);
	zelq_variable_append(g_config, zelq_variable_new("UDP_LISTEN_PORT", "0", ""));
	zelq_variable_append(g_config, zelq_variable_new("ASSOCIATED_DEVICES", "[\"cam-1\",\"cam-2\"]", ""));
	std::atexit(shut_down);
}

}  // namespace fuzz_sensor
