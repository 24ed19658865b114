// The file store: the check of every item (kelto keychain verify).
//
// Each item is read as the ordinary reads do, in one snapshot: its attribute
// rows against the attribute-set authenticator, every row's tag, every sealed
// value opened, the search index beside each value and the item's own service
// and account indexes, then its secret. A damaged search index is the one
// damage the ordinary calls cannot see: a search for the item compares
// indexes only, so it answers "not found" for an item that is there. From
// version 3 its named rows are opened too, and the set of items as a whole is
// checked against the sealed item set (one finding of no item).
#include "platform/stores/file/file_store.h"

#include "platform/stores/file/file_store_statements.h"

namespace kelto::platform {

using namespace filestore;
using sqlite::StatementScope;
using sqlite::Transaction;

namespace {

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

OSStatus FileStore::verify(VerifyReport* report) {
  *report = VerifyReport{};
  if (OSStatus status = prepareItemOperation(); status != errSecSuccess) return status;
  base::MutexLock lock(mutex_);
  if (OSStatus status = itemReady(); status != errSecSuccess) return status;
  Transaction transaction(db_, Transaction::Kind::Read);
  if (int rc = transaction.begin(); rc != sqlite::kOk) return failed(rc);

  std::vector<ItemId> ids;
  {
    sqlite::Statement s;
    if (int rc = s.prepare(db_, "SELECT id FROM items ORDER BY id"); rc != sqlite::kOk) return failed(rc);
    int rc;
    while ((rc = s.step()) == sqlite::kRow) ids.push_back(s.columnInt(0));
    if (rc != sqlite::kDone) return failed(rc);
  }
  const std::vector<SecKeychainAttrType> everyTag(std::begin(kGenericPasswordSchema), std::end(kGenericPasswordSchema));
  for (ItemId id : ids) {
    ++report->itemsChecked;
    std::vector<Bytes> values;
    std::string kind;
    OSStatus status = copyAttributesLocked(id, everyTag, &values);
    if (status == errSecSuccess) {
      SecureBytes secret;
      status = copySecretLocked(id, &secret);
    }
    if (status == errSecSuccess) {
      std::vector<NamedRowData> rows;
      NamedAttributes named;
      status = readNamedRows(id, &rows);
      if (status == errSecSuccess) status = openNamedRows(id, rows, &named);
    }
    if (status == errSecDecode) {
      kind = lastDamageFound();
    } else if (status != errSecSuccess) {
      return status;
    }
    if (kind.empty()) continue;
    VerifyFinding finding;
    finding.id = id;
    finding.kind = kind;
    // Its name, where the value itself still opens (the damage may be
    // elsewhere in the item).
    for (auto [tag, out] : {std::pair{kSecServiceItemAttr, &finding.service}, std::pair{kSecAccountItemAttr, &finding.account}}) {
      sqlite::Statement& s = statements_->selectAttributes;
      StatementScope scope(s);
      s.bindInt(1, id);
      while (s.step() == sqlite::kRow) {
        if (static_cast<SecKeychainAttrType>(s.columnInt(0)) != tag) continue;
        SecureBytes plain;
        if (keys_->unseal(s.columnBlob(2), attributeAssociatedData(formatVersion_, keychainId_, id, tag), &plain))
          *out = text(Bytes(plain.begin(), plain.end()));
        break;
      }
    }
    report->damaged.push_back(std::move(finding));
  }
  // Rows that belong to no item: left by damage, never by a deletion.
  {
    sqlite::Statement s;
    if (int rc = s.prepare(db_, "SELECT DISTINCT item FROM attributes WHERE item NOT IN (SELECT id FROM items) "
                                "ORDER BY item");
        rc != sqlite::kOk)
      return failed(rc);
    int rc;
    while ((rc = s.step()) == sqlite::kRow)
      report->damaged.push_back({s.columnInt(0), std::nullopt, std::nullopt, "attribute rows of an item that is not in the keychain"});
    if (rc != sqlite::kDone) return failed(rc);
  }
  if (formatVersion_ >= 3) {
    sqlite::Statement s;
    if (int rc = s.prepare(db_, "SELECT DISTINCT item FROM named_attributes WHERE item NOT IN (SELECT id FROM items) "
                                "ORDER BY item");
        rc != sqlite::kOk)
      return failed(rc);
    int rc;
    while ((rc = s.step()) == sqlite::kRow)
      report->damaged.push_back({s.columnInt(0), std::nullopt, std::nullopt,
                                 "named attribute rows of an item that is not in the keychain"});
    if (rc != sqlite::kDone) return failed(rc);
    // The set of items as a whole: one deleted or put back behind the
    // keychain's back leaves every remaining item whole, but not the set.
    OSStatus status = checkItemSetLocked();
    if (status == errSecDecode) {
      report->damaged.push_back({0, std::nullopt, std::nullopt, lastDamageFound()});
    } else if (status != errSecSuccess) {
      return status;
    }
  }
  return errSecSuccess;
}

}  // namespace kelto::platform
