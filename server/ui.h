// Control socket of the server daemon: the front ends connect to the UNIX
// stream socket with the abstract name "mvtessarui" and speak the control
// protocol (ctlproto/mvui-frames.h) over it. Main thread only.
#pragma once

#include <cstdint>

struct devmgr_entry;
struct ui_conn;

// Events given to ui_notify (devices) and ui_notify_cbc (callback
// connections); event e goes out as notification kind e + 1.
enum : int {
    UI_EVENT_DEVICE_ADDED = 0,
    UI_EVENT_DEVICE_REMOVED = 1,
    UI_EVENT_DEVICE_STATE = 2,
    UI_EVENT_CBC_ADDED = 3,
    UI_EVENT_CBC_REMOVED = 4,
    UI_EVENT_CBC_STATE = 5,
};

// Listens on the control socket. 0, or the listener's negative errno
// (-EADDRINUSE: another daemon holds the name).
int ui_init(void);
// Shutdown, once the main loop has ended: stops listening and closes every
// front-end connection.
void ui_deinit(void);

// Tells every front end that asked for notifications about a device, except
// the connection `except` (none: all of them).
void ui_notify(ui_conn *except, int event, devmgr_entry *entry);
// The same for a callback connection.
void ui_notify_cbc(ui_conn *except, int event, uint32_t id);

// Bound of the bytes queued for one front end that does not read: past it
// the front end is disconnected.
constexpr unsigned long UI_OUTPUT_LIMIT = 256 * 1024;
// Bound of the bytes a front end may send while its request waits for an
// import or export that runs in a child: past it the front end is
// disconnected.
constexpr unsigned long UI_HELD_INPUT_LIMIT = 256 * 1024;
