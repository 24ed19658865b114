#include "libcrypto.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#if !defined(KELTO_LIBCRYPTO_SONAME) || !defined(KELTO_OPEN_OWN_SYMBOLS_FIRST)
#error "KELTO_LIBCRYPTO_SONAME and KELTO_OPEN_OWN_SYMBOLS_FIRST come from the build"
#endif

namespace keltocli {
namespace {

// The functions used, typed from OpenSSL's own headers; opened once.
struct LibCrypto {
  decltype(&::RAND_bytes) randBytes = nullptr;
  decltype(&::EVP_Digest) digest = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::OPENSSL_init_crypto) init = nullptr;
  std::string why;  // when a function is missing
};

// As the library opens it (base/libraries_on_demand.cpp): its own symbols
// first where the build allows.
constexpr int kOpenMode = RTLD_NOW | RTLD_LOCAL | (KELTO_OPEN_OWN_SYMBOLS_FIRST ? RTLD_DEEPBIND : 0);

const LibCrypto& libcrypto() {
  static const LibCrypto loaded = [] {
    LibCrypto l;
    void* handle = dlopen(KELTO_LIBCRYPTO_SONAME, kOpenMode);
    if (handle == nullptr) {
      const char* error = dlerror();
      l.why = std::string(KELTO_LIBCRYPTO_SONAME " cannot be loaded: ") + (error ? error : "unknown reason");
      return l;
    }
    l.randBytes = reinterpret_cast<decltype(&::RAND_bytes)>(dlsym(handle, "RAND_bytes"));
    l.digest = reinterpret_cast<decltype(&::EVP_Digest)>(dlsym(handle, "EVP_Digest"));
    l.sha256 = reinterpret_cast<decltype(&::EVP_sha256)>(dlsym(handle, "EVP_sha256"));
    l.init = reinterpret_cast<decltype(&::OPENSSL_init_crypto)>(dlsym(handle, "OPENSSL_init_crypto"));
    if (l.randBytes == nullptr || l.digest == nullptr || l.sha256 == nullptr || l.init == nullptr) {
      l.why = KELTO_LIBCRYPTO_SONAME " lacks a function kelto uses";
      return l;
    }
    // Before anything calls it: without OpenSSL's error texts (kelto prints
    // its own messages) and without its clean-up at exit (its memory goes
    // with the process). OpenSSL's configuration (openssl.cnf) still applies.
    l.init(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
    return l;
  }();
  return loaded;
}

}  // namespace

void setUpLibcryptoForOneShortProcess() { libcrypto(); }

bool locationUsesLibcrypto(std::string_view location) { return location.starts_with("postgresql:"); }

bool libcryptoLoads(std::string* why) {
  const LibCrypto& l = libcrypto();
  if (l.why.empty()) return true;
  *why = l.why;
  return false;
}

bool randomBytesFromOpenSsl(unsigned char* data, std::size_t size, std::string* why) {
  const LibCrypto& l = libcrypto();
  if (l.randBytes == nullptr) {
    *why = l.why;
    return false;
  }
  if (size != 0 && l.randBytes(data, static_cast<int>(size)) != 1) {
    *why = "OpenSSL gave no random bytes";
    return false;
  }
  return true;
}

std::string sha256OfBytes(std::string_view bytes) {
  const LibCrypto& l = libcrypto();
  if (l.digest == nullptr || l.sha256 == nullptr) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (l.digest(bytes.data(), bytes.size(), digest, &length, l.sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(digest), length);
}

}  // namespace keltocli
