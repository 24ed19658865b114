// The PostgreSQL store against the private server: the keychain's life, items
// shared by clients, refusal of edits made on the server, and no plaintext in
// the server's hands.
#include "platform/stores/postgresql/postgresql_store.h"
#include "tests/postgresql/postgresql_test_server.h"
#include "tests/support/store_named_reads.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#if __has_include(<keyutils.h>)
#include <keyutils.h>
#endif

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <set>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <cstdlib>
#include <string>
#include <vector>

namespace kelto::testing::postgresql {
namespace {

using platform::Attribute;
using platform::ItemId;
using platform::NamedAttributes;
using platform::SecureBytes;
using platform::StoreInfo;

// Cheap derivation: these tests are about the server, not the KDF.
constexpr KdfParameters kTestKdf{8 * 1024, 1, 1};

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

class PostgreSQLStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    server_ = serverConninfo(&reason);
    if (server_.empty()) GTEST_SKIP() << reason;
    db_ = std::make_unique<ScratchDatabase>(server_);
    ASSERT_EQ(db_->status(), errSecSuccess) << db_->admin().lastError();
  }
  std::string location(const std::string& keychain) const { return "postgresql:" + keychain + "@" + db_->conninfo(); }
  std::shared_ptr<PostgresStore> make(const std::string& keychain, const char* password = "pw") {
    std::shared_ptr<PostgresStore> store;
    std::string problem;
    EXPECT_EQ(PostgresStore::create(location(keychain), bytesOf(password), kTestKdf, &store,
                                    &problem),
              errSecSuccess) << problem;
    return store;
  }
  std::shared_ptr<PostgresStore> reopen(const std::string& keychain, const char* password = "pw") {
    std::shared_ptr<PostgresStore> store;
    std::string problem;
    EXPECT_EQ(PostgresStore::open(location(keychain), &store, &problem), errSecSuccess) << problem;
    if (store) {
      EXPECT_EQ(store->unlock(bytesOf(password)), errSecSuccess);
    }
    return store;
  }
  static ItemId add(PostgresStore& s, const char* service, const char* account, const char* secret,
                    std::vector<Attribute> more = {}) {
    more.push_back({kSecServiceItemAttr, b(service)});
    more.push_back({kSecAccountItemAttr, b(account)});
    ItemId id = 0;
    EXPECT_EQ(s.addItem(more, bytesOf(secret), &id), errSecSuccess) << s.lastError();
    return id;
  }
  static std::string secretOf(PostgresStore& s, ItemId id) {
    SecureBytes secret;
    EXPECT_EQ(s.copySecret(id, &secret), errSecSuccess);
    return std::string(secret.begin(), secret.end());
  }
  std::string server_;
  std::unique_ptr<ScratchDatabase> db_;
};

TEST_F(PostgreSQLStore, KeychainLifeAndPasswords) {
  const std::string hostile = "'; DROP TABLE kelto_items; --";
  auto store = make(hostile);
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->isLocked());
  std::shared_ptr<PostgresStore> again;
  EXPECT_EQ(PostgresStore::create(location(hostile), bytesOf("x"), kTestKdf, &again),
            errSecDuplicateKeychain);
  EXPECT_EQ(PostgresStore::open(location("nobody"), &again), errSecNoSuchKeychain);
  ItemId id = add(*store, "svc", "acct", "s3cret");

  auto other = reopen(hostile);
  ASSERT_TRUE(other);
  EXPECT_EQ(secretOf(*other, id), "s3cret");
  EXPECT_EQ(other->lock(), errSecSuccess);
  EXPECT_EQ(other->copySecret(id, nullptr), errSecInteractionNotAllowed);
  EXPECT_EQ(other->unlock(bytesOf("wrong")), errSecAuthFailed);
  EXPECT_TRUE(other->isLocked());

  EXPECT_EQ(store->changePassword(bytesOf("wrong"), bytesOf("new")), errSecAuthFailed);
  EXPECT_EQ(store->changePassword(bytesOf("pw"), bytesOf("new")), errSecSuccess);
  EXPECT_EQ(other->unlock(bytesOf("pw")), errSecAuthFailed);
  EXPECT_EQ(other->unlock(bytesOf("new")), errSecSuccess);
  EXPECT_EQ(secretOf(*other, id), "s3cret");

  StoreInfo info;
  ASSERT_EQ(other->info(&info), errSecSuccess);
  EXPECT_EQ(info.kind, "postgresql");
  EXPECT_EQ(info.itemCount, 1u);
  EXPECT_EQ(info.kdfMemoryKiB, kTestKdf.memoryKiB);

  // Tables of a newer layout: refused, not misread.
  {
    Connection edit(db_->conninfo(), 5s);
    ASSERT_EQ(edit.exec("UPDATE kelto_schema SET version = version + 1", {}), errSecSuccess);
    EXPECT_EQ(PostgresStore::open(location(hostile), &again), errSecUnimplemented);
    ASSERT_EQ(edit.exec("UPDATE kelto_schema SET version = version - 1", {}), errSecSuccess);
  }

  EXPECT_EQ(store->destroy(), errSecSuccess);
  EXPECT_EQ(other->info(&info), errSecNoSuchKeychain);
  EXPECT_EQ(PostgresStore::open(location(hostile), &again), errSecNoSuchKeychain);
}

// A locked keychain unlocks from the password sources file keychains use;
// a wrong one answers errSecAuthFailed, none errSecInteractionNotAllowed,
// and neither leaves the keychain unlocked.
TEST_F(PostgreSQLStore, UnlocksFromThePasswordSources) {
  ASSERT_TRUE(make("sources"));
  TempDir folder;
  const std::string file = folder.file("password");
  struct Case {
    const char* environment;  // KELTO_KEYCHAIN_PASSWORD, or null
    const char* fileText;     // KELTO_KEYCHAIN_PASSWORD_FILE's content, or null
    OSStatus expected;
  } cases[] = {
      {nullptr, nullptr, errSecInteractionNotAllowed},
      {"pw", nullptr, errSecSuccess},
      {"wrong", nullptr, errSecAuthFailed},
      {nullptr, "pw\n", errSecSuccess},  // less one trailing newline
      {"wrong", "pw", errSecSuccess},    // the file is asked first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.environment ? c.environment : "-") + " / " + (c.fileText ? c.fileText : "-"));
    c.environment ? ::setenv("KELTO_KEYCHAIN_PASSWORD", c.environment, 1) : ::unsetenv("KELTO_KEYCHAIN_PASSWORD");
    if (c.fileText) {
      std::ofstream(file) << c.fileText;
      std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      ::setenv("KELTO_KEYCHAIN_PASSWORD_FILE", file.c_str(), 1);
    } else {
      ::unsetenv("KELTO_KEYCHAIN_PASSWORD_FILE");
    }
    std::shared_ptr<PostgresStore> store;
    ASSERT_EQ(PostgresStore::open(location("sources"), &store), errSecSuccess);
    EXPECT_EQ(store->unlockFromSources(), c.expected) << store->sourceProblem();
    EXPECT_EQ(store->isLocked(), c.expected != errSecSuccess);
    if (c.expected != errSecSuccess) {
      EXPECT_FALSE(store->sourceProblem().empty());
    }
  }
  ::unsetenv("KELTO_KEYCHAIN_PASSWORD");
  ::unsetenv("KELTO_KEYCHAIN_PASSWORD_FILE");
}

// The session cache of file keychains serves server keychains too: a key
// kept by one client's unlock unlocks another of the same login session
// without a password; locking drops it for all of them.
TEST_F(PostgreSQLStore, SessionCacheUnlocksOtherClientsUntilLocked) {
#if !__has_include(<keyutils.h>)
  GTEST_SKIP() << "built without libkeyutils: no session cache";
#else
  // A session keyring of this process's own, so nothing of the caller's
  // session is read or left behind.
  if (keyctl_join_session_keyring(nullptr) < 0)
    GTEST_SKIP() << "the kernel keyring cannot be used here (" << std::strerror(errno) << ")";
  ::setenv("KELTO_SESSION_CACHE", "1", 1);
  ::unsetenv("KELTO_KEYCHAIN_PASSWORD");
  ::unsetenv("KELTO_KEYCHAIN_PASSWORD_FILE");
  auto first = make("cached");
  ASSERT_TRUE(first);
  const ItemId id = add(*first, "svc", "acct", "s3cret");
  auto unlocked = reopen("cached");  // unlocked with the password: keeps the key
  ASSERT_TRUE(unlocked);
  std::shared_ptr<PostgresStore> second;
  ASSERT_EQ(PostgresStore::open(location("cached"), &second), errSecSuccess);
  platform::SessionCacheInfo cache;
  ASSERT_EQ(second->sessionCacheInfo(&cache), errSecSuccess);
  EXPECT_EQ(cache.state, platform::SessionCacheState::HoldsKey);
  EXPECT_EQ(second->unlockFromSources(), errSecSuccess) << second->sourceProblem();
  EXPECT_EQ(secretOf(*second, id), "s3cret");

  EXPECT_EQ(unlocked->lock(), errSecSuccess);
  std::shared_ptr<PostgresStore> third;
  ASSERT_EQ(PostgresStore::open(location("cached"), &third), errSecSuccess);
  EXPECT_EQ(third->unlockFromSources(), errSecInteractionNotAllowed);
  EXPECT_TRUE(third->isLocked());

  // Turned off for a keychain, a client neither keeps nor takes the key.
  third->setSessionCacheEnabled(false);
  EXPECT_EQ(third->unlock(bytesOf("pw")), errSecSuccess);
  std::shared_ptr<PostgresStore> fourth;
  ASSERT_EQ(PostgresStore::open(location("cached"), &fourth), errSecSuccess);
  EXPECT_EQ(fourth->unlockFromSources(), errSecInteractionNotAllowed);
  ::setenv("KELTO_SESSION_CACHE", "0", 1);
#endif
}

// A keychain without a set of items (as one made before the tables'
// version 4 is) gets it at an unlock from the session cache, as at one with
// the password; from then on an item deleted on the server is damage.
TEST_F(PostgreSQLStore, SessionCacheUnlockFillsAMissingItemSet) {
#if !__has_include(<keyutils.h>)
  GTEST_SKIP() << "built without libkeyutils: no session cache";
#else
  if (keyctl_join_session_keyring(nullptr) < 0)
    GTEST_SKIP() << "the kernel keyring cannot be used here (" << std::strerror(errno) << ")";
  ::setenv("KELTO_SESSION_CACHE", "1", 1);
  ::unsetenv("KELTO_KEYCHAIN_PASSWORD");
  ::unsetenv("KELTO_KEYCHAIN_PASSWORD_FILE");
  auto first = make("unset");
  ASSERT_TRUE(first);
  const ItemId one = add(*first, "svc", "one", "s1");
  add(*first, "svc", "two", "s2");
  auto unlocked = reopen("unset");  // unlocked with the password: keeps the key
  ASSERT_TRUE(unlocked);
  Connection c(db_->conninfo(), 5s);
  ASSERT_EQ(c.exec("UPDATE kelto_keychains SET item_set = NULL WHERE name = 'unset'", {}), errSecSuccess);
  std::shared_ptr<PostgresStore> cached;
  ASSERT_EQ(PostgresStore::open(location("unset"), &cached), errSecSuccess);
  ASSERT_EQ(cached->unlockFromSources(), errSecSuccess) << cached->sourceProblem();
  Result r;
  ASSERT_EQ(c.exec("SELECT item_set IS NULL FROM kelto_keychains WHERE name = 'unset'", {}, &r), errSecSuccess);
  EXPECT_EQ(r.bytes(0, 0)[0], 0) << "the set of items was not filled";
  EXPECT_EQ(cached->verifyItemSet(), errSecSuccess);
  ASSERT_EQ(c.exec("DELETE FROM kelto_items WHERE id = $1", {Param::int64(one)}), errSecSuccess);
  EXPECT_EQ(cached->verifyItemSet(), errSecDecode);
  ::setenv("KELTO_SESSION_CACHE", "0", 1);
#endif
}

// An add by the client that made the keychain's last change is one round
// trip: sealed under the id its previous add took under the row's lock, and
// written only if the row is still as that add left it. Ids still increase
// in the order adds commit across clients, a pair another client took
// meanwhile is still refused, and what the set of items detects still is:
// an item deleted on the server, a set replaced there, a password changed
// by another client.
TEST_F(PostgreSQLStore, AddsInOneRoundTripKeepOrderPairsAndTheSet) {
  auto a = make("one-trip");
  ASSERT_TRUE(a);
  auto other = reopen("one-trip");
  ASSERT_TRUE(other);
  auto addTimed = [](PostgresStore& s, const char* account, std::uint64_t* trips) {
    const std::uint64_t before = s.roundTrips();
    const ItemId id = add(s, "svc", account, "s");
    *trips = s.roundTrips() - before;
    return id;
  };
  std::uint64_t trips = 0;
  std::vector<ItemId> ids;
  ids.push_back(add(*a, "svc", "a1", "s"));
  ids.push_back(add(*a, "svc", "a2", "s"));  // the statement is prepared here
  ids.push_back(addTimed(*a, "a3", &trips));
  EXPECT_EQ(trips, 1u);
  ids.push_back(add(*other, "svc", "b1", "s"));
  ids.push_back(addTimed(*a, "a4", &trips));  // the row moved on: found so, then the lock first
  EXPECT_GT(trips, 1u);
  ids.push_back(add(*other, "svc", "b2", "s"));
  for (const char* account : {"a5", "a6", "a7", "a8", "a9"}) ids.push_back(add(*a, "svc", account, "s"));
  ids.push_back(addTimed(*a, "a10", &trips));
  EXPECT_EQ(trips, 1u);
  // Changes and deletes of its own keep what the client knows.
  const auto changed = bytesOf("changed");
  ASSERT_EQ(a->modifyItem(ids[2], {{kSecLabelItemAttr, b("three")}}, &changed), errSecSuccess);
  ids.push_back(addTimed(*a, "a10b", &trips));
  EXPECT_EQ(trips, 1u);
  ASSERT_EQ(a->deleteItem(ids[1]), errSecSuccess);
  ids.erase(ids.begin() + 1);
  ids.push_back(addTimed(*a, "a10c", &trips));
  EXPECT_EQ(trips, 1u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()) && std::adjacent_find(ids.begin(), ids.end()) == ids.end());

  // A pair: held by our own item, or taken by another client meanwhile.
  ItemId id = 0;
  EXPECT_EQ(a->addItem({{kSecServiceItemAttr, b("svc")}, {kSecAccountItemAttr, b("a10")}}, bytesOf("x"), &id),
            errSecDuplicateItem);
  add(*a, "svc", "a11", "s");
  add(*other, "svc", "taken", "s");
  EXPECT_EQ(a->addItem({{kSecServiceItemAttr, b("svc")}, {kSecAccountItemAttr, b("taken")}}, bytesOf("x"), &id),
            errSecDuplicateItem);
  EXPECT_EQ(a->verifyItemSet(), errSecSuccess);
  EXPECT_EQ(other->verifyItemSet(), errSecSuccess);

  // Deleted on the server between two adds of one client: still damage.
  Connection c(db_->conninfo(), 5s);
  for (const char* account : {"a12", "a13", "a14", "a15", "a16"}) add(*a, "svc", account, "s");
  ASSERT_EQ(c.exec("DELETE FROM kelto_items WHERE id = $1", {Param::int64(ids[0])}), errSecSuccess);
  addTimed(*a, "a17", &trips);
  EXPECT_EQ(trips, 1u);
  EXPECT_EQ(a->verifyItemSet(), errSecDecode);
  EXPECT_EQ(other->verifyItemSet(), errSecDecode);

  // A set replaced on the server is not written over by the next add.
  auto fresh = make("one-trip-set");
  ASSERT_TRUE(fresh);
  add(*fresh, "svc", "f1", "s");
  add(*fresh, "svc", "f2", "s");
  ASSERT_EQ(c.exec("UPDATE kelto_keychains SET item_set = '\\x00'::bytea WHERE name = 'one-trip-set'", {}),
            errSecSuccess);
  EXPECT_EQ(fresh->addItem({{kSecServiceItemAttr, b("svc")}, {kSecAccountItemAttr, b("f3")}}, bytesOf("x"), &id),
            errSecDecode);
  Result count;
  ASSERT_EQ(c.exec("SELECT count(*) FROM kelto_items i JOIN kelto_keychains k ON k.id = i.keychain "
                   "WHERE k.name = 'one-trip-set'",
                   {}, &count),
            errSecSuccess);
  EXPECT_EQ(count.integer(0, 0), 2);

  // A password changed by another client: the next add seals nothing.
  auto rotating = reopen("one-trip-set");
  ASSERT_TRUE(rotating);
  auto second = make("one-trip-rotated");
  ASSERT_TRUE(second);
  add(*second, "svc", "r1", "s");
  add(*second, "svc", "r2", "s");
  auto rotator = reopen("one-trip-rotated");
  ASSERT_TRUE(rotator);
  ASSERT_EQ(rotator->changePassword(bytesOf("pw"), bytesOf("pw2")), errSecSuccess);
  EXPECT_EQ(second->addItem({{kSecServiceItemAttr, b("svc")}, {kSecAccountItemAttr, b("r3")}}, bytesOf("x"), &id),
            errSecInteractionNotAllowed);
  EXPECT_TRUE(second->isLocked());
  std::vector<ItemId> left;
  ASSERT_EQ(rotator->findItems({}, 0, 10, &left), errSecSuccess);
  EXPECT_EQ(left.size(), 2u);
  EXPECT_EQ(rotator->verifyItemSet(), errSecSuccess);
}

// Every row of a keychain as stored (its row's count and set, each item's
// row, attribute rows and named rows), as one text to compare.
std::string rowsOf(Connection& c, const std::string& keychain) {
  Result r;
  EXPECT_EQ(c.exec("SELECT k.change_count::text || ' ' || coalesce(encode(k.item_set, 'hex'), '-') || ' ' || "
                   "coalesce((SELECT string_agg(i.id || ':' || encode(i.service_index || i.account_index || i.secret "
                   "|| i.attribute_mac || coalesce(i.item_mac, ''::bytea), 'hex') || ':' || i.mac_version, ',' "
                   "ORDER BY i.id) FROM kelto_items i WHERE i.keychain = k.id), '') || ' ' || "
                   "coalesce((SELECT string_agg(a.item || ':' || a.tag || ':' || encode(a.value_index || a.value, "
                   "'hex'), ',' ORDER BY a.item, a.tag) FROM kelto_attributes a JOIN kelto_items i ON i.id = a.item "
                   "WHERE i.keychain = k.id), '') || ' ' || "
                   "coalesce((SELECT string_agg(n.item || ':' || encode(n.name_index || n.value, 'hex'), ',' "
                   "ORDER BY n.item, n.name_index) FROM kelto_named_attributes n JOIN kelto_items i ON i.id = n.item "
                   "WHERE i.keychain = k.id), '') FROM kelto_keychains k WHERE k.name = $1",
                   {Param::text(keychain)}, &r),
            errSecSuccess)
      << c.lastError();
  return r.rows() == 1 ? r.text(0, 0) : std::string();
}

// A change is two round trips (the rows locked and read; every write with
// COMMIT), also for named attributes; rows another change committed while
// it waited for the keychain's lock are read again under the lock, not
// taken for damage.
TEST_F(PostgreSQLStore, ChangesInTwoRoundTripsReadUnderTheirLocks) {
  auto s = make("change-trips");
  ASSERT_TRUE(s);
  const ItemId id = add(*s, "svc", "acct", "first", {{kSecLabelItemAttr, b("label")}});
  const auto changed = bytesOf("changed");
  auto tripsOf = [&](const std::function<OSStatus()>& call) {
    const std::uint64_t before = s->roundTrips();
    EXPECT_EQ(call(), errSecSuccess) << s->lastError();
    return s->roundTrips() - before;
  };
  auto modify = [&](const char* label) {
    return s->modifyItem(id, {{kSecLabelItemAttr, b(label)}}, &changed);
  };
  tripsOf([&] { return modify("prepared"); });  // the statements are prepared here
  EXPECT_EQ(tripsOf([&] { return modify("label and secret"); }), 2u);
  EXPECT_EQ(tripsOf([&] { return s->modifyItem(id, {{kSecAccountItemAttr, b("moved")}, {kSecCommentItemAttr, b("c")}},
                                               nullptr); }),
            2u);
  tripsOf([&] { return s->setNamedAttributes(id, {{"n1", b("v1")}}, {}); });
  EXPECT_EQ(tripsOf([&] { return s->setNamedAttributes(id, {{"n2", b("v2")}, {"n3", b("v3")}}, {}); }), 2u);
  EXPECT_EQ(tripsOf([&] { return s->modifyItem(id, {{kSecCommentItemAttr, {}}}, nullptr); }), 2u);
  NamedAttributes named;
  ASSERT_EQ(s->copyNamedAttributes(id, &named), errSecSuccess);
  EXPECT_EQ(named, (NamedAttributes{{"n2", b("v2")}, {"n3", b("v3")}}));
  const SecKeychainAttrType tags[] = {kSecAccountItemAttr, kSecLabelItemAttr, kSecCommentItemAttr};
  std::vector<Bytes> values;
  ASSERT_EQ(s->copyAttributes(id, tags, &values), errSecSuccess);
  EXPECT_EQ(values, (std::vector<Bytes>{b("moved"), b("label and secret"), Bytes{}}));
  EXPECT_EQ(secretOf(*s, id), "changed");
  EXPECT_EQ(s->verifyItemSet(), errSecSuccess);

  // The keychain as it is now (S1) is put back by the server's owner in a
  // transaction that holds the keychain's lock after another change (S2),
  // while a change waits for the lock: its statement's snapshot has S2's
  // attribute rows, the locked item row is S1's.
  Connection c(db_->conninfo(), 5s);
  for (const char* sql : {"CREATE TABLE s1_items AS SELECT * FROM kelto_items",
                          "CREATE TABLE s1_attributes AS SELECT * FROM kelto_attributes",
                          "CREATE TABLE s1_named AS SELECT * FROM kelto_named_attributes",
                          "CREATE TABLE s1_keychains AS SELECT * FROM kelto_keychains"})
    ASSERT_EQ(c.exec(sql, {}), errSecSuccess) << c.lastError();
  ASSERT_EQ(s->modifyItem(id, {{kSecLabelItemAttr, b("s2 label")}, {kSecCommentItemAttr, b("s2")}}, &changed),
            errSecSuccess);
  ASSERT_EQ(c.exec("BEGIN", {}), errSecSuccess);
  for (const char* sql :
       {"SELECT 1 FROM kelto_keychains FOR NO KEY UPDATE",
        "UPDATE kelto_keychains k SET item_set = s.item_set, change_count = k.change_count + 1 FROM s1_keychains s "
        "WHERE s.id = k.id",
        "UPDATE kelto_items i SET service_index = s.service_index, account_index = s.account_index, secret = s.secret, "
        "attribute_mac = s.attribute_mac, item_mac = s.item_mac FROM s1_items s WHERE s.id = i.id",
        "DELETE FROM kelto_attributes", "INSERT INTO kelto_attributes SELECT * FROM s1_attributes",
        "DELETE FROM kelto_named_attributes", "INSERT INTO kelto_named_attributes SELECT * FROM s1_named"})
    ASSERT_EQ(c.exec(sql, {}), errSecSuccess) << c.lastError();
  auto other = reopen("change-trips");
  ASSERT_TRUE(other);
  std::uint64_t otherTrips = 0;
  OSStatus otherStatus = errSecIO;
  std::thread waiting([&] {
    const std::uint64_t before = other->roundTrips();
    otherStatus = other->modifyItem(id, {{kSecLabelItemAttr, b("after the wait")}}, &changed);
    otherTrips = other->roundTrips() - before;
  });
  Connection watch(db_->conninfo(), 5s);
  for (int i = 0; i < 500; ++i) {
    Result w;
    // (EXPECT: the thread is joined whatever happens.)
    EXPECT_EQ(watch.exec("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                         "datname = current_database()",
                         {}, &w),
              errSecSuccess);
    if (w.integer(0, 0) > 0) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(c.exec("COMMIT", {}), errSecSuccess) << c.lastError();
  waiting.join();
  EXPECT_EQ(otherStatus, errSecSuccess) << other->lastError();
  EXPECT_GT(otherTrips, 2u);  // its rows read once more, under the lock
  ASSERT_EQ(s->copyAttributes(id, tags, &values), errSecSuccess);
  EXPECT_EQ(values, (std::vector<Bytes>{b("moved"), b("after the wait"), Bytes{}}));  // S1's comment: none
  EXPECT_EQ(secretOf(*s, id), "changed");
  EXPECT_EQ(s->verifyItemSet(), errSecSuccess);
}

// A change refused on the way (the pair held, the item gone, a damaged row)
// leaves every row of the keychain as it was, its count and set included.
TEST_F(PostgreSQLStore, RefusedChangeLeavesTheItemAndTheKeychainRow) {
  auto s = make("change-refused");
  ASSERT_TRUE(s);
  const ItemId one = add(*s, "svc", "one", "secret-one", {{kSecLabelItemAttr, b("label-one")}});
  add(*s, "svc", "two", "secret-two");
  const ItemId shared = add(*s, "svc", "three", "secret-three");
  ASSERT_EQ(s->setNamedAttributes(one, {{"n", b("v")}}, {}), errSecSuccess);
  Connection c(db_->conninfo(), 5s);
  const auto secret = bytesOf("new secret");
  const std::string before = rowsOf(c, "change-refused");
  ASSERT_FALSE(before.empty());
  struct Case {
    const char* what;
    std::function<OSStatus()> change;
    OSStatus expected;
  };
  const Case cases[] = {
      {"onto a held pair, with a new label and secret",
       [&] { return s->modifyItem(one, {{kSecAccountItemAttr, b("two")}, {kSecLabelItemAttr, b("x")}}, &secret); },
       errSecDuplicateItem},
      {"onto a held pair, the service alone",
       [&] {
         return s->modifyItem(shared, {{kSecServiceItemAttr, b("svc")}, {kSecAccountItemAttr, b("one")}}, nullptr);
       },
       errSecDuplicateItem},
      {"an item that is not there",
       [&] { return s->modifyItem(one + 1000, {{kSecLabelItemAttr, b("x")}}, &secret); }, errSecInvalidItemRef},
      {"named attributes of an item that is not there",
       [&] { return s->setNamedAttributes(one + 1000, {{"n", b("w")}}, {}); }, errSecInvalidItemRef},
  };
  for (const auto& c2 : cases) {
    EXPECT_EQ(c2.change(), c2.expected) << c2.what;
    EXPECT_EQ(rowsOf(c, "change-refused"), before) << c2.what;
  }
  // A row edited on the server: the change is refused as damage and
  // writes nothing (the edit stays for verify to find).
  ASSERT_EQ(c.exec("UPDATE kelto_attributes SET value = set_byte(value, 0, get_byte(value, 0) # 1) "
                   "WHERE item = $1 AND tag = $2",
                   {Param::int64(one), Param::int32(static_cast<std::int32_t>(kSecLabelItemAttr))}),
            errSecSuccess);
  const std::string damaged = rowsOf(c, "change-refused");
  EXPECT_EQ(s->modifyItem(one, {{kSecCommentItemAttr, b("x")}}, &secret), errSecDecode);
  EXPECT_EQ(s->setNamedAttributes(one, {{"n", b("w")}}, {}), errSecDecode);
  EXPECT_EQ(rowsOf(c, "change-refused"), damaged);
  EXPECT_EQ(s->verifyItemSet(), errSecSuccess);
}

TEST_F(PostgreSQLStore, ItemsAreSharedAndUniqueAcrossClients) {
  auto a = make("team");
  ASSERT_TRUE(a);
  auto c = reopen("team");
  ASSERT_TRUE(c);
  ItemId first = add(*a, "db", "alice", "one", {{kSecLabelItemAttr, b("prod")}});
  ItemId second = add(*c, "db", "bob", "two", {{kSecLabelItemAttr, b("prod")}});
  EXPECT_GT(second, first);
  // The same (service, account) from another client: refused, nothing added.
  ItemId ignored = 0;
  EXPECT_EQ(c->addItem({{kSecServiceItemAttr, b("db")}, {kSecAccountItemAttr, b("alice")}}, bytesOf("x"), &ignored),
            errSecDuplicateItem);

  struct Search {
    std::vector<Attribute> query;
    std::vector<ItemId> expected;
  } searches[] = {
      {{}, {first, second}},
      {{{kSecServiceItemAttr, b("db")}, {kSecAccountItemAttr, b("bob")}}, {second}},
      {{{kSecAccountItemAttr, b("alice")}}, {first}},
      {{{kSecLabelItemAttr, b("prod")}}, {first, second}},
      {{{kSecCommentItemAttr, b("")}}, {first, second}},  // never written reads as empty
      {{{kSecLabelItemAttr, b("")}}, {}},
      {{{kSecLabelItemAttr, b("prod")}, {kSecLabelItemAttr, b("test")}}, {}},
  };
  for (const auto& s : searches) {
    std::vector<ItemId> ids;
    ASSERT_EQ(a->findItems(s.query, 0, 100, &ids), errSecSuccess) << a->lastError();
    EXPECT_EQ(ids, s.expected);
  }
  // Paged by id.
  std::vector<ItemId> page;
  ASSERT_EQ(a->findItems({}, 0, 1, &page), errSecSuccess);
  EXPECT_EQ(page, std::vector<ItemId>{first});
  ASSERT_EQ(a->findItems({}, first, 1, &page), errSecSuccess);
  EXPECT_EQ(page, std::vector<ItemId>{second});
  ASSERT_EQ(a->findItems({}, second, 1, &page), errSecSuccess);
  EXPECT_TRUE(page.empty());

  // A change from one client is seen by the other on its next call.
  Bytes secret = b("rotated");
  std::span<const std::uint8_t> secretSpan(secret);
  ASSERT_EQ(c->modifyItem(first, {{kSecLabelItemAttr, b("")}, {kSecCommentItemAttr, b("note")}}, &secretSpan),
            errSecSuccess) << c->lastError();
  EXPECT_EQ(secretOf(*a, first), "rotated");
  std::vector<Bytes> values;
  const SecKeychainAttrType tags[] = {kSecServiceItemAttr, kSecAccountItemAttr, kSecLabelItemAttr, kSecCommentItemAttr};
  ASSERT_EQ(a->copyAttributes(first, tags, &values), errSecSuccess);
  EXPECT_EQ(values, (std::vector<Bytes>{b("db"), b("alice"), b(""), b("note")}));
  // Taking another item's identity is refused and changes nothing.
  EXPECT_EQ(a->modifyItem(first, {{kSecAccountItemAttr, b("bob")}, {kSecCommentItemAttr, b("lost")}}, nullptr),
            errSecDuplicateItem);
  ASSERT_EQ(c->copyAttributes(first, tags, &values), errSecSuccess);
  EXPECT_EQ(values, (std::vector<Bytes>{b("db"), b("alice"), b(""), b("note")}));
  // A new identity keeps the secret (it is sealed again under it).
  ASSERT_EQ(a->modifyItem(first, {{kSecAccountItemAttr, b("carol")}}, nullptr), errSecSuccess);
  EXPECT_EQ(secretOf(*c, first), "rotated");

  EXPECT_EQ(c->deleteItem(second), errSecSuccess);
  EXPECT_EQ(a->copySecret(second, nullptr), errSecInvalidItemRef);
  EXPECT_EQ(a->deleteItem(second), errSecInvalidItemRef);
  // Ids are never reused.
  EXPECT_GT(add(*a, "db", "bob", "three"), second);
  EXPECT_EQ(a->addItem({{0x7a7a7a7a, b("x")}}, bytesOf("x"), &ignored), errSecNoSuchAttr);
}

TEST_F(PostgreSQLStore, EditsOnTheServerAreRefused) {
  auto s = make("k");
  ASSERT_TRUE(s);
  ItemId one = add(*s, "svc", "one", "secret-one", {{kSecLabelItemAttr, b("label-one")}});
  ItemId two = add(*s, "svc", "two", "secret-two", {{kSecLabelItemAttr, b("label-two")}});
  Connection edit(db_->conninfo(), 5s);
  const SecKeychainAttrType label[] = {kSecLabelItemAttr};
  std::vector<Bytes> values;
  SecureBytes secret;
  // Item two's sealed label moved onto item one.
  ASSERT_EQ(edit.exec("UPDATE kelto_attributes SET value = (SELECT value FROM kelto_attributes WHERE item = $2 AND "
                      "tag = $3) WHERE item = $1 AND tag = $3",
                      {Param::int64(one), Param::int64(two), Param::int32(static_cast<std::int32_t>(kSecLabelItemAttr))}),
            errSecSuccess) << edit.lastError();
  EXPECT_EQ(s->copyAttributes(one, label, &values), errSecDecode);
  // Item two's secret moved onto item one.
  ASSERT_EQ(edit.exec("UPDATE kelto_items SET secret = (SELECT secret FROM kelto_items WHERE id = $2) WHERE id = $1",
                      {Param::int64(one), Param::int64(two)}),
            errSecSuccess);
  EXPECT_EQ(s->copySecret(one, &secret), errSecDecode);
  // One byte of the header changed.
  ASSERT_EQ(edit.exec("UPDATE kelto_keychains SET header = set_byte(header, 40, get_byte(header, 40) # 1)", {}),
            errSecSuccess);
  auto again = std::shared_ptr<PostgresStore>();
  ASSERT_EQ(PostgresStore::open(location("k"), &again), errSecSuccess);
  EXPECT_EQ(again->unlock(bytesOf("pw")), errSecDecode);
}

// Two keychains of one password whose names the server swapped: "prod"
// opens no keychain under "prod"'s name but its own, so the staging secret
// never comes out for prod. A keychain written before names were bound
// still opens, and is bound from its next password change on.
TEST_F(PostgreSQLStore, KeychainRowsRenamedOnTheServerDoNotOpen) {
  auto prod = make("prod"), staging = make("staging");
  ASSERT_TRUE(prod && staging);
  const ItemId id = add(*prod, "db", "admin", "prod-secret");
  add(*staging, "db", "admin", "staging-secret");
  Connection edit(db_->conninfo(), 5s);
  auto swapNames = [&] {
    for (const char* sql : {"UPDATE kelto_keychains SET name = 'swapping' WHERE name = 'prod'",
                            "UPDATE kelto_keychains SET name = 'prod' WHERE name = 'staging'",
                            "UPDATE kelto_keychains SET name = 'staging' WHERE name = 'swapping'"})
      ASSERT_EQ(edit.exec(sql, {}), errSecSuccess) << edit.lastError();
  };
  swapNames();
  std::shared_ptr<PostgresStore> swapped;
  ASSERT_EQ(PostgresStore::open(location("prod"), &swapped), errSecSuccess);
  EXPECT_EQ(swapped->unlock(bytesOf("pw")), errSecAuthFailed);
  std::vector<ItemId> ids;
  EXPECT_EQ(swapped->findItems({{kSecServiceItemAttr, b("db")}}, 0, 10, &ids), errSecInteractionNotAllowed);
  swapNames();  // back
  auto back = reopen("prod");
  ASSERT_TRUE(back);
  EXPECT_EQ(secretOf(*back, id), "prod-secret");

  // A header of before (unbound, "KLTP"), as an older build wrote it.
  platform::sealed::Header old;
  SecureBytes key;
  KeychainId oldId{};
  oldId[0] = 7;
  // Version 2 of the sealed header: what this store writes.
  ASSERT_EQ(platform::sealed::makeHeader(bytesOf("pw"), oldId, kTestKdf, &old, &key, 2), errSecSuccess);
  const Bytes oldHeader = encodeHeader(old, false);
  ASSERT_EQ(edit.exec("INSERT INTO kelto_keychains (name, header) VALUES ('old', $1)", {Param::bytes(oldHeader)}),
            errSecSuccess)
      << edit.lastError();
  auto older = reopen("old");
  ASSERT_TRUE(older);
  const ItemId kept = add(*older, "svc", "acct", "old-secret");
  ASSERT_EQ(older->changePassword(bytesOf("pw"), bytesOf("pw2")), errSecSuccess);
  Result header;
  ASSERT_EQ(edit.exec("SELECT substring(header from 1 for 4) FROM kelto_keychains WHERE name = 'old'", {}, &header),
            errSecSuccess);
  ASSERT_EQ(header.rows(), 1);
  auto magic = header.bytes(0, 0);
  EXPECT_EQ(std::string(magic.begin(), magic.end()), "KLTN");
  auto rebound = reopen("old", "pw2");
  ASSERT_TRUE(rebound);
  EXPECT_EQ(secretOf(*rebound, kept), "old-secret");
}

// The attribute-set authenticator: rows edited on the server as a set (a tag
// flipped to another code, a row deleted, an old row brought back) make the
// item damaged, also for tags the caller did not ask for, and a damaged item
// is not modified.
TEST_F(PostgreSQLStore, AttributeSetEditsOnTheServerAreDamage) {
  auto s = make("set");
  ASSERT_TRUE(s);
  Connection edit(db_->conninfo(), 5s);
  const auto labelTag = Param::int32(static_cast<std::int32_t>(kSecLabelItemAttr));
  const auto commentTag = Param::int32(static_cast<std::int32_t>(kSecCommentItemAttr));
  struct Case {
    const char* name;
    std::function<void(ItemId)> tamper;
  };
  const Case cases[] = {
      {"tag flipped", [&](ItemId id) {
         ASSERT_EQ(edit.exec("UPDATE kelto_attributes SET tag = $2 WHERE item = $1 AND tag = $3",
                             {Param::int64(id), commentTag, labelTag}), errSecSuccess) << edit.lastError();
       }},
      {"row deleted", [&](ItemId id) {
         ASSERT_EQ(edit.exec("DELETE FROM kelto_attributes WHERE item = $1 AND tag = $2", {Param::int64(id), labelTag}),
                   errSecSuccess) << edit.lastError();
       }},
      {"old row brought back", [&](ItemId id) {
         Result old;
         ASSERT_EQ(edit.exec("SELECT value_index, value FROM kelto_attributes WHERE item = $1 AND tag = $2",
                             {Param::int64(id), labelTag}, &old), errSecSuccess);
         ASSERT_EQ(old.rows(), 1);
         Bytes index(old.bytes(0, 0).begin(), old.bytes(0, 0).end()), value(old.bytes(0, 1).begin(), old.bytes(0, 1).end());
         // The client removes the label; the server puts the old row back.
         ASSERT_EQ(s->modifyItem(id, {{kSecLabelItemAttr, Bytes{}}}, nullptr), errSecSuccess) << s->lastError();
         ASSERT_EQ(edit.exec("INSERT INTO kelto_attributes (item, tag, value_index, value) VALUES ($1, $2, $3, $4)",
                             {Param::int64(id), labelTag, Param::bytes(index), Param::bytes(value)}), errSecSuccess)
             << edit.lastError();
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string account = "acct" + std::to_string(n++);
    ItemId id = add(*s, "svc", account.c_str(), "secret", {{kSecLabelItemAttr, b("label")}});
    ItemId intact = add(*s, "svc", (account + "-intact").c_str(), "secret", {{kSecLabelItemAttr, b("label")}});
    c.tamper(id);
    const SecKeychainAttrType accountOnly[] = {kSecAccountItemAttr};
    std::vector<Bytes> values;
    EXPECT_EQ(s->copyAttributes(id, accountOnly, &values), errSecDecode);
    EXPECT_EQ(s->modifyItem(id, {{kSecLabelItemAttr, b("again")}}, nullptr), errSecDecode);
    values.clear();
    EXPECT_EQ(s->copyAttributes(intact, accountOnly, &values), errSecSuccess);  // only that item
  }
  // A password change refuses to reseal a damaged item (it would launder the
  // damage under the new key), and leaves the keychain as it was.
  EXPECT_EQ(s->changePassword(bytesOf("pw"), bytesOf("new")), errSecDecode);
  auto again = reopen("set", "pw");
  EXPECT_TRUE(again);
}

// A listing's page reads each item as the item's own reads do: an item
// whose rows were edited on the server is listed with errSecDecode (the
// status its own reads answer) and nothing of it, and every other item of
// the page comes back whole, its named attributes with it.
TEST_F(PostgreSQLStore, ListingGivesADamagedItemItsOwnReadsStatus) {
  auto s = make("page");
  ASSERT_TRUE(s);
  Connection edit(db_->conninfo(), 5s);
  const auto labelTag = Param::int32(static_cast<std::int32_t>(kSecLabelItemAttr));
  std::vector<ItemId> ids;
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    platform::AddOptions options;
    options.named = {{"application", b("app-" + n)}};
    ItemId id = 0;
    ASSERT_EQ(s->addItem({{kSecServiceItemAttr, b("svc")}, {kSecAccountItemAttr, b("a" + n)},
                          {kSecLabelItemAttr, b("label-" + n)}},
                         options, bytesOf("secret"), &id),
              errSecSuccess)
        << s->lastError();
    ids.push_back(id);
  }
  auto other = [&](ItemId id) { return Param::int64(id == ids[5] ? ids[4] : ids[5]); };
  const struct {
    const char* what;
    const char* sql;  // $1 the item, $2 another item, $3 the label's tag
  } tampers[] = {
      {"a sealed label byte flipped",
       "UPDATE kelto_attributes SET value = set_byte(value, 30, get_byte(value, 30) # 1) WHERE item = $1 AND tag = $3 "
       "AND $2 > 0"},
      {"the label's index taken from another item",
       "UPDATE kelto_attributes SET value_index = (SELECT value_index FROM kelto_attributes WHERE item = $2 AND "
       "tag = $3) WHERE item = $1 AND tag = $3"},
      {"a sealed named value byte flipped",
       "UPDATE kelto_named_attributes SET value = set_byte(value, 30, get_byte(value, 30) # 1) WHERE item = $1 "
       "AND $2 > 0 AND $3 <> 0"},
      {"a named value's index taken from another item",
       "UPDATE kelto_named_attributes SET value_index = (SELECT value_index FROM kelto_named_attributes WHERE "
       "item = $2) WHERE item = $1 AND $3 <> 0"},
  };
  for (std::size_t t = 0; t < std::size(tampers); ++t)
    ASSERT_EQ(edit.exec(tampers[t].sql, {Param::int64(ids[t]), other(ids[t]), labelTag}), errSecSuccess)
        << tampers[t].what << ": " << edit.lastError();

  const SecKeychainAttrType tags[] = {kSecAccountItemAttr, kSecLabelItemAttr};
  std::vector<platform::ListedItem> page;
  ASSERT_EQ(s->findItemsWithAttributes({{kSecServiceItemAttr, b("svc")}}, {}, 0, 100, tags, &page), errSecSuccess);
  ASSERT_EQ(page.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i < std::size(tampers) ? tampers[i].what : "intact");
    EXPECT_EQ(page[i].id, ids[i]);
    std::vector<Bytes> values;
    platform::NamedAttributes named;
    OSStatus own = s->copyAttributes(ids[i], tags, &values);
    if (own == errSecSuccess) own = s->copyNamedAttributes(ids[i], &named);
    EXPECT_EQ(page[i].status, own);
    if (i < std::size(tampers)) {
      EXPECT_EQ(page[i].status, errSecDecode);
      EXPECT_TRUE(page[i].values.empty());
      EXPECT_TRUE(page[i].named.empty());
      continue;
    }
    const std::string n = std::to_string(i);
    EXPECT_EQ(page[i].values, (std::vector<Bytes>{b("a" + n), b("label-" + n)}));
    EXPECT_EQ(page[i].named, (platform::NamedAttributes{{"application", b("app-" + n)}}));
  }
}

// A password change rotates the data key: every value is resealed, every
// blind index recomputed, and a client holding the old key finds out on its
// next call (locked, errSecInteractionNotAllowed) without sealing anything.
TEST_F(PostgreSQLStore, PasswordChangeRotatesTheKeyForEveryClient) {
  auto a = make("rot");
  ASSERT_TRUE(a);
  std::map<ItemId, std::string> secrets;
  for (int i = 0; i < 20; ++i) {
    const std::string account = "acct" + std::to_string(i);
    secrets[add(*a, "svc", account.c_str(), ("s" + std::to_string(i)).c_str(),
                {{kSecLabelItemAttr, b("label" + std::to_string(i % 3))}})] = "s" + std::to_string(i);
  }
  Connection edit(db_->conninfo(), 5s);
  Result before;
  ASSERT_EQ(edit.exec("SELECT i.secret, a.value_index FROM kelto_items i JOIN kelto_attributes a ON a.item = i.id "
                      "ORDER BY i.id, a.tag", {}, &before), errSecSuccess);
  auto b1 = reopen("rot");
  auto b2 = reopen("rot");
  ASSERT_TRUE(b1 && b2);
  ASSERT_EQ(a->changePassword(bytesOf("pw"), bytesOf("new")), errSecSuccess);

  // Nothing sealed or indexed as it was.
  Result after;
  ASSERT_EQ(edit.exec("SELECT i.secret, a.value_index FROM kelto_items i JOIN kelto_attributes a ON a.item = i.id "
                      "ORDER BY i.id, a.tag", {}, &after), errSecSuccess);
  ASSERT_EQ(after.rows(), before.rows());
  for (int r = 0; r < after.rows(); ++r) {
    EXPECT_FALSE(std::ranges::equal(after.bytes(r, 0), before.bytes(r, 0)));
    EXPECT_FALSE(std::ranges::equal(after.bytes(r, 1), before.bytes(r, 1)));
  }

  // Each kind of call on a client with the old key: refused, and it is locked.
  SecureBytes secret;
  std::vector<ItemId> ids;
  ItemId id = 0;
  EXPECT_EQ(b1->copySecret(secrets.begin()->first, &secret), errSecInteractionNotAllowed);
  EXPECT_TRUE(b1->isLocked());
  EXPECT_EQ(b2->addItem({{kSecServiceItemAttr, b("svc")}, {kSecAccountItemAttr, b("late")}}, bytesOf("x"), &id),
            errSecInteractionNotAllowed);
  EXPECT_TRUE(b2->isLocked());
  for (auto* stale : {&b1, &b2}) ASSERT_EQ((*stale)->unlock(bytesOf("pw")), errSecAuthFailed);
  Result count;
  ASSERT_EQ(edit.exec("SELECT count(*) FROM kelto_items", {}, &count), errSecSuccess);
  EXPECT_EQ(count.integer(0, 0), 20);  // the stale add wrote nothing
  std::shared_ptr<PostgresStore> fresh;
  ASSERT_EQ(PostgresStore::open(location("rot"), &fresh), errSecSuccess);
  EXPECT_EQ(fresh->unlock(bytesOf("pw")), errSecAuthFailed);

  ASSERT_EQ(b1->unlock(bytesOf("new")), errSecSuccess);
  ASSERT_EQ(b1->changePassword(bytesOf("new"), bytesOf("third")), errSecSuccess);
  Bytes next = b("changed");
  std::span<const std::uint8_t> nextSpan(next);
  EXPECT_EQ(a->modifyItem(secrets.begin()->first, {}, &nextSpan), errSecInteractionNotAllowed);
  EXPECT_EQ(a->findItems({}, 0, 100, &ids), errSecInteractionNotAllowed);
  ASSERT_EQ(a->unlock(bytesOf("third")), errSecSuccess);
  EXPECT_EQ(a->deleteItem(secrets.begin()->first), errSecSuccess);
  secrets.erase(secrets.begin());

  // Every item reads, and searches by attribute find it, under the new key.
  ASSERT_EQ(b1->findItems({{kSecLabelItemAttr, b("label1")}}, 0, 100, &ids), errSecSuccess);
  EXPECT_EQ(ids.size(), 7u);
  for (const auto& [item, expected] : secrets) EXPECT_EQ(secretOf(*b1, item), expected);
}

// The rotation is one transaction: a client killed in the middle of it
// leaves the keychain as it was (the server rolls back), opening with the
// old password.
TEST_F(PostgreSQLStore, RotationKilledMidwayLeavesTheOldKeychain) {
  auto s = make("killed");
  ASSERT_TRUE(s);
  constexpr int kItems = 1500;
  for (int i = 0; i < kItems; ++i) add(*s, "svc", ("acct" + std::to_string(i)).c_str(), "secret");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::shared_ptr<PostgresStore> store;
    if (PostgresStore::open(location("killed"), &store) != errSecSuccess || store->unlock(bytesOf("pw")) != errSecSuccess)
      ::_exit(2);
    ::_exit(store->changePassword(bytesOf("pw"), bytesOf("new")) == errSecSuccess ? 0 : 1);
  }
  // Killed once its transaction has rewritten items (and not committed).
  Connection watch(db_->conninfo(), 5s);
  bool midway = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!midway && std::chrono::steady_clock::now() < deadline) {
    Result r;
    ASSERT_EQ(watch.exec("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                         "xact_start IS NOT NULL AND (query LIKE 'UPDATE kelto_items%' OR query LIKE 'UPDATE kelto_attributes%')",
                         {}, &r),
              errSecSuccess);
    midway = r.integer(0, 0) > 0;
    int status = 0;
    if (!midway && ::waitpid(child, &status, WNOHANG) == child) FAIL() << "the rotation ended before it was killed";
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(midway);
  ASSERT_TRUE(WIFSIGNALED(status));

  std::shared_ptr<PostgresStore> after;
  ASSERT_EQ(PostgresStore::open(location("killed"), &after), errSecSuccess);
  EXPECT_EQ(after->unlock(bytesOf("new")), errSecAuthFailed);
  ASSERT_EQ(after->unlock(bytesOf("pw")), errSecSuccess);
  std::vector<ItemId> ids;
  ASSERT_EQ(after->findItems({}, 0, kItems + 1, &ids), errSecSuccess);
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kItems));
  for (ItemId id : ids) ASSERT_EQ(secretOf(*after, id), "secret");
  // And the first client, which never saw a change, goes on.
  EXPECT_EQ(secretOf(*s, ids.front()), "secret");
}

TEST_F(PostgreSQLStore, TheServerHoldsNoPlaintext) {
  auto s = make("canary");
  ASSERT_TRUE(s);
  const std::string canary = "CANARY-7f3a9c";
  add(*s, (canary + "-service").c_str(), (canary + "-account").c_str(), (canary + "-secret").c_str(),
      {{kSecLabelItemAttr, b(canary + "-label")}, {kSecCommentItemAttr, b(canary + "-comment")}});
  const char* bindir = std::getenv("KELTO_TEST_POSTGRESQL_BINDIR");
  ASSERT_NE(bindir, nullptr);
  TempDir dir;
  const std::string dump = dir.file("dump.sql");
  // Our own paths and a database name of hex digits: nothing outside goes in.
  const std::string command =
      std::string(bindir) + "/pg_dump --dbname='" + db_->conninfo() + "' --file='" + dump + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  FILE* f = std::fopen(dump.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string text;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  std::fclose(f);
  EXPECT_NE(text.find("kelto_items"), std::string::npos) << "the dump holds the tables";
  EXPECT_EQ(text.find("CANARY"), std::string::npos) << "plaintext reached the server";

  // And nothing in the server's own files (tables and write-ahead log),
  // once written out.
  const char* data = std::getenv("KELTO_TEST_POSTGRESQL_DATA");
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(db_->admin().exec("CHECKPOINT", {}), errSecSuccess) << db_->admin().lastError();
  std::size_t scanned = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    scanned += contents.size();
    EXPECT_EQ(contents.find(canary), std::string::npos) << entry.path();
  }
  EXPECT_GT(scanned, 0u);
}

TEST_F(PostgreSQLStore, ConcurrentClientsLoseNoAcknowledgedChange) {
  make("busy");
  constexpr int kClients = 8;
  constexpr int kItemsEach = 60;
  // Each client adds its items, changes every second one's secret and
  // deletes every third; then a fresh client must find exactly what was
  // acknowledged.
  std::vector<std::map<std::string, std::string>> expected(kClients);
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      auto store = reopen("busy");
      if (!store) return;
      for (int i = 0; i < kItemsEach; ++i) {
        const std::string account = "c" + std::to_string(c) + "-" + std::to_string(i);
        ItemId id = 0;
        const std::string first = "s-" + account;
        if (store->addItem({{kSecServiceItemAttr, b("svc")}, {kSecAccountItemAttr, b(account)}}, bytesOf(first),
                           &id) != errSecSuccess) {
          failures[c] = "add: " + store->lastError();
          return;
        }
        expected[c][account] = first;
        if (i % 2 == 0) {
          Bytes next = b("t-" + account);
          std::span<const std::uint8_t> nextSpan(next);
          if (store->modifyItem(id, {}, &nextSpan) != errSecSuccess) {
            failures[c] = "modify: " + store->lastError();
            return;
          }
          expected[c][account] = "t-" + account;
        }
        if (i % 3 == 0) {
          if (store->deleteItem(id) != errSecSuccess) {
            failures[c] = "delete: " + store->lastError();
            return;
          }
          expected[c].erase(account);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  std::map<std::string, std::string> all;
  for (const auto& e : expected) all.insert(e.begin(), e.end());

  auto reader = reopen("busy");
  ASSERT_TRUE(reader);
  std::map<std::string, std::string> found;
  ItemId after = 0;
  for (;;) {
    std::vector<ItemId> page;
    ASSERT_EQ(reader->findItems({}, after, 50, &page), errSecSuccess);
    for (ItemId id : page) {
      const SecKeychainAttrType account[] = {kSecAccountItemAttr};
      std::vector<Bytes> values;
      ASSERT_EQ(reader->copyAttributes(id, account, &values), errSecSuccess);
      found[std::string(values[0].begin(), values[0].end())] = secretOf(*reader, id);
      after = id;
    }
    if (page.size() < 50) break;
  }
  EXPECT_EQ(found, all);
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kClients * (kItemsEach - (kItemsEach + 2) / 3)));
  // The set of items, changed by every add, modify and delete of all the
  // clients at once, lost none of their changes.
  EXPECT_EQ(reader->verifyItemSet(), errSecSuccess);
}

// Clients that each store-or-replace the same credentials at once: every call
// succeeds (one transaction each: no add meets a duplicate that appeared
// after its lookup) and each credential is one item.
TEST_F(PostgreSQLStore, StoreOrReplaceFromManyClientsKeepsOneItemEach) {
  make("set-race");
  constexpr int kClients = 6, kRounds = 30, kCredentials = 3;
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      auto store = reopen("set-race");
      if (!store) return;
      for (int round = 0; round < kRounds; ++round) {
        const std::string account = "user" + std::to_string(round % kCredentials);
        const std::string secret = "client" + std::to_string(c) + "-" + std::to_string(round);
        ItemId id = 0;
        bool added = false;
        if (store->setItem({{kSecServiceItemAttr, b("shared")}, {kSecAccountItemAttr, b(account)}}, bytesOf(secret),
                           b("20270102000000Z"), &id, &added) != errSecSuccess) {
          failures[c] = "set: " + store->lastError();
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  auto reader = reopen("set-race");
  ASSERT_TRUE(reader);
  std::vector<ItemId> ids;
  ASSERT_EQ(reader->findItems({{kSecServiceItemAttr, b("shared")}}, 0, 100, &ids), errSecSuccess);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCredentials));
}

// A reader paging by id while clients add must meet every added item: an id
// that committed after the reader's cursor passed it would be missed for
// good. Ids are taken under the keychain's lock, so they commit in order.
// One client changes an item's named attributes and label in one change
// while another reads label, named attributes and secret in one read: the
// one statement is one snapshot, so every read shows one change.
TEST_F(PostgreSQLStore, ReadOfTagsNamedAttributesAndSecretIsOneChange) {
  auto writer = make("named-reads");
  ASSERT_TRUE(writer);
  auto reader = reopen("named-reads");
  ASSERT_TRUE(reader);
  auto run = runNamedWritersOnStore(*writer, *reader, NamedReadCalls::One, std::chrono::seconds(2));
  std::cout << run.reads << " reads in 2 s against " << run.changes << " changes by 2 writer threads\n";
  EXPECT_EQ(run.failedReads, 0u);
  EXPECT_EQ(run.writeFailures, 0u);
  EXPECT_GT(run.reads, 100u);
  EXPECT_EQ(run.torn, 0u) << "of " << run.reads << " reads, " << run.torn << " paired two changes, first "
                          << run.firstTorn;
}

TEST_F(PostgreSQLStore, PagedReaderMissesNoAddMadeWhileItReads) {
  make("paged");
  constexpr int kWriters = 6;
  constexpr int kItemsEach = 150;
  std::vector<std::vector<ItemId>> added(kWriters);
  std::vector<std::string> failures(kWriters + 1);
  std::atomic<int> writing{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      auto store = reopen("paged");
      for (int i = 0; store && i < kItemsEach; ++i) {
        ItemId id = 0;
        const std::string account = "w" + std::to_string(w) + "-" + std::to_string(i);
        if (store->addItem({{kSecServiceItemAttr, b("svc")}, {kSecAccountItemAttr, b(account)},
                            {kSecCommentItemAttr, b("a comment to make the add longer")}},
                           bytesOf("s"), &id) != errSecSuccess) {
          failures[w] = "add: " + store->lastError();
          break;
        }
        added[w].push_back(id);
      }
      --writing;
    });
  }
  std::set<ItemId> seen;
  threads.emplace_back([&] {
    auto store = reopen("paged");
    ItemId after = 0;
    // Pages while the writers run, then once more to the end.
    for (bool last = false; store;) {
      if (writing.load() == 0) last = true;
      for (;;) {
        std::vector<ItemId> page;
        if (store->findItems({}, after, 7, &page) != errSecSuccess) {
          failures[kWriters] = "find: " + store->lastError();
          return;
        }
        for (ItemId id : page) {
          if (id <= after) failures[kWriters] = "ids out of order";
          seen.insert(id);
          after = id;
        }
        if (page.size() < 7) break;
      }
      if (last) break;
    }
  });
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  std::set<ItemId> all;
  for (const auto& ids : added) {
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kWriters * kItemsEach));
  std::vector<ItemId> missed;
  std::set_difference(all.begin(), all.end(), seen.begin(), seen.end(), std::back_inserter(missed));
  EXPECT_TRUE(missed.empty()) << missed.size() << " added ids the paged reader never met";
  EXPECT_EQ(seen, all);
}

TEST_F(PostgreSQLStore, ServerAwayIsNotAvailable) {
  TempDir empty;
  std::shared_ptr<PostgresStore> store;
  std::string problem;
  EXPECT_EQ(PostgresStore::open("postgresql:k@host=" + empty.path() + " dbname=x", &store,
                                &problem),
            errSecNotAvailable);
  EXPECT_NE(problem.find("No such file or directory"), std::string::npos) << problem;
  EXPECT_EQ(PostgresStore::open("postgresql:k", &store, &problem), errSecParam);
  EXPECT_NE(problem.find("@"), std::string::npos) << problem;
  ::setenv(kTimeoutSetting, "later", 1);
  EXPECT_EQ(PostgresStore::open("postgresql:k@", &store, &problem), errSecParam);
  EXPECT_NE(problem.find(kTimeoutSetting), std::string::npos) << problem;
  ::unsetenv(kTimeoutSetting);
}

}  // namespace
}  // namespace kelto::testing::postgresql

namespace kelto::testing::postgresql {
namespace {

// tests/postgresql/fixtures/schema-2.sql: the tables at version 2 as the
// version 2 build left them (pg_dump --inserts), keychain "legacy" (password
// "fixture-password", cheapest costs) with two items: service-K / account-K,
// secret "secret number K", label "label K". The first client moves the
// tables to version 4 in one transaction; the items read as they were and
// take named attributes, items of one pair and the change stamp from then on.
TEST_F(PostgreSQLStore, TablesOfVersionTwoAreMovedAndKeepTheirItems) {
  const std::string load = "psql -q -v ON_ERROR_STOP=1 '" + db_->conninfo() + "' -f '" +
                           std::string(KELTO_POSTGRESQL_FIXTURES) + "/schema-2.sql' >/dev/null 2>&1";
  if (std::system("psql --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no psql to load the fixture";
  ASSERT_EQ(std::system(load.c_str()), 0) << load;
  {
    Connection c(db_->conninfo(), 5s);
    Result r;
    ASSERT_EQ(c.exec("SELECT version FROM kelto_schema", {}, &r), errSecSuccess);
    ASSERT_EQ(r.integer(0, 0), 2);
  }
  auto store = reopen("legacy", "fixture-password");
  ASSERT_TRUE(store);
  {
    Connection c(db_->conninfo(), 5s);
    Result r;
    ASSERT_EQ(c.exec("SELECT version FROM kelto_schema", {}, &r), errSecSuccess);
    EXPECT_EQ(r.integer(0, 0), 4);
  }
  EXPECT_EQ(store->verifyItemSet(), errSecSuccess);  // filled at the unlock
  std::vector<ItemId> ids;
  ASSERT_EQ(store->findItems({}, 0, 10, &ids), errSecSuccess);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(secretOf(*store, ids[1]), "secret number 2");
  std::vector<Bytes> values;
  const SecKeychainAttrType tags[] = {kSecLabelItemAttr};
  ASSERT_EQ(store->copyAttributes(ids[0], tags, &values), errSecSuccess);
  EXPECT_EQ(values[0], b("label 1"));
  // An old item takes named attributes (and is written as version 3 has it).
  platform::NamedAttributes named{{"xdg:schema", b("org.example.Legacy")}};
  ASSERT_EQ(store->setNamedAttributes(ids[0], named, {{kSecModDateItemAttr, b("20270102000000Z")}}), errSecSuccess);
  platform::NamedAttributes read;
  ASSERT_EQ(store->copyNamedAttributes(ids[0], &read), errSecSuccess);
  EXPECT_EQ(read, named);
  EXPECT_EQ(secretOf(*store, ids[0]), "secret number 1");
  // Several items of one pair, only when asked for.
  platform::AddOptions beside;
  beside.allowSameServiceAndAccount = true;
  ItemId second = 0;
  EXPECT_EQ(store->addItem({{kSecServiceItemAttr, b("service-1")}, {kSecAccountItemAttr, b("account-1")}},
                           platform::AddOptions{}, bytesOf("x"), &second),
            errSecDuplicateItem);
  ASSERT_EQ(store->addItem({{kSecServiceItemAttr, b("service-1")}, {kSecAccountItemAttr, b("account-1")}}, beside,
                           bytesOf("x"), &second),
            errSecSuccess);
  ASSERT_EQ(store->findItems({{kSecServiceItemAttr, b("service-1")}, {kSecAccountItemAttr, b("account-1")}}, 0, 1,
                             &ids),
            errSecSuccess);
  EXPECT_EQ(secretOf(*store, ids.at(0)), "secret number 1");  // the earliest
  // A second client after the move finds the tables as they are.
  auto other = reopen("legacy", "fixture-password");
  ASSERT_TRUE(other);
  ASSERT_EQ(other->copyNamedAttributes(ids[0], &read), errSecSuccess);
  EXPECT_EQ(read, named);
}

// tests/postgresql/fixtures/schema-3.sql: the tables at version 3 as the
// version 3 build left them (pg_dump --inserts), keychain "legacy" (password
// "fixture-password", cheapest costs) with three items: service-K /
// account-K, label "label K", secret "secret number K" but for the third's,
// "x", which also has the named attribute xdg:schema = org.example.Three.
// The first client moves the tables to version 4 in one transaction; the
// keychain has no set of items until its next unlock with the password
// fills it, and is not damaged meanwhile; from then on an item deleted on the
// server is.
TEST_F(PostgreSQLStore, TablesOfVersionThreeAreMovedAndGetTheirItemSet) {
  const std::string load = "psql -q -v ON_ERROR_STOP=1 '" + db_->conninfo() + "' -f '" +
                           std::string(KELTO_POSTGRESQL_FIXTURES) + "/schema-3.sql' >/dev/null 2>&1";
  if (std::system("psql --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no psql to load the fixture";
  ASSERT_EQ(std::system(load.c_str()), 0) << load;
  Connection c(db_->conninfo(), 5s);
  Result r;
  ASSERT_EQ(c.exec("SELECT version FROM kelto_schema", {}, &r), errSecSuccess);
  ASSERT_EQ(r.integer(0, 0), 3);
  std::shared_ptr<PostgresStore> opened;
  ASSERT_EQ(PostgresStore::open(location("legacy"), &opened), errSecSuccess);
  ASSERT_EQ(c.exec("SELECT version FROM kelto_schema", {}, &r), errSecSuccess);
  EXPECT_EQ(r.integer(0, 0), 4);
  ASSERT_EQ(c.exec("SELECT item_set IS NULL FROM kelto_keychains WHERE name = 'legacy'", {}, &r), errSecSuccess);
  EXPECT_EQ(r.bytes(0, 0)[0], 1);  // not filled before an unlock
  auto store = reopen("legacy", "fixture-password");
  ASSERT_TRUE(store);
  ASSERT_EQ(c.exec("SELECT item_set IS NULL FROM kelto_keychains WHERE name = 'legacy'", {}, &r), errSecSuccess);
  EXPECT_EQ(r.bytes(0, 0)[0], 0);
  EXPECT_EQ(store->verifyItemSet(), errSecSuccess);
  EXPECT_EQ(opened->verifyItemSet(), errSecInteractionNotAllowed);  // still locked
  std::vector<ItemId> ids;
  ASSERT_EQ(store->findItems({}, 0, 10, &ids), errSecSuccess);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(secretOf(*store, ids[0]), "secret number 1");
  EXPECT_EQ(secretOf(*store, ids[2]), "x");
  platform::NamedAttributes named;
  ASSERT_EQ(store->copyNamedAttributes(ids[2], &named), errSecSuccess);
  EXPECT_EQ(named, (platform::NamedAttributes{{"xdg:schema", b("org.example.Three")}}));
  // Changes keep the set, and a second client checks it too.
  add(*store, "service-4", "account-4", "secret number 4");
  ASSERT_EQ(store->deleteItem(ids[0]), errSecSuccess);
  auto other = reopen("legacy", "fixture-password");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->verifyItemSet(), errSecSuccess);
  ASSERT_EQ(c.exec("DELETE FROM kelto_items WHERE id = $1", {Param::int64(ids[1])}), errSecSuccess);
  EXPECT_EQ(other->verifyItemSet(), errSecDecode);
}

// tests/postgresql/fixtures/schema-4.sql: the tables at version 4 as the
// version 4 build left them (pg_dump --inserts), without kelto_items_service,
// keychain "legacy" (password "fixture-password", cheapest costs) with four
// items: service-K / account-K, label "label K", secret "secret number K"
// for K = 1 to 3, and service-1 / account-9, label "label 9", secret "other".
// The first client adds the index a service's pages are read through and
// leaves the version at 4, so builds of version 4 keep opening the tables.
TEST_F(PostgreSQLStore, TablesOfVersionFourGetTheServiceIndexAndStayAtFour) {
  const std::string load = "psql -q -v ON_ERROR_STOP=1 '" + db_->conninfo() + "' -f '" +
                           std::string(KELTO_POSTGRESQL_FIXTURES) + "/schema-4.sql' >/dev/null 2>&1";
  if (std::system("psql --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no psql to load the fixture";
  ASSERT_EQ(std::system(load.c_str()), 0) << load;
  Connection c(db_->conninfo(), 5s);
  Result r;
  const char* indexed = "SELECT count(*) FROM pg_indexes WHERE indexname = 'kelto_items_service'";
  ASSERT_EQ(c.exec(indexed, {}, &r), errSecSuccess);
  ASSERT_EQ(r.integer(0, 0), 0);
  auto store = reopen("legacy", "fixture-password");
  ASSERT_TRUE(store);
  ASSERT_EQ(c.exec(indexed, {}, &r), errSecSuccess);
  EXPECT_EQ(r.integer(0, 0), 1);
  ASSERT_EQ(c.exec("SELECT version FROM kelto_schema", {}, &r), errSecSuccess);
  EXPECT_EQ(r.integer(0, 0), 4);
  EXPECT_EQ(store->verifyItemSet(), errSecSuccess);
  // A service's listing, in pages of one, finds its items in id order.
  const SecKeychainAttrType tags[] = {kSecAccountItemAttr, kSecLabelItemAttr};
  std::vector<std::vector<Bytes>> listed;
  ItemId after = 0;
  for (;;) {
    std::vector<platform::ListedItem> page;
    ASSERT_EQ(store->findItemsWithAttributes({{kSecServiceItemAttr, b("service-1")}}, {}, after, 1, tags, &page),
              errSecSuccess);
    if (page.empty()) break;
    ASSERT_EQ(page.size(), 1u);
    ASSERT_EQ(page[0].status, errSecSuccess);
    EXPECT_GT(page[0].id, after);
    after = page[0].id;
    listed.push_back(page[0].values);
  }
  EXPECT_EQ(listed, (std::vector<std::vector<Bytes>>{{b("account-1"), b("label 1")}, {b("account-9"), b("label 9")}}));
  std::vector<ItemId> ids;
  ASSERT_EQ(store->findItems({{kSecServiceItemAttr, b("service-1")}, {kSecAccountItemAttr, b("account-9")}}, 0, 10,
                             &ids),
            errSecSuccess);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(secretOf(*store, ids[0]), "other");
  ASSERT_EQ(store->findItems({{kSecAccountItemAttr, b("account-2")}}, 0, 10, &ids), errSecSuccess);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(secretOf(*store, ids[0]), "secret number 2");
  // A second client finds the index there and changes nothing.
  auto other = reopen("legacy", "fixture-password");
  ASSERT_TRUE(other);
  ASSERT_EQ(c.exec(indexed, {}, &r), errSecSuccess);
  EXPECT_EQ(r.integer(0, 0), 1);
}

// The set of items is the keychain's own account of which items it holds:
// an item deleted on the server, or a deleted one put back from an old copy
// of its rows (each row authentic on its own), is damage; the password
// change refuses to carry such a set over to the new key.
TEST_F(PostgreSQLStore, ItemDeletedOrPutBackOnTheServerIsDamage) {
  auto store = make("item-set");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->verifyItemSet(), errSecSuccess);  // empty
  const ItemId first = add(*store, "svc", "one", "s1");
  const ItemId second = add(*store, "svc", "two", "s2", {{kSecLabelItemAttr, b("two")}});
  const ItemId third = add(*store, "svc", "three", "s3");
  const auto changed = bytesOf("s1, changed");
  ASSERT_EQ(store->modifyItem(first, {{kSecLabelItemAttr, b("one")}}, &changed), errSecSuccess);
  ASSERT_EQ(store->setNamedAttributes(third, {{"n", b("v")}}, {}), errSecSuccess);
  ItemId set = 0;
  bool added = false;
  ASSERT_EQ(store->setItem({{kSecServiceItemAttr, b("svc")}, {kSecAccountItemAttr, b("four")}}, bytesOf("s4"),
                           b("20270102000000Z"), &set, &added),
            errSecSuccess);
  ASSERT_EQ(store->setItem({{kSecServiceItemAttr, b("svc")}, {kSecAccountItemAttr, b("four")}}, bytesOf("s4'"),
                           b("20270102000000Z"), &set, &added),
            errSecSuccess);
  EXPECT_EQ(store->verifyItemSet(), errSecSuccess);
  ASSERT_EQ(store->changePassword(bytesOf("pw"), bytesOf("pw2")), errSecSuccess);
  EXPECT_EQ(store->verifyItemSet(), errSecSuccess);

  Connection c(db_->conninfo(), 5s);
  // An old copy of the second item's rows, then the item deleted by the
  // keychain: the set no longer holds it.
  ASSERT_EQ(c.exec("CREATE TABLE saved_item AS SELECT * FROM kelto_items WHERE id = $1", {Param::int64(second)}),
            errSecSuccess);
  ASSERT_EQ(c.exec("CREATE TABLE saved_attributes AS SELECT * FROM kelto_attributes WHERE item = $1",
                   {Param::int64(second)}),
            errSecSuccess);
  ASSERT_EQ(store->deleteItem(second), errSecSuccess);
  EXPECT_EQ(store->verifyItemSet(), errSecSuccess);
  // Put back: the item reads as it was, but it is not one the keychain holds.
  ASSERT_EQ(c.exec("INSERT INTO kelto_items SELECT * FROM saved_item", {}), errSecSuccess);
  ASSERT_EQ(c.exec("INSERT INTO kelto_attributes SELECT * FROM saved_attributes", {}), errSecSuccess);
  EXPECT_EQ(secretOf(*store, second), "s2");
  EXPECT_EQ(store->verifyItemSet(), errSecDecode);
  ASSERT_EQ(c.exec("DELETE FROM kelto_items WHERE id = $1", {Param::int64(second)}), errSecSuccess);
  EXPECT_EQ(store->verifyItemSet(), errSecSuccess);
  // Deleted behind the keychain's back: damage, while the items left read.
  ASSERT_EQ(c.exec("DELETE FROM kelto_items WHERE id = $1", {Param::int64(third)}), errSecSuccess);
  EXPECT_EQ(store->verifyItemSet(), errSecDecode);
  EXPECT_EQ(secretOf(*store, first), "s1, changed");
  auto other = reopen("item-set", "pw2");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->verifyItemSet(), errSecDecode);
  EXPECT_EQ(store->changePassword(bytesOf("pw2"), bytesOf("pw3")), errSecDecode);
  // The set itself damaged or replaced by another keychain's: damage too.
  ASSERT_EQ(c.exec("UPDATE kelto_keychains SET item_set = '\\x00'::bytea WHERE name = 'item-set'", {}),
            errSecSuccess);
  EXPECT_EQ(other->verifyItemSet(), errSecDecode);
  EXPECT_EQ(other->deleteItem(first), errSecDecode);
  EXPECT_EQ(secretOf(*other, first), "s1, changed");  // refused, not deleted
}

// The secret of an older version of an item, put back on the server, does
// not belong with the item's attributes: damage, not the old password.
TEST_F(PostgreSQLStore, OlderSecretPutBackIsDamage) {
  auto store = make("rollback");
  ASSERT_TRUE(store);
  ItemId id = add(*store, "svc", "acct", "first");
  Connection c(db_->conninfo(), 5s);
  Result old;
  ASSERT_EQ(c.exec("SELECT secret FROM kelto_items WHERE id = $1", {Param::int64(id)}, &old), errSecSuccess);
  const Bytes oldSecret(old.bytes(0, 0).begin(), old.bytes(0, 0).end());
  const auto second = bytesOf("second");
  ASSERT_EQ(store->modifyItem(id, {{kSecModDateItemAttr, b("20270102000000Z")}}, &second), errSecSuccess);
  ASSERT_EQ(c.exec("UPDATE kelto_items SET secret = $1 WHERE id = $2", {Param::bytes(oldSecret), Param::int64(id)}),
            errSecSuccess);
  SecureBytes secret;
  EXPECT_EQ(store->copySecret(id, &secret), errSecDecode);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(store->modifyItem(id, {{kSecLabelItemAttr, b("x")}}, nullptr), errSecDecode);
}

}  // namespace
}  // namespace kelto::testing::postgresql
