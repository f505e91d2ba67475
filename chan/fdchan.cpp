#include "chan/fdchan.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "runtime/check.h"
#include "runtime/log.h"

namespace {

log_ctx *chan_log(fdchan *ch)
{
    return evt_get_logger(ch->ev);
}

void report(fdchan *ch, int kind)
{
    ch->status = -1;
    if (ch->error_cb)
        ch->error_cb(ch, kind, ch->error, ch->context);
}

} // namespace

fdchan *fdchan_create(int fd, evt *e, void *context)
{
    RT_CHECK(fd != -1);
    log_ctx *log = evt_get_logger(e);
    if (fd < 0 || fd >= FD_SETSIZE) {
        // select() could never watch it.
        log_error(log, "descriptor %d outside the range select() can watch", fd);
        return nullptr;
    }
    auto *ch = static_cast<fdchan *>(calloc(1, sizeof(fdchan)));
    if (!ch) {
        log_error(log, "malloc: %d", errno);
        return nullptr;
    }
    ch->fd = fd;
    ch->ev = e;
    ch->context = context;
    ch->io = fdchan_io_fd;
    ch->rd_filter = filter_copy;
    ch->wr_filter = filter_copy;
    ch->output_limit = FDCHAN_DEFAULT_OUTPUT_LIMIT;
    ch->rd_raw = iobuf_create();
    ch->rd_filtered = iobuf_create();
    ch->wr_wire = iobuf_create();
    ch->wr_app = iobuf_create();
    if (!ch->rd_raw || !ch->rd_filtered || !ch->wr_wire || !ch->wr_app) {
        log_error(log, "fail to create iobuf");
    } else if (fdchan_set_nonblock(ch) == 0) {
        return ch;
    }
    iobuf_destroy(ch->rd_raw);
    iobuf_destroy(ch->rd_filtered);
    iobuf_destroy(ch->wr_wire);
    iobuf_destroy(ch->wr_app);
    free(ch);
    return nullptr;
}

int fdchan_destroy(fdchan *ch)
{
    if (!ch)
        return 0;
    ch->closing = 1;
    evt_del(ch->ev, ch->fd, EVT_EVENT_READ | EVT_EVENT_WRITE);
    const int rc = evt_add(ch->ev, ch->fd, EVT_EVENT_DEFERRED | EVT_EVENT_READ, fdchan_event_cb, ch);
    if (rc != 0) {
        ch->error = -rc;
        ch->status = -1;
        return rc;
    }
    return 0;
}

void fdchan_internal_destroy(fdchan *ch)
{
    RT_CHECK(ch != nullptr);
    iobuf_destroy(ch->rd_raw);
    iobuf_destroy(ch->rd_filtered);
    iobuf_destroy(ch->wr_wire);
    iobuf_destroy(ch->wr_app);
    if (ch->fd != -1) {
        // Linux releases the descriptor even when close() is interrupted, so
        // a retry on EINTR could close a descriptor reused by another thread.
        if (close(ch->fd) != 0 && errno != EINTR)
            log_error(chan_log(ch), "close: %d", errno);
    }
    free(ch);
}

void fdchan_set_io(fdchan *ch, fdchan_io_fn io, void *ctx)
{
    RT_CHECK(ch != nullptr);
    RT_CHECK(io != nullptr);
    if (ch->closing)
        return;
    ch->io = io;
    ch->io_ctx = ctx;
}

void fdchan_set_filter(fdchan *ch, int direction, fdchan_filter_fn filter, void *arg)
{
    RT_CHECK(ch != nullptr);
    RT_CHECK(direction == FDCHAN_DIRECTION_READ || direction == FDCHAN_DIRECTION_WRITE);
    RT_CHECK(filter != nullptr);
    if (ch->closing)
        return;
    if (direction == FDCHAN_DIRECTION_READ) {
        ch->rd_filter = filter;
        ch->rd_filter_arg = arg;
    } else {
        ch->wr_filter = filter;
        ch->wr_filter_arg = arg;
    }
}

int fdchan_read(fdchan *ch, fdchan_read_fn cb)
{
    RT_CHECK(ch != nullptr);
    if (ch->closing)
        return 0;
    ch->read_cb = cb;
    int rc = evt_add(ch->ev, ch->fd, EVT_EVENT_READ, fdchan_event_cb, ch);
    if (rc == 0 && ch->unit_produced && iobuf_size(ch->rd_raw) > 0)
        rc = evt_add(ch->ev, ch->fd, EVT_EVENT_DEFERRED | EVT_EVENT_READ, fdchan_event_cb, ch);
    if (rc != 0) {
        ch->error = -rc;
        report(ch, FDCHAN_ERROR_LOCAL);
        return -1;
    }
    return 0;
}

int fdchan_write(fdchan *ch, const void *data, size_t length, fdchan_write_fn done)
{
    RT_CHECK(ch != nullptr);
    if (ch->closing)
        return 0;
    ch->write_cb = done;
    if (ch->output_limit) {
        const size_t pending = iobuf_size(ch->wr_app) + iobuf_size(ch->wr_wire);
        if (pending > ch->output_limit || length > ch->output_limit - pending) {
            // The peer does not read: fail this channel rather than grow
            // without end.
            log_error(chan_log(ch), "output limit of %zu bytes exceeded (%zu pending)",
                      ch->output_limit, pending);
            ch->error = ENOBUFS;
            report(ch, FDCHAN_ERROR_LOCAL);
            return -1;
        }
    }
    if (iobuf_write(ch->wr_app, data, length) < 0) {
        log_error(chan_log(ch), "fail to write to iobuf");
        ch->error = -1;
        report(ch, FDCHAN_ERROR_LOCAL);
        return -1;
    }
    const int f = ch->wr_filter(ch, FDCHAN_DIRECTION_WRITE, ch->wr_app, ch->wr_wire, ch->wr_filter_arg);
    if (f < 0) {
        report(ch, FDCHAN_ERROR_FILTER);
        return -1;
    }
    if (f == 1) {
        const int rc = evt_add(ch->ev, ch->fd, EVT_EVENT_WRITE, fdchan_event_cb, ch);
        if (rc != 0) {
            ch->error = -rc;
            report(ch, FDCHAN_ERROR_LOCAL);
            return -1;
        }
    }
    return 0;
}

void fdchan_set_error_cb(fdchan *ch, fdchan_error_fn cb)
{
    RT_CHECK(ch != nullptr);
    ch->error_cb = cb;
}

evt *fdchan_get_evt(fdchan *ch)
{
    RT_CHECK(ch != nullptr);
    return ch->ev;
}

void fdchan_set_evt(fdchan *ch, evt *e)
{
    RT_CHECK(ch != nullptr);
    ch->ev = e;
}

void *fdchan_get_context(fdchan *ch)
{
    RT_CHECK(ch);
    return ch->context;
}

void fdchan_set_context(fdchan *ch, void *context)
{
    RT_CHECK(ch);
    ch->context = context;
}

int fdchan_get_fd(fdchan *ch)
{
    RT_CHECK(ch != nullptr);
    return ch->fd;
}

int fdchan_status(fdchan *ch)
{
    RT_CHECK(ch != nullptr);
    return ch->status;
}

int fdchan_get_error(fdchan *ch)
{
    RT_CHECK(ch);
    return ch->error;
}

void fdchan_set_error(fdchan *ch, int error)
{
    RT_CHECK(ch);
    ch->error = error;
}

time_t fdchan_get_last_activity(fdchan *ch)
{
    RT_CHECK(ch);
    return ch->last_activity;
}

void fdchan_set_last_activity(fdchan *ch, time_t t)
{
    RT_CHECK(ch);
    ch->last_activity = t;
}

size_t fdchan_get_output_limit(fdchan *ch)
{
    RT_CHECK(ch != nullptr);
    return ch->output_limit;
}

void fdchan_set_output_limit(fdchan *ch, size_t limit)
{
    RT_CHECK(ch != nullptr);
    ch->output_limit = limit;
}

int fdchan_set_nonblock(fdchan *ch)
{
    RT_CHECK(ch != nullptr);
    const int flags = fcntl(ch->fd, F_GETFL);
    if (flags == -1 || fcntl(ch->fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        log_error(chan_log(ch), "fcntl: %d", errno);
        return -1;
    }
    return 0;
}

void fdchan_event_cb(evt *, int, unsigned events, void *channel)
{
    auto *ch = static_cast<fdchan *>(channel);
    RT_CHECK(ch != nullptr);
    if (ch->closing) {
        fdchan_internal_destroy(ch);
        return;
    }
    if (events & EVT_EVENT_READ) {
        if (ch->io(ch, FDCHAN_DIRECTION_READ, ch->rd_raw, ch->io_ctx) < 0) {
            report(ch, FDCHAN_ERROR_IO);
            return;
        }
        int f;
        do {
            f = ch->rd_filter(ch, FDCHAN_DIRECTION_READ, ch->rd_raw, ch->rd_filtered,
                              ch->rd_filter_arg);
            ch->unit_produced = (f == 1);
            if (f == 1) {
                evt_del(ch->ev, ch->fd, EVT_EVENT_READ);
                if (ch->read_cb)
                    ch->read_cb(ch, iobuf_rptr(ch->rd_filtered), iobuf_size(ch->rd_filtered),
                                ch->context);
                iobuf_mark_read(ch->rd_filtered, iobuf_size(ch->rd_filtered));
            }
        } while (f == 1 && !ch->closing);
        if (f < 0 && !ch->closing) {
            report(ch, FDCHAN_ERROR_FILTER);
            return;
        }
    }
    if ((events & EVT_EVENT_WRITE) && !ch->closing) {
        const int r = ch->io(ch, FDCHAN_DIRECTION_WRITE, ch->wr_wire, ch->io_ctx);
        if (r == 1) {
            evt_del(ch->ev, ch->fd, EVT_EVENT_WRITE);
            if (ch->write_cb)
                ch->write_cb(ch, ch->context);
        } else if (r < 0) {
            report(ch, FDCHAN_ERROR_IO);
        }
    }
}
