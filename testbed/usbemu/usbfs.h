// The usbfs side of an emulated device: answers the ioctls that libusb (or
// any usbfs user) sends to /dev/bus/usb/BBB/DDD through umockdev's preload.
#pragma once

#include "device.h"

#include <umockdev.h>

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace usbemu {

struct Urb;
struct UrbDeleter { void operator()(Urb *) const; };

// One plugged (or formerly plugged) device. Slots live until the emulator
// ends, so ioctl handlers never see a freed slot.
struct Slot {
    std::unique_ptr<Device> dev;
    std::string id;
    std::string devnode;    // /dev/bus/usb/001/002
    std::string syspath;    // as umockdev returned it
    std::string nodefile;   // the node's file in the test bed
    UMockdevIoctlBase *handler = nullptr;
    bool gone = false;
    std::mutex *lock = nullptr;    // the emulator's lock, taken by every handler
    UMockdevTestbed *tb = nullptr; // for sysfs attributes that follow the device's state
    std::list<std::unique_ptr<Urb, UrbDeleter>> urbs;   // submitted and not yet reaped
    std::list<std::unique_ptr<Urb, UrbDeleter>> reaped; // handed back; kept until their reply surely went out
    int clients = 0;
    std::map<UMockdevIoctlClient *, size_t> read_pos;   // read() of the node returns the descriptors
};

// Connects the ioctl handler of slot (its devnode must be set).
UMockdevIoctlBase *usbfs_handler_new(Slot *slot);
// Marks the slot unplugged: in-flight URBs complete with -ESHUTDOWN. Returns
// how many were in flight. Caller holds the lock.
size_t usbfs_unplug(Slot *slot);
// URBs in flight (submitted, not completed). Caller holds the lock.
size_t usbfs_in_flight(Slot *slot);
int64_t now_us();

} // namespace usbemu
