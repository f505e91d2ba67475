// Read-ahead caches of the request path: streamed interrupt results matched
// with the kernel's waiting requests, and isochronous streams paced back to
// the kernel at the endpoint's own rate.
#include "client/urb-cache.h"

#include <event2/event.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <new>
#include <span>
#include <vector>

#include "client/dev.h"
#include "client/hcd.h"
#include "client/mvsrv.h"
#include "client/server.h"
#include "client/urb-int.h"
#include "client/urb.h"
#include "proto/wire.h"
#include "runtime/byteorder.h"

namespace {

// Global switch shared by every context, set by mvsrv_cache_set_enabled; both the interrupt and
// the isochronous submit paths check it before caching anything.
bool g_enabled = true;

// Descriptor type codes and the audio class and streaming subclass codes of the USB standard, used
// only by is_iso_caching_supported.
constexpr uint8_t USB_DT_INTERFACE = 4;
constexpr uint8_t USB_DT_ENDPOINT = 5;
constexpr uint8_t USB_CLASS_AUDIO = 1;
constexpr uint8_t USB_SUBCLASS_AUDIOSTREAMING = 2;
// Direction bit of the endpoint address carried in the pipe value: when set, the pipe is IN
// (device to host).
constexpr uint32_t WIRE_PIPE_IN = 0x80;

// One streamed interrupt result kept until a request asks for it.
struct stored_result {
    // Server header of the result; its status and transfer_length are used when a later request
    // takes the result.
    net_urb_header h{};
    std::vector<uint8_t> data;
};

// One interrupt pipe being read ahead. Only the request numbered anchor_seq goes to the server,
// and the streamed results carry that seq, which is how recv_data_urb finds the record. Along
// these paths a result is stored only when no request waits, and a request waits only when no
// result is stored.
struct cached_int_pipe {
    // Set by mvsrv_cache_cancel. Submits skip a cancelled record, and recv_data_urb erases it once
    // its waiting list is empty.
    bool cancelled = false;
    uint32_t server_id = 0, device_id = 0, pipe = 0;
    uint32_t anchor_seq = 0;
    // Transfer length of the first request. Later requests must match it to join the record, and
    // results are cut to it.
    uint32_t request_length = 0;
    std::deque<uint32_t> waiting;             // kernel seqs, oldest first
    std::deque<stored_result> stored;         // oldest first
    // Cleared buffers of consumed or dropped results, reused by recv_data_urb so storing a result
    // rarely allocates.
    std::vector<std::vector<uint8_t>> spare;  // buffers for reuse
    // Sum of the data sizes in `stored`, held under MVSRV_CACHE_MAX_BYTES by make_room.
    size_t stored_bytes = 0;
};

// Bits of cached_iso_urb::bits: ISO_REQUEST when a kernel request is attached, ISO_DATA when
// server data is held. An IN entry is completed by the timer only once both are set.
enum : unsigned { ISO_REQUEST = 1, ISO_DATA = 2 };

struct cached_iso_urb {
    unsigned bits = 0;
    uint32_t seq = 0;
    uint32_t buffer_length = 0;              // the request's
    std::vector<uint32_t> asked;             // each packet's requested length
    // For a data-only entry this is the packet count of the data; a request joining it with
    // another count is failed later with -EPROTO by complete_iso.
    uint32_t packets = 0;                    // of the data held (or the request)
    std::vector<uint32_t> lengths, statuses; // of the data held (wire statuses)
    std::vector<uint8_t> data;               // packets back to back
};

// One isochronous pipe. ctx is kept because the timer callback receives only this record, and the
// record's address stays valid because std::list never moves its elements.
struct cached_iso_pipe {
    mvsrv_ctx *ctx = nullptr;
    uint32_t server_id = 0, device_id = 0, pipe = 0;
    // 125-microsecond units, derived from the endpoint's bInterval; the timer period is this times
    // the entry's packet count.
    uint32_t interval = 1; // 125-microsecond units
    event *timer = nullptr;
    // Set once the timer runs at the stream period. Before that, an IN pipe's timer runs with the
    // ISO cached time as its delay.
    bool armed = false;
    std::deque<cached_iso_urb> queue;
    size_t stored_bytes = 0;
    // Since when the stream has been out of step at every expiry (the
    // first entry lacking its request or its data, or no entry at all).
    bool starved = false;
    std::chrono::steady_clock::time_point starved_since{};
};

} // namespace

// A pipe the server answers plainly instead of streaming.
struct plain_pipe {
    uint32_t server_id, device_id, pipe;
    bool operator==(const plain_pipe &) const = default;
};

// Hangs off the URB table as t->cache. The destructor frees only the timers; records still listed
// go away with the lists, and none of their requests are completed.
struct mvsrv_urb_cache {
    // Lookups of server answers scan oldest first, while submits and cancels scan newest first, so
    // the latest matching record wins.
    std::list<cached_int_pipe> ints; // insertion order
    std::list<cached_iso_pipe> isos;
    // Pipes the server answered without streaming. Submits for them return MVSRV_CACHE_ORDINARY
    // until clear_device_caching forgets the device.
    std::vector<plain_pipe> plain;
    // Results discarded to make room, counted for both kinds together and reported by
    // mvsrv_cache_get_stats.
    size_t dropped = 0;
    ~mvsrv_urb_cache()
    {
        for (cached_iso_pipe &p : isos)
            if (p.timer)
                event_free(p.timer);
    }
};

void mvsrv_cache_free(mvsrv_urb_cache *cache)
{
    delete cache;
}

void mvsrv_cache_set_enabled(bool on)
{
    g_enabled = on;
}

bool mvsrv_cache_enabled()
{
    return g_enabled;
}

namespace {

// With `create`, gets the table through mvsrv_urb_table_get and allocates the cache on first use;
// without it, only reads ctx->urbs. Yields null when either is absent or the nothrow allocation
// fails, and callers then fall back to the ordinary path.
mvsrv_urb_cache *cache_of(mvsrv_ctx *ctx, bool create)
{
    mvsrv_urb_table *t = create ? mvsrv_urb_table_get(ctx) : ctx->urbs;
    if (!t)
        return nullptr;
    if (!t->cache && create)
        t->cache = new (std::nothrow) mvsrv_urb_cache;
    return t->cache;
}

mvsrv_ctx *ctx_of(mvsrv_device *device)
{
    return device->server->ctx;
}

// Completes an interrupt request with the result's status and data.
void complete_int(mvsrv_ctx *ctx, uint32_t seq, uint32_t usbd_status, std::span<const uint8_t> data,
                  uint32_t transfer_length, uint32_t limit)
{
    // The wire status is mapped once here for the record header.
    const int status = mvsrv_urb_map_status(&ctx->logger, seq, usbd_status);
    // n is the smallest of the bytes held, the server's transfer length and the request's length:
    // with 64 bytes held, transfer_length 8 and a 64-byte request, 8 bytes are copied.
    uint32_t n = uint32_t(std::min<uint64_t>({data.size(), transfer_length, limit}));
    if (usbd_status == USBD_STATUS_CANCELED)
        n = 0;
    std::vector<uint8_t> rec;
    try {
        // The record is the header followed by the data. If memory runs out, the request is still
        // completed, with -ENOMEM, so the kernel is not left waiting.
        rec.assign(HCD_URB_HDR_SIZE + n, 0);
    } catch (const std::bad_alloc &) {
        log_error(&ctx->logger, "no free memory");
        hcd_complete_status(ctx, seq, 0, -ENOMEM);
        return;
    }
    if (n)
        std::memcpy(rec.data() + HCD_URB_HDR_SIZE, data.data(), n);
    hcd_put_u32(rec.data() + HCD_HDR_TOTAL_LENGTH, HCD_URB_HDR_SIZE + n);
    hcd_put_u32(rec.data() + HCD_HDR_SEQ, seq);
    hcd_put_u32(rec.data() + HCD_HDR_STATUS, uint32_t(status));
    hcd_put_u32(rec.data() + HCD_HDR_BUFFER_LENGTH, n);
    log_debug(&ctx->logger, "completed cached intr transfer: seq=0x%x, %u bytes, status=0x%x", seq, n, usbd_status);
    hcd_complete(ctx, rec.data());
}

// Completes a request attached to an isochronous entry: OUT successfully
// with the lengths asked, IN with the data the entry holds; an error status
// with every packet empty.
void complete_iso(mvsrv_ctx *ctx, const cached_iso_urb &e, bool in, uint32_t usbd_status)
{
    log_ctx *log = &ctx->logger;
    // The packet count is taken from the request's asked lengths, not from the data held.
    const uint32_t n = uint32_t(e.asked.size());
    int status = mvsrv_urb_map_status(log, e.seq, usbd_status);
    // Only an IN entry that has data and a good status copies data. An IN entry without data gets
    // every packet empty, and OUT reports each asked length.
    const bool with_data = in && status == 0 && (e.bits & ISO_DATA);
    if (with_data && e.packets != n) {
        log_error(log, "different packets number");
        status = -EPROTO;
    }
    if (status != 0) {
        hcd_complete_status(ctx, e.seq, n, status);
        return;
    }
    std::vector<uint8_t> rec;
    try {
        // Layout: header, one descriptor per packet, then for IN the request's whole buffer
        // length. An OUT completion carries no data back.
        rec.assign(HCD_URB_HDR_SIZE + size_t(n) * HCD_ISO_DESC_SIZE + (in ? e.buffer_length : 0), 0);
    } catch (const std::bad_alloc &) {
        log_error(log, "no free memory");
        hcd_complete_status(ctx, e.seq, n, -ENOMEM);
        return;
    }
    uint8_t *descs = rec.data() + HCD_URB_HDR_SIZE;
    uint8_t *out = descs + size_t(n) * HCD_ISO_DESC_SIZE;
    // offset is the position in the kernel buffer, where packets are packed back to back. src
    // steps through e.data by each packet's full held length even when the packet is cut. For
    // example, asked {100,100} with held {120,80}: packet 0 copies 100 bytes with -EOVERFLOW, src
    // moves to 120, and packet 1 copies 80 bytes to offset 100.
    uint32_t offset = 0, src = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t len = e.asked[i];
        uint32_t pstatus = 0;
        if (in) {
            const uint32_t have = i < e.lengths.size() ? e.lengths[i] : 0;
            len = std::min(have, e.asked[i]);
            pstatus = mvsrv_urb_map_packet_status(i < e.statuses.size() ? e.statuses[i] : 0);
            if (have > e.asked[i])
                pstatus = uint32_t(-EOVERFLOW); // more than asked: cut
            // Clamping to the room left keeps the sum of copied lengths within buffer_length.
            len = std::min<uint32_t>(len, e.buffer_length - offset);
            std::memcpy(out + offset, e.data.data() + src, len);
            src += have;
        }
        // Each descriptor holds the offset, length and status at bytes 0, 4 and 8.
        hcd_put_u32(descs + size_t(i) * HCD_ISO_DESC_SIZE, offset);
        hcd_put_u32(descs + size_t(i) * HCD_ISO_DESC_SIZE + 4, len);
        hcd_put_u32(descs + size_t(i) * HCD_ISO_DESC_SIZE + 8, pstatus);
        offset += len;
    }
    // For OUT, offset is the sum of the asked lengths; it is reported as the buffer length below,
    // capped at buffer_length.
    const uint32_t payload = n * HCD_ISO_DESC_SIZE + (in ? offset : 0);
    hcd_put_u32(rec.data() + HCD_HDR_TOTAL_LENGTH, HCD_URB_HDR_SIZE + payload);
    hcd_put_u32(rec.data() + HCD_HDR_SEQ, e.seq);
    hcd_put_u32(rec.data() + HCD_HDR_STATUS, 0);
    hcd_put_u32(rec.data() + HCD_HDR_BUFFER_LENGTH, std::min(offset, e.buffer_length));
    hcd_put_u32(rec.data() + HCD_HDR_ISO_COUNT, n);
    log_debug(log, "completed cached isoc transfer: seq=0x%x, %u bytes", e.seq, offset);
    hcd_complete(ctx, rec.data());
}

// ---- interrupt --------------------------------------------------------------

using int_iter = std::list<cached_int_pipe>::iterator;

// Tears the record down: its waiting requests complete with `status` (none
// when `complete` is false) and it leaves the list.
void free_cached_int_pipe(mvsrv_ctx *ctx, mvsrv_urb_cache *c, int_iter it, uint32_t status, bool complete = true)
{
    // The waiting list is moved out and the record erased before any completion runs, so the
    // completions never see the record.
    std::deque<uint32_t> waiting;
    waiting.swap(it->waiting);
    c->ints.erase(it);
    if (!complete)
        return;
    // Every held request ends with the given status and no data.
    for (uint32_t seq : waiting)
        complete_int(ctx, seq, status, {}, 0, 0);
}

// Room for one more stored result of the record: past the bounds the oldest
// goes.
void make_room(mvsrv_ctx *ctx, mvsrv_urb_cache *c, cached_int_pipe &p, size_t bytes)
{
    // The oldest result is dropped while the count or byte bound would be passed. The loop stops
    // on an empty list, so a single result larger than MVSRV_CACHE_MAX_BYTES is still stored.
    while (!p.stored.empty() &&
           (p.stored.size() >= MVSRV_CACHE_MAX_ENTRIES || p.stored_bytes + bytes > MVSRV_CACHE_MAX_BYTES)) {
        stored_result &old = p.stored.front();
        c->dropped++;
        log_debug(&ctx->logger, "pipe 0x%x: read-ahead result seq=0x%x dropped (%zu dropped)", p.pipe, old.h.seq,
                  c->dropped);
        p.stored_bytes -= old.data.size();
        old.data.clear();
        p.spare.push_back(std::move(old.data));
        p.stored.pop_front();
    }
}

} // namespace

bool mvsrv_cache_int_applies(const mvsrv_device *device)
{
    // Interrupt caching needs both the global switch and the server's OPT_INTR_CACHE option.
    return g_enabled && device->server && (device->server->options & OPT_INTR_CACHE);
}

// Returns HELD when the request is kept or already completed locally, SEND when it must go to the
// server, and ORDINARY when caching does not apply or memory runs out.
mvsrv_cache_verdict mvsrv_cache_int_submit(mvsrv_device *device, const net_urb_header &h)
{
    mvsrv_ctx *ctx = ctx_of(device);
    log_ctx *log = &ctx->logger;
    mvsrv_urb_cache *c = cache_of(ctx, true);
    if (!c) {
        log_error(log, "no free memory");
        return MVSRV_CACHE_ORDINARY;
    }
    const uint32_t server_id = device->server->id;
    if (std::find(c->plain.begin(), c->plain.end(), plain_pipe{server_id, h.device_id, h.pipe}) != c->plain.end())
        return MVSRV_CACHE_ORDINARY;
    cached_int_pipe *rec = nullptr;
    // Records whose length differs are skipped with a warning, so such a request ends up starting
    // a new record of its own.
    for (auto it = c->ints.rbegin(); it != c->ints.rend(); ++it) {
        if (it->cancelled || it->server_id != server_id || it->device_id != h.device_id || it->pipe != h.pipe)
            continue;
        if (it->request_length != h.transfer_length) {
            log_warning(log, "different length: %u/%u", it->request_length, h.transfer_length);
            continue;
        }
        rec = &*it;
        break;
    }
    // A stored result answers the request at once, and the request never reaches the server.
    if (rec && !rec->stored.empty()) {
        stored_result r = std::move(rec->stored.front());
        rec->stored.pop_front();
        rec->stored_bytes -= r.data.size();
        complete_int(ctx, h.seq, r.h.status, r.data, r.h.transfer_length, rec->request_length);
        r.data.clear();
        rec->spare.push_back(std::move(r.data));
        return MVSRV_CACHE_HELD;
    }
    bool fresh = false;
    // A new record takes this request as its anchor, the one request that is sent.
    if (!rec) {
        try {
            cached_int_pipe &p = c->ints.emplace_back();
            p.server_id = server_id;
            p.device_id = h.device_id;
            p.pipe = h.pipe;
            p.anchor_seq = h.seq;
            p.request_length = h.transfer_length;
            rec = &p;
            fresh = true;
        } catch (const std::bad_alloc &) {
            log_error(log, "no free memory");
            return MVSRV_CACHE_ORDINARY;
        }
    }
    try {
        rec->waiting.push_back(h.seq);
    } catch (const std::bad_alloc &) {
        log_error(log, "no free memory");
        // A record created just now is rolled back so no record exists without a request.
        if (fresh)
            c->ints.pop_back();
        return MVSRV_CACHE_ORDINARY;
    }
    // Only the anchor goes out; any other request waits for a streamed result.
    return h.seq == rec->anchor_seq ? MVSRV_CACHE_SEND : MVSRV_CACHE_HELD;
}

void recv_data_urb(mvsrv_server *server, const uint8_t *pkt, size_t size)
{
    mvsrv_ctx *ctx = server->ctx;
    log_ctx *log = &ctx->logger;
    net_urb_header h{};
    std::span<const uint8_t> data;
    if (!net_data_urb_decode({pkt, size}, &h, &data))
        return;
    // The pipe is read straight from byte 12 of the packet, little-endian.
    const uint32_t pipe = rt::get_le32(pkt + 12);
    mvsrv_urb_cache *c = cache_of(ctx, false);
    int_iter it = c ? c->ints.begin() : int_iter{};
    if (c) {
        // Finds the first record whose anchor matches, erasing on the way any cancelled record
        // left with no waiting request.
        while (it != c->ints.end() && it->anchor_seq != h.seq) {
            if (it->cancelled && it->waiting.empty())
                it = c->ints.erase(it);
            else
                ++it;
        }
    }
    // A result for no record, or one whose seq matches a record of another server, device or pipe,
    // is dropped.
    if (!c || it == c->ints.end() || it->server_id != server->id || it->device_id != h.device_id ||
        it->pipe != pipe) {
        log_debug(log, "skipping seq=0x%x", h.seq);
        return;
    }
    cached_int_pipe &p = *it;
    if (data.size() > p.request_length || h.transfer_length > p.request_length) {
        // Longer than the requests it answers: cut to their length.
        log_warning(log, "seq=0x%x: read-ahead result of %u bytes for requests of %u", h.seq,
                    unsigned(std::max<size_t>(data.size(), h.transfer_length)), p.request_length);
        data = data.first(std::min<size_t>(data.size(), p.request_length));
        h.transfer_length = std::min(h.transfer_length, p.request_length);
    }
    // With no request waiting, the result is stored; room is made first so the bounds hold once it
    // is added.
    if (p.waiting.empty()) {
        const size_t n = std::min<size_t>(h.transfer_length, data.size());
        make_room(ctx, c, p, n);
        try {
            std::vector<uint8_t> buf;
            if (!p.spare.empty()) {
                buf = std::move(p.spare.back());
                p.spare.pop_back();
            }
            // assign keeps the reused buffer's capacity.
            buf.assign(data.begin(), data.begin() + n);
            p.stored.push_back({h, std::move(buf)});
            p.stored_bytes += n;
        } catch (const std::bad_alloc &) {
            log_error(log, "no free memory");
        }
        return;
    }
    // The oldest waiting request takes the result.
    const uint32_t seq = p.waiting.front();
    p.waiting.pop_front();
    complete_int(ctx, seq, h.status, data, h.transfer_length, p.request_length);
    // A failed result ends the read-ahead. clear_pipe_caching completes the remaining waiting
    // requests with the same status and removes the record along with any isochronous record of
    // the pipe, so `p` is not used afterwards.
    if (h.status != USBD_STATUS_SUCCESS) {
        log_debug(log, "seq=0x%x, status=0x%x", seq, h.status);
        clear_pipe_caching(ctx, p.server_id, p.device_id, p.pipe, h.status);
    }
}

// ---- isochronous ------------------------------------------------------------

namespace {

using iso_iter = std::list<cached_iso_pipe>::iterator;

void cached_iso_pipe_cb(evutil_socket_t, short, void *arg);

// The timer is freed first so it cannot fire on a gone record. `in` is read before the erase. Only
// entries with a request are completed; data-only entries are discarded.
void free_cached_iso_pipe(mvsrv_urb_cache *c, iso_iter it, uint32_t status)
{
    mvsrv_ctx *ctx = it->ctx;
    if (it->timer)
        event_free(it->timer);
    std::deque<cached_iso_urb> queue;
    queue.swap(it->queue);
    const bool in = it->pipe & WIRE_PIPE_IN;
    c->isos.erase(it);
    for (const cached_iso_urb &e : queue)
        if (e.bits & ISO_REQUEST)
            complete_iso(ctx, e, in, status);
}

iso_iter find_iso(mvsrv_urb_cache *c, uint32_t server_id, uint32_t device_id, uint32_t pipe)
{
    return std::find_if(c->isos.begin(), c->isos.end(), [&](const cached_iso_pipe &p) {
        return p.server_id == server_id && p.device_id == device_id && p.pipe == pipe;
    });
}

// Converts 125-microsecond units into a timeval at 8000 units per second: 8 units give 0 s and
// 1000 us, and 12000 units give 1 s and 500000 us.
timeval period_of(uint32_t units)
{
    return timeval{time_t(units / 8000), suseconds_t((units % 8000) * 125)};
}

// event_add on a pending event replaces its timeout, which is how the IN timer switches from the
// initial delay to the stream period.
bool start_timer(cached_iso_pipe &p, const timeval &tv)
{
    log_debug(&p.ctx->logger, "pipe 0x%x: %u.%06u", p.pipe, unsigned(tv.tv_sec), unsigned(tv.tv_usec));
    if (event_add(p.timer, &tv) != 0) {
        log_error(&p.ctx->logger, "no free memory");
        return false;
    }
    return true;
}

cached_iso_pipe *alloc_cached_iso_pipe(mvsrv_urb_cache *c, mvsrv_device *device, uint32_t pipe)
{
    mvsrv_ctx *ctx = ctx_of(device);
    // The endpoint address is the pipe's low byte, and byte 6 of the endpoint descriptor is
    // bInterval.
    const uint8_t *ep = find_endpoint_le(device, uint8_t(pipe & 0xFF));
    if (!ep)
        return nullptr;
    const uint8_t b = ep[6];
    // The period is 2^(bInterval-1) units, with 0 taken as 1 and the exponent capped at 16. Below
    // high speed the value counts 1 ms frames, so it is multiplied by 8: a full-speed bInterval of
    // 1 gives 8 units, or 1 ms.
    uint32_t interval = b == 0 ? 1 : 1u << (std::min<uint8_t>(b, 16) - 1);
    if (device->speed < HCD_SPEED_HIGH)
        interval *= 8;
    try {
        cached_iso_pipe &p = c->isos.emplace_back();
        p.ctx = ctx;
        p.server_id = device->server->id;
        p.device_id = device->info.id;
        p.pipe = pipe;
        p.interval = interval;
        // The timer is persistent and not yet added; the submit path or recv_iso_data starts it.
        p.timer = event_new(ctx->base, -1, EV_PERSIST, cached_iso_pipe_cb, &p);
        if (!p.timer) {
            log_error(&ctx->logger, "no free memory");
            c->isos.pop_back();
            return nullptr;
        }
        return &p;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void cached_iso_pipe_cb(evutil_socket_t, short, void *arg)
{
    auto *p = static_cast<cached_iso_pipe *>(arg);
    mvsrv_ctx *ctx = p->ctx;
    log_ctx *log = &ctx->logger;
    mvsrv_urb_cache *c = cache_of(ctx, false);
    if (!c)
        return;
    // The record is confirmed to still be in the cache list before it is touched.
    const iso_iter it = std::find_if(c->isos.begin(), c->isos.end(), [p](const cached_iso_pipe &x) { return &x == p; });
    if (it == c->isos.end())
        return;
    // A stream out of step is given the ISO cache time to catch up (a late
    // packet of the network, a program slow to queue its next request)
    // before it is torn down.
    auto out_of_step = [&]() {
        const auto now = std::chrono::steady_clock::now();
        if (!p->starved) {
            p->starved = true;
            p->starved_since = now;
        }
        const auto patience = std::chrono::milliseconds(mvsrv_server_get_isoch_cached_time(ctx, p->server_id));
        return now - p->starved_since >= patience;
    };
    const bool in = p->pipe & WIRE_PIPE_IN;
    // An empty queue for the whole patience ends the pipe with a timeout.
    if (p->queue.empty()) {
        if (!out_of_step()) {
            log_debug(log, "pipe 0x%x: nothing queued, waiting", p->pipe);
            return;
        }
        log_warning(log, "not found");
        free_cached_iso_pipe(c, it, USBD_STATUS_TIMEOUT);
        return;
    }
    cached_iso_urb &e = p->queue.front();
    if (in) {
        // An IN head entry must have both its request and its data. One entry is completed per
        // expiry, which paces the completions at the timer's rate.
        if (e.bits != (ISO_REQUEST | ISO_DATA)) {
            if (!out_of_step()) {
                log_debug(log, "pipe 0x%x: not ready: %u, waiting", p->pipe, e.bits);
                return;
            }
            log_warning(log, "not ready: %u", e.bits);
            free_cached_iso_pipe(c, it, USBD_STATUS_TIMEOUT);
            return;
        }
        complete_iso(ctx, e, true, USBD_STATUS_SUCCESS);
        // The first IN completion moves the timer from the initial delay to the stream period,
        // interval × packets: 8 units × 8 packets = 64 units, or 8 ms.
        if (!p->armed) {
            if (start_timer(*p, period_of(p->interval * e.packets)))
                p->armed = true;
        }
    } else if (e.bits & ISO_REQUEST) {
        complete_iso(ctx, e, false, USBD_STATUS_SUCCESS);
    }
    p->starved = false;
    // The subtraction is clamped so the byte count cannot wrap.
    p->stored_bytes -= std::min(p->stored_bytes, e.data.size());
    p->queue.pop_front();
}

// Drops the oldest entries holding data that no request waits for, past the
// bounds.
void make_iso_room(mvsrv_ctx *ctx, mvsrv_urb_cache *c, cached_iso_pipe &p, size_t bytes)
{
    // Counts the data-only entries, and stops when there are none or when both bounds would hold
    // with the new bytes. Otherwise it drops the oldest data-only entry; entries with a request
    // are never dropped.
    for (;;) {
        size_t unasked = 0;
        for (const cached_iso_urb &e : p.queue)
            unasked += e.bits == ISO_DATA;
        if (unasked == 0 || (unasked < MVSRV_CACHE_MAX_ENTRIES && p.stored_bytes + bytes <= MVSRV_CACHE_MAX_BYTES))
            return;
        auto e = std::find_if(p.queue.begin(), p.queue.end(), [](const cached_iso_urb &x) { return x.bits == ISO_DATA; });
        c->dropped++;
        log_debug(&ctx->logger, "pipe 0x%x: isochronous read-ahead data dropped (%zu dropped)", p.pipe, c->dropped);
        p.stored_bytes -= std::min(p.stored_bytes, e->data.size());
        p.queue.erase(e);
    }
}

} // namespace

// Walks the active configuration's descriptors after the configuration descriptor itself (whose
// length is cfg[0]). The last interface descriptor seen decides, so the result is true only when
// the endpoint sits in an audio streaming interface. The walk stops on a zero length or on a
// descriptor running past the end.
bool is_iso_caching_supported(mvsrv_device *device, uint8_t endpoint)
{
    log_ctx *log = &ctx_of(device)->logger;
    uint32_t total = 0;
    const uint8_t *cfg = find_active_config_desc_le(device, &total);
    if (!cfg)
        return false;
    uint32_t pos = cfg[0];
    uint32_t remaining = uint16_t(total - cfg[0]);
    bool streaming = false;
    while (remaining >= 3 && pos + 2 <= total) {
        const uint8_t blen = cfg[pos];
        if (blen == 0 || remaining < blen || pos + blen > total)
            break;
        const uint8_t type = cfg[pos + 1];
        if (type == USB_DT_INTERFACE) {
            if (blen >= 9) {
                streaming = cfg[pos + 5] == USB_CLASS_AUDIO && cfg[pos + 6] == USB_SUBCLASS_AUDIOSTREAMING;
            } else {
                log_error(log, "wrong interface descriptor");
                streaming = false;
            }
        } else if (type == USB_DT_ENDPOINT) {
            if (blen < 7)
                log_error(log, "wrong endpoint descriptor");
            else if (cfg[pos + 2] == endpoint)
                return streaming;
        }
        pos += blen;
        remaining -= blen;
    }
    return false;
}

mvsrv_cache_verdict mvsrv_cache_iso_submit(mvsrv_device *device, const uint8_t *request, const net_urb_header &h)
{
    // Needs the global switch, the device's acceptance, and an endpoint inside an audio streaming
    // interface.
    if (!g_enabled || !device->iso_caching_accepted || !is_iso_caching_supported(device, uint8_t(h.pipe & 0xFF)))
        return MVSRV_CACHE_ORDINARY;
    mvsrv_ctx *ctx = ctx_of(device);
    log_ctx *log = &ctx->logger;
    mvsrv_urb_cache *c = cache_of(ctx, true);
    if (!c) {
        log_error(log, "no free memory");
        return MVSRV_CACHE_ORDINARY;
    }
    const bool in = h.pipe & WIRE_PIPE_IN;
    // Packet count from the kernel request header.
    const uint32_t n = hcd_get_u32(request + HCD_HDR_ISO_COUNT);
    if (std::find(c->plain.begin(), c->plain.end(), plain_pipe{device->server->id, h.device_id, h.pipe}) !=
        c->plain.end())
        return MVSRV_CACHE_ORDINARY;
    iso_iter it = find_iso(c, device->server->id, h.device_id, h.pipe);
    bool fresh = false;
    if (it == c->isos.end()) {
        cached_iso_pipe *p = alloc_cached_iso_pipe(c, device, h.pipe);
        if (!p) {
            log_error(log, "no free memory");
            return MVSRV_CACHE_ORDINARY;
        }
        it = std::prev(c->isos.end());
        fresh = true;
        // An OUT pipe's timer starts at once, with period interval × packets (at least 1), so OUT
        // requests complete locally at the stream's pace. An IN pipe's timer waits for data.
        if (!in && start_timer(*p, period_of(p->interval * std::max<uint32_t>(n, 1))))
            p->armed = true;
    }
    cached_iso_pipe &p = *it;
    // The request joins the oldest data-only entry; otherwise it gets a new entry at the back. A
    // packet-count mismatch is only logged here.
    auto e = std::find_if(p.queue.begin(), p.queue.end(), [](const cached_iso_urb &x) { return x.bits == ISO_DATA; });
    try {
        if (e == p.queue.end()) {
            p.queue.emplace_back();
            e = std::prev(p.queue.end());
            e->packets = n;
        } else if (e->packets != n) {
            log_error(log, "different packets number");
        }
        e->bits |= ISO_REQUEST;
        e->seq = h.seq;
        // Each packet's asked length is at byte 4 of its descriptor.
        e->buffer_length = hcd_get_u32(request + HCD_HDR_BUFFER_LENGTH);
        e->asked.resize(n);
        for (uint32_t i = 0; i < n; i++)
            e->asked[i] = hcd_get_u32(request + HCD_URB_HDR_SIZE + size_t(i) * HCD_ISO_DESC_SIZE + 4);
    } catch (const std::bad_alloc &) {
        log_error(log, "no free memory");
        // An entry that got no bits is removed, and a pipe created for this request is torn down
        // before falling back.
        if (e != p.queue.end() && e->bits == 0)
            p.queue.erase(e);
        if (fresh)
            free_cached_iso_pipe(c, it, USBD_STATUS_CANCELED);
        return MVSRV_CACHE_ORDINARY;
    }
    // OUT requests always go to the server, since their data must reach the device. For IN, only
    // the request that starts the stream goes; later ones are held for streamed data.
    return (!in || fresh) ? MVSRV_CACHE_SEND : MVSRV_CACHE_HELD;
}

void recv_iso_data(mvsrv_server *server, const uint8_t *pkt, size_t size)
{
    mvsrv_ctx *ctx = server->ctx;
    log_ctx *log = &ctx->logger;
    uint32_t device_id = 0, pipe = 0;
    std::vector<net_iso_packet> packets;
    if (!net_iso_data_decode({pkt, size}, &device_id, &pipe, &packets)) {
        log_error(log, " server %s:%hu: malformed isochronous data", server->host, server->port);
        return;
    }
    mvsrv_urb_cache *c = cache_of(ctx, false);
    const iso_iter it = c ? find_iso(c, server->id, device_id, pipe) : iso_iter{};
    if (!c || it == c->isos.end()) {
        log_warning(log, "pipe not found");
        return;
    }
    cached_iso_pipe &p = *it;
    if (!(p.pipe & WIRE_PIPE_IN)) {
        log_warning(log, "pipe 0x%x: isochronous data for an OUT pipe dropped", pipe);
        return;
    }
    size_t bytes = 0;
    for (const net_iso_packet &k : packets)
        bytes += k.data.size();
    // Data fills the oldest entry that lacks data, which may already hold a waiting request.
    auto e = std::find_if(p.queue.begin(), p.queue.end(), [](const cached_iso_urb &x) { return !(x.bits & ISO_DATA); });
    // Room is made only when a new data-only entry will be added.
    if (e == p.queue.end())
        make_iso_room(ctx, c, p, bytes);
    try {
        if (e == p.queue.end()) {
            p.queue.emplace_back();
            e = std::prev(p.queue.end());
        }
        e->packets = uint32_t(packets.size());
        e->lengths.resize(packets.size());
        e->statuses.resize(packets.size());
        e->data.clear();
        e->data.reserve(bytes);
        for (size_t i = 0; i < packets.size(); i++) {
            e->lengths[i] = packets[i].actual_length;
            e->statuses[i] = packets[i].status;
            e->data.insert(e->data.end(), packets[i].data.begin(), packets[i].data.end());
        }
    } catch (const std::bad_alloc &) {
        log_error(log, "no free memory");
        if (e != p.queue.end() && e->bits == 0)
            p.queue.erase(e);
        return;
    }
    // ISO_DATA is set only after the fill succeeds, so a failed fill never leaves an entry marked
    // as holding data.
    e->bits |= ISO_DATA;
    p.stored_bytes += bytes;
    // When the head entry now has data and the period is not running yet, the timer is (re)started
    // with the ISO cached time in milliseconds: 250 gives 0 s and 250000 us. Each such arrival
    // restarts the delay until the first completion arms the period.
    if (e == p.queue.begin() && !p.armed) {
        const uint32_t t = mvsrv_server_get_isoch_cached_time(ctx, server->id);
        start_timer(p, timeval{time_t(t / 1000), suseconds_t((t % 1000) * 1000)});
    }
}

// Takes server answers that belong to cached pipes, and returns true when the answer was consumed
// here.
bool mvsrv_cache_recv_urb(mvsrv_ctx *ctx, uint32_t server_id, const net_urb_header &h, const uint8_t *payload,
                          size_t length)
{
    mvsrv_urb_cache *c = cache_of(ctx, false);
    if (!c)
        return false;
    log_ctx *log = &ctx->logger;
    // A plain answer: the server does not stream this pipe. The request it
    // answers gets the answer, the others held for the stream end, and the
    // pipe's requests travel from now on.
    auto plain = [&](uint32_t pipe) {
        log_warning(log, "pipe 0x%x: answered without read-ahead", pipe);
        try {
            c->plain.push_back({server_id, h.device_id, pipe});
        } catch (const std::bad_alloc &) {
            log_error(log, "no free memory");
        }
    };
    // An interrupt answer carrying an anchor seq means the server answered the anchor itself.
    // Records are matched by anchor, server and device.
    if (h.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        for (auto it = c->ints.begin(); it != c->ints.end(); ++it) {
            if (it->anchor_seq != h.seq || it->server_id != server_id || it->device_id != h.device_id)
                continue;
            log_debug(log, "seq=0x%x, status=0x%x", h.seq, h.status);
            // On failure, the anchor and every held request end with the server's status.
            if (h.status != USBD_STATUS_SUCCESS) {
                free_cached_int_pipe(ctx, c, it, h.status);
                return true;
            }
            // On success, the pipe turns plain, the anchor gets the payload, and the other held
            // requests are cancelled.
            plain(it->pipe);
            auto w = std::find(it->waiting.begin(), it->waiting.end(), h.seq);
            if (w != it->waiting.end()) {
                it->waiting.erase(w);
                complete_int(ctx, h.seq, h.status, {payload, length}, h.transfer_length, it->request_length);
            }
            free_cached_int_pipe(ctx, c, it, USBD_STATUS_CANCELED);
            return true;
        }
        return false;
    }
    if (h.function != URB_FUNCTION_ISOCH_TRANSFER)
        return false;
    // An isochronous answer is matched by pipe and by an entry whose request has this seq.
    for (auto it = c->isos.begin(); it != c->isos.end(); ++it) {
        if (it->server_id != server_id || it->device_id != h.device_id || it->pipe != h.pipe)
            continue;
        auto e = std::find_if(it->queue.begin(), it->queue.end(),
                              [&](const cached_iso_urb &x) { return (x.bits & ISO_REQUEST) && x.seq == h.seq; });
        if (e == it->queue.end())
            return false;
        if (!(it->pipe & WIRE_PIPE_IN)) {
            // A failed OUT request not yet completed locally: completed now,
            // with the server's status, and only now.
            const cached_iso_urb done = std::move(*e);
            // The entry is moved out and erased before completing, so the queue no longer holds
            // it.
            it->queue.erase(e);
            complete_iso(ctx, done, false, h.status);
            return true;
        }
        // The IN request that started the stream was answered on its own:
        // no stream.
        if (h.status == USBD_STATUS_SUCCESS)
            plain(it->pipe);
        // After a plain success, the held requests are cancelled; after a failure, they get the
        // server's status.
        free_cached_iso_pipe(c, it, h.status == USBD_STATUS_SUCCESS ? USBD_STATUS_CANCELED : h.status);
        return true;
    }
    return false;
}

bool mvsrv_cache_cancel(mvsrv_device *device, uint32_t seq)
{
    mvsrv_ctx *ctx = ctx_of(device);
    mvsrv_urb_cache *c = cache_of(ctx, false);
    if (!c)
        return false;
    const uint32_t server_id = device->server->id, device_id = device->info.id;
    // Interrupt records are scanned newest first.
    for (auto it = c->ints.rbegin(); it != c->ints.rend(); ++it) {
        if (it->cancelled || it->server_id != server_id || it->device_id != device_id)
            continue;
        auto w = std::find(it->waiting.begin(), it->waiting.end(), seq);
        if (w == it->waiting.end())
            continue;
        // The record takes no new requests; the cancelled one ends here.
        it->cancelled = true;
        // Other requests waiting on a cancelled record stay there for results.
        it->waiting.erase(w);
        complete_int(ctx, seq, USBD_STATUS_CANCELED, {}, 0, 0);
        return true;
    }
    for (cached_iso_pipe &p : c->isos) {
        if (p.server_id != server_id || p.device_id != device_id)
            continue;
        auto e = std::find_if(p.queue.begin(), p.queue.end(),
                              [&](const cached_iso_urb &x) { return (x.bits & ISO_REQUEST) && x.seq == seq; });
        if (e == p.queue.end())
            continue;
        // A copy is taken before the entry changes, because complete_iso needs the request's
        // fields.
        const cached_iso_urb done = *e;
        // Stripping back to ISO_DATA lets the next submit attach to the same data.
        if (e->bits & ISO_DATA)
            e->bits = ISO_DATA; // the data waits for the next request
        else
            p.queue.erase(e);
        complete_iso(ctx, done, p.pipe & WIRE_PIPE_IN, USBD_STATUS_CANCELED);
        return true;
    }
    return false;
}

// ---- tear-downs -------------------------------------------------------------

void clear_pipe_caching(mvsrv_ctx *ctx, uint32_t server_id, uint32_t device_id, uint32_t pipe, uint32_t status)
{
    mvsrv_urb_cache *c = cache_of(ctx, false);
    if (!c)
        return;
    // Only the first matching interrupt record is freed.
    for (auto it = c->ints.begin(); it != c->ints.end(); ++it) {
        if (it->server_id == server_id && it->device_id == device_id && it->pipe == pipe) {
            free_cached_int_pipe(ctx, c, it, status);
            break;
        }
    }
    const iso_iter it = find_iso(c, server_id, device_id, pipe);
    if (it != c->isos.end())
        free_cached_iso_pipe(c, it, status);
}

void clear_device_caching(mvsrv_ctx *ctx, uint32_t server_id, uint32_t device_id, uint32_t status)
{
    mvsrv_urb_cache *c = cache_of(ctx, false);
    if (!c)
        return;
    // Forgetting the plain entries lets the device's pipes be cached again later.
    std::erase_if(c->plain, [&](const plain_pipe &p) { return p.server_id == server_id && p.device_id == device_id; });
    // Completions may reach nothing that changes the lists, but walk by
    // restarting to stay clear of any change.
    for (;;) {
        auto it = std::find_if(c->ints.begin(), c->ints.end(), [&](const cached_int_pipe &p) {
            return p.server_id == server_id && p.device_id == device_id;
        });
        if (it == c->ints.end())
            break;
        free_cached_int_pipe(ctx, c, it, status);
    }
    for (;;) {
        auto it = std::find_if(c->isos.begin(), c->isos.end(), [&](const cached_iso_pipe &p) {
            return p.server_id == server_id && p.device_id == device_id;
        });
        if (it == c->isos.end())
            break;
        free_cached_iso_pipe(c, it, status);
    }
}

void mvsrv_net_clear_caching(mvsrv_device *device)
{
    if (!device->server || !device->server->ctx)
        return;
    // Every held request of the device ends with USBD_STATUS_DEVICE_GONE.
    clear_device_caching(device->server->ctx, device->server->id, device->info.id, USBD_STATUS_DEVICE_GONE);
}

mvsrv_cache_stats mvsrv_cache_get_stats(mvsrv_ctx *ctx)
{
    mvsrv_cache_stats s{};
    mvsrv_urb_cache *c = cache_of(ctx, false);
    if (!c)
        return s;
    s.dropped = c->dropped;
    // `waiting` counts held interrupt seqs plus isochronous entries with a request, and `stored`
    // counts stored results plus entries with data.
    for (const cached_int_pipe &p : c->ints) {
        s.int_pipes++;
        s.waiting += p.waiting.size();
        s.stored += p.stored.size();
        s.stored_bytes += p.stored_bytes;
    }
    for (const cached_iso_pipe &p : c->isos) {
        s.iso_pipes++;
        for (const cached_iso_urb &e : p.queue) {
            s.waiting += (e.bits & ISO_REQUEST) != 0;
            s.stored += (e.bits & ISO_DATA) != 0;
        }
        s.stored_bytes += p.stored_bytes;
    }
    return s;
}
