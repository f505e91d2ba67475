// Listener accept failures: refusal through a reserve descriptor, logged
// once per shortage.
#include "client/accept-guard.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/log.h"

namespace {

// The one reserve descriptor of the process, shared by every guard; -1 while none is held.
int reserve_fd = -1;

void open_reserve()
{
    // Opens /dev/null only while none is held, so repeated calls never stack descriptors; a failed
    // open leaves -1 and a later call tries again.
    if (reserve_fd < 0)
        reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

const char *name(const mvsrv_accept_guard *guard)
{
    return guard->what ? guard->what : "listener";
}

bool shortage(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

} // namespace

void mvsrv_accept_reserve()
{
    open_reserve();
}

int mvsrv_accept_refuse(mvsrv_accept_guard *guard, int listen_fd, int err, log_ctx *log)
{
    if (!shortage(err))
        return 0;
    if (!guard->in_shortage) {
        log_warning(log, "%s: accept() failed: %s; calls are refused until it succeeds again", name(guard),
                    strerror(err));
        guard->in_shortage = 1;
    }
    int taken = -1;
    if (reserve_fd >= 0) {
        // Giving up the reserve frees one descriptor slot, so the accept4 below can take the
        // pending connection instead of failing with EMFILE again.
        close(reserve_fd);
        reserve_fd = -1;
        taken = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (taken >= 0) {
            shutdown(taken, SHUT_RDWR);
            close(taken);
        }
        // Taken again at once, so that the next failed accept in the same shortage has a
        // descriptor to give up.
        open_reserve();
    }
    if (taken < 0) {
        // Memory, not descriptors, ran out (or the reserve is gone): the
        // caller rests the listener for a moment.
        return 0;
    }
    guard->refused++;
    return 1;
}

void mvsrv_accept_ok(mvsrv_accept_guard *guard, log_ctx *log)
{
    if (!guard->in_shortage)
        return;
    log_warning(log, "%s: accepting again, %u calls were refused", name(guard), unsigned(guard->refused));
    guard->in_shortage = 0;
    guard->refused = 0;
}
