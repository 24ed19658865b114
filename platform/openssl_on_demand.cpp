// libcrypto on demand: the OpenSSL functions the library (and kelto) call,
// each forwarding to libcrypto, which is opened with dlopen at the first of
// them. A program that never seals, digests or encodes (`kelto --version`,
// an application that only reads a Secret Service collection's lock state)
// starts without loading it: libcrypto is a large object built with
// immediate binding, and its relocations alone cost more than the rest of a
// small program's start-up (bench/desktop_tools_compare.sh).
//
// Only the shared library and kelto are built with this file; the static copy
// of the layers (tests, benchmarks, fuzz targets) links libcrypto as usual.
// The definitions take their prototypes from OpenSSL's own headers, so a
// signature that differs does not compile. Adding an OpenSSL call to the
// library means adding its line here (the link, with --no-undefined, names
// what is missing).
//
// The ways in that need libcrypto ask base/on_demand.h's ensure() first and
// answer with their own error when it cannot be opened.
// The AES, GCM and SHA-256 primitives are marked deprecated in OpenSSL 3;
// the sealed keychain uses them (platform/sha256_primitives.h says why).
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/aes.h>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/modes.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/on_demand.h"

#include <string.h>  // explicit_bzero

#define KELTO_REAL(name) KELTO_ON_DEMAND(::kelto::ondemand::Library::crypto, name)

extern "C" {

// Wiping memory needs no library (and must not load one).
void OPENSSL_cleanse(void *ptr, size_t len) { explicit_bzero(ptr, len); }

void AES_encrypt(const unsigned char *in, unsigned char *out, const AES_KEY *key) { return KELTO_REAL(AES_encrypt)(in, out, key); }
int AES_set_encrypt_key(const unsigned char *userKey, const int bits, AES_KEY *key) { return KELTO_REAL(AES_set_encrypt_key)(userKey, bits, key); }
long BIO_ctrl(BIO *bp, int cmd, long larg, void *parg) { return KELTO_REAL(BIO_ctrl)(bp, cmd, larg, parg); }
const BIO_METHOD *BIO_f_base64() { return KELTO_REAL(BIO_f_base64)(); }
void BIO_free_all(BIO *a) { return KELTO_REAL(BIO_free_all)(a); }
char *BIO_get_callback_arg(const BIO *b) { return KELTO_REAL(BIO_get_callback_arg)(b); }
BIO *BIO_new(const BIO_METHOD *type) { return KELTO_REAL(BIO_new)(type); }
BIO *BIO_new_mem_buf(const void *buf, int len) { return KELTO_REAL(BIO_new_mem_buf)(buf, len); }
BIO *BIO_push(BIO *b, BIO *append) { return KELTO_REAL(BIO_push)(b, append); }
int BIO_read(BIO *b, void *data, int dlen) { return KELTO_REAL(BIO_read)(b, data, dlen); }
const BIO_METHOD *BIO_s_mem() { return KELTO_REAL(BIO_s_mem)(); }
void BIO_set_callback_arg(BIO *b, char *arg) { return KELTO_REAL(BIO_set_callback_arg)(b, arg); }
void BIO_set_callback_ex(BIO *b, BIO_callback_fn_ex callback) { return KELTO_REAL(BIO_set_callback_ex)(b, callback); }
void BIO_set_flags(BIO *b, int flags) { return KELTO_REAL(BIO_set_flags)(b, flags); }
int BIO_write(BIO *b, const void *data, int dlen) { return KELTO_REAL(BIO_write)(b, data, dlen); }
void BUF_MEM_free(BUF_MEM *a) { return KELTO_REAL(BUF_MEM_free)(a); }
BUF_MEM *BUF_MEM_new() { return KELTO_REAL(BUF_MEM_new)(); }
int CRYPTO_gcm128_aad(GCM128_CONTEXT *ctx, const unsigned char *aad, size_t len) { return KELTO_REAL(CRYPTO_gcm128_aad)(ctx, aad, len); }
int CRYPTO_gcm128_decrypt(GCM128_CONTEXT *ctx, const unsigned char *in, unsigned char *out, size_t len) { return KELTO_REAL(CRYPTO_gcm128_decrypt)(ctx, in, out, len); }
int CRYPTO_gcm128_encrypt(GCM128_CONTEXT *ctx, const unsigned char *in, unsigned char *out, size_t len) { return KELTO_REAL(CRYPTO_gcm128_encrypt)(ctx, in, out, len); }
int CRYPTO_gcm128_finish(GCM128_CONTEXT *ctx, const unsigned char *tag, size_t len) { return KELTO_REAL(CRYPTO_gcm128_finish)(ctx, tag, len); }
GCM128_CONTEXT *CRYPTO_gcm128_new(void *key, block128_f block) { return KELTO_REAL(CRYPTO_gcm128_new)(key, block); }
void CRYPTO_gcm128_release(GCM128_CONTEXT *ctx) { return KELTO_REAL(CRYPTO_gcm128_release)(ctx); }
void CRYPTO_gcm128_setiv(GCM128_CONTEXT *ctx, const unsigned char *iv, size_t len) { return KELTO_REAL(CRYPTO_gcm128_setiv)(ctx, iv, len); }
void CRYPTO_gcm128_tag(GCM128_CONTEXT *ctx, unsigned char *tag, size_t len) { return KELTO_REAL(CRYPTO_gcm128_tag)(ctx, tag, len); }
int CRYPTO_memcmp(const void *in_a, const void *in_b, size_t len) { return KELTO_REAL(CRYPTO_memcmp)(in_a, in_b, len); }
int ERR_pop_to_mark() { return KELTO_REAL(ERR_pop_to_mark)(); }
int ERR_set_mark() { return KELTO_REAL(ERR_set_mark)(); }
int EVP_CIPHER_CTX_ctrl(EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr) { return KELTO_REAL(EVP_CIPHER_CTX_ctrl)(ctx, type, arg, ptr); }
void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX *c) { return KELTO_REAL(EVP_CIPHER_CTX_free)(c); }
EVP_CIPHER_CTX *EVP_CIPHER_CTX_new() { return KELTO_REAL(EVP_CIPHER_CTX_new)(); }
EVP_CIPHER *EVP_CIPHER_fetch(OSSL_LIB_CTX *ctx, const char *algorithm, const char *properties) { return KELTO_REAL(EVP_CIPHER_fetch)(ctx, algorithm, properties); }
void EVP_CIPHER_free(EVP_CIPHER *cipher) { return KELTO_REAL(EVP_CIPHER_free)(cipher); }
int EVP_DecryptFinal_ex(EVP_CIPHER_CTX *ctx, unsigned char *outm, int *outl) { return KELTO_REAL(EVP_DecryptFinal_ex)(ctx, outm, outl); }
int EVP_DecryptInit_ex2(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const unsigned char *key, const unsigned char *iv, const OSSL_PARAM *params) { return KELTO_REAL(EVP_DecryptInit_ex2)(ctx, cipher, key, iv, params); }
int EVP_DecryptUpdate(EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl, const unsigned char *in, int inl) { return KELTO_REAL(EVP_DecryptUpdate)(ctx, out, outl, in, inl); }
int EVP_Digest(const void *data, size_t count, unsigned char *md, unsigned int *size, const EVP_MD *type, ENGINE *impl) { return KELTO_REAL(EVP_Digest)(data, count, md, size, type, impl); }
int EVP_DigestFinal_ex(EVP_MD_CTX *ctx, unsigned char *md, unsigned int *s) { return KELTO_REAL(EVP_DigestFinal_ex)(ctx, md, s); }
int EVP_DigestInit_ex(EVP_MD_CTX *ctx, const EVP_MD *type, ENGINE *impl) { return KELTO_REAL(EVP_DigestInit_ex)(ctx, type, impl); }
int EVP_DigestUpdate(EVP_MD_CTX *ctx, const void *d, size_t cnt) { return KELTO_REAL(EVP_DigestUpdate)(ctx, d, cnt); }
int EVP_EncryptFinal_ex(EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl) { return KELTO_REAL(EVP_EncryptFinal_ex)(ctx, out, outl); }
int EVP_EncryptInit_ex2(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const unsigned char *key, const unsigned char *iv, const OSSL_PARAM *params) { return KELTO_REAL(EVP_EncryptInit_ex2)(ctx, cipher, key, iv, params); }
EVP_MD *EVP_MD_fetch(OSSL_LIB_CTX *ctx, const char *algorithm, const char *properties) { return KELTO_REAL(EVP_MD_fetch)(ctx, algorithm, properties); }
void EVP_MD_free(EVP_MD *md) { return KELTO_REAL(EVP_MD_free)(md); }
int EVP_EncryptUpdate(EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl, const unsigned char *in, int inl) { return KELTO_REAL(EVP_EncryptUpdate)(ctx, out, outl, in, inl); }
void EVP_MAC_CTX_free(EVP_MAC_CTX *ctx) { return KELTO_REAL(EVP_MAC_CTX_free)(ctx); }
EVP_MAC_CTX *EVP_MAC_CTX_new(EVP_MAC *mac) { return KELTO_REAL(EVP_MAC_CTX_new)(mac); }
EVP_MAC *EVP_MAC_fetch(OSSL_LIB_CTX *libctx, const char *algorithm, const char *properties) { return KELTO_REAL(EVP_MAC_fetch)(libctx, algorithm, properties); }
int EVP_MAC_final(EVP_MAC_CTX *ctx, unsigned char *out, size_t *outl, size_t outsize) { return KELTO_REAL(EVP_MAC_final)(ctx, out, outl, outsize); }
void EVP_MAC_free(EVP_MAC *mac) { return KELTO_REAL(EVP_MAC_free)(mac); }
int EVP_MAC_init(EVP_MAC_CTX *ctx, const unsigned char *key, size_t keylen, const OSSL_PARAM *params) { return KELTO_REAL(EVP_MAC_init)(ctx, key, keylen, params); }
int EVP_MAC_update(EVP_MAC_CTX *ctx, const unsigned char *data, size_t datalen) { return KELTO_REAL(EVP_MAC_update)(ctx, data, datalen); }
void EVP_MD_CTX_free(EVP_MD_CTX *ctx) { return KELTO_REAL(EVP_MD_CTX_free)(ctx); }
const EVP_MD *EVP_MD_CTX_get0_md(const EVP_MD_CTX *ctx) { return KELTO_REAL(EVP_MD_CTX_get0_md)(ctx); }
EVP_MD_CTX *EVP_MD_CTX_new() { return KELTO_REAL(EVP_MD_CTX_new)(); }
int EVP_MD_get_size(const EVP_MD *md) { return KELTO_REAL(EVP_MD_get_size)(md); }
const EVP_MD *EVP_get_digestbyname(const char *name) { return KELTO_REAL(EVP_get_digestbyname)(name); }
const EVP_MD *EVP_sha256() { return KELTO_REAL(EVP_sha256)(); }
int OPENSSL_init_crypto(uint64_t opts, const OPENSSL_INIT_SETTINGS *settings) { return KELTO_REAL(OPENSSL_init_crypto)(opts, settings); }
OSSL_PARAM OSSL_PARAM_construct_end() { return KELTO_REAL(OSSL_PARAM_construct_end)(); }
OSSL_PARAM OSSL_PARAM_construct_octet_string(const char *key, void *buf, size_t bsize) { return KELTO_REAL(OSSL_PARAM_construct_octet_string)(key, buf, bsize); }
OSSL_PARAM OSSL_PARAM_construct_utf8_string(const char *key, char *buf, size_t bsize) { return KELTO_REAL(OSSL_PARAM_construct_utf8_string)(key, buf, bsize); }
int SHA256_Final(unsigned char *md, SHA256_CTX *c) { return KELTO_REAL(SHA256_Final)(md, c); }
int SHA256_Init(SHA256_CTX *c) { return KELTO_REAL(SHA256_Init)(c); }
int SHA256_Update(SHA256_CTX *c, const void *data, size_t len) { return KELTO_REAL(SHA256_Update)(c, data, len); }
int RAND_bytes(unsigned char *buf, int num) { return KELTO_REAL(RAND_bytes)(buf, num); }

}  // extern "C"
