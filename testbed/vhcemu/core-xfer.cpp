// Transfers of the USB core: requests built as Linux's USB core hands them to
// a host controller (pipe words, setup packets, isochronous descriptors),
// their completions kept for the line protocol, cancel, reset, suspend and
// resume.
#include <cerrno>
#include <cstring>

#include "hcdlink/hcd-link.h"
#include "testbed/vhcemu/core.h"
#include "testbed/vhcemu/util.h"

namespace vhc {

namespace {

constexpr uint32_t MAX_ISO_PACKETS = 1024;
constexpr uint32_t MAX_LENGTH = 32u << 20;

// Linux's pipe word: type in bits 30-31, endpoint in bits 15-18, device
// address in bits 8-14, bit 7 for IN.
uint32_t make_pipe(uint32_t type, uint32_t ep, uint32_t devnum)
{
    // Type T, endpoint 0x81 and device 5 give T << 30 | 0x8000 | 0x0500 | 0x80; the endpoint
    // number keeps only 4 bits and the address 7.
    return type << 30 | (ep & 0x0F) << 15 | (devnum & 0x7F) << 8 | (ep & 0x80);
}

} // namespace

// Returns the controller's request number, or 0 with *err set. The payload depends on type:
// control carries the 8 setup bytes, then a zero-filled IN buffer of length bytes or the OUT data;
// isochronous carries the descriptors, then the OUT data; bulk and interrupt carry only OUT data.
uint32_t Core::submit(const Xfer &x, DoneFn done, std::string *err)
{
    if (x.port >= PORT_COUNT || !hc_.port(x.port).enabled) {
        *err = "port not enabled";
        return 0;
    }
    // A suspended port takes no new requests until it is resumed.
    if (dev_[x.port].state == UsbDevice::suspended) {
        *err = "port suspended";
        return 0;
    }
    if (x.length > MAX_LENGTH) {
        *err = "length above " + std::to_string(MAX_LENGTH);
        return 0;
    }
    bool in = (x.ep & 0x80) != 0;
    uint32_t iso_count = 0;
    std::vector<uint8_t> payload;
    switch (x.type) {
    case HCD_PIPE_CONTROL: {
        in = (x.setup[0] & 0x80) != 0;
        const uint32_t wlength = x.setup[6] | uint32_t(x.setup[7]) << 8;
        // wLength is bytes 6-7 little-endian and must equal length: 00 01 there needs length 256.
        if (wlength != x.length) {
            *err = "wLength " + std::to_string(wlength) + " differs from the length " + std::to_string(x.length);
            return 0;
        }
        payload.assign(x.setup, x.setup + 8);
        if (in) {
            payload.resize(8 + size_t(x.length), 0);
        } else {
            if (x.data.size() != x.length) {
                *err = "OUT data must be " + std::to_string(x.length) + " bytes";
                return 0;
            }
            payload.insert(payload.end(), x.data.begin(), x.data.end());
        }
        break;
    }
    case HCD_PIPE_ISOCHRONOUS: {
        iso_count = uint32_t(x.iso.size() / HCD_ISO_DESC_SIZE);
        // The descriptor bytes must form a whole number of records, 1 to 1024 of them.
        if (x.iso.size() % HCD_ISO_DESC_SIZE || !iso_count || iso_count > MAX_ISO_PACKETS) {
            *err = "1 to " + std::to_string(MAX_ISO_PACKETS) + " isochronous packets";
            return 0;
        }
        for (uint32_t i = 0; i < iso_count; i++) {
            const uint8_t *d = x.iso.data() + size_t(i) * HCD_ISO_DESC_SIZE;
            // The sum is taken in 64 bits, so a large offset plus a large length cannot wrap past
            // the check.
            if (uint64_t(hcd_get_u32(d)) + hcd_get_u32(d + 4) > x.length) {
                *err = "isochronous packet " + std::to_string(i) + " beyond the buffer";
                return 0;
            }
        }
        payload = x.iso;
        // Isochronous OUT data is then appended after the descriptors, as for bulk.
        [[fallthrough]];
    }
    default:
        if (!in) {
            if (x.data.size() != x.length) {
                *err = "OUT data must be " + std::to_string(x.length) + " bytes";
                return 0;
            }
            payload.insert(payload.end(), x.data.begin(), x.data.end());
        }
        break;
    }
    const uint32_t pipe =
        make_pipe(x.type, x.type == HCD_PIPE_CONTROL ? (in ? 0x80 : 0) : x.ep, hc_.port(x.port).devnum);
    std::vector<uint8_t> setup;
    if (x.type == HCD_PIPE_CONTROL)
        setup.assign(x.setup, x.setup + 8);
    const unsigned p = x.port;
    // setup is filled only for control transfers. observe runs only while the port's generation
    // still matches, and the caller's callback runs after it.
    const uint64_t gen = dev_[p].generation;
    return hc_.submit(p, HCD_URB_SUBMIT, pipe, x.flags, x.length, iso_count, payload.data(), payload.size(),
                      x.timeout_ms, [this, p, gen, setup, done](Done &d) {
                          if (!setup.empty() && dev_[p].generation == gen)
                              observe(p, setup.data(), d);
                          if (done)
                              done(d);
                      });
}

// What the core learns from a successful standard request on its way back.
void Core::observe(unsigned p, const uint8_t *setup, const Done &d)
{
    // Only a successful request changes the record.
    if (d.status)
        return;
    UsbDevice &dev = dev_[p];
    if (setup[0] == 0x00 && setup[1] == 9) {          // SET_CONFIGURATION
        // The low byte of wValue is the new configuration, and every interface falls back to
        // setting 0, so the recorded alternates are dropped.
        dev.config = setup[2];
        dev.alts.clear();
    } else if (setup[0] == 0x01 && setup[1] == 11) {  // SET_INTERFACE
        // The interface (low byte of wIndex) maps to the alternate setting (low byte of wValue).
        dev.alts[setup[4]] = setup[2];
    }
}

void Core::keep(Done &d)
{
    // The request is no longer in flight; its completion waits in reaped_ in completion order.
    line_pending_.erase(d.seq);
    reaped_.push_back(std::move(d));
}

std::string Core::done_lines(const Done &d) const
{
    std::string s = "done " + std::to_string(d.seq) + " status " + std::to_string(d.status) + " length " +
                    std::to_string(d.actual) + " data " + hex(d.data) + "\n";
    // Records are printed up to iso_count but never beyond the descriptor bytes present; each
    // gives offset, actual length and a signed status.
    for (uint32_t i = 0; i < d.iso_count && (i + 1) * HCD_ISO_DESC_SIZE <= d.iso.size(); i++) {
        const uint8_t *q = d.iso.data() + i * HCD_ISO_DESC_SIZE;
        s += "iso " + std::to_string(i) + " " + std::to_string(hcd_get_u32(q)) + " " +
             std::to_string(hcd_get_u32(q + 4)) + " " + std::to_string(int32_t(hcd_get_u32(q + 8))) + "\n";
    }
    return s;
}

// The completion of a request of the line protocol (or of any of them).
CmdResult Core::reap(const std::string &which, int64_t ms)
{
    // "any" takes the oldest kept completion; a number takes exactly that one.
    const bool any = which == "any";
    uint32_t seq = 0;
    CmdResult r;
    if (!any && !parse_u32(which, &seq)) {
        r.reply = "error bad request number\n";
        return r;
    }
    auto check = [this, any, seq](bool expired) -> std::string {
        for (auto it = reaped_.begin(); it != reaped_.end(); ++it) {
            if (any || it->seq == seq) {
                std::string s = done_lines(*it) + "ok\n";
                reaped_.erase(it);
                return s;
            }
        }
        // A number neither kept nor in flight is unknown. "any" with nothing kept and nothing in
        // flight fails at once instead of waiting.
        if (!any && !line_pending_.count(seq))
            return "error no such request\n";
        if (any && line_pending_.empty())
            return "error nothing pending\n";
        return expired ? "error timed out\n" : "";
    };
    r.reply = check(false);
    if (r.reply.empty()) {
        r.wait = check;
        r.deadline = now_ms() + ms;
    }
    return r;
}

bool Core::reset(unsigned p, std::string *err)
{
    if (p >= PORT_COUNT || !hc_.port(p).enabled) {
        *err = "port not enabled";
        return false;
    }
    UsbDevice &d = dev_[p];
    // A reset is refused during an enumeration or a suspend.
    if (d.state == UsbDevice::enumerating) {
        *err = "busy: enumerating";
        return false;
    }
    if (d.state == UsbDevice::suspended) {
        *err = "port suspended";
        return false;
    }
    if (d.desc.size() != 18) {
        // Nothing known of the device: a bare port reset.
        hc_.notify(p, HCD_URB_RESET);
        return true;
    }
    // As Linux's usb_reset_device: reset, read the descriptors again and
    // put the configuration back.
    enum_begin(p, true);
    return true;
}

bool Core::suspend(unsigned p, bool on, std::string *err)
{
    if (p >= PORT_COUNT || !hc_.port(p).enabled) {
        *err = "port not enabled";
        return false;
    }
    UsbDevice &d = dev_[p];
    if (on) {
        if (d.state == UsbDevice::suspended) {
            *err = "already suspended";
            return false;
        }
        if (d.state == UsbDevice::enumerating) {
            *err = "busy: enumerating";
            return false;
        }
        d.state = UsbDevice::suspended;
        hc_.notify(p, HCD_URB_SUSPEND);
        hc_.event("suspend " + std::to_string(p + 1));
    } else {
        if (d.state != UsbDevice::suspended) {
            *err = "not suspended";
            return false;
        }
        // The state before the suspend is not restored: a device whose descriptor was read becomes
        // configured, otherwise absent.
        d.state = d.desc.empty() ? UsbDevice::absent : UsbDevice::configured;
        hc_.notify(p, HCD_URB_RESUME);
        hc_.event("resume " + std::to_string(p + 1));
    }
    return true;
}

} // namespace vhc
