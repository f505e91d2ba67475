// The discovery listener: one UDP socket on port 33001 that receives the
// servers' 16-byte announcements, and the bounded list of the servers heard
// there, each entry expiring when its server has stopped announcing.
#include "client/server-dscv.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/mvsrv.h"
#include "client/server.h"
#include "client/ui.h"
#include "runtime/byteorder.h"

namespace {

// A server record for host and port exists (host compared ignoring case).
bool known_server(mvsrv_ctx *ctx, const char *host, uint16_t port)
{
    return mvsrv_server_find(ctx, host, port) != nullptr;
}

void dscv_expire_cb(int, short, void *arg)
{
    // The timer's argument is the record itself, set in mvsrv_dscv_server_alloc, so the callback
    // reaches the record and its context without any lookup.
    auto *rec = static_cast<mvsrv_dscv_server *>(arg);
    mvsrv_ctx *ctx = rec->ctx;
    // The id is copied because mvsrv_dscv_server_free releases the record; the front ends are told
    // before the entry goes, using this id.
    const uint32_t id = rec->id;
    log_debug(&ctx->logger, "discovered server 0x%x: %s:%hu expired", id, rec->host, rec->port);
    mvsrv_server_ui_notify(ctx, -1, MQUI_NOTIFY_DISCOVERED_REMOVED, id, nullptr);
    mvsrv_dscv_server_free(ctx, id);
}

// Set once the list was found full, so a flood logs one warning, not one per
// datagram; cleared when an entry goes.
bool full_reported;
// Orders the entries by their last datagram (a larger value: heard later).
uint64_t heard_seq;

// The end of a report interval: the datagrams of a wrong size counted in it
// make one line, and the next interval begins; after a quiet one the next
// such datagram is logged at once again.
void dscv_bad_report(mvsrv_ctx *ctx)
{
    // An interval with nothing counted writes no line.
    if (ctx->dscv_bad_count == 0)
        return;
    log_warning(&ctx->logger, "wrong packet size: %u more datagrams dropped in %u s (the last of %i bytes)",
                unsigned(ctx->dscv_bad_count), unsigned(MVSRV_DSCV_BAD_LOG_S), ctx->dscv_bad_last);
    ctx->dscv_bad_count = 0;
}

void dscv_bad_tmr_cb(int, short, void *arg)
{
    // If nothing was counted, the timer is not re-armed, so the next wrong-size datagram finds no
    // pending timer and is logged at once.
    auto *ctx = static_cast<mvsrv_ctx *>(arg);
    if (ctx->dscv_bad_count == 0)
        return;
    dscv_bad_report(ctx);
    // Re-arming starts a new counting interval right after the summary line.
    const timeval tv = {MVSRV_DSCV_BAD_LOG_S, 0};
    event_add(ctx->dscv_bad_tmr, &tv);
}

// A datagram of a wrong size (n bytes) was dropped.
void dscv_bad_size(mvsrv_ctx *ctx, int n)
{
    // A pending timer means an interval is running: the datagram is only counted, and its size is
    // kept for the summary line.
    if (ctx->dscv_bad_tmr && event_pending(ctx->dscv_bad_tmr, EV_TIMEOUT, nullptr)) {
        ctx->dscv_bad_count++;
        ctx->dscv_bad_last = n;
        return;
    }
    log_warning(&ctx->logger, "wrong packet size: %i", n);
    // The first datagram of a new interval is logged here, and the timer starts the interval in
    // which later ones are counted.
    const timeval tv = {MVSRV_DSCV_BAD_LOG_S, 0};
    if (ctx->dscv_bad_tmr)
        event_add(ctx->dscv_bad_tmr, &tv);
}

void dscv_cb(int fd, short, void *arg)
{
    auto *ctx = static_cast<mvsrv_ctx *>(arg);
    uint8_t buf[MVSRV_DISCOVERY_SIZE];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // The buffer holds exactly MVSRV_DISCOVERY_SIZE bytes. The socket is non-blocking, so a
    // datagram that has vanished gives EAGAIN or EWOULDBLOCK, which is not logged, like EINTR.
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            log_error(&ctx->logger, "unable to receive packet: %i", -errno);
        return;
    }
    // Only a datagram shorter than the buffer counts as a wrong size here.
    if (n < ssize_t(sizeof buf)) {
        dscv_bad_size(ctx, int(n));
        return;
    }
    if (len < sizeof from || from.sin_family != AF_INET)
        return;
    char host[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &from.sin_addr, host, sizeof host))
        return;
    // The server's TCP port is the low 16 bits of the first little-endian word. For example, bytes
    // 35 82 00 00 (hex) give 0x8235, which is 33333.
    const uint16_t port = uint16_t(rt::get_le32(buf));
    // A server that already has a server record is never listed as discovered.
    if (known_server(ctx, host, port))
        return;
    // A known entry is refreshed. Its newer heard value moves it away from eviction, and its
    // expiry restarts.
    if (mvsrv_dscv_server *rec = mvsrv_dscv_server_find(ctx, host, port)) {
        rec->heard = ++heard_seq;
        mvsrv_dscv_server_reset_proto_timer(rec);
        return;
    }
    const uint32_t ip = ntohl(from.sin_addr.s_addr);
    uint32_t total = 0, from_sender = 0;
    mvsrv_dscv_server *oldest = nullptr;
    // One pass counts all entries, counts the entries from this sender, and finds the least
    // recently heard entry.
    for (mvsrv_dscv_server *r = ctx->dscv_first; r; r = r->next) {
        total++;
        from_sender += r->ip == ip;
        if (!oldest || r->heard < oldest->heard)
            oldest = r;
    }
    // The per-sender cap is checked before any eviction, so a sender at its cap cannot push out
    // other senders' entries.
    if (from_sender >= MVSRV_DSCV_PER_SENDER_MAX) {
        log_debug(&ctx->logger, "%s announces more than %u servers: %s:%hu ignored", host,
                  unsigned(MVSRV_DSCV_PER_SENDER_MAX), host, port);
        return;
    }
    if (total >= MVSRV_DSCV_MAX && oldest) {
        // The entry heard least recently makes room.
        const bool reported = full_reported;
        if (!reported)
            log_warning(&ctx->logger, "discovered-server list full (%u entries): the least recently heard make room",
                        unsigned(MVSRV_DSCV_MAX));
        const uint32_t id = oldest->id;
        log_debug(&ctx->logger, "discovered server 0x%x: %s:%hu dropped", id, oldest->host, oldest->port);
        mvsrv_server_ui_notify(ctx, -1, MQUI_NOTIFY_DISCOVERED_REMOVED, id, nullptr);
        mvsrv_dscv_server_free(ctx, id);
        // This is set after the free because mvsrv_dscv_server_free clears the flag. Set earlier,
        // it would be lost, and every datagram of a flood would warn again.
        full_reported = true;
    }
    // After an eviction the list holds MVSRV_DSCV_MAX - 1 entries, so this allocation is not
    // refused for being full.
    mvsrv_dscv_server *rec = mvsrv_dscv_server_alloc(ctx, host, port);
    if (!rec) {
        log_warning(&ctx->logger, "no free memory");
        return;
    }
    rec->ip = ip;
    rec->heard = ++heard_seq;
    rec->version = rt::get_le32(buf + 4);
    rec->proto_version = rt::get_le32(buf + 8);
    const uint32_t flags = rt::get_le32(buf + 12);
    // When the password bit is set, only that bit is stored; otherwise the received flags are
    // stored as they are.
    rec->flags = (flags & MVSRV_DSCV_F_PASSWORD) ? MVSRV_DSCV_F_PASSWORD : flags;
    log_info(&ctx->logger, "new discovered server 0x%x: %s:%hu", rec->id, rec->host, rec->port);
    mvsrv_dscv_server_reset_proto_timer(rec);
    // The front ends are told only once the record is complete and its expiry is armed.
    mvsrv_server_ui_notify(ctx, -1, MQUI_NOTIFY_DISCOVERED_ADDED, rec->id, nullptr);
}

} // namespace

// ---------------------------------------------------------------------------
// The list.

mvsrv_dscv_server *mvsrv_dscv_server_alloc(mvsrv_ctx *ctx, const char *host, uint16_t port)
{
    // The count is a full walk of the list, done on every allocation.
    if (mvsrv_dscv_server_count(ctx) >= MVSRV_DSCV_MAX)
        return nullptr;
    // The next id after the last one given that no entry holds; with at
    // most MVSRV_DSCV_MAX entries one is always found within as many steps.
    uint32_t id = ctx->dscv_last_id + 1;
    for (;;) {
        // Unsigned wrap takes the search from 0xffffffff to 0. Coming back to the last id given
        // means every id was tried. Example: last id 5, ids 6 and 7 held, so the result is 8.
        if (id == ctx->dscv_last_id)
            return nullptr;
        if (!mvsrv_dscv_server_get(ctx, id))
            break;
        id++;
    }
    // calloc zeroes the record, so next, heard and the numeric fields start at 0.
    auto *rec = static_cast<mvsrv_dscv_server *>(calloc(1, sizeof(mvsrv_dscv_server)));
    if (!rec)
        return nullptr;
    rec->expire_tmr = evtimer_new(ctx->base, dscv_expire_cb, rec);
    if (!rec->expire_tmr) {
        free(rec);
        return nullptr;
    }
    // The last id advances only once both allocations have succeeded, so a failure uses up no id.
    ctx->dscv_last_id = id;
    rec->ctx = ctx;
    rec->id = id;
    // snprintf cuts the host to MVSRV_DSCV_HOST_SIZE - 1 characters and always ends it with a NUL.
    snprintf(rec->host, sizeof rec->host, "%s", host);
    rec->port = port;
    // New records go at the tail, so the list stays in order of arrival.
    rec->prev = ctx->dscv_last;
    if (ctx->dscv_last)
        ctx->dscv_last->next = rec;
    else
        ctx->dscv_first = rec;
    ctx->dscv_last = rec;
    return rec;
}

void mvsrv_dscv_server_free(mvsrv_ctx *ctx, uint32_t id)
{
    mvsrv_dscv_server *rec = mvsrv_dscv_server_get(ctx, id);
    if (!rec)
        return;
    // event_free also cancels a pending expiry. The record is then unlinked, updating the head or
    // tail when it sits at an end.
    event_free(rec->expire_tmr);
    (rec->prev ? rec->prev->next : ctx->dscv_first) = rec->next;
    (rec->next ? rec->next->prev : ctx->dscv_last) = rec->prev;
    free(rec);
    // With an entry gone, the next time the list fills again it logs its warning once more.
    full_reported = false;
}

mvsrv_dscv_server *mvsrv_dscv_server_find(mvsrv_ctx *ctx, const char *host, uint16_t port)
{
    // Linear search comparing the host exactly (case counts), as mvsrv_dscv_server_find's
    // declaration says.
    for (mvsrv_dscv_server *rec = ctx->dscv_first; rec; rec = rec->next)
        if (rec->port == port && strcmp(rec->host, host) == 0)
            return rec;
    return nullptr;
}

void mvsrv_dscv_server_forget(mvsrv_ctx *ctx, const char *host, uint16_t port)
{
    if (mvsrv_dscv_server *rec = mvsrv_dscv_server_find(ctx, host, port)) {
        const uint32_t id = rec->id;
        // The front ends are told before the record and its id are freed.
        mvsrv_server_ui_notify(ctx, -1, MQUI_NOTIFY_DISCOVERED_REMOVED, id, nullptr);
        mvsrv_dscv_server_free(ctx, id);
    }
}

mvsrv_dscv_server *mvsrv_dscv_server_get(mvsrv_ctx *ctx, uint32_t id)
{
    for (mvsrv_dscv_server *rec = ctx->dscv_first; rec; rec = rec->next)
        if (rec->id == id)
            return rec;
    return nullptr;
}

uint32_t mvsrv_dscv_server_count(const mvsrv_ctx *ctx)
{
    uint32_t n = 0;
    for (const mvsrv_dscv_server *rec = ctx->dscv_first; rec; rec = rec->next)
        n++;
    return n;
}

int mvsrv_dscv_server_reset_proto_timer(mvsrv_dscv_server *rec)
{
    const timeval tv = {MVSRV_DSCV_EXPIRY_S, 0};
    // event_add on a timer that is already pending moves its deadline, so each announcement pushes
    // the expiry MVSRV_DSCV_EXPIRY_S seconds later.
    return event_add(rec->expire_tmr, &tv) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// The socket.

void mvsrv_dscv_create(mvsrv_ctx *ctx)
{
    log_ctx *log = &ctx->logger;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_error(log, "unable to create discovery socket: %d", -errno);
        return;
    }
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        log_error(log, "unable to set socket flags: %d", -errno);
        close(fd);
        return;
    }
    // Non-blocking, so a datagram that vanishes between the readiness
    // report and the receive never stalls the loop.
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
        log_error(log, "unable to set socket flags: %d", -errno);
        close(fd);
        return;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(MVSRV_DISCOVERY_PORT);
    // The socket binds the discovery port on all interfaces.
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        log_warning(log, "unable to bind discovery socket: %d", -errno);
        close(fd);
        return;
    }
    // EV_PERSIST keeps the read event armed after each callback, so dscv_cb runs for every
    // datagram.
    ctx->dscv_ev = event_new(ctx->base, fd, EV_READ | EV_PERSIST, dscv_cb, ctx);
    // The wrong-size timer is one-shot and stays unarmed until the first wrong-size datagram.
    ctx->dscv_bad_tmr = evtimer_new(ctx->base, dscv_bad_tmr_cb, ctx);
    if (!ctx->dscv_ev || !ctx->dscv_bad_tmr) {
        log_error(log, "unable to create discovery event");
        if (ctx->dscv_ev)
            event_free(ctx->dscv_ev);
        if (ctx->dscv_bad_tmr)
            event_free(ctx->dscv_bad_tmr);
        // Both pointers are cleared so mvsrv_dscv_close will not free them a second time.
        ctx->dscv_ev = ctx->dscv_bad_tmr = nullptr;
        close(fd);
        return;
    }
    if (event_add(ctx->dscv_ev, nullptr) != 0) {
        log_error(log, "unable to add discovery event");
        event_free(ctx->dscv_ev);
        event_free(ctx->dscv_bad_tmr);
        ctx->dscv_ev = ctx->dscv_bad_tmr = nullptr;
        close(fd);
        return;
    }
    // The descriptor is stored only on success; on every failure path it is closed first.
    ctx->dscv_fd = fd;
}

void mvsrv_dscv_close(mvsrv_ctx *ctx)
{
    // The read event is freed before its descriptor is closed, so the loop never watches a closed
    // descriptor.
    if (ctx->dscv_ev)
        event_free(ctx->dscv_ev);
    ctx->dscv_ev = nullptr;
    // Counts still pending are written out while the context is intact, before the timer that
    // would report them is freed.
    dscv_bad_report(ctx);
    if (ctx->dscv_bad_tmr)
        event_free(ctx->dscv_bad_tmr);
    ctx->dscv_bad_tmr = nullptr;
    if (ctx->dscv_fd >= 0)
        close(ctx->dscv_fd);
    ctx->dscv_fd = -1;
    // Each pass frees the current head until the list is empty; no notification is sent.
    while (ctx->dscv_first)
        mvsrv_dscv_server_free(ctx, ctx->dscv_first->id);
}
