// TAK Protocol v1 datagrams on arbitrary bytes: the decoder (the header,
// protobuf-c on what follows, the checks on the decoded report), then the
// sensor's handling of the same bytes through the real host, twice (a new
// track, then the existing one). No audit store runs, so pushes fail
// cleanly and every allocation of an input is given back within it:
// anything kept shows up as a leak of that input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cot_internal.h"
#include "cot_tak.h"
#include "sensor_fixture.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_sensor::set_up();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const auto *bytes = reinterpret_cast<const char *>(data);
	cot_tak_report report{};
	const cot_tak_status status = cot_tak_decode(bytes, size, &report);
	if (status == COT_TAK_REPORT && (!report.uid[0] || !report.type[0]))
		__builtin_trap();
	// The texts are read to their ends, as the track table reads them.
	volatile size_t touched = std::strlen(report.uid) + std::strlen(report.type);
	(void)touched;
	cot_tak_report_release(&report);

	void *record = nullptr;
	if (cot_sensor_init(fuzz_sensor::g_config, "f00d", &record) != 0)
		return 0;
	cot_tak_handle_message(static_cast<cot_sensor *>(record), bytes, size);
	cot_tak_handle_message(static_cast<cot_sensor *>(record), bytes, size);
	cot_sensor_destroy(record);
	return 0;
}
