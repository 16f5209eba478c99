// Store targets as they may be shown. A password may only leave this file
// as "***": store targets are redacted here and nowhere else.
#include "zelq/store_target.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kHidden = "***";

int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

std::string percent_decoded(std::string_view text)
{
	std::string out;
	for (size_t i = 0; i < text.size(); ++i) {
		if (text[i] == '%' && i + 2 < text.size()) {
			const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
			if (hi >= 0 && lo >= 0) {
				out += static_cast<char>(hi * 16 + lo);
				i += 2;
				continue;
			}
		}
		out += text[i];
	}
	return out;
}

bool is_password_key(std::string_view key)
{
	std::string name = percent_decoded(key);
	std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
	return name == "password";
}

bool is_postgres(std::string_view target)
{
	return target.starts_with("postgresql://") || target.starts_with("postgres://");
}

// A target split into what may be shown and the password texts it holds.
// The user part ends at the last '@' of the whole target, so a password with
// '/', '?', ':' or '@' that should have been percent-encoded is hidden whole;
// when the '@' was another's, more is hidden than needed, never less.
struct RedactedTarget {
	std::string shown;
	std::vector<std::string> secrets;

	explicit RedactedTarget(std::string_view target)
	{
		if (!is_postgres(target)) {
			shown = target;
			return;
		}
		const size_t start = target.find("://") + 3;
		const size_t at = target.rfind('@');
		const size_t colon = at == std::string_view::npos || at < start ? std::string_view::npos
		                                                                : target.substr(0, at).find(':', start);
		size_t rest = start;
		shown = target.substr(0, start);
		if (colon != std::string_view::npos) {
			add_password(target.substr(colon + 1, at - colon - 1), true);
			shown += target.substr(start, colon + 1 - start);
			shown += kHidden;
			rest = at;
		}
		const size_t query = target.find('?', rest);
		shown += target.substr(rest, query == std::string_view::npos ? std::string_view::npos : query + 1 - rest);
		if (query != std::string_view::npos)
			redact_query(target.substr(query + 1));
	}

	void add_password(std::string_view secret, bool cut_pieces)
	{
		add_secret(secret);
		if (!cut_pieces)
			return;
		// A client library cuts a badly encoded password at these and may
		// quote one piece of it.
		for (size_t from = 0, to; from < secret.size(); from = to + 1) {
			to = std::min(secret.find_first_of("/?@#", from), secret.size());
			if (to - from < secret.size())
				add_secret(secret.substr(from, to - from));
		}
	}

	void add_secret(std::string_view secret)
	{
		for (const std::string &form : {std::string(secret), percent_decoded(secret)})
			if (!form.empty())
				secrets.push_back(form);
	}

	void redact_query(std::string_view query)
	{
		for (size_t begin = 0; begin <= query.size();) {
			size_t end = std::min(query.find('&', begin), query.size());
			std::string_view param = query.substr(begin, end - begin);
			const size_t eq = param.find('=');
			if (eq != std::string_view::npos && is_password_key(param.substr(0, eq))) {
				add_password(param.substr(eq + 1), false);
				shown += param.substr(0, eq + 1);
				shown += kHidden;
			} else {
				shown += param;
			}
			if (end < query.size())
				shown += '&';
			begin = end + 1;
		}
	}

	// `message` with every secret replaced, the longest first so no piece
	// of a longer secret is left beside its mark.
	std::string scrub(std::string message) const
	{
		std::vector<std::string> longest_first = secrets;
		std::sort(longest_first.begin(), longest_first.end(),
			[](const std::string &a, const std::string &b) { return a.size() > b.size(); });
		for (const std::string &secret : longest_first)
			for (size_t at = message.find(secret); at != std::string::npos;
			     at = message.find(secret, at + kHidden.size()))
				message.replace(at, secret.size(), kHidden);
		return message;
	}
};

size_t copy_out(const std::string &text, char *out, size_t size)
{
	if (out && size > 0) {
		const size_t n = std::min(text.size(), size - 1);
		std::memcpy(out, text.data(), n);
		out[n] = '\0';
	}
	return text.size();
}

}  // namespace

extern "C" {

int zelq_store_target_is_postgres(const char *target) { return target && is_postgres(target) ? 1 : 0; }

// Out of memory, nothing is shown rather than an exception crossing the ABI.
size_t zelq_store_target_redact(const char *target, char *out, size_t size)
{
	try {
		return copy_out(RedactedTarget(target ? target : "").shown, out, size);
	} catch (...) {
		return copy_out(std::string(), out, size);
	}
}

size_t zelq_store_target_scrub(const char *target, const char *message, char *out, size_t size)
{
	try {
		return copy_out(RedactedTarget(target ? target : "").scrub(message ? message : ""), out, size);
	} catch (...) {
		return copy_out(std::string(), out, size);
	}
}

}  // extern "C"
