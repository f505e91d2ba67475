// The remote device model's link to vhcemu's USB core (`usbemu --remote`):
// the devices the core has enumerated on its ports become usbfs devices
// here, and their requests travel to the core as binary frames
// (testbed/vhcemu/core-wire.h). One connection, one reader thread (devices,
// departures, completions) and one writer thread (cancels of departed
// programs, frames of other threads), so that nothing waits on the socket
// while it holds the emulator's lock.
#pragma once

#include "remote-xlate.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace usbemu {

struct Slot;

// A device as the USB core enumerated it.
struct RemoteDevice {
    int port = 0;            // 1-based port of the core's root hub
    int speed = 0;           // link speed code: 1 low, 2 full, 3 high, 4 super
    int bus = 0, dev = 0;
    int config = 0;          // active bConfigurationValue
    std::vector<uint8_t> descriptor;
    std::vector<std::vector<uint8_t>> configs;
    std::string manufacturer, product, serial;
};

// A completion from the core, for usbfs_remote_complete().
struct RemoteCompletion {
    uint32_t tag = 0;
    int32_t status = 0;
    uint32_t actual = 0;
    std::vector<IsoResult> iso;
    std::span<const uint8_t> data;
};

// What the link calls, with the emulator's lock held.
struct RemoteHooks {
    std::function<void(const RemoteDevice &)> device;   // configured (again) on its port
    std::function<void(int port)> gone;                 // its port was disabled
    std::function<void()> closed;                       // the core went away
};

// Connects to vhcemu's control socket at path and switches it to binary
// frames; starts the threads. 0 or a negative errno with a message.
int remote_start(const std::string &path, std::mutex *lock, RemoteHooks hooks, std::string *err);

// Requests to the core; the caller holds the lock. Each returns the tag
// that the completion carries (0 when the core is gone). The frames leave
// in the order of the calls.
uint32_t remote_submit(Slot *slot, int port, const LinkRequest &req);
uint32_t remote_reset(Slot *slot, int port);
void remote_cancel(uint32_t tag);
// Forgets a tag whose completion nobody waits for any more.
void remote_forget(uint32_t tag);

// An ioctl handler sends the frames of its requests itself, without
// waking the writer thread: remote_hold() before it takes the lock,
// remote_flush() once it released it. Frames of other threads go out
// through the writer thread.
void remote_hold();
void remote_flush();

} // namespace usbemu
