// Fuzz target: the packet framer and every decoder of the daemon link over
// arbitrary bytes. Decoders must refuse malformed input without reading out
// of bounds (AddressSanitizer checks every access).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "proto/desc.h"
#include "proto/framer.h"
#include "proto/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::span<const uint8_t> in(data, size);
    // Frame the input as a received stream and decode every unit.
    while (!in.empty()) {
        net_frame f;
        const int rc = net_frame_next(in, &f);
        if (rc != NET_FRAME_UNIT)
            break;
        in = in.subspan(f.skip);
        std::span<const uint8_t> unit = in.first(f.length);
        std::span<const uint8_t> pkt = f.first ? unit.subspan(f.first) : unit;
        if (f.first) {
            net_features feats;
            std::vector<uint8_t> echo;
            net_features_parse(unit.first(f.first), &feats, &echo);
        }
        net_device_info info;
        net_device_info_decode(pkt, &info);
        net_urb_header h;
        std::span<const uint8_t> payload;
        net_urb_packet_decode(pkt, &h, &payload);
        net_data_urb_decode(pkt, &h, &payload);
        uint32_t a, b;
        std::vector<net_iso_packet> packets;
        net_iso_data_decode(pkt, &a, &b, &packets);
        net_connect_request req;
        net_connect_request_decode(pkt, &req);
        std::span<const uint8_t> blob;
        if (net_connect_reply_decode(pkt, &a, &b, &blob)) {
            net_blob nb;
            net_blob_decode(blob, 0x1E, &nb);
        }
        net_ping_options_decode(pkt, &a, &b);
        net_disconnect_decode(pkt, &a);
        in = in.subspan(f.length);
    }
    if (size >= NET_HANDSHAKE_SIZE) {
        net_handshake hs = net_handshake_decode(data);
        (void)net_version_text_printable(hs);
    }
    if (size >= NET_PREHANDSHAKE_SIZE)
        (void)net_prehandshake_decode(data);
    discovery_message m;
    discovery_message_decode(std::span(data, size), &m);
    return 0;
}
