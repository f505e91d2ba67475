#include "chan/evt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <algorithm>

#include "runtime/log.h"

// Watchers are found by descriptor through the per-instance index arrays,
// which grow with the highest descriptor watched. A pass allocates nothing
// once the tables have reached their size: the wait's pollfd list is rebuilt
// in place from the watcher list, the ready pass walks the descriptors poll()
// reported in increasing order (the order a select() loop had), the deferred
// pass takes the pending entries over as a whole, and released entries wait
// on a free list for the next evt_add().

namespace {

evt g_default;
bool g_default_ready = false;

evt_entry *entry_alloc(evt *e)
{
    evt_entry *en = e->spare;
    if (en) {
        e->spare = TAILQ_NEXT(en, link);
        std::memset(en, 0, sizeof *en);
        return en;
    }
    return static_cast<evt_entry *>(calloc(1, sizeof(evt_entry)));
}

void entry_release(evt *e, evt_entry *en)
{
    TAILQ_NEXT(en, link) = e->spare;
    e->spare = en;
}

evt_entry **index_of(evt *e, bool deferred)
{
    return deferred ? e->deferred_by_fd : e->watch_by_fd;
}

void entry_unlink(evt *e, evt_entry *en, bool deferred)
{
    TAILQ_REMOVE(en->owner, en, link);
    en->owner = nullptr;
    index_of(e, deferred)[en->fd] = nullptr;
}

void drop_watcher(evt *e, evt_entry *en)
{
    log_error(e->log, "descriptor %d was closed while watched; watcher dropped", en->fd);
    e->ready[en->fd] = 0;
    entry_unlink(e, en, false);
    entry_release(e, en);
}

// Grows the per-descriptor tables to hold fd. 0, or -ENOMEM.
int reserve_fd(evt *e, int fd)
{
    if (fd < e->fd_cap)
        return 0;
    int cap = e->fd_cap ? e->fd_cap : 64;
    while (cap <= fd)
        cap = cap > (1 << 29) ? fd + 1 : cap * 2;
    auto *w = static_cast<evt_entry **>(realloc(e->watch_by_fd, sizeof(evt_entry *) * size_t(cap)));
    if (!w)
        return -ENOMEM;
    e->watch_by_fd = w;
    auto *d = static_cast<evt_entry **>(realloc(e->deferred_by_fd, sizeof(evt_entry *) * size_t(cap)));
    if (!d)
        return -ENOMEM;
    e->deferred_by_fd = d;
    auto *r = static_cast<unsigned char *>(realloc(e->ready, size_t(cap)));
    if (!r)
        return -ENOMEM;
    e->ready = r;
    const size_t old = size_t(e->fd_cap), added = size_t(cap) - old;
    std::memset(e->watch_by_fd + old, 0, sizeof(evt_entry *) * added);
    std::memset(e->deferred_by_fd + old, 0, sizeof(evt_entry *) * added);
    std::memset(e->ready + old, 0, added);
    e->fd_cap = cap;
    return 0;
}

// Fills e->pfds from the watchers; the number of entries, or -ENOMEM.
int build_poll_list(evt *e)
{
    int n = 0;
    evt_entry *en;
    TAILQ_FOREACH(en, &e->watchers, link) {
        if (!(en->flags & (EVT_EVENT_READ | EVT_EVENT_WRITE)))
            continue;
        if (n == e->pfd_cap) {
            const int cap = e->pfd_cap ? e->pfd_cap * 2 : 64;
            auto *p = static_cast<pollfd *>(realloc(e->pfds, sizeof(pollfd) * size_t(cap)));
            if (!p)
                return -ENOMEM;
            for (int i = e->pfd_cap; i < cap; i++)
                p[i] = {-1, 0, 0};
            e->pfds = p;
            e->pfd_cap = cap;
        }
        short want = 0;
        if (en->flags & EVT_EVENT_READ)
            want |= POLLIN;
        if (en->flags & EVT_EVENT_WRITE)
            want |= POLLOUT;
        e->pfds[n++] = {en->fd, want, 0};
    }
    return n;
}

void free_list(evt_entry_list *list)
{
    while (evt_entry *en = TAILQ_FIRST(list)) {
        TAILQ_REMOVE(list, en, link);
        free(en);
    }
}

void free_spare(evt *e)
{
    while (evt_entry *en = e->spare) {
        e->spare = TAILQ_NEXT(en, link);
        free(en);
    }
}

void free_tables(evt *e)
{
    free(e->watch_by_fd);
    free(e->deferred_by_fd);
    free(e->ready);
    free(e->pfds);
    e->watch_by_fd = e->deferred_by_fd = nullptr;
    e->ready = nullptr;
    e->pfds = nullptr;
    e->fd_cap = e->pfd_cap = 0;
}

void deferred_pass(evt *e)
{
    // The entries pending now run in this pass; entries added by their
    // callbacks join e->deferred and run in the next one.
    evt_entry_list running;
    TAILQ_INIT(&running);
    TAILQ_CONCAT(&running, &e->deferred, link);
    evt_entry *en;
    TAILQ_FOREACH(en, &running, link)
        en->owner = &running;
    while ((en = TAILQ_FIRST(&running)) != nullptr) {
        entry_unlink(e, en, true);
        const unsigned events = en->flags & (EVT_EVENT_READ | EVT_EVENT_WRITE);
        if (events == EVT_EVENT_READ) {
            en->read_cb(e, en->fd, events, en->read_arg);
        } else if (events == EVT_EVENT_WRITE) {
            en->write_cb(e, en->fd, events, en->write_arg);
        } else if (events == (EVT_EVENT_READ | EVT_EVENT_WRITE)) {
            en->read_cb(e, en->fd, events, en->read_arg);
            if (en->write_cb != en->read_cb || en->write_arg != en->read_arg)
                en->write_cb(e, en->fd, events, en->write_arg);
        }
        entry_release(e, en);
    }
}

// Runs the callbacks of the descriptors the wait reported (e->pfds[0..n),
// sorted by descriptor). A watcher deleted or changed by an earlier callback
// of the pass is taken as it is now.
void ready_pass(evt *e, int n)
{
    for (int i = 0; i < n; i++) {
        const int fd = e->pfds[i].fd;
        if (fd >= e->fd_cap)
            continue;
        const unsigned got = e->ready[fd];
        evt_entry *en = e->watch_by_fd[fd];
        if (!got || !en)
            continue;
        const unsigned events = got & en->flags;
        if (events == EVT_EVENT_READ) {
            en->read_cb(e, fd, events, en->read_arg);
        } else if (events == EVT_EVENT_WRITE) {
            en->write_cb(e, fd, events, en->write_arg);
        } else if (events == (EVT_EVENT_READ | EVT_EVENT_WRITE)) {
            const evt_cb_fn rcb = en->read_cb;
            void *const rarg = en->read_arg;
            rcb(e, fd, events, rarg);
            en = fd < e->fd_cap ? e->watch_by_fd[fd] : nullptr;
            if (en && (en->flags & EVT_EVENT_WRITE) && en->write_cb &&
                (en->write_cb != rcb || en->write_arg != rarg))
                en->write_cb(e, fd, events, en->write_arg);
        }
    }
}

} // namespace

evt *evt_instance(evt *e)
{
    if (e)
        return e;
    if (!g_default_ready) {
        evt_init(&g_default);
        g_default_ready = true;
    }
    return &g_default;
}

void evt_init(evt *e)
{
    e->tmout = nullptr;
    e->tmout_value = {0, 0};
    e->max_fd = 0;
    TAILQ_INIT(&e->watchers);
    TAILQ_INIT(&e->deferred);
    e->fd_cap = 0;
    e->watch_by_fd = nullptr;
    e->deferred_by_fd = nullptr;
    e->ready = nullptr;
    e->pfds = nullptr;
    e->pfd_cap = 0;
    e->spare = nullptr;
    e->log = nullptr;
    e->data = 0;
}

evt *evt_create(void)
{
    auto *e = static_cast<evt *>(calloc(1, sizeof(evt)));
    if (!e)
        return nullptr;
    evt_init(e);
    return e;
}

void evt_destroy(evt *e)
{
    if (!e)
        return;
    free_list(&e->watchers);
    free_list(&e->deferred);
    free_spare(e);
    free_tables(e);
    if (e == &g_default)
        evt_init(e);
    else
        free(e);
}

int evt_add(evt *e, int fd, unsigned flags, evt_cb_fn cb, void *arg)
{
    e = evt_instance(e);
    if (fd < 0) {
        log_error(e->log, "descriptor %d cannot be watched", fd);
        return -EBADF;
    }
    if (reserve_fd(e, fd) != 0) {
        log_error(e->log, "malloc: %d", ENOMEM);
        return -ENOMEM;
    }
    const bool deferred = flags & EVT_EVENT_DEFERRED;
    evt_entry **index = index_of(e, deferred);
    evt_entry *en = index[fd];
    if (!en) {
        en = entry_alloc(e);
        if (!en) {
            const int err = errno;
            log_error(e->log, "malloc: %d", err);
            return -err;
        }
        en->fd = fd;
        if (deferred) {
            en->owner = &e->deferred;
            TAILQ_INSERT_HEAD(&e->deferred, en, link);
        } else {
            en->owner = &e->watchers;
            TAILQ_INSERT_TAIL(&e->watchers, en, link);
        }
        index[fd] = en;
    }
    if (flags & EVT_EVENT_READ) {
        en->flags |= EVT_EVENT_READ;
        en->read_cb = cb;
        en->read_arg = arg;
    }
    if (flags & EVT_EVENT_WRITE) {
        en->flags |= EVT_EVENT_WRITE;
        en->write_cb = cb;
        en->write_arg = arg;
    }
    if (fd > e->max_fd)
        e->max_fd = fd;
    return 0;
}

void evt_del(evt *e, int fd, unsigned flags)
{
    e = evt_instance(e);
    if (fd < 0 || fd >= e->fd_cap)
        return;
    const bool deferred = flags & EVT_EVENT_DEFERRED;
    evt_entry *en = index_of(e, deferred)[fd];
    if (!en)
        return;
    if (flags & EVT_EVENT_READ) {
        en->flags &= ~unsigned(EVT_EVENT_READ);
        en->read_cb = nullptr;
        en->read_arg = nullptr;
    }
    if (flags & EVT_EVENT_WRITE) {
        en->flags &= ~unsigned(EVT_EVENT_WRITE);
        en->write_cb = nullptr;
        en->write_arg = nullptr;
    }
    if (!(en->flags & (EVT_EVENT_READ | EVT_EVENT_WRITE))) {
        entry_unlink(e, en, deferred);
        entry_release(e, en);
    }
}

void evt_set_tmout(evt *e, const struct timeval *tv)
{
    e = evt_instance(e);
    if (tv) {
        e->tmout_value = *tv;
        e->tmout = &e->tmout_value;
    } else {
        e->tmout = nullptr;
    }
}

int evt_dispatch(evt *e)
{
    e = evt_instance(e);
    e->passes++;
    deferred_pass(e);
    int timeout_ms = -1;
    if (e->tmout) {
        const long long ms = (long long)e->tmout->tv_sec * 1000 + (e->tmout->tv_usec + 999) / 1000;
        timeout_ms = ms < 0 ? 0 : ms > 0x7fffffff ? 0x7fffffff : int(ms);
    }
    e->tmout = nullptr;
    // Callbacks of the deferred pass queued more work: look at the
    // descriptors without waiting, the new entries run next.
    if (!TAILQ_EMPTY(&e->deferred))
        timeout_ms = 0;
    // The ready marks of the previous pass are cleared.
    for (int i = 0; i < e->pfd_cap && e->pfds; i++) {
        const int fd = e->pfds[i].fd;
        if (fd >= 0 && fd < e->fd_cap)
            e->ready[fd] = 0;
        e->pfds[i].fd = -1;
    }
    const int count = build_poll_list(e);
    if (count < 0) {
        log_error(e->log, "poll: %d", ENOMEM);
        return -ENOMEM;
    }
    const int n = poll(e->pfds, nfds_t(count), timeout_ms);
    if (n < 0) {
        const int err = errno;
        if (err == EINTR)
            return 0;
        log_error(e->log, "poll: %d", err);
        return -err;
    }
    if (n == 0)
        return 0;
    // A descriptor closed without evt_del(): its watcher is dropped, or
    // every later wait would report it again and the loop would spin.
    bool closed = false;
    for (int i = 0; i < count; i++) {
        if (!(e->pfds[i].revents & POLLNVAL))
            continue;
        if (!closed)
            log_error(e->log, "poll: %d", EBADF);
        closed = true;
        if (evt_entry *en = e->watch_by_fd[e->pfds[i].fd])
            drop_watcher(e, en);
    }
    if (closed)
        return -EBADF;
    // The events a select() loop would have seen: readable on input, hang-up
    // or error; writable on room or error.
    int ready = 0;
    for (int i = 0; i < count; i++) {
        const short r = e->pfds[i].revents;
        unsigned got = 0;
        if (r & (POLLIN | POLLPRI | POLLHUP | POLLERR | POLLRDHUP))
            got |= EVT_EVENT_READ;
        if (r & (POLLOUT | POLLERR))
            got |= EVT_EVENT_WRITE;
        if (!got)
            continue;
        e->ready[e->pfds[i].fd] = (unsigned char)got;
        e->pfds[ready++] = e->pfds[i];
    }
    for (int i = ready; i < count; i++)
        e->pfds[i].fd = -1;
    std::sort(e->pfds, e->pfds + ready, [](const pollfd &a, const pollfd &b) { return a.fd < b.fd; });
    ready_pass(e, ready);
    return 0;
}
int evt_dispatch_timeout(evt *e, const struct timeval *tv)
{
    evt_set_tmout(e, tv);
    return evt_dispatch(e);
}

log_ctx *evt_get_logger(evt *e)
{
    return evt_instance(e)->log;
}

void evt_set_logger(evt *e, log_ctx *log)
{
    evt_instance(e)->log = log;
}

unsigned evt_get_events(evt *e, int fd)
{
    e = evt_instance(e);
    if (fd < 0 || fd >= e->fd_cap)
        return 0;
    return e->ready[fd];
}

unsigned evt_get_watched(evt *e, int fd)
{
    e = evt_instance(e);
    if (fd < 0 || fd >= e->fd_cap || !e->watch_by_fd[fd])
        return 0;
    return e->watch_by_fd[fd]->flags & (EVT_EVENT_READ | EVT_EVENT_WRITE);
}

void evt_set_data(evt *e, int value)
{
    evt_instance(e)->data = value;
}

int evt_get_data(evt *e)
{
    return evt_instance(e)->data;
}
