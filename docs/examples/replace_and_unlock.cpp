// Storing or replacing a password in one call, and answering the library's
// question for a locked keychain's password through the unlock hook.
// Built and run by the tests (tests/api/CMakeLists.txt); prints what it did.
#include <KeltoUtilities/KeltoUtilities.h>

#include <cstdio>
#include <cstring>
#include <iostream>

namespace {

// The application's way of asking its user; here a fixed answer.
kelto::Boolean askForPassword(void* context, const kelto::KeltoUnlockRequest* request, char* password,
                              kelto::UInt32 capacity, kelto::UInt32* length) {
  const char* answer = static_cast<const char*>(context);
  std::cout << "asked for the password of " << request->location << " (attempt " << request->attempt << ")\n";
  const std::size_t size = std::strlen(answer);
  if (size > capacity) return false;  // declines
  std::memcpy(password, answer, size);
  *length = static_cast<kelto::UInt32>(size);
  return true;
}

}  // namespace

int main() {
  static char keychainPassword[] = "example password";
  kelto::KeltoRef<kelto::SecKeychainRef> keychainRef;
  if (kelto::SecKeychainCreate("memory:replace-and-unlock", std::strlen(keychainPassword), keychainPassword, false,
                               nullptr, keychainRef.out()) != kelto::errSecSuccess)
    return 1;
  auto keychain = std::make_shared<KeltoUtilitiesKeychain>(keychainRef.get());

  // One call stores the password, a second replaces it: no duplicate, no find.
  if (!keychain->setGenericUTF8Password("first", "example.org", "alice")) return 1;
  auto item = keychain->setGenericUTF8Password("second", "example.org", "alice");
  if (!item) return 1;
  std::cout << "replaced: " << item->contentString().value_or("?") << ", items: "
            << keychain->findGenericPasswordsForService("example.org")->size() << "\n";

  // Locked, with a hook: the next read asks it, unlocks and goes on.
  kelto::KeltoSetUnlockHook(&askForPassword, keychainPassword);
  kelto::SecKeychainLock(keychainRef.get());
  const auto secret = item->contentString();
  std::cout << "after unlocking: " << secret.value_or("?") << "\n";

  // Writes that answer whether they worked.
  kelto::SecKeychainLock(keychainRef.get());
  kelto::KeltoSetUnlockHook(nullptr, nullptr);
  if (!item->writeContentString("third"))
    std::cout << "locked, no hook: " << kelto::KeltoLastErrorMessage() << "\n";
  kelto::SecKeychainDelete(keychainRef.get());
  return 0;
}
