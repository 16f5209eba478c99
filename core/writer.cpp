// Writing whole buffers to a descriptor, each kind the way it takes them.
#include "zelq/writer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

extern "C" {

// A descriptor that fstat cannot examine counts as no socket, so its error surfaces at the first
// write.
struct zelq_writer zelq_writer_for(int fd)
{
	struct stat st{};
	const bool socket = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
	return zelq_writer{fd, socket ? 1 : 0};
}

int zelq_writer_write_all(const struct zelq_writer *writer, const void *data, size_t length)
{
	size_t written = 0;
	return zelq_writer_write_counted(writer, data, length, &written);
}

int zelq_writer_write_counted(const struct zelq_writer *writer, const void *data, size_t length, size_t *written)
{
	*written = 0;
	if (!writer) {
		errno = EINVAL;
		return -1;
	}
	const char *at = static_cast<const char *>(data);
	bool socket = writer->is_socket != 0;
	while (length > 0) {
		// MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE; write has no
		// such flag.
		const ssize_t n = socket ? ::send(writer->fd, at, length, MSG_NOSIGNAL) : ::write(writer->fd, at, length);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			// Another kind of descriptor put in its place since (dup2).
			if (socket && errno == ENOTSOCK) {
				// Only this call's copy changes; the const writer still says socket, so the next
				// call tries send first again.
				socket = false;
				continue;
			}
			// *written keeps the bytes already taken: if 4 of 10 went out before the error, it
			// holds 4.
			return -1;
		}
		at += n;
		length -= static_cast<size_t>(n);
		*written += static_cast<size_t>(n);
	}
	return 0;
}

int zelq_write_all(int fd, const void *data, size_t length)
{
	// Returns before the descriptor is even examined.
	if (length == 0)
		return 0;
	const zelq_writer writer = zelq_writer_for(fd);
	return zelq_writer_write_all(&writer, data, length);
}

}  // extern "C"
