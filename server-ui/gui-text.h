// The texts and the picture choice of server-gui's items, built from the
// control library's list entries: plain strings, no GTK, so that they can
// be checked on their own. Every text is valid UTF-8 and is cut on
// character boundaries; names, serials and hosts are shown escaped
// (rt::escape_text), control characters and broken UTF-8 as "\xNN".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "server-ui/mvui-list.h"

// Picture slots of server-gui (the `icons` table, in this order).
enum gui_icon_slot : unsigned {
    ICON_DEVICE = 0,
    ICON_AUDIO,
    ICON_FLOPPY,
    ICON_KEYBOARD,
    ICON_MOUSE,
    ICON_OTHER_HID,
    ICON_OTHER_MASS_STORAGE,
    ICON_PORT,
    ICON_PRINTER,
    ICON_SMARTCARD,
    ICON_STILL_IMAGE,
    ICON_VIDEO,
    ICON_CDC,
    ICON_IPHONE,
    ICON_WIRELESS,
    ICON_CALLBACK,
    ICON_CALLBACK_DISABLED,
    ICON_OVERLAY_CONNECTED,
    ICON_OVERLAY_PREVENT,
    ICON_OVERLAY_SHARED,
    ICON_TB_SHARE,
    ICON_TB_DELETE,
    ICON_ADD_DEVICE,
    ICON_SHELL,
    ICON_COUNT,
};

// Number of characters of valid UTF-8 text.
size_t gui_utf8_length(std::string_view s);
// The first n characters of valid UTF-8 text (all of it when shorter).
std::string gui_utf8_prefix(std::string_view s, size_t n);

// "bus-port.port..." or "unknown" (bus or first port byte 0).
std::string gui_format_port_path(const uint8_t location[8]);
// The four bytes in their wire order, dotted.
std::string gui_format_ipv4(const uint8_t ipv4[4]);
// "Ready for sharing", "Shared, not connected", "Shared, connected to A.B.C.D"
// or "Connected" (no address).
std::string gui_device_status(const mvui_devlist_entry &e);

struct gui_texts {
    std::string info;      // short text under the picture
    std::string full_info; // the status bar's text
};

// Lines of the short text hold at most this many characters.
constexpr size_t GUI_INFO_LINE = 31;

gui_texts gui_device_texts(const mvui_devlist_entry &e);
gui_texts gui_cbc_texts(const mvui_cbclist_entry &e);

// A line formatted into a buffer of `width` bytes (terminator included):
// when it does not fit, its first bytes up to width - 4 (backed off to a
// character boundary) followed by "...".
std::string gui_cut_to_buffer(std::string_view line, size_t width);

// Index of the entry of the device's class table that decides its picture.
size_t gui_device_main_interface(const mvui_device_info &info);
// The device's picture (before any overlay).
gui_icon_slot gui_device_icon_slot(const mvui_device_info &info);
// The overlay of a device state, or ICON_COUNT for none.
gui_icon_slot gui_device_overlay_slot(uint8_t state);

// Why an import or export failed, as the error dialog shows it: `what`,
// then ": " and the daemon's lines (one per '\n'), the first on the same
// line; a line of the file ("2: MESSAGE: TEXT") as "line 2: MESSAGE: TEXT".
// At most GUI_REASON_LINES lines are shown, each cut to
// GUI_REASON_LINE characters ("..." at the cut), then "(N more lines)". A
// line that is not already safe text (escaped by the daemon) is escaped.
// Without lines, `what` alone.
constexpr size_t GUI_REASON_LINES = 10;
constexpr size_t GUI_REASON_LINE = 200;
std::string gui_failure_text(std::string_view what, std::string_view lines);
