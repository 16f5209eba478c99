#include "check_user.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "zelq_common/error_text.h"

namespace zelq::host {
namespace {

// The password entry of `name` or of `uid`, through the reentrant calls
// with a buffer that grows as they ask.
bool find_user(const char *name, uid_t uid, passwd &entry, std::vector<char> &buffer, std::string &error)
{
	buffer.resize(1024);
	for (;;) {
		passwd *found = nullptr;
		const int result = name ? getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found)
					: getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
		if (result == ERANGE && buffer.size() < (1u << 20)) {
			buffer.resize(buffer.size() * 2);
			continue;
		}
		if (found)
			return true;
		error = result != 0 ? zelq::error_text(result) : "no such user";
		return false;
	}
}

}  // namespace

bool become_user(const std::string &name, std::string &error)
{
	passwd entry{};
	std::vector<char> buffer;
	if (!find_user(name.c_str(), 0, entry, buffer, error)) {
		error = "user '" + name + "': " + error;
		return false;
	}
	// Groups first: once the uid is no longer root, they cannot change.
	if (::initgroups(entry.pw_name, entry.pw_gid) != 0 || ::setresgid(entry.pw_gid, entry.pw_gid, entry.pw_gid) != 0 ||
		::setresuid(entry.pw_uid, entry.pw_uid, entry.pw_uid) != 0) {
		error = "cannot act as user '" + name + "': " + zelq::error_text(errno) + " (a check as another user needs root)";
		return false;
	}
	// NOLINTNEXTLINE(concurrency-mt-unsafe): the check becomes the user before it starts any thread.
	::unsetenv("XDG_RUNTIME_DIR");
	return true;
}

unsigned unprivileged_port_start()
{
	std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
	unsigned port = 0;
	return in >> port ? port : 1024;
}

bool may_bind_privileged_ports()
{
	__user_cap_header_struct header{};
	header.version = _LINUX_CAPABILITY_VERSION_3;
	header.pid = 0;
	__user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
	if (::syscall(SYS_capget, &header, data) != 0)
		return ::geteuid() == 0;
	return (data[CAP_TO_INDEX(CAP_NET_BIND_SERVICE)].effective & CAP_TO_MASK(CAP_NET_BIND_SERVICE)) != 0;
}

std::string effective_user_name()
{
	passwd entry{};
	std::vector<char> buffer;
	std::string ignored;
	if (find_user(nullptr, ::geteuid(), entry, buffer, ignored))
		return entry.pw_name;
	return "uid " + std::to_string(::geteuid());
}

}  // namespace zelq::host
