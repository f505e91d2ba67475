// The callback listener: server daemons configured to call this client
// connect to its callback port; each call becomes a calling-in server record.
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

// (Re)starts the listener on the configured callback address and port.
// 0, or 1 when it cannot listen (logged; callback stays off).
int mvsrv_server_cb_listen(mvsrv_ctx *ctx);
// Stops the listener if it runs. Calls already accepted go on.
void mvsrv_server_cb_close(mvsrv_ctx *ctx);
// The listener's accept callback.
void mvsrv_server_listen_cb(evconnlistener *listener, int fd, sockaddr *addr, int len, void *arg);
