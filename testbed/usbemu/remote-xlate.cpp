// usbfs requests to kernel-link requests and back, as the kernel's usbfs
// and USB core do it (drivers/usb/core/devio.c: proc_do_submiturb and the
// completion copy).
#include "remote-xlate.h"

#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace usbemu {

namespace {

// Appends x as four bytes in host byte order, the order the isochronous descriptors in a request
// body use.
void put32(std::vector<uint8_t> &v, uint32_t x)
{
    uint8_t b[4];
    memcpy(b, &x, 4);
    v.insert(v.end(), b, b + 4);
}

uint32_t pipe_word(uint32_t type, uint8_t ep)
{
    // Type goes in bits 30-31, the endpoint number in bits 15-18, and the direction bit stays at
    // bit 7. For example, bulk IN endpoint 0x81 gives 3<<30 | 1<<15 | 0x80 = 0xC0008080.
    return type << 30 | uint32_t(ep & 0x0f) << 15 | (ep & 0x80u);
}

// usbfs flags a submission may carry.
constexpr unsigned known_flags = USBDEVFS_URB_SHORT_NOT_OK | USBDEVFS_URB_ISO_ASAP |
                                 USBDEVFS_URB_BULK_CONTINUATION | USBDEVFS_URB_NO_FSBR |
                                 USBDEVFS_URB_ZERO_PACKET | USBDEVFS_URB_NO_INTERRUPT;

} // namespace

LinkRequest link_control_request(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                                 uint16_t length, std::span<const uint8_t> out_data)
{
    // The body starts with the 8-byte setup packet, little-endian. An IN request carries nothing
    // more: its data arrives in the completion.
    LinkRequest r;
    bool in = request_type & 0x80;
    r.pipe = pipe_word(pipe_control, in ? 0x80 : 0x00);
    r.flags = in ? uint32_t(urb_dir_in) : 0u;
    r.length = length;
    r.body = {request_type, request, uint8_t(value), uint8_t(value >> 8), uint8_t(index), uint8_t(index >> 8),
              uint8_t(length), uint8_t(length >> 8)};
    if (!in) {
        // OUT data is cut or zero-padded to wLength, so the body is always 8 + length bytes. For
        // example, length 4 with 2 data bytes gives 2 copied bytes and 2 zero bytes.
        size_t n = std::min<size_t>(length, out_data.size());
        r.body.insert(r.body.end(), out_data.begin(), out_data.begin() + long(n));
        r.body.resize(8 + size_t(length), 0);
    }
    return r;
}

int link_request_from_urb(const UsbfsUrb &urb, int ep_type, LinkRequest *out)
{
    // Unknown flag bits reject the URB before its type is looked at, control URBs included.
    if (urb.flags & ~known_flags) return -EINVAL;
    LinkRequest r;
    if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
        // The direction comes from the setup packet, not from the endpoint.
        if (urb.buffer.size() < 8) return -EINVAL;
        const uint8_t *s = urb.buffer.data();
        // wLength is read little-endian from setup bytes 6-7, and the buffer must hold the whole
        // data stage. For example, wLength 64 needs at least 72 bytes.
        size_t wlen = size_t(s[6] | s[7] << 8);
        if (wlen + 8 > urb.buffer.size()) return -EINVAL;
        bool in = s[0] & 0x80;
        r = link_control_request(s[0], s[1], uint16_t(s[2] | s[3] << 8), uint16_t(s[4] | s[5] << 8),
                                 uint16_t(wlen), in ? std::span<const uint8_t>() : urb.buffer.subspan(8, wlen));
        if (in && (urb.flags & USBDEVFS_URB_SHORT_NOT_OK)) r.flags |= urb_short_not_ok;
        // Control requests take no ZERO_PACKET, and SHORT_NOT_OK applies only to IN.
        if (urb.flags & USBDEVFS_URB_NO_INTERRUPT) r.flags |= urb_no_interrupt;
        *out = std::move(r);
        return 0;
    }
    // Endpoint number 0, or an endpoint absent from the active settings, is ENOENT, not EINVAL.
    if (ep_type < 0 || (urb.endpoint & 0x0f) == 0) return -ENOENT;
    bool in = urb.endpoint & 0x80;
    uint32_t type;
    switch (urb.type) {
    case USBDEVFS_URB_TYPE_BULK:
        // A bulk URB to an interrupt endpoint is a single-shot interrupt transfer.
        if (ep_type == 2) type = pipe_bulk;
        else if (ep_type == 3) type = pipe_int;
        else return -EINVAL;
        break;
    case USBDEVFS_URB_TYPE_INTERRUPT:
        if (ep_type != 3) return -EINVAL;
        type = pipe_int;
        break;
    case USBDEVFS_URB_TYPE_ISO:
        if (ep_type != 1) return -EINVAL;
        type = pipe_iso;
        break;
    default:
        return -EINVAL;
    }
    r.pipe = pipe_word(type, urb.endpoint);
    r.flags = in ? uint32_t(urb_dir_in) : 0u;
    if (in && (urb.flags & USBDEVFS_URB_SHORT_NOT_OK)) r.flags |= urb_short_not_ok;
    if (urb.flags & USBDEVFS_URB_ZERO_PACKET) r.flags |= urb_zero_packet;
    if (urb.flags & USBDEVFS_URB_NO_INTERRUPT) r.flags |= urb_no_interrupt;
    if (type == pipe_iso) {
        // A URB carries between 1 and 128 packets.
        if (urb.iso_len.empty() || urb.iso_len.size() > 128) return -EINVAL;
        if (urb.flags & USBDEVFS_URB_ISO_ASAP) r.flags |= urb_iso_asap;
        uint64_t off = 0;
        r.body.reserve(urb.iso_len.size() * 12);
        // Each packet descriptor is {offset, length, status 0}, and the offset is the sum of the
        // earlier lengths. For example, lengths {100, 200} give {0,100,0} and {100,200,0}, with
        // off = 300.
        for (int len : urb.iso_len) {
            if (len < 0) return -EINVAL;
            put32(r.body, uint32_t(off));
            put32(r.body, uint32_t(len));
            put32(r.body, 0);
            off += uint64_t(len);
        }
        // The 64-bit sum must fit the buffer, and the request length is that sum, not the buffer
        // size.
        if (off > urb.buffer.size()) return -EINVAL;
        r.iso_count = uint32_t(urb.iso_len.size());
        r.length = uint32_t(off);
    } else {
        r.length = uint32_t(urb.buffer.size());
    }
    // OUT data follows the descriptors, if any. For iso only the packets' bytes are sent; bulk and
    // interrupt send the whole buffer.
    if (!in) r.body.insert(r.body.end(), urb.buffer.begin(), urb.buffer.begin() + long(r.length));
    *out = std::move(r);
    return 0;
}

int link_apply_completion(int type, uint8_t endpoint, std::span<uint8_t> buffer, std::span<const int> iso_len,
                          uint32_t actual, std::span<const IsoResult> iso, std::span<const uint8_t> data,
                          std::vector<int> *iso_actual, std::vector<int> *iso_status)
{
    if (type == USBDEVFS_URB_TYPE_CONTROL) {
        // A control buffer without a full setup packet gets nothing and reports 0.
        if (buffer.size() < 8) return 0;
        bool in = buffer[0] & 0x80;
        // For example, wLength 18 in a 26-byte buffer with actual 40 gives n = 18. OUT returns n
        // without copying anything.
        size_t wlen = std::min(size_t(buffer[6] | buffer[7] << 8), buffer.size() - 8);
        size_t n = std::min<size_t>(actual, wlen);
        if (in) {
            n = std::min(n, data.size());
            std::copy_n(data.begin(), n, buffer.begin() + 8);
        }
        return int(n);
    }
    bool in = endpoint & 0x80;
    if (type != USBDEVFS_URB_TYPE_ISO) {
        size_t n = std::min<size_t>(actual, buffer.size());
        if (in) {
            n = std::min(n, data.size());
            std::copy_n(data.begin(), n, buffer.begin());
        }
        return int(n);
    }
    // A packet the completion lacks keeps actual 0 and status -EXDEV.
    iso_actual->assign(iso_len.size(), 0);
    iso_status->assign(iso_len.size(), -EXDEV);
    // req_off moves by each requested length, missing packets included, so every packet lands at
    // the offset link_request_from_urb gave it.
    size_t req_off = 0;
    int total = 0;
    for (size_t k = 0; k < iso_len.size(); k++) {
        size_t want = size_t(std::max(iso_len[k], 0));
        if (k < iso.size()) {
            size_t n = std::min<size_t>(iso[k].actual, want);
            // The copy is clamped at the end of the usbfs buffer.
            if (req_off + n > buffer.size()) n = req_off < buffer.size() ? buffer.size() - req_off : 0;
            if (in) {
                // The packet's bytes lie at its offset in the completion's data.
                size_t src = iso[k].offset;
                // The source offset comes from the completion and is clamped to its data. An
                // offset past the end copies nothing.
                n = src < data.size() ? std::min(n, data.size() - src) : 0;
                std::copy_n(data.begin() + long(src), n, buffer.begin() + long(req_off));
            }
            (*iso_actual)[k] = int(n);
            (*iso_status)[k] = iso[k].status;
            // The total is the sum of the packets' clamped lengths.
            total += int(n);
        }
        req_off += want;
    }
    return total;
}

} // namespace usbemu
