// The "sensor probe cot" console command, run through the host's dispatcher
// with its output read from a pipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "cot_internal.h"
#include "support.h"
#include "zelq/cli.h"
#include "zelq/devices.h"
#include "zelq/logger.h"

using zelq_test::bind_udp;
using zelq_test::bound_port;
using zelq_test::free_port;
using zelq_test::LogCapture;
using zelq_test::ScopedDebug;

namespace {

const char kUsage[] =
	"Usage: sensor probe cot <udp port>\n"
	"       Probe Cot sensor\n"
	"       Example: sensor probe cot 8087\n";

const char kEmptyItem[] =
	"Model:        ''\n"
	"Firmware:     ''\n"
	"Serial:       ''\n"
	"Attrs:\n";

std::string probing(unsigned port)
{
	return "Probing ':" + std::to_string(port) + "'. Please wait...\n";
}

// The module's console entries registered for the suite, as load does it.
class CotCli : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ASSERT_EQ(cot_module_load(), 0); }
	static void TearDownTestSuite() { cot_module_unload(); }

	// Runs one console line; its output ends up in `output`.
	int run(const std::string &line, std::string &output)
	{
		int result = 0;
		output = zelq_test::cli_output(line, &result);
		return result;
	}
};

}  // namespace

TEST_F(CotCli, RegisteredWithItsTextsAndInterface)
{
	EXPECT_STREQ(cot_cli_entries[0].command, "sensor probe cot");
	EXPECT_STREQ(cot_cli_entries[0].usage, kUsage);
	EXPECT_STREQ(cot_cli_entries[0].summary, "Probe Cot sensor");
	EXPECT_EQ(zelq_device_interface_find("CoT"), &cot_device_interface);
	zelq_cli_args args{};
	EXPECT_EQ(cli_cot_handle_probe(&cot_cli_entries[0], ZELQ_CLI_GENERATE, &args), 0);
}

TEST_F(CotCli, WithoutPortShowsUsage)
{
	std::string output;
	EXPECT_EQ(run("sensor probe cot", output), ZELQ_CLI_SHOWUSAGE);
	EXPECT_EQ(output, kUsage);
}

TEST_F(CotCli, HeldPortPrintsTheError)
{
	int held = bind_udp(0);
	const uint16_t port = bound_port(held);
	LogCapture log;
	std::string output;
	EXPECT_EQ(run("sensor probe cot " + std::to_string(port), output), 0);
	close(held);
	EXPECT_EQ(output, probing(port) + "ERROR: 'Failed to connect to sensor'\n");
	EXPECT_EQ(log.count("Cannot bind UDP port " + std::to_string(port)), 1u);
}

// A free port P typed as it is, with words after it, or as P + 65536: the
// console shows P, and the probe reads the same text again and binds P
// once (its own line names P), so the item is printed.
TEST_F(CotCli, PortTextIsHandedOnAsTyped)
{
	const uint16_t port = free_port();
	const std::string shown = std::to_string(port);
	const struct {
		const char *what;
		std::string typed;
	} cases[] = {
		{"the port", shown},
		{"a word after it", shown + " extra"},
		{"more words after it", shown + " 9999 more words"},
		{"the port plus 65536", std::to_string(port + 65536u)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		ScopedDebug debug(10);
		LogCapture log;
		std::string output;
		EXPECT_EQ(run("sensor probe cot " + c.typed, output), 0);
		EXPECT_EQ(output, probing(port) + kEmptyItem);
		EXPECT_EQ(log.count("UDP port bound: " + shown), 1u) << log.joined();
		EXPECT_EQ(log.count("Cannot bind UDP port"), 0u) << log.joined();
	}
}
