#include "chan/evt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "runtime/log.h"

// Watchers are found by descriptor through the per-instance index arrays, so
// adding, deleting and dispatching cost the same whatever the number of
// watchers. A pass allocates nothing: the ready pass walks the descriptors
// select() reported, the deferred pass takes the pending entries over as a
// whole, and released entries wait on a free list for the next evt_add().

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

// After select() failed with EBADF: a watched descriptor was closed without
// evt_del(). Its watcher is dropped, or every later wait would fail alike
// and the loop would spin.
void drop_closed_descriptors(evt *e)
{
    evt_entry *en = TAILQ_FIRST(&e->watchers);
    while (en) {
        evt_entry *next = TAILQ_NEXT(en, link);
        if (fcntl(en->fd, F_GETFD) == -1 && errno == EBADF) {
            log_error(e->log, "descriptor %d was closed while watched; watcher dropped", en->fd);
            FD_CLR(en->fd, &e->read_set);
            FD_CLR(en->fd, &e->write_set);
            entry_unlink(e, en, false);
            entry_release(e, en);
        }
        en = next;
    }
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

void ready_pass(evt *e, int max_fd)
{
    for (int fd = 0; fd <= max_fd; fd++) {
        const bool r = FD_ISSET(fd, &e->ready_read), w = FD_ISSET(fd, &e->ready_write);
        if (!r && !w)
            continue;
        evt_entry *en = e->watch_by_fd[fd];
        if (!en)
            continue;
        unsigned events = 0;
        if (r && FD_ISSET(fd, &e->read_set))
            events |= EVT_EVENT_READ;
        if (w && FD_ISSET(fd, &e->write_set))
            events |= EVT_EVENT_WRITE;
        events &= en->flags;
        if (events == EVT_EVENT_READ) {
            en->read_cb(e, fd, events, en->read_arg);
        } else if (events == EVT_EVENT_WRITE) {
            en->write_cb(e, fd, events, en->write_arg);
        } else if (events == (EVT_EVENT_READ | EVT_EVENT_WRITE)) {
            const evt_cb_fn rcb = en->read_cb;
            void *const rarg = en->read_arg;
            rcb(e, fd, events, rarg);
            en = e->watch_by_fd[fd];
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
    FD_ZERO(&e->read_set);
    FD_ZERO(&e->write_set);
    FD_ZERO(&e->ready_read);
    FD_ZERO(&e->ready_write);
    e->tmout = nullptr;
    e->tmout_value = {0, 0};
    e->max_fd = 0;
    TAILQ_INIT(&e->watchers);
    TAILQ_INIT(&e->deferred);
    std::memset(e->watch_by_fd, 0, sizeof e->watch_by_fd);
    std::memset(e->deferred_by_fd, 0, sizeof e->deferred_by_fd);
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
    if (e == &g_default)
        evt_init(e);
    else
        free(e);
}

int evt_add(evt *e, int fd, unsigned flags, evt_cb_fn cb, void *arg)
{
    e = evt_instance(e);
    // select() can only watch descriptors below FD_SETSIZE.
    if (fd < 0 || fd >= FD_SETSIZE) {
        log_error(e->log, "descriptor %d outside the range select() can watch", fd);
        return fd < 0 ? -EBADF : -EINVAL;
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
        if (!deferred)
            FD_SET(fd, &e->read_set);
        en->flags |= EVT_EVENT_READ;
        en->read_cb = cb;
        en->read_arg = arg;
    }
    if (flags & EVT_EVENT_WRITE) {
        if (!deferred)
            FD_SET(fd, &e->write_set);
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
    if (fd < 0 || fd >= FD_SETSIZE)
        return;
    const bool deferred = flags & EVT_EVENT_DEFERRED;
    evt_entry *en = index_of(e, deferred)[fd];
    if (!en)
        return;
    if (flags & EVT_EVENT_READ) {
        if (!deferred)
            FD_CLR(fd, &e->read_set);
        en->flags &= ~unsigned(EVT_EVENT_READ);
        en->read_cb = nullptr;
        en->read_arg = nullptr;
    }
    if (flags & EVT_EVENT_WRITE) {
        if (!deferred)
            FD_CLR(fd, &e->write_set);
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
    deferred_pass(e);
    e->ready_read = e->read_set;
    e->ready_write = e->write_set;
    struct timeval tv;
    struct timeval *tvp = nullptr;
    if (e->tmout) {
        tv = *e->tmout;
        tvp = &tv;
    }
    e->tmout = nullptr;
    if (!TAILQ_EMPTY(&e->deferred)) {
        // Callbacks of the deferred pass queued more work: look at the
        // descriptors without waiting, the new entries run next.
        tv = {0, 0};
        tvp = &tv;
    }
    const int max_fd = e->max_fd;
    const int n = select(max_fd + 1, &e->ready_read, &e->ready_write, nullptr, tvp);
    if (n < 0) {
        const int err = errno;
        FD_ZERO(&e->ready_read);
        FD_ZERO(&e->ready_write);
        if (err == EINTR)
            return 0;
        log_error(e->log, "select: %d", err);
        if (err == EBADF)
            drop_closed_descriptors(e);
        return -err;
    }
    if (n == 0)
        return 0;
    ready_pass(e, max_fd);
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
    if (fd < 0 || fd >= FD_SETSIZE)
        return 0;
    unsigned events = 0;
    if (FD_ISSET(fd, &e->ready_read))
        events |= EVT_EVENT_READ;
    if (FD_ISSET(fd, &e->ready_write))
        events |= EVT_EVENT_WRITE;
    return events;
}

void evt_set_data(evt *e, int value)
{
    evt_instance(e)->data = value;
}

int evt_get_data(evt *e)
{
    return evt_instance(e)->data;
}
