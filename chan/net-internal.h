// Helpers shared by the socket modules of the channel layer.
#pragma once

#include "chan/net.h"

void net_close_fd(int fd, log_ctx *log);
// accept() on a listening descriptor. Returns the new descriptor, or -1 after
// reporting the failure to accept_cb (nothing to accept: no report).
// When the process runs out of descriptors, the pending connection is taken
// and closed (through a reserve descriptor) and EMFILE or ENFILE reported, so
// that the listener does not stay readable.
int net_accept_one(evt *e, int listen_fd, net_accept_fn accept_cb);
// Hands a descriptor that net_accept_one() took to accept_cb, or, when err
// (an errno value) is set, closes it and reports err instead.
void net_accept_hand_over(evt *e, int fd, int err, net_accept_fn accept_cb);
