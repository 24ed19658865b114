/* passwords_by_attributes.c: a C program keeping passwords under attributes
 * with the kelto_Password calls of <KeltoUtilities/keltoutilities.h>, as a
 * program on libsecret's secret_password_* calls does (docs/c-passwords.md).
 *
 *   passwords_by_attributes [-k LOCATION] store LABEL NAME VALUE...  (password on stdin)
 *   passwords_by_attributes [-k LOCATION] lookup NAME VALUE...
 *   passwords_by_attributes [-k LOCATION] clear NAME VALUE...
 *   passwords_by_attributes [-k LOCATION] search [NAME VALUE...]
 *
 * Without -k it uses the default keychain (store) or search list (the rest).
 * Exits 0 on success, 1 when nothing matched or a call failed (with the
 * library's reason on stderr), 2 on a wrong command line.
 * Build: cc passwords_by_attributes.c $(pkg-config --cflags --libs KeltoUtilities) */
#include <KeltoUtilities/keltoutilities.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int usage(void) {
  fprintf(stderr, "usage: passwords_by_attributes [-k LOCATION] store LABEL NAME VALUE... | lookup NAME VALUE... |"
                  " clear NAME VALUE... | search [NAME VALUE...]\n");
  return 2;
}

static int failed(const char* what, kelto_OSStatus status) {
  fprintf(stderr, "%s: %s (%d)\n", what, kelto_LastErrorMessage(), (int)status);
  return 1;
}

/* Reads the whole of stdin; the buffer is wiped before it is freed. */
static char* readPassword(size_t* length) {
  size_t capacity = 256, used = 0;
  char* buffer = malloc(capacity);
  size_t got;
  while (buffer != NULL && (got = fread(buffer + used, 1, capacity - used, stdin)) > 0) {
    used += got;
    if (used == capacity) {
      char* bigger = malloc(capacity * 2);
      if (bigger != NULL) memcpy(bigger, buffer, used);
      memset(buffer, 0, capacity);
      free(buffer);
      buffer = bigger;
      capacity *= 2;
    }
  }
  *length = used;
  return buffer;
}

int main(int argc, char** argv) {
  kelto_SecKeychainRef keychain = NULL;
  kelto_NamedAttribute* pairs;
  kelto_NamedAttributeList attributes;
  const char* command;
  const char* label = NULL;
  kelto_OSStatus status;
  int first = 1, i, rc = 0;

  if (argc > 2 && strcmp(argv[1], "-k") == 0) {
    status = kelto_SecKeychainOpen(argv[2], &keychain);
    if (status != kelto_errSecSuccess) return failed(argv[2], status);
    first = 3;
  }
  if (first >= argc) return usage();
  command = argv[first++];
  if (strcmp(command, "store") == 0) {
    if (first >= argc) return usage();
    label = argv[first++];
  }
  if ((argc - first) % 2 != 0) return usage();

  /* The attributes are the command line's NAME VALUE pairs, as they are. */
  attributes.count = (kelto_UInt32)((argc - first) / 2);
  pairs = calloc(attributes.count + 1, sizeof *pairs);
  if (pairs == NULL) return 1;
  for (i = 0; i < (int)attributes.count; ++i) {
    pairs[i].name = argv[first + 2 * i];
    pairs[i].value = argv[first + 2 * i + 1];
    pairs[i].length = (kelto_UInt32)strlen(argv[first + 2 * i + 1]);
  }
  attributes.attributes = attributes.count == 0 ? NULL : pairs;

  if (strcmp(command, "store") == 0) {
    size_t length = 0;
    char* password = readPassword(&length);
    if (password == NULL) return 1;
    /* replace: an item of exactly these attributes gets the new password. */
    status = kelto_PasswordStore(keychain, label, &attributes, (kelto_UInt32)length, password, 1, NULL);
    memset(password, 0, length);
    free(password);
    if (status != kelto_errSecSuccess) rc = failed("store", status);
  } else if (strcmp(command, "lookup") == 0) {
    kelto_UInt32 length = 0;
    void* password = NULL;
    status = kelto_PasswordLookup(keychain, &attributes, &length, &password, NULL);
    if (status == kelto_errSecSuccess) {
      fwrite(password, 1, length, stdout);
      kelto_PasswordFree(password);
    } else {
      rc = failed("lookup", status);
    }
  } else if (strcmp(command, "clear") == 0) {
    kelto_UInt32 deleted = 0;
    status = kelto_PasswordClear(keychain, &attributes, &deleted);
    if (status == kelto_errSecSuccess)
      printf("deleted %u\n", (unsigned)deleted);
    else
      rc = failed("clear", status);
  } else if (strcmp(command, "search") == 0) {
    kelto_PasswordItem* items = NULL;
    kelto_UInt32 count = 0, n, a;
    status = kelto_PasswordSearch(keychain, &attributes, 0, &items, &count);
    if (status != kelto_errSecSuccess) {
      rc = failed("search", status);
    } else {
      for (n = 0; n < count; ++n) {
        if (items[n].status != kelto_errSecSuccess) {
          printf("[item %u] cannot be read: %s\n", (unsigned)n, kelto_SecStatusMessage(items[n].status));
          continue;
        }
        printf("[item %u] label = %s\n", (unsigned)n, items[n].label);
        for (a = 0; a < items[n].attributes->count; ++a) {
          const kelto_NamedAttribute* pair = &items[n].attributes->attributes[a];
          printf("attribute.%s = %.*s\n", pair->name, (int)pair->length,
                 pair->value == NULL ? "" : (const char*)pair->value);
        }
      }
      kelto_PasswordItemsFree(items, count);
    }
  } else {
    rc = usage();
  }
  free(pairs);
  if (keychain != NULL) kelto_CFRelease(keychain);
  return rc;
}
