// Calls between libzelq's own services that modules never see.
#pragma once

#include <cstddef>
#include <string>

#include "zelq/text.h"

namespace zelq::internal {

// cli.cpp: withdraws every console entry registered with this module handle.
void cli_unregister_module(void *module);

// devices.cpp: withdraws every device interface registered while this
// module's load operation ran.
void devices_unregister_module(void *module);

// devices.cpp: the name of an interface of this module that is in use
// (acquired and not released), or null. The text is the module's.
const char *devices_module_in_use(void *module);

// devices.cpp: whether an interface of this name is registered, and then
// the handle of the module that registered it (null outside a module load).
bool devices_module_of(const char *name, void **module);

// counters.cpp: withdraws every counter registered with this module handle.
void counters_unregister_module(void *module);

// counters.cpp: the host's own counts, added to the calling thread's block.
enum class HostCount { xml_parsed, xml_failed, audit_pushed, refused };
void count_host(HostCount which);

// module.cpp: the handle of the module whose file is being opened or whose
// load operation is running on this thread, or null.
void *module_loading_handle();

// Whether host debug lines of this source file are to be written (the same
// rule modules use, with the module name "zelq").
bool host_debug_enabled(const char *file);

}  // namespace zelq::internal

namespace zelq::internal {

// text_escape.cpp: appends `text` escaped as zelq_text_escape writes it
// (zelq/text.h), for the logger and the console, which build their lines in
// strings.
void append_escaped_text(std::string &out, const char *text, size_t length, zelq_escape_mode mode);

}  // namespace zelq::internal
