/* A C11 program on KeltoUtilities' C header: a keychain, a store-or-replace,
 * a lookup, a search, attribute reads, a password under named attributes, a
 * locked keychain answered by a C unlock hook, and the reason of a failure.
 * Compiled with -std=c11 -Wall -Wextra -Werror -pedantic by the tests and by
 * the install check; prints "C program: ok" and exits 0 when every step did
 * what it should. */
#include <KeltoUtilities/keltoutilities.h>

#include <stdio.h>
#include <string.h>

static int failures = 0;

#define CHECK(condition)                                                           \
  do {                                                                             \
    if (!(condition)) {                                                            \
      fprintf(stderr, "%s:%d: failed: %s (%s)\n", __FILE__, __LINE__, #condition, \
              kelto_LastErrorMessage());                                           \
      ++failures;                                                                  \
    }                                                                              \
  } while (0)

static const char kPassword[] = "c password";

static int hookCalls = 0;

static kelto_Boolean answerPassword(void* context, const kelto_UnlockRequest* request, char* password,
                                    kelto_UInt32 capacity, kelto_UInt32* length) {
  const char* answer = (const char*)context;
  size_t size = strlen(answer);
  ++hookCalls;
  if (request->attempt != 1 || size > capacity) return 0;
  memcpy(password, answer, size);
  *length = (kelto_UInt32)size;
  return 1;
}

int main(void) {
  kelto_SecKeychainRef keychain = NULL;
  kelto_SecKeychainItemRef item = NULL;
  kelto_SecKeychainSearchRef search = NULL;
  kelto_UInt32 length = 0;
  void* data = NULL;
  int found = 0;

  CHECK(kelto_SecKeychainCreate("memory:c-program", (kelto_UInt32)strlen(kPassword), kPassword, 0, NULL,
                                &keychain) == kelto_errSecSuccess);
  CHECK(kelto_CFGetRetainCount(keychain) == 1);

  /* Store, then replace in one call: one item, the new secret, the label kept. */
  {
    char label[] = "From C";
    kelto_SecKeychainAttribute record = {kelto_kSecLabelItemAttr, sizeof label - 1, label};
    kelto_SecKeychainAttributeList list = {1, &record};
    CHECK(kelto_KeychainSetGenericPassword(keychain, 9, "c.example", 5, "alice", 3, "one", &list, NULL) ==
          kelto_errSecSuccess);
  }
  CHECK(kelto_KeychainSetGenericPassword(keychain, 9, "c.example", 5, "alice", 3, "two", NULL, &item) ==
        kelto_errSecSuccess);
  CHECK(item != NULL);
  CHECK(kelto_SecKeychainAddGenericPassword(keychain, 9, "c.example", 5, "alice", 1, "x", NULL) ==
        kelto_errSecDuplicateItem);
  CHECK(kelto_LastStatus() == kelto_errSecDuplicateItem);
  CHECK(strlen(kelto_LastErrorMessage()) > 0);

  CHECK(kelto_SecKeychainFindGenericPassword(keychain, 9, "c.example", 5, "alice", &length, &data, NULL) ==
        kelto_errSecSuccess);
  CHECK(length == 3 && data != NULL && memcmp(data, "two", 3) == 0);
  kelto_SecKeychainItemFreeContent(NULL, data);

  /* The attributes of the item. */
  {
    kelto_UInt32 tags[] = {kelto_kSecLabelItemAttr, kelto_kSecAccountItemAttr};
    kelto_UInt32 formats[] = {0, 0};
    kelto_SecKeychainAttributeInfo info = {2, tags, formats};
    kelto_SecKeychainAttributeList* values = NULL;
    CHECK(kelto_SecKeychainItemCopyAttributesAndData(item, &info, NULL, &values, NULL, NULL) == kelto_errSecSuccess);
    CHECK(values != NULL && values->count == 2);
    if (values != NULL && values->count == 2) {
      CHECK(values->attr[0].length == 6 && memcmp(values->attr[0].data, "From C", 6) == 0);
      CHECK(values->attr[1].length == 5 && memcmp(values->attr[1].data, "alice", 5) == 0);
    }
    kelto_SecKeychainItemFreeAttributesAndData(values, NULL);
  }

  /* A search over every item. */
  CHECK(kelto_SecKeychainAddGenericPassword(keychain, 9, "c.example", 3, "bob", 1, "b", NULL) == kelto_errSecSuccess);
  CHECK(kelto_SecKeychainSearchCreateFromAttributes(keychain, kelto_kSecGenericPasswordItemClass, NULL, &search) ==
        kelto_errSecSuccess);
  for (;;) {
    kelto_SecKeychainItemRef next = NULL;
    if (kelto_SecKeychainSearchCopyNext(search, &next) != kelto_errSecSuccess) break;
    ++found;
    kelto_CFRelease(next);
  }
  CHECK(found == 2);
  CHECK(kelto_LastStatus() == kelto_errSecItemNotFound);
  kelto_CFRelease(search);

  /* A password under attributes, found by one of them and cleared. */
  {
    kelto_NamedAttribute pairs[] = {{"application", 5, "c-app"}, {"uri", 3, "c:/"}};
    kelto_NamedAttributeList attributes = {2, pairs};
    kelto_NamedAttributeList one = {1, pairs};
    kelto_UInt32 deleted = 0;
    CHECK(kelto_PasswordStore(keychain, "C app", &attributes, 3, "app", 1, NULL) == kelto_errSecSuccess);
    CHECK(kelto_PasswordLookup(keychain, &one, &length, &data, NULL) == kelto_errSecSuccess);
    CHECK(length == 3 && data != NULL && memcmp(data, "app", 3) == 0);
    kelto_PasswordFree(data);
    CHECK(kelto_PasswordClear(keychain, &one, &deleted) == kelto_errSecSuccess && deleted == 1);
  }

  /* Locked: without a hook the read is refused; with one, it goes on. */
  CHECK(kelto_SecKeychainLock(keychain) == kelto_errSecSuccess);
  CHECK(kelto_SecKeychainItemCopyContent(item, NULL, NULL, &length, &data) == kelto_errSecInteractionNotAllowed);
  kelto_SetUnlockHook(answerPassword, (void*)kPassword);
  CHECK(kelto_SecKeychainItemCopyContent(item, NULL, NULL, &length, &data) == kelto_errSecSuccess);
  CHECK(hookCalls == 1);
  if (data != NULL) kelto_SecKeychainItemFreeContent(NULL, data);
  kelto_SetUnlockHook(NULL, NULL);

  {
    kelto_KeychainInfo info;
    CHECK(kelto_KeychainGetInfo(keychain, &info) == kelto_errSecSuccess);
    CHECK(strcmp(info.kind, "memory") == 0 && info.itemCount == 2 && !info.locked);
  }
  CHECK(kelto_SecKeychainItemDelete(item) == kelto_errSecSuccess);
  CHECK(kelto_SecKeychainFindGenericPassword(keychain, 9, "c.example", 5, "alice", NULL, NULL, NULL) ==
        kelto_errSecItemNotFound);
  CHECK(strcmp(kelto_SecStatusMessage(kelto_errSecItemNotFound), kelto_LastErrorMessage()) == 0);
  kelto_CFRelease(item);
  CHECK(kelto_SecKeychainDelete(keychain) == kelto_errSecSuccess);
  kelto_CFRelease(keychain);

  if (failures != 0) return 1;
  printf("C program: ok\n");
  return 0;
}
