// What the file store's sources share (file_store_open.cpp,
// file_store_unlock.cpp, file_store_create.cpp, file_store_items.cpp): the
// statements every operation uses, and the status of a failed SQLite call.
// Private to platform/stores/file/.
#pragma once

#include "platform/stores/file/file_store.h"

#include <utility>

namespace kelto::platform {

// The statements every operation uses, prepared once per connection.
struct FileStore::Statements {
  sqlite::Statement selectHeader, updateHeader, countItems;
  sqlite::Statement selectItem, selectIdentity, selectAttributes;
  sqlite::Statement selectOwner, selectNextId, insertItem, updateItem, deleteItem;
  sqlite::Statement upsertAttribute, deleteAttribute, deleteAttributes;

  int prepare(sqlite::Database& db) {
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
    for (const auto& [statement, sql] : all)
      if (int rc = statement->prepare(db, sql); rc != sqlite::kOk) return rc;
    return sqlite::kOk;
  }
};

namespace filestore {

// The status of a SQLite result that is not success.
inline OSStatus failed(int rc) {
  OSStatus status = sqlite::statusOf(rc);
  // A constraint outside the (service, account) check means a damaged file.
  return status == errSecSuccess ? errSecIO : status;
}

}  // namespace filestore
}  // namespace kelto::platform
