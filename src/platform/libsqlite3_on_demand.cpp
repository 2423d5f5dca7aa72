// The SQLite functions tessary calls, loading libsqlite3 when the first of
// them is called. The library is built to resolve all of its symbols at load
// (some sixteen hundred relocations), a fifth of every start-up, while only
// runs that ask the verdict cache open a database. Each function forwards to
// the real one; without the library, opening fails with the reason.

#include <sqlite3.h>

#include "platform/shared_library.h"

namespace {

// Created on first use and shared by all functions below, so a run that opens no database does not
// load the library.
tessary::SharedLibrary& libsqlite3() {
  static tessary::SharedLibrary lib("libsqlite3.so.0");
  return lib;
}

}  // namespace

extern "C" {

int sqlite3_open_v2(const char* filename, sqlite3** db, int flags, const char* vfs) {
  // Cleared before forwarding, so that the caller holds null and not an unset pointer when the
  // library is missing. It can then pass it to sqlite3_close without harm.
  if (db) *db = nullptr;
  TESSARY_FORWARD(libsqlite3, sqlite3_open_v2, SQLITE_CANTOPEN, filename, db, flags, vfs);
}

int sqlite3_open(const char* filename, sqlite3** db) {
  if (db) *db = nullptr;
  TESSARY_FORWARD(libsqlite3, sqlite3_open, SQLITE_CANTOPEN, filename, db);
}

// Without the library no connection can exist, so closing has nothing to do and reports success,
// as SQLite does for a null connection.
int sqlite3_close(sqlite3* db) { TESSARY_FORWARD(libsqlite3, sqlite3_close, SQLITE_OK, db); }
int sqlite3_close_v2(sqlite3* db) { TESSARY_FORWARD(libsqlite3, sqlite3_close_v2, SQLITE_OK, db); }
// SQLITE_MISUSE is the fallback for calls that need an open connection or a statement.
int sqlite3_busy_timeout(sqlite3* db, int ms) { TESSARY_FORWARD(libsqlite3, sqlite3_busy_timeout, SQLITE_MISUSE, db, ms); }

int sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**), void* arg, char** errmsg) {
  TESSARY_FORWARD(libsqlite3, sqlite3_exec, SQLITE_MISUSE, db, sql, callback, arg, errmsg);
}

int sqlite3_prepare_v2(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** stmt, const char** tail) {
  // As with opening, a failed call must not leave an old or unset statement behind for
  // sqlite3_finalize.
  if (stmt) *stmt = nullptr;
  TESSARY_FORWARD(libsqlite3, sqlite3_prepare_v2, SQLITE_MISUSE, db, sql, bytes, stmt, tail);
}

int sqlite3_prepare_v3(sqlite3* db, const char* sql, int bytes, unsigned int flags, sqlite3_stmt** stmt,
                       const char** tail) {
  if (stmt) *stmt = nullptr;
  TESSARY_FORWARD(libsqlite3, sqlite3_prepare_v3, SQLITE_MISUSE, db, sql, bytes, flags, stmt, tail);
}

// Succeeds on the fallback like closing does: finalizing a null statement is a no-op in SQLite.
int sqlite3_finalize(sqlite3_stmt* stmt) { TESSARY_FORWARD(libsqlite3, sqlite3_finalize, SQLITE_OK, stmt); }
int sqlite3_reset(sqlite3_stmt* stmt) { TESSARY_FORWARD(libsqlite3, sqlite3_reset, SQLITE_MISUSE, stmt); }
int sqlite3_clear_bindings(sqlite3_stmt* stmt) { TESSARY_FORWARD(libsqlite3, sqlite3_clear_bindings, SQLITE_MISUSE, stmt); }
// The fallback is neither SQLITE_ROW nor SQLITE_DONE, so a loop over rows ends and the caller sees
// an error.
int sqlite3_step(sqlite3_stmt* stmt) { TESSARY_FORWARD(libsqlite3, sqlite3_step, SQLITE_MISUSE, stmt); }

int sqlite3_bind_blob(sqlite3_stmt* stmt, int i, const void* data, int n, void (*destructor)(void*)) {
  TESSARY_FORWARD(libsqlite3, sqlite3_bind_blob, SQLITE_MISUSE, stmt, i, data, n, destructor);
}

int sqlite3_bind_int64(sqlite3_stmt* stmt, int i, sqlite3_int64 v) {
  TESSARY_FORWARD(libsqlite3, sqlite3_bind_int64, SQLITE_MISUSE, stmt, i, v);
}

const void* sqlite3_column_blob(sqlite3_stmt* stmt, int col) {
  TESSARY_FORWARD(libsqlite3, sqlite3_column_blob, nullptr, stmt, col);
}

// Zero agrees with the null that sqlite3_column_blob falls back to: an empty value.
int sqlite3_column_bytes(sqlite3_stmt* stmt, int col) { TESSARY_FORWARD(libsqlite3, sqlite3_column_bytes, 0, stmt, col); }

sqlite3_int64 sqlite3_column_int64(sqlite3_stmt* stmt, int col) {
  TESSARY_FORWARD(libsqlite3, sqlite3_column_int64, 0, stmt, col);
}

int sqlite3_column_type(sqlite3_stmt* stmt, int col) {
  // The fallbacks of the column functions agree on a column without a value.
  TESSARY_FORWARD(libsqlite3, sqlite3_column_type, SQLITE_NULL, stmt, col);
}

int sqlite3_changes(sqlite3* db) { TESSARY_FORWARD(libsqlite3, sqlite3_changes, 0, db); }

const char* sqlite3_errmsg(sqlite3* db) {
  // With no library there is no connection to ask, so the reason for the failed load is returned,
  // also for a null `db`.
  TESSARY_FORWARD(libsqlite3, sqlite3_errmsg, libsqlite3().loadError().c_str(), db);
}

const char* sqlite3_errstr(int rc) { TESSARY_FORWARD(libsqlite3, sqlite3_errstr, libsqlite3().loadError().c_str(), rc); }

void sqlite3_free(void* p) {
  // Frees only what SQLite allocated, such as the message sqlite3_exec leaves in `errmsg`. Without
  // the library no such memory exists.
  static auto* const real = tessary::FindFunction<decltype(::sqlite3_free)>(libsqlite3(), "sqlite3_free");
  if (real) real(p);
}

}  // extern "C"
