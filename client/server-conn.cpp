// The connection of a server record: connecting through the asynchronous
// resolver, the reconnect, time-out and ping timers, reset, disconnect,
// graceful close and the record's state machine.
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/util.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>
#include <cstring>

#include "client/dev.h"
#include "client/mvsrv.h"
#include "client/net.h"
#include "client/server-cb.h"
#include "client/server.h"
#include "client/ui.h"
#include "client/urb.h"
#include "proto/wire.h"

namespace {

void notify_state(mvsrv_server *server)
{
    mvsrv_server_ui_notify(server->ctx, -1, MQUI_NOTIFY_SERVER_STATE_CHANGED, server->id, server);
}

// A calling-in server's record goes away with its connection.
void drop_callback_server(mvsrv_server *server)
{
    mvsrv_ctx *ctx = server->ctx;
    const uint32_t id = server->id;
    mvsrv_server_ui_notify(ctx, -1, MQUI_NOTIFY_SERVER_REMOVED, id, nullptr);
    mvsrv_server_free(ctx, id);
}

// The connection failed or ended with `error`: a calling-in record is freed,
// any other one is reset and dialled again in 5 s.
void connection_failed(mvsrv_server *server, uint32_t error)
{
    server->state = MVSRV_SERVER_ERROR;
    server->error = error;
    if (server->flags & MVSRV_SERVER_F_CALLBACK) {
        drop_callback_server(server);
        return;
    }
    mvsrv_server_reset(server, 1);
    notify_state(server);
}

void arm(event *ev, uint32_t seconds)
{
    if (!ev)
        return;
    // time_t may be 32 bits wide.
    const timeval tv = {time_t(seconds > INT_MAX ? INT_MAX : seconds), 0};
    event_add(ev, &tv);
}

int64_t monotonic_s()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec);
}

int64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Arms ev for the part of `seconds` not yet gone since `stamp_ms`; false
// when all of it is gone.
bool arm_rest(event *ev, uint32_t seconds, int64_t stamp_ms)
{
    const int64_t left = int64_t(seconds) * 1000 - (monotonic_ms() - stamp_ms);
    if (!ev || !stamp_ms || left <= 0)
        return false;
    const timeval tv = {time_t(left / 1000), suseconds_t((left % 1000) * 1000)};
    event_add(ev, &tv);
    return true;
}

uint32_t timeout_s(const mvsrv_server *server)
{
    return server->ctx->keepalive_timeout ? server->ctx->keepalive_timeout : server->timeout;
}

uint32_t ping_s(const mvsrv_server *server)
{
    return server->ctx->ping_interval ? server->ctx->ping_interval : server->ping_interval;
}

// A TCP connection whose two ends are the same address and port: a
// connect to a free port of this host that met itself. Nothing listens
// there, so it is a failed attempt.
bool is_self_connect(int fd)
{
    sockaddr_storage local{}, peer{};
    socklen_t llen = sizeof local, plen = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &llen) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &plen) != 0)
        return false;
    return llen == plen && memcmp(&local, &peer, llen) == 0;
}

// Keeps the record's view of what its socket still has to send.
void output_cb(evbuffer *, const evbuffer_cb_info *info, void *arg)
{
    auto *server = static_cast<mvsrv_server *>(arg);
    server->out_drained += info->n_deleted;
    server->out_queued = info->orig_size + info->n_added - info->n_deleted;
}

void peer_text(int fd, char *out, size_t size)
{
    out[0] = 0;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
        return;
    if (sa.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&sa)->sin_addr, out, socklen_t(size));
    else if (sa.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&sa)->sin6_addr, out, socklen_t(size));
}

} // namespace

// A name look-up of a connection. It outlives its record when the record is
// reset meanwhile: the cancelled look-up still calls back, and finds no
// record.
struct mvsrv_lookup {
    mvsrv_server *server;
    evdns_getaddrinfo_request *req;
};

namespace {

void lookup_cb(int result, evutil_addrinfo *ai, void *arg)
{
    auto *lk = static_cast<mvsrv_lookup *>(arg);
    mvsrv_server *server = lk->server;
    delete lk;
    if (!server) {
        if (ai)
            evutil_freeaddrinfo(ai);
        return;
    }
    server->lookup = nullptr;
    if (result != 0 || !ai) {
        server->dns_error = result ? result : EVUTIL_EAI_FAIL;
        bufferevent_trigger_event(server->conn, BEV_EVENT_ERROR, BEV_TRIG_DEFER_CALLBACKS);
    } else if (bufferevent_socket_connect(server->conn, ai->ai_addr, int(ai->ai_addrlen)) != 0) {
        // The connect failed at once (no route, no address of that family):
        // libevent reports nothing, so the failure takes the event
        // callback's road with the connect's error.
        const int err = errno ? errno : ENETUNREACH;
        errno = err;
        bufferevent_trigger_event(server->conn, BEV_EVENT_ERROR, BEV_TRIG_DEFER_CALLBACKS);
        errno = err;
    }
    if (ai)
        evutil_freeaddrinfo(ai);
}

void cancel_lookup(mvsrv_server *server)
{
    if (!server->lookup)
        return;
    server->lookup->server = nullptr;
    if (server->lookup->req)
        evdns_getaddrinfo_cancel(server->lookup->req);
    server->lookup = nullptr;
}

void free_server_cb(int, short, void *arg)
{
    auto *server = static_cast<mvsrv_server *>(arg);
    mvsrv_server_free(server->ctx, server->id);
}

void close_write_cb(bufferevent *bev, void *arg)
{
    auto *server = static_cast<mvsrv_server *>(arg);
    if (evbuffer_get_length(bufferevent_get_output(bev)) != 0)
        return;
    // The time-out timer, idle since the close began, becomes the 1 s
    // one-shot that frees the record.
    event_del(server->timeout_tmr);
    event_assign(server->timeout_tmr, server->ctx->base, -1, 0, free_server_cb, server);
    arm(server->timeout_tmr, MVSRV_SERVER_CLOSE_DELAY_S);
}

} // namespace

// ---------------------------------------------------------------------------
// Timers.

void set_reconnect_tmr(mvsrv_server *server)
{
    arm(server->reconnect_tmr, MVSRV_SERVER_RECONNECT_S);
}

void set_timeout_tmr(mvsrv_server *server)
{
    server->rx_stamp_ms = monotonic_ms();
    uint32_t t = timeout_s(server);
    // A calling-in server waiting for a front end's answer: the window ends
    // before the server gives up on its call.
    if (server->state == MVSRV_SERVER_CB_CONFIRM && t > MVSRV_CB_CONFIRM_S)
        t = MVSRV_CB_CONFIRM_S;
    arm(server->timeout_tmr, t);
}

void set_ping_tmr(mvsrv_server *server)
{
    server->tx_stamp_ms = monotonic_ms();
    arm(server->ping_tmr, ping_s(server));
}

void mvsrv_server_tune_socket(bufferevent *bev)
{
    const int fd = bev ? bufferevent_getfd(bev) : -1;
    if (fd < 0)
        return;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A whole 64 KiB completion and more per write call.
    bufferevent_set_max_single_write(bev, 1 << 20);
}

void stop_server_tmrs(mvsrv_server *server)
{
    if (server->timeout_tmr)
        event_del(server->timeout_tmr);
    if (server->ping_tmr)
        event_del(server->ping_tmr);
}

void reconnect_cb(int, short, void *arg)
{
    mvsrv_server_connect(static_cast<mvsrv_server *>(arg));
}

void timeout_cb(int, short, void *arg)
{
    auto *server = static_cast<mvsrv_server *>(arg);
    if (server->step == MVSRV_STEP_DATA && arm_rest(server->timeout_tmr, timeout_s(server), server->rx_stamp_ms))
        return; // input came since the timer was armed
    log_info(&server->ctx->logger, "server %s:%hu timeout", server->host, server->port);
    connection_failed(server, MVSRV_ERR_TIMEOUT);
}

void ping_cb(int, short, void *arg)
{
    auto *server = static_cast<mvsrv_server *>(arg);
    if (server->step == MVSRV_STEP_DATA && arm_rest(server->ping_tmr, ping_s(server), server->tx_stamp_ms))
        return; // output drained since the timer was armed
    if (server->out_watched && server->out_queued == 0) {
        server->out_mark_time = 0;
    } else if (server->out_watched) {
        // A server that does not take what waits for it within the
        // keep-alive time-out is as dead as a silent one (a peer that
        // reads nothing still lets a trickle through as its buffers grow).
        const int64_t now = monotonic_s();
        const uint32_t limit = server->ctx->keepalive_timeout ? server->ctx->keepalive_timeout : server->timeout;
        if (!server->out_mark_time || server->out_drained - server->out_mark_drained >= server->out_mark_queued) {
            server->out_mark_time = now;
            server->out_mark_drained = server->out_drained;
            server->out_mark_queued = server->out_queued;
        } else if (now - server->out_mark_time >= int64_t(limit)) {
            log_info(&server->ctx->logger, "server %s:%hu: %zu bytes unsent for %lld s, closing", server->host,
                     server->port, server->out_queued, static_cast<long long>(now - server->out_mark_time));
            connection_failed(server, MVSRV_ERR_TIMEOUT);
            return;
        }
    }
    if (server->step == MVSRV_STEP_DATA && (server->options & OPT_KEEPALIVE))
        mvsrv_net_send_ping(server);
    set_ping_tmr(server);
}

size_t mvsrv_server_output_queued(const mvsrv_server *server)
{
    if (!server->conn)
        return 0;
    const size_t own = evbuffer_get_length(bufferevent_get_output(server->conn));
    return std::max(own, server->out_watched ? server->out_queued : size_t(0));
}

// ---------------------------------------------------------------------------
// Connection callbacks.

namespace {

// The buffered reader takes at most 4 KiB per wake-up: when it took that
// much, whatever else the socket holds (a whole 64 KiB completion, usually)
// is read now, in one call, instead of one loop pass per 4 KiB.
constexpr size_t LIBEVENT_READ_CAP = 4096;
constexpr size_t READ_MORE = size_t(256) << 10;

// A packet whose rest is at least this large is gathered in one block.
constexpr size_t LARGE_REST_MIN = 16 << 10;

// A large packet that starts the input and is not yet whole is gathered in
// one block with room for all of it: what came before moves there once,
// what the buffered reader took and the rest read now go behind it, so
// that the packet is dispatched from where it was read, without joining
// pieces. false when the input does not start such a packet (nothing is
// changed then).
bool read_large_packet(mvsrv_server *server, evbuffer *got, int fd)
{
    evbuffer *in = server->input;
    const size_t have = evbuffer_get_length(in), more = evbuffer_get_length(got);
    if (server->step != MVSRV_STEP_DATA || have + more < NET_PACKET_HEADER_SIZE)
        return false;
    uint8_t hdr[NET_PACKET_HEADER_SIZE];
    const size_t from_in = std::min(have, sizeof hdr);
    evbuffer_copyout(in, hdr, from_in);
    if (from_in < sizeof hdr)
        evbuffer_copyout(got, hdr + from_in, sizeof hdr - from_in);
    const net_packet_header h = net_packet_header_decode(hdr);
    // Bad sizes are the dispatcher's to refuse.
    if (h.size > NET_MAX_PACKET_SIZE || h.size < have + more || h.size - (have + more) < LARGE_REST_MIN)
        return false;
    const size_t rest = h.size - have;
    evbuffer_iovec v;
    bool placed = false;
    if (have > 0 && evbuffer_get_contiguous_space(in) == have) {
        // Already one block: is the room behind it the block's own?
        const uint8_t *start = evbuffer_pullup(in, ev_ssize_t(have));
        placed = evbuffer_reserve_space(in, ev_ssize_t(rest), &v, 1) == 1 &&
                 static_cast<uint8_t *>(v.iov_base) == start + have;
    }
    if (!placed && have > 0) {
        evbuffer *block = evbuffer_new();
        evbuffer_iovec b;
        if (!block || evbuffer_reserve_space(block, ev_ssize_t(h.size), &b, 1) != 1 ||
            evbuffer_copyout(in, b.iov_base, have) != ev_ssize_t(have)) {
            if (block)
                evbuffer_free(block);
            return false;
        }
        evbuffer_drain(in, have);
        b.iov_len = have;
        evbuffer_commit_space(block, &b, 1);
        evbuffer_add_buffer(in, block);
        evbuffer_free(block);
    }
    if (!placed && evbuffer_reserve_space(in, ev_ssize_t(rest), &v, 1) != 1)
        return false;
    auto *dst = static_cast<uint8_t *>(v.iov_base);
    const int taken = evbuffer_remove(got, dst, more);
    size_t filled = taken > 0 ? size_t(taken) : 0;
    if (filled == more && more >= LIBEVENT_READ_CAP && filled < rest) {
        // The reader took all it could: the rest is likely there.
        ssize_t n;
        do
            n = read(fd, dst + filled, rest - filled);
        while (n < 0 && errno == EINTR);
        // End of stream and errors show at the buffered reader's next read.
        if (n > 0)
            filled += size_t(n);
    }
    v.iov_len = filled;
    evbuffer_commit_space(in, &v, 1);
    return true;
}

void read_rest(mvsrv_server *server)
{
    bufferevent *bev = server->conn;
    if (!bev || server->ssl)
        return;
    evbuffer *got = bufferevent_get_input(bev);
    const int fd = bufferevent_getfd(bev);
    if (fd < 0 || !server->input || read_large_packet(server, got, fd) ||
        evbuffer_get_length(got) < LIBEVENT_READ_CAP)
        return;
    // The connection's own input buffer takes no bytes but its reader's:
    // the rest goes behind them into the packet buffer.
    evbuffer *in = server->input;
    if (evbuffer_add_buffer(in, got) != 0)
        return;
    evbuffer_iovec v[2];
    const int nv = evbuffer_reserve_space(in, ev_ssize_t(READ_MORE), v, 2);
    if (nv <= 0)
        return;
    iovec iov[2];
    for (int i = 0; i < nv; i++)
        iov[i] = {v[i].iov_base, v[i].iov_len};
    ssize_t n;
    do
        n = readv(fd, iov, nv);
    while (n < 0 && errno == EINTR);
    // End of stream and errors show at the buffered reader's next read.
    if (n <= 0)
        return;
    size_t left = size_t(n);
    int used = 0;
    for (; used < nv && left; used++) {
        v[used].iov_len = std::min(v[used].iov_len, left);
        left -= v[used].iov_len;
    }
    evbuffer_commit_space(in, v, used);
}

// A remainder smaller than this is read as it comes; a larger one is
// waited for whole, up to the cap.
constexpr size_t READ_MARK_MIN = 16 << 10;
constexpr size_t READ_MARK_MAX = 128 << 10;

} // namespace

void mvsrv_server_set_read_mark(mvsrv_server *server)
{
    const int fd = server->conn ? bufferevent_getfd(server->conn) : -1;
    if (fd < 0)
        return;
    int want = 0;
    const size_t have = server->input ? evbuffer_get_length(server->input) : 0;
    if (!server->ssl && server->step == MVSRV_STEP_DATA && have >= NET_PACKET_HEADER_SIZE) {
        uint8_t hdr[NET_PACKET_HEADER_SIZE];
        evbuffer_copyout(server->input, hdr, sizeof hdr);
        const net_packet_header h = net_packet_header_decode(hdr);
        if (h.size > have && h.size - have >= READ_MARK_MIN)
            want = int(std::min<size_t>(h.size - have, READ_MARK_MAX));
    }
    if (want == server->rcv_mark)
        return;
    const int value = want ? want : 1;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0)
        server->rcv_mark = want;
}

bool mvsrv_server_send_parts(mvsrv_server *server, const struct iovec *parts, int count)
{
    bufferevent *bev = server->conn;
    evbuffer *out = bev ? bufferevent_get_output(bev) : nullptr;
    if (!out)
        return false;
    size_t total = 0;
    for (int i = 0; i < count; i++)
        total += parts[i].iov_len;
    size_t skip = 0;
    const int fd = bufferevent_getfd(bev);
    if (!server->ssl && fd >= 0 && server->step == MVSRV_STEP_DATA && evbuffer_get_length(out) == 0) {
        ssize_t n;
        do
            n = writev(fd, parts, count);
        while (n < 0 && errno == EINTR);
        // A failure other than a full socket shows at the buffered
        // writer's next attempt.
        if (n > 0) {
            skip = size_t(n);
            server->tx_stamp_ms = monotonic_ms();
        }
        if (skip == total)
            return true;
    }
    if (evbuffer_expand(out, total - skip) != 0)
        return false;
    for (int i = 0; i < count; i++) {
        const auto *base = static_cast<const uint8_t *>(parts[i].iov_base);
        size_t len = parts[i].iov_len;
        if (skip >= len) {
            skip -= len;
            continue;
        }
        if (evbuffer_add(out, base + skip, len - skip) != 0)
            return false;
        skip = 0;
    }
    return true;
}

void mvsrv_server_read_cb(bufferevent *, void *arg)
{
    auto *server = static_cast<mvsrv_server *>(arg);
    read_rest(server);
    const int res = mvsrv_net_recv(server);
    if (res != 0) {
        connection_failed(server, uint32_t(res));
        return;
    }
    mvsrv_server_set_read_mark(server);
    if (server->step != MVSRV_STEP_DATA) {
        set_timeout_tmr(server);
    } else if (server->options & OPT_KEEPALIVE) {
        // Requests flow: the running timer sees the stamp when it fires
        // (one that is not running is armed) instead of being re-armed on
        // every read.
        server->rx_stamp_ms = monotonic_ms();
        if (server->timeout_tmr && !event_pending(server->timeout_tmr, EV_TIMEOUT, nullptr))
            set_timeout_tmr(server);
    }
}

void mvsrv_server_write_cb(bufferevent *, void *arg)
{
    auto *server = static_cast<mvsrv_server *>(arg);
    if (server->step != MVSRV_STEP_DATA || !server->ping_tmr ||
        !event_pending(server->ping_tmr, EV_TIMEOUT, nullptr)) {
        set_ping_tmr(server);
        return;
    }
    server->tx_stamp_ms = monotonic_ms();
}

void mvsrv_server_event_cb(bufferevent *bev, short events, void *arg)
{
    auto *server = static_cast<mvsrv_server *>(arg);
    log_ctx *log = &server->ctx->logger;
    if (events & BEV_EVENT_CONNECTED) {
        server->state = MVSRV_SERVER_HANDSHAKE;
        server->error = MVSRV_ERR_NONE;
        const int fd = bufferevent_getfd(bev);
        if (fd >= 0 && is_self_connect(fd)) {
            log_warning(log, "server %s:%hu: the connection met itself", server->host, server->port);
            connection_failed(server, MVSRV_ERR_SERVER_DOWN);
            return;
        }
        if (fd >= 0) {
            evutil_make_socket_closeonexec(fd);
            mvsrv_server_tune_socket(bev);
            peer_text(fd, server->peer, sizeof server->peer);
        }
        log_debug(log, "server %s:%hu: connected to %s", server->host, server->port, server->peer);
        const int res = mvsrv_net_send_handshake(server);
        if (res != 0) {
            server->state = MVSRV_SERVER_ERROR;
            server->error = uint32_t(res);
        }
        server->ping_interval = MVSRV_SERVER_PING_S;
        server->timeout = MVSRV_SERVER_TIMEOUT_S;
        set_timeout_tmr(server);
        set_ping_tmr(server);
        notify_state(server);
        return;
    }
    if (!(events & (BEV_EVENT_ERROR | BEV_EVENT_EOF)))
        return;
    uint32_t error = MVSRV_ERR_NONE;
    if (server->ssl && (server->tls_failed || !server->tls_done)) {
        // The TLS handshake or a record failed (logged where it happened).
        error = server->tls_done ? MVSRV_ERR_SERVER_DOWN : MVSRV_ERR_FAILED;
    } else if (events & BEV_EVENT_ERROR) {
        const int dns = server->ssl ? 0 : server->dns_error;
        error = dns ? MVSRV_ERR_RESOLVE : MVSRV_ERR_SERVER_DOWN;
        if (dns)
            log_warning(log, "server %s:%hu: %s", server->host, server->port, evutil_gai_strerror(dns));
        else
            log_warning(log, "server %s:%hu: connection error: %s", server->host, server->port,
                        evutil_socket_error_to_string(EVUTIL_SOCKET_ERROR()));
    } else {
        log_info(log, "server %s:%hu: connection closed", server->host, server->port);
    }
    connection_failed(server, error);
}

// ---------------------------------------------------------------------------
// Operations.

int mvsrv_server_connect(mvsrv_server *server)
{
    if (!server || (server->flags & MVSRV_SERVER_F_CALLBACK))
        return 1;
    if (server->conn)
        return server->state == MVSRV_SERVER_CONNECTED ? 2 : 0;
    mvsrv_ctx *ctx = server->ctx;
    if (server->reconnect_tmr)
        event_del(server->reconnect_tmr);
    // Deferred callbacks: the resolver and connect may fail before the call
    // below returns; the record is then handled from the loop.
    bufferevent *bev = bufferevent_socket_new(ctx->base, -1, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
    if (!bev)
        return 1;
    bufferevent_setcb(bev, mvsrv_server_read_cb, mvsrv_server_write_cb, mvsrv_server_event_cb, server);
    bufferevent_enable(bev, EV_READ | EV_WRITE);
    server->conn = bev;
    server->state = MVSRV_SERVER_CONNECTING;
    server->error = MVSRV_ERR_NONE;
    server->dns_error = 0;
    server->out_queued = 0;
    server->out_drained = 0;
    server->out_mark_time = 0;
    server->rcv_mark = 0;
    server->out_watched = evbuffer_add_cb(bufferevent_get_output(bev), output_cb, server) ? 1 : 0;
    // A look-up or connect that never ends counts as a failed attempt.
    server->timeout = MVSRV_SERVER_TIMEOUT_S;
    set_timeout_tmr(server);
    int res = 0;
    auto *lk = new (std::nothrow) mvsrv_lookup{server, nullptr};
    if (lk) {
        evutil_addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        hints.ai_flags = EVUTIL_AI_ADDRCONFIG;
        char port[8];
        snprintf(port, sizeof port, "%hu", server->port);
        server->lookup = lk;
        // A numeric host, or a failure found at once, calls back before
        // this returns (null then).
        if (evdns_getaddrinfo_request *req = evdns_getaddrinfo(ctx->dns, server->host, port, &hints, lookup_cb, lk))
            lk->req = req;
    }
    if (!lk) {
        log_error(&ctx->logger, "server %s:%hu: unable to connect", server->host, server->port);
        stop_server_tmrs(server);
        bufferevent_free(bev);
        server->conn = nullptr;
        server->out_watched = 0;
        server->state = MVSRV_SERVER_ERROR;
        server->error = MVSRV_ERR_FAILED;
        set_reconnect_tmr(server);
        res = 1;
    }
    notify_state(server);
    return res;
}

void mvsrv_server_reset(mvsrv_server *server, int reconnect)
{
    mvsrv_ctx *ctx = server->ctx;
    stop_server_tmrs(server);
    cancel_lookup(server);
    server->dns_error = 0;
    // Whatever this connection still owes the kernel ends here.
    mvsrv_urb_fail_server(ctx, server, -ENODEV);
    if (server->conn) {
        const int fd = bufferevent_getfd(server->conn);
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
        // A TLS filter frees the socket's buffer under it.
        bufferevent_free(server->conn);
        server->conn = nullptr;
    }
    server->out_watched = 0;
    server->out_queued = 0;
    server->rcv_mark = 0;
    if (server->input)
        evbuffer_drain(server->input, evbuffer_get_length(server->input));
    server->step = (server->flags & MVSRV_SERVER_F_CALLBACK) ? MVSRV_STEP_PREHANDSHAKE : MVSRV_STEP_HANDSHAKE;
    mvsrv_server_free_ssl(server);
    server->answer_sent = 0;
    server->list_complete = 0;
    server->peer[0] = 0;
    for (uint32_t i = 0; i < server->devices_cap && server->devices; i++) {
        mvsrv_device *d = server->devices[i];
        if (!d)
            continue;
        const uint32_t dev_id = d->info.id;
        // No device keeps its port past its connection, suspended or not:
        // the kernel's requests must not reach the next connection, and a
        // resume can only come for a device the next connection attaches.
        if (d->port)
            mvsrv_device_unplug(d);
        d->suspended = 0;
        mvsrv_device_requests_lost(d);
        if (d->state != MVSRV_DEVICE_IDLE) {
            if (d->state != MVSRV_DEVICE_WAITING) {
                d->state = MVSRV_DEVICE_WAITING;
                mvsrv_device_unplug(d);
            }
            d->info.available = 0;
            d->error = MVSRV_ERR_NONE;
            mvsrv_device_ui_notify(ctx, -1, MQUI_NOTIFY_DEVICE_STATE_CHANGED, server->id, dev_id, d);
        } else {
            mvsrv_device_free(server, dev_id);
            mvsrv_device_ui_notify(ctx, -1, MQUI_NOTIFY_DEVICE_REMOVED, server->id, dev_id, nullptr);
        }
    }
    if (reconnect)
        set_reconnect_tmr(server);
}

int mvsrv_server_disconnect(mvsrv_server *server, int force)
{
    if (!server)
        return 1;
    if (!force && mvsrv_server_is_busy(server))
        return 3;
    if (!server->conn)
        return 0;
    mvsrv_server_reset(server, 0);
    server->state = MVSRV_SERVER_IDLE;
    server->error = MVSRV_ERR_NONE;
    notify_state(server);
    return 0;
}

void mvsrv_server_data_phase(mvsrv_server *server)
{
    server->step = MVSRV_STEP_DATA;
    if (!(server->options & OPT_KEEPALIVE))
        stop_server_tmrs(server);
    server->state = MVSRV_SERVER_CONNECTED;
    server->error = MVSRV_ERR_NONE;
    notify_state(server);
}

int mvsrv_server_close_gracefully(mvsrv_server *server)
{
    if (!server->conn || mvsrv_net_send_conn_closed_gracefully(server) != 0)
        return 1;
    stop_server_tmrs(server);
    const int res = bufferevent_disable(server->conn, EV_READ) != 0 ? 1 : 0;
    bufferevent_setcb(server->conn, nullptr, close_write_cb, mvsrv_server_event_cb, server);
    return res;
}
