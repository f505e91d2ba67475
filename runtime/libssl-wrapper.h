// OpenSSL loaded at run time. Neither daemon links OpenSSL: open_ssl_lib()
// and open_crypto_lib() find libssl and libcrypto with dlopen, and the
// functions below, under OpenSSL's own names and signatures, forward to the
// loaded library. A function the library lacks, or a call made while the
// library is not loaded, returns a fixed harmless default instead.
//
// Do not include OpenSSL's own headers in the same translation unit.
#pragma once

#if defined(OPENSSL_SSL_H) || defined(HEADER_SSL_H) || defined(OPENSSL_CRYPTO_H)
#error "runtime/libssl-wrapper.h replaces the OpenSSL headers; do not mix them"
#endif

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct log_ctx;

// Opaque OpenSSL objects (same tags as OpenSSL's own).
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_method_st SSL_METHOD;
typedef struct bio_st BIO;
typedef struct bio_method_st BIO_METHOD;
typedef struct x509_store_ctx_st X509_STORE_CTX;
typedef int (*SSL_verify_cb)(int preverify_ok, X509_STORE_CTX *x509_ctx);
typedef struct x509_st X509;
typedef struct evp_md_st EVP_MD;

// The OpenSSL constants the daemons use (stable across releases).
enum {
    SSL_FILETYPE_PEM = 1,
    SSL_ERROR_NONE = 0,
    SSL_ERROR_SSL = 1,
    SSL_ERROR_WANT_READ = 2,
    SSL_ERROR_WANT_WRITE = 3,
    SSL_ERROR_WANT_X509_LOOKUP = 4,
    SSL_ERROR_SYSCALL = 5,
    SSL_ERROR_ZERO_RETURN = 6,
    SSL_ERROR_WANT_CONNECT = 7,
    SSL_ERROR_WANT_ACCEPT = 8,
    SSL_VERIFY_NONE = 0,
    SSL_VERIFY_PEER = 1,
    SSL_VERIFY_FAIL_IF_NO_PEER_CERT = 2,
    SSL_SENT_SHUTDOWN = 1,
    SSL_RECEIVED_SHUTDOWN = 2,
    X509_V_OK = 0,
};

// Version number from which the library initialises itself and provides
// TLS_server_method / TLS_client_method.
#define OPENSSL_VERSION_1_1_0 0x10100000UL

// "no such function": returned by the error-text forwarders when they
// cannot forward.
extern const char *mv_no_such_func;

// Log for the loader's messages; NULL (the default) = silent.
void ssl_set_logger(struct log_ctx *log);
// 0 when libssl / libcrypto is loaded (now or earlier), -ENOENT (-2) when
// no known name loads.
int open_ssl_lib(void);
int open_crypto_lib(void);
// Version number (0xMNNFFPPS) stored by open_crypto_lib; 0 before.
unsigned long ssl_lib_version(void);

// ---- libssl forwarders ----
int SSL_library_init(void);
void SSL_load_error_strings(void);
SSL_CTX *SSL_CTX_new(const SSL_METHOD *method);
void SSL_CTX_free(SSL_CTX *ctx);
int SSL_CTX_use_certificate_file(SSL_CTX *ctx, const char *file, int type);
int SSL_CTX_use_PrivateKey_file(SSL_CTX *ctx, const char *file, int type);
int SSL_CTX_check_private_key(const SSL_CTX *ctx);
SSL *SSL_new(SSL_CTX *ctx);
void SSL_free(SSL *ssl);
int SSL_get_error(const SSL *ssl, int ret);
int SSL_set_fd(SSL *ssl, int fd);
int SSL_set_rfd(SSL *ssl, int fd);
int SSL_set_wfd(SSL *ssl, int fd);
int SSL_accept(SSL *ssl);
int SSL_connect(SSL *ssl);
int SSL_shutdown(SSL *ssl);
int SSL_read(SSL *ssl, void *buf, int num);
int SSL_write(SSL *ssl, const void *buf, int num);
const SSL_METHOD *SSLv23_server_method(void);
const SSL_METHOD *TLS_server_method(void);
const SSL_METHOD *SSLv23_client_method(void);
const SSL_METHOD *TLS_client_method(void);
int SSL_get_shutdown(const SSL *ssl);
void SSL_set_bio(SSL *ssl, BIO *rbio, BIO *wbio);
BIO *SSL_get_rbio(const SSL *ssl);
BIO *SSL_get_wbio(const SSL *ssl);
int SSL_pending(const SSL *ssl);
int SSL_do_handshake(SSL *ssl);
int SSL_renegotiate(SSL *ssl);
void SSL_set_connect_state(SSL *ssl);
void SSL_set_accept_state(SSL *ssl);
long SSL_ctrl(SSL *ssl, int cmd, long larg, void *parg);

// Peer verification (TLS client). Defaults when missing: 0 (failure) for
// the int results, X509_V_ERR_UNSPECIFIED (1) for SSL_get_verify_result,
// nothing for SSL_CTX_set_verify; so a client that checks the verification
// result after its handshake never accepts an unverified peer.
int SSL_CTX_load_verify_locations(SSL_CTX *ctx, const char *ca_file,
                                  const char *ca_path);
void SSL_CTX_set_verify(SSL_CTX *ctx, int mode, SSL_verify_cb callback);
int SSL_set1_host(SSL *ssl, const char *hostname);
long SSL_get_verify_result(const SSL *ssl);
// The system's default trust store. Default when missing: 0.
int SSL_CTX_set_default_verify_paths(SSL_CTX *ctx);
// Cipher suites up to TLS 1.2. Default when missing: 0.
int SSL_CTX_set_cipher_list(SSL_CTX *ctx, const char *list);
// The peer's certificate, with a reference the caller drops with X509_free
// (SSL_get1_peer_certificate from 3.0 on, SSL_get_peer_certificate before).
// NULL when there is none or the function is missing.
X509 *SSL_get1_peer_certificate(const SSL *ssl);

// ---- libcrypto forwarders ----
unsigned long SSLeay(void);
void ERR_load_crypto_strings(void);
unsigned long ERR_get_error(void);
// Certificate fingerprints. Defaults when missing: 0, NULL, nothing.
int X509_digest(const X509 *cert, const EVP_MD *type, unsigned char *md, unsigned int *len);
const EVP_MD *EVP_sha256(void);
void X509_free(X509 *cert);
char *ERR_error_string(unsigned long e, char *buf);
void ERR_free_strings(void);
void ERR_clear_error(void);
unsigned long ERR_peek_error(void);
const char *ERR_lib_error_string(unsigned long e);
const char *ERR_reason_error_string(unsigned long e);
BIO *BIO_new(const BIO_METHOD *type);
int BIO_free(BIO *bio);
void BIO_set_flags(BIO *bio, int flags);
void BIO_clear_flags(BIO *bio, int flags);
uint64_t BIO_number_read(BIO *bio);
uint64_t BIO_number_written(BIO *bio);
long BIO_ctrl(BIO *bio, int cmd, long larg, void *parg);
BIO *BIO_new_socket(int sock, int close_flag);
void BIO_set_data(BIO *bio, void *ptr);
void *BIO_get_data(BIO *bio);
void BIO_set_init(BIO *bio, int init);
int BIO_get_init(BIO *bio);
void BIO_set_shutdown(BIO *bio, int shut);
int BIO_get_shutdown(BIO *bio);
BIO_METHOD *BIO_meth_new(int type, const char *name);
int BIO_meth_set_write(BIO_METHOD *m, int (*write_fn)(BIO *, const char *, int));
int BIO_meth_set_read(BIO_METHOD *m, int (*read_fn)(BIO *, char *, int));
int BIO_meth_set_puts(BIO_METHOD *m, int (*puts_fn)(BIO *, const char *));
int BIO_meth_set_ctrl(BIO_METHOD *m, long (*ctrl_fn)(BIO *, int, long, void *));
int BIO_meth_set_create(BIO_METHOD *m, int (*create_fn)(BIO *));
int BIO_meth_set_destroy(BIO_METHOD *m, int (*destroy_fn)(BIO *));

#ifdef __cplusplus
}
#endif
