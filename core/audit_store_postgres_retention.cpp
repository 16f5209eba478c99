// The PostgreSQL store's retention steps, on a connection of their own, so
// a step never takes a writer's connection or waits for one.
//
// Each host removes its own entries, in the order it stored them (its seq),
// up to the first one still within the retention: one step is a prefix of
// the host's oldest entries by the unique (host, seq), which reads no more
// than the step removes, whatever the size of the table. Entries arrive in
// time order, so this is the order of their times; one timed older than an
// entry stored before it leaves once that one does. The track rows whose
// newest entry (last_id) went are seen to in the same statement.
//
// A step starts past the seqs removed before, less a margin: the index
// entries of removed rows stay until a vacuum, and reading past all of them
// in every step would cost more with each step. The margin covers batches
// that commit out of order (one on each connection, at most 16,384 entries
// each), so an entry stored after a later one was removed still leaves.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audit_store_postgres.h"
#include "zelq/cot.h"

namespace zelq::audit::pg {
namespace {

constexpr const char *kRemoveStep = "zelq_remove_step";

// See above: eight connections' batches of at most 16,384 entries.
constexpr int64_t kSeqMargin = int64_t{8} * 16384;

// $1 the host, $2 the cutoff, $3 the most entries, $4 the seq to start
// after. The first entry of the prefix that is not older than the cutoff
// ends the step; the time in the delete's condition names the entry's
// partition where the table is partitioned by time. Track rows are locked
// in the order of their correlation, as the writers lock them, so a step
// and a commit never wait for each other in a circle. The greatest seq
// removed comes back.
#define ZELQ_REMOVE_STEP_HEAD                                                                               \
	"WITH oldest AS ("                                                                                 \
	" SELECT seq, time_us FROM audit_entry WHERE host = $1 AND seq > $4 ORDER BY seq LIMIT $3"         \
	"), upto AS ("                                                                                     \
	" SELECT coalesce(min(seq) FILTER (WHERE time_us >= $2), 9223372036854775807) AS stop FROM oldest" \
	"), gone AS ("                                                                                     \
	" DELETE FROM audit_entry e USING oldest o, upto u"                                                \
	" WHERE e.host = $1 AND e.seq = o.seq AND e.time_us = o.time_us AND o.seq < u.stop"                \
	" RETURNING e.id, e.seq"                                                                           \
	"), doomed AS ("                                                                                   \
	" SELECT correlation, track_id FROM track WHERE last_id IN (SELECT id FROM gone)"                  \
	" ORDER BY correlation FOR UPDATE"                                                                 \
	")"
#define ZELQ_REMOVE_STEP_TAIL " SELECT count(*), coalesce(max(seq), 0) FROM gone"

// With the correlation index, a track whose last_id went looks for its
// newest entry left (by time, a tie to the greater id; the step's own
// deletes are not visible to it yet, so what it removed, the host's seqs
// after $4 through the greatest one gone, is left out): it goes when none
// is left, else names that one, with its time and its track id (an entry
// without one keeps the track's, as a batch does). One indexed lookup per
// such track, which reads that track's entries only.
constexpr const char *kRemoveStepSql =
	ZELQ_REMOVE_STEP_HEAD
	", newest AS ("
	" SELECT d.correlation, coalesce(n.track_id, d.track_id) AS track_id, n.id, n.time_us FROM doomed d"
	" LEFT JOIN LATERAL (SELECT e.id, e.time_us, e.classifiers->'" ZELQ_COT_KEY_TRACK_ID "'->>'value' AS track_id"
	" FROM audit_entry e WHERE e.correlation = d.correlation"
	" AND NOT (e.host = $1 AND e.seq > $4 AND e.seq <= (SELECT max(seq) FROM gone))"
	" ORDER BY e.time_us DESC, e.id DESC LIMIT 1) n ON true"
	"), renewed AS ("
	" UPDATE track t SET last_id = n.id, last_us = n.time_us, track_id = n.track_id FROM newest n"
	" WHERE t.correlation = n.correlation AND n.id IS NOT NULL RETURNING 1"
	"), tracks AS ("
	" DELETE FROM track WHERE correlation IN (SELECT correlation FROM newest WHERE id IS NULL) RETURNING 1"
	")" ZELQ_REMOVE_STEP_TAIL;

// Without it, finding what a track has left would read the whole table for
// each track that lost its newest entry, so such a track goes with it: its
// entries left (other hosts', or the host's timed older and stored later)
// stay without a track row until a later entry of the track makes it anew.
constexpr const char *kRemoveStepUnindexedSql =
	ZELQ_REMOVE_STEP_HEAD
	", tracks AS ("
	" DELETE FROM track WHERE correlation IN (SELECT correlation FROM doomed) RETURNING 1"
	")" ZELQ_REMOVE_STEP_TAIL;

#undef ZELQ_REMOVE_STEP_HEAD
#undef ZELQ_REMOVE_STEP_TAIL

constexpr const char *kQueryCanceled = "57014";

}  // namespace

void Remover::set_host(const std::string &host)
{
	std::lock_guard<std::mutex> lock(mutex_);
	if (host != host_)
		removed_through_ = 0;
	host_ = host;
}

void Remover::reset_cancel()
{
	std::lock_guard<std::mutex> lock(mutex_);
	cancelled_ = false;
}

void Remover::cancel()
{
	std::lock_guard<std::mutex> lock(mutex_);
	cancelled_ = true;
	if (cancel_) {
		char reason[256];
		PQcancel(cancel_.get(), reason, sizeof reason);
	}
}

void Remover::close()
{
	std::lock_guard<std::mutex> lock(mutex_);
	cancel_.reset();
	conn_.reset();
}

// A connection with the step prepared; the cancel handle is made for it.
bool Remover::ready(std::string &error)
{
	if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK)
		return true;
	Conn fresh = connect_(error);
	if (!fresh)
		return false;
	Result prepared(PQprepare(fresh.get(), kRemoveStep, indexed_ ? kRemoveStepSql : kRemoveStepUnindexedSql, 0,
		nullptr));
	if (!command_ok(fresh, prepared, error))
		return false;
	std::lock_guard<std::mutex> lock(mutex_);
	cancel_.reset(PQgetCancel(fresh.get()));
	conn_ = std::move(fresh);
	return true;
}

Backend::Removal Remover::remove(int64_t cutoff_us, size_t max_rows, std::string &error)
{
	std::string host;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		if (cancelled_)
			return {0, {}};
		host = host_;
	}
	if (!ready(error))
		return {-1, {}};
	const std::string cutoff = std::to_string(cutoff_us), most = std::to_string(max_rows),
			  after = std::to_string(std::max<int64_t>(removed_through_ - kSeqMargin, 0));
	const char *values[] = {host.c_str(), cutoff.c_str(), most.c_str(), after.c_str()};
	Result result(PQexecPrepared(conn_.get(), kRemoveStep, 4, values, nullptr, nullptr, 0));
	if (result && PQresultStatus(result.get()) == PGRES_TUPLES_OK) {
		removed_through_ = std::max<int64_t>(removed_through_, std::strtoll(PQgetvalue(result.get(), 0, 1), nullptr, 10));
		return {std::strtoll(PQgetvalue(result.get(), 0, 0), nullptr, 10), {}};
	}
	const char *state = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
	{
		// A stop cut the step short: undone, and nothing to report.
		std::lock_guard<std::mutex> lock(mutex_);
		if (cancelled_ && state && std::strcmp(state, kQueryCanceled) == 0)
			return {0, {}};
	}
	std::string reason;
	tuples_ok(conn_, result, reason);
	if (!conn_) {
		std::lock_guard<std::mutex> lock(mutex_);
		cancel_.reset();
	}
	error = reason;
	return {-1, {}};
}

}  // namespace zelq::audit::pg
