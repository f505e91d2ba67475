// The control socket's command dispatcher: what each front-end command does
// to the daemon's records, its settings database and the running settings,
// and the reply it gets.
#include <event2/event.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "client/conf.h"
#include "client/db-record.h"
#include "client/db.h"
#include "client/dev.h"
#include "client/mvsrv.h"
#include "client/net.h"
#include "client/server-cb.h"
#include "client/server-dscv.h"
#include "client/server.h"
#include "client/ui-int.h"
#include "client/ui.h"
#include "proto/wire.h"
#include "runtime/text-escape.h"

namespace {

// A text of the request as a C string; none when it holds a NUL byte.
bool c_text(std::string_view v, std::string *out)
{
    if (v.find('\0') != std::string_view::npos)
        return false;
    out->assign(v);
    return true;
}

// Whether user `uid` (primary group `gid`) belongs to the group `name`.
bool in_group(uid_t uid, gid_t gid, const char *name)
{
    std::vector<char> buf(16384);
    group gr, *grp = nullptr;
    if (getgrnam_r(name, &gr, buf.data(), buf.size(), &grp) != 0 || !grp)
        return false;
    const gid_t want = grp->gr_gid;
    if (gid == want)
        return true;
    passwd pw, *pwp = nullptr;
    std::vector<char> pbuf(16384);
    if (getpwuid_r(uid, &pw, pbuf.data(), pbuf.size(), &pwp) != 0 || !pwp)
        return false;
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    if (getgrouplist(pwp->pw_name, pwp->pw_gid, groups.data(), &n) < 0) {
        if (n <= 64 || n > 65536)
            return false;
        groups.resize(size_t(n));
        if (getgrouplist(pwp->pw_name, pwp->pw_gid, groups.data(), &n) < 0)
            return false;
    }
    for (int i = 0; i < n; i++)
        if (groups[size_t(i)] == want)
            return true;
    return false;
}

// Whether the peer may run a command needing `need`: MQUI_STATUS_OK, else
// MQUI_STATUS_AUTH_REQUIRED, or MQUI_STATUS_FAILED when its credentials
// could not be read (logged).
uint32_t access_status(mvsrv_ui_session *s, mqui_access need)
{
    if (need == MQUI_ACCESS_ANYONE)
        return MQUI_STATUS_OK;
    if (!s->peer_known) {
        log_warning(&s->ctx->logger, "unable to get socket option: %i: %s", -s->peer_error,
                    strerror(s->peer_error));
        return MQUI_STATUS_FAILED;
    }
    if (s->uid == 0)
        return MQUI_STATUS_OK;
    if (need == MQUI_ACCESS_CONTROL_GROUP) {
        const char *group = s->ctx->conf ? s->ctx->conf->ui_group : "";
        if (group[0] && in_group(s->uid, s->gid, group))
            return MQUI_STATUS_OK;
    }
    return MQUI_STATUS_AUTH_REQUIRED;
}

// On whose behalf the peer's connects and disconnects change the stored
// rules: the administrator's for root and the control group, else the
// user's own (CONF_OWNER_ADMIN, or the uid).
uint32_t rules_owner(mvsrv_ui_session *s)
{
    if (s->peer_known && access_status(s, MQUI_ACCESS_CONTROL_GROUP) == MQUI_STATUS_OK)
        return CONF_OWNER_ADMIN;
    // Unknown credentials own nothing that anybody stored.
    return s->peer_known ? uint32_t(s->uid) : UINT32_MAX;
}

// The server record, or none after the status-4 reply (*res: the writer's
// result).
mvsrv_server *mvsrv_ui_get_server(mvsrv_ui_session *s, uint32_t id, uint32_t tag, int *res)
{
    mvsrv_server *server = mvsrv_server_get(s->ctx, id);
    *res = server ? 0 : mvsrv_ui_reply_status(s, tag, MQUI_STATUS_NOT_FOUND);
    return server;
}

mvsrv_device *mvsrv_ui_get_device(mvsrv_ui_session *s, uint32_t server_id, uint32_t device_id, uint32_t tag,
                                  int *res)
{
    mvsrv_server *server = mvsrv_server_get(s->ctx, server_id);
    mvsrv_device *device = server ? mvsrv_device_get(server, device_id) : nullptr;
    *res = device ? 0 : mvsrv_ui_reply_status(s, tag, MQUI_STATUS_NOT_FOUND);
    return device;
}

int mvsrv_server_ui_sendlist(mvsrv_ui_session *s, uint32_t tag)
{
    mvsrv_ctx *ctx = s->ctx;
    return mvsrv_ui_reply(s, tag, MQUI_STATUS_OK, [&](mqui_writer &w) {
        for (uint32_t i = 0; i < ctx->servers_cap; i++)
            if (const mvsrv_server *sv = ctx->servers[i])
                mqui_server_entry_encode(sv->id, (sv->flags & MVSRV_SERVER_F_CALLBACK) ? 1 : 0, w);
        return 0;
    });
}

int mvsrv_device_ui_sendlist(mvsrv_ui_session *s, uint32_t tag, const mvsrv_server *server)
{
    return mvsrv_ui_reply(s, tag, MQUI_STATUS_OK, [&](mqui_writer &w) {
        for (uint32_t i = 0; server->devices && i < server->devices_cap; i++)
            if (const mvsrv_device *d = server->devices[i])
                w.u32(d->info.id);
        return 0;
    });
}

int send_devinfo(mvsrv_ui_session *s, uint32_t tag, const mvsrv_device *d)
{
    mqui_devinfo di;
    const mvsrv_dev_info &in = d->info;
    di.vid = in.vid;
    di.pid = in.pid;
    di.rev = in.rev;
    memcpy(di.location.data(), in.location, di.location.size());
    // a.b.c.d as the number a<<24 | ... travels first octet first.
    for (int i = 0; i < 4; i++)
        di.holder[size_t(i)] = uint8_t(in.holder >> (24 - 8 * i));
    di.flags = in.flags;
    di.serial = in.serial ? std::string_view(in.serial, strnlen(in.serial, 255)) : std::string_view();
    di.name = in.name ? std::string_view(in.name, strnlen(in.name, 255)) : std::string_view();
    if (in.classes)
        di.class_bytes = std::span<const uint8_t>(in.classes, size_t(in.n_classes) * 3);
    di.status = uint8_t(mvsrv_device_get_status(d));
    return mvsrv_ui_reply(s, tag, MQUI_STATUS_OK, [&](mqui_writer &w) { return mqui_devinfo_encode(di, w); });
}

// A host name goes to the settings database only when an exported
// configuration file can carry it back unchanged. Passwords are not held to
// that: the server takes any text for them, so every one is stored and
// used, and an export names those it cannot write.
bool storable_host(const std::string &host)
{
    return conf_value_ok(host.c_str(), true);
}

uint32_t server_add(mvsrv_ui_session *s, const mqui_server_prop &p, uint32_t *id)
{
    std::string host, password;
    if (!c_text(p.host, &host) || !c_text(p.password, &password) || !storable_host(host))
        return MQUI_STATUS_FAILED;
    mvsrv_ctx *ctx = s->ctx;
    const int res = mvsrv_server_alloc(ctx, host.c_str(), p.port, 0, id);
    if (res == 4)
        log_warning(&ctx->logger, "server %s:%hu not added: all %u server ids are in use (servers of the settings "
                                  "and servers calling in)",
                    rt::escape_text(host).c_str(), p.port, MVSRV_SERVER_MAX_ID);
    if (res != 0)
        return res == 2 ? MQUI_STATUS_ALREADY : res == 4 ? MQUI_STATUS_FULL : MQUI_STATUS_FAILED;
    mvsrv_server *server = mvsrv_server_get(ctx, *id);
    server->flags = (p.autoconnect ? MVSRV_SERVER_F_AUTO : 0) | (p.password_flag ? MVSRV_SERVER_F_PASSWORD : 0);
    // A daemon that requires TLS requires it of every server it dials.
    if (ctx->conf && ctx->conf->ssl_require)
        server->flags |= MVSRV_SERVER_F_TLS;
    snprintf(server->password, sizeof server->password, "%s", password.c_str());
    explicit_bzero(password.data(), password.size());
    server->iso_cache_time = p.iso_cache_ms ? p.iso_cache_ms : MVSRV_SERVER_ISO_CACHE_MS;
    // 0 stored; 1 refused, an entry the database holds has the id: either
    // way no later record takes it.
    const int stored = db_add_server(server);
    if (stored >= 0)
        mvsrv_server_settings_id(ctx, *id, true);
    if (stored != 0) {
        mvsrv_server_free(ctx, *id);
        return MQUI_STATUS_FAILED;
    }
    return MQUI_STATUS_OK;
}

uint32_t server_remove(mvsrv_ui_session *s, uint32_t id, bool force)
{
    mvsrv_ctx *ctx = s->ctx;
    mvsrv_server *server = mvsrv_server_get(ctx, id);
    if (!server)
        return MQUI_STATUS_NOT_FOUND;
    if (!force && mvsrv_server_is_busy(server))
        return MQUI_STATUS_BUSY;
    if (db_remove_server(id) != 0)
        return MQUI_STATUS_FAILED;
    mvsrv_server_settings_id(ctx, id, false);
    if (server->flags & MVSRV_SERVER_F_CALLBACK)
        return mvsrv_server_close_gracefully(server) ? MQUI_STATUS_FAILED : MQUI_STATUS_OK;
    mvsrv_server_free(ctx, id);
    return MQUI_STATUS_OK;
}

// What command 8 replaces, kept to undo a change the database refused.
struct server_props {
    char host[MVSRV_SERVER_HOST_SIZE];
    uint16_t port;
    uint32_t flags;
    char password[MVSRV_SERVER_PASSWORD_SIZE];
    uint32_t iso_cache_time;

    explicit server_props(const mvsrv_server *sv)
        : port(sv->port), flags(sv->flags), iso_cache_time(sv->iso_cache_time)
    {
        memcpy(host, sv->host, sizeof host);
        memcpy(password, sv->password, sizeof password);
    }
    ~server_props() { explicit_bzero(password, sizeof password); }
    void restore(mvsrv_server *sv) const
    {
        memcpy(sv->host, host, sizeof host);
        sv->port = port;
        sv->flags = flags;
        memcpy(sv->password, password, sizeof password);
        sv->iso_cache_time = iso_cache_time;
    }
};

uint32_t server_set_prop(mvsrv_ui_session *s, mvsrv_server *server, const mqui_request_args &a)
{
    const mqui_server_prop &p = a.prop;
    std::string host, password;
    if (!c_text(p.host, &host) || !c_text(p.password, &password) || host.empty() || !storable_host(host))
        return MQUI_STATUS_FAILED;
    mvsrv_server *other = mvsrv_server_find(s->ctx, host.c_str(), p.port);
    if (other && other != server)
        return MQUI_STATUS_ALREADY;
    if (server->state != MVSRV_SERVER_IDLE && server->state != MVSRV_SERVER_ERROR) {
        if (!a.force)
            return MQUI_STATUS_BUSY;
        if (mvsrv_server_disconnect(server, a.force) != 0)
            return MQUI_STATUS_FAILED;
    }
    const server_props old(server);
    // A set password flag without a password keeps the stored one (replies
    // never carry it), unless host or port change: a password proven to one
    // server is never offered to another.
    const char *new_password = !p.password_flag ? "" : password.empty() ? nullptr : password.c_str();
    if (mvsrv_server_set_address(server, host.c_str(), p.port, new_password) != 0)
        return MQUI_STATUS_ALREADY;
    explicit_bzero(password.data(), password.size());
    // TLS requirement and the calling-in bit are not the front end's to
    // change.
    uint32_t flags = server->flags & (MVSRV_SERVER_F_TLS | MVSRV_SERVER_F_CALLBACK);
    if (p.autoconnect)
        flags |= MVSRV_SERVER_F_AUTO;
    if (p.password_flag && server->password[0])
        flags |= MVSRV_SERVER_F_PASSWORD;
    server->flags = flags;
    server->iso_cache_time = p.iso_cache_ms ? p.iso_cache_ms : MVSRV_SERVER_ISO_CACHE_MS;
    if (db_update_server(server) != 0) {
        old.restore(server);
        return MQUI_STATUS_FAILED;
    }
    // A calling-in server's entry is stored under its id from now on.
    mvsrv_server_settings_id(s->ctx, server->id, true);
    return MQUI_STATUS_OK;
}

// Command 12 of the front end `s` (its request `tag`); *refused as
// mvsrv_device_connect_for gives it.
uint32_t device_connect(mvsrv_ui_session *s, uint32_t tag, mvsrv_device *d, const mqui_request_args &a,
                        uint32_t *refused)
{
    *refused = MVSRV_ERR_NONE;
    std::string pw;
    if (a.has_password && !c_text(a.password, &pw))
        return MQUI_STATUS_FAILED;
    const uint32_t owner = rules_owner(s);
    // The administrator's device is remembered before anything else is
    // decided, so that it is connected again after a restart; an ordinary
    // user's once its server has accepted it.
    if (owner == CONF_OWNER_ADMIN && mvsrv_device_remember(d, owner) == DB_REMEMBER_FAILED)
        return MQUI_STATUS_FAILED;
    // A password given is sent, and kept only once the server accepts it;
    // the verdict goes to this front end alone.
    const mvsrv_device_asker asker{owner, s->peer_known ? uint32_t(s->uid) : MVSRV_DEVICE_USER_UNKNOWN,
                                   {s->serial, tag}};
    const uint32_t st = mvsrv_device_connect_for(d, asker, a.has_password ? pw.c_str() : nullptr, refused);
    explicit_bzero(pw.data(), pw.size());
    return st;
}

// A location of all zeros names no port: as a rule it would take every
// device of the server.
bool names_a_port(const uint8_t location[8])
{
    static const uint8_t none[8] = {};
    return memcmp(location, none, sizeof none) != 0;
}

uint32_t cb_allow(mvsrv_server *server, bool allow)
{
    if (server->state == MVSRV_SERVER_CB_CONFIRM)
        return mvsrv_net_send_cb_allowed(server, allow ? 1 : 0) ? MQUI_STATUS_FAILED : MQUI_STATUS_OK;
    if (server->state == MVSRV_SERVER_CONNECTED)
        return allow ? MQUI_STATUS_ALREADY : MQUI_STATUS_FAILED;
    // Neither waiting for a verdict nor admitted: nothing to answer.
    return MQUI_STATUS_FAILED;
}

uint32_t set_ping(mvsrv_ctx *ctx, uint32_t timeout, uint32_t interval)
{
    if (timeout == 0 || interval >= timeout)
        return MQUI_STATUS_FAILED;
    if (interval == 0)
        interval = timeout >= 4 ? timeout / 3 : 1;
    ctx->keepalive_timeout = timeout;
    ctx->ping_interval = interval;
    for (uint32_t i = 0; i < ctx->servers_cap; i++) {
        mvsrv_server *sv = ctx->servers[i];
        if (sv && sv->step == MVSRV_STEP_DATA && sv->conn && (sv->options & OPT_KEEPALIVE))
            mvsrv_net_send_ping(sv);
    }
    return MQUI_STATUS_OK;
}

uint32_t callback_enable(mvsrv_ctx *ctx, const mqui_request_args &a)
{
    std::string pw;
    // A port of 0 reads back from the file as the default port.
    if (a.cb_port == 0 || !c_text(a.cb_password, &pw))
        return MQUI_STATUS_FAILED;
    mvsrv_conf *c = ctx->conf;
    const uint32_t ip = c->cb_ip, confirm = c->cb_confirm_type;
    const uint16_t port = c->cb_port;
    std::string old_pw = c->cb_passwd, old_path = c->cb_path;
    c->cb_ip = a.cb_addr;
    c->cb_port = a.cb_port;
    c->cb_confirm_type = a.confirm ? CONF_CONFIRM_UI : CONF_CONFIRM_NONE;
    snprintf(c->cb_passwd, sizeof c->cb_passwd, "%s", pw.c_str());
    c->cb_path[0] = 0;
    explicit_bzero(pw.data(), pw.size());
    const bool stored = db_update_general(c) == 0;
    if (!stored) {
        c->cb_ip = ip;
        c->cb_port = port;
        c->cb_confirm_type = confirm;
        snprintf(c->cb_passwd, sizeof c->cb_passwd, "%s", old_pw.c_str());
        snprintf(c->cb_path, sizeof c->cb_path, "%s", old_path.c_str());
    }
    explicit_bzero(old_pw.data(), old_pw.size());
    if (!stored)
        return MQUI_STATUS_FAILED;
    mvsrv_server_cb_listen(ctx);
    return MQUI_STATUS_OK;
}

uint32_t callback_disable(mvsrv_ctx *ctx)
{
    const uint16_t port = ctx->conf->cb_port;
    ctx->conf->cb_port = 0;
    if (db_update_general(ctx->conf) != 0) {
        ctx->conf->cb_port = port;
        return MQUI_STATUS_FAILED;
    }
    mvsrv_server_cb_close(ctx);
    return MQUI_STATUS_OK;
}

} // namespace

int ui_dispatch_cmd(mvsrv_ui_session *s, const mqui_hdr &h, std::span<const uint8_t> payload)
{
    mvsrv_ctx *ctx = s->ctx;
    mqui_request_args a;
    if (!mqui_command_known(h.kind)) {
        log_error(&ctx->logger, "unknown command: %u", h.kind);
        return -1;
    }
    if (mqui_request_decode(h.kind, payload, &a) != 0)
        return -1;
    const uint32_t tag = h.tag;
    if (const uint32_t st = access_status(s, mqui_command_access(h.kind)); st != MQUI_STATUS_OK) {
        if (st == MQUI_STATUS_AUTH_REQUIRED)
            log_info(&ctx->logger, "command %u refused to uid %u: not allowed", h.kind, unsigned(s->uid));
        return mvsrv_ui_reply_status(s, tag, st);
    }
    int res = 0;
    switch (h.kind) {
    case MQUI_CMD_SET_NOTIFICATION:
        s->notifications = a.on ? 1 : 0;
        return mvsrv_ui_reply_status(s, tag, MQUI_STATUS_OK);
    case MQUI_CMD_SERVER_LIST:
        return mvsrv_server_ui_sendlist(s, tag);
    case MQUI_CMD_SERVER_GETID: {
        std::string host;
        mvsrv_server *sv = c_text(a.host, &host) ? mvsrv_server_find(ctx, host.c_str(), a.port) : nullptr;
        if (!sv)
            return mvsrv_ui_reply_status(s, tag, MQUI_STATUS_NOT_FOUND);
        return mvsrv_ui_reply(s, tag, MQUI_STATUS_OK, [&](mqui_writer &w) {
            w.u32(sv->id);
            return 0;
        });
    }
    case MQUI_CMD_SERVER_ADD: {
        uint32_t id = 0;
        const uint32_t st = server_add(s, a.prop, &id);
        if (st != MQUI_STATUS_OK)
            return mvsrv_ui_reply_status(s, tag, st);
        mvsrv_server_ui_notify(ctx, s->fd, MQUI_NOTIFY_SERVER_ADDED, id, mvsrv_server_get(ctx, id));
        return mvsrv_ui_reply(s, tag, st, [&](mqui_writer &w) {
            w.u32(id);
            return 0;
        });
    }
    case MQUI_CMD_SERVER_REMOVE: {
        const uint32_t st = server_remove(s, a.id, a.force);
        if (st == MQUI_STATUS_OK)
            mvsrv_server_ui_notify(ctx, s->fd, MQUI_NOTIFY_SERVER_REMOVED, a.id, nullptr);
        return mvsrv_ui_reply_status(s, tag, st);
    }
    case MQUI_CMD_SERVER_CONNECT: {
        mvsrv_server *sv = mvsrv_ui_get_server(s, a.id, tag, &res);
        return sv ? mvsrv_ui_reply_status(s, tag, uint32_t(mvsrv_server_connect(sv))) : res;
    }
    case MQUI_CMD_SERVER_DISCONNECT: {
        mvsrv_server *sv = mvsrv_ui_get_server(s, a.id, tag, &res);
        return sv ? mvsrv_ui_reply_status(s, tag, uint32_t(mvsrv_server_disconnect(sv, a.force))) : res;
    }
    case MQUI_CMD_SERVER_GET_PROP: {
        mvsrv_server *sv = mvsrv_ui_get_server(s, a.id, tag, &res);
        if (!sv)
            return res;
        // A stored password is never sent: its flag only.
        const mqui_server_prop p{std::string_view(sv->host, strnlen(sv->host, 255)), sv->port,
                                 uint8_t(sv->flags & MVSRV_SERVER_F_AUTO),
                                 uint8_t(sv->flags & MVSRV_SERVER_F_PASSWORD), {}, sv->iso_cache_time};
        return mvsrv_ui_reply(s, tag, MQUI_STATUS_OK, [&](mqui_writer &w) { return mqui_server_prop_encode(p, w); });
    }
    case MQUI_CMD_SERVER_SET_PROP: {
        mvsrv_server *sv = mvsrv_ui_get_server(s, a.id, tag, &res);
        if (!sv)
            return res;
        const uint32_t st = server_set_prop(s, sv, a);
        if (st != MQUI_STATUS_OK)
            return mvsrv_ui_reply_status(s, tag, st);
        res = mvsrv_ui_reply_status(s, tag, st);
        mvsrv_server_ui_notify(ctx, s->fd, MQUI_NOTIFY_SERVER_PROP_CHANGED, sv->id, nullptr);
        // Dialled again on the next turn of the loop, with the new values.
        if (sv->reconnect_tmr && !(sv->flags & MVSRV_SERVER_F_CALLBACK))
            event_active(sv->reconnect_tmr, EV_TIMEOUT, 0);
        return res;
    }
    case MQUI_CMD_SERVER_GET_STATE: {
        mvsrv_server *sv = mvsrv_ui_get_server(s, a.id, tag, &res);
        if (!sv)
            return res;
        return mvsrv_ui_reply(s, tag, MQUI_STATUS_OK, [&](mqui_writer &w) {
            w.u8(uint8_t(sv->state));
            w.u8(uint8_t(sv->error));
            return 0;
        });
    }
    case MQUI_CMD_DEVICE_LIST: {
        mvsrv_server *sv = mvsrv_ui_get_server(s, a.id, tag, &res);
        return sv ? mvsrv_device_ui_sendlist(s, tag, sv) : res;
    }
    case MQUI_CMD_DEVICE_GET_INFO: {
        mvsrv_device *d = mvsrv_ui_get_device(s, a.id, a.device_id, tag, &res);
        return d ? send_devinfo(s, tag, d) : res;
    }
    case MQUI_CMD_DEVICE_CONNECT: {
        mvsrv_device *d = mvsrv_ui_get_device(s, a.id, a.device_id, tag, &res);
        if (!d)
            return res;
        uint32_t refused = MVSRV_ERR_NONE;
        res = mvsrv_ui_reply_status(s, tag, device_connect(s, tag, d, a, &refused));
        // A request that could not wait for its turn is told so after its
        // reply.
        if (res == 0 && refused != MVSRV_ERR_NONE)
            mvsrv_device_ui_verdict(ctx, s->serial, tag, a.id, a.device_id, d->state, refused);
        return res;
    }
    case MQUI_CMD_DEVICE_DISCONNECT: {
        mvsrv_device *d = mvsrv_ui_get_device(s, a.id, a.device_id, tag, &res);
        if (!d)
            return res;
        // Every user may give a device back; the rules it forgets are
        // those the user may forget.
        const uint32_t owner = rules_owner(s);
        if (db_disconnect_device(d, owner) != 0)
            return mvsrv_ui_reply_status(s, tag, MQUI_STATUS_FAILED);
        return mvsrv_ui_reply_status(s, tag, mvsrv_device_disconnect(d->server, a.device_id, owner));
    }
    case MQUI_CMD_CB_ALLOW: {
        mvsrv_server *sv = mvsrv_server_get(ctx, a.id);
        if (!sv || !(sv->flags & MVSRV_SERVER_F_CALLBACK))
            return -1;
        return mvsrv_ui_reply_status(s, tag, cb_allow(sv, a.allow != 0));
    }
    case MQUI_CMD_CONFIG_IMPORT:
    case MQUI_CMD_CONFIG_EXPORT: {
        return ui_file_cmd(s, tag, h.kind == MQUI_CMD_CONFIG_IMPORT, a.path);
    }
    case MQUI_CMD_DISCOVERED_SERVER_LIST:
        return mvsrv_ui_reply(s, tag, MQUI_STATUS_OK, [&](mqui_writer &w) {
            for (const mvsrv_dscv_server *d = ctx->dscv_first; d; d = d->next)
                w.u32(d->id);
            return 0;
        });
    case MQUI_CMD_DISCOVERED_SERVER_INFO: {
        const mvsrv_dscv_server *d = mvsrv_dscv_server_get(ctx, a.id);
        if (!d)
            return mvsrv_ui_reply_status(s, tag, MQUI_STATUS_NOT_FOUND);
        const mqui_dscv_info di{std::string_view(d->host, strnlen(d->host, 255)), d->port,
                                uint8_t((d->flags & MVSRV_DSCV_F_PASSWORD) ? 1 : 0)};
        return mvsrv_ui_reply(s, tag, MQUI_STATUS_OK, [&](mqui_writer &w) { return mqui_dscv_info_encode(di, w); });
    }
    case MQUI_CMD_PORT_CONNECT:
    case MQUI_CMD_PORT_DISCONNECT: {
        mvsrv_server *sv = mvsrv_ui_get_server(s, a.id, tag, &res);
        if (!sv)
            return res;
        const bool on = h.kind == MQUI_CMD_PORT_CONNECT;
        const uint32_t owner = rules_owner(s);
        if (on && owner != CONF_OWNER_ADMIN && !names_a_port(a.location.data()))
            return mvsrv_ui_reply_status(s, tag, MQUI_STATUS_FAILED);
        const int stored = on ? db_connect_port(sv, a.location.data(), owner)
                              : db_disconnect_port(sv, a.location.data(), owner);
        if (stored < 0)
            return mvsrv_ui_reply_status(s, tag, MQUI_STATUS_FAILED);
        mvsrv_server_ui_notify(ctx, s->fd, on ? MQUI_NOTIFY_PORT_CONNECTED : MQUI_NOTIFY_PORT_DISCONNECTED, sv->id,
                               a.location.data());
        return mvsrv_ui_reply_status(s, tag, MQUI_STATUS_OK);
    }
    case MQUI_CMD_SET_PING:
        return mvsrv_ui_reply_status(s, tag, set_ping(ctx, a.timeout, a.interval));
    case MQUI_CMD_CALLBACK_ENABLE:
        return mvsrv_ui_reply_status(s, tag, callback_enable(ctx, a));
    case MQUI_CMD_CALLBACK_DISABLE:
        return mvsrv_ui_reply_status(s, tag, callback_disable(ctx));
    default:
        log_error(&ctx->logger, "unknown command: %u", h.kind);
        return -1;
    }
}
