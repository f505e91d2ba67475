// GTK inside a libevent loop: the 100 ms pump, and the GLib main context's
// descriptors and time-out watched by libevent so that its sources are
// dispatched as soon as they are ready.
//
// One round against the context: prepare and query it (which descriptors,
// for what, and until when), watch those with libevent; when one is ready or
// the time-out has passed, poll them once without waiting to learn each
// one's state, check and dispatch, then prepare and query again. The pump
// runs whole GTK iterations of its own, after which the last query is stale:
// it is made anew without a check.
//
// The program's thread holds the context all along: a source attached from
// another thread (an answer of a D-Bus worker) then wakes it through the
// context's wake-up descriptor, which is watched like the others.
#include "server-ui/gui-pump.h"

#include <vector>

#include <event2/event.h>
#include <gtk/gtk.h>

namespace {

constexpr timeval PUMP_PERIOD = {0, 100 * 1000};

struct pump_state {
    event_base *base = nullptr;
    GMainContext *ctx = nullptr;
    event *tick = nullptr;        // the 100 ms pump
    event *timeout = nullptr;     // the context's next time-out
    std::vector<GPollFD> fds;     // room for the query; the first nfds used
    gint nfds = 0;
    gint max_priority = 0;
    gint wait_ms = -1;            // the query's time-out; -1: none
    bool queried = false;         // fds hold a query not yet checked
    bool busy = false;            // inside a GTK iteration or a dispatch
    bool held = false;            // the context acquired by this thread
    std::vector<event *> watches; // one a descriptor of the last query
};

pump_state pump;

void on_ready(evutil_socket_t, short, void *);

// What libevent waits for on behalf of one descriptor; 0 for a descriptor
// watched only for urgent data, errors or hang-ups (left to the pump: a
// readable descriptor that nobody reads would wake the loop over and over).
short wanted(const GPollFD &p)
{
    short what = 0;
    if (p.events & G_IO_IN)
        what |= EV_READ;
    if (p.events & G_IO_OUT)
        what |= EV_WRITE;
    return what;
}

void unwatch_all()
{
    for (event *ev : pump.watches)
        event_free(ev);
    pump.watches.clear();
}

// Watches the descriptors of the last query and its time-out. The events
// are made anew each round, even for the same numbers: a source may have
// closed its descriptor during the dispatch and another one opened a new
// one under the same number, which the kernel no longer watches for the
// old event.
void arm()
{
    unwatch_all();
    for (gint i = 0; i < pump.nfds; i++) {
        const GPollFD &p = pump.fds[static_cast<size_t>(i)];
        short what = wanted(p);
        if (!what)
            continue;
        event *ev = event_new(pump.base, p.fd, static_cast<short>(what | EV_PERSIST), on_ready, nullptr);
        if (!ev)
            continue; // the pump still serves it
        if (event_add(ev, nullptr) != 0) {
            event_free(ev);
            continue;
        }
        pump.watches.push_back(ev);
    }
    if (pump.wait_ms < 0) {
        evtimer_del(pump.timeout);
    } else {
        const timeval tv = {pump.wait_ms / 1000, (pump.wait_ms % 1000) * 1000};
        evtimer_add(pump.timeout, &tv);
    }
}

// Prepares and queries the context (it is held by the caller).
void query()
{
    g_main_context_prepare(pump.ctx, &pump.max_priority);
    for (;;) {
        if (pump.fds.size() < 8)
            pump.fds.resize(8);
        gint room = static_cast<gint>(pump.fds.size());
        gint n = g_main_context_query(pump.ctx, pump.max_priority, &pump.wait_ms, pump.fds.data(), room);
        if (n <= room) {
            pump.nfds = n;
            break;
        }
        pump.fds.resize(static_cast<size_t>(n));
    }
    pump.queried = true;
}

// One round: check and dispatch what the last query watches (when there is
// one to check), then query anew and watch that.
void glib_round(bool check)
{
    if (pump.busy)
        return; // a nested loop; the outer round queries again after it
    if (!g_main_context_acquire(pump.ctx))
        return; // another thread runs the context; the pump comes back to it
    pump.busy = true;
    if (check && pump.queried) {
        pump.queried = false;
        for (gint i = 0; i < pump.nfds; i++)
            pump.fds[static_cast<size_t>(i)].revents = 0;
        if (pump.nfds > 0)
            g_poll(pump.fds.data(), static_cast<guint>(pump.nfds), 0);
        if (g_main_context_check(pump.ctx, pump.max_priority, pump.fds.data(), pump.nfds))
            g_main_context_dispatch(pump.ctx);
    }
    query();
    g_main_context_release(pump.ctx);
    pump.busy = false;
    arm();
}

void on_ready(evutil_socket_t, short, void *)
{
    glib_round(true);
}

void on_tick(evutil_socket_t, short, void *)
{
    if (!pump.busy) {
        pump.busy = true;
        while (gtk_events_pending())
            gtk_main_iteration();
        pump.busy = false;
    }
    evtimer_add(pump.tick, &PUMP_PERIOD);
    glib_round(false);
}

} // namespace

int gui_pump_start(event_base *base)
{
    pump.base = base;
    pump.ctx = g_main_context_default();
    pump.held = g_main_context_acquire(pump.ctx);
    pump.tick = evtimer_new(base, on_tick, nullptr);
    pump.timeout = evtimer_new(base, on_ready, nullptr);
    if (!pump.held || !pump.tick || !pump.timeout) {
        gui_pump_stop();
        return -1;
    }
    on_tick(-1, 0, nullptr);
    return 0;
}

void gui_pump_kick()
{
    if (pump.timeout && !pump.busy)
        event_active(pump.timeout, EV_TIMEOUT, 0);
}

void gui_pump_stop()
{
    unwatch_all();
    if (pump.tick)
        event_free(pump.tick);
    if (pump.timeout)
        event_free(pump.timeout);
    if (pump.held)
        g_main_context_release(pump.ctx);
    pump = pump_state{};
}
