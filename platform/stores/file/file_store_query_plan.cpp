/*
 * Builds one SELECT from the wanted tags: a driving condition chosen first, then one subquery for
 * each remaining tag. The text and the parameter list grow side by side, and each parameter must
 * be pushed in the order its question mark appears, because binding goes by position.
 */
#include "platform/stores/file/file_store_query_plan.h"

namespace kelto::platform::filestore {

namespace {
bool isIdentityTag(SecKeychainAttrType tag) { return tag == kSecServiceItemAttr || tag == kSecAccountItemAttr; }

// Identity values always have a row; other tags only when not empty.
bool indexed(SecKeychainAttrType tag, const Bytes& value) { return isIdentityTag(tag) || !value.empty(); }
}  // namespace

QueryPlan planQuery(const AttributeValues& wanted) {
  using Bind = QueryPlan::Bind;
  QueryPlan plan;
  const bool byIdentity = wanted.count(kSecServiceItemAttr) != 0 && wanted.count(kSecAccountItemAttr) != 0;
  SecKeychainAttrType driver = 0;
  if (!byIdentity) {
    // At most one of the two is present here, so the order of this loop does not decide anything.
    for (SecKeychainAttrType preferred : {kSecServiceItemAttr, kSecAccountItemAttr})
      if (wanted.count(preferred) != 0) driver = preferred;
    if (driver == 0)
      for (const auto& [tag, value] : wanted)
        if (indexed(tag, value)) {
          driver = tag;
          break;
        }
  }
  std::string idColumn;
  if (byIdentity) {
    plan.sql = "SELECT i.id FROM items i WHERE i.service_index = ? AND i.account_index = ? AND i.id > ?";
    plan.parameters = {{Bind::BlindIndex, kSecServiceItemAttr}, {Bind::BlindIndex, kSecAccountItemAttr}};
    idColumn = "i.id";
  } else if (driver != 0) {
    // INDEXED BY makes SQLite fail to prepare the statement if it cannot use that index, rather
    // than quietly choose a slower plan.
    plan.sql = "SELECT a.item FROM attributes a INDEXED BY attributes_by_value WHERE a.tag = ? AND a.value_index = ? "
               "AND a.item > ?";
    plan.parameters = {{Bind::Tag, driver}, {Bind::BlindIndex, driver}};
    idColumn = "a.item";
  } else {
    plan.sql = "SELECT i.id FROM items i WHERE i.id > ?";
    idColumn = "i.id";
  }
  // Follows the driver's parameters in all three forms, as "id > ?" ends each of them. Service
  // plus a non-empty tag T binds Tag, BlindIndex, After, Tag T, BlindIndex T, Limit.
  plan.parameters.push_back({Bind::After});
  for (const auto& [tag, value] : wanted) {
    if (byIdentity && isIdentityTag(tag)) continue;
    if (tag == driver) continue;
    plan.parameters.push_back({Bind::Tag, tag});
    if (indexed(tag, value)) {
      plan.sql += " AND EXISTS (SELECT 1 FROM attributes x WHERE x.item = " + idColumn +
                  " AND x.tag = ? AND x.value_index = ?)";
      plan.parameters.push_back({Bind::BlindIndex, tag});
    } else {
      // Only the tag is bound here, since absence of the row is the whole test.
      plan.sql += " AND NOT EXISTS (SELECT 1 FROM attributes x WHERE x.item = " + idColumn + " AND x.tag = ?)";
    }
  }
  // Increasing ids with a limit let a caller go on from the last id it received.
  plan.sql += " ORDER BY " + idColumn + " LIMIT ?";
  plan.parameters.push_back({Bind::Limit});
  return plan;
}

}  // namespace kelto::platform::filestore
