// Callback connections: data-phase connections the server opens itself
// towards a client daemon that listens for servers. Each one is a NetClient
// with is_callback set; it connects, sends the pre-handshake, answers the
// client's handshake, lets the client authenticate it and decide, then
// serves the client like an accepted one. A lost connection, a refusal and
// a failed attempt are retried every NET_CBC_RETRY_S seconds until the
// connection is removed or the client closes it gracefully. Host names are
// resolved on a worker thread, so a slow name server never stalls the main
// loop. Main thread only (apart from that worker).
#pragma once

#include <cstdint>

struct NetClient;
struct fdchan;

constexpr int NET_CBC_RETRY_S = 30;

// Creates a callback connection and starts connecting (from the main loop).
// A non-zero *id is used as the id, else a new one is stored in *id.
// 0; -EINVAL (no host, port 0, or *id used by another callback
// connection); -EEXIST (one to the same host text exists); -ENOMEM;
// -EOVERFLOW (no free id).
int net_cbc_alloc_client_with_prot_id(int32_t prot_id, const char *host, uint16_t port,
                                      const char *password, uint32_t *id);
int net_cbc_alloc_client(const char *host, uint16_t port, const char *password, uint32_t *id);
// Removes a callback connection: a ready one is closed gracefully, any
// pending attempt (name look-up, connect, retry) is abandoned. 0 or -2.
int net_cbc_free_client(uint32_t id);
// 0 with *id, or -2.
int net_cbc_find_client(const char *host, uint32_t *id);
int net_cbc_get_count(void);
// fn(id, arg) for every callback connection, newest first.
void net_cbc_map_clients(void (*fn)(uint32_t id, void *arg), void *arg);
// The record's own strings. 0 or -2.
int net_cbc_get_prop(uint32_t id, const char **host, uint16_t *port, const char **password);
// *connected = 1 in the data phase. 0 or -2.
int net_cbc_is_connected(uint32_t id, uint8_t *connected);

// Called by the connection code: after the handshake reply (and TLS), the
// client's authentication and verdict follow.
void net_cbc_after_handshake(fdchan *ch, NetClient *c);
// The connection of a callback record is gone (its channel destroyed): keep
// the record and try again later.
void net_cbc_lost(NetClient *c);
// PKT_CLOSE_GRACEFULLY from the client: the connection and its settings row
// are removed for good.
void net_cbc_closed_by_peer(fdchan *ch, NetClient *c);
// Shutdown: abandons every pending attempt and frees the records without a
// channel (net_close_all closes the others).
void net_cbc_shutdown(void);
