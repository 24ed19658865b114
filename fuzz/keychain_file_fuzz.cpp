// Fuzz target: opening and reading a file keychain whose bytes are damaged.
//
// Every run starts from a keychain file with three known items and then either
//  - takes the input as the whole file (an input that starts with SQLite's
//    magic "SQLite format 3"), so libFuzzer mutates raw file bytes, or
//  - reads the input as a short program of edits to the pristine file's rows,
//    applied with SQLite: set a column to a chosen value, flip a byte of a
//    blob, cut or grow a blob, delete a row, copy a blob from another row, or
//    recompute the header's damage check after the other edits (so the
//    key-derivation costs and the password check are reached with chosen
//    values).
// It then opens the keychain through the keychain-services functions,
// unlocks it, lists and reads every item, looks one up, and tries a change and
// an add. Properties checked, beyond no crash, no hang and no leak:
//  - every call answers with a status, and what it hands out is freed;
//  - sealed data is never misread: an item whose service reads back as
//    "service-K" gives, for every other attribute and for the secret it
//    reads successfully, item K's own value (a deleted, re-tagged or
//    re-added attribute row is damage: errSecDecode for that item).
// The run leaves no reference behind, so the next run opens the file anew.
#include "platform/stores/file/file_store_format.h"
#include "tests/support/cheap_kdf.h"

#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeychainServices.h>

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

using namespace kelto;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr char kPassword[] = "fuzz-password";
constexpr int kItems = 3;
constexpr SecKeychainAttrType kAllTags[] = {
    kSecCreationDateItemAttr, kSecModDateItemAttr,    kSecDescriptionItemAttr, kSecCommentItemAttr,
    kSecCreatorItemAttr,      kSecTypeItemAttr,       kSecScriptCodeItemAttr,  kSecLabelItemAttr,
    kSecInvisibleItemAttr,    kSecNegativeItemAttr,   kSecCustomIconItemAttr,  kSecAccountItemAttr,
    kSecServiceItemAttr,      kSecGenericItemAttr,
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "keychain_file_fuzz: %s\n", what.c_str());
  std::abort();
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The known value of an attribute of item k (1-based); empty for tags never set.
Bytes knownValue(int k, SecKeychainAttrType tag) {
  const std::string n = std::to_string(k);
  switch (tag) {
    case kSecServiceItemAttr: return bytesOf("service-" + n);
    case kSecAccountItemAttr: return bytesOf("account-" + n);
    case kSecLabelItemAttr: return bytesOf("label " + n);
    case kSecCommentItemAttr: return bytesOf("comment " + n);
    case kSecDescriptionItemAttr: return bytesOf("description " + n);
    case kSecGenericItemAttr: return Bytes{static_cast<std::uint8_t>(k), 0x00, 0xff};
    case kSecNegativeItemAttr: return Bytes{0x01};
    case kSecCreationDateItemAttr: return bytesOf("20120229103000Z");
    case kSecModDateItemAttr: return bytesOf("21060207062816Z");  // after 2038, and after 2^32 seconds
    default: return {};
  }
}
Bytes knownSecret(int k) { return bytesOf("secret number " + std::to_string(k)); }

struct Paths {
  std::string folder;
  std::string keychain;
};
Paths& paths() {
  static Paths p;
  return p;
}
Bytes& pristine() {
  static Bytes bytes;
  return bytes;
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  for (const char* side : {"-wal", "-shm", "-journal"}) std::filesystem::remove(path + side);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write " + path);
}

SecKeychainAttribute record(SecKeychainAttrType tag, const Bytes& value) {
  return attributeFromBytes(tag, value);
}

// Makes the pristine keychain: three items with every attribute the library
// writes, created with the cheapest key-derivation costs.
void makePristine() {
  // In memory where the machine has it: the store syncs every write to disk.
  std::string folderTemplate = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/kelto-fuzz-XXXXXX"
                                                                         : "/tmp/kelto-fuzz-XXXXXX";
  char* folder = mkdtemp(folderTemplate.data());
  if (folder == nullptr) fail("mkdtemp");
  paths().folder = folder;
  paths().keychain = paths().folder + "/fuzz.keychain";
  const std::string pristinePath = paths().folder + "/pristine.keychain";

  KeltoKeychainCreateOptions options = kelto::testing::cheapKdf<KeltoKeychainCreateOptions>();
  SecKeychainRef keychain = nullptr;
  if (KeltoKeychainCreateWithOptions(pristinePath.c_str(), sizeof kPassword - 1, kPassword, &options, &keychain) !=
      errSecSuccess)
    fail("cannot create the pristine keychain");
  for (int k = 1; k <= kItems; ++k) {
    const Bytes service = knownValue(k, kSecServiceItemAttr), account = knownValue(k, kSecAccountItemAttr);
    const Bytes secret = knownSecret(k);
    SecKeychainItemRef item = nullptr;
    if (SecKeychainAddGenericPassword(keychain, static_cast<UInt32>(service.size()),
                                      reinterpret_cast<const char*>(service.data()), static_cast<UInt32>(account.size()),
                                      reinterpret_cast<const char*>(account.data()), static_cast<UInt32>(secret.size()),
                                      secret.data(), &item) != errSecSuccess)
      fail("cannot add to the pristine keychain");
    std::vector<Bytes> values;
    std::vector<SecKeychainAttribute> records;
    for (SecKeychainAttrType tag : kAllTags) values.push_back(knownValue(k, tag));
    for (std::size_t i = 0; i < std::size(kAllTags); ++i)
      if (!values[i].empty()) records.push_back(record(kAllTags[i], values[i]));
    SecKeychainAttributeList list{static_cast<UInt32>(records.size()), records.data()};
    if (SecKeychainItemModifyAttributesAndData(item, &list, 0, nullptr) != errSecSuccess)
      fail("cannot set the attributes of the pristine keychain");
    CFRelease(item);
  }
  CFRelease(keychain);  // the last reference: the store closes and checkpoints its journal
  pristine() = readFile(pristinePath);
  if (pristine().empty()) fail("the pristine keychain is empty");
}

// ---- Edits -------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  bool empty() const { return pos_ >= data_.size(); }
  std::uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
  std::int64_t integer() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{byte()} << (8 * i);
    return static_cast<std::int64_t>(v);
  }
  Bytes bytes(std::size_t n) {
    n = std::min(n, data_.size() - std::min(pos_, data_.size()));
    Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(pos_), data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

struct Table {
  const char* name;
  const char* key;  // what names a row
  std::vector<const char*> columns;
};
const Table kTables[] = {
    {"header", "rowid",
     {"id", "format_version", "keychain_id", "kdf_algorithm", "kdf_memory_kib", "kdf_iterations", "kdf_parallelism",
      "kdf_salt", "password_check", "wrapped_key", "header_digest", "key_commitment"}},
    {"items", "rowid", {"id", "service_index", "account_index", "secret", "attribute_mac"}},
    {"attributes", "item || ',' || tag", {"item", "tag", "value_index", "value"}},
};

struct Db {
  sqlite3* db = nullptr;
  ~Db() { sqlite3_close(db); }
};

struct Stmt {
  sqlite3_stmt* stmt = nullptr;
  Stmt(sqlite3* db, const std::string& sql) { sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr); }
  ~Stmt() { sqlite3_finalize(stmt); }
};

// The keys of the table's rows, in order.
std::vector<std::string> rowKeys(sqlite3* db, const Table& table) {
  std::vector<std::string> keys;
  Stmt s(db, std::string("SELECT ") + table.key + " FROM " + table.name + " ORDER BY 1");
  while (s.stmt != nullptr && sqlite3_step(s.stmt) == SQLITE_ROW)
    if (const unsigned char* key = sqlite3_column_text(s.stmt, 0)) keys.emplace_back(reinterpret_cast<const char*>(key));
  return keys;
}

std::string where(const Table& table) { return std::string(" WHERE ") + table.key + " = ?"; }

void bindValue(sqlite3_stmt* stmt, int index, Reader& in) {
  switch (in.byte() % 4) {
    case 0: sqlite3_bind_null(stmt, index); break;
    case 1: sqlite3_bind_int64(stmt, index, in.integer()); break;
    case 2: {
      const Bytes b = in.bytes(in.byte());
      sqlite3_bind_blob(stmt, index, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
      break;
    }
    default: {
      const Bytes b = in.bytes(in.byte());
      sqlite3_bind_text(stmt, index, reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()),
                        SQLITE_TRANSIENT);
    }
  }
}

std::optional<Bytes> readBlob(sqlite3* db, const Table& table, const char* column, const std::string& key) {
  Stmt s(db, std::string("SELECT ") + column + " FROM " + table.name + where(table));
  if (s.stmt == nullptr) return std::nullopt;
  sqlite3_bind_text(s.stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(s.stmt) != SQLITE_ROW) return std::nullopt;
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s.stmt, 0));
  return Bytes(p, p + sqlite3_column_bytes(s.stmt, 0));
}

void writeBlob(sqlite3* db, const Table& table, const char* column, const std::string& key, const Bytes& value) {
  Stmt s(db, std::string("UPDATE ") + table.name + " SET " + column + " = ?" + where(table));
  if (s.stmt == nullptr) return;
  sqlite3_bind_blob(s.stmt, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(s.stmt, 2, key.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_step(s.stmt);  // a constraint may refuse the edit: then it is not made
}

// Recomputes header_digest from the header's other columns, as a forger would.
void fixHeaderDigest(sqlite3* db) {
  using namespace kelto::platform::filestore;
  Stmt s(db,
         "SELECT format_version, keychain_id, kdf_algorithm, kdf_memory_kib, kdf_iterations, kdf_parallelism, "
         "kdf_salt, password_check, wrapped_key, key_commitment FROM header");
  if (s.stmt == nullptr || sqlite3_step(s.stmt) != SQLITE_ROW) return;
  auto blob = [&](int i) {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s.stmt, i));
    return Bytes(p, p + sqlite3_column_bytes(s.stmt, i));
  };
  Header h;
  h.formatVersion = static_cast<std::uint32_t>(sqlite3_column_int64(s.stmt, 0));
  const Bytes id = blob(1);
  std::copy_n(id.begin(), std::min(id.size(), h.keychainId.size()), h.keychainId.begin());
  const Bytes algorithm = blob(2);
  h.kdfAlgorithm.assign(algorithm.begin(), algorithm.end());
  h.kdf.memoryKiB = static_cast<std::uint32_t>(sqlite3_column_int64(s.stmt, 3));
  h.kdf.iterations = static_cast<std::uint32_t>(sqlite3_column_int64(s.stmt, 4));
  h.kdf.parallelism = static_cast<std::uint32_t>(sqlite3_column_int64(s.stmt, 5));
  h.salt = blob(6);
  h.passwordCheck = blob(7);
  h.wrappedKey = blob(8);
  h.keyCommitment = blob(9);
  const auto digest = headerDigest(h);
  writeBlob(db, kTables[0], "header_digest", "1", Bytes(digest.begin(), digest.end()));
}

// Keeps a forged header from asking for costs that make one run take seconds
// (they are allowed up to 1 GiB and 10 passes, on purpose): the fuzzer looks
// for faults, not for the known price of an expensive but allowed header.
// Costs beyond what a file may ask for are left, to be refused.
void capKdfCosts(sqlite3* db) {
  sqlite3_exec(db,
               "UPDATE header SET kdf_memory_kib = 8 WHERE kdf_memory_kib BETWEEN 1025 AND 1048576; "
               "UPDATE header SET kdf_iterations = 1 WHERE kdf_iterations BETWEEN 3 AND 10; "
               "UPDATE header SET kdf_parallelism = 1 WHERE kdf_parallelism BETWEEN 3 AND 16",
               nullptr, nullptr, nullptr);
}

void applyEdits(const std::string& path, Reader& in) {
  Db db;
  if (sqlite3_open_v2(path.c_str(), &db.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) fail("cannot open the copy");
  bool fixDigest = false;
  for (int edit = 0; edit < 8 && !in.empty(); ++edit) {
    const std::uint8_t op = in.byte();
    const Table& table = kTables[in.byte() % std::size(kTables)];
    const std::vector<std::string> keys = rowKeys(db.db, table);
    if (keys.empty()) continue;
    const std::string& key = keys[in.byte() % keys.size()];
    const char* column = table.columns[in.byte() % table.columns.size()];
    switch (op % 7) {
      case 0: {  // set a column to a chosen value
        Stmt s(db.db, std::string("UPDATE ") + table.name + " SET " + column + " = ?" + where(table));
        if (s.stmt == nullptr) break;
        bindValue(s.stmt, 1, in);
        sqlite3_bind_text(s.stmt, 2, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(s.stmt);
        break;
      }
      case 1: {  // flip bits of one byte of a blob
        auto blob = readBlob(db.db, table, column, key);
        const std::uint8_t at = in.byte(), mask = in.byte();
        if (!blob || blob->empty()) break;
        (*blob)[at % blob->size()] ^= mask == 0 ? 1 : mask;
        writeBlob(db.db, table, column, key, *blob);
        break;
      }
      case 2: {  // cut or grow a blob
        auto blob = readBlob(db.db, table, column, key);
        if (!blob) break;
        blob->resize(in.byte(), in.byte());
        writeBlob(db.db, table, column, key, *blob);
        break;
      }
      case 3: {  // delete the row
        Stmt s(db.db, std::string("DELETE FROM ") + table.name + where(table));
        if (s.stmt == nullptr) break;
        sqlite3_bind_text(s.stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(s.stmt);
        break;
      }
      case 4: {  // the same column's blob of another row
        const std::string& from = keys[in.byte() % keys.size()];
        if (auto blob = readBlob(db.db, table, column, from)) writeBlob(db.db, table, column, key, *blob);
        break;
      }
      case 5: {  // an item moved to another id, or an attribute to another tag
        Stmt s(db.db, std::string("UPDATE ") + table.name + " SET " + column + " = " + column + " + ?" + where(table));
        if (s.stmt == nullptr) break;
        sqlite3_bind_int(s.stmt, 1, 1 + in.byte() % 4);
        sqlite3_bind_text(s.stmt, 2, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(s.stmt);
        break;
      }
      default:
        fixDigest = true;
    }
  }
  if (fixDigest) {
    capKdfCosts(db.db);
    fixHeaderDigest(db.db);
  }
}

// ---- Reading the keychain back -----------------------------------------------

// What the last run read in full: items whose service and secret checked out,
// and whether the lookup found its item.
struct Seen {
  int items = 0;
  bool lookup = false;
};
Seen seen;

// Reads every attribute and the secret of a found item and checks them against
// the item its service names.
void readItem(SecKeychainItemRef item) {
  UInt32 tags[std::size(kAllTags)];
  UInt32 formats[std::size(kAllTags)] = {};
  std::copy(std::begin(kAllTags), std::end(kAllTags), tags);
  SecKeychainAttributeInfo info{static_cast<UInt32>(std::size(kAllTags)), tags, formats};
  SecItemClass itemClass = 0;
  SecKeychainAttributeList* list = nullptr;
  UInt32 length = 0;
  void* data = nullptr;
  if (SecKeychainItemCopyAttributesAndData(item, &info, &itemClass, &list, &length, &data) == errSecSuccess) {
    if (list == nullptr || list->count != std::size(kAllTags)) fail("attribute list of the wrong size");
    int k = 0;
    for (UInt32 i = 0; i < list->count; ++i) {
      const SecKeychainAttribute& a = list->attr[i];
      if (a.tag != kSecServiceItemAttr) continue;
      const Bytes value(static_cast<const std::uint8_t*>(a.data), static_cast<const std::uint8_t*>(a.data) + a.length);
      for (int candidate = 1; candidate <= kItems; ++candidate)
        if (value == knownValue(candidate, kSecServiceItemAttr)) k = candidate;
    }
    if (k != 0) {
      for (UInt32 i = 0; i < list->count; ++i) {
        const SecKeychainAttribute& a = list->attr[i];
        if (a.length == 0) continue;
        const Bytes value(static_cast<const std::uint8_t*>(a.data), static_cast<const std::uint8_t*>(a.data) + a.length);
        if (value != knownValue(k, a.tag)) fail("an attribute of item " + std::to_string(k) + " was misread");
      }
      if (data != nullptr || length != 0) {
        const Bytes secret(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + length);
        if (secret != knownSecret(k)) fail("the secret of item " + std::to_string(k) + " was misread");
        ++seen.items;
      }
    }
    SecKeychainItemFreeAttributesAndData(list, data);
  }

  // The single-attribute read of the timestamps path.
  SecKeychainAttribute date{kSecModDateItemAttr, 0, nullptr};
  SecKeychainAttributeList dateList{1, &date};
  if (SecKeychainItemCopyContent(item, &itemClass, &dateList, nullptr, nullptr) == errSecSuccess)
    SecKeychainItemFreeContent(&dateList, nullptr);
}

void exercise(const std::string& path) {
  seen = Seen{};
  SecKeychainRef keychain = nullptr;
  if (SecKeychainOpen(path.c_str(), &keychain) != errSecSuccess) return;
  KeltoKeychainInfo info{};
  KeltoKeychainGetInfo(keychain, &info);
  SecKeychainStatus status = 0;
  SecKeychainGetStatus(keychain, &status);
  SecKeychainUnlock(keychain, sizeof kPassword - 1, kPassword, true);

  SecKeychainSearchRef search = nullptr;
  if (SecKeychainSearchCreateFromAttributes(keychain, kSecGenericPasswordItemClass, nullptr, &search) == errSecSuccess) {
    SecKeychainItemRef item = nullptr;
    for (int n = 0; n < 2 * kItems + 2 && SecKeychainSearchCopyNext(search, &item) == errSecSuccess; ++n) {
      readItem(item);
      CFRelease(item);
      item = nullptr;
    }
    CFRelease(search);
  }

  // A lookup by service and account (index lookup), with the secret.
  const std::string service = "service-2", account = "account-2";
  UInt32 length = 0;
  void* data = nullptr;
  SecKeychainItemRef found = nullptr;
  if (SecKeychainFindGenericPassword(keychain, static_cast<UInt32>(service.size()), service.data(),
                                     static_cast<UInt32>(account.size()), account.data(), &length, &data,
                                     &found) == errSecSuccess) {
    if (Bytes(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + length) != knownSecret(2))
      fail("the looked-up secret was misread");
    seen.lookup = true;
    SecKeychainItemFreeContent(nullptr, data);
    // A change on a damaged file: any status, but never a crash.
    const Bytes label = bytesOf("changed");
    SecKeychainAttribute change = record(kSecLabelItemAttr, label);
    SecKeychainAttributeList changeList{1, &change};
    SecKeychainItemModifyAttributesAndData(found, &changeList, 0, nullptr);
    CFRelease(found);
  }
  const std::string newService = "service-new", newAccount = "account-new", newSecret = "new";
  SecKeychainAddGenericPassword(keychain, static_cast<UInt32>(newService.size()), newService.data(),
                                static_cast<UInt32>(newAccount.size()), newAccount.data(),
                                static_cast<UInt32>(newSecret.size()), newSecret.data(), nullptr);
  CFRelease(keychain);
}

bool startsWithSqliteMagic(const std::uint8_t* data, std::size_t size) {
  static const char kMagic[] = "SQLite format 3";
  return size >= sizeof kMagic - 1 && std::memcmp(data, kMagic, sizeof kMagic - 1) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No password may come from the environment, and no default keychain is touched.
  unsetenv("KELTO_KEYCHAIN_PASSWORD");
  unsetenv("KELTO_KEYCHAIN_PASSWORD_FILE");
  setenv("KELTO_KEYCHAIN", "memory:fuzz", 1);
  // No key kept in the kernel keyring: inputs never share state through it.
  setenv("KELTO_SESSION_CACHE", "0", 1);
  makePristine();
  // KELTO_FUZZ_WRITE_PRISTINE=PATH writes the pristine file there (to seed the corpus).
  if (const char* out = std::getenv("KELTO_FUZZ_WRITE_PRISTINE"); out != nullptr && *out != '\0') {
    std::ofstream file(out, std::ios::binary);
    file.write(reinterpret_cast<const char*>(pristine().data()), static_cast<std::streamsize>(pristine().size()));
  }
  std::atexit([] { std::filesystem::remove_all(paths().folder); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = paths().keychain;
  if (startsWithSqliteMagic(data, size)) {
    writeFile(path, std::span<const std::uint8_t>(data, size));
  } else {
    writeFile(path, pristine());
    Reader in(std::span<const std::uint8_t>(data, size));
    applyEdits(path, in);
  }
  exercise(path);
  // The untouched keychain reads in full: else the checks above prove nothing.
  if (size == 0 && (seen.items != kItems || !seen.lookup)) fail("the pristine keychain did not read in full");
  return 0;
}
