// The module's counters: their definitions, registered by name at load,
// and the counting every file of the road does. A file of its own, so that
// counting calls nothing back in the module frame that loads them.
#include "cot_common.h"

#include <iterator>

#include "zelq/counters.h"

namespace {

// The ids the host handed out for counter_defs, 0 while unregistered:
// written at load and unload only, when no sensor loop runs.
int counter_ids[COT_COUNTER_COUNT];

// Shared by the six "events" rows, which differ only in their label value; one constant keeps the
// text the same in each of them.
constexpr const char *kEventsHelp = "Reports the sensor read, by the transport and form they came in.";
// Goes with three rows: limit, address and tls.
constexpr const char *kRefusedHelp = "Stream connections refused, by reason.";
// Goes with eight rows, one per way a connection can end; a new reason needs a row here and an
// enumerator at the same position in enum cot_counter.
constexpr const char *kClosedHelp = "Stream connections the sensor took into service and closed, by reason.";

// Builds one row of a family that shares a name and is told apart by its label value. The row
// keeps the pointers as given, so the texts must outlive the table; string literals and the
// constants above do.
constexpr zelq_counter_def labelled(const char *name, const char *help, const char *label, const char *value)
{
	// The kind is fixed and the column stays null, so a gauge or a row with a column has to be
	// written out in full in the table.
	return {.name = name, .help = help, .kind = ZELQ_COUNTER_KIND_COUNTER, .label = label, .label_value = value,
		.column = nullptr};
}

// In the order of enum cot_counter. Names, help texts and columns are what
// the operator's dashboards, alert rules and scripts know: keep them.
const zelq_counter_def counter_defs[] = {
	{.name = "reports_xml", .help = "Reports the sensor read from XML events.",
		.kind = ZELQ_COUNTER_KIND_COUNTER, .label = nullptr, .label_value = nullptr, .column = "XML"},
	{.name = "reports_tak", .help = "Reports the sensor decoded from TAK protocol v1 datagrams.",
		.kind = ZELQ_COUNTER_KIND_COUNTER, .label = nullptr, .label_value = nullptr, .column = "TAK-v1"},
	{.name = "datagrams_cut", .help = "Datagrams longer than the sensor's receive limit, cut to it.",
		.kind = ZELQ_COUNTER_KIND_COUNTER, .label = nullptr, .label_value = nullptr, .column = "Cut"},
	{.name = "tracks_evicted", .help = "Tracks dropped to keep the sensor's table within its bound.",
		.kind = ZELQ_COUNTER_KIND_COUNTER, .label = nullptr, .label_value = nullptr, .column = "Evicted"},
	labelled("events", kEventsHelp, "transport", "udp-xml"),
	labelled("events", kEventsHelp, "transport", "udp-v1"),
	labelled("events", kEventsHelp, "transport", "tcp-xml"),
	labelled("events", kEventsHelp, "transport", "tcp-v1"),
	labelled("events", kEventsHelp, "transport", "tls-xml"),
	labelled("events", kEventsHelp, "transport", "tls-v1"),
	{.name = "connections_open", .help = "Stream connections the sensor holds open now, handshakes included.",
		.kind = ZELQ_COUNTER_KIND_GAUGE, .label = nullptr, .label_value = nullptr, .column = nullptr},
	{.name = "connections_accepted",
		.help = "Stream connections taken into service (a TLS one once its handshake finished).",
		.kind = ZELQ_COUNTER_KIND_COUNTER, .label = nullptr, .label_value = nullptr, .column = nullptr},
	labelled("connections_refused", kRefusedHelp, "reason", "limit"),
	labelled("connections_refused", kRefusedHelp, "reason", "address"),
	labelled("connections_refused", kRefusedHelp, "reason", "tls"),
	labelled("connections_closed", kClosedHelp, "reason", "peer"),
	labelled("connections_closed", kClosedHelp, "reason", "truncated"),
	labelled("connections_closed", kClosedHelp, "reason", "oversize"),
	labelled("connections_closed", kClosedHelp, "reason", "malformed"),
	labelled("connections_closed", kClosedHelp, "reason", "idle"),
	labelled("connections_closed", kClosedHelp, "reason", "memory"),
	labelled("connections_closed", kClosedHelp, "reason", "error"),
	labelled("connections_closed", kClosedHelp, "reason", "stop"),
	{.name = "replies_dropped", .help = "Answers not sent to a stream peer that does not read what it is sent.",
		.kind = ZELQ_COUNTER_KIND_COUNTER, .label = nullptr, .label_value = nullptr, .column = nullptr},
	{.name = "sources_dropped",
		.help = "Datagrams and stream connections dropped unread as their source is not in ALLOW_FROM.",
		.kind = ZELQ_COUNTER_KIND_COUNTER, .label = nullptr, .label_value = nullptr, .column = nullptr},
	{.name = "tak_link_state",
		.help = "The link to the sensor's TAK server: 0 down, 1 connecting, 2 connected (0 without TAK_SERVER).",
		.kind = ZELQ_COUNTER_KIND_GAUGE, .label = nullptr, .label_value = nullptr, .column = nullptr},
	{.name = "tak_reconnects", .help = "Connections to the sensor's TAK server made and then lost.",
		.kind = ZELQ_COUNTER_KIND_COUNTER, .label = nullptr, .label_value = nullptr, .column = nullptr},
	{.name = "tak_refused",
		.help = "TAK protocol v1 messages refused as they do not decode (header, version or message).",
		.kind = ZELQ_COUNTER_KIND_COUNTER, .label = nullptr, .label_value = nullptr, .column = nullptr},
	{.name = "events_skipped",
		.help = "Reports not recorded as RECORD_TYPES names no prefix of their type (friendly ones not counted).",
		.kind = ZELQ_COUNTER_KIND_COUNTER, .label = nullptr, .label_value = nullptr, .column = nullptr},
};

// The array takes its size from its rows, so a row or enumerator added alone stops the build. Two
// swapped rows still compile: with "limit" and "address" exchanged, refusals would be counted
// under the wrong reason.
static_assert(std::size(counter_defs) == COT_COUNTER_COUNT);

}  // namespace

// Has to run before counts can land anywhere, since until then each id is 0.
int cot_counters_register(void)
{
	// Ids are matched to rows by position: counter_ids[i] belongs to counter_defs[i], which is
	// what lets an enumerator serve as the index. The host's result goes back unchanged.
	return zelq_counters_register(counter_defs, COT_COUNTER_COUNT, counter_ids);
}

void cot_counters_unregister(void)
{
	// Takes the same array and length that registration filled, so the whole set is withdrawn
	// together.
	zelq_counters_unregister(counter_ids, COT_COUNTER_COUNT);
}

// The enumerator is used as an index without a range check, so it must be below COT_COUNTER_COUNT,
// which is itself no counter. COT_COUNTER_REFUSED_LIMIT, for example, is 12 and picks row 12,
// "connections_refused" with reason "limit".
void cot_count(enum cot_counter counter, int64_t n)
{
	// The id is read without a lock, which holds only as long as ids change while no sensor loop
	// runs. An id of 0 is passed on rather than tested here.
	zelq_counter_add(counter_ids[counter], n);
}

// Meant for the two gauge rows, connections_open and tak_link_state, where the value replaces the
// last one: a link going from 1 to 2 must read 2, while adding would give 3.
void cot_count_set(enum cot_counter counter, int64_t value)
{
	zelq_counter_set(counter_ids[counter], value);
}
