// The texts and picture choices of client-gui's device items, apart from GTK
// so that they can be checked on their own.
#pragma once

#include <cstdint>
#include <string>

#include "client-ui/mqui.h"

namespace cgui {

constexpr size_t ITEM_LINE = 28;  // an item line holds at most 27 characters
constexpr size_t FULL_FIELD = 256; // a field of the full text at most 255

// The holder address, first octet first: "a.b.c.d".
std::string format_ipv4(const uint8_t holder[4]);
// "bus-port.port..." up to the first zero, or "unknown" when bus or the
// first port is 0.
std::string format_port_path(const uint8_t location[8]);
// The index of the interface entry that decides the picture.
unsigned best_interface(uint8_t count, const uint8_t (*classes)[3]);
// Slot of the base picture and of the status overlay (-1: none).
unsigned device_picture_slot(const mqusbsrv_ui_device_info &info);
int device_overlay_slot(const mqusbsrv_ui_device_info &info);

struct device_texts {
    std::string item; // up to 5 short lines
    std::string full; // the status bar's text
};
device_texts device_text(const mqusbsrv_ui_device_info &info);

// The error dialog's text for the verdict on one of the window's own
// connect requests (MVSRV_ERR_*), or none when the verdict shows nothing.
const char *connect_verdict_text(uint32_t error);

} // namespace cgui
