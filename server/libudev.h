// libudev, loaded at run time (the daemon does not link it): a monitor that
// becomes readable when a USB device is added or removed, and the hardware
// database for product names. Optional: without it the other hot-plug
// sources are used and devices without a product string keep a default name.
#pragma once

#include <cstdint>
#include <cstddef>

// The monitor's descriptor, or a negative value (-1, or the negative result
// of the failing monitor call).
int udev_open(void);
// Releases everything udev_open made and unloads the library.
void udev_close(void);

// Copies the hardware database's product name of vid:pid into buf (at most
// size - 1 bytes, NUL-terminated). Returns buf, or NULL when there is no
// name. Every libudev call is serialised by one mutex; the text is copied
// before it is released, so callers on any thread get their own copy.
char *device_name_by_hwid(uint16_t vid, uint16_t pid, char *buf, size_t size);
