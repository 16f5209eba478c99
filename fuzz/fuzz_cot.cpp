// cot_handle_message on arbitrary datagrams, through the real host: the XML
// service, the track table, event emission with associated devices, and
// pushes into an audit store on a temporary file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "cot_internal.h"
#include "zelq/audit.h"
#include "zelq/config.h"
#include "zelq/logger.h"

namespace {

// Inputs handled by one record before it is replaced, so that the table of
// distinct uids the fuzzer invents stays small.
constexpr unsigned kInputsPerRecord = 20000;

zelq_category *g_config = nullptr;
cot_sensor *g_record = nullptr;
unsigned g_inputs = 0;
std::string g_store_dir;

void new_record()
{
	cot_sensor_destroy(g_record);
	g_record = nullptr;
	void *out = nullptr;
	if (cot_sensor_init(g_config, "f00d", &out) == 0)
		g_record = static_cast<cot_sensor *>(out);
	g_inputs = 0;
}

void shut_down()
{
	cot_sensor_destroy(g_record);
	zelq_category_destroy(g_config);
	zelq_auditlog_stop();
	if (!g_store_dir.empty())
		std::filesystem::remove_all(g_store_dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	zelq_log_stderr(0);
	char dir_template[] = "/tmp/zelq-fuzz-cot-XXXXXX";
	if (const char *dir = mkdtemp(dir_template)) {
		g_store_dir = dir;
		// Without a store the pushes fail cleanly; the handler is still exercised.
		zelq_auditlog_start((g_store_dir + "/audit.db").c_str(), nullptr);
	}
	g_config = zelq_category_new("fuzz", "", -1);
	zelq_variable_append(g_config, zelq_variable_new("UDP_LISTEN_PORT", "0", ""));
	zelq_variable_append(g_config, zelq_variable_new("ASSOCIATED_DEVICES", "[\"cam-1\",\"cam-2\"]", ""));
	new_record();
	std::atexit(shut_down);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!g_record)
		return 0;
	if (++g_inputs > kInputsPerRecord)
		new_record();
	// As the loop hands datagrams on: at most the buffer's worth, NUL behind.
	char buffer[COT_RECV_BUFFER_SIZE] = {};
	const size_t length = size < COT_RECV_MAX ? size : COT_RECV_MAX;
	std::memcpy(buffer, data, length);
	cot_handle_message(g_record, buffer, length);
	return 0;
}
