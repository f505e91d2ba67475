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
// device, so it gains nothing by asking for more; taking a device again
// neither raises the bounds nor ends the grace time, and letting go again
// lowers them to what it has unsent then. Only sending what is over
// NET_FREE_OUTPUT_MAX ends it; a connection that still has more after
// NET_OUTPUT_GRACE_S is closed. What the connections in their grace time had
// unsent when they entered it shares the client output limit: when one more
// would pass it, those that entered theirs the longest ago are closed first.
// So all connections together keep at most NET_FREE_OUTPUT_MAX each, the
// client output limit for each that holds a device, and the client output
// limit once more for those in their grace time, however often they take
// and let go of devices. Main thread only.
#include <algorithm>
#include <cerrno>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "chan/fdchan.h"
#include "runtime/log.h"
#include "server/conf-limits.h"
#include "server/net.h"
#include "server/srvglobals.h"

namespace {

constexpr int UNSENT_MARK_BOUNDED = 1, UNSENT_MARK_KERNELS = 2;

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

// What the connections in their grace time may keep above the bound of a
// connection without a device, together.
size_t grace_share()
{
    return limits.client_output;
}

// Keeps the grace time's shares within what they may keep together: the
// connections (but `keep`) that entered their grace time the longest ago
// are closed first.
void fit_grace_share(NetClient *keep)
{
    for (;;) {
        size_t total = 0;
        NetClient *oldest = nullptr;
        for (NetClient *c = net_clients(); c; c = c->next) {
            if (!in_grace(c))
                continue;
            total += c->output_grace_share;
            // The list is newest first: of equals, the later one is older.
            if (c != keep && (!oldest || c->output_over_since <= oldest->output_over_since))
                oldest = c;
        }
        if (total <= grace_share() || !oldest)
            return;
        log_limited(&netlgr, LOG_LEVEL_WARNING,
                    "%zu bytes of output to %s unread since it let go of its devices: the connections that let go "
                    "with output unread share %zu bytes above the bound of %zu, closing",
                    oldest->output_grace_share, net_client_addr(oldest), grace_share(), free_output_max());
        net_close_soon(oldest);
    }
}

// Its grace time's bounds: what it has unsent now.
void set_grace(NetClient *c, size_t pending, size_t owed)
{
    c->output_grace_bound = pending + free_output_max();
    c->output_grace_share = owed;
    fdchan_set_output_limit(c->channel, c->output_grace_bound);
}

void end_grace(NetClient *c)
{
    c->output_over_since = 0;
    c->output_grace_bound = 0;
    c->output_grace_share = 0;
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
                set_grace(c, pending, owed);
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
    c->output_over_since = std::max(net_guard_now_s(), 1L);
    set_grace(c, pending, owed);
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
    long now = -1;
    for (NetClient *c = net_clients(); c; c = c->next) {
        if (!in_grace(c))
            continue;
        if (now < 0)
            now = net_guard_now_s();
        const size_t owed = fdchan_pending_output(c->channel) + kernel_over(c);
        if (owed <= free_output_max()) {
            net_output_bound(c->channel);
        } else if (now - c->output_over_since >= NET_OUTPUT_GRACE_S) {
            log_limited(&netlgr, LOG_LEVEL_WARNING,
                        "%zu bytes of output to %s unread for %d s (bound %zu bytes), closing", owed,
                        net_client_addr(c), NET_OUTPUT_GRACE_S, free_output_max());
            net_close_soon(c);
        }
    }
}
