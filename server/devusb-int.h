// Internals of the USB device layer shared by its files: the private request
// and device records, the queue, and the steps of a request's road.
//
//   devusb.cpp         records, device threads, the queue, submission and
//                      completion
//   devusb-ctrl.cpp    control requests and the system's special functions
//   devusb-bulk.cpp    bulk and interrupt requests, mass-storage re-chunking
//   devusb-iso.cpp     isochronous requests, frame counter and pacing
//   devusb-cache.cpp   read-ahead caches
//   devusb-action.cpp  internal actions, interfaces, features and quirks
//
// Not part of the layer's API: only the files above include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <event2/event.h>
#include <libusb.h>
#include <pthread.h>
#include <sys/queue.h>

#include "runtime/byteorder.h"
#include "server/devusb.h"

namespace devusb_impl {

// The record's one wake-up byte has been written (or is owed).
constexpr uint32_t URB_F_SIGNALLED = 0x800;
// An isochronous record already seen by its endpoint's pacing.
constexpr uint32_t URB_F_ISO_PACED = 0x1000;
// A successful completion is dropped (isochronous OUT under the ISO cache).
constexpr uint32_t URB_F_ISO_SILENT = 0x2000;
constexpr uint32_t DEV_ACTION_MASK = 0xFFFF0000;

struct finished_thread;
struct dev_rec;
struct mass_bulk;
struct iso_ep_tmr;

struct urb_rec {
    TAILQ_ENTRY(urb_rec) link;       // urb_queue
    TAILQ_ENTRY(urb_rec) dev_link;   // its device's queue, while qdev is set
    TAILQ_ENTRY(urb_rec) ready_link; // ready_queue, while on_ready
    dev_rec *qdev;
    bool on_ready;
    size_t alloc_size;
    uint8_t *tmp_buf;
    uint8_t *adopted;     // block holding pub.data, freed with the record
    uint32_t tmp_len;     // bytes of output in tmp_buf
    uint32_t flags;
    uint32_t action_arg;
    libusb_transfer *transfer;
    dev_rec *owner;       // device whose thread submitted the transfer
    const void *client;   // counted against this client's cap, or NULL
    uint32_t room;        // bytes of data room (without the setup spare)
    urb pub;              // last: its data area follows
};

TAILQ_HEAD(urb_list, urb_rec);

struct dev_rec {
    dev pub; // first: the public pointer is the record's address
    TAILQ_ENTRY(dev_rec) link;
    bool listed;
    int refcount;
    int alive;
    pthread_t thread;
    finished_thread *finished; // handed to finished_threads when the thread ends
    event_base *base;
    event *submit_ev;
    libusb_device_handle *handle;
    libusb_config_descriptor *active_config;
    uint32_t claimed_mask;
    uint32_t frame;
    int32_t shared_mask;
    dev_features features;
    unsigned inflight;  // transfers submitted and not yet called back
    // The device thread has been woken for its queue and has not yet found
    // it without work (devusb_mutex). While false, the thread runs no
    // request or action: only isochronous records wait for their timers.
    bool servicing;
    pthread_mutex_t mass_mutex;
    bool mass_mutex_ok;
    TAILQ_HEAD(mass_list_head, mass_bulk) mass_list; // guarded by mass_mutex
    TAILQ_HEAD(iso_tmr_head, iso_ep_tmr) iso_timers;  // device thread only
    urb_list dev_queue; // the device's records in queue order (dev_link)
};

TAILQ_HEAD(dev_list_head, dev_rec);

// Every request of every device in submission order (devusb_mutex). Each
// device also keeps its own records in that order, and records that are
// ready for the main thread wait on the ready queue in the order they became
// deliverable: no step walks the requests of other devices.
extern urb_list urb_queue;
// Devices that have an id, in order of id assignment (devusb_mutex).
extern dev_list_head dev_list;
// The listed device with this id, or NULL; constant time (devusb_mutex held).
dev_rec *listed_device_locked(uint32_t id);
// The device served by the calling thread (device threads only).
extern thread_local dev_rec *serving_device;

inline urb_rec *rec_of(urb *u)
{
    return reinterpret_cast<urb_rec *>(reinterpret_cast<char *>(u) -
                                       offsetof(urb_rec, pub));
}
inline dev_rec *rec_of(dev *d) { return reinterpret_cast<dev_rec *>(d); }

inline bool is_action(const urb_rec *r) { return (r->flags & DEV_ACTION_MASK) != 0; }
inline bool is_iso(const urb_rec *r)
{
    return r->pub.hdr.function == URB_FUNCTION_ISOCH_TRANSFER;
}
inline uint8_t endpoint_of(const urb_rec *r) { return uint8_t(r->pub.hdr.pipe & 0xff); }
inline bool endpoint_in(const urb_rec *r) { return (r->pub.hdr.pipe & 0x80) != 0; }
inline uint32_t iso_packets(const urb_rec *r) { return rt::get_le32(r->pub.hdr.setup + 4); }
inline bool in_mask(int32_t mask, unsigned n) { return (uint32_t(mask) >> (n % 32)) & 1; }

// Requests on one endpoint are delivered in their order; control requests
// and the system's own functions share the default pipe.
inline uint8_t order_key(const urb_rec *r)
{
    switch (r->pub.hdr.function) {
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
    case URB_FUNCTION_ISOCH_TRANSFER:
    case URB_FUNCTION_MV_RESET_PIPE:
        return uint8_t(r->pub.hdr.pipe & 0x8f);
    default:
        return 0;
    }
}

// ---- locking and logging ------------------------------------------------------
//
// Nothing is logged while devusb_mutex is held (a stalled log writer would
// stop every device thread): messages are collected under the lock with
// log_locked() and written by devusb_unlock() once the lock is released.

void defer_log(int level, const char *file, int line, const char *function,
               const char *format, ...) __attribute__((format(printf, 5, 6)));
// Writes what this thread collected (lock not held).
void flush_deferred_logs();
extern thread_local bool logs_deferred;

inline void devusb_lock() { pthread_mutex_lock(&devusb_mutex); }
inline void devusb_unlock()
{
    pthread_mutex_unlock(&devusb_mutex);
    if (logs_deferred) flush_deferred_logs();
}

#define log_locked(level, ...)                                                \
    ::devusb_impl::defer_log((level), __FILE__, __LINE__, __func__, __VA_ARGS__)

// ---- queue and completion (devusb.cpp) --------------------------------------

// Wakes d's thread to serve its queue (lock held).
inline void wake_service_locked(dev_rec *d)
{
    d->servicing = true;
    event_active(d->submit_ev, EV_READ, 0);
}
// Queues a record at the end (on d's queue too when d is set).
void queue_append_locked(urb_rec *r, dev_rec *d);
// Takes a record off every queue it is on.
void queue_remove_locked(urb_rec *r);
// Signals the completed records of (device, key) that became deliverable.
void signal_key_locked(dev_rec *d, uint8_t key);
void free_rec_locked(urb_rec *r);
void unlink_free_locked(urb_rec *r);
urb_rec *alloc_rec(uint32_t room);
// USBD status of a libusb error code.
uint32_t libusb_error_status(int err);
// Marks a record completed and signals; a detached one is freed instead.
void finish_locked(urb_rec *r);
void complete_gone_locked(urb_rec *r);
// Ends a request before (or instead of) reaching libusb. `mapped` says that
// `status` is already a USBD status; otherwise `code` is mapped.
void complete_early(urb_rec *r, int code, bool mapped, uint32_t status = 0);
void LIBUSB_CALL urb_complete_cb(libusb_transfer *t);

// Submits a record to libusb (or completes it early): the device thread's
// step, also taken by the main thread for a request that needs none of the
// device thread's work while that thread is idle (dev_urb_submit).
void urb_submit(urb_rec *r, dev_rec *d);
bool direct_submit_ok_locked(const urb_rec *r, const dev_rec *d);

// Cancel walks (devusb_mutex held).
void urb_cancel_action(urb_rec *r);
void cancel_device_before(urb_rec *r);
void cancel_endpoint_before(urb_rec *r, uint8_t ep);
void cancel_seq_before(urb_rec *r);
void urb_detach_all_locked(dev_rec *d);

// ---- control and special requests (devusb-ctrl.cpp) --------------------------

// The alternate setting `alt` of interface `number`, or NULL.
const libusb_interface_descriptor *find_alt(const libusb_config_descriptor *c,
                                            unsigned number, unsigned alt);
// The interface number that owns endpoint `ep` in any of its settings, or -1.
int interface_of_endpoint(const libusb_config_descriptor *c, uint8_t ep);
// Whether a request may reach interface `number` (the shared mask).
bool interface_shared(const dev_rec *d, unsigned number);
int set_alt_interface(dev_rec *d, int interface, int alt);
// 0, a negative errno or libusb error; -EINVAL when not a special function.
int urb_submit_special(urb_rec *r, dev_rec *d);
// 0 (transfer filled) or -EOPNOTSUPP / -EINVAL.
int urb_fill_ctrl(urb_rec *r, dev_rec *d, libusb_transfer *t);
bool recipient_shared(const dev_rec *d, uint8_t type, uint8_t req, uint16_t index);
// Completion lengths of a control transfer.
void ctrl_complete_lengths(urb_rec *r, libusb_transfer *t, uint32_t status);

// ---- bulk and interrupt (devusb-bulk.cpp) ------------------------------------

// urb_fill_bulk's answer for a re-chunked request with nothing to send yet:
// it completes without a transfer (complete_mass_bulk_zero).
constexpr int MASS_ZERO_OUTPUT = 1;
// 0 (transfer filled), MASS_ZERO_OUTPUT or a libusb error.
int urb_fill_bulk(urb_rec *r, dev_rec *d, libusb_transfer *t);
void complete_mass_bulk_zero(urb_rec *r);
void bulk_complete_lengths(urb_rec *r, libusb_transfer *t, uint32_t status);
// Whether ep is the first bulk endpoint of its direction of a Bulk-Only
// mass-storage setting of the active configuration.
bool is_mass_bulk(const dev_rec *d, uint8_t ep);
// Drops the command states on endpoint ep (every one for -1): the next
// command block is read as a command.
void mass_drop(dev_rec *d, int ep);
// Completion thread: sends the tail of a re-chunked command on t. 0 when in
// flight, else a libusb error.
int urb_submit_mass_bulk_tail(urb_rec *r, dev_rec *d, libusb_transfer *t);

// ---- isochronous (devusb-iso.cpp) --------------------------------------------

// Sets every descriptor to {0, desc_status} and both lengths to 8n.
void iso_fill_failed(urb_rec *r, uint32_t desc_status);
int urb_fill_iso(urb_rec *r, dev_rec *d, libusb_transfer *t, uint32_t n);
// Service interval of an isochronous endpoint in 125-microsecond units.
uint32_t get_iso_endpoint_interval(const dev_rec *d, uint8_t ep);
// Queue service (lock held): hands a waiting isochronous record to its
// endpoint's pacing. True when it is released at once.
bool iso_pace_locked(dev_rec *d, urb_rec *r);
void iso_free_timers(dev_rec *d);
void iso_complete_lengths(urb_rec *r, libusb_transfer *t, uint32_t status);

// ---- read-ahead (devusb-cache.cpp) ---------------------------------------------

bool is_iso_caching_supported(const dev_rec *d, uint8_t ep);
// Stops the device's read-ahead (on endpoint ep only when ep >= 0); except
// is left alone. Lock held, device thread.
void urb_stop_caching_locked(dev_rec *d, urb_rec *except, int ep);
// A read-ahead copy of src (not queued), or NULL.
urb_rec *read_ahead_copy(const urb_rec *src);
// Queue service (lock held): the read-ahead decisions for a chosen request.
void cache_decide_locked(urb_rec *r, dev_rec *d);
// Main thread: queues the next read of an interrupt read-ahead chain.
void queue_successor(urb_rec *r);

// ---- internal actions and interfaces (devusb-action.cpp) ---------------------

// Device quirks, by the device descriptor's vid and pid.
enum : uint32_t {
    QUIRK_NO_PORT_RESET = 0x1,      // reset-port requests are skipped
    QUIRK_BULK_TIMEOUT_128 = 0x2,   // bulk below 128 bytes: 1100 ms time-out
    QUIRK_BULK_TIMEOUT_1025 = 0x4,  // bulk below 1025 bytes: 1100 ms time-out
    QUIRK_SAME_CONFIG = 0x8,        // select-configuration of the active value is skipped
    QUIRK_UNCONFIGURE_FIRST = 0x10, // configuration 0 before another; never unconfigured
};
uint32_t device_quirks(const dev_rec *d);

void unclaim_all_interfaces(dev_rec *d, bool give_back);
int claim_all_interfaces(dev_rec *d);
void run_action(urb_rec *r, dev_rec *d);

} // namespace devusb_impl
