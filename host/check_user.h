// Who `zelq --check-config` judges as: the service's user (--user), and
// what that user may bind.
#pragma once

#include <string>

namespace zelq::host {

// Makes this process act as the user `name` for good: its uid, its group
// and its supplementary groups, real and effective, so every file the check
// opens and every folder it looks into is judged as the service meets it.
// XDG_RUNTIME_DIR goes too: it is the caller's session's, not the
// service's. False with a reason when the user is unknown or this process
// may not become it.
bool become_user(const std::string &name, std::string &error);

// The lowest port any user may bind (net.ipv4.ip_unprivileged_port_start
// of this network namespace); 1024 when it cannot be read.
unsigned unprivileged_port_start();

// Whether this process may bind a port below that: CAP_NET_BIND_SERVICE in
// its effective set.
bool may_bind_privileged_ports();

// This process's effective user by name, or "uid N" when it has none.
std::string effective_user_name();

}  // namespace zelq::host
