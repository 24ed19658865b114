// libcrypto on demand: the OpenSSL functions the library (and kelto) call,
// each forwarding to libcrypto, which is opened with dlopen at the first of
// them. A program that never digests or encodes (`kelto --version`, a
// lookup in a file keychain, whose sealing is Nettle's) starts without
// loading it: libcrypto is a large object built with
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
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/on_demand.h"

#include <string.h>  // explicit_bzero

#define KELTO_REAL(name) KELTO_ON_DEMAND(::kelto::ondemand::Library::crypto, name)

extern "C" {

// Wiping memory needs no library (and must not load one).
void OPENSSL_cleanse(void *ptr, size_t len) { explicit_bzero(ptr, len); }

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
int CRYPTO_memcmp(const void *in_a, const void *in_b, size_t len) { return KELTO_REAL(CRYPTO_memcmp)(in_a, in_b, len); }
int ERR_pop_to_mark() { return KELTO_REAL(ERR_pop_to_mark)(); }
int ERR_set_mark() { return KELTO_REAL(ERR_set_mark)(); }
int EVP_Digest(const void *data, size_t count, unsigned char *md, unsigned int *size, const EVP_MD *type, ENGINE *impl) { return KELTO_REAL(EVP_Digest)(data, count, md, size, type, impl); }
int EVP_DigestFinal_ex(EVP_MD_CTX *ctx, unsigned char *md, unsigned int *s) { return KELTO_REAL(EVP_DigestFinal_ex)(ctx, md, s); }
int EVP_DigestInit_ex(EVP_MD_CTX *ctx, const EVP_MD *type, ENGINE *impl) { return KELTO_REAL(EVP_DigestInit_ex)(ctx, type, impl); }
int EVP_DigestUpdate(EVP_MD_CTX *ctx, const void *d, size_t cnt) { return KELTO_REAL(EVP_DigestUpdate)(ctx, d, cnt); }
void EVP_MD_CTX_free(EVP_MD_CTX *ctx) { return KELTO_REAL(EVP_MD_CTX_free)(ctx); }
const EVP_MD *EVP_MD_CTX_get0_md(const EVP_MD_CTX *ctx) { return KELTO_REAL(EVP_MD_CTX_get0_md)(ctx); }
EVP_MD_CTX *EVP_MD_CTX_new() { return KELTO_REAL(EVP_MD_CTX_new)(); }
int EVP_MD_get_size(const EVP_MD *md) { return KELTO_REAL(EVP_MD_get_size)(md); }
const EVP_MD *EVP_get_digestbyname(const char *name) { return KELTO_REAL(EVP_get_digestbyname)(name); }
const EVP_MD *EVP_sha256() { return KELTO_REAL(EVP_sha256)(); }
int OPENSSL_init_crypto(uint64_t opts, const OPENSSL_INIT_SETTINGS *settings) { return KELTO_REAL(OPENSSL_init_crypto)(opts, settings); }
int RAND_bytes(unsigned char *buf, int num) { return KELTO_REAL(RAND_bytes)(buf, num); }

}  // extern "C"
