// The SQLite store under faults of its file and its disk: a file removed or
// replaced while open, a damaged file, a full disk, a COMMIT that fails.
//
// The faults come from inside this process's SQLite, which the store
// shares: a commit hook on every connection (installed as an automatic
// extension) and a file system layer that runs out of room.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "zelq/audit.h"
#include "zelq/rco.h"

namespace {

using namespace std::chrono_literals;
using zelq_test::LogCapture;
using zelq_test::read_file;
using zelq_test::TempDir;
using zelq_test::wait_until;
using zelq_test::InPlace;
using zelq_test::damage_in_place;

// ---- A commit hook on every connection of this process ----

struct CommitFaults {
	std::atomic<int> refuse{0};            // commits still to turn into rollbacks
	std::atomic<const char *> remove{nullptr}; // a file to remove during the next commit
	// Two names to swap during the next commit: the store's file goes
	// elsewhere and what stood there takes its name.
	std::atomic<const char *> swap{nullptr};
	std::atomic<const char *> swap_with{nullptr};
};
CommitFaults commit_faults;

int on_commit(void *)
{
	if (const char *path = commit_faults.remove.exchange(nullptr))
		::unlink(path);
	if (const char *path = commit_faults.swap.exchange(nullptr))
		::renameat2(AT_FDCWD, path, AT_FDCWD, commit_faults.swap_with.load(), RENAME_EXCHANGE);
	int left = commit_faults.refuse.load();
	while (left > 0 && !commit_faults.refuse.compare_exchange_weak(left, left - 1)) {
	}
	return left > 0 ? 1 : 0;
}

int install_commit_hook(sqlite3 *db, char **, const sqlite3_api_routines *)
{
	sqlite3_commit_hook(db, on_commit, nullptr);
	return SQLITE_OK;
}

const auto kInstallCommitHook = reinterpret_cast<void (*)(void)>(install_commit_hook);

// ---- A file system that runs out of room, or reads slowly ----

// The default VFS for as long as it lives: the database and WAL files may
// grow only by the bytes `room` still allows, as on a disk that fills up;
// writing within a file's present size always works. Each read of a
// database file waits `read_delay` (counted in slow_reads), as on a disk
// far slower than the one under the test.
class TestDisk {
public:
	TestDisk()
	{
		real_ = sqlite3_vfs_find(nullptr);
		vfs_.iVersion = 2;
		vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
		vfs_.mxPathname = real_->mxPathname;
		vfs_.zName = "zelq-test-full-disk";
		vfs_.pAppData = this;
		vfs_.xOpen = open;
		vfs_.xDelete = [](sqlite3_vfs *v, const char *name, int sync) { return real(v)->xDelete(real(v), name, sync); };
		vfs_.xAccess = [](sqlite3_vfs *v, const char *name, int flags, int *out) {
			return real(v)->xAccess(real(v), name, flags, out);
		};
		vfs_.xFullPathname = [](sqlite3_vfs *v, const char *name, int n, char *out) {
			return real(v)->xFullPathname(real(v), name, n, out);
		};
		vfs_.xDlOpen = [](sqlite3_vfs *v, const char *name) { return real(v)->xDlOpen(real(v), name); };
		vfs_.xDlError = [](sqlite3_vfs *v, int n, char *out) { real(v)->xDlError(real(v), n, out); };
		vfs_.xDlSym = [](sqlite3_vfs *v, void *h, const char *sym) { return real(v)->xDlSym(real(v), h, sym); };
		vfs_.xDlClose = [](sqlite3_vfs *v, void *h) { real(v)->xDlClose(real(v), h); };
		vfs_.xRandomness = [](sqlite3_vfs *v, int n, char *out) { return real(v)->xRandomness(real(v), n, out); };
		vfs_.xSleep = [](sqlite3_vfs *v, int us) { return real(v)->xSleep(real(v), us); };
		vfs_.xCurrentTime = [](sqlite3_vfs *v, double *out) { return real(v)->xCurrentTime(real(v), out); };
		vfs_.xGetLastError = [](sqlite3_vfs *v, int n, char *out) { return real(v)->xGetLastError(real(v), n, out); };
		vfs_.xCurrentTimeInt64 = [](sqlite3_vfs *v, sqlite3_int64 *out) {
			return real(v)->xCurrentTimeInt64(real(v), out);
		};
		sqlite3_vfs_register(&vfs_, 1);
	}
	~TestDisk() { sqlite3_vfs_unregister(&vfs_); }
	TestDisk(const TestDisk &) = delete;
	TestDisk &operator=(const TestDisk &) = delete;

	void set_room(int64_t bytes) { room_ = bytes; }
	void set_read_delay(std::chrono::microseconds delay) { read_delay_us_ = delay.count(); }
	int64_t slow_reads() const { return slow_reads_; }

private:
	struct File {
		sqlite3_file base;
		TestDisk *disk;
		bool limited;
		bool main_db;
		sqlite3_file *real() { return reinterpret_cast<sqlite3_file *>(this + 1); }
	};
	static sqlite3_vfs *real(sqlite3_vfs *v) { return static_cast<TestDisk *>(v->pAppData)->real_; }
	static sqlite3_file *inner(sqlite3_file *f) { return reinterpret_cast<File *>(f)->real(); }

	bool take(int64_t bytes)
	{
		int64_t left = room_.load();
		while (left >= bytes && !room_.compare_exchange_weak(left, left - bytes)) {
		}
		return left >= bytes;
	}

	static int open(sqlite3_vfs *v, const char *name, sqlite3_file *file, int flags, int *out_flags)
	{
		auto *f = reinterpret_cast<File *>(file);
		f->base.pMethods = nullptr;
		const int rc = real(v)->xOpen(real(v), name, f->real(), flags, out_flags);
		if (!f->real()->pMethods)
			return rc;
		f->disk = static_cast<TestDisk *>(v->pAppData);
		f->limited = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0;
		f->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
		f->base.pMethods = &kMethods;
		return rc;
	}

	static int write(sqlite3_file *file, const void *data, int amount, sqlite3_int64 offset)
	{
		auto *f = reinterpret_cast<File *>(file);
		sqlite3_int64 size = 0;
		if (f->limited && f->real()->pMethods->xFileSize(f->real(), &size) == SQLITE_OK && offset + amount > size &&
			!f->disk->take(offset + amount - size))
			return SQLITE_FULL;
		return f->real()->pMethods->xWrite(f->real(), data, amount, offset);
	}

	static int read(sqlite3_file *file, void *out, int amount, sqlite3_int64 offset)
	{
		auto *f = reinterpret_cast<File *>(file);
		if (const int64_t delay = f->disk->read_delay_us_.load(); delay > 0 && f->main_db) {
			++f->disk->slow_reads_;
			std::this_thread::sleep_for(std::chrono::microseconds(delay));
		}
		return f->real()->pMethods->xRead(f->real(), out, amount, offset);
	}

	static constexpr sqlite3_io_methods kMethods = {
		3,
		[](sqlite3_file *f) { return inner(f)->pMethods->xClose(inner(f)); },
		read,
		write,
		[](sqlite3_file *f, sqlite3_int64 size) { return inner(f)->pMethods->xTruncate(inner(f), size); },
		[](sqlite3_file *f, int flags) { return inner(f)->pMethods->xSync(inner(f), flags); },
		[](sqlite3_file *f, sqlite3_int64 *size) { return inner(f)->pMethods->xFileSize(inner(f), size); },
		[](sqlite3_file *f, int lock) { return inner(f)->pMethods->xLock(inner(f), lock); },
		[](sqlite3_file *f, int lock) { return inner(f)->pMethods->xUnlock(inner(f), lock); },
		[](sqlite3_file *f, int *out) { return inner(f)->pMethods->xCheckReservedLock(inner(f), out); },
		[](sqlite3_file *f, int op, void *arg) { return inner(f)->pMethods->xFileControl(inner(f), op, arg); },
		[](sqlite3_file *f) { return inner(f)->pMethods->xSectorSize(inner(f)); },
		[](sqlite3_file *f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); },
		[](sqlite3_file *f, int region, int size, int extend, void volatile **out) {
			return inner(f)->pMethods->xShmMap(inner(f), region, size, extend, out);
		},
		[](sqlite3_file *f, int offset, int n, int flags) { return inner(f)->pMethods->xShmLock(inner(f), offset, n, flags); },
		[](sqlite3_file *f) { inner(f)->pMethods->xShmBarrier(inner(f)); },
		[](sqlite3_file *f, int remove) { return inner(f)->pMethods->xShmUnmap(inner(f), remove); },
		[](sqlite3_file *f, sqlite3_int64 at, int n, void **out) { return inner(f)->pMethods->xFetch(inner(f), at, n, out); },
		[](sqlite3_file *f, sqlite3_int64 at, void *p) { return inner(f)->pMethods->xUnfetch(inner(f), at, p); },
	};

	sqlite3_vfs *real_ = nullptr;
	sqlite3_vfs vfs_{};
	std::atomic<int64_t> room_{INT64_MAX};
	std::atomic<int64_t> read_delay_us_{0};
	std::atomic<int64_t> slow_reads_{0};
};

// ---- The store and its file ----

// An entry with a payload of about `pad` bytes, on one of ten tracks.
int push_entry(const std::string &source, int n, size_t pad = 0)
{
	const timeval tv{1700000000 + n, 0};
	const std::string track = "track-" + std::to_string(n % 10);
	zelq_auditentry *entry = zelq_auditentry_alloc2(source.c_str(), 3, 81, track.c_str(), &tv);
	if (!entry)
		return -1;
	zelq_auditentry_add_classifier2(entry, "GEO-CoT-trackid", "{\"value\":\"%s\"}", track.c_str());
	zelq_auditentry_add_classifier2(entry, "message", "{\"text\":\"%d %s\"}", n, std::string(pad, 'x').c_str());
	const int result = zelq_auditlog_push(entry);
	__rco_ref(entry, -1, "", ZELQ_HERE);
	return result;
}

zelq_audit_stats stats()
{
	zelq_audit_stats out{};
	zelq_auditlog_stats(&out);
	return out;
}

bool committed_reaches(uint64_t count, std::chrono::milliseconds limit = 10s)
{
	return wait_until([&] { return stats().committed >= count; }, limit);
}

// One text per row of a query on the file, columns joined with '|'.
std::string query(const std::string &path, const char *sql)
{
	zelq_test::SqliteFile file(path);
	const auto rows = file.query(sql);
	if (!rows)
		return zelq_test::concat({"(", file.error(), ")"});
	std::string out;
	for (const auto &row : *rows) {
		for (size_t i = 0; i < row.size(); ++i)
			out += (i ? "|" : "") + row[i];
		out += ';';
	}
	return out;
}

void overwrite(const std::string &path, off_t offset, size_t length)
{
	const int fd = ::open(path.c_str(), O_WRONLY);
	ASSERT_GE(fd, 0) << path;
	const std::string garbage(length, '\xab');
	ASSERT_EQ(pwrite(fd, garbage.data(), garbage.size(), offset), static_cast<ssize_t>(garbage.size()));
	::close(fd);
}

struct StoreStopper {
	~StoreStopper() { zelq_auditlog_stop(); }
};

class SqliteStoreFaults : public ::testing::Test {
protected:
	void TearDown() override
	{
		zelq_auditlog_stop();
		sqlite3_cancel_auto_extension(kInstallCommitHook);
		commit_faults.refuse = 0;
		commit_faults.remove = nullptr;
		commit_faults.swap = nullptr;
	}

	void start(unsigned stop_grace_ms = 0, int64_t check_interval_ms = 0)
	{
		zelq_audit_options options{};
		options.host_name = "test-host";
		options.stop_grace_ms = stop_grace_ms;
		options.check_interval_ms = check_interval_ms;
		ASSERT_EQ(zelq_auditlog_start(path_.c_str(), &options), 0);
	}
	void push(const std::string &source, int from, int count, size_t pad = 0)
	{
		for (int i = from; i < from + count; ++i)
			ASSERT_EQ(push_entry(source, i, pad), 0);
	}

	TempDir dir_;
	std::string path_ = dir_.file("audit.db");
};

// rm of the file, another file moved over it, or rm while a batch commits:
// the store says so, goes down, and reopens at the path, and the file there
// ends up holding every entry from the first one that could have gone into
// the old file, each once.
TEST_F(SqliteStoreFaults, RemovedOrReplacedFileIsReopenedAndGetsTheBatchInFlight)
{
	enum class Fault { kRemoved, kMovedOver, kRemovedDuringCommit };
	for (const Fault fault : {Fault::kRemoved, Fault::kMovedOver, Fault::kRemovedDuringCommit}) {
		SCOPED_TRACE(static_cast<int>(fault));
		TempDir dir;
		path_ = dir.file("audit.db");
		ASSERT_EQ(sqlite3_auto_extension(kInstallCommitHook), SQLITE_OK);
		start();
		push("before", 0, 100);
		ASSERT_TRUE(committed_reaches(100));
		LogCapture log;
		switch (fault) {
		case Fault::kRemoved:
			ASSERT_EQ(::unlink(path_.c_str()), 0);
			break;
		case Fault::kMovedOver:
			zelq_test::write_file(dir.file("other.db"), "");
			ASSERT_EQ(::rename(dir.file("other.db").c_str(), path_.c_str()), 0);
			break;
		case Fault::kRemovedDuringCommit:
			commit_faults.remove = path_.c_str();
			break;
		}
		push("after", 100, 50);
		ASSERT_TRUE(committed_reaches(150)) << log.joined();
		EXPECT_EQ(commit_faults.remove.load(), nullptr);
		EXPECT_TRUE(log.contains("Audit store " + path_ + " was removed or replaced")) << log.joined();
		EXPECT_TRUE(log.contains("unavailable")) << log.joined();
		EXPECT_TRUE(log.contains("available again")) << log.joined();
		EXPECT_EQ(stats().committed, 150u);
		EXPECT_EQ(stats().connected, 1);
		EXPECT_EQ(query(path_, "SELECT count(*), count(DISTINCT seq), min(seq), max(seq), min(source) FROM audit_entry"),
			"50|50|101|150|after;");
		EXPECT_EQ(query(path_, "SELECT sum(events) FROM track"), "50;");
		EXPECT_EQ(query(path_, "PRAGMA user_version"), "2;");
		zelq_auditlog_stop();
		sqlite3_cancel_auto_extension(kInstallCommitHook);
	}
}

// The file moved away during a commit and back before the retry: the batch
// is in it although the write failed, and when it is offered again no seq
// goes in twice. While the file is away a folder stands at the path, which
// the store cannot open (nor create a new file there).
TEST_F(SqliteStoreFaults, FileMovedAwayDuringACommitAndBackGetsNoSeqTwice)
{
	ASSERT_EQ(sqlite3_auto_extension(kInstallCommitHook), SQLITE_OK);
	start();
	push("before", 0, 100);
	ASSERT_TRUE(committed_reaches(100));
	const std::string away = dir_.file("away");
	ASSERT_EQ(::mkdir(away.c_str(), 0700), 0);
	LogCapture log;
	commit_faults.swap_with = away.c_str();
	commit_faults.swap = path_.c_str();
	push("after", 100, 50);
	ASSERT_TRUE(wait_until([&] { return log.contains("was removed or replaced"); }, 10s)) << log.joined();
	ASSERT_EQ(commit_faults.swap.load(), nullptr);
	ASSERT_EQ(::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, away.c_str(), RENAME_EXCHANGE), 0);
	ASSERT_TRUE(committed_reaches(150)) << log.joined();
	// Said just after the retry's entries are counted.
	EXPECT_TRUE(wait_until([&] { return log.contains("available again"); }, 5s)) << log.joined();
	EXPECT_EQ(stats().committed, 150u);
	EXPECT_EQ(query(path_, "SELECT count(*), count(DISTINCT seq), min(seq), max(seq) FROM audit_entry"),
		"150|150|1|150;");
	EXPECT_EQ(query(path_, "SELECT sum(events) FROM track"), "150;");
}

// The main file moved away, or a good copy of a store moved over it, while
// thousands of entries go in: the old file's WAL goes into the old file and
// its -wal/-shm leave the path before the file at the path is opened. Every
// entry counted stored is in the moved file or the one at the path (each
// file holds a seq once), both pass integrity_check, and a copy moved over
// keeps all its rows and takes the entries after.
TEST_F(SqliteStoreFaults, FileMovedAwayOrCopyMovedOverUnderLoadLosesNothing)
{
	constexpr int kEntries = 4000;
	constexpr int kCopyRows = 300;
	enum class Fault { kMovedAway, kCopyMovedOver };
	for (const Fault fault : {Fault::kMovedAway, Fault::kCopyMovedOver}) {
		SCOPED_TRACE(static_cast<int>(fault));
		TempDir dir;
		const std::string good = dir.file("good.db"), away = dir.file("away.db");
		{
			zelq_audit_options options{};
			options.host_name = "other-host";  // its own seqs: none is taken as stored already
			ASSERT_EQ(zelq_auditlog_start(good.c_str(), &options), 0);
			push("copy", 0, kCopyRows);
			ASSERT_TRUE(committed_reaches(kCopyRows));
			zelq_auditlog_stop();
		}
		path_ = dir.file("audit.db");
		start();
		// Half the entries, the move while they commit, then the rest.
		std::atomic<bool> moved{false};
		std::thread mover([&] {
			if (!committed_reaches(kEntries / 8, 10s))
				return;
			if (fault == Fault::kMovedAway) {
				moved = ::rename(path_.c_str(), away.c_str()) == 0;
			} else {
				const std::string copy = dir.file("x");
				moved = std::filesystem::copy_file(good, copy) && ::rename(copy.c_str(), path_.c_str()) == 0;
			}
		});
		push("load", 1, kEntries / 2);
		mover.join();
		ASSERT_TRUE(moved);
		push("load", 1 + kEntries / 2, kEntries / 2);
		ASSERT_TRUE(committed_reaches(kEntries, 20s));
		zelq_auditlog_stop();
		EXPECT_EQ(query(path_, "PRAGMA integrity_check"), "ok;");
		const char *load_rows = "SELECT count(*) = count(DISTINCT seq), min(seq), max(seq) FROM audit_entry"
					" WHERE host = 'test-host'";
		const std::string at_path = query(path_, load_rows);
		EXPECT_EQ(at_path.substr(0, 2), "1|") << at_path;
		if (fault == Fault::kMovedAway) {
			EXPECT_EQ(query(away, "PRAGMA integrity_check"), "ok;");
			const std::string moved_rows = query(away, load_rows);
			EXPECT_EQ(moved_rows.substr(0, 4), "1|1|") << moved_rows;
			// The moved file holds 1..k, the one at the path k' <= k + 1 up to the last.
			const int max_away = std::atoi(moved_rows.substr(moved_rows.rfind('|') + 1).c_str());
			EXPECT_LE(std::atoi(at_path.substr(2, at_path.rfind('|') - 2).c_str()), max_away + 1) << at_path;
		} else {
			EXPECT_EQ(query(path_, "SELECT count(*) FROM audit_entry WHERE host = 'other-host'"),
				std::to_string(kCopyRows) + ";");
			EXPECT_GT(query(path_, "SELECT count(*) FROM audit_entry WHERE host = 'test-host'"), "0;");
		}
		EXPECT_EQ(at_path.substr(at_path.rfind('|') + 1), std::to_string(kEntries) + ";") << at_path;
		EXPECT_FALSE(std::filesystem::exists(dir.file("x")));
	}
}

// SQLite's verdict at open: the file is refused and not touched.
TEST_F(SqliteStoreFaults, DamagedFileAtStartIsRefusedAndLeftAsItIs)
{
	struct Damage {
		const char *what;
		off_t offset;
		size_t length;
	};
	for (const Damage &damage : {Damage{"header", 0, 100}, Damage{"schema page", 100, 3996}}) {
		SCOPED_TRACE(damage.what);
		TempDir dir;
		path_ = dir.file("audit.db");
		start();
		push("stored", 0, 10);
		zelq_auditlog_stop();
		overwrite(path_, damage.offset, damage.length);
		const std::string damaged = read_file(path_);
		LogCapture log;
		EXPECT_EQ(zelq_auditlog_start(path_.c_str(), nullptr), -1);
		EXPECT_TRUE(log.contains("Audit store " + path_ + " cannot be opened: the file is damaged")) << log.joined();
		EXPECT_TRUE(log.contains("integrity_check")) << log.joined();
		EXPECT_EQ(read_file(path_), damaged);
	}
}

// Damage found while running (here the header, overwritten in place after a
// checkpoint emptied the WAL): the store goes down at once, never writes to
// the file again, what it is given is written off as it comes (said once),
// and a stop does not wait the grace time for it.
TEST_F(SqliteStoreFaults, FileDamagedWhileRunningIsNotWrittenToAgain)
{
	start();
	push("stored", 0, 100);
	ASSERT_TRUE(committed_reaches(100));
	{
		zelq_test::SqliteFile file(path_, true);
		ASSERT_EQ(query(path_, "SELECT count(*) FROM audit_entry"), "100;");
		const auto busy = file.query("PRAGMA wal_checkpoint(TRUNCATE)");
		ASSERT_TRUE(busy && !busy->empty()) << file.error();
		ASSERT_EQ(busy->front().front(), "0");
	}
	overwrite(path_, 0, 100);
	const std::string damaged = read_file(path_);
	LogCapture log;
	push("held", 100, 20);
	ASSERT_TRUE(wait_until([&] { return log.contains("is damaged"); }, 10s)) << log.joined();
	EXPECT_TRUE(log.contains("Audit store " + path_ + " is damaged")) << log.joined();
	EXPECT_TRUE(wait_until([] { return stats().connected == 0; }, 5s));
	push("held", 120, 5);
	std::this_thread::sleep_for(200ms);
	EXPECT_EQ(stats().committed, 100u);
	EXPECT_EQ(zelq_auditlog_flush(), -1);
	EXPECT_TRUE(wait_until([] { return stats().written_off == 25; }, 5s));
	const auto from = std::chrono::steady_clock::now();
	EXPECT_EQ(zelq_auditlog_stop(), -1);
	EXPECT_LT(std::chrono::steady_clock::now() - from, 5s);  // the grace is 10 s
	EXPECT_EQ(stats().written_off, 25u);
	EXPECT_TRUE(log.contains("25 entries could not be stored")) << log.joined();
	EXPECT_EQ(log.count("can no longer be written to"), 1u) << log.joined();
	EXPECT_EQ(log.count("is damaged"), 1u) << log.joined();
	EXPECT_EQ(read_file(path_), damaged);
}

// Damage written into the files in place while nothing reads there: the
// quick check finds it, the store goes down for good with the damage line,
// what comes after is written off as it comes, a stop says so (-1: exit
// status 3) without waiting its grace, nothing more is counted stored, and
// neither file is written to again.
TEST_F(SqliteStoreFaults, DamageWrittenInPlaceIsFoundByTheQuickCheck)
{
	for (const InPlace damage : {InPlace::kMainPages, InPlace::kWalPages, InPlace::kWalCut}) {
		SCOPED_TRACE(name_of(damage));
		TempDir dir;
		path_ = dir.file("audit.db");
		start(0, 50);
		push("stored", 0, 200, 200);
		ASSERT_TRUE(committed_reaches(200));
		LogCapture log;
		damage_in_place(damage, path_);
		const std::string main_bytes = read_file(path_), wal_bytes = read_file(path_ + "-wal");
		ASSERT_TRUE(wait_until([&] { return log.contains("Audit store " + path_ + " is damaged"); }, 10s))
			<< log.joined();
		push("after", 200, 20);
		EXPECT_TRUE(wait_until([] { return stats().written_off == 20; }, 5s)) << log.joined();
		const auto from = std::chrono::steady_clock::now();
		EXPECT_EQ(zelq_auditlog_stop(), -1);
		EXPECT_LT(std::chrono::steady_clock::now() - from, 5s);  // the grace is 10 s
		const zelq_audit_stats after = stats();
		EXPECT_EQ(after.committed, 200u);
		EXPECT_EQ(after.written_off, 20u);
		EXPECT_EQ(log.count("Audit store " + path_ + " is damaged"), 1u) << log.joined();
		EXPECT_EQ(log.count("can no longer be written to"), 1u) << log.joined();
		EXPECT_TRUE(log.contains("20 entries could not be stored")) << log.joined();
		EXPECT_EQ(read_file(path_), main_bytes);
		EXPECT_EQ(read_file(path_ + "-wal"), wal_bytes);
	}
}

// The same damage found by a check while no entry comes: the stop says the
// store failed for good and fails (exit status 3), though it has nothing
// to write off. With the check off the damage goes unseen by the store
// until something reads it.
TEST_F(SqliteStoreFaults, StopAfterDamageFoundFailsAndACheckIntervalOfZeroChecksNothing)
{
	const struct {
		const char *what;
		int64_t interval_ms;
		bool found;
	} cases[] = {{"checked every 50 ms", 50, true}, {"check off", -1, false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		TempDir dir;
		path_ = dir.file("audit.db");
		start(0, c.interval_ms);
		push("stored", 0, 200, 200);
		ASSERT_TRUE(committed_reaches(200));
		LogCapture log;
		damage_in_place(InPlace::kMainPages, path_);
		if (c.found)
			EXPECT_TRUE(wait_until([&] { return log.contains("is damaged"); }, 10s)) << log.joined();
		else
			std::this_thread::sleep_for(1s);  // twenty intervals of the other case
		EXPECT_EQ(zelq_auditlog_stop(), c.found ? -1 : 0);
		EXPECT_EQ(log.contains("is damaged"), c.found) << log.joined();
		EXPECT_EQ(log.count("can no longer be written to"), c.found ? 1u : 0u) << log.joined();
		EXPECT_EQ(stats().committed, 200u);
	}
}

// A check of a file on a slow disk takes many seconds; a stop in the middle
// of it interrupts it and is not held up, and says nothing of damage.
TEST_F(SqliteStoreFaults, StopInterruptsACheckInProgress)
{
	TestDisk disk;
	const StoreStopper stopper;
	start(0, 50);
	push("stored", 0, 2000, 4000);
	ASSERT_TRUE(committed_reaches(2000));
	{
		zelq_test::SqliteFile file(path_, true);
		ASSERT_TRUE(file.query("PRAGMA wal_checkpoint(TRUNCATE)")) << file.error();
	}
	LogCapture log;
	// About 2,500 pages at 5 ms each: a check would take over 10 s.
	disk.set_read_delay(5ms);
	ASSERT_TRUE(wait_until([&] { return disk.slow_reads() > 20; }, 10s)) << "no check began";
	const auto from = std::chrono::steady_clock::now();
	EXPECT_EQ(zelq_auditlog_stop(), 0);
	EXPECT_LT(std::chrono::steady_clock::now() - from, 2s);
	disk.set_read_delay(0ms);
	EXPECT_FALSE(log.contains("damaged")) << log.joined();
	EXPECT_FALSE(log.contains("quick check did not finish")) << log.joined();
	EXPECT_FALSE(log.contains("quick check cannot run")) << log.joined();
}

// A disk that fills up takes what still fits: the batch goes in ever
// smaller pieces, each its own transaction, and the rest follows as room
// comes back; nothing is stored or counted twice.
TEST_F(SqliteStoreFaults, TestDiskStoresWhatFitsAndTheRestAsRoomComesBack)
{
	TestDisk disk;
	const StoreStopper stopper;  // the store closes before the file system under it goes
	start();
	push("before", 0, 100, 2000);
	ASSERT_TRUE(committed_reaches(100));
	LogCapture log;
	disk.set_room(0);
	push("full", 100, 2000, 2000);
	ASSERT_TRUE(wait_until([&] { return log.contains("unavailable"); }, 10s)) << log.joined();
	EXPECT_EQ(query(path_, "SELECT count(*) FROM audit_entry"), "100;");

	// Room for a few dozen entries of 2 kB: less than any batch of them.
	disk.set_room(64 * 1024);
	const auto stored = [&] { return std::stoi(query(path_, "SELECT count(*) FROM audit_entry")); };
	ASSERT_TRUE(wait_until([&] { return stored() > 100; }, 10s)) << log.joined();
	EXPECT_LT(stored(), 2100);

	disk.set_room(INT64_MAX);
	ASSERT_TRUE(committed_reaches(2100, 20s)) << log.joined();
	EXPECT_EQ(stats().committed, 2100u);
	EXPECT_TRUE(log.contains("available again")) << log.joined();
	EXPECT_EQ(query(path_, "SELECT count(*), count(DISTINCT seq), min(seq), max(seq) FROM audit_entry"),
		"2100|2100|1|2100;");
	EXPECT_EQ(query(path_, "SELECT count(*), sum(events) FROM track"), "10|2100;");
}

// A stop while the disk stays full, after pieces of a batch went in: what
// the file holds is counted as committed and stored, the rest as written
// off, together every entry pushed.
TEST_F(SqliteStoreFaults, StopOnATestDiskCountsThePiecesThatWentIn)
{
	TestDisk disk;
	const StoreStopper stopper;
	start(300);
	push("before", 0, 100, 2000);
	ASSERT_TRUE(committed_reaches(100));
	LogCapture log;
	disk.set_room(64 * 1024);  // room for a few dozen of the entries to come, then none
	push("full", 100, 2000, 2000);
	const auto stored = [&] { return std::stoull(query(path_, "SELECT count(*) FROM audit_entry")); };
	ASSERT_TRUE(wait_until([&] { return log.contains("unavailable") && stored() > 100; }, 10s)) << log.joined();
	EXPECT_EQ(zelq_auditlog_stop(), -1);
	const zelq_audit_stats after = stats();
	EXPECT_EQ(after.pushed, 2100u);
	EXPECT_EQ(after.committed + after.written_off, 2100u);
	EXPECT_EQ(after.committed, stored());
	EXPECT_LT(after.committed, 2100u);
	EXPECT_EQ(query(path_, "SELECT count(DISTINCT seq) = count(*), max(seq) = count(*) FROM audit_entry"), "1|1;");
	EXPECT_TRUE(log.contains(std::to_string(after.written_off) + " entries could not be stored")) << log.joined();
	const auto counts = zelq_test::audit_stop_counts(log.joined());
	ASSERT_TRUE(counts) << log.joined();
	EXPECT_EQ(counts->first, 2100);
	EXPECT_EQ(static_cast<uint64_t>(counts->second), after.committed);
}

// A COMMIT that fails stores nothing: the batch is offered again, and each
// entry is stored and counted once.
TEST_F(SqliteStoreFaults, FailedCommitIsRetriedAndCountedOnce)
{
	ASSERT_EQ(sqlite3_auto_extension(kInstallCommitHook), SQLITE_OK);
	start();
	LogCapture log;
	commit_faults.refuse = 1;
	push("retried", 0, 500);
	ASSERT_TRUE(committed_reaches(500)) << log.joined();
	EXPECT_EQ(commit_faults.refuse.load(), 0);
	EXPECT_TRUE(log.contains("commit")) << log.joined();
	EXPECT_TRUE(log.contains("available again")) << log.joined();
	std::this_thread::sleep_for(100ms);
	EXPECT_EQ(stats().committed, 500u);
	EXPECT_EQ(query(path_, "SELECT count(*), count(DISTINCT seq), min(seq), max(seq) FROM audit_entry"),
		"500|500|1|500;");
	EXPECT_EQ(query(path_, "SELECT count(*), sum(events) FROM track"), "10|500;");
}

}  // namespace
