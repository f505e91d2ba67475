// Server records: one `mvsrv_server` per server daemon the client knows of
// (configured, added by a front end, or calling in), kept in the context's
// server table under ids below 10000.
#pragma once

#include <stdint.h>

#include "ctlproto/mqui-defs.h"

struct bufferevent;
struct mvsrv_lookup;
struct evbuffer;
struct event;
struct mvsrv_ctx;
struct mvsrv_conf;
struct mvsrv_conf_server;
struct mvsrv_device;
struct ssl_ctx_st;
struct ssl_st;

#define MVSRV_SERVER_MAX_ID MQUI_SERVER_IDS
#define MVSRV_SERVER_HOST_SIZE 256
#define MVSRV_SERVER_PASSWORD_SIZE 256
#define MVSRV_SERVER_REQUEST_SIZE 512
#define MVSRV_SERVER_CHALLENGE_SIZE 20
#define MVSRV_SERVER_VERSION_SIZE 32
#define MVSRV_SERVER_PEER_SIZE 64       // text of an IPv4 or IPv6 address

// Timer values (seconds) until a front end or the server sets its own.
#define MVSRV_SERVER_RECONNECT_S 5
#define MVSRV_SERVER_TIMEOUT_S 60
#define MVSRV_SERVER_PING_S 15
#define MVSRV_SERVER_ISO_CACHE_MS 50
// A gracefully closed record is freed this long after its output drained.
#define MVSRV_SERVER_CLOSE_DELAY_S 1
// Bytes queued to a server beyond which new requests are refused locally
// (one request of the largest size is still taken by an empty queue).
#define MVSRV_SERVER_OUTPUT_MAX (16u << 20)

// Flags of a server record.
#define MVSRV_SERVER_F_AUTO 1u
#define MVSRV_SERVER_F_PASSWORD 2u
#define MVSRV_SERVER_F_CALLBACK 4u
#define MVSRV_SERVER_F_TLS 8u

// Protocol steps of a connection.
enum : uint32_t {
    MVSRV_STEP_PREHANDSHAKE = 0,
    MVSRV_STEP_HANDSHAKE = 1,
    MVSRV_STEP_AUTH = 3,
    MVSRV_STEP_DATA = 4,
};

struct mvsrv_server {
    uint32_t id;
    bufferevent *conn;              // the connection (the TLS filter once TLS runs), or none
    mvsrv_ctx *ctx;
    uint8_t request_text[MVSRV_SERVER_REQUEST_SIZE]; // calling-in server's pre-handshake text
    uint8_t challenge[MVSRV_SERVER_CHALLENGE_SIZE];  // sent to a calling-in server
    mvsrv_conf_server *conf;        // the configured entry, or none
    char host[MVSRV_SERVER_HOST_SIZE];
    uint16_t port;
    uint32_t flags;
    char password[MVSRV_SERVER_PASSWORD_SIZE];
    uint32_t iso_cache_time;        // ms
    uint32_t state;                 // MVSRV_SERVER_*
    uint32_t error;                 // MVSRV_ERR_*
    uint32_t step;                  // MVSRV_STEP_*
    evbuffer *input;                // received bytes not yet consumed
    event *reconnect_tmr;           // none for calling-in servers
    event *timeout_tmr;
    event *ping_tmr;
    uint32_t timeout;               // s
    uint32_t ping_interval;         // s
    uint32_t answer_sent;
    char version[MVSRV_SERVER_VERSION_SIZE];
    uint32_t options;               // negotiated OPT_ bits
    ssl_ctx_st *ssl_ctx;
    ssl_st *ssl;
    int pipes[4];                   // TLS pump: input read/write, output read/write; -1 closed
    mvsrv_device **devices;         // device table; an empty slot is null
    uint32_t devices_cap;
    uint32_t devices_count;
    uint32_t list_complete;
    // The address of the connection's other end (text), kept apart from
    // the display host: a calling-in server's certificate name is checked
    // against it. Empty while there is no connection.
    char peer[MVSRV_SERVER_PEER_SIZE];
    uint32_t tls_done;              // the TLS handshake has completed
    uint32_t tls_failed;            // TLS failed; the connection is being closed
    mvsrv_lookup *lookup;           // the name look-up under way, or none
    int dns_error;                  // the failed look-up's EVUTIL_EAI_* code, or 0
    // Output of the socket (watched on connections the client dials):
    // bytes queued and bytes sent so far; the backlog being watched (when
    // it was seen, monotonic seconds, 0 none; the bytes sent and queued
    // then). A backlog not sent within the keep-alive time-out ends the
    // connection.
    uint32_t out_watched;
    size_t out_queued;
    uint64_t out_drained;
    int64_t out_mark_time;
    // Last input and last drained output (monotonic ms): the keep-alive
    // timers are armed once and, when they fire, look at these instead of
    // being re-armed on every read and write.
    int64_t rx_stamp_ms;
    int64_t tx_stamp_ms;
    // The socket's receive low-water mark (0: the default), raised to what
    // a partly received packet still lacks so that it wakes the loop once.
    int rcv_mark;
    uint64_t out_mark_drained;
    size_t out_mark_queued;
};

// ---- the record and the server table ----------------------------------------

// Creates a record under `id`. 0 created; 1 failed (id of 10000 or more, no
// memory, timers not created); 2 a record that is not calling-in already has
// this host (ignoring case) and port, and the new one is not calling-in
// either; 3 the id is taken.
int mvsrv_server_alloc_with_id(mvsrv_ctx *ctx, const char *host, uint16_t port, int callback, uint32_t id);
// As above under the lowest id that neither a record nor an entry of the
// settings holds (stored in *id); 4 when there is none.
int mvsrv_server_alloc(mvsrv_ctx *ctx, const char *host, uint16_t port, int callback, uint32_t *id);
// Whether mvsrv_server_alloc would find an id.
bool mvsrv_server_id_left(const mvsrv_ctx *ctx);
// The ids the settings database holds for its server entries, which no new
// record takes (an entry of a server that calls in has no record): every
// entry's of conf as it is applied, then each id a command stores or
// deletes.
void mvsrv_server_settings_ids(mvsrv_ctx *ctx, const mvsrv_conf *conf);
void mvsrv_server_settings_id(mvsrv_ctx *ctx, uint32_t id, bool stored);
// Removes the record and everything it owns (devices, connection, timers).
// The front ends are told by the caller.
void mvsrv_server_free(mvsrv_ctx *ctx, uint32_t id);
// Every record (at shutdown).
void mvsrv_server_freeall(mvsrv_ctx *ctx);
mvsrv_server *mvsrv_server_get(mvsrv_ctx *ctx, uint32_t id);
// The first record in id order with this host (ignoring case) and port.
mvsrv_server *mvsrv_server_find(mvsrv_ctx *ctx, const char *host, uint16_t port);
// 1 when a device record of the server is in a state other than idle.
int mvsrv_server_is_busy(const mvsrv_server *server);
uint32_t mvsrv_server_get_isoch_cached_time(mvsrv_ctx *ctx, uint32_t id);
int mvsrv_server_init_events(mvsrv_server *server);
void mvsrv_server_free_events(mvsrv_server *server);
// Changes host and port. A change of either drops the stored server
// password unless `password` gives one (empty text: no password); with an
// unchanged address `password` (when given) replaces the stored one.
// 0, or 2 when another record that is not calling-in already has that host
// and port.
int mvsrv_server_set_address(mvsrv_server *server, const char *host, uint16_t port, const char *password);
// Sets or clears (empty or none) the server password and its flag.
void mvsrv_server_set_password(mvsrv_server *server, const char *password);
// Bytes waiting to be sent to the server (0 without a connection).
size_t mvsrv_server_output_queued(const mvsrv_server *server);

// ---- the connection ---------------------------------------------------------

// 0 a connection was started or is under way; 2 connected; 1 no record, a
// calling-in server, or the connection did not start.
int mvsrv_server_connect(mvsrv_server *server);
// 1 no record; 3 busy (force 0); 0 otherwise.
int mvsrv_server_disconnect(mvsrv_server *server, int force);
// Closes the connection, returns the record and its devices to the
// unconnected state and, with `reconnect`, arms the reconnect timer.
void mvsrv_server_reset(mvsrv_server *server, int reconnect);
// Sends the close packet and frees the record once it is written. 0, or 1.
int mvsrv_server_close_gracefully(mvsrv_server *server);
void mvsrv_server_data_phase(mvsrv_server *server);
// Puts TLS (as client) between the connection and the protocol. 0, or 1.
int mvsrv_server_make_ssl(mvsrv_server *server);
// Releases the TLS objects and closes the pump's pipes.
void mvsrv_server_free_ssl(mvsrv_server *server);

// Timers (each arming restarts the period; values read at each arming).
void set_reconnect_tmr(mvsrv_server *server);
void set_timeout_tmr(mvsrv_server *server);
void set_ping_tmr(mvsrv_server *server);
// Socket options of a connection to a server: no Nagle delay, large reads.
void mvsrv_server_tune_socket(bufferevent *bev);
// Wakes the loop when the packet being received is whole (plain
// connections in the data phase), not for each part of it.
void mvsrv_server_set_read_mark(mvsrv_server *server);
// Sends the parts as one packet in the data phase: written at once in one
// call when nothing waits in the connection's output (plain connections),
// the rest queued. false when the connection refuses the bytes.
bool mvsrv_server_send_parts(mvsrv_server *server, const struct iovec *parts, int count);
void stop_server_tmrs(mvsrv_server *server);

// Connection and timer callbacks (libevent signatures).
void mvsrv_server_read_cb(bufferevent *bev, void *arg);
void mvsrv_server_write_cb(bufferevent *bev, void *arg);
void mvsrv_server_event_cb(bufferevent *bev, short events, void *arg);
void reconnect_cb(int fd, short what, void *arg);
void timeout_cb(int fd, short what, void *arg);
void ping_cb(int fd, short what, void *arg);
