#include "server/devusb.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <sys/queue.h>
#include <sys/resource.h>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/byteorder.h"
#include "runtime/check.h"
#include "server/devmgr.h"
#include "server/devusb-int.h"
#include "server/libudev.h"
#include "server/rawdesc.h"
#include "server/srvglobals.h"

pthread_mutex_t devusb_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace devusb_impl {

urb_list urb_queue = TAILQ_HEAD_INITIALIZER(urb_queue);
urb_list ready_queue = TAILQ_HEAD_INITIALIZER(ready_queue);
dev_list_head dev_list = TAILQ_HEAD_INITIALIZER(dev_list);
thread_local dev_rec *serving_device;

namespace {
// The listed devices by id (ids are 16-bit), beside dev_list.
constexpr uint32_t ID_SLOTS = 1u << 16;
dev_rec *listed_by_id[ID_SLOTS];
} // namespace

dev_rec *listed_device_locked(uint32_t id)
{
    return id < ID_SLOTS ? listed_by_id[id] : nullptr;
}

// Device threads that have counted themselves out and only have to return:
// the main thread joins them (dev_join_finished_threads), so that a count of
// 0 followed by a join means no device thread is left at all.
struct finished_thread {
    pthread_t thread;
    finished_thread *next;
};

namespace {

uint16_t last_id;
uint32_t thread_count;
bool count_owed;          // the latest count could not be written yet
finished_thread *finished_threads;

unsigned completed_owed;  // wake-up bytes not yet written
thread_local bool completions_quiet; // this thread takes what it completes itself
// Records on ready_queue (changed under devusb_mutex; read without it by
// dev_urb_completed_waiting).
std::atomic<unsigned> ready_count;
size_t client_cap = DEV_URB_CLIENT_CAP_DEFAULT;
std::unordered_map<const void *, size_t> *client_bytes;
pthread_cond_t inflight_cond = PTHREAD_COND_INITIALIZER;

constexpr int INFLIGHT_WAIT_S = 5;

// Descriptors one device takes (its node, its event loop and the loop's
// own) and those always kept free for the rest of the daemon.
constexpr unsigned DEV_FDS_PER_DEVICE = 8;
constexpr unsigned DEV_FDS_RESERVE = 16;
unsigned opening_devices; // threads still opening their device

} // namespace

int descriptors_in_use()
{
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    int n = 0;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] != '.') n++;
    }
    closedir(dir);
    return n - 1; // the listing's own
}

// A new device would still leave the daemon its reserve of descriptors,
// counting what the devices still opening will take.
bool descriptors_left_for_one_more()
{
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return true;
    int used = descriptors_in_use();
    if (used < 0) return true;
    devusb_lock();
    uint64_t opening = opening_devices;
    devusb_unlock();
    uint64_t need = uint64_t(used) + (opening + 1) * DEV_FDS_PER_DEVICE + DEV_FDS_RESERVE;
    if (need <= rl.rlim_cur) return true;
    log_error(&usblgr, "unable to open another device: %s (%d descriptors in use, %llu more "
              "needed, limit %llu)", strerror(EMFILE), used,
              (unsigned long long)(need - uint64_t(used)), (unsigned long long)rl.rlim_cur);
    return false;
}

// Reports the device ready or not; it no longer counts as opening.
void report_ready(dev_rec *d, int ok)
{
    devusb_lock();
    opening_devices--;
    devusb_unlock();
    device_ready(&d->pub, ok);
}

void ensure_evthreads()
{
    static std::once_flag once;
    std::call_once(once, [] { evthread_use_pthreads(); });
    srv_libevent_logging();
}

// ---- deferred log lines ---------------------------------------------------------

namespace {

struct deferred_line {
    int level;
    const char *file;
    int line;
    const char *function;
    std::string text;
};
thread_local std::vector<deferred_line> deferred_lines;

} // namespace

thread_local bool logs_deferred;

void defer_log(int level, const char *file, int line, const char *function,
               const char *format, ...)
{
    if (level > __atomic_load_n(&usblgr.level, __ATOMIC_RELAXED)) return;
    char buf[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    try {
        deferred_lines.push_back({level, file, line, function, buf});
    } catch (const std::bad_alloc &) {
        return;
    }
    logs_deferred = true;
}

void flush_deferred_logs()
{
    logs_deferred = false;
    std::vector<deferred_line> lines;
    lines.swap(deferred_lines);
    for (const deferred_line &l : lines)
        __logx(&usblgr, l.level, l.file, l.line, l.function, "%s", l.text.c_str());
    lines.clear();
    if (deferred_lines.empty()) deferred_lines.swap(lines); // keeps the capacity
}

// ---- wake-up bytes (devusb_mutex held) --------------------------------------

void flush_completed_locked()
{
    while (completed_owed > 0) {
        uint8_t b = 0;
        if (srv_pipe_write(fd_urb_completed[1], &b, 1) != 0) break;
        completed_owed--;
    }
}

void write_count_locked()
{
    uint32_t v = thread_count;
    count_owed = srv_pipe_write(fd_devusb_cnt[1], &v, sizeof v) != 0;
}

void mark_signalled_locked(urb_rec *r)
{
    r->flags |= URB_F_SIGNALLED;
    if (!completions_quiet) completed_owed++;
    TAILQ_INSERT_TAIL(&ready_queue, r, ready_link);
    r->on_ready = true;
    ready_count.fetch_add(1, std::memory_order_release);
}

// Signals every completed record of (device, key) that has become
// deliverable: records up to the first one still pending.
void signal_key_locked(dev_rec *d, uint8_t key)
{
    urb_rec *r;
    TAILQ_FOREACH(r, &d->dev_queue, dev_link) {
        if (is_action(r) || order_key(r) != key) continue;
        if (r->flags & URB_F_DETACHED) continue;
        if (!(r->flags & URB_F_COMPLETED)) break;
        if (!(r->flags & URB_F_SIGNALLED)) mark_signalled_locked(r);
    }
    flush_completed_locked();
}

void queue_append_locked(urb_rec *r, dev_rec *d)
{
    TAILQ_INSERT_TAIL(&urb_queue, r, link);
    if (d) {
        TAILQ_INSERT_TAIL(&d->dev_queue, r, dev_link);
        r->qdev = d;
    }
}

void queue_remove_locked(urb_rec *r)
{
    TAILQ_REMOVE(&urb_queue, r, link);
    if (r->qdev) {
        TAILQ_REMOVE(&r->qdev->dev_queue, r, dev_link);
        r->qdev = nullptr;
    }
    if (r->on_ready) {
        TAILQ_REMOVE(&ready_queue, r, ready_link);
        r->on_ready = false;
        ready_count.fetch_sub(1, std::memory_order_relaxed);
    }
}

// ---- record memory ----------------------------------------------------------

void free_rec_locked(urb_rec *r)
{
    if (r->client && client_bytes) {
        auto it = client_bytes->find(r->client);
        if (it != client_bytes->end()) {
            it->second -= std::min(it->second, r->alloc_size);
            if (it->second == 0) client_bytes->erase(it);
        }
    }
    free(r->tmp_buf);
    free(r->adopted);
    if (r->transfer) libusb_free_transfer(r->transfer);
    free(r);
}

void unlink_free_locked(urb_rec *r)
{
    queue_remove_locked(r);
    free_rec_locked(r);
}

urb_rec *alloc_rec(uint32_t room)
{
    size_t size = offsetof(urb_rec, pub) + sizeof(urb) + size_t(room) + 8;
    auto *r = static_cast<urb_rec *>(calloc(1, size));
    if (!r) return nullptr;
    r->alloc_size = size;
    r->room = room;
    r->pub.data = reinterpret_cast<uint8_t *>(r) + offsetof(urb_rec, pub) + sizeof(urb);
    return r;
}

// ---- completion -------------------------------------------------------------

uint32_t libusb_error_status(int err)
{
    switch (err) {
    case 0: return USBD_STATUS_SUCCESS;
    case LIBUSB_ERROR_NO_MEM: return USBD_STATUS_INSUFFICIENT_RESOURCES;
    case LIBUSB_ERROR_NO_DEVICE: return USBD_STATUS_DEVICE_GONE;
    default: return USBD_STATUS_CRC;
    }
}

uint32_t early_status(int code)
{
    if (code == 0) return USBD_STATUS_SUCCESS;
    if (code == -EBUSY) return USBD_STATUS_ERROR_BUSY;
    if (code == -ENOMEM) return USBD_STATUS_INSUFFICIENT_RESOURCES; // also LIBUSB_ERROR_NOT_SUPPORTED
    if (code == -EOPNOTSUPP) return USBD_STATUS_NOT_SUPPORTED;
    if (code == -ENODEV) return USBD_STATUS_DEVICE_GONE;
    return USBD_STATUS_CRC;
}

// Marks a record completed (lock held) and signals what became deliverable.
// A detached record is unlinked and freed instead.
void finish_locked(urb_rec *r)
{
    dev_rec *d = r->qdev;
    uint8_t key = order_key(r);
    if (r->flags & URB_F_DETACHED) {
        unlink_free_locked(r);
        if (d) signal_key_locked(d, key);
        return;
    }
    r->flags |= URB_F_COMPLETED;
    if (d) {
        signal_key_locked(d, key);
    } else if (!(r->flags & URB_F_SIGNALLED)) {
        // No device queue (the device is gone): deliverable at once.
        mark_signalled_locked(r);
        flush_completed_locked();
    }
}

// Completes a request that cannot run because its device is gone.
void complete_gone_locked(urb_rec *r)
{
    r->pub.hdr.status = r->pub.hdr.status_copy = USBD_STATUS_DEVICE_GONE;
    if (is_iso(r)) {
        iso_fill_failed(r, 1);
    } else {
        r->pub.hdr.transfer_length = 0;
        r->pub.data_length = 0;
    }
    finish_locked(r);
}

// Ends a request before (or instead of) reaching libusb. `mapped` says that
// `code` is already a USBD status.
void complete_early(urb_rec *r, int code, bool mapped, uint32_t status)
{
    log_debug(&usblgr, "early urb completion with status: %d", code);
    uint32_t st = mapped ? status : early_status(code);
    r->pub.hdr.status = st;
    r->pub.hdr.status_copy = st;
    if (is_iso(r)) {
        iso_fill_failed(r, 1);
    } else if (st != USBD_STATUS_SUCCESS) {
        r->pub.hdr.transfer_length = 0;
        r->pub.data_length = 0;
    }
    devusb_lock();
    if (is_iso(r) && serving_device) urb_stop_caching_locked(serving_device, r, endpoint_of(r));
    finish_locked(r);
    devusb_unlock();
}

void transfer_done(urb_rec *r)
{
    dev_rec *owner = r->owner;
    if (owner && owner->inflight > 0) {
        owner->inflight--;
        if (owner->inflight == 0) pthread_cond_broadcast(&inflight_cond);
    }
}

void LIBUSB_CALL urb_complete_cb(libusb_transfer *t)
{
    auto *r = static_cast<urb_rec *>(t->user_data);
    net_urb_header &h = r->pub.hdr;
    log_debug(&usblgr, "completed seq=0x%x with status: %d, actual length: %d",
              h.seq, int(t->status), t->actual_length);
    uint32_t st;
    switch (t->status) {
    case LIBUSB_TRANSFER_COMPLETED: st = USBD_STATUS_SUCCESS; break;
    case LIBUSB_TRANSFER_ERROR:
        st = (t->flags & LIBUSB_TRANSFER_SHORT_NOT_OK) ? USBD_STATUS_SUCCESS
                                                       : USBD_STATUS_CRC;
        break;
    case LIBUSB_TRANSFER_TIMED_OUT: st = USBD_STATUS_TIMEOUT; break;
    case LIBUSB_TRANSFER_CANCELLED: st = USBD_STATUS_CANCELED; break;
    case LIBUSB_TRANSFER_STALL: st = USBD_STATUS_STALL_PID; break;
    case LIBUSB_TRANSFER_NO_DEVICE: st = USBD_STATUS_DEVICE_GONE; break;
    case LIBUSB_TRANSFER_OVERFLOW: st = USBD_STATUS_BUFFER_TOO_SMALL; break;
    default: st = USBD_STATUS_CRC; break;
    }
    if (h.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
        bulk_complete_lengths(r, t, st);
    else if (h.function == URB_FUNCTION_ISOCH_TRANSFER)
        iso_complete_lengths(r, t, st);
    else
        ctrl_complete_lengths(r, t, st);
    h.status = st;
    h.status_copy = st;
    if (h.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        devusb_lock();
        uint32_t fl = r->flags;
        dev_rec *owner = r->owner;
        if ((fl & URB_F_MASS_TAIL_PENDING) && st == USBD_STATUS_SUCCESS &&
            !(fl & (URB_F_CANCELLING | URB_F_DETACHED)) && owner)
            r->flags = (r->flags & ~URB_F_MASS_TAIL_PENDING) | URB_F_MASS_TAIL;
        devusb_unlock();
        if (fl & URB_F_MASS_TAIL_PENDING) {
            // The rest of the command's data goes out before the request
            // completes; no lock is held for the submission.
            int e = LIBUSB_ERROR_NO_DEVICE;
            if (!owner) log_warning(&usblgr, "mass bulk device 0x%x not found", h.device_id);
            else if (st != USBD_STATUS_SUCCESS || (fl & (URB_F_CANCELLING | URB_F_DETACHED))) e = 0;
            else if ((e = urb_submit_mass_bulk_tail(r, owner, t)) == 0) return;
            if (e != 0) {
                st = libusb_error_status(e);
                h.status = h.status_copy = st;
            }
        }
        if ((fl & URB_F_MASS_CBW) && st != USBD_STATUS_SUCCESS && owner)
            mass_drop(owner, endpoint_of(r));
    }
    devusb_lock();
    r->transfer = nullptr;
    libusb_free_transfer(t);
    transfer_done(r);
    if ((r->flags & URB_F_ISO_SILENT) && st == USBD_STATUS_SUCCESS &&
        !(r->flags & URB_F_DETACHED)) {
        // Nothing is sent for it.
        dev_rec *qd = r->qdev;
        uint8_t key = order_key(r);
        unlink_free_locked(r);
        if (qd) signal_key_locked(qd, key);
    } else {
        finish_locked(r);
    }
    devusb_unlock();
}

// ---- cancel (devusb_mutex held) ---------------------------------------------

void urb_cancel_action(urb_rec *r)
{
    log_locked(LOG_LEVEL_DEBUG, "seq=0x%x/0x%x", r->pub.hdr.seq, r->flags);
    if (r->flags & URB_F_COMPLETED) return;
    if (r->flags & URB_F_SUBMITTED) {
        // Only the device's own thread cancels submitted records: urb_submit
        // relies on this to submit without the lock (the main thread submits
        // only while that thread is idle).
        RT_CHECK(serving_device && serving_device->pub.id == r->pub.hdr.device_id);
        if (r->flags & URB_F_CANCELLING) return;
        r->flags |= URB_F_CANCELLING;
        if (r->transfer) {
            int e = libusb_cancel_transfer(r->transfer);
            if (e < 0) log_locked(LOG_LEVEL_DEBUG, "seq=0x%x canceling error %i", r->pub.hdr.seq, e);
        }
        return;
    }
    r->pub.hdr.status = USBD_STATUS_CANCELED;
    r->pub.hdr.status_copy = USBD_STATUS_CANCELED;
    if (is_iso(r)) {
        iso_fill_failed(r, 0);
        uint32_t n = r->pub.hdr.transfer_length / 8;
        for (uint32_t i = 0; i < n; i++) rt::put_le32(r->pub.data + 8 * i + 4, 0);
    } else {
        r->pub.hdr.transfer_length = 0;
        r->pub.data_length = 0;
    }
    finish_locked(r);
}

// Cancels the records of r's device queued before r that match.
template <typename Match> void cancel_before(urb_rec *r, Match match)
{
    if (!r->qdev) return;
    urb_rec *q = TAILQ_FIRST(&r->qdev->dev_queue);
    while (q && q != r) {
        urb_rec *next = TAILQ_NEXT(q, dev_link);
        if (!is_action(q) && match(q)) urb_cancel_action(q);
        q = next;
    }
}

void cancel_device_before(urb_rec *r) { cancel_before(r, [](urb_rec *) { return true; }); }
void cancel_endpoint_before(urb_rec *r, uint8_t ep)
{
    cancel_before(r, [ep](urb_rec *q) { return endpoint_of(q) == ep; });
}
void cancel_seq_before(urb_rec *r)
{
    uint32_t seq = r->pub.hdr.seq;
    cancel_before(r, [seq](urb_rec *q) { return q->pub.hdr.seq == seq; });
}

void urb_detach_all_locked(dev_rec *d)
{
    urb_rec *r = TAILQ_FIRST(&d->dev_queue);
    while (r) {
        urb_rec *next = TAILQ_NEXT(r, dev_link);
        // A completion nobody will take is dropped now; one already on the
        // ready queue is dropped when the main thread meets it.
        if ((r->flags & URB_F_COMPLETED) && !(r->flags & URB_F_SIGNALLED)) unlink_free_locked(r);
        else r->flags |= URB_F_DETACHED;
        r = next;
    }
}

// ---- interfaces ------------------------------------------------------------

// ---- special functions (device thread) --------------------------------------

// ---- transfers --------------------------------------------------------------

void urb_submit(urb_rec *r, dev_rec *d)
{
    net_urb_header &h = r->pub.hdr;
    uint16_t f = h.function;
    if (!d->active_config && f != URB_FUNCTION_MV_SELECT_CONFIGURATION &&
        f != URB_FUNCTION_CONTROL_TRANSFER && f != URB_FUNCTION_MV_RESET_PORT &&
        f != URB_FUNCTION_MV_RESET_PIPE) {
        int c = claim_all_interfaces(d);
        if (c != 0) {
            // A device that is gone says so rather than "busy".
            complete_early(r, c == LIBUSB_ERROR_NO_DEVICE ? -ENODEV : -EBUSY, false);
            return;
        }
    }
    int e = urb_submit_special(r, d);
    if (e != -EINVAL) {
        complete_early(r, e, false);
        return;
    }
    log_debug(&usblgr, "urb is not special");
    if (f == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER || f == URB_FUNCTION_ISOCH_TRANSFER) {
        // The shared-interface mask is an access right.
        int owner = d->shared_mask == -1 ? 0 : interface_of_endpoint(d->active_config, endpoint_of(r));
        if (owner < 0 || !interface_shared(d, unsigned(owner))) {
            log_warning(&usblgr, "request to endpoint 0x%02x refused: not in the shared interfaces",
                        endpoint_of(r));
            complete_early(r, -EACCES, false);
            return;
        }
    }
    uint32_t n = 0;
    if (f == URB_FUNCTION_ISOCH_TRANSFER) {
        n = iso_packets(r);
        if (n == 0 || n > r->room / 8) {
            complete_early(r, LIBUSB_ERROR_INVALID_PARAM, true, libusb_error_status(LIBUSB_ERROR_INVALID_PARAM));
            return;
        }
    }
    libusb_transfer *t = libusb_alloc_transfer(int(n));
    if (!t) {
        complete_early(r, -ENOMEM, false);
        return;
    }
    if (!(h.transfer_flags & USBD_SHORT_TRANSFER_OK)) {
        log_debug(&usblgr, "short transfer not allowed");
        t->flags |= LIBUSB_TRANSFER_SHORT_NOT_OK;
    }
    bool mapped = true;
    if (f == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        e = urb_fill_bulk(r, d, t);
    } else if (f == URB_FUNCTION_ISOCH_TRANSFER) {
        e = urb_fill_iso(r, d, t, n);
    } else {
        e = urb_fill_ctrl(r, d, t);
        mapped = e == LIBUSB_ERROR_INVALID_PARAM;
    }
    if (e == MASS_ZERO_OUTPUT) {
        libusb_free_transfer(t);
        complete_mass_bulk_zero(r);
        return;
    }
    if (e == 0) {
        devusb_lock();
        r->transfer = t;
        r->owner = d;
        d->inflight++;
        devusb_unlock();
        // Submitted without devusb_mutex: the ioctl may take a while (large
        // OUT data is copied) and must not stall the main thread or other
        // devices. Nothing can cancel t before it is in flight: submitted
        // records of a device are cancelled only on its own thread (see
        // urb_cancel_action), which is either this one or idle, and the
        // main thread, the only one that queues work for it, is here or
        // waits for this step. Once in flight the completion callback may
        // run, and free r, at any time: neither r nor t is touched after a
        // successful submission.
        e = libusb_submit_transfer(t);
        if (e == 0) {
            log_debug(&usblgr, "submitted: %d", e);
            return;
        }
        int err = errno;
        devusb_lock();
        r->transfer = nullptr;
        transfer_done(r);
        devusb_unlock();
        log_error(&usblgr, "libusb_submit_transfer: %d, errno=%d", e, err);
        // A libusb error of any request kind: a device that is gone or
        // memory that ran out says so.
        mapped = true;
    }
    log_debug(&usblgr, "early urb completion with lib status: %d", e);
    libusb_free_transfer(t);
    if (mapped) complete_early(r, e, true, libusb_error_status(e));
    else complete_early(r, e, false);
}

// ---- queue service (device thread) -----------------------------------------

namespace {

// Largest request the main thread submits itself: the submission copies OUT
// data, and the main thread serves every client.
constexpr uint32_t DIRECT_SUBMIT_MAX = 1u << 20;

} // namespace

// Whether the main thread may submit r itself (lock held): d's thread is
// idle (nothing queued for it, no action running, so nothing it owns
// changes meanwhile) and the request needs none of its work: no claiming
// of interfaces, no special function, no read-ahead, no mass-storage
// command state, no isochronous pacing. Requests the thread does serve
// are queued behind this one and so keep their order.
bool direct_submit_ok_locked(const urb_rec *r, const dev_rec *d)
{
    if (d->servicing || !d->alive || !d->handle || (r->flags & ~URB_F_SIGNALLED)) return false;
    const net_urb_header &h = r->pub.hdr;
    if (std::max(h.transfer_length, r->pub.data_length) > DIRECT_SUBMIT_MAX) return false;
    // Unconfigured, the thread may claim (and set the active configuration)
    // when it releases an isochronous record: every request goes to it.
    if (!d->active_config) return false;
    if (h.function == URB_FUNCTION_CONTROL_TRANSFER) return true;
    if (h.function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) return false;
    const uint8_t ep = endpoint_of(r);
    switch ((h.pipe >> 8) & 3) {
    case LIBUSB_TRANSFER_TYPE_BULK:
        return !is_mass_bulk(d, ep);
    case LIBUSB_TRANSFER_TYPE_INTERRUPT:
        return !(ep & 0x80) || !(r->pub.options & DEV_URB_OPT_INTR_CACHE) || d->features.intr_cache_off;
    default:
        return false;
    }
}

void queue_service_cb(evutil_socket_t, short, void *arg)
{
    auto *d = static_cast<dev_rec *>(arg);
    for (;;) {
        devusb_lock();
        urb_rec *chosen = nullptr;
        bool alive = d->alive;
        urb_rec *q = TAILQ_FIRST(&d->dev_queue);
        while (q) {
            urb_rec *next = TAILQ_NEXT(q, dev_link);
            if (!(q->flags & (URB_F_SUBMITTED | URB_F_COMPLETED))) {
                if (!alive) {
                    // The device is going: nothing more runs on it.
                    if (is_action(q) || (q->flags & URB_F_DETACHED)) unlink_free_locked(q);
                    else complete_gone_locked(q);
                } else if ((q->flags & URB_F_DETACHED) &&
                           ((q->flags & URB_F_CACHED) || is_iso(q))) {
                    uint8_t key = order_key(q);
                    unlink_free_locked(q);
                    // Completions queued behind it may now be deliverable.
                    signal_key_locked(d, key);
                } else if (is_iso(q)) {
                    // Isochronous records wait for their endpoint's timer.
                    if ((q->flags & URB_F_ISO_RELEASED) || iso_pace_locked(d, q)) {
                        chosen = q;
                        break;
                    }
                    // Pacing may have dropped read-ahead copies behind it.
                    next = TAILQ_NEXT(q, dev_link);
                } else {
                    chosen = q;
                    break;
                }
            }
            q = next;
        }
        if (!chosen) {
            d->servicing = false;
            devusb_unlock();
            break;
        }
        chosen->flags |= URB_F_SUBMITTED;
        if (is_action(chosen)) {
            devusb_unlock();
            log_debug(&usblgr, "submitting internal 0x%x", chosen->flags & DEV_ACTION_MASK);
            // The action stays in the queue while it runs: its cancel walks
            // stop at it, so requests queued after it are left alone.
            run_action(chosen, d);
            devusb_lock();
            unlink_free_locked(chosen);
            devusb_unlock();
            continue;
        }
        bool cached = (chosen->flags & URB_F_CACHED) != 0;
        cache_decide_locked(chosen, d);
        devusb_unlock();
        log_debug(&usblgr, "submitting%s seq=0x%x", cached ? " cached" : "", chosen->pub.hdr.seq);
        urb_submit(chosen, d);
    }
    devusb_lock();
    bool alive = d->alive;
    devusb_unlock();
    if (!alive) event_base_loopbreak(d->base);
}

// ---- device records ---------------------------------------------------------

void release_rec(dev_rec *d)
{
    delete d->finished;
    iso_free_timers(d);
    if (d->submit_ev) event_free(d->submit_ev);
    if (d->base) event_base_free(d->base);
    if (d->mass_mutex_ok) {
        mass_drop(d, -1);
        pthread_mutex_destroy(&d->mass_mutex);
    }
    for (auto &c : d->pub.configs) {
        free(c.raw);
        if (c.config) libusb_free_config_descriptor(c.config);
    }
    if (d->active_config) libusb_free_config_descriptor(d->active_config);
    free(d->pub.info.intf);
    delete d;
}

// Drops one reference; the last one frees the record.
void unref(dev_rec *d)
{
    devusb_lock();
    bool last = --d->refcount == 0;
    devusb_unlock();
    if (last) release_rec(d);
}

bool still_alive(dev_rec *d)
{
    devusb_lock();
    bool a = d->alive;
    devusb_unlock();
    return a;
}

// Reads a string descriptor as text, retrying on time-outs while the device
// is alive. Empty text when it cannot be read.
void read_ascii(dev_rec *d, uint8_t index, char *out, size_t size)
{
    out[0] = 0;
    if (index == 0) return;
    unsigned char buf[256];
    for (int i = 0; i < 10; i++) {
        int r = libusb_get_string_descriptor_ascii(d->handle, index, buf, 255);
        if (r >= 0) {
            size_t n = std::min(size_t(r), size - 1);
            memcpy(out, buf, n);
            out[n] = 0;
            return;
        }
        if (r != LIBUSB_ERROR_TIMEOUT || !still_alive(d)) return;
    }
}

int describe(dev_rec *d)
{
    dev &p = d->pub;
    libusb_device *ud = libusb_get_device(d->handle);
    int r = libusb_get_device_descriptor(ud, &p.descriptor);
    if (r < 0) {
        log_error(&usblgr, "failed to retrieve device descriptor: %i", r);
        return r;
    }
    if (p.descriptor.bLength != LIBUSB_DT_DEVICE_SIZE) {
        log_warning(&usblgr, "unexpected size of device descriptor %hhu", p.descriptor.bLength);
        p.descriptor.bLength = LIBUSB_DT_DEVICE_SIZE;
    }
    uint16_t vid = p.descriptor.idVendor, pid = p.descriptor.idProduct;
    read_ascii(d, p.descriptor.iProduct, p.product_name, sizeof p.product_name);
    if (p.descriptor.iProduct && !p.product_name[0])
        log_debug(&usblgr, "failed to get product descriptor for %04X:%04X", vid, pid);
    if (!p.product_name[0] || p.product_name[0] == '?') {
        if (!device_name_by_hwid(vid, pid, p.product_name, sizeof p.product_name))
            snprintf(p.product_name, sizeof p.product_name, "%s", "Unknown USB device");
    }
    read_ascii(d, p.descriptor.iSerialNumber, p.info.serial, sizeof p.info.serial);

    switch (libusb_get_device_speed(ud)) {
    case LIBUSB_SPEED_LOW: p.speed = DEV_SPEED_LOW; log_debug(&usblgr, "device is low-speed"); break;
    case LIBUSB_SPEED_FULL: p.speed = DEV_SPEED_FULL; log_debug(&usblgr, "device is full-speed"); break;
    case LIBUSB_SPEED_HIGH: p.speed = DEV_SPEED_HIGH; log_debug(&usblgr, "device is high-speed"); break;
    case LIBUSB_SPEED_SUPER: p.speed = DEV_SPEED_SUPER; log_debug(&usblgr, "device is super-speed"); break;
    case LIBUSB_SPEED_SUPER_PLUS: p.speed = DEV_SPEED_SUPER; log_debug(&usblgr, "device is super-speed plus"); break;
    default: p.speed = DEV_SPEED_HIGH; log_debug(&usblgr, "device speed is unknown, assume high-speed"); break;
    }

    uint8_t nconf = p.descriptor.bNumConfigurations;
    if (nconf > DEV_MAX_CONFIGS) {
        log_error(&usblgr, "device has too many configurations: %hhu", nconf);
        return LIBUSB_ERROR_OVERFLOW;
    }
    if (nconf == 0) {
        log_error(&usblgr, "device does not have any configuration");
        return LIBUSB_ERROR_NOT_FOUND;
    }
    log_debug(&usblgr, "device has %hhu configuration%s", nconf, nconf == 1 ? "" : "s");
    for (uint8_t i = 0; i < nconf; i++) {
        unsigned char *raw = nullptr;
        r = libusb_get_raw_config_descriptor(ud, i, &raw);
        if (r < 0) {
            log_error(&usblgr, "failed to get config descriptor #%hhu: %i ", i, r);
            return r;
        }
        p.configs[i].raw = raw;
        p.configs[i].raw_length = uint16_t(r);
        r = libusb_raw_desc_to_config(ud, raw, r, &p.configs[i].config);
        if (r < 0) {
            log_error(&usblgr, "failed to parse config descriptor #%hhu: %i ", i, r);
            return r;
        }
    }

    p.info.bus = libusb_get_bus_number(ud);
    r = libusb_get_port_numbers(ud, p.info.ports, sizeof p.info.ports);
    if (r < 0) {
        log_error(&usblgr, "failed to get device location: %d", r);
        return r;
    }
    p.info.port_count = uint8_t(r);
    char loc[40];
    dev_location_text(&p.info, loc, sizeof loc);
    log_debug(&usblgr, "device location is: %s", loc);
    p.info.address = libusb_get_device_address(ud);
    p.info.vid = vid;
    p.info.pid = pid;
    p.info.bcd_device = p.descriptor.bcdDevice;

    const libusb_config_descriptor *c0 = p.configs[0].config;
    size_t count = 1;
    for (int i = 0; i < c0->bNumInterfaces; i++) count += size_t(c0->interface[i].num_altsetting);
    p.info.intf = static_cast<dev_intf *>(calloc(count, sizeof(dev_intf)));
    if (!p.info.intf) {
        log_warning(&usblgr, "failed to allocate memory: %d", errno);
        return LIBUSB_ERROR_NO_MEM;
    }
    p.info.intf[0] = {0xFFFF, p.descriptor.bDeviceClass, p.descriptor.bDeviceSubClass,
                      p.descriptor.bDeviceProtocol};
    size_t k = 1;
    for (int i = 0; i < c0->bNumInterfaces; i++) {
        for (int a = 0; a < c0->interface[i].num_altsetting; a++) {
            const libusb_interface_descriptor &alt = c0->interface[i].altsetting[a];
            p.info.intf[k++] = {alt.bInterfaceNumber, alt.bInterfaceClass,
                                alt.bInterfaceSubClass, alt.bInterfaceProtocol};
        }
    }
    p.info.intf_count = uint32_t(count);
    return 0;
}

void read_string_slots(dev_rec *d)
{
    dev &p = d->pub;
    unsigned char lang[256];
    int r = libusb_get_string_descriptor(d->handle, 0, 0, lang, 255);
    if (r <= 1 || r < lang[0] || lang[0] <= 3 || lang[1] != LIBUSB_DT_STRING) {
        log_error(&usblgr, "failed to get language descriptor: %d", r);
        return;
    }
    uint16_t langid = rt::get_le16(lang + 2);
    const uint8_t idx[3] = {p.descriptor.iManufacturer, p.descriptor.iProduct,
                            p.descriptor.iSerialNumber};
    int found = 0;
    for (int s = 0; s < 3; s++) {
        dev_string &slot = p.strings[s];
        if (idx[s] == 0) {
            log_info(&usblgr, "descriptor is missing: %d", s);
            continue;
        }
        slot.index = idx[s];
        slot.langid = langid;
        unsigned char buf[256];
        r = libusb_get_string_descriptor(d->handle, idx[s], langid, buf, 255);
        if (r >= 2 && buf[0] >= 2 && buf[0] <= r && buf[1] == LIBUSB_DT_STRING) {
            memcpy(slot.desc, buf, buf[0]);
            found++;
        } else {
            log_error(&usblgr, "failed to get descriptor by index %u: %d", unsigned(idx[s]), r);
        }
    }
    log_debug(&usblgr, "device has %d string descriptor%s", found, found == 1 ? "" : "s");
}

// Chooses a free id and lists the device. False when every id is taken.
bool assign_id(dev_rec *d)
{
    devusb_lock();
    uint16_t cand = uint16_t(last_id + 1);
    bool ok = false;
    for (;;) {
        if (cand == last_id) break;
        if (cand != 0 && !listed_by_id[cand]) { ok = true; break; }
        cand = uint16_t(cand + 1);
    }
    if (ok) {
        d->pub.id = cand;
        last_id = cand;
        TAILQ_INSERT_TAIL(&dev_list, d, link);
        listed_by_id[cand] = d;
        d->listed = true;
    }
    devusb_unlock();
    return ok;
}

void count_threads(int delta)
{
    devusb_lock();
    thread_count = uint32_t(int(thread_count) + delta);
    write_count_locked();
    devusb_unlock();
}

void *device_thread(void *arg)
{
    auto *d = static_cast<dev_rec *>(arg);
    serving_device = d;
    dev &p = d->pub;
    int r = libusb_open(p.usb_device, &d->handle);
    if (r < 0) {
        int err = errno;
        if (err == EMFILE || err == ENFILE)
            log_error(&usblgr, "failed to open device: %d (%s)", r, strerror(err));
        else
            log_error(&usblgr, "failed to open device: %d", r);
        report_ready(d, 0);
        libusb_unref_device(p.usb_device);
        p.usb_device = nullptr;
    } else {
        // The open handle keeps its own reference: usb_device stays valid
        // for as long as the device is served.
        libusb_unref_device(p.usb_device);
        if (describe(d) < 0) {
            report_ready(d, 0);
        } else {
            read_string_slots(d);
            d->frame = 0x12345678;
            d->shared_mask = -1;
            if (!assign_id(d)) {
                log_error(&usblgr, "unable to generate device ID");
                // Reported as a failure, so that the device manager drops
                // the entry instead of keeping it on its new list for good.
                report_ready(d, 0);
            } else {
                report_ready(d, 1);
                // The submit event has no descriptor: keep looping until the
                // queue service breaks the loop.
                event_base_loop(d->base, EVLOOP_NO_EXIT_ON_EMPTY);
                // Stopping: drop every request of the device, stop what is
                // in flight and wait for its callbacks before closing.
                devusb_lock();
                urb_detach_all_locked(d);
                urb_rec *q;
                TAILQ_FOREACH(q, &d->dev_queue, dev_link) {
                    if (q->flags & URB_F_SUBMITTED) urb_cancel_action(q);
                }
                TAILQ_REMOVE(&dev_list, d, link);
                if (listed_by_id[p.id] == d) listed_by_id[p.id] = nullptr;
                d->listed = false;
                timespec until;
                clock_gettime(CLOCK_REALTIME, &until);
                until.tv_sec += INFLIGHT_WAIT_S;
                while (d->inflight > 0) {
                    if (pthread_cond_timedwait(&inflight_cond, &devusb_mutex, &until) == ETIMEDOUT)
                        break;
                }
                bool stuck = d->inflight > 0;
                if (stuck) {
                    // Their callbacks must not touch this record any more.
                    TAILQ_FOREACH(q, &urb_queue, link) {
                        if (q->owner == d) q->owner = nullptr;
                    }
                }
                devusb_unlock();
                if (stuck) log_error(&usblgr, "device 0x%x: transfers still in flight", p.id);
                event_active(d->submit_ev, EV_READ, 0);
                event_base_loop(d->base, EVLOOP_NONBLOCK);
                // What is left (completed records the main thread has not
                // taken, transfers still in flight) outlives this record's
                // queue.
                devusb_lock();
                while (urb_rec *left = TAILQ_FIRST(&d->dev_queue)) {
                    TAILQ_REMOVE(&d->dev_queue, left, dev_link);
                    left->qdev = nullptr;
                }
                devusb_unlock();
                if (stuck) d->handle = nullptr; // never close under live transfers
                // Once freed, nothing wakes this thread any more: release
                // its loop now, so that a thread count of 0 means no device
                // thread holds a descriptor.
                devusb_lock();
                bool quiet = !d->alive;
                if (quiet) {
                    event_free(d->submit_ev);
                    d->submit_ev = nullptr;
                }
                devusb_unlock();
                if (quiet) {
                    iso_free_timers(d);
                    event_base_free(d->base);
                    d->base = nullptr;
                }
            }
        }
        if (d->handle) {
            if (d->claimed_mask) unclaim_all_interfaces(d, true);
            libusb_close(d->handle);
            d->handle = nullptr;
        }
    }
    // Count this thread out. It joins the finished list in the same step in
    // which its count reaches the pipe, so the main thread never joins a
    // thread that still waits for room in the pipe it is reading.
    finished_thread *node = d->finished;
    d->finished = nullptr;
    node->thread = pthread_self();
    devusb_lock();
    thread_count--;
    write_count_locked();
    bool owed = count_owed;
    if (!owed) {
        node->next = finished_threads;
        finished_threads = node;
    }
    devusb_unlock();
    // A count that could not be written is written once the main thread has
    // made room (without holding any lock).
    for (int i = 0; owed && i < 100; i++) {
        pollfd pfd = {fd_devusb_cnt[1], POLLOUT, 0};
        poll(&pfd, 1, 100);
        devusb_lock();
        if (count_owed) write_count_locked();
        owed = count_owed;
        if (!owed) {
            node->next = finished_threads;
            finished_threads = node;
        }
        devusb_unlock();
    }
    if (owed) {
        devusb_lock();
        node->next = finished_threads;
        finished_threads = node;
        devusb_unlock();
    }
    unref(d);
    return nullptr;
}

} // namespace devusb_impl

using namespace devusb_impl;

// ---- public: requests -----------------------------------------------------

namespace {

// Counts r's memory against client's cap. False when it would pass the cap
// (r is then not counted).
bool charge_client(urb_rec *r, const void *client)
{
    devusb_lock();
    if (!client_bytes) client_bytes = new (std::nothrow) std::unordered_map<const void *, size_t>;
    bool ok = client_bytes != nullptr;
    if (ok) {
        size_t &used = (*client_bytes)[client];
        if (used + r->alloc_size > client_cap) {
            ok = false;
            if (used == 0) client_bytes->erase(client);
        } else {
            used += r->alloc_size;
            r->client = client;
        }
    }
    devusb_unlock();
    if (!ok)
        log_warning(&usblgr, "client request refused: queued requests over %zu bytes", client_cap);
    return ok;
}

} // namespace

urb *dev_urb_alloc_client(const void *client, uint32_t data_length, uint32_t requested_length)
{
    uint32_t l = std::max(data_length, requested_length);
    if (l > DEV_URB_MAX_LENGTH) {
        log_error(&usblgr, "invalid urb size: data length: 0x%x, requested length: 0x%0x",
                  data_length, l);
        return nullptr;
    }
    urb_rec *r = alloc_rec(l);
    if (!r) {
        log_error(&usblgr, "no free memory");
        return nullptr;
    }
    if (client && !charge_client(r, client)) {
        free(r);
        return nullptr;
    }
    return &r->pub;
}

urb *dev_urb_adopt_client(const void *client, uint8_t *block, size_t block_size, uint8_t *data,
                          uint32_t data_length, uint32_t requested_length)
{
    RT_CHECK(block != nullptr && data >= block && data_length <= block_size &&
             size_t(data - block) <= block_size - data_length);
    if (data_length > DEV_URB_MAX_LENGTH || requested_length > data_length) {
        log_error(&usblgr, "invalid urb size: data length: 0x%x, requested length: 0x%0x",
                  data_length, requested_length);
        return nullptr;
    }
    urb_rec *r = alloc_rec(0);
    if (!r) {
        log_error(&usblgr, "no free memory");
        return nullptr;
    }
    r->alloc_size += block_size;
    if (client && !charge_client(r, client)) {
        free(r);
        return nullptr;
    }
    r->adopted = block;
    r->room = data_length;
    r->pub.data = data;
    return &r->pub;
}

urb *dev_urb_alloc(uint32_t data_length, uint32_t requested_length)
{
    return dev_urb_alloc_client(nullptr, data_length, requested_length);
}

void dev_urb_free(urb *u)
{
    if (!u) return;
    devusb_lock();
    free_rec_locked(rec_of(u));
    devusb_unlock();
}

void dev_urb_set_client_cap(size_t cap)
{
    devusb_lock();
    client_cap = cap ? cap : DEV_URB_CLIENT_CAP_DEFAULT;
    devusb_unlock();
}

size_t dev_urb_client_bytes(const void *client)
{
    devusb_lock();
    size_t n = 0;
    if (client_bytes) {
        auto it = client_bytes->find(client);
        if (it != client_bytes->end()) n = it->second;
    }
    devusb_unlock();
    return n;
}

void dev_urb_submit(urb *u)
{
    RT_CHECK(u != nullptr);
    urb_rec *r = rec_of(u);
    net_urb_header &h = u->hdr;
    log_debug(&usblgr, "incoming urb: dev=0x%x, seq=0x%x, func=0x%x, flags=0x%x, size=0x%x/0x%x, opts=0x%x",
              h.device_id, h.seq, unsigned(h.function), h.transfer_flags, u->data_length,
              h.transfer_length, u->options);
    if (u->data_length < h.transfer_length) {
        if (h.pipe & 0x80) log_debug(&usblgr, "uni-directional IN-only urb received");
        else log_warning(&usblgr, "uni-directional urb is supposed to be IN-only");
    }
    if (u->data_length > r->room) u->data_length = r->room;
    devusb_lock();
    dev_rec *d = listed_device_locked(h.device_id);
    if (d && !d->alive) d = nullptr;
    queue_append_locked(r, d);
    if (d && direct_submit_ok_locked(r, d)) {
        // Submitted here, without waking the device thread: the record is
        // marked as its queue service would mark it.
        r->flags |= URB_F_SUBMITTED;
        devusb_unlock();
        log_debug(&usblgr, "submitting seq=0x%x", h.seq);
        urb_submit(r, d);
        return;
    }
    if (d) {
        wake_service_locked(d);
    } else {
        log_locked(LOG_LEVEL_DEBUG, "device 0x%x gone", h.device_id);
        complete_gone_locked(r);
    }
    devusb_unlock();
}

void dev_urb_quiet_completions(bool quiet)
{
    completions_quiet = quiet;
}

bool dev_urb_completed_waiting(void)
{
    return ready_count.load(std::memory_order_acquire) != 0;
}

urb *dev_urb_get_completed(void)
{
    devusb_lock();
    flush_completed_locked();
    urb_rec *found = nullptr;
    while (urb_rec *q = TAILQ_FIRST(&ready_queue)) {
        if (q->flags & URB_F_DETACHED) {
            unlink_free_locked(q);
            continue;
        }
        queue_remove_locked(q);
        found = q;
        break;
    }
    bool chain = found && (found->flags & URB_F_INTR_READ_AHEAD) &&
                 found->pub.hdr.status == USBD_STATUS_SUCCESS;
    devusb_unlock();
    if (chain) queue_successor(found);
    return found ? &found->pub : nullptr;
}

// ---- public: devices ------------------------------------------------------

dev *dev_alloc(libusb_device *usb_device)
{
    RT_CHECK(usb_device != nullptr);
    ensure_evthreads();
    if (!descriptors_left_for_one_more()) {
        errno = EMFILE;
        return nullptr;
    }
    auto *d = new (std::nothrow) dev_rec{};
    if (!d) {
        log_error(&usblgr, "no free memory");
        errno = ENOMEM;
        return nullptr;
    }
    TAILQ_INIT(&d->mass_list);
    TAILQ_INIT(&d->iso_timers);
    TAILQ_INIT(&d->dev_queue);
    event_config *cfg = event_config_new();
    errno = 0;
    if (!cfg || event_config_set_flag(cfg, EVENT_BASE_FLAG_PRECISE_TIMER) < 0 ||
        !(d->base = event_base_new_with_config(cfg))) {
        int err = errno ? errno : ENOMEM;
        if (err == EMFILE || err == ENFILE)
            log_error(&usblgr, "unable to create the device's event loop: %s", strerror(err));
        else
            log_error(&usblgr, "no free memory");
        if (cfg) event_config_free(cfg);
        release_rec(d);
        errno = err;
        return nullptr;
    }
    event_config_free(cfg);
    d->submit_ev = event_new(d->base, -1, EV_PERSIST, queue_service_cb, d);
    if (!d->submit_ev) {
        log_error(&usblgr, "no free memory");
        release_rec(d);
        errno = ENOMEM;
        return nullptr;
    }
    if (event_add(d->submit_ev, nullptr) < 0) {
        log_error(&usblgr, "unable to add an event");
        release_rec(d);
        errno = ENOMEM;
        return nullptr;
    }
    int e = pthread_mutex_init(&d->mass_mutex, nullptr);
    if (e != 0) {
        log_error(&usblgr, "unable to initialize mutex: %i", e);
        release_rec(d);
        errno = e;
        return nullptr;
    }
    d->mass_mutex_ok = true;
    d->pub.usb_device = usb_device;
    d->refcount = 2;
    d->alive = 1;
    d->shared_mask = -1;
    d->finished = new (std::nothrow) finished_thread{};
    if (!d->finished) {
        log_error(&usblgr, "no free memory");
        d->pub.usb_device = nullptr;
        release_rec(d);
        errno = ENOMEM;
        return nullptr;
    }
    // The thread count goes up before the thread can end and count down.
    count_threads(+1);
    devusb_lock();
    opening_devices++;
    devusb_unlock();
    e = srv_thread_create(&d->thread, device_thread, d);
    if (e != 0) {
        log_error(&usblgr, "unable to create a thread: %s", strerror(e));
        devusb_lock();
        opening_devices--;
        devusb_unlock();
        count_threads(-1);
        d->pub.usb_device = nullptr;
        release_rec(d);
        errno = e;
        return nullptr;
    }
    return &d->pub;
}

void dev_free(dev *p)
{
    if (!p) return;
    dev_rec *d = rec_of(p);
    devusb_lock();
    d->alive = 0;
    wake_service_locked(d);
    devusb_unlock();
    unref(d);
}

void dev_join_finished_threads(void)
{
    devusb_lock();
    finished_thread *list = finished_threads;
    finished_threads = nullptr;
    devusb_unlock();
    while (list) {
        finished_thread *n = list;
        list = n->next;
        pthread_join(n->thread, nullptr);
        delete n;
    }
}

dev *dev_lookup(uint32_t id)
{
    devusb_lock();
    dev *found = nullptr;
    // A freed device may stay listed until its thread has stopped, but then
    // only that thread's reference keeps the record: it must not be handed
    // out.
    if (dev_rec *x = listed_device_locked(id); x && x->alive) found = &x->pub;
    devusb_unlock();
    return found;
}

bool dev_has_interface(const dev *d, unsigned number)
{
    for (const dev_config &cfg : d->configs) {
        const libusb_config_descriptor *c = cfg.config;
        if (!c)
            continue;
        for (int k = 0; k < c->bNumInterfaces; k++)
            for (int a = 0; a < c->interface[k].num_altsetting; a++)
                if (c->interface[k].altsetting[a].bInterfaceNumber == number)
                    return true;
    }
    return false;
}

void dev_location_text(const dev_info *info, char *buf, size_t size)
{
    if (!buf || size == 0) return;
    int n = snprintf(buf, size, "%u-", unsigned(info->bus));
    for (unsigned i = 0; i < info->port_count && i < 7 && n > 0 && size_t(n) < size; i++)
        n += snprintf(buf + n, size - size_t(n), i ? ".%u" : "%u", unsigned(info->ports[i]));
}
