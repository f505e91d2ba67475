// Inside the request path: the table of requests in flight, shared by the
// kernel -> server side (urb-out.cpp), the server -> kernel side
// (urb-in.cpp) and the kernel link (hcd.cpp).
#pragma once

#include <stdint.h>

#include <deque>
#include <unordered_map>
#include <vector>

#include "client/urb.h"

struct log_ctx;
struct event;
struct mvsrv_ctx;
struct mvsrv_server;
struct mvsrv_urb_cache;

// How long a cancelled request may wait for its server's answer before the
// daemon completes it itself (ms), unless the context sets its own.
#define MVSRV_URB_CANCEL_MS 3000u
// Request and completion buffers grown above this are released after use.
#define MVSRV_URB_BUFFER_KEEP (1u << 20)
// Cancelled requests the daemon completed itself that are remembered, so a
// late completion from the server is recognised.
#define MVSRV_URB_EXPIRED_KEEP 256u

// One kernel request handed to a server, waiting for its completion.
struct mvsrv_urb_entry {
    const mvsrv_server *server; // the connection it was written to
    uint32_t device_id;
    uint32_t port;              // virtual port, 1-based
    uint32_t pipe;              // kernel pipe word
    uint32_t buffer_length;     // what the kernel asked for
    uint32_t iso_count;
    uint16_t function;          // URB function sent
    bool in;                    // data flows to the host (control: by bmRequestType)
    bool second_step;           // reset pipe: the clear-stall step was sent
    std::vector<uint32_t> iso_lengths; // isochronous: each packet's requested length
    int64_t cancel_deadline_ms; // monotonic ms by which a cancelled request ends; 0: not cancelled
};

struct mvsrv_urb_table {
    std::unordered_map<uint32_t, mvsrv_urb_entry> in_flight; // by kernel sequence number
    std::vector<uint8_t> request;    // buffer of the request being fetched
    std::vector<uint8_t> completion; // buffer of the completion being built
    std::vector<uint8_t> iso_descs;  // isochronous descriptors of the request being sent
    mvsrv_urb_cache *cache = nullptr; // read-ahead caches (client/urb-cache.h), made on first use
    event *cancel_tmr = nullptr;     // the earliest deadline of a cancelled request
    std::deque<uint32_t> expired;    // seqs of cancelled requests completed here, newest last
};

// The context's table, made on first use (none when memory runs out).
mvsrv_urb_table *mvsrv_urb_table_get(mvsrv_ctx *ctx);

// USBD status of a completion -> the kernel's status (negative errno).
int mvsrv_urb_map_status(log_ctx *log, uint32_t seq, uint32_t status);
// Status of one isochronous packet as the server reports it -> the kernel's.
uint32_t mvsrv_urb_map_packet_status(uint32_t status);
// Gives a request in flight its cancel deadline (now + the context's cancel
// time) and arms the table's timer.
void mvsrv_urb_cancel_deadline(mvsrv_ctx *ctx, uint32_t seq);
// Releases request and completion buffers that grew above the working size.
void mvsrv_urb_trim(mvsrv_ctx *ctx);
