// What the daemon keeps queued for a client connection: the bound of its
// unsent output as it takes and lets go of devices.
//
// A connection that holds no device may have NET_FREE_OUTPUT_MAX unsent, one
// that holds a device the client output limit (the replies carrying the
// data it asked for). One that lets go of its last device with more than
// NET_FREE_OUTPUT_MAX unsent enters its grace time: its bound becomes what
// it has unsent then, and room for what a connection without a device is
// sent (replies, notices) on top, so it gains nothing by asking for more;
// taking a device again neither raises the bound nor ends the grace time,
// and letting go again lowers it to what it has unsent then. Only sending
// what is over NET_FREE_OUTPUT_MAX ends it; a connection that still has more
// after NET_OUTPUT_GRACE_S is closed. What the connections in their grace
// time had unsent when they entered it shares the client output limit: when
// one more would pass it, those that entered theirs the longest ago are
// closed first. So all connections together keep at most NET_FREE_OUTPUT_MAX
// each, the client output limit for each that holds a device, and the client
// output limit once more for those in their grace time, however often they
// take and let go of devices. Main thread only.
#include <algorithm>

#include "chan/fdchan.h"
#include "runtime/log.h"
#include "server/conf-limits.h"
#include "server/net.h"
#include "server/srvglobals.h"

namespace {

size_t free_output_max()
{
    return std::min(NET_FREE_OUTPUT_MAX, limits.client_output);
}

bool in_grace(const NetClient *c)
{
    return c->output_over_since && c->channel && !c->failed;
}

// What the connections in their grace time may keep above the bound of a
// connection without a device, together.
size_t grace_share()
{
    return limits.client_output;
}

// What it had unsent when it entered its grace time (or let go again).
size_t over_free(const NetClient *c)
{
    return c->output_grace_bound - std::min(c->output_grace_bound, free_output_max());
}

void set_grace_bound(NetClient *c, size_t pending)
{
    c->output_grace_bound = pending + free_output_max();
    fdchan_set_output_limit(c->channel, c->output_grace_bound);
}

// Keeps the grace time's bounds within their share: the connections (but
// `keep`) that entered their grace time the longest ago are closed first.
void fit_grace_share(NetClient *keep)
{
    for (;;) {
        size_t total = 0;
        NetClient *oldest = nullptr;
        for (NetClient *c = net_clients(); c; c = c->next) {
            if (!in_grace(c))
                continue;
            total += over_free(c);
            // The list is newest first: of equals, the later one is older.
            if (c != keep && (!oldest || c->output_over_since <= oldest->output_over_since))
                oldest = c;
        }
        if (total <= grace_share() || !oldest)
            return;
        log_limited(&netlgr, LOG_LEVEL_WARNING,
                    "%zu bytes of output to %s unread since it let go of its devices: the connections that let go "
                    "with output unread share %zu bytes above the bound of %zu, closing",
                    fdchan_pending_output(oldest->channel), net_client_addr(oldest), grace_share(),
                    free_output_max());
        net_close_soon(oldest);
    }
}

void end_grace(NetClient *c)
{
    c->output_over_since = 0;
    c->output_grace_bound = 0;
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
        if (pending > free_output_max()) {
            // Still in its grace time, whatever it took meanwhile. Letting
            // go again lowers the bound to what it has now.
            if (!holds && pending + free_output_max() < c->output_grace_bound)
                set_grace_bound(c, pending);
            return;
        }
        end_grace(c);
    }
    if (holds) {
        fdchan_set_output_limit(ch, limits.client_output);
    } else if (pending <= free_output_max()) {
        fdchan_set_output_limit(ch, free_output_max());
    } else {
        // What it asked for while it held a device may go out, no more.
        c->output_over_since = std::max(net_guard_now_s(), 1L);
        set_grace_bound(c, pending);
        fit_grace_share(c);
    }
}

void net_output_close_overdue(void)
{
    long now = -1;
    for (NetClient *c = net_clients(); c; c = c->next) {
        if (!in_grace(c))
            continue;
        if (now < 0)
            now = net_guard_now_s();
        const size_t pending = fdchan_pending_output(c->channel);
        if (pending <= free_output_max()) {
            net_output_bound(c->channel);
        } else if (now - c->output_over_since >= NET_OUTPUT_GRACE_S) {
            log_limited(&netlgr, LOG_LEVEL_WARNING,
                        "%zu bytes of output to %s unread for %d s (bound %zu bytes), closing", pending,
                        net_client_addr(c), NET_OUTPUT_GRACE_S, free_output_max());
            net_close_soon(c);
        }
    }
}
