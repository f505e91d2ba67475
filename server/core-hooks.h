// Calls the USB device layer and the settings make into the daemon core: a
// device's state broadcast, taking a device from its client and the
// re-creation of a stored callback connection. (Front-end notifications go
// to the control socket, server/ui.h.)
//
// STAND-INS: core-hooks.cpp gives these the least behaviour their callers
// need. The network service (device connect/disconnect and state packets,
// callback connections) replaces them; until then they log and keep count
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

// Re-creates a stored callback connection under its id and starts calling
// the client. 0, or a negative errno. The stand-in only logs the row.
int net_cbc_alloc_client_with_prot_id(int32_t prot_id, const char *host, uint16_t port,
                                      const char *password, uint32_t *id);

// Call counts of the stand-ins (tests read them).
struct core_hooks_stats {
    unsigned disconnects;
    unsigned state_notifies;
};
core_hooks_stats core_hooks_get_stats(void);
void core_hooks_reset_stats(void);
