/*
 * Writing whole buffers to a descriptor. A socket and a file (or pipe) are
 * written differently; a zelq_writer knows which it has from the start, so
 * no write first fails as the other kind.
 *
 * A zelq_writer is a plain value that does not own its descriptor: the
 * caller keeps it open while the writer is in use and closes it itself. A
 * caller that knows what it holds may fill the two fields itself.
 * Thread safety: any thread; writes to one descriptor from several threads
 * at once may interleave, as write() does.
 */
#ifndef ZELQ_WRITER_H
#define ZELQ_WRITER_H

#include <stddef.h>
#include "zelq/export.h"

ZELQ_BEGIN_DECLS

struct zelq_writer {
	int fd;
	int is_socket; /* 1: written with send() and MSG_NOSIGNAL; 0: with write() */
};

/* A writer for `fd`, told a socket by one fstat. A descriptor that cannot be
 * looked at (such as -1) gives a writer whose writes fail as write() does. */
ZELQ_API struct zelq_writer zelq_writer_for(int fd);

/* Writes all `length` bytes with `writer`, retrying after EINTR and short
 * writes. A socket is written with MSG_NOSIGNAL, so a peer that went away
 * gives -1 (EPIPE) instead of SIGPIPE. Should a file have been put in the
 * socket's place since (dup2), the bytes still go, with write(). Returns 0,
 * or -1 with errno set. */
ZELQ_API int zelq_writer_write_all(const struct zelq_writer *writer, const void *data, size_t length);

/* zelq_writer_write_all that also tells, in `*written`, how many bytes went
 * before a failure (all `length` on success): a file that ran out of room
 * may have taken part of the buffer. */
ZELQ_API int zelq_writer_write_counted(const struct zelq_writer *writer, const void *data, size_t length,
	size_t *written);

/* zelq_writer_write_all with a writer made for this one call, for a
 * descriptor written once. A caller that writes one descriptor again and
 * again keeps a zelq_writer instead, so the descriptor is looked at once. */
ZELQ_API int zelq_write_all(int fd, const void *data, size_t length);

ZELQ_END_DECLS

#endif
