// Requests from the kernel to a server: a request fetched from the kernel
// link becomes a PKT_URB on the connection of the device's server, or is
// answered at once from the descriptors that came with the connect reply.
// Kernel resets and cancels become the daemon link's own functions.
#include "client/urb.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/uio.h>
#include <new>

#include "client/dev.h"
#include "client/hcd.h"
#include "client/mvsrv.h"
#include "client/server.h"
#include "client/urb-cache.h"
#include "client/urb-int.h"
#include "proto/wire.h"
#include "runtime/byteorder.h"

namespace {

// Sub-function of a pipe reset's first step.
constexpr uint16_t URB_FUNCTION_ABORT_PIPE = 0x0002;

// USB standard requests and descriptor types looked at here.
constexpr uint8_t USB_REQ_CLEAR_FEATURE = 1;
constexpr uint8_t USB_REQ_GET_DESCRIPTOR = 6;
constexpr uint8_t USB_REQ_SET_CONFIGURATION = 9;
constexpr uint8_t USB_REQ_SET_INTERFACE = 11;
// Descriptor types, read from the high byte of wValue (setup[3]) in get_descriptor and from byte 1
// of each descriptor in the configuration walks.
constexpr uint8_t USB_DT_DEVICE = 1;
constexpr uint8_t USB_DT_CONFIG = 2;
constexpr uint8_t USB_DT_STRING = 3;
constexpr uint8_t USB_DT_ENDPOINT = 5;

log_ctx *logger_of(mvsrv_device *device)
{
    // Assumes the device belongs to a server whose context is set; every log call in this file
    // goes through it.
    return &device->server->ctx->logger;
}

// The endpoint number sits in bits 15 to 18 of the kernel pipe word; the direction is not part of
// it.
uint32_t endpoint_number(uint32_t pipe)
{
    return (pipe >> 15) & 0xF;
}

// One request on its way to the server.
struct outgoing {
    mvsrv_device *device;
    uint8_t *request;         // kernel record (header and payload)
    size_t length;
    net_urb_header h;
    const char *label;
};

// Registers the request as in flight on the device's server. false when it
// cannot be kept (the request has then been completed with an error).
bool track(outgoing &o, uint16_t function)
{
    mvsrv_ctx *ctx = o.device->server->ctx;
    log_ctx *log = &ctx->logger;
    const uint32_t seq = o.h.seq;
    // The packet count is kept only for isochronous pipes. Other pipes are tracked with 0, so
    // their error completions carry no descriptors.
    const uint32_t iso = hcd_get_u32(o.request + HCD_HDR_ISO_COUNT);
    const uint32_t pipe = hcd_get_u32(o.request + HCD_HDR_PIPE);
    const bool isoch = hcd_pipe_type(pipe) == HCD_PIPE_ISOCHRONOUS;
    mvsrv_urb_table *t = mvsrv_urb_table_get(ctx);
    if (!t) {
        log_error(log, "no free memory");
        hcd_complete_status(ctx, seq, isoch ? iso : 0, -ENOMEM);
        return false;
    }
    // A duplicate is refused with -EBUSY, and the entry already in flight is left untouched.
    if (t->in_flight.count(seq)) {
        // The kernel never hands out a number twice while it is in flight.
        log_error(log, "urb seq=0x%x is already in flight", seq);
        hcd_complete_status(ctx, seq, isoch ? iso : 0, -EBUSY);
        return false;
    }
    try {
        mvsrv_urb_entry &e = t->in_flight[seq];
        e.server = o.device->server;
        e.device_id = o.device->info.id;
        e.port = hcd_get_u32(o.request + HCD_HDR_PORT);
        e.pipe = pipe;
        e.buffer_length = hcd_get_u32(o.request + HCD_HDR_BUFFER_LENGTH);
        e.iso_count = isoch ? iso : 0;
        e.function = function;
        // For control pipes, the direction comes from bit 7 of bmRequestType, the first setup byte
        // after the header. For other pipes it comes from the pipe word.
        e.in = hcd_pipe_type(pipe) == HCD_PIPE_CONTROL ? (o.request[HCD_URB_HDR_SIZE] & 0x80) != 0
                                                       : hcd_pipe_in(pipe);
        e.second_step = false;
        if (isoch) {
            e.iso_lengths.resize(iso);
            // Each packet's requested length is the second word of its kernel descriptor.
            // complete_from_server rejects any completed packet longer than it.
            for (uint32_t i = 0; i < iso; i++)
                e.iso_lengths[i] = hcd_get_u32(o.request + HCD_URB_HDR_SIZE + size_t(i) * HCD_ISO_DESC_SIZE + 4);
        }
    } catch (const std::bad_alloc &) {
        // operator[] or resize may throw after the entry was inserted, so the entry is removed
        // before the request is failed.
        t->in_flight.erase(seq);
        log_error(log, "no free memory");
        hcd_complete_status(ctx, seq, isoch ? iso : 0, -ENOMEM);
        return false;
    }
    return true;
}

// Writes the packet: header, record, then the given parts. false when the
// connection is gone or refuses the bytes.
bool write_packet(mvsrv_server *server, const net_urb_header &h, const uint8_t *descs, size_t descs_len,
                  const uint8_t *data, size_t data_len)
{
    if (!server->conn)
        return false;
    uint8_t head[NET_URB_PACKET_MIN];
    // The header's length counts descriptors and data together. Empty parts are left out, so one
    // to three pieces go to the connection, in order.
    net_urb_packet_header_encode(h, descs_len + data_len, head);
    iovec parts[3];
    int n = 0;
    parts[n++] = {head, sizeof head};
    if (descs_len)
        parts[n++] = {const_cast<uint8_t *>(descs), descs_len};
    if (data_len)
        parts[n++] = {const_cast<uint8_t *>(data), data_len};
    return mvsrv_server_send_parts(server, parts, n);
}

// Forgets a request whose packet could not be written and fails it.
void fail_unsent(outgoing &o)
{
    // The entry is looked up again because the failed write happens after track. The request is
    // completed with the packet count stored at tracking, or with 0 when no entry is found.
    mvsrv_ctx *ctx = o.device->server->ctx;
    log_error(&ctx->logger, "unable to write %s urb seq=0x%x", o.label, o.h.seq);
    mvsrv_urb_table *t = mvsrv_urb_table_get(ctx);
    uint32_t iso = 0;
    if (t) {
        auto it = t->in_flight.find(o.h.seq);
        if (it != t->in_flight.end()) {
            iso = it->second.iso_count;
            t->in_flight.erase(it);
        }
    }
    hcd_complete_status(ctx, o.h.seq, iso, -EPROTO);
}

// Refuses, before it is tracked, a request the connection must not take:
// one whose answer would exceed the largest packet of the daemon link, or
// any while the server has left too much unread. true when refused.
bool refuse_locally(outgoing &o, size_t data_len)
{
    mvsrv_ctx *ctx = o.device->server->ctx;
    // The packet count matters only for isochronous pipes, as in track.
    const uint32_t iso = hcd_pipe_type(hcd_get_u32(o.request + HCD_HDR_PIPE)) == HCD_PIPE_ISOCHRONOUS
                             ? hcd_get_u32(o.request + HCD_HDR_ISO_COUNT)
                             : 0;
    // These checks run before tracking, so a refused request never enters the table. An oversized
    // transfer fails with -EINVAL.
    if (o.h.transfer_length > NET_URB_MAX_DATA || data_len > NET_URB_MAX_DATA) {
        log_error(&ctx->logger, "%s urb seq=0x%x too large: %u bytes", o.label, o.h.seq, o.h.transfer_length);
        hcd_complete_status(ctx, o.h.seq, iso, -EINVAL);
        return true;
    }
    // While the server leaves more than MVSRV_SERVER_OUTPUT_MAX bytes unread, new requests fail
    // with -ENOBUFS instead of growing the output queue.
    const size_t queued = mvsrv_server_output_queued(o.device->server);
    if (queued > MVSRV_SERVER_OUTPUT_MAX) {
        log_warning(&ctx->logger, "%s urb seq=0x%x refused: %zu bytes wait for server %s:%hu", o.label, o.h.seq,
                    queued, o.device->server->host, o.device->server->port);
        hcd_complete_status(ctx, o.h.seq, iso, -ENOBUFS);
        return true;
    }
    return false;
}

// A request that needs no completion of its own (reset, cancel).
void send_special(outgoing &o)
{
    log_debug(logger_of(o.device), "writing %s urb without buffer", o.label);
    if (!write_packet(o.device->server, o.h, nullptr, 0, nullptr, 0))
        log_error(logger_of(o.device), "unable to write %s urb seq=0x%x", o.label, o.h.seq);
}

// A request the kernel waits for, sent without data.
void send_without_buffer(outgoing &o)
{
    // Order matters. Refusing before tracking means a refusal leaves no entry. Tracking before
    // writing means the completion always finds its entry. A failed write removes the entry
    // through fail_unsent.
    if (refuse_locally(o, 0) || !track(o, o.h.function))
        return;
    log_debug(logger_of(o.device), "writing %s urb without buffer", o.label);
    if (!write_packet(o.device->server, o.h, nullptr, 0, nullptr, 0))
        fail_unsent(o);
}

void send_with_buffer(outgoing &o, const uint8_t *descs, size_t descs_len, const uint8_t *data, size_t data_len)
{
    if (refuse_locally(o, data_len) || !track(o, o.h.function))
        return;
    log_debug(logger_of(o.device), "writing %s urb with %d bytes in buffer", o.label, int(o.h.transfer_length));
    if (!write_packet(o.device->server, o.h, descs, descs_len, data, data_len))
        fail_unsent(o);
}

// Completes the request with `n` bytes placed behind its header.
void answer_locally(outgoing &o, const uint8_t *bytes, uint32_t n)
{
    // The kernel's own request record becomes the completion: n bytes go right behind its header,
    // with status 0 and both lengths set from n.
    uint8_t *r = o.request;
    if (bytes && n)
        std::memmove(r + HCD_URB_HDR_SIZE, bytes, n);
    hcd_put_u32(r + HCD_HDR_STATUS, 0);
    hcd_put_u32(r + HCD_HDR_BUFFER_LENGTH, n);
    hcd_put_u32(r + HCD_HDR_TOTAL_LENGTH, HCD_URB_HDR_SIZE + n);
    hcd_complete(o.device->server->ctx, r);
}

// The serial text, as a string descriptor, for the override index.
void answer_override_serial(outgoing &o)
{
    // Builds a string descriptor from the serial text, one UTF-16LE unit per byte, cut to the
    // kernel's buffer. Example: serial AB with a 4-byte buffer writes A at bytes 2 and 3 and stops
    // at 4, reporting 4 bytes with bLength 6. With a 255-byte buffer it reports 6.
    uint8_t *r = o.request;
    uint8_t *data = r + HCD_URB_HDR_SIZE;
    uint32_t len = hcd_get_u32(r + HCD_HDR_BUFFER_LENGTH);
    const char *text = o.device->info.serial ? o.device->info.serial : "";
    const size_t text_len = std::strlen(text);
    // The limit is kept even, so both bytes of each unit fit.
    const uint32_t limit = len & ~1u;
    uint32_t pos = 2;
    for (size_t i = 0; i < text_len && pos < limit; i++, pos += 2) {
        const uint8_t c = uint8_t(text[i]);
        // Non-ASCII bytes become '?', so every unit stays within ASCII.
        data[pos] = c >= 0x80 ? '?' : c;
        data[pos + 1] = 0;
    }
    // A buffer larger than the text is reported only as far as the units written.
    if (pos < len)
        len = pos;
    // bLength gives the full descriptor size, capped at 255, even when the buffer cuts it short. A
    // 0-byte buffer gets nothing, and a 1-byte buffer gets only bLength.
    if (len)
        data[0] = uint8_t(std::min<size_t>(2 * (text_len + 1), 255));
    if (len >= 2)
        data[1] = USB_DT_STRING;
    hcd_put_u32(r + HCD_HDR_STATUS, 0);
    hcd_put_u32(r + HCD_HDR_BUFFER_LENGTH, len);
    hcd_put_u32(r + HCD_HDR_TOTAL_LENGTH, HCD_URB_HDR_SIZE + len);
    hcd_complete(o.device->server->ctx, r);
}

// A request the read-ahead cache holds and wants sent: its completion comes
// as streamed data, so it is not tracked. When it cannot be written, the
// pipe's cached requests end.
void send_cached(outgoing &o, const uint8_t *descs, size_t descs_len, const uint8_t *data, size_t data_len)
{
    // Neither refused nor tracked, because the cache holds this request. A failed write tears down
    // the pipe's caching with the cancel status, which completes the requests it holds.
    log_debug(logger_of(o.device), "writing cached %s urb with %d bytes in buffer", o.label, int(o.h.transfer_length));
    if (!write_packet(o.device->server, o.h, descs, descs_len, data, data_len)) {
        log_error(logger_of(o.device), "unable to write %s urb seq=0x%x", o.label, o.h.seq);
        clear_pipe_caching(o.device->server->ctx, o.device->server->id, o.device->info.id, o.h.pipe,
                           USBD_STATUS_CANCELED);
    }
}

void short_transfer_flag(outgoing &o)
{
    // Unless the kernel forbids short transfers, the server is told a short transfer is
    // acceptable.
    if (hcd_get_u32(o.request + HCD_HDR_FLAGS) & HCD_URB_SHORT_NOT_OK) {
        log_debug(logger_of(o.device), "short transfer not allowed");
    } else {
        log_debug(logger_of(o.device), "short transfer allowed");
        o.h.transfer_flags |= USBD_SHORT_TRANSFER_OK;
    }
}

void submit_bulk(outgoing &o)
{
    const uint32_t pipe = hcd_get_u32(o.request + HCD_HDR_PIPE);
    const uint32_t len = hcd_get_u32(o.request + HCD_HDR_BUFFER_LENGTH);
    o.label = "bulk/interrupt";
    log_debug(logger_of(o.device), "bulk/interrupt transfer to ep %d, seq=0x%x", int(endpoint_number(pipe)), o.h.seq);
    o.h.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    o.h.transfer_length = len;
    short_transfer_flag(o);
    const bool in = hcd_pipe_in(pipe);
    if (in)
        o.h.transfer_flags |= USBD_TRANSFER_DIRECTION_IN;
    // Only interrupt IN requests of a device whose server streams interrupt results go to the
    // cache. HELD sends nothing, because the cache has answered or keeps the request.
    if (in && hcd_pipe_type(pipe) == HCD_PIPE_INTERRUPT && mvsrv_cache_int_applies(o.device)) {
        switch (mvsrv_cache_int_submit(o.device, o.h)) {
        case MVSRV_CACHE_HELD:
            return;
        case MVSRV_CACHE_SEND:
            send_cached(o, nullptr, 0, nullptr, 0);
            return;
        case MVSRV_CACHE_ORDINARY:
            break;
        }
    }
    // OUT requests carry the kernel's data behind the header; IN requests carry none.
    send_with_buffer(o, nullptr, 0, in ? nullptr : o.request + HCD_URB_HDR_SIZE, in ? 0 : len);
}

void submit_iso(outgoing &o)
{
    mvsrv_ctx *ctx = o.device->server->ctx;
    uint8_t *r = o.request;
    const uint32_t pipe = hcd_get_u32(r + HCD_HDR_PIPE);
    const uint32_t len = hcd_get_u32(r + HCD_HDR_BUFFER_LENGTH);
    const uint32_t n = hcd_get_u32(r + HCD_HDR_ISO_COUNT);
    const bool in = hcd_pipe_in(pipe);
    o.label = "isochronous";
    log_debug(&ctx->logger, "isochronous transfer to ep %d, seq=0x%x", int(endpoint_number(pipe)), o.h.seq);
    o.h.function = URB_FUNCTION_ISOCH_TRANSFER;
    // Computed in 64 bits so the packet count times the descriptor size cannot wrap. Example: 8
    // packets in a 1024-byte buffer need 1024 + 8 * NET_ISO_DESC_SIZE bytes. An oversized request
    // fails with -EINVAL and all n descriptors.
    const uint64_t transfer = uint64_t(len) + uint64_t(n) * NET_ISO_DESC_SIZE;
    if (transfer > NET_URB_MAX_DATA) {
        log_error(&ctx->logger, "isochronous urb too large: %u packets, %u bytes", n, len);
        hcd_complete_status(ctx, o.h.seq, n, -EINVAL);
        return;
    }
    o.h.transfer_length = uint32_t(transfer);
    // The setup bytes carry 0 and then the packet count.
    rt::put_le32(o.h.setup, 0);
    rt::put_le32(o.h.setup + 4, n);
    short_transfer_flag(o);
    if (in)
        o.h.transfer_flags |= USBD_TRANSFER_DIRECTION_IN;
    o.h.transfer_flags |= USBD_START_ISO_TRANSFER_ASAP;

    // The kernel's descriptors {offset, length, status} become the wire's
    // {length, status}; OUT data is packed, packets back to back. The
    // offsets and lengths were checked against buffer_length at fetch.
    const uint8_t *kd = r + HCD_URB_HDR_SIZE;
    uint8_t *data = r + HCD_URB_HDR_SIZE + size_t(n) * HCD_ISO_DESC_SIZE;
    mvsrv_urb_table *t = mvsrv_urb_table_get(ctx);
    // The descriptor buffer belongs to the table. It is shared by every isochronous submission and
    // is valid only until the next one.
    std::vector<uint8_t> *descs = t ? &t->iso_descs : nullptr;
    try {
        if (descs)
            descs->resize(size_t(n) * NET_ISO_DESC_SIZE);
    } catch (const std::bad_alloc &) {
        descs = nullptr;
    }
    if (!descs) {
        log_error(&ctx->logger, "no free memory");
        hcd_complete_status(ctx, o.h.seq, n, -ENOMEM);
        return;
    }
    uint32_t total = 0;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t off = hcd_get_u32(kd + size_t(i) * HCD_ISO_DESC_SIZE);
        const uint32_t plen = hcd_get_u32(kd + size_t(i) * HCD_ISO_DESC_SIZE + 4);
        const uint32_t pstatus = hcd_get_u32(kd + size_t(i) * HCD_ISO_DESC_SIZE + 8);
        // OUT packets are packed back to back in place. Example: with offsets 0 and 192 and
        // lengths 100 and 100, the second packet moves to offset 100 and total ends at 200.
        // memmove covers the overlap when a packet moves down.
        if (!in && off != total)
            std::memmove(data + total, data + off, plen);
        total += plen;
        rt::put_le32(descs->data() + size_t(i) * NET_ISO_DESC_SIZE, plen);
        rt::put_le32(descs->data() + size_t(i) * NET_ISO_DESC_SIZE + 4, pstatus);
    }
    // The cache decides only after the wire descriptors are ready, since a request it sends
    // carries them. A request the cache takes is never entered in the in-flight table.
    switch (mvsrv_cache_iso_submit(o.device, r, o.h)) {
    case MVSRV_CACHE_HELD:
        return;
    case MVSRV_CACHE_SEND:
        send_cached(o, descs->data(), descs->size(), in ? nullptr : data, in ? 0 : len);
        return;
    case MVSRV_CACHE_ORDINARY:
        break;
    }
    send_with_buffer(o, descs->data(), descs->size(), in ? nullptr : data, in ? 0 : len);
}

// A GET_DESCRIPTOR to the device (bmRequestType 0x80). true when answered
// locally; otherwise the function to send is set.
bool get_descriptor(outgoing &o, const uint8_t *setup)
{
    // Device, configuration and string descriptors stored from the connect reply are answered from
    // the device record. Anything not found there goes to the server.
    mvsrv_device *d = o.device;
    log_ctx *log = logger_of(d);
    const uint8_t index = setup[2];
    const uint8_t type = setup[3];
    const uint16_t langid = rt::get_le16(setup + 4);
    const uint32_t len = hcd_get_u32(o.request + HCD_HDR_BUFFER_LENGTH);
    // bLength of the stored device descriptor is 0 until one has arrived.
    const bool have_device = d->dev_desc[0] != 0;
    switch (type) {
    case USB_DT_DEVICE: {
        log_debug(log, "get descriptor (device) from device");
        if (!have_device)
            break;
        uint8_t desc[18];
        std::memcpy(desc, d->dev_desc, sizeof desc);
        const uint32_t n = std::min<uint32_t>(len, sizeof desc);
        // The override index is chosen once and kept: the device's own serial index when it has
        // one, else a free index. Only the copy sent to the kernel carries it at byte 16; the
        // stored descriptor is unchanged.
        if (serial_needs_override(d)) {
            if (!d->override_serial_index)
                d->override_serial_index = d->dev_desc[16] ? d->dev_desc[16] : free_string_index(d);
            desc[16] = d->override_serial_index;
        }
        answer_locally(o, desc, n);
        return true;
    }
    case USB_DT_CONFIG:
        // Asking for a configuration descriptor is what lets later port resets from the kernel
        // reach the server.
        d->reset_allowed = 1;
        log_debug(log, "get descriptor (config) from device: index %u, length %u", unsigned(index), unsigned(len));
        if (index < d->n_configs && d->configs[index]) {
            const uint8_t *c = d->configs[index];
            // wTotalLength is read only when at least 4 bytes are stored. The answer is the
            // smallest of the asked length, wTotalLength and the stored bytes. Example: a 9-byte
            // request gets the header only, and a later full request gets everything stored up to
            // wTotalLength.
            const uint32_t total = d->config_len[index] >= 4 ? rt::get_le16(c + 2) : 0;
            const uint32_t n = std::min({len, total, d->config_len[index]});
            answer_locally(o, c, n);
            return true;
        }
        break;
    case USB_DT_STRING:
        log_debug(log, "get descriptor (string) from device");
        if (!have_device)
            break;
        // The override index is answered with the serial text before any stored string of that
        // index.
        if (d->override_serial_index && d->override_serial_index == index) {
            log_debug(log, "override serial");
            answer_override_serial(o);
            return true;
        }
        for (uint32_t i = 0; i < d->n_strings && i < MVSRV_DEVICE_MAX_STRINGS; i++) {
            const mvsrv_string_desc &s = d->strings[i];
            if (s.index != index || s.langid != langid)
                continue;
            // bLength is believed only as far as the bytes that came.
            const uint32_t blen = s.length ? std::min<uint32_t>(s.data[0], s.length) : 0;
            answer_locally(o, s.data, std::min(len, blen));
            return true;
        }
        break;
    default:
        break;
    }
    // Anything not answered here goes to the server as a device descriptor request.
    o.h.function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    return false;
}

void submit_control(outgoing &o)
{
    mvsrv_device *d = o.device;
    log_ctx *log = logger_of(d);
    uint8_t *r = o.request;
    const uint8_t *setup = r + HCD_URB_HDR_SIZE;
    const uint8_t rtype = setup[0], req = setup[1];
    const uint16_t value = rt::get_le16(setup + 2), index = rt::get_le16(setup + 4);
    const uint16_t wlength = rt::get_le16(setup + 6);
    const uint32_t len = hcd_get_u32(r + HCD_HDR_BUFFER_LENGTH);
    if (rtype & 0x80)
        o.h.transfer_flags |= USBD_TRANSFER_DIRECTION_IN;

    // The new configuration is recorded before the server answers, so later pipe lookups use it.
    // The device's cached pipes end with the cancel status before the request is sent.
    if (rtype == 0x00 && req == USB_REQ_SET_CONFIGURATION) {
        log_debug(log, "set configuration: value=0x%x", value);
        d->active_config = value;
        clear_device_caching(d->server->ctx, d->server->id, d->info.id, USBD_STATUS_CANCELED);
        o.h.function = URB_FUNCTION_MV_SELECT_CONFIGURATION;
        std::memset(o.h.setup, 0, sizeof o.h.setup);
        o.h.setup[0] = uint8_t(value);
        o.label = "select configuration";
        send_without_buffer(o);
        return;
    }
    if (rtype == 0x01 && req == USB_REQ_SET_INTERFACE) {
        log_debug(log, "set interface ifnum=%d, alt=%d", index, value);
        o.h.function = URB_FUNCTION_MV_SELECT_INTERFACE;
        std::memset(o.h.setup, 0, sizeof o.h.setup);
        o.h.setup[0] = uint8_t(index);
        o.h.setup[1] = uint8_t(value);
        o.label = "select interface";
        send_without_buffer(o);
        return;
    }
    // Any CLEAR_FEATURE to an endpoint, whatever its direction bit, becomes the two-step pipe
    // reset that complete_from_server continues. The endpoint address in wIndex is looked up in
    // the active configuration to get the pipe word, and that pipe's caching ends first.
    if ((rtype & 0x7F) == 0x02 && req == USB_REQ_CLEAR_FEATURE) {
        log_debug(log, "abort pipe 0x%x", index);
        o.h.function = URB_FUNCTION_MV_RESET_PIPE;
        o.h.pipe = win_pipe(d, uint8_t(index));
        clear_pipe_caching(d->server->ctx, d->server->id, d->info.id, o.h.pipe, USBD_STATUS_CANCELED);
        std::memset(o.h.setup, 0, sizeof o.h.setup);
        rt::put_le16(o.h.setup, URB_FUNCTION_ABORT_PIPE);
        o.label = "reset pipe";
        send_without_buffer(o);
        return;
    }

    log_debug(log, "control request, seq=0x%x", o.h.seq);
    log_debug(log, "setup packet: %02x %02x %04x %04x %04x", rtype, req, value, index, wlength);
    o.h.function = URB_FUNCTION_CONTROL_TRANSFER;
    // Descriptor requests to an interface or an endpoint get their own functions. A standard
    // request to the device may be answered locally, in which case nothing is sent.
    if (req == USB_REQ_GET_DESCRIPTOR) {
        if (rtype == 0x81) {
            log_debug(log, "get descriptor from interface");
            o.h.function = URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE;
        } else if (rtype == 0x82) {
            log_debug(log, "get descriptor from endpoint");
            o.h.function = URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT;
        } else if (rtype == 0x80 && get_descriptor(o, setup)) {
            return;
        }
    }
    // Class and vendor requests get a function by recipient. Example: bmRequestType 0xA1 gives t
    // 0x21, class interface, and 0xC0 gives vendor device. A recipient above 3 leaves the function
    // as set above.
    if (rtype & 0x60) {
        static const uint16_t by_type[8] = {
            URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE,
            URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_CLASS_OTHER,
            URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE,
            URB_FUNCTION_VENDOR_ENDPOINT, URB_FUNCTION_VENDOR_OTHER,
        };
        const uint8_t t = rtype & 0x7F;
        if ((t & 0x60) == 0x20 && (t & 0x1F) <= 3)
            o.h.function = by_type[t & 3];
        else if ((t & 0x60) == 0x40 && (t & 0x1F) <= 3)
            o.h.function = by_type[4 + (t & 3)];
        log_debug(log, "vendor or class specific request: fn=%x", o.h.function);
    }
    // Only the plain control function is marked as a default-pipe transfer.
    if (o.h.function == URB_FUNCTION_CONTROL_TRANSFER)
        o.h.transfer_flags |= USBD_DEFAULT_PIPE_TRANSFER;
    short_transfer_flag(o);
    o.h.transfer_length = len;
    log_debug(log, "urb transfer buffer length: %d bytes", int(len));
    std::memcpy(o.h.setup, setup, 8);
    o.label = "control";
    // The len bytes behind the setup packet follow the header.
    send_with_buffer(o, nullptr, 0, setup + 8, len);
}

} // namespace

uint32_t linux_pipe_to_win_pipe(uint32_t pipe)
{
    // The mapped pipe type goes in the second byte. The low byte holds the endpoint number and the
    // kernel pipe's 0x80 bit. Example: endpoint 2 with that bit set gives a low byte of 0x82.
    static const uint32_t type_map[4] = {1, 3, 0, 2};
    uint32_t ep = endpoint_number(pipe);
    if (pipe & 0x80)
        ep |= 0x80;
    return type_map[hcd_pipe_type(pipe)] << 8 | ep;
}

const uint8_t *find_active_config_desc_le(mvsrv_device *device, uint32_t *length)
{
    log_ctx *log = logger_of(device);
    // A negative active configuration means none has been set yet.
    if (device->active_config < 0) {
        log_error(log, "no active configuration");
        return nullptr;
    }
    // Searched from the last stored configuration down. A match needs at least 9 stored bytes and
    // bConfigurationValue (byte 5) equal to the active one.
    for (uint32_t i = std::min<uint32_t>(device->n_configs, MVSRV_DEVICE_MAX_CONFIGS); i-- > 0;) {
        const uint8_t *c = device->configs[i];
        if (!c || device->config_len[i] < 9 || c[5] != uint8_t(device->active_config))
            continue;
        const uint32_t total = rt::get_le16(c + 2);
        // A bLength beyond wTotalLength, or a wTotalLength beyond the stored bytes, ends the
        // search with null instead of returning a length longer than what is stored.
        if (c[0] > total || total > device->config_len[i]) {
            log_error(log, "wrong configuration descriptor");
            return nullptr;
        }
        if (length)
            *length = total;
        return c;
    }
    log_error(log, "configuration descriptor not found");
    return nullptr;
}

const uint8_t *find_endpoint_le(mvsrv_device *device, uint8_t endpoint)
{
    log_ctx *log = logger_of(device);
    uint32_t total = 0;
    const uint8_t *c = find_active_config_desc_le(device, &total);
    if (!c)
        return nullptr;
    // Walks the descriptors after the configuration header. It stops at a zero bLength, which
    // would never advance, or at one longer than what is left. Example: with a 9-byte header and
    // total 25, an interface of 9 and an endpoint of 7 are read, leaving 0.
    uint32_t pos = c[0];
    uint32_t remaining = uint16_t(total - c[0]);
    while (remaining >= 3 && pos + 2 <= total) {
        const uint8_t blen = c[pos];
        if (blen == 0 || remaining < blen)
            break;
        if (c[pos + 1] == USB_DT_ENDPOINT) {
            // A short endpoint descriptor is logged and skipped, and the walk goes on.
            if (blen < 7)
                log_error(log, "wrong endpoint descriptor");
            else if (c[pos + 2] == endpoint)
                return c + pos;
        }
        pos += blen;
        remaining -= blen;
    }
    log_error(log, "endpoint descriptor not found");
    return nullptr;
}

uint32_t win_pipe(mvsrv_device *device, uint8_t endpoint)
{
    log_ctx *log = logger_of(device);
    if (device->active_config < 0) {
        log_warning(log, "no active configuration");
        // Without a configuration or a matching endpoint, the bare endpoint address is returned,
        // with no type bits.
        return endpoint;
    }
    const uint32_t count = std::min<uint32_t>(device->n_configs, MVSRV_DEVICE_MAX_CONFIGS);
    log_debug(log, "count of configuration: %i", int(count));
    const uint8_t *c = nullptr;
    uint32_t have = 0;
    for (uint32_t i = count; i-- > 0;) {
        if (device->configs[i] && device->config_len[i] >= 9 && device->configs[i][5] == uint8_t(device->active_config)) {
            c = device->configs[i];
            have = device->config_len[i];
            break;
        }
    }
    if (!c) {
        log_warning(log, "configuration descriptor not found");
        return endpoint;
    }
    const uint32_t total = rt::get_le16(c + 2);
    log_debug(log, "configuration descriptor found");
    log_debug(log, "total length: %i", int(total));
    // Walk no further than the bytes cached, whatever wTotalLength says.
    const uint32_t end = std::min(total, have);
    uint32_t pos = c[0];
    uint32_t remaining = end > pos ? end - pos : 0;
    while (remaining >= 3) {
        const uint8_t blen = c[pos];
        log_debug(log, "length: %i/%hhu", int(remaining), blen);
        if (remaining < blen || blen == 0)
            break;
        if (c[pos + 1] == USB_DT_ENDPOINT && blen >= 7 && c[pos + 2] == endpoint) {
            log_debug(log, "endpoint descriptor found");
            // The pipe word is the endpoint's transfer type (low two bits of bmAttributes) shifted
            // to the second byte, with the endpoint address below it. Example: bulk endpoint 0x81
            // gives 0x281.
            return uint32_t(c[pos + 3] & 3) << 8 | endpoint;
        }
        pos += blen;
        remaining -= blen;
    }
    log_warning(log, "endpoint descriptor not found");
    return endpoint;
}

// True when the stored string at the serial index does not return the serial text as it stands, so
// the kernel must be served an override. Each stored slot with that index is compared, and the
// first mismatch decides.
bool serial_needs_override(const mvsrv_device *device)
{
    // Without a device descriptor, no override is made.
    if (!device->dev_desc[0])
        return false;
    const char *text = device->info.serial ? device->info.serial : "";
    const size_t text_len = std::strlen(text);
    const uint8_t serial_index = device->dev_desc[16];
    for (uint32_t s = 0; s < device->n_strings && s < MVSRV_DEVICE_MAX_STRINGS; s++) {
        const mvsrv_string_desc &slot = device->strings[s];
        if (slot.index != serial_index)
            continue;
        // bLength counts only as far as the bytes that came with the reply.
        const uint32_t blen = std::min<uint32_t>(slot.data[0], slot.length);
        const uint32_t even = blen & ~1u;
        size_t i = 0;
        for (; i < text_len && 2 + 2 * i < even; i++) {
            // Text bytes are sign-extended, so a byte from 0x80 up becomes 0xFF80 or more. A
            // mismatch counts only when one side is ASCII, so non-ASCII text and units pass as
            // equal. Example: text "A1" against units 'A' and '2' returns true.
            const uint16_t a = uint16_t(int16_t(int8_t(text[i])));
            const uint16_t b = rt::get_le16(slot.data + 2 + 2 * i);
            if (a != b && (a < 0x80 || b < 0x80))
                return true;
        }
        // An exact match, with every unit compared and the descriptor ending right after, needs no
        // override. A slot that ends early or late moves on to the next slot. When no slot matches
        // exactly, the text is overridden.
        if (i == text_len && 2 + 2 * i == even)
            return false;
        if (2 + 2 * i >= 255)
            return false;
    }
    return true;
}

uint8_t free_string_index(const mvsrv_device *device)
{
    // The server picks its override index by the same rule (so both sides
    // serve the text under one index).
    return mvsrv_device_free_string_index(device);
}

// Always returns 0. Results reach the kernel only as completions, and resets and cancels get none
// of their own.
int mvsrv_net_submit_urb(mvsrv_device *device, uint8_t *request, size_t length)
{
    log_ctx *log = logger_of(device);
    outgoing o{};
    o.device = device;
    o.request = request;
    o.length = length;
    o.label = "unknown";
    log_debug(log, "new urb submission for device 0x%.4X (port %d)", device->info.id, int(device->port));
    o.h.device_id = device->info.id;
    o.h.seq = hcd_get_u32(request + HCD_HDR_SEQ);
    const uint32_t pipe = hcd_get_u32(request + HCD_HDR_PIPE);
    o.h.pipe = linux_pipe_to_win_pipe(pipe);

    switch (hcd_get_u32(request + HCD_HDR_FUNCTION)) {
    case HCD_URB_RESET:
        // A port reset is dropped until a configuration descriptor has been asked for. Otherwise
        // the device's caching ends with the cancel status and the reset goes out untracked.
        if (!device->reset_allowed) {
            log_debug(log, "skipping device RESET at port %d", int(device->port));
            return 0;
        }
        log_warning(log, "requested device RESET at port %d", int(device->port));
        clear_device_caching(device->server->ctx, device->server->id, device->info.id, USBD_STATUS_CANCELED);
        o.h.function = URB_FUNCTION_MV_RESET_PORT;
        o.label = "special-reset";
        send_special(o);
        return 0;
    case HCD_URB_CANCEL: {
        log_warning(log, "cancel urb with seq=0x%x", o.h.seq);
        // The caches answer cancels of their own requests. Otherwise a cancel is sent only for a
        // request in flight on this device's server, under that request's pipe. The request then
        // gets a deadline, so it ends even if the server never answers.
        if (mvsrv_cache_cancel(device, o.h.seq))
            return 0;
        // Only a request this server still holds for us is worth a cancel;
        // its completion (cancelled or not) then answers the kernel.
        mvsrv_urb_table *t = mvsrv_urb_table_get(device->server->ctx);
        const mvsrv_urb_entry *e = nullptr;
        if (t) {
            auto it = t->in_flight.find(o.h.seq);
            if (it != t->in_flight.end() && it->second.server == device->server)
                e = &it->second;
        }
        if (!e) {
            log_debug(log, "urb seq=0x%x is not in flight", o.h.seq);
            return 0;
        }
        o.h.function = URB_FUNCTION_MV_CANCEL_URB;
        o.h.pipe = linux_pipe_to_win_pipe(e->pipe);
        o.label = "special-cancel";
        send_special(o);
        // The kernel waits for the cancelled request: it ends in bounded
        // time whether or not the server answers.
        mvsrv_urb_cancel_deadline(device->server->ctx, o.h.seq);
        return 0;
    }
    case HCD_URB_SUBMIT:
        break;
    default:
        return 0;
    }

    // Any pipe type other than bulk, interrupt or control is sent as isochronous.
    switch (hcd_pipe_type(pipe)) {
    case HCD_PIPE_BULK:
    case HCD_PIPE_INTERRUPT:
        submit_bulk(o);
        break;
    case HCD_PIPE_CONTROL:
        submit_control(o);
        break;
    default:
        submit_iso(o);
        break;
    }
    return 0;
}
