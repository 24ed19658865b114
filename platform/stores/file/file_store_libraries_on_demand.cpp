// SQLite, libargon2 and libkeyutils on demand: the functions of theirs the
// file store calls, each forwarding to its library, opened with dlopen at the
// first of them (base/on_demand.h). The shared library is built with this
// file and links none of the three, so a program starts without them and
// loads them when it first opens a file keychain, derives a key or reaches
// the session cache; the static copy of the layers links them as usual.
// Prototypes come from the libraries' own headers; a function the file store
// starts to call is added here (the link, with --no-undefined, names it).
#include <argon2.h>
#include <sqlite3.h>
#ifdef KELTO_HAVE_KEYUTILS
#include <keyutils.h>
#endif

#include "base/on_demand.h"

#include <cstdarg>

extern "C" {

// ---- SQLite ----
#define KELTO_REAL(name) KELTO_ON_DEMAND(::kelto::ondemand::Library::sqlite, name)

// The store sets only on/off options, which take (int, int*); any other
// option is refused rather than passed on with the wrong arguments.
int sqlite3_db_config(sqlite3 *db, int op, ...) {
  switch (op) {
    case SQLITE_DBCONFIG_ENABLE_TRIGGER:
    case SQLITE_DBCONFIG_ENABLE_VIEW:
    case SQLITE_DBCONFIG_TRUSTED_SCHEMA:
    case SQLITE_DBCONFIG_DEFENSIVE:
      break;
    default:
      return SQLITE_MISUSE;
  }
  va_list args;
  va_start(args, op);
  const int value = va_arg(args, int);
  int* result = va_arg(args, int*);
  va_end(args);
  return KELTO_REAL(sqlite3_db_config)(db, op, value, result);
}

sqlite3_backup *sqlite3_backup_init(sqlite3 *pDest, const char *zDestName, sqlite3 *pSource, const char *zSourceName) { return KELTO_REAL(sqlite3_backup_init)(pDest, zDestName, pSource, zSourceName); }
int sqlite3_backup_step(sqlite3_backup *p, int nPage) { return KELTO_REAL(sqlite3_backup_step)(p, nPage); }
int sqlite3_backup_finish(sqlite3_backup *p) { return KELTO_REAL(sqlite3_backup_finish)(p); }
int sqlite3_bind_blob64(sqlite3_stmt *a0, int a1, const void *a2, sqlite3_uint64 a3, void (*a4)(void *)) { return KELTO_REAL(sqlite3_bind_blob64)(a0, a1, a2, a3, a4); }
int sqlite3_bind_int64(sqlite3_stmt *a0, int a1, sqlite3_int64 a2) { return KELTO_REAL(sqlite3_bind_int64)(a0, a1, a2); }
int sqlite3_bind_text64(sqlite3_stmt *a0, int a1, const char *a2, sqlite3_uint64 a3, void (*a4)(void *), unsigned char encoding) { return KELTO_REAL(sqlite3_bind_text64)(a0, a1, a2, a3, a4, encoding); }
int sqlite3_bind_zeroblob(sqlite3_stmt *a0, int a1, int n) { return KELTO_REAL(sqlite3_bind_zeroblob)(a0, a1, n); }
sqlite3_int64 sqlite3_changes64(sqlite3 *a0) { return KELTO_REAL(sqlite3_changes64)(a0); }
int sqlite3_clear_bindings(sqlite3_stmt *a0) { return KELTO_REAL(sqlite3_clear_bindings)(a0); }
int sqlite3_close_v2(sqlite3 *a0) { return KELTO_REAL(sqlite3_close_v2)(a0); }
const void *sqlite3_column_blob(sqlite3_stmt *a0, int iCol) { return KELTO_REAL(sqlite3_column_blob)(a0, iCol); }
int sqlite3_column_bytes(sqlite3_stmt *a0, int iCol) { return KELTO_REAL(sqlite3_column_bytes)(a0, iCol); }
sqlite3_int64 sqlite3_column_int64(sqlite3_stmt *a0, int iCol) { return KELTO_REAL(sqlite3_column_int64)(a0, iCol); }
const unsigned char *sqlite3_column_text(sqlite3_stmt *a0, int iCol) { return KELTO_REAL(sqlite3_column_text)(a0, iCol); }
int sqlite3_column_type(sqlite3_stmt *a0, int iCol) { return KELTO_REAL(sqlite3_column_type)(a0, iCol); }
int sqlite3_errcode(sqlite3 *db) { return KELTO_REAL(sqlite3_errcode)(db); }
const char *sqlite3_errmsg(sqlite3 *a0) { return KELTO_REAL(sqlite3_errmsg)(a0); }
int sqlite3_exec(sqlite3 *a0, const char *sql, int (*callback)(void *, int, char **, char **), void *a3, char **errmsg) { return KELTO_REAL(sqlite3_exec)(a0, sql, callback, a3, errmsg); }
int sqlite3_extended_result_codes(sqlite3 *a0, int onoff) { return KELTO_REAL(sqlite3_extended_result_codes)(a0, onoff); }
int sqlite3_file_control(sqlite3 *a0, const char *zDbName, int op, void *a3) { return KELTO_REAL(sqlite3_file_control)(a0, zDbName, op, a3); }
int sqlite3_finalize(sqlite3_stmt *pStmt) { return KELTO_REAL(sqlite3_finalize)(pStmt); }
int sqlite3_open_v2(const char *filename, sqlite3 **ppDb, int flags, const char *zVfs) { return KELTO_REAL(sqlite3_open_v2)(filename, ppDb, flags, zVfs); }
int sqlite3_prepare_v3(sqlite3 *db, const char *zSql, int nByte, unsigned int prepFlags, sqlite3_stmt **ppStmt, const char **pzTail) { return KELTO_REAL(sqlite3_prepare_v3)(db, zSql, nByte, prepFlags, ppStmt, pzTail); }
int sqlite3_reset(sqlite3_stmt *pStmt) { return KELTO_REAL(sqlite3_reset)(pStmt); }
int sqlite3_step(sqlite3_stmt *a0) { return KELTO_REAL(sqlite3_step)(a0); }

#undef KELTO_REAL

// ---- libargon2 ----
#define KELTO_REAL(name) KELTO_ON_DEMAND(::kelto::ondemand::Library::argon2, name)

int argon2id_hash_raw(const uint32_t t_cost, const uint32_t m_cost, const uint32_t parallelism, const void *pwd, const size_t pwdlen, const void *salt, const size_t saltlen, void *hash, const size_t hashlen) { return KELTO_REAL(argon2id_hash_raw)(t_cost, m_cost, parallelism, pwd, pwdlen, salt, saltlen, hash, hashlen); }

#undef KELTO_REAL

// ---- libkeyutils ----
#ifdef KELTO_HAVE_KEYUTILS
#define KELTO_REAL(name) KELTO_ON_DEMAND(::kelto::ondemand::Library::keyutils, name)

key_serial_t add_key(const char *type, const char *description, const void *payload, size_t plen, key_serial_t ringid) { return KELTO_REAL(add_key)(type, description, payload, plen, ringid); }
int keyctl_describe_alloc(key_serial_t id, char **_buffer) { return KELTO_REAL(keyctl_describe_alloc)(id, _buffer); }
key_serial_t keyctl_get_keyring_ID(key_serial_t id, int create) { return KELTO_REAL(keyctl_get_keyring_ID)(id, create); }
long keyctl_read(key_serial_t id, char *buffer, size_t buflen) { return KELTO_REAL(keyctl_read)(id, buffer, buflen); }
int keyctl_read_alloc(key_serial_t id, void **_buffer) { return KELTO_REAL(keyctl_read_alloc)(id, _buffer); }
long keyctl_revoke(key_serial_t id) { return KELTO_REAL(keyctl_revoke)(id); }
long keyctl_set_timeout(key_serial_t key, unsigned int timeout) { return KELTO_REAL(keyctl_set_timeout)(key, timeout); }
long keyctl_setperm(key_serial_t id, key_perm_t perm) { return KELTO_REAL(keyctl_setperm)(id, perm); }
long keyctl_unlink(key_serial_t id, key_serial_t ringid) { return KELTO_REAL(keyctl_unlink)(id, ringid); }

#undef KELTO_REAL
#endif

}  // extern "C"
