// The server control protocol's frames (declared in ctlproto/mvui-frames.h):
// encoders, decoders and size rules.
#include "ctlproto/frame-common.h"
#include "ctlproto/mvui-frames.h"

#include <cerrno>
#include <cstring>

namespace {

// First size rule of each command: exact size, or a minimum.
struct size_rule {
    // True when the payload must be exactly `size` bytes; false when `size` is only a minimum, as
    // for commands that carry length-prefixed strings.
    bool exact;
    uint32_t size;
    // Upper bound that mvui_request_size_cap returns and that mvui_request_header_ok checks; for
    // the exact rules it equals the size.
    uint32_t cap;
};

// Strings with a u8 length take at most 255 bytes, a path with a u16 length
// 65535: the caps leave room above that for bytes a command does not read.
constexpr uint32_t SMALL_CAP = 4096;
// 128 KiB sits above the largest path payload a u16 length allows, 2 + 65535 bytes.
constexpr uint32_t PATH_CAP = 128 * 1024;

// Indexed by command number, so the rows must follow the MVUI_CMD_ order. The array is sized by
// MVUI_CMD_COUNT, so a new command without its own row would get a zeroed rule: exact size 0 and
// cap 0.
constexpr size_rule RULES[MVUI_CMD_COUNT] = {
    {true, 1, 1},           // set notification: u8 on
    {true, 0, 0},           // list
    {true, 4, 4},           // devinfo: u32 id
    {true, 4, 4},           // devstate: u32 id
    {false, 6, SMALL_CAP},  // share: u32 id, u8 intf, u8 pl, password
    {true, 4, 4},           // unshare: u32 id
    {false, 2, PATH_CAP},   // import: u16 len, path
    {false, 2, PATH_CAP},   // export: u16 len, path
    {false, 4, SMALL_CAP},  // add callback: u8 hl, host, u16 port, u8 pl, password
    {false, 1, SMALL_CAP},  // get callback id: u8 hl, host
    {true, 4, 4},           // remove callback: u32 id
    {true, 0, 0},           // list callbacks
    {true, 4, 4},           // callback properties: u32 id
    {true, 4, 4},           // callback state: u32 id
};

} // namespace

// Copies only when all n bytes fit in the remaining room, but counts them either way, so fits()
// turns false once anything overflows. The first test stops out_.size() - len_ from wrapping once
// len_ has passed the end. For example, a 10-byte buffer at len_ 8 given a u32 copies nothing and
// len_ becomes 12.
void mvui_writer::put(const void *p, size_t n)
{
    if (len_ <= out_.size() && n <= out_.size() - len_ && n)
        std::memcpy(out_.data() + len_, p, n);
    len_ += n;
}

// All or nothing: on short input nothing is copied and pos_ stays, so a failed read leaves the
// reader where it was.
bool mvui_reader::get(void *p, size_t n)
{
    if (n > left())
        return false;
    std::memcpy(p, in_.data() + pos_, n);
    pos_ += n;
    return true;
}

// The view points into the input and lives only as long as the input buffer.
bool mvui_reader::text(size_t n, std::string_view *out)
{
    if (n > left())
        return false;
    *out = std::string_view(reinterpret_cast<const char *>(in_.data()) + pos_, n);
    pos_ += n;
    return true;
}

static_assert(MVUI_HELLO_SIZE == 8);

void mvui_hello_encode(uint8_t out[MVUI_HELLO_SIZE])
{
    ctl_hello_encode(out, MVUI_MAGIC, MVUI_VERSION);
}

bool mvui_hello_ok(const uint8_t in[MVUI_HELLO_SIZE])
{
    return ctl_hello_ok(in, MVUI_MAGIC, MVUI_VERSION);
}

// Fields go out in host byte order at offsets 0, 4 and 8, filling the 12 bytes of MVUI_HDR_SIZE;
// mvui_hdr_decode reads the same offsets.
void mvui_hdr_encode(const mvui_hdr &h, uint8_t out[MVUI_HDR_SIZE])
{
    std::memcpy(out, &h.command, 4);
    std::memcpy(out + 4, &h.tag, 4);
    std::memcpy(out + 8, &h.size, 4);
}

mvui_hdr mvui_hdr_decode(const uint8_t in[MVUI_HDR_SIZE])
{
    mvui_hdr h;
    std::memcpy(&h.command, in, 4);
    std::memcpy(&h.tag, in + 4, 4);
    std::memcpy(&h.size, in + 8, 4);
    return h;
}

// For example, command 6 gives PATH_CAP (131072) and command 14 gives 0.
uint32_t mvui_request_size_cap(uint32_t command)
{
    return command < MVUI_CMD_COUNT ? RULES[command].cap : 0;
}

bool mvui_request_header_ok(const mvui_hdr &h)
{
    if (h.tag == 0 || h.command >= MVUI_CMD_COUNT)
        return false;
    const size_rule &r = RULES[h.command];
    // A share header with size 5 fails the minimum of 6. One with size 5000 passes the minimum but
    // fails the 4096 cap on the next line.
    if (r.exact ? h.size != r.size : h.size < r.size)
        return false;
    return h.size <= r.cap;
}

// Each case checks that the lengths declared inside the payload fit in it; bytes beyond them are
// allowed. For a share, bytes 0-3 are the id, 4 the interface and 5 the password length, so a
// 6-byte payload with p[5] = 3 needs 9 bytes and fails. Fixed-size commands fall to the default,
// since their exact sizes were already checked.
bool mvui_request_payload_ok(uint32_t command, std::span<const uint8_t> p)
{
    const size_t size = p.size();
    switch (command) {
    case MVUI_CMD_SHARE:
        return size >= 6 && size >= 6u + p[5];
    case MVUI_CMD_IMPORT_CONFIG:
    case MVUI_CMD_EXPORT_CONFIG: {
        if (size < 2)
            return false;
        uint16_t len;
        std::memcpy(&len, p.data(), 2);
        return size >= 2u + len;
    }
    case MVUI_CMD_ADD_CALLBACK: {
        // The host length is p[0], the port bytes sit at 1+hl and 2+hl, and the password length at
        // 3+hl. Once size is at least 4+hl, that index is in range. With hl = 5 the password
        // length is p[8], and the payload needs 9 + that many bytes.
        if (size < 4 || size < 4u + p[0])
            return false;
        // The password length follows the host and the port.
        return size >= 4u + p[0] + p[3u + p[0]];
    }
    case MVUI_CMD_GET_CALLBACK_ID:
        return size >= 1 && size >= 1u + p[0];
    default:
        return command < MVUI_CMD_COUNT;
    }
}

// Clears the output, then repeats the first size rule (but not the cap) and the length rules, so a
// payload that skipped the header check is still refused when its lengths run past its end.
int mvui_request_decode(uint32_t command, std::span<const uint8_t> p, mvui_request_args *a)
{
    *a = {};
    if (command >= MVUI_CMD_COUNT)
        return -EPROTO;
    const size_rule &rule = RULES[command];
    if (rule.exact ? p.size() != rule.size : p.size() < rule.size)
        return -EPROTO;
    if (!mvui_request_payload_ok(command, p))
        return -EPROTO;
    mvui_reader r(p);
    bool ok = true;
    switch (command) {
    case MVUI_CMD_SET_NOTIFICATION:
        ok = r.u8(&a->on);
        break;
    case MVUI_CMD_DEVINFO:
    case MVUI_CMD_DEVSTATE:
    case MVUI_CMD_UNSHARE:
    case MVUI_CMD_REMOVE_CALLBACK:
    case MVUI_CMD_GET_CALLBACK_PROP:
    case MVUI_CMD_GET_CALLBACK_STATE:
        ok = r.u32(&a->id);
        break;
    case MVUI_CMD_SHARE:
        ok = r.u32(&a->id) && r.u8(&a->intf) && ctl_get_str8(r, &a->password);
        break;
    case MVUI_CMD_IMPORT_CONFIG:
    case MVUI_CMD_EXPORT_CONFIG: {
        uint16_t len;
        // The path length is read in host order; the path is a view into the payload without a
        // terminator.
        ok = r.u16(&len) && r.text(len, &a->path);
        break;
    }
    case MVUI_CMD_ADD_CALLBACK:
        ok = ctl_get_str8(r, &a->host) && r.u16(&a->port) && ctl_get_str8(r, &a->password);
        break;
    case MVUI_CMD_GET_CALLBACK_ID:
        ok = ctl_get_str8(r, &a->host);
        break;
    default:
        break;
    }
    // Bytes after the last field a command reads are left unread and are not an error.
    return ok ? 0 : -EPROTO;
}

// Length limits are checked before anything is written, so a refused request writes nothing.
// Overflow of the writer's buffer is not reported here; the caller reads w.fits().
int mvui_request_encode(uint32_t command, const mvui_request_args &a, mvui_writer &w)
{
    switch (command) {
    case MVUI_CMD_SET_NOTIFICATION:
        w.u8(a.on);
        return 0;
    case MVUI_CMD_LIST:
    case MVUI_CMD_LIST_CALLBACK:
        return 0;
    case MVUI_CMD_DEVINFO:
    case MVUI_CMD_DEVSTATE:
    case MVUI_CMD_UNSHARE:
    case MVUI_CMD_REMOVE_CALLBACK:
    case MVUI_CMD_GET_CALLBACK_PROP:
    case MVUI_CMD_GET_CALLBACK_STATE:
        w.u32(a.id);
        return 0;
    case MVUI_CMD_SHARE:
        // Only the 255-byte limit of the length field is checked. A password of
        // MVUI_SHARE_PASSWORD_LIMIT bytes or more still encodes, and the daemon refuses it.
        if (a.password.size() > 255)
            return -EMSGSIZE;
        w.u32(a.id);
        w.u8(a.intf);
        ctl_put_str8(w, a.password);
        return 0;
    case MVUI_CMD_IMPORT_CONFIG:
    case MVUI_CMD_EXPORT_CONFIG:
        if (a.path.size() > 0xFFFF)
            return -EMSGSIZE;
        w.u16(uint16_t(a.path.size()));
        w.bytes(a.path.data(), a.path.size());
        return 0;
    case MVUI_CMD_ADD_CALLBACK:
        if (a.host.size() > 255 || a.password.size() > 255)
            return -EMSGSIZE;
        ctl_put_str8(w, a.host);
        w.u16(a.port);
        ctl_put_str8(w, a.password);
        return 0;
    case MVUI_CMD_GET_CALLBACK_ID:
        return ctl_put_str8(w, a.host) ? 0 : -EMSGSIZE;
    default:
        return -EINVAL;
    }
}

// A non-empty entries span takes precedence; otherwise each entry is read as 4 bytes from
// entry_bytes. i must be below entry_count().
mvui_intf_entry mvui_devinfo::entry(size_t i) const
{
    if (!entries.empty())
        return entries[i];
    const uint8_t *b = entry_bytes.data() + 4 * i;
    return {b[0], b[1], b[2], b[3]};
}

// The layout is 14 fixed bytes (three u16, bus, 7 port bytes), then four u8-length strings, then
// the entry count and 4 bytes per entry. All limits are checked before the first write.
int mvui_devinfo_encode(const mvui_devinfo &d, mvui_writer &w)
{
    if (d.serial.size() > 255 || d.product.size() > 255 || d.override_serial.size() > 255 ||
        d.override_name.size() > 255 || d.entry_count() > 255)
        return -EMSGSIZE;
    w.u16(d.vid);
    w.u16(d.pid);
    w.u16(d.bcd_device);
    w.u8(d.bus);
    w.bytes(d.ports, sizeof d.ports);
    ctl_put_str8(w, d.serial);
    ctl_put_str8(w, d.product);
    ctl_put_str8(w, d.override_serial);
    ctl_put_str8(w, d.override_name);
    const size_t n = d.entry_count();
    w.u8(uint8_t(n));
    for (size_t i = 0; i < n; i++) {
        const mvui_intf_entry e = d.entry(i);
        w.u8(e.number);
        w.u8(e.cls);
        w.u8(e.subclass);
        w.u8(e.protocol);
    }
    return 0;
}

// Six bytes: state, interface, then the four address bytes in network order.
void mvui_devstate_encode(const mvui_devstate &s, mvui_writer &w)
{
    w.u8(s.state);
    w.u8(s.intf);
    w.bytes(s.addr.data(), s.addr.size());
}

int mvui_cbc_prop_encode(const mvui_cbc_prop &p, mvui_writer &w)
{
    if (p.host.size() > 255 || p.password.size() > 255)
        return -EMSGSIZE;
    ctl_put_str8(w, p.host);
    w.u16(p.port);
    ctl_put_str8(w, p.password);
    return 0;
}

// A failed import or export carries free diagnostic text of any length. A forbidden one may carry
// the reason byte, and trailing bytes are accepted. Other non-OK statuses return 0 without any
// size check.
int mvui_response_decode(uint32_t command, std::span<const uint8_t> p, mvui_response *out)
{
    *out = {};
    if (p.empty() || command >= MVUI_CMD_COUNT)
        return -EPROTO;
    out->status = p[0];
    if (out->status == MVUI_STATUS_FAILED &&
        (command == MVUI_CMD_IMPORT_CONFIG || command == MVUI_CMD_EXPORT_CONFIG)) {
        out->data = p.subspan(1);
        out->diagnostics = std::string_view(reinterpret_cast<const char *>(out->data.data()), out->data.size());
        return 0;
    }
    if (out->status == MVUI_STATUS_FORBIDDEN &&
        (command == MVUI_CMD_IMPORT_CONFIG || command == MVUI_CMD_EXPORT_CONFIG)) {
        out->file_forbidden = p.size() >= 2 && p[1] == MVUI_FORBIDDEN_FILE;
        return 0;
    }
    if (out->status != MVUI_STATUS_OK)
        return 0;
    const size_t size = p.size();
    out->data = p.subspan(1);
    mvui_reader r(out->data);
    switch (command) {
    case MVUI_CMD_LIST:
    case MVUI_CMD_LIST_CALLBACK:
        if (size < 5)
            return -EPROTO;
        out->count = ctl_read_u32(p, 1);
        // The division test bounds count before the product, so count * 4 cannot wrap where size_t
        // is 32 bits. With count 3 the payload must be exactly 17 bytes.
        if (out->count > (size - 5) / 4 || size != 5 + size_t(out->count) * 4)
            return -EPROTO;
        out->id_bytes = p.subspan(5);
        return 0;
    case MVUI_CMD_DEVINFO: {
        // 20 bytes are the status, 14 fixed bytes, four string lengths and the entry count. With a
        // 3-byte serial, a 5-byte product, empty overrides and 2 entries, the size is 36: rest
        // starts at 16, falls to 8 after the strings, and 8 matches 4 * 2. Because each length is
        // checked against rest, the unchecked reads stay inside the payload.
        if (size < 20)
            return -EPROTO;
        mvui_devinfo &d = out->devinfo;
        r.u16(&d.vid);
        r.u16(&d.pid);
        r.u16(&d.bcd_device);
        r.u8(&d.bus);
        for (uint8_t &port : d.ports)
            r.u8(&port);
        // Bytes beyond the fixed fields, the four length bytes and the
        // entry count: the strings and the entries share them.
        size_t rest = size - 20;
        std::string_view *strs[] = {&d.serial, &d.product, &d.override_serial, &d.override_name};
        for (std::string_view *s : strs) {
            uint8_t n;
            r.u8(&n);
            if (n > rest)
                return -EPROTO;
            rest -= n;
            r.text(n, s);
        }
        uint8_t n;
        r.u8(&n);
        if (rest != 4u * n)
            return -EPROTO;
        // The tail is exactly 4n bytes. entries stays empty, so entry() reads from these bytes.
        d.entry_bytes = out->data.subspan(out->data.size() - r.left());
        return 0;
    }
    case MVUI_CMD_DEVSTATE:
        // The status byte plus the 6 device-state bytes.
        if (size != 7)
            return -EPROTO;
        r.u8(&out->devstate.state);
        r.u8(&out->devstate.intf);
        for (uint8_t &b : out->devstate.addr)
            r.u8(&b);
        return 0;
    case MVUI_CMD_ADD_CALLBACK:
    case MVUI_CMD_GET_CALLBACK_ID:
        // The status byte plus the u32 id.
        if (size != 5)
            return -EPROTO;
        r.u32(&out->id);
        return 0;
    case MVUI_CMD_GET_CALLBACK_PROP:
        // The minimum 5 covers the status, the host length, the port and the password length.
        // Bytes after the password are accepted.
        if (size < 5)
            return -EPROTO;
        if (!ctl_get_str8(r, &out->cbc.host) || !r.u16(&out->cbc.port) ||
            !ctl_get_str8(r, &out->cbc.password))
            return -EPROTO;
        return 0;
    case MVUI_CMD_GET_CALLBACK_STATE:
        // The status byte plus one connected byte, whose value is passed on without a range check.
        if (size != 2)
            return -EPROTO;
        out->connected = p[1];
        return 0;
    default:
        // Commands without data: the status byte alone.
        return size == 1 ? 0 : -EPROTO;
    }
}

// Each kind carries a 4-byte id, plus 6 device-state bytes for kind 3 or 1 connected byte for kind
// 6.
uint32_t mvui_notification_size(uint32_t kind)
{
    switch (kind) {
    case MVUI_NOTIFY_DEVICE_ARRIVED:
    case MVUI_NOTIFY_DEVICE_GONE:
    case MVUI_NOTIFY_CBC_ADDED:
    case MVUI_NOTIFY_CBC_REMOVED:
        return 4;
    case MVUI_NOTIFY_DEVICE_STATE:
        return 10;
    case MVUI_NOTIFY_CBC_STATE:
        return 5;
    default:
        return 0;
    }
}

int mvui_notification_encode(const mvui_notification &n, mvui_writer &w)
{
    // An unknown kind is refused before anything is written. Kinds 1, 2, 4 and 5 write only the
    // id.
    if (mvui_notification_size(n.kind) == 0)
        return -EINVAL;
    w.u32(n.id);
    if (n.kind == MVUI_NOTIFY_DEVICE_STATE)
        mvui_devstate_encode(n.state, w);
    else if (n.kind == MVUI_NOTIFY_CBC_STATE)
        w.u8(n.connected);
    return 0;
}

int mvui_notification_decode(uint32_t kind, std::span<const uint8_t> p, mvui_notification *out)
{
    *out = {};
    const uint32_t want = mvui_notification_size(kind);
    // An unknown kind returns 1 with the output cleared (kind 0), so the caller can skip it.
    if (want == 0)
        return 1;
    // The size must be exact; no trailing bytes are accepted.
    if (p.size() != want)
        return -EPROTO;
    mvui_reader r(p);
    out->kind = kind;
    r.u32(&out->id);
    if (kind == MVUI_NOTIFY_DEVICE_STATE) {
        r.u8(&out->state.state);
        r.u8(&out->state.intf);
        for (uint8_t &b : out->state.addr)
            r.u8(&b);
    } else if (kind == MVUI_NOTIFY_CBC_STATE) {
        r.u8(&out->connected);
    }
    return 0;
}
