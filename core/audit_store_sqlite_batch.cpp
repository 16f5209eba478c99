// The batch being written, as two virtual tables of the committer's
// connection: zelq_batch (a row per entry, audit_entry's columns) and
// zelq_batch_track (a row per track). One INSERT ... SELECT then writes a
// whole batch's entries and one upsert its tracks, SQLite reading each
// column straight from the rendered rows: no parameters bound per row and
// no statement stepped per few rows, which was a fifth of the committer's
// time. Both are eponymous and direct-only: they exist on this connection
// alone, never in the file's schema, and no view or trigger can use them.
#include <string_view>

#include "audit_store_sqlite.h"

namespace zelq::audit::sqlite {
namespace {

void result_text(sqlite3_context *ctx, std::string_view text)
{
	if (text.data())
		sqlite3_result_text64(ctx, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
	else
		sqlite3_result_null(ctx);
}

struct EntryTable {
	static constexpr const char *kName = "zelq_batch";
	static constexpr const char *kSchema =
		"CREATE TABLE x(host, seq, source, type, subtype, correlation, time_us, stored_us, classifiers, witnesses,"
		" snapshots)";
	static size_t rows(const BatchView &view) { return view.rows.size(); }
	static void column(const BatchView &view, size_t at, sqlite3_context *ctx, int column)
	{
		const StoredEntry &e = view.rows[at];
		switch (column) {
		case 0: result_text(ctx, e.host); break;
		case 1: sqlite3_result_int64(ctx, e.seq); break;
		case 2: result_text(ctx, e.source); break;
		case 3: sqlite3_result_int(ctx, e.type); break;
		case 4: sqlite3_result_int(ctx, e.subtype); break;
		case 5: result_text(ctx, e.correlation); break;
		case 6: sqlite3_result_int64(ctx, e.time_us); break;
		case 7: sqlite3_result_int64(ctx, view.stored_us); break;
		case 8: result_text(ctx, e.classifiers); break;
		case 9: result_text(ctx, e.witnesses); break;
		default: result_text(ctx, e.snapshots); break;
		}
	}
};

struct TrackTable {
	static constexpr const char *kName = "zelq_batch_track";
	static constexpr const char *kSchema =
		"CREATE TABLE x(correlation, track_id, track_id_json, inited_at, inited_at_json, last_us, events, last_id)";
	static size_t rows(const BatchView &view) { return view.tracks.size(); }
	static void column(const BatchView &view, size_t at, sqlite3_context *ctx, int column)
	{
		const TrackSummary &t = view.tracks[at];
		switch (column) {
		case 0: result_text(ctx, t.correlation); break;
		case 1: result_text(ctx, t.track_id); break;
		case 2: result_text(ctx, t.track_id_json); break;
		case 3: result_text(ctx, t.inited_at); break;
		case 4: result_text(ctx, t.inited_at_json); break;
		case 5: sqlite3_result_int64(ctx, t.last_us); break;
		case 6: sqlite3_result_int64(ctx, t.events); break;
		default: sqlite3_result_int64(ctx, t.last_id); break;
		}
	}
};

struct Table {
	sqlite3_vtab base;  // first, as SQLite hands out its address
	const BatchView *view;
};
struct Cursor {
	sqlite3_vtab_cursor base;  // first, likewise
	size_t at;
};

template <typename Kind>
struct Module {
	static int connect(sqlite3 *db, void *aux, int, const char *const *, sqlite3_vtab **out, char **)
	{
		if (const int rc = sqlite3_declare_vtab(db, Kind::kSchema); rc != SQLITE_OK)
			return rc;
		sqlite3_vtab_config(db, SQLITE_VTAB_DIRECTONLY);
		auto *table = static_cast<Table *>(sqlite3_malloc(sizeof(Table)));
		if (!table)
			return SQLITE_NOMEM;
		*table = {{}, static_cast<const BatchView *>(aux)};
		*out = &table->base;
		return SQLITE_OK;
	}
	static int disconnect(sqlite3_vtab *table)
	{
		sqlite3_free(table);
		return SQLITE_OK;
	}
	// Every row, in order: there is nothing to look up.
	static int best_index(sqlite3_vtab *, sqlite3_index_info *info)
	{
		info->estimatedCost = 16384;
		info->estimatedRows = 16384;
		return SQLITE_OK;
	}
	static int open(sqlite3_vtab *, sqlite3_vtab_cursor **out)
	{
		auto *cursor = static_cast<Cursor *>(sqlite3_malloc(sizeof(Cursor)));
		if (!cursor)
			return SQLITE_NOMEM;
		*cursor = {};
		*out = &cursor->base;
		return SQLITE_OK;
	}
	static int close(sqlite3_vtab_cursor *cursor)
	{
		sqlite3_free(cursor);
		return SQLITE_OK;
	}
	static Cursor &of(sqlite3_vtab_cursor *cursor) { return *reinterpret_cast<Cursor *>(cursor); }
	static const BatchView &view(sqlite3_vtab_cursor *cursor)
	{
		return *reinterpret_cast<Table *>(cursor->pVtab)->view;
	}
	static int filter(sqlite3_vtab_cursor *cursor, int, const char *, int, sqlite3_value **)
	{
		of(cursor).at = 0;
		return SQLITE_OK;
	}
	static int next(sqlite3_vtab_cursor *cursor)
	{
		++of(cursor).at;
		return SQLITE_OK;
	}
	static int eof(sqlite3_vtab_cursor *cursor) { return of(cursor).at >= Kind::rows(view(cursor)); }
	static int column(sqlite3_vtab_cursor *cursor, sqlite3_context *ctx, int column)
	{
		Kind::column(view(cursor), of(cursor).at, ctx, column);
		return SQLITE_OK;
	}
	static int rowid(sqlite3_vtab_cursor *cursor, sqlite3_int64 *rowid)
	{
		*rowid = static_cast<sqlite3_int64>(of(cursor).at);
		return SQLITE_OK;
	}
	// No xCreate: the table is eponymous only.
	static constexpr sqlite3_module make()
	{
		sqlite3_module module{};
		module.xConnect = connect;
		module.xBestIndex = best_index;
		module.xDisconnect = disconnect;
		module.xOpen = open;
		module.xClose = close;
		module.xFilter = filter;
		module.xNext = next;
		module.xEof = eof;
		module.xColumn = column;
		module.xRowid = rowid;
		return module;
	}
	static constexpr sqlite3_module kModule = make();
};

template <typename Kind>
bool add_table(sqlite3 *db, const BatchView &view, std::string &error)
{
	if (sqlite3_create_module_v2(db, Kind::kName, &Module<Kind>::kModule, const_cast<BatchView *>(&view), nullptr) ==
		SQLITE_OK)
		return true;
	error = db_error(db, "batch table");
	return false;
}

}  // namespace

bool add_batch_tables(sqlite3 *db, const BatchView &view, std::string &error)
{
	return add_table<EntryTable>(db, view, error) && add_table<TrackTable>(db, view, error);
}

}  // namespace zelq::audit::sqlite
