// Control requests and the system's special functions: every control-type
// URB function becomes a setup packet and an asynchronous control transfer;
// frame number, configuration and interface selection, pipe and port reset
// and cancel run directly on the device thread.
#include "server/devusb.h"

#include <cerrno>
#include <cstring>

#include "runtime/byteorder.h"
#include "server/devusb-int.h"
#include "server/srvglobals.h"

namespace devusb_impl {

// Returns the setting whose interface and alternate numbers both match, or null, also for a null
// configuration.
const libusb_interface_descriptor *find_alt(const libusb_config_descriptor *c,
                                            unsigned number, unsigned alt)
{
    // Looked up by the numbers the descriptors carry: interface numbers need
    // not match their places in the configuration.
    if (!c) return nullptr;
    for (int i = 0; i < c->bNumInterfaces; i++) {
        const libusb_interface &intf = c->interface[i];
        for (int a = 0; a < intf.num_altsetting; a++) {
            const libusb_interface_descriptor &s = intf.altsetting[a];
            if (s.bInterfaceNumber == number && s.bAlternateSetting == alt) return &s;
        }
    }
    return nullptr;
}

int set_alt_interface(dev_rec *d, int interface, int alt)
{
    log_debug(&usblgr, "setting alt interface: if=%d, alt=%d", interface, alt);
    if (!d->active_config) {
        log_error(&usblgr, "no active configuration");
        return 0;
    }
    // Interfaces outside the shared mask are skipped with success, so callers go on with the next
    // pair.
    if (!in_mask(d->shared_mask, unsigned(interface))) {
        log_warning(&usblgr, "skipping unused composite interface 0x%hhx",
                    (unsigned char)interface);
        return 0;
    }
    // Finds the interface by the number in its first setting and stops at the first match.
    for (int i = 0; i < d->active_config->bNumInterfaces; i++) {
        const libusb_interface &intf = d->active_config->interface[i];
        if (intf.num_altsetting < 1 || intf.altsetting[0].bInterfaceNumber != interface)
            continue;
        // An interface with only this one setting has nothing to switch to, so the call to the
        // device is skipped.
        if (intf.num_altsetting == 1 && intf.altsetting[0].bAlternateSetting == alt) {
            log_debug(&usblgr, "skipping set interface: if=%d, alt=%d", interface, alt);
            return 0;
        }
        break;
    }
    int r = libusb_set_interface_alt_setting(d->handle, interface, alt);
    if (r < 0)
        log_error(&usblgr, "set interface: if=%d, alt=%d: %d, errno=%d", interface, alt, r, errno);
    return r;
}

// Fills the 8-byte endpoint records that follow `off` in the data area.
void fill_endpoint_records(urb_rec *r, size_t off, const libusb_interface_descriptor *alt)
{
    // Records follow the setting's endpoint order; a null setting writes nothing. Callers check
    // that the records fit.
    for (int e = 0; alt && e < alt->bNumEndpoints; e++) {
        uint8_t *p = r->pub.data + off + 8 * size_t(e);
        // The packet size replaces the first four bytes only when bit 0 of byte 3 of the record is
        // set.
        if (p[3] & 1) rt::put_le32(p, alt->endpoint[e].wMaxPacketSize);
        rt::put_le32(p + 4, 0x00400000);
    }
}

int select_configuration(urb_rec *r, dev_rec *d)
{
    net_urb_header &h = r->pub.hdr;
    // setup[0] is the configuration value and setup[1] the number k of interface and alternate
    // pairs that lead the data.
    unsigned value = h.setup[0];
    unsigned k = h.setup[1];
    log_debug(&usblgr, "set configuration: value = 0x%x", value);
    // The client data must cover the stated length, and that length must fit the data area.
    if (r->pub.data_length < h.transfer_length || h.transfer_length > r->room) {
        log_warning(&usblgr, "wrong size specified in URB");
        return -EPROTO;
    }
    // Each pair takes two bytes: k = 3 needs at least 6, so a length of 5 is refused.
    if (h.transfer_length / 2 < k) {
        log_warning(&usblgr, "URB wrong size");
        return -EPROTO;
    }
    // Earlier requests and read-ahead are stopped under the device lock; mass_drop takes
    // mass_mutex itself, so it runs after the unlock.
    devusb_lock();
    cancel_device_before(r);
    urb_stop_caching_locked(d, r, -1);
    devusb_unlock();
    mass_drop(d, -1);
    bool leave = false;
    // Under this quirk a matching value leaves the configuration alone; with no cached
    // configuration the device is asked, and LIBUSB_ERROR_NOT_FOUND counts as no match.
    if (device_quirks(d) & QUIRK_SAME_CONFIG) {
        if (d->active_config) {
            leave = d->active_config->bConfigurationValue == value;
        } else {
            libusb_config_descriptor *c = nullptr;
            int e = libusb_get_active_config_descriptor(libusb_get_device(d->handle), &c);
            if (e == 0) {
                leave = c->bConfigurationValue == value;
                libusb_free_config_descriptor(c);
            } else if (e != LIBUSB_ERROR_NOT_FOUND) {
                log_debug(&usblgr, "getting active cfg descriptor (cfg=%d): %d, errno=%d",
                          int(value), e, errno);
                return e;
            }
        }
    }
    // When only some interfaces are shared, the same value never reconfigures the device for its
    // other holders.
    if (d->active_config && d->active_config->bConfigurationValue == value &&
        d->shared_mask != -1)
        leave = true;
    if (leave) {
        log_debug(&usblgr, "skipping configuration");
    } else {
        if (d->active_config && d->active_config->bConfigurationValue == value)
            log_debug(&usblgr, "lightweight device reset");
        // Interfaces are released before the configuration changes and claimed again afterwards.
        unclaim_all_interfaces(d, false);
        int cfg = int(value);
        // Value 0 maps to -1, the libusb unconfigured state, unless a configuration actually
        // numbered 0 exists.
        if (value == 0) {
            cfg = -1;
            for (auto &c : d->pub.configs) {
                if (c.config && c.config->bConfigurationValue == 0) cfg = 0;
            }
        }
        // Under this quirk -1 becomes 0, and a real configuration is preceded by an explicit
        // switch to 0 whose result is only logged.
        if (device_quirks(d) & QUIRK_UNCONFIGURE_FIRST) {
            if (cfg == -1) {
                cfg = 0;
            } else if (value >= 1) {
                int u = libusb_set_configuration(d->handle, 0);
                log_debug(&usblgr, "set unconfigured state: %d, errno=%d", u, errno);
            }
        }
        int e = libusb_set_configuration(d->handle, cfg);
        if (e < 0) {
            log_debug(&usblgr, "set configuration: %d, errno=%d", e, errno);
            return e;
        }
        e = claim_all_interfaces(d);
        if (e < 0) return e;
    }
    if (!d->active_config) return LIBUSB_ERROR_OTHER;
    // The endpoint records follow the 2 x k pair bytes, for example at offset 4 when k = 2.
    if (k > 0) {
        size_t remain = h.transfer_length - 2 * size_t(k);
        size_t off = 2 * size_t(k);
        int res = 0;
        for (unsigned i = 0; i < k; i++) {
            int intf = r->pub.data[2 * i];
            int alt = r->pub.data[2 * i + 1];
            log_debug(&usblgr, "setting interfaces: %d alt=%d", intf, alt);
            // Records are filled even when the switch failed; the loop then stops and returns that
            // error.
            res = set_alt_interface(d, intf, alt);
            const libusb_interface_descriptor *a = find_alt(d->active_config, unsigned(intf), unsigned(alt));
            size_t e = a ? a->bNumEndpoints : 0;
            // An interface with 3 endpoints needs 24 bytes of what remains; too few stops the loop
            // and returns the last result.
            if (remain < 8 * e) {
                log_warning(&usblgr, "size mismatch");
                break;
            }
            fill_endpoint_records(r, off, a);
            off += 8 * e;
            remain -= 8 * e;
            if (res < 0) break;
        }
        return res;
    }
    // Without pairs, every interface is set to its first listed setting, and the first failure is
    // returned.
    log_debug(&usblgr, "setting all interfaces");
    for (int i = 0; i < d->active_config->bNumInterfaces; i++) {
        const libusb_interface &intf = d->active_config->interface[i];
        if (intf.num_altsetting < 1) continue;
        int res = set_alt_interface(d, intf.altsetting[0].bInterfaceNumber,
                                    intf.altsetting[0].bAlternateSetting);
        if (res < 0) return res;
    }
    return 0;
}

int select_interface(urb_rec *r, dev_rec *d)
{
    net_urb_header &h = r->pub.hdr;
    // setup[0] is the interface number and setup[1] the alternate setting.
    int intf = h.setup[0];
    int alt = h.setup[1];
    if (r->pub.data_length < h.transfer_length || h.transfer_length > r->room) {
        log_warning(&usblgr, "wrong size specified in URB");
        return -EPROTO;
    }
    // Read-ahead and earlier requests on every endpoint of every setting of the interface are
    // stopped before the switch.
    if (d->active_config) {
        devusb_lock();
        for (int i = 0; i < d->active_config->bNumInterfaces; i++) {
            const libusb_interface &it = d->active_config->interface[i];
            for (int a = 0; a < it.num_altsetting; a++) {
                if (it.altsetting[a].bInterfaceNumber != intf) continue;
                for (int e = 0; e < it.altsetting[a].bNumEndpoints; e++) {
                    uint8_t ep = it.altsetting[a].endpoint[e].bEndpointAddress;
                    urb_stop_caching_locked(d, r, ep);
                    cancel_endpoint_before(r, ep);
                }
            }
        }
        devusb_unlock();
    }
    int res = set_alt_interface(d, intf, alt);
    const libusb_interface_descriptor *a = find_alt(d->active_config, unsigned(intf), unsigned(alt));
    size_t e = a ? a->bNumEndpoints : 0;
    // Records start at offset 0; a length too short for 8 bytes per endpoint only logs, and the
    // switch result is returned either way.
    if (h.transfer_length < 8 * e) log_warning(&usblgr, "size mismatch");
    else fill_endpoint_records(r, 0, a);
    return res;
}

int urb_submit_special(urb_rec *r, dev_rec *d)
{
    net_urb_header &h = r->pub.hdr;
    switch (h.function) {
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        log_debug(&usblgr, "trying to submit special urb");
        log_debug(&usblgr, "get current frame number: return 0");
        // The device's frame value goes into the first four setup bytes, little-endian.
        rt::put_le32(h.setup, d->frame);
        return 0;
    case URB_FUNCTION_MV_SELECT_CONFIGURATION:
        log_debug(&usblgr, "trying to submit special urb");
        return select_configuration(r, d);
    case URB_FUNCTION_MV_SELECT_INTERFACE:
        log_debug(&usblgr, "trying to submit special urb");
        return select_interface(r, d);
    case URB_FUNCTION_MV_RESET_PIPE: {
        log_debug(&usblgr, "trying to submit special urb");
        // These functions carry no data back.
        h.transfer_length = 0;
        uint8_t ep = endpoint_of(r);
        log_debug(&usblgr, "reset pipe: 0x%x", ep);
        devusb_lock();
        urb_stop_caching_locked(d, r, ep);
        cancel_endpoint_before(r, ep);
        devusb_unlock();
        mass_drop(d, ep);
        // The clear-halt result is only logged; the function always reports success.
        int e = libusb_clear_halt(d->handle, ep);
        log_debug(&usblgr, "libusb_clear_halt: %d, errno=%d", e, errno);
        return 0;
    }
    case URB_FUNCTION_MV_RESET_PORT: {
        log_debug(&usblgr, "trying to submit special urb");
        h.transfer_length = 0;
        if (device_quirks(d) & QUIRK_NO_PORT_RESET) {
            log_warning(&usblgr, "reset is skipping");
            return 0;
        }
        log_debug(&usblgr, "cancelling urbs before resetting port...");
        devusb_lock();
        urb_stop_caching_locked(d, r, -1);
        cancel_device_before(r);
        devusb_unlock();
        mass_drop(d, -1);
        int e = libusb_reset_device(d->handle);
        if (e < 0) {
            log_error(&usblgr, "cannot reset device: %d", e);
            return e;
        }
        log_debug(&usblgr, "synchronous reset, claiming interfaces");
        // The result of claiming again is ignored once the reset succeeded.
        claim_all_interfaces(d);
        return 0;
    }
    case URB_FUNCTION_MV_CANCEL_URB:
        log_debug(&usblgr, "trying to submit special urb");
        log_debug(&usblgr, "request to cancel urb seq=0x%x", h.seq);
        h.transfer_length = 0;
        devusb_lock();
        urb_stop_caching_locked(d, r, endpoint_of(r));
        cancel_seq_before(r);
        // Marks this request detached; cache_decide_locked ignores detached requests.
        r->flags |= URB_F_DETACHED;
        devusb_unlock();
        return 0;
    default:
        return -EINVAL;
    }
}

// Requests to an interface, or to an endpoint of an interface, that is not
// shared never reach the device. Of the requests to the device itself, those
// that change it for every interface (SET_CONFIGURATION, SET_ADDRESS,
// SET_FEATURE) are refused too: the holder of some interfaces changes the
// configuration through the select-configuration function only.
bool recipient_shared(const dev_rec *d, uint8_t type, uint8_t req, uint16_t index)
{
    // A mask of -1 means the whole device is shared, so every request passes.
    if (d->shared_mask == -1) return true;
    unsigned n;
    // bmRequestType without its direction bit: 0 is a standard request to
    // the device.
    if ((type & 0x7f) == 0 &&
        (req == LIBUSB_REQUEST_SET_CONFIGURATION || req == LIBUSB_REQUEST_SET_ADDRESS ||
         req == LIBUSB_REQUEST_SET_FEATURE)) {
        log_warning(&usblgr, "device request 0x%02x refused: only some interfaces are shared", req);
        return false;
    }
    // The low two bits of bmRequestType pick the recipient.
    switch (type & LIBUSB_RECIPIENT_OTHER) {
    case LIBUSB_RECIPIENT_INTERFACE:
        n = index & 0xff;
        break;
    case LIBUSB_RECIPIENT_ENDPOINT: {
        uint8_t ep = uint8_t(index & 0xff);
        // Endpoint number 0 in either direction is the default pipe and always passes.
        if ((ep & 0x0f) == 0) return true;
        int i = interface_of_endpoint(d->active_config, ep);
        if (i < 0) {
            log_warning(&usblgr, "request to endpoint 0x%02x refused: not in the shared interfaces", ep);
            return false;
        }
        n = unsigned(i);
        break;
    }
    default:
        // Device and other recipients pass, apart from the requests refused above.
        return true;
    }
    if (interface_shared(d, n)) return true;
    log_warning(&usblgr, "request to interface #%u refused: not shared", n);
    return false;
}

int urb_fill_ctrl(urb_rec *r, dev_rec *d, libusb_transfer *t)
{
    net_urb_header &h = r->pub.hdr;
    const uint8_t *s = h.setup;
    uint8_t type = s[0], req = s[1];
    uint16_t value = rt::get_le16(s + 2), index = rt::get_le16(s + 4);
    if (h.function != URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR)
        log_debug(&usblgr, "submit ctrl urb: %02x %02x %04x %04x %04x", s[0], s[1], value,
                  index, rt::get_le16(s + 6));
    // Direction from the transfer flags, used as bit 7 of the request types built below.
    uint8_t dir = (h.transfer_flags & USBD_TRANSFER_DIRECTION_IN) ? 0x80 : 0;
    bool short_ok = false;
    switch (h.function) {
    case URB_FUNCTION_CONTROL_TRANSFER:
        log_debug(&usblgr, "control transfer");
        break;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT: {
        const char *what = h.function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE ? "device"
                           : h.function == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE ? "interface"
                                                                                      : "endpoint";
        log_debug(&usblgr, "urb: get descriptor from %s", what);
        // Standard IN requests to device, interface or endpoint; value and index keep the client's
        // setup bytes.
        type = h.function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE ? 0x80
               : h.function == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE ? 0x81 : 0x82;
        req = LIBUSB_REQUEST_GET_DESCRIPTOR;
        // Short replies are normal for these requests, so libusb must not fail them.
        short_ok = true;
        break;
    }
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
        log_debug(&usblgr, "urb: set feature to endpoint");
        type = dir | 0x02;
        req = LIBUSB_REQUEST_SET_FEATURE;
        break;
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
        log_debug(&usblgr, "urb: clear feature to endpoint");
        type = dir | 0x02;
        req = LIBUSB_REQUEST_CLEAR_FEATURE;
        break;
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER: {
        static const struct { uint16_t f; const char *n; uint8_t t; } m[] = {
            {URB_FUNCTION_GET_STATUS_FROM_DEVICE, "device", 0x80},
            {URB_FUNCTION_GET_STATUS_FROM_INTERFACE, "interface", 0x81},
            {URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, "endpoint", 0x82},
            {URB_FUNCTION_GET_STATUS_FROM_OTHER, "other", 0x83},
        };
        for (auto &e : m) {
            if (e.f != h.function) continue;
            log_debug(&usblgr, "urb: get status from %s", e.n);
            type = e.t;
        }
        req = LIBUSB_REQUEST_GET_STATUS;
        value = 0;
        // Device and other status requests always send index 0.
        if (h.function == URB_FUNCTION_GET_STATUS_FROM_DEVICE ||
            h.function == URB_FUNCTION_GET_STATUS_FROM_OTHER)
            index = 0;
        short_ok = true;
        break;
    }
    case URB_FUNCTION_VENDOR_DEVICE: log_debug(&usblgr, "vendor device request"); type = dir | 0x40; break;
    case URB_FUNCTION_VENDOR_INTERFACE: log_debug(&usblgr, "vendor interface request"); type = dir | 0x41; break;
    case URB_FUNCTION_VENDOR_ENDPOINT: log_debug(&usblgr, "vendor endpoint request"); type = dir | 0x42; break;
    case URB_FUNCTION_VENDOR_OTHER: log_debug(&usblgr, "vendor other request"); type = dir | 0x43; break;
    case URB_FUNCTION_CLASS_DEVICE: log_debug(&usblgr, "class device request"); type = dir | 0x20; break;
    case URB_FUNCTION_CLASS_INTERFACE: log_debug(&usblgr, "class interface request"); type = dir | 0x21; break;
    case URB_FUNCTION_CLASS_ENDPOINT: log_debug(&usblgr, "class endpoint request"); type = dir | 0x22; break;
    case URB_FUNCTION_CLASS_OTHER: log_debug(&usblgr, "class other request"); type = dir | 0x23; break;
    case URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR:
        log_debug(&usblgr, "submit urb: %02x %02x %02x %04x", s[0], s[1], s[2], rt::get_le16(s + 3));
        log_debug(&usblgr, "urb: get ms feature descriptor");
        if (s[2] != 0) {
            log_error(&usblgr, "feature page index not supported: %02x", s[2]);
            return -EOPNOTSUPP;
        }
        // Byte 0 of the setup gives the recipient bits, with the IN bit forced; byte 1 becomes the
        // high byte of value and bytes 3-4 the index.
        type = s[0] | 0x80;
        req = 0;
        value = uint16_t(s[1] << 8);
        index = rt::get_le16(s + 3);
        break;
    default:
        log_error(&usblgr, "unknown urb function: 0x%x", unsigned(h.function));
        return -EOPNOTSUPP;
    }
    // Other functions leave the transfer flags as they were set before this call.
    if (short_ok) t->flags &= uint8_t(~LIBUSB_TRANSFER_SHORT_NOT_OK);
    uint32_t len = h.transfer_length;
    // wLength is 16 bits, and the data must fit the request's data area.
    if (len > 0xffff || len > r->room) {
        log_warning(&usblgr, "control data length %u out of range", len);
        return -EINVAL;
    }
    if (!recipient_shared(d, type, req, index)) return -EACCES;
    // A Bulk-Only Mass Storage Reset ends the command in progress.
    if (type == 0x21 && req == 0xff) mass_drop(d, -1);
    // Other threads read the function (for delivery order) under the lock.
    devusb_lock();
    h.function = URB_FUNCTION_CONTROL_TRANSFER;
    devusb_unlock();
    log_debug(&usblgr, "submit (fixed) ctrl urb: %02x %02x %04x %04x %04x", type, req, value,
              index, len);
    uint8_t *buf = r->pub.data;
    // libusb wants the 8-byte setup packet at the start of the buffer, so the client data moves up
    // by 8; memmove because the ranges overlap.
    memmove(buf + LIBUSB_CONTROL_SETUP_SIZE, buf, len);
    buf[0] = type;
    buf[1] = req;
    rt::put_le16(buf + 2, value);
    rt::put_le16(buf + 4, index);
    rt::put_le16(buf + 6, uint16_t(len));
    // Time-out 0: the transfer waits until it completes or is cancelled.
    libusb_fill_control_transfer(t, d->handle, buf, urb_complete_cb, r, 0);
    return 0;
}

void ctrl_complete_lengths(urb_rec *r, libusb_transfer *t, uint32_t st)
{
    net_urb_header &h = r->pub.hdr;
    // A negative actual length counts as zero.
    uint32_t actual = t->actual_length > 0 ? uint32_t(t->actual_length) : 0;
    log_debug(&usblgr, "ctrl urb completed: seq=0x%x, status=%d, %d bytes",
              h.seq, int(st), int(actual));
    // Clamped to the data area before the data after the setup packet moves back to the start.
    if (actual > r->room) actual = r->room;
    memmove(r->pub.data, r->pub.data + LIBUSB_CONTROL_SETUP_SIZE, actual);
    r->pub.data_length = actual;
    // The reported length becomes what actually moved, not what was asked for.
    h.transfer_length = actual;
}

} // namespace devusb_impl
