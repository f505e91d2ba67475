// The request path of the client daemon: requests the kernel queues on a
// virtual port go to the device's server as URB packets (or are answered
// from the descriptor cache); completions from the server go back to the
// kernel.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct mvsrv_ctx;
struct mvsrv_server;
struct mvsrv_device;

// A request fetched from the kernel link (header and payload, host order).
// 0; the caller releases the request afterwards.
int mvsrv_net_submit_urb(mvsrv_device *device, const uint8_t *request, size_t length);
// A completion from a server: `record` is the URB record of a PKT_URB
// (the packet from offset 12), `length` its length; `server` the connection
// it came on (none for completions made by the daemon itself).
void recv_urb(mvsrv_ctx *ctx, uint32_t device_id, const uint8_t *record, size_t length,
              mvsrv_server *server);
