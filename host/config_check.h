// `zelq --check-config`: finds what a start would refuse in a configuration
// without starting: no port is bound, nothing is created, the store is not
// opened for writing. Modules are loaded (and unloaded again) to check their
// build and the interfaces they provide.
#pragma once

#include <string>
#include <vector>

#include "host_config.h"

namespace zelq::host {

// The mistakes of a configuration that loaded, each "file:line: text".
std::vector<std::string> check_host_config(const HostConfig &config);

// Loads and checks `path`; prints "configuration OK" on standard output, or
// every mistake on standard error. The exit status: 0 or 1.
int run_config_check(const std::string &path);

}  // namespace zelq::host
