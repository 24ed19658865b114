/* A client of the Secret Service on libsecret's password API, as C programs
 * use it: a schema of its own with string, integer and boolean attributes,
 * the blocking calls, and the asynchronous ones driven by a GMainLoop. Prints
 * one line per answer, with nothing that differs between providers (no paths,
 * no dates), for the scenario's transcript.
 *   libsecret_client sync|async|lookup HOST
 */
#include <libsecret/secret.h>
#include <stdio.h>
#include <string.h>

/* Runs one of three short conversations with the service for the host given on the command line,
   printing each answer as it comes. Stores, lookups and clears share the schema below, and their
   attribute lists are varargs that must match its types and end with NULL. Lookup answers go
   through print_lookup, which takes over both the password and the error. The exit status is 0, 1
   for a reported failure, or 2 for wrong usage. */
static const SecretSchema scenario_schema = {
    .name = "org.example.Scenario",
    .flags = SECRET_SCHEMA_NONE,
    .attributes =
        {
            {"host", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"port", SECRET_SCHEMA_ATTRIBUTE_INTEGER},
            {"tls", SECRET_SCHEMA_ATTRIBUTE_BOOLEAN},
            {NULL, 0},
        },
};

/* Takes ownership of error, which must not be NULL; the caller's pointer is dead afterwards. */
static void report_error(const char* what, GError* error) {
  /* The domain and code are libsecret's reading of the service's D-Bus error. */
  printf("%s: error %s %d\n", what, g_quark_to_string(error->domain), error->code);
  g_error_free(error);
}

/* Consumes whichever of password and error is set. The error is tested first because a failed
   lookup also gives a NULL password, which would otherwise print as "none". */
static void print_lookup(const char* what, gchar* password, GError* error) {
  if (error != NULL) {
    report_error(what, error);
  } else if (password == NULL) {
    printf("%s: none\n", what);
  } else {
    printf("%s: \"%s\"\n", what, password);
    secret_password_free(password);
  }
}

static int run_sync(const char* host) {
  GError* error = NULL;
  gboolean stored = secret_password_store_sync(&scenario_schema, SECRET_COLLECTION_DEFAULT, "Scenario (sync)",
                                               "sync-secret", NULL, &error, "host", host, "port", 8443, "tls", TRUE,
                                               NULL);
  if (error != NULL) {
    report_error("store_sync", error);
    return 1;
  }
  printf("store_sync: %s\n", stored ? "stored" : "not stored");

  gchar* password = secret_password_lookup_sync(&scenario_schema, NULL, &error, "host", host, "port", 8443, "tls",
                                                TRUE, NULL);
  print_lookup("lookup_sync", password, error);
  /* print_lookup has freed any error, and libsecret needs a NULL GError to write into, so the
     pointer is cleared before each further call. */
  error = NULL;
  /* Another port is another item: none. */
  password = secret_password_lookup_sync(&scenario_schema, NULL, &error, "host", host, "port", 8444, NULL);
  print_lookup("lookup_sync other port", password, error);
  error = NULL;

  /* A second store with the same attributes replaces the first one. */
  secret_password_store_sync(&scenario_schema, SECRET_COLLECTION_DEFAULT, "Scenario (sync, again)", "sync-secret-2",
                             NULL, &error, "host", host, "port", 8443, "tls", TRUE, NULL);
  if (error != NULL) {
    report_error("store_sync again", error);
    return 1;
  }
  /* Naming the host alone is enough to match: attributes left out of a lookup do not restrict it. */
  password = secret_password_lookup_sync(&scenario_schema, NULL, &error, "host", host, NULL);
  print_lookup("lookup_sync after second store", password, error);
  error = NULL;

  gboolean cleared = secret_password_clear_sync(&scenario_schema, NULL, &error, "host", host, NULL);
  if (error != NULL) {
    report_error("clear_sync", error);
    return 1;
  }
  printf("clear_sync: %s\n", cleared ? "cleared" : "nothing to clear");
  /* With the host's items gone, clearing again gives FALSE without an error, so "nothing to clear"
     is an answer and not a failure. */
  cleared = secret_password_clear_sync(&scenario_schema, NULL, &error, "host", host, NULL);
  if (error != NULL) {
    report_error("clear_sync again", error);
    return 1;
  }
  printf("clear_sync again: %s\n", cleared ? "cleared" : "nothing to clear");
  password = secret_password_lookup_sync(&scenario_schema, NULL, &error, "host", host, NULL);
  print_lookup("lookup_sync after clear", password, error);
  /* Also reached when a lookup printed an error; failed stores and clears have returned 1 already. */
  return 0;
}

/* Lives on run_async's stack; the callbacks may point to it because run_async stays in the main
   loop until one of them quits it. */
struct async_state {
  GMainLoop* loop;
  const char* host;
  int failed;
};

static void on_lookup(GObject* source, GAsyncResult* result, gpointer data) {
  struct async_state* state = data;
  GError* error = NULL;
  (void)source;
  gchar* password = secret_password_lookup_finish(result, &error);
  if (error != NULL) state->failed = 1;
  print_lookup("lookup (async)", password, error);
  g_main_loop_quit(state->loop);
}

/* Starts the lookup only once the store has finished, so it cannot overtake it. On an error no
   lookup follows, so the loop has to be quit here or run_async would wait forever. */
static void on_store(GObject* source, GAsyncResult* result, gpointer data) {
  struct async_state* state = data;
  GError* error = NULL;
  (void)source;
  gboolean stored = secret_password_store_finish(result, &error);
  if (error != NULL) {
    report_error("store (async)", error);
    state->failed = 1;
    g_main_loop_quit(state->loop);
    return;
  }
  printf("store (async): %s\n", stored ? "stored" : "not stored");
  secret_password_lookup(&scenario_schema, NULL, on_lookup, state, "host", state->host, "port", 993, NULL);
}

static int run_async(const char* host) {
  struct async_state state = {g_main_loop_new(NULL, FALSE), host, 0};
  /* Only starts the store: on_store is called from the main loop, so nothing is answered before
     g_main_loop_run. */
  secret_password_store(&scenario_schema, SECRET_COLLECTION_DEFAULT, "Scenario (async)", "async-secret", NULL,
                        on_store, &state, "host", host, "port", 993, "tls", FALSE, NULL);
  g_main_loop_run(state.loop);
  g_main_loop_unref(state.loop);
  return state.failed;
}

/* Finding no password prints "none" and still exits with 0; only an error gives 1. */
static int run_lookup(const char* host) {
  GError* error = NULL;
  gchar* password = secret_password_lookup_sync(&scenario_schema, NULL, &error, "host", host, NULL);
  /* Noted before print_lookup frees the error. */
  int failed = error != NULL;
  print_lookup("lookup_sync", password, error);
  return failed;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s sync|async|lookup HOST\n", argv[0]);
    return 2;
  }
  if (strcmp(argv[1], "sync") == 0) return run_sync(argv[2]);
  if (strcmp(argv[1], "async") == 0) return run_async(argv[2]);
  if (strcmp(argv[1], "lookup") == 0) return run_lookup(argv[2]);
  fprintf(stderr, "%s: unknown mode %s\n", argv[0], argv[1]);
  return 2;
}
