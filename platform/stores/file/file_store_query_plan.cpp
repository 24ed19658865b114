/*
 * Builds a SELECT by appending text and, in step with it, the list of what fills each `?`. Binding
 * goes by position, so a condition and its parameters must be added together and in the same
 * order: the driving index's values, the start id, the remaining filters, the limit. Asking for
 * service alone gives Tag, BlindIndex, After, Limit.
 */
#include "platform/stores/file/file_store_query_plan.h"

namespace kelto::platform::filestore {

namespace {
bool isIdentityTag(SecKeychainAttrType tag) { return tag == kSecServiceItemAttr || tag == kSecAccountItemAttr; }

// Identity values always have a row; other tags only when not empty.
bool indexed(SecKeychainAttrType tag, const Bytes& value) { return isIdentityTag(tag) || !value.empty(); }
}  // namespace

QueryPlan planQuery(const AttributeValues& wanted, std::size_t namedPairs) {
  using Bind = QueryPlan::Bind;
  QueryPlan plan;
  const bool byIdentity = wanted.count(kSecServiceItemAttr) != 0 && wanted.count(kSecAccountItemAttr) != 0;
  const bool byNamed = !byIdentity && namedPairs != 0;
  SecKeychainAttrType driver = 0;
  if (!byIdentity && !byNamed) {
    // At most one of the two is present here, since having both sets byIdentity, so a later match
    // never overwrites an earlier one.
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
  } else if (byNamed) {
    plan.sql = "SELECT n.item FROM named_attributes n INDEXED BY named_attributes_by_value WHERE n.value_index = ? "
               "AND n.item > ?";
    plan.parameters = {{Bind::NamedIndex, 0, 0}};
    idColumn = "n.item";
  } else if (driver != 0) {
    plan.sql = "SELECT a.item FROM attributes a INDEXED BY attributes_by_value WHERE a.tag = ? AND a.value_index = ? "
               "AND a.item > ?";
    plan.parameters = {{Bind::Tag, driver}, {Bind::BlindIndex, driver}};
    idColumn = "a.item";
  } else {
    plan.sql = "SELECT i.id FROM items i WHERE i.id > ?";
    idColumn = "i.id";
  }
  // Every branch above ends its WHERE with the `id > ?` condition, so one push serves all four.
  plan.parameters.push_back({Bind::After});
  for (const auto& [tag, value] : wanted) {
    if (byIdentity && isIdentityTag(tag)) continue;
    // With a named pair driving, driver is still 0, so a lone service or account gets its EXISTS
    // below.
    if (tag == driver) continue;
    // Both forms below test x.tag first, so the tag is pushed before the branch.
    plan.parameters.push_back({Bind::Tag, tag});
    if (indexed(tag, value)) {
      plan.sql += " AND EXISTS (SELECT 1 FROM attributes x WHERE x.item = " + idColumn +
                  " AND x.tag = ? AND x.value_index = ?)";
      plan.parameters.push_back({Bind::BlindIndex, tag});
    } else {
      plan.sql += " AND NOT EXISTS (SELECT 1 FROM attributes x WHERE x.item = " + idColumn + " AND x.tag = ?)";
    }
  }
  // Pair 0 is skipped only when it drives: of three pairs, 1 and 2 are added here, but all three
  // under byIdentity.
  for (std::size_t pair = byNamed ? 1 : 0; pair < namedPairs; ++pair) {
    plan.sql += " AND EXISTS (SELECT 1 FROM named_attributes y INDEXED BY named_attributes_by_value WHERE "
                "y.value_index = ? AND y.item = " + idColumn + ")";
    plan.parameters.push_back({Bind::NamedIndex, 0, pair});
  }
  // Increasing order lets the last id of a full page serve as the next search's start id.
  plan.sql += " ORDER BY " + idColumn + " LIMIT ?";
  plan.parameters.push_back({Bind::Limit});
  return plan;
}

}  // namespace kelto::platform::filestore
