// The client daemon's context: construction, the daemon's log writers, the
// application of the settings record and the child reaper.
#include "client/mvsrv.h"

#include <event2/dns.h>
#include <event2/event.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/dev.h"
#include "client/hcd.h"
#include "client/server-cb.h"
#include "client/server-dscv.h"
#include "client/server.h"
#include "client/ui.h"
#include "runtime/libssl-wrapper.h"

int log_level_option = -1;

// ---------------------------------------------------------------------------
// Log writers: syslog or a file, and standard error in the foreground.

int mvsrv_stderr_writer(int, const char *line, void *)
{
    if (daemonize == 0)
        fputs(line, stderr);
    return 0;
}

int mvsrv_syslog_writer(int level, const char *line, void *value)
{
    syslog_writer(level, line, value);
    return mvsrv_stderr_writer(level, line, value);
}

int mvsrv_file_writer(int level, const char *line, void *value)
{
    if (FILE *f = fopen(static_cast<const char *>(value), "a+e")) {
        fputs(line, f);
        fclose(f);
    }
    return mvsrv_stderr_writer(level, line, value);
}

void mvsrv_log_setup(log_ctx *log, const char *format, int level)
{
    log_init(log);
    log_set_format(log, format);
    log_set_writer(log, mvsrv_syslog_writer, nullptr);
    log_set_level(log, level);
}

// ---------------------------------------------------------------------------
// Child reaper and stop signals.

namespace {

void zombie_tmr_cb(int, short, void *arg)
{
    // Every child that has ended (device scripts run unwatched).
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    set_zombie_tmr(static_cast<mvsrv_ctx *>(arg));
}

void stop_cb(int sig, short, void *arg)
{
    auto *ctx = static_cast<mvsrv_ctx *>(arg);
    log_info(&ctx->logger, "signal %d: stopping", sig);
    event_base_loopbreak(ctx->base);
}

void release(mvsrv_ctx *ctx)
{
    hcd_close(ctx);
    mvsrv_dscv_close(ctx);
    for (event *&ev : ctx->stop_ev) {
        if (ev)
            event_free(ev);
        ev = nullptr;
    }
    if (ctx->zombie_tmr)
        event_free(ctx->zombie_tmr);
    ctx->zombie_tmr = nullptr;
    if (ctx->dns)
        evdns_base_free(ctx->dns, 0);
    ctx->dns = nullptr;
    if (ctx->base)
        event_base_free(ctx->base);
    ctx->base = nullptr;
    free(ctx->servers);
    ctx->servers = nullptr;
    ctx->servers_cap = 0;
}

} // namespace

void set_zombie_tmr(mvsrv_ctx *ctx)
{
    const timeval tv = {MVSRV_ZOMBIE_PERIOD_S, 0};
    if (!ctx->zombie_tmr || event_add(ctx->zombie_tmr, &tv) != 0)
        log_error(&ctx->logger, "unable to set timer");
}

// ---------------------------------------------------------------------------
// Construction.

int mvsrv_init(mvsrv_ctx *ctx, int level)
{
    memset(ctx, 0, sizeof *ctx);
    ctx->hcd_fd = -1;
    ctx->ui_fd = -1;
    ctx->dscv_fd = -1;
    ctx->ui_guard.what = "control socket";
    ctx->cb_max_calls = MVSRV_CB_CALLS_MAX;
    ctx->cb_max_calls_per_addr = MVSRV_CB_CALLS_PER_ADDR_MAX;
    ctx->cb_max_pending_per_addr = MVSRV_CB_PENDING_PER_ADDR_MAX;
    mvsrv_accept_reserve();

    // Until the settings are applied, lines reach standard error in the
    // foreground and go nowhere when detached.
    mvsrv_log_setup(&ctx->logger, MVSRV_LOG_FORMAT, level);
    log_set_writer(&ctx->logger, mvsrv_stderr_writer, nullptr);
    ssl_set_logger(&ctx->logger);

    if (open_ssl_lib() != 0) {
        fputs("\nunable to find libssl!\n", stderr);
        return 1;
    }
    if (open_crypto_lib() != 0) {
        fputs("\nunable to find libcrypto!\n", stderr);
        return 1;
    }
    ctx->ssl_version = uint32_t(ssl_lib_version());
    if (ctx->ssl_version) {
        log_info(&ctx->logger, "OpenSSL version 0x%08x", ctx->ssl_version);
        if (ctx->ssl_version < OPENSSL_VERSION_1_1_0) {
            SSL_library_init();
            ERR_load_crypto_strings();
            SSL_load_error_strings();
        }
    }

    // Millisecond timers are precise enough for every time-out here; a
    // precise timer would cost a timerfd re-arm on every loop pass.
    event_config *cfg = event_config_new();
    if (cfg) {
        // The lowest priority runs one callback per turn of the loop.
        event_config_set_max_dispatch_interval(cfg, nullptr, 1, MVSRV_PRIORITY_USERS);
        ctx->base = event_base_new_with_config(cfg);
        event_config_free(cfg);
    }
    if (ctx->base && event_base_priority_init(ctx->base, MVSRV_PRIORITIES) != 0)
        log_warning(&ctx->logger, "unable to set event priorities");
    if (ctx->base)
        ctx->dns = evdns_base_new(ctx->base, EVDNS_BASE_INITIALIZE_NAMESERVERS);
    if (ctx->dns)
        ctx->zombie_tmr = evtimer_new(ctx->base, zombie_tmr_cb, ctx);
    if (ctx->zombie_tmr) {
        ctx->stop_ev[0] = evsignal_new(ctx->base, SIGTERM, stop_cb, ctx);
        ctx->stop_ev[1] = evsignal_new(ctx->base, SIGINT, stop_cb, ctx);
    }
    if (!ctx->stop_ev[0] || !ctx->stop_ev[1] || event_add(ctx->stop_ev[0], nullptr) != 0 ||
        event_add(ctx->stop_ev[1], nullptr) != 0) {
        log_error(&ctx->logger, "not enough memory");
        release(ctx);
        return 1;
    }

    ctx->servers = static_cast<mvsrv_server **>(calloc(MVSRV_SERVER_TABLE_START, sizeof(mvsrv_server *)));
    if (!ctx->servers) {
        log_error(&ctx->logger, "not enough memory");
        release(ctx);
        return 1;
    }
    ctx->servers_cap = MVSRV_SERVER_TABLE_START;
    ctx->servers_count = 0;

    mvsrv_dscv_create(ctx);

    if (hcd_init(ctx) < 0) {
        log_error(&ctx->logger, "unable to create link to RARUZ");
        release(ctx);
        return 1;
    }

    ctx->conf = conf_alloc();
    if (!ctx->conf) {
        log_error(&ctx->logger, "not enough memory");
        release(ctx);
        return 1;
    }
    return 0;
}

void mvsrv_deinit(mvsrv_ctx *ctx)
{
    mvsrv_ui_destroy(ctx);
    if (ctx->servers) {
        mvsrv_server_freeall(ctx);
        // Name look-ups of freed connections end (cancelled) on the loop;
        // each releases the connection's last reference.
        // the buffers are released by the loop in turn.
        for (int pass = 0; ctx->base && pass < 8; pass++)
            event_base_loop(ctx->base, EVLOOP_NONBLOCK);
    }
    mvsrv_server_cb_close(ctx);
    release(ctx);
    conf_free(ctx->conf);
    ctx->conf = nullptr;
    log_deinit(&ctx->logger);
}

// ---------------------------------------------------------------------------
// The settings record applied.

int mvsrv_apply_config(mvsrv_ctx *ctx)
{
    const mvsrv_conf *conf = ctx->conf;
    if (log_level_option < 0 && conf->log_level >= 0)
        log_set_level(&ctx->logger, conf->log_level);
    if (conf->log_type == CONF_LOG_FILE) {
        snprintf(ctx->log_path, sizeof ctx->log_path, "%s", conf->log_file);
        log_set_writer(&ctx->logger, mvsrv_file_writer, ctx->log_path);
    } else {
        log_set_writer(&ctx->logger, mvsrv_syslog_writer, nullptr);
    }
    // The database holds these ids (an import has just numbered them), the
    // calling-in entries' too: no record made later takes one of them.
    mvsrv_server_settings_ids(ctx, conf);
    for (mvsrv_conf_server *s = conf->servers; s; s = s->next) {
        if (s->type == CONF_SERVER_CALLBACK)
            continue;
        const int res = mvsrv_server_alloc_with_id(ctx, s->host, s->port, 0, s->server_id);
        if (res != 0) {
            log_error(&ctx->logger, "unable to add server: %i", res);
            return -1;
        }
        mvsrv_server *server = mvsrv_server_get(ctx, s->server_id);
        mvsrv_server_set_password(server, s->password);
        // Trust material or a name check make sense only over TLS: they
        // require it as "ssl require" does.
        const bool tls_wanted = conf->ssl_require || conf->ssl_trusted[0] || conf->ssl_check_cn;
        if (s->ssl == CONF_SSL_REQUIRE || (tls_wanted && s->ssl != CONF_SSL_NO))
            server->flags |= MVSRV_SERVER_F_TLS;
        server->conf = s;
        mvsrv_device_add_remembered(server);
        if (s->type == CONF_SERVER_UNSET || s->type == CONF_SERVER_AUTO) {
            const int st = mvsrv_server_connect(server);
            if (st != 0)
                log_warning(&ctx->logger, "failed to connect to the server %s:%hu, status %d", s->host, s->port,
                            st);
        }
    }
    // A callback port of 0 leaves a running listener alone.
    if (conf->cb_port != 0)
        mvsrv_server_cb_listen(ctx);
    return 0;
}
