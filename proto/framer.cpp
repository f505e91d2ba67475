#include "proto/framer.h"

#include "proto/wire.h"
#include "runtime/byteorder.h"

namespace {

// Size of the packet at `at`: 0 when its header is incomplete, SIZE_MAX when
// its size field is out of bounds (*bad set).
size_t packet_size(std::span<const uint8_t> b, size_t at, uint32_t *type, uint32_t *bad)
{
    if (b.size() - at < NET_PACKET_HEADER_SIZE)
        return 0;
    *type = rt::get_le32(b.data() + at);
    const uint32_t size = rt::get_le32(b.data() + at + 4);
    if (size < NET_PACKET_HEADER_SIZE || size > NET_MAX_PACKET_SIZE) {
        *bad = size;
        return SIZE_MAX;
    }
    return size;
}

} // namespace

int net_frame_next(std::span<const uint8_t> b, net_frame *f)
{
    *f = {};
    size_t at = 0;
    for (;;) {
        uint32_t type = 0;
        const size_t size = packet_size(b, at, &type, &f->size_error);
        if (size == SIZE_MAX)
            return NET_FRAME_ERROR;
        if (size == 0 || b.size() - at < size) {
            f->skip = at;
            return NET_FRAME_MORE;
        }
        if (type != PKT_DEVICE_FEATURES) {
            f->skip = at;
            f->length = size;
            return NET_FRAME_UNIT;
        }
        // Features: held back until the packet after it is complete.
        const size_t next_at = at + size;
        uint32_t next_type = 0;
        const size_t next = packet_size(b, next_at, &next_type, &f->size_error);
        if (next == SIZE_MAX)
            return NET_FRAME_ERROR;
        if (next == 0 || b.size() - next_at < next) {
            f->skip = at;
            return NET_FRAME_MORE;
        }
        if (next_type == PKT_DEVICE_CONNECT) {
            f->skip = at;
            f->length = size + next;
            f->first = size;
            return NET_FRAME_UNIT;
        }
        // Not followed by a connect request: the features are dropped and
        // the next packet is framed by the same rules.
        at = next_at;
    }
}
