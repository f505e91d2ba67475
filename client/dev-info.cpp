// Device reports, connect and release requests, connect replies into the
// descriptor cache with the device's virtual port, server-side releases and
// feature echoes.
#include "client/dev.h"

#include <event2/bufferevent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "client/conf.h"
#include "client/hcd.h"
#include "client/mvsrv.h"
#include "client/server.h"
#include "client/ui.h"
#include "client/urb-cache.h"
#include "proto/desc.h"
#include "proto/wire.h"
#include "runtime/byteorder.h"

namespace {

constexpr size_t MAX_STRING_ENTRY = 259; // index, LANGID and a 256-byte descriptor
constexpr unsigned MAX_CONFIGS_SENT = 8;

// Returns nullptr when the server has no daemon context; every message of this file goes through
// it.
log_ctx *logger_of(const mvsrv_server *server)
{
    return server->ctx ? &server->ctx->logger : nullptr;
}

// Uses device->server without a check, so the device must belong to a server. Nothing is told when
// that server has no context. The -1 is passed on as the session argument.
void notify(mvsrv_device *device, int kind)
{
    mvsrv_server *server = device->server;
    if (server->ctx)
        mvsrv_device_ui_notify(server->ctx, -1, kind, server->id, device->info.id, device);
}

// 0, or 1 when the server has no connection or the write failed.
int send_bytes(mvsrv_server *server, const void *data, size_t length)
{
    // bufferevent_write only queues the bytes on the connection's output buffer, so 0 means
    // queued, not delivered.
    if (!server->conn)
        return 1;
    return bufferevent_write(server->conn, data, length) == 0 ? 0 : 1;
}

// Truncates src to N-1 bytes and always terminates dst. src must not be null.
template <size_t N>
void copy_text(char (&dst)[N], const char *src)
{
    size_t n = strnlen(src, N - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// bMaxPacketSize0 of a device descriptor fitted to the port's speed.
uint8_t fit_max_packet0(uint8_t value, uint32_t speed)
{
    // Low speed always gets 8 and high speed always 64. Full speed takes the largest of 64, 32, 16
    // and 8 that does not exceed value: 40 becomes 32, 64 stays 64. A value below 8, such as 0,
    // and any other speed keep the value as it came.
    switch (speed) {
    case HCD_SPEED_LOW:
        return 8;
    case HCD_SPEED_HIGH:
        return 64;
    case HCD_SPEED_FULL:
        for (uint8_t v : {64, 32, 16, 8})
            if (v <= value)
                return v;
        return value;
    default:
        return value;
    }
}

// The descriptor blob checked against what the cache can hold: false for a
// protocol error.
bool blob_fits(const net_blob &b, uint32_t options)
{
    // The count limit is checked only when the server sends configuration descriptors at all.
    if ((options & OPT_CONFIG_DESCRIPTORS) && b.configs.size() > MAX_CONFIGS_SENT)
        return false;
    // Each configuration must hold at least its 9-byte header, and its wTotalLength (little-endian
    // at offset 2) must equal the bytes sent. 34 bytes claiming 34 pass; 9 bytes claiming 32 fail.
    for (const std::vector<uint8_t> &c : b.configs)
        if (c.size() < 9 || rt::get_le16(c.data() + 2) != c.size())
            return false;
    for (const net_blob::string_entry &s : b.strings) {
        // The entry's length counts index, LANGID and the descriptor; the
        // descriptor's own bLength must lie within the bytes that came.
        if (s.desc.size() + 3 > MAX_STRING_ENTRY)
            return false;
        // bLength below 2 or beyond the bytes received is refused. recv_device_connect copies
        // exactly desc[0] bytes, so this bounds that copy.
        if (s.desc.size() < 2 || s.desc[0] < 2 || s.desc[0] > s.desc.size())
            return false;
    }
    return true;
}

} // namespace

// ---- requests to the server ------------------------------------------------------------

int mvsrv_net_send_device_connect(mvsrv_device *device)
{
    mvsrv_server *server = device->server;
    log_ctx *log = logger_of(server);
    // Both flags start cleared for this request. recv_device_features sets iso_caching_accepted
    // again only when the server's echo accepts the cache.
    device->reset_allowed = 0;
    device->iso_caching_accepted = 0;
    int major = 0, minor = 0;
    // The version field may fill all its bytes without a terminator, so it is copied into a buffer
    // one byte longer and terminated.
    char version[MVSRV_SERVER_VERSION_SIZE + 1];
    memcpy(version, server->version, MVSRV_SERVER_VERSION_SIZE);
    version[MVSRV_SERVER_VERSION_SIZE] = 0;
    // %i also accepts hexadecimal and octal forms. "6.1" gives major 6, minor 1; a version without
    // two numbers is only logged, and the connect request is still sent.
    const bool parsed = sscanf(version, "%i.%i", &major, &minor) == 2;
    if (parsed) {
        // Features are sent only to servers from 6.1 on that send configuration descriptors; older
        // ones get the bare connect request.
        if ((server->options & OPT_CONFIG_DESCRIPTORS) && (major > 6 || (major == 6 && minor >= 1))) {
            // Isochronous read-ahead with the server's pre-buffering time;
            // with read-ahead switched off, none of either kind.
            net_features f{};
            if (mvsrv_cache_enabled()) {
                f.iso_cache = 1;
                f.iso_cache_time = server->iso_cache_time;
            } else {
                f.intr_cache_off = 1;
            }
            const std::vector<uint8_t> pkt = net_features_encode(device->info.id, f);
            // When the features cannot be written, the connect request is never sent and asked
            // stays as it was, so no reply is awaited.
            if (send_bytes(server, pkt.data(), pkt.size()) != 0) {
                device->state = MVSRV_DEVICE_ERROR;
                device->error = MVSRV_ERR_FAILED;
                return 1;
            }
        }
    } else {
        log_error(log, "unable to parse server version: '%s'", version);
    }
    net_connect_request req{};
    req.device_id = device->info.id;
    // Without both the server's password option and the device's password flag, req.answer stays
    // zeroed by the value initialisation.
    if ((server->options & OPT_DEVICE_PASSWORD) && (device->info.flags & NET_DEVICE_FLAG_PASSWORD)) {
        log_error(log, "device 0x%04X on %s:%hu needs password", device->info.id, server->host,
                  server->port);
        // The password answered is the one of device->sent, the request now being sent, so callers
        // fill sent before calling. The answer is built from the device's nonce.
        const char *password = mvsrv_device_answer_password(device, device->sent);
        net_challenge_answer(device->info.nonce, std::string_view(password, strnlen(password, sizeof device->password)),
                             req.answer);
    }
    uint8_t out[NET_CONNECT_REQUEST_SIZE];
    net_connect_request_encode(req, out);
    if (send_bytes(server, out, sizeof out) != 0) {
        device->state = MVSRV_DEVICE_ERROR;
        device->error = MVSRV_ERR_FAILED;
        return 1;
    }
    // asked counts the requests awaiting a reply; recv_device_connect_reply takes one off per
    // reply.
    device->asked++;
    return 0;
}

int mvsrv_net_send_device_disconnect(mvsrv_device *device)
{
    // Only the release is sent; the device's state is left to the caller.
    uint8_t out[NET_DISCONNECT_SIZE];
    net_disconnect_encode(device->info.id, out);
    return send_bytes(device->server, out, sizeof out);
}

// ---- device reports ----------------------------------------------------------------------

int recv_device_info(mvsrv_server *server, mvsrv_dev_info *info)
{
    log_ctx *log = logger_of(server);
    // An available report either adds a record or refreshes one; an unavailable one withdraws it.
    if (info->available) {
        log_info(log, "+dev 0x%04X %s (srl: %s) on %s:%hu", info->id, info->name ? info->name : "",
                 info->serial ? info->serial : "", server->host, server->port);
        uint32_t slot = 0;
        // The result is logged as is. 0 is handled as a new record, 2 as a record already held,
        // possibly under a new id, and anything else as failure.
        const int r = mvsrv_device_alloc(server, info, 0, &slot);
        log_info(log, "status %u", unsigned(r));
        if (r == 0) {
            mvsrv_device *device = server->devices[slot];
            mvsrv_device_drop_moved(device);
            notify(device, MQUI_NOTIFY_DEVICE_ADDED);
            // With a matching rule, the device takes the rule's kept password, port and script
            // settings, and is connected unless the rule is manual. Without a rule, only a server
            // flagged auto connects it.
            const mvsrv_conf_device *rule = mvsrv_device_find_config(device);
            if (rule) {
                mvsrv_device_keep_password(device, rule);
                device->requested_port = rule->port;
                copy_text(device->script_user, rule->s_owner.c_str());
                copy_text(device->script_path, rule->s_path.c_str());
                if (rule->type != CONF_DEVICE_MANUAL)
                    mvsrv_device_connect(device);
            } else if (server->flags & MVSRV_SERVER_F_AUTO) {
                mvsrv_device_connect(device);
            }
        } else if (r == 2) {
            mvsrv_device *device = server->devices[slot];
            // A changed id means a reply in flight would name the old id, so its waiters are told,
            // and the request dropped, before the state change is announced.
            if (device->prev_id != device->info.id) {
                mvsrv_device_requests_renumbered(device, device->prev_id);
                mvsrv_device_drop_moved(device);
            }
            notify(device, MQUI_NOTIFY_DEVICE_ID_CHANGED);
            // A refreshed device that still waits and that nobody holds is asked for again.
            if (device->state == MVSRV_DEVICE_WAITING && device->info.holder == NET_HOLDER_NONE)
                mvsrv_device_connect(device);
        } else {
            log_error(log, " cannot add device 0x%04X on %s:%hu", info->id, server->host, server->port);
        }
        // The report's info is released on every path of both branches.
        mvsrv_dev_info_deinit(info);
        return 0;
    }
    log_info(log, "-dev 0x%04X on %s:%hu", info->id, server->host, server->port);
    mvsrv_device *device = mvsrv_device_get(server, info->id);
    if (device) {
        // A device attached to a virtual port leaves it before its record changes.
        if (device->port)
            mvsrv_device_unplug(device);
        // A device that is wanted stays as a waiting record, so a later report can connect it
        // again. Only an idle one is freed.
        if (device->state != MVSRV_DEVICE_IDLE) {
            device->info.available = 0;
            device->state = MVSRV_DEVICE_WAITING;
            device->error = MVSRV_ERR_NONE;
            notify(device, MQUI_NOTIFY_DEVICE_STATE_CHANGED);
        } else {
            // The id is saved before mvsrv_device_free, since the record is gone when the removal
            // is announced.
            const uint32_t id = device->info.id;
            mvsrv_device_free(server, id);
            if (server->ctx)
                mvsrv_device_ui_notify(server->ctx, -1, MQUI_NOTIFY_DEVICE_REMOVED, server->id, id, nullptr);
        }
    }
    mvsrv_dev_info_deinit(info);
    return 0;
}

// ---- connect replies ---------------------------------------------------------------------

uint32_t mvsrv_device_pick_port(const mvsrv_device *device, uint32_t speed)
{
    // 0 means no port is picked, for SuperSpeed and above.
    if (speed >= HCD_SPEED_SUPER)
        return 0;
    // A rule's port is taken as it is, even if another device has it.
    if (device->requested_port)
        return device->requested_port;
    const mvsrv_ctx *ctx = device->server->ctx;
    if (!ctx)
        return 1;
    // Takes the lowest port that no device of any server requests or occupies. With ports 1 and 3
    // taken, the result is 2. The loop ends because the devices are finitely many.
    for (uint32_t port = 1;; port++) {
        bool taken = false;
        for (uint32_t s = 0; s < ctx->servers_cap && !taken; s++) {
            const mvsrv_server *server = ctx->servers[s];
            if (!server)
                continue;
            for (uint32_t i = 0; i < server->devices_cap && !taken; i++) {
                const mvsrv_device *d = server->devices[i];
                taken = d && (d->requested_port == port || d->port == port);
            }
        }
        if (!taken)
            return port;
    }
}

void recv_device_connect(mvsrv_device *device, const uint8_t *blob, size_t length)
{
    mvsrv_server *server = device->server;
    log_ctx *log = logger_of(server);
    // A reply for a device released or failed meanwhile is answered with a release, and nothing is
    // cached.
    if (device->state == MVSRV_DEVICE_IDLE || device->state == MVSRV_DEVICE_ERROR) {
        // Released meanwhile: the device is no longer wanted.
        mvsrv_net_send_device_disconnect(device);
        return;
    }
    // The state is ERROR and the cache empty until a port is enabled, so every early return below
    // leaves the device failed with no stale descriptors.
    device->state = MVSRV_DEVICE_ERROR;
    device->active_config = -1;
    device->dev_desc[0] = 0;
    device->n_configs = 0;
    device->n_strings = 0;
    device->override_serial_index = 0;

    const uint32_t options = server->options;
    net_blob b;
    // The speed travels in the blob, so a server without the speed option cannot be served.
    if (!(options & OPT_DEVICE_SPEED) || !net_blob_decode(std::span(blob, length), options, &b) ||
        !blob_fits(b, options)) {
        log_error(log, "protocol error");
        mvsrv_net_send_device_disconnect(device);
        device->state = MVSRV_DEVICE_ERROR;
        return;
    }
    if (options & OPT_DEVICE_DESCRIPTOR)
        memcpy(device->dev_desc, b.device_descriptor.data(), sizeof device->dev_desc);
    for (size_t i = 0; i < b.configs.size(); i++) {
        const std::vector<uint8_t> &c = b.configs[i];
        // realloc reuses the buffer of an earlier reply. On failure the buffers copied so far
        // stay, but n_configs is still 0.
        auto *buf = static_cast<uint8_t *>(realloc(device->configs[i], c.size()));
        if (!buf) {
            log_error(log, "no free memory");
            mvsrv_net_send_device_disconnect(device);
            return;
        }
        memcpy(buf, c.data(), c.size());
        device->configs[i] = buf;
        device->config_len[i] = uint32_t(c.size());
    }
    // n_configs is set only after every configuration is copied, so a failed copy leaves none
    // counted.
    device->n_configs = uint32_t(b.configs.size());
    if (options & OPT_STRING_DESCRIPTORS) {
        log_debug(log, "number of string descriptors: %hhu", uint8_t(b.strings.size()));
        uint32_t n = 0;
        for (const net_blob::string_entry &s : b.strings) {
            // String descriptors beyond MVSRV_DEVICE_MAX_STRINGS are dropped silently.
            if (n == MVSRV_DEVICE_MAX_STRINGS)
                break;
            mvsrv_string_desc &slot = device->strings[n++];
            slot.index = s.index;
            slot.langid = s.langid;
            // bLength was checked by blob_fits; the rest of the slot is zeroed before the copy.
            slot.length = s.desc[0];
            memset(slot.data, 0, sizeof slot.data);
            memcpy(slot.data, s.desc.data(), slot.length);
        }
        device->n_strings = n;
    }

    // A device still on a port from an earlier reply leaves it first.
    if (device->port)
        mvsrv_device_unplug(device);
    const uint32_t speed = b.speed;
    log_debug(log, "speed %u", speed);
    const uint32_t port = mvsrv_device_pick_port(device, speed);
    if (speed >= HCD_SPEED_LOW && speed <= HCD_SPEED_SUPER) {
        device->speed = speed;
        // The port recorded is hcd_port_enable's own positive result. Zero or less, or no context,
        // leaves the device without a port.
        const int enabled = server->ctx ? hcd_port_enable(server->ctx, port, speed) : -1;
        device->port = enabled > 0 ? uint32_t(enabled) : 0;
        if (device->port)
            mvsrv_device_reset_addr_tmr(device);
    } else {
        device->speed = 0;
        device->port = 0;
        log_error(log, " unknown device 0x%04X speed %d", device->info.id, int(speed));
    }
    // Only a device with a port counts as connected. Its bMaxPacketSize0 (offset 7) is refitted to
    // the real port speed. Without a port the server is told to release it and the state stays
    // ERROR.
    if (device->port) {
        device->state = MVSRV_DEVICE_CONNECTED;
        if (device->dev_desc[0])
            device->dev_desc[7] = fit_max_packet0(device->dev_desc[7], speed);
    } else {
        device->speed = 0;
        mvsrv_net_send_device_disconnect(device);
    }
}

int recv_device_connect_reply(mvsrv_server *server, const uint8_t *pkt, size_t size)
{
    log_ctx *log = logger_of(server);
    uint32_t id = 0, status = 0;
    std::span<const uint8_t> blob;
    // Returns 1 for an undecodable reply, but 0 for an unknown device, whose reply is dropped.
    if (!net_connect_reply_decode(std::span(pkt, size), &id, &status, &blob)) {
        log_error(log, " network protocol error, server %s:%hu", server->host, server->port);
        return 1;
    }
    mvsrv_device *device = mvsrv_device_get(server, id);
    if (!device) {
        log_error(log, " cannot connect device 0x%04X on %s:%hu", id, server->host, server->port);
        return 0;
    }
    // Answers come in the order of the requests.
    const bool sole = device->asked <= 1;
    bool refused = false;
    if (device->asked)
        device->asked--;
    switch (status) {
    case CONNECT_OK:
        device->error = MVSRV_ERR_NONE;
        mvsrv_device_connect_accepted(device, sole);
        recv_device_connect(device, blob.data(), blob.size());
        break;
    case CONNECT_ALREADY_OWNER:
        device->error = MVSRV_ERR_NONE;
        // ALREADY_OWNER branches: kept when attached here, one release-and-retry while connecting,
        // failure on a second such reply, and a plain release when the device is no longer wanted.
        if (device->state == MVSRV_DEVICE_CONNECTED && device->port) {
            // Already held and attached here: it stays as it is.
        } else if (device->state == MVSRV_DEVICE_CONNECTING && !device->owner_retry) {
            // The server still counts this client as the holder but the
            // reply brings no descriptors: release and ask once more.
            device->owner_retry = 1;
            // owner_retry allows only one retry; mvsrv_device_requests_renumbered clears it. The
            // retry's send raises asked again, so the verdict waits for its reply.
            if (mvsrv_net_send_device_disconnect(device) == 0) {
                mvsrv_net_send_device_connect(device);
            } else {
                device->state = MVSRV_DEVICE_ERROR;
                device->error = MVSRV_ERR_FAILED;
            }
        } else if (device->state == MVSRV_DEVICE_CONNECTING) {
            log_error(log, " cannot connect device 0x%04X on %s:%hu: %u", id, server->host, server->port,
                      status);
            mvsrv_net_send_device_disconnect(device);
            device->state = MVSRV_DEVICE_ERROR;
            device->error = MVSRV_ERR_FAILED;
        } else {
            // Released or given up meanwhile: let the server know.
            mvsrv_net_send_device_disconnect(device);
        }
        break;
    case CONNECT_NOT_FOUND:
    case CONNECT_GONE:
        log_error(log, " device is gone 0x%04X on %s:%hu: %u", id, server->host, server->port, status);
        device->state = MVSRV_DEVICE_WAITING;
        device->error = MVSRV_ERR_GONE;
        break;
    case CONNECT_AUTH_FAILED:
        // The request is told its password was refused. A password offered
        // with it concerns its requester alone: the device stands as before
        // it was asked. The password the settings keep concerns everyone who
        // would send it.
        refused = true;
        // A refused kept password fails the device for everyone. A refused offered password only
        // returns a connecting device to idle.
        if (!device->sent.offered_set) {
            device->state = MVSRV_DEVICE_ERROR;
            device->error = MVSRV_ERR_AUTH;
        } else if (device->state == MVSRV_DEVICE_CONNECTING) {
            device->state = MVSRV_DEVICE_IDLE;
        }
        mvsrv_device_password_refused(device, sole);
        break;
    case CONNECT_UNAVAILABLE:
        device->state = MVSRV_DEVICE_ERROR;
        device->error = MVSRV_ERR_FAILED;
        break;
    case CONNECT_BUSY:
        device->state = MVSRV_DEVICE_WAITING;
        device->error = MVSRV_ERR_BUSY;
        break;
    case CONNECT_REPLACED:
    case CONNECT_ANSWERS_WAITING:
        // Not judged: no password was refused, nothing is forgotten.
        log_warning(log, " device 0x%04X on %s:%hu: connect request not judged: %s", id, server->host, server->port,
                    status == CONNECT_REPLACED ? "a newer request took its place" : "too many answers wait");
        // REPLACED and ANSWERS_WAITING forget nothing, unlike AUTH_FAILED, but still leave the
        // device failed with the matching error.
        device->state = MVSRV_DEVICE_ERROR;
        device->error = status == CONNECT_REPLACED ? MVSRV_ERR_REPLACED : MVSRV_ERR_TOO_MANY_WAITING;
        break;
    default:
        log_error(log, " cannot connect device 0x%04X on %s:%hu: %u", id, server->host, server->port, status);
        device->state = MVSRV_DEVICE_ERROR;
        device->error = MVSRV_ERR_FAILED;
        break;
    }
    // Every request answered (one asked once more waits for its own).
    const bool answered = device->asked == 0;
    if (answered)
        mvsrv_device_request_clear(&device->sent);
    // The front ends are always told of the new state, even when a verdict is still due.
    notify(device, MQUI_NOTIFY_DEVICE_STATE_CHANGED);
    // The verdict on the request: the device as the answer left it, or for
    // a refused password that password's refusal.
    if (answered)
        mvsrv_device_requests_answered(device, refused ? MVSRV_DEVICE_ERROR : device->state,
                                       refused ? MVSRV_ERR_AUTH : device->error);
    return 0;
}

// ---- server-side releases and feature echoes ------------------------------------------------

int recv_device_disconnect(mvsrv_server *server, const uint8_t *pkt, size_t size)
{
    log_ctx *log = logger_of(server);
    uint32_t id = 0;
    // Returns 1 only for an undecodable packet; an unknown id is logged and skipped.
    if (!net_disconnect_decode(std::span(pkt, size), &id)) {
        log_error(log, " network protocol error, server %s:%hu", server->host, server->port);
        return 1;
    }
    mvsrv_device *device = mvsrv_device_get(server, id);
    if (!device) {
        log_error(log, " cannot disconnect device 0x%04X on %s:%hu", id, server->host, server->port);
        return 0;
    }
    // The device is unplugged before its state changes. Idle and failed devices keep their state,
    // so a released device is not wanted again. Any other becomes waiting, with error untouched.
    mvsrv_device_unplug(device);
    if (device->state != MVSRV_DEVICE_IDLE && device->state != MVSRV_DEVICE_ERROR) {
        device->info.available = 0;
        device->state = MVSRV_DEVICE_WAITING;
    }
    notify(device, MQUI_NOTIFY_DEVICE_STATE_CHANGED);
    return 0;
}

int recv_device_features(mvsrv_server *server, const uint8_t *pkt, size_t size)
{
    log_ctx *log = logger_of(server);
    // The header size is checked before the device id is read at byte offset 8.
    if (size < NET_FEATURES_HEADER_SIZE) {
        log_error(log, " network protocol error, server %s:%hu", server->host, server->port);
        return 1;
    }
    const uint32_t id = rt::get_le32(pkt + 8);
    mvsrv_device *device = mvsrv_device_get(server, id);
    if (!device) {
        log_error(log, " cannot connect device 0x%04X on %s:%hu", id, server->host, server->port);
        return 0;
    }
    net_features f;
    std::vector<uint8_t> echo;
    if (net_features_parse(std::span(pkt, size), &f, &echo) != NET_FEATURES_OK) {
        log_error(log, " network protocol error, server %s:%hu", server->host, server->port);
        return 1;
    }
    // Only an echo that accepts the cache sets the flag; it is cleared again only by the next
    // connect request.
    if (f.iso_cache) {
        device->iso_caching_accepted = 1;
        log_info(log, " ISO caching device 0x%04X on %s:%hu", id, server->host, server->port);
    }
    return 0;
}

// ---- the cache as the server sees it -------------------------------------------------------

uint8_t mvsrv_device_free_string_index(const mvsrv_device *device)
{
    // 0 means none is free, or there is no device descriptor.
    if (!device->dev_desc[0])
        return 0;
    // Index 0 is never returned, since the search starts at 1. Offsets 14 to 16 are the device
    // descriptor's string indexes.
    bool used[256] = {};
    used[device->dev_desc[14]] = true; // iManufacturer
    used[device->dev_desc[15]] = true; // iProduct
    used[device->dev_desc[16]] = true; // iSerialNumber
    for (uint32_t i = 0; i < device->n_configs && i < MVSRV_DEVICE_MAX_CONFIGS; i++) {
        const uint8_t *c = device->configs[i];
        const uint64_t total = device->config_len[i];
        if (!c || total < 9)
            continue;
        used[c[6]] = true; // iConfiguration
        // Walk the descriptors behind the configuration's own; the first
        // setting listed for each interface number names its string.
        bool seen[256] = {};
        // The walk starts after the configuration descriptor's own bLength, or after 9 bytes when
        // that is below 2. It stops at the first descriptor whose length is below 2 or overruns
        // wTotalLength.
        for (uint64_t at = c[0] >= 2 ? c[0] : 9; at + 2 <= total;) {
            const uint64_t len = c[at];
            if (len < 2 || at + len > total)
                break;
            // Type 4 is an interface descriptor: byte 2 is its interface number, byte 8 its string
            // index.
            if (c[at + 1] == 4 && len >= 9 && !seen[c[at + 2]]) {
                seen[c[at + 2]] = true;
                used[c[at + 8]] = true; // iInterface
            }
            at += len;
        }
    }
    // Indexes 1, 2 and 3 in use give 4; with all of 1 to 255 in use the result is 0.
    for (int i = 1; i < 256; i++)
        if (!used[i])
            return uint8_t(i);
    return 0;
}
