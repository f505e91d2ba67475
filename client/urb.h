// The request path of the client daemon: requests the kernel queues on a
// virtual port go to the device's server as URB packets (or are answered
// from the descriptor cache); completions from the server go back to the
// kernel.
//
// Every request handed to a server is kept, under the kernel's sequence
// number, until its completion comes back from that same server connection
// or the request is failed locally (port disabled, server gone). A kernel
// request therefore gets exactly one completion, and a completion nobody
// asked for never reaches the kernel.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct mvsrv_ctx;
struct mvsrv_server;
struct mvsrv_device;

// A request fetched from the kernel link (header and payload, host order,
// port word already 1-based), `length` bytes. Answers from the descriptor
// cache are built in place, so the record must be writable. 0; the caller
// releases the request afterwards.
int mvsrv_net_submit_urb(mvsrv_device *device, uint8_t *request, size_t length);
// A completion from a server: `record` is the URB record of a PKT_URB
// (the packet from offset 12), `length` its length; `server` the connection
// it came on (none for completions made by the daemon itself).
void recv_urb(mvsrv_ctx *ctx, uint32_t device_id, const uint8_t *record, size_t length,
              mvsrv_server *server);
// The same for a whole PKT_URB as received (`size` bytes from its packet
// header on) in a buffer it may write: a bulk or interrupt IN completion is
// built over the packet's own header, its data left where it arrived (no
// copy on the way to the kernel link).
void recv_urb_packet(mvsrv_ctx *ctx, uint8_t *packet, size_t size, mvsrv_server *server);

// Pipe word of the kernel link -> pipe word of the daemon link.
uint32_t linux_pipe_to_win_pipe(uint32_t pipe);
// Pipe word of the daemon link for an endpoint of the device's active
// configuration (the endpoint address alone when it cannot be found).
uint32_t win_pipe(mvsrv_device *device, uint8_t endpoint);
// The cached configuration descriptor of the active configuration, or none
// (*length gets its wTotalLength).
const uint8_t *find_active_config_desc_le(mvsrv_device *device, uint32_t *length);
// The endpoint descriptor with that address in the active configuration.
const uint8_t *find_endpoint_le(mvsrv_device *device, uint8_t endpoint);
// Whether the serial string the device reports differs from the serial text
// the server published (so the text is served under an index of our own).
bool serial_needs_override(const mvsrv_device *device);
// The lowest string index 1..255 not used by the cached device descriptor's
// manufacturer, product and serial strings.
uint8_t free_string_index(const mvsrv_device *device);

// Requests in flight: fail (complete with `status`, a negative errno) and
// forget every request handed to a server for virtual port `port`, or for
// server `server`. Called before a port is disabled and when a server
// connection ends; completions that arrive later are dropped.
void mvsrv_urb_fail_port(mvsrv_ctx *ctx, uint32_t port, int status);
void mvsrv_urb_fail_server(mvsrv_ctx *ctx, const mvsrv_server *server, int status);
// Number of requests in flight (all servers).
size_t mvsrv_urb_in_flight(mvsrv_ctx *ctx);
// Forgets every request in flight without completing it (the link closes)
// and releases the table.
void mvsrv_urb_table_free(mvsrv_ctx *ctx);

// Completes kernel request `seq` with an error status and no data; an
// isochronous request (`iso_count` packets) gets its packets back empty.
int hcd_complete_status(mvsrv_ctx *ctx, uint32_t seq, uint32_t iso_count, int status);
