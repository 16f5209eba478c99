// CPU time of this process's threads by name, for the benchmarks that tell
// the store's threads apart.
#pragma once

#include <time.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace zelq_bench {

// Nanoseconds on CPU of this process's threads named `name`, from
// /proc/self/task/*/schedstat.
inline double thread_cpu_ns(const std::string &name)
{
	double total = 0;
	std::error_code ec;
	for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
		std::ifstream comm(task.path() / "comm");
		std::string line;
		if (!std::getline(comm, line) || line != name)
			continue;
		std::ifstream stat(task.path() / "schedstat");
		double ns = 0;
		if (stat >> ns)
			total += ns;
	}
	return total;
}

// Seconds on CPU of the calling thread.
inline double this_thread_cpu_seconds()
{
	timespec t{};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
	return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace zelq_bench
