// Field-by-field comparison of two parsed configuration descriptors.
#pragma once

#include <cstring>
#include <libusb.h>
#include <string>

namespace devlayer_test {

// Extra bytes match when both lengths are equal and, for a nonzero length, the bytes are equal;
// with length 0 the pointers are never read, so two empty extras match even if one pointer is
// null.
inline bool same_extra(const unsigned char *a, int al, const unsigned char *b, int bl)
{
    return al == bl && (al == 0 || memcmp(a, b, size_t(al)) == 0);
}

// Empty when equal, else the first difference.
inline std::string config_diff(const libusb_config_descriptor *a, const libusb_config_descriptor *b)
{
    // Checks are made in descriptor order, and each returns at once, so only the first difference
    // is named.
    if (a->bLength != b->bLength || a->wTotalLength != b->wTotalLength ||
        a->bNumInterfaces != b->bNumInterfaces || a->bConfigurationValue != b->bConfigurationValue ||
        a->iConfiguration != b->iConfiguration || a->bmAttributes != b->bmAttributes ||
        a->MaxPower != b->MaxPower)
        return "configuration header";
    if (!same_extra(a->extra, a->extra_length, b->extra, b->extra_length)) return "configuration extra";
    // The loop runs on a's counts alone, which relies on the header check above having found
    // bNumInterfaces equal in both.
    for (int i = 0; i < a->bNumInterfaces; i++) {
        const libusb_interface &ia = a->interface[i], &ib = b->interface[i];
        if (ia.num_altsetting != ib.num_altsetting) return "altsetting count " + std::to_string(i);
        for (int s = 0; s < ia.num_altsetting; s++) {
            const libusb_interface_descriptor &x = ia.altsetting[s], &y = ib.altsetting[s];
            if (x.bLength != y.bLength || x.bDescriptorType != y.bDescriptorType ||
                x.bInterfaceNumber != y.bInterfaceNumber ||
                x.bAlternateSetting != y.bAlternateSetting || x.bNumEndpoints != y.bNumEndpoints ||
                x.bInterfaceClass != y.bInterfaceClass ||
                x.bInterfaceSubClass != y.bInterfaceSubClass ||
                x.bInterfaceProtocol != y.bInterfaceProtocol || x.iInterface != y.iInterface)
                return "interface descriptor " + std::to_string(i) + "/" + std::to_string(s);
            if (!same_extra(x.extra, x.extra_length, y.extra, y.extra_length))
                return "interface extra " + std::to_string(i) + "/" + std::to_string(s);
            // bNumEndpoints was compared above, so e stays within both endpoint arrays.
            for (int e = 0; e < x.bNumEndpoints; e++) {
                const libusb_endpoint_descriptor &p = x.endpoint[e], &q = y.endpoint[e];
                // Endpoint messages give only the endpoint index, e.g. "endpoint 1", not its
                // interface or alternate setting.
                if (p.bLength != q.bLength || p.bDescriptorType != q.bDescriptorType ||
                    p.bEndpointAddress != q.bEndpointAddress || p.bmAttributes != q.bmAttributes ||
                    p.wMaxPacketSize != q.wMaxPacketSize || p.bInterval != q.bInterval ||
                    p.bRefresh != q.bRefresh || p.bSynchAddress != q.bSynchAddress)
                    return "endpoint " + std::to_string(e);
                if (!same_extra(p.extra, p.extra_length, q.extra, q.extra_length))
                    return "endpoint extra " + std::to_string(e);
            }
        }
    }
    // An empty string means no difference, and callers expect exactly "".
    return "";
}

} // namespace devlayer_test
