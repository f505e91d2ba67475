// fdchan: buffered, non-blocking channel over one descriptor, running on an
// evt. Bytes move between the descriptor and the channel's buffers through a
// pluggable I/O method (plain or TLS); read and write filters turn the byte
// stream into units and back. fdchan_destroy() frees the channel at the next
// dispatch, so a callback may destroy its own channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/uio.h>

#include "chan/evt.h"
#include "chan/iobuf.h"

enum {
    FDCHAN_DIRECTION_READ = 0,
    FDCHAN_DIRECTION_WRITE = 1,
};

enum {
    FDCHAN_ERROR_LOCAL = 0,  // a local resource failed (iobuf, evt_add, output limit)
    FDCHAN_ERROR_IO = 1,     // the I/O method failed (error value 0: peer closed)
    FDCHAN_ERROR_FILTER = 2, // a filter failed
};

// Default bound of a channel's pending output (application plus wire
// buffer): well above the largest legitimate burst, a 64 MiB request plus
// its framing.
constexpr size_t FDCHAN_DEFAULT_OUTPUT_LIMIT = size_t(160) << 20;

struct fdchan;

// READ: descriptor -> iobuf; WRITE: iobuf -> descriptor. 1 progress (write:
// iobuf now empty), 0 nothing more now, -1 failure (error value set first).
using fdchan_io_fn = int (*)(fdchan *ch, int direction, iobuf *buf, void *ctx);
// 1 one unit produced into dst, 0 more input needed, -1 failure.
using fdchan_filter_fn = int (*)(fdchan *ch, int direction, iobuf *src, iobuf *dst, void *arg);
using fdchan_read_fn = void (*)(fdchan *ch, const void *data, size_t length, void *context);
using fdchan_write_fn = void (*)(fdchan *ch, void *context);
using fdchan_error_fn = void (*)(fdchan *ch, int kind, int error, void *context);

struct fdchan {
    int fd;
    evt *ev;
    int status;
    int closing;
    int error;
    void *context;
    fdchan_error_fn error_cb;
    fdchan_io_fn io;
    void *io_ctx;
    iobuf *rd_raw;
    fdchan_filter_fn rd_filter;
    void *rd_filter_arg;
    iobuf *rd_filtered;
    iobuf *wr_wire;
    fdchan_filter_fn wr_filter;
    void *wr_filter_arg;
    iobuf *wr_app;
    fdchan_read_fn read_cb;
    fdchan_write_fn write_cb;
    int unit_produced;
    int rd_backlog;          // a pass stopped at its unit cap: rd_raw is handed over before more is read
    unsigned long unit_pass; // the event loop's pass that handed the last unit over
    time_t last_activity;
    size_t output_limit;
    struct fdchan_latest *latest; // notices held while output waits (fdchan_write_latest), or NULL
};

// Units a channel hands its reader in one pass (one turn of the event
// loop) at most: every busy peer gets as many a turn. A client with four
// requests in flight sends no more at once.
constexpr unsigned FDCHAN_UNITS_PER_PASS = 4;

// NULL on failure; the fd then stays open and belongs to the caller.
fdchan *fdchan_create(int fd, evt *e, void *context);
int fdchan_destroy(fdchan *ch);
void fdchan_internal_destroy(fdchan *ch);
void fdchan_set_io(fdchan *ch, fdchan_io_fn io, void *ctx);
void fdchan_set_filter(fdchan *ch, int direction, fdchan_filter_fn filter, void *arg);
// Delivers the next unit to cb (once; a callback re-arms). Bytes already in
// the channel are looked at on the next pass without waiting for more: a
// read filter may hold a whole unit back (return 0) until the reader
// re-arms.
int fdchan_read(fdchan *ch, fdchan_read_fn cb);
int fdchan_write(fdchan *ch, const void *data, size_t length, fdchan_write_fn done);
// Queues the parts as one unit. When nothing waits to go out and the
// channel moves bytes plainly, they are written at once in one call (no pass
// through the loop, no copy of what the socket takes); only what it does not
// take is queued. Returns as fdchan_write.
int fdchan_writev(fdchan *ch, const struct iovec *parts, int count);
// A notice of which only the latest version matters (the state of one
// thing, named by key). When nothing waits to go out it is written as
// fdchan_write. While output waits, it is held instead, one per key (a newer
// one replaces the held one of its key and keeps its place), and what is
// held is queued, in the order the keys were first held, once the waiting
// output has gone to the descriptor: a peer that reads late gets where
// things stand, not every step. Held notices count in the output limit.
// Returns as fdchan_write.
int fdchan_write_latest(fdchan *ch, uint64_t key, const void *data, size_t length);
// Drops the notice held for key, if any (one written since in order says
// more, or the peer is no longer to be told).
void fdchan_drop_latest(fdchan *ch, uint64_t key);
// Drops every held notice (the last word has been written).
void fdchan_drop_all_latest(fdchan *ch);
// Notices held, and their bytes.
size_t fdchan_latest_count(const fdchan *ch);
size_t fdchan_latest_bytes(const fdchan *ch);
// Bytes waiting to go to the descriptor: queued output and held notices.
size_t fdchan_pending_output(const fdchan *ch);
void fdchan_set_error_cb(fdchan *ch, fdchan_error_fn cb);
// From a read callback: takes over the block that holds the unit being
// delivered (data and length must be that whole unit), so that its bytes
// stay where they were read. The caller frees the block with free();
// *capacity gets its size, and the unit starts at data within it. NULL when
// the unit is not the whole of a block the channel can give up.
uint8_t *fdchan_take_unit(fdchan *ch, const void *data, size_t length, size_t *capacity);

evt *fdchan_get_evt(fdchan *ch);
void fdchan_set_evt(fdchan *ch, evt *e);
void *fdchan_get_context(fdchan *ch);
void fdchan_set_context(fdchan *ch, void *context);
int fdchan_get_fd(fdchan *ch);
int fdchan_status(fdchan *ch);
int fdchan_get_error(fdchan *ch);
void fdchan_set_error(fdchan *ch, int error);
time_t fdchan_get_last_activity(fdchan *ch);
void fdchan_set_last_activity(fdchan *ch, time_t t);
// Bound of pending output; 0 means no bound.
size_t fdchan_get_output_limit(fdchan *ch);
void fdchan_set_output_limit(fdchan *ch, size_t limit);

int fdchan_set_nonblock(fdchan *ch);
void fdchan_event_cb(evt *e, int fd, unsigned events, void *channel);

// Plain I/O method over read()/write(); ctx is ignored.
int fdchan_io_fd(fdchan *ch, int direction, iobuf *buf, void *ctx);
// Pass-through filter: moves all of src to dst.
int filter_copy(fdchan *ch, int direction, iobuf *src, iobuf *dst, void *arg);
