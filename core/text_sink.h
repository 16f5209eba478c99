// Where the escapers of libzelq write: a growing string, or a caller's
// buffer of fixed size that is cut only between whole escapes and
// characters. Internal to libzelq.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace zelq::internal {

// Appends to a std::string (which may throw std::bad_alloc).
class StringSink {
public:
	explicit StringSink(std::string &out) : out_(out) {}
	// A run of ASCII characters, which may be cut anywhere.
	void run(const char *text, size_t length) { out_.append(text, length); }
	// An escape or a whole character, never cut.
	void piece(const char *text, size_t length) { out_.append(text, length); }
	void piece(char c) { out_.push_back(c); }

private:
	std::string &out_;
};

// Writes into `size` bytes at `out` (NUL included; null/0 writes nothing)
// and counts the whole text, as snprintf does. Once a piece does not fit,
// nothing after it is written, so the text is cut, never holed.
class BufferSink {
public:
	BufferSink(char *out, size_t size) : out_(size > 0 ? out : nullptr), room_(out_ ? size - 1 : 0) {}

	void run(const char *text, size_t length)
	{
		if (!cut_) {
			const size_t fits = length < room_ - written_ ? length : room_ - written_;
			if (fits > 0)
				std::memcpy(out_ + written_, text, fits);
			written_ += fits;
			cut_ = fits < length;
		}
		total_ += length;
	}
	void piece(const char *text, size_t length)
	{
		if (!cut_ && length <= room_ - written_) {
			if (length > 0)
				std::memcpy(out_ + written_, text, length);
			written_ += length;
		} else {
			cut_ = true;
		}
		total_ += length;
	}
	void piece(char c) { piece(&c, 1); }

	// NUL-terminates what was written; the whole text's length.
	size_t finish()
	{
		if (out_)
			out_[written_] = '\0';
		return total_;
	}

private:
	char *out_;
	size_t room_;
	size_t written_ = 0;
	size_t total_ = 0;
	bool cut_ = false;
};

}  // namespace zelq::internal
