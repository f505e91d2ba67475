// Completions from a server back to the kernel: a PKT_URB completion is
// matched with the request this client sent on that connection, checked and
// clamped to what the kernel asked for, and handed to the kernel link. Also
// the bookkeeping of requests in flight, and the completions the daemon makes
// itself when a request cannot be served.
#include "client/urb.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "client/hcd.h"
#include "client/mvsrv.h"
#include "client/server.h"
#include "client/urb-cache.h"
#include "client/urb-int.h"
#include "proto/wire.h"
#include "runtime/byteorder.h"

namespace {

// Size of the record as complete_from_server decodes it. The device id is not part of it, because
// the packet carries it at offset 8, and every byte after these counts as the completion's
// payload.
constexpr size_t URB_BODY_SIZE = NET_URB_HEADER_SIZE - 4; // the record without device_id
// Sub-functions carried in the first two setup bytes of a pipe reset. A successful abort step is
// followed, under the same sequence number, by the sync-reset-and-clear-stall step.
constexpr uint16_t URB_FUNCTION_ABORT_PIPE = 0x0002;
constexpr uint16_t URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E;

// USBD status of a completion -> the kernel's status.
int map_status(log_ctx *log, uint32_t seq, uint32_t status)
{
    // Cancelled and timed-out requests both reach the kernel as -EPROTO. Any status not listed
    // here is logged as a warning and becomes -EINVAL.
    switch (status) {
    case USBD_STATUS_SUCCESS:
        return 0;
    case USBD_STATUS_ERROR_SHORT_TRANSFER:
        log_debug(log, "urb error: short transfer");
        return -EREMOTEIO;
    case USBD_STATUS_STALL_PID:
        log_debug(log, "urb error: pipe stalled");
        return -EPIPE;
    case USBD_STATUS_CANCELED:
        log_debug(log, "urb error: canceled");
        return -EPROTO;
    case USBD_STATUS_TIMEOUT:
        log_debug(log, "urb error: timeout");
        return -EPROTO;
    case USBD_STATUS_DEVICE_GONE:
        log_debug(log, "urb error: device gone");
        return -ENODEV;
    default:
        log_warning(log, "wrong status seq=0x%x, status 0x%08X", seq, status);
        return -EINVAL;
    }
}

// Status of one isochronous packet as the server reports it (libusb's
// packet status) -> the kernel's status for the packet.
uint32_t map_packet_status(uint32_t status)
{
    // Each listed code becomes a negative errno, stored in the unsigned 32-bit status word of the
    // kernel's packet descriptor. Any other code, 1 included, becomes -EPROTO.
    switch (status) {
    case 0: return 0;
    case 2: return uint32_t(-ETIME);
    case 3: return uint32_t(-ENOENT);
    case 4: return uint32_t(-EPIPE);
    case 5: return uint32_t(-ENODEV);
    case 6: return uint32_t(-EOVERFLOW);
    default: return uint32_t(-EPROTO);
    }
}

// These functions count as one kind when a completion is matched with its request. They also
// select the control branch of complete_from_server, which copies the payload in either direction.
bool is_control_function(uint16_t f)
{
    switch (f) {
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
        return true;
    default:
        return false;
    }
}

// Room for a completion of `payload` bytes in the table's buffer, header
// zeroed; none when memory runs out.
uint8_t *completion_buffer(mvsrv_urb_table *t, size_t payload)
{
    // The buffer only grows and is shared by every completion built here, so the pointer holds
    // only until the next call. Only the header is zeroed; bytes past it may be left from an
    // earlier completion, so callers write every byte they count in the total length. A failed
    // resize returns null and leaves the buffer as it was.
    try {
        if (t->completion.size() < HCD_URB_HDR_SIZE + payload)
            t->completion.resize(HCD_URB_HDR_SIZE + payload);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    std::memset(t->completion.data(), 0, HCD_URB_HDR_SIZE);
    return t->completion.data();
}

// An error completion carries no data. Its total length covers the header plus one descriptor per
// packet, and each packet gets offset 0, length 0 and the request's status. The buffer length
// field stays at the zero the caller's header holds.
int complete_status_in(mvsrv_ctx *ctx, uint8_t *rec, uint32_t seq, uint32_t iso_count, int status)
{
    hcd_put_u32(rec + HCD_HDR_TOTAL_LENGTH, HCD_URB_HDR_SIZE + iso_count * HCD_ISO_DESC_SIZE);
    hcd_put_u32(rec + HCD_HDR_SEQ, seq);
    hcd_put_u32(rec + HCD_HDR_STATUS, uint32_t(status));
    hcd_put_u32(rec + HCD_HDR_ISO_COUNT, iso_count);
    for (uint32_t i = 0; i < iso_count; i++) {
        uint8_t *d = rec + HCD_URB_HDR_SIZE + size_t(i) * HCD_ISO_DESC_SIZE;
        hcd_put_u32(d, 0);
        hcd_put_u32(d + 4, 0);
        hcd_put_u32(d + 8, uint32_t(status));
    }
    return hcd_complete(ctx, rec);
}

// Takes the entries `pick` selects out of the table, then fails each.
template <typename Pick>
void fail_where(mvsrv_ctx *ctx, int status, Pick pick)
{
    // Entries leave the table before any of them is completed. Completions then go out in
    // ascending sequence order, since the map's iteration order is unspecified.
    mvsrv_urb_table *t = ctx->urbs;
    if (!t)
        return;
    std::vector<std::pair<uint32_t, uint32_t>> victims; // seq, iso count
    for (auto it = t->in_flight.begin(); it != t->in_flight.end();) {
        if (pick(it->second)) {
            victims.emplace_back(it->first, it->second.iso_count);
            it = t->in_flight.erase(it);
        } else {
            ++it;
        }
    }
    std::sort(victims.begin(), victims.end());
    for (auto [seq, iso] : victims) {
        log_debug(&ctx->logger, "failing urb seq=0x%x: %d", seq, status);
        hcd_complete_status(ctx, seq, iso, status);
    }
}

// Cancel deadlines use the monotonic clock, so a change of wall-clock time neither hastens nor
// delays them.
int64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Finds the earliest nonzero deadline (0 marks a request that was not cancelled) and arms the
// timer for it. When no deadline is left, the timer is removed. A deadline already past fires at
// once. Example: with now 1000 and earliest 3500, the wait is 2500 ms, so tv is {2, 500000}.
void arm_cancel_tmr(mvsrv_urb_table *t, int64_t now)
{
    int64_t first = 0;
    for (const auto &[seq, e] : t->in_flight)
        if (e.cancel_deadline_ms && (!first || e.cancel_deadline_ms < first))
            first = e.cancel_deadline_ms;
    if (!first) {
        evtimer_del(t->cancel_tmr);
        return;
    }
    const int64_t wait = first > now ? first - now : 0;
    const timeval tv = {time_t(wait / 1000), suseconds_t((wait % 1000) * 1000)};
    evtimer_add(t->cancel_tmr, &tv);
}

// Cancelled requests whose server has not answered in time end here, as
// the server's own answer to a cancel would end them.
void cancel_tmr_cb(int, short, void *arg)
{
    auto *ctx = static_cast<mvsrv_ctx *>(arg);
    mvsrv_urb_table *t = ctx->urbs;
    if (!t)
        return;
    const int64_t now = monotonic_ms();
    std::vector<uint32_t> due;
    for (const auto &[seq, e] : t->in_flight)
        if (e.cancel_deadline_ms && e.cancel_deadline_ms <= now)
            due.push_back(seq);
    // Due requests are ended in sequence order. Each one is remembered in the expired list, capped
    // at MVSRV_URB_EXPIRED_KEEP with the oldest dropped first. This lets complete_from_server drop
    // the server's late answer quietly instead of warning about an unknown request.
    std::sort(due.begin(), due.end());
    for (uint32_t seq : due) {
        auto it = t->in_flight.find(seq);
        const uint32_t iso = it->second.iso_count;
        t->in_flight.erase(it);
        t->expired.push_back(seq);
        if (t->expired.size() > MVSRV_URB_EXPIRED_KEEP)
            t->expired.pop_front();
        log_warning(&ctx->logger, "cancelled urb seq=0x%x not answered by its server: completed here", seq);
        hcd_complete_status(ctx, seq, iso, -EPROTO);
    }
    // Rearms the timer for the deadlines still pending after these removals.
    arm_cancel_tmr(t, now);
}

template <class V>
bool release_if_large(V &v)
{
    // Capacity is measured in bytes. Swapping with an empty vector is what frees the storage,
    // since clear or resize keep it.
    if (v.capacity() * sizeof(typename V::value_type) <= MVSRV_URB_BUFFER_KEEP)
        return false;
    V().swap(v);
    return true;
}

} // namespace

int mvsrv_urb_map_status(log_ctx *log, uint32_t seq, uint32_t status)
{
    return map_status(log, seq, status);
}

uint32_t mvsrv_urb_map_packet_status(uint32_t status)
{
    return map_packet_status(status);
}

mvsrv_urb_table *mvsrv_urb_table_get(mvsrv_ctx *ctx)
{
    // Made lazily with nothrow, so every caller must handle a null table when memory runs out.
    if (!ctx->urbs)
        ctx->urbs = new (std::nothrow) mvsrv_urb_table;
    return ctx->urbs;
}

void mvsrv_urb_table_free(mvsrv_ctx *ctx)
{
    // The timer and the caches go before the table that points to them. Cache records are released
    // without completing their kernel requests. The pointer is reset, so a later
    // mvsrv_urb_table_get builds a fresh table.
    if (ctx->urbs && ctx->urbs->cancel_tmr)
        event_free(ctx->urbs->cancel_tmr);
    if (ctx->urbs)
        mvsrv_cache_free(ctx->urbs->cache);
    delete ctx->urbs;
    ctx->urbs = nullptr;
}

void mvsrv_urb_cancel_deadline(mvsrv_ctx *ctx, uint32_t seq)
{
    mvsrv_urb_table *t = ctx->urbs;
    if (!t)
        return;
    auto it = t->in_flight.find(seq);
    // Unknown sequence numbers are ignored. A request that already has a deadline keeps it, so
    // repeated cancels of one sequence number do not push its end further out.
    if (it == t->in_flight.end() || it->second.cancel_deadline_ms)
        return;
    if (!t->cancel_tmr)
        t->cancel_tmr = ctx->base ? evtimer_new(ctx->base, cancel_tmr_cb, ctx) : nullptr;
    if (!t->cancel_tmr) {
        // Without a timer the request cannot be given a deadline: it is
        // ended now rather than left to a server that may never answer.
        const uint32_t iso = it->second.iso_count;
        t->in_flight.erase(it);
        log_error(&ctx->logger, "unable to create timer");
        hcd_complete_status(ctx, seq, iso, -EPROTO);
        return;
    }
    const int64_t now = monotonic_ms();
    // A context cancel time of 0 means MVSRV_URB_CANCEL_MS. By default, then, a cancelled request
    // ends within 3000 ms.
    const uint32_t ms = ctx->cancel_timeout_ms ? ctx->cancel_timeout_ms : MVSRV_URB_CANCEL_MS;
    it->second.cancel_deadline_ms = now + ms;
    arm_cancel_tmr(t, now);
}

void mvsrv_urb_trim(mvsrv_ctx *ctx)
{
    mvsrv_urb_table *t = ctx->urbs;
    if (!t)
        return;
    // Called after each completion from a server, so one large transfer does not leave grown
    // buffers held for the rest of the run.
    bool released = release_if_large(t->request);
    released |= release_if_large(t->completion);
    released |= release_if_large(t->iso_descs);
    // The allocator keeps freed heap memory unless asked to give it back.
    if (released)
        malloc_trim(0);
}

size_t mvsrv_urb_in_flight(mvsrv_ctx *ctx)
{
    return ctx->urbs ? ctx->urbs->in_flight.size() : 0;
}

int hcd_complete_status(mvsrv_ctx *ctx, uint32_t seq, uint32_t iso_count, int status)
{
    mvsrv_urb_table *t = mvsrv_urb_table_get(ctx);
    // The completion buffer reserves one descriptor per packet after the header. Both that buffer
    // and the header-only fallback are filled by complete_status_in.
    uint8_t *rec = t ? completion_buffer(t, size_t(iso_count) * HCD_ISO_DESC_SIZE) : nullptr;
    if (!rec) {
        // Without memory for the packets, the header alone still ends the
        // request (the controller sees a wrong packet count).
        uint8_t hdr[HCD_URB_HDR_SIZE] = {};
        log_error(&ctx->logger, "no free memory");
        return complete_status_in(ctx, hdr, seq, 0, status);
    }
    return complete_status_in(ctx, rec, seq, iso_count, status);
}

void mvsrv_urb_fail_port(mvsrv_ctx *ctx, uint32_t port, int status)
{
    // Fails every in-flight request of one virtual port, whichever server it went to.
    fail_where(ctx, status, [port](const mvsrv_urb_entry &e) { return e.port == port; });
}

void mvsrv_urb_fail_server(mvsrv_ctx *ctx, const mvsrv_server *server, int status)
{
    // Fails every in-flight request written to one server connection, matched by pointer identity.
    fail_where(ctx, status, [server](const mvsrv_urb_entry &e) { return e.server == server; });
}

namespace {

// recv_urb, and with `packet` (the writable packet the record is part of,
// the record at offset 12) a bulk or interrupt IN completion is built over
// the packet's own header, its data left where it arrived.
void complete_from_server(mvsrv_ctx *ctx, uint32_t device_id, const uint8_t *record, size_t length,
                          mvsrv_server *server, uint8_t *packet)
{
    log_ctx *log = &ctx->logger;
    // A record shorter than the decoded body is dropped without touching any request, since its
    // sequence number cannot be read.
    if (length < URB_BODY_SIZE) {
        log_error(log, "urb completion of %d bytes is too short", int(length));
        return;
    }
    net_urb_header h;
    net_urb_body_from_wire(record, &h);
    // The device id comes from the packet, not the record. It is checked below against the id
    // stored with the request.
    h.device_id = device_id;
    const uint8_t *payload = record + URB_BODY_SIZE;
    const uint64_t plen = length - URB_BODY_SIZE;

    // Port resets and cancels are sent untracked by send_special, so their completions end nothing
    // here. A cancelled request is ended by its own completion or by the cancel timer.
    if (h.function == URB_FUNCTION_MV_RESET_PORT) {
        log_debug(log, "RESET complete");
        return;
    }
    if (h.function == URB_FUNCTION_MV_CANCEL_URB)
        return;

    // Only a request this client sent on this connection, still in flight.
    mvsrv_urb_table *t = ctx->urbs;
    auto it = t ? t->in_flight.find(h.seq) : std::unordered_map<uint32_t, mvsrv_urb_entry>::iterator{};
    // A sequence number no longer in flight but still in the expired list belongs to a request the
    // cancel timer already completed. Its late answer is dropped without a warning.
    if (t && it == t->in_flight.end() &&
        std::find(t->expired.begin(), t->expired.end(), h.seq) != t->expired.end()) {
        log_debug(log, "dropping late completion seq=0x%x of a cancelled request", h.seq);
        return;
    }
    // A completion must match a request in flight from the same connection and device. Anything
    // else is offered to the read-ahead caches, whose requests are never entered in this table.
    if (!t || it == t->in_flight.end() || (server && it->second.server != server) ||
        it->second.device_id != device_id) {
        // A request the read-ahead caches hold, failed by the server.
        if (server && mvsrv_cache_recv_urb(ctx, server->id, h, payload, size_t(plen)))
            return;
        log_warning(log, "dropping completion seq=0x%x of device 0x%04X: no such request in flight", h.seq,
                    device_id);
        return;
    }
    mvsrv_urb_entry &e = it->second;
    const uint32_t seq = h.seq;

    // Ends the request with an error status instead of what came.
    auto fail = [&](int status) {
        const uint32_t iso = e.iso_count;
        t->in_flight.erase(it);
        hcd_complete_status(ctx, seq, iso, status);
    };

    // The server may answer any control request under the plain control
    // function (it maps descriptor, class and vendor requests to it).
    const bool same_kind = h.function == e.function ||
                           (is_control_function(h.function) && is_control_function(e.function));
    if (!same_kind) {
        log_error(log, "completion seq=0x%x carries function 0x%x, 0x%x was sent", seq, h.function, e.function);
        fail(-EPROTO);
        return;
    }

    // Payload bytes beyond the reported transfer length are ignored.
    uint64_t data_len = std::min<uint64_t>(plen, h.transfer_length);

    // A successful abort step of a pipe reset is not passed to the kernel. The clear-stall step is
    // written under the same sequence number, and the entry stays in flight with second_step set.
    // The next completion of that sequence then falls through and ends the request. A failed abort
    // also falls through and ends it.
    if (h.function == URB_FUNCTION_MV_RESET_PIPE && rt::get_le16(h.setup) == URB_FUNCTION_ABORT_PIPE &&
        h.status == USBD_STATUS_SUCCESS && !e.second_step) {
        if (server) {
            log_debug(log, "reset pipe and clear stall, seq=0x%x", seq);
            h.transfer_length = 0;
            rt::put_le16(h.setup, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
            // Header-only packet: transfer length 0 and no payload.
            uint8_t pkt[NET_URB_PACKET_MIN];
            net_urb_packet_header_encode(h, 0, pkt);
            if (!server->conn || bufferevent_write(server->conn, pkt, sizeof pkt) != 0) {
                log_error(log, "unable to write reset pipe urb seq=0x%x", seq);
                fail(-EPROTO);
                return;
            }
            e.second_step = true;
            return;
        }
        log_error(log, "no server");
    }

    const int status = map_status(log, seq, h.status);
    log_debug(log, "completing urb, seq=0x%x, status=0x%x", seq, h.status);

    const bool in = e.in;
    uint8_t *rec = nullptr;
    uint32_t buffer_length = 0;
    uint32_t iso_count = 0;
    size_t payload_out = 0;

    if (h.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        // A cancelled transfer reports no bytes, whatever length the server sent.
        if (h.status == USBD_STATUS_CANCELED)
            h.transfer_length = 0, data_len = 0;
        // The reported length is clamped to what the kernel asked for, and for IN also to the
        // bytes that arrived. Example: asked 512, server reports 600 and carries 64, so 64 bytes
        // are copied and reported. For OUT, the clamped count is reported with no payload.
        buffer_length = uint32_t(std::min<uint64_t>(h.transfer_length, e.buffer_length));
        if (in) {
            buffer_length = uint32_t(std::min<uint64_t>(buffer_length, data_len));
            payload_out = buffer_length;
        }
        static_assert(12 + URB_BODY_SIZE >= HCD_URB_HDR_SIZE, "the completion header fits the packet's");
        if (packet && payload_out) {
            // The header decoded above is not read again: the completion's
            // own header takes its place, right before the data.
            rec = packet + 12 + URB_BODY_SIZE - HCD_URB_HDR_SIZE;
            std::memset(rec, 0, HCD_URB_HDR_SIZE);
        } else {
            rec = completion_buffer(t, payload_out);
            if (rec && payload_out)
                std::memcpy(rec + HCD_URB_HDR_SIZE, payload, payload_out);
        }
        log_debug(log, "completed bulk/intr transfer: seq=0x%x, %d bytes, status=0x%x", seq, int(buffer_length),
                  h.status);
    } else if (h.function == URB_FUNCTION_ISOCH_TRANSFER) {
        const uint32_t n = net_urb_iso_packets(h);
        // The packet count must equal the one the kernel asked for. Both the stored per-packet
        // lengths and the kernel's descriptor array are indexed by it.
        if (n != e.iso_count) {
            log_error(log, "seq=0x%x: %u isochronous packets completed, %u asked", seq, n, e.iso_count);
            fail(-EPROTO);
            return;
        }
        const uint64_t descs = uint64_t(n) * NET_ISO_DESC_SIZE;
        // The payload starts with one wire descriptor per packet, followed by the packed data of
        // all packets.
        if (data_len < descs) {
            // A refusal carries no packets; anything else is malformed.
            log_error(log, "wrong iso size");
            fail(status ? status : -EPROTO);
            return;
        }
        data_len -= descs;
        const bool canceled = h.status == USBD_STATUS_CANCELED;
        if (canceled) {
            data_len = 0;
            // With transfer_length set to the descriptors alone, a cancelled OUT completion below
            // reports 0 bytes.
            h.transfer_length = uint32_t(descs);
        }
        uint64_t sum = 0;
        // This first pass only validates: no packet may be longer than the kernel asked for it.
        // Nothing is written until the whole completion is known to be good.
        for (uint32_t i = 0; i < n; i++) {
            const uint32_t plen_i = canceled ? 0 : rt::get_le32(payload + size_t(i) * NET_ISO_DESC_SIZE);
            if (plen_i > e.iso_lengths[i]) {
                log_error(log, "seq=0x%x: isochronous packet %u of %u bytes, %u asked", seq, i, plen_i,
                          e.iso_lengths[i]);
                fail(-EPROTO);
                return;
            }
            sum += plen_i;
        }
        if (in && sum > data_len) {
            log_error(log, "seq=0x%x wrong iso buffer size: %u/%u", seq, unsigned(sum), unsigned(data_len));
            fail(-EPROTO);
            return;
        }
        iso_count = n;
        if (in) {
            // An IN completion carries the kernel descriptors and then the data. An OUT completion
            // carries descriptors only, with the server's reported length minus its descriptors.
            buffer_length = uint32_t(std::min<uint64_t>(sum, e.buffer_length));
            payload_out = size_t(n) * HCD_ISO_DESC_SIZE + buffer_length;
        } else {
            const uint64_t tl = h.transfer_length >= descs ? h.transfer_length - descs : 0;
            buffer_length = uint32_t(std::min<uint64_t>(tl, e.buffer_length));
            payload_out = size_t(n) * HCD_ISO_DESC_SIZE;
        }
        rec = completion_buffer(t, payload_out);
        if (rec) {
            // Kernel offsets are rebuilt from the packed lengths. Example: lengths 100, 0 and 50
            // give offsets 0, 100 and 100, and 150 data bytes follow the descriptors.
            uint32_t offset = 0;
            for (uint32_t i = 0; i < n; i++) {
                const uint8_t *wd = payload + size_t(i) * NET_ISO_DESC_SIZE;
                const uint32_t plen_i = canceled ? 0 : rt::get_le32(wd);
                uint8_t *kd = rec + HCD_URB_HDR_SIZE + size_t(i) * HCD_ISO_DESC_SIZE;
                hcd_put_u32(kd, offset);
                hcd_put_u32(kd + 4, plen_i);
                // Per-packet statuses are mapped even in a cancelled completion, where every
                // length is forced to 0.
                hcd_put_u32(kd + 8, map_packet_status(rt::get_le32(wd + 4)));
                offset += plen_i;
            }
            if (in && buffer_length)
                std::memcpy(rec + HCD_URB_HDR_SIZE + size_t(n) * HCD_ISO_DESC_SIZE, payload + descs, buffer_length);
        }
        log_debug(log, "completed isoc transfer: seq=0x%x, %d bytes, status=0x%x", seq, int(h.transfer_length),
                  h.status);
    } else if (is_control_function(h.function)) {
        buffer_length = uint32_t(std::min<uint64_t>(h.transfer_length, e.buffer_length));
        // The payload is copied in either direction, up to the clamped length. Only an IN request
        // reports the carried count as its buffer length; OUT reports the server's written length,
        // clamped to the request.
        const uint64_t carried = std::min<uint64_t>(data_len, buffer_length);
        if (in)
            buffer_length = uint32_t(carried);
        payload_out = size_t(carried);
        rec = completion_buffer(t, payload_out);
        if (rec && payload_out)
            std::memcpy(rec + HCD_URB_HDR_SIZE, payload, payload_out);
        log_debug(log, "completed control transfer: seq=0x%x, %d bytes, status=0x%x", seq, int(buffer_length),
                  h.status);
    } else if (h.function == URB_FUNCTION_MV_SELECT_CONFIGURATION ||
               h.function == URB_FUNCTION_MV_SELECT_INTERFACE || h.function == URB_FUNCTION_MV_RESET_PIPE) {
        // Configuration, interface and pipe-reset completions carry only a header with the mapped
        // status.
        rec = completion_buffer(t, 0);
        log_debug(log, "completed MV-specific transfer");
    } else {
        log_error(log, "returned unknown urb function: %d", h.function);
        fail(-EPROTO);
        return;
    }

    // The entry is gone before the kernel sees the completion. When no buffer could be had, the
    // request still ends, with -ENOMEM.
    t->in_flight.erase(it);
    if (!rec) {
        log_error(log, "no free memory");
        hcd_complete_status(ctx, seq, iso_count, -ENOMEM);
        return;
    }
    hcd_put_u32(rec + HCD_HDR_TOTAL_LENGTH, uint32_t(HCD_URB_HDR_SIZE + payload_out));
    hcd_put_u32(rec + HCD_HDR_SEQ, seq);
    hcd_put_u32(rec + HCD_HDR_STATUS, uint32_t(status));
    hcd_put_u32(rec + HCD_HDR_BUFFER_LENGTH, buffer_length);
    hcd_put_u32(rec + HCD_HDR_ISO_COUNT, iso_count);
    hcd_complete(ctx, rec);
    mvsrv_urb_trim(ctx);
}

} // namespace

void recv_urb(mvsrv_ctx *ctx, uint32_t device_id, const uint8_t *record, size_t length, mvsrv_server *server)
{
    // Copying path: any data goes into the shared completion buffer.
    complete_from_server(ctx, device_id, record, length, server, nullptr);
}

void recv_urb_packet(mvsrv_ctx *ctx, uint8_t *packet, size_t size, mvsrv_server *server)
{
    // A packet carries its device id at offset 8 and the record from offset 12. Passing the packet
    // lets bulk and interrupt IN data be completed in place.
    if (size < 12) {
        log_error(&ctx->logger, "urb completion of %d bytes is too short", int(size));
        return;
    }
    complete_from_server(ctx, rt::get_le32(packet + 8), packet + 12, size - 12, server, packet);
}
