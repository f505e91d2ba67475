// Control socket. For now it only holds the name, so that a second daemon
// stops at start-up; front-end connections are closed at once until the
// control protocol is served here.
#include "server/ui.h"

#include <unistd.h>

#include "chan/net.h"
#include "runtime/log.h"
#include "server/srvglobals.h"

namespace {

void ui_accept_cb(evt *, int error, int fd)
{
    if (error) {
        log_error(&netlgr, "accept() failed: %d", error);
        return;
    }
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
    return 0;
}

void ui_deinit(void)
{
}
