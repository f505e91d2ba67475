// The client's side of the daemon link on a server connection: the step
// machine over the received bytes (handshake, server-password answer, data
// phase), the data-phase dispatcher and the ping and close packets.
#include "client/net.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <cstring>
#include <string>

#include "client/dev.h"
#include "client/mvsrv.h"
#include "client/server.h"
#include "client/urb-cache.h"
#include "client/urb.h"
#include "proto/wire.h"
#include "runtime/byteorder.h"
#include "runtime/rnd.h"

namespace {

// The step function of the record's current step.
int run_step(mvsrv_server *server, size_t *consumed)
{
    // Picks the step function from the record's step. The AUTH step splits by whether the record
    // is calling-in, since such a record runs its own password exchange. An unknown step consumes
    // nothing and fails, which ends the receive loop.
    switch (server->step) {
    case MVSRV_STEP_PREHANDSHAKE:
        return recv_prehandshake(server, consumed);
    case MVSRV_STEP_HANDSHAKE:
        return recv_handshake(server, consumed);
    case MVSRV_STEP_AUTH:
        if (server->flags & MVSRV_SERVER_F_CALLBACK)
            return recv_cb_auth(server, consumed);
        return recv_auth(server, consumed);
    case MVSRV_STEP_DATA:
        return recv_data(server, consumed);
    default:
        *consumed = 0;
        return MVSRV_ERR_FAILED;
    }
}

void protocol_error(mvsrv_server *server)
{
    log_error(&server->ctx->logger, " network protocol error, server %s:%hu", server->host, server->port);
}

// Minimum size of each packet type the client handles; 0 for types it
// does not know.
size_t min_size(uint32_t type)
{
    // Each minimum counts the whole packet, header included, as h.size does in recv_data. A type
    // that returns 0 passes any size and reaches the dispatcher's default branch.
    switch (type) {
    case PKT_PING:
    case PKT_DEVICE_LIST_END:
    case PKT_CLOSE_GRACEFULLY:
        return 8;
    case PKT_DEVICE_CONNECT:
        return 16;
    case PKT_DEVICE_DISCONNECT:
    case PKT_DEVICE_FEATURES:
        return 12;
    case PKT_DEVICE_INFO:
        return 9;
    case PKT_URB:
        return NET_URB_PACKET_MIN;
    case PKT_DATA_URB:
        return NET_DATA_URB_HEADER_SIZE;
    case PKT_PING_OPTIONS:
        return NET_PING_OPTIONS_SIZE;
    case PKT_ISO_DATA:
        return NET_ISO_DATA_HEADER_SIZE;
    default:
        return 0;
    }
}

void ping_options(mvsrv_server *server, const uint8_t *pkt, size_t size)
{
    uint32_t interval = 0, timeout = 0;
    net_ping_options_decode({pkt, size}, &interval, &timeout);
    log_debug(&server->ctx->logger, " server %s:%hu ping options %u:%u", server->host, server->port, timeout,
              interval);
    // The interval is kept within 1..0xFFFFFFFE so that interval + 1 cannot wrap, and the timeout
    // is forced above the interval. For example, interval 10 with timeout 5 becomes timeout 11,
    // and 0 with 0 becomes 1 and 2.
    if (interval == 0)
        interval = 1;
    else if (interval == 0xFFFFFFFF)
        interval = 0xFFFFFFFE;
    if (timeout <= interval)
        timeout = interval + 1;
    server->ping_interval = interval;
    server->timeout = timeout;
    // Outside the data phase only the stored values change; the timers take them through ping_s
    // and timeout_s when next armed, unless the context sets its own values, which take
    // precedence.
    if (server->step == MVSRV_STEP_DATA && (server->options & OPT_KEEPALIVE)) {
        mvsrv_net_send_ping(server);
        // The server's pace applies from now, not from the next time the
        // output drains (which a busy or stalled connection may not do).
        set_ping_tmr(server);
        set_timeout_tmr(server);
    }
}

// Returns 0 to keep reading, or an error that makes mvsrv_net_recv stop and end the connection.
// pkt points at the whole packet, header included, and size has already passed min_size.
int dispatch(mvsrv_server *server, uint32_t type, uint8_t *pkt, size_t size)
{
    log_ctx *log = &server->ctx->logger;
    switch (type) {
    case PKT_PING:
        return 0;
    case PKT_DEVICE_CONNECT:
        return recv_device_connect_reply(server, pkt, size);
    case PKT_DEVICE_DISCONNECT:
        return recv_device_disconnect(server, pkt, size);
    case PKT_DEVICE_INFO: {
        mvsrv_dev_info info;
        memset(&info, 0, sizeof info);
        // The info decoder gets only the body after the header. A positive result is passed on as
        // the error, while a negative one becomes MVSRV_ERR_FAILED.
        const int res = mvsrv_dev_pkt2info(pkt + NET_PACKET_HEADER_SIZE, size - NET_PACKET_HEADER_SIZE, &info);
        if (res != 0) {
            log_error(log, " device info packet error, server %s:%hu", server->host, server->port);
            return res > 0 ? res : int(MVSRV_ERR_FAILED);
        }
        return recv_device_info(server, &info);
    }
    case PKT_DEVICE_LIST_END:
        server->list_complete = 1;
        return 0;
    case PKT_URB:
        recv_urb_packet(server->ctx, pkt, size, server);
        return 0;
    case PKT_DATA_URB:
        recv_data_urb(server, pkt, size);
        return 0;
    case PKT_ISO_DATA:
        recv_iso_data(server, pkt, size);
        return 0;
    // Returned as an error so the receive loop stops and the connection ends as if the server were
    // lost.
    case PKT_CLOSE_GRACEFULLY:
        log_info(log, " server %s:%hu closes the connection", server->host, server->port);
        return MVSRV_ERR_SERVER_DOWN;
    case PKT_PING_OPTIONS:
        ping_options(server, pkt, size);
        return 0;
    case PKT_DEVICE_FEATURES:
        return recv_device_features(server, pkt, size);
    // Unknown types are skipped rather than fatal: recv_data has already set consumed to their
    // declared size.
    default:
        log_warning(log, " unknown command: %u", type);
        return 0;
    }
}

} // namespace

int mvsrv_net_write(mvsrv_server *server, const void *data, size_t length)
{
    // A record without a connection counts as a failed write. bufferevent_write only queues, so 0
    // means the bytes are buffered, not yet sent.
    if (!server->conn || bufferevent_write(server->conn, data, length) != 0)
        return 1;
    return 0;
}

int mvsrv_net_recv(mvsrv_server *server)
{
    // All bytes the bufferevent holds move into the record's own input buffer, where partial
    // records wait between calls.
    if (!server->conn || !server->input ||
        evbuffer_add_buffer(server->input, bufferevent_get_input(server->conn)) != 0)
        return MVSRV_ERR_FAILED;
    int res;
    size_t consumed;
    // Each pass runs the current step, which the previous pass may have changed. The loop stops on
    // an error or when a step consumes nothing because it needs more bytes; bytes a failing step
    // consumed are still drained first.
    do {
        consumed = 0;
        res = run_step(server, &consumed);
        if (consumed)
            evbuffer_drain(server->input, consumed);
    } while (res == 0 && consumed > 0);
    return res;
}

int mvsrv_net_send_handshake(mvsrv_server *server)
{
    // server->options keeps everything the client asks for, OPT_PASSWORD included; recv_handshake
    // later intersects it with the server's reply.
    uint32_t options = MVSRV_NET_OPTIONS;
    if (server->flags & MVSRV_SERVER_F_TLS)
        options |= OPT_SSL;
    server->options = options;
    uint32_t written = options;
    // A calling-in record with no callback password configured leaves OPT_PASSWORD off the wire,
    // while its stored options still carry it.
    if ((server->flags & MVSRV_SERVER_F_CALLBACK) && server->ctx->conf && !server->ctx->conf->cb_passwd[0])
        written &= ~OPT_PASSWORD;
    uint8_t rec[NET_HANDSHAKE_SIZE];
    net_handshake_encode(net_handshake_make(NET_PROTOCOL_VERSION, MVSRV_VERSION, written), rec);
    return mvsrv_net_write(server, rec, sizeof rec);
}

int mvsrv_net_send_ping(mvsrv_server *server)
{
    uint8_t pkt[NET_PACKET_HEADER_SIZE];
    // A bare header whose size field is the header size, with no body.
    net_packet_header_encode(PKT_PING, NET_PACKET_HEADER_SIZE, pkt);
    return mvsrv_net_write(server, pkt, sizeof pkt);
}

int mvsrv_net_send_conn_closed_gracefully(mvsrv_server *server)
{
    uint8_t pkt[NET_PACKET_HEADER_SIZE];
    net_packet_header_encode(PKT_CLOSE_GRACEFULLY, NET_PACKET_HEADER_SIZE, pkt);
    return mvsrv_net_write(server, pkt, sizeof pkt);
}

int recv_handshake(mvsrv_server *server, size_t *consumed)
{
    *consumed = 0;
    log_ctx *log = &server->ctx->logger;
    // Nothing is consumed until the whole handshake record is buffered.
    if (evbuffer_get_length(server->input) < NET_HANDSHAKE_SIZE)
        return 0;
    uint8_t rec[NET_HANDSHAKE_SIZE];
    evbuffer_copyout(server->input, rec, sizeof rec);
    *consumed = NET_HANDSHAKE_SIZE;
    const net_handshake h = net_handshake_decode(rec);
    std::string text = net_version_text_printable(h);
    // The text is cut so that it fits server->version with its terminating NUL; the memcpy below
    // then copies at most MVSRV_SERVER_VERSION_SIZE bytes.
    if (text.size() > MVSRV_SERVER_VERSION_SIZE - 1)
        text.resize(MVSRV_SERVER_VERSION_SIZE - 1);
    const uint32_t asked = server->options;
    log_debug(log, "server version: 0x%x, '%s'", h.version, text.c_str());
    log_debug(log, "server options: 0x%x", h.options);
    log_debug(log, "client options: 0x%x", asked);
    // Every check from here to the memcpy returns before the record's version or options change.
    if (h.version != NET_PROTOCOL_VERSION)
        return MVSRV_ERR_VERSION;
    // TLS asked for but not offered is refused. The message only says which setting demanded it: a
    // trusted file or name check without "ssl require", or otherwise the requirement itself.
    if ((asked & OPT_SSL) && !(h.options & OPT_SSL)) {
        log_warning(log, "server don't use SSL certificate");
        const mvsrv_conf *conf = server->ctx->conf;
        const bool by_trust = conf && !conf->ssl_require && (conf->ssl_trusted[0] || conf->ssl_check_cn);
        log_error(log, "server %s:%hu offers no TLS, which %s: plain text refused", server->host, server->port,
                  by_trust ? "the configured trusted file or name check requires" : "is required for it");
        return MVSRV_ERR_TLS;
    }
    const bool callback = server->flags & MVSRV_SERVER_F_CALLBACK;
    const bool cb_password = callback && server->ctx->conf && server->ctx->conf->cb_passwd[0];
    if (cb_password && !(h.options & OPT_PASSWORD)) {
        log_warning(log, "callback server didn't provide a password");
        return MVSRV_ERR_AUTH;
    }
    memcpy(server->version, text.c_str(), text.size() + 1);
    // Options become those both sides set, except OPT_SSL, which follows the server: a server
    // offering TLS is spoken to over TLS even if the client did not ask.
    server->options = asked & h.options;
    if (h.options & OPT_SSL) {
        server->options |= OPT_SSL;
        log_debug(log, "enabling SSL");
        // The server speaks TLS from its reply on: anything already received
        // after the reply cannot be plaintext of this protocol.
        if (evbuffer_get_length(server->input) > NET_HANDSHAKE_SIZE) {
            protocol_error(server);
            return MVSRV_ERR_FAILED;
        }
        if (mvsrv_server_make_ssl(server) != 0)
            return MVSRV_ERR_FAILED;
    }
    // Without a callback password, a calling-in record goes straight to confirmation. With one, it
    // moves to AUTH and sends a random challenge that the caller must answer, which recv_cb_auth
    // checks.
    if (callback) {
        if (!cb_password)
            return mvsrv_net_cb_confirm(server);
        server->step = MVSRV_STEP_AUTH;
        rnd *r = rnd_create();
        if (!r) {
            log_error(log, "no free memory");
            return MVSRV_ERR_FAILED;
        }
        rnd_get(r, server->challenge, sizeof server->challenge);
        rnd_destroy(r);
        return mvsrv_net_write(server, server->challenge, sizeof server->challenge) ? int(MVSRV_ERR_FAILED) : 0;
    }
    // A dialled record gets the password exchange only if both sides kept OPT_PASSWORD; otherwise
    // the data phase starts now.
    if (server->options & OPT_PASSWORD)
        server->step = MVSRV_STEP_AUTH;
    else
        mvsrv_server_data_phase(server);
    return 0;
}

int recv_auth(mvsrv_server *server, size_t *consumed)
{
    *consumed = 0;
    // Two stages keyed on answer_sent. First the server's challenge is read and answered with the
    // record's password; then a single status byte follows, where 0 enters the data phase and any
    // other value fails authentication.
    if (!server->answer_sent) {
        if (evbuffer_get_length(server->input) < NET_CHALLENGE_SIZE)
            return 0;
        uint8_t challenge[NET_CHALLENGE_SIZE], answer[NET_CHALLENGE_SIZE];
        evbuffer_copyout(server->input, challenge, sizeof challenge);
        *consumed = NET_CHALLENGE_SIZE;
        net_challenge_answer(challenge, server->password, answer);
        server->answer_sent = 1;
        return mvsrv_net_write(server, answer, sizeof answer) ? int(MVSRV_ERR_FAILED) : 0;
    }
    if (evbuffer_get_length(server->input) < 1)
        return 0;
    uint8_t status = 0;
    evbuffer_copyout(server->input, &status, 1);
    *consumed = 1;
    if (status != 0) {
        log_error(&server->ctx->logger, " server %s:%hu authentication is failed", server->host, server->port);
        return MVSRV_ERR_AUTH;
    }
    // Cleared so that the next password exchange on this record starts again at the challenge
    // stage.
    server->answer_sent = 0;
    mvsrv_server_data_phase(server);
    return 0;
}

int recv_data(mvsrv_server *server, size_t *consumed)
{
    *consumed = 0;
    const size_t have = evbuffer_get_length(server->input);
    // The header is only peeked, not consumed, so an incomplete packet stays whole in the buffer
    // for the next call.
    if (have < NET_PACKET_HEADER_SIZE)
        return 0;
    uint8_t hdr[NET_PACKET_HEADER_SIZE];
    evbuffer_copyout(server->input, hdr, sizeof hdr);
    const net_packet_header h = net_packet_header_decode(hdr);
    // The largest packet a server sends is bounded; a size beyond it would
    // only make the client buffer without end.
    if (h.size < NET_PACKET_HEADER_SIZE || h.size > NET_MAX_PACKET_SIZE) {
        protocol_error(server);
        return MVSRV_ERR_FAILED;
    }
    // Reading waits here until the declared size is buffered; min_size then rejects a packet too
    // short for its type before the dispatcher reads any field.
    if (have < h.size)
        return 0;
    const size_t need = min_size(h.type);
    if (h.size < need) {
        protocol_error(server);
        return MVSRV_ERR_FAILED;
    }
    // Pullup makes the whole packet contiguous so dispatch can read it through one pointer.
    // consumed is set only after that succeeds, and the caller drains the packet after dispatch
    // returns.
    uint8_t *pkt = evbuffer_pullup(server->input, h.size);
    if (!pkt)
        return MVSRV_ERR_FAILED;
    *consumed = h.size;
    return dispatch(server, h.type, pkt, h.size);
}
