// What the file store's sources share (file_store_open.cpp,
// file_store_unlock.cpp, file_store_rekey.cpp, file_store_create.cpp, file_store_items.cpp): the
// statements every operation uses, and the status of a failed SQLite call.
// Private to platform/stores/file/.
#pragma once

#include "platform/stores/file/file_store.h"
#include "platform/last_status.h"

#include <utility>

namespace kelto::platform {

// The statements every operation uses, each prepared once per connection, on
// its first use: a lookup prepares the few it runs.
struct FileStore::Statements {
  sqlite::Statement selectHeader, selectHeaderDigest, updateHeader, countItems;
  sqlite::Statement selectItem, selectIdentity, selectAttributes, updateAttributeSet;
  sqlite::Statement selectOwner, selectFirstOfPair, selectNextId, insertItem, updateItem, deleteItem;
  sqlite::Statement upsertAttribute, deleteAttribute, deleteAttributes;
  // Version 3: named attributes and the item set.
  sqlite::Statement updateItemMac, selectNamed, insertNamed, deleteNamed, selectItemSet, writeItemSet, selectChangeCount,
      selectAuthenticators;

  // For a file of this format version. A version 1 file is only read (its
  // header, to unlock and upgrade it), so the statements that name the
  // version 2 columns are left without SQL; a version 2 file is only read
  // until it is upgraded, so the same goes for those of version 3.
  void prepare(sqlite::Database& db, std::uint32_t version) {
    const bool v2 = version >= 2;
    const bool v3 = version >= 3;
    const std::pair<sqlite::Statement*, const char*> all[] = {
        {&selectHeader,
         v2 ? "SELECT format_version, keychain_id, kdf_algorithm, kdf_memory_kib, kdf_iterations, kdf_parallelism, "
              "kdf_salt, password_check, wrapped_key, header_digest, key_commitment FROM header WHERE id = 1"
            : "SELECT format_version, keychain_id, kdf_algorithm, kdf_memory_kib, kdf_iterations, kdf_parallelism, "
              "kdf_salt, password_check, wrapped_key, header_digest, NULL FROM header WHERE id = 1"},
        {&selectHeaderDigest, "SELECT header_digest FROM header WHERE id = 1"},
        {&updateHeader,
         v2 ? "UPDATE header SET format_version = ?, kdf_memory_kib = ?, kdf_iterations = ?, kdf_parallelism = ?, "
              "kdf_salt = ?, password_check = ?, wrapped_key = ?, header_digest = ?, key_commitment = ? WHERE id = 1"
            : nullptr},
        {&countItems, "SELECT count(*) FROM items"},
        {&selectItem,
         v3 ? "SELECT service_index, account_index, secret, attribute_mac, shares_pair, item_mac FROM items WHERE id = ?"
            : "SELECT service_index, account_index, secret, NULL, 0, NULL FROM items WHERE id = ?"},
        {&selectIdentity,
         v3   ? "SELECT service_index, account_index, attribute_mac, shares_pair FROM items WHERE id = ?"
         : v2 ? "SELECT service_index, account_index, attribute_mac, 0 FROM items WHERE id = ?"
              : "SELECT service_index, account_index, NULL, 0 FROM items WHERE id = ?"},
        {&selectAttributes, "SELECT tag, value_index, value FROM attributes WHERE item = ?"},
        {&updateAttributeSet, v2 ? "UPDATE items SET attribute_mac = ? WHERE id = ?" : nullptr},
        {&updateItemMac, v3 ? "UPDATE items SET item_mac = ? WHERE id = ?" : nullptr},
        // The earliest item other than ?3 that holds the pair.
        {&selectOwner, "SELECT id FROM items WHERE service_index = ? AND account_index = ? AND id != ? "
                         "ORDER BY id LIMIT 1"},
        {&selectNextId,
         "SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'items'), 0), "
         "coalesce((SELECT max(id) FROM items), 0)) + 1"},
        // A lookup of a pair with its secret: the earliest item holding it,
        // its id, then the columns of selectItem, in one statement.
        {&selectFirstOfPair,
         v3 ? "SELECT id, service_index, account_index, secret, attribute_mac, shares_pair, item_mac FROM items "
              "WHERE service_index = ? AND account_index = ? ORDER BY id LIMIT 1"
            : nullptr},
        // An item is inserted with its authenticators, computed from the
        // values being written.
        {&insertItem, v3 ? "INSERT INTO items (id, service_index, account_index, secret, shares_pair, attribute_mac, "
                           "item_mac) VALUES (?, ?, ?, ?, ?, ?, ?)"
                         : nullptr},
        {&updateItem, "UPDATE items SET service_index = ?, account_index = ?, secret = ? WHERE id = ?"},
        {&deleteItem, "DELETE FROM items WHERE id = ?"},
        {&upsertAttribute, "INSERT OR REPLACE INTO attributes (item, tag, value_index, value) VALUES (?, ?, ?, ?)"},
        {&deleteAttribute, "DELETE FROM attributes WHERE item = ? AND tag = ?"},
        {&deleteAttributes, "DELETE FROM attributes WHERE item = ?"},
        {&selectNamed, v3 ? "SELECT name_index, value_index, name, value FROM named_attributes WHERE item = ?" : nullptr},
        {&insertNamed, v3 ? "INSERT INTO named_attributes (item, name_index, value_index, name, value) "
                            "VALUES (?, ?, ?, ?, ?)"
                          : nullptr},
        {&deleteNamed, v3 ? "DELETE FROM named_attributes WHERE item = ?" : nullptr},
        {&selectItemSet, v3 ? "SELECT change_count, sealed_set FROM item_set WHERE id = 1" : nullptr},
        {&writeItemSet, v3 ? "INSERT OR REPLACE INTO item_set (id, change_count, sealed_set) VALUES (1, ?, ?)" : nullptr},
        {&selectChangeCount, v3 ? "SELECT change_count FROM item_set WHERE id = 1" : nullptr},
        {&selectAuthenticators, v3 ? "SELECT id, item_mac FROM items ORDER BY id" : nullptr},
    };
    for (const auto& [statement, sql] : all)
      if (sql != nullptr) statement->prepareOnFirstUse(db, sql);
  }
};

namespace filestore {

// The status of a SQLite result that is not success.
inline OSStatus failed(int rc) {
  OSStatus status = sqlite::statusOf(rc);
  // A busy keychain and a full disk are told apart in the message too.
  if (std::string reason = sqlite::reasonOf(rc); !reason.empty()) noteFailureDetail(std::move(reason));
  // A constraint outside the (service, account) check means a damaged file.
  return status == errSecSuccess ? errSecIO : status;
}

// Steps a statement whose first parameter is an item's id to that item's
// row: errSecInvalidItemRef when the item is gone, failed() on any error.
inline OSStatus stepToItemRow(sqlite::Statement& s, std::int64_t id) {
  s.bindInt(1, id);
  int rc = s.step();
  if (rc == sqlite::kDone) return errSecInvalidItemRef;
  if (rc != sqlite::kRow) return failed(rc);
  return errSecSuccess;
}

// What the last damage this thread's file store calls found was, as a
// phrase ("its secret failed to authenticate").
const std::string& lastDamageFound();
// Damage found in item `id` (0: in no one item): notes which item and what
// of it for the caller's last status and lastDamageFound(), and answers
// errSecDecode.
OSStatus damaged(ItemId id, const std::string& what);

}  // namespace filestore

template <class Body>
OSStatus FileStore::readOperation(Body&& body) {
  for (bool first : {true, false}) {
    if (OSStatus status = prepareItemOperation(!first); status != errSecSuccess) return status;
    base::MutexLock lock(mutex_);
    if (OSStatus status = itemReady(); status != errSecSuccess) return status;
    sqlite::Transaction transaction(db_, sqlite::Transaction::Kind::Read);
    if (int rc = transaction.begin(); rc != sqlite::kOk) return filestore::failed(rc);
    if (keysMatchFile()) return body();
    keys_.reset();  // the password was changed meanwhile
  }
  return errSecInteractionNotAllowed;
}

}  // namespace kelto::platform
