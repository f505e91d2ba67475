/*
 * Encodes and decodes the client control protocol's frames: the hello, the 12-byte header, shared
 * records, requests, replies and notifications. Two tables indexed by command number (RULES for
 * sizes, ACCESS for rights) drive the daemon's checks. A request passes mqui_request_header_ok on
 * its header alone, then mqui_request_decode checks the whole payload with payload_rules_ok before
 * reading fields. Replies and notifications are decoded only after their lengths are proved, so
 * the reads that follow need no checks of their own. Decoded strings and spans are views into the
 * caller's payload and live only as long as it does.
 */
#include "ctlproto/mqui-frames.h"
#include "ctlproto/frame-common.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// 25 entries, numbered 0 to 24; both tables below are indexed by command number and must keep this
// length.
constexpr uint32_t COMMAND_COUNT = MQUI_CMD_CALLBACK_DISABLE + 1;

// First size rule of each command (exact size, or a minimum) and the upper
// bound of its payload.
struct size_rule {
    // False only for a gap in the numbering, such as 15, which mqui_command_known then rejects.
    bool known;
    // True: the payload must be exactly `size` bytes; false: `size` is a minimum.
    bool exact;
    uint32_t size;
    // Largest payload accepted; mqui_request_size_cap reports it and the header check enforces it.
    uint32_t cap;
};

// Command 2 and the two path commands let bytes behind their fields through;
// their caps leave room for that above the longest fields.
constexpr uint32_t HOST_TAIL_CAP = 4096;
// A u16 length plus the longest path it can name, 65537 bytes in all, so trailing bytes fit only
// behind shorter paths.
constexpr uint32_t PATH_CAP = 2 + 0xFFFF;
// Ids, then a device password of up to 255 characters and its NUL.
constexpr uint32_t DEVICE_CAP = 8 + MQUI_DEVICE_PASSWORD_MAX + 1;

// Minimums count the fixed bytes of each layout. For example, command 3 needs 10: host length, u16
// port, two flag bytes, password length and u32 cache time, with both strings empty.
constexpr size_rule RULES[COMMAND_COUNT] = {
    {true, true, 1, 1},                 // 0 set notification: u8 on
    {true, true, 0, 0},                 // 1 server list
    {true, false, 3, HOST_TAIL_CAP},    // 2 get id: u8 hl, host, u16 port
    {true, false, 10, 10 + 255 + 255},  // 3 add: server properties
    {true, true, 5, 5},                 // 4 remove: u32 id, u8 force
    {true, true, 4, 4},                 // 5 connect: u32 id
    {true, true, 5, 5},                 // 6 disconnect: u32 id, u8 force
    {true, true, 4, 4},                 // 7 get properties: u32 id
    {true, false, 15, 15 + 255 + 255},  // 8 set properties: u32 id, u8 force, properties
    {true, true, 4, 4},                 // 9 get state: u32 id
    {true, true, 4, 4},                 // 10 device list: u32 server id
    {true, true, 8, 8},                 // 11 device info: u32 server id, u32 device id
    {true, false, 8, DEVICE_CAP},       // 12 device connect: ids, password
    {true, false, 8, DEVICE_CAP},       // 13 device disconnect: ids, ignored bytes
    {true, true, 5, 5},                 // 14 callback allow: u32 id, u8 allow
    {false, true, 0, 0},                // 15: not a command
    {true, false, 2, PATH_CAP},         // 16 import: u16 length, path
    {true, false, 2, PATH_CAP},         // 17 export: u16 length, path
    {true, true, 0, 0},                 // 18 discovered list
    {true, true, 4, 4},                 // 19 discovered info: u32 id
    {true, true, 12, 12},               // 20 port connect: u32 id, location
    {true, true, 12, 12},               // 21 port disconnect: u32 id, location
    {true, true, 8, 8},                 // 22 set ping: u32 timeout, u32 interval
    {true, false, 9, 9 + 255},          // 23 callback enable
    {true, true, 0, 0},                 // 24 callback disable
};

// Who may run each command. What a desktop user does (looking, connecting
// and disconnecting servers, devices and ports, answering a calling-in
// server's question) is open to everyone; changing the stored servers and
// settings is for root and the control group; settings files are root's.
constexpr mqui_access ACCESS[COMMAND_COUNT] = {
    MQUI_ACCESS_ANYONE,        // 0 set notification
    MQUI_ACCESS_ANYONE,        // 1 server list
    MQUI_ACCESS_ANYONE,        // 2 get id
    MQUI_ACCESS_CONTROL_GROUP, // 3 add server
    MQUI_ACCESS_CONTROL_GROUP, // 4 remove server
    MQUI_ACCESS_ANYONE,        // 5 connect server
    MQUI_ACCESS_ANYONE,        // 6 disconnect server
    MQUI_ACCESS_ANYONE,        // 7 get properties
    MQUI_ACCESS_CONTROL_GROUP, // 8 set properties
    MQUI_ACCESS_ANYONE,        // 9 get state
    MQUI_ACCESS_ANYONE,        // 10 device list
    MQUI_ACCESS_ANYONE,        // 11 device info
    MQUI_ACCESS_ANYONE,        // 12 device connect
    MQUI_ACCESS_ANYONE,        // 13 device disconnect
    MQUI_ACCESS_ANYONE,        // 14 callback allow
    MQUI_ACCESS_ROOT,          // 15: not a command
    MQUI_ACCESS_ROOT,          // 16 import
    MQUI_ACCESS_ROOT,          // 17 export
    MQUI_ACCESS_ANYONE,        // 18 discovered list
    MQUI_ACCESS_ANYONE,        // 19 discovered info
    MQUI_ACCESS_ANYONE,        // 20 port connect
    MQUI_ACCESS_ANYONE,        // 21 port disconnect
    MQUI_ACCESS_CONTROL_GROUP, // 22 set ping
    MQUI_ACCESS_CONTROL_GROUP, // 23 callback enable
    MQUI_ACCESS_CONTROL_GROUP, // 24 callback disable
};

// Reads the 8 location bytes one at a time; false as soon as the reader runs out, with the earlier
// bytes already stored.
bool get_location(mqui_reader &r, mqui_location *loc)
{
    for (uint8_t &b : *loc)
        if (!r.u8(&b))
            return false;
    return true;
}

// Server properties block: the caller proved its lengths consistent.
bool get_server_prop(mqui_reader &r, mqui_server_prop *p)
{
    // Field order is host, port, autoconnect, password flag, password, cache time; the chain stops
    // at the first short read.
    return ctl_get_str8(r, &p->host) && r.u16(&p->port) && r.u8(&p->autoconnect) &&
           r.u8(&p->password_flag) && ctl_get_str8(r, &p->password) && r.u32(&p->iso_cache_ms);
}

// The length rules inside a whole payload, beyond the first rule.
bool payload_rules_ok(uint32_t command, std::span<const uint8_t> p)
{
    const size_t size = p.size();
    // Each case indexes only bytes that the first size rule already proved present, because
    // mqui_request_header_ok runs first in mqui_request_decode.
    switch (command) {
    case MQUI_CMD_SERVER_GETID:
        // p[0] is the host length; the port follows the host, and any bytes behind the port are
        // let through.
        return size >= 3u + p[0];
    case MQUI_CMD_SERVER_ADD:
        // Host length, then the password length behind host, port and flags.
        return p[0] != 0 && size >= 10u + p[0] && size == 10u + p[0] + p[5u + p[0]];
    case MQUI_CMD_SERVER_SET_PROP:
        // u32 id and u8 force precede the block.
        return size >= 11u + p[5] && size == 15u + p[5] + p[10u + p[5]];
    case MQUI_CMD_CONFIG_IMPORT:
    case MQUI_CMD_CONFIG_EXPORT:
        // The u16 length at offset 0 must fit; bytes behind the path are allowed.
        return size >= 2u + ctl_read_u16(p, 0);
    case MQUI_CMD_CALLBACK_ENABLE:
        // 9 fixed bytes (u32 address, u16 port, two flags, password length at p[8]), then exactly
        // that many password bytes.
        return size == 9u + p[8];
    default:
        return true;
    }
}

} // namespace

// ---- hello and header --------------------------------------------------------

static_assert(MQUI_HELLO_SIZE == 8);

void mqui_hello_encode(uint8_t out[MQUI_HELLO_SIZE])
{
    // Magic first, then version, both 4 bytes in host order.
    ctl_hello_encode(out, MQUI_HELLO_MAGIC, MQUI_PROTOCOL_VERSION);
}

bool mqui_hello_ok(const uint8_t in[MQUI_HELLO_SIZE])
{
    return ctl_hello_ok(in, MQUI_HELLO_MAGIC, MQUI_PROTOCOL_VERSION);
}

// Both local protocols frame with the same 12-byte header: one codec for it.
static_assert(MQUI_HDR_SIZE == MVUI_HDR_SIZE);

void mqui_hdr_encode(const mqui_hdr &h, uint8_t out[MQUI_HDR_SIZE])
{
    // The header's kind travels in the field the other protocol calls command; tag and size keep
    // their places.
    mvui_hdr_encode(mvui_hdr{h.kind, h.tag, h.size}, out);
}

mqui_hdr mqui_hdr_decode(const uint8_t in[MQUI_HDR_SIZE])
{
    const mvui_hdr v = mvui_hdr_decode(in);
    mqui_hdr h;
    h.kind = v.command;
    h.tag = v.tag;
    h.size = v.size;
    return h;
}

// ---- shared records ----------------------------------------------------------

int mqui_server_prop_encode(const mqui_server_prop &p, mqui_writer &w)
{
    // Checked before anything is written, so a refused record leaves the writer untouched.
    if (p.host.size() > 255 || p.password.size() > 255)
        return -EMSGSIZE;
    ctl_put_str8(w, p.host);
    w.u16(p.port);
    w.u8(p.autoconnect);
    w.u8(p.password_flag);
    ctl_put_str8(w, p.password);
    w.u32(p.iso_cache_ms);
    return 0;
}

int mqui_devinfo_encode(const mqui_devinfo &d, mqui_writer &w)
{
    // class_count() is size / 3, so a block can carry up to 255 classes (765 bytes); 256 classes
    // or a size such as 4 is refused before writing.
    if (d.serial.size() > 255 || d.name.size() > 255 || d.class_bytes.size() % 3 ||
        d.class_count() > 255)
        return -EMSGSIZE;
    w.u16(d.vid);
    w.u16(d.pid);
    w.u16(d.rev);
    // Location and holder are written as raw bytes, so the holder keeps the first-octet-first
    // order that the holder field is filled in.
    w.bytes(d.location.data(), d.location.size());
    w.bytes(d.holder.data(), d.holder.size());
    w.u32(d.flags);
    ctl_put_str8(w, d.serial);
    ctl_put_str8(w, d.name);
    // The class count byte precedes the class bytes, and the status byte is always last; the reply
    // decoder relies on that.
    w.u8(uint8_t(d.class_count()));
    w.bytes(d.class_bytes.data(), d.class_bytes.size());
    w.u8(d.status);
    return 0;
}

int mqui_dscv_info_encode(const mqui_dscv_info &d, mqui_writer &w)
{
    // ctl_put_str8 does the 255-byte length check; on failure the port and flag are not written.
    if (!ctl_put_str8(w, d.host))
        return -EMSGSIZE;
    w.u16(d.port);
    w.u8(d.password_required);
    return 0;
}

void mqui_server_entry_encode(uint32_t id, uint8_t callback, mqui_writer &w)
{
    // One 5-byte list entry: id, then callback flag; list_id and list_callback read the same
    // layout with stride 5.
    w.u32(id);
    w.u8(callback);
}

// ---- requests ----------------------------------------------------------------

bool mqui_command_known(uint32_t command)
{
    // The bound is checked first so RULES is never indexed past entry 24.
    return command < COMMAND_COUNT && RULES[command].known;
}

mqui_access mqui_command_access(uint32_t command)
{
    // Unknown numbers, 15 and anything from 25 up, ask for root.
    return mqui_command_known(command) ? ACCESS[command] : MQUI_ACCESS_ROOT;
}

bool mqui_refused_for_rights(uint32_t command, uint32_t status)
{
    // Status 11 to command 3 gives true; to command 12 it gives false (a device password is asked
    // for); to command 5 it gives false because anyone may run it.
    return status == MQUI_STATUS_AUTH_REQUIRED && command != MQUI_CMD_DEVICE_CONNECT &&
           mqui_command_access(command) != MQUI_ACCESS_ANYONE;
}

uint32_t mqui_request_size_cap(uint32_t command)
{
    return mqui_command_known(command) ? RULES[command].cap : 0;
}

bool mqui_request_header_ok(const mqui_hdr &h)
{
    if (!mqui_command_known(h.kind))
        return false;
    const size_rule &r = RULES[h.kind];
    // Command 4 with 6 bytes fails the exact rule; command 2 with 2 bytes fails its minimum of 3.
    if (r.exact ? h.size != r.size : h.size < r.size)
        return false;
    return h.size <= r.cap;
}

int mqui_request_decode(uint32_t command, std::span<const uint8_t> p, mqui_request_args *a)
{
    *a = {};
    // The size is compared with UINT32_MAX before the cast, so a longer payload cannot wrap into
    // an accepted size. The header check runs with a dummy tag, and payload_rules_ok comes last
    // because it indexes bytes that the header check proved present.
    if (p.size() > UINT32_MAX || !mqui_request_header_ok({command, 0, uint32_t(p.size())}) ||
        !payload_rules_ok(command, p))
        return -EPROTO;
    mqui_reader r(p);
    bool ok = true;
    switch (command) {
    case MQUI_CMD_SET_NOTIFICATION:
        ok = r.u8(&a->on);
        break;
    case MQUI_CMD_SERVER_LIST:
    case MQUI_CMD_DISCOVERED_SERVER_LIST:
    case MQUI_CMD_CALLBACK_DISABLE:
        break;
    case MQUI_CMD_SERVER_GETID:
        ok = ctl_get_str8(r, &a->host) && r.u16(&a->port);
        break;
    case MQUI_CMD_SERVER_ADD:
        ok = get_server_prop(r, &a->prop);
        break;
    case MQUI_CMD_SERVER_REMOVE:
    case MQUI_CMD_SERVER_DISCONNECT:
        ok = r.u32(&a->id) && r.u8(&a->force);
        break;
    case MQUI_CMD_SERVER_CONNECT:
    case MQUI_CMD_SERVER_GET_PROP:
    case MQUI_CMD_SERVER_GET_STATE:
    case MQUI_CMD_DEVICE_LIST:
    case MQUI_CMD_DISCOVERED_SERVER_INFO:
        ok = r.u32(&a->id);
        break;
    case MQUI_CMD_SERVER_SET_PROP:
        ok = r.u32(&a->id) && r.u8(&a->force) && get_server_prop(r, &a->prop);
        break;
    case MQUI_CMD_DEVICE_GET_INFO:
    case MQUI_CMD_DEVICE_DISCONNECT:
        ok = r.u32(&a->id) && r.u32(&a->device_id);
        break;
    case MQUI_CMD_DEVICE_CONNECT: {
        ok = r.u32(&a->id) && r.u32(&a->device_id);
        // The password part is optional: only bytes behind the two ids make has_password true.
        if (ok && r.left() > 0) {
            // The password runs to its NUL (or to the end of the payload).
            const std::span<const uint8_t> rest = p.subspan(8);
            const auto nul = std::find(rest.begin(), rest.end(), uint8_t(0));
            const size_t n = size_t(nul - rest.begin());
            // DEVICE_CAP is 264 bytes, so a payload with no NUL can bring 256 password bytes; that
            // is refused here. Bytes after a NUL are ignored.
            if (n > MQUI_DEVICE_PASSWORD_MAX)
                return -EPROTO;
            // A view into the payload, not a copy.
            a->password = std::string_view(reinterpret_cast<const char *>(rest.data()), n);
            a->has_password = true;
        }
        break;
    }
    case MQUI_CMD_CB_ALLOW:
        ok = r.u32(&a->id) && r.u8(&a->allow);
        break;
    case MQUI_CMD_CONFIG_IMPORT:
    case MQUI_CMD_CONFIG_EXPORT: {
        uint16_t len;
        // r.text fails when fewer than len bytes remain; bytes after the path stay unread.
        ok = r.u16(&len) && r.text(len, &a->path);
        break;
    }
    case MQUI_CMD_PORT_CONNECT:
    case MQUI_CMD_PORT_DISCONNECT:
        ok = r.u32(&a->id) && get_location(r, &a->location);
        break;
    case MQUI_CMD_SET_PING:
        ok = r.u32(&a->timeout) && r.u32(&a->interval);
        break;
    case MQUI_CMD_CALLBACK_ENABLE:
        ok = r.u32(&a->cb_addr) && r.u16(&a->cb_port) && r.u8(&a->confirm) &&
             r.u8(&a->password_flag) && ctl_get_str8(r, &a->cb_password);
        break;
    default:
        return -EPROTO;
    }
    // A short read in any case above turns into -EPROTO, and fields read before it stay filled.
    return ok ? 0 : -EPROTO;
}

int mqui_request_encode(uint32_t command, const mqui_request_args &a, mqui_writer &w)
{
    switch (command) {
    case MQUI_CMD_SET_NOTIFICATION:
        w.u8(a.on);
        return 0;
    case MQUI_CMD_SERVER_LIST:
    case MQUI_CMD_DISCOVERED_SERVER_LIST:
    case MQUI_CMD_CALLBACK_DISABLE:
        return 0;
    case MQUI_CMD_SERVER_GETID:
        // The host goes out with a u8 length, so more than 255 bytes is refused.
        if (!ctl_put_str8(w, a.host))
            return -EMSGSIZE;
        w.u16(a.port);
        return 0;
    case MQUI_CMD_SERVER_ADD:
        // Mirrors the decoder's rule for command 3 that the host length byte is not 0.
        if (a.prop.host.empty())
            return -EINVAL;
        return mqui_server_prop_encode(a.prop, w);
    case MQUI_CMD_SERVER_REMOVE:
    case MQUI_CMD_SERVER_DISCONNECT:
        w.u32(a.id);
        w.u8(a.force);
        return 0;
    case MQUI_CMD_SERVER_CONNECT:
    case MQUI_CMD_SERVER_GET_PROP:
    case MQUI_CMD_SERVER_GET_STATE:
    case MQUI_CMD_DEVICE_LIST:
    case MQUI_CMD_DISCOVERED_SERVER_INFO:
        w.u32(a.id);
        return 0;
    case MQUI_CMD_SERVER_SET_PROP:
        // Checked here, before id and force are written, so a refused request writes nothing at
        // all.
        if (a.prop.host.size() > 255 || a.prop.password.size() > 255)
            return -EMSGSIZE;
        w.u32(a.id);
        w.u8(a.force);
        return mqui_server_prop_encode(a.prop, w);
    case MQUI_CMD_DEVICE_GET_INFO:
    case MQUI_CMD_DEVICE_DISCONNECT:
        w.u32(a.id);
        w.u32(a.device_id);
        return 0;
    case MQUI_CMD_DEVICE_CONNECT:
        // An embedded NUL would end the password early on the decoding side, where it reads up to
        // the first NUL.
        if (a.password.size() > MQUI_DEVICE_PASSWORD_MAX ||
            a.password.find('\0') != std::string_view::npos)
            return -EMSGSIZE;
        w.u32(a.id);
        w.u32(a.device_id);
        // has_password with an empty password still writes a lone NUL, which decodes as
        // has_password true with an empty password.
        if (a.has_password || !a.password.empty()) {
            w.bytes(a.password.data(), a.password.size());
            w.u8(0);
        }
        return 0;
    case MQUI_CMD_CB_ALLOW:
        w.u32(a.id);
        w.u8(a.allow);
        return 0;
    case MQUI_CMD_CONFIG_IMPORT:
    case MQUI_CMD_CONFIG_EXPORT:
        if (a.path.size() > 0xFFFF)
            return -EMSGSIZE;
        // The cast is exact after the check above; the decoder reads this u16 back as the path
        // length.
        w.u16(uint16_t(a.path.size()));
        w.bytes(a.path.data(), a.path.size());
        return 0;
    case MQUI_CMD_PORT_CONNECT:
    case MQUI_CMD_PORT_DISCONNECT:
        w.u32(a.id);
        w.bytes(a.location.data(), a.location.size());
        return 0;
    case MQUI_CMD_SET_PING:
        w.u32(a.timeout);
        w.u32(a.interval);
        return 0;
    case MQUI_CMD_CALLBACK_ENABLE:
        if (a.cb_password.size() > 255)
            return -EMSGSIZE;
        w.u32(a.cb_addr);
        w.u16(a.cb_port);
        w.u8(a.confirm);
        w.u8(a.password_flag);
        // Its return is not checked: the 255-byte limit was tested before anything was written.
        ctl_put_str8(w, a.cb_password);
        return 0;
    default:
        return -EINVAL;
    }
}

// ---- replies -----------------------------------------------------------------

namespace {

bool put_text16(mqui_writer &w, std::string_view t)
{
    // The u16 field could hold more, but both ends cap one text at MQUI_FILE_TEXT_MAX bytes.
    if (t.size() > MQUI_FILE_TEXT_MAX)
        return false;
    w.u16(uint16_t(t.size()));
    w.bytes(t.data(), t.size());
    return true;
}

bool get_text16(mqui_reader &r, std::string_view *t)
{
    uint16_t n;
    // A length over 512 is refused even when that many bytes are present.
    return r.u16(&n) && n <= MQUI_FILE_TEXT_MAX && r.text(n, t);
}

// The outcome of an import or export: the whole body, nothing behind it.
int file_outcome_decode(std::span<const uint8_t> b, mqui_file_outcome *o)
{
    // An empty body is an outcome with nothing in it, matching what the encoder writes for an
    // empty outcome.
    if (b.empty())
        return 0;
    mqui_reader r(b);
    uint16_t n;
    // The listed texts may not outnumber the entries left out, nor MQUI_FILE_LISTED_MAX, the
    // encoder's same limits.
    if (!get_text16(r, &o->reason) || !r.u32(&o->left_out) || !r.u16(&n) || n > MQUI_FILE_LISTED_MAX ||
        n > o->left_out)
        return -EPROTO;
    for (uint16_t i = 0; i < n; i++) {
        std::string_view t;
        if (!get_text16(r, &t))
            return -EPROTO;
        // Views into b; they live as long as the reply payload.
        o->listed.push_back(t);
    }
    // Bytes behind the last listed text make the outcome invalid.
    return r.left() == 0 ? 0 : -EPROTO;
}

} // namespace

int mqui_file_outcome_encode(const mqui_file_outcome &o, mqui_writer &w)
{
    if (o.empty())
        return 0;
    // Every limit is checked before writing, so the put_text16 calls below cannot fail.
    if (o.listed.size() > MQUI_FILE_LISTED_MAX || o.listed.size() > o.left_out ||
        o.reason.size() > MQUI_FILE_TEXT_MAX)
        return -EMSGSIZE;
    for (std::string_view t : o.listed)
        if (t.size() > MQUI_FILE_TEXT_MAX)
            return -EMSGSIZE;
    put_text16(w, o.reason);
    w.u32(o.left_out);
    w.u16(uint16_t(o.listed.size()));
    for (std::string_view t : o.listed)
        put_text16(w, t);
    return 0;
}

uint32_t mqui_response::list_id(size_t i) const
{
    // Entry i starts at i * stride: with stride 5 and i = 2 the id is bytes 10 to 13 and the
    // callback byte is 14.
    return ctl_read_u32(body, i * stride);
}

uint8_t mqui_response::list_callback(size_t i) const
{
    // Lists of stride 4 (commands 10, 18) have no callback byte, so 0 is returned.
    return stride == 5 ? body[i * 5 + 4] : 0;
}

int mqui_response_decode(uint32_t command, std::span<const uint8_t> p, mqui_response *out)
{
    *out = {};
    // Without a status byte there is nothing to decode.
    if (p.empty())
        return -EPROTO;
    out->status = p[0];
    out->body = p.subspan(1);
    if (command == MQUI_CMD_CONFIG_IMPORT || command == MQUI_CMD_CONFIG_EXPORT) {
        // A refusal's body is read only when it is an outcome (as ever, the
        // status alone tells what happened).
        const int r = file_outcome_decode(out->body, &out->file);
        // Under a refusing status a body that is no outcome is dropped and the reply still
        // decodes; under status OK the same body gives -EPROTO.
        if (r != 0 && out->status != MQUI_STATUS_OK) {
            out->file = {};
            return 0;
        }
        return r;
    }
    // Other commands read their body only under status OK.
    if (out->status != MQUI_STATUS_OK)
        return 0;
    const std::span<const uint8_t> b = out->body;
    mqui_reader r(b);
    switch (command) {
    case MQUI_CMD_SERVER_LIST:
        // Server list entries are 5 bytes; a remainder means a cut entry.
        if (b.size() % 5)
            return -EPROTO;
        out->stride = 5;
        out->count = b.size() / 5;
        return 0;
    case MQUI_CMD_DEVICE_LIST:
    case MQUI_CMD_DISCOVERED_SERVER_LIST:
        if (b.size() % 4)
            return -EPROTO;
        out->stride = 4;
        out->count = b.size() / 4;
        return 0;
    case MQUI_CMD_SERVER_GETID:
    case MQUI_CMD_SERVER_ADD:
        if (b.size() != 4)
            return -EPROTO;
        // The size test above makes this read succeed.
        r.u32(&out->id);
        return 0;
    case MQUI_CMD_SERVER_GET_PROP:
        // The block rule of command 3 without its id and force: 10 + host length + password
        // length, with the password length at b[5 + host length].
        if (b.size() < 10 || b.size() < 10u + b[0] || b.size() != 10u + b[0] + b[5u + b[0]])
            return -EPROTO;
        return get_server_prop(r, &out->prop) ? 0 : -EPROTO;
    case MQUI_CMD_SERVER_GET_STATE:
        if (b.size() != 2)
            return -EPROTO;
        out->state = b[0];
        out->error = b[1];
        return 0;
    case MQUI_CMD_DEVICE_GET_INFO: {
        // Each step reads only bytes that the previous one proved present.
        if (b.size() < 26)
            return -EPROTO;
        // Bytes still free for serial, name and class bytes; each length below is charged against
        // it.
        size_t rest = b.size() - 26;
        mqui_devinfo &d = out->devinfo;
        r.u16(&d.vid);
        r.u16(&d.pid);
        r.u16(&d.rev);
        get_location(r, &d.location);
        for (uint8_t &x : d.holder)
            r.u8(&x);
        r.u32(&d.flags);
        for (std::string_view *s : {&d.serial, &d.name}) {
            uint8_t n;
            r.u8(&n);
            // A serial of 10 bytes in a 30-byte body (rest 4) is refused here, before r.text reads
            // past the end.
            if (n > rest)
                return -EPROTO;
            rest -= n;
            r.text(n, s);
        }
        uint8_t n;
        r.u8(&n);
        if (3u * n > rest)
            return -EPROTO;
        // b.size() - r.left() is the reader's current offset, so this views the 3n class bytes in
        // place.
        d.class_bytes = b.subspan(b.size() - r.left(), 3u * n);
        // The status is taken from the body's last byte; any bytes between the classes and that
        // byte are not read.
        d.status = b.back();
        return 0;
    }
    case MQUI_CMD_DISCOVERED_SERVER_INFO:
        // 4 = host length byte + u16 port + flag byte; the second test proves the host fits, so
        // the three reads succeed.
        if (b.size() < 4 || b.size() < 4u + b[0])
            return -EPROTO;
        ctl_get_str8(r, &out->dscv.host);
        r.u16(&out->dscv.port);
        r.u8(&out->dscv.password_required);
        return 0;
    case MQUI_CMD_SET_PING:
    case MQUI_CMD_CALLBACK_ENABLE:
    case MQUI_CMD_CALLBACK_DISABLE:
        // These replies carry the status byte alone.
        return b.empty() ? 0 : -EPROTO;
    default:
        // No check: the body is ignored.
        return 0;
    }
}

// ---- notifications -----------------------------------------------------------

uint32_t mqui_notification_size(uint32_t kind, size_t host_len)
{
    switch (kind) {
    case MQUI_NOTIFY_SERVER_ADDED:
        // 5 = u32 id + callback flag; the other fixed sizes likewise add field widths to the
        // 4-byte id (e.g. 14 = id, device id, tag, state, error).
        return 5;
    case MQUI_NOTIFY_SERVER_REMOVED:
    case MQUI_NOTIFY_SERVER_PROP_CHANGED:
    case MQUI_NOTIFY_DISCOVERED_ADDED:
    case MQUI_NOTIFY_DISCOVERED_REMOVED:
        return 4;
    case MQUI_NOTIFY_SERVER_STATE_CHANGED:
        return 6;
    case MQUI_NOTIFY_DEVICE_STATE_CHANGED:
        return 11;
    case MQUI_NOTIFY_DEVICE_REMOVED:
    case MQUI_NOTIFY_DEVICE_ADDED:
        return 8;
    case MQUI_NOTIFY_CB_REQUEST:
        // 7 fixed bytes plus the host and 510 text bytes: a 9-byte host gives 526.
        return uint32_t(4 + 1 + host_len + 2 + MQUI_CB_TEXT_SIZE);
    case MQUI_NOTIFY_DEVICE_ID_CHANGED:
    case MQUI_NOTIFY_PORT_CONNECTED:
    case MQUI_NOTIFY_PORT_DISCONNECTED:
        return 12;
    case MQUI_NOTIFY_DEVICE_CONNECT_VERDICT:
        return 14;
    default:
        return 0;
    }
}

int mqui_notification_encode(const mqui_notification &n, mqui_writer &w)
{
    // Called with host_len 0, it is still nonzero for each known kind, including 7.
    if (mqui_notification_size(n.kind) == 0)
        return -EINVAL;
    if (n.kind == MQUI_NOTIFY_CB_REQUEST && n.host.size() > 255)
        return -EMSGSIZE;
    // Each kind starts with the u32 id.
    w.u32(n.id);
    switch (n.kind) {
    case MQUI_NOTIFY_SERVER_ADDED:
        w.u8(n.callback);
        break;
    case MQUI_NOTIFY_SERVER_STATE_CHANGED:
        w.u8(n.state);
        w.u8(n.error);
        break;
    case MQUI_NOTIFY_DEVICE_STATE_CHANGED:
        w.u32(n.device_id);
        w.u8(n.state);
        w.u8(n.error);
        w.u8(n.devstatus);
        break;
    case MQUI_NOTIFY_DEVICE_REMOVED:
    case MQUI_NOTIFY_DEVICE_ADDED:
        w.u32(n.device_id);
        break;
    case MQUI_NOTIFY_DEVICE_ID_CHANGED:
        w.u32(n.device_id);
        w.u32(n.prev_device_id);
        break;
    case MQUI_NOTIFY_DEVICE_CONNECT_VERDICT:
        w.u32(n.device_id);
        w.u32(n.request_tag);
        w.u8(n.state);
        w.u8(n.error);
        break;
    case MQUI_NOTIFY_PORT_CONNECTED:
    case MQUI_NOTIFY_PORT_DISCONNECTED:
        w.bytes(n.location.data(), n.location.size());
        break;
    case MQUI_NOTIFY_CB_REQUEST: {
        ctl_put_str8(w, n.host);
        // The length field is always 510, whatever the text's real size.
        w.u16(uint16_t(MQUI_CB_TEXT_SIZE));
        // Longer texts are cut at 510 bytes and shorter ones padded with zeros, so the payload
        // matches mqui_notification_size.
        const size_t take = std::min(n.text.size(), MQUI_CB_TEXT_SIZE);
        w.bytes(n.text.data(), take);
        static const uint8_t zeros[MQUI_CB_TEXT_SIZE] = {};
        w.bytes(zeros, MQUI_CB_TEXT_SIZE - take);
        break;
    }
    default:
        break;
    }
    return 0;
}

int mqui_notification_decode(uint32_t kind, std::span<const uint8_t> p, mqui_notification *out)
{
    *out = {};
    if (mqui_notification_size(kind) == 0)
        return 1;
    // Kind 7's fixed part is 7 bytes: id, host length byte, u16 text length.
    const size_t need = kind == MQUI_NOTIFY_CB_REQUEST ? 7 : mqui_notification_size(kind);
    if (p.size() < need)
        return -EPROTO;
    out->kind = kind;
    mqui_reader r(p);
    // The fixed-size reads below skip their checks because `need` proved the bytes present.
    r.u32(&out->id);
    switch (kind) {
    case MQUI_NOTIFY_SERVER_ADDED:
        r.u8(&out->callback);
        break;
    case MQUI_NOTIFY_SERVER_STATE_CHANGED:
        r.u8(&out->state);
        r.u8(&out->error);
        break;
    case MQUI_NOTIFY_DEVICE_STATE_CHANGED:
        r.u32(&out->device_id);
        r.u8(&out->state);
        r.u8(&out->error);
        r.u8(&out->devstatus);
        break;
    case MQUI_NOTIFY_DEVICE_REMOVED:
    case MQUI_NOTIFY_DEVICE_ADDED:
        r.u32(&out->device_id);
        break;
    case MQUI_NOTIFY_DEVICE_ID_CHANGED:
        r.u32(&out->device_id);
        r.u32(&out->prev_device_id);
        break;
    case MQUI_NOTIFY_DEVICE_CONNECT_VERDICT:
        r.u32(&out->device_id);
        r.u32(&out->request_tag);
        r.u8(&out->state);
        r.u8(&out->error);
        break;
    case MQUI_NOTIFY_PORT_CONNECTED:
    case MQUI_NOTIFY_PORT_DISCONNECTED:
        get_location(r, &out->location);
        break;
    case MQUI_NOTIFY_CB_REQUEST: {
        // The host length byte sits right after the 4-byte id.
        const size_t hl = p[4];
        // Proves the host and the u16 text length fit before ctl_get_str8 reads them.
        if (p.size() < hl + 7)
            return -EPROTO;
        ctl_get_str8(r, &out->host);
        uint16_t tl;
        r.u16(&tl);
        // Lengths of 512 or more are refused; the encoder always sends 510.
        if (tl >= 512 || p.size() < hl + tl + 7)
            return -EPROTO;
        // The text starts at offset host length + 7; bytes behind it are ignored.
        out->text = p.subspan(hl + 7, tl);
        break;
    }
    default:
        break;
    }
    return 0;
}
