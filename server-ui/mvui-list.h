// Id-keyed lists that a front end fills from the control library's records
// to mirror the daemon's devices and callback connections. Entries keep
// their order of addition; ids are unique within a list.
#pragma once

#include <cstdint>

#include "server-ui/mvui.h"

struct mvui_devlist_entry {
    uint32_t id;
    mvui_device_info info;
    uint8_t state;      // MVUI_DEV_*
    uint8_t interface;
    uint8_t ipv4[4];    // network order; all 255 for none
    mvui_devlist_entry *next;
};

struct mvui_devlist {
    uint32_t count;
    mvui_devlist_entry *first;
};

struct mvui_cbclist_entry {
    uint32_t id;
    mvui_cbc_prop prop;
    uint8_t connected;
    mvui_cbclist_entry *next;
};

struct mvui_cbclist {
    uint32_t count;
    mvui_cbclist_entry *first;
};

void mvui_devlist_init(mvui_devlist *l);
void mvui_devlist_deinit(mvui_devlist *l);
void mvui_devlist_reinit(mvui_devlist *l);
// MVUI_RC_OK, MVUI_RC_EXISTS or MVUI_RC_NOMEM.
int mvui_devlist_add_device(mvui_devlist *l, uint32_t id);
// MVUI_RC_OK or MVUI_RC_NOT_FOUND (also for the setters).
int mvui_devlist_remove_device(mvui_devlist *l, uint32_t id);
int mvui_devlist_set_device_info(mvui_devlist *l, uint32_t id, const mvui_device_info *info);
int mvui_devlist_set_device_state(mvui_devlist *l, uint32_t id, uint8_t state, uint8_t interface,
                                  const uint8_t ipv4[4]);
mvui_devlist_entry *mvui_devlist_get_device(mvui_devlist *l, uint32_t id);

void mvui_cbclist_init(mvui_cbclist *l);
void mvui_cbclist_deinit(mvui_cbclist *l);
void mvui_cbclist_reinit(mvui_cbclist *l);
int mvui_cbclist_add_cbc(mvui_cbclist *l, uint32_t id);
int mvui_cbclist_remove_cbc(mvui_cbclist *l, uint32_t id);
int mvui_cbclist_set_cbc_prop(mvui_cbclist *l, uint32_t id, const mvui_cbc_prop *prop);
int mvui_cbclist_set_cbc_state(mvui_cbclist *l, uint32_t id, uint8_t connected);
mvui_cbclist_entry *mvui_cbclist_get_cbc(mvui_cbclist *l, uint32_t id);
