// usbfs requests of a program as the kernel's USB core hands them to a host
// controller driver: the remote device model (remote.cpp, usbfs.cpp) turns
// each submission into a kernel-link request (Linux pipe word, URB flags,
// setup packet, isochronous descriptors, OUT data) and each completion back
// into the program's usbfs request. No umockdev and no sockets here.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace usbemu {

// Linux pipe types (bits 30-31 of a pipe word).
enum LinuxPipe : uint32_t { pipe_iso = 0, pipe_int = 1, pipe_control = 2, pipe_bulk = 3 };

// Linux URB transfer flags the kernel derives from usbfs flags.
enum LinuxUrbFlag : uint32_t {
    urb_short_not_ok = 0x0001,
    urb_iso_asap = 0x0002,
    urb_zero_packet = 0x0040,
    urb_no_interrupt = 0x0080,
    urb_dir_in = 0x0200,
};

// One request for the USB core: what CORE_SUBMIT carries after its tag and port.
struct LinkRequest {
    uint32_t pipe = 0;        // type << 30 | endpoint number << 15 | 0x80 for IN (no address bits)
    uint32_t flags = 0;       // LinuxUrbFlag
    uint32_t length = 0;      // transfer length (control: wLength)
    uint32_t iso_count = 0;
    // control: setup packet, then OUT data; iso: iso_count x {offset,
    // length, status} (host-order u32), then OUT data; bulk/int OUT: data.
    std::vector<uint8_t> body;
};

// The usbfs URB as the program submitted it.
struct UsbfsUrb {
    int type = 0;                      // USBDEVFS_URB_TYPE_*
    uint8_t endpoint = 0;
    unsigned flags = 0;                // USBDEVFS_URB_*
    std::span<const uint8_t> buffer;   // control: setup packet + data stage
    std::span<const int> iso_len;      // requested packet lengths
};

// Builds the request for a usbfs URB. ep_type is the endpoint's transfer
// type in the active settings (bmAttributes & 3) or -1 when it has none;
// control URBs ignore it. Returns 0, or the negative errno usbfs answers
// the submission with (-ENOENT no such endpoint, -EINVAL bad type, flags,
// lengths or packets).
int link_request_from_urb(const UsbfsUrb &urb, int ep_type, LinkRequest *out);

// A control request the kernel itself sends for an ioctl (set
// configuration, set interface, clear halt) or for a synchronous control
// transfer.
LinkRequest link_control_request(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                                 uint16_t length, std::span<const uint8_t> out_data = {});

// Standard requests of ioctls that usbfs turns into control transfers.
inline LinkRequest link_set_configuration(int value)
{
    return link_control_request(0x00, 0x09, uint16_t(value < 0 ? 0 : value), 0, 0);
}
inline LinkRequest link_set_interface(unsigned intf, unsigned alt)
{
    return link_control_request(0x01, 0x0b, uint16_t(alt), uint16_t(intf), 0);
}
inline LinkRequest link_clear_halt(uint8_t ep)
{
    return link_control_request(0x02, 0x01, 0, ep, 0);
}

// Per-packet result of an isochronous completion.
struct IsoResult {
    uint32_t offset = 0, actual = 0;
    int32_t status = 0;
};

// Puts a completion's data into the usbfs buffer of the URB it answers:
// control IN data behind the setup packet, bulk/int IN data at the start,
// each isochronous IN packet at its requested offset. Returns the actual
// length usbfs reports, never more than the buffer holds; iso_actual and
// iso_status get each packet's actual length and status (0 and -EXDEV for a
// packet missing from the completion).
int link_apply_completion(int type, uint8_t endpoint, std::span<uint8_t> buffer, std::span<const int> iso_len,
                          uint32_t actual, std::span<const IsoResult> iso, std::span<const uint8_t> data,
                          std::vector<int> *iso_actual, std::vector<int> *iso_status);

} // namespace usbemu
