// Isochronous requests (function 0x000A): the device's frame counter, the
// packets' descriptors and the packing of their data.
#include "server/devusb.h"

#include <cerrno>
#include <cstring>

#include "runtime/byteorder.h"
#include "server/devusb-int.h"
#include "server/srvglobals.h"

namespace devusb_impl {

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

int urb_fill_iso(urb_rec *r, dev_rec *d, libusb_transfer *t, uint32_t n)
{
    net_urb_header &h = r->pub.hdr;
    uint8_t ep = endpoint_of(r);
    log_debug(&usblgr, "submit isoc urb to pipe 0x%02x", ep);
    uint64_t desc_len = uint64_t(n) * 8;
    if (n == 0 || desc_len > h.transfer_length || h.transfer_length > r->room)
        return LIBUSB_ERROR_INVALID_PARAM;
    uint32_t plen = rt::get_le32(r->pub.data);
    uint64_t room = r->room - desc_len;
    if (uint64_t(plen) * n > room) return LIBUSB_ERROR_INVALID_PARAM;
    rt::put_le32(h.setup, d->frame);
    d->frame += n;
    log_debug(&usblgr, "isoc transfer: %d packets, each of %d bytes", int(n), int(plen));
    libusb_fill_iso_transfer(t, d->handle, ep, r->pub.data + desc_len, int(uint64_t(plen) * n),
                             int(n), urb_complete_cb, r, 0);
    libusb_set_iso_packet_lengths(t, plen);
    return 0;
}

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
        if (endpoint_in(r)) {
            if (packed != place) memmove(out + packed, out + place, p.actual_length);
            packed += p.actual_length;
        }
        place += p.length;
    }
    h.transfer_length = uint32_t(8 * size_t(n) + sum);
    r->pub.data_length = uint32_t(8 * size_t(n) + (endpoint_in(r) ? packed : 0));
}

} // namespace devusb_impl
