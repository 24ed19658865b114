// Linked into every test program: the session cache of file keychains starts
// off, whatever the environment says, so that a test never unlocks a keychain
// through a key another test (or the developer's own session) left in the
// kernel keyring, nor leaves one there. Tests of the cache turn it on in a
// session keyring of their own (tests/file_store_session_cache/).
#include <cstdlib>

namespace {

[[maybe_unused]] const bool kSessionCacheOff = [] {
  setenv("KELTO_SESSION_CACHE", "0", 1);
  return true;
}();

}  // namespace
