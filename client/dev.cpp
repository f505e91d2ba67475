// Device records of a server: the table, look-ups, states and statuses,
// connect and release requests, auto-connect rules, the waiting records of
// remembered rules, and taking a device off its virtual port.
#include "client/dev.h"

#include <event2/event.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <new>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/conf.h"
#include "client/db-record.h"
#include "client/db.h"
#include "client/hcd.h"
#include "client/mvsrv.h"
#include "client/server.h"
#include "client/ui.h"
#include "client/urb-cache.h"
#include "proto/wire.h"
#include "runtime/byteorder.h"

namespace {

constexpr uint32_t TABLE_STEP = 100;
constexpr timeval ADDR_POLL = {0, 500000};

log_ctx *logger_of(const mvsrv_server *server)
{
    return server && server->ctx ? &server->ctx->logger : nullptr;
}

void notify(mvsrv_device *device, int kind)
{
    mvsrv_server *server = device->server;
    if (server && server->ctx)
        mvsrv_device_ui_notify(server->ctx, -1, kind, server->id, device->info.id, device);
}

char *dup_text(const std::string &s)
{
    char *p = static_cast<char *>(malloc(s.size() + 1));
    if (p)
        memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Copies text into a fixed field, cut to the field's size less its NUL.
template <size_t N>
void copy_text(char (&dst)[N], const char *src)
{
    size_t n = strnlen(src, N - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

bool same_product(const mvsrv_dev_info &a, const mvsrv_dev_info &b)
{
    return a.vid == b.vid && a.pid == b.pid && a.rev == b.rev;
}

const char *text_or_empty(const char *s)
{
    return s ? s : "";
}

void addr_tmr_cb(int, short, void *arg)
{
    auto *device = static_cast<mvsrv_device *>(arg);
    mvsrv_server *server = device->server;
    hcd_port_pair pair{device->port, device->speed};
    uint32_t bus = 0, devnum = 0;
    if (device->port && hcd_get_dev_addr(server->ctx, &pair, &bus, &devnum) == 0 && bus > 0 &&
        devnum > 0) {
        device->busnum = bus;
        device->devnum = devnum;
        dev_run_script(device, 1);
        device->plugged = 1;
        return;
    }
    if (evtimer_add(device->addr_tmr, &ADDR_POLL) != 0)
        log_warning(logger_of(server), "unable to add timer");
}

// A record whose device the server does not offer now (gone, or not
// reported yet) and that is not on a port nor on its way to one.
bool device_gone(const mvsrv_device *d)
{
    return !d->info.available && d->port == 0 && d->state != MVSRV_DEVICE_CONNECTED &&
           d->state != MVSRV_DEVICE_CONNECTING;
}

void notify_removed(mvsrv_server *server, uint32_t device_id)
{
    if (server->ctx)
        mvsrv_device_ui_notify(server->ctx, -1, MQUI_NOTIFY_DEVICE_REMOVED, server->id, device_id, nullptr);
}

void free_record(mvsrv_device *device)
{
    mvsrv_device_requests_gone(device);
    if (device->port)
        mvsrv_device_unplug(device);
    mvsrv_dev_info_deinit(&device->info);
    if (device->addr_tmr)
        event_free(device->addr_tmr);
    for (uint8_t *&c : device->configs) {
        free(c);
        c = nullptr;
    }
    free(device);
}

// Whether a stored rule connects the device when it is back at the
// record's place (so the record waits for it there); so when the rules
// cannot be read.
bool rule_waits_there(const mvsrv_device *d)
{
    static const uint8_t zero[8] = {};
    mvsrv_conf_device *rules = nullptr;
    bool waits = db_read_device_rules(d, &rules) != 0;
    for (const mvsrv_conf_device *r = rules; r && !waits; r = r->next)
        waits = r->type != CONF_DEVICE_MANUAL && memcmp(r->location, zero, 8) != 0 &&
                mvsrv_device_rule_applies(r, &d->info);
    db_free_rules(rules);
    return waits;
}

// Empties the slot and frees its record; front ends are told.
void drop_slot(mvsrv_server *server, uint32_t slot)
{
    mvsrv_device *d = server->devices[slot];
    const uint32_t id = d->info.id;
    server->devices[slot] = nullptr;
    server->devices_count--;
    free_record(d);
    notify_removed(server, id);
}

// The slot of the record that makes room for a device the server offers
// when the table is full: an ordinary user's waiting record, of the user
// who has the most of them; else the administrator's; else the record of a
// device gone, one that nobody waits on first. -1 when every device is
// there.
int64_t give_way(const mvsrv_server *server)
{
    std::unordered_map<uint32_t, uint32_t> per_user;
    for (uint32_t i = 0; i < server->devices_cap; i++)
        if (const mvsrv_device *d = server->devices[i];
            d && d->from_rule && d->rule_owner != CONF_OWNER_ADMIN && device_gone(d))
            per_user[d->rule_owner]++;
    int64_t best = -1;
    int best_rank = 4;
    uint32_t best_count = 0;
    for (uint32_t i = 0; i < server->devices_cap; i++) {
        const mvsrv_device *d = server->devices[i];
        if (!d || !device_gone(d))
            continue;
        uint32_t count = 0;
        int rank;
        if (d->from_rule && d->rule_owner != CONF_OWNER_ADMIN) {
            rank = 0;
            count = per_user[d->rule_owner];
        } else if (d->from_rule) {
            rank = 1;
        } else {
            rank = d->queue || d->asked ? 3 : 2;
        }
        if (rank < best_rank || (rank == best_rank && count > best_count)) {
            best = i;
            best_rank = rank;
            best_count = count;
        }
    }
    return best;
}

} // namespace

int mvsrv_dev_pkt2info(const uint8_t *payload, size_t length, mvsrv_dev_info *info)
{
    memset(info, 0, sizeof *info);
    if (!payload || uint64_t(length) + NET_PACKET_HEADER_SIZE > 0xFFFFFFFFull)
        return 1;
    // The shared decoder reads whole packets: give the body its header back.
    std::vector<uint8_t> pkt(NET_PACKET_HEADER_SIZE + length);
    net_packet_header_encode(PKT_DEVICE_INFO, uint32_t(pkt.size()), pkt.data());
    if (length)
        memcpy(pkt.data() + NET_PACKET_HEADER_SIZE, payload, length);
    net_device_info d;
    if (net_device_info_decode(pkt, &d) != NET_DECODE_OK)
        return 1;
    mvsrv_dev_info out{};
    out.available = d.shared;
    out.id = d.device_id;
    out.vid = d.vid;
    out.pid = d.pid;
    out.rev = d.rev;
    memcpy(out.location, d.location, sizeof out.location);
    out.holder = d.holder;
    out.flags = d.flags;
    out.subset = d.subset;
    out.extra_u32 = rt::get_le32(payload + 31);
    out.extra_u8 = payload[35];
    out.n_classes = uint8_t(d.classes.size());
    memcpy(out.nonce, d.nonce, sizeof out.nonce);
    bool ok = true;
    if (out.n_classes) {
        out.classes = static_cast<uint8_t *>(malloc(3u * out.n_classes));
        if (!out.classes)
            ok = false;
        else
            for (size_t i = 0; i < d.classes.size(); i++) {
                out.classes[3 * i] = d.classes[i].cls;
                out.classes[3 * i + 1] = d.classes[i].subclass;
                out.classes[3 * i + 2] = d.classes[i].protocol;
            }
    }
    out.serial = ok ? dup_text(d.serial) : nullptr;
    out.name = ok ? dup_text(d.name) : nullptr;
    if (!ok || !out.serial || !out.name) {
        mvsrv_dev_info_deinit(&out);
        return 1;
    }
    *info = out;
    return 0;
}

void mvsrv_dev_info_deinit(mvsrv_dev_info *info)
{
    free(info->classes);
    free(info->serial);
    free(info->name);
    info->classes = nullptr;
    info->serial = info->name = nullptr;
}

void mvsrv_dev_info_replace(mvsrv_dev_info *info, mvsrv_dev_info *fresh)
{
    if (info == fresh)
        return;
    mvsrv_dev_info_deinit(info);
    *info = *fresh;
    fresh->classes = nullptr;
    fresh->serial = fresh->name = nullptr;
}

int mvsrv_device_alloc(mvsrv_server *server, mvsrv_dev_info *info, uint32_t requested_port,
                       uint32_t *slot)
{
    mvsrv_device *by_id = nullptr, *by_serial = nullptr, *by_location = nullptr;
    uint32_t id_slot = 0, serial_slot = 0, location_slot = 0;
    int64_t empty = -1;
    const char *serial = text_or_empty(info->serial);
    for (uint32_t i = 0; i < server->devices_cap; i++) {
        mvsrv_device *d = server->devices[i];
        if (!d) {
            if (empty < 0)
                empty = i;
            continue;
        }
        if (d->info.id == info->id) {
            by_id = d;
            id_slot = i;
            break;
        }
        // A record on a port (or on its way to one) belongs to the device
        // it was attached for: only that device's id finds it.
        const bool attached = d->port != 0 || d->state == MVSRV_DEVICE_CONNECTED ||
                              d->state == MVSRV_DEVICE_CONNECTING;
        if (attached || by_serial || !same_product(d->info, *info))
            continue;
        const char *s = text_or_empty(d->info.serial);
        if (s[0] && strcmp(s, serial) == 0) {
            by_serial = d;
            serial_slot = i;
        } else if (!by_location && memcmp(d->info.location, info->location, 8) == 0) {
            by_location = d;
            location_slot = i;
        }
    }
    mvsrv_device *match = by_id ? by_id : by_serial ? by_serial : by_location;
    if (match) {
        match->prev_id = match->info.id;
        mvsrv_dev_info_replace(&match->info, info);
        match->from_rule = 0;
        *slot = by_id ? id_slot : by_serial ? serial_slot : location_slot;
        return 2;
    }
    if (empty < 0 && server->devices_cap >= MVSRV_DEVICE_MAX && info->available) {
        // A device that is there comes before a record that waits for one.
        empty = give_way(server);
        if (empty >= 0) {
            log_info(logger_of(server), "device table of %s:%hu full: record 0x%04X makes room for device 0x%04X",
                     server->host, server->port, server->devices[empty]->info.id, info->id);
            drop_slot(server, uint32_t(empty));
        }
    }
    if (empty < 0) {
        if (server->devices_cap >= MVSRV_DEVICE_MAX)
            return 1;
        const uint32_t cap = server->devices_cap + TABLE_STEP;
        auto **table = static_cast<mvsrv_device **>(realloc(server->devices, cap * sizeof(mvsrv_device *)));
        if (!table)
            return 1;
        for (uint32_t i = server->devices_cap; i < cap; i++)
            table[i] = nullptr;
        empty = server->devices_cap;
        server->devices = table;
        server->devices_cap = cap;
    }
    auto *d = static_cast<mvsrv_device *>(calloc(1, sizeof(mvsrv_device)));
    if (!d)
        return 1;
    d->addr_tmr = server->ctx && server->ctx->base ? evtimer_new(server->ctx->base, addr_tmr_cb, d)
                                                   : nullptr;
    if (!d->addr_tmr) {
        free(d);
        return 1;
    }
    d->server = server;
    d->prev_id = info->id;
    mvsrv_dev_info_replace(&d->info, info);
    d->requested_port = requested_port;
    d->active_config = -1;
    server->devices[empty] = d;
    server->devices_count++;
    *slot = uint32_t(empty);
    return 0;
}

void mvsrv_device_drop_moved(mvsrv_device *device)
{
    mvsrv_server *server = device->server;
    if (text_or_empty(device->info.serial)[0])
        return;
    for (uint32_t i = 0; i < server->devices_cap; i++) {
        mvsrv_device *d = server->devices[i];
        // A waiting record made for a remembered rule waits for that rule.
        if (!d || d == device || !device_gone(d) || d->from_rule || text_or_empty(d->info.serial)[0] ||
            !same_product(d->info, device->info) || memcmp(d->info.location, device->info.location, 8) == 0 ||
            rule_waits_there(d))
            continue;
        log_info(logger_of(server), "device 0x%04X on %s:%hu: plugged in again at another place as 0x%04X",
                 d->info.id, server->host, server->port, device->info.id);
        mvsrv_device_requests_moved(d);
        drop_slot(server, i);
    }
}

void mvsrv_device_free(mvsrv_server *server, uint32_t device_id)
{
    for (uint32_t i = 0; i < server->devices_cap; i++) {
        mvsrv_device *d = server->devices[i];
        if (d && d->info.id == device_id) {
            server->devices[i] = nullptr;
            server->devices_count--;
            free_record(d);
            return;
        }
    }
}

void mvsrv_device_freeall(mvsrv_server *server)
{
    for (uint32_t i = 0; i < server->devices_cap; i++) {
        if (server->devices[i]) {
            mvsrv_device *d = server->devices[i];
            server->devices[i] = nullptr;
            free_record(d);
        }
    }
    server->devices_count = 0;
    server->list_complete = 0;
}

mvsrv_device *mvsrv_device_get(mvsrv_server *server, uint32_t device_id)
{
    for (uint32_t i = 0; i < server->devices_cap; i++)
        if (server->devices[i] && server->devices[i]->info.id == device_id)
            return server->devices[i];
    return nullptr;
}

mvsrv_device *mvsrv_device_get_by_port(mvsrv_ctx *ctx, uint32_t port)
{
    if (port == 0)
        return nullptr;
    for (uint32_t s = 0; s < ctx->servers_cap; s++) {
        mvsrv_server *server = ctx->servers[s];
        if (!server || !server->conn)
            continue;
        for (uint32_t i = 0; i < server->devices_cap; i++)
            if (server->devices[i] && server->devices[i]->port == port)
                return server->devices[i];
    }
    return nullptr;
}

uint32_t mvsrv_device_get_status(const mvsrv_device *device)
{
    if (device->state == MVSRV_DEVICE_CONNECTED)
        return MQUI_DEVSTATUS_CONNECTED;
    const bool held = device->info.holder != NET_HOLDER_NONE;
    if (device->state == MVSRV_DEVICE_WAITING && device->info.available && held)
        return MQUI_DEVSTATUS_WAIT_RELEASE;
    if (device->state == MVSRV_DEVICE_CONNECTING || device->state == MVSRV_DEVICE_WAITING)
        return MQUI_DEVSTATUS_WAITING;
    if (held)
        return MQUI_DEVSTATUS_OCCUPIED;
    return MQUI_DEVSTATUS_AVAILABLE;
}

uint32_t mvsrv_device_ask(mvsrv_device *device, const mvsrv_device_request &r)
{
    if (!device)
        return MQUI_STATUS_FAILED;
    if (device->state == MVSRV_DEVICE_CONNECTED)
        return MQUI_STATUS_ALREADY;
    if (device->state == MVSRV_DEVICE_CONNECTING)
        return MQUI_STATUS_OK;
    if (!device->server || device->server->state != MVSRV_SERVER_CONNECTED)
        return MQUI_STATUS_NOT_CONNECTED;
    if (!device->info.available)
        return MQUI_STATUS_NOT_FOUND;
    const bool held = device->info.holder != NET_HOLDER_NONE;
    // While the kernel link is lost the device waits: it is asked for when
    // the link is back.
    const bool no_link = device->server->ctx && device->server->ctx->hcd_lost;
    if ((device->server->options & OPT_DEVICE_PASSWORD) && (device->info.flags & NET_DEVICE_FLAG_PASSWORD) &&
        !mvsrv_device_answer_password(device, r)[0]) {
        // No answer can be right: a front end asks the user for the password.
        device->state = MVSRV_DEVICE_ERROR;
        device->error = MVSRV_ERR_AUTH;
        notify(device, MQUI_NOTIFY_DEVICE_STATE_CHANGED);
        return MQUI_STATUS_AUTH_REQUIRED;
    }
    if (!device->suspended && !no_link && (!held || (device->info.flags & NET_DEVICE_FLAG_TAKEAWAY))) {
        device->state = MVSRV_DEVICE_CONNECTING;
        device->error = MVSRV_ERR_NONE;
        device->owner_retry = 0;
        // The request goes out as it was asked.
        device->sent = r;
        const int res = mvsrv_net_send_device_connect(device);
        notify(device, MQUI_NOTIFY_DEVICE_STATE_CHANGED);
        return res ? MQUI_STATUS_FAILED : MQUI_STATUS_OK;
    }
    device->state = MVSRV_DEVICE_WAITING;
    device->error = MVSRV_ERR_BUSY;
    notify(device, MQUI_NOTIFY_DEVICE_STATE_CHANGED);
    return MQUI_STATUS_BUSY;
}

// A release forgets the rules `requester` may forget, and the password kept
// with them.
static void forget_rules(mvsrv_device *device, uint32_t requester)
{
    mvsrv_device_remove_config(device, requester);
    mvsrv_device_forget_password(device, requester);
}

uint32_t mvsrv_device_disconnect(mvsrv_server *server, uint32_t device_id, uint32_t requester)
{
    mvsrv_device *device = mvsrv_device_get(server, device_id);
    if (!device)
        return MQUI_STATUS_FAILED;
    mvsrv_device_requests_released(device);
    switch (device->state) {
    case MVSRV_DEVICE_IDLE:
    case MVSRV_DEVICE_ERROR:
        // Not connected; the rule goes all the same, as it goes from the
        // database.
        forget_rules(device, requester);
        return MQUI_STATUS_ALREADY;
    case MVSRV_DEVICE_WAITING:
        if (server->state == MVSRV_SERVER_CONNECTED && device->info.available) {
            forget_rules(device, requester);
            device->state = MVSRV_DEVICE_IDLE;
            notify(device, MQUI_NOTIFY_DEVICE_STATE_CHANGED);
        } else {
            mvsrv_ctx *ctx = server->ctx;
            mvsrv_device_free(server, device_id);
            if (ctx)
                mvsrv_device_ui_notify(ctx, -1, MQUI_NOTIFY_DEVICE_REMOVED, server->id, device_id,
                                       nullptr);
        }
        return MQUI_STATUS_OK;
    default: {
        mvsrv_device_unplug(device);
        const int r = mvsrv_net_send_device_disconnect(device);
        forget_rules(device, requester);
        device->state = MVSRV_DEVICE_IDLE;
        notify(device, MQUI_NOTIFY_DEVICE_STATE_CHANGED);
        return r ? MQUI_STATUS_FAILED : MQUI_STATUS_OK;
    }
    }
}

void mvsrv_device_unplug(mvsrv_device *device)
{
    mvsrv_server *server = device->server;
    if (device->plugged) {
        dev_run_script(device, 0);
        device->plugged = 0;
    }
    // The cached requests end while the port still takes completions.
    mvsrv_net_clear_caching(device);
    if (server && server->ctx) {
        hcd_port_pair pair{device->port, device->speed};
        hcd_port_disable(server->ctx, &pair);
        device->port = pair.port;
        device->speed = pair.speed;
    } else {
        device->port = device->speed = 0;
    }
    if (device->addr_tmr)
        evtimer_del(device->addr_tmr);
}

void mvsrv_device_reset_addr_tmr(mvsrv_device *device)
{
    device->plugged = 0;
    if (!device->addr_tmr || evtimer_add(device->addr_tmr, &ADDR_POLL) != 0)
        log_warning(logger_of(device->server), "unable to add timer");
}

// ---- auto-connect rules ------------------------------------------------------

bool mvsrv_device_rule_applies(const mvsrv_conf_device *rule, const mvsrv_dev_info *info)
{
    if (rule->serial[0] && strcmp(rule->serial.c_str(), text_or_empty(info->serial)) != 0)
        return false;
    static const uint8_t zero[8] = {};
    if (memcmp(rule->location, zero, 8) != 0 && memcmp(rule->location, info->location, 8) != 0)
        return false;
    if ((rule->vid != CONF_ID_ANY && rule->vid != info->vid) ||
        (rule->pid != CONF_ID_ANY && rule->pid != info->pid) ||
        (rule->rev != CONF_ID_ANY && rule->rev != info->rev))
        return false;
    if (rule->n_cls && !rule->cls.empty() && info->n_classes && info->classes) {
        const mvsrv_conf_class &c = rule->cls[0];
        if ((c.cls && c.cls != info->classes[0]) || (c.subcls && c.subcls != info->classes[1]) ||
            (c.proto && c.proto != info->classes[2]))
            return false;
    }
    return true;
}

uint32_t mvsrv_device_rule_score(const mvsrv_conf_device *rule)
{
    static const uint8_t zero[8] = {};
    uint32_t score = 0;
    if (rule->serial[0])
        score += 256;
    if (memcmp(rule->location, zero, 8) != 0)
        score += 128;
    if (rule->vid != CONF_ID_ANY) {
        score += 64;
        if (rule->pid != CONF_ID_ANY) {
            score += 32;
            if (rule->rev != CONF_ID_ANY)
                score += 16;
        }
    }
    if (rule->n_cls && !rule->cls.empty() && rule->cls[0].cls) {
        score += 8;
        if (rule->cls[0].subcls) {
            score += 4;
            if (rule->cls[0].proto)
                score += 2;
        }
    }
    if (rule->type != CONF_DEVICE_MANUAL)
        score += 1;
    return score;
}

bool mvsrv_device_rule_exact(const mvsrv_conf_device *rule, const mvsrv_dev_info *info)
{
    static const uint8_t zero[8] = {};
    const bool has_serial = rule->serial[0] != 0;
    const bool has_location = memcmp(rule->location, zero, 8) != 0;
    if (!has_serial && !has_location)
        return false;
    if (has_serial && strcmp(rule->serial.c_str(), text_or_empty(info->serial)) != 0)
        return false;
    if (has_location && memcmp(rule->location, info->location, 8) != 0)
        return false;
    return rule->vid == info->vid && rule->pid == info->pid && rule->rev == info->rev;
}

namespace {

bool remembered_rule(const mvsrv_conf_device *rule)
{
    return (rule->flags & (CONF_DEVICE_F_TEXT | CONF_DEVICE_F_REMEMBERED)) == CONF_DEVICE_F_REMEMBERED;
}

// Whether an administrator's rule that can be chosen applies to info.
bool admin_rule_covers(const mvsrv_conf_device *rules, const mvsrv_dev_info *info)
{
    for (const mvsrv_conf_device *rule = rules; rule; rule = rule->next)
        if (rule->owner == CONF_OWNER_ADMIN && mvsrv_device_rule_score(rule) > 0 &&
            mvsrv_device_rule_applies(rule, info))
            return true;
    return false;
}

// The running rule that names this very device (not a generic one other
// devices share): it carries the password the database holds for the
// device.
mvsrv_conf_device *own_rule(const mvsrv_device *device)
{
    mvsrv_conf_device *rule = mvsrv_device_find_config(device);
    return rule && mvsrv_device_rule_exact(rule, &device->info) ? rule : nullptr;
}

// The running rule of `owner` that names this very device, or none.
const mvsrv_conf_device *owned_rule(const mvsrv_device *device, uint32_t owner)
{
    if (!device->server || !device->server->conf)
        return nullptr;
    for (const mvsrv_conf_device *rule = device->server->conf->devices; rule; rule = rule->next)
        if (rule->owner == owner && mvsrv_device_rule_exact(rule, &device->info))
            return rule;
    return nullptr;
}

} // namespace

int mvsrv_device_remember(mvsrv_device *device, uint32_t owner)
{
    mvsrv_server *server = device->server;
    if (owner != CONF_OWNER_ADMIN) {
        // What the stored settings already decide for the device stays as
        // they decide it.
        mvsrv_conf_device *rules = nullptr;
        const bool read = db_read_device_rules(device, &rules) == 0;
        const bool covered = !read || admin_rule_covers(rules, &device->info);
        db_free_rules(rules);
        if (covered) {
            log_info(logger_of(server), "device 0x%04X on %s:%hu: not remembered for uid %u (%s)", device->info.id,
                     server->host, server->port, unsigned(owner),
                     read ? "an administrator's rule applies" : "settings unreadable");
            return DB_REMEMBER_TAKEN;
        }
    }
    // The rule holds the owner's own password: the kept one when it is
    // theirs, else what their rule for the device holds already (none
    // without one). Another user's password, kept for the device since
    // their request was accepted, never goes into it.
    const bool theirs = device->password_owner == owner || !device->password[0];
    char own[sizeof device->password] = "";
    if (!theirs)
        if (const mvsrv_conf_device *mine = owned_rule(device, owner))
            copy_text(own, mine->password.c_str());
    const char *password = theirs ? device->password : own;
    const int res = db_connect_device(device, owner, password);
    if (res != DB_REMEMBER_STORED && res != DB_REMEMBER_SAME) {
        explicit_bzero(own, sizeof own);
        return res;
    }
    // The stored rule holds that password now; the running rule that names
    // the device follows the database.
    if (theirs) {
        device->password_owner = owner;
        device->password_remembered = device->password[0] != 0;
    }
    mvsrv_conf_device *rule = own_rule(device);
    if (rule && (owner == CONF_OWNER_ADMIN || rule->owner == owner)) {
        conf_wipe_text(rule->password);
        try {
            conf_set_text(&rule->password, password, CONF_TEXT_SIZE);
        } catch (const std::bad_alloc &) {
            log_error(logger_of(server), "no free memory");
        }
        rule->flags = CONF_DEVICE_F_REMEMBERED;
        rule->owner = owner;
    }
    explicit_bzero(own, sizeof own);
    return res;
}

mvsrv_conf_device *mvsrv_device_best_rule(mvsrv_conf_device *rules, const mvsrv_dev_info *info)
{
    mvsrv_conf_device *best = nullptr;
    uint32_t best_score = 0;
    bool best_admin = false;
    for (mvsrv_conf_device *rule = rules; rule; rule = rule->next) {
        const uint32_t score = mvsrv_device_rule_score(rule);
        if (score == 0 || !mvsrv_device_rule_applies(rule, info))
            continue;
        // An ordinary user's rule never outranks the administrator's.
        const bool admin = rule->owner == CONF_OWNER_ADMIN;
        if ((admin && !best_admin) || (admin == best_admin && score > best_score)) {
            best = rule;
            best_score = score;
            best_admin = admin;
        }
    }
    return best;
}

mvsrv_conf_device *mvsrv_device_find_config(const mvsrv_device *device)
{
    const mvsrv_server *server = device->server;
    if (!server || !server->conf)
        return nullptr;
    return mvsrv_device_best_rule(server->conf->devices, &device->info);
}

void mvsrv_device_remove_config(mvsrv_device *device, uint32_t requester)
{
    if (!device->server || !device->server->conf)
        return;
    // The administrator's release removes the rule chosen for the device; an
    // ordinary user's the user's own rules naming it.
    const mvsrv_conf_device *chosen = requester == CONF_OWNER_ADMIN ? mvsrv_device_find_config(device) : nullptr;
    for (mvsrv_conf_device **link = &device->server->conf->devices; *link;) {
        mvsrv_conf_device *rule = *link;
        const bool gone = requester == CONF_OWNER_ADMIN
                              ? rule == chosen
                              : rule->owner == requester && mvsrv_device_rule_applies(rule, &device->info);
        if (gone && mvsrv_device_rule_exact(rule, &device->info)) {
            *link = rule->next;
            delete rule;
            if (requester == CONF_OWNER_ADMIN)
                break;
        } else {
            link = &rule->next;
        }
    }
}

void mvsrv_device_forget_password(mvsrv_device *device, uint32_t requester)
{
    if (requester != CONF_OWNER_ADMIN && requester != device->password_owner)
        return;
    mvsrv_device_keep_password(device, mvsrv_device_find_config(device));
}

void mvsrv_device_keep_password(mvsrv_device *device, const mvsrv_conf_device *rule)
{
    explicit_bzero(device->password, sizeof device->password);
    copy_text(device->password, rule ? rule->password.c_str() : "");
    device->password_owner = rule ? rule->owner : CONF_OWNER_ADMIN;
    device->password_remembered = rule && remembered_rule(rule) && mvsrv_device_rule_exact(rule, &device->info);
}

const char *mvsrv_device_answer_password(const mvsrv_device *device, const mvsrv_device_request &r)
{
    return r.offered_set ? r.offered : device->password;
}

void mvsrv_device_request_clear(mvsrv_device_request *r)
{
    explicit_bzero(r->offered, sizeof r->offered);
    r->offered_set = 0;
    r->by_command = 0;
    r->requester = CONF_OWNER_ADMIN;
}

void mvsrv_device_connect_accepted(mvsrv_device *device, bool sole)
{
    // An answer to an earlier request, while a later one waits for its own:
    // which password it judged is not known, so nothing is kept.
    if (!sole)
        return;
    const mvsrv_device_request &r = device->sent;
    if (r.offered_set) {
        // Proven right: kept from now on, as the requester's.
        explicit_bzero(device->password, sizeof device->password);
        copy_text(device->password, r.offered);
        device->password_owner = r.requester;
        device->password_remembered = 0;
    }
    // A device released meanwhile is not remembered.
    if (r.by_command && device->state != MVSRV_DEVICE_IDLE && device->state != MVSRV_DEVICE_ERROR)
        mvsrv_device_remember(device, r.requester);
}

void mvsrv_device_password_refused(mvsrv_device *device, bool sole)
{
    mvsrv_server *server = device->server;
    log_ctx *log = logger_of(server);
    const mvsrv_device_request &r = device->sent;
    const uint32_t who = r.by_command ? r.requester : CONF_OWNER_ADMIN;
    if (!sole) {
        log_warning(log, "device 0x%04X on %s:%hu: a password refused to an earlier request, kept", device->info.id,
                    server->host, server->port);
    } else if (r.offered_set) {
        // Never stored: the password the settings keep stays.
        log_warning(log, "device 0x%04X on %s:%hu: the password given was refused", device->info.id, server->host,
                    server->port);
    } else if (device->password[0] && who != CONF_OWNER_ADMIN && who != device->password_owner) {
        // Not this user's to forget.
        log_warning(log, "device 0x%04X on %s:%hu: password refused on a request of uid %u, kept", device->info.id,
                    server->host, server->port, unsigned(who));
    } else if (device->password[0]) {
        log_warning(log, "device 0x%04X on %s:%hu: password refused, forgotten", device->info.id, server->host,
                    server->port);
        if (device->password_remembered) {
            // Only from the remembered rule that named this device and
            // held it.
            if (server->conf)
                for (mvsrv_conf_device *rule = server->conf->devices; rule; rule = rule->next)
                    if (remembered_rule(rule) && rule->owner == device->password_owner &&
                        mvsrv_device_rule_exact(rule, &device->info) &&
                        strcmp(rule->password.c_str(), device->password) == 0)
                        conf_wipe_text(rule->password);
            db_forget_device_password(device, device->password_owner);
        }
        mvsrv_device_keep_password(device, nullptr);
    }
}

namespace {

// The administrator's rules that can be chosen, by what they name, so that
// whether one of them applies to a device takes a few look-ups whatever
// their number: per vid, pid, rev, serial and location as the rule has
// them (any or one), the first class triples (0: any) of its rules.
class admin_rules {
public:
    explicit admin_rules(const mvsrv_conf_device *rules)
    {
        for (const mvsrv_conf_device *r = rules; r; r = r->next)
            if (r->owner == CONF_OWNER_ADMIN && mvsrv_device_rule_score(r) > 0)
                classes_[key(r->vid, r->pid, r->rev, r->serial, r->location)].insert(
                    r->n_cls && !r->cls.empty() ? triple(r->cls[0].cls, r->cls[0].subcls, r->cls[0].proto) : 0);
    }

    // Whether one of them applies to the device that `named` names, as
    // mvsrv_device_rule_applies decides it.
    bool cover(const mvsrv_conf_device *named) const
    {
        static const uint8_t zero[8] = {};
        const bool has_classes = named->n_cls && !named->cls.empty();
        for (unsigned any = 0; any < 32; any++) {
            // Each field as a rule may have it: any, or the device's own.
            const auto it = classes_.find(key(any & 1 ? CONF_ID_ANY : named->vid, any & 2 ? CONF_ID_ANY : named->pid,
                                              any & 4 ? CONF_ID_ANY : named->rev, any & 8 ? "" : named->serial,
                                              any & 16 ? zero : named->location));
            if (it == classes_.end())
                continue;
            if (!has_classes)
                return true;
            const mvsrv_conf_class &c = named->cls[0];
            for (unsigned k = 0; k < 8; k++)
                if (it->second.count(triple(k & 1 ? 0 : c.cls, k & 2 ? 0 : c.subcls, k & 4 ? 0 : c.proto)))
                    return true;
        }
        return false;
    }

private:
    static std::string key(uint16_t vid, uint16_t pid, uint16_t rev, const std::string &serial, const uint8_t *location)
    {
        std::string k(14, '\0');
        for (int i = 0; i < 2; i++) {
            k[size_t(i)] = char(vid >> (8 * i));
            k[size_t(2 + i)] = char(pid >> (8 * i));
            k[size_t(4 + i)] = char(rev >> (8 * i));
        }
        memcpy(k.data() + 6, location, 8);
        return k + serial;
    }
    static uint32_t triple(uint8_t cls, uint8_t subcls, uint8_t proto)
    {
        return uint32_t(cls) << 16 | uint32_t(subcls) << 8 | proto;
    }

    std::unordered_map<std::string, std::unordered_set<uint32_t>> classes_;
};

enum class waiting { made, shared, failed };

// The waiting record of the remembered rule at `position` of the server's
// list: made, or the rule shares the record of an earlier one with its
// identity; failed without memory.
waiting make_waiting(mvsrv_server *server, const mvsrv_conf_device *rule, uint32_t position)
{
    mvsrv_dev_info info{};
    info.available = 0;
    info.id = ~position;
    info.vid = rule->vid;
    info.pid = rule->pid;
    info.rev = rule->rev;
    memcpy(info.location, rule->location, 8);
    info.holder = NET_HOLDER_NONE;
    info.n_classes = uint8_t(rule->cls.size() < rule->n_cls ? rule->cls.size() : rule->n_cls);
    if (info.n_classes) {
        info.classes = static_cast<uint8_t *>(malloc(3u * info.n_classes));
        if (info.classes)
            for (unsigned i = 0; i < info.n_classes; i++) {
                info.classes[3 * i] = rule->cls[i].cls;
                info.classes[3 * i + 1] = rule->cls[i].subcls;
                info.classes[3 * i + 2] = rule->cls[i].proto;
            }
    }
    info.serial = strdup(rule->serial.c_str());
    info.name = strdup(rule->name.c_str());
    uint32_t slot = 0;
    const int r = (info.n_classes && !info.classes) || !info.serial || !info.name
                      ? 1
                      : mvsrv_device_alloc(server, &info, rule->port, &slot);
    if (r == 1) {
        mvsrv_dev_info_deinit(&info);
        return waiting::failed;
    }
    mvsrv_device *d = server->devices[slot];
    d->state = MVSRV_DEVICE_WAITING;
    d->error = MVSRV_ERR_NONE;
    mvsrv_device_keep_password(d, rule);
    copy_text(d->script_user, rule->s_owner.c_str());
    copy_text(d->script_path, rule->s_path.c_str());
    if (r == 2)
        return waiting::shared;
    d->from_rule = 1;
    d->rule_owner = rule->owner;
    return waiting::made;
}

} // namespace

void mvsrv_device_add_remembered(mvsrv_server *server)
{
    if (!server->conf)
        return;
    log_ctx *log = logger_of(server);
    using ranked = std::pair<const mvsrv_conf_device *, uint32_t>; // a rule and its position
    // Built at the first user's rule: settings of the administrator's rules
    // alone need no index.
    std::optional<admin_rules> admin;
    // The administrator's rules first, in their order, as far as the table
    // goes; the users' rules then share at most half of it, in turns (one
    // rule of each user a round, users by uid), but for those whose device
    // an administrator's rule decides, which wait for nothing.
    std::map<uint32_t, std::vector<ranked>> users;
    size_t admin_left = 0, users_left = 0, users_made = 0;
    bool no_memory = false;
    auto room = [&] { return server->devices_count < MVSRV_DEVICE_MAX && !no_memory; };
    auto make = [&](const ranked &r) {
        const waiting w = make_waiting(server, r.first, r.second);
        no_memory = no_memory || w == waiting::failed;
        return w;
    };
    uint32_t position = 0;
    for (const mvsrv_conf_device *rule = server->conf->devices; rule; rule = rule->next, position++) {
        if (!remembered_rule(rule))
            continue;
        if (rule->owner != CONF_OWNER_ADMIN) {
            if (!admin)
                admin.emplace(server->conf->devices);
            if (!admin->cover(rule))
                users[rule->owner].push_back({rule, position});
        } else if (!room() || make({rule, position}) == waiting::failed) {
            admin_left++;
        }
    }
    std::vector<const std::vector<ranked> *> turns;
    for (const auto &[uid, rules] : users)
        turns.push_back(&rules);
    for (size_t round = 0; !turns.empty(); round++) {
        size_t kept = 0;
        for (const std::vector<ranked> *rules : turns) {
            // A rule that shares an earlier one's record takes no share.
            const waiting w = users_made < MVSRV_DEVICE_USERS_WAITING_MAX && room() ? make((*rules)[round])
                                                                                     : waiting::failed;
            users_made += w == waiting::made;
            users_left += w == waiting::failed;
            if (round + 1 < rules->size())
                turns[kept++] = rules;
        }
        turns.resize(kept);
    }
    if (no_memory)
        log_error(log, "no free memory");
    if (admin_left || users_left)
        log_warning(log,
                    "%s:%hu: %zu remembered rules make no waiting record (the administrator's %zu, ordinary users' "
                    "%zu): the device table keeps its room for the server's devices",
                    server->host, server->port, admin_left + users_left, admin_left, users_left);
}
