// What the client daemon's listeners do when accept() fails for want of
// descriptors or memory: the pending connection would keep the listening
// socket readable and the loop would call the listener again at once, for
// as long as the shortage lasts. A descriptor held in reserve is given up
// for a moment so that accept() takes the pending connection, which is then
// closed: the caller is refused, nothing spins. One warning is logged when a
// shortage begins and one line with the count of refused calls when the
// next connection is accepted again.
#pragma once

#include <stdint.h>

struct log_ctx;

struct mvsrv_accept_guard {
    const char *what;  // the listener's name in log lines
    uint32_t refused;  // connections refused in the current shortage
    int in_shortage;   // a shortage was reported and has not ended yet
};

// An accept() on `listen_fd` failed with `err`. For a shortage of
// descriptors or memory the pending connection is taken and closed (1);
// for other errors nothing is done (0). Logs once per shortage.
int mvsrv_accept_refuse(mvsrv_accept_guard *guard, int listen_fd, int err, log_ctx *log);
// A connection was accepted: ends a reported shortage with its count.
void mvsrv_accept_ok(mvsrv_accept_guard *guard, log_ctx *log);
// The reserve descriptor is opened at the first use; this opens it at once
// (at start-up, while descriptors are plentiful).
void mvsrv_accept_reserve();
