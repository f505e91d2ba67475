// Plain I/O method of fdchan: read() and write() on the descriptor.
#include <cerrno>
#include <ctime>
#include <unistd.h>

#include "chan/fdchan.h"
#include "runtime/check.h"
#include "runtime/log.h"

namespace {

constexpr size_t READ_CHUNK = 8192;
constexpr size_t READ_MAX = size_t(1) << 20;

int fdchan_io_fd_read(fdchan *ch, iobuf *buf)
{
    log_ctx *log = evt_get_logger(ch->ev);
    if (iobuf_expand(buf, READ_CHUNK) != 0) {
        ch->error = -1;
        log_error(log, "fail to expand iobuf");
        return -1;
    }
    // All the free tail, at least a chunk: a large packet whose room the
    // reader has made arrives in few calls.
    size_t room = iobuf_available(buf);
    if (room > READ_MAX)
        room = READ_MAX;
    const ssize_t n = read(ch->fd, iobuf_wptr(buf), room);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        ch->error = errno;
        log_error(log, "read: %d", errno);
        return -1;
    }
    if (n == 0) {
        ch->error = 0; // the peer closed
        return -1;
    }
    ch->last_activity = time(nullptr);
    iobuf_mark_written(buf, size_t(n));
    return 1;
}

int fdchan_io_fd_write(fdchan *ch, iobuf *buf)
{
    if (iobuf_size(buf) == 0)
        return 1;
    const ssize_t n = write(ch->fd, iobuf_rptr(buf), iobuf_size(buf));
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        if (errno == EPIPE) {
            ch->error = 0; // the peer closed
            return -1;
        }
        ch->error = errno;
        log_error(evt_get_logger(ch->ev), "write: %d", errno);
        return -1;
    }
    iobuf_mark_read(buf, size_t(n));
    return iobuf_size(buf) == 0 ? 1 : 0;
}

} // namespace

int fdchan_io_fd(fdchan *channel, int direction, iobuf *buf, void *)
{
    RT_CHECK(channel != NULL);
    RT_CHECK(direction == FDCHAN_DIRECTION_READ || direction == FDCHAN_DIRECTION_WRITE);
    return direction == FDCHAN_DIRECTION_READ ? fdchan_io_fd_read(channel, buf)
                                              : fdchan_io_fd_write(channel, buf);
}
