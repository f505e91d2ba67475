// The client front ends' server/device and discovered-server lists.
#include "client-ui/mqui-list.h"

#include <cstring>
#include <new>

namespace {

// Singly linked, keyed by `id`, appended at the tail.
template <typename Entry>
Entry *find(Entry *first, uint32_t id)
{
    for (Entry *e = first; e; e = e->next)
        if (e->id == id)
            return e;
    return nullptr;
}

template <typename Entry>
Entry *append(Entry **first, uint32_t *count)
{
    Entry *e = new (std::nothrow) Entry();
    if (!e)
        return nullptr;
    Entry **link = first;
    while (*link)
        link = &(*link)->next;
    *link = e;
    ++*count;
    return e;
}

// Unlinks the entry with this id; none when absent.
template <typename Entry>
Entry *unlink(Entry **first, uint32_t *count, uint32_t id)
{
    for (Entry **link = first; *link; link = &(*link)->next) {
        if ((*link)->id == id) {
            Entry *e = *link;
            *link = e->next;
            --*count;
            return e;
        }
    }
    return nullptr;
}

void free_devices(mqusbsrv_ui_devlist_server *s)
{
    while (mqusbsrv_ui_devlist_device *d = s->devices.first) {
        s->devices.first = d->next;
        delete d;
    }
    s->devices.count = 0;
}

mqusbsrv_ui_devlist_device *find_device(mqusbsrv_ui_devlist *list, uint32_t server_id, uint32_t device_id)
{
    mqusbsrv_ui_devlist_server *s = find(list->first, server_id);
    return s ? find(s->devices.first, device_id) : nullptr;
}

} // namespace

void mqusbsrv_ui_devlist_init(mqusbsrv_ui_devlist *list)
{
    list->first = nullptr;
    list->count = 0;
}

void mqusbsrv_ui_devlist_deinit(mqusbsrv_ui_devlist *list)
{
    if (!list)
        return;
    for (mqusbsrv_ui_devlist_server *s = list->first; s;) {
        mqusbsrv_ui_devlist_server *next = s->next;
        free_devices(s);
        delete s;
        s = next;
    }
}

void mqusbsrv_ui_devlist_reinit(mqusbsrv_ui_devlist *list)
{
    mqusbsrv_ui_devlist_deinit(list);
    mqusbsrv_ui_devlist_init(list);
}

mqusbsrv_ui_devlist_server *mqusbsrv_ui_devlist_add_server(mqusbsrv_ui_devlist *list, uint32_t id,
                                                           uint8_t callback)
{
    mqusbsrv_ui_devlist_server *s = find(list->first, id);
    if (s) {
        free_devices(s);
        std::memset(&s->prop, 0, sizeof s->prop);
        std::memset(&s->state, 0, sizeof s->state);
    } else {
        s = append(&list->first, &list->count);
        if (!s)
            return nullptr;
    }
    s->id = id;
    s->callback = callback;
    return s;
}

mqusbsrv_ui_devlist_server *mqusbsrv_ui_devlist_get_server(mqusbsrv_ui_devlist *list, uint32_t id)
{
    return find(list->first, id);
}

void mqusbsrv_ui_devlist_remove_server(mqusbsrv_ui_devlist *list, uint32_t id)
{
    mqusbsrv_ui_devlist_server *s = unlink(&list->first, &list->count, id);
    if (!s)
        return;
    free_devices(s);
    delete s;
}

void mqusbsrv_ui_devlist_set_server_prop(mqusbsrv_ui_devlist *list, uint32_t id, const server_prop *prop)
{
    if (mqusbsrv_ui_devlist_server *s = find(list->first, id))
        s->prop = *prop;
}

void mqusbsrv_ui_devlist_set_server_state(mqusbsrv_ui_devlist *list, uint32_t id,
                                          const mqusbsrv_ui_server_state *state)
{
    if (mqusbsrv_ui_devlist_server *s = find(list->first, id))
        s->state = *state;
}

mqusbsrv_ui_devlist_server *mqusbsrv_ui_devlist_remove_devices_by_server(mqusbsrv_ui_devlist *list,
                                                                        uint32_t id)
{
    mqusbsrv_ui_devlist_server *s = find(list->first, id);
    if (s)
        free_devices(s);
    return s;
}

mqusbsrv_ui_devlist_device *mqusbsrv_ui_devlist_add_device(mqusbsrv_ui_devlist *list, uint32_t server_id,
                                                           uint32_t device_id)
{
    mqusbsrv_ui_devlist_server *s = find(list->first, server_id);
    if (!s)
        return nullptr;
    mqusbsrv_ui_devlist_device *d = find(s->devices.first, device_id);
    if (d) {
        d->id = 0;
        std::memset(&d->info, 0, sizeof d->info);
    } else {
        d = append(&s->devices.first, &s->devices.count);
        if (!d)
            return nullptr;
    }
    d->id = device_id;
    return d;
}

mqusbsrv_ui_devlist_device *mqusbsrv_ui_devlist_get_device(mqusbsrv_ui_devlist *list, uint32_t server_id,
                                                           uint32_t device_id)
{
    return find_device(list, server_id, device_id);
}

void mqusbsrv_ui_devlist_remove_device(mqusbsrv_ui_devlist *list, uint32_t server_id, uint32_t device_id)
{
    mqusbsrv_ui_devlist_server *s = find(list->first, server_id);
    if (!s)
        return;
    delete unlink(&s->devices.first, &s->devices.count, device_id);
}

bool mqusbsrv_ui_devlist_renumber_device(mqusbsrv_ui_devlist *list, uint32_t server_id, uint32_t old_id,
                                         uint32_t new_id)
{
    mqusbsrv_ui_devlist_server *s = find(list->first, server_id);
    if (!s)
        return false;
    mqusbsrv_ui_devlist_device *d = find(s->devices.first, old_id);
    if (!d)
        return false;
    if (old_id != new_id && find(s->devices.first, new_id))
        return false;
    d->id = new_id;
    return true;
}

void mqusbsrv_ui_devlist_set_device_info(mqusbsrv_ui_devlist *list, uint32_t server_id, uint32_t device_id,
                                         const mqusbsrv_ui_device_info *info)
{
    if (mqusbsrv_ui_devlist_device *d = find_device(list, server_id, device_id))
        d->info = *info;
}

void mqusbsrv_ui_devlist_set_device_status(mqusbsrv_ui_devlist *list, uint32_t server_id, uint32_t device_id,
                                           uint8_t status)
{
    if (mqusbsrv_ui_devlist_device *d = find_device(list, server_id, device_id))
        d->info.status = status;
}

void mqusbsrv_ui_devlist_set_device_state(mqusbsrv_ui_devlist *list, uint32_t server_id, uint32_t device_id,
                                          const uint8_t state[2])
{
    if (mqusbsrv_ui_devlist_device *d = find_device(list, server_id, device_id)) {
        d->state = state[0];
        d->error = state[1];
    }
}

void mqusbsrv_ui_dscvlist_init(mqusbsrv_ui_dscvlist *list)
{
    list->first = nullptr;
    list->count = 0;
}

void mqusbsrv_ui_dscvlist_deinit(mqusbsrv_ui_dscvlist *list)
{
    if (!list)
        return;
    for (mqusbsrv_ui_dscvlist_server *e = list->first; e;) {
        mqusbsrv_ui_dscvlist_server *next = e->next;
        delete e;
        e = next;
    }
}

void mqusbsrv_ui_dscvlist_reinit(mqusbsrv_ui_dscvlist *list)
{
    mqusbsrv_ui_dscvlist_deinit(list);
    mqusbsrv_ui_dscvlist_init(list);
}

mqusbsrv_ui_dscvlist_server *mqusbsrv_ui_dscvlist_add_server(mqusbsrv_ui_dscvlist *list, uint32_t id)
{
    mqusbsrv_ui_dscvlist_server *e = find(list->first, id);
    if (e) {
        std::memset(&e->info, 0, sizeof e->info);
    } else {
        e = append(&list->first, &list->count);
        if (!e)
            return nullptr;
    }
    e->id = id;
    return e;
}

mqusbsrv_ui_dscvlist_server *mqusbsrv_ui_dscvlist_get_server(mqusbsrv_ui_dscvlist *list, uint32_t id)
{
    return find(list->first, id);
}

void mqusbsrv_ui_dscvlist_remove_server(mqusbsrv_ui_dscvlist *list, uint32_t id)
{
    delete unlink(&list->first, &list->count, id);
}

void mqusbsrv_ui_dscvlist_set_server_info(mqusbsrv_ui_dscvlist *list, uint32_t id,
                                          const mqusbsrv_ui_dscv_info *info)
{
    if (mqusbsrv_ui_dscvlist_server *e = find(list->first, id))
        e->info = *info;
}
