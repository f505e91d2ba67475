// The kernel link to the virtual host controller "/dev/mvlink": opening and
// closing it, fetching the requests it queues, enabling and disabling
// virtual ports, the address query and the hand-over of completions.
#pragma once

#include <stdint.h>

#include "hcdlink/hcd-link.h"

struct mvsrv_ctx;
struct mvsrv_device;

// A device's virtual port: port 1-based (0 = none enabled) and its speed.
struct hcd_port_pair {
    uint32_t port;
    uint32_t speed;
};

// Opens the link and watches it on the event loop. The descriptor, or -1.
int hcd_init(mvsrv_ctx *ctx);
void hcd_close(mvsrv_ctx *ctx);
// Enables a port (1-based, 0 = the controller chooses) at a speed. The
// enabled port, 1-based, or -1.
int hcd_port_enable(mvsrv_ctx *ctx, uint32_t port, uint32_t speed);
// Disables pair's port; pair is {0, 0} afterwards whenever the request was
// issued. 0 or the failing request's result.
int hcd_port_disable(mvsrv_ctx *ctx, hcd_port_pair *pair);
int hcd_get_dev_addr(mvsrv_ctx *ctx, const hcd_port_pair *pair, uint32_t *bus, uint32_t *devnum);
// Hands a completion record to the controller; the caller keeps the record.
int hcd_complete_urb(mvsrv_ctx *ctx, uint8_t *record);
int hcd_complete(mvsrv_ctx *ctx, uint8_t *record);
// The controller suspended / resumed the device's port: the device is
// released on its server while suspended, and asked for again on resume.
void mvsrv_device_suspend(mvsrv_device *device);
void mvsrv_device_resume(mvsrv_device *device);
// Read callback of the link: fetches one request.
void hcd_event_cb(int fd, short events, void *ctx);
