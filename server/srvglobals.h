// Process-wide state of the server daemon that its USB device layer and its
// core share: the loggers, the wake-up pipes to the main thread and the
// command-line settings the device layer reads.
#pragma once

#include <cstdint>

#include <pthread.h>
#include <signal.h>

#include "runtime/log.h"

// Loggers: general (-v sys), network (-v net), USB (-v usb) and the channel
// layer's (only set up when the network level is debug).
extern log_ctx logger;
extern log_ctx netlgr;
extern log_ctx usblgr;
extern log_ctx fdchanlgr;

// Wake-up pipes to the main thread, each {read end, write end}; -1 while
// closed.
//   fd_device_list    1 byte: a device scan finished
//   fd_device_ready   1 byte: a device thread opened its device
//   fd_urb_completed  1 byte per completed request
//   fd_devusb_cnt     4 bytes (u32, host order): live device-thread count
// The write ends are non-blocking: the device layer never blocks on them
// while it holds a lock (see srv_pipe_write).
extern int fd_device_list[2];
extern int fd_device_ready[2];
extern int fd_urb_completed[2];
extern int fd_devusb_cnt[2];

// -K, -M: keyboards and mice may be shared by rules without vid:pid.
extern int autoshare_keyboard;
extern int autoshare_mouse;

// -n: hot-plug sources allowed (bit set, default all three).
enum : int {
    HOTPLUG_USBFS = 1,
    HOTPLUG_UDEV = 2,
    HOTPLUG_RESCAN = 4,
};
extern int hotplug_notifiers;

// Creates one wake-up pipe (close-on-exec, write end non-blocking).
// 0, or -errno; on failure both ends are -1.
int srv_pipe_open(int fds[2]);
// Creates the four pipes (close-on-exec, write ends non-blocking).
// 0, or -errno; on failure nothing stays open.
int srv_pipes_open(void);
// Closes every open pipe end and sets it to -1.
void srv_pipes_close(void);

// Writes `len` bytes (at most PIPE_BUF, so the write is all or nothing) to a
// wake-up pipe's non-blocking write end (see srv_pipe_open). 0 when written,
// -EAGAIN when the pipe is full, other -errno.
int srv_pipe_write(int fd, const void *data, unsigned len);

// The stop signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) are handled on the main thread only: the
// flag their handler sets is a volatile sig_atomic_t, which is only sound
// when the handler runs on the thread that reads it. Every other thread of
// the daemon, libusb's own included, starts with them blocked.
class srv_stop_signals_blocked {
public:
    srv_stop_signals_blocked();
    ~srv_stop_signals_blocked();
    srv_stop_signals_blocked(const srv_stop_signals_blocked &) = delete;
    srv_stop_signals_blocked &operator=(const srv_stop_signals_blocked &) = delete;

private:
    sigset_t saved_;
};

// pthread_create with the stop signals blocked in the new thread.
int srv_thread_create(pthread_t *thread, void *(*fn)(void *), void *arg);
