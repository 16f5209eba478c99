/*
 * Turns the listen setting into a filled socket address, or into a message that quotes the setting
 * and the part refused. The text is split at its last colon, the port is checked before the host,
 * and the host then goes to the IPv4 or the IPv6 builder. Both builders write their result only
 * after inet_pton accepts the text, so a failed call leaves the caller's address untouched.
 */
#include "http_listen.h"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace zelq::host {
namespace {

bool parse_port(const std::string &text, in_port_t &port)
{
	// Five digits keep the sum at 99999 or less, so it cannot overflow; "70000" passes the loop
	// and fails the range check after it.
	if (text.empty() || text.size() > 5)
		return false;
	unsigned value = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return false;
		value = value * 10 + static_cast<unsigned>(c - '0');
	}
	if (value > 65535)
		return false;
	port = htons(static_cast<uint16_t>(value));
	return true;
}

bool set_ipv4(const std::string &host, in_port_t port, ListenAddress &out)
{
	sockaddr_in sin{};
	sin.sin_family = AF_INET;
	sin.sin_port = port;
	if (inet_pton(AF_INET, host.c_str(), &sin.sin_addr) != 1)
		return false;
	std::memcpy(&out.addr, &sin, sizeof sin);
	out.length = sizeof sin;
	out.ipv6 = false;
	return true;
}

bool set_ipv6(const std::string &host, in_port_t port, ListenAddress &out)
{
	sockaddr_in6 sin6{};
	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = port;
	if (inet_pton(AF_INET6, host.c_str(), &sin6.sin6_addr) != 1)
		return false;
	std::memcpy(&out.addr, &sin6, sizeof sin6);
	out.length = sizeof sin6;
	out.ipv6 = true;
	return true;
}

}  // namespace

bool parse_listen_address(const std::string &text, ListenAddress &out, std::string &error)
{
	in_port_t port = 0;
	const auto bad_port = [&](const std::string &port_text) {
		error = "http_listen '" + text + "': '" + port_text + "' is not a port (0 to 65535)";
		return false;
	};

	// The last colon, since IPv6 holds colons itself: "[::1]:80" gives "[::1]" and "80". A bare
	// "::1:80" gives the host "::1", which fails as IPv4 and gets the hint about brackets.
	const size_t colon = text.rfind(':');
	if (colon == std::string::npos) {
		if (!parse_port(text, port))
			return bad_port(text);
		return set_ipv4("127.0.0.1", port, out);
	}

	const std::string host = text.substr(0, colon);
	const std::string port_text = text.substr(colon + 1);
	if (!parse_port(port_text, port))
		return bad_port(port_text);

	if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
		if (set_ipv6(host.substr(1, host.size() - 2), port, out))
			return true;
		error = "http_listen '" + text + "': '" + host + "' is not an IPv6 address";
		return false;
	}
	if (set_ipv4(host, port, out))
		return true;
	error = "http_listen '" + text + "': '" + host +
		"' is not an IPv4 address (write IPv6 addresses as [ADDR]:PORT)";
	return false;
}

}  // namespace zelq::host
