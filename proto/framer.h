// Framing of the data phase: finds the next unit in the bytes received so
// far. A unit is one whole packet, or a PKT_DEVICE_FEATURES packet joined
// with the PKT_DEVICE_CONNECT that follows it. A features packet followed by
// anything else is dropped and the packet after it is framed on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

enum {
    NET_FRAME_ERROR = -1, // a packet size below 8 or above NET_MAX_PACKET_SIZE
    NET_FRAME_MORE = 0,   // more bytes are needed
    NET_FRAME_UNIT = 1,   // a unit is complete
};

struct net_frame {
    size_t skip;   // bytes to drop before the unit (dropped features packets)
    size_t length; // bytes of the unit
    size_t first;  // features+connect: length of the features packet; else 0
    uint32_t size_error; // NET_FRAME_ERROR: the offending size field
};

// Looks at the bytes received so far (`buffered` starts at a packet
// boundary). NET_FRAME_MORE may still set frame->skip: those bytes are whole
// dropped packets that can be discarded at once. Reads only within
// `buffered`.
int net_frame_next(std::span<const uint8_t> buffered, net_frame *frame);
