// Nettle on demand: the functions of Nettle the sealed keychain calls
// (platform/sha256_primitives.h, platform/stores/sealed/sealed_crypto.cpp),
// each forwarding to libnettle, which is opened with dlopen at the first of
// them (base/on_demand.h). Only the shared library is built with this file;
// the static copy of the layers and the store modules link Nettle. Nettle's
// headers name each function through a macro (sha256_init is
// nettle_sha256_init); the definitions here use the names the library
// exports. Prototypes come from its own headers.
#include <nettle/gcm.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <nettle/sha2.h>

#include "base/on_demand.h"

#define KELTO_REAL(name) KELTO_ON_DEMAND(::kelto::ondemand::Library::nettle, name)

extern "C" {

void nettle_gcm_aes256_set_key(struct gcm_aes256_ctx *ctx, const uint8_t *key) { KELTO_REAL(nettle_gcm_aes256_set_key)(ctx, key); }
void nettle_gcm_aes256_set_iv(struct gcm_aes256_ctx *ctx, size_t length, const uint8_t *iv) { KELTO_REAL(nettle_gcm_aes256_set_iv)(ctx, length, iv); }
void nettle_gcm_aes256_update(struct gcm_aes256_ctx *ctx, size_t length, const uint8_t *data) { KELTO_REAL(nettle_gcm_aes256_update)(ctx, length, data); }
void nettle_gcm_aes256_encrypt(struct gcm_aes256_ctx *ctx, size_t length, uint8_t *dst, const uint8_t *src) { KELTO_REAL(nettle_gcm_aes256_encrypt)(ctx, length, dst, src); }
void nettle_gcm_aes256_decrypt(struct gcm_aes256_ctx *ctx, size_t length, uint8_t *dst, const uint8_t *src) { KELTO_REAL(nettle_gcm_aes256_decrypt)(ctx, length, dst, src); }
void nettle_gcm_aes256_digest(struct gcm_aes256_ctx *ctx, size_t length, uint8_t *digest) { KELTO_REAL(nettle_gcm_aes256_digest)(ctx, length, digest); }
void nettle_hmac_sha256_set_key(struct hmac_sha256_ctx *ctx, size_t key_length, const uint8_t *key) { KELTO_REAL(nettle_hmac_sha256_set_key)(ctx, key_length, key); }
void nettle_hmac_sha256_update(struct hmac_sha256_ctx *ctx, size_t length, const uint8_t *data) { KELTO_REAL(nettle_hmac_sha256_update)(ctx, length, data); }
void nettle_hmac_sha256_digest(struct hmac_sha256_ctx *ctx, size_t length, uint8_t *digest) { KELTO_REAL(nettle_hmac_sha256_digest)(ctx, length, digest); }
int nettle_memeql_sec(const void *a, const void *b, size_t n) { return KELTO_REAL(nettle_memeql_sec)(a, b, n); }
void nettle_sha256_init(struct sha256_ctx *ctx) { KELTO_REAL(nettle_sha256_init)(ctx); }
void nettle_sha256_update(struct sha256_ctx *ctx, size_t length, const uint8_t *data) { KELTO_REAL(nettle_sha256_update)(ctx, length, data); }
void nettle_sha256_digest(struct sha256_ctx *ctx, size_t length, uint8_t *digest) { KELTO_REAL(nettle_sha256_digest)(ctx, length, digest); }

}  // extern "C"
