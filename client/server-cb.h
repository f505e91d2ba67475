// The callback listener: server daemons configured to call this client
// connect to its callback port; each call becomes a calling-in server record.
//
// Calling-in records are bounded in all and per caller address
// (MVSRV_CB_CALLS_*), and so are the calls of one address still being set
// up (MVSRV_CB_PENDING_PER_ADDR_MAX), so that one host can neither use up the
// server ids nor hold every set-up slot.
//
// Callers that have not authenticated yet (and calling-in records still
// waiting for their verdict) are bounded: at most MVSRV_CB_PENDING_MAX at a
// time, further calls are closed at once; a caller that has not proved
// itself (or finished the set-up, without a callback password) within
// MVSRV_CB_SETUP_LIMIT_S of its call is dropped, however slowly it trickles
// its bytes.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

struct evconnlistener;
struct mvsrv_ctx;

#define MVSRV_CB_PENDING_MAX 16
#define MVSRV_CB_SETUP_LIMIT_S 30
// Default bounds of calling-in servers (the context's cb_max_* settings):
// records in all, records whose connection comes from one address, and
// calls from one address still being set up. A call beyond any of them is
// closed at once.
#define MVSRV_CB_CALLS_MAX 64
#define MVSRV_CB_CALLS_PER_ADDR_MAX 8
#define MVSRV_CB_PENDING_PER_ADDR_MAX 4
// How long a front end has to answer a confirmation request: shorter than
// the time a server daemon gives the set-up of its call (30 s), so that an
// answer given in time still finds the call alive.
#define MVSRV_CB_CONFIRM_S 20
// Calls refused by these bounds are logged at most once in this period
// (with the count of those not logged).
#define MVSRV_CB_REFUSAL_LOG_S 5
// A listener that cannot even refuse a call (no memory) rests this long.
#define MVSRV_CB_ACCEPT_PAUSE_MS 100

// (Re)starts the listener on the configured callback address and port.
// 0, or 1 when it cannot listen (logged; callback stays off).
int mvsrv_server_cb_listen(mvsrv_ctx *ctx);
// Stops the listener if it runs. Calls already accepted go on.
void mvsrv_server_cb_close(mvsrv_ctx *ctx);
// The listener's accept callback.
void mvsrv_server_listen_cb(evconnlistener *listener, int fd, sockaddr *addr, int len, void *arg);
