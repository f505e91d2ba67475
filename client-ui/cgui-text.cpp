// Item texts and pictures of a shared device in client-gui's device view.
#include "client-ui/cgui-text.h"
#include "ctlproto/port-path.h"
#include "runtime/text-escape.h"

#include <cstdio>

namespace cgui {

namespace {

// The first n bytes of s, never ending inside a UTF-8 sequence.
std::string head(const std::string &s, size_t n)
{
    // When n reaches the end of s there is nothing to cut, so the whole string comes back.
    if (n >= s.size())
        return s;
    // Bytes of the form 10xxxxxx continue a UTF-8 sequence, so n moves back until the cut falls
    // just before a lead byte or a plain ASCII byte. For example, with the bytes 61 C3 A9 and n =
    // 2, s[2] is a continuation byte, so n drops to 1 and the result is only the first byte.
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        n--;
    return s.substr(0, n);
}

// An item line too long for the item: its first 24 characters and "...".
std::string cut(const std::string &line)
{
    // A line shorter than 28 bytes fits as it is. Otherwise at most 24 bytes are kept and "..." is
    // added, giving 27 bytes, or fewer when head has to step back over a UTF-8 sequence.
    if (line.size() < ITEM_LINE)
        return line;
    return head(line, ITEM_LINE - 4) + "...";
}

// One or two item lines: a long text is broken at its last space among the
// first 28 characters, else cut.
std::string broken(const std::string &text)
{
    if (text.size() < ITEM_LINE)
        return text;
    // The space is looked for only in the first 28 bytes, so it sits at index 27 or below and the
    // first line is at most 27 bytes. For a 40-byte text with its last early space at index 20,
    // the first line is 20 bytes and the second is the 19 remaining bytes, which cut leaves whole.
    const size_t sp = text.substr(0, ITEM_LINE).rfind(' ');
    // With no space to break at, the text stays on one line and is cut with "...".
    if (sp == std::string::npos)
        return cut(text);
    return text.substr(0, sp) + "\n" + cut(text.substr(sp + 1));
}

} // namespace

std::string format_ipv4(const uint8_t holder[4])
{
    char b[16];
    std::snprintf(b, sizeof b, "%hhu.%hhu.%hhu.%hhu", holder[0], holder[1], holder[2], holder[3]);
    return b;
}

std::string format_port_path(const uint8_t location[8])
{
    return ctl_port_path(location);
}

namespace {

// Ranks the interface entries against each other; the higher rank wins. The first byte picks the
// case, and for some values the second or third byte refines it. Unlisted values rank 0.
unsigned rank_of(const uint8_t c[3])
{
    switch (c[0]) {
    case 0x03:
        return c[2] == 1 ? 14 : c[2] == 2 ? 13 : 2;
    case 0x0E: return 12;
    case 0x01: return 11;
    case 0xE0: return 10;
    case 0x02:
    case 0x0A: return 9;
    case 0x06: return 8;
    case 0x08: return c[1] == 4 ? 7 : 6;
    case 0x07: return 5;
    case 0x0B: return 4;
    case 0xFF: return 3;
    default: return 0;
    }
}

} // namespace

unsigned best_interface(uint8_t count, const uint8_t (*classes)[3])
{
    // Because best_rank starts at 1, entries ranked 0 or 1 never win. The comparison is strictly
    // greater, so the earliest of several equal ranks is kept. When nothing beats 1, index 0 comes
    // back, and that is also the result for count 0.
    unsigned best = 0, best_rank = 1;
    for (unsigned i = 0; i < count; i++) {
        const unsigned r = rank_of(classes[i]);
        if (r > best_rank) {
            best = i;
            best_rank = r;
        }
    }
    return best;
}

unsigned device_picture_slot(const mqusbsrv_ui_device_info &info)
{
    // This one vid/pid pair gets its own slot before any interface entry is looked at.
    if (info.vid == 0x05AC && info.pid == 0x12A8)
        return 23;
    // A device with no interface entries gets slot 10, the same slot the default case gives.
    if (!info.class_count)
        return 10;
    // The picture follows the entry that best_interface ranks highest. Note that its ranks and the
    // slots below come from separate tables.
    const uint8_t *c = info.classes[best_interface(info.class_count, info.classes)];
    switch (c[0]) {
    case 0x01: return 11;
    case 0x02:
    case 0x0A: return 22;
    case 0x03: return c[2] == 1 ? 13 : c[2] == 2 ? 14 : 15;
    case 0x06: return 20;
    case 0x07: return 18;
    case 0x08: return c[1] == 4 ? 12 : 16;
    case 0x09: return 17;
    case 0x0B: return 19;
    case 0x0E: return 21;
    case 0xE0: return 24;
    default: return 10;
    }
}

int device_overlay_slot(const mqusbsrv_ui_device_info &info)
{
    // The available status and unknown statuses fall to the default case. So the password overlay
    // appears only when no status overlay applies.
    switch (info.status) {
    case MQUI_DEVSTATUS_CONNECTED: return 25;
    case MQUI_DEVSTATUS_OCCUPIED: return 26;
    case MQUI_DEVSTATUS_WAIT_RELEASE:
    case MQUI_DEVSTATUS_WAITING: return 27;
    default: return (info.flags & MQUI_DEVFLAG_PASSWORD) ? 28 : -1;
    }
}

device_texts device_text(const mqusbsrv_ui_device_info &info)
{
    device_texts t;
    // The name and serial come from the device through the server: escaped.
    const std::string name = rt::escape_field(info.name, sizeof info.name);
    // In the full text the name is kept to at most 255 bytes, cut on a UTF-8 boundary.
    t.full = head(name, FULL_FIELD - 1) + "\n";
    // The item text takes one or two lines for the name, one for the serial or port, and one or
    // two for the status, which is at most 5 lines.
    t.item = broken(name) + "\n";

    const std::string serial = rt::escape_field(info.serial, sizeof info.serial);
    // When the device reports no serial, its port path is shown in its place.
    if (!serial.empty()) {
        t.full += "Serial number: " + head(serial, 240) + "\n";
        t.item += cut("S/n: " + serial) + "\n";
    } else {
        const std::string port = "USB Port: " + format_port_path(info.location);
        t.full += port + "\n";
        t.item += cut(port) + "\n";
    }

    const std::string holder = format_ipv4(info.holder);
    std::string short_text, long_text;
    // An unlisted status leaves both status texts empty. The item then ends after the second
    // line's newline, and the full text ends after its own second line.
    switch (info.status) {
    case MQUI_DEVSTATUS_AVAILABLE:
        if (info.flags & MQUI_DEVFLAG_PASSWORD) {
            short_text = "Authentication required";
            long_text = "Device is shared on the server, not connected, authentication required";
        } else {
            short_text = "Ready for connection";
            long_text = "Device is shared on the server, not connected";
        }
        break;
    case MQUI_DEVSTATUS_CONNECTED:
        short_text = "Connected";
        long_text = "Device is connected";
        break;
    case MQUI_DEVSTATUS_OCCUPIED:
        short_text = "Occupied by " + holder;
        long_text = "Device is occupied by " + holder;
        break;
    case MQUI_DEVSTATUS_WAIT_RELEASE:
        short_text = "Waiting for device";
        long_text = "Device will be connected when released by " + holder;
        break;
    case MQUI_DEVSTATUS_WAITING:
        short_text = "Waiting for device";
        long_text = "Waiting for device";
        break;
    default:
        break;
    }
    // The status line is added with no newline behind it, so neither text ends in one unless the
    // status is empty.
    t.full += long_text;
    t.item += broken(short_text);
    return t;
}

const char *connect_verdict_text(uint32_t error)
{
    switch (error) {
    case MVSRV_ERR_REPLACED:
        return "The USB device was not connected: a newer connect request took the place of this one.";
    case MVSRV_ERR_TOO_MANY_WAITING:
        return "The USB device was not connected: too many connect requests wait for it. Try again later.";
    case MVSRV_ERR_ALREADY:
        return "The USB device is connected already.";
    case MVSRV_ERR_RENUMBERED:
        return "The USB device was not connected: it was plugged in again or listed anew meanwhile. Connect it "
               "again.";
    default:
        return nullptr;
    }
}

} // namespace cgui
