// Writing one batch on one connection.
//
// A batch offered the first time goes by COPY: its rows into audit_entry,
// then one upsert of its tracks, one row per track given as array
// parameters, in one transaction. COPY cannot skip rows already stored,
// so a batch that may have been stored before (offered again after an
// unclear commit, or refused by COPY for a (host, seq) already there) goes by
// the statement instead: array parameters inserted with ON CONFLICT DO
// NOTHING, and only the rows really inserted summed into the tracks.
//
// Both ways merge a batch's track summary by the rule for track rows in
// audit_backend.h (first and newest by time), so that the row comes out the
// same in whatever order two batches of one track commit: the earliest first
// sighting, the greatest last_us, the sum of events, and the track id of the
// newest entry (by time; a tie goes to the batch committed last).
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "audit_clock.h"
#include "audit_store_postgres.h"
#include "json_text.h"
#include "zelq/cot.h"
#include "zelq/text.h"

namespace zelq::audit::pg {
namespace {

constexpr const char *kInsertBatch = "zelq_insert_batch";
constexpr const char *kUpsertTracks = "zelq_upsert_tracks";
// COPY data goes out in pieces of this size, so the server parses one piece
// while the next is rendered.
constexpr size_t kCopyChunk = size_t{256} * 1024;

#define ZELQ_TRACK_MERGE                                                                                   \
	" ON CONFLICT (correlation) DO UPDATE SET"                                                         \
	" track_id = CASE WHEN excluded.last_us >= track.last_us"                                          \
	" THEN coalesce(excluded.track_id, track.track_id) ELSE coalesce(track.track_id, excluded.track_id) END," \
	" first_us = least(track.first_us, excluded.first_us),"                                            \
	" last_us = greatest(track.last_us, excluded.last_us),"                                            \
	" events = track.events + excluded.events,"                                                        \
	" last_id = CASE WHEN excluded.last_us >= track.last_us"                                           \
	" THEN coalesce(excluded.last_id, track.last_id) ELSE coalesce(track.last_id, excluded.last_id) END"

constexpr const char *kCopyEntries =
	"COPY audit_entry (host, seq, source, type, subtype, correlation, time_us,"
	" classifiers, witnesses, snapshots, stored_us) FROM STDIN";

// One element per track in each array: the correlation; the newest entry's
// track id as text ($2) when the writer could read it off the value's text,
// else that value ($3) for the server to read; the same for the oldest
// entry's inited_at ($4, $5); last_us; the number of events; the newest
// entry's seq, whose row ($9 is the batch's host) gives last_id. Reading
// the plain texts here spares the server a JSON parse of two values per
// track, which was about half of what a track's upsert cost it. The
// newest entry is looked up row by row (LATERAL): as a join, the plan made
// for any host read every entry of the host into a hash table, a batch
// after batch. Its time is last_us, which also names its partition where
// the table is partitioned by time. Ordered by correlation, so two
// connections lock track rows in one order.
constexpr const char *kUpsertTracksSql =
	"INSERT INTO track (correlation, track_id, first_us, last_us, events, last_id)"
	" SELECT u.c, coalesce(u.t, u.tv::json->>'value'), zelq_ms_to_us(coalesce(u.f, u.fv::json->>'inited_at')),"
	" u.l, u.e, a.id"
	" FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::bigint[], $7::bigint[],"
	" $8::bigint[]) AS u(c, t, tv, f, fv, l, e, s)"
	" LEFT JOIN LATERAL (SELECT id FROM audit_entry WHERE host = $9 AND seq = u.s AND time_us = u.l LIMIT 1)"
	" AS a ON true ORDER BY u.c" ZELQ_TRACK_MERGE;

constexpr const char *kInsertBatchSql =
	"WITH batch AS ("
	" SELECT * FROM unnest($1::text[], $2::bigint[], $3::text[], $4::integer[], $5::integer[],"
	" $6::text[], $7::bigint[], $8::text[], $9::text[], $10::text[]) WITH ORDINALITY"
	" AS b(host, seq, source, type, subtype, correlation, time_us, classifiers, witnesses, snapshots, ord)"
	"), stored AS ("
	" INSERT INTO audit_entry (host, seq, source, type, subtype, correlation, time_us, stored_us,"
	" classifiers, witnesses, snapshots)"
	" SELECT host, seq, source, type, subtype, correlation, time_us, $11::bigint,"
	" classifiers::json, witnesses::json, snapshots::json FROM batch ORDER BY ord"
	// No conflict target: on a table partitioned by time (docs/audit-store.md)
	// the unique index holds time_us too, and a row offered again has the same.
	" ON CONFLICT DO NOTHING"
	" RETURNING id, correlation, seq, time_us, classifiers->'" ZELQ_COT_KEY_TRACK_ID "'->>'value' AS track_id,"
	" zelq_ms_to_us(classifiers->'" ZELQ_COT_KEY_TARGET "'->>'inited_at') AS inited_us"
	"), per_track AS ("
	" SELECT correlation, (array_agg(track_id ORDER BY time_us DESC, seq DESC))[1] AS track_id,"
	" (array_agg(inited_us ORDER BY time_us, seq))[1] AS first_us, max(time_us) AS last_us, count(*) AS events,"
	" (array_agg(id ORDER BY time_us DESC, seq DESC))[1] AS last_id"
	" FROM stored WHERE correlation <> '' GROUP BY correlation"
	"), tracked AS ("
	" INSERT INTO track (correlation, track_id, first_us, last_us, events, last_id)"
	" SELECT correlation, track_id, first_us, last_us, events, last_id FROM per_track ORDER BY correlation"
	ZELQ_TRACK_MERGE
	" RETURNING 1"
	")"
	" SELECT (SELECT count(*) FROM stored), (SELECT count(*) FROM tracked)";

#undef ZELQ_TRACK_MERGE

// ---- Texts as PostgreSQL takes them ----

// What stands for an ASCII byte in one syntax; null for the byte itself.
using Escapes = std::array<const char *, 128>;

constexpr Escapes escapes(std::initializer_list<std::pair<char, const char *>> special)
{
	Escapes table{};
	for (auto [c, text] : special)
		table[static_cast<unsigned char>(c)] = text;
	return table;
}

// Elements of a text-format array literal, which go in double quotes.
constexpr Escapes kArrayEscapes = escapes({{'"', "\\\""}, {'\\', "\\\\"}});
// Fields of COPY's text format.
constexpr Escapes kCopyEscapes = escapes({{'\t', "\\t"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\\', "\\\\"}});

// Appends `value` with the bytes that mean something in the syntax escaped.
// PostgreSQL refuses text that is not UTF-8 or holds NUL, and a refused row
// would fail its whole batch on every retry: such bytes become U+FFFD.
void append_text(std::string &out, std::string_view value, const Escapes &escapes)
{
	static constexpr char kReplacement[] = "\xEF\xBF\xBD";
	size_t i = 0;
	while (i < value.size()) {
		size_t plain = i;
		while (plain < value.size()) {
			auto c = static_cast<unsigned char>(value[plain]);
			if (c == 0 || c >= 0x80 || escapes[c])
				break;
			++plain;
		}
		out.append(value.substr(i, plain - i));
		if ((i = plain) == value.size())
			break;
		const auto c = static_cast<unsigned char>(value[i]);
		if (c < 0x80 && escapes[c]) {
			out += escapes[c];
			++i;
		} else if (size_t len = c ? zelq_utf8_sequence_length(value.data(), value.size(), i) : 0) {
			out.append(value.substr(i, len));
			i += len;
		} else {
			out += kReplacement;
			++i;
		}
	}
}

void append_number(std::string &out, int64_t value)
{
	char digits[24];
	const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
	out.append(digits, end);
}

// ---- The statement's parameters ----

void append_array_text(std::string &array, std::string_view value)
{
	array += array.size() > 1 ? ",\"" : "\"";
	append_text(array, value, kArrayEscapes);
	array += '"';
}

void append_array_null(std::string &array) { array += array.size() > 1 ? ",NULL" : "NULL"; }

void append_array_number(std::string &array, int64_t value)
{
	if (array.size() > 1)
		array += ',';
	append_number(array, value);
}

// An entry's columns in the order of both ways' column lists, each handed
// to `text` or `number` with its place.
template <typename Text, typename Number>
void each_column(const StoredEntry &e, Text text, Number number)
{
	text(0, e.host);
	number(1, e.seq);
	text(2, e.source);
	number(3, e.type);
	number(4, e.subtype);
	text(5, e.correlation);
	number(6, e.time_us);
	text(7, e.classifiers);
	text(8, e.witnesses);
	text(9, e.snapshots);
}

// The batch as ten array parameters, one element per entry.
struct BatchArrays {
	std::array<std::string, 10> arrays;

	explicit BatchArrays(Batch batch)
	{
		size_t json_bytes = 0;
		for (const auto &entry : batch)
			json_bytes += entry.classifiers.size();
		arrays.fill("{");
		arrays[7].reserve(json_bytes + batch.size() * 4);
		for (const auto &entry : batch) {
			each_column(
				entry, [&](size_t i, std::string_view text) { append_array_text(arrays[i], text); },
				[&](size_t i, int64_t value) { append_array_number(arrays[i], value); });
		}
		for (std::string &array : arrays)
			array += '}';
	}
};

// ---- COPY rows ----

void append_field(std::string &out, std::string_view text)
{
	append_text(out, text, kCopyEscapes);
	out += '\t';
}

void append_field(std::string &out, int64_t value)
{
	append_number(out, value);
	out += '\t';
}

// The array elements of a member of the classifier value at `span`: its
// text into `plain` when it is a plain string, else the whole value into
// `value` for the server to read; NULL for what is not there.
void append_member(std::string &plain, std::string &value, const StoredEntry &entry, StoredEntry::Span span,
	std::string_view member)
{
	std::string_view text, found;
	if (span.length > 0 && span.offset <= entry.classifiers.size() &&
	    span.length <= entry.classifiers.size() - span.offset)
		text = std::string_view(entry.classifiers).substr(span.offset, span.length);
	const auto what = text.empty() ? json_text::Member::kAbsent : json_text::plain_member(text, member, found);
	if (what == json_text::Member::kFound)
		append_array_text(plain, found);
	else
		append_array_null(plain);
	if (what == json_text::Member::kUnknown)
		append_array_text(value, text);
	else
		append_array_null(value);
}

void append_entry_row(std::string &out, const StoredEntry &e, int64_t stored_us)
{
	each_column(
		e, [&](size_t, std::string_view text) { append_field(out, text); },
		[&](size_t, int64_t value) { append_field(out, value); });
	append_number(out, stored_us);
	out += '\n';
}

}  // namespace

bool prepare_writer(Conn &conn, std::string &error)
{
	for (auto [name, sql] : {std::pair{kInsertBatch, kInsertBatchSql}, std::pair{kUpsertTracks, kUpsertTracksSql}}) {
		Result result(PQprepare(conn.get(), name, sql, 0, nullptr));
		if (!command_ok(conn, result, error))
			return false;
	}
	return true;
}

// One summary per track of the batch, in the order the tracks first appear.
void BatchWriter::group_tracks(Batch batch)
{
	track_of_.clear();
	tracks_.clear();
	for (size_t i = 0; i < batch.size(); ++i) {
		const StoredEntry &e = batch[i];
		if (e.correlation.empty())
			continue;
		auto [it, added] = track_of_.try_emplace(e.correlation, tracks_.size());
		if (added) {
			tracks_.push_back({i, i, 1});
			continue;
		}
		Track &track = tracks_[it->second];
		if (e.time_us < batch[track.oldest].time_us)
			track.oldest = i;
		if (e.time_us >= batch[track.newest].time_us)
			track.newest = i;
		++track.events;
	}
}

// Runs one COPY FROM STDIN, `fill(i)` rendering row i into data_. `taken`
// tells a refused (host, seq) from other faults.
template <typename Fill>
bool BatchWriter::copy_in(Conn &conn, const char *sql, size_t rows, Fill fill, std::string &error, bool &taken)
{
	Result started(PQexec(conn.get(), sql));
	if (!started || PQresultStatus(started.get()) != PGRES_COPY_IN) {
		command_ok(conn, started, error);
		return false;
	}
	data_.clear();
	bool sent = true;
	for (size_t i = 0; i < rows && sent; ++i) {
		fill(i);
		if (data_.size() >= kCopyChunk || i + 1 == rows) {
			sent = PQputCopyData(conn.get(), data_.data(), static_cast<int>(data_.size())) == 1;
			data_.clear();
		}
	}
	PQputCopyEnd(conn.get(), sent ? nullptr : "the client could not send its rows");
	Result done(PQgetResult(conn.get()));
	while (Result more{PQgetResult(conn.get())})
		if (PQstatus(conn.get()) != CONNECTION_OK)
			break;
	if (done && PQresultStatus(done.get()) == PGRES_COMMAND_OK)
		return true;
	const char *state = done ? PQresultErrorField(done.get(), PG_DIAG_SQLSTATE) : nullptr;
	taken = state && std::strcmp(state, "23505") == 0;
	command_ok(conn, done, error);
	return false;
}

// The batch's track summaries as the upsert's eight arrays.
void BatchWriter::track_arrays(Batch batch)
{
	for (std::string &array : track_arrays_)
		array.assign(1, '{');
	auto &[correlations, ids, id_values, inited, inited_values, last_us, events, seqs] = track_arrays_;
	for (const Track &track : tracks_) {
		const StoredEntry &newest = batch[track.newest], &oldest = batch[track.oldest];
		append_array_text(correlations, newest.correlation);
		append_member(ids, id_values, newest, newest.track_id_value, "value");
		append_member(inited, inited_values, oldest, oldest.target_value, "inited_at");
		append_array_number(last_us, newest.time_us);
		append_array_number(events, track.events);
		append_array_number(seqs, newest.seq);
	}
	for (std::string &array : track_arrays_)
		array += '}';
}

BatchWriter::Outcome BatchWriter::copy(Conn &conn, Batch batch, std::string &error)
{
	group_tracks(batch);
	track_arrays(batch);
	const int64_t stored_us = wall_clock_us();
	if (!exec(conn, "BEGIN", error))
		return Outcome::kFailed;
	bool taken = false;
	if (copy_in(conn, kCopyEntries, batch.size(), [&](size_t i) { append_entry_row(data_, batch[i], stored_us); },
		    error, taken)) {
		std::array<const char *, std::tuple_size_v<decltype(track_arrays_)> + 1> values{};
		for (size_t i = 0; i < track_arrays_.size(); ++i)
			values[i] = track_arrays_[i].c_str();
		values.back() = batch.front().host.c_str();
		Result upserted(PQexecPrepared(conn.get(), kUpsertTracks, static_cast<int>(values.size()), values.data(),
			nullptr, nullptr, 0));
		if (command_ok(conn, upserted, error) && exec(conn, "COMMIT", error))
			return Outcome::kStored;
	}
	if (conn) {
		std::string ignored;
		exec(conn, "ROLLBACK", ignored);
	}
	return taken ? Outcome::kTaken : Outcome::kFailed;
}

bool BatchWriter::insert(Conn &conn, Batch batch, size_t &stored, std::string &error)
{
	BatchArrays arrays(batch);
	std::string stored_us;
	append_number(stored_us, wall_clock_us());
	std::vector<const char *> values;
	for (const std::string &array : arrays.arrays)
		values.push_back(array.c_str());
	values.push_back(stored_us.c_str());
	Result result(PQexecPrepared(conn.get(), kInsertBatch, static_cast<int>(values.size()), values.data(), nullptr,
		nullptr, 0));
	if (!tuples_ok(conn, result, error))
		return false;
	stored = static_cast<size_t>(std::strtoll(PQgetvalue(result.get(), 0, 0), nullptr, 10));
	return true;
}

}  // namespace zelq::audit::pg
