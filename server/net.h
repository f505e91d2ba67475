// Network service of the server daemon: the TCP listener's accept callback,
// keep-alive checks, completed-request wake-ups and the discovery broadcast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "chan/fdchan.h"
#include "runtime/repeat-note.h"
#include "proto/wire.h"
#include "server/net-guard.h"

struct evt;
struct fdchan;

// ---- client connections ------------------------------------------------------

struct io_ssl;
struct devmgr_entry;
struct net_auth;

// One connection with a client daemon (main thread only).
struct NetClient {
    NetClient *next;
    NetClient **prev_next;
    uint32_t id;           // unique among live clients, never 0
    fdchan *channel;       // NULL for a callback connection waiting to reconnect
    int ready;             // 1 once in the data phase
    int ping_timer;        // deferred ping, -1 when none
    io_ssl *ssl;           // TLS server object, or NULL
    uint8_t challenge[NET_CHALLENGE_SIZE];
    uint32_t options;      // granted in the handshake reply
    int is_callback;
    int reconnect_timer;   // callback connections, -1 when none
    uint32_t prot_id;
    char *host;
    uint16_t port;
    char *password;
    int setup_timer;       // set-up time limit, -1 once ready or closed
    size_t expect;         // bytes the set-up reader waits for
    int failed;            // a channel error is being handled: write nothing more
    int close_timer;       // deferred close after a channel error, -1 when none
    int cbc_fd;            // callback connection: connect in progress, -1 when none
    uint32_t cbc_attempt;  // callback connection: number of the current attempt
    char addr[64];         // the peer's address as text ("" until known)
    net_guard_turn password_turn;              // the server-password answer's turn (net-guard.h)
    uint8_t password_answer[NET_CHALLENGE_SIZE]; // the answer while it waits
    net_auth *auth;        // device-password challenges and held answers (net-auth.h), made with the device list
    size_t partial;        // bytes of a partly received packet counted in the budget
    long last_request;     // monotonic second of the last use (net_client_used) or of the data phase's start
    int heard;             // in set-up: the peer has sent something
    unsigned long long progress; // in set-up: when the peer last completed a step (or was accepted), in the order of such events
    long long step_ms;     // in set-up: the monotonic ms of that event
    long long output_over_since; // its grace time: the monotonic ms it let go of its last device with more
                                 // queued than a connection without a device may have, 0 when not in it
    size_t output_grace_bound; // in its grace time: the bound of its unsent output (what it has queued, and the
                               // room of a connection without a device), lowered as it reads
    size_t output_grace_share; // in its grace time: what it has unsent, the kernel's part over
                               // NET_SOCKET_UNSENT_MAX included (its share of those in their grace time)
    long long output_grace_lead; // in its grace time: the ms it reads ahead of NET_OUTPUT_GRACE_PACE, from
                                 // NET_OUTPUT_GRACE_S at most down to 0, when it is closed
    long long output_grace_seen; // the monotonic ms its reading was last looked at
    unsigned long long output_grace_acked; // the bytes its peer had acknowledged then
    int unsent_mark;       // the kernel's mark of its unsent output: 0 not set yet, 1 NET_SOCKET_UNSENT_MAX,
                           // 2 the kernel's own
};

// Keys of the notices of which a connection is told only the latest while
// its output waits (fdchan_write_latest): a device's state (its id), the
// keep-alive ping and the ping options.
constexpr uint64_t NET_NOTICE_PING = uint64_t(1) << 32;
constexpr uint64_t NET_NOTICE_PING_OPTIONS = NET_NOTICE_PING + 1;

// Unsent output of a connection that holds no device at most: its replies
// (refusals, the initial device list) and one notice per device. A write
// past it closes the connection. A connection that holds a device may have
// up to the client output limit (limits.client_output) queued: the replies
// carrying the data it asked for. One that lets go of its last device with
// more than this bound queued enters its grace time (net-output.cpp): it
// may keep what it has, no more, while it reads it at NET_OUTPUT_GRACE_PACE
// at least, and is closed once it has fallen NET_OUTPUT_GRACE_S behind that
// pace (NET_OUTPUT_GRACE_S after it stopped reading), whatever it took
// meanwhile.
constexpr size_t NET_FREE_OUTPUT_MAX = size_t(256) << 10;
constexpr int NET_OUTPUT_GRACE_S = 10;
// Bytes a second: the slowest honest link, shared by a few connections.
constexpr unsigned NET_OUTPUT_GRACE_PACE = 32 * 1024;
// What the kernel may hold unsent for a client connection that holds no
// device (TCP_NOTSENT_LOWAT): a write past it waits until the peer takes
// some, and the rest stays in the connection's own output, under its bound
// above. For a device holder the kernel's own setting is in force (no mark
// by default), so that the data it asked for keeps a link with delay and
// loss full; when it lets go, what the kernel holds over this mark counts
// in its grace time as what the daemon holds does. The send buffer itself
// is left to the kernel to tune (setting it would fix it for good); a peer
// that does not read closes its window, so what waits for it in the kernel
// is the unsent part.
constexpr int NET_SOCKET_UNSENT_MAX = 128 * 1024;

// Largest packet from a connection that holds no device (connect requests
// with their features, pings, releases are far smaller).
constexpr uint32_t NET_SETUP_PACKET_MAX = 64 * 1024;

// Bytes announced by the partly received packets of all connections (the
// budget's use), for the logs and tests.
size_t net_partial_bytes(void);

// A connection that has not reached the data phase within this time is
// closed, whatever its keep-alive settings.
constexpr int NET_SETUP_LIMIT_S = 30;
// A set-up step takes the peer a round trip and the work of the step (a
// TLS handshake), well within this; a connection whose peer has completed
// no step for longer, though the step is the peer's to take (not while its
// password answer waits its turn), has stalled: at the connection cap it
// gives way first, to a newcomer from any address (net-guard.h).
constexpr long long NET_SETUP_STALL_MS = 5000;

// At the connection cap a newcomer takes the place of one of the busiest
// address's connections without a device, when its own address holds fewer
// connections (net-guard.h: the order in which they give way). A
// connection in the data phase that holds no device and has not used one
// for this long gives way before the address's others in the data phase,
// and to a newcomer from any address (the longest unused first). Pings,
// packets of unknown types and requests that change nothing (refused
// connects, releases of devices held by others) are no use: a stranger
// cannot keep a place by talking.
constexpr long NET_IDLE_GIVE_WAY_S = 15;

// Accept callback of the TCP listener (net_listen_tcp).
void net_accept_cb(evt *e, int error, int fd);
// Every write to a client goes through here; pushes the next ping away.
void net_write(fdchan *ch, const void *data, size_t length, void (*done)(fdchan *, void *));
// A packet in parts (a header and its data), written at once when the
// channel has nothing queued.
void net_writev(fdchan *ch, const struct iovec *parts, int count);
// A notice of which the peer needs only the latest (NET_NOTICE_*, a
// device id): held while the connection's output waits, one per key.
void net_write_latest(fdchan *ch, uint64_t key, const void *data, size_t length);
// Puts the bound of the connection's unsent output in force, in the daemon
// and in the kernel, after it took or let go of a device
// (NET_FREE_OUTPUT_MAX, NET_SOCKET_UNSENT_MAX).
void net_output_bound(fdchan *ch);
// The same for a new channel of the connection (accepted, or a callback
// connection's new attempt): nothing of an earlier channel's grace time.
void net_output_begin(fdchan *ch);
// Ends the grace time of a connection that has sent what was over the bound
// of one without a device (before its next write, so that the replies it
// asked for since fit).
inline void net_output_grace_check(NetClient *c)
{
    if (c->output_over_since && fdchan_pending_output(c->channel) <= NET_FREE_OUTPUT_MAX)
        net_output_bound(c->channel);
}
// Once a loop turn: closes the connections whose grace time is over with
// more than the bound of one without a device still unsent.
void net_output_close_overdue(void);
// Whether the connection holds a device.
bool net_holds_a_device(fdchan *ch);
// Closes the connection from the main loop (the caller may still use the
// record); nothing more is written to it meanwhile.
void net_close_soon(NetClient *c);
// Closes a connection (graceful: PKT_CLOSE_GRACEFULLY first when ready).
void net_close(fdchan *ch, int graceful);
// Closes clients that stayed silent past the keep-alive time-out. Called by
// the main loop once per pass.
void close_dead_clients(void);
// Closes every client (shutdown).
void net_close_all(void);
// Ping options to one client / to every ready client that negotiated them.
void net_send_ping_options(fdchan *ch);
void net_ping_options_notify(void);
// IPv4 address of the channel's peer in network order, 0xFFFFFFFF when none.
uint32_t net_socket_addr_ipv4(fdchan *ch);

// Connection steps the callback connections (net-cbc.cpp) share.
void net_client_link(NetClient *c);
void net_client_unlink(NetClient *c);
// The next set-up step: exactly n bytes for cb.
void net_expect_bytes(NetClient *c, size_t n, fdchan_read_fn cb);
// Awaits the client's handshake under the set-up time limit.
void net_expect_handshake(NetClient *c);
// The connection used a device: it connected one, released the one it
// held or sent a request to it. Until NET_IDLE_GIVE_WAY_S later it does not
// give way at the connection cap as an idle one.
void net_client_used(NetClient *c);
// Initial device list; the data phase follows.
void net_send_init_data(fdchan *ch, NetClient *c);
void net_ping_tmr_reset(NetClient *c);
uint32_t net_generate_id(void);
// The client list, newest first.
NetClient *net_clients(void);
NetClient *net_client_of(fdchan *ch);

// The peer's address as text (for the per-address limits and logs).
const char *net_client_addr(NetClient *c);

// ---- devices (connect, disconnect, state packets) -----------------------------

// Handles one connect request and writes the reply; the status sent, or
// NET_CONNECT_HELD when the request's password answer waits for its turn
// (net-auth.h): its reply follows once it is judged. The connection's other
// packets and devices go on meanwhile.
constexpr uint32_t NET_CONNECT_HELD = 0xFFFFFFFF;
struct net_features;
uint32_t connect_device(fdchan *ch, const net_connect_request &req, const net_features &features);
void disconnect_device(fdchan *ch, uint32_t device_id);
void send_device_disconnect(devmgr_entry *entry);
void net_send_device_state(fdchan *ch, devmgr_entry *entry, int force);
// The devices held by the channel are released (its connection closes).
void net_release_devices_of(fdchan *ch);
bool net_device_takeover_allowed(uint32_t device_id);

// ---- URBs -------------------------------------------------------------------------

// PKT_URB from a ready client.
void net_handle_urb(fdchan *ch, std::span<const uint8_t> pkt);
// Watcher of the read end of fd_urb_completed: one byte per completed request.
void net_handle_completed_urbs_cb(evt *e, int fd, unsigned events, void *arg);

// Discovery broadcast: a 16-byte datagram to 255.255.255.255:33001 every 60 s.
constexpr uint16_t DISCOVERY_PORT = 33001;
constexpr int DISCOVERY_INTERVAL_S = 60;

struct discovery_state {
    int sock;        // UDP socket, -1 while closed
    fdchan *channel; // channel on the socket, NULL while closed
    int timer;       // pending deferred action, -1 when none
    uint8_t message[DISCOVERY_MESSAGE_SIZE];
    rt::RepeatNote failure; // the last failure logged (stage and errno), 0 after a datagram went out
};

void discovery_state_init(discovery_state *d);
// Builds the datagram: port, product version, protocol version, password flag
// (each a little-endian u32).
void discovery_build_message(uint8_t out[DISCOVERY_MESSAGE_SIZE], int port, bool password);
// Deferred action (arg: the discovery_state): opens the socket when needed
// and sends one datagram; the next one follows DISCOVERY_INTERVAL_S later.
void send_discovery_pkt(int id, void *arg);
// Write-done callback of the discovery channel: schedules the next datagram.
void send_discovery_pkt_deferred(fdchan *ch, void *arg);
void write_discovery_error_cb(fdchan *ch, int kind, int error, void *arg);
// Shutdown, once the main loop has ended: cancels the pending datagram and
// releases the channel (closing its socket) or the bare socket.
void discovery_close(discovery_state *d);
