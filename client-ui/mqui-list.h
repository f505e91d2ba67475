// Id-keyed lists in which a client front end mirrors what the client daemon
// reports: the servers with their devices, and the discovered servers. They
// store the control library's records unchanged; the library never updates
// them by itself. The heads belong to the caller; the entries are allocated
// and freed here. New entries go to the tail, so the order is the order of
// first insertion; ids are unique within a list (devices: within their
// server). Callers read the lists directly by walking first / next. The
// server list also finds its entries by id at once (an index kept by the
// functions below), so that a mirror of the daemon's whole table is built
// and kept in time in proportion to it.
#pragma once

#include <cstdint>

#include "client-ui/mqui.h"

struct mqusbsrv_ui_devlist_device {
    mqusbsrv_ui_devlist_device *next;
    uint32_t id;
    mqusbsrv_ui_device_info info; // its last byte is the device status
    uint8_t state;                // MVSRV_DEVICE_*
    uint8_t error;                // MVSRV_ERR_*
    uint8_t caller_flags;         // 0 on creation, never touched by the list functions
};

struct mqusbsrv_ui_devlist_server {
    uint32_t id;
    uint8_t callback; // the server called in
    server_prop prop;
    mqusbsrv_ui_server_state state;
    struct {
        mqusbsrv_ui_devlist_device *first;
        uint32_t count;
        mqusbsrv_ui_devlist_device *last; // kept by the list functions
    } devices;
    mqusbsrv_ui_devlist_server *next;
};

// The entries of a server list by id (mqui-list.cpp).
struct mqusbsrv_ui_devlist_index;

struct mqusbsrv_ui_devlist {
    mqusbsrv_ui_devlist_server *first;
    uint32_t count;
    // Kept by the list functions.
    mqusbsrv_ui_devlist_server *last;
    mqusbsrv_ui_devlist_index *index;
};

struct mqusbsrv_ui_dscvlist_server {
    uint32_t id;
    mqusbsrv_ui_dscv_info info;
    mqusbsrv_ui_dscvlist_server *next;
};

struct mqusbsrv_ui_dscvlist {
    mqusbsrv_ui_dscvlist_server *first;
    uint32_t count;
};

void mqusbsrv_ui_devlist_init(mqusbsrv_ui_devlist *list);
// Frees every entry; the head must be initialised again before reuse. A
// none list is ignored.
void mqusbsrv_ui_devlist_deinit(mqusbsrv_ui_devlist *list);
void mqusbsrv_ui_devlist_reinit(mqusbsrv_ui_devlist *list);
// An entry with this id is cleared (devices freed, properties and state
// zeroed) and reused in place; otherwise a new one is appended. None on no
// memory.
mqusbsrv_ui_devlist_server *mqusbsrv_ui_devlist_add_server(mqusbsrv_ui_devlist *list, uint32_t id,
                                                           uint8_t callback);
mqusbsrv_ui_devlist_server *mqusbsrv_ui_devlist_get_server(mqusbsrv_ui_devlist *list, uint32_t id);
void mqusbsrv_ui_devlist_remove_server(mqusbsrv_ui_devlist *list, uint32_t id);
void mqusbsrv_ui_devlist_set_server_prop(mqusbsrv_ui_devlist *list, uint32_t id, const server_prop *prop);
void mqusbsrv_ui_devlist_set_server_state(mqusbsrv_ui_devlist *list, uint32_t id,
                                          const mqusbsrv_ui_server_state *state);
// The server entry with its device list emptied; none when absent.
mqusbsrv_ui_devlist_server *mqusbsrv_ui_devlist_remove_devices_by_server(mqusbsrv_ui_devlist *list,
                                                                        uint32_t id);
// The server must be present. A device entry with this id is cleared (id
// and information zeroed; state, error and caller flags kept) and reused;
// otherwise a new one is appended. None when the server is absent or on no
// memory.
mqusbsrv_ui_devlist_device *mqusbsrv_ui_devlist_add_device(mqusbsrv_ui_devlist *list, uint32_t server_id,
                                                           uint32_t device_id);
mqusbsrv_ui_devlist_device *mqusbsrv_ui_devlist_get_device(mqusbsrv_ui_devlist *list, uint32_t server_id,
                                                           uint32_t device_id);
void mqusbsrv_ui_devlist_remove_device(mqusbsrv_ui_devlist *list, uint32_t server_id, uint32_t device_id);
// Gives a device entry a new id in place (a device the daemon renumbered);
// false when the entry is absent or the new id is taken by another entry.
bool mqusbsrv_ui_devlist_renumber_device(mqusbsrv_ui_devlist *list, uint32_t server_id, uint32_t old_id,
                                         uint32_t new_id);
void mqusbsrv_ui_devlist_set_device_info(mqusbsrv_ui_devlist *list, uint32_t server_id, uint32_t device_id,
                                         const mqusbsrv_ui_device_info *info);
void mqusbsrv_ui_devlist_set_device_status(mqusbsrv_ui_devlist *list, uint32_t server_id, uint32_t device_id,
                                           uint8_t status);
// state[0]: the device state, state[1]: the error.
void mqusbsrv_ui_devlist_set_device_state(mqusbsrv_ui_devlist *list, uint32_t server_id, uint32_t device_id,
                                          const uint8_t state[2]);

void mqusbsrv_ui_dscvlist_init(mqusbsrv_ui_dscvlist *list);
void mqusbsrv_ui_dscvlist_deinit(mqusbsrv_ui_dscvlist *list);
void mqusbsrv_ui_dscvlist_reinit(mqusbsrv_ui_dscvlist *list);
mqusbsrv_ui_dscvlist_server *mqusbsrv_ui_dscvlist_add_server(mqusbsrv_ui_dscvlist *list, uint32_t id);
mqusbsrv_ui_dscvlist_server *mqusbsrv_ui_dscvlist_get_server(mqusbsrv_ui_dscvlist *list, uint32_t id);
void mqusbsrv_ui_dscvlist_remove_server(mqusbsrv_ui_dscvlist *list, uint32_t id);
void mqusbsrv_ui_dscvlist_set_server_info(mqusbsrv_ui_dscvlist *list, uint32_t id,
                                          const mqusbsrv_ui_dscv_info *info);
