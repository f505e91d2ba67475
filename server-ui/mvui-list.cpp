// The device and callback-connection lists: singly linked, new entries at
// the end, looked up by walking from the first entry.
#include "server-ui/mvui-list.h"

#include <cstring>
#include <new>

namespace {

// Walks from the first entry and returns the first entry with a matching id, or nullptr when the
// list is empty or has no such id. Since add rejects duplicates, at most one entry can match.
template <class List, class Entry>
Entry *find(List *l, uint32_t id)
{
    for (Entry *e = l->first; e; e = e->next)
        if (e->id == id)
            return e;
    return nullptr;
}

template <class List>
void deinit(List *l)
{
    // Moves first past the entry before deleting it, so first never points at freed memory. The
    // loop ends once first is nullptr, and the count is then reset, which leaves the list empty
    // and usable.
    while (auto *e = l->first) {
        l->first = e->next;
        delete e;
    }
    l->count = 0;
}

template <class List, class Entry>
int add(List *l, uint32_t id)
{
    // Rejects a duplicate id before allocating anything, so count always equals the number of
    // distinct ids linked in.
    if (find<List, Entry>(l, id))
        return MVUI_RC_EXISTS;
    // The nothrow form yields nullptr instead of throwing, which becomes MVUI_RC_NOMEM. The empty
    // parentheses value-initialize the entry, so info, state and next start as zero until a setter
    // fills them.
    auto *e = new (std::nothrow) Entry();
    if (!e)
        return MVUI_RC_NOMEM;
    e->id = id;
    // Walks a pointer to the link that holds the end, so an empty list gets its first entry
    // through the same assignment. Each add costs one pass over the list.
    Entry **tail = &l->first;
    while (*tail)
        tail = &(*tail)->next;
    *tail = e;
    l->count++;
    return MVUI_RC_OK;
}

template <class List, class Entry>
int remove(List *l, uint32_t id)
{
    // link points at whichever pointer holds e, whether first or a previous entry's next. Because
    // of that, unlinking the head needs no special case.
    for (Entry **link = &l->first; *link; link = &(*link)->next) {
        Entry *e = *link;
        if (e->id == id) {
            *link = e->next;
            delete e;
            l->count--;
            return MVUI_RC_OK;
        }
    }
    return MVUI_RC_NOT_FOUND;
}

} // namespace

void mvui_devlist_init(mvui_devlist *l)
{
    l->count = 0;
    l->first = nullptr;
}

void mvui_devlist_deinit(mvui_devlist *l)
{
    deinit(l);
}

// Frees every entry and then leaves the list empty, with count 0 and first nullptr.
void mvui_devlist_reinit(mvui_devlist *l)
{
    mvui_devlist_deinit(l);
    mvui_devlist_init(l);
}

int mvui_devlist_add_device(mvui_devlist *l, uint32_t id)
{
    return add<mvui_devlist, mvui_devlist_entry>(l, id);
}

int mvui_devlist_remove_device(mvui_devlist *l, uint32_t id)
{
    return remove<mvui_devlist, mvui_devlist_entry>(l, id);
}

int mvui_devlist_set_device_info(mvui_devlist *l, uint32_t id, const mvui_device_info *info)
{
    // The entry must already exist through add; setters never create one. The whole record is then
    // copied over any earlier value.
    mvui_devlist_entry *e = mvui_devlist_get_device(l, id);
    if (!e)
        return MVUI_RC_NOT_FOUND;
    e->info = *info;
    return MVUI_RC_OK;
}

int mvui_devlist_set_device_state(mvui_devlist *l, uint32_t id, uint8_t state, uint8_t interface,
                                  const uint8_t ipv4[4])
{
    mvui_devlist_entry *e = mvui_devlist_get_device(l, id);
    if (!e)
        return MVUI_RC_NOT_FOUND;
    e->state = state;
    e->interface = interface;
    // Copies exactly four bytes, so the caller's array must hold at least four.
    std::memcpy(e->ipv4, ipv4, 4);
    return MVUI_RC_OK;
}

mvui_devlist_entry *mvui_devlist_get_device(mvui_devlist *l, uint32_t id)
{
    return find<mvui_devlist, mvui_devlist_entry>(l, id);
}

void mvui_cbclist_init(mvui_cbclist *l)
{
    l->count = 0;
    l->first = nullptr;
}

void mvui_cbclist_deinit(mvui_cbclist *l)
{
    deinit(l);
}

void mvui_cbclist_reinit(mvui_cbclist *l)
{
    mvui_cbclist_deinit(l);
    mvui_cbclist_init(l);
}

int mvui_cbclist_add_cbc(mvui_cbclist *l, uint32_t id)
{
    return add<mvui_cbclist, mvui_cbclist_entry>(l, id);
}

int mvui_cbclist_remove_cbc(mvui_cbclist *l, uint32_t id)
{
    return remove<mvui_cbclist, mvui_cbclist_entry>(l, id);
}

int mvui_cbclist_set_cbc_prop(mvui_cbclist *l, uint32_t id, const mvui_cbc_prop *prop)
{
    // Like the device setters: the id must have been added, and the record is copied whole.
    mvui_cbclist_entry *e = mvui_cbclist_get_cbc(l, id);
    if (!e)
        return MVUI_RC_NOT_FOUND;
    e->prop = *prop;
    return MVUI_RC_OK;
}

int mvui_cbclist_set_cbc_state(mvui_cbclist *l, uint32_t id, uint8_t connected)
{
    mvui_cbclist_entry *e = mvui_cbclist_get_cbc(l, id);
    if (!e)
        return MVUI_RC_NOT_FOUND;
    e->connected = connected;
    return MVUI_RC_OK;
}

mvui_cbclist_entry *mvui_cbclist_get_cbc(mvui_cbclist *l, uint32_t id)
{
    return find<mvui_cbclist, mvui_cbclist_entry>(l, id);
}
