// Fuzz target: the client control protocol's decoders over arbitrary bytes,
// as the client daemon and a front end meet them. The input is cut into
// frames; each request the daemon's header rule accepts is decoded, encoded
// again and must come back the same; every reply and notification decoder
// sees every frame, and what they decode is encoded again where the protocol
// has an encoder. AddressSanitizer checks every access.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "ctlproto/mqui-defs.h"
#include "ctlproto/mqui-frames.h"

namespace {

void require(bool cond)
{
    if (!cond)
        std::abort();
}

bool same(const mqui_server_prop &a, const mqui_server_prop &b)
{
    return a.host == b.host && a.port == b.port && a.autoconnect == b.autoconnect &&
           a.password_flag == b.password_flag && a.password == b.password && a.iso_cache_ms == b.iso_cache_ms;
}

void check_request(uint32_t command, std::span<const uint8_t> payload)
{
    mqui_request_args a;
    if (mqui_request_decode(command, payload, &a) != 0)
        return;
    // A request that decoded is written again and decodes to the same fields.
    mqui_writer count({});
    if (mqui_request_encode(command, a, count) != 0)
        return; // e.g. an empty host the encoder refuses: nothing to compare
    std::vector<uint8_t> again(count.size());
    mqui_writer w(again);
    require(mqui_request_encode(command, a, w) == 0 && w.fits() && w.size() == again.size());
    mqui_request_args b;
    require(mqui_request_decode(command, again, &b) == 0);
    require(a.id == b.id && a.device_id == b.device_id && a.on == b.on && a.force == b.force &&
            a.allow == b.allow && a.port == b.port && a.host == b.host && same(a.prop, b.prop) &&
            a.password == b.password && a.has_password == b.has_password && a.path == b.path &&
            a.location == b.location && a.timeout == b.timeout && a.interval == b.interval &&
            a.cb_addr == b.cb_addr && a.cb_port == b.cb_port && a.confirm == b.confirm &&
            a.cb_password == b.cb_password);
}

void check_response(uint32_t command, std::span<const uint8_t> payload)
{
    mqui_response r;
    if (mqui_response_decode(command, payload, &r) != 0 || r.status != 0)
        return;
    for (size_t i = 0; i < r.count && r.stride; i++) {
        (void)r.list_id(i);
        if (command == 1)
            (void)r.list_callback(i);
    }
    // Decoded records are written again without complaint (their strings
    // came from length fields of one byte).
    std::vector<uint8_t> buf(4096);
    mqui_writer w(buf);
    if (command == 7)
        require(mqui_server_prop_encode(r.prop, w) == 0);
    if (command == 11)
        require(mqui_devinfo_encode(r.devinfo, w) == 0);
    if (command == 19)
        require(mqui_dscv_info_encode(r.dscv, w) == 0);
}

void check_notification(uint32_t kind, std::span<const uint8_t> payload)
{
    mqui_notification n;
    if (mqui_notification_decode(kind, payload, &n) != 0)
        return;
    require(n.text.size() < 512);
    mqui_writer count({});
    (void)mqui_notification_encode(n, count);
    if (kind == MQUI_NOTIFY_DEVICE_CONNECT_VERDICT) {
        // A verdict is written again byte for byte (what follows its 14
        // bytes is not its own).
        std::vector<uint8_t> again(count.size());
        mqui_writer w(again);
        require(mqui_notification_encode(n, w) == 0 && w.fits() && again.size() == 14 &&
                std::equal(again.begin(), again.end(), payload.begin()));
        mqui_notification b;
        require(mqui_notification_decode(kind, again, &b) == 0 && b.id == n.id && b.device_id == n.device_id &&
                b.request_tag == n.request_tag && b.state == n.state && b.error == n.error);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size >= MQUI_HELLO_SIZE)
        (void)mqui_hello_ok(data);
    std::span<const uint8_t> in(data, size);
    while (in.size() >= MQUI_HDR_SIZE) {
        const mqui_hdr h = mqui_hdr_decode(in.data());
        const size_t avail = in.size() - MQUI_HDR_SIZE;
        // The rest of the input is the payload when the header claims more.
        const size_t n = h.size <= avail ? size_t(h.size) : avail;
        std::span<const uint8_t> payload = in.subspan(MQUI_HDR_SIZE, n);
        // The daemon's side: a request.
        if (mqui_request_header_ok(h) && n == h.size)
            check_request(h.kind, payload);
        // The front end's side: a reply to the command the tag names, and a
        // notification of the header's kind.
        check_response(h.tag % 32, payload);
        check_notification(h.kind, payload);
        in = in.subspan(MQUI_HDR_SIZE + n);
    }
    return 0;
}
