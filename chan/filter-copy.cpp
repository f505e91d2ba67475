// Pass-through filter of fdchan: everything buffered is one unit. An empty
// destination takes the source's block as it is (no copy).
#include "chan/fdchan.h"
#include "runtime/check.h"
#include "runtime/log.h"

int filter_copy(fdchan *ch, int direction, iobuf *src, iobuf *dst, void *)
{
    RT_CHECK(direction == FDCHAN_DIRECTION_READ || direction == FDCHAN_DIRECTION_WRITE);
    const size_t n = iobuf_size(src);
    if (n == 0)
        return 0;
    if (iobuf_size(dst) == 0) {
        // Nothing waits in dst: hand the whole block over instead of copying.
        iobuf_swap(src, dst);
        iobuf_clear(src);
        return 1;
    }
    if (iobuf_write(dst, iobuf_rptr(src), n) < 0) {
        if (ch) {
            ch->error = -1;
            log_error(evt_get_logger(ch->ev), "fail to write to iobuf");
        }
        return -1;
    }
    iobuf_mark_read(src, n);
    return 1;
}
