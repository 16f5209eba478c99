// The one owner of a file descriptor inside this tree: it closes the
// descriptor when it goes, moves but never copies, and hands the number out
// for the calls that take one. -1 is "none".
//
// A failed call that a descriptor's owner may close on the way out (a bind,
// a connect) keeps its errno: the close leaves errno as it found it.
//
// Not thread-safe by itself: one owner, as a plain int would be.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zelq {

class UniqueFd {
public:
	UniqueFd() noexcept = default;
	explicit UniqueFd(int fd) noexcept : fd_(fd) {}
	~UniqueFd() { reset(); }

	UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
	UniqueFd &operator=(UniqueFd &&other) noexcept
	{
		reset(other.release());
		return *this;
	}
	UniqueFd(const UniqueFd &) = delete;
	UniqueFd &operator=(const UniqueFd &) = delete;

	int get() const noexcept { return fd_; }
	bool valid() const noexcept { return fd_ >= 0; }

	// Hands the descriptor to a new owner (who then closes it).
	[[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

	// Closes the descriptor held, if any, and takes `fd` instead.
	void reset(int fd = -1) noexcept
	{
		const int old = std::exchange(fd_, fd);
		if (old >= 0 && old != fd) {
			const int saved = errno;
			::close(old);  // Linux frees the number even when close fails
			errno = saved;
		}
	}

private:
	int fd_ = -1;
};

}  // namespace zelq
