// The control socket "/tmp/mvsrv.sock" of the client front ends.
#pragma once

#include <stdint.h>

struct mvsrv_ctx;

#define MVSRV_UI_PATH "/tmp/mvsrv.sock"

// Opens the listening socket. 0, or 1 with the failing step logged.
int mvsrv_ui_create(mvsrv_ctx *ctx);
// Closes the listening socket and removes its name.
void mvsrv_ui_destroy(mvsrv_ctx *ctx);

struct mvsrv_device;

// Notifications to the front ends (kinds of the client control protocol).
// `except` is the descriptor of the front end whose command caused the
// notification (-1 for none). `record` is the server record for kinds 1, 4
// and 7 and the 8-byte location for kinds 12 and 13; other kinds carry the id
// alone. A front end that cannot take a notification (its unread output is
// over the bound, or the write fails) is disconnected; the others still get
// it. 0, or -1 when the notification could not be built or no front end it
// was for could take it.
int mvsrv_server_ui_notify(mvsrv_ctx *ctx, int except, int kind, uint32_t id, const void *record);
// Device notifications 5, 6, 8 and 9; the device record is required for 5 and 9.
int mvsrv_device_ui_notify(mvsrv_ctx *ctx, int except, int kind, uint32_t server_id,
                           uint32_t device_id, const mvsrv_device *device);
// The verdict on one connect request (notification 14), to the front end
// that asked alone: the connection numbered `session` (mvsrv_ui_session's
// serial), when it is still there and has notifications on. A front end
// that cannot take it is disconnected. 0, or -1 when it could not be sent.
int mvsrv_device_ui_verdict(mvsrv_ctx *ctx, uint64_t session, uint32_t tag, uint32_t server_id,
                            uint32_t device_id, uint32_t state, uint32_t error);
