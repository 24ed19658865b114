/* The kelto_Password calls from C11: store, replace, lookup, clear and search
 * by attributes on a memory and on a file keychain (whose searches go by
 * blind index), "service" and "username" met by the
 * generic-password calls, and the refusals (bad arguments, a locked keychain,
 * no match), after each of which the keychain holds what it held. Prints
 * "C passwords: ok" and exits 0 when every step did what it should. */
#define _POSIX_C_SOURCE 200809L /* mkdtemp */
#include <KeltoUtilities/keltoutilities.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Counted by CHECK and turned into the exit status by main; refusals also compares it before and
   after a case to name the one that failed. */
static int failures = 0;

/* A failed check is printed and counted but does not stop the run, so code that indexes a result
   needs its own guard. The do/while makes the macro one statement, which lets it stand as the body
   of an if without braces. */
#define CHECK(condition)                                                           \
  do {                                                                             \
    if (!(condition)) {                                                            \
      fprintf(stderr, "%s:%d: failed: %s (%s)\n", __FILE__, __LINE__, #condition, \
              kelto_LastErrorMessage());                                           \
      ++failures;                                                                  \
    }                                                                              \
  } while (0)

/* The length leaves out the closing zero byte: "demo" gives 4. It needs a literal or an array,
   since sizeof of a pointer would give the pointer's size. */
#define TEXT(name, text) {name, (kelto_UInt32)(sizeof text - 1), text}

/* Both keychains are created with this password, and refusals unlocks with it, so a keychain given
   to everyCase must have it. */
static const char kPassword[] = "c passwords";

/* A failed query answers a number no check expects. Answering 0 would let the check for an emptied
   keychain pass. */
static kelto_UInt32 itemCount(kelto_SecKeychainRef keychain) {
  kelto_KeychainInfo info;
  if (kelto_KeychainGetInfo(keychain, &info) != kelto_errSecSuccess) return 0xffffffffu;
  return info.itemCount;
}

/* The value of `name` among an item's attributes, or null. */
static const kelto_NamedAttribute* attributeOf(const kelto_NamedAttributeList* list, const char* name) {
  /* The loop condition takes a null list as an empty one, so a search result without attributes
     makes holds() answer 0 instead of crashing. */
  kelto_UInt32 i;
  for (i = 0; list != NULL && i < list->count; ++i)
    if (strcmp(list->attributes[i].name, name) == 0) return &list->attributes[i];
  return NULL;
}

static int holds(const kelto_NamedAttributeList* list, const char* name, const char* value) {
  const kelto_NamedAttribute* a = attributeOf(list, name);
  /* The lengths are compared first, so memcmp never reads past either value; a value is counted
     bytes, not a C string. */
  return a != NULL && a->length == strlen(value) && memcmp(a->value, value, a->length) == 0;
}

/* Answers 1 only when the lookup succeeds and gives exactly the expected bytes. The comparison has
   to come before the free, as it reads the returned buffer. */
static int lookedUp(kelto_CFTypeRef keychain, const kelto_NamedAttributeList* match, const char* expected) {
  kelto_UInt32 length = 0;
  void* data = NULL;
  int same;
  if (kelto_PasswordLookup(keychain, match, &length, &data, NULL) != kelto_errSecSuccess) return 0;
  same = length == strlen(expected) && memcmp(data, expected, length) == 0;
  kelto_PasswordFree(data);
  return same;
}

/* The counts below are absolute, so the keychain must be empty on entry; the clear at the end
   leaves it empty again for the next group. */
static void storeReplaceLookupSearch(kelto_SecKeychainRef keychain) {
  kelto_NamedAttribute both[] = {TEXT("application", "demo"), TEXT("uri", "https://example.org/")};
  kelto_NamedAttributeList bothList = {2, both};
  kelto_NamedAttribute app[] = {TEXT("application", "demo")};
  kelto_NamedAttributeList appList = {1, app};
  kelto_PasswordItem* items = NULL;
  kelto_UInt32 count = 0;
  kelto_SecKeychainItemRef item = NULL;

  /* Lengths come before their bytes (3, "one"); the 1 after them asks for replacement. The
     returned reference is held to the end of the function, past the clearing of its item. */
  CHECK(kelto_PasswordStore(keychain, "Demo", &bothList, 3, "one", 1, &item) == kelto_errSecSuccess);
  CHECK(item != NULL && kelto_CFGetRetainCount(item) >= 1);
  /* A match may name fewer attributes than the item has: application alone finds the item that
     also has a uri. */
  CHECK(lookedUp(keychain, &appList, "one"));
  /* The same attributes with replace: the same item, its password and label new. */
  CHECK(kelto_PasswordStore(keychain, "Demo again", &bothList, 3, "two", 1, NULL) == kelto_errSecSuccess);
  CHECK(itemCount(keychain) == 1);
  CHECK(lookedUp(keychain, &bothList, "two"));
  /* Fewer attributes are another set: a new item, found after the first. */
  CHECK(kelto_PasswordStore(keychain, "Demo app", &appList, 5, "three", 1, NULL) == kelto_errSecSuccess);
  CHECK(itemCount(keychain) == 2);
  /* Both items have application=demo now. The older one wins, although "three" has exactly the
     attributes asked for, and replacing its password did not cost it its place. */
  CHECK(lookedUp(keychain, &appList, "two"));
  /* Without replace: beside the one of the same attributes. */
  CHECK(kelto_PasswordStore(keychain, NULL, &bothList, 4, "four", 0, NULL) == kelto_errSecSuccess);
  CHECK(itemCount(keychain) == 3);

  /* "two" and "four" have both attributes. "three" has no uri, so it is left out and the count is
     2, not 3. */
  CHECK(kelto_PasswordSearch(keychain, &bothList, 1, &items, &count) == kelto_errSecSuccess);
  CHECK(count == 2);
  if (count == 2) {
    /* Results come in the order the items were first stored, and the label is the one given with
       the replacement. */
    CHECK(items[0].status == kelto_errSecSuccess && strcmp(items[0].label, "Demo again") == 0);
    CHECK(items[0].attributes != NULL && items[0].attributes->count == 2);
    CHECK(holds(items[0].attributes, "application", "demo") && holds(items[0].attributes, "uri", "https://example.org/"));
    CHECK(items[0].passwordLength == 3 && memcmp(items[0].passwordData, "two", 3) == 0);
    /* Stored with a null label, which comes back as an empty string and not as null. */
    CHECK(items[1].status == kelto_errSecSuccess && strcmp(items[1].label, "") == 0);
    CHECK(items[1].passwordLength == 4 && memcmp(items[1].passwordData, "four", 4) == 0);
  }
  kelto_PasswordItemsFree(items, count);
  /* Without secrets, and with no attributes: every item. */
  CHECK(kelto_PasswordSearch(keychain, NULL, 0, &items, &count) == kelto_errSecSuccess);
  /* A search that did not ask for secrets leaves the password pointer null. The count is tested
     first so that items[0] is read only when it exists. */
  CHECK(count == 3 && items[0].passwordData == NULL);
  kelto_PasswordItemsFree(items, count);

  /* A name and a value of any bytes come back byte for byte. */
  {
    /* The length of 3 covers the zero byte in the middle; strlen would stop at 1, so the value is
       compared with memcmp below. */
    kelto_NamedAttribute odd[] = {{"ëditor", 3, "a\0b"}};
    kelto_NamedAttributeList oddList = {1, odd};
    CHECK(kelto_PasswordStore(keychain, "Wörter", &oddList, 1, "x", 1, NULL) == kelto_errSecSuccess);
    CHECK(kelto_PasswordSearch(keychain, &oddList, 0, &items, &count) == kelto_errSecSuccess);
    CHECK(count == 1 && strcmp(items[0].label, "Wörter") == 0 && items[0].attributes->count == 1 &&
          items[0].attributes->attributes[0].length == 3 &&
          memcmp(items[0].attributes->attributes[0].value, "a\0b", 3) == 0);
    kelto_PasswordItemsFree(items, count);
    /* Removed at once, so that the keychain holds just the three demo items when the next clear
       counts them. */
    CHECK(kelto_PasswordClear(keychain, &oddList, NULL) == kelto_errSecSuccess);
  }

  /* Clear: every item of the pairs, then nothing left to clear. */
  CHECK(kelto_PasswordClear(keychain, &appList, &count) == kelto_errSecSuccess && count == 3);
  CHECK(itemCount(keychain) == 0);
  CHECK(kelto_PasswordLookup(keychain, &appList, NULL, NULL, NULL) == kelto_errSecItemNotFound);
  /* Has to follow the lookup directly: another library call in between could set a status of its
     own. */
  CHECK(kelto_LastStatus() == kelto_errSecItemNotFound);
  /* count still holds 3 from the first clear, so the 0 shows that it is written on failure too. */
  CHECK(kelto_PasswordClear(keychain, &appList, &count) == kelto_errSecItemNotFound && count == 0);
  /* Finding nothing is a success for a search, with a null array, while lookup and clear answer
     item not found. */
  CHECK(kelto_PasswordSearch(keychain, &appList, 0, &items, &count) == kelto_errSecSuccess && count == 0 &&
        items == NULL);
  kelto_CFRelease(item);
}

/* "service" and "username" are the item's service and account too. */
static void serviceAndUsername(kelto_SecKeychainRef keychain) {
  /* The third attribute has no counterpart in the generic-password call below, which must find the
     item by service and account all the same. */
  kelto_NamedAttribute mail[] = {TEXT("service", "mail"), TEXT("username", "alice"), TEXT("xdg:schema", "org.example.Mail")};
  kelto_NamedAttributeList mailList = {3, mail};
  kelto_NamedAttribute web[] = {TEXT("service", "web")};
  kelto_NamedAttributeList webList = {1, web};
  kelto_UInt32 length = 0;
  void* data = NULL;
  kelto_PasswordItem* items = NULL;
  kelto_UInt32 count = 0;

  CHECK(kelto_PasswordStore(keychain, "Mail", &mailList, 7, "hunter2", 1, NULL) == kelto_errSecSuccess);
  CHECK(kelto_SecKeychainFindGenericPassword(keychain, 4, "mail", 5, "alice", &length, &data, NULL) ==
        kelto_errSecSuccess);
  CHECK(length == 7 && memcmp(data, "hunter2", 7) == 0);
  /* This buffer came from a generic-password call, so it goes back through that family's free call
     and not through kelto_PasswordFree. */
  kelto_SecKeychainItemFreeContent(NULL, data);

  /* An item of service and account alone is found by them, and shows them. */
  CHECK(kelto_SecKeychainAddGenericPassword(keychain, 3, "web", 3, "bob", 2, "pw", NULL) == kelto_errSecSuccess);
  CHECK(lookedUp(keychain, &webList, "pw"));
  CHECK(kelto_PasswordSearch(keychain, &webList, 0, &items, &count) == kelto_errSecSuccess && count == 1);
  /* CHECK goes on after a failure, so items[0] needs this guard. */
  if (count == 1)
    CHECK(items[0].attributes->count == 2 && holds(items[0].attributes, "service", "web") &&
          holds(items[0].attributes, "username", "bob"));
  kelto_PasswordItemsFree(items, count);
  /* Storing its attributes with replace replaces it. */
  {
    kelto_NamedAttribute bob[] = {TEXT("service", "web"), TEXT("username", "bob")};
    kelto_NamedAttributeList bobList = {2, bob};
    CHECK(kelto_PasswordStore(keychain, NULL, &bobList, 3, "new", 1, NULL) == kelto_errSecSuccess);
    /* The mail item and the web item. A count of 3 would mean that the store had not recognised
       the item added by the generic-password call. */
    CHECK(itemCount(keychain) == 2);
    CHECK(lookedUp(keychain, &webList, "new"));
  }
  /* The two clears empty the keychain, which refusals relies on when it expects a count of 1. */
  CHECK(kelto_PasswordClear(keychain, &webList, &count) == kelto_errSecSuccess && count == 1);
  CHECK(kelto_PasswordClear(keychain, &mailList, &count) == kelto_errSecSuccess && count == 1);
}

/* Each refusal leaves the keychain as it was. */
static void refusals(kelto_SecKeychainRef keychain) {
  /* 65537 is 64 * 1024 + 1, one byte over the limit. */
  static char big[65537];
  kelto_NamedAttribute good[] = {TEXT("application", "kept")};
  kelto_NamedAttributeList goodList = {1, good};
  /* The bytes ff and fe occur nowhere in valid UTF-8. */
  kelto_NamedAttribute notUtf8[] = {{"bad\xff\xfe", 1, "v"}};
  kelto_NamedAttribute overLimit[] = {{"big", sizeof big, big}};
  kelto_NamedAttribute twice[] = {TEXT("a", "1"), TEXT("a", "2")};
  kelto_NamedAttribute noName[] = {{NULL, 1, "v"}};
  kelto_NamedAttribute noValue[] = {{"a", 4, NULL}};
  kelto_NamedAttribute empty[] = {{"", 1, "v"}};
  const struct {
    const char* what;
    kelto_NamedAttributeList list;
  } cases[] = {
      {"a name that is not UTF-8", {1, notUtf8}}, {"a value over 64 KiB", {1, overLimit}},
      {"a name given twice", {2, twice}},         {"a null name", {1, noName}},
      {"a null value of 4 bytes", {1, noValue}},  {"an empty name", {1, empty}},
      {"no attributes", {0, NULL}},               {"a count without records", {2, NULL}},
  };
  size_t i;
  /* length, data and count start out non-zero, so the first case shows that a refused call resets
     them. data only needs to be some non-null pointer here and is never freed. */
  kelto_UInt32 length = 7;
  void* data = &length;
  kelto_UInt32 count = 9;
  kelto_PasswordItem* items = NULL;

  /* The one item that has to survive everything below, with its password unchanged. */
  CHECK(kelto_PasswordStore(keychain, "Kept", &goodList, 4, "kept", 1, NULL) == kelto_errSecSuccess);
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const kelto_NamedAttributeList* list = &cases[i].list;
    int before = failures;
    CHECK(kelto_PasswordStore(keychain, "L", list, 1, "x", 1, NULL) == kelto_errSecParam);
    CHECK(kelto_LastStatus() == kelto_errSecParam);
    CHECK(kelto_PasswordLookup(keychain, list, &length, &data, NULL) == kelto_errSecParam);
    CHECK(length == 0 && data == NULL);
    CHECK(kelto_PasswordClear(keychain, list, &count) == kelto_errSecParam && count == 0);
    /* A search without attributes is allowed and means every item, so the case with a count of 0
       is left out here. */
    if (list->count != 0) CHECK(kelto_PasswordSearch(keychain, list, 0, &items, &count) == kelto_errSecParam);
    if (failures != before) fprintf(stderr, "  (the case: %s)\n", cases[i].what);
  }
  CHECK(kelto_PasswordStore(keychain, "L", NULL, 1, "x", 1, NULL) == kelto_errSecParam);
  CHECK(kelto_PasswordLookup(keychain, NULL, NULL, NULL, NULL) == kelto_errSecParam);
  CHECK(kelto_PasswordClear(keychain, NULL, NULL) == kelto_errSecParam);
  /* The byte c3 opens a two-byte sequence that "(" cannot finish, so this label is not UTF-8. */
  CHECK(kelto_PasswordStore(keychain, "bad \xc3(", &goodList, 1, "x", 1, NULL) == kelto_errSecParam);
  /* A password length of 1 with no bytes behind it. */
  CHECK(kelto_PasswordStore(keychain, "L", &goodList, 1, NULL, 1, NULL) == kelto_errSecParam);
  CHECK(kelto_PasswordSearch(keychain, &goodList, 0, NULL, &count) == kelto_errSecParam);
  CHECK(kelto_PasswordSearch(keychain, &goodList, 0, &items, NULL) == kelto_errSecParam);
  CHECK(itemCount(keychain) == 1);
  /* The two refused stores with goodList asked for replacement, so an early write would show here
     as a changed or lost password. */
  CHECK(lookedUp(keychain, &goodList, "kept"));
  /* Freeing null is allowed, so callers may free without testing first. */
  kelto_PasswordFree(NULL);
  kelto_PasswordItemsFree(NULL, 0);

  /* Locked, with no unlock hook: refused, and nothing changes. */
  CHECK(kelto_SecKeychainLock(keychain) == kelto_errSecSuccess);
  CHECK(kelto_PasswordStore(keychain, "L", &goodList, 1, "x", 1, NULL) == kelto_errSecInteractionNotAllowed);
  /* Without replacement there is no older item to look for, yet the locked keychain must refuse
     this store as well. */
  CHECK(kelto_PasswordStore(keychain, "L", &goodList, 1, "x", 0, NULL) == kelto_errSecInteractionNotAllowed);
  CHECK(kelto_PasswordLookup(keychain, &goodList, &length, &data, NULL) == kelto_errSecInteractionNotAllowed);
  CHECK(data == NULL);
  CHECK(kelto_PasswordClear(keychain, &goodList, &count) == kelto_errSecInteractionNotAllowed);
  CHECK(kelto_PasswordSearch(keychain, &goodList, 1, &items, &count) == kelto_errSecInteractionNotAllowed);
  CHECK(kelto_LastStatus() == kelto_errSecInteractionNotAllowed && strlen(kelto_LastErrorMessage()) > 0);
  CHECK(kelto_SecKeychainUnlock(keychain, (kelto_UInt32)strlen(kPassword), kPassword, 1) == kelto_errSecSuccess);
  CHECK(itemCount(keychain) == 1);
  CHECK(lookedUp(keychain, &goodList, "kept"));
}

/* The order matters: the first two groups leave the keychain empty for the next one, while
   refusals leaves its item behind and so comes last. */
static void everyCase(kelto_SecKeychainRef keychain) {
  storeReplaceLookupSearch(keychain);
  serviceAndUsername(keychain);
  refusals(keychain);
}

int main(void) {
  kelto_SecKeychainRef keychain = NULL;
  const char* tmp = getenv("TMPDIR");
  char folder[4096];
  /* The extra 32 bytes leave room for "/c.keychain", 11 characters and the closing zero, after the
     longest folder name. */
  char path[4096 + 32];
  kelto_KeychainCreateOptions cheap = {8, 1, 1, 1}; /* the cheapest key derivation: a test keychain */

  CHECK(kelto_SecKeychainCreate("memory:c-passwords", (kelto_UInt32)strlen(kPassword), kPassword, 0, NULL,
                                &keychain) == kelto_errSecSuccess);
  /* Without a keychain no later step can run; the failed check has already printed why. */
  if (keychain == NULL) return 1;
  everyCase(keychain);
  CHECK(kelto_SecKeychainDelete(keychain) == kelto_errSecSuccess);
  kelto_CFRelease(keychain);

  /* Cleared so that a failed creation below leaves null here and not the reference just released. */
  keychain = NULL;
  /* An empty TMPDIR counts as unset. mkdtemp writes the final name over the X's in folder, so path
     can be put together only after it. */
  snprintf(folder, sizeof folder, "%s/kelto-c-passwords.XXXXXX", tmp != NULL && *tmp != '\0' ? tmp : "/tmp");
  if (mkdtemp(folder) == NULL) return 1;
  snprintf(path, sizeof path, "%s/c.keychain", folder);
  CHECK(kelto_KeychainCreateWithOptions(path, (kelto_UInt32)strlen(kPassword), kPassword, &cheap, &keychain) ==
        kelto_errSecSuccess);
  /* A failed creation skips the cases but does not return, so the folder is still removed. */
  if (keychain != NULL) {
    everyCase(keychain);
    CHECK(kelto_SecKeychainDelete(keychain) == kelto_errSecSuccess);
    kelto_CFRelease(keychain);
  }
  /* rmdir takes only an empty folder, so this relies on the delete above having removed the
     keychain file. */
  rmdir(folder);

  if (failures != 0) return 1;
  printf("C passwords: ok\n");
  return 0;
}
