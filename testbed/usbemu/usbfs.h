// The usbfs side of an emulated device: answers the ioctls that libusb (or
// any usbfs user) sends to /dev/bus/usb/BBB/DDD through umockdev's preload.
#pragma once

#include "device.h"

#include <umockdev.h>

#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
    std::vector<UMockdevIoctlClient *> clients;        // connected programs (a reference each)
    // Our duplicate of each program's connection (usbfs.cpp: watch_connection),
    // watched for the program's end closing; absent when it was not found.
    std::map<UMockdevIoctlClient *, int> conn_fd;
    // Programs that left while umockdev still counts them as connected (a
    // reference each, kept so that umockdev never destroys a client whose
    // connection it holds open).
    std::vector<UMockdevIoctlClient *> lingering;
    std::map<int, UMockdevIoctlClient *> claims;       // interface -> the client that claimed it
    std::map<UMockdevIoctlClient *, size_t> read_pos;   // read() of the node returns the descriptors
    // The node is a FIFO that the emulator keeps full, so that it polls
    // writable (usbfs: "a URB can be reaped") only while it is drained.
    int node_fd = -1;                  // the emulator's own end, non-blocking
    size_t node_pipe_size = 0;         // the FIFO's capacity
    bool node_drained = true;          // a new FIFO is empty: the first settle fills it
    int64_t wake_us = 0;               // earliest time a waiting URB can complete (0: none)
    // A remote device (remote.cpp): the port of vhcemu's USB core it sits
    // on (0: a device emulated here), and the requests the emulator made on
    // behalf of an ioctl that waits for them (set configuration, set
    // interface, clear halt, reset, a synchronous transfer).
    int remote_port = 0;
    std::list<std::unique_ptr<Urb, UrbDeleter>> ops;
};

// Connects the ioctl handler of slot (its devnode must be set and its node
// FIFO open as node_fd).
UMockdevIoctlBase *usbfs_handler_new(Slot *slot);
// Brings a slot up to date: drops the programs that closed the node or ended
// (their claims and URBs), completes what the device can complete now, and
// drains or fills the node's FIFO. Caller holds the lock.
void usbfs_settle(Slot *slot);
// Marks the slot unplugged: in-flight URBs complete with -ESHUTDOWN. Returns
// how many were in flight. Caller holds the lock.
size_t usbfs_unplug(Slot *slot);
// The pacer: a thread that completes timed URBs (interrupt reports,
// isochronous frames) on time, sleeping until the earliest deadline.
// lock is the lock of every slot.
void usbfs_pacer_start(std::mutex *lock);
// Stops it at its next turn. Caller holds the lock.
void usbfs_pacer_stop();
// Waits on the slots' lock (held through g) until a device records an event,
// a URB completes or a program leaves, or until deadline_us.
void usbfs_wait_change(std::unique_lock<std::mutex> &g, int64_t deadline_us);
// URBs in flight (submitted, not completed). Caller holds the lock.
size_t usbfs_in_flight(Slot *slot);
// A remote device's request completed (remote.cpp). Caller holds the lock.
struct RemoteCompletion;
void usbfs_remote_complete(Slot *slot, const RemoteCompletion &c);
int64_t now_us();

} // namespace usbemu
