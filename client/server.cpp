// Server records and the server table: creation under an id, look-ups,
// removal, the busy test, the record's timers and input buffer, and the
// address and password setters.
#include "client/server.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "client/conf.h"
#include "client/dev.h"
#include "client/mvsrv.h"
#include "client/server-dscv.h"

namespace {

// A null `src` is stored as empty text; text longer than `size - 1` bytes is cut short, and the
// result always ends in a terminator.
void copy_text(char *dst, size_t size, const char *src)
{
    snprintf(dst, size, "%s", src ? src : "");
}

// Grows the table so that `id` fits: id + 100 slots, at most 10000.
bool grow_table(mvsrv_ctx *ctx, uint32_t id)
{
    if (id < ctx->servers_cap)
        return true;
    // For example, id 250 with a table of 100 slots gives 350 slots. The cap is clamped at
    // MVSRV_SERVER_MAX_ID, and callers refuse ids at or above it first, so the clamped table still
    // holds `id`.
    uint32_t cap = id + MVSRV_SERVER_TABLE_START;
    if (cap > MVSRV_SERVER_MAX_ID)
        cap = MVSRV_SERVER_MAX_ID;
    // On failure the old table and `servers_cap` stay as they were.
    auto *table = static_cast<mvsrv_server **>(realloc(ctx->servers, cap * sizeof(mvsrv_server *)));
    if (!table)
        return false;
    // realloc leaves the new slots uninitialised, and every look-up treats a null slot as free.
    for (uint32_t i = ctx->servers_cap; i < cap; i++)
        table[i] = nullptr;
    ctx->servers = table;
    ctx->servers_cap = cap;
    return true;
}

bool same_address(const mvsrv_server *s, const char *host, uint16_t port)
{
    return s->port == port && strcasecmp(s->host, host) == 0;
}

// A record that is not calling-in, other than `self`, with this address.
bool address_taken(mvsrv_ctx *ctx, const mvsrv_server *self, const char *host, uint16_t port)
{
    // `self` is skipped so that a record keeping its own address does not clash with itself;
    // calling-in records never block an address.
    for (uint32_t i = 0; i < ctx->servers_cap; i++) {
        const mvsrv_server *s = ctx->servers[i];
        if (s && s != self && !(s->flags & MVSRV_SERVER_F_CALLBACK) && same_address(s, host, port))
            return true;
    }
    return false;
}

bool settings_hold(const mvsrv_ctx *ctx, uint32_t id)
{
    // `settings_ids` is a bitset of 64-bit words: id 130 is bit 2 of word 2. The range test comes
    // first so no word past the array is read.
    return id < MVSRV_SERVER_MAX_ID && (ctx->settings_ids[id / 64] >> (id % 64)) & 1u;
}

// The lowest id that neither a record nor an entry of the settings holds,
// or MVSRV_SERVER_MAX_ID.
uint32_t free_id(const mvsrv_ctx *ctx)
{
    uint32_t id = 0;
    // Slots past `servers_cap` count as free. With records at 0 and 1 and the settings holding 2,
    // the result is 3.
    while (id < MVSRV_SERVER_MAX_ID && ((id < ctx->servers_cap && ctx->servers[id]) || settings_hold(ctx, id)))
        id++;
    return id;
}

} // namespace

int mvsrv_server_init_events(mvsrv_server *server)
{
    event_base *base = server->ctx->base;
    server->input = evbuffer_new();
    if (!(server->flags & MVSRV_SERVER_F_CALLBACK))
        server->reconnect_tmr = evtimer_new(base, reconnect_cb, server);
    server->timeout_tmr = evtimer_new(base, timeout_cb, server);
    server->ping_tmr = evtimer_new(base, ping_cb, server);
    // A partial failure is undone by mvsrv_server_free_events, which skips null members. The
    // reconnect timer is required only for records that dial out.
    if (!server->input || !server->timeout_tmr || !server->ping_tmr ||
        (!(server->flags & MVSRV_SERVER_F_CALLBACK) && !server->reconnect_tmr)) {
        mvsrv_server_free_events(server);
        return -1;
    }
    // A calling-in server starts one step earlier, at the pre-handshake text.
    server->step = (server->flags & MVSRV_SERVER_F_CALLBACK) ? MVSRV_STEP_PREHANDSHAKE : MVSRV_STEP_HANDSHAKE;
    return 0;
}

void mvsrv_server_free_events(mvsrv_server *server)
{
    // Each member is nulled, so a second call finds nothing to free.
    for (event **ev : {&server->reconnect_tmr, &server->timeout_tmr, &server->ping_tmr}) {
        if (*ev)
            event_free(*ev);
        *ev = nullptr;
    }
    if (server->input)
        evbuffer_free(server->input);
    server->input = nullptr;
}

int mvsrv_server_alloc_with_id(mvsrv_ctx *ctx, const char *host, uint16_t port, int callback, uint32_t id)
{
    // The checks run in order: range (1), id taken (3), address (2). A taken id reports 3 even
    // when the address also clashes.
    if (id >= MVSRV_SERVER_MAX_ID)
        return 1;
    if (id < ctx->servers_cap && ctx->servers[id])
        return 3;
    if (!callback && address_taken(ctx, nullptr, host, port))
        return 2;
    if (!grow_table(ctx, id))
        return 1;
    // calloc leaves the connection, TLS objects, flags and device table at null or 0.
    auto *s = static_cast<mvsrv_server *>(calloc(1, sizeof(mvsrv_server)));
    if (!s)
        return 1;
    s->ctx = ctx;
    s->flags = callback ? MVSRV_SERVER_F_CALLBACK : 0;
    // mvsrv_server_init_events reads `ctx` and `flags`, so both are set before it. On failure the
    // table may already have grown, but the slot stays null.
    if (mvsrv_server_init_events(s) != 0) {
        free(s);
        return 1;
    }
    s->id = id;
    copy_text(s->host, sizeof s->host, host);
    s->port = port;
    s->iso_cache_time = MVSRV_SERVER_ISO_CACHE_MS;
    s->state = MVSRV_SERVER_IDLE;
    s->error = MVSRV_ERR_NONE;
    s->ping_interval = MVSRV_SERVER_PING_S;
    s->timeout = MVSRV_SERVER_TIMEOUT_S;
    // 0 is a valid descriptor, and mvsrv_server_free_ssl closes every pipe entry that is 0 or
    // more.
    for (int &fd : s->pipes)
        fd = -1;
    // The record enters the table only after every step has succeeded.
    ctx->servers[id] = s;
    ctx->servers_count++;
    mvsrv_dscv_server_forget(ctx, s->host, port);
    return 0;
}

int mvsrv_server_alloc(mvsrv_ctx *ctx, const char *host, uint16_t port, int callback, uint32_t *id)
{
    // An id the settings hold names their entry and its rules in the
    // database, whether or not a record has it: a new record under it would
    // take that entry's place there.
    *id = free_id(ctx);
    if (*id == MVSRV_SERVER_MAX_ID)
        return 4;
    // A free id can still end in 1 or 2 here.
    return mvsrv_server_alloc_with_id(ctx, host, port, callback, *id);
}

bool mvsrv_server_id_left(const mvsrv_ctx *ctx)
{
    return free_id(ctx) < MVSRV_SERVER_MAX_ID;
}

void mvsrv_server_settings_ids(mvsrv_ctx *ctx, const mvsrv_conf *conf)
{
    // Clearing first releases the ids of entries no longer in `conf`.
    memset(ctx->settings_ids, 0, sizeof ctx->settings_ids);
    for (const mvsrv_conf_server *s = conf ? conf->servers : nullptr; s; s = s->next)
        mvsrv_server_settings_id(ctx, s->server_id, true);
}

void mvsrv_server_settings_id(mvsrv_ctx *ctx, uint32_t id, bool stored)
{
    if (id >= MVSRV_SERVER_MAX_ID)
        return;
    // Uses the same word and bit layout that settings_hold reads.
    const uint64_t bit = uint64_t(1) << (id % 64);
    if (stored)
        ctx->settings_ids[id / 64] |= bit;
    else
        ctx->settings_ids[id / 64] &= ~bit;
}

void mvsrv_server_free(mvsrv_ctx *ctx, uint32_t id)
{
    mvsrv_server *s = mvsrv_server_get(ctx, id);
    if (!s)
        return;
    mvsrv_device_freeall(s);
    // Passing 0 keeps a reconnect timer from being armed for a record that is about to be freed.
    mvsrv_server_reset(s, 0);
    mvsrv_server_free_events(s);
    free(s->devices);
    // The password does not outlive the record in freed memory.
    explicit_bzero(s->password, sizeof s->password);
    free(s);
    // The id becomes free for free_id unless the settings still hold it.
    ctx->servers[id] = nullptr;
    ctx->servers_count--;
}

void mvsrv_server_freeall(mvsrv_ctx *ctx)
{
    // mvsrv_server_free returns at once on empty slots, so the whole table can be walked.
    for (uint32_t i = 0; i < ctx->servers_cap; i++)
        mvsrv_server_free(ctx, i);
}

mvsrv_server *mvsrv_server_get(mvsrv_ctx *ctx, uint32_t id)
{
    // A table never grown (null) and out-of-range ids both yield null.
    if (!ctx->servers || id >= ctx->servers_cap)
        return nullptr;
    return ctx->servers[id];
}

mvsrv_server *mvsrv_server_find(mvsrv_ctx *ctx, const char *host, uint16_t port)
{
    // Unlike address_taken, this also matches calling-in records.
    for (uint32_t i = 0; i < ctx->servers_cap; i++) {
        mvsrv_server *s = ctx->servers[i];
        if (s && same_address(s, host, port))
            return s;
    }
    return nullptr;
}

int mvsrv_server_is_busy(const mvsrv_server *server)
{
    // A null device table with a nonzero capacity is read as all slots empty.
    for (uint32_t i = 0; i < server->devices_cap; i++) {
        const mvsrv_device *d = server->devices ? server->devices[i] : nullptr;
        if (d && d->state != MVSRV_DEVICE_IDLE)
            return 1;
    }
    return 0;
}

uint32_t mvsrv_server_get_isoch_cached_time(mvsrv_ctx *ctx, uint32_t id)
{
    const mvsrv_server *s = mvsrv_server_get(ctx, id);
    // An unknown id gets the default, MVSRV_SERVER_ISO_CACHE_MS.
    return s ? s->iso_cache_time : MVSRV_SERVER_ISO_CACHE_MS;
}

void mvsrv_server_set_password(mvsrv_server *server, const char *password)
{
    // The old password is wiped first, so a shorter new one leaves no tail of it; passwords over
    // 255 bytes are cut short.
    explicit_bzero(server->password, sizeof server->password);
    if (password && *password) {
        copy_text(server->password, sizeof server->password, password);
        server->flags |= MVSRV_SERVER_F_PASSWORD;
    } else {
        server->flags &= ~MVSRV_SERVER_F_PASSWORD;
    }
}

int mvsrv_server_set_address(mvsrv_server *server, const char *host, uint16_t port, const char *password)
{
    // The host is compared ignoring case: "Host" to "host" on the same port is no move and keeps
    // the password, yet the stored text takes the new case.
    const bool moved = server->port != port || strcasecmp(server->host, host) != 0;
    // The clash test runs only on a move, so an unchanged address never reports 2.
    if (moved && !(server->flags & MVSRV_SERVER_F_CALLBACK) && address_taken(server->ctx, server, host, port))
        return 2;
    copy_text(server->host, sizeof server->host, host);
    server->port = port;
    // A password proven to one server is never offered to another one.
    if (password)
        mvsrv_server_set_password(server, password);
    else if (moved)
        mvsrv_server_set_password(server, nullptr);
    return 0;
}
