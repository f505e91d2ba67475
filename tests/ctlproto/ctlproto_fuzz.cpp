// Fuzz target: the decoders of both control protocols over arbitrary bytes,
// as a daemon and a front end meet them. The input is cut into frames; a
// server-side request the daemon's rules accept is decoded, encoded again and
// must come back the same; every request, response and notification decoder
// of both protocols sees every frame. AddressSanitizer checks every access.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "ctlproto/mvui-defs.h"
#include "ctlproto/mqui-defs.h"
#include "ctlproto/mqui-frames.h"
#include "ctlproto/mvui-frames.h"

namespace {

void require(bool cond)
{
    if (!cond)
        std::abort();
}

void check_request(uint32_t command, std::span<const uint8_t> payload)
{
    mvui_request_args a;
    if (mvui_request_decode(command, payload, &a) != 0)
        return;
    // A request that decoded is written back byte for byte.
    mvui_writer count({});
    require(mvui_request_encode(command, a, count) == 0);
    std::vector<uint8_t> again(count.size());
    mvui_writer w(again);
    require(mvui_request_encode(command, a, w) == 0 && w.fits());
    mvui_request_args b;
    require(mvui_request_decode(command, again, &b) == 0);
    require(a.id == b.id && a.on == b.on && a.intf == b.intf && a.port == b.port &&
            a.password == b.password && a.path == b.path && a.host == b.host);
}

// The client daemon's protocol over the same bytes.
void client_side(std::span<const uint8_t> frame)
{
    if (frame.size() >= MQUI_HELLO_SIZE)
        mqui_hello_ok(frame.data());
    if (frame.size() < MQUI_HDR_SIZE)
        return;
    const mqui_hdr h = mqui_hdr_decode(frame.data());
    std::span<const uint8_t> payload = frame.subspan(MQUI_HDR_SIZE);
    if (mqui_request_header_ok(h)) {
        mqui_request_args a;
        mqui_request_decode(h.kind, payload, &a);
    }
    mqui_response r;
    if (mqui_response_decode(h.tag % 32, payload, &r) == 0 && r.status == 0 && r.stride) {
        for (size_t i = 0; i < r.count; i++)
            r.list_id(i);
    }
    mqui_notification n;
    mqui_notification_decode(h.kind, payload, &n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size >= MVUI_HELLO_SIZE)
        mvui_hello_ok(data);
    std::span<const uint8_t> in(data, size);
    while (in.size() >= MVUI_HDR_SIZE) {
        const mvui_hdr h = mvui_hdr_decode(in.data());
        const size_t whole = MVUI_HDR_SIZE + size_t(h.size);
        const bool header_ok = mvui_request_header_ok(h);
        // The rest of the input is the payload when the header claims more.
        const size_t n = whole <= in.size() ? size_t(h.size) : in.size() - MVUI_HDR_SIZE;
        std::span<const uint8_t> payload = in.subspan(MVUI_HDR_SIZE, n);
        if (header_ok && n == h.size && mvui_request_payload_ok(h.command, payload))
            check_request(h.command, payload);
        // The front end's side: the same bytes as a response to the command
        // the tag names, and as a notification of the header's kind.
        mvui_response r;
        if (mvui_response_decode(h.tag % (MVUI_CMD_COUNT + 1), payload, &r) == 0 && r.status == 0) {
            for (size_t i = 0; i < r.devinfo.entry_count() && !r.devinfo.entry_bytes.empty(); i++)
                r.devinfo.entry(i);
        }
        mvui_notification note;
        mvui_notification_decode(h.command, payload, &note);
        client_side(in.first(MVUI_HDR_SIZE + n));
        in = in.subspan(MVUI_HDR_SIZE + n);
    }
    return 0;
}
