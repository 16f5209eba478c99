// Store targets, read here and nowhere else. A password may only leave this
// file as a libpq keyword value or as "***".
//
// What a text is, in this order:
//   "postgresql://" or "postgres://" in any letter case: a PostgreSQL URI;
//   "postgres:"/"postgresql:" without "//", or another "scheme://": refused;
//   a bare word, optional spaces, then '=' ("host=db password=..."): libpq's
//   key=value form;
//   any other text holding both '=' and white space: refused, since it is
//   far likelier a mistyped target than a file name;
//   anything else: a file path.
// A PostgreSQL target that does not read cleanly is refused too, and a
// refused text is never shown, only why.
#include "store_target.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zelq/store_target.h"

namespace zelq::store_target {
namespace {

constexpr std::string_view kHidden = "***";
constexpr size_t npos = std::string_view::npos;

bool is_space(char c)
{
	return std::isspace(static_cast<unsigned char>(c)) != 0;
}
bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}
bool is_alnum(char c)
{
	return std::isalnum(static_cast<unsigned char>(c)) != 0;
}
bool is_word_char(char c)
{
	return is_alnum(c) || c == '_';
}

std::string lower(std::string_view text)
{
	std::string out(text);
	std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
	return out;
}

bool is_secret_key(std::string_view key)
{
	return key == "password" || key == "sslpassword";
}

// The keywords this libpq takes, asked once.
const std::set<std::string, std::less<>> &libpq_keywords()
{
	static const std::set<std::string, std::less<>> keywords = [] {
		std::set<std::string, std::less<>> out;
		PQconninfoOption *options = PQconndefaults();
		for (const PQconninfoOption *o = options; o && o->keyword; ++o)
			out.emplace(o->keyword);
		PQconninfoFree(options);
		return out;
	}();
	return keywords;
}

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

// False when a '%' is not followed by two hexadecimal digits, or one
// stands for a NUL byte, which no libpq value can hold.
bool percent_decode(std::string_view text, std::string &out)
{
	out.clear();
	for (size_t i = 0; i < text.size(); ++i) {
		if (text[i] != '%') {
			out += text[i];
			continue;
		}
		const int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
		const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
		if (hi < 0 || lo < 0 || hi + lo == 0)
			return false;
		out += static_cast<char>(hi * 16 + lo);
		i += 2;
	}
	return true;
}

// What one way of reading the text found; `text` outlives it.
class Reading {
public:
	explicit Reading(std::string_view text) : text_(text) {}

	bool fail(std::string why)
	{
		if (why_.empty())
			why_ = std::move(why);
		return false;
	}
	const std::string &why() const { return why_; }

	bool decode(size_t from, size_t to, std::string &out, const char *what)
	{
		if (percent_decode(text_.substr(from, to - from), out))
			return true;
		return fail(std::string(what) +
			" holds a '%' that is not followed by two hexadecimal digits"
			" (write a '%' as %25) or that stands for a NUL byte");
	}

	// A keyword and its value; `from`..`to` is the value as written, and
	// `inner` the part of it inside quotes, if any.
	// Names in any letter case: libpq's are all lower case.
	bool param(std::string key, std::string value, size_t from, size_t to, std::string_view inner = {})
	{
		key = lower(key);
		if (key == "ssl" && value == "true")
			key = "sslmode", value = "require";
		if (!libpq_keywords().contains(key))
			return fail(unknown_key(key));
		if (is_secret_key(key))
			hide(from, to, value, inner);
		if (!value.empty())
			params_.emplace_back(std::move(key), std::move(value));
		return true;
	}

	// The span from..to is shown as "***"; each form of the secret is
	// scrubbed wherever else it appears (an empty one has none, though its
	// quotes may be written).
	void hide(size_t from, size_t to, const std::string &value, std::string_view inner = {})
	{
		hidden_.emplace_back(from, to);
		if (value.empty())
			return;
		for (std::string_view form : {text_.substr(from, to - from), inner, std::string_view(value)})
			if (!form.empty() && std::find(secrets_.begin(), secrets_.end(), form) == secrets_.end())
				secrets_.emplace_back(form);
	}

	Target finish() &&
	{
		Target target;
		target.kind = Kind::kPostgres;
		target.params = std::move(params_);
		target.secrets = std::move(secrets_);
		std::stable_sort(target.secrets.begin(), target.secrets.end(),
			[](const std::string &a, const std::string &b) { return a.size() > b.size(); });
		std::sort(hidden_.begin(), hidden_.end());
		size_t at = 0;
		for (const auto &[from, to] : hidden_) {
			target.shown.append(text_.substr(at, from - at));
			target.shown.append(kHidden);
			at = to;
		}
		target.shown.append(text_.substr(at));
		target.shown = target.scrub(std::move(target.shown));
		return target;
	}

private:
	static std::string unknown_key(const std::string &key)
	{
		const bool quotable = !key.empty() && key.size() <= 40 && std::all_of(key.begin(), key.end(), is_word_char);
		return quotable ? "libpq has no parameter '" + key + "'" : "a parameter name is not one libpq has";
	}

	std::string_view text_;
	std::string why_;
	std::vector<std::pair<std::string, std::string>> params_;
	std::vector<std::pair<size_t, size_t>> hidden_;
	std::vector<std::string> secrets_;
};

Target refused(std::string why)
{
	Target target;
	target.why = std::move(why);
	return target;
}

// ---- The URI form ----

bool read_port(std::string_view port)
{
	if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit))
		return false;
	const long value = std::stol(std::string(port));
	return value >= 1 && value <= 65535;
}

bool host_name_char(char c)
{
	return is_alnum(c) || std::strchr("-._~%", c) != nullptr;
}

// One entry of the host list: a name, an address, "[IPv6]", each with an
// optional ":port", or nothing (libpq's default).
bool read_host(Reading &r, std::string_view text, size_t from, size_t to, std::string &host, std::string &port)
{
	const std::string_view entry = text.substr(from, to - from);
	size_t colon = npos;
	if (entry.starts_with('[')) {
		const size_t close = entry.find(']');
		const std::string_view address = entry.substr(1, close == npos ? 0 : close - 1);
		if (close == npos)
			return r.fail("a '[' has no ']' after its IPv6 address");
		if (address.empty() || !std::all_of(address.begin(), address.end(), [](char c) {
				return hex_value(c) >= 0 || c == ':' || c == '.';
			}))
			return r.fail("the text in [ ] is not an IPv6 address");
		host = address;
		if (close + 1 < entry.size() && entry[close + 1] != ':')
			return r.fail("text follows an IPv6 address's ']' that is not a ':port'");
		colon = close + 1 < entry.size() ? close + 1 : npos;
	} else {
		colon = entry.find(':');
		const std::string_view name = entry.substr(0, colon);
		if (!std::all_of(name.begin(), name.end(), host_name_char))
			return r.fail("a host is not a name or an address (an IPv6 address goes in [ ])");
		if (!r.decode(from, from + name.size(), host, "a host"))
			return false;
		if (host.find(',') != npos)
			return r.fail("a host holds a ','");
	}
	port = colon == npos ? "" : std::string(entry.substr(colon + 1));
	if (colon != npos && !read_port(port))
		return r.fail("a port is not a number from 1 to 65535");
	return true;
}

bool read_hosts(Reading &r, std::string_view text, size_t from, size_t to)
{
	std::string hosts, ports, host, port;
	bool any_port = false;
	for (size_t begin = from;;) {
		const size_t end = std::min(text.find(',', begin), to);
		if (!read_host(r, text, begin, end, host, port))
			return false;
		hosts += (begin == from ? "" : ",") + host;
		ports += (begin == from ? "" : ",") + port;
		any_port = any_port || !port.empty();
		if (end >= to)
			break;
		begin = end + 1;
	}
	return r.param("host", hosts, from, to) && (!any_port || r.param("port", ports, from, to));
}

bool read_user_part(Reading &r, std::string_view text, size_t from, size_t to)
{
	const size_t colon = std::min(text.find(':', from), to);
	std::string user, password;
	if (!r.decode(from, colon, user, "the user name") || !r.param("user", user, from, colon))
		return false;
	if (colon == to)
		return true;
	if (!r.decode(colon + 1, to, password, "the password"))
		return false;
	return r.param("password", password, colon + 1, to);
}

bool read_query(Reading &r, std::string_view text, size_t from)
{
	if (from == text.size())
		return true;
	for (size_t begin = from; begin <= text.size();) {
		const size_t end = std::min(text.find('&', begin), text.size());
		const size_t eq = std::min(text.find('=', begin), end);
		if (eq == end)
			return r.fail("a query parameter has no '=' (write a '?', '&' or '@' in a password as %3F, %26, %40)");
		std::string key, value;
		if (!r.decode(begin, eq, key, "a query parameter's name") ||
			!r.decode(eq + 1, end, value, "a query parameter's value") || !r.param(key, value, eq + 1, end))
			return false;
		begin = end + 1;
	}
	return true;
}

// The URI after its "scheme://" at `start`, its user part ending at `at`
// (npos: none), its hosts running to the next '/' or '?'.
bool read_uri(Reading &r, std::string_view text, size_t start, size_t at)
{
	const size_t hosts_from = at == npos ? start : at + 1;
	if (at != npos && !read_user_part(r, text, start, at))
		return false;
	const size_t hosts_to = std::min(text.find_first_of("/?", hosts_from), text.size());
	if (hosts_to > hosts_from && !read_hosts(r, text, hosts_from, hosts_to))
		return false;
	const size_t query = text.find('?', hosts_to);
	if (hosts_to < text.size() && text[hosts_to] == '/') {
		const size_t to = std::min(query, text.size());
		std::string database;
		if (!r.decode(hosts_to + 1, to, database, "the database name") ||
			!r.param("dbname", database, hosts_to + 1, to))
			return false;
	}
	return query == npos || read_query(r, text, query + 1);
}

// The user part ends at the last '@' before the first '/' or '?'. When the
// reading fails and a later '@' makes a user part with a ':', the password
// may hold an unencoded '/' or '?': that reading is tried too. Two readings
// that both work are refused, since a wrong guess could send the password
// to the wrong host, or show it as a database name.
Target read_postgres_uri(std::string_view text, size_t start)
{
	const std::string_view rest = text.substr(start);
	const size_t authority = std::min(rest.find_first_of("/?"), rest.size());
	const size_t first_at = rest.substr(0, authority).rfind('@');
	const size_t last_at = rest.rfind('@');
	const size_t at = first_at == npos ? npos : start + first_at;
	Reading plain(text);
	const bool plain_ok = read_uri(plain, text, start, at);
	const bool other = last_at != npos && last_at != first_at && rest.substr(0, last_at).find(':') != npos;
	Reading later(text);
	const bool later_ok = other && read_uri(later, text, start, start + last_at);
	if (plain_ok && later_ok)
		return refused("it reads two ways, as its user part may end at more than one '@': write an '@', '/' or"
					   " '?' in the user name or password as %40, %2F or %3F");
	if (plain_ok)
		return std::move(plain).finish();
	if (later_ok)
		return std::move(later).finish();
	return refused(plain.why());
}

// ---- libpq's key=value form ----

size_t skip_spaces(std::string_view text, size_t i)
{
	while (i < text.size() && is_space(text[i]))
		++i;
	return i;
}

// A value as libpq reads one: in single quotes (\' and \\ inside), or up
// to white space; a backslash keeps the byte after it.
bool read_value(Reading &r, std::string_view text, size_t &i, std::string &value)
{
	const bool quoted = i < text.size() && text[i] == '\'';
	for (i += quoted ? 1 : 0;; ++i) {
		if (i >= text.size())
			return quoted ? r.fail("a quoted value has no closing quote") : true;
		if (quoted ? text[i] == '\'' : is_space(text[i])) {
			i += quoted ? 1 : 0;
			return true;
		}
		if (text[i] == '\\' && i + 1 < text.size())
			++i;
		value += text[i];
	}
}

Target read_keywords(std::string_view text)
{
	Reading r(text);
	for (size_t i = skip_spaces(text, 0); i < text.size(); i = skip_spaces(text, i)) {
		const size_t key_from = i;
		while (i < text.size() && !is_space(text[i]) && text[i] != '=')
			++i;
		const std::string key(text.substr(key_from, i - key_from));
		i = skip_spaces(text, i);
		if (i >= text.size() || text[i] != '=') {
			r.fail("a key has no '=' after it");
			break;
		}
		const size_t from = skip_spaces(text, i + 1);
		i = from;
		std::string value;
		if (!read_value(r, text, i, value))
			break;
		const bool quoted = i - from >= 2 && text[from] == '\'';
		const std::string_view inner = quoted ? text.substr(from + 1, i - from - 2) : std::string_view();
		if (!r.param(key, value, from, i, inner))
			break;
	}
	return r.why().empty() ? std::move(r).finish() : refused(r.why());
}

// ---- What a text is ----

// The end of a leading "scheme:" (letters first, then letters, digits,
// '+', '-', '.'), or npos.
size_t scheme_end(std::string_view text)
{
	if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0])))
		return npos;
	size_t i = 1;
	while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || std::strchr("+-.", text[i])))
		++i;
	return i < text.size() && text[i] == ':' ? i : npos;
}

bool key_value_form(std::string_view text)
{
	size_t i = skip_spaces(text, 0);
	const size_t word = i;
	while (i < text.size() && is_word_char(text[i]))
		++i;
	return i > word && skip_spaces(text, i) < text.size() && text[skip_spaces(text, i)] == '=';
}

}  // namespace

std::string Target::scrub(std::string message) const
{
	for (const std::string &secret : secrets)
		for (size_t at = message.find(secret); at != std::string::npos; at = message.find(secret, at + kHidden.size()))
			message.replace(at, secret.size(), kHidden);
	return message;
}

Target read(std::string_view text)
{
	if (text.empty())
		return refused("it is empty");
	if (const size_t colon = scheme_end(text); colon != npos) {
		const std::string scheme = lower(text.substr(0, colon));
		const bool slashes = text.substr(colon).starts_with("://");
		const bool postgres = scheme == "postgresql" || scheme == "postgres";
		if (postgres || slashes) {
			Target target = !slashes ? refused("a PostgreSQL URI starts with postgresql://")
				: postgres           ? read_postgres_uri(text, colon + 3)
						   : refused("zelq stores in a file or in PostgreSQL (postgresql://...), in nothing else");
			if (target.kind == Kind::kRefused)
				target.shown = std::string(text.substr(0, colon + (slashes ? 3 : 1))) + std::string(kHidden);
			return target;
		}
	}
	if (key_value_form(text)) {
		Target target = read_keywords(text);
		if (target.kind == Kind::kRefused)
			target.shown = kHidden;
		return target;
	}
	if (text.find('=') != npos && std::any_of(text.begin(), text.end(), is_space)) {
		Target target = refused("it holds '=' and white space, as a key=value target does, but is not one");
		target.shown = kHidden;
		return target;
	}
	Target file;
	file.kind = Kind::kFile;
	file.shown = text;
	return file;
}

}  // namespace zelq::store_target

// ---- The C face ----

namespace {

using zelq::store_target::Kind;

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

// Out of memory, a target is refused and nothing is shown rather than an
// exception crossing the ABI.
int zelq_store_target_kind(const char *target, char *why, size_t size)
{
	try {
		const auto read = zelq::store_target::read(target ? target : "");
		copy_out(read.why, why, size);
		return read.kind == Kind::kFile    ? ZELQ_STORE_TARGET_FILE
			: read.kind == Kind::kPostgres ? ZELQ_STORE_TARGET_POSTGRES
										   : ZELQ_STORE_TARGET_REFUSED;
	} catch (...) {
		copy_out("out of memory", why, size);
		return ZELQ_STORE_TARGET_REFUSED;
	}
}

int zelq_store_target_is_postgres(const char *target)
{
	return zelq_store_target_kind(target, nullptr, 0) == ZELQ_STORE_TARGET_POSTGRES ? 1 : 0;
}

size_t zelq_store_target_redact(const char *target, char *out, size_t size)
{
	try {
		return copy_out(zelq::store_target::read(target ? target : "").shown, out, size);
	} catch (...) {
		return copy_out(std::string(), out, size);
	}
}

size_t zelq_store_target_scrub(const char *target, const char *message, char *out, size_t size)
{
	try {
		return copy_out(zelq::store_target::read(target ? target : "").scrub(message ? message : ""), out, size);
	} catch (...) {
		return copy_out(std::string(), out, size);
	}
}

}  // extern "C"
