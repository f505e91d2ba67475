// The client's side of the daemon link: the step machine each server
// connection runs (pre-handshake of a calling-in server, handshake, password
// challenge, data phase), the data-phase dispatcher and the packets the
// client sends outside the request path (ping, graceful close).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct mvsrv_server;

// Options the client asks for in its handshake (OPT_DEVICE_DESCRIPTOR to
// OPT_DEVICE_PASSWORD, and OPT_PING_OPTIONS so that the client keeps the
// server's keep-alive pace and time-out), plus OPT_SSL when TLS is required.
#define MVSRV_NET_OPTIONS 0x103FEu

// Runs the protocol over the bytes the connection has received. 0, or an
// error code (MVSRV_ERR_*) that ends the connection.
int mvsrv_net_recv(mvsrv_server *server);

// Each writes one record to the connection: 0, or 1 when writing failed.
int mvsrv_net_send_handshake(mvsrv_server *server);
int mvsrv_net_send_ping(mvsrv_server *server);
int mvsrv_net_send_conn_closed_gracefully(mvsrv_server *server);
// Writes raw bytes to the connection: 0, or 1.
int mvsrv_net_write(mvsrv_server *server, const void *data, size_t length);

// A step function looks at the front of the record's input buffer without
// removing anything; it returns 0 (go on) or an error code, and stores in
// *consumed how many bytes it used (0: the bytes it needs are not all there
// yet). It may change the record's step.
int recv_handshake(mvsrv_server *server, size_t *consumed);
int recv_auth(mvsrv_server *server, size_t *consumed);
int recv_data(mvsrv_server *server, size_t *consumed);

// Calling-in servers (client/net-cb.cpp): the pre-handshake (step 0), the
// callback-password answer (step 3 of a calling-in record), the confirmation
// that follows the handshake or the password check, and the allow/deny
// answer.
int recv_prehandshake(mvsrv_server *server, size_t *consumed);
int recv_cb_auth(mvsrv_server *server, size_t *consumed);
int mvsrv_net_cb_confirm(mvsrv_server *server);
int mvsrv_net_send_cb_allowed(mvsrv_server *server, int allow);
