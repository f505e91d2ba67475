/*
 * Loads libudev with dlopen and resolves each function by name when it is needed, so the daemon
 * also runs where the library is absent. udev_open creates the context, a netlink monitor filtered
 * to USB devices and, when the library offers it, the hardware database. udev_close releases these
 * and unloads the library, and device_name_by_hwid queries the database. All three share the
 * handles below under one mutex, and while the library is loaded a second udev_open fails.
 */
#include "server/libudev.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <mutex>

#include "server/srvglobals.h"

namespace {

// Opaque types: only pointers to them pass between the resolved calls.
struct udev;
struct udev_monitor;
struct udev_hwdb;
struct udev_list_entry;

// Guards every libudev call and the state below.
std::mutex udev_mutex;

void *lib;
udev *ctx;
udev_monitor *mon;
udev_hwdb *hwdb;

// Null when the library lacks the symbol, so every caller checks the pointer before calling it.
template <typename F> F sym(const char *name)
{
    return reinterpret_cast<F>(dlsym(lib, name));
}

// Callers hold udev_mutex and have already released the handles, so this only unloads the library
// and clears the pointers.
void unload_locked()
{
    if (lib) dlclose(lib);
    lib = nullptr;
    ctx = nullptr;
    mon = nullptr;
    hwdb = nullptr;
}

} // namespace

int udev_open(void)
{
    std::lock_guard<std::mutex> g(udev_mutex);
    if (lib) return -1; // opened once per process
    // The first name that loads is kept.
    const char *names[] = {"libudev.so.1", "libudev.so.0"};
    for (const char *n : names) {
        lib = dlopen(n, RTLD_LAZY);
        if (lib) {
            log_debug(&usblgr, "%s is found", n);
            break;
        }
    }
    if (!lib) {
        log_debug(&usblgr, "libudev is not found");
        return -1;
    }
    auto p_new = sym<udev *(*)()>("udev_new");
    auto p_mon_new = sym<udev_monitor *(*)(udev *, const char *)>("udev_monitor_new_from_netlink");
    auto p_get_fd = sym<int (*)(udev_monitor *)>("udev_monitor_get_fd");
    auto p_filter = sym<int (*)(udev_monitor *, const char *, const char *)>(
        "udev_monitor_filter_add_match_subsystem_devtype");
    auto p_enable = sym<int (*)(udev_monitor *)>("udev_monitor_enable_receiving");
    auto p_mon_unref = sym<udev_monitor *(*)(udev_monitor *)>("udev_monitor_unref");
    auto p_unref = sym<udev *(*)(udev *)>("udev_unref");
    // Optional: when missing, hwdb stays null and device_name_by_hwid returns NULL.
    auto p_hwdb_new = sym<udev_hwdb *(*)(udev *)>("udev_hwdb_new");
    if (!p_new || !p_mon_new || !p_get_fd || !p_filter || !p_enable ||
        !p_mon_unref || !p_unref) {
        log_error(&usblgr, "libudev functions are not found");
        unload_locked();
        return -1;
    }
    ctx = p_new();
    if (!ctx) {
        unload_locked();
        return -1;
    }
    mon = p_mon_new(ctx, "udev");
    if (!mon) {
        log_error(&usblgr, "udev_monitor_new_from_netlink() failed");
        p_unref(ctx);
        unload_locked();
        return -1;
    }
    int fd = p_get_fd(mon);
    // r starts as fd, so whichever monitor call fails leaves its own negative result in r for the
    // return below.
    int r = fd;
    if (fd < 0) {
        log_error(&usblgr, "udev_monitor_get_fd() failed");
    } else if ((r = p_filter(mon, "usb", "usb_device")) < 0) {
        log_error(&usblgr, "udev_monitor_filter_add_match_subsystem_devtype() failed");
    } else if ((r = p_enable(mon)) < 0) {
        log_error(&usblgr, "udev_monitor_enable_receiving() failed");
    }
    if (fd < 0 || r < 0) {
        // The monitor and the context are released before unload_locked, because their release
        // functions live in the library that dlclose removes.
        p_mon_unref(mon);
        p_unref(ctx);
        unload_locked();
        return r < 0 ? r : -1;
    }
    // A failing database call is not fatal; the monitor still serves hot-plug.
    if (p_hwdb_new) hwdb = p_hwdb_new(ctx);
    return fd;
}

void udev_close(void)
{
    std::lock_guard<std::mutex> g(udev_mutex);
    if (!lib) return;
    // The database first, then the monitor, then the context, all before dlclose.
    if (hwdb) {
        auto p = sym<udev_hwdb *(*)(udev_hwdb *)>("udev_hwdb_unref");
        if (p) p(hwdb);
    }
    auto p_mon_unref = sym<udev_monitor *(*)(udev_monitor *)>("udev_monitor_unref");
    auto p_unref = sym<udev *(*)(udev *)>("udev_unref");
    if (mon && p_mon_unref) p_mon_unref(mon);
    if (ctx && p_unref) p_unref(ctx);
    unload_locked();
}

char *device_name_by_hwid(uint16_t vid, uint16_t pid, char *buf, size_t size)
{
    if (!buf || size == 0) return nullptr;
    std::lock_guard<std::mutex> g(udev_mutex);
    if (!lib || !hwdb) return nullptr;
    auto p_props = sym<udev_list_entry *(*)(udev_hwdb *, const char *, unsigned)>(
        "udev_hwdb_get_properties_list_entry");
    auto p_name = sym<const char *(*)(udev_list_entry *)>("udev_list_entry_get_name");
    auto p_next = sym<udev_list_entry *(*)(udev_list_entry *)>("udev_list_entry_get_next");
    auto p_value = sym<const char *(*)(udev_list_entry *)>("udev_list_entry_get_value");
    if (!p_props || !p_name || !p_next || !p_value) return nullptr;
    char key[32];
    // For vid 0x046D and pid 0xC52B the key is "usb:v046DpC52B*", 15 characters, which fits in
    // key.
    snprintf(key, sizeof key, "usb:v%04Xp%04X*", unsigned(vid), unsigned(pid));
    // The value belongs to the database's list, so it is copied into buf while the lock is still
    // held.
    for (udev_list_entry *e = p_props(hwdb, key, 0); e; e = p_next(e)) {
        const char *n = p_name(e);
        if (n && strcmp(n, "ID_MODEL_FROM_DATABASE") == 0) {
            const char *v = p_value(e);
            if (!v) return nullptr;
            snprintf(buf, size, "%s", v);
            return buf;
        }
    }
    return nullptr;
}
