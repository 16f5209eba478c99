// The SQLite store's checkpoints: copying the WAL back into the database
// file costs the committer about twice what its inserts do, so they run on a
// thread of their own with a third connection; the committer only signals
// when the WAL has grown. Should that thread fall far behind, the committer
// checkpoints itself, which bounds the WAL file.
#include <pthread.h>

#include <system_error>

#include "audit_store_sqlite.h"

namespace zelq::audit::sqlite {
namespace {

constexpr int kCheckpointPages = 1000;           // WAL pages that wake the checkpointer
constexpr int kCommitterCheckpointPages = 50000; // past this the committer checkpoints itself

}  // namespace

int SqliteBackend::on_wal_commit(void *arg, sqlite3 *db, const char *, int pages)
{
	auto *self = static_cast<SqliteBackend *>(arg);
	if (pages >= kCommitterCheckpointPages) {
		self->note_damage(db, sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr));
	} else if (pages >= kCheckpointPages) {
		std::lock_guard<std::mutex> lock(self->checkpoint_mutex_);
		self->checkpoint_wanted_ = true;
		self->checkpoint_cv_.notify_one();
	}
	return SQLITE_OK;
}

bool SqliteBackend::start_checkpointer(std::string &error)
{
	checkpoint_db_ = connect(SQLITE_OPEN_READWRITE, error);
	if (!checkpoint_db_)
		return false;
	// A connection learns that the file is in WAL mode only when it first
	// reads it; until then a checkpoint through it does nothing at all.
	if (!exec(checkpoint_db_.get(), "PRAGMA journal_mode", error)) {
		checkpoint_db_.reset();
		return false;
	}
	checkpoint_wanted_ = checkpoint_stop_ = false;
	try {
		checkpointer_ = std::thread([this] { run_checkpointer(); });
	} catch (const std::system_error &e) {
		error = std::string("cannot start the checkpoint thread: ") + e.what();
		checkpoint_db_.reset();
		return false;
	}
	// Replaces SQLite's own automatic checkpoints on the committer's connection.
	sqlite3_wal_hook(write_db_.get(), on_wal_commit, this);
	return true;
}

void SqliteBackend::run_checkpointer()
{
	pthread_setname_np(pthread_self(), "zelq-checkpoint");
	std::unique_lock<std::mutex> lock(checkpoint_mutex_);
	for (;;) {
		checkpoint_cv_.wait(lock, [this] { return checkpoint_wanted_ || checkpoint_stop_; });
		if (checkpoint_stop_ || damaged_)
			return;
		checkpoint_wanted_ = false;
		lock.unlock();
		// PASSIVE never blocks the committer; a busy result just waits for
		// the next signal.
		sqlite3 *db = checkpoint_db_.get();
		note_damage(db, sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr));
		lock.lock();
	}
}

void SqliteBackend::stop_checkpointer(bool damaged)
{
	if (write_db_)
		sqlite3_wal_hook(write_db_.get(), nullptr, nullptr);
	if (checkpointer_.joinable()) {
		{
			std::lock_guard<std::mutex> lock(checkpoint_mutex_);
			checkpoint_stop_ = true;
			checkpoint_cv_.notify_one();
		}
		checkpointer_.join();
	}
	if (damaged)
		close_without_checkpoint(checkpoint_db_);
	checkpoint_db_.reset();
}

}  // namespace zelq::audit::sqlite
