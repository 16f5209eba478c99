// The TAK Protocol v1 decoder on arbitrary datagrams: the header, protobuf-c
// on what follows, and the checks on the decoded report. Every allocation
// of an input is given back within it, so anything the decoder keeps shows
// up as a leak of that input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cot_tak.h"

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
	return 0;
}
