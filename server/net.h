// Network service of the server daemon: the TCP listener's accept callback,
// keep-alive checks, completed-request wake-ups and the discovery broadcast.
#pragma once

#include <cstddef>
#include <cstdint>

#include "proto/wire.h"

struct evt;
struct fdchan;

// Accept callback of the TCP listener (net_listen_tcp).
void net_accept_cb(evt *e, int error, int fd);

// Closes clients that stayed silent past the keep-alive time-out. Called by
// the main loop once per pass.
void close_dead_clients(void);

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
