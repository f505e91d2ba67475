// TLS (client role) on a server connection. The server's certificate is
// checked against the trusted file when one is configured, against the
// system's trust store when only a name check is; with neither, the first
// certificate a server record sees is remembered in the settings database
// and a later different one is refused.
//
// OpenSSL reads and writes two non-blocking pipes; a filter over the connection's socket buffer feeds the
// encrypted bytes from the network into the input pipe and the encrypted
// bytes OpenSSL produces from the output pipe to the network, so the
// handshake and every record run on the event loop without blocking it.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "client/db.h"
#include "client/mvsrv.h"
#include "client/server.h"
#include "runtime/libssl-wrapper.h"

namespace {

constexpr size_t CHUNK = 1024;
constexpr int CTRL_OPTIONS = 32;
constexpr int CTRL_MODE = 33;
constexpr int CTRL_SET_MIN_PROTO_VERSION = 123;
constexpr long MODE_ENABLE_PARTIAL_WRITE = 0x1;
constexpr long MODE_ACCEPT_MOVING_WRITE_BUFFER = 0x2;
constexpr long TLS1_2_VERSION = 0x0303;
constexpr long OP_NO_BELOW_TLS1_2_10X = 0x01000000L | 0x02000000L | 0x04000000L | 0x10000000L;
constexpr unsigned long VERSION_1_0_1 = 0x10001000UL;

enum { PIPE_IN_READ = 0, PIPE_IN_WRITE = 1, PIPE_OUT_READ = 2, PIPE_OUT_WRITE = 3 };

log_ctx *logger(mvsrv_server *server)
{
    return &server->ctx->logger;
}

void log_ssl_error(mvsrv_server *server)
{
    unsigned long e = ERR_get_error();
    if (!e) {
        log_error(logger(server), "SSL error: %s", "unknown error");
        return;
    }
    for (; e; e = ERR_get_error()) {
        char text[256];
        ERR_error_string(e, text);
        text[sizeof text - 1] = 0;
        log_error(logger(server), "SSL error: %s", text);
    }
}

void close_pipes(mvsrv_server *server)
{
    for (int &fd : server->pipes) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

// Marks the connection failed and has the record's event callback close it
// from the loop (a filter's own result does not reach the event callback).
void tls_fail(mvsrv_server *server)
{
    if (server->tls_failed)
        return;
    server->tls_failed = 1;
    if (server->conn)
        bufferevent_trigger_event(server->conn, BEV_EVENT_ERROR, BEV_TRIG_DEFER_CALLBACKS);
}

// Moves everything OpenSSL wrote to the output pipe into `dst`. 0, or -1.
int pump_out(mvsrv_server *server, evbuffer *dst)
{
    char buf[16 * CHUNK];
    for (;;) {
        const ssize_t n = read(server->pipes[PIPE_OUT_READ], buf, sizeof buf);
        if (n > 0) {
            if (evbuffer_add(dst, buf, size_t(n)) != 0) {
                log_error(logger(server), "unable to add");
                return -1;
            }
            continue;
        }
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        if (errno == EINTR)
            continue;
        log_error(logger(server), "unable to read: %i", -errno);
        return -1;
    }
}

evbuffer *network_output(mvsrv_server *server)
{
    bufferevent *under = server->conn ? bufferevent_get_underlying(server->conn) : nullptr;
    return under ? bufferevent_get_output(under) : nullptr;
}

// Encrypts what `src` holds into `dst`. 0 (what OpenSSL cannot take yet
// stays in src), or -1 on a TLS failure.
int encrypt(mvsrv_server *server, evbuffer *src, evbuffer *dst)
{
    while (evbuffer_get_length(src) > 0) {
        evbuffer_iovec v;
        if (evbuffer_peek(src, -1, nullptr, &v, 1) < 1)
            break;
        const int len = v.iov_len > (1u << 20) ? (1 << 20) : int(v.iov_len);
        const int n = SSL_write(server->ssl, v.iov_base, len);
        if (n > 0) {
            evbuffer_drain(src, size_t(n));
            if (pump_out(server, dst) != 0)
                return -1;
            continue;
        }
        const int code = SSL_get_error(server->ssl, n);
        if (code == SSL_ERROR_WANT_WRITE) {
            // The output pipe is full: empty it and go on.
            if (pump_out(server, dst) != 0)
                return -1;
            continue;
        }
        if (code == SSL_ERROR_WANT_READ)
            break; // resumes when the peer's bytes arrive
        log_ssl_error(server);
        return -1;
    }
    return pump_out(server, dst);
}

// The SHA-256 fingerprint of the server's certificate as colon-separated
// upper-case hex pairs; "" when there is no certificate or no digest.
std::string peer_fingerprint(mvsrv_server *server)
{
    X509 *cert = SSL_get1_peer_certificate(server->ssl);
    if (!cert)
        return "";
    unsigned char md[64];
    unsigned int len = 0;
    const EVP_MD *sha256 = EVP_sha256();
    const bool ok = sha256 && X509_digest(cert, sha256, md, &len) == 1 && len == 32;
    X509_free(cert);
    if (!ok)
        return "";
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < len; i++) {
        if (i)
            text += ':';
        text += hex[md[i] >> 4];
        text += hex[md[i] & 15];
    }
    return text;
}

// Without a trusted file or a name check, the certificate a server record
// first sees is remembered and every later one must be the same. 0 when the
// certificate is accepted, -1 (logged) when it is refused.
int check_first_use(mvsrv_server *server)
{
    log_ctx *log = logger(server);
    const std::string offered = peer_fingerprint(server);
    if (offered.empty()) {
        log_error(log, "server %s:%hu: no certificate to check: refused", server->host, server->port);
        return -1;
    }
    std::string known;
    const int found = db_cert_get(server->host, server->port, &known);
    if (found < 0) {
        log_error(log, "server %s:%hu: remembered certificates cannot be read: refused", server->host, server->port);
        return -1;
    }
    if (found == 0) {
        if (db_cert_set(server->host, server->port, offered.c_str()) != 0) {
            log_error(log, "server %s:%hu: the certificate cannot be remembered: refused", server->host,
                      server->port);
            return -1;
        }
        log_warning(log, "server %s:%hu: first certificate remembered, SHA-256 %s", server->host, server->port,
                    offered.c_str());
        return 0;
    }
    if (known == offered)
        return 0;
    log_error(log,
              "server %s:%hu: certificate changed: remembered SHA-256 %s, offered SHA-256 %s; refused until the "
              "remembered one is cleared (mqtessard -F %s:%hu)",
              server->host, server->port, known.c_str(), offered.c_str(), server->host, server->port);
    return -1;
}

// Runs the handshake as far as the bytes at hand allow. 0 (done or under
// way), or -1.
int handshake(mvsrv_server *server, evbuffer *net_out)
{
    if (server->tls_done)
        return 0;
    const int r = SSL_do_handshake(server->ssl);
    if (pump_out(server, net_out) != 0)
        return -1;
    if (r == 1) {
        const mvsrv_conf *conf = server->ctx->conf;
        if (conf && (conf->ssl_trusted[0] || conf->ssl_check_cn)) {
            if (SSL_get_verify_result(server->ssl) != X509_V_OK) {
                log_error(logger(server), "SSL error: %s", "the server's certificate does not verify");
                return -1;
            }
        } else if (check_first_use(server) != 0) {
            return -1;
        }
        server->tls_done = 1;
        log_debug(logger(server), "server %s:%hu: TLS established", server->host, server->port);
        // Plaintext written while the handshake ran.
        if (server->conn && encrypt(server, bufferevent_get_output(server->conn), net_out) != 0)
            return -1;
        return 0;
    }
    const int code = SSL_get_error(server->ssl, r);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE)
        return 0;
    log_ssl_error(server);
    return -1;
}

// Encrypted bytes from the network -> plaintext for the protocol.
bufferevent_filter_result ssl_input_filter(evbuffer *src, evbuffer *dst, ev_ssize_t, bufferevent_flush_mode,
                                           void *arg)
{
    auto *server = static_cast<mvsrv_server *>(arg);
    if (server->tls_failed || !server->ssl)
        return BEV_ERROR;
    evbuffer *net_out = network_output(server);
    if (!net_out)
        return BEV_ERROR;
    for (int rounds = 0;; rounds++) {
        // As much as the input pipe takes.
        size_t moved = 0;
        while (evbuffer_get_length(src) > 0) {
            evbuffer_iovec v;
            if (evbuffer_peek(src, -1, nullptr, &v, 1) < 1)
                break;
            const ssize_t n = write(server->pipes[PIPE_IN_WRITE], v.iov_base, v.iov_len);
            if (n > 0) {
                if (evbuffer_drain(src, size_t(n)) != 0) {
                    log_error(logger(server), "unable to drain");
                    tls_fail(server);
                    return BEV_ERROR;
                }
                moved += size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            log_error(logger(server), "unable to write: %i", n < 0 ? -errno : 0);
            tls_fail(server);
            return BEV_ERROR;
        }
        if (handshake(server, net_out) != 0) {
            tls_fail(server);
            return BEV_ERROR;
        }
        size_t produced = 0;
        if (server->tls_done) {
            char buf[CHUNK];
            for (;;) {
                const int n = SSL_read(server->ssl, buf, int(sizeof buf));
                if (n > 0) {
                    if (evbuffer_add(dst, buf, size_t(n)) != 0) {
                        log_error(logger(server), "unable to add");
                        tls_fail(server);
                        return BEV_ERROR;
                    }
                    produced += size_t(n);
                    continue;
                }
                const int code = SSL_get_error(server->ssl, n);
                if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE)
                    break;
                if (code == SSL_ERROR_ZERO_RETURN)
                    log_info(logger(server), "server %s:%hu: TLS closed", server->host, server->port);
                else
                    log_ssl_error(server);
                tls_fail(server);
                return BEV_ERROR;
            }
            // Records OpenSSL answers on its own (and writes it held back).
            if (encrypt(server, bufferevent_get_output(server->conn), net_out) != 0) {
                tls_fail(server);
                return BEV_ERROR;
            }
        } else if (pump_out(server, net_out) != 0) {
            tls_fail(server);
            return BEV_ERROR;
        }
        if (evbuffer_get_length(src) == 0)
            break;
        if (moved == 0 && produced == 0 && rounds > 0) {
            // Neither side moves: the peer floods records OpenSSL cannot take.
            log_error(logger(server), "unable to write: %i", -EAGAIN);
            tls_fail(server);
            return BEV_ERROR;
        }
    }
    return BEV_OK;
}

// Plaintext from the protocol -> encrypted bytes for the network.
bufferevent_filter_result ssl_output_filter(evbuffer *src, evbuffer *dst, ev_ssize_t, bufferevent_flush_mode,
                                            void *arg)
{
    auto *server = static_cast<mvsrv_server *>(arg);
    if (server->tls_failed || !server->ssl)
        return BEV_ERROR;
    if (!server->tls_done)
        return BEV_NEED_MORE; // written once the handshake completes
    const size_t before = evbuffer_get_length(src);
    if (encrypt(server, src, dst) != 0) {
        tls_fail(server);
        return BEV_ERROR;
    }
    // Nothing taken (OpenSSL waits for the peer's bytes): OK would have the
    // filter called again at once, without end. The input filter hands the
    // rest to OpenSSL when those bytes arrive.
    if (before > 0 && evbuffer_get_length(src) == before)
        return BEV_NEED_MORE;
    return BEV_OK;
}

int fail(mvsrv_server *server)
{
    mvsrv_server_free_ssl(server);
    return 1;
}

} // namespace

void mvsrv_server_free_ssl(mvsrv_server *server)
{
    if (server->ssl)
        SSL_free(server->ssl);
    server->ssl = nullptr;
    if (server->ssl_ctx)
        SSL_CTX_free(server->ssl_ctx);
    server->ssl_ctx = nullptr;
    close_pipes(server);
    server->tls_done = 0;
    server->tls_failed = 0;
}

int mvsrv_server_make_ssl(mvsrv_server *server)
{
    mvsrv_ctx *ctx = server->ctx;
    log_ctx *log = &ctx->logger;
    const mvsrv_conf *conf = ctx->conf;
    if (!server->conn || bufferevent_getfd(server->conn) < 0) {
        log_error(log, "unable to get descriptor");
        return 1;
    }
    int in[2], out[2];
    if (pipe2(in, O_NONBLOCK | O_CLOEXEC) != 0) {
        log_error(log, "unable to pipe");
        return 1;
    }
    if (pipe2(out, O_NONBLOCK | O_CLOEXEC) != 0) {
        log_error(log, "unable to pipe");
        close(in[0]);
        close(in[1]);
        return 1;
    }
    server->pipes[PIPE_IN_READ] = in[0];
    server->pipes[PIPE_IN_WRITE] = in[1];
    server->pipes[PIPE_OUT_READ] = out[0];
    server->pipes[PIPE_OUT_WRITE] = out[1];

    ERR_clear_error();
    const unsigned long version = ctx->ssl_version;
    server->ssl_ctx = SSL_CTX_new(version >= OPENSSL_VERSION_1_1_0 ? TLS_client_method() : SSLv23_client_method());
    if (!server->ssl_ctx) {
        log_ssl_error(server);
        return fail(server);
    }
    if (conf && (conf->ssl_cert[0] || conf->ssl_key[0])) {
        if ((conf->ssl_cert[0] &&
             SSL_CTX_use_certificate_file(server->ssl_ctx, conf->ssl_cert, SSL_FILETYPE_PEM) != 1) ||
            (conf->ssl_key[0] && SSL_CTX_use_PrivateKey_file(server->ssl_ctx, conf->ssl_key, SSL_FILETYPE_PEM) != 1) ||
            SSL_CTX_check_private_key(server->ssl_ctx) != 1) {
            log_ssl_error(server);
            return fail(server);
        }
    }
    const bool verify = conf && (conf->ssl_trusted[0] || conf->ssl_check_cn);
    if (conf && conf->ssl_trusted[0] &&
        SSL_CTX_load_verify_locations(server->ssl_ctx, conf->ssl_trusted, nullptr) != 1) {
        log_ssl_error(server);
        return fail(server);
    }
    // A name check without a trusted file: the system's trust store.
    if (conf && !conf->ssl_trusted[0] && conf->ssl_check_cn &&
        SSL_CTX_set_default_verify_paths(server->ssl_ctx) != 1) {
        log_ssl_error(server);
        return fail(server);
    }
    if (verify)
        SSL_CTX_set_verify(server->ssl_ctx, SSL_VERIFY_PEER, nullptr);
    server->ssl = SSL_new(server->ssl_ctx);
    if (!server->ssl) {
        log_ssl_error(server);
        return fail(server);
    }
    // The name in the certificate is checked against the address the client
    // dialled, or for a calling-in server the address it called from.
    if (conf && conf->ssl_check_cn) {
        const char *name = (server->flags & MVSRV_SERVER_F_CALLBACK) ? server->peer : server->host;
        if (SSL_set1_host(server->ssl, name) != 1) {
            log_ssl_error(server);
            return fail(server);
        }
    }
    SSL_ctrl(server->ssl, CTRL_MODE, MODE_ENABLE_PARTIAL_WRITE | MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
    if (version >= OPENSSL_VERSION_1_1_0) {
        if (SSL_ctrl(server->ssl, CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1)
            log_warning(log, "unable to require TLS 1.2 or later");
    } else if (version >= VERSION_1_0_1) {
        SSL_ctrl(server->ssl, CTRL_OPTIONS, OP_NO_BELOW_TLS1_2_10X, nullptr);
    }
    if (SSL_set_rfd(server->ssl, server->pipes[PIPE_IN_READ]) != 1 ||
        SSL_set_wfd(server->ssl, server->pipes[PIPE_OUT_WRITE]) != 1) {
        log_ssl_error(server);
        return fail(server);
    }
    SSL_set_connect_state(server->ssl);

    bufferevent *filter = bufferevent_filter_new(server->conn, ssl_input_filter, ssl_output_filter,
                                                 BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS, nullptr, server);
    if (!filter) {
        log_error(log, "unable to set filter");
        return fail(server);
    }
    bufferevent_setcb(filter, mvsrv_server_read_cb, mvsrv_server_write_cb, mvsrv_server_event_cb, server);
    bufferevent_enable(filter, EV_READ | EV_WRITE);
    server->conn = filter;
    // The client speaks first: its hello goes out now, the rest of the
    // handshake runs in the input filter as the server's bytes arrive.
    if (handshake(server, bufferevent_get_output(bufferevent_get_underlying(filter))) != 0)
        return fail(server);
    return 0;
}
