// The control socket: a UNIX stream socket through which `zelq -x` and
// `zelq -r` reach a running daemon. This file holds what both ends share;
// control_server.h and control_client.h hold each end.
//
// Framing: the client sends one command per line. The daemon runs it and
// writes its output, then kReplyEnd and one status byte (a ReplyStatus).
// Output and log lines never contain a NUL byte, so the end is unambiguous.
// A line starting with kCompleteRequest asks for completions of the rest of
// the line; the reply is one candidate per line. A line starting with
// kOneCommand is the only command of its connection (`zelq -x`): after its
// reply the daemon closes the connection. Such a line may take the slot the
// daemon keeps free of consoles, so `-x` still works while every console
// slot is taken.
#pragma once

#include <sys/stat.h>
#include <sys/un.h>

#include <string>

#include "zelq_common/unique_fd.h"

namespace zelq::host {

constexpr char kReplyEnd = '\0';
constexpr char kCompleteRequest = '\x01';
constexpr char kOneCommand = '\x02';

enum class ReplyStatus : char {
	ok = '0',
	usage = '1',
	failed = '2',
	unknown = '3',
};

// The socket address of `path`; false with a reason when it is too long.
bool fill_address(const std::string &path, sockaddr_un &addr, std::string &error);

// A connected client socket, or none with errno set.
UniqueFd connect_to(const std::string &path);

bool send_text(int fd, const std::string &text);

// True when a daemon answers on the socket at `path`.
bool control_socket_answers(const std::string &path);

// Prepares the folder of `path`: creates it 0700 when missing, else refuses
// one that is not a folder, that another user owns or that others may use.
bool prepare_private_dir(const std::string &path, std::string &error);

// Whether a folder with status `st` may hold the control socket: a folder,
// ours, and closed to everyone else. False with a reason in `error`.
bool private_dir_acceptable(const std::string &dir, const struct stat &st, std::string &error);

}  // namespace zelq::host
