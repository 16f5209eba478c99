// `zelq --check-config`: finds what a start would refuse in a configuration
// without starting: no port is bound, nothing is created, the store is not
// opened for writing. Modules are loaded (and unloaded again) to check their
// build and the interfaces they provide.
#pragma once

#include <string>
#include <vector>

#include "host_config.h"

namespace zelq::host {

struct ConfigFindings {
	std::vector<std::string> mistakes;  // each "file:line: text"
	std::vector<std::string> warnings;  // each "file:line: warning: text"; not mistakes
};

// What is wrong with a configuration that loaded, as the host and each
// sensor's interface (its check) judge it.
ConfigFindings check_host_config(const HostConfig &config);

// Loads and checks `path`, as the user `user` when it is not empty (the
// service's: every file and folder is judged as that user meets them);
// prints every mistake and warning on standard error, in line order (at
// most the first 100 malformed lines and 100 others, then a count of the
// rest), then "configuration OK" on standard output when there is no
// mistake, else the count of mistakes. The exit status: 0 or 1; 2 when the
// check cannot act as `user`.
int run_config_check(const std::string &path, const std::string &user = "");

}  // namespace zelq::host
