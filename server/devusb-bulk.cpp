// Bulk and interrupt requests (function 0x0009) on the endpoint of the
// request's pipe. On the bulk endpoints of mass-storage devices that use the
// Bulk-Only Transport, every command is followed through its command block,
// data and status stages, and the OUT data stream is cut anew into whole
// packets, carrying a remainder from one request to the next; what is left
// at the end of the data stage goes out as an extra "tail" transfer.
#include "server/devusb.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/byteorder.h"
#include "server/devusb-int.h"
#include "server/srvglobals.h"

namespace devusb_impl {

// One command in progress (the device's mass_mutex guards the list).
struct mass_bulk {
    // Links the command into its device's mass_list, where find_state looks it up by either
    // endpoint of the pair.
    TAILQ_ENTRY(mass_bulk) link;
    // Taken from bytes 4-7 of the command block, little-endian; it is only logged here.
    uint32_t tag;
    // Data-stage length from bytes 8-11 of the command block; zero means the next request on
    // either endpoint is already the status stage.
    uint32_t data_length;
    // Bit 7 of byte 12 of the command block; it decides which endpoint's packet size is used and
    // which direction the data stage must take.
    bool data_in;
    // The bulk OUT endpoint on which the command block arrived.
    uint8_t ep_out;
    // First endpoint of the same alternate setting that is not bulk OUT, found by start_command.
    uint8_t ep_in;
    uint32_t remaining;  // data bytes of the command not yet submitted
    uint32_t packet;     // packet size of the data stage's endpoint
    // Bytes held in carry between requests; rechunk keeps this at most one packet once a call
    // ends.
    uint32_t carry_len;
    uint8_t *carry;      // 2 x packet bytes
};

namespace {

// Compared with the first four bytes of an OUT request read as a little-endian word; a mismatch
// means the request is not treated as a command block.
constexpr uint32_t CBW_SIGNATURE = 0x43425355;
constexpr uint32_t CBW_LENGTH = 31;
constexpr uint32_t CSW_LENGTH = 13;

// Linear search; callers hold mass_mutex. Matching either endpoint lets data and status requests
// on the IN endpoint find the state that was created on the OUT endpoint.
mass_bulk *find_state(dev_rec *d, uint8_t ep)
{
    mass_bulk *m;
    TAILQ_FOREACH(m, &d->mass_list, link) {
        if (m->ep_out == ep || m->ep_in == ep) return m;
    }
    return nullptr;
}

// Caller holds mass_mutex; the entry is unlinked before its buffers are freed, so no other lookup
// can reach it.
void free_state(dev_rec *d, mass_bulk *m)
{
    TAILQ_REMOVE(&d->mass_list, m, link);
    free(m->carry);
    delete m;
}

// The alternate setting of the active configuration that has endpoint ep.
const libusb_interface_descriptor *alt_of_endpoint(const libusb_config_descriptor *c, uint8_t ep,
                                                   const libusb_endpoint_descriptor **out)
{
    // A null configuration ends the search at once. The first alternate setting that lists ep
    // wins, and *out is written only when one is found.
    for (int i = 0; c && i < c->bNumInterfaces; i++) {
        const libusb_interface &intf = c->interface[i];
        for (int a = 0; a < intf.num_altsetting; a++) {
            const libusb_interface_descriptor &s = intf.altsetting[a];
            for (int e = 0; e < s.bNumEndpoints; e++) {
                if (s.endpoint[e].bEndpointAddress == ep) {
                    *out = &s.endpoint[e];
                    return &s;
                }
            }
        }
    }
    return nullptr;
}

uint32_t packet_size(const libusb_endpoint_descriptor *e)
{
    // Keeps the low 11 bits, so 0x0200 gives 512 and any bits above bit 10 are dropped; a zero
    // size falls back to 512 so the modulo and division in rechunk never divide by zero.
    uint32_t p = e->wMaxPacketSize & 0x7ff;
    return p ? p : 512;
}

bool is_bulk_out(const libusb_endpoint_descriptor &e)
{
    return (e.bmAttributes & 3) == LIBUSB_TRANSFER_TYPE_BULK && !(e.bEndpointAddress & 0x80);
}

// A new command block on endpoint ep: its state, or a libusb error.
int start_command(dev_rec *d, urb_rec *r, uint8_t ep)
{
    // The caller has already checked that this request is 31 bytes long and starts with the
    // signature.
    const uint8_t *cbw = r->pub.data;
    const libusb_config_descriptor *c = d->active_config;
    if (!c) {
        log_error(&usblgr, "no active configuration");
        return LIBUSB_ERROR_NO_MEM;
    }
    const libusb_endpoint_descriptor *out_ep = nullptr;
    const libusb_interface_descriptor *alt = alt_of_endpoint(c, ep, &out_ep);
    if (!alt) {
        log_error(&usblgr, "unable to find endpoint 0x%02x", ep);
        return LIBUSB_ERROR_NO_MEM;
    }
    const libusb_endpoint_descriptor *in_ep = nullptr;
    // The companion is the first endpoint in the same setting that is not bulk OUT; ep itself is
    // bulk OUT, so it is never picked.
    for (int e = 0; e < alt->bNumEndpoints; e++) {
        if (!is_bulk_out(alt->endpoint[e])) {
            in_ep = &alt->endpoint[e];
            break;
        }
    }
    if (!in_ep) {
        log_error(&usblgr, "unable to find endpoint companion 0x%02x", ep);
        return LIBUSB_ERROR_NO_MEM;
    }
    auto *m = new (std::nothrow) mass_bulk{};
    if (!m) {
        log_error(&usblgr, "no free memory");
        return LIBUSB_ERROR_NO_MEM;
    }
    m->tag = rt::get_le32(cbw + 4);
    m->data_length = rt::get_le32(cbw + 8);
    m->data_in = (cbw[12] & 0x80) != 0;
    m->ep_out = ep;
    m->ep_in = in_ep->bEndpointAddress;
    m->remaining = m->data_length;
    // For an IN command the companion's packet size is used, for an OUT command the size of ep.
    m->packet = packet_size(m->data_in ? in_ep : out_ep);
    // Two packets: rechunk appends up to one whole packet on top of at most one packet already
    // carried.
    m->carry = static_cast<uint8_t *>(malloc(2 * size_t(m->packet)));
    if (!m->carry) {
        delete m;
        log_error(&usblgr, "no free memory");
        return LIBUSB_ERROR_NO_MEM;
    }
    TAILQ_INSERT_TAIL(&d->mass_list, m, link);
    log_debug(&usblgr, "CBW%s tag %u ep 0x%02x/0x%02x: %u byte%s", m->data_in ? "" : " OUT", m->tag,
              m->ep_out, m->ep_in, m->data_length, m->data_length == 1 ? "" : "s");
    return 0;
}

// Cuts a data-stage OUT request into whole packets (see the file comment).
int rechunk(urb_rec *r, mass_bulk *m, uint32_t *flags)
{
    // The client's length; m->remaining has already been reduced by it.
    uint32_t len = r->pub.hdr.transfer_length;
    uint32_t p = m->packet;
    if (len % p && m->remaining > 0) log_warning(&usblgr, "short packet: %u/%u", len, p);
    // Room for every whole packet of the request plus one more built from carried bytes, for
    // example 1000 bytes with p = 512 gives 1024.
    size_t room = (size_t(len) / p + 1) * p;
    auto *out = static_cast<uint8_t *>(malloc(room));
    if (!out) {
        log_error(&usblgr, "no free memory");
        return LIBUSB_ERROR_NO_MEM;
    }
    size_t olen = 0;
    const uint8_t *src = r->pub.data;
    // Each full input packet is appended after the carried bytes, and the first p bytes of carry
    // go out.
    for (uint32_t i = 0; i < len / p; i++) {
        memcpy(m->carry + m->carry_len, src + size_t(i) * p, p);
        memcpy(out + olen, m->carry, p);
        olen += p;
        // Shifts the last carry_len bytes of the window to the front, so the carried count stays
        // the same.
        memmove(m->carry, m->carry + p, m->carry_len);
    }
    uint32_t rest = len % p;
    // Appends the partial packet at the end; carry_len now stays under 2 x p.
    memcpy(m->carry + m->carry_len, src + size_t(len / p) * p, rest);
    m->carry_len += rest;
    // Example: p = 512, 100 carried, 1000 in: the loop sends 512 and carries 100, the rest adds
    // 488 to make 588, so 512 more go out and 76 stay carried.
    if (m->carry_len > p) {
        memcpy(out + olen, m->carry, p);
        olen += p;
        m->carry_len -= p;
        memmove(m->carry, m->carry + p, m->carry_len);
    } else if (m->remaining == 0) {
        memcpy(out + olen, m->carry, m->carry_len);
        olen += m->carry_len;
        m->carry_len = 0;
    }
    log_debug(&usblgr, "length %zu byte%s", olen, olen == 1 ? "" : "s");
    // More than a packet was left at the end, so the remainder needs a separate tail transfer.
    if (m->remaining == 0 && m->carry_len > 0) *flags |= URB_F_MASS_TAIL_PENDING;
    *flags |= URB_F_MASS_RECHUNKED;
    // out replaces any earlier temporary buffer and is owned by the request from now on; olen may
    // be zero.
    free(r->tmp_buf);
    r->tmp_buf = out;
    r->tmp_len = uint32_t(olen);
    return 0;
}

// Follows the command sequence for a request on a mass-storage endpoint:
// 0 (submit it, re-chunked or not; *flags gets the bits to set) or a libusb
// error.
int urb_submit_mass_bulk(urb_rec *r, dev_rec *d, uint32_t *flags)
{
    uint8_t ep = endpoint_of(r);
    uint32_t len = r->pub.hdr.transfer_length;
    int res = 0;
    // Held for the whole step, so find, update and free of a state happen as one step for each
    // request.
    pthread_mutex_lock(&d->mass_mutex);
    mass_bulk *m = find_state(d, ep);
    // With no command in progress only a valid command block starts one; any other request just
    // logs a warning and goes out unchanged with result 0.
    if (!m) {
        if (ep & 0x80) {
            log_warning(&usblgr, "IN packet before CBW");
        } else if (len != CBW_LENGTH || rt::get_le32(r->pub.data) != CBW_SIGNATURE) {
            log_warning(&usblgr, "OUT packet before CBW");
        } else {
            res = start_command(d, r, ep);
            if (res == 0) *flags |= URB_F_MASS_CBW;
        }
    } else if (m->remaining > 0) {
        log_debug(&usblgr, "packet: left %u, remained %u, current %u, portion %u", m->remaining,
                  m->carry_len, len, m->packet);
        // A request longer than what is left is clamped, so the next request is treated as the
        // status stage.
        if (len > m->remaining) {
            log_error(&usblgr, "overflow: %u/%u", len, m->remaining);
            m->remaining = 0;
        } else {
            m->remaining -= len;
        }
        // IN data goes out unchanged; only OUT data is re-chunked.
        if (m->data_in) {
            if (!(ep & 0x80)) {
                log_error(&usblgr, "OUT packet for IN CBW");
                res = LIBUSB_ERROR_INVALID_PARAM;
            }
        } else if (ep & 0x80) {
            log_error(&usblgr, "IN packet for OUT CBW");
            res = LIBUSB_ERROR_INVALID_PARAM;
        } else {
            res = rechunk(r, m, flags);
        }
    } else {
        // Whatever arrives after the data stage ends the command: its state is freed even if this
        // is not a 13-byte IN status.
        if (!(ep & 0x80)) log_warning(&usblgr, "OUT packet instead of CSW");
        else if (len == CSW_LENGTH) log_debug(&usblgr, "CSW");
        else log_warning(&usblgr, "IN packet instead of CSW");
        free_state(d, m);
    }
    pthread_mutex_unlock(&d->mass_mutex);
    return res;
}

// Bulk transfers of the time-out quirks (see device_quirks).
unsigned bulk_timeout(const dev_rec *d, uint32_t len)
{
    // Example: with the 128 quirk, a 100-byte transfer gets 1100 and a 500-byte one gets 0, the
    // libusb value for no time-out.
    uint32_t q = device_quirks(d);
    if ((q & QUIRK_BULK_TIMEOUT_128) && len < 128) return 1100;
    if ((q & QUIRK_BULK_TIMEOUT_1025) && len < 1025) return 1100;
    return 0;
}

} // namespace

bool is_mass_bulk(const dev_rec *d, uint8_t ep)
{
    // Without an active configuration no endpoint is treated as mass storage.
    const libusb_config_descriptor *c = d->active_config;
    if (!c) {
        log_error(&usblgr, "no active configuration");
        return false;
    }
    for (int i = 0; i < c->bNumInterfaces; i++) {
        const libusb_interface &intf = c->interface[i];
        for (int a = 0; a < intf.num_altsetting; a++) {
            const libusb_interface_descriptor &s = intf.altsetting[a];
            // Only alternate settings of the mass-storage class with one of these subclass and
            // protocol values are looked at.
            if (s.bInterfaceClass != LIBUSB_CLASS_MASS_STORAGE ||
                (s.bInterfaceSubClass != 1 && s.bInterfaceSubClass != 6) ||
                s.bInterfaceProtocol != 0x50)
                continue;
            // Only the first bulk endpoint of each direction counts.
            bool seen_in = false, seen_out = false;
            for (int e = 0; e < s.bNumEndpoints; e++) {
                const libusb_endpoint_descriptor &x = s.endpoint[e];
                if ((x.bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK) continue;
                bool in = (x.bEndpointAddress & 0x80) != 0;
                bool &seen = in ? seen_in : seen_out;
                if (seen) continue;
                seen = true;
                // ep counts only if it is that first bulk endpoint of its direction; a later bulk
                // endpoint with the same direction never matches.
                if (x.bEndpointAddress == ep) return true;
            }
        }
    }
    return false;
}

// A negative ep drops every command of the device; otherwise only commands that use ep as either
// endpoint are dropped.
void mass_drop(dev_rec *d, int ep)
{
    pthread_mutex_lock(&d->mass_mutex);
    mass_bulk *m = TAILQ_FIRST(&d->mass_list);
    while (m) {
        // Saved before free_state unlinks and frees m.
        mass_bulk *next = TAILQ_NEXT(m, link);
        if (ep < 0 || m->ep_in == ep || m->ep_out == ep) free_state(d, m);
        m = next;
    }
    pthread_mutex_unlock(&d->mass_mutex);
}

int urb_fill_bulk(urb_rec *r, dev_rec *d, libusb_transfer *t)
{
    net_urb_header &h = r->pub.hdr;
    uint8_t ep = endpoint_of(r);
    log_debug(&usblgr, "submit bulk/intr urb to pipe 0x%02x", ep);
    // The data area must hold the whole client length.
    if (h.transfer_length > r->room) return LIBUSB_ERROR_INVALID_PARAM;
    // Bits 8-9 of the pipe give the transfer type: 2 is bulk, 3 is interrupt.
    switch ((h.pipe >> 8) & 3) {
    case 2: {
        log_debug(&usblgr, "bulk transfer of %d bytes", int(h.transfer_length));
        uint8_t *buf = r->pub.data;
        uint32_t len = h.transfer_length;
        if (is_mass_bulk(d, ep)) {
            uint32_t flags = 0;
            int e = urb_submit_mass_bulk(r, d, &flags);
            // The new flag bits are merged under the device lock, which guards r->flags.
            if (flags) {
                devusb_lock();
                r->flags |= flags;
                devusb_unlock();
            }
            // Flags are kept even on an error, so a failed command block still carries
            // URB_F_MASS_CBW.
            if (e != 0) return e;
            if (flags & URB_F_MASS_RECHUNKED) {
                // The data was all carried forward, so no transfer is filled; MASS_ZERO_OUTPUT
                // reports that to the caller.
                if (r->tmp_len == 0) {
                    log_debug(&usblgr, "mass bulk zero submitted");
                    return MASS_ZERO_OUTPUT;
                }
                buf = r->tmp_buf;
                len = r->tmp_len;
            }
        }
        // The time-out follows the client's length, not the re-chunked one.
        libusb_fill_bulk_transfer(t, d->handle, ep, buf, int(len), urb_complete_cb, r,
                                  bulk_timeout(d, h.transfer_length));
        return 0;
    }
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

// Finishes a re-chunked request that had nothing to send as a success with no data; its
// transfer_length stays as the client gave it.
void complete_mass_bulk_zero(urb_rec *r)
{
    net_urb_header &h = r->pub.hdr;
    log_debug(&usblgr, "bulk urb completed: seq=0x%x", h.seq);
    free(r->tmp_buf);
    r->tmp_buf = nullptr;
    r->tmp_len = 0;
    h.status = h.status_copy = USBD_STATUS_SUCCESS;
    r->pub.data_length = 0;
    devusb_lock();
    finish_locked(r);
    devusb_unlock();
}

void bulk_complete_lengths(urb_rec *r, libusb_transfer *t, uint32_t st)
{
    net_urb_header &h = r->pub.hdr;
    // A negative actual length counts as zero.
    uint32_t actual = t->actual_length > 0 ? uint32_t(t->actual_length) : 0;
    log_debug(&usblgr, "bulk/intr urb completed: seq=0x%x, status=%d, %d bytes",
              h.seq, int(st), int(actual));
    // A temporary buffer means a re-chunked or tail transfer sent bytes that differ from the
    // client's.
    if (r->tmp_buf) {
        // Re-chunked: the client's length stands, less what did not go out.
        uint32_t sent = r->tmp_len;
        if (actual < sent) {
            // Example: the client gave 1000, 1024 were queued and 1000 sent: 24 missing, so 976
            // are reported; a shortfall that reaches the client length reports 0.
            if (sent - actual >= h.transfer_length) {
                log_warning(&usblgr, "mass bulk underflow");
                h.transfer_length = 0;
            } else {
                h.transfer_length -= sent - actual;
            }
        }
        r->pub.data_length = 0;
        free(r->tmp_buf);
        r->tmp_buf = nullptr;
        r->tmp_len = 0;
        return;
    }
    // Only IN requests return data; OUT requests report the actual length alone.
    r->pub.data_length = endpoint_in(r) ? actual : 0;
    h.transfer_length = actual;
}

int urb_submit_mass_bulk_tail(urb_rec *r, dev_rec *d, libusb_transfer *t)
{
    uint8_t ep = endpoint_of(r);
    pthread_mutex_lock(&d->mass_mutex);
    mass_bulk *m = find_state(d, ep);
    if (!m) {
        pthread_mutex_unlock(&d->mass_mutex);
        return LIBUSB_ERROR_NOT_FOUND;
    }
    // At least one byte, so an empty carry still gets a buffer to hand over.
    auto *buf = static_cast<uint8_t *>(malloc(m->carry_len ? m->carry_len : 1));
    if (!buf) {
        pthread_mutex_unlock(&d->mass_mutex);
        return LIBUSB_ERROR_NO_MEM;
    }
    memcpy(buf, m->carry, m->carry_len);
    uint32_t len = m->carry_len;
    // Emptied under the mutex, so the same bytes are never sent twice.
    m->carry_len = 0;
    pthread_mutex_unlock(&d->mass_mutex);
    // The request owns the buffer; bulk_complete_lengths frees it on completion.
    free(r->tmp_buf);
    r->tmp_buf = buf;
    r->tmp_len = len;
    libusb_fill_bulk_transfer(t, d->handle, ep, buf, int(len), urb_complete_cb, r, 0);
    // Unlike urb_fill_bulk, this function submits the transfer itself.
    int e = libusb_submit_transfer(t);
    if (e != 0) log_error(&usblgr, "libusb_submit_transfer: %i", e);
    else log_debug(&usblgr, "submitted: %i", e);
    return e;
}

} // namespace devusb_impl
