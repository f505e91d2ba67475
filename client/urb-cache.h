// The read-ahead caches of the request path: interrupt IN pipes whose
// results the server streams (PKT_DATA_URB) and isochronous pipes of
// audio-streaming interfaces under the ISO cache (PKT_ISO_DATA in, paced
// local completions out). Kernel requests of such pipes wait here for the
// streamed data, or are answered from data that came before them; the
// isochronous ones are completed at the endpoint's own rate by a pacing
// timer, after a start delay that lets the stream gather.
//
// Every kernel request the caches take is completed exactly once: from
// streamed data, by the pacing timer, when it is cancelled, or when its pipe
// or device is torn down. The stored data is bounded per pipe in entries and
// bytes; past the bound the oldest stored result is dropped.
//
// Single-threaded: touched from the event loop only.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct mvsrv_ctx;
struct mvsrv_device;
struct mvsrv_server;
struct mvsrv_urb_cache;
struct net_urb_header;

// Per-pipe bounds of stored data.
#define MVSRV_CACHE_MAX_ENTRIES 64u
#define MVSRV_CACHE_MAX_BYTES (1024u * 1024u)

// Read-ahead switch of the process (on by default): when off, connect
// requests ask the server for no read-ahead and every request goes to the
// server as an ordinary one.
void mvsrv_cache_set_enabled(bool on);
bool mvsrv_cache_enabled();

// What the submission side does with a request after a cache decision.
enum mvsrv_cache_verdict {
    MVSRV_CACHE_ORDINARY = 0, // not the cache's: send and track it as usual
    MVSRV_CACHE_SEND = 1,     // the cache holds it; send it, untracked
    MVSRV_CACHE_HELD = 2,     // the cache holds it (or answered it); send nothing
};

// Interrupt decision: an interrupt IN request `h` (wire record built) of a
// device whose server streams interrupt results.
mvsrv_cache_verdict mvsrv_cache_int_submit(mvsrv_device *device, const net_urb_header &h);
// Whether the device's interrupt IN requests go through the cache.
bool mvsrv_cache_int_applies(const mvsrv_device *device);

// Isochronous decision: `request` is the kernel record (header and packet
// descriptors first) of an isochronous request whose wire record `h` is
// built.
mvsrv_cache_verdict mvsrv_cache_iso_submit(mvsrv_device *device, const uint8_t *request,
                                           const net_urb_header &h);
bool is_iso_caching_supported(mvsrv_device *device, uint8_t endpoint);

// A kernel cancel of `seq` for the device: a waiting cached request is
// completed at once with the cancel status. true when the cache held it.
bool mvsrv_cache_cancel(mvsrv_device *device, uint32_t seq);

// Streamed data from a server connection: the packet whole (header
// included), already checked against the type's minimum size.
void recv_data_urb(mvsrv_server *server, const uint8_t *pkt, size_t size);
void recv_iso_data(mvsrv_server *server, const uint8_t *pkt, size_t size);
// A PKT_URB completion for a request the cache holds: `h` its record,
// `payload` what follows it. A failure ends the stream; a success means the
// server answers that pipe plainly instead of streaming it, and the pipe's
// requests travel as ordinary ones from then on (until the device's next
// reset, reconfiguration or unplug). true when the cache took it.
bool mvsrv_cache_recv_urb(mvsrv_ctx *ctx, uint32_t server_id, const net_urb_header &h, const uint8_t *payload,
                          size_t length);

// Tear-downs, completing waiting kernel requests with the USBD status.
void clear_pipe_caching(mvsrv_ctx *ctx, uint32_t server_id, uint32_t device_id, uint32_t pipe, uint32_t status);
void clear_device_caching(mvsrv_ctx *ctx, uint32_t server_id, uint32_t device_id, uint32_t status);
// The device leaves its port: every record of it goes, its waiting requests
// completed with -ENODEV (called while the port is still enabled).
void mvsrv_net_clear_caching(mvsrv_device *device);

// Records and stored bytes held (all devices), for checks and tests.
struct mvsrv_cache_stats {
    size_t int_pipes, iso_pipes;
    size_t waiting;      // kernel requests held
    size_t stored;       // results / entries with data held
    size_t stored_bytes;
    size_t dropped;      // stored results dropped past the bounds, ever
};
mvsrv_cache_stats mvsrv_cache_get_stats(mvsrv_ctx *ctx);

// Releases every record without completing anything (the kernel link
// closes).
void mvsrv_cache_free(mvsrv_urb_cache *cache);
