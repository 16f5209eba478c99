// PostgreSQL audit backend: many zelq hosts feeding one database.
//
// Batches commit on up to eight connections at once, each batch whole on
// one connection (audit_store_postgres_write.cpp says how); the log puts
// more of them to work only as its backlog grows, and a connection left
// unused for a while is closed. Readers (console, HTTP) share one more
// connection of their own. Tables and view match the SQLite store's.
//
// The backend never logs a failed write itself: it hands the reason back and
// the writer logs state changes. A connection found broken is dropped and a
// fresh one is made on the next call.
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "audit_backend.h"
#include "audit_store_postgres.h"
#include "internal.h"
#include "store_target.h"
#include "zelq/logger.h"

namespace zelq::audit {
namespace {

using pg::BatchWriter;
using pg::Conn;
using pg::one_line;
using pg::Result;

constexpr unsigned kDefaultConnections = 8;
constexpr unsigned kMaxConnections = 8;
// A writing connection unused this long is closed, so a host whose load
// fell back holds one server backend rather than its peak's number.
constexpr auto kIdleConnection = std::chrono::seconds(60);
// Batches whose write failed, remembered so that their next offer skips
// what may be stored already; a committer holds at most one of them.
constexpr size_t kMaxUnclear = 64;

// Server notices ("relation already exists, skipping") would otherwise go
// straight to stderr.
void notice_to_debug_log(void *, const char *message)
{
	if (zelq::internal::host_debug_enabled(__FILE__))
		zelq_log(ZELQ_LOG_DEBUG, __FILE__, __LINE__, __func__, "PostgreSQL: %s", message);
}

// ---- The backend ----

class PostgresBackend final : public Backend {
public:
	PostgresBackend(std::string_view target, const zelq_audit_options &options)
		: target_(store_target::read(target)), index_correlation_(options.index_correlation != 0),
		  connections_(options.pg_connections ? options.pg_connections : kDefaultConnections),
		  reader_([this](std::string &error) { return connect(error); }, target_.shown),
		  remover_([this](std::string &error) { return connect(error); }, index_correlation_)
	{
		for (unsigned i = 0; i < std::min(connections_, kMaxConnections); ++i) {
			slots_.push_back(std::make_unique<Slot>());
			free_slots_.push_back(slots_.back().get());
		}
	}

	// Whether a store can be made of the target and options at all, before
	// any connection is tried.
	bool can_be_made(std::string &error) const
	{
		if (connections_ > kMaxConnections) {
			error = "audit_pg_connections is " + std::to_string(connections_) + "; it must be 1 to " +
				std::to_string(kMaxConnections);
			return false;
		}
		if (target_.kind != store_target::Kind::kPostgres) {
			error = "not a PostgreSQL target zelq can read: " + target_.why;
			return false;
		}
		return true;
	}

	bool open(std::string &error) override
	{
		remover_.reset_cancel();
		Lease slot(*this);
		return writer_ready(slot->conn, error);
	}

	unsigned concurrent_batches() const override { return connections_; }

	bool write_batch(Batch batch, size_t &, std::string &error) override
	{
		if (batch.empty())
			return true;
		Lease slot(*this);
		if (!writer_ready(slot->conn, error))
			return false;
		const bool again = offered_before(batch);
		if (!again) {
			const auto outcome = slot->writer.copy(slot->conn, batch, error);
			if (outcome == BatchWriter::Outcome::kStored)
				return true;
			if (outcome == BatchWriter::Outcome::kFailed) {
				remember_unclear(batch);
				return false;
			}
		}
		size_t stored = 0;
		if (!slot->writer.insert(slot->conn, batch, stored, error)) {
			remember_unclear(batch);
			return false;
		}
		if (again)
			forget_unclear(batch);
		else if (stored < batch.size())
			report_taken_sequence(batch, batch.size() - stored);
		return true;
	}

	// The log asks once, at its start, for the host it writes as: that host's
	// entries are the ones its retention removes.
	int64_t last_seq(const std::string &host, std::string &error) override
	{
		remover_.set_host(host);
		Lease slot(*this);
		if (!writer_ready(slot->conn, error))
			return 0;
		const char *values[] = {host.c_str()};
		Result result(PQexecParams(slot->conn.get(),
			"SELECT coalesce(max(seq), 0) FROM audit_entry WHERE host = $1", 1, nullptr, values,
			nullptr, nullptr, 0));
		if (!pg::tuples_ok(slot->conn, result, error))
			return 0;
		return std::strtoll(PQgetvalue(result.get(), 0, 0), nullptr, 10);
	}

	int read_newest(size_t count, zelq_audit_row_fn fn, void *arg) override
	{
		return reader_.read_newest(count, fn, arg);
	}

	int read_since(int64_t since_id, size_t limit, zelq_audit_row_fn fn, void *arg) override
	{
		return reader_.read_since(since_id, limit, fn, arg);
	}

	int read_tracks(const TrackWalk &walk, zelq_audit_track_fn fn, void *arg) override
	{
		return reader_.read_tracks(walk, fn, arg);
	}

	int read_track_entries(const std::string &correlation, int64_t before_id, size_t limit, zelq_audit_row_fn fn,
		void *arg) override
	{
		return reader_.read_track_entries(correlation, before_id, limit, fn, arg);
	}

	bool supports_retention() const override { return true; }
	bool removal_holds_commits() const override { return false; }

	Removal remove_older_than(int64_t cutoff_us, size_t max_rows, std::string &error) override
	{
		return remover_.remove(cutoff_us, max_rows, error);
	}

	void cancel_removal() override { remover_.cancel(); }

	// Called once no write and no retention step is running.
	void close() override
	{
		remover_.close();
		{
			std::lock_guard<std::mutex> lock(slots_mutex_);
			for (auto &slot : slots_)
				slot->conn.reset();
		}
		reader_.close();
	}

	std::string describe() const override { return target_.shown; }

private:
	// One connection and its writer, used by one write at a time.
	struct Slot {
		Conn conn;
		BatchWriter writer;
		std::chrono::steady_clock::time_point freed;  // when its last call ended
	};

	// A slot taken for one call; waits while every slot is busy. Slots are
	// taken last-freed first, so those the load does not need stay free
	// and their connections are closed once they have been idle for
	// kIdleConnection.
	class Lease {
	public:
		explicit Lease(PostgresBackend &backend) : backend_(backend)
		{
			std::vector<Conn> idle;
			std::unique_lock<std::mutex> lock(backend_.slots_mutex_);
			backend_.slot_freed_.wait(lock, [&] { return !backend_.free_slots_.empty(); });
			slot_ = backend_.free_slots_.back();
			backend_.free_slots_.pop_back();
			const auto now = std::chrono::steady_clock::now();
			for (Slot *free : backend_.free_slots_)
				if (free->conn && now - free->freed >= kIdleConnection)
					idle.push_back(std::move(free->conn));
			lock.unlock();  // the idle connections close outside the lock
		}
		~Lease()
		{
			std::lock_guard<std::mutex> lock(backend_.slots_mutex_);
			slot_->freed = std::chrono::steady_clock::now();
			backend_.free_slots_.push_back(slot_);
			backend_.slot_freed_.notify_one();
		}
		Lease(const Lease &) = delete;
		Lease &operator=(const Lease &) = delete;
		Slot *operator->() const { return slot_; }

	private:
		PostgresBackend &backend_;
		Slot *slot_;
	};

	// A batch whose write failed may have been committed all the same (the
	// answer to COMMIT lost): its next offer must skip what is stored.
	struct Unclear {
		std::string host;
		int64_t first_seq, last_seq;
	};

	bool offered_before(Batch batch)
	{
		std::lock_guard<std::mutex> lock(unclear_mutex_);
		return std::any_of(unclear_.begin(), unclear_.end(), [&](const Unclear &u) {
			return u.host == batch.front().host && u.first_seq <= batch.back().seq && batch.front().seq <= u.last_seq;
		});
	}

	void remember_unclear(Batch batch)
	{
		std::lock_guard<std::mutex> lock(unclear_mutex_);
		if (unclear_.size() >= kMaxUnclear)
			unclear_.erase(unclear_.begin());
		unclear_.push_back({batch.front().host, batch.front().seq, batch.back().seq});
	}

	void forget_unclear(Batch batch)
	{
		std::lock_guard<std::mutex> lock(unclear_mutex_);
		std::erase_if(unclear_, [&](const Unclear &u) {
			return u.host == batch.front().host && u.first_seq <= batch.back().seq && batch.front().seq <= u.last_seq;
		});
	}

	// Rows already stored are expected when a batch is offered again after a
	// lost commit reply. In a first offer they mean another writer stores
	// under this host name, and these entries are written off (though the
	// log counts them committed, as their seq is stored): say so, at most
	// once a minute.
	void report_taken_sequence(Batch batch, size_t skipped)
	{
		std::lock_guard<std::mutex> lock(report_mutex_);
		skipped_since_report_ += skipped;
		const auto now = std::chrono::steady_clock::now();
		if (reported_skips_ && now - last_skip_report_ < std::chrono::minutes(1))
			return;
		zelq_log(ZELQ_LOG_ERROR, __FILE__, __LINE__, __func__,
			"Audit store %s already holds %zu entries with the sequence numbers of host '%s' (up to %lld):"
			" another zelq stores under the same host name, and these entries were not stored\n",
			describe().c_str(), skipped_since_report_, batch.front().host.c_str(),
			static_cast<long long>(batch.back().seq));
		reported_skips_ = true;
		last_skip_report_ = now;
		skipped_since_report_ = 0;
	}

	// A new connection, its keywords read by zelq (expand_dbname 0: libpq
	// parses no text of ours). The target's come after the defaults, so
	// anything it sets wins, but the client encoding, which the rows rely
	// on; a host that does not answer fails within connect_timeout instead
	// of holding the writer forever.
	Conn connect(std::string &error) const
	{
		std::vector<const char *> keys = {"connect_timeout", "fallback_application_name"};
		std::vector<const char *> values = {"10", "zelq"};
		for (const auto &[key, value] : target_.params) {
			keys.push_back(key.c_str());
			values.push_back(value.c_str());
		}
		keys.insert(keys.end(), {"client_encoding", nullptr});
		values.insert(values.end(), {"UTF8", nullptr});
		Conn conn(PQconnectdbParams(keys.data(), values.data(), 0));
		if (!conn) {
			error = "out of memory connecting to " + describe();
			return nullptr;
		}
		if (PQstatus(conn.get()) != CONNECTION_OK) {
			error = "cannot connect to " + describe() + ": " + target_.scrub(one_line(PQerrorMessage(conn.get())));
			return nullptr;
		}
		PQsetNoticeProcessor(conn.get(), notice_to_debug_log, nullptr);
		return conn;
	}

	bool writer_ready(Conn &conn, std::string &error) const
	{
		if (conn && PQstatus(conn.get()) == CONNECTION_OK)
			return true;
		conn.reset();
		Conn fresh = connect(error);
		if (!fresh)
			return false;
		if (!pg::ensure_schema(fresh, index_correlation_, describe(), error)) {
			error = "schema of " + describe() + ": " + error;
			return false;
		}
		if (!pg::prepare_writer(fresh, error))
			return false;
		conn = std::move(fresh);
		return true;
	}

	const store_target::Target target_;
	const bool index_correlation_;
	const unsigned connections_;
	std::vector<std::unique_ptr<Slot>> slots_;
	std::mutex slots_mutex_;
	std::condition_variable slot_freed_;
	std::vector<Slot *> free_slots_;  // guarded by slots_mutex_
	std::mutex unclear_mutex_;
	std::vector<Unclear> unclear_;  // guarded by unclear_mutex_
	std::mutex report_mutex_;       // guards the three below
	bool reported_skips_ = false;
	size_t skipped_since_report_ = 0;
	std::chrono::steady_clock::time_point last_skip_report_;
	pg::Reader reader_;
	pg::Remover remover_;
};

}  // namespace

std::unique_ptr<Backend> make_postgres_backend(const std::string &target, const zelq_audit_options &options,
	std::string &error)
{
	try {
		auto backend = std::make_unique<PostgresBackend>(target, options);
		if (!backend->can_be_made(error))
			return nullptr;
		return backend;
	} catch (const std::exception &e) {
		error = std::string("cannot make the PostgreSQL backend: ") + e.what();
		return nullptr;
	}
}

}  // namespace zelq::audit
