// Server side of a client daemon's connection: accept, connection ids, the
// set-up steps (handshake and option grant, TLS, server password), the
// initial device list, the data-phase dispatcher, writes, keep-alive and
// close. Main thread only.
#include "server/net.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "chan/deferred.h"
#include "chan/evt.h"
#include "chan/fdchan.h"
#include "chan/io-ssl.h"
#include "proto/framer.h"
#include "proto/wire.h"
#include "runtime/byteorder.h"
#include "runtime/check.h"
#include "runtime/log.h"
#include "runtime/rnd.h"
#include "server/conf-db.h"
#include "server/conf-limits.h"
#include "server/devmgr.h"
#include "server/main.h"
#include "server/net-cbc.h"
#include "server/net-auth.h"
#include "server/net-guard.h"
#include "server/srvglobals.h"
#include "runtime/ilist.h"

namespace {

// An intrusive list of every record, accepted and callback alike. net_client_link pushes each new
// one at the front.
NetClient *clients;  // newest first
// The last id handed out. net_generate_id goes on from it and wraps from 0xFFFFFFFF to 1, skipping
// 0.
uint32_t last_id;
// Orders the set-up steps peers complete (NetClient::progress).
unsigned long long progress_clock;
// Bytes announced by the partly received packets of every connection (each
// connection's share is its NetClient::partial).
size_t partial_total;

// This keeps partial_total equal to the sum of every record's partial. It is called when a packet
// becomes whole, when a larger size replaces the old share, and when a record is closed or freed.
void partial_release(NetClient *c)
{
    partial_total -= c->partial;
    c->partial = 0;
}

// A packet above the set-up size from a connection that holds no device is
// refused: such a connection has nothing to send but small requests.
bool packet_size_allowed(fdchan *ch, NetClient *c, uint32_t size)
{
    // Any connection may send up to NET_SETUP_PACKET_MAX bytes; only a connection holding a device
    // may send more.
    if (size <= NET_SETUP_PACKET_MAX || net_holds_a_device(ch))
        return true;
    log_limited(&netlgr, LOG_LEVEL_WARNING, "packet of %u bytes from %s, which holds no device: closing", size,
                c ? net_client_addr(c) : "?");
    return false;
}

constexpr uint32_t DEFAULT_PING_INTERVAL = 15;
constexpr uint32_t DEFAULT_PING_TIMEOUT = 45;

// Keep-alive values in force: the command line's, else the settings' daemon
// options, else the defaults.
void keepalive_in_force(int *interval, int *timeout)
{
    // -1 means the setting is not stored, the same as the negative command-line value. For
    // example, with no -t and no settings the result is an interval of 15 and a timeout of 45
    // seconds.
    int conf_interval = -1, conf_timeout = -1;
    // conf_get_ping_options takes the timeout before the interval.
    conf_get_ping_options(&conf_timeout, &conf_interval);
    *interval = ping_interval >= 0 ? ping_interval
                : conf_interval >= 0 ? conf_interval
                                     : int(DEFAULT_PING_INTERVAL);
    *timeout = ping_timeout >= 0 ? ping_timeout
               : conf_timeout >= 0 ? conf_timeout
                                   : int(DEFAULT_PING_TIMEOUT);
}

bool has_server_password()
{
    // An empty -P text counts as no password, so no challenge is sent.
    return server_password != nullptr && server_password[0] != '\0';
}

} // namespace

void net_client_unlink(NetClient *c)
{
    ilist_unlink(c);
}

// The whole device list is scanned on every call, so the cost grows with the number of devices.
bool net_holds_a_device(fdchan *ch)
{
    struct probe {
        fdchan *ch;
        bool found;
    } p = {ch, false};
    devmgr_map_devices(
        [](devmgr_entry *e, void *arg) {
            auto *pr = static_cast<probe *>(arg);
            if (e->holder == pr->ch)
                pr->found = true;
        },
        &p);
    return p.found;
}

void net_close_soon(NetClient *c)
{
    // The close is set up once per record. failed marks that it is already on its way, and a
    // record without a channel has nothing to close.
    if (c->failed || !c->channel)
        return;
    // The caller may still use the record (an error inside a write, a
    // device being handed over): close from the main loop instead of here.
    fdchan *ch = c->channel;
    c->failed = 1;
    // Both watches are removed at once, so the channel does no more reads or writes before the
    // deferred close.
    evt_del(fdchan_get_evt(ch), fdchan_get_fd(ch), EVT_EVENT_READ | EVT_EVENT_WRITE);
    // The handle is kept in close_timer, so client_free or net_cbc_lost can cancel it if the
    // record goes first.
    c->close_timer = deferred_run(
        [](int, void *arg) {
            auto *cl = static_cast<NetClient *>(arg);
            cl->close_timer = -1;
            if (cl->channel)
                net_close(cl->channel, 0);
        },
        {0, 0}, c);
    if (c->close_timer == -1)
        log_error(&netlgr, "unable to set timer");
}

namespace {

void client_unlink(NetClient *c)
{
    net_client_unlink(c);
}

void cancel_timer(int *t)
{
    if (*t != -1) {
        deferred_cancel(*t);
        *t = -1;
    }
}

// Releases everything the record owns: its timers, its place in the server-password queue, the
// answer waiting there, the device challenges, its share of the partial budget and its TLS object.
// It touches neither the channel nor the list, so callers must unlink first.
void client_free(NetClient *c)
{
    cancel_timer(&c->ping_timer);
    cancel_timer(&c->reconnect_timer);
    cancel_timer(&c->setup_timer);
    cancel_timer(&c->close_timer);
    net_guard_leave(&c->password_turn);
    explicit_bzero(c->password_answer, sizeof c->password_answer);
    net_auth_destroy(c->auth);
    partial_release(c);
    if (c->ssl)
        fdchan_io_ssl_destroy(c->ssl);
    std::free(c->host);
    std::free(c->password);
    std::free(c);
}

// ---- set-up readers ---------------------------------------------------------------

// Read filter of the set-up steps: delivers exactly client->expect bytes.
int exact_filter(fdchan *, int, iobuf *src, iobuf *dst, void *arg)
{
    // While fewer than expect bytes are buffered, or expect is 0 between steps, it returns 0:
    // nothing is delivered and the bytes stay buffered for the next step.
    auto *c = static_cast<NetClient *>(arg);
    const size_t n = c->expect;
    if (iobuf_size(src))
        c->heard = 1;
    if (n == 0 || iobuf_size(src) < n)
        return 0;
    if (iobuf_write(dst, iobuf_rptr(src), n) < 0)
        return -1;
    iobuf_mark_read(src, n);
    c->expect = 0; // one unit per step: the next step asks again
    // Every finished step stamps a fresh value of the global counter and the time, so place_of can
    // order set-up connections and find stalled ones.
    c->progress = ++progress_clock;
    c->step_ms = net_guard_now_ms();
    return 1;
}

} // namespace

void net_expect_bytes(NetClient *c, size_t n, fdchan_read_fn cb)
{
    // expect is read by exact_filter, so it is set before the filter, and the first pass already
    // knows the size.
    c->expect = n;
    fdchan_set_filter(c->channel, FDCHAN_DIRECTION_READ, exact_filter, c);
    // Bytes that came before this step are filtered on the next pass.
    fdchan_read(c->channel, cb);
}

namespace {

void expect_bytes(NetClient *c, size_t n, fdchan_read_fn cb)
{
    net_expect_bytes(c, n, cb);
}

// Data-phase read filter: one framed unit at a time (Part of the link's
// framing rules). A large packet moves from the raw buffer without a copy.
int packet_filter(fdchan *ch, int, iobuf *src, iobuf *dst, void *arg)
{
    // c may be nullptr; the budget check and its charge, which need the record, are then skipped.
    auto *c = static_cast<NetClient *>(arg);
    net_frame f;
    const int rc = net_frame_next({iobuf_rptr(src), iobuf_size(src)}, &f);
    // The skip bytes are consumed whatever the outcome, before the error and more-data cases
    // return.
    if (f.skip)
        iobuf_mark_read(src, f.skip);
    if (rc == NET_FRAME_ERROR) {
        log_limited(&netlgr, LOG_LEVEL_ERROR, "wrong packet size %u, closing connection", f.size_error);
        fdchan_set_error(ch, EPROTO);
        return -1;
    }
    if (rc == NET_FRAME_MORE) {
        // Room for the rest of a large packet, so that it arrives in place.
        if (iobuf_size(src) >= NET_PACKET_HEADER_SIZE) {
            // The packet's full size is the little-endian 32-bit field at offset 4 of the header.
            const uint32_t size = rt::get_le32(iobuf_rptr(src) + 4);
            if (!packet_size_allowed(ch, c, size)) {
                fdchan_set_error(ch, EMSGSIZE);
                return -1;
            }
            // A packet is charged once: partial equal to size means an earlier pass already
            // counted it. Its old share is dropped first, so it is not counted twice.
            if (c && size > iobuf_size(src) && c->partial != size) {
                // The memory the packet will take counts in the daemon-wide
                // budget from now until it is whole.
                partial_release(c);
                // The room left is the budget minus what all connections hold, clamped at zero.
                // For example, with a budget of 64 MiB and 60 MiB held, a packet of 5 MiB closes
                // the connection.
                if (size > limits.partial_budget - std::min(partial_total, limits.partial_budget)) {
                    static limit_log budget_log;
                    unsigned dropped = 0;
                    if (limit_log_allow(&budget_log, &dropped))
                        log_warning(&netlgr,
                                    "packet of %u bytes from %s would pass the budget of %zu bytes "
                                    "of partial packets (%zu held): closing (%u more not logged)",
                                    size, net_client_addr(c), limits.partial_budget, partial_total,
                                    dropped);
                    fdchan_set_error(ch, ENOBUFS);
                    return -1;
                }
                c->partial = size;
                partial_total += size;
            }
            // The buffer grows to hold the whole packet, so the rest is read in directly behind
            // the header.
            if (size > iobuf_size(src) && iobuf_expand(src, size - iobuf_size(src)) != 0)
                return -1;
        }
        return 0;
    }
    // A whole unit is here, so its charge on the budget ends.
    if (c && c->partial)
        partial_release(c);
    if (f.length > NET_SETUP_PACKET_MAX && !packet_size_allowed(ch, c, uint32_t(f.length))) {
        fdchan_set_error(ch, EMSGSIZE);
        return -1;
    }
    const size_t rest = iobuf_size(src) - f.length;
    // The swap is taken only when dst is empty and the leftover is shorter than the unit, so at
    // most rest bytes are copied rather than the whole unit.
    if (iobuf_size(dst) == 0 && rest < f.length) {
        // Swap the blocks: the unit stays where it was read, the (shorter)
        // rest is copied back.
        iobuf_swap(src, dst);
        iobuf_clear(src);
        if (rest) {
            if (iobuf_write(src, iobuf_rptr(dst) + f.length, rest) < 0)
                return -1;
            // The leftover now sits in src, so it is cut from the end of dst. For example, with
            // 1000 bytes buffered and a unit of 900, 100 bytes are copied back and dst ends 100
            // bytes earlier.
            dst->end -= rest;
        }
        return 1;
    }
    if (iobuf_write(dst, iobuf_rptr(src), f.length) < 0)
        return -1;
    iobuf_mark_read(src, f.length);
    return 1;
}

void net_packet_cb(fdchan *ch, const void *data, size_t length, void *context);

// Used as a write-done callback, so a refusal byte or a refusing handshake reply is sent before
// the channel closes.
void close_when_written(fdchan *ch, void *)
{
    net_close(ch, 0);
}

// Fires when set-up takes more than NET_SETUP_LIMIT_S seconds; net_send_init_data cancels it once
// set-up succeeds.
void setup_timeout_cb(int, void *arg)
{
    auto *c = static_cast<NetClient *>(arg);
    c->setup_timer = -1;
    log_limited(&netlgr, LOG_LEVEL_ERROR, "connection set-up not finished within %d s, closing", NET_SETUP_LIMIT_S);
    if (c->channel)
        net_close(c->channel, 0);
}

void init_data_after_status(fdchan *ch, void *context)
{
    net_send_init_data(ch, static_cast<NetClient *>(context));
}

// The server password's verdict, in its turn (net-guard.h).
void judge_server_password(NetClient *c)
{
    fdchan *ch = c->channel;
    // Whatever the peer sent since stays buffered for the data phase.
    evt_del(fdchan_get_evt(ch), fdchan_get_fd(ch), EVT_EVENT_READ);
    // With expect at 0, exact_filter delivers nothing more, so later bytes wait in the buffer.
    c->expect = 0;
    // A missing password is checked as the empty text. The answer is wiped right after the check,
    // whatever the verdict.
    const bool ok = net_challenge_check(c->challenge, server_password ? server_password : "", c->password_answer);
    explicit_bzero(c->password_answer, sizeof c->password_answer);
    if (!ok) {
        // net_guard_failure returns how long the address's next answer must wait; here that delay
        // is only logged.
        const unsigned delay = net_guard_failure(net_client_addr(c), c->password_turn.counted_as);
        log_limited(&netlgr, LOG_LEVEL_ERROR, "authentication error from %s, its next answer waits %u ms",
                    net_client_addr(c), delay);
        const uint8_t refused = 1;
        // A refusal is the single byte 1, and the channel closes once that byte is written.
        net_write(ch, &refused, 1, close_when_written);
        return;
    }
    net_guard_success(net_client_addr(c), c->password_turn.counted_as);
    const uint8_t accepted = 0;
    net_write(ch, &accepted, 1, init_data_after_status);
}

// The guard calls this when the turn comes. judge false means the wait could not be timed, and the
// connection is closed.
void server_password_turn(net_guard_turn *turn, bool judge)
{
    auto *c = static_cast<NetClient *>(turn->owner);
    // A connection that was closed or started failing after it queued gets no verdict.
    if (!c->channel || c->failed)
        return;
    if (judge) {
        judge_server_password(c);
        return;
    }
    log_error(&netlgr, "unable to set timer");
    net_close(c->channel, 0);
}

void net_authenticate_cb(fdchan *ch, const void *data, size_t length, void *context)
{
    auto *c = static_cast<NetClient *>(context);
    log_debug(&netlgr, "do authentication");
    if (!c) {
        log_error(&netlgr, "cannot get client context");
        net_close(ch, 0);
        return;
    }
    // Reading stops, so nothing after the answer is taken as part of it.
    evt_del(fdchan_get_evt(ch), fdchan_get_fd(ch), EVT_EVENT_READ);
    if (length != NET_CHALLENGE_SIZE) {
        net_close(ch, 0);
        return;
    }
    // Judged in its turn: at once when the address has no count for the
    // server password and nothing waiting for it, else after its delay. A
    // connection still waiting when the set-up limit strikes is closed
    // unjudged.
    std::memcpy(c->password_answer, data, NET_CHALLENGE_SIZE);
    c->password_turn.turn_came = server_password_turn;
    c->password_turn.owner = c;
    // The three outcomes are: judge now, close because no timer could be set, or wait for the turn
    // with a reader that catches early data.
    switch (net_guard_enter(net_client_addr(c), NET_GUARD_SERVER_PASSWORD, &c->password_turn)) {
    case net_guard_entry::judge_now:
        judge_server_password(c);
        break;
    case net_guard_entry::untimed:
        server_password_turn(&c->password_turn, false);
        break;
    case net_guard_entry::waiting:
        // A peer that goes away meanwhile takes its answer with it; one that
        // sends anything before its verdict is closed.
        expect_bytes(c, 1, [](fdchan *chan, const void *, size_t, void *) {
            // Any byte read while waiting closes the connection, and the answer leaves the queue
            // with the record.
            log_debug(&netlgr, "data before the password verdict, closing");
            net_close(chan, 0);
        });
        break;
    }
}

void net_start_authentication(fdchan *ch, NetClient *c)
{
    log_debug(&netlgr, "start authentication");
    // Each connection draws a fresh random challenge. If the draw fails, the channel closes before
    // anything is sent.
    if (rnd_bytes(c->challenge, sizeof c->challenge) != 0) {
        log_error(&netlgr, "no free memory");
        net_close(ch, 0);
        return;
    }
    // The challenge is written first, and then the answer's reader is set.
    net_write(ch, c->challenge, sizeof c->challenge, nullptr);
    expect_bytes(c, NET_CHALLENGE_SIZE, net_authenticate_cb);
}

// Runs once the handshake reply is written, so TLS starts only after the plain reply has gone out.
void net_init_cb(fdchan *ch, void *context)
{
    auto *c = static_cast<NetClient *>(context);
    if (c->options & OPT_SSL) {
        log_debug(&netlgr, "enabling SSL");
        c->ssl = fdchan_io_ssl_server_create(ch);
        if (!c->ssl) {
            log_error(&netlgr, "failed to create SSL server object");
            net_close(ch, 0);
            return;
        }
        if (fdchan_io_ssl_server_set_cert(ch, ssl_user_cert, ssl_user_key, c->ssl) != 0) {
            log_error(&netlgr, "failed to set SSL server certificate");
            net_close(ch, 0);
            return;
        }
        if (fdchan_io_ssl_server_start(ch, c->ssl) != 0) {
            log_error(&netlgr, "failed to start SSL server");
            net_close(ch, 0);
            return;
        }
        // From here on, every read and write on the channel goes through TLS.
        fdchan_set_io(ch, fdchan_io_ssl, c->ssl);
    }
    // Callback records never check the server password, because on those connections the client
    // authenticates the server instead.
    if (c->is_callback)
        net_cbc_after_handshake(ch, c);
    else if (has_server_password())
        net_start_authentication(ch, c);
    else
        net_send_init_data(ch, c);
}

void net_handshake_cb(fdchan *ch, const void *data, size_t length, void *context)
{
    auto *c = static_cast<NetClient *>(context);
    evt_del(fdchan_get_evt(ch), fdchan_get_fd(ch), EVT_EVENT_READ);
    if (length != NET_HANDSHAKE_SIZE) {
        net_close(ch, 0);
        return;
    }
    const net_handshake in = net_handshake_decode(static_cast<const uint8_t *>(data));
    const std::string text = net_version_text_printable(in);
    log_debug(&netlgr, "client requested options: 0x%x", in.options);
    log_debug(&netlgr, "client version: 0x%x, '%s'", in.version, text.c_str());
    net_handshake reply = net_handshake_make(NET_PROTOCOL_VERSION, MVTESSARD_VERSION, 0);
    bool refuse = false;
    // Both the current and the previous protocol version are accepted, and the reply echoes the
    // client's own version.
    if (in.version != NET_PROTOCOL_VERSION && in.version != NET_PROTOCOL_VERSION_PREVIOUS) {
        log_limited(&netlgr, LOG_LEVEL_ERROR, "incompatible version: 0x%x, '%s'", in.version, text.c_str());
        refuse = true;
    } else {
        reply.version = in.version;
        // Only the grantable options the client asked for are granted, but SSL is added whenever a
        // certificate was given, asked for or not.
        uint32_t granted = in.options & OPT_GRANTABLE;
        if (ssl_user_cert[0])
            granted |= OPT_SSL;
        if (!c->is_callback) {
            if (has_server_password()) {
                granted |= OPT_PASSWORD;
                // An accepted client must ask for the password option when the server has a
                // password. A callback client may ask for it only when a password is stored.
                if (!(in.options & OPT_PASSWORD)) {
                    log_limited(&netlgr, LOG_LEVEL_ERROR, "client didn't provide a password");
                    refuse = true;
                }
            }
        } else if (in.options & OPT_PASSWORD) {
            if (c->password && c->password[0]) {
                granted |= OPT_PASSWORD;
            } else {
                log_error(&netlgr, "callback client requires a password");
                refuse = true;
            }
        }
        // A client that requires SSL is refused when no certificate was given.
        if ((in.options & OPT_SSL) && !(granted & OPT_SSL)) {
            log_limited(&netlgr, LOG_LEVEL_ERROR, "client requires SSL connection");
            refuse = true;
        }
        log_debug(&netlgr, "server supports options: 0x%x", granted);
        c->options = granted;
        reply.options = granted;
    }
    uint8_t out[NET_HANDSHAKE_SIZE];
    net_handshake_encode(reply, out);
    // The reply is written even on refusal, so the client sees the server's answer before
    // close_when_written closes the channel.
    net_write(ch, out, sizeof out, refuse ? close_when_written : net_init_cb);
}

} // namespace

// ---- data phase ---------------------------------------------------------------------------

const char *net_client_addr(NetClient *c)
{
    // The text is cached in c->addr. net_accept_cb fills it at accept, and connect_done clears it
    // for callback records. If the lookup fails, it stays empty and is tried again on the next
    // call.
    if (!c->addr[0] && c->channel) {
        sockaddr_storage peer = {};
        socklen_t len = sizeof peer;
        if (getpeername(fdchan_get_fd(c->channel), reinterpret_cast<sockaddr *>(&peer), &len) == 0) {
            if (peer.ss_family == AF_INET)
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&peer)->sin_addr, c->addr,
                          sizeof c->addr);
            else if (peer.ss_family == AF_INET6)
                inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_addr, c->addr,
                          sizeof c->addr);
        }
    }
    return c->addr;
}

void net_send_init_data(fdchan *ch, NetClient *c)
{
    log_debug(&netlgr, "sending initial information about devices and server");
    // The device states carry this connection's own challenges.
    if (!c->auth && !(c->auth = net_auth_create(c))) {
        log_error(&netlgr, "unable to draw the device challenges, closing");
        net_close(ch, 0);
        return;
    }
    if (c->options & OPT_PING_OPTIONS)
        net_send_ping_options(ch);
    devmgr_map_devices(
        [](devmgr_entry *e, void *arg) {
            // Only shared devices are announced.
            if (e->shared)
                net_send_device_state(static_cast<fdchan *>(arg), e, 0);
        },
        ch);
    const auto end = net_packet_empty(PKT_DEVICE_LIST_END);
    // A callback record was already made ready in verdict_cb.
    if (!c->is_callback)
        c->ready = 1;
    net_client_used(c);
    // Set-up is over, so its limit timer is cancelled before the switch to packet framing.
    cancel_timer(&c->setup_timer);
    net_write(ch, end.data(), end.size(), nullptr);
    // The filter switches after the list is queued; bytes already buffered are framed as packets
    // from here on.
    fdchan_set_filter(ch, FDCHAN_DIRECTION_READ, packet_filter, c);
    fdchan_read(ch, net_packet_cb);
}

namespace {

void handle_features_and_connect(fdchan *ch, const uint8_t *unit, size_t first, size_t length)
{
    // The unit is a features packet of first bytes, followed by a connect request.
    std::span<const uint8_t> features(unit, first);
    std::span<const uint8_t> connect(unit + first, length - first);
    if (features.size() < NET_FEATURES_HEADER_SIZE || connect.size() != NET_CONNECT_REQUEST_SIZE)
        return;
    net_connect_request req;
    net_connect_request_decode(connect, &req);
    net_features f;
    std::vector<uint8_t> echo;
    const uint32_t feature_id = rt::get_le32(features.data() + 8);
    // Features are parsed only when they name the same device as the connect request.
    if (feature_id == req.device_id) {
        const int rc = net_features_parse(features, &f, &echo);
        if (rc == NET_FEATURES_WRONG_SIZE)
            log_limited(&netlgr, LOG_LEVEL_WARNING, "wrong feature size");
        else if (rc == NET_FEATURES_WRONG_ISO_SIZE)
            log_limited(&netlgr, LOG_LEVEL_WARNING, "wrong ISO cache feature size");
        else if (rc == NET_FEATURES_WRONG_INTR_SIZE)
            log_limited(&netlgr, LOG_LEVEL_WARNING, "wrong intr cache feature size");
        // The echo goes back only after a successful parse, ahead of the connect handling.
        if (rc == NET_FEATURES_OK)
            net_write(ch, echo.data(), echo.size(), nullptr);
    }
    log_debug(&netlgr, "device 0x%x features number %u", req.device_id, f.accepted);
    connect_device(ch, req, f);
}

void net_packet_cb(fdchan *ch, const void *data, size_t length, void *context)
{
    auto *c = static_cast<NetClient *>(context);
    const auto *p = static_cast<const uint8_t *>(data);
    // The framer delivers whole packets of at least 8 bytes.
    const net_packet_header h = net_packet_header_decode(p);
    std::span<const uint8_t> pkt(p, length);
    // A record that is failing gets nothing more, not even a new read.
    if (!c || c->failed)
        return;
    // The next read is asked for before the switch, so the channel keeps reading whatever the
    // handler does.
    fdchan_read(ch, net_packet_cb);
    // Only what changes something counts as use (net_client_used, where a
    // device is handed over, released or sent a request): pings, unknown
    // packets, refused connects and releases of devices the connection does
    // not hold keep no place at the connection cap.
    switch (h.type) {
    case PKT_PING:
        log_debug(&netlgr, "ping packet received");
        break;
    case PKT_DEVICE_CONNECT: {
        net_connect_request req;
        if (net_connect_request_decode(pkt, &req))
            connect_device(ch, req, net_features{});
        break;
    }
    case PKT_DEVICE_FEATURES: {
        // Joined with the connect request that follows it.
        const size_t first = h.size;
        // h.size is the features packet's own size, and any bytes past it are the joined connect
        // request. A unit holding only the features is ignored.
        if (first < length)
            handle_features_and_connect(ch, p, first, length);
        break;
    }
    case PKT_DEVICE_DISCONNECT: {
        uint32_t id;
        if (net_disconnect_decode(pkt, &id))
            disconnect_device(ch, id);
        break;
    }
    case PKT_URB:
        net_handle_urb(ch, pkt);
        break;
    case PKT_CLOSE_GRACEFULLY:
        if (c->is_callback)
            net_cbc_closed_by_peer(ch, c);
        else
            log_limited(&netlgr, LOG_LEVEL_WARNING, "close gracefully packet received for non callback connection");
        break;
    default:
        log_limited(&netlgr, LOG_LEVEL_WARNING, "unknown packet: type=0x%x, size=%d", h.type, int(h.size));
        break;
    }
}

// ---- keep-alive --------------------------------------------------------------------------

void net_ping_tmr_cb(int, void *arg);

} // namespace

// Every write to a ready connection calls this, which pushes the ping back by interval seconds. A
// ping therefore goes out only after interval seconds without output.
void net_ping_tmr_reset(NetClient *c)
{
    if (!(c->options & OPT_KEEPALIVE))
        return;
    int interval, timeout;
    keepalive_in_force(&interval, &timeout);
    if (c->ping_timer == -1) {
        if (interval >= 1) {
            c->ping_timer = deferred_run(net_ping_tmr_cb, {interval, 0}, c);
            if (c->ping_timer == -1)
                log_error(&netlgr, "unable to set timer");
        }
    } else if (interval < 1) {
        if (deferred_cancel(c->ping_timer) != 0)
            log_error(&netlgr, "unable to cancel timer");
        c->ping_timer = -1;
    } else if (deferred_reset_delay(c->ping_timer, {interval, 0}) != 0) {
        log_error(&netlgr, "unable to reset timer");
        // A reset that fails sets the slot to -1, so the next write starts a new timer.
        c->ping_timer = -1;
    }
}

namespace {

void net_ping_tmr_cb(int, void *arg)
{
    auto *c = static_cast<NetClient *>(arg);
    // The fired handle is spent, and the write below sets a new timer through net_ping_tmr_reset.
    c->ping_timer = -1;
    if (!c->channel)
        return;
    // One ping waits at most while the peer does not read.
    const auto ping = net_packet_empty(PKT_PING);
    net_write_latest(c->channel, NET_NOTICE_PING, ping.data(), ping.size());
    log_debug(&netlgr, "ping packet sent");
}

// A channel without a record is destroyed at once. One with a record closes from the main loop
// through net_close_soon.
void net_error_cb(fdchan *ch, int kind, int error, void *context)
{
    auto *c = static_cast<NetClient *>(context);
    log_debug(&netlgr, "channel error: in %d, error = %d", kind, error);
    if (!c) {
        fdchan_destroy(ch);
        return;
    }
    net_close_soon(c);
}

// Runs after PKT_CLOSE_GRACEFULLY is written. net_close already unlinked the record, so it is
// freed here and the context cleared before the channel is destroyed.
void free_after_close_packet(fdchan *ch, void *context)
{
    client_free(static_cast<NetClient *>(context));
    fdchan_set_context(ch, nullptr);
    fdchan_destroy(ch);
}

} // namespace

// ---- public -----------------------------------------------------------------------------------

size_t net_partial_bytes(void)
{
    return partial_total;
}

NetClient *net_clients(void)
{
    return clients;
}

NetClient *net_client_of(fdchan *ch)
{
    return ch ? static_cast<NetClient *>(fdchan_get_context(ch)) : nullptr;
}

// Tries each value after last_id in turn, skipping 0, and returns 0 once it wraps back to last_id.
// For example, when last_id is 0xFFFFFFFF, 1 is tried first.
uint32_t net_generate_id(void)
{
    uint32_t candidate = last_id + 1 == 0 ? 1 : last_id + 1;
    for (;;) {
        bool used = false;
        for (NetClient *c = clients; c; c = c->next) {
            if (c->id == candidate) {
                used = true;
                break;
            }
        }
        if (!used)
            break;
        candidate = candidate + 1 == 0 ? 1 : candidate + 1;
        if (candidate == last_id)
            return 0;
    }
    last_id = candidate;
    return candidate;
}

uint32_t net_socket_addr_ipv4(fdchan *ch)
{
    // Returns 0xFFFFFFFF when there is no channel, the lookup fails or the peer is not IPv4. The
    // address is left in network byte order.
    if (!ch)
        return 0xFFFFFFFF;
    sockaddr_in peer = {};
    socklen_t len = sizeof peer;
    if (getpeername(fdchan_get_fd(ch), reinterpret_cast<sockaddr *>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET)
        return 0xFFFFFFFF;
    return peer.sin_addr.s_addr;
}

namespace {

// One rate-limited warning per kind of refusal.
limit_log setup_refusals, address_refusals, total_refusals, stalled_refusals;

// dropped counts the lines held back since the last one was logged.
void refused_warning(limit_log *l, const char *addr, const char *why, unsigned cap)
{
    unsigned dropped = 0;
    if (limit_log_allow(l, &dropped))
        log_warning(&netlgr, "connection from %s refused: %s (%u) reached (%u more refusals not logged)",
                    addr, why, cap, dropped);
}

// The channels that hold a device, sorted.
std::vector<fdchan *> device_holders()
{
    std::vector<fdchan *> holders;
    devmgr_map_devices(
        [](devmgr_entry *e, void *arg) {
            if (e->holder)
                static_cast<std::vector<fdchan *> *>(arg)->push_back(e->holder);
        },
        &holders);
    // Sorted so that place_of can use binary_search.
    std::sort(holders.begin(), holders.end());
    return holders;
}

// Where a connection stands at the cap (net-guard.h), its place in the
// order it gives way in.
net_guard_place place_of(const NetClient *c, long now, long long now_ms, const std::vector<fdchan *> &holders)
{
    // Failed connections, and ready ones that hold a device, keep their place.
    net_guard_place p = {c->addr, net_guard_stage::keeps, 0};
    if (c->failed)
        return p;
    if (!c->ready) {
        // A password answer that waits its turn waits for the daemon, not
        // for the peer.
        const bool peers_turn = c->password_turn.queue == nullptr;
        // A set-up connection whose last step is more than NET_SETUP_STALL_MS old counts as
        // stalled. Otherwise it counts as set-up if it has sent anything, and silent if not.
        // Set-up connections are ordered by their step counter.
        p.stage = peers_turn && now_ms - c->step_ms > NET_SETUP_STALL_MS ? net_guard_stage::stalled
                  : c->heard                                             ? net_guard_stage::setup
                                                                         : net_guard_stage::silent;
        p.since = (long long)c->progress;
    } else if (!std::binary_search(holders.begin(), holders.end(), c->channel)) {
        // A ready connection without a device counts as idle after NET_IDLE_GIVE_WAY_S seconds
        // without a request, and is ordered by the time of its last request.
        p.stage = now - c->last_request >= NET_IDLE_GIVE_WAY_S ? net_guard_stage::idle : net_guard_stage::used;
        p.since = c->last_request;
    }
    return p;
}

// At the cap: closes the connection that gives way for one from addr
// (net-guard.h); why none may (nobody, own_stalled) when it is refused.
net_guard_reason make_room(const char *addr)
{
    const std::vector<fdchan *> holders = device_holders();
    const long now = net_guard_now_s();
    const long long now_ms = net_guard_now_ms();
    std::vector<NetClient *> who;
    std::vector<net_guard_place> places;
    for (NetClient *c = clients; c; c = c->next) {
        // Callback connections and records without a channel never give way.
        if (!c->channel || c->is_callback)
            continue;
        who.push_back(c);
        places.push_back(place_of(c, now, now_ms, holders));
    }
    // Oldest first, so that the older of equals gives way.
    std::reverse(who.begin(), who.end());
    std::reverse(places.begin(), places.end());
    const net_guard_choice g = net_guard_gives_way(places, addr);
    if (g.place == NET_GUARD_NOBODY)
        return g.why;
    // who and places are filled side by side, so the guard's index names the same connection in
    // both.
    NetClient *c = who[g.place];
    const unsigned cap = limits.max_connections;
    // One line of each kind a second at most.
    if (g.why == net_guard_reason::stalled) {
        log_limited(&netlgr, LOG_LEVEL_INFO,
                    "connection limit (%u) reached: closing one stalled in its set-up for %lld ms, from %s (%u "
                    "connections), for one from %s (%u connections)",
                    cap, now_ms - c->step_ms, c->addr, g.its_address, addr, g.newcomers);
    } else if (g.why == net_guard_reason::idle) {
        log_limited(&netlgr, LOG_LEVEL_INFO,
                    "connection limit (%u) reached: closing an idle one without a device, from %s (%u "
                    "connections), for one from %s (%u connections, as many as the busiest address)",
                    cap, c->addr, g.its_address, addr, g.newcomers);
    } else if (places[g.place].stage == net_guard_stage::silent) {
        log_limited(&netlgr, LOG_LEVEL_INFO,
                    "connection limit (%u) reached: closing a silent one of the busiest address, %s (%u "
                    "connections), for one from %s (%u connections)",
                    cap, c->addr, g.its_address, addr, g.newcomers);
    } else if (places[g.place].stage == net_guard_stage::setup) {
        log_limited(&netlgr, LOG_LEVEL_INFO,
                    "connection limit (%u) reached: closing an unfinished one of the busiest address, %s (%u "
                    "connections), for one from %s (%u connections)",
                    cap, c->addr, g.its_address, addr, g.newcomers);
    } else if (places[g.place].stage == net_guard_stage::idle) {
        log_limited(&netlgr, LOG_LEVEL_INFO,
                    "connection limit (%u) reached: closing an idle one without a device of the busiest address, "
                    "%s (%u connections), for one from %s (%u connections)",
                    cap, c->addr, g.its_address, addr, g.newcomers);
    } else {
        log_limited(&netlgr, LOG_LEVEL_INFO,
                    "connection limit (%u) reached: closing the least recently used one without a device of the "
                    "busiest address, %s (%u connections), for one from %s (%u connections)",
                    cap, c->addr, g.its_address, addr, g.newcomers);
    }
    // The chosen connection closes at once, so the new one fits under the cap.
    net_close(c->channel, 0);
    return g.why;
}

// The caps on client connections: in all, from one address, and from one
// address still in set-up. At the global cap one connection without a
// device makes room (make_room), else the new one is refused. True when
// the new connection may go on.
bool admit_connection(const char *addr)
{
    unsigned total = 0, same = 0, same_setup = 0;
    for (NetClient *c = clients; c; c = c->next) {
        if (!c->channel)
            continue;
        total++;
        // Callback connections count only towards the total; the per-address caps apply to
        // accepted connections alone.
        if (c->is_callback || std::strcmp(c->addr, addr) != 0)
            continue;
        same++;
        if (!c->ready)
            same_setup++;
    }
    // The caps are checked in order: set-up per address, then per address, then in all. Only the
    // last one can make room by closing another connection.
    if (same_setup >= limits.max_setup_per_address) {
        refused_warning(&setup_refusals, addr, "connections in set-up from the address", limits.max_setup_per_address);
        return false;
    }
    if (same >= limits.max_per_address) {
        refused_warning(&address_refusals, addr, "connections from the address", limits.max_per_address);
        return false;
    }
    if (total >= limits.max_connections) {
        const net_guard_reason why = make_room(addr);
        // own_stalled means the newcomer's own address holds a stalled set-up, and the newcomer is
        // then refused.
        if (why == net_guard_reason::own_stalled) {
            unsigned dropped = 0;
            if (limit_log_allow(&stalled_refusals, &dropped))
                log_warning(&netlgr,
                            "connection from %s refused: connections in all (%u) reached, and the address holds one "
                            "stalled in its set-up (%u more refusals not logged)",
                            addr, limits.max_connections, dropped);
            return false;
        }
        if (why == net_guard_reason::nobody) {
            refused_warning(&total_refusals, addr, "connections in all", limits.max_connections);
            return false;
        }
    }
    return true;
}

} // namespace

void net_accept_cb(evt *, int error, int fd)
{
    if (error) {
        log_error(&netlgr, "accept() failed: %d", error);
        return;
    }
    sockaddr_in peer = {};
    socklen_t len = sizeof peer;
    // An address that cannot be read counts under the text unknown for the caps.
    char addr[INET_ADDRSTRLEN] = "unknown";
    int port = 0;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0 && peer.sin_family == AF_INET) {
        inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
        port = ntohs(peer.sin_port);
    }
    log_limited(&netlgr, LOG_LEVEL_INFO, "new connection from %s:%d", addr, port);
    // Admission comes before any allocation, so a refused connection costs only its descriptor,
    // which is closed here.
    if (!admit_connection(addr)) {
        close(fd);
        return;
    }
    fdchan *ch = fdchan_create(fd, nullptr, nullptr);
    if (!ch) {
        close(fd);
        return;
    }
    auto *c = static_cast<NetClient *>(std::calloc(1, sizeof(NetClient)));
    if (!c) {
        log_error(&netlgr, "no free memory");
        fdchan_destroy(ch);
        return;
    }
    c->ping_timer = c->reconnect_timer = c->setup_timer = c->close_timer = -1;
    // A new connection takes a fresh counter value, so make_room sees it as the newest in set-up.
    c->progress = ++progress_clock;
    c->step_ms = net_guard_now_ms();
    std::snprintf(c->addr, sizeof c->addr, "%s", addr);
    c->id = net_generate_id();
    if (c->id == 0) {
        log_error(&netlgr, "unable to generate id");
        std::free(c);
        fdchan_destroy(ch);
        return;
    }
    c->channel = ch;
    // The record becomes the channel's context, which net_client_of and every callback read.
    fdchan_set_context(ch, c);
    net_output_begin(ch);
    net_client_link(c);
    log_debug(&netlgr, "start handshake, fd=%d", fd);
    fdchan_set_last_activity(ch, time(nullptr));
    // Starts the set-up limit and waits for the client's handshake.
    net_expect_handshake(c);
}

void net_client_used(NetClient *c)
{
    // Stamps the time of the last real request, which place_of uses to find idle connections.
    if (c)
        c->last_request = net_guard_now_s();
}

void net_client_link(NetClient *c)
{
    ilist_push_front(&clients, c);
}

void net_expect_handshake(NetClient *c)
{
    fdchan_set_error_cb(c->channel, net_error_cb);
    // The set-up limit runs from the handshake on, for accepted and callback connections alike.
    c->setup_timer = deferred_run(setup_timeout_cb, {NET_SETUP_LIMIT_S, 0}, c);
    expect_bytes(c, NET_HANDSHAKE_SIZE, net_handshake_cb);
}

void net_write(fdchan *ch, const void *data, size_t length, void (*done)(fdchan *, void *))
{
    auto *c = net_client_of(ch);
    RT_CHECK(c != nullptr);
    // A failing connection accepts no further output.
    if (c->failed)
        return;
    net_output_grace_check(c);
    fdchan_write(ch, data, length, done);
    // No pings are sent during set-up, so any running ping timer is cancelled.
    if (c->ready) {
        net_ping_tmr_reset(c);
    } else if (c->ping_timer != -1) {
        cancel_timer(&c->ping_timer);
    }
}

void net_write_latest(fdchan *ch, uint64_t key, const void *data, size_t length)
{
    auto *c = net_client_of(ch);
    RT_CHECK(c != nullptr);
    if (c->failed)
        return;
    net_output_grace_check(c);
    fdchan_write_latest(ch, key, data, length);
    if (c->ready)
        net_ping_tmr_reset(c);
}

void net_writev(fdchan *ch, const struct iovec *parts, int count)
{
    auto *c = net_client_of(ch);
    RT_CHECK(c != nullptr);
    if (c->failed)
        return;
    net_output_grace_check(c);
    fdchan_writev(ch, parts, count);
    if (c->ready) {
        net_ping_tmr_reset(c);
    } else if (c->ping_timer != -1) {
        cancel_timer(&c->ping_timer);
    }
}

void net_close(fdchan *ch, int graceful)
{
    auto *c = net_client_of(ch);
    log_debug(&netlgr, "closing channel, fd=%d", fdchan_get_fd(ch));
    // Devices are given back first, whatever kind of close follows.
    net_release_devices_of(ch);
    if (!c) {
        fdchan_destroy(ch);
        return;
    }
    partial_release(c);
    // Only a ready connection that is not failing closes gracefully: PKT_CLOSE_GRACEFULLY goes out
    // first, and the record is freed once that packet is written.
    if (graceful && c->ready && !c->failed) {
        client_unlink(c);
        c->ready = 0;
        cancel_timer(&c->ping_timer);
        cancel_timer(&c->setup_timer);
        // Nothing follows the close packet.
        fdchan_drop_all_latest(ch);
        const auto pkt = net_packet_empty(PKT_CLOSE_GRACEFULLY);
        fdchan_write(ch, pkt.data(), pkt.size(), free_after_close_packet);
        return;
    }
    if (c->is_callback) {
        // A lost callback connection is kept and called again later; its
        // held answers go with the connection.
        net_auth_destroy(c->auth);
        c->auth = nullptr;
        c->channel = nullptr;
        fdchan_set_context(ch, nullptr);
        fdchan_destroy(ch);
        net_cbc_lost(c);
        return;
    }
    // The record is unlinked and freed, and then the channel is destroyed with no context, so no
    // callback reaches the freed record.
    client_unlink(c);
    c->channel = nullptr;
    client_free(c);
    fdchan_set_context(ch, nullptr);
    fdchan_destroy(ch);
}

void net_close_all(void)
{
    // Callback records without a channel are freed first. The others lose is_callback and are
    // freed below like accepted records.
    net_cbc_shutdown();
    // Shutdown: the main loop has ended and will not run the channels'
    // deferred release, so each channel is released here at once.
    while (clients) {
        NetClient *c = clients;
        fdchan *ch = c->channel;
        if (ch)
            net_release_devices_of(ch);
        client_unlink(c);
        client_free(c);
        if (ch) {
            evt *e = fdchan_get_evt(ch);
            const int fd = fdchan_get_fd(ch);
            evt_del(e, fd, EVT_EVENT_READ | EVT_EVENT_WRITE);
            // Both the plain and the deferred watches are removed before the channel is destroyed
            // directly.
            evt_del(e, fd, EVT_EVENT_DEFERRED | EVT_EVENT_READ | EVT_EVENT_WRITE);
            fdchan_internal_destroy(ch);
        }
    }
}

namespace {

// Bytes the client sent that the loop has not read yet (after the server
// itself was stopped, say): such a client is not silent.
bool input_pending(fdchan *ch)
{
    // FIONREAD gives the number of unread bytes; an error or a missing descriptor counts as
    // nothing pending.
    int n = 0;
    const int fd = fdchan_get_fd(ch);
    return fd >= 0 && ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

} // namespace

void close_dead_clients(void)
{
    net_output_close_overdue();
    int interval, timeout;
    keepalive_in_force(&interval, &timeout);
    // A timeout of 0 turns off the check for silent clients.
    if (timeout == 0)
        return;
    const time_t now = time(nullptr);
    // A failed clock reading (0 or below) skips the whole pass.
    if (now <= 0)
        return;
    NetClient *c = clients;
    while (c) {
        // next is taken before net_close, which may free c.
        NetClient *next = c->next;
        if (c->channel && !c->failed && (c->options & OPT_KEEPALIVE)) {
            const time_t last = fdchan_get_last_activity(c->channel);
            // Closed only when silent for longer than the timeout with nothing unread. For
            // example, with a timeout of 45, the connection closes after 46 seconds of silence.
            if (last > 0 && timeout < now - last && !input_pending(c->channel)) {
                log_info(&netlgr, "client 0x%x silent for %ld s, closing", c->id, long(now - last));
                net_close(c->channel, 0);
            }
        }
        c = next;
    }
}

void net_send_ping_options(fdchan *ch)
{
    int interval, timeout;
    keepalive_in_force(&interval, &timeout);
    uint8_t pkt[NET_PING_OPTIONS_SIZE];
    // Values are sent as unsigned 32-bit numbers; they are never negative here, because
    // keepalive_in_force picks only values of 0 or more.
    net_ping_options_encode(uint32_t(interval), uint32_t(timeout), pkt);
    net_write(ch, pkt, sizeof pkt, nullptr);
}

void net_ping_options_notify(void)
{
    int interval, timeout;
    keepalive_in_force(&interval, &timeout);
    uint8_t pkt[NET_PING_OPTIONS_SIZE];
    net_ping_options_encode(uint32_t(interval), uint32_t(timeout), pkt);
    // Only ready connections that asked for OPT_PING_OPTIONS hear of new values, and each keeps
    // only the latest notice queued.
    for (NetClient *c = clients; c; c = c->next)
        if (c->ready && c->channel && !c->failed && (c->options & OPT_PING_OPTIONS))
            net_write_latest(c->channel, NET_NOTICE_PING_OPTIONS, pkt, sizeof pkt);
}
