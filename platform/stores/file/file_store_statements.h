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
  sqlite::Statement selectOwner, selectNextId, insertItem, updateItem, deleteItem;
  sqlite::Statement upsertAttribute, deleteAttribute, deleteAttributes;

  // For a file of this format version. A version 1 file is only read (its
  // header, to unlock and upgrade it), so the statements that name the
  // version 2 columns are left without SQL.
  void prepare(sqlite::Database& db, std::uint32_t version) {
    const bool v2 = version >= 2;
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
        {&selectItem, "SELECT service_index, account_index, secret FROM items WHERE id = ?"},
        {&selectIdentity,
         v2 ? "SELECT service_index, account_index, attribute_mac FROM items WHERE id = ?"
            : "SELECT service_index, account_index, NULL FROM items WHERE id = ?"},
        {&selectAttributes, "SELECT tag, value_index, value FROM attributes WHERE item = ?"},
        {&updateAttributeSet, v2 ? "UPDATE items SET attribute_mac = ? WHERE id = ?" : nullptr},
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

// What the last damage this thread's file store calls found was, as a
// phrase ("its secret failed to authenticate").
const std::string& lastDamageFound();

}  // namespace filestore
}  // namespace kelto::platform
