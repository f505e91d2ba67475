// Control socket of the server daemon: the front ends connect to the UNIX
// stream socket with the abstract name "mvtessarui".
#pragma once

#define UI_SOCKET_NAME "mvtessarui"

// Listens on the control socket. 0, or the listener's negative errno
// (-EADDRINUSE: another daemon holds the name).
int ui_init(void);
// Nothing to release: the socket and its connections end with the process.
void ui_deinit(void);
