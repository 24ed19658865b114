// The Secret Service store against a real GNOME Keyring, which
// with-secret-service.sh starts on a private session bus for this program.
// Run outside that script (on a desktop, say) every case skips, so the user's
// own keyring is never touched.
#include "platform/stores/secret_service/secret_service_store.h"
#include "platform/stores/secret_service/secret_service_store_dbus.h"
#include "platform/stores/secret_service/secret_service_store_factory.h"
#include "platform/stores/store_module_loader.h"
#include "tests/platform/search_cursor.h"
#include "tests/platform/store_conformance.h"

#include <KeltoUtilities/KeltoUtilitiesKeychain.h>
#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeychainServices.h>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kelto;
namespace ss = kelto::platform::secret_service;

namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::ItemId;
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Empty when the private service is there; otherwise why the cases skip.
std::string unavailableReason() { return kelto::testing::secretServiceUnavailable(); }

std::string uniqueName(const char* what) {
  static std::atomic<int> counter{0};
  return std::string("kelto-") + what + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

SecKeychainRef createCollection(const std::string& name, const std::string& password) {
  SecKeychainRef ref = nullptr;
  const std::string location = "secret-service:" + name;
  OSStatus status = SecKeychainCreate(location.c_str(), static_cast<UInt32>(password.size()), password.data(), false,
                                      nullptr, &ref);
  EXPECT_EQ(status, errSecSuccess) << platform::secretServiceLastError();
  return ref;
}

// Runs a shell command, feeding `input` to it; returns what it printed and its status.
std::pair<std::string, int> run(const std::string& command, const std::string& input = {}) {
  std::string out;
  int status = -1;
  if (!input.empty()) {
    FILE* pipe = popen(command.c_str(), "w");
    if (pipe == nullptr) return {"", -1};
    std::fwrite(input.data(), 1, input.size(), pipe);
    status = pclose(pipe);
  } else {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {"", -1};
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    status = pclose(pipe);
  }
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string selfPath() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, n) : std::string();
}

std::vector<ItemId> allIds(SecKeychainRef keychain) {
  std::shared_ptr<platform::KeychainStore> store;
  UInt32 length = 4096;
  char location[4096];
  if (SecKeychainGetPath(keychain, &length, location) != errSecSuccess) return {};
  if (platform::openStore(location, &store) != errSecSuccess) return {};
  std::vector<ItemId> ids;
  EXPECT_EQ(store->findItems({}, 0, 1000, &ids), errSecSuccess);
  return ids;
}

// A collection of its own for each case, deleted at the end.
class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = unavailableReason(); !why.empty()) GTEST_SKIP() << "Secret Service not available: " << why;
    name_ = uniqueName("test");
    keychain_ = createCollection(name_, kPassword);
    ASSERT_NE(keychain_, nullptr);
    handle_ = std::make_shared<KeltoUtilitiesKeychain>(keychain_);
  }
  void TearDown() override {
    unsetenv("KELTO_SECRET_SERVICE_PROMPT");
    unsetenv("KELTO_SECRET_SERVICE_PROMPT_TIMEOUT_MS");
    unsetenv("KELTO_SECRET_SERVICE_TIMEOUT_MS");
    if (keychain_ == nullptr) return;
    SecKeychainUnlock(keychain_, static_cast<UInt32>(std::strlen(kPassword)), kPassword, true);
    EXPECT_EQ(SecKeychainDelete(keychain_), errSecSuccess);
    CFRelease(keychain_);
  }
  std::shared_ptr<platform::SecretServiceStore> store() {
    std::shared_ptr<platform::KeychainStore> store;
    EXPECT_EQ(platform::openSecretServiceStore(name_, &store), errSecSuccess);
    return std::static_pointer_cast<platform::SecretServiceStore>(store);
  }
  // The D-Bus path of the one item with this service, as another client sees it.
  std::string pathOf(const std::string& service) {
    std::vector<std::string> paths;
    EXPECT_EQ(ss::Connection::instance().searchItems(store()->collectionPath(), {{"service", service}}, &paths),
              errSecSuccess);
    return paths.size() == 1 ? paths[0] : std::string();
  }

  static constexpr const char* kPassword = "collection password";
  std::string name_;
  SecKeychainRef keychain_ = nullptr;
  std::shared_ptr<KeltoUtilitiesKeychain> handle_;
};

}  // namespace

// ---- The suite every store passes -----------------------------------------------------

KELTO_INSTANTIATE_STORE_SUITES(SecretService, "secret_service");

// ---- Sharing items with other clients --------------------------------------------------

TEST_F(SecretServiceStoreTest, SecretToolAndWeSeeEachOthersItems) {
  // secret-tool uses the default collection.
  SecKeychainRef login = nullptr;
  ASSERT_EQ(SecKeychainOpen("secret-service:", &login), errSecSuccess) << platform::secretServiceLastError();
  auto desktop = std::make_shared<KeltoUtilitiesKeychain>(login);
  CFRelease(login);
  const std::string service = uniqueName("interop");

  // Theirs, found by our lookup with its secret and label.
  ASSERT_EQ(run("secret-tool store --label='their label' service " + service + " username them", "their secret").second,
            0);
  auto theirs = desktop->findGenericPasswordForService(service, "them");
  ASSERT_NE(theirs, nullptr);
  EXPECT_EQ(theirs->contentString(), "their secret");
  EXPECT_EQ(theirs->label(), "their label");
  ASSERT_TRUE(theirs->creationDate().has_value());
  EXPECT_LE(std::abs((std::chrono::system_clock::now() - *theirs->creationDate()) / std::chrono::seconds(1)), 120);

  // Ours, found by secret-tool; attributes it does not know show under our names.
  auto ours = desktop->addGenericUTF8Password("our secret", service, "us");
  ASSERT_NE(ours, nullptr);
  ours->setComment(std::string("zero\0inside", 11));
  ours->setDescription("plain text");
  auto [secret, status] = run("secret-tool lookup service " + service + " username us");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(secret, "our secret");
  auto [listing, listed] = run("secret-tool search --all service " + service + " username us 2>&1");
  EXPECT_EQ(listed, 0);
  EXPECT_NE(listing.find("attribute.kelto:desc = plain text"), std::string::npos) << listing;
  EXPECT_NE(listing.find("attribute.kelto:icmt = kelto:b64:emVybwBpbnNpZGU="), std::string::npos) << listing;
  EXPECT_NE(listing.find("attribute.kelto:id = "), std::string::npos) << listing;

  auto both = desktop->findGenericPasswordsForService(service);
  ASSERT_TRUE(both.has_value());
  std::set<std::string> accounts;
  for (const auto& item : *both) accounts.insert(item->account().value_or("?"));
  EXPECT_EQ(accounts, (std::set<std::string>{"them", "us"}));

  // Their change of our item's attributes is seen; their deletion too.
  ASSERT_EQ(run("secret-tool clear service " + service + " username them").second, 0);
  EXPECT_EQ(theirs->content(), std::nullopt);
  ours->deleteFromKeychain();
  EXPECT_EQ(run("secret-tool lookup service " + service + " username us").second, 1);
}

// The attributes other clients wrote that no tag holds: listed by name, ours
// and the generic schema left out; items of other stores have none.
TEST_F(SecretServiceStoreTest, ForeignAttributeNamesAreTheOnesNoTagHolds) {
  const std::string service = uniqueName("foreign");
  ASSERT_EQ(run("secret-tool store --label=theirs service " + service +
                    " username them zeta 1 app mail xdg:schema org.example.Mail",
                "s")
                .second,
            0);
  ASSERT_EQ(run("secret-tool store --label=plain service " + service + " username plain", "s").second, 0);
  SecKeychainRef login = nullptr;
  ASSERT_EQ(SecKeychainOpen("secret-service:", &login), errSecSuccess) << platform::secretServiceLastError();
  KeltoRef<SecKeychainRef> held(login);
  auto namesOf = [&](const std::string& account, SecKeychainRef keychain) {
    SecKeychainItemRef item = nullptr;
    EXPECT_EQ(SecKeychainFindGenericPassword(keychain, static_cast<UInt32>(service.size()), service.data(),
                                             static_cast<UInt32>(account.size()), account.data(), nullptr, nullptr,
                                             &item),
              errSecSuccess);
    KeltoRef<SecKeychainItemRef> owned(item);
    char** names = nullptr;
    UInt32 count = 99;
    EXPECT_EQ(KeltoKeychainItemCopyForeignAttributeNames(item, &names, &count), errSecSuccess);
    std::vector<std::string> out(names, names + count);
    if (count == 0) {
      EXPECT_EQ(names, nullptr);
    }
    KeltoKeychainItemFreeForeignAttributeNames(names, count);
    return out;
  };
  EXPECT_EQ(namesOf("them", login), (std::vector<std::string>{"app", "xdg:schema", "zeta"}));
  EXPECT_EQ(namesOf("plain", login), std::vector<std::string>{});  // secret-tool's generic schema only
  SecKeychainItemRef ours = nullptr;
  ASSERT_EQ(SecKeychainAddGenericPassword(login, static_cast<UInt32>(service.size()), service.data(), 2, "us", 1, "s",
                                          &ours),
            errSecSuccess);
  CFRelease(ours);
  EXPECT_EQ(namesOf("us", login), std::vector<std::string>{});
  // Other stores: none. Bad arguments: errSecParam, errSecInvalidItemRef.
  SecKeychainRef memory = nullptr;
  ASSERT_EQ(SecKeychainCreate("memory:foreign-names", 2, "pw", false, nullptr, &memory), errSecSuccess);
  KeltoRef<SecKeychainRef> memoryHeld(memory);
  ASSERT_EQ(SecKeychainAddGenericPassword(memory, 1, "s", 1, "a", 1, "x", nullptr), errSecSuccess);
  EXPECT_EQ(SecKeychainAddGenericPassword(memory, static_cast<UInt32>(service.size()), service.data(), 4, "them", 1,
                                          "x", nullptr),
            errSecSuccess);
  EXPECT_EQ(namesOf("them", memory), std::vector<std::string>{});
  char** names = nullptr;
  UInt32 count = 0;
  EXPECT_EQ(KeltoKeychainItemCopyForeignAttributeNames(nullptr, &names, &count), errSecInvalidItemRef);
  EXPECT_EQ(KeltoLastStatus(), errSecInvalidItemRef);
  EXPECT_EQ(KeltoKeychainItemCopyForeignAttributeNames(nullptr, nullptr, &count), errSecParam);
  run("secret-tool clear service " + service + " username them");
  run("secret-tool clear service " + service + " username plain");
  run("secret-tool clear service " + service + " username us");
}

TEST_F(SecretServiceStoreTest, StaleItemNeverReachesTheItemThatTookItsPlace) {
  auto item = handle_->addGenericUTF8Password("first", "reuse", "a");
  ASSERT_NE(item, nullptr);
  const std::string path = pathOf("reuse");
  ASSERT_FALSE(path.empty());
  // Another client deletes it and makes a new one, which may get the same path.
  ASSERT_EQ(ss::Connection::instance().deleteItem(path), errSecSuccess);
  std::string newPath;
  ASSERT_EQ(ss::Connection::instance().createItem(store()->collectionPath(), "", {{"service", "reuse"}, {"username", "a"}},
                                                  bytesOf("second"), &newPath),
            errSecSuccess);
  EXPECT_EQ(item->content(), std::nullopt);
  EXPECT_EQ(item->account(), std::nullopt);
  auto replacement = handle_->findGenericPasswordForService("reuse", "a");
  ASSERT_NE(replacement, nullptr);
  EXPECT_EQ(replacement->contentString(), "second");
}

// ---- Values and dates -------------------------------------------------------------------

TEST_F(SecretServiceStoreTest, ServicesOfAnyBytesAreFoundExactly) {
  const std::string services[] = {"plain", "\xA5\xFF", "kelto:b64:QQ==", "A", std::string("a\0b", 3), "a"};
  // Added through the platform call, which takes the whole bytes (the handle
  // would stop at a zero byte).
  for (const auto& service : services)
    ASSERT_EQ(SecKeychainAddGenericPassword(keychain_, static_cast<UInt32>(service.size()), service.data(), 4, "acct",
                                            static_cast<UInt32>(service.size()), service.data(), nullptr),
              errSecSuccess)
        << service;
  for (const auto& service : services) {
    SCOPED_TRACE(::testing::PrintToString(service));
    auto found = handle_->findGenericPasswordsForService(service);
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0]->dataAttribute(kSecServiceItemAttr), bytesOf(service));
    EXPECT_EQ((*found)[0]->content(), bytesOf(service));
  }
}

TEST_F(SecretServiceStoreTest, ExplicitModificationDateGivesWayWhenAnotherClientChangesTheSecret) {
  ASSERT_NE(handle_->addGenericUTF8Password("p", "dates", "a"), nullptr);
  auto item = handle_->findGenericPasswordForService("dates", "a");
  SecKeychainItemRef ref = nullptr;
  ASSERT_EQ(SecKeychainFindGenericPassword(keychain_, 5, "dates", 1, "a", nullptr, nullptr, &ref), errSecSuccess);
  const char* old = "20130101000000Z";
  SecKeychainAttribute record = attributeFromText(kSecModDateItemAttr, old);
  SecKeychainAttributeList list{1, &record};
  ASSERT_EQ(SecKeychainItemModifyAttributesAndData(ref, &list, 0, nullptr), errSecSuccess);
  CFRelease(ref);
  EXPECT_EQ(item->modificationDate()->time_since_epoch().count(), 1356998400);
  // Another client writes a new secret: the service's Modified time tells.
  sleep(1);  // so the service's Modified moves to another second
  ASSERT_EQ(ss::Connection::instance().setSecret(pathOf("dates"), bytesOf("theirs")), errSecSuccess);
  auto moved = item->modificationDate();
  ASSERT_TRUE(moved.has_value());
  EXPECT_GT(moved->time_since_epoch().count(), 1356998400);
  EXPECT_EQ(item->contentString(), "theirs");
}

TEST_F(SecretServiceStoreTest, ExplicitModificationDateHoldsAfterTheServiceMovesModified) {
  // The service moves Modified on every attribute or label write, so an mdat
  // written a while after the item's last change must still read back as given.
  ASSERT_NE(handle_->addGenericUTF8Password("p", "late-dates", "a"), nullptr);
  sleep(2);
  auto item = handle_->findGenericPasswordForService("late-dates", "a");
  SecKeychainItemRef ref = nullptr;
  ASSERT_EQ(SecKeychainFindGenericPassword(keychain_, 10, "late-dates", 1, "a", nullptr, nullptr, &ref),
            errSecSuccess);
  const char* old = "20130101000000Z";
  SecKeychainAttribute records[] = {attributeFromText(kSecModDateItemAttr, old),
                                    attributeFromText(kSecLabelItemAttr, "label")};
  SecKeychainAttributeList list{2, records};
  ASSERT_EQ(SecKeychainItemModifyAttributesAndData(ref, &list, 0, nullptr), errSecSuccess);
  CFRelease(ref);
  EXPECT_EQ(item->modificationDate()->time_since_epoch().count(), 1356998400);
}

// ---- Identity across processes, and many threads at once ------------------------------------

// Helper run in a child process by IdsAreStableAcrossProcesses: eight threads
// connect at once (sessions must not be negotiated in parallel) and each prints
// the ids it finds.
TEST(SecretServiceChild, PrintIds) {
  const char* name = std::getenv("KELTO_SS_CHILD_COLLECTION");
  if (name == nullptr) GTEST_SKIP() << "run by IdsAreStableAcrossProcesses only";
  std::vector<std::string> lines(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      std::shared_ptr<platform::KeychainStore> store;
      if (platform::openSecretServiceStore(name, &store) != errSecSuccess) return;
      std::vector<ItemId> ids;
      if (store->findItems({}, 0, 1000, &ids) != errSecSuccess) return;
      std::ostringstream line;
      line << "ids:";
      for (ItemId id : ids) line << ' ' << id;
      lines[t] = line.str();
    });
  for (auto& t : threads) t.join();
  for (const auto& line : lines) std::printf("%s\n", line.empty() ? "ids: failed" : line.c_str());
}

TEST_F(SecretServiceStoreTest, IdsFollowAddOrderAndAreStableAcrossProcesses) {
  for (const char* account : {"e", "d", "c", "b", "a"})
    ASSERT_NE(handle_->addGenericUTF8Password("p", "order", account), nullptr);
  auto listed = handle_->findGenericPasswordsForService("order");
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> accounts;
  for (const auto& item : *listed) accounts.push_back(item->account().value_or("?"));
  EXPECT_EQ(accounts, (std::vector<std::string>{"e", "d", "c", "b", "a"}));

  const std::vector<ItemId> ids = allIds(keychain_);
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  std::ostringstream expected;
  expected << "ids:";
  for (ItemId id : ids) expected << ' ' << id;

  auto [out, status] = run("KELTO_SS_CHILD_COLLECTION='" + name_ + "' '" + selfPath() +
                           "' --gtest_filter=SecretServiceChild.PrintIds 2>/dev/null");
  EXPECT_EQ(status, 0) << out;
  int lines = 0;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("ids:")) continue;
    ++lines;
    EXPECT_EQ(line, expected.str());
  }
  EXPECT_EQ(lines, 8) << out;
}

TEST_F(SecretServiceStoreTest, HandlesOnManyThreadsShareTheService) {
  constexpr int kThreads = 4, kItems = 5;
  std::atomic<int> sharedAdded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychain_);  // a queue of its own
      for (int i = 0; i < kItems; ++i) {
        const std::string account = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (handle->addGenericUTF8Password(account, "threads", account) == nullptr) ADD_FAILURE() << account;
        auto found = handle->findGenericPasswordForService("threads", account);
        if (found == nullptr || found->contentString() != account) ADD_FAILURE() << account;
      }
      if (handle->addGenericUTF8Password("mine", "threads", "shared") != nullptr) ++sharedAdded;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(sharedAdded.load(), 1);
  auto all = handle_->findGenericPasswordsForService("threads");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), static_cast<std::size_t>(kThreads * kItems + 1));
}

// ---- Locks, prompts, and a service that does not answer -------------------------------------

TEST_F(SecretServiceStoreTest, LockedCollectionRefusesAndAnAllowedPromptIsBounded) {
  auto item = handle_->addGenericUTF8Password("p", "locked", "a");
  ASSERT_NE(item, nullptr);
  ASSERT_EQ(SecKeychainLock(keychain_), errSecSuccess);
  // No password source, no prompt allowed: refused at once.
  EXPECT_EQ(SecKeychainUnlock(keychain_, 0, nullptr, false), errSecInteractionNotAllowed);
  // Whether the search finds the item (its read tells the lock) or nothing
  // (the collection's lock tells it).
  for (const char* account : {"a", "nobody"})
    EXPECT_EQ(SecKeychainFindGenericPassword(keychain_, 6, "locked", static_cast<UInt32>(std::strlen(account)),
                                             account, nullptr, nullptr, nullptr),
              errSecInteractionNotAllowed)
        << account;

  // Prompts allowed: the service is asked to prompt; with no one to answer
  // (no screen here) the prompt ends, dismissed or out of time, and so does
  // the call.
  setenv("KELTO_SECRET_SERVICE_PROMPT", "1", 1);
  setenv("KELTO_SECRET_SERVICE_PROMPT_TIMEOUT_MS", "1500", 1);
  EXPECT_EQ(SecKeychainFindGenericPassword(keychain_, 6, "locked", 1, "a", nullptr, nullptr, nullptr),
            errSecInteractionNotAllowed);
  EXPECT_EQ(item->content(), std::nullopt);
  EXPECT_FALSE(platform::secretServiceLastError().empty());
  unsetenv("KELTO_SECRET_SERVICE_PROMPT");

  ASSERT_EQ(SecKeychainUnlock(keychain_, static_cast<UInt32>(std::strlen(kPassword)), kPassword, true),
            errSecSuccess);
  EXPECT_EQ(item->contentString(), "p");
  KeltoKeychainInfo info{};
  ASSERT_EQ(KeltoKeychainGetInfo(keychain_, &info), errSecSuccess);
  EXPECT_STREQ(info.kind, "secret-service");
  EXPECT_FALSE(info.locked);
  EXPECT_EQ(info.itemCount, 1u);
}

// The lock state an operation read is reused by the next question only until
// the service signals a change of the collection: another client's lock is
// seen at once, though the signals of items leave that read current.
TEST_F(SecretServiceStoreTest, LockByAnotherClientIsSeenAtOnce) {
  const std::string collection = store()->collectionPath();
  SecKeychainStatus status = 0;
  ASSERT_EQ(SecKeychainGetStatus(keychain_, &status), errSecSuccess);
  EXPECT_NE(status & kSecUnlockStateStatus, 0u);
  const std::optional<ss::ChangeCount> seen = ss::changeCount();
  ASSERT_TRUE(seen.has_value());
  ASSERT_EQ(run("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                "org.freedesktop.Secret.Service.Lock array:objpath:'" + collection + "' 2>&1").second, 0);
  for (int i = 0; i < 500 && ss::changeCount()->collections == seen->collections; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(ss::changeCount()->collections, seen->collections) << "the signal of the other client's lock";
  ASSERT_EQ(SecKeychainGetStatus(keychain_, &status), errSecSuccess);
  EXPECT_EQ(status & kSecUnlockStateStatus, 0u);
}

TEST_F(SecretServiceStoreTest, ServiceThatDoesNotAnswerIsNotAvailableInTime) {
  const char* pid = std::getenv("KELTO_TEST_SECRET_SERVICE_PID");
  if (pid == nullptr || std::atoi(pid) <= 0) GTEST_SKIP() << "the wrapper did not say which process the service is";
  auto item = handle_->addGenericUTF8Password("p", "paused", "a");
  ASSERT_NE(item, nullptr);
  setenv("KELTO_SECRET_SERVICE_TIMEOUT_MS", "300", 1);
  ASSERT_EQ(kill(std::atoi(pid), SIGSTOP), 0);
  OSStatus whilePaused = SecKeychainFindGenericPassword(keychain_, 6, "paused", 1, "a", nullptr, nullptr, nullptr);
  const std::string why = platform::secretServiceLastError();
  const std::string detail = KeltoStoreErrorDetail("secret-service:");
  // The reason reaches the call's own message too, read without naming the store.
  const std::string message = KeltoLastErrorMessage();
  ASSERT_EQ(kill(std::atoi(pid), SIGCONT), 0);
  EXPECT_EQ(whilePaused, errSecNotAvailable);
  // Not "no service": it did not answer within the limit, and the setting
  // that sets the limit is named.
  for (const std::string& text : {why, detail, message}) {
    EXPECT_NE(text.find("did not answer"), std::string::npos) << text;
    EXPECT_NE(text.find("time limit of 300 ms"), std::string::npos) << text;
    EXPECT_NE(text.find("KELTO_SECRET_SERVICE_TIMEOUT_MS"), std::string::npos) << text;
  }
  unsetenv("KELTO_SECRET_SERVICE_TIMEOUT_MS");
  // Once it answers again, so do we.
  EXPECT_EQ(item->contentString(), "p");
}

TEST_F(SecretServiceStoreTest, CollectionsByNameAndTheirMisuse) {
  // One store object per collection in the process.
  std::shared_ptr<platform::KeychainStore> a, b;
  ASSERT_EQ(platform::openStore("secret-service:" + name_, &a), errSecSuccess);
  ASSERT_EQ(platform::openStore("secret-service:" + name_, &b), errSecSuccess);
  EXPECT_EQ(a, b);

  SecKeychainRef ref = nullptr;
  const std::string again = "secret-service:" + name_;
  EXPECT_EQ(SecKeychainCreate(again.c_str(), 1, "x", false, nullptr, &ref), errSecDuplicateKeychain);
  EXPECT_EQ(SecKeychainCreate("secret-service:", 1, "x", false, nullptr, &ref), errSecDuplicateKeychain);
  // An empty password would leave the collection unencrypted on disk.
  const std::string fresh = "secret-service:" + uniqueName("empty");
  EXPECT_EQ(SecKeychainCreate(fresh.c_str(), 0, "", false, nullptr, &ref), errSecParam);
  EXPECT_EQ(SecKeychainOpen(fresh.c_str(), &ref), errSecNoSuchKeychain);
  EXPECT_EQ(SecKeychainOpen("secret-service:bad\xFFname", &ref), errSecParam);
  EXPECT_EQ(ref, nullptr);

  // The default collection holds every application's secrets: never deleted by us.
  SecKeychainRef login = nullptr;
  ASSERT_EQ(SecKeychainOpen("secret-service:", &login), errSecSuccess);
  EXPECT_EQ(SecKeychainDelete(login), errSecParam);
  CFRelease(login);
  ASSERT_EQ(SecKeychainOpen("secret-service:", &login), errSecSuccess);
  CFRelease(login);
}

// ---- Bounded D-Bus calls ------------------------------------------------------------------

// What an operation costs in D-Bus calls (counted by the store's call helper),
// so a regression to reading an item more than once shows. A listing reads
// each item once whatever it reads of it (the keychain layer reads one
// attribute at a time); a lookup with its secret is four calls.
TEST_F(SecretServiceStoreTest, OperationsReadEachItemOnceWithBoundedCalls) {
  constexpr std::size_t kItems = 12;
  for (std::size_t i = 0; i < kItems; ++i)
    ASSERT_NE(handle_->addGenericUTF8Password("secret " + std::to_string(i), "bulk", "user" + std::to_string(i)),
              nullptr);
  const std::string collection = store()->collectionPath();

  auto calls = [] { return ss::callCount(); };
  // Opening the default collection and asking its state: the alias and its
  // lock, sent together.
  std::uint64_t before = calls();
  SecKeychainRef login = nullptr;
  ASSERT_EQ(SecKeychainOpen("secret-service:", &login), errSecSuccess) << platform::secretServiceLastError();
  KeltoRef<SecKeychainRef> heldLogin(login);
  // Another client's item (its id needs its Created time, in the same read),
  // added before the open's question: its signal, which may reach this
  // process only after a read has begun, changes no collection's lock.
  const std::optional<ss::ChangeCount> seen = ss::changeCount();
  ASSERT_TRUE(seen.has_value());
  ASSERT_EQ(run("printf other | secret-tool store --collection='" + collection +
                "' --label=other service bulk username other 2>&1").second, 0);
  for (int i = 0; i < 500 && ss::changeCount()->any == seen->any; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(ss::changeCount()->any, seen->any) << "the signal of the other client's add";
  SecKeychainStatus loginStatus = 0;
  ASSERT_EQ(SecKeychainGetStatus(login, &loginStatus), errSecSuccess);
  EXPECT_NE(loginStatus & kSecUnlockStateStatus, 0u);
  EXPECT_LE(calls() - before, 2u) << "an open and its lock state";

  // A lookup with its secret: the search, the item (which tells the lock),
  // its secret.
  before = calls();
  auto found = handle_->findGenericPasswordForService("bulk", "user3");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->contentString(), "secret 3");
  EXPECT_LE(calls() - before, 3u) << "a lookup and its secret";

  // A listing: every field of every item, as `kelto list` reads them.
  before = calls();
  auto items = handle_->findGenericPasswordsForService("bulk");
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), kItems + 1);
  for (const auto& item : *items) {
    EXPECT_TRUE(item->service().has_value());
    EXPECT_TRUE(item->account().has_value());
    EXPECT_TRUE(item->label().has_value());
    EXPECT_TRUE(item->comment().has_value());
    EXPECT_TRUE(item->description().has_value());
    EXPECT_TRUE(item->genericAttribute().has_value());
    item->isValidPassword();
    EXPECT_TRUE(item->creationDate().has_value());
    EXPECT_TRUE(item->modificationDate().has_value());
  }
  const std::uint64_t listing = calls() - before;
  EXPECT_LE(listing, kItems + 1 + 1) << "the search and one read per item";
  // Their secrets: the first alone, the rest in one GetSecrets.
  before = calls();
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto secret = (*items)[i]->contentString();
    ASSERT_TRUE(secret.has_value());
    const std::string account = *(*items)[i]->account();
    EXPECT_EQ(*secret, account == "other" ? "other" : "secret " + account.substr(4)) << account;
  }
  EXPECT_LE(calls() - before, 2u);

  // A change by another client is seen at once: its signal ends the reuse.
  ASSERT_EQ(run("printf changed | secret-tool store --collection='" + collection +
                "' --label=other service bulk username other 2>&1").second, 0);
  auto other = handle_->findGenericPasswordForService("bulk", "other");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->contentString(), "changed");
}

// ---- The command-line tool ------------------------------------------------------------------

TEST_F(SecretServiceStoreTest, KeltoListsAndPicksTheMostRecent) {
#ifndef KELTO_TOOL_PATH
  GTEST_SKIP() << "the kelto tool is not part of this build";
#else
  const char* dates[][3] = {{"alice", "20200101000000Z", "20230101000000Z"},
                            {"bob", "20220101000000Z", "20220101000000Z"}};
  for (const auto& d : dates) {
    ASSERT_NE(handle_->addGenericUTF8Password(std::string("secret of ") + d[0], "web", d[0]), nullptr);
    SecKeychainItemRef ref = nullptr;
    ASSERT_EQ(SecKeychainFindGenericPassword(keychain_, 3, "web", static_cast<UInt32>(std::strlen(d[0])), d[0],
                                             nullptr, nullptr, &ref),
              errSecSuccess);
    SecKeychainAttribute records[] = {attributeFromText(kSecCreationDateItemAttr, d[1]),
                                      attributeFromText(kSecModDateItemAttr, d[2])};
    SecKeychainAttributeList list{2, records};
    ASSERT_EQ(SecKeychainItemModifyAttributesAndData(ref, &list, 0, nullptr), errSecSuccess);
    CFRelease(ref);
  }
  const std::string kelto = std::string("'") + KELTO_TOOL_PATH + "' -k 'secret-service:" + name_ + "' ";
  auto [listing, listed] = run(kelto + "list -s web");
  EXPECT_EQ(listed, 0) << listing;
  EXPECT_NE(listing.find("alice"), std::string::npos) << listing;
  EXPECT_NE(listing.find("bob"), std::string::npos) << listing;
  EXPECT_LT(listing.find("alice"), listing.find("bob")) << listing;  // in add order
  auto [modified, status] = run(kelto + "most-recent -s web");
  EXPECT_EQ(status, 0) << modified;
  EXPECT_NE(modified.find("account:     alice"), std::string::npos) << modified;
  auto [added, addedStatus] = run(kelto + "most-recent -s web --added");
  EXPECT_EQ(addedStatus, 0) << added;
  EXPECT_NE(added.find("account:     bob"), std::string::npos) << added;
#endif
}

// What secret-tool stores under its own attributes, kelto finds, changes and
// deletes by them; what kelto adds with named attributes, secret-tool finds
// by them; two items of one service and user name are told apart by theirs.
TEST_F(SecretServiceStoreTest, KeltoAndSecretToolMeetByNamedAttributes) {
#ifndef KELTO_TOOL_PATH
  GTEST_SKIP() << "the kelto tool is not part of this build";
#else
  const std::string collection = "--collection='" + store()->collectionPath() + "' ";
  ASSERT_EQ(run("secret-tool store " + collection +
                    "--label=Foo service S username U xdg:schema org.example.Foo uri https://example.org/a "
                    "kelto:tag t",
                "secret a")
                .second,
            0);
  ASSERT_EQ(run("secret-tool store " + collection +
                    "--label=Foo service S username U xdg:schema org.example.Foo uri https://example.org/b",
                "secret b")
                .second,
            0);
  const std::string kelto = std::string("'") + KELTO_TOOL_PATH + "' -k 'secret-service:" + name_ + "' ";
  EXPECT_EQ(run(kelto + "find uri=https://example.org/b -w"), (std::pair<std::string, int>{"secret b", 0}));
  auto [shown, found] = run(kelto + "find -s S -a U uri=https://example.org/a");
  EXPECT_EQ(found, 0) << shown;
  EXPECT_NE(shown.find("attribute:   kelto:attr:kelto:tag=t\n"
                       "attribute:   uri=https://example.org/a\n"
                       "attribute:   xdg:schema=org.example.Foo\n"),
            std::string::npos)
      << shown;
  auto [listing, listed] = run(kelto + "list xdg:schema=org.example.Foo account=U");
  EXPECT_EQ(listed, 0) << listing;
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 3) << listing;  // the header and both items

  // Ours, beside theirs, found by secret-tool under the same names.
  EXPECT_EQ(run(kelto + "add -s S -a V --secret ours uri=https://example.org/c xdg:schema=org.example.Foo").second, 0);
  EXPECT_EQ(run("secret-tool lookup uri https://example.org/c"), (std::pair<std::string, int>{"ours", 0}));
  auto [all, searched] = run("secret-tool search --all xdg:schema org.example.Foo 2>&1");
  EXPECT_EQ(searched, 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), '['), 3) << all;

  // One of the pair's two items, by its attribute (both were made in one
  // second: which of them is the pair's first is the service's to say).
  EXPECT_EQ(run(kelto + "delete xdg:schema=org.example.Foo 2>&1").second, 2);  // three match
  EXPECT_EQ(run(kelto + "delete -s S -a U uri=https://example.org/a").second, 0);
  EXPECT_EQ(run("secret-tool lookup uri https://example.org/a").second, 1);
  EXPECT_EQ(run("secret-tool lookup uri https://example.org/b"), (std::pair<std::string, int>{"secret b", 0}));
  EXPECT_EQ(run(kelto + "delete -s S uri=https://example.org/b").second, 0);
  EXPECT_EQ(run("secret-tool lookup uri https://example.org/b").second, 1);
  EXPECT_EQ(run(kelto + "find uri=https://example.org/b 2>&1").second, 3);
  EXPECT_EQ(run("secret-tool lookup uri https://example.org/c"), (std::pair<std::string, int>{"ours", 0}));
#endif
}

// ---- The store module ---------------------------------------------------------------------

// The library opens the Secret Service store's module on first use only, and a
// module it cannot load leaves the other stores working, with the reason told.
TEST(SecretServiceModule, LoadedOnlyWhenUsedAndMissingOneIsNamed) {
  std::string why;
  EXPECT_EQ(platform::storeModule("no-such-store", &why), nullptr);
  EXPECT_NE(why.find("libkelto-no-such-store.so."), std::string::npos) << why;
#ifndef KELTO_TOOL_PATH
  GTEST_SKIP() << "the kelto tool is not part of this build";
#else
  const std::string kelto = std::string("'") + KELTO_TOOL_PATH + "'";
  // A memory keychain: no GLib, GIO or libsecret is loaded (the loader's log).
  auto [libs, listed] = run("LD_DEBUG=libs " + kelto + " -k memory:module-test list 2>&1");
  EXPECT_EQ(listed, 0) << libs;
  EXPECT_NE(libs.find("libKeltoUtilities"), std::string::npos) << "LD_DEBUG gave no log: " << libs;
  for (const char* lib : {"libglib-2.0", "libgio-2.0", "libgobject-2.0", "libsecret-1", "libkelto-secret-service"})
    EXPECT_EQ(libs.find(lib), std::string::npos) << lib << " loaded for a memory keychain";
  // With no module where the library looks, the location answers that no
  // service is available and names the file; a memory keychain still works.
  const std::string missing = "KELTO_STORE_MODULE_DIR=/nonexistent/kelto-modules " + kelto;
  auto [refused, refusedStatus] = run(missing + " -k secret-service: list 2>&1");
  EXPECT_NE(refusedStatus, 0) << refused;
  EXPECT_NE(refused.find("/nonexistent/kelto-modules/libkelto-secret-service.so."), std::string::npos) << refused;
  auto [added, addedStatus] = run(missing + " -k memory:module-test add -s s -a a 2>&1", "secret\n");
  EXPECT_EQ(addedStatus, 0) << added;
  // A file there that is not a module (say, one built elsewhere, or broken).
  char dir[] = "/tmp/kelto-module-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fake = std::string(dir) + "/libkelto-secret-service.so.1";
  if (FILE* f = std::fopen(fake.c_str(), "w")) {
    std::fputs("not a shared object", f);
    std::fclose(f);
  }
  auto [broken, brokenStatus] = run(std::string("KELTO_STORE_MODULE_DIR=") + dir + " " + kelto +
                                    " -k secret-service: list 2>&1");
  EXPECT_NE(brokenStatus, 0) << broken;
  EXPECT_NE(broken.find("cannot be loaded"), std::string::npos) << broken;
  std::remove(fake.c_str());
  rmdir(dir);
#endif
}

// ---- No service at all (run by with-secret-service.sh --no-service) ---------------------------

TEST(NoSecretService, EveryEntryAnswersNotAvailable) {
  const char* bus = std::getenv("KELTO_SECRET_SERVICE_TEST_BUS");
  if (bus == nullptr || std::strcmp(bus, "no-service") != 0)
    GTEST_SKIP() << "needs a session bus without a Secret Service (with-secret-service.sh --no-service)";
  for (const char* address : {static_cast<const char*>(nullptr), "unix:path=/nonexistent/kelto-bus"}) {
    SCOPED_TRACE(address ? address : "a bus without the service");
    if (address != nullptr) setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
    SecKeychainRef ref = nullptr;
    EXPECT_EQ(SecKeychainOpen("secret-service:", &ref), errSecNotAvailable);
    EXPECT_FALSE(platform::secretServiceLastError().empty());
    EXPECT_EQ(SecKeychainOpen("secret-service:named", &ref), errSecNotAvailable);
    EXPECT_EQ(SecKeychainCreate("secret-service:named", 1, "x", false, nullptr, &ref), errSecNotAvailable);
    EXPECT_EQ(ref, nullptr);
    setenv("KELTO_KEYCHAIN", "secret-service:", 1);
    auto item = KeltoUtilitiesKeychain::defaultKeychain()->findGenericPasswordForService("s", "a");
    EXPECT_EQ(item, nullptr);
    EXPECT_STRNE(SecStatusMessage(errSecNotAvailable), "");
  }
}

// Another connection on the bus answers every prompt the service has open
// with "completed, not dismissed" and the collection as unlocked: only the
// service's own signal counts, so a prompt nobody answered still refuses.
TEST_F(SecretServiceStoreTest, PromptCompletedByAnotherConnectionDoesNotCount) {
  auto item = handle_->addGenericUTF8Password("p", "prompted", "a");
  ASSERT_NE(item, nullptr);
  const std::string collection = store()->collectionPath();
  ASSERT_EQ(SecKeychainLock(keychain_), errSecSuccess);

  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(address, nullptr) << error->message;
  GDBusConnection* other = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  ASSERT_NE(other, nullptr) << error->message;
  std::atomic<bool> stop{false};
  std::atomic<int> forged{0};
  std::thread forger([&] {
    constexpr const char* kPrompts = "/org/freedesktop/secrets/prompt";
    while (!stop) {
      GVariant* reply = g_dbus_connection_call_sync(other, "org.freedesktop.secrets", kPrompts,
                                                    "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                                                    G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
                                                    nullptr);
      if (reply == nullptr) continue;
      const gchar* xml = nullptr;
      g_variant_get(reply, "(&s)", &xml);
      if (GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr)) {
        for (GDBusNodeInfo** child = node->nodes; child != nullptr && *child != nullptr; ++child) {
          const std::string path = std::string(kPrompts) + "/" + (*child)->path;
          const gchar* unlocked[] = {collection.c_str(), nullptr};
          g_dbus_connection_emit_signal(other, nullptr, path.c_str(), "org.freedesktop.Secret.Prompt", "Completed",
                                        g_variant_new("(bv)", FALSE, g_variant_new_objv(unlocked, -1)), nullptr);
          g_dbus_connection_flush_sync(other, nullptr, nullptr);
          ++forged;
        }
        g_dbus_node_info_unref(node);
      }
      g_variant_unref(reply);
    }
  });
  setenv("KELTO_SECRET_SERVICE_PROMPT", "1", 1);
  setenv("KELTO_SECRET_SERVICE_PROMPT_TIMEOUT_MS", "3000", 1);
  const OSStatus unlocked = SecKeychainUnlock(keychain_, 0, nullptr, false);
  const OSStatus found = SecKeychainFindGenericPassword(keychain_, 8, "prompted", 1, "a", nullptr, nullptr, nullptr);
  unsetenv("KELTO_SECRET_SERVICE_PROMPT");
  stop = true;
  forger.join();
  g_object_unref(other);
  EXPECT_GT(forged.load(), 0) << "no open prompt was seen to answer";
  EXPECT_EQ(unlocked, errSecInteractionNotAllowed);
  EXPECT_EQ(found, errSecInteractionNotAllowed);
}

// ---- A service restarted under a running process -----------------------------------------

namespace {

// A connection of the test's own to the session bus (not the one the store shares).
GDBusConnection* newBusConnection() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr) return nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return bus;
}

// The process id of the service's owner, or 0 when no one owns the name.
pid_t serviceOwnerPid(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (reply == nullptr) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// Stops the daemon that owns the service (by its process id, from the bus)
// and waits until the name is free; true when it went.
bool stopService(GDBusConnection* bus) {
  const pid_t pid = serviceOwnerPid(bus);
  if (pid <= 0 || kill(pid, SIGTERM) != 0) return false;
  for (int i = 0; i < 200; ++i) {
    if (serviceOwnerPid(bus) == 0) return true;
    usleep(25 * 1000);
  }
  return false;
}

// Starts a new daemon on the same folders (its login keyring stays locked)
// and waits until it owns the name; its process id, or 0.
pid_t startService(GDBusConnection* bus) {
  if (std::system("gnome-keyring-daemon --daemonize --components=secrets </dev/null >/dev/null 2>&1") != 0) return 0;
  for (int i = 0; i < 200; ++i) {
    if (pid_t pid = serviceOwnerPid(bus); pid > 0) return pid;
    usleep(25 * 1000);
  }
  return 0;
}

}  // namespace

// One process, one keychain reference, the daemon restarted between two of
// its calls: the next calls reconnect and negotiate a new session. The new
// daemon has the collection from its file, locked; once unlocked with its
// password, the old item reads and new ones are added.
TEST(SecretServiceRestart, NextCallsReconnectAfterTheServiceRestarts) {
  if (std::string why = unavailableReason(); !why.empty()) GTEST_SKIP() << "Secret Service not available: " << why;
  const std::string name = uniqueName("restart"), password = "restart password";
  SecKeychainRef keychain = createCollection(name, password);
  ASSERT_NE(keychain, nullptr);
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychain);
  ASSERT_NE(handle->addGenericUTF8Password("before", "restart", "a"), nullptr);

  GDBusConnection* bus = newBusConnection();
  ASSERT_NE(bus, nullptr);
  ASSERT_TRUE(stopService(bus));
  const pid_t restarted = startService(bus);
  ASSERT_GT(restarted, 0) << "gnome-keyring-daemon did not come back";

  EXPECT_EQ(SecKeychainUnlock(keychain, static_cast<UInt32>(password.size()), password.data(), true), errSecSuccess)
      << platform::secretServiceLastError();
  auto before = handle->findGenericPasswordForService("restart", "a");
  ASSERT_NE(before, nullptr) << platform::secretServiceLastError();
  EXPECT_EQ(before->contentString(), "before");
  EXPECT_NE(handle->addGenericUTF8Password("after", "restart", "b"), nullptr) << platform::secretServiceLastError();
  auto after = handle->findGenericPasswordForService("restart", "b");
  ASSERT_NE(after, nullptr) << platform::secretServiceLastError();
  EXPECT_EQ(after->contentString(), "after");

  // A second restart, with no unlock in between: a clear lock, then the same.
  ASSERT_TRUE(stopService(bus));
  ASSERT_GT(startService(bus), 0);
  EXPECT_EQ(SecKeychainFindGenericPassword(keychain, 7, "restart", 1, "a", nullptr, nullptr, nullptr),
            errSecInteractionNotAllowed)
      << platform::secretServiceLastError();
  EXPECT_EQ(SecKeychainUnlock(keychain, static_cast<UInt32>(password.size()), password.data(), true), errSecSuccess);
  EXPECT_NE(handle->findGenericPasswordForService("restart", "b"), nullptr) << platform::secretServiceLastError();

  EXPECT_EQ(SecKeychainDelete(keychain), errSecSuccess);
  CFRelease(keychain);
  handle.reset();
  // The daemon this test started is its to stop.
  EXPECT_TRUE(stopService(bus));
  g_object_unref(bus);
}
