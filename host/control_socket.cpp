/*
 * Turns a path into a UNIX stream socket address, connects to it, sends text, and vets the folder
 * the socket is to live in. Asking whether a daemon answers is simply a connect that is dropped
 * again. prepare_private_dir ends in private_dir_acceptable, so a folder it has just made passes
 * the same checks as one already there. No state is kept between calls.
 */
#include "control_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "zelq/writer.h"
#include "zelq_common/error_text.h"

namespace zelq::host {

bool fill_address(const std::string &path, sockaddr_un &addr, std::string &error)
{
	std::memset(&addr, 0, sizeof addr);
	addr.sun_family = AF_UNIX;
	// The closing NUL must fit too: with Linux's 108-byte sun_path, 107 bytes pass and 108 are
	// refused.
	if (path.size() >= sizeof addr.sun_path) {
		error = "control socket path '" + path + "' is too long (at most " +
			std::to_string(sizeof addr.sun_path - 1) + " bytes)";
		return false;
	}
	std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
	return true;
}

UniqueFd connect_to(const std::string &path)
{
	sockaddr_un addr;
	std::string ignored;
	if (!fill_address(path, addr, ignored)) {
		errno = ENAMETOOLONG;
		return UniqueFd();
	}
	UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
	if (fd.valid() && ::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
		fd.reset();  // errno stays the connect's
	return fd;
}

bool send_text(int fd, const std::string &text)
{
	const zelq_writer socket{fd, 1};
	return zelq_writer_write_all(&socket, text.data(), text.size()) == 0;
}

// A socket file left with no listener refuses the connect, so it counts as not answering.
bool control_socket_answers(const std::string &path) { return connect_to(path).valid(); }

bool private_dir_acceptable(const std::string &dir, const struct stat &st, std::string &error)
{
	if (!S_ISDIR(st.st_mode)) {
		error = "the control socket folder '" + dir + "' is not a folder";
		return false;
	}
	if (st.st_uid != geteuid()) {
		error = "the control socket folder '" + dir + "' belongs to uid " + std::to_string(st.st_uid) +
			", not to this user (uid " + std::to_string(geteuid()) + "): refused";
		return false;
	}
	// Any group or other bit refuses: 0750 & 077 leaves 050, 0700 leaves 0.
	if (st.st_mode & 077) {
		char mode[8];
		std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
		error = "the control socket folder '" + dir + "' has mode " + mode +
			"; others could reach the socket. Use a folder of mode 0700: refused";
		return false;
	}
	return true;
}

bool prepare_private_dir(const std::string &dir, std::string &error)
{
	std::error_code ec;
	std::filesystem::path p(dir.empty() ? "." : dir);
	if (!std::filesystem::exists(std::filesystem::symlink_status(p, ec))) {
		// Parents get default permissions; a failure here shows up as the mkdir error below.
		if (p.has_parent_path() && !std::filesystem::exists(p.parent_path(), ec))
			std::filesystem::create_directories(p.parent_path(), ec);
		// EEXIST is let through because another process may have made the folder since the check;
		// the tests below still judge it.
		if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) {
			error = "cannot create the control socket folder '" + dir + "': " + zelq::error_text(errno);
			return false;
		}
	}
	struct stat st{};
	if (::lstat(p.c_str(), &st) != 0) {
		error = "cannot use the control socket folder '" + dir + "': " + zelq::error_text(errno);
		return false;
	}
	return private_dir_acceptable(dir, st, error);
}

}  // namespace zelq::host
