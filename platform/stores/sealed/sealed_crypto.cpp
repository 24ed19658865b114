#include "platform/stores/sealed/sealed_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string_view>

namespace kelto::platform::sealed {

namespace {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* m) const { EVP_MAC_CTX_free(m); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;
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

// The algorithms, fetched from the default library context once per process
// and kept: a fetch looks the name up again in OpenSSL's tables on every call,
// and a kept method makes each later use only the operation itself. A fetch
// that fails is not kept, so the next use asks again. The methods are never
// freed: freeing them at exit could come after the application's own
// OPENSSL_cleanup().
template <typename Method, Method* (*Fetch)(OSSL_LIB_CTX*, const char*, const char*), void (*Free)(Method*)>
Method* keptMethod(std::atomic<Method*>& slot, const char* name) {
  if (Method* kept = slot.load(std::memory_order_acquire)) return kept;
  Method* fetched = Fetch(nullptr, name, nullptr);
  if (fetched == nullptr) return nullptr;
  Method* expected = nullptr;
  if (slot.compare_exchange_strong(expected, fetched, std::memory_order_acq_rel)) return fetched;
  Free(fetched);  // another thread kept one first
  return expected;
}

std::atomic<EVP_MD*> keptSha256{nullptr};
std::atomic<EVP_MAC*> keptHmac{nullptr};
std::atomic<EVP_CIPHER*> keptAesGcm{nullptr};

const EVP_MD* sha256Method() { return keptMethod<EVP_MD, EVP_MD_fetch, EVP_MD_free>(keptSha256, "SHA2-256"); }
EVP_MAC* hmacMethod() { return keptMethod<EVP_MAC, EVP_MAC_fetch, EVP_MAC_free>(keptHmac, "HMAC"); }
const EVP_CIPHER* aesGcmMethod() {
  return keptMethod<EVP_CIPHER, EVP_CIPHER_fetch, EVP_CIPHER_free>(keptAesGcm, "AES-256-GCM");
}

MacCtxPtr newHmacSha256(std::span<const std::uint8_t> key) {
  EVP_MAC* mac = hmacMethod();
  if (mac == nullptr) return nullptr;
  MacCtxPtr ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) return nullptr;
  char digest[] = "SHA2-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return nullptr;
  return ctx;
}

// One HMAC-SHA-256 with a context that already holds its key.
bool macWith(EVP_MAC_CTX* ctx, std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
             std::uint8_t* out) {
  std::size_t size = 0;
  // A null key re-initialises with the key the context was set up with.
  return EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 &&
         (first.empty() || EVP_MAC_update(ctx, first.data(), first.size()) == 1) &&
         (second.empty() || EVP_MAC_update(ctx, second.data(), second.size()) == 1) &&
         EVP_MAC_final(ctx, out, &size, kDigestSize) == 1 && size == kDigestSize;
}

// HKDF-SHA-256 (RFC 5869) of `key`, no salt, one 32-byte output per label:
// the extract step, the same for every label, is done once, and each expand
// is one HMAC (T(1) = HMAC(PRK, info || 0x01)).
bool hkdfSha256(std::span<const std::uint8_t> key, std::span<const std::string_view> labels,
                std::span<std::uint8_t* const> outputs) {
  if (labels.size() != outputs.size()) return false;
  // No salt is a salt of HashLen zero bytes.
  const std::uint8_t zeros[kDigestSize] = {};
  std::uint8_t prk[kDigestSize];
  struct Wipe {
    std::uint8_t* p;
    ~Wipe() { OPENSSL_cleanse(p, kDigestSize); }
  } wipe{prk};
  MacCtxPtr extract = newHmacSha256(zeros);
  if (!extract || !macWith(extract.get(), key, {}, prk)) return false;
  MacCtxPtr expand = newHmacSha256(prk);
  if (!expand) return false;
  static const std::uint8_t kCounter[] = {0x01};
  for (std::size_t i = 0; i < labels.size(); ++i) {
    std::span<const std::uint8_t> info(reinterpret_cast<const std::uint8_t*>(labels[i].data()), labels[i].size());
    if (!macWith(expand.get(), info, kCounter, outputs[i])) return false;
  }
  return true;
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
  if (const EVP_MD* md = sha256Method()) EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr);
  return out;
}

std::array<std::uint8_t, kDigestSize> hmacSha256(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, kDigestSize> out{};
  MacCtxPtr ctx = newHmacSha256(key);
  std::size_t size = 0;
  if (ctx && (data.empty() || EVP_MAC_update(ctx.get(), data.data(), data.size()) == 1))
    EVP_MAC_final(ctx.get(), out.data(), &size, out.size());
  return out;
}

bool sealWithKey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                 std::span<const std::uint8_t> associatedData, Bytes* sealed) {
  if (key.size() != kKeySize) return false;
  const EVP_CIPHER* cipher = aesGcmMethod();
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  return cipher && ctx && sealWith(ctx.get(), cipher, key.data(), plaintext, associatedData, sealed);
}

bool unsealWithKey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed,
                   std::span<const std::uint8_t> associatedData, SecureBytes* plaintext) {
  if (key.size() != kKeySize) return false;
  const EVP_CIPHER* cipher = aesGcmMethod();
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  return cipher && ctx && unsealWith(ctx.get(), cipher, key.data(), sealed, associatedData, plaintext);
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
  // The encryption context is set up on the first seal: a lookup only opens.
  CipherCtxPtr encrypt;
  CipherCtxPtr decrypt;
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
  static constexpr std::string_view kLabels[] = {"KeltoUtilities keychain v1 seal key",
                                                 "KeltoUtilities keychain v1 index key",
                                                 "KeltoUtilities keychain v2 attribute set key"};
  std::uint8_t* const outputs[] = {sealKey, indexKey, setKey};
  if (!hkdfSha256(dataKey, kLabels, outputs)) return nullptr;
  Contexts& c = *keys->contexts_;
  const EVP_CIPHER* cipher = aesGcmMethod();
  c.decrypt.reset(EVP_CIPHER_CTX_new());
  if (cipher == nullptr || !c.decrypt) return nullptr;
  // Set the key once; each use then only sets its nonce.
  if (EVP_DecryptInit_ex2(c.decrypt.get(), cipher, sealKey, nullptr, nullptr) != 1) return nullptr;
  c.index = newHmacSha256({indexKey, kKeySize});
  c.attributeSet = newHmacSha256({setKey, kKeySize});
  if (!c.index || !c.attributeSet) return nullptr;
  return keys;
}

bool KeySchedule::seal(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> associatedData,
                       Bytes* sealed) {
  Contexts& c = *contexts_;
  if (!c.encrypt) {
    const EVP_CIPHER* cipher = aesGcmMethod();
    CipherCtxPtr encrypt(EVP_CIPHER_CTX_new());
    if (cipher == nullptr || !encrypt ||
        EVP_EncryptInit_ex2(encrypt.get(), cipher, keys_.data(), nullptr, nullptr) != 1)
      return false;
    c.encrypt = std::move(encrypt);
  }
  return sealWith(c.encrypt.get(), nullptr, nullptr, plaintext, associatedData, sealed);
}

bool KeySchedule::unseal(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> associatedData,
                         SecureBytes* plaintext) {
  return unsealWith(contexts_->decrypt.get(), nullptr, nullptr, sealed, associatedData, plaintext);
}

bool KeySchedule::blindIndex(std::uint32_t tag, std::span<const std::uint8_t> value, BlindIndex* out) {
  const std::uint8_t tagBytes[4] = {static_cast<std::uint8_t>(tag >> 24), static_cast<std::uint8_t>(tag >> 16),
                                    static_cast<std::uint8_t>(tag >> 8), static_cast<std::uint8_t>(tag)};
  return macWith(contexts_->index.get(), tagBytes, value, out->data());
}

bool KeySchedule::attributeSetMac(std::span<const std::uint8_t> message, std::array<std::uint8_t, kDigestSize>* out) {
  return macWith(contexts_->attributeSet.get(), message, {}, out->data());
}

}  // namespace kelto::platform::sealed
