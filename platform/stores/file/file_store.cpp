/*
 * Keeps a keychain in one SQLite file, with attribute values and secrets sealed and searches run
 * on blind indexes computed from the values. A password derives a key that opens the data key
 * wrapped in the header, and the key schedule made from that data key does the sealing and
 * indexing. Item operations first open and, if needed, unlock the file, then take mutex_, check
 * again that file and keys are still there, and run their SQL. mutex_ covers the connection, its
 * statements and the keys, but is released during password derivation, so state read before a
 * derivation is checked again after it.
 */
#include "platform/stores/file/file_store.h"

#include "platform/stores/file/file_store_query_plan.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <tuple>

namespace kelto::platform {

using namespace filestore;
using sqlite::StatementScope;
using sqlite::Transaction;

namespace {

// How long SQLite keeps retrying while another connection holds the file, 10 seconds here, before
// a statement fails as busy.
constexpr int kBusyTimeoutMs = 10000;
// On reaching this number cachedStatement() empties the whole cache instead of picking one entry
// to drop.
constexpr std::size_t kMaxCachedStatements = 64;

// Service and account together identify an item. Their rows are written even for an empty value,
// whereas any other empty attribute has no row.
bool isIdentityTag(std::uint32_t tag) { return tag == kSecServiceItemAttr || tag == kSecAccountItemAttr; }

// For paths that have already gone wrong, including a statement that ended without the row it
// should give. It never answers errSecSuccess, so a caller can return its result directly.
OSStatus failed(int rc) {
  OSStatus status = sqlite::statusOf(rc);
  // A constraint outside the (service, account) check means a damaged file.
  return status == errSecSuccess ? errSecIO : status;
}

// The journal files SQLite keeps beside a database.
const char* const kSideFiles[] = {"-wal", "-shm", "-journal"};

// Creates the missing folders of `folder`, each with mode 0700.
OSStatus makeFolders(const std::filesystem::path& folder) {
  // Ends the recursion for a relative path: for "a/b" the calls go to "a" and then to "", after
  // which "a" is made before "b".
  if (folder.empty()) return errSecSuccess;
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder. Anything else at that place
  // makes the path unusable.
  if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? errSecSuccess : errSecParam;
  if (errno != ENOENT) return errSecIO;
  if (OSStatus status = makeFolders(folder.parent_path()); status != errSecSuccess) return status;
  // EEXIST is accepted because another process may have made the folder between the stat and this
  // call.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno == ENOSPC ? errSecDiskFull : errSecIO;
  return errSecSuccess;
}

// Flushes through a descriptor of its own. fsync acts on the file and not on the descriptor, so
// data written earlier through SQLite is covered too.
bool syncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The one integer a statement answers.
int readInteger(sqlite::Database& db, sqlite::Statement& statement, const char* sql, std::int64_t* value) {
  if (int rc = statement.prepare(db, sql); rc != sqlite::kOk) return rc;
  int rc = statement.step();
  // A statement that ends without a row returns kDone here, which callers see as a failure because
  // it is not kOk.
  if (rc != sqlite::kRow) return rc;
  *value = statement.columnInt(0);
  return sqlite::kOk;
}

// Reads the application id from a SQLite file header (bytes 68..71), without
// SQLite, so a file is checked before anything acts on it.
bool hasKeychainApplicationId(const std::string& path) {
  // O_NOFOLLOW refuses a link at the last path component, and O_NONBLOCK keeps the open from
  // hanging should a FIFO have taken the place of the file since the caller looked.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  std::uint8_t header[72] = {};
  ssize_t n = pread(fd, header, sizeof header, 0);
  ::close(fd);
  // A file shorter than 72 bytes cannot hold the id and is turned down.
  if (n != static_cast<ssize_t>(sizeof header)) return false;
  static const char kMagic[] = "SQLite format 3";  // with its terminating zero: 16 bytes
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return false;
  // The id is stored with its highest byte first: bytes 01 02 03 04 give 0x01020304. Widening each
  // byte before the shift keeps a top byte of 0x80 or more out of the sign bit of an int.
  std::uint32_t id = (std::uint32_t{header[68]} << 24) | (std::uint32_t{header[69]} << 16) |
                     (std::uint32_t{header[70]} << 8) | std::uint32_t{header[71]};
  return id == kApplicationId;
}

}  // namespace

// The statements every operation uses, prepared once per connection.
struct FileStore::Statements {
  // These belong to one connection: checkFile() makes a new set after each open, and closeFile()
  // destroys it before the connection goes.
  sqlite::Statement selectHeader, updateHeader, countItems;
  // selectIdentity leaves the sealed secret out, so reading attributes does not load it.
  sqlite::Statement selectItem, selectIdentity, selectAttributes;
  // selectNextId takes the larger of SQLite's sequence counter and the highest id present, plus
  // one. With the counter at 7 and the highest remaining id at 5 it gives 8, so the id of a
  // deleted item is not handed out again.
  sqlite::Statement selectOwner, selectNextId, insertItem, updateItem, deleteItem;
  sqlite::Statement upsertAttribute, deleteAttribute, deleteAttributes;

  int prepare(sqlite::Database& db) {
    // Callers address columns and parameters by position: readHeader() reads columns 0 to 9 and
    // changePassword() binds 1 to 7. Reordering a list here means changing those numbers as well.
    const std::pair<sqlite::Statement*, const char*> all[] = {
        {&selectHeader,
         "SELECT format_version, keychain_id, kdf_algorithm, kdf_memory_kib, kdf_iterations, kdf_parallelism, "
         "kdf_salt, password_check, wrapped_key, header_digest FROM header WHERE id = 1"},
        {&updateHeader,
         "UPDATE header SET kdf_memory_kib = ?, kdf_iterations = ?, kdf_parallelism = ?, kdf_salt = ?, "
         "password_check = ?, wrapped_key = ?, header_digest = ? WHERE id = 1"},
        {&countItems, "SELECT count(*) FROM items"},
        {&selectItem, "SELECT service_index, account_index, secret FROM items WHERE id = ?"},
        {&selectIdentity, "SELECT service_index, account_index FROM items WHERE id = ?"},
        {&selectAttributes, "SELECT tag, value_index, value FROM attributes WHERE item = ?"},
        {&selectOwner, "SELECT id FROM items WHERE service_index = ? AND account_index = ?"},
        {&selectNextId,
         "SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'items'), 0), "
         "coalesce((SELECT max(id) FROM items), 0)) + 1"},
        {&insertItem, "INSERT INTO items (id, service_index, account_index, secret) VALUES (?, ?, ?, ?)"},
        {&updateItem, "UPDATE items SET service_index = ?, account_index = ?, secret = ? WHERE id = ?"},
        {&deleteItem, "DELETE FROM items WHERE id = ?"},
        {&upsertAttribute, "INSERT OR REPLACE INTO attributes (item, tag, value_index, value) VALUES (?, ?, ?, ?)"},
        {&deleteAttribute, "DELETE FROM attributes WHERE item = ? AND tag = ?"},
        {&deleteAttributes, "DELETE FROM attributes WHERE item = ?"},
    };
    // Stops at the first failure and leaves the set partly prepared; checkFile() then drops the
    // whole set.
    for (const auto& [statement, sql] : all)
      if (int rc = statement->prepare(db, sql); rc != sqlite::kOk) return rc;
    return sqlite::kOk;
  }
};

// Does not open the keychain file. The first operation that needs it does, so a missing or damaged
// keychain is reported by that call.
FileStore::FileStore(std::string path) : path_(std::move(path)), sources_(defaultPasswordSources()) {}

FileStore::~FileStore() {
  base::MutexLock lock(mutex_);
  closeFile();
}

// ---- Opening and checking the file ---------------------------------------------

void FileStore::closeFile() {
  // Statements go before the connection, because SQLite does not fully close a connection that
  // still has live statements. keys_ is left alone; destroy() drops it separately.
  cachedStatements_.clear();
  statements_.reset();
  db_.close();
}

// Expects mutex_ to be held. Costs nothing once the file is open, so operations call it first
// without asking whether it is needed.
OSStatus FileStore::openFile() {
  if (db_.isOpen()) return errSecSuccess;
  struct stat st {};
  // lstat looks at the path itself and not at what a link points to. ENOTDIR means that a parent
  // in the path is not a folder, which counts as a missing keychain.
  if (lstat(path_.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? errSecNoSuchKeychain : errSecIO;
  // A symlink planted at the path, a FIFO or a folder is not a keychain.
  if (!S_ISREG(st.st_mode)) return errSecInvalidKeychain;
  if (int rc = db_.open(path_); rc != sqlite::kOk) return failed(rc);
  OSStatus status = checkFile();
  // Without this close the next call would find the connection open and skip the checks that have
  // just failed.
  if (status != errSecSuccess) closeFile();
  return status;
}

// Checks an opened file is a keychain of this format, only reading until it
// is known to be one, and prepares the statements.
OSStatus FileStore::checkFile() {
  // Set before the first read, so that the checks below wait for a writer in another process
  // instead of failing at once.
  std::string busy = "PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMs);
  if (int rc = db_.exec(busy.c_str()); rc != sqlite::kOk) return failed(rc);
  sqlite::Statement pragma;
  std::int64_t applicationId = 0, version = 0;
  if (int rc = readInteger(db_, pragma, "PRAGMA application_id", &applicationId); rc != sqlite::kOk)
    return sqlite::statusOf(rc) == errSecInvalidKeychain ? errSecInvalidKeychain : failed(rc);
  // SQLite reports the application id as a signed 32-bit number, so an id of 0x80000000 would come
  // back as -2147483648. The cast restores the unsigned value before the comparison.
  if (static_cast<std::uint32_t>(applicationId) != kApplicationId) return errSecInvalidKeychain;
  if (int rc = readInteger(db_, pragma, "PRAGMA user_version", &version); rc != sqlite::kOk) return failed(rc);
  // A higher version is reported as something this build cannot do. A lower one, such as the 0 of
  // a database that never set it, is not a keychain of this format.
  if (version > static_cast<std::int64_t>(kFormatVersion)) return errSecUnimplemented;
  if (version != static_cast<std::int64_t>(kFormatVersion)) return errSecInvalidKeychain;
  // Exactly the schema this format has, nothing more.
  std::set<std::tuple<std::string, std::string, std::string>> expected, found;
  // Sets make the order of the rows irrelevant, while one extra trigger, view or index still makes
  // them differ. Indexes that SQLite creates by itself have a null sql text, which the query turns
  // into an empty string for the comparison.
  for (const auto& object : schema())
    expected.emplace(std::string(object.type), std::string(object.name), std::string(object.sql));
  if (int rc = pragma.prepare(db_, "SELECT type, name, coalesce(sql, '') FROM sqlite_schema"); rc != sqlite::kOk)
    return failed(rc);
  int rc;
  while ((rc = pragma.step()) == sqlite::kRow)
    found.emplace(pragma.columnText(0), pragma.columnText(1), pragma.columnText(2));
  if (rc != sqlite::kDone) return failed(rc);
  if (found != expected) return errSecInvalidKeychain;
  // Lets go of the finished schema query before the connection's settings change.
  pragma = sqlite::Statement();
  if (int rc2 = db_.exec("PRAGMA synchronous = FULL"); rc2 != sqlite::kOk) return failed(rc2);
  // Built in a local and handed to statements_ only when every statement is prepared, so
  // statements_ does not hold a partial set.
  auto statements = std::make_unique<Statements>();
  if (int rc2 = statements->prepare(db_); rc2 != sqlite::kOk) return failed(rc2);
  statements_ = std::move(statements);
  // A damaged or hostile header makes every call answer for it, not only
  // the unlock.
  Header header;
  return readHeader(&header);
}

// Fills `header` as it goes and judges it afterwards, so on failure it may hold unchecked values
// and must not be used. Needs mutex_ held and statements_ in place.
OSStatus FileStore::readHeader(Header* header) {
  sqlite::Statement& s = statements_->selectHeader;
  StatementScope scope(s);
  int rc = s.step();
  if (rc == sqlite::kDone) return errSecInvalidKeychain;  // no header row
  if (rc != sqlite::kRow) return failed(rc);
  auto blob = [&](int column) {
    // Copied because SQLite's column memory lasts only as long as the current row, while the
    // header is used long after it.
    auto b = s.columnBlob(column);
    return Bytes(b.begin(), b.end());
  };
  auto u32 = [&](int column, std::uint32_t* out) {
    std::int64_t v = s.columnInt(column);
    *out = static_cast<std::uint32_t>(v);
    // Reports whether the cast kept the value: 4294967296 would be cut to 0, and -1 would become
    // 4294967295.
    return v >= 0 && v <= 0xffffffffLL;
  };
  bool inRange = u32(0, &header->formatVersion);
  Bytes id = blob(1);
  header->kdfAlgorithm = s.columnText(2);
  // The call stands left of && so that it runs even after an earlier field was out of range; every
  // field is filled before the digest is computed.
  inRange = u32(3, &header->kdf.memoryKiB) && inRange;
  inRange = u32(4, &header->kdf.iterations) && inRange;
  inRange = u32(5, &header->kdf.parallelism) && inRange;
  header->salt = blob(6);
  header->passwordCheck = blob(7);
  header->wrappedKey = blob(8);
  header->digest = blob(9);
  if (id.size() != kKeychainIdSize) return errSecDecode;
  std::copy(id.begin(), id.end(), header->keychainId.begin());
  // The damage check comes first: an edited header is damage, not a wrong
  // password.
  if (!inRange || !constantTimeEqual(headerDigest(*header), header->digest)) return errSecDecode;
  // Reached only with a matching digest, so a difference here means another format or algorithm
  // and not damage.
  if (header->formatVersion != kFormatVersion || header->kdfAlgorithm != kKdfAlgorithm) return errSecInvalidKeychain;
  // Refused before any derivation: costs beyond the ceiling would let a
  // hostile file stall or exhaust the machine.
  if (!kdfParametersAcceptable(header->kdf) || header->salt.size() != kSaltSize) return errSecInvalidKeychain;
  // The sizes are fixed by the format: a wrapped key is one data key plus the overhead of its
  // seal.
  if (header->passwordCheck.size() != kDigestSize || header->wrappedKey.size() != kKeySize + kSealOverhead)
    return errSecDecode;
  return errSecSuccess;
}

// ---- Lock state ----------------------------------------------------------------

bool FileStore::isLocked() {
  base::MutexLock lock(mutex_);
  // Having no keys is what locked means. It does not foretell failure, since an item operation may
  // still unlock through the session cache or a password source.
  return keys_ == nullptr;
}

bool FileStore::keysInLockedMemory() {
  base::MutexLock lock(mutex_);
  // A locked keychain answers false too, as it holds no keys.
  return keys_ != nullptr && keys_->keysLockedInMemory();
}

// Tells a wrong password (errSecAuthFailed) from a damaged wrap (errSecDecode). It works only on
// its arguments, so callers run the slow derivation without holding mutex_.
OSStatus FileStore::unwrapDataKey(std::span<const std::uint8_t> password, const Header& header,
                                  SecureBytes* dataKey) {
  SecureBytes kek;
  // The salt and costs come from the file, so parameters that the derivation rejects are the
  // file's problem and not the caller's.
  if (OSStatus status = deriveKey(password, header.salt, header.kdf, &kek); status != errSecSuccess)
    return status == errSecParam ? errSecInvalidKeychain : status;
  if (!constantTimeEqual(passwordCheck(kek, header), header.passwordCheck)) return errSecAuthFailed;
  // The password is right, so a wrap that does not open is damage.
  if (!unsealWithKey(kek, header.wrappedKey, headerAssociatedData(header), dataKey) || dataKey->size() != kKeySize)
    return errSecDecode;
  return errSecSuccess;
}

// Works in three steps: copy the header under mutex_, derive and unwrap without it, then take it
// again to install the keys. Other threads can use the store during the derivation.
OSStatus FileStore::unlockWith(std::span<const std::uint8_t> password) {
  Header header;
  {
    base::MutexLock lock(mutex_);
    if (OSStatus status = openFile(); status != errSecSuccess) return status;
    if (OSStatus status = readHeader(&header); status != errSecSuccess) return status;
  }
  SecureBytes dataKey;
  if (OSStatus status = unwrapDataKey(password, header, &dataKey); status != errSecSuccess) return status;
  std::unique_ptr<KeySchedule> keys = KeySchedule::fromDataKey(dataKey);
  if (!keys) return errSecAllocate;
  {
    base::MutexLock lock(mutex_);
    if (!db_.isOpen()) return errSecNoSuchKeychain;  // deleted meanwhile
    // Keys and keychain id are set together, because sealing and opening use the id as associated
    // data.
    keys_ = std::move(keys);
    keychainId_ = header.keychainId;
    // A password that worked lets item operations consult the sources again after a later lock.
    sourcesGaveWrongPassword_ = false;
  }
  // Only a data key that a password has just opened is offered to the session cache.
  sessionCache_.keep(header.keychainId, dataKey);
  return errSecSuccess;
}

// Any trouble is answered with false and no status, because the caller then goes on to the
// password sources, where a problem with the file shows up again.
bool FileStore::unlockFromSessionCache() {
  if (!sessionCache_.enabled()) return false;
  Header header;
  {
    base::MutexLock lock(mutex_);
    if (openFile() != errSecSuccess || readHeader(&header) != errSecSuccess) return false;
  }
  SecureBytes dataKey;
  if (!sessionCache_.fetch(header.keychainId, &dataKey)) return false;
  std::unique_ptr<KeySchedule> keys = KeySchedule::fromDataKey(dataKey);
  if (!keys) return false;
  base::MutexLock lock(mutex_);
  // The mutex was free during the fetch, so the file may have been closed by destroy() in the
  // meantime.
  if (!db_.isOpen()) return false;
  if (keys_) return true;  // unlocked by another thread meanwhile
  // The identity alone does not prove the key: one sealed value of the file
  // must open under it and carry its blind index (an empty keychain has none
  // to check, and nothing to misread).
  sqlite::Statement* s = cachedStatement("SELECT item, tag, value_index, value FROM attributes LIMIT 1");
  if (s == nullptr) return false;
  bool wrongKey = false;
  {
    StatementScope scope(*s);
    int rc = s->step();
    if (rc == sqlite::kRow) {
      const ItemId item = s->columnInt(0);
      const auto tag = static_cast<std::uint32_t>(s->columnInt(1));
      SecureBytes plain;
      BlindIndex index;
      // The steps depend on their order: unseal fills `plain`, blindIndex computes from it, and
      // the result is compared with the stored index. The first failing step ends the chain and
      // marks the key as wrong.
      wrongKey = !keys->unseal(s->columnBlob(3), attributeAssociatedData(header.keychainId, item, tag), &plain) ||
                 !keys->blindIndex(tag, plain, &index) || !constantTimeEqual(index, s->columnBlob(2));
    } else if (rc != sqlite::kDone) {
      // A failed read says nothing about the key, so the cached entry stays.
      return false;
    }
  }
  if (wrongKey) {
    // The entry is dropped so that later attempts do not fetch and test the same key again.
    sessionCache_.forget(header.keychainId);
    return false;
  }
  keys_ = std::move(keys);
  keychainId_ = header.keychainId;
  sourcesGaveWrongPassword_ = false;
  sourceProblem_.clear();
  return true;
}

// Takes mutex_ itself, so it is called before the lock is taken, as in lock(). It opens and checks
// the file but needs no keys.
bool FileStore::readKeychainId(KeychainId* id) {
  base::MutexLock lock(mutex_);
  Header header;
  if (openFile() != errSecSuccess || readHeader(&header) != errSecSuccess) return false;
  *id = header.keychainId;
  return true;
}

OSStatus FileStore::setSessionCacheEnabled(bool enabled) {
  // Turned off first and cleared second, so a key already cached for this keychain does not
  // outlive the switch. If the file cannot be read its id is unknown, nothing is forgotten, and
  // the call still succeeds.
  sessionCache_.setEnabled(enabled);
  KeychainId id;
  if (!enabled && readKeychainId(&id)) sessionCache_.forget(id);
  return errSecSuccess;
}

OSStatus FileStore::sessionCacheInfo(SessionCacheInfo* out) {
  KeychainId id;
  {
    base::MutexLock lock(mutex_);
    if (OSStatus status = openFile(); status != errSecSuccess) return status;
    Header header;
    if (OSStatus status = readHeader(&header); status != errSecSuccess) return status;
    id = header.keychainId;
  }
  *out = sessionCache_.info(id);
  return errSecSuccess;
}

OSStatus FileStore::unlock(std::span<const std::uint8_t> password) { return unlockWith(password); }

// Tries the cheapest way first: keys already held, then the session cache, then each password
// source in order until one opens the file.
OSStatus FileStore::unlockFromSources() {
  {
    base::MutexLock lock(mutex_);
    if (keys_) return errSecSuccess;
  }
  if (unlockFromSessionCache()) return errSecSuccess;
  bool wrongPassword = false;
  std::string problem;
  for (auto& source : sources_) {
    SecureBytes password;
    std::string why;
    switch (source->fetch(path_, &password, &why)) {
      case PasswordSource::Result::Absent:
        // `continue` moves on to the next source, while the `break` under Found leaves only the
        // switch and goes on to try the password.
        continue;
      case PasswordSource::Result::Refused:
        // The first problem is the one kept. If the first source refuses and the second has a
        // wrong password, the text names the first source while the status is errSecAuthFailed.
        if (problem.empty()) problem = source->name() + ": " + why;
        continue;
      case PasswordSource::Result::Found:
        break;
    }
    OSStatus status = unlockWith(password);
    if (status == errSecSuccess) {
      // The source hears about the password only after it has opened the file.
      source->remember(path_, password);
      base::MutexLock lock(mutex_);
      sourceProblem_.clear();
      return errSecSuccess;
    }
    if (status != errSecAuthFailed) return status;  // the file itself is the problem
    wrongPassword = true;
    if (problem.empty()) problem = source->name() + ": the password is not correct for this keychain";
  }
  base::MutexLock lock(mutex_);
  // An empty problem means that every source was absent.
  sourceProblem_ = problem.empty() ? "no password source is set" : problem;
  // Makes prepareItemOperation() stop early from now on; otherwise each item call would repeat a
  // costly derivation with the same wrong password.
  if (wrongPassword) sourcesGaveWrongPassword_ = true;
  return wrongPassword ? errSecAuthFailed : errSecInteractionNotAllowed;
}

std::string FileStore::passwordSourceProblem() {
  base::MutexLock lock(mutex_);
  return sourceProblem_;
}

OSStatus FileStore::lock() {
  // Locking locks the keychain for the whole login session. The cached key
  // goes first, so no thread can take it back from there after the lock.
  KeychainId id;
  // If the file cannot be read its id is unknown and this step is skipped, but the keys held here
  // are still dropped below.
  if (readKeychainId(&id)) sessionCache_.forget(id);
  base::MutexLock lock(mutex_);
  keys_.reset();
  // Clearing this lets the next item operation ask the sources again, so a source with the right
  // password can reopen the keychain.
  sourcesGaveWrongPassword_ = false;
  return errSecSuccess;
}

// Wraps the same data key under a key from the new password and rewrites only the header; items
// are not resealed. The keychain may be locked beforehand and is unlocked afterwards. Since the
// data key stays the same, a copy in the session cache remains usable.
OSStatus FileStore::changePassword(std::span<const std::uint8_t> oldPassword,
                                   std::span<const std::uint8_t> newPassword) {
  // Derivations run outside the lock and outside any transaction; the header
  // is written only if no other process changed it meanwhile (else retried).
  for (int attempt = 0; attempt < 3; ++attempt) {
    Header current;
    {
      base::MutexLock lock(mutex_);
      if (OSStatus status = openFile(); status != errSecSuccess) return status;
      if (OSStatus status = readHeader(&current); status != errSecSuccess) return status;
    }
    SecureBytes dataKey;
    if (OSStatus status = unwrapDataKey(oldPassword, current, &dataKey); status != errSecSuccess) return status;
    // Keeps the keychain id and the derivation costs; salt, wrapped key, password check and digest
    // are replaced below.
    Header next = current;
    next.salt.assign(kSaltSize, 0);
    if (!randomBytes(next.salt)) return errSecAllocate;
    SecureBytes kek;
    if (OSStatus status = deriveKey(newPassword, next.salt, next.kdf, &kek); status != errSecSuccess) return status;
    if (!sealWithKey(kek, dataKey, headerAssociatedData(next), &next.wrappedKey)) return errSecAllocate;
    auto check = passwordCheck(kek, next);
    next.passwordCheck.assign(check.begin(), check.end());
    // The digest comes last, once the other fields have their final values.
    auto digest = headerDigest(next);
    next.digest.assign(digest.begin(), digest.end());
    std::unique_ptr<KeySchedule> keys = KeySchedule::fromDataKey(dataKey);
    if (!keys) return errSecAllocate;

    base::MutexLock lock(mutex_);
    if (!db_.isOpen()) return errSecNoSuchKeychain;
    Transaction transaction(db_, Transaction::Kind::Write);
    if (int rc = transaction.begin(); rc != sqlite::kOk) return failed(rc);
    Header now;
    // Read again inside the write transaction, where no other process can change the header before
    // the commit.
    if (OSStatus status = readHeader(&now); status != errSecSuccess) return status;
    // Another round checks the old password against the new header, so if another process changed
    // the password meanwhile, this call usually ends with errSecAuthFailed.
    if (now.digest != current.digest) continue;  // changed by another process: start over
    sqlite::Statement& s = statements_->updateHeader;
    StatementScope scope(s);
    s.bindInt(1, next.kdf.memoryKiB);
    s.bindInt(2, next.kdf.iterations);
    s.bindInt(3, next.kdf.parallelism);
    s.bindBlob(4, next.salt);
    s.bindBlob(5, next.passwordCheck);
    s.bindBlob(6, next.wrappedKey);
    s.bindBlob(7, next.digest);
    if (int rc = s.step(); rc != sqlite::kDone) return failed(rc);
    if (int rc = transaction.commit(); rc != sqlite::kOk) return failed(rc);
    // Installed only after the commit, so a failed write leaves the lock state as it was.
    keys_ = std::move(keys);
    keychainId_ = next.keychainId;
    sourcesGaveWrongPassword_ = false;
    return errSecSuccess;
  }
  return errSecIO;  // the header kept changing under us
}

// Works on a locked keychain, because counting rows and reading the header need no keys. `out` is
// written only on success.
OSStatus FileStore::info(StoreInfo* out) {
  base::MutexLock lock(mutex_);
  if (OSStatus status = openFile(); status != errSecSuccess) return status;
  Header header;
  if (OSStatus status = readHeader(&header); status != errSecSuccess) return status;
  sqlite::Statement& s = statements_->countItems;
  StatementScope scope(s);
  int rc = s.step();
  if (rc != sqlite::kRow) return failed(rc);
  *out = StoreInfo{};
  out->kind = "file";
  out->locked = keys_ == nullptr;
  out->itemCount = static_cast<std::uint32_t>(s.columnInt(0));
  out->formatVersion = header.formatVersion;
  out->kdfMemoryKiB = header.kdf.memoryKiB;
  out->kdfIterations = header.kdf.iterations;
  out->kdfParallelism = header.kdf.parallelism;
  return errSecSuccess;
}

// ---- Creation and deletion -------------------------------------------------------

OSStatus FileStore::create(std::span<const std::uint8_t> password, const KdfParameters& kdf) {
  namespace fs = std::filesystem;
  const fs::path path(path_);
  {
    base::MutexLock lock(mutex_);
    struct stat st {};
    // An early answer that spares the folders and the derivation. It is not binding, as mutex_ is
    // released afterwards; the same test is repeated under the folder lock.
    if (db_.isOpen() || lstat(path_.c_str(), &st) == 0) return errSecDuplicateKeychain;
  }
  if (OSStatus status = makeFolders(path.parent_path()); status != errSecSuccess) return status;

  // The header and the keys, before anything is written.
  Header header;
  header.kdf = kdf;
  header.salt.assign(kSaltSize, 0);
  LockedBuffer dataKeyBuffer(kKeySize);
  // The data key is random and does not come from the password, which is why changePassword() can
  // keep it.
  if (!dataKeyBuffer.valid() || !randomBytes(header.keychainId) || !randomBytes(header.salt) ||
      !randomBytes({dataKeyBuffer.data(), kKeySize}))
    return errSecAllocate;
  std::span<const std::uint8_t> dataKey(dataKeyBuffer.data(), kKeySize);
  SecureBytes kek;
  // Here the costs come from the caller, so the status is passed on as it is, unlike in
  // unwrapDataKey().
  if (OSStatus status = deriveKey(password, header.salt, header.kdf, &kek); status != errSecSuccess) return status;
  if (!sealWithKey(kek, dataKey, headerAssociatedData(header), &header.wrappedKey)) return errSecAllocate;
  auto check = passwordCheck(kek, header);
  header.passwordCheck.assign(check.begin(), check.end());
  auto digest = headerDigest(header);
  header.digest.assign(digest.begin(), digest.end());
  std::unique_ptr<KeySchedule> keys = KeySchedule::fromDataKey(dataKey);
  if (!keys) return errSecAllocate;

  // The file is built under a temporary name and moved into place complete,
  // so a keychain at the path is never half made.
  std::uint8_t suffixBytes[6];
  if (!randomBytes(suffixBytes)) return errSecAllocate;
  char suffix[16];
  // Six bytes make 12 hex digits, 13 characters with the ending zero, which fits the 16. The
  // two-digit format keeps leading zeros: 0x0a becomes "0a".
  std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", suffixBytes[0], suffixBytes[1], suffixBytes[2],
                suffixBytes[3], suffixBytes[4], suffixBytes[5]);
  const std::string temporary = path_ + ".creating-" + suffix;
  // Removes the temporary file and its journal files on every early return below. It holds a
  // reference to `temporary`, which is declared before it and so outlives it.
  struct Cleanup {
    const std::string& path;
    bool keep = false;
    ~Cleanup() {
      if (keep) return;
      ::unlink(path.c_str());
      for (const char* side : kSideFiles) ::unlink((path + side).c_str());
    }
  } cleanup{temporary};
  // O_EXCL makes the open fail if the name exists. The mode applies from the first moment, before
  // SQLite writes anything.
  int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == ENOSPC ? errSecDiskFull : errno == EACCES || errno == EROFS ? errSecReadOnly : errSecIO;
  fchmod(fd, 0600);  // whatever the umask
  ::close(fd);
  {
    sqlite::Database db;
    if (int rc = db.open(temporary); rc != sqlite::kOk) return failed(rc);
    if (int rc = db.exec("PRAGMA synchronous = FULL"); rc != sqlite::kOk) return failed(rc);
    Transaction transaction(db, Transaction::Kind::Write);
    if (int rc = transaction.begin(); rc != sqlite::kOk) return failed(rc);
    for (const auto& object : schema()) {
      if (object.name == "sqlite_sequence") continue;  // SQLite makes it with the first AUTOINCREMENT table
      if (int rc = db.exec(std::string(object.sql).c_str()); rc != sqlite::kOk) return failed(rc);
    }
    std::string pragmas = "PRAGMA application_id = " + std::to_string(static_cast<std::int32_t>(kApplicationId)) +
                          "; PRAGMA user_version = " + std::to_string(kFormatVersion);
    if (int rc = db.exec(pragmas.c_str()); rc != sqlite::kOk) return failed(rc);
    sqlite::Statement insert;
    if (int rc = insert.prepare(db,
                                "INSERT INTO header (id, format_version, keychain_id, kdf_algorithm, kdf_memory_kib, "
                                "kdf_iterations, kdf_parallelism, kdf_salt, password_check, wrapped_key, "
                                "header_digest) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        rc != sqlite::kOk)
      return failed(rc);
    // The row id is the literal 1 in the SQL, so parameter 1 is the format version and the ten
    // bindings follow the column list from there.
    insert.bindInt(1, header.formatVersion);
    insert.bindBlob(2, header.keychainId);
    insert.bindText(3, header.kdfAlgorithm);
    insert.bindInt(4, header.kdf.memoryKiB);
    insert.bindInt(5, header.kdf.iterations);
    insert.bindInt(6, header.kdf.parallelism);
    insert.bindBlob(7, header.salt);
    insert.bindBlob(8, header.passwordCheck);
    insert.bindBlob(9, header.wrappedKey);
    insert.bindBlob(10, header.digest);
    if (int rc = insert.step(); rc != sqlite::kDone) return failed(rc);
    // Releases the statement before the commit.
    insert = sqlite::Statement();
    if (int rc = transaction.commit(); rc != sqlite::kOk) return failed(rc);
    // WAL from here on; the mode is kept in the file.
    sqlite::Statement mode;
    // Comes after the commit because SQLite cannot switch to WAL inside a transaction.
    if (int rc = mode.prepare(db, "PRAGMA journal_mode = WAL"); rc != sqlite::kOk) return failed(rc);
    if (int rc = mode.step(); rc != sqlite::kRow || mode.columnText(0) != "wal") return failed(rc);
  }
  // The connection closed with the block above, which folds the WAL into the main file, so one
  // file is all there is to move. Flushing before the move keeps the final name from pointing at
  // contents not yet on disk.
  if (!syncPath(temporary, O_RDONLY)) return errSecIO;

  // Moving into place happens under a lock on the folder, so two processes
  // creating the same keychain cannot both pass the check, and journal files a
  // deleted keychain left behind (which SQLite would replay into the new file)
  // are removed while nothing can have the new file open.
  const std::string folder = path.parent_path().empty() ? std::string(".") : path.parent_path().string();
  // A bare file name has no parent path, so the current folder is locked in its place.
  int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) return errSecIO;
  struct FolderLock {
    int fd;
    ~FolderLock() { ::close(fd); }  // also drops the flock
  } folderLock{folderFd};
  // Waits for as long as another process holds the folder.
  if (flock(folderFd, LOCK_EX) != 0) return errSecIO;
  {
    base::MutexLock lock(mutex_);
    struct stat st {};
    // The binding check: flock holds back other processes creating a keychain in this folder,
    // mutex_ the other threads using this object.
    if (db_.isOpen() || lstat(path_.c_str(), &st) == 0) return errSecDuplicateKeychain;
    for (const char* side : kSideFiles) ::unlink((path_ + side).c_str());
    // Refuses to replace a file even if it came from a program that does not take the folder lock.
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) return errSecDuplicateKeychain;
      if (errno != EINVAL && errno != ENOSYS) return errSecIO;
      // No RENAME_NOREPLACE on this file system: link() refuses to replace too.
      if (::link(temporary.c_str(), path_.c_str()) != 0) return errno == EEXIST ? errSecDuplicateKeychain : errSecIO;
      ::unlink(temporary.c_str());
    }
    // The temporary name is gone, so there is nothing left to clean up, even if a step below
    // fails.
    cleanup.keep = true;
    // Flushes the folder entry, so that the new name survives a power loss. The result is not
    // checked.
    fsync(folderFd);
    // The new file passes through the same checks as any existing one before the keys are
    // installed.
    if (OSStatus status = openFile(); status != errSecSuccess) return status;
    // A new keychain starts unlocked in this object. Its data key is not put in the session cache
    // here.
    keys_ = std::move(keys);
    keychainId_ = header.keychainId;
    sourcesGaveWrongPassword_ = false;
    sourceProblem_.clear();
  }
  return errSecSuccess;
}

// Needs no password or keys. The application id in the file header is enough, so a keychain with a
// damaged header row can still be deleted.
OSStatus FileStore::destroy() {
  base::MutexLock lock(mutex_);
  struct stat st {};
  if (lstat(path_.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? errSecNoSuchKeychain : errSecIO;
  // Never delete a file that is not a keychain, whatever path was given.
  if (!S_ISREG(st.st_mode) || !hasKeychainApplicationId(path_)) return errSecInvalidKeychain;
  Header header;
  // The cache is keyed by the id in the header, so it has to be cleared while the file can still
  // be read. A file that does not open is deleted all the same.
  if (openFile() == errSecSuccess && readHeader(&header) == errSecSuccess) sessionCache_.forget(header.keychainId);
  closeFile();
  keys_.reset();
  // The main file goes first: if it cannot be removed, its journal files stay with it and no
  // committed data is lost.
  if (::unlink(path_.c_str()) != 0) return errno == ENOENT ? errSecNoSuchKeychain : errSecIO;
  for (const char* side : kSideFiles) ::unlink((path_ + side).c_str());
  return errSecSuccess;
}

// ---- Items ------------------------------------------------------------------------

OSStatus FileStore::prepareItemOperation() {
  {
    // Must be entered without mutex_, since unlocking takes and releases it several times.
    base::MutexLock lock(mutex_);
    if (OSStatus status = openFile(); status != errSecSuccess) return status;
    if (keys_) return errSecSuccess;
    // Set after a wrong password from a source. An explicit unlock or a lock() clears it.
    if (sourcesGaveWrongPassword_) return errSecInteractionNotAllowed;
  }
  OSStatus status = unlockFromSources();
  // An item caller gave no password, so a wrong one from a source is reported as a keychain that
  // could not be unlocked.
  if (status == errSecAuthFailed || status == errSecInteractionNotAllowed) return errSecInteractionNotAllowed;
  return status;
}

// Needed because prepareItemOperation() releases mutex_ before its caller takes it again; in that
// gap another thread may lock or delete the keychain. Once this succeeds, both db_ and keys_ can
// be used for as long as the caller holds mutex_.
OSStatus FileStore::itemReady() {
  if (!db_.isOpen()) return errSecNoSuchKeychain;
  if (!keys_) return errSecInteractionNotAllowed;  // locked by another thread meanwhile
  return errSecSuccess;
}

// Equal values under the same tag have to give equal indexes, since searches and the duplicate
// check compare indexes and not values. keys_ must be present, so itemReady() comes first.
OSStatus FileStore::blind(std::uint32_t tag, std::span<const std::uint8_t> value, BlindIndex* out) {
  return keys_->blindIndex(tag, value, out) ? errSecSuccess : errSecAllocate;
}

OSStatus FileStore::sealAttribute(ItemId id, std::uint32_t tag, std::span<const std::uint8_t> value,
                                  const BlindIndex& index) {
  Bytes sealed;
  // The associated data names keychain, item and tag, so a sealed value copied to another item or
  // tag does not open there.
  if (!keys_->seal(value, attributeAssociatedData(keychainId_, id, tag), &sealed)) return errSecAllocate;
  // The statement replaces an existing row, so adding and modifying share this path. The caller
  // supplies the transaction.
  sqlite::Statement& s = statements_->upsertAttribute;
  StatementScope scope(s);
  s.bindInt(1, id);
  s.bindInt(2, tag);
  s.bindBlob(3, index);
  s.bindBlob(4, sealed);
  int rc = s.step();
  return rc == sqlite::kDone ? errSecSuccess : failed(rc);
}

// Returns null if the SQL cannot be prepared, and such a statement is not cached. A returned
// pointer can go stale at the next call, because a full cache is cleared, and at closeFile();
// callers finish with one statement before asking for another.
sqlite::Statement* FileStore::cachedStatement(const std::string& sql) {
  auto it = cachedStatements_.find(sql);
  if (it != cachedStatements_.end()) return &it->second;
  if (cachedStatements_.size() >= kMaxCachedStatements) cachedStatements_.clear();
  sqlite::Statement statement;
  if (statement.prepare(db_, sql) != sqlite::kOk) return nullptr;
  return &cachedStatements_.emplace(sql, std::move(statement)).first->second;
}

OSStatus FileStore::doAddItem(const AttributeValues& given, std::span<const std::uint8_t> secret, ItemId* id) {
  if (OSStatus status = prepareItemOperation(); status != errSecSuccess) return status;
  base::MutexLock lock(mutex_);
  if (OSStatus status = itemReady(); status != errSecSuccess) return status;
  AttributeValues values = given;
  // try_emplace keeps a value the caller gave and adds an empty one only where the tag is missing.
  values.try_emplace(kSecServiceItemAttr);  // identity values always have a row
  values.try_emplace(kSecAccountItemAttr);
  std::map<SecKeychainAttrType, BlindIndex> indexes;
  // Computed before the transaction begins, which shortens the time other writers are kept out.
  for (const auto& [tag, value] : values)
    if (OSStatus status = blind(tag, value, &indexes[tag]); status != errSecSuccess) return status;
  // References into a std::map stay valid, and the later indexes[tag] lookups find entries made by
  // the loop above.
  const BlindIndex& service = indexes[kSecServiceItemAttr];
  const BlindIndex& account = indexes[kSecAccountItemAttr];

  // Opened before the duplicate check, so that no other writer can add the same identity or take
  // the same id before the commit.
  Transaction transaction(db_, Transaction::Kind::Write);
  if (int rc = transaction.begin(); rc != sqlite::kOk) return failed(rc);
  {
    sqlite::Statement& s = statements_->selectOwner;
    StatementScope scope(s);
    s.bindBlob(1, service);
    s.bindBlob(2, account);
    int rc = s.step();
    if (rc == sqlite::kRow) return errSecDuplicateItem;
    if (rc != sqlite::kDone) return failed(rc);
  }
  ItemId newId = 0;
  {
    sqlite::Statement& s = statements_->selectNextId;
    StatementScope scope(s);
    int rc = s.step();
    if (rc != sqlite::kRow) return failed(rc);
    // Chosen before the insert because the id is part of the secret's associated data.
    newId = s.columnInt(0);
  }
  {
    Bytes sealed;
    if (!keys_->seal(secret, secretAssociatedData(keychainId_, newId, service, account), &sealed))
      return errSecAllocate;
    sqlite::Statement& s = statements_->insertItem;
    StatementScope scope(s);
    s.bindInt(1, newId);
    s.bindBlob(2, service);
    s.bindBlob(3, account);
    s.bindBlob(4, sealed);
    int rc = s.step();
    // SQLite keeps the primary code in the low byte of an extended one: 2067, a unique constraint,
    // & 0xff gives 19, the general constraint code.
    if ((rc & 0xff) == sqlite::kConstraint) return errSecDuplicateItem;
    if (rc != sqlite::kDone) return failed(rc);
  }
  for (const auto& [tag, value] : values) {
    if (value.empty() && !isIdentityTag(tag)) continue;  // never written reads as empty
    if (OSStatus status = sealAttribute(newId, tag, value, indexes[tag]); status != errSecSuccess) return status;
  }
  // The id is handed out only after this succeeds; an earlier return leaves `id` untouched.
  if (int rc = transaction.commit(); rc != sqlite::kOk) return failed(rc);
  *id = newId;
  return errSecSuccess;
}

OSStatus FileStore::doFindItems(const FoldedQuery& query, ItemId after, std::size_t limit,
                                std::vector<ItemId>* ids) {
  if (OSStatus status = prepareItemOperation(); status != errSecSuccess) return status;
  base::MutexLock lock(mutex_);
  if (OSStatus status = itemReady(); status != errSecSuccess) return status;
  // Nothing can match, so the answer is success with no ids added. It comes after the checks
  // above, so a locked keychain still reports itself.
  if (limit == 0 || query.contradictory) return errSecSuccess;

  // The SQL text depends only on which tags are asked for (never on values),
  // so it is kept prepared per shape; every value is a bound parameter.
  const QueryPlan plan = planQuery(query.wanted);
  sqlite::Statement* s = cachedStatement(plan.sql);
  if (s == nullptr) return errSecIO;
  StatementScope scope(*s);
  // SQLite numbers parameters from 1, and the plan lists them in the order of the SQL: a tag first
  // and its index second are bound as 1 and 2.
  int parameter = 1;
  BlindIndex index;
  for (const auto& p : plan.parameters) {
    switch (p.bind) {
      case QueryPlan::Bind::Tag:
        s->bindInt(parameter++, p.tag);
        break;
      case QueryPlan::Bind::BlindIndex:
        // at() throws for a tag that is not in the query, so a plan may only name tags taken from
        // query.wanted.
        if (OSStatus status = blind(p.tag, query.wanted.at(p.tag), &index); status != errSecSuccess) return status;
        s->bindBlob(parameter++, index);
        break;
      case QueryPlan::Bind::After:
        s->bindInt(parameter++, after);
        break;
      case QueryPlan::Bind::Limit:
        // Without the cap the largest size_t would turn into -1, and SQLite reads a negative LIMIT
        // as no limit.
        s->bindInt(parameter++, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
        break;
    }
  }
  int rc;
  while ((rc = s->step()) == sqlite::kRow) ids->push_back(s->columnInt(0));
  if (rc != sqlite::kDone) {
    // Leaves no partial result behind; ids that were in the list before the call go too.
    ids->clear();
    return failed(rc);
  }
  return errSecSuccess;
}

// Gives one value for each asked tag in the order asked, repeats included, and an empty value for
// an attribute with no row. `values` is appended to only after all checks have passed.
OSStatus FileStore::doCopyAttributes(ItemId id, std::span<const SecKeychainAttrType> tags,
                                     std::vector<Bytes>* values) {
  if (OSStatus status = prepareItemOperation(); status != errSecSuccess) return status;
  base::MutexLock lock(mutex_);
  if (OSStatus status = itemReady(); status != errSecSuccess) return status;

  // Both reads see one snapshot.
  Transaction transaction(db_, Transaction::Kind::Read);
  if (int rc = transaction.begin(); rc != sqlite::kOk) return failed(rc);
  Bytes serviceIndex, accountIndex;
  {
    sqlite::Statement& s = statements_->selectIdentity;
    StatementScope scope(s);
    s.bindInt(1, id);
    int rc = s.step();
    // The items row decides whether the item exists; missing attribute rows alone could not tell a
    // deleted item from a damaged one.
    if (rc == sqlite::kDone) return errSecInvalidItemRef;
    if (rc != sqlite::kRow) return failed(rc);
    auto a = s.columnBlob(0), b = s.columnBlob(1);
    serviceIndex.assign(a.begin(), a.end());
    accountIndex.assign(b.begin(), b.end());
  }
  // With no tags the call serves as a check that the item still exists.
  if (tags.empty()) return errSecSuccess;
  std::set<SecKeychainAttrType> asked(tags.begin(), tags.end());
  std::map<SecKeychainAttrType, Bytes> found;
  {
    sqlite::Statement& s = statements_->selectAttributes;
    StatementScope scope(s);
    s.bindInt(1, id);
    int rc;
    while ((rc = s.step()) == sqlite::kRow) {
      auto tag = static_cast<SecKeychainAttrType>(s.columnInt(0));
      // Attributes that were not asked for are not opened, so damage in one of them does not fail
      // this call.
      if (asked.count(tag) == 0) continue;
      auto stored = s.columnBlob(1);
      auto sealed = s.columnBlob(2);
      SecureBytes plain;
      if (!keys_->unseal(sealed, attributeAssociatedData(keychainId_, id, tag), &plain)) return errSecDecode;
      // The index beside the value must be the value's: an index copied from
      // another row would make searches find the wrong item.
      BlindIndex expected;
      if (OSStatus status = blind(tag, plain, &expected); status != errSecSuccess) return status;
      if (!constantTimeEqual(expected, stored)) return errSecDecode;
      // The items row holds a second copy of the service and account indexes, which searches for
      // duplicates use, so it has to agree with the attribute as well.
      if (tag == kSecServiceItemAttr && !constantTimeEqual(expected, serviceIndex)) return errSecDecode;
      if (tag == kSecAccountItemAttr && !constantTimeEqual(expected, accountIndex)) return errSecDecode;
      found[tag] = Bytes(plain.begin(), plain.end());
    }
    if (rc != sqlite::kDone) return failed(rc);
  }
  // Service and account always have a row; one missing is damage.
  for (auto tag : {kSecServiceItemAttr, kSecAccountItemAttr})
    if (asked.count(tag) != 0 && found.count(tag) == 0) return errSecDecode;
  values->reserve(tags.size());
  // Asking for tags A, B, A gives three values, the first and the third equal.
  for (auto tag : tags) {
    auto it = found.find(tag);
    values->push_back(it == found.end() ? Bytes{} : it->second);
  }
  return errSecSuccess;
}

// A null `secret` keeps the old one, whereas a pointer to an empty span stores an empty secret.
// Tags not in `values` keep their rows.
OSStatus FileStore::doModifyItem(ItemId id, const AttributeValues& values,
                                 const std::span<const std::uint8_t>* secret) {
  if (OSStatus status = prepareItemOperation(); status != errSecSuccess) return status;
  base::MutexLock lock(mutex_);
  if (OSStatus status = itemReady(); status != errSecSuccess) return status;
  std::map<SecKeychainAttrType, BlindIndex> indexes;
  for (const auto& [tag, value] : values)
    if (OSStatus status = blind(tag, value, &indexes[tag]); status != errSecSuccess) return status;

  Transaction transaction(db_, Transaction::Kind::Write);
  if (int rc = transaction.begin(); rc != sqlite::kOk) return failed(rc);
  // Copied out because the row's memory does not last beyond the statement, while resealing needs
  // these values later.
  Bytes oldService, oldAccount, oldSealed;
  {
    sqlite::Statement& s = statements_->selectItem;
    StatementScope scope(s);
    s.bindInt(1, id);
    int rc = s.step();
    if (rc == sqlite::kDone) return errSecInvalidItemRef;
    if (rc != sqlite::kRow) return failed(rc);
    auto a = s.columnBlob(0), b = s.columnBlob(1), c = s.columnBlob(2);
    oldService.assign(a.begin(), a.end());
    oldAccount.assign(b.begin(), b.end());
    oldSealed.assign(c.begin(), c.end());
  }
  // Starts from the old identity and overrides only what was given, so changing the account alone
  // keeps the service index.
  Bytes newService = oldService, newAccount = oldAccount;
  if (auto it = indexes.find(kSecServiceItemAttr); it != indexes.end()) newService.assign(it->second.begin(), it->second.end());
  if (auto it = indexes.find(kSecAccountItemAttr); it != indexes.end()) newAccount.assign(it->second.begin(), it->second.end());
  // Indexes stand in for the values here: writing the same service again gives the same index and
  // counts as no change.
  const bool identityChanged = newService != oldService || newAccount != oldAccount;
  if (identityChanged) {
    sqlite::Statement& s = statements_->selectOwner;
    StatementScope scope(s);
    s.bindBlob(1, newService);
    s.bindBlob(2, newAccount);
    int rc = s.step();
    // A hit on the item's own row is no conflict.
    if (rc == sqlite::kRow && s.columnInt(0) != id) return errSecDuplicateItem;
    if (rc != sqlite::kRow && rc != sqlite::kDone) return failed(rc);
  }
  // When neither changes, the items row and its sealed secret are left alone and only attribute
  // rows are written.
  if (secret != nullptr || identityChanged) {
    // The secret's associated data holds the identity, so a new identity
    // reseals it; an old secret that does not open stays as it was.
    SecureBytes kept;
    std::span<const std::uint8_t> plain;
    if (secret != nullptr) {
      plain = *secret;
    } else {
      // Opened with the old identity and sealed again below with the new one; the plain text in
      // between lives in a buffer that is wiped.
      if (!keys_->unseal(oldSealed, secretAssociatedData(keychainId_, id, oldService, oldAccount), &kept))
        return errSecDecode;
      plain = kept;
    }
    Bytes sealed;
    if (!keys_->seal(plain, secretAssociatedData(keychainId_, id, newService, newAccount), &sealed))
      return errSecAllocate;
    sqlite::Statement& s = statements_->updateItem;
    StatementScope scope(s);
    s.bindBlob(1, newService);
    s.bindBlob(2, newAccount);
    s.bindBlob(3, sealed);
    s.bindInt(4, id);
    int rc = s.step();
    if ((rc & 0xff) == sqlite::kConstraint) return errSecDuplicateItem;
    if (rc != sqlite::kDone) return failed(rc);
  }
  for (const auto& [tag, value] : values) {
    // An empty attribute is stored as no row at all. Deleting one that was not there succeeds too,
    // so no check for it is needed.
    if (value.empty() && !isIdentityTag(tag)) {
      sqlite::Statement& s = statements_->deleteAttribute;
      StatementScope scope(s);
      s.bindInt(1, id);
      s.bindInt(2, tag);
      if (int rc = s.step(); rc != sqlite::kDone) return failed(rc);
      continue;
    }
    if (OSStatus status = sealAttribute(id, tag, value, indexes[tag]); status != errSecSuccess) return status;
  }
  // Identity, secret and attributes take effect together here; an earlier return leaves the
  // transaction uncommitted.
  if (int rc = transaction.commit(); rc != sqlite::kOk) return failed(rc);
  return errSecSuccess;
}

// A single SELECT returns the sealed secret and both indexes from one row, so they belong together
// without an explicit transaction.
OSStatus FileStore::doCopySecret(ItemId id, SecureBytes* secret) {
  if (OSStatus status = prepareItemOperation(); status != errSecSuccess) return status;
  base::MutexLock lock(mutex_);
  if (OSStatus status = itemReady(); status != errSecSuccess) return status;
  sqlite::Statement& s = statements_->selectItem;
  StatementScope scope(s);
  s.bindInt(1, id);
  int rc = s.step();
  if (rc == sqlite::kDone) return errSecInvalidItemRef;
  if (rc != sqlite::kRow) return failed(rc);
  // The row's own identity is part of the associated data, so a secret copied in from another
  // item, or an index changed beside it, makes the opening fail.
  if (!keys_->unseal(s.columnBlob(2), secretAssociatedData(keychainId_, id, s.columnBlob(0), s.columnBlob(1)), secret))
    return errSecDecode;
  return errSecSuccess;
}

OSStatus FileStore::doDeleteItem(ItemId id) {
  // Deleting opens no sealed value, yet it asks for an unlocked keychain like the other item
  // operations.
  if (OSStatus status = prepareItemOperation(); status != errSecSuccess) return status;
  base::MutexLock lock(mutex_);
  if (OSStatus status = itemReady(); status != errSecSuccess) return status;
  // Joins the two deletes, so that no attribute rows are left behind without their item.
  Transaction transaction(db_, Transaction::Kind::Write);
  if (int rc = transaction.begin(); rc != sqlite::kOk) return failed(rc);
  {
    sqlite::Statement& s = statements_->deleteItem;
    StatementScope scope(s);
    s.bindInt(1, id);
    if (int rc = s.step(); rc != sqlite::kDone) return failed(rc);
    // The count belongs to the latest write, so it is read before the attribute delete replaces
    // it. Zero means that no item had this id.
    if (db_.changes() == 0) return errSecInvalidItemRef;
  }
  {
    sqlite::Statement& s = statements_->deleteAttributes;
    StatementScope scope(s);
    s.bindInt(1, id);
    if (int rc = s.step(); rc != sqlite::kDone) return failed(rc);
  }
  if (int rc = transaction.commit(); rc != sqlite::kOk) return failed(rc);
  return errSecSuccess;
}

}  // namespace kelto::platform
