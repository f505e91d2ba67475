// The callback listener: accepts the calls of server daemons on the callback
// port and makes each a calling-in server record (the protocol on the
// connection is in net-cb.cpp), with the callback rule of the settings that
// matches the caller.
#include "client/server-cb.h"

#include <arpa/inet.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "client/mvsrv.h"
#include "client/net.h"
#include "client/server.h"
#include "client/ui.h"

namespace {

// The caller has proved itself (or needs no proof) and waits for its
// verdict, or has it.
bool past_authentication(const mvsrv_server *server)
{
    return server->state == MVSRV_SERVER_CONNECTED || server->state == MVSRV_SERVER_CB_CONFIRM ||
           (server->step == MVSRV_STEP_AUTH && server->answer_sent && server->state != MVSRV_SERVER_ERROR);
}

// Calling-in records: in all, in all from `addr`, not in the data phase
// yet, and not in the data phase yet from `addr`.
struct call_counts {
    uint32_t all, from_addr, pending, pending_from_addr;
};

call_counts count_calls(const mvsrv_ctx *ctx, const char *addr)
{
    call_counts n{};
    for (uint32_t i = 0; i < ctx->servers_cap; i++) {
        const mvsrv_server *s = ctx->servers[i];
        if (!s || !(s->flags & MVSRV_SERVER_F_CALLBACK))
            continue;
        const bool same = strcmp(s->peer, addr) == 0;
        const bool pending = s->state != MVSRV_SERVER_CONNECTED;
        n.all++;
        n.from_addr += same;
        n.pending += pending;
        n.pending_from_addr += same && pending;
    }
    return n;
}

void resume_cb(int, short, void *arg)
{
    auto *ctx = static_cast<mvsrv_ctx *>(arg);
    if (ctx->cb_listener)
        evconnlistener_enable(ctx->cb_listener);
}

// accept() failed: a shortage of descriptors refuses the pending call; one
// that cannot even do that rests the listener for a moment. Either way the
// loop does not come straight back here.
void listen_error_cb(evconnlistener *listener, void *arg)
{
    auto *ctx = static_cast<mvsrv_ctx *>(arg);
    const int err = errno;
    if (mvsrv_accept_refuse(&ctx->cb_guard, evconnlistener_get_fd(listener), err, &ctx->logger) == 1)
        return;
    if (!ctx->cb_guard.in_shortage)
        log_error(&ctx->logger, "callback listener: accept() failed: %s", strerror(err));
    if (!ctx->cb_resume_tmr)
        ctx->cb_resume_tmr = evtimer_new(ctx->base, resume_cb, ctx);
    if (ctx->cb_resume_tmr) {
        evconnlistener_disable(listener);
        const timeval tv = {0, MVSRV_CB_ACCEPT_PAUSE_MS * 1000};
        event_add(ctx->cb_resume_tmr, &tv);
    }
}

void free_listener(mvsrv_ctx *ctx)
{
    if (ctx->cb_listener)
        evconnlistener_free(ctx->cb_listener);
    ctx->cb_listener = nullptr;
    if (ctx->cb_resume_tmr)
        event_free(ctx->cb_resume_tmr);
    ctx->cb_resume_tmr = nullptr;
}

void setup_deadline_cb(int, short, void *arg)
{
    auto *server = static_cast<mvsrv_server *>(arg);
    if (past_authentication(server))
        return;
    mvsrv_ctx *ctx = server->ctx;
    const uint32_t id = server->id;
    log_warning(&ctx->logger, "callback server %s: set-up not finished within %d s", server->host,
                MVSRV_CB_SETUP_LIMIT_S);
    mvsrv_server_ui_notify(ctx, -1, MQUI_NOTIFY_SERVER_REMOVED, id, nullptr);
    mvsrv_server_free(ctx, id);
}

// The callback rule for a caller: the first callback entry with its exact
// address, else the first for any address ("0.0.0.0").
mvsrv_conf_server *find_rule(mvsrv_conf *conf, const char *addr)
{
    mvsrv_conf_server *any = nullptr;
    for (mvsrv_conf_server *s = conf ? conf->servers : nullptr; s; s = s->next) {
        if (s->type != CONF_SERVER_CALLBACK)
            continue;
        if (strcmp(s->host, addr) == 0)
            return s;
        if (!any && strcmp(s->host, "0.0.0.0") == 0)
            any = s;
    }
    return any;
}

} // namespace

int mvsrv_server_cb_listen(mvsrv_ctx *ctx)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(ctx->conf->cb_ip);
    sa.sin_port = htons(ctx->conf->cb_port);
    free_listener(ctx);
    ctx->cb_guard.what = "callback listener";
    mvsrv_accept_reserve();
    ctx->cb_listener = evconnlistener_new_bind(ctx->base, mvsrv_server_listen_cb, ctx,
                                               LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_EXEC,
                                               -1, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    if (!ctx->cb_listener) {
        log_error(&ctx->logger, "failed to create callback socket");
        return 1;
    }
    evconnlistener_set_error_cb(ctx->cb_listener, listen_error_cb);
    log_info(&ctx->logger, "callback is on: port %hu", ctx->conf->cb_port);
    return 0;
}

void mvsrv_server_cb_close(mvsrv_ctx *ctx)
{
    if (!ctx->cb_listener)
        return;
    free_listener(ctx);
    log_info(&ctx->logger, "callback is off");
}

void mvsrv_server_listen_cb(evconnlistener *, int fd, sockaddr *addr, int len, void *arg)
{
    auto *ctx = static_cast<mvsrv_ctx *>(arg);
    log_ctx *log = &ctx->logger;
    mvsrv_accept_ok(&ctx->cb_guard, log);
    char peer[INET_ADDRSTRLEN];
    if (!addr || addr->sa_family != AF_INET || len < int(sizeof(sockaddr_in)) ||
        !inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(addr)->sin_addr, peer, sizeof peer)) {
        log_error(log, "no memory");
        close(fd);
        return;
    }
    const call_counts n = count_calls(ctx, peer);
    // A bound of 0 stands for its default.
    const uint32_t max_pending_addr =
        ctx->cb_max_pending_per_addr ? ctx->cb_max_pending_per_addr : MVSRV_CB_PENDING_PER_ADDR_MAX;
    const uint32_t max_addr = ctx->cb_max_calls_per_addr ? ctx->cb_max_calls_per_addr : MVSRV_CB_CALLS_PER_ADDR_MAX;
    const uint32_t max_all = ctx->cb_max_calls ? ctx->cb_max_calls : MVSRV_CB_CALLS_MAX;
    const char *bound = nullptr;
    uint32_t cap = 0;
    if (n.pending >= MVSRV_CB_PENDING_MAX)
        bound = "callback connections are being set up", cap = MVSRV_CB_PENDING_MAX;
    else if (n.pending_from_addr >= max_pending_addr)
        bound = "callback connections from this address are being set up", cap = max_pending_addr;
    else if (n.from_addr >= max_addr)
        bound = "callback servers from this address exist", cap = max_addr;
    else if (n.all >= max_all)
        bound = "callback servers exist", cap = max_all;
    else if (!mvsrv_server_id_left(ctx))
        bound = "server ids are in use (servers of the settings and servers calling in)", cap = MVSRV_SERVER_MAX_ID;
    if (bound) {
        // A host that keeps calling gets one line every few seconds, not
        // one per call.
        ctx->cb_refused++;
        const time_t now = time(nullptr);
        if (ctx->cb_refused_logged_at == 0 || now - ctx->cb_refused_logged_at >= MVSRV_CB_REFUSAL_LOG_S ||
            now < ctx->cb_refused_logged_at) {
            const uint32_t quiet = ctx->cb_refused - ctx->cb_refused_logged - 1;
            if (quiet)
                log_warning(log, "%u %s: call from %s refused (%u more calls refused since the last report)",
                            unsigned(cap), bound, peer, unsigned(quiet));
            else
                log_warning(log, "%u %s: call from %s refused", unsigned(cap), bound, peer);
            ctx->cb_refused_logged = ctx->cb_refused;
            ctx->cb_refused_logged_at = now;
        }
        close(fd);
        return;
    }
    log_info(log, "callback connection from %s", peer);
    uint32_t id = 0;
    const int res = mvsrv_server_alloc(ctx, peer, 0, 1, &id);
    if (res != 0) {
        log_error(log, "unable to allocate server, %d", res);
        close(fd);
        return;
    }
    mvsrv_server *server = mvsrv_server_get(ctx, id);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    server->conn = bufferevent_socket_new(ctx->base, fd, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
    // The set-up deadline rides on the reconnect timer's slot, which a
    // calling-in record has no other use for (it is never dialled).
    if (!server->reconnect_tmr)
        server->reconnect_tmr = evtimer_new(ctx->base, setup_deadline_cb, server);
    if (!server->conn || !server->reconnect_tmr) {
        log_error(log, "callback connection failed");
        if (!server->conn)
            close(fd);
        mvsrv_server_free(ctx, id);
        return;
    }
    snprintf(server->peer, sizeof server->peer, "%s", peer);
    mvsrv_server_tune_socket(server->conn);
    server->rcv_mark = 0;
    bufferevent_setcb(server->conn, mvsrv_server_read_cb, mvsrv_server_write_cb, mvsrv_server_event_cb, server);
    bufferevent_enable(server->conn, EV_READ | EV_WRITE);
    server->state = MVSRV_SERVER_CONNECTING;
    server->error = MVSRV_ERR_NONE;
    set_timeout_tmr(server);
    set_ping_tmr(server);
    const timeval limit = {MVSRV_CB_SETUP_LIMIT_S, 0};
    event_add(server->reconnect_tmr, &limit);

    const mvsrv_conf *conf = ctx->conf;
    // A trusted file or a name check require TLS as "ssl require" does.
    if (conf && (conf->ssl_require || conf->ssl_trusted[0] || conf->ssl_check_cn))
        server->flags |= MVSRV_SERVER_F_TLS;
    if (mvsrv_conf_server *rule = find_rule(ctx->conf, peer)) {
        if (rule->password[0]) {
            server->flags |= MVSRV_SERVER_F_PASSWORD;
            snprintf(server->password, sizeof server->password, "%s", rule->password);
        }
        if (rule->ssl == CONF_SSL_REQUIRE)
            server->flags |= MVSRV_SERVER_F_TLS;
        else if (rule->ssl == CONF_SSL_NO)
            server->flags &= ~MVSRV_SERVER_F_TLS;
        server->conf = rule;
    }
}
