/*
 * Defines the loggers, wake-up pipes and hot-plug settings the daemon shares, plus helpers for
 * them. srv_pipes_open opens the four pipes in turn through srv_pipe_open; on the first failure,
 * srv_pipes_close closes the ends already open and sets all ends to -1. srv_pipe_write sends a
 * whole message of at most PIPE_BUF bytes or nothing. srv_thread_create blocks the stop signals
 * around pthread_create, so the new thread inherits that mask, and the guard then restores the
 * caller's mask.
 */
#include "server/srvglobals.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

log_ctx logger;
log_ctx netlgr;
log_ctx usblgr;
log_ctx fdchanlgr;

int fd_device_list[2] = {-1, -1};
int fd_device_ready[2] = {-1, -1};
int fd_urb_completed[2] = {-1, -1};
int fd_devusb_cnt[2] = {-1, -1};

int autoshare_keyboard = 0;
int autoshare_mouse = 0;
int hotplug_notifiers = HOTPLUG_USBFS | HOTPLUG_UDEV | HOTPLUG_RESCAN;

namespace {

// srv_pipes_open and srv_pipes_close both walk this list, so a pipe missing here is never opened
// or closed.
int *const all_pipes[] = {fd_device_list, fd_device_ready, fd_urb_completed,
                          fd_devusb_cnt};

int make_nonblocking(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0) return -errno;
    if (!(fl & O_NONBLOCK) && fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0)
        return -errno;
    return 0;
}

} // namespace

int srv_pipe_open(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) < 0) return -errno;
    // Only the write end becomes non-blocking; the read end stays blocking.
    int err = make_nonblocking(fds[1]);
    if (err < 0) {
        close(fds[0]);
        close(fds[1]);
        fds[0] = fds[1] = -1;
    }
    return err;
}

int srv_pipes_open(void)
{
    for (int *p : all_pipes) {
        int err = srv_pipe_open(p);
        if (err < 0) {
            srv_pipes_close();
            return err;
        }
    }
    return 0;
}

void srv_pipes_close(void)
{
    for (int *p : all_pipes) {
        for (int i = 0; i < 2; i++) {
            if (p[i] >= 0) close(p[i]);
            p[i] = -1;
        }
    }
}

int srv_pipe_write(int fd, const void *data, unsigned len)
{
    if (fd < 0) return -EBADF;
    // Refused rather than split, so a reader never sees part of a message.
    if (len > PIPE_BUF) return -EINVAL;
    for (;;) {
        ssize_t n = write(fd, data, len);
        if (n == ssize_t(len)) return 0;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
        return -EIO; // cannot happen for len <= PIPE_BUF
    }
}

srv_stop_signals_blocked::srv_stop_signals_blocked()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    sigaddset(&stop, SIGQUIT);
    // saved_ keeps the caller's previous mask for the destructor to put back.
    pthread_sigmask(SIG_BLOCK, &stop, &saved_);
}

srv_stop_signals_blocked::~srv_stop_signals_blocked()
{
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

int srv_thread_create(pthread_t *thread, void *(*fn)(void *), void *arg)
{
    // The new thread inherits the creator's mask.
    srv_stop_signals_blocked blocked;
    return pthread_create(thread, nullptr, fn, arg);
}
