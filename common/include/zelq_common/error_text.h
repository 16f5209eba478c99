// The one text of an errno value for the tree's messages, safe from any
// thread: strerror may hand every thread one shared buffer, GNU strerror_r
// writes into the caller's.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace zelq {

// The system's text for `error`, in `buffer` when it is not a static text.
inline const char *error_text(int error, char *buffer, size_t size)
{
	return strerror_r(error, buffer, size);
}

inline std::string error_text(int error)
{
	char buffer[256];
	return error_text(error, buffer, sizeof(buffer));
}

}  // namespace zelq
