// What /metrics says of the audit store: the entries that left for being
// older than the retention are counted in a family of their own, never as
// written off.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "http_api.h"
#include "support.h"
#include "zelq/audit.h"
#include "zelq/rco.h"

namespace {

using namespace std::chrono_literals;

bool has_line(const std::string &text, const std::string &wanted)
{
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		if (line == wanted)
			return true;
	return false;
}

void push_aged(long age_s)
{
	timeval tv{};
	gettimeofday(&tv, nullptr);
	tv.tv_sec -= age_s;
	zelq_auditentry *entry = zelq_auditentry_alloc2("s1", 3, 81, "track", &tv);
	ASSERT_NE(entry, nullptr);
	ASSERT_EQ(zelq_auditlog_push(entry), 0);
	__rco_ref(entry, -1, "", ZELQ_HERE);
}

TEST(AuditMetrics, EntriesRemovedByTheRetentionAreCountedApart)
{
	zelq_test::TempDir dir;
	const std::string path = dir.file("audit.db");
	zelq_audit_options options{};
	options.host_name = "metrics";
	ASSERT_EQ(zelq_auditlog_start(path.c_str(), &options), 0);
	for (int i = 0; i < 40; ++i)
		push_aged(i < 30 ? 7200 : -7200);  // 30 two hours old, 10 two hours ahead
	ASSERT_EQ(zelq_test::flush_audit(), 0);
	ASSERT_EQ(zelq_auditlog_stop(), 0);

	options.retention_s = 3600;
	ASSERT_EQ(zelq_auditlog_start(path.c_str(), &options), 0);
	ASSERT_TRUE(zelq_test::wait_until(
		[] {
			zelq_audit_stats stats{};
			zelq_auditlog_stats(&stats);
			return stats.removed == 30;
		},
		30s));
	const std::string text = zelq::host::metrics_text({});
	EXPECT_TRUE(has_line(text, "# TYPE zelq_audit_entries_removed_total counter")) << text;
	EXPECT_TRUE(has_line(text, "zelq_audit_entries_removed_total 30")) << text;
	EXPECT_TRUE(has_line(text, "zelq_audit_entries_written_off_total 0")) << text;
	EXPECT_EQ(zelq_auditlog_stop(), 0);
}

}  // namespace
