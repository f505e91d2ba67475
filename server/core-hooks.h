// Calls the USB device layer makes into the daemon core's network service
// (server/net-device.cpp): a device's state broadcast and taking a device
// from its client. (Front-end notifications go to the control socket,
// server/ui.h; callback connections are server/net-cbc.h.)
#pragma once

#include <cstddef>
#include <cstdint>

struct devmgr_entry;
struct dev_info;
struct fdchan;

// ---- network service ---------------------------------------------------------

// Takes the device from its client: drops the client's requests, clears the
// holder and, with notify, broadcasts the new state.
void net_disconnect_device(devmgr_entry *entry, int send, int notify);
// Broadcasts the device's state to the clients.
void net_device_state_notify(devmgr_entry *entry, int unshared);

