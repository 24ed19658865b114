// The file store: opening the keychain file and checking that it is one.
#include "platform/stores/file/file_store.h"

#include "platform/last_status.h"

#include "platform/stores/file/file_store_placement.h"
#include "platform/stores/file/file_store_statements.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <tuple>

namespace kelto::platform {

using namespace filestore;
using sqlite::StatementScope;
using sqlite::Transaction;

namespace {

// The one integer a statement answers.
int readInteger(sqlite::Database& db, sqlite::Statement& statement, const char* sql, std::int64_t* value) {
  if (int rc = statement.prepare(db, sql); rc != sqlite::kOk) return rc;
  int rc = statement.step();
  if (rc != sqlite::kRow) return rc;
  *value = statement.columnInt(0);
  return sqlite::kOk;
}

}  // namespace

FileStore::FileStore(std::string path) : path_(std::move(path)), sources_(defaultPasswordSources()) {}

FileStore::~FileStore() {
  base::MutexLock lock(mutex_);
  closeFile();
}

// ---- Opening and checking the file ---------------------------------------------

void FileStore::closeFile() {
  cachedStatements_.clear();
  statements_.reset();
  db_.close();
}

OSStatus FileStore::openFile() {
  if (db_.isOpen() && formatVersion_ != kFormatVersion) {
    // A version 1 file may have been upgraded by another process: its
    // statements would then read the header without its commitment.
    sqlite::Statement pragma;
    std::int64_t version = 0;
    if (readInteger(db_, pragma, "PRAGMA user_version", &version) != sqlite::kOk ||
        version != static_cast<std::int64_t>(formatVersion_)) {
      pragma = sqlite::Statement();
      closeFile();
      keys_.reset();
    }
  }
  if (db_.isOpen()) return errSecSuccess;
  struct stat st {};
  if (lstat(path_.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? errSecNoSuchKeychain : errSecIO;
  // A symlink planted at the path, a FIFO or a folder is not a keychain.
  if (!S_ISREG(st.st_mode)) return errSecInvalidKeychain;
  // Another user's file, or one in a folder others may replace it in, is not
  // used; one others may read is made private before anything is read.
  const Placement placement = checkPlacement(path_);
  if (placement.status != errSecSuccess) return placement.status;
  if (placement.othersMayAccess) makePrivate(path_);
  // What an earlier, interrupted create of this path left behind.
  removeCreateLeftovers(path_);
  if (int rc = db_.open(path_); rc != sqlite::kOk) return failed(rc);
  if (int rc = db_.keepJournalFiles(); rc != sqlite::kOk) {
    closeFile();
    return failed(rc);
  }
  OSStatus status = checkFile();
  if (status != errSecSuccess) closeFile();
  return status;
}

// Checks an opened file is a keychain of this format, only reading until it
// is known to be one, and prepares the statements.
OSStatus FileStore::checkFile() {
  std::string busy = "PRAGMA busy_timeout = " + std::to_string(sqlite::busyTimeoutMs());
  if (int rc = db_.exec(busy.c_str()); rc != sqlite::kOk) return failed(rc);
  sqlite::Statement pragma;
  std::int64_t applicationId = 0, version = 0;
  if (int rc = readInteger(db_, pragma, "PRAGMA application_id", &applicationId); rc != sqlite::kOk)
    return sqlite::statusOf(rc) == errSecInvalidKeychain ? errSecInvalidKeychain : failed(rc);
  if (static_cast<std::uint32_t>(applicationId) != kApplicationId) return errSecInvalidKeychain;
  if (int rc = readInteger(db_, pragma, "PRAGMA user_version", &version); rc != sqlite::kOk) return failed(rc);
  if (version > static_cast<std::int64_t>(kFormatVersion)) return errSecUnimplemented;
  if (version < static_cast<std::int64_t>(kOldestFormatVersion)) return errSecInvalidKeychain;
  const auto fileVersion = static_cast<std::uint32_t>(version);
  // Exactly the schema this format has, nothing more.
  std::set<std::tuple<std::string, std::string, std::string>> expected, found;
  for (const auto& object : schema(fileVersion))
    expected.emplace(std::string(object.type), std::string(object.name), std::string(object.sql));
  if (int rc = pragma.prepare(db_, "SELECT type, name, coalesce(sql, '') FROM sqlite_schema"); rc != sqlite::kOk)
    return failed(rc);
  int rc;
  while ((rc = pragma.step()) == sqlite::kRow)
    found.emplace(pragma.columnText(0), pragma.columnText(1), pragma.columnText(2));
  if (rc != sqlite::kDone) return failed(rc);
  if (found != expected) return errSecInvalidKeychain;
  pragma = sqlite::Statement();
  if (int rc2 = db_.exec("PRAGMA synchronous = FULL"); rc2 != sqlite::kOk) return failed(rc2);
  // Freed pages are zeroed, whatever SQLite was built with, so a deleted or
  // replaced sealed value leaves the file.
  if (int rc2 = db_.exec("PRAGMA secure_delete = ON"); rc2 != sqlite::kOk) return failed(rc2);
  auto statements = std::make_unique<Statements>();
  statements->prepare(db_, fileVersion);
  statements_ = std::move(statements);
  formatVersion_ = fileVersion;
  // A damaged or hostile header makes every call answer for it, not only
  // the unlock.
  Header header;
  return readHeader(&header);
}

OSStatus FileStore::readHeader(Header* header) {
  sqlite::Statement& s = statements_->selectHeader;
  StatementScope scope(s);
  int rc = s.step();
  if (rc == sqlite::kDone) return errSecInvalidKeychain;  // no header row
  if (rc != sqlite::kRow) return failed(rc);
  auto blob = [&](int column) {
    auto b = s.columnBlob(column);
    return Bytes(b.begin(), b.end());
  };
  auto u32 = [&](int column, std::uint32_t* out) {
    std::int64_t v = s.columnInt(column);
    *out = static_cast<std::uint32_t>(v);
    return v >= 0 && v <= 0xffffffffLL;
  };
  bool inRange = u32(0, &header->formatVersion);
  Bytes id = blob(1);
  header->kdfAlgorithm = s.columnText(2);
  inRange = u32(3, &header->kdf.memoryKiB) && inRange;
  inRange = u32(4, &header->kdf.iterations) && inRange;
  inRange = u32(5, &header->kdf.parallelism) && inRange;
  header->salt = blob(6);
  header->passwordCheck = blob(7);
  header->wrappedKey = blob(8);
  header->digest = blob(9);
  header->keyCommitment = blob(10);
  if (id.size() != kKeychainIdSize || !inRange) return errSecDecode;
  std::copy(id.begin(), id.end(), header->keychainId.begin());
  if (OSStatus status = checkHeader(*header); status != errSecSuccess) return status;
  // The row must say the version the file's schema is.
  if (header->formatVersion != formatVersion_) return errSecInvalidKeychain;
  return errSecSuccess;
}

}  // namespace kelto::platform
