/* Preloaded into zelq by bench/e2e.sh: after every successful bind of an IPv4
 * datagram socket, sets SO_RCVBUF to $ZELQ_E2E_RCVBUF bytes. It measures what
 * the sensor would gain from a larger receive buffer without rebuilding it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>

typedef int (*bind_fn)(int, const struct sockaddr *, socklen_t);

int bind(int fd, const struct sockaddr *addr, socklen_t len)
{
	static bind_fn real_bind;
	if (!real_bind)
		real_bind = (bind_fn)dlsym(RTLD_NEXT, "bind");
	int rc = real_bind(fd, addr, len);
	if (rc != 0 || !addr || addr->sa_family != AF_INET)
		return rc;
	int type = 0;
	socklen_t type_len = sizeof type;
	const char *bytes = getenv("ZELQ_E2E_RCVBUF");
	if (bytes && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) == 0 && type == SOCK_DGRAM) {
		int size = atoi(bytes);
		if (size > 0)
			setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
	}
	return rc;
}
