// Turning the `http_listen` setting into a socket address.
#pragma once

#include <string>

#include <sys/socket.h>

namespace zelq::host {

struct ListenAddress {
	sockaddr_storage addr{};
	socklen_t length = 0;
	bool ipv6 = false;
};

// Reads "PORT" (loopback), "A.B.C.D:PORT" or "[IPv6]:PORT"; PORT is 0 to
// 65535, 0 letting the system pick. Host names are refused: the listener's
// address must not depend on name resolution. False with a reason in `error`.
bool parse_listen_address(const std::string &text, ListenAddress &out, std::string &error);

}  // namespace zelq::host
