// Calls the USB device layer makes into the daemon core: a device's state
// broadcast and taking a device from its client. (Front-end notifications
// go to the control socket, server/ui.h; callback connections are
// server/net-cbc.h.)
//
// STAND-INS: core-hooks.cpp gives these the least behaviour their callers
// need. The network service (device connect/disconnect and state packets)
// replaces them; until then they log and keep count
// of their calls (for tests).
#pragma once

#include <cstddef>
#include <cstdint>

struct devmgr_entry;
struct dev_info;
struct fdchan;

// ---- network service ---------------------------------------------------------

// Takes the device from its client: the stand-in drops the client's
// requests, clears the holder and, with notify, broadcasts the new state.
void net_disconnect_device(devmgr_entry *entry, int send, int notify);
// Broadcasts the device's state to the clients.
void net_device_state_notify(devmgr_entry *entry, int unshared);

// Call counts of the stand-ins (tests read them).
struct core_hooks_stats {
    unsigned disconnects;
    unsigned state_notifies;
};
core_hooks_stats core_hooks_get_stats(void);
void core_hooks_reset_stats(void);
