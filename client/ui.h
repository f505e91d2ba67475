// The control socket "/tmp/mvsrv.sock" of the client front ends.
#pragma once

struct mvsrv_ctx;

#define MVSRV_UI_PATH "/tmp/mvsrv.sock"

// Opens the listening socket. 0, or 1 with the failing step logged.
int mvsrv_ui_create(mvsrv_ctx *ctx);
// Closes the listening socket and removes its name.
void mvsrv_ui_destroy(mvsrv_ctx *ctx);
