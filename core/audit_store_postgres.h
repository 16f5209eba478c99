// The PostgreSQL audit backend's parts, shared by its source files:
// connection and result handles, the schema, the batch writer, the readers.
// Internal to libzelq.
#pragma once

#include <libpq-fe.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "audit_backend.h"

namespace zelq::audit::pg {

struct ConnCloser {
	void operator()(PGconn *conn) const { PQfinish(conn); }
};
struct ResultCloser {
	void operator()(PGresult *result) const { PQclear(result); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;
using Result = std::unique_ptr<PGresult, ResultCloser>;

// libpq's message on one line, "unknown error" for none.
std::string one_line(const char *message);

// Whether `result` has the status wanted; otherwise the reason goes to
// `error` and a connection that cannot be used again is dropped.
bool command_ok(Conn &conn, Result &result, std::string &error);
bool tuples_ok(Conn &conn, Result &result, std::string &error);
bool exec(Conn &conn, const char *sql, std::string &error);

// Creates the schema, or checks its version and upgrades an earlier one, in
// one transaction under an advisory lock. An upgrade is logged with
// `shown`; the error names no target.
bool ensure_schema(Conn &conn, bool index_correlation, const std::string &shown, std::string &error);

// Readies a writer's connection: its prepared statements.
bool prepare_writer(Conn &conn, std::string &error);

// Writes batches on one connection; one per connection, used by one thread
// at a time. Keeps its buffers between batches.
class BatchWriter {
public:
	enum class Outcome {
		kStored,  // committed
		kTaken,   // rolled back: some (host, seq) is stored already
		kFailed,  // rolled back or unknown; the reason in `error`
	};

	// The fast way for a batch offered the first time: COPY of the rows,
	// then one upsert of the tracks.
	Outcome copy(Conn &conn, Batch batch, std::string &error);

	// The way that skips rows already stored and counts only the rows it
	// inserted into the tracks; `stored` is their number.
	bool insert(Conn &conn, Batch batch, size_t &stored, std::string &error);

private:
	struct Track {
		size_t oldest, newest;  // by (time_us, position in the batch)
		int64_t events;
	};

	template <typename Fill>
	bool copy_in(Conn &conn, const char *sql, size_t rows, Fill fill, std::string &error, bool &taken);
	void group_tracks(Batch batch);
	void track_arrays(Batch batch);

	std::string data_;
	std::array<std::string, 8> track_arrays_;  // the upsert's parameters but the host
	std::unordered_map<std::string_view, size_t> track_of_;
	std::vector<Track> tracks_;
};

struct CancelFree {
	void operator()(PGcancel *cancel) const { PQfreeCancel(cancel); }
};

// Retention's steps (audit_store_postgres_retention.cpp), on a connection of
// their own used by the retention thread alone; cancel() may come from any
// thread.
class Remover {
public:
	using Connect = std::function<Conn(std::string &error)>;
	// `indexed`: the store has the correlation index.
	Remover(Connect connect, bool indexed) : connect_(std::move(connect)), indexed_(indexed) {}

	// The host whose entries the steps remove.
	void set_host(const std::string &host);
	Backend::Removal remove(int64_t cutoff_us, size_t max_rows, std::string &error);
	// Cuts a step in progress short; later steps remove nothing until
	// reset_cancel().
	void cancel();
	void reset_cancel();
	// Once no step runs.
	void close();

private:
	bool ready(std::string &error);

	const Connect connect_;
	const bool indexed_;
	Conn conn_;  // the retention thread's; set under mutex_ so close() may reset it
	std::mutex mutex_;
	std::unique_ptr<PGcancel, CancelFree> cancel_;  // guarded by mutex_
	bool cancelled_ = false;                        // guarded by mutex_
	std::string host_;                              // guarded by mutex_
	int64_t removed_through_ = 0;  // the retention thread's: the greatest seq removed
};

// The readers' connection, shared by console and HTTP threads.
class Reader {
public:
	using Connect = std::function<Conn(std::string &error)>;
	Reader(Connect connect, std::string shown) : connect_(std::move(connect)), shown_(std::move(shown)) {}

	int read_newest(size_t count, zelq_audit_row_fn fn, void *arg);
	int read_since(int64_t since_id, size_t limit, zelq_audit_row_fn fn, void *arg);
	int read_tracks(const TrackWalk &walk, zelq_audit_track_fn fn, void *arg);
	int read_track_entries(const std::string &correlation, int64_t before_id, size_t limit, zelq_audit_row_fn fn,
		void *arg);
	void close();

private:
	// Hands row `i` of a result on; nonzero stops the walk.
	using EachRow = std::function<int(PGresult *result, int i)>;

	Result run_read(const std::string &sql, int count, const char *const *values, std::string &error);
	int read_each(const std::string &sql, int count, const char *const *values, const EachRow &each);
	int read_rows(const std::string &sql, int count, const char *const *values, zelq_audit_row_fn fn, void *arg);

	const Connect connect_;
	const std::string shown_;
	std::mutex mutex_;
	Conn conn_;  // guarded by mutex_
};

}  // namespace zelq::audit::pg
