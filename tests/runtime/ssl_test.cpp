/*
 * Tests the layer that loads libssl and libcrypto at run time from lists of names and forwards
 * each OpenSSL entry point into them. When a library or symbol is absent, a call returns a fixed
 * fallback instead. Loader clears the remembered libraries and search names around each test and
 * routes the log into lines_, so tests can compare exact messages. The forwarders table pairs each
 * forwarder with its fallback and the level of its missing-function message. RealTls builds on
 * Loader to run real handshakes through the forwarders, using certificates made by the openssl
 * command.
 */
#include "runtime/libssl-wrapper.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runtime/libssl-wrapper-internal.h"
#include "runtime/log.h"

namespace {

int capture(int, const char *line, void *value)
{
    static_cast<std::vector<std::string> *>(value)->push_back(line);
    return 0;
}

class Loader : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The opened libraries and search names are global, and a second open does nothing, so
        // without this reset a library opened by an earlier test would be reused.
        rt::ssl_forget_libs();
        rt::ssl_set_search_names(nullptr, nullptr);
        ASSERT_EQ(log_init(&log_), 0);
        // Level letter, function name and message, which is the shape that expected lines such as
        // "D: open_ssl_lib: ... is found" match.
        ASSERT_EQ(log_set_format(&log_, "%v: %F: %m"), 0);
        ASSERT_EQ(log_set_level(&log_, LOG_LEVEL_DUMP), 0);
        ASSERT_EQ(log_set_writer(&log_, capture, &lines_), 0);
        ssl_set_logger(&log_);
    }
    void TearDown() override
    {
        // The logger is detached before log_deinit so no later forwarder call writes into a
        // context that is torn down.
        ssl_set_logger(nullptr);
        rt::ssl_forget_libs();
        rt::ssl_set_search_names(nullptr, nullptr);
        EXPECT_EQ(log_deinit(&log_), 0);
    }
    void use(const char *ssl, const char *crypto)
    {
        // Each list holds one name followed by nullptr; the arrays are members, so their pointers
        // stay valid for the whole test.
        ssl_names_[0] = ssl;
        crypto_names_[0] = crypto;
        rt::ssl_set_search_names(ssl_names_, crypto_names_);
    }
    static int fake_calls(const char *path)
    {
        // RTLD_NOLOAD only finds a library the loader has already opened, so nothing new is
        // loaded. The library's fake_calls counter tells how many calls reached it, and the
        // function returns -1 if the library or the symbol is absent. The dlclose drops only the
        // reference taken here.
        void *h = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
        if (!h) return -1;
        int *calls = static_cast<int *>(dlsym(h, "fake_calls"));
        int n = calls ? *calls : -1;
        dlclose(h);
        return n;
    }

    log_ctx log_;
    std::vector<std::string> lines_;
    const char *ssl_names_[2] = {nullptr, nullptr};
    const char *crypto_names_[2] = {nullptr, nullptr};
};

// Every forwarder with its default result and the level of its "no such
// function" message.
struct Forwarder {
    const char *name;
    std::function<intptr_t()> call;
    intptr_t fallback;
    // Letter that the missing-function message starts with: 'W' for most entries, 'E' for
    // SSL_get_shutdown, SSL_pending and SSL_ctrl.
    char level;
};

template <class T>
intptr_t as_word(T v)
{
    // Turns any forwarder result, pointer or integer, into one intptr_t so that results of
    // different types can share the table.
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<intptr_t>(v);
    else
        return static_cast<intptr_t>(v);
}

// Lambdas with no captures that call the forwarder; CALL_VOID yields 0 for void functions so that
// they fit the same table.
#define CALL(expr) [] { return as_word(expr); }
#define CALL_VOID(expr) [] { expr; return intptr_t(0); }

// Only the signatures matter: they give the BIO_meth_set_* forwarders callbacks of the right
// types.
int bio_write(BIO *, const char *, int) { return 0; }
int bio_read(BIO *, char *, int) { return 0; }
int bio_puts(BIO *, const char *) { return 0; }
long bio_ctrl(BIO *, int, long, void *) { return 0; }
int bio_create(BIO *) { return 1; }

const std::vector<Forwarder> &forwarders()
{
    const intptr_t none = 0;
    // The error-text forwarders fall back to mv_no_such_func rather than null, so a caller
    // printing the text still gets a string.
    const intptr_t text = as_word(mv_no_such_func);
    // Built once, because it is static. With no library, the I/O calls return -1 and SSL_get_error
    // returns SSL_ERROR_SSL. SSL_get_verify_result returns 1, which is not X509_V_OK, and
    // ERR_peek_error returns all bits set. Code that checks these results therefore sees a
    // failure.
    static const std::vector<Forwarder> table = {
        {"SSL_CTX_new", CALL(SSL_CTX_new(nullptr)), none, 'W'},
        {"SSL_CTX_free", CALL_VOID(SSL_CTX_free(nullptr)), 0, 'W'},
        {"SSL_CTX_use_certificate_file", CALL(SSL_CTX_use_certificate_file(nullptr, "c", 1)), 0, 'W'},
        {"SSL_CTX_use_PrivateKey_file", CALL(SSL_CTX_use_PrivateKey_file(nullptr, "k", 1)), 0, 'W'},
        {"SSL_CTX_check_private_key", CALL(SSL_CTX_check_private_key(nullptr)), 0, 'W'},
        {"SSL_new", CALL(SSL_new(nullptr)), none, 'W'},
        {"SSL_free", CALL_VOID(SSL_free(nullptr)), 0, 'W'},
        {"SSL_get_error", CALL(SSL_get_error(nullptr, -1)), SSL_ERROR_SSL, 'W'},
        {"SSL_set_fd", CALL(SSL_set_fd(nullptr, 0)), 0, 'W'},
        {"SSL_set_rfd", CALL(SSL_set_rfd(nullptr, 0)), 0, 'W'},
        {"SSL_set_wfd", CALL(SSL_set_wfd(nullptr, 0)), 0, 'W'},
        {"SSL_accept", CALL(SSL_accept(nullptr)), -1, 'W'},
        {"SSL_connect", CALL(SSL_connect(nullptr)), -1, 'W'},
        {"SSL_shutdown", CALL(SSL_shutdown(nullptr)), -1, 'W'},
        {"SSL_read", CALL(SSL_read(nullptr, nullptr, 0)), -1, 'W'},
        {"SSL_write", CALL(SSL_write(nullptr, nullptr, 0)), -1, 'W'},
        {"SSLv23_server_method", CALL(SSLv23_server_method()), none, 'W'},
        {"TLS_server_method", CALL(TLS_server_method()), none, 'W'},
        {"SSLv23_client_method", CALL(SSLv23_client_method()), none, 'W'},
        {"TLS_client_method", CALL(TLS_client_method()), none, 'W'},
        {"SSL_get_shutdown", CALL(SSL_get_shutdown(nullptr)), 0, 'E'},
        {"SSL_set_bio", CALL_VOID(SSL_set_bio(nullptr, nullptr, nullptr)), 0, 'W'},
        {"SSL_get_rbio", CALL(SSL_get_rbio(nullptr)), none, 'W'},
        {"SSL_get_wbio", CALL(SSL_get_wbio(nullptr)), none, 'W'},
        {"SSL_pending", CALL(SSL_pending(nullptr)), 0, 'E'},
        {"SSL_do_handshake", CALL(SSL_do_handshake(nullptr)), -1, 'W'},
        {"SSL_renegotiate", CALL(SSL_renegotiate(nullptr)), -1, 'W'},
        {"SSL_set_connect_state", CALL_VOID(SSL_set_connect_state(nullptr)), 0, 'W'},
        {"SSL_set_accept_state", CALL_VOID(SSL_set_accept_state(nullptr)), 0, 'W'},
        {"SSL_ctrl", CALL(SSL_ctrl(nullptr, 0, 0, nullptr)), 0, 'E'},
        {"SSL_CTX_load_verify_locations", CALL(SSL_CTX_load_verify_locations(nullptr, "f", nullptr)), 0, 'W'},
        {"SSL_CTX_set_verify", CALL_VOID(SSL_CTX_set_verify(nullptr, SSL_VERIFY_PEER, nullptr)), 0, 'W'},
        {"SSL_set1_host", CALL(SSL_set1_host(nullptr, "h")), 0, 'W'},
        {"SSL_get_verify_result", CALL(SSL_get_verify_result(nullptr)), 1, 'W'},
        {"ERR_get_error", CALL(ERR_get_error()), 0, 'W'},
        {"ERR_error_string", CALL(ERR_error_string(1, nullptr)), none, 'W'},
        {"ERR_clear_error", CALL_VOID(ERR_clear_error()), 0, 'W'},
        {"ERR_peek_error", CALL(ERR_peek_error()), as_word((unsigned long)-1), 'W'},
        {"ERR_lib_error_string", CALL(ERR_lib_error_string(1)), text, 'W'},
        {"ERR_reason_error_string", CALL(ERR_reason_error_string(1)), text, 'W'},
        {"BIO_new", CALL(BIO_new(nullptr)), none, 'W'},
        {"BIO_free", CALL(BIO_free(nullptr)), 0, 'W'},
        {"BIO_set_flags", CALL_VOID(BIO_set_flags(nullptr, 1)), 0, 'W'},
        {"BIO_clear_flags", CALL_VOID(BIO_clear_flags(nullptr, 1)), 0, 'W'},
        {"BIO_number_read", CALL(BIO_number_read(nullptr)), 0, 'W'},
        {"BIO_number_written", CALL(BIO_number_written(nullptr)), 0, 'W'},
        {"BIO_ctrl", CALL(BIO_ctrl(nullptr, 0, 0, nullptr)), 0, 'W'},
        {"BIO_new_socket", CALL(BIO_new_socket(0, 0)), none, 'W'},
        {"BIO_set_data", CALL_VOID(BIO_set_data(nullptr, nullptr)), 0, 'W'},
        {"BIO_get_data", CALL(BIO_get_data(nullptr)), none, 'W'},
        {"BIO_set_init", CALL_VOID(BIO_set_init(nullptr, 1)), 0, 'W'},
        {"BIO_get_init", CALL(BIO_get_init(nullptr)), 1, 'W'},
        {"BIO_set_shutdown", CALL_VOID(BIO_set_shutdown(nullptr, 1)), 0, 'W'},
        {"BIO_get_shutdown", CALL(BIO_get_shutdown(nullptr)), 1, 'W'},
        {"BIO_meth_new", CALL(BIO_meth_new(1, "m")), none, 'W'},
        {"BIO_meth_set_write", CALL(BIO_meth_set_write(nullptr, bio_write)), 1, 'W'},
        {"BIO_meth_set_read", CALL(BIO_meth_set_read(nullptr, bio_read)), 1, 'W'},
        {"BIO_meth_set_puts", CALL(BIO_meth_set_puts(nullptr, bio_puts)), 1, 'W'},
        {"BIO_meth_set_ctrl", CALL(BIO_meth_set_ctrl(nullptr, bio_ctrl)), 1, 'W'},
        {"BIO_meth_set_create", CALL(BIO_meth_set_create(nullptr, bio_create)), 1, 'W'},
        {"BIO_meth_set_destroy", CALL(BIO_meth_set_destroy(nullptr, bio_create)), 1, 'W'},
    };
    return table;
}

TEST_F(Loader, WithoutLibrariesEveryForwarderReturnsItsDefaultSilently)
{
    use(RUNTIME_TEST_TMP "/absent/libssl.so.3", RUNTIME_TEST_TMP "/absent/libcrypto.so.3");
    // With neither file present both opens return -2. Every forwarder, the version queries and the
    // initialisation calls then return their fallback and log nothing.
    EXPECT_EQ(open_ssl_lib(), -2);
    EXPECT_EQ(open_crypto_lib(), -2);
    EXPECT_EQ(SSLeay(), 0u);
    EXPECT_EQ(ssl_lib_version(), 0u);
    for (const auto &f : forwarders()) EXPECT_EQ(f.call(), f.fallback) << f.name;
    // The fallback here is 0, but 1 when a loaded library lacks the function, as the next test
    // shows.
    EXPECT_EQ(SSL_library_init(), 0);
    SSL_load_error_strings();
    ERR_load_crypto_strings();
    ERR_free_strings();
    EXPECT_TRUE(lines_.empty()) << lines_.front();
}

TEST_F(Loader, MissingFunctionsReturnTheirDefaultAndSaySo)
{
    use(FAKE_EMPTY_PATH, FAKE_EMPTY_PATH);
    // FAKE_EMPTY_PATH loads as both libraries but provides none of the forwarded functions, so
    // each call logs that its function is missing.
    ASSERT_EQ(open_ssl_lib(), 0);
    ASSERT_EQ(open_crypto_lib(), 0);
    EXPECT_EQ(ssl_lib_version(), 0u);
    // One debug line per opened library, then SSLeay logged as missing at info level while the
    // version is read.
    ASSERT_EQ(lines_.size(), 3u);
    EXPECT_EQ(lines_[0], std::string("D: open_ssl_lib: ") + FAKE_EMPTY_PATH + " is found");
    EXPECT_EQ(lines_[1], std::string("D: open_crypto_lib: ") + FAKE_EMPTY_PATH + " is found");
    EXPECT_EQ(lines_[2], "I: SSLeay: no such function");
    lines_.clear();

    for (const auto &f : forwarders()) {
        EXPECT_EQ(f.call(), f.fallback) << f.name;
        // Each forwarder logs exactly one line per call, at the level given in its table entry.
        ASSERT_EQ(lines_.size(), 1u) << f.name;
        EXPECT_EQ(lines_[0], std::string(1, f.level) + ": " + f.name + ": no such function");
        lines_.clear();
    }
    // Libraries from 1.1.0 on initialise themselves.
    EXPECT_EQ(SSL_library_init(), 1);
    EXPECT_EQ(lines_.at(0), "W: SSL_library_init: no such function");
}

TEST_F(Loader, OldReleaseForwardsTheInitialisationCalls)
{
    use(FAKE_SSL_10_PATH, FAKE_CRYPTO_10_PATH);
    ASSERT_EQ(open_ssl_lib(), 0);
    ASSERT_EQ(open_crypto_lib(), 0);
    // The version is read from the library itself, and SSLeay and ssl_lib_version agree.
    EXPECT_EQ(ssl_lib_version(), 0x1000207fUL);
    EXPECT_EQ(SSLeay(), 0x1000207fUL);
    lines_.clear();
    EXPECT_EQ(SSL_library_init(), 1);
    SSL_load_error_strings();
    ERR_load_crypto_strings();
    ERR_free_strings();
    // The counters record that the initialisation calls reached libssl and the two ERR calls
    // reached libcrypto, with nothing logged.
    EXPECT_EQ(fake_calls(FAKE_SSL_10_PATH), 11);
    EXPECT_EQ(fake_calls(FAKE_CRYPTO_10_PATH), 101);
    EXPECT_TRUE(lines_.empty());
}

TEST_F(Loader, NewReleaseReportsItsVersionAndSkipsOldCalls)
{
    // The libssl file provides nothing, so the version comes from libcrypto; at this version the
    // three old calls are not forwarded, fake_calls stays 0 and each call logs a wrong-version
    // error.
    use(FAKE_EMPTY_PATH, FAKE_CRYPTO_11_PATH);
    ASSERT_EQ(open_ssl_lib(), 0);
    ASSERT_EQ(open_crypto_lib(), 0);
    EXPECT_EQ(ssl_lib_version(), 0x1010107fUL);
    EXPECT_EQ(SSLeay(), 0x1010107fUL);
    lines_.clear();
    ERR_load_crypto_strings();
    ERR_free_strings();
    SSL_load_error_strings();
    EXPECT_EQ(fake_calls(FAKE_CRYPTO_11_PATH), 0);
    std::vector<std::string> expected = {
        "E: ERR_load_crypto_strings: wrong library version",
        "E: ERR_free_strings: wrong library version",
        "E: SSL_load_error_strings: wrong library version",
    };
    EXPECT_EQ(lines_, expected);
}

TEST_F(Loader, SecondCallDoesNothing)
{
    use(FAKE_EMPTY_PATH, FAKE_CRYPTO_11_PATH);
    ASSERT_EQ(open_ssl_lib(), 0);
    ASSERT_EQ(open_crypto_lib(), 0);
    lines_.clear();
    // After a successful open, new search names are ignored: both opens return 0 at once, keep the
    // version and log nothing.
    use(RUNTIME_TEST_TMP "/absent", RUNTIME_TEST_TMP "/absent");
    EXPECT_EQ(open_ssl_lib(), 0);
    EXPECT_EQ(open_crypto_lib(), 0);
    EXPECT_EQ(ssl_lib_version(), 0x1010107fUL);
    EXPECT_TRUE(lines_.empty());
}

bool system_has(const char *name)
{
    void *h = dlopen(name, RTLD_LAZY);
    if (h) dlclose(h);
    return h != nullptr;
}

TEST_F(Loader, SystemLibraryUnversionedLinkFirst)
{
    // With no names set, the default search applies and tries the unversioned links first; the
    // test is skipped unless both exist.
    if (!system_has("libssl.so") || !system_has("libcrypto.so"))
        GTEST_SKIP() << "no OpenSSL development links on this machine";
    ASSERT_EQ(open_ssl_lib(), 0);
    ASSERT_EQ(open_crypto_lib(), 0);
    ASSERT_GE(lines_.size(), 2u);
    EXPECT_EQ(lines_[0], "D: open_ssl_lib: libssl.so is found");
    EXPECT_EQ(lines_[1], "D: open_crypto_lib: libcrypto.so is found");
    EXPECT_NE(ssl_lib_version(), 0u);
    EXPECT_EQ(SSLeay(), ssl_lib_version());
}

TEST_F(Loader, LibcryptoOfTheSameReleaseAsLibssl)
{
    if (!system_has("libssl.so.3") || !system_has("libcrypto.so.3"))
        GTEST_SKIP() << "no OpenSSL 3 on this machine";
    // libcrypto is asked for by its unversioned name, yet the loader must open libcrypto.so.3,
    // which matches the libssl already loaded.
    use("libssl.so.3", "libcrypto.so");
    ASSERT_EQ(open_ssl_lib(), 0);
    ASSERT_EQ(open_crypto_lib(), 0);
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[1], "D: open_crypto_lib: libcrypto.so.3 is found");
}

TEST_F(Loader, SelfInitialisingSystemLibrarySkipsTheOldCalls)
{
    // Uses the default search and is skipped unless a system OpenSSL of release 1.1.0 or later is
    // found.
    if (open_ssl_lib() != 0 || open_crypto_lib() != 0) GTEST_SKIP() << "no OpenSSL";
    if (ssl_lib_version() < OPENSSL_VERSION_1_1_0) GTEST_SKIP() << "OpenSSL below 1.1.0";
    lines_.clear();
    // Such a library lacks SSL_library_init, but the call still returns 1, while the other three
    // old calls are refused as the wrong version.
    EXPECT_EQ(SSL_library_init(), 1);
    SSL_load_error_strings();
    ERR_load_crypto_strings();
    ERR_free_strings();
    std::vector<std::string> expected = {
        "W: SSL_library_init: no such function",
        "E: SSL_load_error_strings: wrong library version",
        "E: ERR_load_crypto_strings: wrong library version",
        "E: ERR_free_strings: wrong library version",
    };
    EXPECT_EQ(lines_, expected);
}

// ---- the real library through the forwarders ----

class RealTls : public Loader {
protected:
    static void SetUpTestSuite()
    {
        // As in the daemons: a write to a peer that already closed must
        // fail with EPIPE, not end the process.
        signal(SIGPIPE, SIG_IGN);
        // Without the openssl command or a temporary directory, ready_ stays false and each test
        // skips in SetUp.
        if (std::system("command -v openssl >/dev/null 2>&1") != 0) return;
        std::string tmpl = std::string(RUNTIME_TEST_TMP) + "/tls-XXXXXX";
        if (!mkdtemp(tmpl.data())) return;
        dir_ = tmpl;
        auto make = [](const std::string &key, const std::string &cert) {
            // A self-signed P-256 certificate valid for two days, with CN and subjectAltName both
            // set to localhost, which the host-name checks match against; paths are single-quoted
            // for the shell.
            std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                              " -nodes -days 2 -subj /CN=localhost"
                              " -addext subjectAltName=DNS:localhost -keyout '" +
                              key + "' -out '" + cert + "' >/dev/null 2>&1";
            return std::system(cmd.c_str()) == 0;
        };
        // The second pair supplies a key that does not match cert.pem.
        ready_ = make(dir_ + "/key.pem", dir_ + "/cert.pem") &&
                 make(dir_ + "/other-key.pem", dir_ + "/other-cert.pem");
    }
    static void TearDownTestSuite()
    {
        // Removes the directory only if SetUpTestSuite created one.
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    void SetUp() override
    {
        Loader::SetUp();
        // Loader::SetUp has dropped the libraries, so the opens below load them again from the
        // default search.
        if (!ready_) GTEST_SKIP() << "cannot make a test certificate";
        if (open_ssl_lib() != 0 || open_crypto_lib() != 0) GTEST_SKIP() << "no OpenSSL";
        // These tests never call SSL_library_init, so they need a release that initialises itself.
        ASSERT_GE(ssl_lib_version(), OPENSSL_VERSION_1_1_0);
    }
    SSL_CTX *server_ctx()
    {
        // A failed step is recorded but the context is still returned, possibly null, for the
        // caller to free.
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        EXPECT_NE(ctx, nullptr);
        EXPECT_EQ(SSL_CTX_use_certificate_file(ctx, (dir_ + "/cert.pem").c_str(), SSL_FILETYPE_PEM), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, (dir_ + "/key.pem").c_str(), SSL_FILETYPE_PEM), 1);
        EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1);
        return ctx;
    }
    static void bounded(int fd)
    {
        // Five-second send and receive timeouts make a stalled peer fail a read or write instead
        // of hanging the test.
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }

    // Runs one TLS connection over a socket pair; returns the client's
    // SSL_connect result and fills in what the client saw.
    std::string peer_sha256; // of the last exchange that connected, lower-case hex
    int exchange(const char *host, std::string *reply, long *verify)
    {
        // The client trusts only cert.pem and requires peer verification, so the handshake
        // succeeds only if the server's certificate is valid for host.
        SSL_CTX *sctx = server_ctx();
        SSL_CTX *cctx = SSL_CTX_new(TLS_client_method());
        EXPECT_NE(cctx, nullptr);
        EXPECT_EQ(SSL_CTX_load_verify_locations(cctx, (dir_ + "/cert.pem").c_str(), nullptr), 1);
        SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);

        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        bounded(fds[0]);
        bounded(fds[1]);

        // The server runs on its own thread because both ends of the handshake wait on each other
        // over the socket pair. It answers ping with pong, and it frees its SSL and closes its end
        // whether or not the handshake succeeded.
        std::thread server([sctx, fd = fds[0]] {
            SSL *s = SSL_new(sctx);
            if (SSL_set_fd(s, fd) == 1 && SSL_accept(s) == 1) {
                char buf[16] = {};
                int n = SSL_read(s, buf, sizeof buf - 1);
                if (n > 0 && std::string(buf, size_t(n)) == "ping") SSL_write(s, "pong", 4);
                SSL_shutdown(s);
            }
            SSL_free(s);
            close(fd);
        });

        SSL *c = SSL_new(cctx);
        EXPECT_NE(c, nullptr);
        // Separate read and write fds exercise SSL_set_rfd and SSL_set_wfd, although both name the
        // same socket.
        EXPECT_EQ(SSL_set_rfd(c, fds[1]), 1);
        EXPECT_EQ(SSL_set_wfd(c, fds[1]), 1);
        EXPECT_EQ(SSL_set1_host(c, host), 1);
        int rc = SSL_connect(c);
        *verify = SSL_get_verify_result(c);
        if (rc == 1) {
            // The certificate returned here is owned by the caller and freed with X509_free. Each
            // digest byte is appended as two lower-case hex digits, and peer_sha256 starts empty
            // because each test gets a new fixture.
            if (X509 *cert = SSL_get1_peer_certificate(c)) {
                unsigned char md[64];
                unsigned int len = 0;
                if (X509_digest(cert, EVP_sha256(), md, &len) == 1) {
                    static const char hex[] = "0123456789abcdef";
                    for (unsigned int i = 0; i < len; i++)
                        peer_sha256 += std::string{hex[md[i] >> 4], hex[md[i] & 15]};
                }
                X509_free(cert);
            }
            EXPECT_EQ(SSL_write(c, "ping", 4), 4);
            char buf[16] = {};
            int n = SSL_read(c, buf, sizeof buf - 1);
            if (n > 0) *reply = std::string(buf, size_t(n));
            // The whole 4-byte reply was read, so nothing is left buffered.
            EXPECT_EQ(SSL_pending(c), 0);
        } else {
            // A refused handshake must show as SSL_ERROR_SSL with an entry on the error queue; the
            // queue is cleared so the entry does not carry over into later calls.
            EXPECT_EQ(SSL_get_error(c, rc), SSL_ERROR_SSL);
            EXPECT_NE(ERR_peek_error(), 0u);
            ERR_clear_error();
        }
        SSL_free(c);
        // The client end is closed before the join, so a server still reading sees end of file
        // rather than waiting out the timeout.
        close(fds[1]);
        server.join();
        SSL_CTX_free(cctx);
        SSL_CTX_free(sctx);
        return rc;
    }

    // Shared by all tests in the suite: the certificate directory, and whether both pairs were
    // made.
    static inline std::string dir_;
    static inline bool ready_ = false;
};

TEST_F(RealTls, ServerContextWithCertificateAndKey)
{
    SSL_CTX *ctx = server_ctx();
    SSL_CTX_free(ctx);
    // Loading a certificate and key through a real library must not reach any missing forwarder.
    EXPECT_TRUE(lines_.end() ==
                std::find_if(lines_.begin(), lines_.end(), [](const std::string &l) {
                    return l.find("no such function") != std::string::npos;
                }));
}

TEST_F(RealTls, MismatchedKeyIsRefusedWithAnErrorText)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(SSL_CTX_use_certificate_file(ctx, (dir_ + "/cert.pem").c_str(), SSL_FILETYPE_PEM), 1);
    // The key does not match the certificate, so loading fails and queues an error. Its text
    // starts with error:, and its reason text comes from the library, not the fallback.
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, (dir_ + "/other-key.pem").c_str(), SSL_FILETYPE_PEM),
              0);
    unsigned long e = ERR_get_error();
    EXPECT_NE(e, 0u);
    const char *text = ERR_error_string(e, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text).rfind("error:", 0), 0u) << text;
    EXPECT_NE(ERR_reason_error_string(e), mv_no_such_func);
    ERR_clear_error();
    // A certificate file that does not exist also fails with an error queued.
    EXPECT_EQ(SSL_CTX_use_certificate_file(ctx, (dir_ + "/missing.pem").c_str(), SSL_FILETYPE_PEM), 0);
    EXPECT_NE(ERR_get_error(), 0u);
    ERR_clear_error();
    SSL_CTX_free(ctx);
}

TEST_F(RealTls, HandshakeAndDataThroughTheForwarders)
{
    std::string reply;
    long verify = -1;
    // With the matching host name, verification must give X509_V_OK and the ping and pong must
    // complete.
    EXPECT_EQ(exchange("localhost", &reply, &verify), 1);
    EXPECT_EQ(verify, X509_V_OK);
    EXPECT_EQ(reply, "pong");
    // The peer's certificate and its SHA-256 digest through the
    // forwarders: the digest of the certificate file's DER form.
    std::string expected;
    // sha256sum prints 64 hex digits and then the input name; the first 64 characters are compared
    // with the digest taken in exchange.
    if (FILE *p = popen(("openssl x509 -in " + dir_ + "/cert.pem -outform DER | sha256sum").c_str(), "r")) {
        char line[128] = {};
        if (fgets(line, sizeof line, p))
            expected = std::string(line).substr(0, 64);
        pclose(p);
    }
    EXPECT_EQ(expected.size(), 64u);
    EXPECT_EQ(peer_sha256, expected);
}

TEST_F(RealTls, WrongHostNameFailsTheHandshake)
{
    std::string reply;
    long verify = 0;
    // The certificate names only localhost, so otherhost fails verification, the handshake fails
    // and no data moves.
    EXPECT_NE(exchange("otherhost", &reply, &verify), 1);
    EXPECT_NE(verify, X509_V_OK);
    EXPECT_TRUE(reply.empty());
}

TEST_F(RealTls, SocketBio)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // A close flag of 0 leaves fds[0] open for the close below.
    BIO *bio = BIO_new_socket(fds[0], 0);
    ASSERT_NE(bio, nullptr);
    // A new socket BIO has moved no bytes, is already initialised, and BIO_free returns 1 for it.
    EXPECT_EQ(BIO_number_written(bio), 0u);
    EXPECT_EQ(BIO_number_read(bio), 0u);
    EXPECT_EQ(BIO_get_init(bio), 1);
    EXPECT_EQ(BIO_free(bio), 1);
    close(fds[0]);
    close(fds[1]);
}

} // namespace
