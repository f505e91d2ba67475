// STAND-INS for the daemon core (see core-hooks.h): the network service's
// device disconnect and state broadcast and its callback connections. The
// network service replaces this file.
#include "server/core-hooks.h"

#include <atomic>
#include <cstring>

#include "server/devmgr.h"
#include "server/devusb.h"
#include "server/srvglobals.h"

namespace {

std::atomic<unsigned> n_disconnects, n_state;

} // namespace

// Weak: the daemon's network service defines the real ones; programs that
// link only the device layer (its tests) get these.
__attribute__((weak)) void net_disconnect_device(devmgr_entry *entry, int send, int notify)
{
    n_disconnects++;
    log_debug(&netlgr, "device 0x%x: send=%d, notify=%d", entry->dev ? entry->dev->id : 0u,
              send, notify);
    if (entry->dev) dev_urb_detach_all(entry->dev);
    entry->holder = nullptr;
    if (notify) net_device_state_notify(entry, !entry->shared);
}

__attribute__((weak)) void net_device_state_notify(devmgr_entry *entry, int unshared)
{
    n_state++;
    log_debug(&netlgr, "device 0x%x: %s", entry->dev ? entry->dev->id : 0u,
              unshared ? "unshared" : "shared");
}

core_hooks_stats core_hooks_get_stats(void)
{
    return {n_disconnects.load(), n_state.load()};
}

void core_hooks_reset_stats(void)
{
    n_disconnects = 0;
    n_state = 0;
}
