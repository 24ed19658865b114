#include "platform/stores/sealed/sealed_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace kelto::platform::sealed {

namespace {

struct CipherDeleter {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacDeleter {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* m) const { EVP_MAC_CTX_free(m); }
};
struct KdfDeleter {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxDeleter {
  void operator()(EVP_KDF_CTX* k) const { EVP_KDF_CTX_free(k); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherDeleter>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;
using MacPtr = std::unique_ptr<EVP_MAC, MacDeleter>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;

bool fitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

// Seals with a context already holding the key (iv set per call).
bool sealWith(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const std::uint8_t* key,
              std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad, Bytes* sealed) {
  if (!fitsInt(plaintext.size()) || !fitsInt(aad.size())) return false;
  sealed->assign(kNonceSize + plaintext.size() + kTagSize, 0);
  std::uint8_t* nonce = sealed->data();
  std::uint8_t* body = nonce + kNonceSize;
  std::uint8_t* tag = body + plaintext.size();
  if (!randomBytes({nonce, kNonceSize})) return false;
  int n = 0;
  if (EVP_EncryptInit_ex2(ctx, cipher, key, nonce, nullptr) != 1) return false;
  if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx, body, &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return false;
  if (EVP_EncryptFinal_ex(ctx, body + plaintext.size(), &n) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
}

bool unsealWith(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const std::uint8_t* key,
                std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad, SecureBytes* plaintext) {
  plaintext->clear();
  if (sealed.size() < kSealOverhead || !fitsInt(sealed.size()) || !fitsInt(aad.size())) return false;
  const std::uint8_t* nonce = sealed.data();
  const std::uint8_t* body = nonce + kNonceSize;
  const std::size_t bodySize = sealed.size() - kSealOverhead;
  // OpenSSL takes the expected tag through a non-const pointer; copy it.
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, body + bodySize, kTagSize);
  SecureBytes out(bodySize);
  int n = 0;
  if (EVP_DecryptInit_ex2(ctx, cipher, key, nonce, nullptr) != 1) return false;
  if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  if (bodySize != 0 && EVP_DecryptUpdate(ctx, out.data(), &n, body, static_cast<int>(bodySize)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) return false;
  if (EVP_DecryptFinal_ex(ctx, out.data() + bodySize, &n) != 1) return false;  // the tag did not verify
  *plaintext = std::move(out);
  return true;
}

CipherPtr fetchAesGcm() { return CipherPtr(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)); }

MacCtxPtr newHmacSha256(const EVP_MAC* mac, std::span<const std::uint8_t> key) {
  MacCtxPtr ctx(EVP_MAC_CTX_new(const_cast<EVP_MAC*>(mac)));
  if (!ctx) return nullptr;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return nullptr;
  return ctx;
}

// HKDF-SHA-256 (extract and expand) of `key` with `info`, no salt.
bool hkdfSha256(std::span<const std::uint8_t> key, std::string_view info, std::uint8_t* out, std::size_t outSize) {
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  return EVP_KDF_derive(ctx.get(), out, outSize, params) == 1;
}

}  // namespace

bool randomBytes(std::span<std::uint8_t> out) {
  return out.empty() || (fitsInt(out.size()) && RAND_bytes(out.data(), static_cast<int>(out.size())) == 1);
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

std::array<std::uint8_t, kDigestSize> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, kDigestSize> out{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr);
  return out;
}

std::array<std::uint8_t, kDigestSize> hmacSha256(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, kDigestSize> out{};
  MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return out;
  MacCtxPtr ctx = newHmacSha256(mac.get(), key);
  std::size_t size = 0;
  if (ctx && EVP_MAC_update(ctx.get(), data.data(), data.size()) == 1)
    EVP_MAC_final(ctx.get(), out.data(), &size, out.size());
  return out;
}

bool sealWithKey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                 std::span<const std::uint8_t> associatedData, Bytes* sealed) {
  if (key.size() != kKeySize) return false;
  CipherPtr cipher = fetchAesGcm();
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  return cipher && ctx && sealWith(ctx.get(), cipher.get(), key.data(), plaintext, associatedData, sealed);
}

bool unsealWithKey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed,
                   std::span<const std::uint8_t> associatedData, SecureBytes* plaintext) {
  if (key.size() != kKeySize) return false;
  CipherPtr cipher = fetchAesGcm();
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  return cipher && ctx && unsealWith(ctx.get(), cipher.get(), key.data(), sealed, associatedData, plaintext);
}

// ---- LockedBuffer -------------------------------------------------------------

LockedBuffer::LockedBuffer(std::size_t size) : size_(size) {
  long page = sysconf(_SC_PAGESIZE);
  std::size_t pageSize = page > 0 ? static_cast<std::size_t>(page) : 4096;
  mapped_ = (size + pageSize - 1) / pageSize * pageSize;
  if (mapped_ == 0) mapped_ = pageSize;
  void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    // Without a mapping of its own, the buffer lives on the heap, unlocked.
    mapped_ = 0;
    data_ = static_cast<std::uint8_t*>(::operator new(size == 0 ? 1 : size));
    return;
  }
  data_ = static_cast<std::uint8_t*>(p);
  // Where RLIMIT_MEMLOCK allows; the buffer works either way.
  locked_ = mlock(p, mapped_) == 0;
  madvise(p, mapped_, MADV_DONTDUMP);
}

LockedBuffer::~LockedBuffer() {
  if (data_ == nullptr) return;
  OPENSSL_cleanse(data_, size_);
  if (mapped_ == 0) {
    ::operator delete(data_);
    return;
  }
  if (locked_) munlock(data_, mapped_);
  munmap(data_, mapped_);
}

// ---- KeySchedule ----------------------------------------------------------------

struct KeySchedule::Contexts {
  CipherPtr cipher;
  CipherCtxPtr encrypt;
  CipherCtxPtr decrypt;
  MacPtr mac;
  MacCtxPtr index;
  MacCtxPtr attributeSet;
};

KeySchedule::KeySchedule() : keys_(3 * kKeySize), contexts_(std::make_unique<Contexts>()) {}

KeySchedule::~KeySchedule() = default;

std::unique_ptr<KeySchedule> KeySchedule::fromDataKey(std::span<const std::uint8_t> dataKey) {
  if (dataKey.size() != kKeySize) return nullptr;
  std::unique_ptr<KeySchedule> keys(new KeySchedule);
  if (!keys->keys_.valid()) return nullptr;
  std::uint8_t* sealKey = keys->keys_.data();
  std::uint8_t* indexKey = sealKey + kKeySize;
  std::uint8_t* setKey = indexKey + kKeySize;
  // The labels keep their "v1": the format version is in every associated
  // data and message, not in the subkeys.
  if (!hkdfSha256(dataKey, "KeltoUtilities keychain v1 seal key", sealKey, kKeySize) ||
      !hkdfSha256(dataKey, "KeltoUtilities keychain v1 index key", indexKey, kKeySize) ||
      !hkdfSha256(dataKey, "KeltoUtilities keychain v2 attribute set key", setKey, kKeySize))
    return nullptr;
  Contexts& c = *keys->contexts_;
  c.cipher = fetchAesGcm();
  c.encrypt.reset(EVP_CIPHER_CTX_new());
  c.decrypt.reset(EVP_CIPHER_CTX_new());
  c.mac.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!c.cipher || !c.encrypt || !c.decrypt || !c.mac) return nullptr;
  // Set the key once; each use then only sets its nonce.
  if (EVP_EncryptInit_ex2(c.encrypt.get(), c.cipher.get(), sealKey, nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(c.decrypt.get(), c.cipher.get(), sealKey, nullptr, nullptr) != 1)
    return nullptr;
  c.index = newHmacSha256(c.mac.get(), {indexKey, kKeySize});
  c.attributeSet = newHmacSha256(c.mac.get(), {setKey, kKeySize});
  if (!c.index || !c.attributeSet) return nullptr;
  return keys;
}

bool KeySchedule::seal(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> associatedData,
                       Bytes* sealed) {
  return sealWith(contexts_->encrypt.get(), nullptr, nullptr, plaintext, associatedData, sealed);
}

bool KeySchedule::unseal(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> associatedData,
                         SecureBytes* plaintext) {
  return unsealWith(contexts_->decrypt.get(), nullptr, nullptr, sealed, associatedData, plaintext);
}

bool KeySchedule::blindIndex(std::uint32_t tag, std::span<const std::uint8_t> value, BlindIndex* out) {
  const std::uint8_t tagBytes[4] = {static_cast<std::uint8_t>(tag >> 24), static_cast<std::uint8_t>(tag >> 16),
                                    static_cast<std::uint8_t>(tag >> 8), static_cast<std::uint8_t>(tag)};
  EVP_MAC_CTX* ctx = contexts_->index.get();
  std::size_t size = 0;
  // A null key re-initialises with the key given at set-up.
  return EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 && EVP_MAC_update(ctx, tagBytes, sizeof tagBytes) == 1 &&
         (value.empty() || EVP_MAC_update(ctx, value.data(), value.size()) == 1) &&
         EVP_MAC_final(ctx, out->data(), &size, out->size()) == 1 && size == kBlindIndexSize;
}

bool KeySchedule::attributeSetMac(std::span<const std::uint8_t> message, std::array<std::uint8_t, kDigestSize>* out) {
  EVP_MAC_CTX* ctx = contexts_->attributeSet.get();
  std::size_t size = 0;
  return EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 &&
         (message.empty() || EVP_MAC_update(ctx, message.data(), message.size()) == 1) &&
         EVP_MAC_final(ctx, out->data(), &size, out->size()) == 1 && size == kDigestSize;
}

}  // namespace kelto::platform::sealed
