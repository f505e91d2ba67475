// Control socket. For now it holds the name, so that a second daemon stops at
// start-up, and greets each front end with the hello; the connection is then
// closed, as no request is served here yet.
#include "server/ui.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "chan/evt.h"
#include "chan/net.h"
#include "runtime/log.h"
#include "server/srvglobals.h"

namespace {

int listen_fd = -1;

void ui_accept_cb(evt *, int error, int fd)
{
    if (error) {
        log_error(&netlgr, "accept() failed: %d", error);
        return;
    }
    uint8_t hello[8];
    std::memcpy(hello, &MVUI_MAGIC, 4);
    std::memcpy(hello + 4, &MVUI_VERSION, 4);
    // A fresh socket's buffer takes 8 bytes at once. A front end that has
    // already gone makes the write fail (EPIPE or ECONNRESET), nothing more.
    ssize_t n;
    do
        n = write(fd, hello, sizeof hello);
    while (n < 0 && errno == EINTR);
    if (n != ssize_t(sizeof hello))
        log_warning(&netlgr, "failed to send the hello to a front end: %s",
                    n < 0 ? std::strerror(errno) : "short write");
    log_warning(&netlgr, "control protocol is not available; closing front-end connection");
    close(fd);
}

} // namespace

int ui_init(void)
{
    int fd = __net_listen_unix(1, nullptr, UI_SOCKET_NAME, 0, ui_accept_cb);
    if (fd < 0) {
        log_error(&netlgr, "failed to create UI socket: %d", fd);
        return fd;
    }
    listen_fd = fd;
    return 0;
}

void ui_deinit(void)
{
    if (listen_fd < 0)
        return;
    evt_del(nullptr, listen_fd, EVT_EVENT_READ);
    close(listen_fd);
    listen_fd = -1;
}
