// The discovery listener: one UDP socket on port 33001 that receives the
// servers' 16-byte announcements, and the list of servers heard there that
// have no server record yet (the front ends offer them for adding).
//
// The list is bounded (MVSRV_DSCV_MAX entries, at most MVSRV_DSCV_PER_SENDER_MAX
// of them from one sender address): a new server heard while the list is
// full takes the place of the entry heard least recently, so a flood of
// datagrams costs a fixed amount of memory and cannot keep a real server out
// for longer than until its next announcement. An entry expires
// MVSRV_DSCV_EXPIRY_S seconds after its server's last datagram (servers
// announce themselves every 60 s).
//
// Datagrams of a wrong size are dropped. The first of them is logged at
// once; those that follow within MVSRV_DSCV_BAD_LOG_S seconds are counted
// and logged as one line with their count when that time is over, so a
// flood of them adds one line per MVSRV_DSCV_BAD_LOG_S seconds to the log.
#pragma once

#include <stdint.h>

struct event;
struct mvsrv_ctx;

#define MVSRV_DISCOVERY_PORT 33001
#define MVSRV_DISCOVERY_SIZE 16
#define MVSRV_DSCV_EXPIRY_S 900
#define MVSRV_DSCV_BAD_LOG_S 10
#define MVSRV_DSCV_MAX 256
#define MVSRV_DSCV_PER_SENDER_MAX 4
#define MVSRV_DSCV_HOST_SIZE 256

// Flags of a discovered server.
#define MVSRV_DSCV_F_PASSWORD 1u

// One server heard on the discovery port, kept in the context's list in
// order of arrival.
struct mvsrv_dscv_server {
    mvsrv_ctx *ctx;
    mvsrv_dscv_server *prev, *next;
    uint32_t id;
    char host[MVSRV_DSCV_HOST_SIZE]; // the sender's dotted address
    uint32_t ip;                     // the sender's IPv4 address, a<<24 | b<<16 | c<<8 | d
    uint16_t port;                   // the server's TCP port
    uint32_t version;                // product version
    uint32_t proto_version;          // protocol version
    uint32_t flags;                  // MVSRV_DSCV_F_*
    uint64_t heard;                  // order of the last datagrams: larger is later
    event *expire_tmr;               // one-shot
};

// Opens the discovery socket; failures are logged and leave discovery off.
void mvsrv_dscv_create(mvsrv_ctx *ctx);
// Closes the socket and frees every discovered-server record (no
// notification); datagrams of a wrong size not reported yet are logged.
void mvsrv_dscv_close(mvsrv_ctx *ctx);

// A new record appended to the list under the next free id (host cut to 255
// characters, expiry timer created but not armed), or none (no memory, no
// free id, or the list holds MVSRV_DSCV_MAX entries).
mvsrv_dscv_server *mvsrv_dscv_server_alloc(mvsrv_ctx *ctx, const char *host, uint16_t port);
// Frees the record with that id (timer, link, memory); nothing when absent.
void mvsrv_dscv_server_free(mvsrv_ctx *ctx, uint32_t id);
// The first record whose host equals `host` exactly (case counts) and whose
// port is `port`; none otherwise.
mvsrv_dscv_server *mvsrv_dscv_server_find(mvsrv_ctx *ctx, const char *host, uint16_t port);
// The record with that id, or none.
mvsrv_dscv_server *mvsrv_dscv_server_get(mvsrv_ctx *ctx, uint32_t id);
// A server record for host and port was created: the discovered entry with
// exactly this host and port (if any) goes, with notification 11.
void mvsrv_dscv_server_forget(mvsrv_ctx *ctx, const char *host, uint16_t port);
// Number of records in the list.
uint32_t mvsrv_dscv_server_count(const mvsrv_ctx *ctx);
// (Re)arms the record's expiry for MVSRV_DSCV_EXPIRY_S seconds. 0 or -1.
int mvsrv_dscv_server_reset_proto_timer(mvsrv_dscv_server *rec);
