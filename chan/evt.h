// evt: the server daemon's single-threaded poll() reactor.
//
// Every operation takes an evt pointer; NULL means the process's default
// instance. Besides descriptor watchers, an instance keeps one-shot deferred
// entries that run at the start of the next evt_dispatch(). Any descriptor
// number can be watched: the per-descriptor tables grow with the highest
// one.
#pragma once

#include <poll.h>
#include <sys/queue.h>
#include <sys/time.h>

struct log_ctx;
struct evt;

enum : unsigned {
    EVT_EVENT_READ = 1,
    EVT_EVENT_WRITE = 2,
    EVT_EVENT_DEFERRED = 4,
};

// cb(evt, fd, events, arg): evt is the resolved instance (never NULL), events
// the bits that fired (1, 2 or 3), arg the argument registered for that
// direction.
using evt_cb_fn = void (*)(struct evt *evt, int fd, unsigned events, void *arg);

struct evt_entry {
    int fd;
    unsigned flags;
    evt_cb_fn read_cb;
    void *read_arg;
    evt_cb_fn write_cb;
    void *write_arg;
    TAILQ_ENTRY(evt_entry) link;
    struct evt_entry_list *owner; // the list the entry is on
};

TAILQ_HEAD(evt_entry_list, evt_entry);

struct evt {
    struct timeval *tmout;
    struct timeval tmout_value;
    int max_fd; // highest descriptor ever watched
    evt_entry_list watchers;
    evt_entry_list deferred;
    // Per-descriptor tables, fd_cap entries each: the watcher and deferred
    // entry of a descriptor, and the events the last wait reported for it.
    int fd_cap;
    evt_entry **watch_by_fd;
    evt_entry **deferred_by_fd;
    unsigned char *ready;
    // The wait's descriptor list, rebuilt each pass (grown, never shrunk).
    struct pollfd *pfds;
    int pfd_cap;
    evt_entry *spare; // released entries, reused by evt_add (linked by link.tqe_next)
    log_ctx *log;
    int data;
    unsigned long passes; // evt_dispatch calls so far
};

// Resolves NULL to the default instance (initialised on first use).
evt *evt_instance(evt *e);

evt *evt_create(void);
void evt_init(evt *e);
void evt_destroy(evt *e);
// A negative descriptor is refused with -EBADF; -ENOMEM when the tables
// cannot grow. 0, or -errno.
int evt_add(evt *e, int fd, unsigned flags, evt_cb_fn cb, void *arg);
void evt_del(evt *e, int fd, unsigned flags);
void evt_set_tmout(evt *e, const struct timeval *tv);
// One pass: deferred entries, one poll(), ready callbacks in increasing
// descriptor order. 0, or -errno. The wait does not block while deferred
// entries are pending. Watchers of descriptors that were closed without
// evt_del() are dropped (and logged) and the pass returns -EBADF without
// running callbacks, so that the next pass works again.
int evt_dispatch(evt *e);
int evt_dispatch_timeout(evt *e, const struct timeval *tv);
log_ctx *evt_get_logger(evt *e);
void evt_set_logger(evt *e, log_ctx *log);
// The events the last wait reported for fd (EVT_EVENT_READ / _WRITE).
unsigned evt_get_events(evt *e, int fd);
// The directions fd is watched for (EVT_EVENT_READ / _WRITE), 0 when none.
unsigned evt_get_watched(evt *e, int fd);
void evt_set_data(evt *e, int value);
int evt_get_data(evt *e);
