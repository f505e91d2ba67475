// evt: the server daemon's single-threaded select() reactor.
//
// Every operation takes an evt pointer; NULL means the process's default
// instance. Besides descriptor watchers, an instance keeps one-shot deferred
// entries that run at the start of the next evt_dispatch().
#pragma once

#include <sys/queue.h>
#include <sys/select.h>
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
    fd_set read_set;
    fd_set write_set;
    struct timeval *tmout;
    struct timeval tmout_value;
    fd_set ready_read;
    fd_set ready_write;
    int max_fd;
    evt_entry_list watchers;
    evt_entry_list deferred;
    // Constant-time look-up of an fd's watcher and deferred entry.
    evt_entry *watch_by_fd[FD_SETSIZE];
    evt_entry *deferred_by_fd[FD_SETSIZE];
    evt_entry *spare; // released entries, reused by evt_add (linked by link.tqe_next)
    log_ctx *log;
    int data;
};

// Resolves NULL to the default instance (initialised on first use).
evt *evt_instance(evt *e);

evt *evt_create(void);
void evt_init(evt *e);
void evt_destroy(evt *e);
// Descriptors must lie in 0..FD_SETSIZE-1; others are refused with -EBADF
// (negative) or -EINVAL (too large). 0, or -errno.
int evt_add(evt *e, int fd, unsigned flags, evt_cb_fn cb, void *arg);
void evt_del(evt *e, int fd, unsigned flags);
void evt_set_tmout(evt *e, const struct timeval *tv);
// One pass: deferred entries, one select(), ready callbacks. 0, or -errno.
// The wait does not block while deferred entries are pending. When select()
// fails with EBADF, watchers of descriptors that are no longer open are
// dropped (and logged), so that the next pass works again.
int evt_dispatch(evt *e);
int evt_dispatch_timeout(evt *e, const struct timeval *tv);
log_ctx *evt_get_logger(evt *e);
void evt_set_logger(evt *e, log_ctx *log);
unsigned evt_get_events(evt *e, int fd);
void evt_set_data(evt *e, int value);
int evt_get_data(evt *e);
