// Read-ahead: interrupt IN endpoints of clients that asked for it and
// isochronous IN endpoints of audio-streaming interfaces under the ISO cache
// are read ahead of the client's requests by copies of its requests; the
// completions go out as read-ahead data. Successful isochronous OUT requests
// under the ISO cache complete silently.
#include "server/devusb.h"

#include <cstdlib>
#include <cstring>

#include "runtime/byteorder.h"
#include "server/devusb-int.h"
#include "server/srvglobals.h"

namespace devusb_impl {

bool is_iso_caching_supported(const dev_rec *d, uint8_t ep)
{
    if (!d->features.iso_cache) return false;
    const libusb_config_descriptor *c = d->active_config;
    if (!c) {
        log_locked(LOG_LEVEL_ERROR, "no active configuration");
        return false;
    }
    for (int i = 0; i < c->bNumInterfaces; i++) {
        const libusb_interface &intf = c->interface[i];
        for (int a = 0; a < intf.num_altsetting; a++) {
            const libusb_interface_descriptor &s = intf.altsetting[a];
            if (s.bInterfaceClass != LIBUSB_CLASS_AUDIO || s.bInterfaceSubClass != 2) continue;
            for (int e = 0; e < s.bNumEndpoints; e++)
                if (s.endpoint[e].bEndpointAddress == ep) return true;
        }
    }
    return false;
}

urb_rec *read_ahead_copy(const urb_rec *src)
{
    urb_rec *c = alloc_rec(src->room);
    if (!c) return nullptr;
    c->pub.options = src->pub.options;
    c->pub.requested_length = src->pub.requested_length;
    c->pub.hdr = src->pub.hdr;
    c->pub.hdr.transfer_length = src->pub.requested_length;
    c->pub.hdr.status = c->pub.hdr.status_copy = 0;
    c->pub.data_length = 0;
    if (is_iso(src)) {
        // The packets' descriptors ask for the same lengths again.
        uint64_t n = iso_packets(src);
        uint64_t len = n * 8;
        if (len > src->room) len = src->room;
        memcpy(c->pub.data, src->pub.data, size_t(len));
        for (uint64_t i = 0; i + 8 <= len; i += 8) rt::put_le32(c->pub.data + i + 4, 0);
        c->pub.data_length = uint32_t(len);
    }
    c->flags = URB_F_CACHED;
    return c;
}

void urb_stop_caching_locked(dev_rec *d, urb_rec *except, int ep)
{
    urb_rec *q = TAILQ_FIRST(&d->dev_queue);
    while (q) {
        urb_rec *next = TAILQ_NEXT(q, dev_link);
        if (q != except && !is_action(q) && (ep < 0 || endpoint_of(q) == ep)) {
            q->flags &= ~URB_F_INTR_READ_AHEAD;
            if (q->flags & URB_F_CACHED) {
                if (!(q->flags & URB_F_SUBMITTED)) {
                    uint8_t key = order_key(q);
                    unlink_free_locked(q);
                    signal_key_locked(d, key);
                } else if (!(q->flags & (URB_F_COMPLETED | URB_F_CANCELLING))) {
                    q->flags |= URB_F_CANCELLING | URB_F_DETACHED;
                    if (q->transfer) {
                        int e = libusb_cancel_transfer(q->transfer);
                        if (e < 0)
                            log_locked(LOG_LEVEL_DEBUG, "seq=0x%x canceling error %i",
                                       q->pub.hdr.seq, e);
                    }
                }
            }
        }
        q = next;
    }
}

void cache_decide_locked(urb_rec *r, dev_rec *d)
{
    net_urb_header &h = r->pub.hdr;
    if (r->flags & URB_F_DETACHED) return;
    uint8_t ep = endpoint_of(r);
    if (h.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        if (!(ep & 0x80) || ((h.pipe >> 8) & 3) != LIBUSB_TRANSFER_TYPE_INTERRUPT) return;
        if (!(r->pub.options & DEV_URB_OPT_INTR_CACHE) || d->features.intr_cache_off) return;
        // A request of the client itself starts a new chain.
        if (!(r->flags & URB_F_CACHED)) urb_stop_caching_locked(d, r, ep);
        r->flags |= URB_F_INTR_READ_AHEAD;
        r->pub.cached = 1;
        return;
    }
    if (!is_iso(r)) return;
    if (!(ep & 0x80)) {
        // Successful OUT requests under the ISO cache complete silently.
        if (is_iso_caching_supported(d, ep)) r->flags |= URB_F_ISO_SILENT;
        return;
    }
    if (!is_iso_caching_supported(d, ep)) return;
    // Every submitted request leaves a copy behind, so the endpoint is read
    // without pause; the pacing timer releases one per period.
    urb_rec *c = read_ahead_copy(r);
    if (!c) {
        log_locked(LOG_LEVEL_ERROR, "no free memory");
        return;
    }
    queue_append_locked(c, d);
    r->pub.cached = 1;
}

void queue_successor(urb_rec *r)
{
    // Main thread, lock not held: the next read of an interrupt chain.
    urb_rec *c = read_ahead_copy(r);
    if (!c) {
        log_error(&usblgr, "no free memory");
        r->pub.hdr.status = r->pub.hdr.status_copy = USBD_STATUS_INSUFFICIENT_RESOURCES;
        return;
    }
    devusb_lock();
    dev_rec *d = listed_device_locked(r->pub.hdr.device_id);
    if (d && d->alive) {
        queue_append_locked(c, d);
        wake_service_locked(d);
        c = nullptr;
    }
    devusb_unlock();
    if (c) free(c);
}

} // namespace devusb_impl
