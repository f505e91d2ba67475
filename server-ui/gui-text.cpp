// Texts and pictures of server-gui's items.
#include "server-ui/gui-text.h"
#include "ctlproto/port-path.h"
#include "runtime/text-escape.h"

#include <cstdio>
#include <cstring>

namespace {

bool is_continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// A line of the short text: at most GUI_INFO_LINE characters, else its
// first 28 followed by "...".
std::string info_line(const std::string &line)
{
    // Counting characters rather than bytes keeps multi-byte text from being cut early, and the
    // result never exceeds GUI_INFO_LINE characters.
    if (gui_utf8_length(line) <= GUI_INFO_LINE)
        return line;
    return gui_utf8_prefix(line, GUI_INFO_LINE - 3) + "...";
}

const char *nonempty_or(const char *a, const char *b)
{
    return a[0] ? a : b;
}

// A zero-terminated field of at most `size` bytes.
std::string_view field(const char *s, size_t size)
{
    // strnlen stops at `size` bytes, so a field that fills its array without a terminator is still
    // read within bounds.
    return std::string_view(s, strnlen(s, size));
}

} // namespace

// Counts lead bytes only: for "héllo" (6 bytes, é being two) the result is 5.
size_t gui_utf8_length(std::string_view s)
{
    size_t n = 0;
    for (unsigned char c : s)
        if (!is_continuation(c))
            n++;
    return n;
}

// Stops at the lead byte of character n+1, so the continuation bytes of the last kept character
// stay with it: for "héllo" and n 2, i stops at byte 3 and "hé" is returned. An n of 0 gives an
// empty string, and an n at or past the length gives all of s.
std::string gui_utf8_prefix(std::string_view s, size_t n)
{
    size_t i = 0;
    for (size_t chars = 0; i < s.size(); i++) {
        if (!is_continuation(static_cast<unsigned char>(s[i]))) {
            if (chars == n)
                break;
            chars++;
        }
    }
    return std::string(s.substr(0, i));
}

std::string gui_format_port_path(const uint8_t location[8])
{
    return ctl_port_path(location);
}

std::string gui_format_ipv4(const uint8_t ipv4[4])
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%hhu.%hhu.%hhu.%hhu", ipv4[0], ipv4[1], ipv4[2], ipv4[3]);
    return buf;
}

std::string gui_device_status(const mvui_devlist_entry &e)
{
    // Any state other than unshared and shared, including values not named here, is treated as
    // connected.
    switch (e.state) {
    case MVUI_DEV_UNSHARED:
        return "Ready for sharing";
    case MVUI_DEV_SHARED:
        return "Shared, not connected";
    default:
        if (e.ipv4[0] == 255 && e.ipv4[1] == 255 && e.ipv4[2] == 255 && e.ipv4[3] == 255)
            return "Connected";
        return "Shared, connected to " + gui_format_ipv4(e.ipv4);
    }
}

gui_texts gui_device_texts(const mvui_devlist_entry &e)
{
    // A nonempty override wins over the device's own name or serial; both are read within the size
    // of the device's own field and escaped.
    const std::string name = rt::escape_text(
        field(nonempty_or(e.info.override_name, e.info.name), sizeof e.info.name));
    const std::string serial = rt::escape_text(
        field(nonempty_or(e.info.override_serial, e.info.serial), sizeof e.info.serial));
    const std::string port = "USB Port: " + gui_format_port_path(e.info.location);
    const std::string status = "Status: " + gui_device_status(e);

    gui_texts t;
    t.full_info = gui_utf8_prefix(name, 255) + "\nSerial: " + serial + "\n" + port + "\n" + status;

    // A longer name is split at a space so its first line stays within 31 characters. For a
    // 45-character name whose last such space is at byte 20, the first line is the first 20 bytes
    // and the other 24 characters go through info_line.
    if (gui_utf8_length(name) <= GUI_INFO_LINE) {
        t.info = name;
    } else {
        // Break at the last space among the first 31 characters.
        const std::string head = gui_utf8_prefix(name, GUI_INFO_LINE);
        // rfind works on bytes, but a space is one ASCII byte, so its index in head is also a
        // valid cut point in name.
        const size_t space = head.rfind(' ');
        if (space == std::string::npos)
            t.info = gui_utf8_prefix(name, GUI_INFO_LINE - 3) + "...";
        else
            t.info = name.substr(0, space) + "\n" + info_line(name.substr(space + 1));
    }
    // Port and status are cut independently, so the short text has three lines, or four when the
    // name was split.
    t.info += "\n" + info_line(port) + "\n" + info_line(status);
    return t;
}

std::string gui_cut_to_buffer(std::string_view line, size_t width)
{
    // A line shorter than width fits with its terminator and is returned whole. A width of 4 or
    // less leaves no room for a cut plus "...".
    if (width <= 4 || line.size() < width)
        return std::string(line);
    size_t keep = width - 4;
    // With width 48, a 60-byte line keeps 44 bytes, and 44 + 3 + terminator is exactly 48. If byte
    // keep is a continuation byte, its character started earlier, so keep backs off to that lead
    // byte and the whole character is dropped.
    while (keep > 0 && is_continuation(static_cast<unsigned char>(line[keep])))
        keep--;
    return std::string(line.substr(0, keep)) + "...";
}

gui_texts gui_cbc_texts(const mvui_cbclist_entry &e)
{
    const std::string host = rt::escape_field(e.prop.host, sizeof e.prop.host);
    // Only connected == 1 counts as connected; any other value shows the reconnect text.
    const std::string status = e.connected == 1 ? "Connected" : "Host unreachable, trying to reconnect";
    const std::string where = host + ":" + std::to_string(e.prop.port);
    gui_texts t;
    t.info = gui_cut_to_buffer(where, 48) + "\n" + gui_cut_to_buffer(status, 48);
    t.full_info = gui_cut_to_buffer("Client on " + where, 256) + "\n" + gui_cut_to_buffer(status, 256);
    return t;
}

namespace {

struct class_rank {
    int rank;
    gui_icon_slot slot;
};

// Maps a USB interface class, with subclass or protocol where they matter, to a picture and a
// rank. HID keyboards rank highest at 14, while hubs and unknown classes rank 0.
class_rank rank_of(const mvui_intf_entry &e)
{
    switch (e.cls) {
    case 0x03:
        if (e.protocol == 1)
            return {14, ICON_KEYBOARD};
        if (e.protocol == 2)
            return {13, ICON_MOUSE};
        return {2, ICON_OTHER_HID};
    case 0x0E:
        return {12, ICON_VIDEO};
    case 0x01:
        return {11, ICON_AUDIO};
    case 0xE0:
        return {10, ICON_WIRELESS};
    case 0x02:
    case 0x0A:
        return {9, ICON_CDC};
    case 0x06:
        return {8, ICON_STILL_IMAGE};
    case 0x08:
        return e.subclass == 4 ? class_rank{7, ICON_FLOPPY} : class_rank{6, ICON_OTHER_MASS_STORAGE};
    case 0x07:
        return {5, ICON_PRINTER};
    case 0x0B:
        return {4, ICON_SMARTCARD};
    case 0xFF:
        return {3, ICON_DEVICE};
    case 0x09:
        return {0, ICON_PORT};
    default:
        return {0, ICON_DEVICE};
    }
}

} // namespace

// Keeps the first entry of the highest rank, because later ties do not replace it: for [hub, mass
// storage, mouse] the result is 2. When all entries rank 0, or there are none, 0 is returned.
size_t gui_device_main_interface(const mvui_device_info &info)
{
    size_t best = 0;
    int best_rank = -1;
    for (size_t i = 0; i < info.entry_count; i++) {
        int r = rank_of(info.entries[i]).rank;
        if (r > best_rank) {
            best_rank = r;
            best = i;
        }
    }
    return best_rank > 1 ? best : 0;
}

gui_icon_slot gui_device_icon_slot(const mvui_device_info &info)
{
    if (info.vid == 0x05AC && info.pid == 0x12A8)
        return ICON_IPHONE;
    // Checked before indexing entries, since gui_device_main_interface returns 0 even for an empty
    // table.
    if (info.entry_count == 0)
        return ICON_DEVICE;
    return rank_of(info.entries[gui_device_main_interface(info)]).slot;
}

gui_icon_slot gui_device_overlay_slot(uint8_t state)
{
    switch (state) {
    case MVUI_DEV_SHARED:
        return ICON_OVERLAY_SHARED;
    case MVUI_DEV_CONNECTED:
        return ICON_OVERLAY_CONNECTED;
    default:
        // ICON_COUNT lies past the last picture slot, so callers must test for it before indexing
        // icons.
        return ICON_COUNT;
    }
}

namespace {

// A line as it is when the daemon has escaped it already (escaping it
// again would only double its backslashes), else escaped here.
std::string safe_line(std::string_view line)
{
    // doubled is the line with only its backslashes doubled. If escaping yields exactly that,
    // nothing else needed escaping, so text the daemon escaped is shown as the daemon wrote it.
    std::string doubled;
    for (char c : line) {
        doubled += c;
        if (c == '\\') doubled += c;
    }
    std::string escaped = rt::escape_text(line);
    return escaped == doubled ? std::string(line) : escaped;
}

} // namespace

std::string gui_failure_text(std::string_view what, std::string_view lines)
{
    std::string text(what);
    size_t shown = 0, more = 0;
    while (!lines.empty()) {
        const size_t nl = lines.find('\n');
        const std::string_view line = lines.substr(0, nl);
        lines = nl == std::string_view::npos ? std::string_view() : lines.substr(nl + 1);
        // Empty lines, including the one after a trailing '\n', are skipped and not counted.
        if (line.empty()) continue;
        if (shown == GUI_REASON_LINES) {
            more++;
            continue;
        }
        std::string l = safe_line(line);
        // An import's line of the file ("2: ...") reads as "line 2: ...".
        const size_t digits = l.find_first_not_of("0123456789");
        if (digits > 0 && digits != std::string::npos && l.compare(digits, 2, ": ") == 0) l = "line " + l;
        if (gui_utf8_length(l) > GUI_REASON_LINE) l = gui_utf8_prefix(l, GUI_REASON_LINE - 3) + "...";
        text += shown++ == 0 ? ": " : "\n";
        text += l;
    }
    // With 13 non-empty lines, 10 are shown and then "(3 more lines)".
    if (more) text += "\n(" + std::to_string(more) + (more == 1 ? " more line)" : " more lines)");
    return text;
}
