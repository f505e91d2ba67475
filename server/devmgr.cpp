/*
 * Keeps the three entry lists and the id index, runs bus scans on a helper thread and turns each
 * result into new, dropped or active entries. A scan starts from a hot-plug burst, the periodic
 * timer or devices_rescan; its thread stores the libusb list and writes a byte to fd_device_list,
 * whose watcher applies the list under devmgr_mutex. The device thread of a new entry calls
 * device_ready, which moves the entry to the ready list and writes to fd_device_ready;
 * device_ready_cb then draws a nonce, applies the best rule and makes the entry active. Sharing
 * changes go through devmgr_apply_conf, share_device and unshare_device, which queue claim,
 * unclaim and reset actions for the device thread.
 */
#include "server/devmgr.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <libusb.h>
#include <new>
#include <poll.h>
#include <unistd.h>

#include "chan/deferred.h"
#include "runtime/rnd.h"
#include "server/devusb.h"
#include "server/srvglobals.h"
#include "server/ui.h"
#include "runtime/ilist.h"

pthread_mutex_t devmgr_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

devmgr_entry *new_list;
devmgr_entry *ready_list;
devmgr_entry *active_list;
// The active entries by device id (ids are 16-bit): the look-up every
// request makes, in constant time.
constexpr uint32_t ID_SLOTS = 1u << 16;
devmgr_entry *active_by_id[ID_SLOTS];

// Scan state (main thread).
bool scan_running;
// Set when devices_rescan is called while a scan runs; the watcher of the finished scan then
// starts one more, so a change seen mid-scan is not lost.
bool rescan_requested;
// Written by the scan thread before it writes its byte to fd_device_list, and read by the main
// thread only after it has joined that thread.
libusb_device **scan_list;
ssize_t scan_count;
pthread_t scan_thread;
// Deferred-action ids, -1 when none is pending; any value of 0 or more counts as pending.
int hotplug_action = -1;
int hotplug_deadline = -1; // latest rescan after the first notice not yet scanned
int rescan_timer = -1;
// Counts scan threads created, not scans finished.
unsigned scans_started;

// Quiet period after the latest hot-plug notice, deadline after the first notice, and period of
// timer mode, as {seconds, microseconds}.
constexpr timeval HOTPLUG_DELAY = {3, 0};
constexpr timeval HOTPLUG_MAX_DELAY = {10, 0};
constexpr timeval RESCAN_PERIOD = {5, 0};

void link_head(devmgr_entry **head, devmgr_entry *e)
{
    ilist_push_front(head, e);
}

// The index slot is cleared only if it still points at e, so a slot already taken by another entry
// with the same id is kept.
void unlink_entry(devmgr_entry *e)
{
    // Only active entries are indexed (a new entry's id may still be
    // changing on its device thread).
    if (e->active && e->dev && e->dev->id < ID_SLOTS && active_by_id[e->dev->id] == e)
        active_by_id[e->dev->id] = nullptr;
    ilist_unlink(e);
}

// Drains one wake-up byte, retrying on EINTR; other errors and end of file are ignored, since the
// byte only signals.
void read_one(int fd)
{
    uint8_t b;
    ssize_t n;
    do {
        n = read(fd, &b, 1);
    } while (n < 0 && errno == EINTR);
}

// Shared by both hot-plug timers; the id it is given tells them apart.
void hotplug_action_cb(int id, void *)
{
    // Either the quiet period after the latest notice or the deadline after
    // the first one: whichever comes first scans, the other is dropped.
    if (id == hotplug_action) {
        hotplug_action = -1;
        if (hotplug_deadline >= 0) deferred_cancel(hotplug_deadline);
        hotplug_deadline = -1;
    } else {
        hotplug_deadline = -1;
        if (hotplug_action >= 0) deferred_cancel(hotplug_action);
        hotplug_action = -1;
    }
    log_debug(&usblgr, "scanning devices...");
    devices_rescan();
}

// Each firing starts a scan and arms the next timer, so scans start about every RESCAN_PERIOD for
// as long as a timer can be set.
void devmgr_rescan_tmr_cb(int, void *)
{
    rescan_timer = -1;
    devices_rescan();
    devmgr_rescan_by_tmr();
}

// Runs on the scan thread: it touches no entry, so it needs no devmgr_mutex. On failure it leaves
// a null list with count 0.
void *scan_main(void *)
{
    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(nullptr, &list);
    if (n < 0) {
        log_error(&usblgr, "failed to get device list: %d, errno=%d", int(n), errno);
        list = nullptr;
    }
    scan_list = list;
    scan_count = list ? n : 0;
    uint8_t b = 0;
    // The byte is written even after a failure, so the main thread still clears scan_running and
    // joins this thread.
    if (srv_pipe_write(fd_device_list[1], &b, 1) != 0)
        log_error(&usblgr, "unable to signal the device list");
    return nullptr;
}

// All four must match: a device that shows up at a new address counts as a new device.
bool same_device(const devmgr_entry *e, uint8_t bus, uint8_t addr, uint16_t vid, uint16_t pid)
{
    return e->scan_bus == bus && e->scan_address == addr && e->scan_vid == vid &&
           e->scan_pid == pid;
}

// Linear search over the scanned list; a device whose descriptor cannot be read never matches, so
// an entry that only it would match is treated as unplugged.
bool listed_in(libusb_device **list, ssize_t n, const devmgr_entry *e)
{
    for (ssize_t i = 0; i < n; i++) {
        libusb_device_descriptor dd;
        if (libusb_get_device_descriptor(list[i], &dd) < 0) {
            log_error(&usblgr, "cannot retrieve original device descriptor");
            continue;
        }
        if (same_device(e, libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]),
                        dd.idVendor, dd.idProduct))
            return true;
    }
    return false;
}

// Checks all three lists, so a device still being opened or waiting to be taken into service is
// not given a second entry.
bool on_any_list(uint8_t bus, uint8_t addr, uint16_t vid, uint16_t pid)
{
    for (devmgr_entry *head : {active_list, new_list, ready_list}) {
        for (devmgr_entry *e = head; e; e = e->next) {
            if (same_device(e, bus, addr, vid, pid)) return true;
        }
    }
    return false;
}

void free_entry(devmgr_entry *e)
{
    if (e->dev) dev_free(e->dev);
    delete e;
}

// Devmgr_mutex held.
void apply_list(libusb_device **list, ssize_t n)
{
    // The first pass drops entries whose device is no longer listed; the second makes entries for
    // listed devices no entry knows. Only active entries tell clients and front ends, since new
    // and ready entries were never announced.
    devmgr_entry **heads[] = {&active_list, &new_list, &ready_list};
    for (devmgr_entry **head : heads) {
        devmgr_entry *e = *head;
        while (e) {
            devmgr_entry *next = e->next;
            if (!listed_in(list, n, e)) {
                log_debug(&usblgr, "device is unplugged: [%04x:%04x]", e->scan_vid, e->scan_pid);
                if (e->active) {
                    e->shared = 0;
                    if (e->holder) {
                        log_info(&usblgr, "unplugged connected device");
                        // shared is cleared first, so the state that net_disconnect_device
                        // broadcasts is unshared.
                        net_disconnect_device(e, 1, 1);
                    } else {
                        log_info(&usblgr, "unplugged disconnected device, notify on the new state");
                        net_device_state_notify(e, 1);
                    }
                    ui_notify(nullptr, UI_EVENT_DEVICE_REMOVED, e);
                }
                // Unlinked before it is freed, so neither a list nor the id index keeps a freed
                // entry.
                unlink_entry(e);
                free_entry(e);
            }
            e = next;
        }
    }
    // Each element's reference is either dropped here with libusb_unref_device or handed to
    // dev_alloc, so only the array is freed afterwards.
    for (ssize_t i = 0; i < n; i++) {
        libusb_device *ud = list[i];
        libusb_device_descriptor dd;
        if (libusb_get_device_descriptor(ud, &dd) < 0) {
            log_error(&usblgr, "cannot retrieve device descriptor");
            libusb_unref_device(ud);
            continue;
        }
        uint8_t bus = libusb_get_bus_number(ud), addr = libusb_get_device_address(ud);
        if (dd.idVendor == 0 && dd.idProduct == 0) {
            log_debug(&usblgr, "invalid device descriptor");
            libusb_unref_device(ud);
            continue;
        }
        // Hubs are never given an entry; neither is a device that already has one.
        if (dd.bDeviceClass == LIBUSB_CLASS_HUB ||
            on_any_list(bus, addr, dd.idVendor, dd.idProduct)) {
            libusb_unref_device(ud);
            continue;
        }
        log_debug(&usblgr, "new device plugged [%04x:%04x]", dd.idVendor, dd.idProduct);
        // Value-initialised, so its pointers, shared, holder and active start at zero.
        auto *e = new (std::nothrow) devmgr_entry{};
        if (!e) {
            log_error(&usblgr, "no free memory");
            libusb_unref_device(ud);
            continue;
        }
        e->scan_bus = bus;
        e->scan_address = addr;
        e->scan_vid = dd.idVendor;
        e->scan_pid = dd.idProduct;
        rule_init(&e->rule);
        e->dev = dev_alloc(ud);
        if (!e->dev) {
            // Not listed: the next scan tries again.
            int err = errno;
            log_error(&usblgr, "device [%04x:%04x] refused: %s", dd.idVendor, dd.idProduct,
                      strerror(err));
            delete e;
            libusb_unref_device(ud);
            continue;
        }
        // Linked only after dev_alloc succeeds; device_ready looks the entry up on this list by
        // its dev pointer.
        link_head(&new_list, e);
    }
}

// The nonce is the challenge of the device password: without fresh random
// bytes the device must not go into service.
bool draw_nonce(uint8_t out[20])
{
    // On failure the buffer is zeroed, so no partial random bytes stay in the entry.
    if (rnd_bytes(out, 20) == 0) return true;
    memset(out, 0, 20);
    return false;
}

} // namespace

// Example: notices at 0 s and 2 s move the scan to 5 s. Notices every 2 s keep pushing the quiet
// timer back, so the 10 s deadline set at the first notice does the scan.
void devmgr_hotplug_cb(evt *, int fd, unsigned, void *)
{
    read_one(fd);
    if (hotplug_action < 0) {
        log_debug(&usblgr, "hotplug notification: starting a deferred action");
        hotplug_action = deferred_run(hotplug_action_cb, HOTPLUG_DELAY, nullptr);
        if (hotplug_action < 0) log_error(&usblgr, "unable to set timer");
        // A device plugged and unplugged again and again must not put the
        // scan off for good.
        if (hotplug_action >= 0 && hotplug_deadline < 0) {
            hotplug_deadline = deferred_run(hotplug_action_cb, HOTPLUG_MAX_DELAY, nullptr);
            if (hotplug_deadline < 0) log_error(&usblgr, "unable to set timer");
        }
    } else {
        log_debug(&usblgr, "hotplug notification: resetting a deferred action");
        // If the delay cannot be reset a new quiet timer is started; the deadline set earlier
        // stays in force.
        if (deferred_reset_delay(hotplug_action, HOTPLUG_DELAY) < 0) {
            log_error(&usblgr, "unable to reset timer");
            hotplug_action = deferred_run(hotplug_action_cb, HOTPLUG_DELAY, nullptr);
        }
    }
}

void devmgr_rescan_by_tmr(void)
{
    rescan_timer = deferred_run(devmgr_rescan_tmr_cb, RESCAN_PERIOD, nullptr);
    if (rescan_timer < 0) log_error(&usblgr, "unable to set timer");
}

void devices_rescan(void)
{
    // Only one scan thread runs at a time, because scan_list and scan_count hold a single result.
    if (scan_running) {
        rescan_requested = true;
        return;
    }
    int r = srv_thread_create(&scan_thread, scan_main, nullptr);
    if (r != 0) {
        log_error(&usblgr, "failed to create a thread: %d", r);
        return;
    }
    scans_started++;
    scan_running = true;
}

void devmgr_get_device_list_cb(evt *, int fd, unsigned, void *)
{
    read_one(fd);
    // A byte that comes with no scan running, as after devmgr_stop, is drained and ignored.
    if (!scan_running) return;
    scan_running = false;
    // Joined before scan_list is read, so the thread's stores are complete.
    int r = pthread_join(scan_thread, nullptr);
    if (r != 0) log_error(&usblgr, "failed to join: %d", r);
    libusb_device **list = scan_list;
    ssize_t n = scan_count;
    scan_list = nullptr;
    scan_count = 0;
    if (!list) return;
    // The mutex keeps device threads from moving entries between the new and ready lists while
    // apply_list changes and frees them.
    pthread_mutex_lock(&devmgr_mutex);
    apply_list(list, n);
    pthread_mutex_unlock(&devmgr_mutex);
    // Second argument 0: only the array is freed, since apply_list already dropped or handed over
    // each device reference.
    libusb_free_device_list(list, 0);
    // A scan asked for during this one starts only now, after this result has been applied.
    if (rescan_requested) {
        rescan_requested = false;
        devices_rescan();
    }
}

// Runs on a device thread. If the device's entry is no longer on the new list, nothing is done.
void device_ready(dev *device, int ok)
{
    pthread_mutex_lock(&devmgr_mutex);
    devmgr_entry *e = new_list;
    while (e && e->dev != device) e = e->next;
    if (!e) {
        pthread_mutex_unlock(&devmgr_mutex);
        return;
    }
    log_debug(&usblgr, "device [%04x:%04x] 0x%x: %s", e->scan_vid, e->scan_pid, device->id,
              ok ? "successful" : "failed");
    unlink_entry(e);
    if (ok) {
        // The logger escapes what the device says.
        log_debug(&usblgr, "name: %s, serial: %s", device->product_name, device->info.serial);
        link_head(&ready_list, e);
        uint8_t b = 0;
        // A full pipe already wakes the main thread, which takes every ready
        // entry at once.
        srv_pipe_write(fd_device_ready[1], &b, 1);
    } else {
        // A failed open drops the entry; the device is then on no list, so the next scan that
        // lists it makes a new entry.
        free_entry(e);
    }
    pthread_mutex_unlock(&devmgr_mutex);
}

// Takes one entry per lock, so device threads are not held up while rules are applied and clients
// are told.
void device_ready_cb(evt *, int fd, unsigned, void *)
{
    read_one(fd);
    log_debug(&usblgr, "handling ready devices");
    for (;;) {
        pthread_mutex_lock(&devmgr_mutex);
        devmgr_entry *e = ready_list;
        if (e) unlink_entry(e);
        pthread_mutex_unlock(&devmgr_mutex);
        if (!e) break;
        if (!draw_nonce(e->nonce)) {
            // Dropped like a device that failed to open: the next scan that
            // lists it tries again.
            log_error(&usblgr, "unable to draw a nonce for device [%04x:%04x], not taken into service",
                      e->scan_vid, e->scan_pid);
            pthread_mutex_lock(&devmgr_mutex);
            free_entry(e);
            pthread_mutex_unlock(&devmgr_mutex);
            continue;
        }
        share_rule rule;
        conf_find(&e->dev->info, &rule);
        devmgr_apply_conf(&rule, e);
        link_head(&active_list, e);
        // Ids of 65536 or more are not indexed, so devmgr_get_device_by_id never finds such an
        // entry.
        if (e->dev->id < ID_SLOTS)
            active_by_id[e->dev->id] = e;
        e->active = 1;
        ui_notify(nullptr, UI_EVENT_DEVICE_ADDED, e);
    }
}

devmgr_entry *devmgr_get_device_by_id(uint32_t id)
{
    return id < ID_SLOTS ? active_by_id[id] : nullptr;
}

int devmgr_get_device_count(void)
{
    int n = 0;
    for (devmgr_entry *e = active_list; e; e = e->next) n++;
    return n;
}

// next is read before fn runs, so fn may take the entry it is given off the list.
void devmgr_map_devices(void (*fn)(devmgr_entry *, void *), void *arg)
{
    devmgr_entry *e = active_list;
    while (e) {
        devmgr_entry *next = e->next;
        fn(e, arg);
        e = next;
    }
}

// True as soon as one HID interface is a boot keyboard (protocol 1) while autoshare_keyboard is
// off, or a boot mouse (protocol 2) while autoshare_mouse is off; other HID interfaces do not
// count.
bool is_hid(const devmgr_entry *e)
{
    const dev_info &info = e->dev->info;
    for (uint32_t i = 0; i < info.intf_count; i++) {
        const dev_intf &it = info.intf[i];
        if (it.cls != LIBUSB_CLASS_HID) continue;
        if ((it.protocol == 1 && !autoshare_keyboard) || (it.protocol == 2 && !autoshare_mouse)) {
            log_info(&usblgr, "Device is Human Interface Device.");
            return true;
        }
    }
    return false;
}

// The mask is queued before the claim or reset, and the device thread runs actions in queue order,
// so the claim already uses the new mask. With POSTPONE nothing is claimed here.
void share_device(devmgr_entry *e)
{
    if (e->shared) return;
    log_debug(&usblgr, "share device: %04x:%04x", e->dev->info.vid, e->dev->info.pid);
    dev_set_sharing_interfaces(e->dev, e->rule.intf_mask);
    if (!(e->rule.share_mode & SHARE_MODE_POSTPONE)) {
        // A reset claims the interfaces again after it, so no separate claim is queued.
        if (e->rule.reset_allowed) dev_reset(e->dev);
        else dev_claim(e->dev);
    }
    e->shared = 1;
    net_device_state_notify(e, 0);
}

void unshare_device(devmgr_entry *e)
{
    if (!e->shared) return;
    log_debug(&usblgr, "unshare device: %04x:%04x", e->dev->info.vid, e->dev->info.pid);
    if ((e->rule.share_mode & ~SHARE_MODE_POSTPONE) == SHARE_MODE_SHARE)
        log_info(&usblgr, "device auto-sharing in configuration file: %04x:%04x",
                 e->dev->info.vid, e->dev->info.pid);
    e->shared = 0;
    // With a holder, net_disconnect_device sends the state broadcast; otherwise it is sent here,
    // never both.
    if (e->holder) {
        log_info(&usblgr, "close connection. Device is unshared");
        net_disconnect_device(e, 1, 1);
    } else {
        net_device_state_notify(e, 1);
    }
    // Released only when the rule has no POSTPONE bit, matching the claim of share_device.
    if (!(e->rule.share_mode & SHARE_MODE_POSTPONE)) dev_unclaim(e->dev);
}

void share_device_anew(devmgr_entry *e, int32_t running_mask)
{
    // Example: running mask 0x3 and rule mask 0x1: the device is unshared, its holder
    // disconnected, and shared again with 0x1. With equal masks a shared device is left as it is.
    if (e->shared && e->rule.intf_mask != running_mask) {
        log_info(&usblgr, "device 0x%x shared anew: interfaces 0x%08x instead of 0x%08x", e->dev->id,
                 uint32_t(e->rule.intf_mask), uint32_t(running_mask));
        unshare_device(e);
    }
    share_device(e);
}

void unshare_all_devices(void)
{
    for (devmgr_entry *e = active_list; e; e = e->next) unshare_device(e);
}

void devmgr_apply_conf(const share_rule *rule, devmgr_entry *e)
{
    log_debug(&usblgr, "applying: share=0x%x, connect=0x%x, vid=%x, pid=%x", rule->share_mode,
              unsigned(rule->takeaway), unsigned(rule->vid), unsigned(rule->pid));
    // An entry not yet active counts as NEVER with mask -1, so its first rule is never skipped by
    // the comparison below.
    uint32_t prev_mode = e->active ? e->rule.share_mode : SHARE_MODE_NEVER;
    int32_t prev_mask = e->active ? e->rule.intf_mask : -1;
    // The copy is unlinked, so the entry's rule never points into rule_list.
    e->rule = *rule;
    e->rule.next = nullptr;
    e->rule.prev_next = nullptr;
    uint32_t mode = e->rule.share_mode & ~SHARE_MODE_POSTPONE;
    // A sharing rule with a wildcard vid or pid becomes NONE for a keyboard or mouse that -K / -M
    // do not allow; the stored mode changes too, so the next comparison sees NONE.
    if (mode == SHARE_MODE_SHARE && (rule->vid == -1 || rule->pid == -1) && is_hid(e)) {
        log_debug(&usblgr, "WARNING: Device will not be shared automatically. Please, use strict VID:PID notation");
        e->rule.share_mode = SHARE_MODE_NONE;
        mode = SHARE_MODE_NONE;
    }
    // Nothing is done when the mode with its POSTPONE bit and the mask both stay the same, even if
    // other fields of the rule differ.
    if (e->active && e->rule.share_mode == prev_mode && e->rule.intf_mask == prev_mask) return;
    if (mode == SHARE_MODE_SHARE) {
        // Already shared with the same mask: only a change of POSTPONE matters, and only while no
        // client holds the device. POSTPONE dropped claims now, after a reset if allowed; POSTPONE
        // added releases until a client connects.
        if (e->shared && e->rule.intf_mask == prev_mask) {
            bool postpone_changed =
                ((prev_mode ^ e->rule.share_mode) & SHARE_MODE_POSTPONE) != 0;
            if (e->holder || !postpone_changed) return;
            if (e->rule.reset_allowed) dev_reset(e->dev);
            if (e->rule.share_mode & SHARE_MODE_POSTPONE) dev_unclaim(e->dev);
            else dev_claim(e->dev);
            return;
        }
        share_device_anew(e, prev_mask);
        ui_notify(nullptr, UI_EVENT_DEVICE_STATE, e);
    } else if (mode == SHARE_MODE_NEVER) {
        // NEVER first takes the device from any client, then unshares it.
        if (e->holder) net_disconnect_device(e, 1, 1);
        if (e->shared) {
            unshare_device(e);
            ui_notify(nullptr, UI_EVENT_DEVICE_STATE, e);
        }
    } else if (mode == SHARE_MODE_NONE) {
        // NONE clears only the shared flag: the interfaces stay claimed and a holding client is
        // not disconnected.
        if (e->shared) {
            e->shared = 0;
            net_device_state_notify(e, 1);
        }
    }
}

// Only active entries: new and ready ones get their rule when device_ready_cb takes them.
void devmgr_update_config(void)
{
    for (devmgr_entry *e = active_list; e; e = e->next) {
        share_rule rule;
        conf_find(&e->dev->info, &rule);
        devmgr_apply_conf(&rule, e);
    }
}

void devmgr_stop(void)
{
    // Timers are cancelled first, so no callback starts another scan during shutdown.
    if (hotplug_action >= 0) deferred_cancel(hotplug_action);
    hotplug_action = -1;
    if (hotplug_deadline >= 0) deferred_cancel(hotplug_deadline);
    hotplug_deadline = -1;
    if (rescan_timer >= 0) deferred_cancel(rescan_timer);
    rescan_timer = -1;
    if (!scan_running) return;
    scan_running = false;
    rescan_requested = false;
    // The scan thread ends right after it has written its byte.
    int r = pthread_join(scan_thread, nullptr);
    if (r != 0) log_error(&usblgr, "failed to join: %d", r);
    pollfd pfd = {fd_device_list[0], POLLIN, 0};
    // The byte may already be in the pipe; it is read here so the watcher never sees it. poll with
    // timeout 0 keeps this from blocking.
    if (fd_device_list[0] >= 0 && poll(&pfd, 1, 0) == 1) read_one(fd_device_list[0]);
    // Argument 1 also unreferences every device, since apply_list never saw this list.
    if (scan_list) libusb_free_device_list(scan_list, 1);
    scan_list = nullptr;
    scan_count = 0;
}

void devices_free_all(void)
{
    pthread_mutex_lock(&devmgr_mutex);
    // Freed under the mutex, so no device thread moves an entry between lists meanwhile.
    for (devmgr_entry **head : {&new_list, &ready_list, &active_list}) {
        while (devmgr_entry *e = *head) {
            unlink_entry(e);
            free_entry(e);
        }
    }
    pthread_mutex_unlock(&devmgr_mutex);
}

unsigned devmgr_scans_started(void) { return scans_started; }
