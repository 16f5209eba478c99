// The SQLite store's quick check: pages written into the file or its WAL
// from outside, or a WAL cut short, show only when a connection reads those
// pages, which the committer (it reads few, from its cache) and the readers
// (the newest rows) may never do. So every check interval a thread of its
// own runs PRAGMA quick_check on a read-only connection of its own. In WAL
// mode a reader never holds a commit back, and the readers' connection is
// not held for the seconds a large file takes; a close interrupts a check.
#include <pthread.h>

#include <string>
#include <string_view>
#include <system_error>

#include "audit_store_sqlite.h"
#include "internal.h"
#include "zelq/logger.h"

namespace zelq::audit::sqlite {
namespace {

constexpr auto kInterruptEvery = std::chrono::milliseconds(10);

std::string first_fault(const std::string &report)
{
	std::string_view rest = report;
	while (!rest.empty()) {
		const size_t end = rest.find('\n');
		const std::string_view line = rest.substr(0, end);
		if (!line.empty() && line.rfind("*** ", 0) != 0)
			return std::string(line);
		rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
	}
	return report;
}

}  // namespace

bool SqliteBackend::start_checker(std::string &error)
{
	if (check_interval_.count() <= 0)
		return true;
	check_db_ = connect(SQLITE_OPEN_READONLY, error);
	if (!check_db_)
		return false;
	check_stop_ = checking_ = false;
	try {
		checker_ = std::thread([this] { run_checker(); });
	} catch (const std::system_error &e) {
		error = std::string("cannot start the quick-check thread: ") + e.what();
		check_db_.reset();
		return false;
	}
	return true;
}

void SqliteBackend::run_checker()
{
	pthread_setname_np(pthread_self(), "zelq-check");
	std::unique_lock<std::mutex> lock(check_mutex_);
	for (;;) {
		// At most one check per interval, counted from the end of the last.
		if (check_cv_.wait_for(lock, check_interval_, [this] { return check_stop_; }) || damaged_)
			return;
		checking_ = true;
		lock.unlock();
		check_once(check_db_.get());
		lock.lock();
		checking_ = false;
		check_cv_.notify_all();
	}
}

// One check. Its pages come from the files, not from what the connection
// cached at the last check; a file it finds damaged takes the store down.
void SqliteBackend::check_once(sqlite3 *db)
{
	sqlite3_db_release_memory(db);
	std::string error;
	Stmt stmt = prepare(db, "PRAGMA quick_check(1)", error);
	if (!stmt) {
		note_damage(db, sqlite3_extended_errcode(db));
		if (!damaged_ && sqlite3_extended_errcode(db) != SQLITE_INTERRUPT)
			zelq_log(ZELQ_LOG_WARNING, ZELQ_HERE, "Audit store %s: its quick check cannot run: %s\n",
				path_.c_str(), error.c_str());
		return;
	}
	const auto from = std::chrono::steady_clock::now();
	// "ok", or the first fault found, after a line that names the database.
	std::string found;
	int rc;
	while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
		const unsigned char *text = sqlite3_column_text(stmt.get(), 0);
		if (text && std::string_view(reinterpret_cast<const char *>(text)) != "ok")
			found = reinterpret_cast<const char *>(text);
	}
	if (!found.empty()) {
		declare_damaged("quick_check: " + first_fault(found));
		return;
	}
	note_damage(db, rc);
	if (rc == SQLITE_DONE) {
		if (zelq::internal::host_debug_enabled(__FILE__))
			zelq_log(ZELQ_LOG_DEBUG, ZELQ_HERE, "Audit store %s passed its quick check in %.3f s\n", path_.c_str(),
				std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count());
	} else if (!damaged_ && rc != SQLITE_INTERRUPT) {
		zelq_log(ZELQ_LOG_WARNING, ZELQ_HERE, "Audit store %s: its quick check did not finish: %s\n",
			path_.c_str(), sqlite3_errmsg(db));
	}
}

// A check in progress is interrupted, again until it has ended: an
// interrupt that comes before the check's statement starts is lost.
void SqliteBackend::stop_checker()
{
	if (checker_.joinable()) {
		std::unique_lock<std::mutex> lock(check_mutex_);
		check_stop_ = true;
		check_cv_.notify_all();
		while (checking_) {
			sqlite3_interrupt(check_db_.get());
			check_cv_.wait_for(lock, kInterruptEvery);
		}
		lock.unlock();
		checker_.join();
	}
	close_without_checkpoint(check_db_);
}

}  // namespace zelq::audit::sqlite
