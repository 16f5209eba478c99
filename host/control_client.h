// The console's end of the control socket (control_socket.h): `zelq -x`
// and `zelq -r`.
#pragma once

#include <string>

namespace zelq::host {

// Exit codes for main: 0 success, 1 the command failed or is unknown, 2 the
// daemon cannot be reached, closed the connection before answering, or the
// wait for it was ended by SIGINT, SIGTERM, SIGHUP or SIGQUIT.
int run_remote_command(const std::string &socket_path, const std::string &command);
int run_remote_console(const std::string &socket_path);

}  // namespace zelq::host
