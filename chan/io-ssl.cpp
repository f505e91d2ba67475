// TLS I/O method of fdchan, server role, through the OpenSSL run-time loader.
#include "chan/io-ssl.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "runtime/check.h"
#include "runtime/log.h"

namespace {

constexpr size_t READ_CHUNK = 8192;
// Bytes one read step takes before it yields to the other descriptors of the
// loop; what stays decrypted inside the library is fetched by a deferred read.
constexpr size_t READ_BUDGET = 256 * 1024;

// OpenSSL control codes and flags used here (stable across releases).
constexpr int CTRL_OPTIONS = 32;
constexpr int CTRL_MODE = 33;
constexpr int CTRL_SET_MIN_PROTO_VERSION = 123;
constexpr long MODE_ENABLE_PARTIAL_WRITE = 0x1;
constexpr long MODE_ACCEPT_MOVING_WRITE_BUFFER = 0x2;
constexpr long TLS1_2_VERSION = 0x0303;
// Protocol exclusions of the 1.0.1 and 1.0.2 series (they lack a minimum
// version setting): no SSLv2, SSLv3, TLS 1.0, TLS 1.1.
constexpr long OP_NO_BELOW_TLS1_2_10X = 0x01000000L | 0x02000000L | 0x04000000L | 0x10000000L;
constexpr unsigned long VERSION_1_0_1 = 0x10001000UL;

// Suites offered up to TLS 1.2: forward-secret key exchange and AEAD
// encryption only (TLS 1.3 suites are all of that kind).
constexpr const char *SERVER_CIPHERS = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!eNULL";

unsigned long g_version = 0;

unsigned long library_version()
{
    if (g_version == 0)
        g_version = SSLeay();
    return g_version;
}

log_ctx *chan_log(fdchan *ch)
{
    return evt_get_logger(ch->ev);
}

const char *queued_error_text()
{
    return ERR_error_string(ERR_get_error(), nullptr);
}

int fail(fdchan *ch, io_ssl *io)
{
    io->state = IO_SSL_STATE_FAILED;
    ch->error = -1;
    return -1;
}

// A write-side step needs the peer's data first. The descriptor is almost
// always writable, so keeping the write interest would spin: wait for
// readability instead; the read side re-arms the write.
void wait_readable_for_write(fdchan *ch, io_ssl *io)
{
    io->write_wants_read = 1;
    evt_del(ch->ev, ch->fd, EVT_EVENT_WRITE);
    if (evt_add(ch->ev, ch->fd, EVT_EVENT_READ, fdchan_event_cb, ch) != 0)
        log_error(chan_log(ch), "unable to wait for readability");
}

// A read-side step must send first: wait for writability.
void wait_writable_for_read(fdchan *ch, io_ssl *io)
{
    io->read_wants_write = 1;
    if (evt_add(ch->ev, ch->fd, EVT_EVENT_WRITE, fdchan_event_cb, ch) != 0)
        log_error(chan_log(ch), "unable to wait for writability");
}

// Called at the start of every step: a step of the other direction that was
// waiting for this event gets its turn again.
void resume_waiting(fdchan *ch, io_ssl *io, int direction)
{
    if (direction == FDCHAN_DIRECTION_READ && io->write_wants_read) {
        io->write_wants_read = 0;
        evt_add(ch->ev, ch->fd, EVT_EVENT_WRITE, fdchan_event_cb, ch);
    } else if (direction == FDCHAN_DIRECTION_WRITE && io->read_wants_write) {
        io->read_wants_write = 0;
        evt_add(ch->ev, ch->fd, EVT_EVENT_DEFERRED | EVT_EVENT_READ, fdchan_event_cb, ch);
    }
}

// WANT_READ / WANT_WRITE of a step: arrange for the event the library waits
// for, unless it is the direction of the step itself.
void want(fdchan *ch, io_ssl *io, int direction, int code)
{
    if (code == SSL_ERROR_WANT_READ && direction == FDCHAN_DIRECTION_WRITE)
        wait_readable_for_write(ch, io);
    else if (code == SSL_ERROR_WANT_WRITE && direction == FDCHAN_DIRECTION_READ)
        wait_writable_for_read(ch, io);
}

int ssl_read(fdchan *ch, io_ssl *io, iobuf *buf);
int ssl_write(fdchan *ch, io_ssl *io, iobuf *buf);

int ssl_accept(fdchan *ch, io_ssl *io, int direction, iobuf *buf)
{
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_accept(io->ssl);
    if (rc == 1) {
        io->state = IO_SSL_STATE_ESTABLISHED;
        // Go on at once: data that came with the handshake's end, or data
        // queued while it ran, need no further event.
        return direction == FDCHAN_DIRECTION_READ ? ssl_read(ch, io, buf) : ssl_write(ch, io, buf);
    }
    const int code = SSL_get_error(io->ssl, rc);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        want(ch, io, direction, code);
        return 0;
    }
    const int err = errno;
    log_error(chan_log(ch), "SSL error %d: %s, %i", code, queued_error_text(), err);
    return fail(ch, io);
}

int ssl_read(fdchan *ch, io_ssl *io, iobuf *buf)
{
    if (io->close_pending) {
        log_error(chan_log(ch), "SSL error %d", io->close_pending);
        return fail(ch, io);
    }
    size_t got = 0;
    for (;;) {
        if (got >= READ_BUDGET) {
            evt_add(ch->ev, ch->fd, EVT_EVENT_DEFERRED | EVT_EVENT_READ, fdchan_event_cb, ch);
            return 1;
        }
        if (iobuf_expand(buf, READ_CHUNK) != 0) {
            log_error(chan_log(ch), "fail to expand iobuf");
            return fail(ch, io);
        }
        ERR_clear_error();
        const int n = SSL_read(io->ssl, iobuf_wptr(buf), int(READ_CHUNK));
        if (n >= 1) {
            ch->last_activity = time(nullptr);
            iobuf_mark_written(buf, size_t(n));
            got += size_t(n);
            continue;
        }
        const int code = SSL_get_error(io->ssl, n);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
            want(ch, io, FDCHAN_DIRECTION_READ, code);
            return got ? 1 : 0;
        }
        if (got) {
            // Deliver what was decrypted before the close; the close is
            // reported by the next read, which a deferred entry brings
            // about even if the descriptor never becomes readable again.
            io->close_pending = code;
            evt_add(ch->ev, ch->fd, EVT_EVENT_DEFERRED | EVT_EVENT_READ, fdchan_event_cb, ch);
            return 1;
        }
        log_error(chan_log(ch), "SSL error %d", code);
        return fail(ch, io);
    }
}

int ssl_write(fdchan *ch, io_ssl *io, iobuf *buf)
{
    if (iobuf_size(buf) > 0) {
        const size_t len = iobuf_size(buf) > size_t(INT_MAX) ? size_t(INT_MAX) : iobuf_size(buf);
        ERR_clear_error();
        const int n = SSL_write(io->ssl, iobuf_rptr(buf), int(len));
        if (n >= 1) {
            iobuf_mark_read(buf, size_t(n));
        } else {
            const int code = SSL_get_error(io->ssl, n);
            if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
                want(ch, io, FDCHAN_DIRECTION_WRITE, code);
                return 0;
            }
            log_error(chan_log(ch), "SSL error %d", code);
            return fail(ch, io);
        }
    }
    return iobuf_size(buf) == 0 ? 1 : 0;
}

int ssl_shutdown(fdchan *ch, io_ssl *io, int direction)
{
    ERR_clear_error();
    const int rc = SSL_shutdown(io->ssl);
    if (rc == 0) {
        // Our close notification is out; the peer's comes as data.
        if (direction == FDCHAN_DIRECTION_WRITE)
            wait_readable_for_write(ch, io);
        return 0;
    }
    if (rc == 1)
        return fail(ch, io); // finished: the owner closes the channel
    const int code = SSL_get_error(io->ssl, rc);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        want(ch, io, direction, code);
        return 0;
    }
    log_error(chan_log(ch), "SSL error %d", code);
    return fail(ch, io);
}

// One step of the record's state for the direction.
int step(fdchan *ch, io_ssl *io, int direction, iobuf *buf)
{
    switch (io->state) {
    case IO_SSL_STATE_ACCEPT:
        if (!io->ssl) {
            log_error(chan_log(ch), "TLS not started");
            return fail(ch, io);
        }
        return ssl_accept(ch, io, direction, buf);
    case IO_SSL_STATE_ESTABLISHED:
        return direction == FDCHAN_DIRECTION_READ ? ssl_read(ch, io, buf) : ssl_write(ch, io, buf);
    case IO_SSL_STATE_SHUTDOWN:
        return ssl_shutdown(ch, io, direction);
    case IO_SSL_STATE_FAILED:
        return fail(ch, io);
    default:
        break;
    }
    log_error(chan_log(ch), "Unexpected IO_SSL state: %d", io->state);
    ch->error = -1;
    return -1;
}

} // namespace

void fdchan_io_ssl_init(void)
{
    g_version = SSLeay();
    if (g_version < OPENSSL_VERSION_1_1_0) {
        SSL_library_init();
        ERR_load_crypto_strings();
        SSL_load_error_strings();
    }
}

void fdchan_io_ssl_deinit(void)
{
    if (g_version != 0 && g_version < OPENSSL_VERSION_1_1_0)
        ERR_free_strings();
}

io_ssl *fdchan_io_ssl_server_create(fdchan *ch)
{
    RT_CHECK(ch != nullptr);
    auto *io = static_cast<io_ssl *>(calloc(1, sizeof(io_ssl)));
    if (!io) {
        log_error(chan_log(ch), "malloc: %d", errno);
        return nullptr;
    }
    const SSL_METHOD *method =
        library_version() >= OPENSSL_VERSION_1_1_0 ? TLS_server_method() : SSLv23_server_method();
    io->ctx = SSL_CTX_new(method);
    if (!io->ctx) {
        log_error(chan_log(ch), "%s", queued_error_text());
        free(io);
        return nullptr;
    }
    if (SSL_CTX_set_cipher_list(io->ctx, SERVER_CIPHERS) != 1) {
        log_error(chan_log(ch), "%s", queued_error_text());
        SSL_CTX_free(io->ctx);
        free(io);
        return nullptr;
    }
    io->state = IO_SSL_STATE_ACCEPT;
    return io;
}

int fdchan_io_ssl_server_set_cert(fdchan *ch, const char *server_cert, const char *server_key,
                                  io_ssl *io_ssl)
{
    RT_CHECK(ch != nullptr);
    RT_CHECK(server_cert != NULL && server_key != NULL);
    RT_CHECK(io_ssl != NULL);
    if (SSL_CTX_use_certificate_file(io_ssl->ctx, server_cert, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(io_ssl->ctx, server_key, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(io_ssl->ctx) != 1) {
        log_error(chan_log(ch), "%s", queued_error_text());
        return -1;
    }
    return 0;
}

int fdchan_io_ssl_server_start(fdchan *ch, io_ssl *io)
{
    RT_CHECK(ch != nullptr);
    RT_CHECK(io != nullptr);
    SSL *ssl = SSL_new(io->ctx);
    if (!ssl) {
        log_error(chan_log(ch), "%s", queued_error_text());
        return -1;
    }
    if (SSL_set_fd(ssl, ch->fd) != 1) {
        log_error(chan_log(ch), "%s", queued_error_text());
        SSL_free(ssl);
        return -1;
    }
    // A retried write may come from a moved buffer (the channel's buffer is
    // compacted and grown between calls), and a write may complete partly.
    SSL_ctrl(ssl, CTRL_MODE, MODE_ENABLE_PARTIAL_WRITE | MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
    const unsigned long version = library_version();
    if (version >= OPENSSL_VERSION_1_1_0) {
        if (SSL_ctrl(ssl, CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1)
            log_warning(chan_log(ch), "unable to require TLS 1.2 or later");
    } else if (version >= VERSION_1_0_1) {
        SSL_ctrl(ssl, CTRL_OPTIONS, OP_NO_BELOW_TLS1_2_10X, nullptr);
    }
    if (io->ssl)
        SSL_free(io->ssl);
    io->ssl = ssl;
    io->state = IO_SSL_STATE_ACCEPT;
    io->write_wants_read = 0;
    io->read_wants_write = 0;
    io->close_pending = 0;
    return 0;
}

int fdchan_io_ssl_server_shutdown(fdchan *ch, io_ssl *io)
{
    RT_CHECK(ch != nullptr);
    RT_CHECK(io != nullptr);
    io->state = IO_SSL_STATE_SHUTDOWN;
    // Arms the channel's write path so that the shutdown step runs; these
    // bytes are never encrypted or sent.
    return fdchan_write(ch, "dummy write", 11, nullptr);
}

int fdchan_io_ssl(fdchan *ch, int direction, iobuf *buf, void *ctx)
{
    RT_CHECK(ch != NULL);
    RT_CHECK(ctx != NULL);
    RT_CHECK(direction == FDCHAN_DIRECTION_READ || direction == FDCHAN_DIRECTION_WRITE);
    auto *io = static_cast<io_ssl *>(ctx);
    if (io->ssl && io->state != IO_SSL_STATE_FAILED)
        resume_waiting(ch, io, direction);
    if (direction == FDCHAN_DIRECTION_WRITE && iobuf_size(buf) == 0) {
        // Writability the read side (or the handshake) waited for: nothing
        // of the owner's goes out, so no write-done callback may follow.
        const int rc = step(ch, io, direction, buf);
        if (rc != 1)
            return rc;
        evt_del(ch->ev, ch->fd, EVT_EVENT_WRITE);
        return 0;
    }
    return step(ch, io, direction, buf);
}

void fdchan_io_ssl_destroy(io_ssl *io)
{
    if (!io)
        return;
    if (io->ssl)
        SSL_free(io->ssl);
    if (io->ctx)
        SSL_CTX_free(io->ctx);
    free(io);
}
