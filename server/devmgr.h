// Device manager: the server's view of the local USB devices. It rescans the
// bus when the hot-plug source says something changed (or periodically),
// starts a device record and thread for every new device, takes opened
// devices into service, applies the best sharing rule to each, shares and
// unshares devices, and removes unplugged ones.
//
// Lists (newest first, each entry on exactly one): new (thread still opening
// the device), ready (opened, not yet taken by the main thread), active (in
// service). `devmgr_mutex` guards the new and ready lists; the main thread
// also holds it while it changes or frees entries during a rescan or at
// shutdown. Everything else runs on the main thread.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "server/conf-rule.h"
#include "server/core-hooks.h"

struct dev;
struct evt;
struct fdchan;

struct devmgr_entry {
    struct dev *dev;           // owned
    uint8_t nonce[20];         // drawn when the entry becomes active
    fdchan *holder;            // client holding the device, NULL when free
    int shared;
    share_rule rule;           // copy of the applied rule
    uint8_t serial_index;
    uint8_t override_serial[256]; // string descriptor built at connect time
    devmgr_entry *next;
    devmgr_entry **prev_next;
    // Identity seen by the scan (bus, address, vid, pid), and whether the
    // entry is on the active list.
    uint8_t scan_bus;
    uint8_t scan_address;
    uint16_t scan_vid;
    uint16_t scan_pid;
    int active;
};

extern pthread_mutex_t devmgr_mutex;

// Watcher of the hot-plug source's descriptor: one notification per call; a
// burst leads to one rescan 3 s after its last notification.
void devmgr_hotplug_cb(evt *e, int fd, unsigned events, void *arg);
// Periodic mode: a rescan every 5 s.
void devmgr_rescan_by_tmr(void);
// Starts a scan, or remembers that one is wanted after the running one.
void devices_rescan(void);
// Watcher of fd_device_list: applies a finished scan.
void devmgr_get_device_list_cb(evt *e, int fd, unsigned events, void *arg);
// Called by a device thread once it has opened (ok = 1) or failed to open
// its device.
void device_ready(dev *device, int ok);
// Watcher of fd_device_ready: takes ready devices into service.
void device_ready_cb(evt *e, int fd, unsigned events, void *arg);

devmgr_entry *devmgr_get_device_by_id(uint32_t id);
int devmgr_get_device_count(void);
// fn(entry, arg) for every active entry, newest first.
void devmgr_map_devices(void (*fn)(devmgr_entry *entry, void *arg), void *arg);

// Shares the device by its rule; a device already shared is left as it is.
void share_device(devmgr_entry *entry);
void unshare_device(devmgr_entry *entry);
// Puts the rule's interface mask in force: a device shared with another
// mask (running_mask) is unshared first (its holder told, as by an unshare)
// and shared again, so that every client sees the new state at once; a
// device not shared is shared.
void share_device_anew(devmgr_entry *entry, int32_t running_mask);
void unshare_all_devices(void);
void devmgr_apply_conf(const share_rule *rule, devmgr_entry *entry);
// After a configuration import: looks up and applies every device's rule.
void devmgr_update_config(void);

// Shutdown: waits for a running scan and drops its result.
void devmgr_stop(void);
// Releases every entry of the three lists and its device.
void devices_free_all(void);

// Keyboard or mouse that -K / -M do not allow to be shared by a rule without
// vid:pid.
bool is_hid(const devmgr_entry *entry);

// Scans started so far (tests).
unsigned devmgr_scans_started(void);
