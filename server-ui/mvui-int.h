// Server control library internals: the handle and the pending requests.
// Only the library and its tests include this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server-ui/mvui.h"

struct bufferevent;

// Largest response or notification the library takes: far above the largest
// device information (about 2 KiB) and room for a quarter of a million ids
// in a list response.
constexpr uint32_t MVUI_FRAME_CAP = 1u << 20;

// A request sent and not yet answered: the wire image (header, then the
// payload) goes out in one write.
struct mvui_request {
    mvui_handle *owner;
    mvui_request *next;
    uint32_t size;      // payload bytes
    uint8_t *wire;      // MVUI_HDR_SIZE + size bytes
};

struct mvui_handle {
    event_base *base;      // the caller's
    bufferevent *bev;      // owned; freeing it closes the socket
    mvui_callback cb;
    void *arg;
    uint32_t last_tag;
    uint32_t hello;        // 1 once the hello was accepted
    mvui_request *pending; // newest first
    bool broken;           // an error was reported; the stream is not read further
};

// Builds a request with room for `size` payload bytes, tagged and linked
// first in the pending list. None without memory.
mvui_request *mvui_request_new(mvui_handle *h, uint32_t command, uint32_t size);
// One write of header and payload: MVUI_RC_OK or MVUI_RC_FAILED (the request
// stays pending).
int mvui_request_send(mvui_request *r);
