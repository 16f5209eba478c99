// The wall clock of every audit time (an entry's time_us when its sensor
// gives none, stored_us, the last commit): microseconds since the epoch.
#pragma once

#include <chrono>
#include <cstdint>

namespace zelq::audit {

inline int64_t wall_clock_us()
{
	using namespace std::chrono;
	return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace zelq::audit
