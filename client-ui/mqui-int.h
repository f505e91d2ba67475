// Client control library internals: the handle and the pending requests.
// Only the library and its tests include this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client-ui/mqui.h"

struct bufferevent;

// A request sent and not yet answered. Header and payload leave in one
// write; the attachment is caller context copied behind the reply's body.
struct mqusbsrv_ui_request {
    mqusbsrv_ui_handle *owner;
    mqusbsrv_ui_request *next;
    uint64_t attachment_size;
    uint32_t command;
    uint32_t tag;
    uint32_t size;          // payload bytes
    uint8_t *wire;          // header (12 bytes), then the payload
    uint8_t *attachment;    // behind the payload, in the same allocation
};

struct mqusbsrv_ui_handle {
    int fd;                      // owned; closed by bev when it is freed
    event_base *base;            // the caller's
    bufferevent *bev;            // owned
    uint32_t break_flag;         // set by mqusbsrv_ui_loop_break, never cleared
    mqusbsrv_ui_cb cb;
    void *arg;
    uint32_t next_tag;           // 1 at creation; skips 0 on wrap
    uint32_t last_tag;           // the tag of the last request built (0: none yet)
    uint32_t hello_done;
    // Requests waiting for their reply, oldest first: replies come in
    // request order, so each one's request is found at the head.
    mqusbsrv_ui_request *pending;
    mqusbsrv_ui_request *pending_last;
    bool broken;                 // the stream cannot be cut into frames any more
};

// Number of requests waiting for their reply.
size_t mqusbsrv_ui_pending_count(const mqusbsrv_ui_handle *h);
