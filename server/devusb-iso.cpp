// Isochronous requests (function 0x000A): per-endpoint pacing timers on the
// device thread that release one queued request per period (its packet
// count times the endpoint's service interval), the device's frame counter,
// the packets' descriptors and the packing of their data.
#include "server/devusb.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "runtime/byteorder.h"
#include "server/devusb-int.h"
#include "server/srvglobals.h"

namespace devusb_impl {

// One endpoint's pacing timer (device thread only).
struct iso_ep_tmr {
    // Entry in the device's iso_timers list, which find_timer walks.
    TAILQ_ENTRY(iso_ep_tmr) link;
    // Persistent timer whose callback is iso_ep_tmr_cb; free_timer frees it with the record.
    event *ev;
    dev_rec *d;
    uint8_t ep;
    uint32_t interval; // 125-microsecond units
    // Left zero when the first period is a fixed delay, so the first tick that finds a record
    // always reprograms the timer to the packet-based period.
    uint32_t packets;  // per request, for the current period
    // Reset to zero by every tick that releases a record.
    unsigned idle;     // ticks in a row that found nothing to release
};

namespace {

// After this many empty ticks in a row the timer frees itself; the next record on the endpoint
// makes iso_pace_locked create a new one.
constexpr unsigned ISO_IDLE_TICKS = 5;

// iso_pace_locked creates a timer only when this finds none, so each endpoint of a device has at
// most one.
iso_ep_tmr *find_timer(dev_rec *d, uint8_t ep)
{
    iso_ep_tmr *t;
    TAILQ_FOREACH(t, &d->iso_timers, link) {
        if (t->ep == ep) return t;
    }
    return nullptr;
}

void free_timer(dev_rec *d, iso_ep_tmr *t)
{
    TAILQ_REMOVE(&d->iso_timers, t, link);
    if (t->ev) event_free(t->ev);
    delete t;
}

// interval is in 125-microsecond units, 8000 to the second, and a zero packet count counts as one.
// Example: interval 8 and 10 packets give 80 units, that is {0, 10000}, 10 ms.
timeval period_of(uint32_t interval, uint32_t packets)
{
    uint64_t p = uint64_t(interval) * (packets ? packets : 1);
    return {time_t(p / 8000), suseconds_t((p % 8000) * 125)};
}

// The first record of (device, endpoint) that waits for its timer.
urb_rec *first_waiting_locked(dev_rec *d, uint8_t ep)
{
    // Walks only this device's queue, in queue order, skipping actions, other functions, other
    // endpoints, records already released, submitted or completed, and detached read-ahead copies.
    urb_rec *q;
    TAILQ_FOREACH(q, &d->dev_queue, dev_link) {
        if (is_action(q) || !is_iso(q) || endpoint_of(q) != ep) continue;
        if (q->flags & (URB_F_SUBMITTED | URB_F_COMPLETED | URB_F_ISO_RELEASED)) continue;
        if ((q->flags & URB_F_CACHED) && (q->flags & URB_F_DETACHED)) continue;
        return q;
    }
    return nullptr;
}

// Each tick releases at most one record, the first waiting one, and wakes the device thread to
// submit it.
void iso_ep_tmr_cb(evutil_socket_t, short, void *arg)
{
    auto *t = static_cast<iso_ep_tmr *>(arg);
    dev_rec *d = t->d;
    devusb_lock();
    urb_rec *q = first_waiting_locked(d, t->ep);
    if (!q) {
        devusb_unlock();
        // The timer list belongs to the device thread, so the timer is freed after the lock is
        // dropped.
        if (++t->idle >= ISO_IDLE_TICKS) free_timer(d, t);
        return;
    }
    t->idle = 0;
    uint32_t n = iso_packets(q);
    if (n == 0) n = 1;
    // A record with another packet count changes the period: adding the pending persistent event
    // again restarts it with the new length, counted from the refreshed loop time.
    if (n != t->packets) {
        t->packets = n;
        timeval tv = period_of(t->interval, n);
        log_locked(LOG_LEVEL_DEBUG, "timeout %u:%06u pipe 0x%02x", unsigned(tv.tv_sec),
                   unsigned(tv.tv_usec), t->ep);
        event_base_update_cache_time(d->base);
        if (event_add(t->ev, &tv) < 0) {
            log_locked(LOG_LEVEL_ERROR, "unable to add an event");
            devusb_unlock();
            return;
        }
    }
    // This flag is what lets queue service take the record; first_waiting_locked skips it from now
    // on.
    q->flags |= URB_F_ISO_RELEASED;
    if (d->alive) wake_service_locked(d);
    else log_locked(LOG_LEVEL_ERROR, "no device");
    devusb_unlock();
}

} // namespace

uint32_t get_iso_endpoint_interval(const dev_rec *d, uint8_t ep)
{
    const libusb_config_descriptor *c = d->active_config;
    uint32_t interval = 1;
    // With no configuration the default of one unit is returned without the speed scaling below.
    if (!c) {
        log_locked(LOG_LEVEL_ERROR, "no active configuration");
        return 1;
    }
    const libusb_endpoint_descriptor *found = nullptr;
    // Uses the first alternate setting, over all interfaces, that lists this endpoint address.
    for (int i = 0; !found && i < c->bNumInterfaces; i++) {
        const libusb_interface &intf = c->interface[i];
        for (int a = 0; !found && a < intf.num_altsetting; a++) {
            const libusb_interface_descriptor &s = intf.altsetting[a];
            for (int e = 0; e < s.bNumEndpoints; e++)
                if (s.endpoint[e].bEndpointAddress == ep) found = &s.endpoint[e];
        }
    }
    if (!found || found->bInterval == 0) {
        log_locked(LOG_LEVEL_WARNING, "unable to detect endpoint 0x%02x interval", ep);
    } else {
        // The exponent of the USB range, 1 to 16.
        unsigned b = found->bInterval > 16 ? 16 : found->bInterval;
        // bInterval is an exponent: 2^(b-1) units, so 4 gives 8 units (1 ms); values above 16 are
        // clamped to 16.
        interval = 1u << (b - 1);
    }
    // At low and full speed the count is in 1 ms frames, eight units each; bInterval 1 at full
    // speed gives 8.
    if (d->pub.speed == DEV_SPEED_LOW || d->pub.speed == DEV_SPEED_FULL) interval *= 8;
    return interval;
}

bool iso_pace_locked(dev_rec *d, urb_rec *r)
{
    uint8_t ep = endpoint_of(r);
    // The flag limits the read-ahead stop below to the first call for a record.
    bool first_look = !(r->flags & URB_F_ISO_PACED);
    r->flags |= URB_F_ISO_PACED;
    bool caching = is_iso_caching_supported(d, ep);
    if (find_timer(d, ep)) {
        // A request of the client itself ends the endpoint's read-ahead.
        if (first_look && (ep & 0x80) && !(r->flags & URB_F_CACHED) && caching)
            urb_stop_caching_locked(d, r, ep);
        // With a timer already running, the record waits for that timer to release it.
        return false;
    }
    auto *t = new (std::nothrow) iso_ep_tmr{};
    if (t) t->ev = event_new(d->base, -1, EV_PERSIST, iso_ep_tmr_cb, t);
    if (!t || !t->ev) {
        delete t;
        log_locked(LOG_LEVEL_ERROR, "no free memory");
        // The request ends at once with every packet descriptor set to length 0, status 1; false
        // because it is finished, not released.
        r->pub.hdr.status = r->pub.hdr.status_copy = USBD_STATUS_INSUFFICIENT_RESOURCES;
        iso_fill_failed(r, 1);
        finish_locked(r);
        return false;
    }
    t->d = d;
    t->ep = ep;
    t->interval = get_iso_endpoint_interval(d, ep);
    TAILQ_INSERT_TAIL(&d->iso_timers, t, link);
    timeval tv;
    bool release = false;
    // When the endpoint supports caching and is IN or has no cache time, the first period is
    // packet-based and this record is released now; a caching OUT endpoint first waits the
    // feature's cache time in milliseconds (250 gives {0, 250000}); otherwise a fixed 10 ms. The
    // persistent timer repeats that period until a tick changes it.
    if (caching && ((ep & 0x80) || d->features.iso_cache_time == 0)) {
        uint32_t n = iso_packets(r);
        t->packets = n ? n : 1;
        tv = period_of(t->interval, t->packets);
        release = true;
        log_locked(LOG_LEVEL_DEBUG, "caching timeout %u:%06u pipe 0x%02x", unsigned(tv.tv_sec),
                   unsigned(tv.tv_usec), ep);
    } else if (caching) {
        uint32_t ms = d->features.iso_cache_time;
        tv = {time_t(ms / 1000), suseconds_t((ms % 1000) * 1000)};
        log_locked(LOG_LEVEL_DEBUG, "set ISO feature timer for pipe 0x%02x: %u", ep, ms);
    } else {
        tv = {0, 10000};
        log_locked(LOG_LEVEL_DEBUG, "timeout %u:%06u pipe 0x%02x", unsigned(tv.tv_sec),
                   unsigned(tv.tv_usec), ep);
    }
    // The loop's cached time may be old when this runs after blocking
    // work in the same pass: the first period starts now.
    event_base_update_cache_time(d->base);
    if (event_add(t->ev, &tv) < 0) {
        log_locked(LOG_LEVEL_ERROR, "unable to add an event");
        free_timer(d, t);
        r->pub.hdr.status = r->pub.hdr.status_copy = USBD_STATUS_INSUFFICIENT_RESOURCES;
        iso_fill_failed(r, 1);
        finish_locked(r);
        return false;
    }
    if (release) r->flags |= URB_F_ISO_RELEASED;
    return release;
}

// Frees every endpoint timer of the device, on the device thread that owns the list.
void iso_free_timers(dev_rec *d)
{
    while (iso_ep_tmr *t = TAILQ_FIRST(&d->iso_timers)) free_timer(d, t);
}

// Descriptors are capped to what the data room holds: room 20 and 5 packets give 2 descriptors and
// lengths of 16.
void iso_fill_failed(urb_rec *r, uint32_t desc_status)
{
    uint32_t n = iso_packets(r);
    uint64_t len = uint64_t(n) * 8;
    if (len > r->room) { n = r->room / 8; len = uint64_t(n) * 8; }
    for (uint32_t i = 0; i < n; i++) {
        rt::put_le32(r->pub.data + 8 * i, 0);
        rt::put_le32(r->pub.data + 8 * i + 4, desc_status);
    }
    r->pub.hdr.transfer_length = uint32_t(len);
    r->pub.data_length = uint32_t(len);
}

// The data area starts with n eight-byte descriptors whose first word is a packet length, followed
// by the packets. Returns the sum of lengths plus one, so 0 means refusal while an empty packet
// area still passes. Example: n 2, transfer_length 216, lengths 100 and 100: the sum 200 fits the
// 200-byte area, result 201.
uint32_t iso_check(const urb_rec *r, uint32_t n)
{
    // Every count, offset and length is checked against the request's own
    // buffer, in 64-bit arithmetic.
    const net_urb_header &h = r->pub.hdr;
    uint64_t desc_len = uint64_t(n) * 8;
    if (n == 0 || h.transfer_length > r->room || desc_len > h.transfer_length) return 0;
    uint64_t area = h.transfer_length - desc_len;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < n; i++) sum += rt::get_le32(r->pub.data + 8 * size_t(i));
    if (sum > area || sum > 0x7fffffff) return 0;
    return uint32_t(sum) + 1;
}

int urb_fill_iso(urb_rec *r, dev_rec *d, libusb_transfer *t, uint32_t n)
{
    net_urb_header &h = r->pub.hdr;
    uint8_t ep = endpoint_of(r);
    log_debug(&usblgr, "submit isoc urb to pipe 0x%02x", ep);
    uint32_t total = iso_check(r, n);
    if (total == 0) {
        log_warning(&usblgr, "isoc urb with bad packet count or lengths refused");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    total -= 1;
    // The first four setup bytes get the device's frame counter, which each filled request
    // advances by its packet count.
    rt::put_le32(h.setup, d->frame);
    d->frame += n;
    log_debug(&usblgr, "isoc transfer: %d packets, each of %d bytes", int(n),
              int(rt::get_le32(r->pub.data)));
    size_t desc_len = 8 * size_t(n);
    // The packet data starts after the descriptors; a time-out of 0 is passed.
    libusb_fill_iso_transfer(t, d->handle, ep, r->pub.data + desc_len, int(total), int(n),
                             urb_complete_cb, r, 0);
    // Each packet keeps its own length.
    for (uint32_t i = 0; i < n; i++)
        t->iso_packet_desc[i].length = rt::get_le32(r->pub.data + 8 * size_t(i));
    return 0;
}

// Rewrites each descriptor with its actual length and status, and the packet count into setup
// bytes 4 to 7.
void iso_complete_lengths(urb_rec *r, libusb_transfer *t, uint32_t st)
{
    net_urb_header &h = r->pub.hdr;
    uint32_t n = uint32_t(t->num_iso_packets);
    size_t total = 0;
    for (uint32_t i = 0; i < n; i++) total += t->iso_packet_desc[i].actual_length;
    log_debug(&usblgr, "isoc urb completed: seq=0x%x, status=%d, %d bytes",
              h.seq, int(st), int(total));
    rt::put_le32(h.setup + 4, n);
    uint8_t *desc = r->pub.data;
    uint8_t *out = desc + 8 * size_t(n);
    size_t place = 0, packed = 0, sum = 0;
    for (uint32_t i = 0; i < n; i++) {
        const libusb_iso_packet_descriptor &p = t->iso_packet_desc[i];
        log_debug(&usblgr, "isoc frame %d: length=%d/%d, status=%d", int(i),
                  int(p.actual_length), int(p.length), int(p.status));
        rt::put_le32(desc + 8 * i, p.actual_length);
        rt::put_le32(desc + 8 * i + 4, uint32_t(p.status));
        sum += p.actual_length;
        // IN data arrives at offsets set by the requested lengths and is moved down so packets are
        // contiguous. Example: requested 100 and 100, received 60 and 100: the second packet moves
        // from offset 100 to 60, packed becomes 160. memmove because the ranges may overlap.
        if (endpoint_in(r)) {
            if (packed != place) memmove(out + packed, out + place, p.actual_length);
            packed += p.actual_length;
        }
        place += p.length;
    }
    h.transfer_length = uint32_t(8 * size_t(n) + sum);
    // An OUT request returns only its descriptors, while transfer_length counts all actual bytes
    // in both directions.
    r->pub.data_length = uint32_t(8 * size_t(n) + (endpoint_in(r) ? packed : 0));
}

} // namespace devusb_impl
