// The PostgreSQL store: the terms of a search, and a listing's page read with
// its items (doFindItemsWithAttributes).
//
// A page and everything read of its items come from one statement, so one
// snapshot: an item is shown as the search found it, never with the rows of
// a change committed between the search and its read, and none found is gone
// by the time it is read. Pages stay one statement each (no transaction held
// open across them), as every search of the store.
#include "platform/stores/postgresql/postgresql_store.h"

#include "platform/stores/postgresql/postgresql_item_rows.h"
#include "platform/stores/postgresql/postgresql_store_rows.h"

#include <algorithm>
#include <climits>

namespace kelto::platform::postgresql {

namespace {

// The SQL of one bytea holding item i's attribute rows, and one of its
// named rows, as parseAttributeRows and parseNamedRows read them. In no set
// order: their reader keys them by tag and by name, and the authenticator
// sorts them. An ordered aggregate would sort each item's few rows apart, a
// fifth of a page's time on the server.
constexpr const char* kAttributeRowsOfItem =
    "(SELECT string_agg(int4send(a.tag) || int4send(length(a.value_index)) || a.value_index || "
    "int4send(length(a.value)) || a.value, ''::bytea) FROM kelto_attributes a WHERE a.item = i.id)";
constexpr const char* kNamedRowsOfListedItem =
    "(SELECT string_agg(int4send(length(n.name_index)) || n.name_index || int4send(length(n.value_index)) || "
    "n.value_index || int4send(length(n.name)) || n.name || int4send(length(n.value)) || n.value, ''::bytea) "
    "FROM kelto_named_attributes n WHERE n.item = i.id)";

Bytes copyOf(std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }

}  // namespace

OSStatus PostgresStore::searchConditions(const FoldedQuery& query, const NamedAttributes& match,
                                         std::vector<BlindIndex>& indexes, std::vector<BlindIndex>& namedIndexes,
                                         std::vector<Param>* params, std::string* sql) {
  const AttributeValues& wanted = query.wanted;
  // Sized before any parameter points into them.
  indexes.assign(wanted.size(), BlindIndex{});
  namedIndexes.assign(match.size(), BlindIndex{});
  auto next = [&] { return "$" + std::to_string(params->size() + 1); };
  // The service is matched on the item's own column (the svce row's index,
  // checked against it at every read): a page of one service is then a range
  // of kelto_items_service in id order, read up to its last row. The account
  // alone is matched through its attribute row (kelto_attributes_lookup), and
  // with the service through kelto_items_pair.
  const bool byIdentity = wanted.count(kSecServiceItemAttr) != 0 && wanted.count(kSecAccountItemAttr) != 0;
  std::size_t slot = 0;
  for (const auto& [tag, value] : wanted) {
    BlindIndex& index = indexes[slot++];
    const bool indexed = isIdentityTag(tag) || !value.empty();
    if (indexed && !keys_->blindIndex(tag, value, &index)) return errSecAllocate;
    if (tag == kSecServiceItemAttr || (byIdentity && tag == kSecAccountItemAttr)) {
      *sql += std::string(" AND i.") + (tag == kSecServiceItemAttr ? "service_index" : "account_index") + " = " + next();
      params->push_back(Param::bytes(index));
    } else if (indexed) {
      *sql += " AND EXISTS (SELECT 1 FROM kelto_attributes x WHERE x.item = i.id AND x.tag = " + next();
      params->push_back(tagParam(tag));
      *sql += " AND x.value_index = " + next() + ")";
      params->push_back(Param::bytes(index));
    } else {
      *sql += " AND NOT EXISTS (SELECT 1 FROM kelto_attributes x WHERE x.item = i.id AND x.tag = " + next() + ")";
      params->push_back(tagParam(tag));
    }
  }
  std::size_t pair = 0;
  for (const auto& [name, value] : match) {
    BlindIndex& index = namedIndexes[pair++];
    if (!keys_->namedValueIndex(name, value, &index)) return errSecAllocate;
    *sql += " AND EXISTS (SELECT 1 FROM kelto_named_attributes y WHERE y.item = i.id AND y.value_index = " + next() +
            ")";
    params->push_back(Param::bytes(index));
  }
  return errSecSuccess;
}

OSStatus PostgresStore::doFindItemsWithAttributes(const FoldedQuery& query, const NamedAttributes& match,
                                                  ItemId after, std::size_t limit,
                                                  std::span<const SecKeychainAttrType> tags,
                                                  std::vector<ListedItem>* items) {
  base::MutexLock lock(mutex_);
  if (OSStatus status = ready(); status != errSecSuccess) return status;
  if (limit == 0 || query.contradictory) return errSecSuccess;
  std::vector<BlindIndex> indexes, namedIndexes;
  std::vector<Param> params{Param::int64(keychainRow_), Param::int64(after)};
  // The keychain's generation in the same statement (one row with a null id
  // when nothing matches), as every search reads it; each item with the
  // columns its authenticators cover, its attribute rows and its named rows
  // as one bytea each: one row per item. The page's ids are chosen first,
  // by a subquery that needs only indexed columns (a service's page is a
  // range of kelto_items_service that stops after its last row); the rows'
  // aggregates, the same cost whichever way the ids are found, would
  // otherwise hide that difference from the planner.
  std::string sql = std::string(
                        "SELECT k.generation, f.* FROM kelto_keychains k LEFT JOIN LATERAL (SELECT i.id, "
                        "i.service_index, i.account_index, i.attribute_mac, i.mac_version, i.shares_pair::integer, "
                        "i.item_mac, ") +
                    kAttributeRowsOfItem + ", " + kNamedRowsOfListedItem +
                    " FROM (SELECT i.id FROM kelto_items i WHERE i.keychain = $1 AND i.id > $2";
  if (OSStatus status = searchConditions(query, match, indexes, namedIndexes, &params, &sql); status != errSecSuccess)
    return status;
  sql += " ORDER BY i.id LIMIT $" + std::to_string(params.size() + 1);
  sql += ") page JOIN kelto_items i ON i.id = page.id) f ON true WHERE k.id = $1 ORDER BY f.id";
  params.push_back(Param::int64(static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX))));
  Result r;
  if (OSStatus status = connection_.exec(sql, params, &r); status != errSecSuccess) return status;
  if (r.rows() == 0) return errSecSuccess;  // the keychain was deleted
  if (OSStatus status = sameGeneration(r.integer(0, 0)); status != errSecSuccess) return status;
  items->reserve(static_cast<std::size_t>(r.rows()));
  for (int row = 0; row < r.rows(); ++row) {
    if (r.isNull(row, 1)) continue;  // nothing matched
    ListedItem& listed = items->emplace_back();
    listed.id = r.integer(row, 1);
    // Read as a single item's read reads it (doCopyAttributes, then
    // doCopyNamedAttributes): the rows authenticated once, each asked value
    // opened with its index compared, then the named rows opened.
    StoredItem item{copyOf(r.bytes(row, 2)), copyOf(r.bytes(row, 3)), copyOf(r.bytes(row, 4)), std::nullopt, {}};
    item.macVersion = r.integer(row, 5);
    item.shares = r.integer(row, 6) != 0;
    item.itemMac = copyOf(r.bytes(row, 7));
    if (!parseAttributeRows(r.bytes(row, 8), &item.attributes) || !parseNamedRows(r.bytes(row, 9), &item.named)) {
      listed.status = errSecDecode;
      continue;
    }
    listed.status = readItem(*keys_, listed.id, item, tags, &listed.values, nullptr);
    if (listed.status == errSecSuccess) listed.status = openNamedRows(*keys_, listed.id, item.named, &listed.named);
    if (listed.status != errSecSuccess) {
      listed.values.clear();
      listed.named.clear();
    }
  }
  return errSecSuccess;
}

}  // namespace kelto::platform::postgresql
