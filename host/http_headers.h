// Headers that every HTTP response of ours carries, whether libmicrohttpd
// sends it or the listener's gate answers a request by itself.
#pragma once

namespace zelq::host {

struct HeaderField {
	const char *name;
	const char *value;
};

inline constexpr const char *kJsonContentType = "application/json; charset=utf-8";

inline constexpr HeaderField kSecurityHeaders[] = {
	{"Content-Security-Policy",
		"default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
		"connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
	{"X-Content-Type-Options", "nosniff"},
	{"Referrer-Policy", "no-referrer"},
	{"Cache-Control", "no-store"},
	// One request per connection: every request then passes the gate, with
	// its header deadline, instead of arriving unchecked on a kept-alive one.
	{"Connection", "close"},
};

}  // namespace zelq::host
