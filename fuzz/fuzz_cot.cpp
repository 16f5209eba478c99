// cot_handle_message on arbitrary datagrams, through the real host: the XML
// service, the track table and event emission with associated devices.
//
// Each input gets a fresh sensor record and is handled twice (a new track,
// then the existing one), and no audit store runs, so pushes fail cleanly
// and every allocation of an input is given back within it: any object the
// handler forgets to release shows up as a leak of that input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cot_internal.h"
#include "sensor_fixture.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_sensor::set_up();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	void *record = nullptr;
	if (cot_sensor_init(fuzz_sensor::g_config, "f00d", &record) != 0)
		return 0;
	// As the loop hands datagrams on: at most the buffer's worth, NUL behind.
	char buffer[COT_RECV_BUFFER_SIZE] = {};
	const size_t length = size < COT_RECV_MAX ? size : COT_RECV_MAX;
	std::memcpy(buffer, data, length);
	cot_handle_message(static_cast<cot_sensor *>(record), buffer, length);
	cot_handle_message(static_cast<cot_sensor *>(record), buffer, length);
	cot_sensor_destroy(record);
	return 0;
}
