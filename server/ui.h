// Control socket of the server daemon: the front ends connect to the UNIX
// stream socket with the abstract name "mvtessarui".
#pragma once

#include <cstdint>

#define UI_SOCKET_NAME "mvtessarui"

// Hello the daemon writes on every new control connection: u32 magic, u32
// version, host byte order.
constexpr uint32_t MVUI_MAGIC = 0x7A716A6E;
constexpr uint32_t MVUI_VERSION = 5;

// Listens on the control socket. 0, or the listener's negative errno
// (-EADDRINUSE: another daemon holds the name).
int ui_init(void);
// Stops listening on the control socket.
void ui_deinit(void);
