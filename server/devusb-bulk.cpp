// Bulk and interrupt requests (function 0x0009) on the endpoint of the
// request's pipe.
#include "server/devusb.h"

#include <cerrno>
#include <cstring>

#include "runtime/byteorder.h"
#include "server/devusb-int.h"
#include "server/srvglobals.h"

namespace devusb_impl {

int urb_fill_bulk(urb_rec *r, dev_rec *d, libusb_transfer *t)
{
    net_urb_header &h = r->pub.hdr;
    uint8_t ep = endpoint_of(r);
    log_debug(&usblgr, "submit bulk/intr urb to pipe 0x%02x", ep);
    if (h.transfer_length > r->room) return LIBUSB_ERROR_INVALID_PARAM;
    switch ((h.pipe >> 8) & 3) {
    case 2:
        log_debug(&usblgr, "bulk transfer of %d bytes", int(h.transfer_length));
        libusb_fill_bulk_transfer(t, d->handle, ep, r->pub.data, int(h.transfer_length),
                                  urb_complete_cb, r, 0);
        return 0;
    case 3:
        log_debug(&usblgr, "intr transfer of %d bytes", int(h.transfer_length));
        libusb_fill_interrupt_transfer(t, d->handle, ep, r->pub.data, int(h.transfer_length),
                                       urb_complete_cb, r, 0);
        return 0;
    default:
        log_error(&usblgr, "unknown urb type: neither bulk, nor intr");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
}

void bulk_complete_lengths(urb_rec *r, libusb_transfer *t, uint32_t st)
{
    net_urb_header &h = r->pub.hdr;
    uint32_t actual = t->actual_length > 0 ? uint32_t(t->actual_length) : 0;
    log_debug(&usblgr, "bulk/intr urb completed: seq=0x%x, status=%d, %d bytes",
              h.seq, int(st), int(actual));
    r->pub.data_length = endpoint_in(r) ? actual : 0;
    h.transfer_length = actual;
}

} // namespace devusb_impl
