// What the daemon and the kernel keep queued for a client connection: the
// bound of its unsent output as it takes and lets go of devices.
//
// A connection that holds no device may have NET_FREE_OUTPUT_MAX unsent in
// the daemon and NET_SOCKET_UNSENT_MAX in the kernel; one that holds a
// device the client output limit in the daemon (the replies carrying the
// data it asked for) and what the kernel's own setting lets it keep there.
// One that lets go of its last device with more than NET_FREE_OUTPUT_MAX
// unsent (counting what the kernel holds over NET_SOCKET_UNSENT_MAX) enters
// its grace time: its bound in the daemon becomes what it has unsent there
// then, and room for what a connection without a device is sent (replies,
// notices) on top, and the kernel's mark that of a connection without a
// device, so it gains nothing by asking for more; the bounds fall with what
// it reads, taking a device again neither raises them nor ends the grace
// time, and letting go again lowers them to what it has unsent then. Only
// sending what is over NET_FREE_OUTPUT_MAX ends it. Meanwhile it is judged
// by how it reads: it starts NET_OUTPUT_GRACE_S ahead of a reader at
// NET_OUTPUT_GRACE_PACE, falls behind as time passes and gains as its peer
// acknowledges what it is sent, never more than that lead; it is closed
// once it has fallen behind that reader. So a peer that reads its backlog
// at a slow link's pace keeps its connection and has its later replies
// (a take of a device again) once the backlog ahead of them is read, and
// one that stops reading is closed NET_OUTPUT_GRACE_S later. What the
// connections in their grace time have unsent shares the client output
// limit: when one more would pass it, those that have fallen behind the
// pace are closed first, the furthest behind first, then those that
// entered their grace time the longest ago. So all connections together
// keep at most NET_FREE_OUTPUT_MAX each, the client output limit for each
// that holds a device, and the client output limit once more for those in
// their grace time, however often they take and let go of devices. Main
// thread only.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "chan/fdchan.h"
#include "runtime/log.h"
#include "server/conf-limits.h"
#include "server/net.h"
#include "server/srvglobals.h"

namespace {

constexpr int UNSENT_MARK_BOUNDED = 1, UNSENT_MARK_KERNELS = 2;
// The lead a connection starts its grace time with, and keeps at most.
constexpr long long GRACE_LEAD_MS = NET_OUTPUT_GRACE_S * 1000LL;
// How often its reading is looked at.
constexpr long long READING_LOOK_MS = 250;
// One that has fallen further behind than this (two seconds without
// reading) gives way first when the shares are passed.
constexpr long long BEHIND_MS = 2000;

size_t free_output_max()
{
    return std::min(NET_FREE_OUTPUT_MAX, limits.client_output);
}

bool in_grace(const NetClient *c)
{
    return c->output_over_since && c->channel && !c->failed;
}

// The kernel's mark of what it holds unsent for the connection: that of a
// connection without a device, or the kernel's own (0 asks for it).
void mark_unsent(NetClient *c, bool bounded)
{
    const int want = bounded ? UNSENT_MARK_BOUNDED : UNSENT_MARK_KERNELS;
    if (c->unsent_mark == want)
        return;
    const int value = bounded ? NET_SOCKET_UNSENT_MAX : 0;
    if (setsockopt(fdchan_get_fd(c->channel), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value) != 0) {
        log_limited(&netlgr, LOG_LEVEL_WARNING, "unable to bound the unsent output: %d", errno);
        return;
    }
    c->unsent_mark = want;
}

// What the kernel holds unsent for the connection over the mark of one
// without a device.
size_t kernel_over(const NetClient *c)
{
    int n = 0;
    if (ioctl(fdchan_get_fd(c->channel), SIOCOUTQNSD, &n) != 0 || n <= NET_SOCKET_UNSENT_MAX)
        return 0;
    return size_t(n - NET_SOCKET_UNSENT_MAX);
}

// The bytes the peer has acknowledged on the connection so far: what it
// read, or what its receive buffer took. false when the kernel does not
// tell.
bool peer_acked(const NetClient *c, unsigned long long *acked)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fdchan_get_fd(c->channel), IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return false;
    *acked = info.tcpi_bytes_acked;
    return true;
}

// Follows how the connection reads in its grace time: its lead falls by
// the time that passed and grows by a second for each
// NET_OUTPUT_GRACE_PACE bytes its peer acknowledged meanwhile, up to
// GRACE_LEAD_MS. A kernel that does not tell counts as no reading.
void follow_reading(NetClient *c, long long now)
{
    const long long passed = now - c->output_grace_seen;
    if (passed < READING_LOOK_MS)
        return;
    unsigned long long acked = c->output_grace_acked;
    if (!peer_acked(c, &acked))
        log_limited(&netlgr, LOG_LEVEL_WARNING, "unable to learn what %s has read: %d", net_client_addr(c), errno);
    const unsigned long long read = acked > c->output_grace_acked ? acked - c->output_grace_acked : 0;
    const unsigned long long lead_bytes = (unsigned long long)NET_OUTPUT_GRACE_PACE * NET_OUTPUT_GRACE_S;
    const long long gained = read >= lead_bytes ? GRACE_LEAD_MS : (long long)(read * 1000 / NET_OUTPUT_GRACE_PACE);
    c->output_grace_lead = std::min(c->output_grace_lead - passed + gained, GRACE_LEAD_MS);
    c->output_grace_seen = now;
    c->output_grace_acked = acked;
}

bool behind(const NetClient *c)
{
    return c->output_grace_lead < GRACE_LEAD_MS - BEHIND_MS;
}

// Whether c gives way before d when those in their grace time pass their
// share: one that has fallen behind the pace before one that keeps it, of
// two behind the one further behind, of two that keep it the one that let
// go the longest ago.
bool gives_way_before(const NetClient *c, const NetClient *d)
{
    if (behind(c) != behind(d))
        return behind(c);
    if (behind(c))
        return c->output_grace_lead <= d->output_grace_lead;
    return c->output_over_since <= d->output_over_since;
}

// What the connections in their grace time may keep above the bound of a
// connection without a device, together.
size_t grace_share()
{
    return limits.client_output;
}

// Keeps the grace time's shares within what they may keep together,
// closing the connections (but `keep`) in the order gives_way_before sets.
void fit_grace_share(NetClient *keep)
{
    for (;;) {
        size_t total = 0;
        NetClient *first = nullptr;
        for (NetClient *c = net_clients(); c; c = c->next) {
            if (!in_grace(c))
                continue;
            total += c->output_grace_share;
            // The list is newest first: of equals, the later one is older.
            if (c != keep && (!first || gives_way_before(c, first)))
                first = c;
        }
        if (total <= grace_share() || !first)
            return;
        log_limited(&netlgr, LOG_LEVEL_WARNING,
                    "%zu bytes of output to %s unread since it let go of its devices: the connections that let go "
                    "with output unread share %zu bytes above the bound of %zu, closing (%s)",
                    first->output_grace_share, net_client_addr(first), grace_share(), free_output_max(),
                    behind(first) ? "it has fallen behind the pace" : "it reads");
        net_close_soon(first);
    }
}

// Its grace time's bounds lowered to what it has unsent now, never raised.
void lower_grace(NetClient *c, size_t pending, size_t owed)
{
    c->output_grace_bound = std::min(c->output_grace_bound, pending + free_output_max());
    c->output_grace_share = owed;
    fdchan_set_output_limit(c->channel, c->output_grace_bound);
}

void begin_grace(NetClient *c, size_t pending, size_t owed)
{
    c->output_over_since = std::max(net_guard_now_ms(), 1LL);
    c->output_grace_lead = GRACE_LEAD_MS;
    c->output_grace_seen = c->output_over_since;
    c->output_grace_acked = 0;
    peer_acked(c, &c->output_grace_acked);
    c->output_grace_bound = pending + free_output_max();
    c->output_grace_share = owed;
    fdchan_set_output_limit(c->channel, c->output_grace_bound);
}

void end_grace(NetClient *c)
{
    c->output_over_since = 0;
    c->output_grace_bound = 0;
    c->output_grace_share = 0;
    c->output_grace_lead = 0;
}

} // namespace

void net_output_bound(fdchan *ch)
{
    NetClient *c = net_client_of(ch);
    if (!c || c->channel != ch || c->failed)
        return;
    const bool holds = net_holds_a_device(ch);
    const size_t pending = fdchan_pending_output(ch);
    if (c->output_over_since) {
        const size_t owed = pending + kernel_over(c);
        if (owed > free_output_max()) {
            // Still in its grace time, whatever it took meanwhile. Letting
            // go again lowers the bounds to what it has now.
            if (!holds && owed < c->output_grace_share)
                lower_grace(c, pending, owed);
            mark_unsent(c, true);
            return;
        }
        end_grace(c);
    }
    mark_unsent(c, !holds);
    if (holds) {
        fdchan_set_output_limit(ch, limits.client_output);
        return;
    }
    const size_t owed = pending + kernel_over(c);
    if (owed <= free_output_max()) {
        fdchan_set_output_limit(ch, free_output_max());
        return;
    }
    // What it asked for while it held a device may go out, no more.
    begin_grace(c, pending, owed);
    fit_grace_share(c);
}

void net_output_begin(fdchan *ch)
{
    if (NetClient *c = net_client_of(ch)) {
        end_grace(c);
        c->unsent_mark = 0;
    }
    net_output_bound(ch);
}

void net_output_close_overdue(void)
{
    long long now = -1;
    for (NetClient *c = net_clients(); c; c = c->next) {
        if (!in_grace(c))
            continue;
        if (now < 0)
            now = net_guard_now_ms();
        const size_t pending = fdchan_pending_output(c->channel);
        const size_t owed = pending + kernel_over(c);
        if (owed <= free_output_max()) {
            net_output_bound(c->channel);
            continue;
        }
        // What it has read is not owed again.
        if (owed < c->output_grace_share)
            lower_grace(c, pending, owed);
        follow_reading(c, now);
        if (c->output_grace_lead <= 0) {
            log_limited(&netlgr, LOG_LEVEL_WARNING,
                        "%zu bytes of output to %s still unsent %lld s after it let go of its devices: its reading "
                        "fell %d s behind %u bytes a second (bound %zu bytes), closing",
                        owed, net_client_addr(c), (now - c->output_over_since) / 1000, NET_OUTPUT_GRACE_S,
                        NET_OUTPUT_GRACE_PACE, free_output_max());
            net_close_soon(c);
        }
    }
}
