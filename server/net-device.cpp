// Which client holds which shared device: connect requests (take-away,
// device password, features, descriptor blob with the serial override),
// releases, server-side disconnects and the device state packets that keep
// every client's device list current. Main thread only.
#include "server/net.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <vector>

#include "chan/deferred.h"
#include "chan/fdchan.h"
#include "proto/desc.h"
#include "proto/wire.h"
#include "runtime/limit-log.h"
#include "runtime/log.h"
#include "server/devmgr.h"
#include "server/devusb.h"
#include "server/net-auth.h"
#include "server/net-guard.h"
#include "server/srvglobals.h"
#include "server/ui.h"

namespace {

template <size_t N>
std::string bounded(const char (&text)[N])
{
    return std::string(text, strnlen(text, N));
}

bool mask_has(int32_t mask, uint16_t number)
{
    return number < 32 && (uint32_t(mask) >> number) & 1;
}

void reply_status(fdchan *ch, uint32_t id, uint32_t status)
{
    uint8_t out[NET_CONNECT_REPLY_SIZE];
    net_connect_reply_encode(id, status, 0, out);
    net_write(ch, out, sizeof out, nullptr);
}

// The lowest string index 1..255 the device does not use (manufacturer,
// product, serial, every configuration's and every interface's first
// setting's string); 0 when none is free.
uint8_t free_string_index(const dev *d)
{
    bool used[256] = {};
    used[d->descriptor.iManufacturer] = true;
    used[d->descriptor.iProduct] = true;
    used[d->descriptor.iSerialNumber] = true;
    for (int i = 0; i < DEV_MAX_CONFIGS; i++) {
        const libusb_config_descriptor *c = d->configs[i].config;
        if (!c)
            continue;
        used[c->iConfiguration] = true;
        for (int k = 0; k < c->bNumInterfaces; k++)
            if (c->interface[k].num_altsetting > 0)
                used[c->interface[k].altsetting[0].iInterface] = true;
    }
    for (int i = 1; i < 256; i++)
        if (!used[i])
            return uint8_t(i);
    return 0;
}

// Serial index and override descriptor of the entry (blob step 1).
void prepare_serial(devmgr_entry *e)
{
    const dev *d = e->dev;
    e->serial_index = d->descriptor.iSerialNumber;
    if (!(e->rule.override_flags & RULE_OVERRIDE_SERIAL))
        return;
    log_debug(&netlgr, "device 0x%x overriding serial number", d->id);
    net_override_serial_descriptor(e->rule.override_serial, e->override_serial);
    if (!e->serial_index)
        e->serial_index = free_string_index(d);
    if (e->serial_index)
        log_debug(&netlgr, "device 0x%x overriding serial index %hhu", d->id, e->serial_index);
    else
        log_warning(&netlgr, "unable to find overriding serial index");
}

std::vector<uint8_t> build_blob(devmgr_entry *e, uint32_t options)
{
    const dev *d = e->dev;
    std::vector<uint8_t> blob;
    prepare_serial(e);
    if (options & OPT_DEVICE_DESCRIPTOR) {
        uint8_t dd[DEVICE_DESCRIPTOR_SIZE] = {};
        write_desc(DEVICE_DESCRIPTOR_TEMPLATE, &d->descriptor, sizeof d->descriptor, dd, sizeof dd);
        dd[16] = e->serial_index;
        if (e->rule.intf_mask != -1 && d->info.intf_count) {
            const dev_intf *first = nullptr;
            bool same = true;
            for (uint32_t i = 0; i < d->info.intf_count; i++) {
                const dev_intf &it = d->info.intf[i];
                if (it.number == 0xFFFF || !mask_has(e->rule.intf_mask, it.number))
                    continue;
                if (!first)
                    first = &it;
                else if (it.cls != first->cls || it.subclass != first->subclass ||
                         it.protocol != first->protocol)
                    same = false;
            }
            if (first && same) {
                dd[4] = uint8_t(first->cls);
                dd[5] = uint8_t(first->subclass);
                dd[6] = uint8_t(first->protocol);
            }
        }
        net_blob_put_device_descriptor(blob, dd);
    }
    if (options & OPT_CONFIG_DESCRIPTORS) {
        unsigned n = d->descriptor.bNumConfigurations;
        if (n > DEV_MAX_CONFIGS)
            n = DEV_MAX_CONFIGS;
        log_debug(&netlgr, "sending %u configuration descriptor%s", n, n > 1 ? "s" : "");
        std::vector<std::span<const uint8_t>> configs;
        for (unsigned i = 0; i < n; i++)
            configs.emplace_back(d->configs[i].raw, d->configs[i].raw ? d->configs[i].raw_length : 0);
        net_blob_put_configs(blob, configs);
    }
    if (options & OPT_STRING_DESCRIPTORS) {
        std::vector<net_blob_string> strings;
        for (int k = DEV_STR_MANUFACTURER; k <= DEV_STR_SERIAL; k++) {
            const dev_string &s = d->strings[k];
            if (k == DEV_STR_SERIAL && (e->rule.override_flags & RULE_OVERRIDE_SERIAL)) {
                if (e->serial_index)
                    strings.push_back({e->serial_index, s.langid, e->override_serial});
                continue;
            }
            if (s.desc[0] >= 2)
                strings.push_back({s.index, s.langid, s.desc});
        }
        log_debug(&netlgr, "sending %zu string descriptor%s", strings.size(),
                  strings.size() > 1 ? "s" : "");
        net_blob_put_strings(blob, strings);
    }
    if (options & OPT_DEVICE_SPEED) {
        log_debug(&netlgr, "sending device speed");
        net_blob_put_speed(blob, d->speed);
    }
    return blob;
}

} // namespace

namespace {

// Devices whose holder a peer changed in this turn of the loop, told to
// every client and front end once, at the turn's end: a peer that takes
// and releases a free device over and over gets one state broadcast per
// turn for it, not two for each of its packets.
std::vector<uint32_t> holder_changes;
int holder_changes_timer = -1;

void tell_holder_changes(int, void *)
{
    holder_changes_timer = -1;
    std::vector<uint32_t> ids;
    ids.swap(holder_changes);
    for (const uint32_t id : ids)
        if (devmgr_entry *e = devmgr_get_device_by_id(id)) {
            ui_notify(nullptr, UI_EVENT_DEVICE_STATE, e);
            net_device_state_notify(e, 2);
        }
}

void holder_changed(devmgr_entry *e)
{
    const uint32_t id = e->dev->id;
    if (std::find(holder_changes.begin(), holder_changes.end(), id) == holder_changes.end())
        holder_changes.push_back(id);
    if (holder_changes_timer == -1)
        holder_changes_timer = deferred_run(tell_holder_changes, {0, 0}, nullptr);
    if (holder_changes_timer == -1)
        tell_holder_changes(-1, nullptr); // no timer to be had: told at once
}

} // namespace

void send_device_disconnect(devmgr_entry *e)
{
    if (!e->holder)
        return;
    uint8_t out[NET_DISCONNECT_SIZE];
    net_disconnect_encode(e->dev->id, out);
    net_write(e->holder, out, sizeof out, nullptr);
}

namespace {

// The checks of a connect request before its password: the status to refuse
// it with, CONNECT_OK when it may go on.
uint32_t refusal(fdchan *ch, const devmgr_entry *e, uint32_t id)
{
    if (!e) {
        log_limited(&logger, LOG_LEVEL_ERROR, "device 0x%x not found", id);
        return CONNECT_NOT_FOUND;
    }
    if (!e->shared) {
        log_limited(&logger, LOG_LEVEL_ERROR, "device 0x%x unavailable", id);
        return CONNECT_UNAVAILABLE;
    }
    if (e->holder == ch) {
        log_limited(&logger, LOG_LEVEL_ERROR, "device 0x%x is already connected by the peer", id);
        return CONNECT_ALREADY_OWNER;
    }
    if (e->holder && !e->rule.takeaway) {
        log_limited(&logger, LOG_LEVEL_ERROR, "device 0x%x is busy", id);
        return CONNECT_BUSY;
    }
    return CONNECT_OK;
}

// The device goes to the requester (taken away from its holder when need
// be) and the reply with the blob is written.
uint32_t hand_over(fdchan *ch, NetClient *c, devmgr_entry *e, const net_features &features)
{
    const uint32_t id = e->dev->id;
    fdchan *const was = e->holder;
    const bool taken = was != nullptr;
    if (taken) {
        send_device_disconnect(e);
        dev_urb_detach_all(e->dev);
        if (e->rule.reset_allowed)
            dev_reset(e->dev);
    }
    dev_features f = {features.iso_cache, features.iso_cache_time, features.intr_cache_off};
    dev_set_features(e->dev, &f);
    if ((e->rule.share_mode & SHARE_MODE_POSTPONE) && !taken) {
        log_debug(&netlgr, "postponed sharing");
        if (e->rule.reset_allowed)
            dev_reset(e->dev);
        else
            dev_claim(e->dev);
    }
    e->holder = ch;
    net_output_bound(ch);
    net_output_bound(was); // it may hold nothing more now
    net_client_used(c);
    std::vector<uint8_t> blob = build_blob(e, c->options);
    uint8_t head[NET_CONNECT_REPLY_SIZE];
    net_connect_reply_encode(id, CONNECT_OK, blob.size(), head);
    blob.insert(blob.begin(), head, head + sizeof head);
    net_write(ch, blob.data(), blob.size(), nullptr);
    holder_changed(e);
    if (taken)
        log_info(&logger, "device 0x%x is taken away", id);
    return CONNECT_OK;
}

// A held answer's turn has come (or it needed no wait): the request is
// checked again as it stands now, then the answer is judged against the
// challenge it came with. Only an answer judged wrong gets status 4.
uint32_t judge_held(net_auth_device *r, bool judge)
{
    NetClient *c = r->client;
    fdchan *ch = c->channel;
    const uint32_t id = r->device_id;
    const net_features features = r->features;
    if (!ch || c->failed) {
        net_auth_release(r);
        return CONNECT_UNAVAILABLE;
    }
    devmgr_entry *e = devmgr_get_device_by_id(id);
    uint32_t status = refusal(ch, e, id);
    if (status == CONNECT_OK && !judge) {
        log_error(&netlgr, "unable to set timer: device 0x%x answer from %s not judged", id, net_client_addr(c));
        status = CONNECT_UNAVAILABLE;
    }
    if (status != CONNECT_OK || !e->rule.password[0])
        net_auth_release(r);
    if (status != CONNECT_OK) {
        reply_status(ch, id, status);
        return status;
    }
    if (e->rule.password[0]) {
        const net_guard_target counted_as = r->turn.counted_as;
        if (!net_auth_judge(r, e)) {
            const unsigned delay = net_guard_failure(net_client_addr(c), counted_as);
            log_limited(&logger, LOG_LEVEL_WARNING,
                        "device 0x%x authentication failed: wrong password from %s, its next answer waits %u ms",
                        id, net_client_addr(c), delay);
            // The next challenge first, then the refusal it follows.
            net_send_device_state(ch, e, 0);
            reply_status(ch, id, CONNECT_AUTH_FAILED);
            return CONNECT_AUTH_FAILED;
        }
        net_guard_success(net_client_addr(c), counted_as);
    }
    return hand_over(ch, c, e, features);
}

void password_turn(net_guard_turn *turn, bool judge)
{
    judge_held(static_cast<net_auth_device *>(turn->owner), judge);
}

} // namespace

uint32_t connect_device(fdchan *ch, const net_connect_request &req, const net_features &features)
{
    const uint32_t id = req.device_id;
    log_debug(&netlgr, "device 0x%x", id);
    NetClient *c = net_client_of(ch);
    if (!c) {
        log_debug(&netlgr, "can't get client context");
        reply_status(ch, id, CONNECT_UNAVAILABLE);
        return CONNECT_UNAVAILABLE;
    }
    // An answer of this connection for the device still waits: its request
    // is answered first (the client matches a device's replies to its
    // requests in order), and this request takes its place.
    net_auth_device *held = c->auth ? net_auth_held(c->auth, id) : nullptr;
    if (held) {
        log_debug(&netlgr, "device 0x%x: the waiting answer is replaced by a newer one", id);
        reply_status(ch, id, CONNECT_REPLACED);
    }
    devmgr_entry *e = devmgr_get_device_by_id(id);
    const uint32_t status = refusal(ch, e, id);
    if (held && (status != CONNECT_OK || !e->rule.password[0]))
        net_auth_release(held);
    if (status != CONNECT_OK) {
        reply_status(ch, id, status);
        return status;
    }
    if (!e->rule.password[0])
        return hand_over(ch, c, e, features);
    if (!held && c->auth && net_auth_held_count(c->auth) >= NET_AUTH_MAX_HELD) {
        log_limited(&logger, LOG_LEVEL_WARNING, "device 0x%x: %u answers from %s wait already on the connection",
                    id, NET_AUTH_MAX_HELD, net_client_addr(c));
        reply_status(ch, id, CONNECT_ANSWERS_WAITING);
        return CONNECT_ANSWERS_WAITING;
    }
    // The answer is judged in its turn; until then it is held.
    net_auth_device *r = c->auth ? net_auth_hold(c->auth, e, req.answer, features) : nullptr;
    if (!r) {
        log_limited(&netlgr, LOG_LEVEL_ERROR, "device 0x%x: no memory to hold the answer from %s", id,
                    net_client_addr(c));
        reply_status(ch, id, CONNECT_UNAVAILABLE);
        return CONNECT_UNAVAILABLE;
    }
    if (r->turn.queue)
        return NET_CONNECT_HELD; // took the place of the answer held for the device
    r->turn.turn_came = password_turn;
    r->turn.owner = r;
    switch (net_guard_enter(net_client_addr(c), net_guard_device_password(id), &r->turn)) {
    case net_guard_entry::waiting:
        return NET_CONNECT_HELD;
    case net_guard_entry::untimed:
        return judge_held(r, false);
    case net_guard_entry::judge_now:
        break;
    }
    return judge_held(r, true);
}

void disconnect_device(fdchan *ch, uint32_t id)
{
    log_debug(&netlgr, "disconnect device: device 0x%x", id);
    devmgr_entry *e = devmgr_get_device_by_id(id);
    if (!e) {
        log_limited(&netlgr, LOG_LEVEL_ERROR, "device 0x%x not found", id);
        return;
    }
    if (!e->holder) {
        log_limited(&netlgr, LOG_LEVEL_ERROR, "can't disconnect device %x that is not connected", id);
        return;
    }
    if (e->holder != ch) {
        log_limited(&netlgr, LOG_LEVEL_ERROR, "peer is trying to disconnect device %x that is connected by another peer", id);
        return;
    }
    net_client_used(net_client_of(ch));
    net_disconnect_device(e, 0, 0);
    holder_changed(e);
}

void net_disconnect_device(devmgr_entry *e, int send, int notify)
{
    const uint32_t id = e->dev ? e->dev->id : 0;
    log_debug(&netlgr, "disconnecting device 0x%x", id);
    if (!e->holder) {
        log_debug(&netlgr, "disconnecting device 0x%x but it's not connected", id);
        return;
    }
    if (send)
        send_device_disconnect(e);
    fdchan *was = e->holder;
    e->holder = nullptr;
    net_output_bound(was);
    if (e->dev) {
        dev_urb_detach_all(e->dev);
        if (e->rule.reset_allowed)
            dev_reset(e->dev);
        if (e->rule.share_mode & SHARE_MODE_POSTPONE)
            dev_unclaim(e->dev);
    }
    if (notify)
        net_device_state_notify(e, 2);
}

void net_release_devices_of(fdchan *ch)
{
    devmgr_map_devices(
        [](devmgr_entry *e, void *arg) {
            if (e->holder != static_cast<fdchan *>(arg))
                return;
            log_info(&netlgr, "disconnected device 0x%x", e->dev->id);
            net_disconnect_device(e, 0, 0);
            holder_changed(e);
        },
        ch);
}

bool net_device_takeover_allowed(uint32_t id)
{
    devmgr_entry *e = devmgr_get_device_by_id(id);
    return e && e->holder && e->rule.takeaway;
}

namespace {

// The device's state packet as the connection is to see it; empty when it
// is not to be told (force 0 and the device not shared).
std::vector<uint8_t> device_state_packet(fdchan *ch, devmgr_entry *e, int force)
{
    if (!force && !e->shared)
        return {};
    const dev *d = e->dev;
    net_device_info info;
    info.shared = e->shared ? 1 : 0;
    info.device_id = d->id;
    info.vid = d->info.vid;
    info.pid = d->info.pid;
    info.rev = d->info.bcd_device;
    dev_location_code(d->info.bus, d->info.ports, d->info.port_count, info.location);
    const uint32_t addr = e->shared && e->holder ? net_socket_addr_ipv4(e->holder) : 0xFFFFFFFF;
    info.holder = addr == 0xFFFFFFFF ? NET_HOLDER_NONE : ntohl(addr);
    info.flags = (e->rule.takeaway ? uint32_t(NET_DEVICE_FLAG_TAKEAWAY) : 0u) |
                 (e->rule.password[0] ? uint32_t(NET_DEVICE_FLAG_PASSWORD) : 0u);
    const int32_t mask = e->rule.intf_mask;
    info.subset = mask == -1 ? NET_SUBSET_WHOLE : NET_SUBSET_INTERFACES;
    for (uint32_t i = 0; i < d->info.intf_count && info.classes.size() < 255; i++) {
        const dev_intf &it = d->info.intf[i];
        if (mask != -1 && (i == 0 || !mask_has(mask, it.number)))
            continue;
        info.classes.push_back({uint8_t(it.cls), uint8_t(it.subclass), uint8_t(it.protocol)});
    }
    if (const NetClient *c = net_client_of(ch); c && c->auth)
        net_auth_nonce(c->auth, e, info.nonce);
    info.serial = (e->rule.override_flags & RULE_OVERRIDE_SERIAL) ? bounded(e->rule.override_serial)
                                                                  : bounded(d->info.serial);
    info.name = (e->rule.override_flags & RULE_OVERRIDE_NAME) ? bounded(e->rule.override_name)
                                                              : bounded(d->product_name);
    info.interface_mask = uint32_t(mask);
    log_debug(&netlgr, "device id=0x%x, available: %d, owner: 0x%08x, flags: 0x%08x, interfaces: 0x%08x",
              d->id, int(info.shared), info.holder, info.flags, uint32_t(mask));
    return net_device_info_encode(info);
}

} // namespace

// A connection whose output waits is told the latest state of each device,
// once its output has gone: not every step. The holder of a device it
// alone uses is not told of it, and forgets an older state it was to be
// told (its connect reply says more).
void net_device_state_notify(devmgr_entry *e, int force)
{
    log_debug(&netlgr, "sending broadcast notification about device 0x%0x", e->dev ? e->dev->id : 0u);
    for (NetClient *c = net_clients(); c; c = c->next) {
        if (!c->ready || !c->channel || c->failed)
            continue;
        if (c->channel == e->holder && e->rule.share_mode == 0) {
            fdchan_drop_latest(c->channel, e->dev->id);
            continue;
        }
        const std::vector<uint8_t> pkt = device_state_packet(c->channel, e, force);
        if (!pkt.empty())
            net_write_latest(c->channel, e->dev->id, pkt.data(), pkt.size());
    }
}

void net_send_device_state(fdchan *ch, devmgr_entry *e, int force)
{
    const std::vector<uint8_t> pkt = device_state_packet(ch, e, force);
    if (pkt.empty())
        return;
    // Written in order with the replies around it; a state held to be
    // told later would be older.
    fdchan_drop_latest(ch, e->dev->id);
    net_write(ch, pkt.data(), pkt.size(), nullptr);
}
