// Inside the request path: the table of requests in flight, shared by the
// kernel -> server side (urb-out.cpp), the server -> kernel side
// (urb-in.cpp) and the kernel link (hcd.cpp).
#pragma once

#include <stdint.h>

#include <unordered_map>
#include <vector>

#include "client/urb.h"

struct log_ctx;
struct mvsrv_ctx;
struct mvsrv_server;
struct mvsrv_urb_cache;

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
};

struct mvsrv_urb_table {
    std::unordered_map<uint32_t, mvsrv_urb_entry> in_flight; // by kernel sequence number
    std::vector<uint8_t> request;    // buffer of the request being fetched
    std::vector<uint8_t> completion; // buffer of the completion being built
    std::vector<uint8_t> iso_descs;  // isochronous descriptors of the request being sent
    mvsrv_urb_cache *cache = nullptr; // read-ahead caches (client/urb-cache.h), made on first use
};

// The context's table, made on first use (none when memory runs out).
mvsrv_urb_table *mvsrv_urb_table_get(mvsrv_ctx *ctx);

// USBD status of a completion -> the kernel's status (negative errno).
int mvsrv_urb_map_status(log_ctx *log, uint32_t seq, uint32_t status);
// Status of one isochronous packet as the server reports it -> the kernel's.
uint32_t mvsrv_urb_map_packet_status(uint32_t status);
