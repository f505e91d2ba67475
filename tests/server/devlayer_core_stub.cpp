// The network service's entry points for device-layer tests, which link the
// device layer without the daemon core: the least behaviour their callers
// need, and a count of the calls.
#include "devlayer_core_stub.h"

#include <atomic>
#include <cstring>

#include "server/core-hooks.h"
#include "server/devmgr.h"
#include "server/devusb.h"
#include "server/srvglobals.h"

namespace {

std::atomic<unsigned> n_disconnects, n_state;

} // namespace

void net_disconnect_device(devmgr_entry *entry, int send, int notify)
{
    n_disconnects++;
    log_debug(&netlgr, "device 0x%x: send=%d, notify=%d", entry->dev ? entry->dev->id : 0u,
              send, notify);
    if (entry->dev) dev_urb_detach_all(entry->dev);
    entry->holder = nullptr;
    if (notify) net_device_state_notify(entry, !entry->shared);
}

void net_device_state_notify(devmgr_entry *entry, int unshared)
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
