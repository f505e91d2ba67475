// STAND-INS for the daemon core (see core-hooks.h): the network service's
// device disconnect and state broadcast and the settings' rule look-up. The
// network service and the settings replace this file.
#include "server/core-hooks.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "server/devmgr.h"
#include "server/devusb.h"
#include "server/srvglobals.h"

namespace {

std::vector<share_rule> rules; // main thread only

std::atomic<unsigned> n_disconnects, n_state;

int32_t score_of(const share_rule &r)
{
    int32_t s = 1;
    if (r.serial[0]) s += 256;
    if (r.bus && r.port_count) s += 128;
    if (r.vid != -1) s += 64;
    if (r.pid != -1 && r.vid != -1) s += 32;
    if (r.rev != -1 && r.vid != -1 && r.pid != -1) s += 16;
    if (r.cls != 0xFFFF) s += 8;
    if (r.subclass != 0xFFFF && r.cls != 0xFFFF) s += 4;
    if (r.protocol != 0xFFFF && r.cls != 0xFFFF && r.subclass != 0xFFFF) s += 2;
    return s;
}

int location_match(const dev_info *d, const share_rule &r)
{
    if (!d->bus || !r.bus || !d->port_count || !r.port_count) return -1;
    if (d->bus != r.bus) return 1;
    for (unsigned i = 0; i < d->port_count && i < 7; i++) {
        if (d->ports[i] != r.ports[i]) return 1;
        if (!d->ports[i]) break;
    }
    return 0;
}

int class_match(const dev_info *d, const share_rule &r)
{
    if (r.cls == 0xFFFF || d->intf_count == 0) return -1;
    for (uint32_t i = 0; i < d->intf_count; i++) {
        const dev_intf &e = d->intf[i];
        if (e.cls == 0 || e.cls != r.cls) continue;
        if (r.subclass != 0xFFFF && e.subclass != r.subclass) continue;
        if (r.protocol != 0xFFFF && e.protocol != r.protocol) continue;
        return 0;
    }
    return 1;
}

} // namespace

void rule_init(share_rule *r)
{
    memset(r, 0, sizeof *r);
    r->vid = r->pid = r->rev = -1;
    r->cls = r->subclass = r->protocol = 0xFFFF;
    r->intf_mask = -1;
    r->reset_allowed = 1;
    r->share_mode = SHARE_MODE_NONE;
}

void core_hooks_set_rules(const share_rule *list, size_t count)
{
    rules.assign(list, list + (list ? count : 0));
    for (auto &r : rules) {
        r.score = score_of(r);
        r.next = nullptr;
        r.prev_next = nullptr;
    }
}

void conf_find(const dev_info *d, share_rule *out)
{
    share_rule best;
    rule_init(&best);
    for (const share_rule &r : rules) {
        if (r.serial[0] && strcmp(r.serial, d->serial) != 0) continue;
        if (r.bus && r.port_count && location_match(d, r) != 0) continue;
        if (r.vid != -1 && r.vid != d->vid) continue;
        if (r.pid != -1 && r.pid != d->pid) continue;
        if (r.rev != -1 && r.rev != d->bcd_device) continue;
        if (r.cls != 0xFFFF && class_match(d, r) != 0) continue;
        if (r.score > best.score) best = r;
    }
    best.next = nullptr;
    best.prev_next = nullptr;
    *out = best;
}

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
