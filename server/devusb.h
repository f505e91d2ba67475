// The server's USB devices: one record and one thread per opened device, the
// request queue shared by all devices, submission through libusb's
// asynchronous API and completion on the libusb event thread.
//
// Threads: the main thread queues requests and takes completions; each
// device thread serves its device's part of the queue (a plain control,
// bulk or interrupt request reaches libusb straight from the main thread
// while its device thread is idle); the libusb event thread completes
// transfers. `devusb_mutex` guards the queue, every
// record's state flags, the device list, ids, reference counts, alive flags,
// device features and the live-thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <libusb.h>
#include <pthread.h>

// URB function codes, USBD status values, transfer flags and the URB record
// (net_urb_header) are those of the daemon link.
#include "proto/wire.h"

// ---- Requests --------------------------------------------------------------

// Public part of a request record. `data` holds data_length bytes (isochronous
// descriptors, then data); its room is the larger of the data and requested
// lengths. It follows the record, or lies in a block the record took over
// (OUT data kept where it was received).
struct urb {
    uint32_t cached;           // 1: the completion is read-ahead data
    uint32_t options;          // the requesting client's granted option bits
    uint32_t requested_length; // transfer_length of the request
    uint32_t data_length;      // bytes in data
    net_urb_header hdr;
    uint8_t *data;
};

// State flags of a request record (guarded by devusb_mutex).
enum : uint32_t {
    URB_F_SUBMITTED = 0x1,
    URB_F_COMPLETED = 0x2,
    URB_F_CANCELLING = 0x4,
    URB_F_DETACHED = 0x8,
    URB_F_INTR_READ_AHEAD = 0x10,
    URB_F_CACHED = 0x20,
    URB_F_ISO_RELEASED = 0x40,
    URB_F_MASS_CBW = 0x80,
    URB_F_MASS_RECHUNKED = 0x100,
    URB_F_MASS_TAIL_PENDING = 0x200,
    URB_F_MASS_TAIL = 0x400,
    // Internal actions (records without URB).
    DEV_ACTION_CLAIM = 0x10000,
    DEV_ACTION_UNCLAIM = 0x20000,
    DEV_ACTION_RESET = 0x40000,
    DEV_ACTION_DETACH = 0x80000,
    DEV_ACTION_SET_INTERFACES = 0x100000,
};

// Option bit of the requesting client (urb.options): interrupt IN
// read-ahead.
constexpr uint32_t DEV_URB_OPT_INTR_CACHE = 0x100;

// Largest data or requested length of one request.
constexpr uint32_t DEV_URB_MAX_LENGTH = 0x4000000;
// Default cap of the bytes queued or in flight for one client.
constexpr size_t DEV_URB_CLIENT_CAP_DEFAULT = size_t(256) << 20;

extern pthread_mutex_t devusb_mutex;

// A zeroed record with room for max(data_length, requested_length) bytes, or
// NULL ("invalid urb size" above 64 MiB, or no memory).
urb *dev_urb_alloc(uint32_t data_length, uint32_t requested_length);
// As dev_urb_alloc, and counts the record's room against `client`'s cap
// until it is freed: NULL when the client's queued and in-flight bytes
// would exceed it (the caller answers the request with an error status).
urb *dev_urb_alloc_client(const void *client, uint32_t data_length,
                          uint32_t requested_length);
// As dev_urb_alloc_client for data that already sits in a malloc'ed block
// (data_length bytes at data, inside block): the record takes the block
// over, without a copy, and frees it with itself; its room is data_length,
// which must be at least requested_length. NULL as dev_urb_alloc_client
// (the block then stays the caller's).
urb *dev_urb_adopt_client(const void *client, uint8_t *block, size_t block_size,
                          uint8_t *data, uint32_t data_length, uint32_t requested_length);
void dev_urb_free(urb *u);
// Changes the per-client cap (bytes; 0 restores the default).
void dev_urb_set_client_cap(size_t cap);
// Bytes currently counted for `client`.
size_t dev_urb_client_bytes(const void *client);

// Main thread: queues a request for its device (hdr.device_id). A request for
// a device that is gone completes at once with USBD_STATUS_DEVICE_GONE.
void dev_urb_submit(urb *u);
// Main thread, once per byte read from fd_urb_completed: the first
// deliverable completed request in queue order (unlinked; the caller sends
// and frees it), or NULL. A completed request is deliverable once no earlier
// request of the same device and endpoint is still pending.
urb *dev_urb_get_completed(void);
// Calling thread: while `quiet` is set, requests that complete or become
// deliverable on this thread are not announced on fd_urb_completed. The
// caller takes them itself: it calls dev_urb_get_completed() until NULL
// before it clears the setting.
void dev_urb_quiet_completions(bool quiet);
// Whether a completed request waits to be taken, without taking the lock:
// one made deliverable by this thread, or before this thread last took
// the lock, is seen; one completing elsewhere just now may not be, but
// that one is announced on fd_urb_completed.
bool dev_urb_completed_waiting(void);

// ---- Devices ----------------------------------------------------------------

struct dev_intf {
    uint16_t number;   // 0xFFFF for the device-level entry
    uint16_t cls;
    uint16_t subclass;
    uint16_t protocol;
};

struct dev_info {
    uint8_t bus;
    uint8_t address;
    uint8_t ports[7];
    uint8_t port_count;
    uint16_t vid;
    uint16_t pid;
    uint16_t bcd_device;
    char serial[256];
    uint32_t intf_count;
    dev_intf *intf; // owned
};

struct dev_config {
    uint16_t raw_length;
    uint8_t *raw;                     // owned
    libusb_config_descriptor *config; // owned
};

// A string descriptor as read from the device: bLength first; desc[0] == 0
// when absent.
struct dev_string {
    uint8_t index;
    uint8_t zero;
    uint16_t langid;
    uint8_t desc[256];
};

enum : int { DEV_MAX_CONFIGS = 8 };
enum : int { DEV_STR_MANUFACTURER = 0, DEV_STR_PRODUCT = 1, DEV_STR_SERIAL = 2 };
enum : uint32_t { DEV_SPEED_LOW = 1, DEV_SPEED_FULL = 2, DEV_SPEED_HIGH = 3, DEV_SPEED_SUPER = 4 };

// Public part of a device record: complete before the device is reported
// ready, unchanged afterwards.
struct dev {
    uint32_t id; // 16-bit value, first device 1
    libusb_device *usb_device; // valid while the device is served (the handle holds it)
    libusb_device_descriptor descriptor;
    dev_config configs[DEV_MAX_CONFIGS];
    dev_string strings[3];
    uint32_t speed;
    char product_name[256];
    dev_info info;
};

// Per-client device features, from the client's connect request.
struct dev_features {
    uint32_t iso_cache;      // 1: ISO read-ahead on
    uint32_t iso_cache_time; // ms
    uint32_t intr_cache_off; // 1: no interrupt read-ahead
};

// Creates the record and its thread; the usb device's reference passes to it.
// NULL on failure (the reference then stays with the caller).
dev *dev_alloc(libusb_device *usb_device);
// Tells the thread to stop and drops the caller's reference.
void dev_free(dev *d);
// Joins the device threads that have counted themselves out on
// fd_devusb_cnt (main thread; call after reading a count).
void dev_join_finished_threads(void);
// The ready device with this id that has not been freed, else NULL (takes
// devusb_mutex). The record stays valid until the device manager frees it.
dev *dev_lookup(uint32_t id);

// Internal actions, run on the device thread in order with its requests.
// 0, or -1 when no record can be allocated or the device is gone.
int dev_internal_action(dev *d, uint32_t action, uint32_t arg);
int dev_claim(dev *d);
int dev_unclaim(dev *d);
int dev_reset(dev *d);
// Detaches every queued and running request of the device (their completions
// are dropped), then cancels them on the device thread.
int dev_urb_detach_all(dev *d);
// Interfaces shared (bit i = interface i; -1 all).
int dev_set_sharing_interfaces(dev *d, int32_t mask);
void dev_set_features(dev *d, const dev_features *f);

// True when some configuration of the device has an interface with this
// number (any thread; the descriptors do not change once the device is ready).
bool dev_has_interface(const dev *d, unsigned number);

// Location text "bus-port.port..." of an identity (at least 32 bytes).
void dev_location_text(const dev_info *info, char *buf, size_t size);
