#include "json_text.h"

#include <jansson.h>

#include <cstdint>
#include <cstring>

#include "text_sink.h"
#include "zelq/text.h"

namespace zelq::json_text {
namespace {

// Length of the run of bytes at the start of `text` that a JSON string holds
// as they are: printable ASCII other than '"' and '\\'. Eight bytes at a
// time while it can, since classifier texts are mostly such runs.
size_t plain_run(const char *text, size_t size)
{
	constexpr uint64_t kOnes = 0x0101010101010101ull;
	constexpr uint64_t kHigh = 0x8080808080808080ull;
	const auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
	size_t i = 0;
	for (; i + 8 <= size; i += 8) {
		uint64_t v;
		std::memcpy(&v, text + i, 8);
		// Any byte below 0x20 or from 0x7f, any '"' or '\\'. A false alarm
		// only hands the rest to the byte loop.
		const uint64_t odd = has_zero(v ^ (kOnes * '"')) | has_zero(v ^ (kOnes * '\\')) |
			has_zero(v ^ (kOnes * 0x7f)) | ((v - kOnes * 0x20) & ~v & kHigh) | (v & kHigh);
		if (odd)
			break;
	}
	for (; i < size; ++i) {
		const unsigned char c = static_cast<unsigned char>(text[i]);
		if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\')
			break;
	}
	return i;
}

// A quick look at texts that are plainly JSON: objects, arrays, strings
// without \u escapes or control characters, integers of up to 18 digits,
// decimals without exponent, true, false, null, nested a few levels at
// most. It says yes only where jansson would accept the text too; for
// everything else (including all that is not JSON) it says "cannot tell"
// and jansson judges.
class PlainJson {
public:
	static bool accepts(std::string_view text)
	{
		PlainJson scan(text);
		scan.skip_space();
		if (!scan.value(0))
			return false;
		scan.skip_space();
		return scan.at_ == scan.end_;
	}

private:
	static constexpr int kMaxDepth = 8;
	static constexpr size_t kMaxDigits = 18;

	explicit PlainJson(std::string_view text) : at_(text.data()), end_(text.data() + text.size()), text_(text) {}

	void skip_space()
	{
		while (at_ < end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r'))
			++at_;
	}
	bool eat(char c)
	{
		if (at_ < end_ && *at_ == c) {
			++at_;
			return true;
		}
		return false;
	}
	bool word(std::string_view w)
	{
		if (static_cast<size_t>(end_ - at_) < w.size() || std::string_view(at_, w.size()) != w)
			return false;
		at_ += w.size();
		return true;
	}
	bool value(int depth)
	{
		if (at_ == end_)
			return false;
		switch (*at_) {
		case '{':
			return depth < kMaxDepth && members(depth + 1);
		case '[':
			return depth < kMaxDepth && elements(depth + 1);
		case '"':
			return string();
		case 't':
			return word("true");
		case 'f':
			return word("false");
		case 'n':
			return word("null");
		default:
			return number();
		}
	}
	bool members(int depth)
	{
		++at_;
		skip_space();
		if (eat('}'))
			return true;
		for (;;) {
			skip_space();
			if (at_ == end_ || *at_ != '"' || !string())
				return false;
			skip_space();
			if (!eat(':'))
				return false;
			skip_space();
			if (!value(depth))
				return false;
			skip_space();
			if (eat('}'))
				return true;
			if (!eat(','))
				return false;
		}
	}
	bool elements(int depth)
	{
		++at_;
		skip_space();
		if (eat(']'))
			return true;
		for (;;) {
			skip_space();
			if (!value(depth))
				return false;
			skip_space();
			if (eat(']'))
				return true;
			if (!eat(','))
				return false;
		}
	}
	bool string()
	{
		++at_;
		while (at_ < end_) {
			at_ += plain_run(at_, static_cast<size_t>(end_ - at_));
			if (at_ == end_)
				return false;
			const unsigned char c = static_cast<unsigned char>(*at_);
			if (c == '"') {
				++at_;
				return true;
			}
			if (c == '\\') {
				if (end_ - at_ < 2 || !std::strchr("\"\\/bfnrt", at_[1]) || at_[1] == '\0')
					return false;
				at_ += 2;
			} else if (c >= 0x80) {
				const size_t length = zelq_utf8_sequence_length(text_.data(), text_.size(), static_cast<size_t>(at_ - text_.data()));
				if (length == 0)
					return false;
				at_ += length;
			} else if (c < 0x20 || c == 0x7f) {
				return false;
			} else {
				++at_;
			}
		}
		return false;
	}
	static bool is_digit(char c) { return c >= '0' && c <= '9'; }
	bool number()
	{
		eat('-');
		const char *digits = at_;
		if (eat('0')) {
			if (at_ < end_ && is_digit(*at_))
				return false;
		} else {
			while (at_ < end_ && is_digit(*at_))
				++at_;
		}
		const size_t integer_digits = static_cast<size_t>(at_ - digits);
		if (integer_digits == 0 || integer_digits > kMaxDigits)
			return false;
		if (eat('.')) {
			const char *fraction = at_;
			while (at_ < end_ && is_digit(*at_))
				++at_;
			if (at_ == fraction)
				return false;
		}
		return at_ == end_ || (*at_ != 'e' && *at_ != 'E');
	}

	const char *at_;
	const char *end_;
	std::string_view text_;
};

// The inside of a JSON string. Bytes that are not UTF-8 become U+FFFD: the
// stored document must stay valid JSON for the store's JSON functions.
template <typename Sink>
void put_json_inside(Sink &out, std::string_view text)
{
	static const char hex[] = "0123456789abcdef";
	for (size_t i = 0; i < text.size();) {
		// Runs of plain characters go in one append.
		const size_t plain = plain_run(text.data() + i, text.size() - i);
		if (plain > 0) {
			out.run(text.data() + i, plain);
			i += plain;
			continue;
		}
		const unsigned char c = static_cast<unsigned char>(text[i]);
		if (c == '"' || c == '\\') {
			const char escape[2] = {'\\', static_cast<char>(c)};
			out.piece(escape, 2);
		} else if (c == '\n') {
			out.piece("\\n", 2);
		} else if (c == '\t') {
			out.piece("\\t", 2);
		} else if (c == '\r') {
			out.piece("\\r", 2);
		} else if (c < 0x20) {
			const char escape[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
			out.piece(escape, 6);
		} else if (c < 0x80) {
			out.piece(static_cast<char>(c));  // DEL, which needs no escape
		} else {
			size_t length = zelq_utf8_sequence_length(text.data(), text.size(), i);
			if (length == 0) {
				out.piece("\\ufffd", 6);
				++i;
				continue;
			}
			out.piece(text.data() + i, length);
			i += length;
			continue;
		}
		++i;
	}
}

}  // namespace

void append_json_string(std::string &out, std::string_view text)
{
	internal::StringSink sink(out);
	sink.piece('"');
	put_json_inside(sink, text);
	sink.piece('"');
}

size_t write_json_inside(std::string_view text, char *out, size_t size)
{
	internal::BufferSink sink(out, size);
	put_json_inside(sink, text);
	return sink.finish();
}

bool plainly_json(std::string_view text) { return PlainJson::accepts(text); }

// Whether the text is one JSON value (of any kind); the reason otherwise.
bool is_json(std::string_view text, std::string &reason)
{
	json_error_t error;
	json_t *value = json_loadb(text.data(), text.size(), JSON_DECODE_ANY, &error);
	if (!value) {
		reason = error.text;
		return false;
	}
	json_decref(value);
	return true;
}

Member plain_member(std::string_view object, std::string_view key, std::string_view &value)
{
	size_t i = 0;
	const size_t n = object.size();
	const auto skip_space = [&] {
		while (i < n && (object[i] == ' ' || object[i] == '\t' || object[i] == '\n' || object[i] == '\r'))
			++i;
	};
	// A string without escapes at i; i moves past it.
	const auto plain_string = [&](std::string_view &text) {
		if (i >= n || object[i] != '"')
			return false;
		const size_t start = ++i;
		while (i < n && object[i] != '"' && object[i] != '\\')
			++i;
		if (i >= n || object[i] != '"')
			return false;
		text = object.substr(start, i - start);
		++i;
		return true;
	};
	// Skips any value at i, nested ones included.
	const auto skip_value = [&] {
		int depth = 0;
		while (i < n) {
			const char c = object[i];
			if (c == '"') {
				for (++i; i < n && object[i] != '"'; ++i)
					if (object[i] == '\\')
						++i;
				if (i >= n)
					return false;
			} else if (c == '{' || c == '[') {
				++depth;
			} else if (c == '}' || c == ']') {
				if (depth == 0)
					return true;
				--depth;
			} else if (c == ',' && depth == 0) {
				return true;
			}
			++i;
		}
		return false;
	};
	skip_space();
	if (i >= n || object[i] != '{')
		return Member::kUnknown;
	++i;
	skip_space();
	if (i < n && object[i] == '}')
		return Member::kAbsent;
	for (;;) {
		skip_space();
		std::string_view name;
		if (!plain_string(name))
			return Member::kUnknown;
		skip_space();
		if (i >= n || object[i] != ':')
			return Member::kUnknown;
		++i;
		skip_space();
		if (name == key)
			return plain_string(value) ? Member::kFound : Member::kUnknown;
		if (!skip_value())
			return Member::kUnknown;
		skip_space();
		if (i < n && object[i] == ',') {
			++i;
			continue;
		}
		return i < n && object[i] == '}' ? Member::kAbsent : Member::kUnknown;
	}
}

}  // namespace zelq::json_text
