// The file store's query planner, without a database: which index drives a
// search, how the other records are checked, and what binds to each
// parameter.
#include "platform/stores/file/file_store_query_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace kelto;
using namespace kelto::platform;
using filestore::planQuery;
using Bind = filestore::QueryPlan::Bind;
using Parameter = filestore::QueryPlan::Parameter;

namespace {
// Copies the characters without a terminator, so value("s") is one byte. Empty values are written
// as {} in the cases below.
Bytes value(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Counts question marks anywhere in the text, which equals the number of parameters only while no
// literal in the SQL contains one.
std::size_t placeholders(const std::string& sql) { return static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '?')); }

// Service and account are both columns of items, so one index lookup answers the pair and no tag
// is bound. The binding order is service, account, then the id to go on after.
constexpr const char* kByIdentity =
    "SELECT i.id FROM items i WHERE i.service_index = ? AND i.account_index = ? AND i.id > ?";
// INDEXED BY makes SQLite refuse to prepare the statement if that index cannot be used, instead of
// quietly scanning the table.
constexpr const char* kByAttribute =
    "SELECT a.item FROM attributes a INDEXED BY attributes_by_value WHERE a.tag = ? AND a.value_index = ? "
    "AND a.item > ?";
// The "id > ?" bound, with the ORDER BY and LIMIT added in the cases, lets a search go on from the
// last id it saw.
constexpr const char* kWalk = "SELECT i.id FROM items i WHERE i.id > ?";
// The two spellings differ only in the outer column, i.id or a.item, which must match the table
// that drives the query.
const std::string kHasOnItem = " AND EXISTS (SELECT 1 FROM attributes x WHERE x.item = i.id AND x.tag = ? AND x.value_index = ?)";
const std::string kHasOnAttr = " AND EXISTS (SELECT 1 FROM attributes x WHERE x.item = a.item AND x.tag = ? AND x.value_index = ?)";
// Binds a tag and no blind index: an empty value is stored as no row at all, so the absence of the
// row is the match.
const std::string kLacksOnItem = " AND NOT EXISTS (SELECT 1 FROM attributes x WHERE x.item = i.id AND x.tag = ?)";
const std::string kLacksOnAttr = " AND NOT EXISTS (SELECT 1 FROM attributes x WHERE x.item = a.item AND x.tag = ?)";

// The SQL is compared as exact text and the parameters in order, so a change of spacing or of
// clause order in the planner fails these cases.
struct PlanCase {
  const char* name;
  AttributeValues wanted;
  std::string sql;
  std::vector<Parameter> parameters;
};
}  // namespace

// Service and account together choose the identity index, even when both are empty. Otherwise a
// non-empty value drives, and with none left the items are walked. In the last case the empty
// description is checked before the generic value, though it is listed after it, and its single
// Tag parameter moves with it.
TEST(FileStoreQueryPlan, DrivesFromTheNarrowestIndexAndBindsEveryValue) {
  const Parameter after{Bind::After}, limit{Bind::Limit};
  const PlanCase cases[] = {
      {"nothing asked: walk the items", {}, std::string(kWalk) + " ORDER BY i.id LIMIT ?", {after, limit}},
      {"service and account: the identity index",
       {{kSecServiceItemAttr, value("s")}, {kSecAccountItemAttr, value("a")}},
       std::string(kByIdentity) + " ORDER BY i.id LIMIT ?",
       {{Bind::BlindIndex, kSecServiceItemAttr}, {Bind::BlindIndex, kSecAccountItemAttr}, after, limit}},
      {"empty service and account still use the identity index",
       {{kSecServiceItemAttr, {}}, {kSecAccountItemAttr, {}}},
       std::string(kByIdentity) + " ORDER BY i.id LIMIT ?",
       {{Bind::BlindIndex, kSecServiceItemAttr}, {Bind::BlindIndex, kSecAccountItemAttr}, after, limit}},
      {"service alone drives; a comment is checked",
       {{kSecServiceItemAttr, value("s")}, {kSecCommentItemAttr, value("c")}},
       std::string(kByAttribute) + kHasOnAttr + " ORDER BY a.item LIMIT ?",
       {{Bind::Tag, kSecServiceItemAttr}, {Bind::BlindIndex, kSecServiceItemAttr}, after,
        {Bind::Tag, kSecCommentItemAttr}, {Bind::BlindIndex, kSecCommentItemAttr}, limit}},
      {"account drives before another tag",
       {{kSecLabelItemAttr, value("l")}, {kSecAccountItemAttr, value("a")}},
       std::string(kByAttribute) + kHasOnAttr + " ORDER BY a.item LIMIT ?",
       {{Bind::Tag, kSecAccountItemAttr}, {Bind::BlindIndex, kSecAccountItemAttr}, after,
        {Bind::Tag, kSecLabelItemAttr}, {Bind::BlindIndex, kSecLabelItemAttr}, limit}},
      {"an empty value is a missing row and never drives",
       {{kSecCommentItemAttr, {}}, {kSecLabelItemAttr, value("l")}},
       std::string(kByAttribute) + kLacksOnAttr + " ORDER BY a.item LIMIT ?",
       {{Bind::Tag, kSecLabelItemAttr}, {Bind::BlindIndex, kSecLabelItemAttr}, after,
        {Bind::Tag, kSecCommentItemAttr}, limit}},
      {"only empty values: walk the items",
       {{kSecCommentItemAttr, {}}},
       std::string(kWalk) + kLacksOnItem + " ORDER BY i.id LIMIT ?",
       {after, {Bind::Tag, kSecCommentItemAttr}, limit}},
      {"identity with more records",
       {{kSecServiceItemAttr, value("s")}, {kSecAccountItemAttr, value("a")}, {kSecGenericItemAttr, value("g")},
        {kSecDescriptionItemAttr, {}}},
       std::string(kByIdentity) + kLacksOnItem + kHasOnItem + " ORDER BY i.id LIMIT ?",
       {{Bind::BlindIndex, kSecServiceItemAttr}, {Bind::BlindIndex, kSecAccountItemAttr}, after,
        {Bind::Tag, kSecDescriptionItemAttr}, {Bind::Tag, kSecGenericItemAttr}, {Bind::BlindIndex, kSecGenericItemAttr},
        limit}},
  };
  // A mismatch does not stop the loop, so one run reports all the cases that differ, named by the
  // trace.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = planQuery(c.wanted);
    EXPECT_EQ(plan.sql, c.sql);
    EXPECT_EQ(plan.parameters, c.parameters);
    // Compares the plan with itself: a clause added without its binding shows here even if the
    // expected text were edited to match.
    EXPECT_EQ(placeholders(plan.sql), plan.parameters.size());
  }
}

TEST(FileStoreQueryPlan, TheTextDependsOnTheTagsAskedForNeverOnTheirValues) {
  // Both calls ask for the same two tags with different values. The first service value holds a
  // quote and SQL, which would change the text if it were pasted in.
  const auto a = planQuery({{kSecServiceItemAttr, value("x' OR 1=1 --")}, {kSecLabelItemAttr, value("one")}});
  const auto b = planQuery({{kSecServiceItemAttr, value("other")}, {kSecLabelItemAttr, value("two")}});
  EXPECT_EQ(a.sql, b.sql);
  EXPECT_EQ(a.sql.find("OR 1=1"), std::string::npos);
}
