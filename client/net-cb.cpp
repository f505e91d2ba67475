// Calling-in servers on the daemon link: the server's pre-handshake, the
// check of its answer to the callback-password challenge, the confirmation
// by the configured type and the allow/deny answer.
//
// A calling-in record waits for its verdict in step 3 with `answer_sent` set
// (the server's proof was checked, or no callback password is configured):
// the server says nothing until it has the verdict, so any byte received
// then is a protocol error. A denied server gets the deny answer and its
// connection is closed as soon as the answer is written (or after at most
// MVSRV_CB_DENY_LINGER_S); it never enters the data phase. A server whose
// proof is wrong gets its refusal byte the same way.
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "client/dev.h"
#include "client/mvsrv.h"
#include "client/net.h"
#include "client/server.h"
#include "client/ui.h"
#include "proto/wire.h"

namespace {

constexpr int MVSRV_CB_DENY_LINGER_S = 1;
// A second call of a server whose earlier call still lives.
constexpr int MVSRV_CB_REFUSED_DUPLICATE = 2;

// ---- after a denial ----------------------------------------------------------

void answered_free_cb(int, short, void *arg)
{
    auto *server = static_cast<mvsrv_server *>(arg);
    mvsrv_ctx *ctx = server->ctx;
    const uint32_t id = server->id;
    log_debug(&ctx->logger, "callback server %s: closed after its last answer", server->host);
    mvsrv_server_ui_notify(ctx, -1, MQUI_NOTIFY_SERVER_REMOVED, id, nullptr);
    mvsrv_server_free(ctx, id);
}

// Frees the record from the loop after `seconds` (0: at the next turn). The
// time-out timer, whose period no longer matters, carries it.
void free_later(mvsrv_server *server, int seconds)
{
    event_del(server->timeout_tmr);
    event_assign(server->timeout_tmr, server->ctx->base, -1, 0, answered_free_cb, server);
    const timeval tv = {seconds, 0};
    event_add(server->timeout_tmr, &tv);
}

bool output_drained(bufferevent *bev)
{
    if (evbuffer_get_length(bufferevent_get_output(bev)) != 0)
        return false;
    bufferevent *under = bufferevent_get_underlying(bev);
    return !under || evbuffer_get_length(bufferevent_get_output(under)) == 0;
}

void denied_read_cb(bufferevent *bev, void *)
{
    evbuffer *in = bufferevent_get_input(bev);
    evbuffer_drain(in, evbuffer_get_length(in));
}

void denied_write_cb(bufferevent *bev, void *arg)
{
    if (output_drained(bev))
        free_later(static_cast<mvsrv_server *>(arg), 0);
}

void denied_event_cb(bufferevent *, short events, void *arg)
{
    if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR))
        free_later(static_cast<mvsrv_server *>(arg), 0);
}

// After the last answer to a calling-in server (a refused password, a deny
// answer): nothing more is read and the record goes once the answer has
// drained, the server closes, or the linger time is over.
void close_after_answer(mvsrv_server *server, uint32_t error)
{
    server->state = MVSRV_SERVER_ERROR;
    server->error = error;
    server->step = MVSRV_STEP_AUTH;
    server->answer_sent = 1;
    stop_server_tmrs(server);
    evbuffer_drain(server->input, evbuffer_get_length(server->input));
    bufferevent_setcb(server->conn, denied_read_cb, denied_write_cb, denied_event_cb, server);
    free_later(server, MVSRV_CB_DENY_LINGER_S);
    if (output_drained(server->conn))
        free_later(server, 0);
}

// A calling-in record whose proof was checked (or needs none) and that
// waits for its verdict.
bool waits_for_verdict(const mvsrv_server *server)
{
    return (server->flags & MVSRV_SERVER_F_CALLBACK) && server->conn && server->step == MVSRV_STEP_AUTH &&
           server->answer_sent;
}

} // namespace

int recv_prehandshake(mvsrv_server *server, size_t *consumed)
{
    *consumed = 0;
    mvsrv_ctx *ctx = server->ctx;
    if (evbuffer_get_length(server->input) < NET_PREHANDSHAKE_SIZE)
        return 0;
    uint8_t rec[NET_PREHANDSHAKE_SIZE];
    evbuffer_copyout(server->input, rec, sizeof rec);
    *consumed = NET_PREHANDSHAKE_SIZE;
    const net_prehandshake p = net_prehandshake_decode(rec);

    // The address the server reports, then the address it called from.
    char reported[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, p.address, reported, sizeof reported);
    char host[MVSRV_SERVER_HOST_SIZE];
    const std::string joined = std::string(reported) + "-" + (server->peer[0] ? server->peer : server->host);
    snprintf(host, sizeof host, "%.*s", int(sizeof host - 1), joined.c_str());
    log_info(&ctx->logger, "callback connection from %s", host);

    // An earlier call of the same server: refused while it lives on, its
    // devices taken over once it has failed.
    for (uint32_t i = 0; i < ctx->servers_cap; i++) {
        mvsrv_server *old = ctx->servers[i];
        if (!old || old == server || !(old->flags & MVSRV_SERVER_F_CALLBACK) || strcmp(old->host, host) != 0)
            continue;
        if (old->state != MVSRV_SERVER_ERROR) {
            log_warning(&ctx->logger, "callback server %s is connected already: call refused", host);
            server->state = MVSRV_SERVER_ERROR;
            return MVSRV_CB_REFUSED_DUPLICATE;
        }
        if (old->devices && !server->devices) {
            server->devices = old->devices;
            server->devices_cap = old->devices_cap;
            server->devices_count = old->devices_count;
            for (uint32_t d = 0; d < server->devices_cap; d++)
                if (server->devices[d])
                    server->devices[d]->server = server;
            old->devices = nullptr;
            old->devices_cap = old->devices_count = 0;
        }
        break;
    }

    memcpy(server->host, host, sizeof server->host);
    // The request text as the server sent it, cut to 255 code units so it
    // always ends in a NUL.
    uint8_t text[NET_PREHANDSHAKE_SIZE];
    net_prehandshake_encode(p, text);
    static_assert(sizeof server->request_text == NET_PREHANDSHAKE_TEXT_SIZE);
    memcpy(server->request_text, text + 8, NET_PREHANDSHAKE_TEXT_SIZE);
    server->step = MVSRV_STEP_HANDSHAKE;
    server->state = MVSRV_SERVER_HANDSHAKE;
    server->error = MVSRV_ERR_NONE;
    if (mvsrv_net_send_handshake(server) != 0) {
        server->state = MVSRV_SERVER_ERROR;
        server->error = MVSRV_ERR_FAILED;
        return MVSRV_ERR_FAILED;
    }
    return 0;
}

int recv_cb_auth(mvsrv_server *server, size_t *consumed)
{
    *consumed = 0;
    log_ctx *log = &server->ctx->logger;
    const size_t have = evbuffer_get_length(server->input);
    if (server->answer_sent) {
        // Waiting for the verdict: the server has nothing to say.
        if (have == 0)
            return 0;
        log_error(log, " network protocol error, server %s:%hu", server->host, server->port);
        return MVSRV_ERR_FAILED;
    }
    if (have < NET_CHALLENGE_SIZE)
        return 0;
    uint8_t answer[NET_CHALLENGE_SIZE];
    evbuffer_copyout(server->input, answer, sizeof answer);
    *consumed = NET_CHALLENGE_SIZE;
    const char *secret = server->ctx->conf ? server->ctx->conf->cb_passwd : "";
    if (!net_challenge_check(server->challenge, secret, answer)) {
        log_warning(log, "authentication error");
        const uint8_t status = 1;
        if (mvsrv_net_write(server, &status, 1) != 0)
            return MVSRV_ERR_AUTH;
        // The server gets its status byte before the connection ends.
        close_after_answer(server, MVSRV_ERR_AUTH);
        return 0;
    }
    log_debug(log, "authentication OK");
    const uint8_t status = 0;
    if (mvsrv_net_write(server, &status, 1) != 0)
        return MVSRV_ERR_FAILED;
    return mvsrv_net_cb_confirm(server);
}

int mvsrv_net_cb_confirm(mvsrv_server *server)
{
    // From here the record waits for its verdict (see above).
    server->step = MVSRV_STEP_AUTH;
    server->answer_sent = 1;
    const uint32_t type = server->ctx->conf ? server->ctx->conf->cb_confirm_type : uint32_t(CONF_CONFIRM_NONE);
    switch (type) {
    case CONF_CONFIRM_UI:
        // A front end answers with command 14; until then the record waits
        // in state 6 and its time-out runs.
        if (mvsrv_server_ui_notify(server->ctx, -1, MQUI_NOTIFY_CB_REQUEST, server->id, server) != 0)
            return MVSRV_ERR_FAILED;
        server->state = MVSRV_SERVER_CB_CONFIRM;
        // The front ends' window (at most MVSRV_CB_CONFIRM_S).
        set_timeout_tmr(server);
        return 0;
    case CONF_CONFIRM_SCRIPT:
        // No script is run: the record waits until its time-out frees it.
        log_info(&server->ctx->logger, "callback server %s waits for a confirmation by script, which is not run",
                 server->host);
        return 0;
    default:
        return mvsrv_net_send_cb_allowed(server, 1) ? int(MVSRV_ERR_FAILED) : 0;
    }
}

int mvsrv_net_send_cb_allowed(mvsrv_server *server, int allow)
{
    if (!server || !waits_for_verdict(server))
        return 1;
    mvsrv_ctx *ctx = server->ctx;
    uint8_t rec[NET_CB_ALLOWED_SIZE];
    if (allow) {
        mvsrv_server_ui_notify(ctx, -1, MQUI_NOTIFY_SERVER_ADDED, server->id, server);
        net_cb_allowed_encode({server->id, NET_CB_ALLOWED}, rec);
        if (mvsrv_net_write(server, rec, sizeof rec) != 0)
            return 1;
        log_info(&ctx->logger, "callback server %s allowed", server->host);
        server->answer_sent = 0;
        mvsrv_server_data_phase(server);
        return 0;
    }
    net_cb_allowed_encode({server->id, NET_CB_DENIED}, rec);
    if (mvsrv_net_write(server, rec, sizeof rec) != 0)
        return 1;
    log_info(&ctx->logger, "callback server %s denied", server->host);
    // Closed at once: it never enters the data phase.
    close_after_answer(server, MVSRV_ERR_REFUSED);
    return 0;
}
