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
constexpr uint32_t DEV_ACTION_MASK = 0xFFFF0000;

struct finished_thread;
struct dev_rec;
struct mass_bulk;
struct iso_ep_tmr;

struct urb_rec {
    TAILQ_ENTRY(urb_rec) link;
    size_t alloc_size;
    uint8_t *tmp_buf;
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
    pthread_mutex_t mass_mutex;
    bool mass_mutex_ok;
};

TAILQ_HEAD(dev_list_head, dev_rec);

// Every request of every device in submission order (devusb_mutex).
extern urb_list urb_queue;
// Devices that have an id, in order of id assignment (devusb_mutex).
extern dev_list_head dev_list;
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

// Signals the completed records of (device, key) that became deliverable.
void signal_key_locked(uint32_t device_id, uint8_t key);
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

// Cancel walks (devusb_mutex held).
void urb_cancel_action(urb_rec *r);
void cancel_device_before(urb_rec *r);
void cancel_endpoint_before(urb_rec *r, uint8_t ep);
void cancel_seq_before(urb_rec *r);
void urb_detach_all_locked(uint32_t id);

// ---- control and special requests (devusb-ctrl.cpp) --------------------------

const libusb_interface_descriptor *find_alt(const libusb_config_descriptor *c,
                                            unsigned index, unsigned alt);
int set_alt_interface(dev_rec *d, int interface, int alt);
// 0, a negative errno or libusb error; -EINVAL when not a special function.
int urb_submit_special(urb_rec *r, dev_rec *d);
// 0 (transfer filled) or -EOPNOTSUPP / -EINVAL.
int urb_fill_ctrl(urb_rec *r, dev_rec *d, libusb_transfer *t);
// Completion lengths of a control transfer.
void ctrl_complete_lengths(urb_rec *r, libusb_transfer *t, uint32_t status);

// ---- bulk and interrupt (devusb-bulk.cpp) ------------------------------------

int urb_fill_bulk(urb_rec *r, dev_rec *d, libusb_transfer *t);
void bulk_complete_lengths(urb_rec *r, libusb_transfer *t, uint32_t status);

// ---- isochronous (devusb-iso.cpp) --------------------------------------------

// Sets every descriptor to {0, desc_status} and both lengths to 8n.
void iso_fill_failed(urb_rec *r, uint32_t desc_status);
int urb_fill_iso(urb_rec *r, dev_rec *d, libusb_transfer *t, uint32_t n);
void iso_complete_lengths(urb_rec *r, libusb_transfer *t, uint32_t status);

// ---- internal actions and interfaces (devusb-action.cpp) ---------------------

void unclaim_all_interfaces(dev_rec *d, bool give_back);
int claim_all_interfaces(dev_rec *d);
void run_action(urb_rec *r, dev_rec *d);

} // namespace devusb_impl
