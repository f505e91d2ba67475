// OpenSSL run-time loader and forwarders.
#include "runtime/libssl-wrapper.h"

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <string>

#include "runtime/libssl-wrapper-internal.h"
#include "runtime/log.h"

// Text that the string forwarders return when the library or symbol is absent, and that missing()
// logs, so those calls still hand back a printable string.
const char *mv_no_such_func = "no such function";

namespace {

// Tried in this order; the unversioned development link comes first.
const char *const kSslNames[] = {"libssl.so",       "libssl.so.3",     "libssl.so.10",
                                 "libssl.so.1.1",   "libssl.so.1.0.2", "libssl.so.1.0.0",
                                 "libssl.so.0.9.8", "libssl.so.6",     nullptr};
// Same order as kSslNames; open_crypto_lib tries these only after the name paired with the libssl
// it found fails to open.
const char *const kCryptoNames[] = {
    "libcrypto.so",       "libcrypto.so.3",     "libcrypto.so.10", "libcrypto.so.1.1",
    "libcrypto.so.1.0.2", "libcrypto.so.1.0.0", "libcrypto.so.0.9.8", "libcrypto.so.6",
    nullptr};

// Each handle stays null until a library opens; every forwarder reads its handle on each call and
// returns its default while it is null.
std::atomic<void *> ssl_handle{nullptr};
std::atomic<void *> crypto_handle{nullptr};
// Set by open_crypto_lib from SSLeay(); 0 means unknown, which old_library treats as a library
// older than 1.1.0.
std::atomic<unsigned long> lib_version{0};
std::atomic<log_ctx *> ssl_logger{nullptr};
// Lists scanned by the open functions; they change only through ssl_set_search_names.
std::atomic<const char *const *> ssl_names{kSslNames};
std::atomic<const char *const *> crypto_names{kCryptoNames};
// Name under which libssl was found ("" when not loaded).
std::string ssl_found_name;

void *try_open(const char *name, const char *caller)
{
    // RTLD_LAZY resolves symbols on first use; a hit is logged at debug level under the caller's
    // name, and a miss is not logged.
    void *h = dlopen(name, RTLD_LAZY);
    if (h) __logx(ssl_logger.load(), LOG_LEVEL_DEBUG, __FILE__, __LINE__, caller, "%s is found",
                  name);
    return h;
}

void missing(const char *name, int level)
{
    // The symbol name goes in the function field of the log line, so the message reads as that
    // symbol reporting it is not found.
    __logx(ssl_logger.load(), level, __FILE__, __LINE__, name, "%s", mv_no_such_func);
}

template <class Fn>
Fn lookup(void *handle, const char *name)
{
    // Casts the dlsym result to the forwarder's own signature; a null result means the library
    // exports no such name.
    return reinterpret_cast<Fn>(dlsym(handle, name));
}

// Gates the set-up calls meant for libraries before 1.1.0: returns true below that version,
// including 0 when the version is unknown, and otherwise logs an error under the caller's name and
// returns false.
bool old_library(const char *name)
{
    if (lib_version.load() < OPENSSL_VERSION_1_1_0) return true;
    __logx(ssl_logger.load(), LOG_LEVEL_ERROR, __FILE__, __LINE__, name,
           "wrong library version");
    return false;
}

} // namespace

namespace rt {

void ssl_set_search_names(const char *const *ssl, const char *const *crypto)
{
    // A null argument restores the built-in list, so a test can reset each list on its own.
    ssl_names.store(ssl ? ssl : kSslNames);
    crypto_names.store(crypto ? crypto : kCryptoNames);
}

// Only the stored state is dropped and no dlclose runs, so the next open call finds the libraries
// again by name through dlopen.
void ssl_forget_libs()
{
    ssl_handle.store(nullptr);
    crypto_handle.store(nullptr);
    lib_version.store(0);
    ssl_found_name.clear();
}

} // namespace rt

// The logger is read at each log call, so a change takes effect for every later message of this
// module.
extern "C" void ssl_set_logger(struct log_ctx *log) { ssl_logger.store(log); }

extern "C" int open_ssl_lib(void)
{
    // Returns 0 at once when a handle is already stored; otherwise keeps the first name that opens
    // and records it for open_crypto_lib, or returns -2 when none opens.
    if (ssl_handle.load()) return 0;
    for (const char *const *n = ssl_names.load(); *n; n++) {
        if (void *h = try_open(*n, __func__)) {
            ssl_found_name = *n;
            ssl_handle.store(h);
            return 0;
        }
    }
    return -2;
}

extern "C" int open_crypto_lib(void)
{
    // Opens libcrypto only once, but lib_version is refreshed on every call.
    if (!crypto_handle.load()) {
        void *h = nullptr;
        // Prefer the libcrypto of the same release as the libssl in use.
        if (ssl_found_name.rfind("libssl.so", 0) == 0) {
            // Example: "libssl.so.1.1" leaves ".1.1" and tries "libcrypto.so.1.1"; "libssl.so"
            // gives "libcrypto.so". Before open_ssl_lib succeeds the name is empty, the prefix
            // test fails, and only the list is tried.
            std::string same = "libcrypto.so" + ssl_found_name.substr(strlen("libssl.so"));
            h = try_open(same.c_str(), __func__);
        }
        // The loop runs only while nothing has opened, so the paired name wins whenever it exists.
        for (const char *const *n = crypto_names.load(); !h && *n; n++) h = try_open(*n, __func__);
        if (!h) return -2;
        // Stored before SSLeay() runs, because SSLeay reads crypto_handle and would return 0 while
        // it is null.
        crypto_handle.store(h);
    }
    // A library that exports neither SSLeay nor OpenSSL_version_num leaves the version at 0.
    lib_version.store(SSLeay());
    return 0;
}

// Stays 0 until open_crypto_lib has run against a library that reports its version.
extern "C" unsigned long ssl_lib_version(void) { return lib_version.load(); }

// A forwarder: default when the library is not loaded, else the library's
// function of the same name, else (logged) the default.
#define FORWARD(lib, level, dflt, ret, name, params, args)                     \
    extern "C" ret name params                                                 \
    {                                                                          \
        void *lib_h_ = lib.load();                                                  \
        if (!lib_h_) return dflt;                                                   \
        auto fn = lookup<ret(*) params>(lib_h_, #name);                             \
        if (!fn) {                                                             \
            missing(#name, level);                                             \
            return dflt;                                                       \
        }                                                                      \
        return fn args;                                                        \
    }
// Same pattern for functions without a result: nothing happens when the library or symbol is
// missing, and only a missing symbol is logged. dlsym runs on every call; nothing is cached.
#define FORWARD_VOID(lib, level, name, params, args)                           \
    extern "C" void name params                                                \
    {                                                                          \
        void *lib_h_ = lib.load();                                                  \
        if (!lib_h_) return;                                                     \
        auto fn = lookup<void(*) params>(lib_h_, #name);                            \
        if (!fn) {                                                             \
            missing(#name, level);                                             \
            return;                                                            \
        }                                                                      \
        fn args;                                                               \
    }

// Short names for the log level argument of the forwarders below.
constexpr int W = LOG_LEVEL_WARNING;
constexpr int E = LOG_LEVEL_ERROR;
// Default of SSL_get_verify_result, so an absent function is never read as 0, which OpenSSL uses
// for X509_V_OK.
constexpr long kVerifyUnspecified = 1; // X509_V_ERR_UNSPECIFIED

// ---- libssl ----
extern "C" int SSL_library_init(void)
{
    void *h = ssl_handle.load();
    // Returns 0, the failure value, when libssl is not loaded.
    if (!h) return 0;
    auto fn = lookup<int (*)(void)>(h, "SSL_library_init");
    if (!fn) {
        // From 1.1.0 on the library initialises itself.
        missing("SSL_library_init", W);
        // A missing symbol counts as success, so a caller that checks the result carries on.
        return 1;
    }
    return fn();
}

extern "C" void SSL_load_error_strings(void)
{
    void *h = ssl_handle.load();
    // The check short-circuits, so old_library and its error log run only when libssl is loaded.
    if (!h || !old_library("SSL_load_error_strings")) return;
    auto fn = lookup<void (*)(void)>(h, "SSL_load_error_strings");
    // return missing(...) compiles because missing returns void.
    if (!fn) return missing("SSL_load_error_strings", W);
    fn();
}

// Defaults follow each function's failure value: nullptr for pointers, 0 for calls that return 1
// on success, -1 for I/O and handshake calls, SSL_ERROR_SSL for SSL_get_error. SSL_get_shutdown,
// SSL_pending and SSL_ctrl log a missing symbol at error level, the rest at warning.
FORWARD(ssl_handle, W, nullptr, SSL_CTX *, SSL_CTX_new, (const SSL_METHOD *m), (m))
FORWARD_VOID(ssl_handle, W, SSL_CTX_free, (SSL_CTX * c), (c))
FORWARD(ssl_handle, W, 0, int, SSL_CTX_use_certificate_file, (SSL_CTX * c, const char *f, int t),
        (c, f, t))
FORWARD(ssl_handle, W, 0, int, SSL_CTX_use_PrivateKey_file, (SSL_CTX * c, const char *f, int t),
        (c, f, t))
FORWARD(ssl_handle, W, 0, int, SSL_CTX_check_private_key, (const SSL_CTX *c), (c))
FORWARD(ssl_handle, W, nullptr, SSL *, SSL_new, (SSL_CTX * c), (c))
FORWARD_VOID(ssl_handle, W, SSL_free, (SSL * s), (s))
FORWARD(ssl_handle, W, SSL_ERROR_SSL, int, SSL_get_error, (const SSL *s, int r), (s, r))
FORWARD(ssl_handle, W, 0, int, SSL_set_fd, (SSL * s, int fd), (s, fd))
FORWARD(ssl_handle, W, 0, int, SSL_set_rfd, (SSL * s, int fd), (s, fd))
FORWARD(ssl_handle, W, 0, int, SSL_set_wfd, (SSL * s, int fd), (s, fd))
FORWARD(ssl_handle, W, -1, int, SSL_accept, (SSL * s), (s))
FORWARD(ssl_handle, W, -1, int, SSL_connect, (SSL * s), (s))
FORWARD(ssl_handle, W, -1, int, SSL_shutdown, (SSL * s), (s))
FORWARD(ssl_handle, W, -1, int, SSL_read, (SSL * s, void *b, int n), (s, b, n))
FORWARD(ssl_handle, W, -1, int, SSL_write, (SSL * s, const void *b, int n), (s, b, n))
FORWARD(ssl_handle, W, nullptr, const SSL_METHOD *, SSLv23_server_method, (void), ())
FORWARD(ssl_handle, W, nullptr, const SSL_METHOD *, TLS_server_method, (void), ())
FORWARD(ssl_handle, W, nullptr, const SSL_METHOD *, SSLv23_client_method, (void), ())
FORWARD(ssl_handle, W, nullptr, const SSL_METHOD *, TLS_client_method, (void), ())
FORWARD(ssl_handle, E, 0, int, SSL_get_shutdown, (const SSL *s), (s))
FORWARD_VOID(ssl_handle, W, SSL_set_bio, (SSL * s, BIO *r, BIO *w), (s, r, w))
FORWARD(ssl_handle, W, nullptr, BIO *, SSL_get_rbio, (const SSL *s), (s))
FORWARD(ssl_handle, W, nullptr, BIO *, SSL_get_wbio, (const SSL *s), (s))
FORWARD(ssl_handle, E, 0, int, SSL_pending, (const SSL *s), (s))
FORWARD(ssl_handle, W, -1, int, SSL_do_handshake, (SSL * s), (s))
FORWARD(ssl_handle, W, -1, int, SSL_renegotiate, (SSL * s), (s))
FORWARD_VOID(ssl_handle, W, SSL_set_connect_state, (SSL * s), (s))
FORWARD_VOID(ssl_handle, W, SSL_set_accept_state, (SSL * s), (s))
FORWARD(ssl_handle, E, 0, long, SSL_ctrl, (SSL * s, int c, long l, void *p), (s, c, l, p))
FORWARD(ssl_handle, W, 0, int, SSL_CTX_load_verify_locations,
        (SSL_CTX * c, const char *f, const char *p), (c, f, p))
FORWARD_VOID(ssl_handle, W, SSL_CTX_set_verify, (SSL_CTX * c, int m, SSL_verify_cb cb),
             (c, m, cb))
FORWARD(ssl_handle, W, 0, int, SSL_set1_host, (SSL * s, const char *h), (s, h))
FORWARD(ssl_handle, W, kVerifyUnspecified, long, SSL_get_verify_result, (const SSL *s), (s))
FORWARD(ssl_handle, W, 0, int, SSL_CTX_set_default_verify_paths, (SSL_CTX * c), (c))
FORWARD(ssl_handle, W, 0, int, SSL_CTX_set_cipher_list, (SSL_CTX * c, const char *l), (c, l))

extern "C" X509 *SSL_get1_peer_certificate(const SSL *s)
{
    void *h = ssl_handle.load();
    if (!h) return nullptr;
    auto fn = lookup<X509 *(*)(const SSL *)>(h, "SSL_get1_peer_certificate");
    // Libraries without SSL_get1_peer_certificate may export SSL_get_peer_certificate with the
    // same signature, so it is tried second; when both are absent the newer name is logged.
    if (!fn) fn = lookup<X509 *(*)(const SSL *)>(h, "SSL_get_peer_certificate");
    if (!fn) {
        missing("SSL_get1_peer_certificate", W);
        return nullptr;
    }
    return fn(s);
}

// ---- libcrypto ----
extern "C" unsigned long SSLeay(void)
{
    void *h = crypto_handle.load();
    if (!h) return 0;
    auto fn = lookup<unsigned long (*)(void)>(h, "SSLeay");
    // OpenSSL_version_num is the other name for the same packed version number that is compared
    // with OPENSSL_VERSION_1_1_0.
    if (!fn) fn = lookup<unsigned long (*)(void)>(h, "OpenSSL_version_num");
    if (!fn) {
        // Logged only at info level; open_crypto_lib then stores version 0.
        missing("SSLeay", LOG_LEVEL_INFO);
        return 0;
    }
    return fn();
}

extern "C" void ERR_load_crypto_strings(void)
{
    void *h = crypto_handle.load();
    // Gated like SSL_load_error_strings: skipped when libcrypto is not loaded or its version is
    // 1.1.0 or later.
    if (!h || !old_library("ERR_load_crypto_strings")) return;
    auto fn = lookup<void (*)(void)>(h, "ERR_load_crypto_strings");
    if (!fn) return missing("ERR_load_crypto_strings", W);
    fn();
}

extern "C" void ERR_free_strings(void)
{
    void *h = crypto_handle.load();
    // Gated the same way as ERR_load_crypto_strings.
    if (!h || !old_library("ERR_free_strings")) return;
    auto fn = lookup<void (*)(void)>(h, "ERR_free_strings");
    if (!fn) return missing("ERR_free_strings", W);
    fn();
}

// Defaults without the library: ERR_get_error gives 0, ERR_peek_error gives all bits set, the
// error-string calls give mv_no_such_func, and BIO_get_init, BIO_get_shutdown and the
// BIO_meth_set_* calls give 1.
FORWARD(crypto_handle, W, 0, unsigned long, ERR_get_error, (void), ())
FORWARD(crypto_handle, W, nullptr, char *, ERR_error_string, (unsigned long e, char *b), (e, b))
FORWARD_VOID(crypto_handle, W, ERR_clear_error, (void), ())
FORWARD(crypto_handle, W, 0, int, X509_digest,
        (const X509 *x, const EVP_MD *t, unsigned char *md, unsigned int *len), (x, t, md, len))
FORWARD(crypto_handle, W, nullptr, const EVP_MD *, EVP_sha256, (void), ())
FORWARD_VOID(crypto_handle, W, X509_free, (X509 * x), (x))
FORWARD(crypto_handle, W, (unsigned long)-1, unsigned long, ERR_peek_error, (void), ())
FORWARD(crypto_handle, W, mv_no_such_func, const char *, ERR_lib_error_string, (unsigned long e),
        (e))
FORWARD(crypto_handle, W, mv_no_such_func, const char *, ERR_reason_error_string,
        (unsigned long e), (e))
FORWARD(crypto_handle, W, nullptr, BIO *, BIO_new, (const BIO_METHOD *m), (m))
FORWARD(crypto_handle, W, 0, int, BIO_free, (BIO * b), (b))
FORWARD_VOID(crypto_handle, W, BIO_set_flags, (BIO * b, int f), (b, f))
FORWARD_VOID(crypto_handle, W, BIO_clear_flags, (BIO * b, int f), (b, f))
FORWARD(crypto_handle, W, 0, uint64_t, BIO_number_read, (BIO * b), (b))
FORWARD(crypto_handle, W, 0, uint64_t, BIO_number_written, (BIO * b), (b))
FORWARD(crypto_handle, W, 0, long, BIO_ctrl, (BIO * b, int c, long l, void *p), (b, c, l, p))
FORWARD(crypto_handle, W, nullptr, BIO *, BIO_new_socket, (int s, int f), (s, f))
FORWARD_VOID(crypto_handle, W, BIO_set_data, (BIO * b, void *p), (b, p))
FORWARD(crypto_handle, W, nullptr, void *, BIO_get_data, (BIO * b), (b))
FORWARD_VOID(crypto_handle, W, BIO_set_init, (BIO * b, int i), (b, i))
FORWARD(crypto_handle, W, 1, int, BIO_get_init, (BIO * b), (b))
FORWARD_VOID(crypto_handle, W, BIO_set_shutdown, (BIO * b, int s), (b, s))
FORWARD(crypto_handle, W, 1, int, BIO_get_shutdown, (BIO * b), (b))
FORWARD(crypto_handle, W, nullptr, BIO_METHOD *, BIO_meth_new, (int t, const char *n), (t, n))
FORWARD(crypto_handle, W, 1, int, BIO_meth_set_write,
        (BIO_METHOD * m, int (*f)(BIO *, const char *, int)), (m, f))
FORWARD(crypto_handle, W, 1, int, BIO_meth_set_read, (BIO_METHOD * m, int (*f)(BIO *, char *, int)),
        (m, f))
FORWARD(crypto_handle, W, 1, int, BIO_meth_set_puts, (BIO_METHOD * m, int (*f)(BIO *, const char *)),
        (m, f))
FORWARD(crypto_handle, W, 1, int, BIO_meth_set_ctrl,
        (BIO_METHOD * m, long (*f)(BIO *, int, long, void *)), (m, f))
FORWARD(crypto_handle, W, 1, int, BIO_meth_set_create, (BIO_METHOD * m, int (*f)(BIO *)), (m, f))
FORWARD(crypto_handle, W, 1, int, BIO_meth_set_destroy, (BIO_METHOD * m, int (*f)(BIO *)), (m, f))
