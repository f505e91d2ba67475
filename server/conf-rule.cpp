/*
 * Keeps the list of sharing rules and picks the rule that applies to a USB device. Each rule holds
 * the address of the pointer that points at it (prev_next); append, free and move keep head, tail
 * and these back-links consistent. rule_score weights a rule by the fields it pins down. conf_find
 * returns a copy of the highest-weighted matching rule, or a rule of defaults. rule_names_device
 * and rule_from_device tie a rule to one device, and rule_free_id hands out ids.
 */
#include "server/conf-rule.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "server/devusb.h"

share_rule_list rule_list = {nullptr, nullptr};

// The new rule's prev_next points at the old tail's next field, or at head when the list is empty.
void rule_list_append(share_rule_list *list, share_rule *rule)
{
    rule->next = nullptr;
    if (list->tail) {
        list->tail->next = rule;
        rule->prev_next = &list->tail->next;
    } else {
        list->head = rule;
        rule->prev_next = &list->head;
    }
    list->tail = rule;
}

void rule_list_free(share_rule_list *list)
{
    share_rule *r = list->head;
    while (r) {
        share_rule *next = r->next;
        delete r;
        r = next;
    }
    list->head = nullptr;
    list->tail = nullptr;
}

// to's head must be repointed because its prev_next still held &from->head. from is emptied so the
// rules are never freed twice.
void rule_list_move(share_rule_list *to, share_rule_list *from)
{
    rule_list_free(to);
    *to = *from;
    if (to->head) to->head->prev_next = &to->head;
    from->head = nullptr;
    from->tail = nullptr;
}

// The copy has no links, so it can be appended to another list. It returns nullptr when memory
// runs out.
share_rule *rule_dup(const share_rule *rule)
{
    auto *copy = new (std::nothrow) share_rule;
    if (!copy) return nullptr;
    *copy = *rule;
    copy->next = nullptr;
    copy->prev_next = nullptr;
    return copy;
}

// -1 and 0xFFFF mean "any"; rule_score and rule_matches test for exactly these values.
void rule_init(share_rule *r)
{
    memset(r, 0, sizeof *r);
    r->vid = r->pid = r->rev = -1;
    r->cls = r->subclass = r->protocol = 0xFFFF;
    r->intf_mask = -1;
    r->reset_allowed = 1;
    r->share_mode = SHARE_MODE_NONE;
}

// A serial alone gives 257, which beats every rule without a serial, since those sum to at most
// 255. For example, vid and pid give 97, and adding rev gives 113. A dependent field without its
// parent adds nothing and sets an error bit.
uint32_t rule_score(share_rule *r)
{
    uint32_t err = 0;
    int32_t s = 1;
    if (r->serial[0]) s += 256;
    if (r->bus && r->port_count) s += 128;
    if (r->vid != -1) s += 64;
    if (r->pid != -1) {
        if (r->vid != -1) s += 32;
        else err |= RULE_ERR_PID_WITHOUT_VID;
    }
    if (r->rev != -1) {
        if (r->vid != -1 && r->pid != -1) s += 16;
        else err |= RULE_ERR_REV_WITHOUT_PID;
    }
    if (r->cls != 0xFFFF) s += 8;
    if (r->subclass != 0xFFFF) {
        if (r->cls != 0xFFFF) s += 4;
        else err |= RULE_ERR_SUBCLASS_WITHOUT_CLASS;
    }
    if (r->protocol != 0xFFFF) {
        if (r->cls != 0xFFFF && r->subclass != 0xFFFF) s += 2;
        else err |= RULE_ERR_PROTOCOL_WITHOUT_SUBCLASS;
    }
    r->score = s;
    return err;
}

// -1 when either side has no location, 0 when bus and ports agree, 1 otherwise. Comparison stops
// at the first port that is zero on both sides.
int rule_location_match(const dev_info *d, const share_rule *r)
{
    if (!d->bus || !r->bus || !d->port_count || !r->port_count) return -1;
    if (d->bus != r->bus) return 1;
    for (unsigned i = 0; i < d->port_count && i < RULE_MAX_PORTS; i++) {
        if (d->ports[i] != r->ports[i]) return 1;
        if (!d->ports[i]) break;
    }
    return 0;
}

// -1 when the rule names no class or the device has no interfaces. Otherwise 0 if any interface
// with a nonzero class matches, also checking subclass and protocol where the rule sets them.
int rule_class_match(const dev_info *d, const share_rule *r)
{
    if (r->cls == 0xFFFF || d->intf_count == 0) return -1;
    for (uint32_t i = 0; i < d->intf_count; i++) {
        const dev_intf &e = d->intf[i];
        if (e.cls == 0 || e.cls != r->cls) continue;
        if (r->subclass != 0xFFFF && e.subclass != r->subclass) continue;
        if (r->protocol != 0xFFFF && e.protocol != r->protocol) continue;
        return 0;
    }
    return 1;
}

namespace {

bool rule_matches(const share_rule *r, const dev_info *d)
{
    if (r->serial[0] && strcmp(r->serial, d->serial) != 0) return false;
    if (r->bus && r->port_count && rule_location_match(d, r) != 0) return false;
    if (r->vid != -1 && r->vid != d->vid) return false;
    if (r->pid != -1 && r->pid != d->pid) return false;
    if (r->rev != -1 && r->rev != d->bcd_device) return false;
    if (r->cls != 0xFFFF && rule_class_match(d, r) != 0) return false;
    return true;
}

} // namespace

// Strict > keeps the earliest of equally scored rules. best_score starts at 0, so a rule never
// scored is never chosen.
void conf_find(const dev_info *d, share_rule *out)
{
    const share_rule *best = nullptr;
    int32_t best_score = 0;
    for (const share_rule *r = rule_list.head; r; r = r->next) {
        if (r->score > best_score && rule_matches(r, d)) {
            best = r;
            best_score = r->score;
        }
    }
    if (best) *out = *best;
    else rule_init(out);
    out->next = nullptr;
    out->prev_next = nullptr;
}

// Only serial or location rules can name a device. vid, pid and rev must be equal exactly, and a
// class result of -1 is accepted.
bool rule_names_device(const share_rule *r, const dev_info *d)
{
    const bool has_location = r->bus && r->port_count;
    if (!r->serial[0] && !has_location) return false;
    if (r->serial[0] && strcmp(r->serial, d->serial) != 0) return false;
    if (has_location && rule_location_match(d, r) != 0) return false;
    if (r->vid != d->vid || r->pid != d->pid || r->rev != d->bcd_device) return false;
    return rule_class_match(d, r) != 1;
}

// A serial is preferred; the location is then cleared so the rule names the device by one means
// only.
void rule_from_device(share_rule *r, const dev_info *d)
{
    r->vid = d->vid;
    r->pid = d->pid;
    r->rev = d->bcd_device;
    if (d->serial[0]) {
        size_t n = strnlen(d->serial, sizeof d->serial);
        if (n > sizeof r->serial - 1) n = sizeof r->serial - 1;
        memcpy(r->serial, d->serial, n);
        r->serial[n] = '\0';
        r->bus = 0;
        r->port_count = 0;
        memset(r->ports, 0, sizeof r->ports);
    } else {
        r->serial[0] = '\0';
        r->bus = d->bus;
        memcpy(r->ports, d->ports, sizeof r->ports);
        r->port_count = d->port_count > RULE_MAX_PORTS ? RULE_MAX_PORTS : d->port_count;
    }
}

// Returns the smallest unused id from 1 upward: ids 1, 2, 4 give 3, and duplicates are skipped. It
// returns 0 when every id is taken.
uint32_t rule_free_id(void)
{
    std::vector<uint32_t> ids;
    for (const share_rule *r = rule_list.head; r; r = r->next)
        if (r->id) ids.push_back(r->id);
    std::sort(ids.begin(), ids.end());
    uint32_t want = 1;
    for (uint32_t id : ids) {
        if (id > want) break;
        if (id == want) {
            if (want == UINT32_MAX) return 0;
            want++;
        }
    }
    return want;
}
