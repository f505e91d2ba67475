// The client front ends' server/device and discovered-server lists.
#include "client-ui/mqui-list.h"

#include <cstring>
#include <new>
#include <unordered_map>

// Lets the server list find a server or device by id with a hash lookup instead of walking the
// lists. It is created by the first add_server, so a list with none yet answers every lookup with
// none. Each function below that links or unlinks a server-list entry also enters or erases its
// key here, so every linked entry has exactly one key.
struct mqusbsrv_ui_devlist_index {
    std::unordered_map<uint32_t, mqusbsrv_ui_devlist_server *> servers;
    // Keyed by server id << 32 | device id.
    std::unordered_map<uint64_t, mqusbsrv_ui_devlist_device *> devices;
};

namespace {

// Singly linked, keyed by `id`, appended at the tail (the discovered
// servers: a short list).
template <typename Entry>
Entry *find(Entry *first, uint32_t id)
{
    // Linear walk from the head; the first entry with the id is returned. The discovered list
    // keeps ids unique because its add_server reuses a found entry.
    for (Entry *e = first; e; e = e->next)
        if (e->id == id)
            return e;
    return nullptr;
}

// Allocates a value-initialised entry (next null, fields zero) and links it at the end, found by
// walking from *first because the discovered list keeps no tail pointer. The count grows only on
// success; none on no memory.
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

// Unlinks `e` from the list that starts at *first and ends at *last.
template <typename Entry>
void unlink_entry(Entry **first, Entry **last, uint32_t *count, Entry *e)
{
    // prev trails the entry before *link, so that unlinking the tail moves *last back to it, or to
    // null when the list becomes empty. A null last skips this for the tail-less discovered list.
    // An entry not in the list leaves list and count unchanged.
    Entry *prev = nullptr;
    for (Entry **link = first; *link; prev = *link, link = &(*link)->next) {
        if (*link == e) {
            *link = e->next;
            if (last && *last == e)
                *last = prev;
            --*count;
            return;
        }
    }
}

// Unlinks the entry with this id; none when absent.
template <typename Entry>
Entry *unlink(Entry **first, uint32_t *count, uint32_t id)
{
    Entry *e = find(*first, id);
    if (e)
        unlink_entry<Entry>(first, nullptr, count, e);
    return e;
}

// Links `e` at the tail of the list that ends at *last.
template <typename Entry>
void link_last(Entry **first, Entry **last, uint32_t *count, Entry *e)
{
    // With no tail the list is empty, so the entry also becomes the head. The entry's own next is
    // not set here: callers pass freshly value-initialised entries whose next is already null.
    if (*last)
        (*last)->next = e;
    else
        *first = e;
    *last = e;
    ++*count;
}

// Server id in the high half and device id in the low half, so one device id under two servers
// gives two keys: server 2, device 5 gives 2 << 32 | 5.
uint64_t device_key(uint32_t server_id, uint32_t device_id)
{
    return uint64_t(server_id) << 32 | device_id;
}

// Enters an entry in an index; false on no memory.
template <typename Map, typename Key, typename Value>
bool index_put(Map &map, Key key, Value value)
{
    // operator[] inserts or overwrites. When allocating the new node throws, the map is left
    // without the key, so the caller can back out and return none instead of letting the exception
    // leave a C-callable function.
    try {
        map[key] = value;
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

mqusbsrv_ui_devlist_server *find_server(const mqusbsrv_ui_devlist *list, uint32_t id)
{
    // A null index means no server was added since init, so nothing can be found.
    if (!list->index)
        return nullptr;
    const auto it = list->index->servers.find(id);
    return it == list->index->servers.end() ? nullptr : it->second;
}

mqusbsrv_ui_devlist_device *find_device(const mqusbsrv_ui_devlist *list, uint32_t server_id, uint32_t device_id)
{
    if (!list->index)
        return nullptr;
    const auto it = list->index->devices.find(device_key(server_id, device_id));
    return it == list->index->devices.end() ? nullptr : it->second;
}

// Each device's key is erased as well as the device freed, so no key is left pointing at freed
// memory; the head is reset so the server can take devices again. It needs list->index non-null,
// which holds for any server that find_server returned.
void free_devices(mqusbsrv_ui_devlist *list, mqusbsrv_ui_devlist_server *s)
{
    while (mqusbsrv_ui_devlist_device *d = s->devices.first) {
        s->devices.first = d->next;
        list->index->devices.erase(device_key(s->id, d->id));
        delete d;
    }
    s->devices.count = 0;
    s->devices.last = nullptr;
}

} // namespace

void mqusbsrv_ui_devlist_init(mqusbsrv_ui_devlist *list)
{
    list->first = list->last = nullptr;
    list->count = 0;
    list->index = nullptr;
}

// The index is deleted whole rather than emptied key by key. first, last and count keep their old
// values, so the head must go through init, as reinit does, before any further use.
void mqusbsrv_ui_devlist_deinit(mqusbsrv_ui_devlist *list)
{
    if (!list)
        return;
    for (mqusbsrv_ui_devlist_server *s = list->first; s;) {
        mqusbsrv_ui_devlist_server *next = s->next;
        for (mqusbsrv_ui_devlist_device *d = s->devices.first; d;) {
            mqusbsrv_ui_devlist_device *dn = d->next;
            delete d;
            d = dn;
        }
        delete s;
        s = next;
    }
    delete list->index;
    list->index = nullptr;
}

void mqusbsrv_ui_devlist_reinit(mqusbsrv_ui_devlist *list)
{
    mqusbsrv_ui_devlist_deinit(list);
    mqusbsrv_ui_devlist_init(list);
}

mqusbsrv_ui_devlist_server *mqusbsrv_ui_devlist_add_server(mqusbsrv_ui_devlist *list, uint32_t id,
                                                           uint8_t callback)
{
    // Re-adding an existing id keeps the entry's pointer and its place in the order; only its
    // devices, properties and state are reset, and the callback flag is replaced.
    mqusbsrv_ui_devlist_server *s = find_server(list, id);
    if (s) {
        free_devices(list, s);
        std::memset(&s->prop, 0, sizeof s->prop);
        std::memset(&s->state, 0, sizeof s->state);
    } else {
        // If the map insert fails, the new server is freed before anything links it, leaving the
        // list and the index as they were.
        if (!list->index && !(list->index = new (std::nothrow) mqusbsrv_ui_devlist_index()))
            return nullptr;
        s = new (std::nothrow) mqusbsrv_ui_devlist_server();
        if (!s || !index_put(list->index->servers, id, s)) {
            delete s;
            return nullptr;
        }
        link_last(&list->first, &list->last, &list->count, s);
    }
    s->id = id;
    s->callback = callback;
    return s;
}

mqusbsrv_ui_devlist_server *mqusbsrv_ui_devlist_get_server(mqusbsrv_ui_devlist *list, uint32_t id)
{
    return find_server(list, id);
}

void mqusbsrv_ui_devlist_remove_server(mqusbsrv_ui_devlist *list, uint32_t id)
{
    mqusbsrv_ui_devlist_server *s = find_server(list, id);
    if (!s)
        return;
    // The devices go first, while s->id is still there to build their keys; the index entry is
    // erased before the node is freed.
    free_devices(list, s);
    list->index->servers.erase(id);
    unlink_entry(&list->first, &list->last, &list->count, s);
    delete s;
}

void mqusbsrv_ui_devlist_set_server_prop(mqusbsrv_ui_devlist *list, uint32_t id, const server_prop *prop)
{
    if (mqusbsrv_ui_devlist_server *s = find_server(list, id))
        s->prop = *prop;
}

void mqusbsrv_ui_devlist_set_server_state(mqusbsrv_ui_devlist *list, uint32_t id,
                                          const mqusbsrv_ui_server_state *state)
{
    if (mqusbsrv_ui_devlist_server *s = find_server(list, id))
        s->state = *state;
}

mqusbsrv_ui_devlist_server *mqusbsrv_ui_devlist_remove_devices_by_server(mqusbsrv_ui_devlist *list,
                                                                        uint32_t id)
{
    mqusbsrv_ui_devlist_server *s = find_server(list, id);
    if (s)
        free_devices(list, s);
    return s;
}

mqusbsrv_ui_devlist_device *mqusbsrv_ui_devlist_add_device(mqusbsrv_ui_devlist *list, uint32_t server_id,
                                                           uint32_t device_id)
{
    mqusbsrv_ui_devlist_server *s = find_server(list, server_id);
    // A device is only added under a known server, and the server lookup also guarantees the index
    // exists for the index_put below.
    if (!s)
        return nullptr;
    mqusbsrv_ui_devlist_device *d = find_device(list, server_id, device_id);
    // An existing device keeps its id, state, error, caller flags and place; only its information
    // is zeroed.
    if (d) {
        std::memset(&d->info, 0, sizeof d->info);
        return d;
    }
    d = new (std::nothrow) mqusbsrv_ui_devlist_device();
    // The index insert is done before linking, so a failure frees the device with nothing yet
    // pointing at it.
    if (!d || !index_put(list->index->devices, device_key(server_id, device_id), d)) {
        delete d;
        return nullptr;
    }
    link_last(&s->devices.first, &s->devices.last, &s->devices.count, d);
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
    mqusbsrv_ui_devlist_server *s = find_server(list, server_id);
    // The device is only looked up once the server is known, since it must be unlinked from that
    // server's device list.
    mqusbsrv_ui_devlist_device *d = s ? find_device(list, server_id, device_id) : nullptr;
    if (!d)
        return;
    list->index->devices.erase(device_key(server_id, device_id));
    unlink_entry(&s->devices.first, &s->devices.last, &s->devices.count, d);
    delete d;
}

bool mqusbsrv_ui_devlist_renumber_device(mqusbsrv_ui_devlist *list, uint32_t server_id, uint32_t old_id,
                                         uint32_t new_id)
{
    // The key is entered before the old one is erased, so a failed insert leaves the entry under
    // its old id; the entry keeps its place in the device list. With server 2, old 5 and new 9,
    // the key 2 << 32 | 9 is added, then 2 << 32 | 5 removed.
    mqusbsrv_ui_devlist_device *d = find_device(list, server_id, old_id);
    if (!d)
        return false;
    if (old_id == new_id)
        return true;
    if (find_device(list, server_id, new_id) ||
        !index_put(list->index->devices, device_key(server_id, new_id), d))
        return false;
    list->index->devices.erase(device_key(server_id, old_id));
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

// Like the server list, the head is not reset here; reinit does that.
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
    // Linear lookup; an existing id has its information zeroed in place and keeps its position.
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
    // unlink returns none when the id is absent, and deleting a null pointer does nothing, so a
    // missing id changes nothing.
    delete unlink(&list->first, &list->count, id);
}

void mqusbsrv_ui_dscvlist_set_server_info(mqusbsrv_ui_dscvlist *list, uint32_t id,
                                          const mqusbsrv_ui_dscv_info *info)
{
    if (mqusbsrv_ui_dscvlist_server *e = find(list->first, id))
        e->info = *info;
}
