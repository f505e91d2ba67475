#include "chan/fdchan.h"

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <new>
#include <unistd.h>
#include <vector>

#include "runtime/check.h"
#include "runtime/log.h"

// Notices held while output waits, in the order their keys were first held.
struct fdchan_latest {
    struct item {
        uint64_t key;
        std::vector<uint8_t> bytes;
    };
    std::vector<item> items;
    size_t bytes = 0;
};

namespace {

log_ctx *chan_log(fdchan *channel)
{
    return evt_get_logger(channel->ev);
}

void report(fdchan *channel, int kind)
{
    channel->status = -1;
    if (channel->error_cb)
        channel->error_cb(channel, kind, channel->error, channel->context);
}

size_t queued_output(const fdchan *channel)
{
    return iobuf_size(channel->wr_app) + iobuf_size(channel->wr_wire);
}

size_t held_bytes(const fdchan *channel)
{
    return channel->latest ? channel->latest->bytes : 0;
}

// False (the channel failed) when `length` more bytes would pass the output
// limit, `freed` of what is pending going away with them.
bool output_fits(fdchan *channel, size_t length, size_t freed)
{
    if (!channel->output_limit)
        return true;
    const size_t pending = queued_output(channel) + held_bytes(channel) - freed;
    if (pending <= channel->output_limit && length <= channel->output_limit - pending)
        return true;
    // The peer does not read: fail this channel rather than grow without
    // end.
    log_error(chan_log(channel), "output limit of %zu bytes exceeded (%zu pending)", channel->output_limit, pending);
    channel->error = ENOBUFS;
    report(channel, FDCHAN_ERROR_LOCAL);
    return false;
}

// Appends one unit to the output and passes it through the write filter.
// 1 the wire buffer has something to send, 0 not yet, -1 failure (reported).
int queue_unit(fdchan *channel, const void *data, size_t length)
{
    if (iobuf_write(channel->wr_app, data, length) < 0) {
        log_error(chan_log(channel), "fail to write to iobuf");
        channel->error = -1;
        report(channel, FDCHAN_ERROR_LOCAL);
        return -1;
    }
    const int f = channel->wr_filter(channel, FDCHAN_DIRECTION_WRITE, channel->wr_app, channel->wr_wire, channel->wr_filter_arg);
    if (f < 0)
        report(channel, FDCHAN_ERROR_FILTER);
    return f;
}

// The output has drained: the held notices are queued. false on failure.
bool queue_held(fdchan *channel)
{
    fdchan_latest *held = channel->latest;
    std::vector<fdchan_latest::item> items;
    items.swap(held->items);
    held->bytes = 0;
    for (const auto &it : items)
        if (queue_unit(channel, it.bytes.data(), it.bytes.size()) < 0)
            return false;
    return true;
}

} // namespace

fdchan *fdchan_create(int fd, evt *e, void *context)
{
    RT_CHECK(fd != -1);
    log_ctx *log = evt_get_logger(e);
    if (fd < 0) {
        log_error(log, "descriptor %d cannot be watched", fd);
        return nullptr;
    }
    auto *channel = static_cast<fdchan *>(calloc(1, sizeof(fdchan)));
    if (!channel) {
        log_error(log, "malloc: %d", errno);
        return nullptr;
    }
    channel->fd = fd;
    channel->ev = e;
    channel->context = context;
    channel->io = fdchan_io_fd;
    channel->rd_filter = filter_copy;
    channel->wr_filter = filter_copy;
    channel->output_limit = FDCHAN_DEFAULT_OUTPUT_LIMIT;
    channel->rd_raw = iobuf_create();
    channel->rd_filtered = iobuf_create();
    channel->wr_wire = iobuf_create();
    channel->wr_app = iobuf_create();
    if (!channel->rd_raw || !channel->rd_filtered || !channel->wr_wire || !channel->wr_app) {
        log_error(log, "fail to create iobuf");
    } else if (fdchan_set_nonblock(channel) == 0) {
        return channel;
    }
    iobuf_destroy(channel->rd_raw);
    iobuf_destroy(channel->rd_filtered);
    iobuf_destroy(channel->wr_wire);
    iobuf_destroy(channel->wr_app);
    free(channel);
    return nullptr;
}

int fdchan_destroy(fdchan *channel)
{
    if (!channel)
        return 0;
    channel->closing = 1;
    evt_del(channel->ev, channel->fd, EVT_EVENT_READ | EVT_EVENT_WRITE);
    const int rc = evt_add(channel->ev, channel->fd, EVT_EVENT_DEFERRED | EVT_EVENT_READ, fdchan_event_cb, channel);
    if (rc != 0) {
        channel->error = -rc;
        channel->status = -1;
        return rc;
    }
    return 0;
}

void fdchan_internal_destroy(fdchan *channel)
{
    RT_CHECK(channel != NULL);
    iobuf_destroy(channel->rd_raw);
    iobuf_destroy(channel->rd_filtered);
    iobuf_destroy(channel->wr_wire);
    iobuf_destroy(channel->wr_app);
    delete channel->latest;
    if (channel->fd != -1) {
        // Linux releases the descriptor even when close() is interrupted, so
        // a retry on EINTR could close a descriptor reused by another thread.
        if (close(channel->fd) != 0 && errno != EINTR)
            log_error(chan_log(channel), "close: %d", errno);
    }
    free(channel);
}

void fdchan_set_io(fdchan *channel, fdchan_io_fn cb, void *ctx)
{
    RT_CHECK(channel != NULL);
    RT_CHECK(cb != NULL);
    if (channel->closing)
        return;
    channel->io = cb;
    channel->io_ctx = ctx;
}

void fdchan_set_filter(fdchan *channel, int direction, fdchan_filter_fn filter, void *arg)
{
    RT_CHECK(channel != NULL);
    RT_CHECK(direction == FDCHAN_DIRECTION_READ || direction == FDCHAN_DIRECTION_WRITE);
    RT_CHECK(filter != NULL);
    if (channel->closing)
        return;
    if (direction == FDCHAN_DIRECTION_READ) {
        channel->rd_filter = filter;
        channel->rd_filter_arg = arg;
    } else {
        channel->wr_filter = filter;
        channel->wr_filter_arg = arg;
    }
}

int fdchan_read(fdchan *channel, fdchan_read_fn cb)
{
    RT_CHECK(channel != NULL);
    if (channel->closing)
        return 0;
    channel->read_cb = cb;
    int rc = evt_add(channel->ev, channel->fd, EVT_EVENT_READ, fdchan_event_cb, channel);
    // Bytes already in the channel (the rest of a read that held several
    // units, or a unit the filter held back) get a pass of their own.
    if (rc == 0 && iobuf_size(channel->rd_raw) > 0)
        rc = evt_add(channel->ev, channel->fd, EVT_EVENT_DEFERRED | EVT_EVENT_READ, fdchan_event_cb, channel);
    if (rc != 0) {
        channel->error = -rc;
        report(channel, FDCHAN_ERROR_LOCAL);
        return -1;
    }
    return 0;
}

int fdchan_write(fdchan *channel, const void *data, size_t length, fdchan_write_fn done)
{
    RT_CHECK(channel != NULL);
    if (channel->closing)
        return 0;
    channel->write_cb = done;
    if (!output_fits(channel, length, 0))
        return -1;
    const int f = queue_unit(channel, data, length);
    if (f < 0)
        return -1;
    if (f == 1) {
        const int rc = evt_add(channel->ev, channel->fd, EVT_EVENT_WRITE, fdchan_event_cb, channel);
        if (rc != 0) {
            channel->error = -rc;
            report(channel, FDCHAN_ERROR_LOCAL);
            return -1;
        }
    }
    return 0;
}

int fdchan_write_latest(fdchan *channel, uint64_t key, const void *data, size_t length)
{
    RT_CHECK(channel != NULL);
    if (channel->closing)
        return 0;
    if (queued_output(channel) == 0 && fdchan_latest_count(channel) == 0)
        return fdchan_write(channel, data, length, nullptr);
    if (!channel->latest && !(channel->latest = new (std::nothrow) fdchan_latest)) {
        log_error(chan_log(channel), "no memory to hold a notice");
        channel->error = ENOMEM;
        report(channel, FDCHAN_ERROR_LOCAL);
        return -1;
    }
    fdchan_latest *held = channel->latest;
    fdchan_latest::item *slot = nullptr;
    for (auto &it : held->items)
        if (it.key == key)
            slot = &it;
    if (!output_fits(channel, length, slot ? slot->bytes.size() : 0))
        return -1;
    const auto *p = static_cast<const uint8_t *>(data);
    if (slot) {
        held->bytes -= slot->bytes.size();
        slot->bytes.assign(p, p + length);
    } else {
        held->items.push_back({key, std::vector<uint8_t>(p, p + length)});
    }
    held->bytes += length;
    return 0;
}

void fdchan_drop_latest(fdchan *channel, uint64_t key)
{
    RT_CHECK(channel != NULL);
    fdchan_latest *held = channel->latest;
    if (!held)
        return;
    for (auto it = held->items.begin(); it != held->items.end(); ++it)
        if (it->key == key) {
            held->bytes -= it->bytes.size();
            held->items.erase(it);
            return;
        }
}

void fdchan_drop_all_latest(fdchan *channel)
{
    RT_CHECK(channel != NULL);
    if (channel->latest) {
        channel->latest->items.clear();
        channel->latest->bytes = 0;
    }
}

size_t fdchan_latest_count(const fdchan *channel)
{
    RT_CHECK(channel != NULL);
    return channel->latest ? channel->latest->items.size() : 0;
}

size_t fdchan_latest_bytes(const fdchan *channel)
{
    RT_CHECK(channel != NULL);
    return held_bytes(channel);
}

size_t fdchan_pending_output(const fdchan *channel)
{
    RT_CHECK(channel != NULL);
    return queued_output(channel) + held_bytes(channel);
}

int fdchan_writev(fdchan *channel, const struct iovec *parts, int count)
{
    RT_CHECK(channel != NULL);
    RT_CHECK(count >= 0 && count <= IOV_MAX);
    if (channel->closing)
        return 0;
    const bool direct = channel->io == fdchan_io_fd && channel->wr_filter == filter_copy &&
                        queued_output(channel) == 0 && fdchan_latest_count(channel) == 0;
    size_t skip = 0;
    if (direct) {
        ssize_t n;
        do
            n = writev(channel->fd, parts, count);
        while (n < 0 && errno == EINTR);
        // A failure other than a full socket shows again, and is reported,
        // when the loop writes the rest.
        if (n > 0)
            skip = size_t(n);
    }
    for (int i = 0; i < count; i++) {
        const auto *base = static_cast<const uint8_t *>(parts[i].iov_base);
        size_t len = parts[i].iov_len;
        if (skip >= len) {
            skip -= len;
            continue;
        }
        base += skip;
        len -= skip;
        skip = 0;
        if (fdchan_write(channel, base, len, nullptr) != 0)
            return -1;
    }
    return 0;
}

uint8_t *fdchan_take_unit(fdchan *channel, const void *data, size_t length, size_t *capacity)
{
    RT_CHECK(channel != NULL);
    iobuf *unit = channel->rd_filtered;
    if (!data || iobuf_rptr(unit) != data || iobuf_size(unit) != length)
        return nullptr;
    return iobuf_release(unit, capacity);
}

void fdchan_set_error_cb(fdchan *channel, fdchan_error_fn cb)
{
    RT_CHECK(channel != NULL);
    channel->error_cb = cb;
}

evt *fdchan_get_evt(fdchan *channel)
{
    RT_CHECK(channel != NULL);
    return channel->ev;
}

void fdchan_set_evt(fdchan *channel, evt *e)
{
    RT_CHECK(channel != NULL);
    channel->ev = e;
}

void *fdchan_get_context(fdchan *channel)
{
    RT_CHECK(channel);
    return channel->context;
}

void fdchan_set_context(fdchan *channel, void *context)
{
    RT_CHECK(channel);
    channel->context = context;
}

int fdchan_get_fd(fdchan *channel)
{
    RT_CHECK(channel != NULL);
    return channel->fd;
}

int fdchan_status(fdchan *channel)
{
    RT_CHECK(channel != NULL);
    return channel->status;
}

int fdchan_get_error(fdchan *channel)
{
    RT_CHECK(channel);
    return channel->error;
}

void fdchan_set_error(fdchan *channel, int error)
{
    RT_CHECK(channel);
    channel->error = error;
}

time_t fdchan_get_last_activity(fdchan *channel)
{
    RT_CHECK(channel);
    return channel->last_activity;
}

void fdchan_set_last_activity(fdchan *channel, time_t t)
{
    RT_CHECK(channel);
    channel->last_activity = t;
}

size_t fdchan_get_output_limit(fdchan *channel)
{
    RT_CHECK(channel != NULL);
    return channel->output_limit;
}

void fdchan_set_output_limit(fdchan *channel, size_t limit)
{
    RT_CHECK(channel != NULL);
    channel->output_limit = limit;
}

int fdchan_set_nonblock(fdchan *channel)
{
    RT_CHECK(channel != NULL);
    const int flags = fcntl(channel->fd, F_GETFL);
    if (flags == -1 || fcntl(channel->fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        log_error(chan_log(channel), "fcntl: %d", errno);
        return -1;
    }
    return 0;
}

void fdchan_event_cb(evt *loop, int, unsigned events, void *arg)
{
    auto *channel = static_cast<fdchan *>(arg);
    RT_CHECK(channel != NULL);
    if (channel->closing) {
        fdchan_internal_destroy(channel);
        return;
    }
    // A channel whose deferred pass and readiness both come in one pass of
    // the loop hands its backlog over in the first of them only (the
    // reader's re-arm has scheduled the next).
    if ((events & EVT_EVENT_READ) && !(channel->rd_backlog && channel->unit_pass == loop->passes)) {
        // At most FDCHAN_UNITS_PER_PASS units a pass, so that a peer that
        // sends many small units at once takes no more of a loop turn than
        // any other peer. The rest of what was read gets passes of its own
        // (fdchan_read schedules the next as the reader re-arms), and
        // nothing more is read until it is handed over: what the channel
        // holds unread stays within one read.
        bool have_read = false;
        if (!channel->rd_backlog) {
            if (channel->io(channel, FDCHAN_DIRECTION_READ, channel->rd_raw, channel->io_ctx) < 0) {
                report(channel, FDCHAN_ERROR_IO);
                return;
            }
            have_read = true;
        }
        channel->rd_backlog = 0;
        int f;
        unsigned units = 0;
        for (;;) {
            f = channel->rd_filter(channel, FDCHAN_DIRECTION_READ, channel->rd_raw, channel->rd_filtered,
                              channel->rd_filter_arg);
            channel->unit_produced = (f == 1);
            if (f == 1) {
                evt_del(channel->ev, channel->fd, EVT_EVENT_READ);
                if (channel->read_cb)
                    channel->read_cb(channel, iobuf_rptr(channel->rd_filtered), iobuf_size(channel->rd_filtered),
                                channel->context);
                iobuf_mark_read(channel->rd_filtered, iobuf_size(channel->rd_filtered));
                channel->unit_pass = loop->passes;
                if (channel->closing)
                    break;
                if (++units >= FDCHAN_UNITS_PER_PASS) {
                    channel->rd_backlog = 1;
                    break;
                }
                continue;
            }
            if (f == 0 && !have_read && !channel->closing) {
                // The backlog is handed over: what has come meanwhile.
                if (channel->io(channel, FDCHAN_DIRECTION_READ, channel->rd_raw, channel->io_ctx) < 0) {
                    report(channel, FDCHAN_ERROR_IO);
                    return;
                }
                have_read = true;
                continue;
            }
            break;
        }
        if (f < 0 && !channel->closing) {
            report(channel, FDCHAN_ERROR_FILTER);
            return;
        }
    }
    if ((events & EVT_EVENT_WRITE) && !channel->closing) {
        int r = channel->io(channel, FDCHAN_DIRECTION_WRITE, channel->wr_wire, channel->io_ctx);
        if (r == 1 && fdchan_latest_count(channel) > 0) {
            // What waited has gone: the notices held meanwhile follow it,
            // and the write is done once they are out too.
            if (!queue_held(channel))
                return;
            r = channel->io(channel, FDCHAN_DIRECTION_WRITE, channel->wr_wire, channel->io_ctx);
        }
        if (r == 1) {
            evt_del(channel->ev, channel->fd, EVT_EVENT_WRITE);
            if (channel->write_cb)
                channel->write_cb(channel, channel->context);
        } else if (r < 0) {
            report(channel, FDCHAN_ERROR_IO);
        }
    }
}
