// The control socket's listener: a UNIX stream socket at "/tmp/mvsrv.sock"
// that any local user may connect to.
#include "client/ui.h"

#include <event2/event.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/mvsrv.h"

namespace {

void mvsrv_ui_accept_cb(int fd, short, void *arg)
{
    auto *ctx = static_cast<mvsrv_ctx *>(arg);
    int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
        // Out of descriptors: the pending connection is refused rather
        // than left to wake the loop again at once.
        mvsrv_accept_refuse(&ctx->ui_guard, fd, errno, &ctx->logger);
        return;
    }
    mvsrv_accept_ok(&ctx->ui_guard, &ctx->logger);
    // This build serves no front-end commands: the connection is closed.
    log_info(&ctx->logger, "front-end connection refused: no commands are served");
    shutdown(c, SHUT_RDWR);
    close(c);
}

int fail(mvsrv_ctx *ctx, int fd, const char *what, int err)
{
    log_error(&ctx->logger, "%s: %d", what, -err);
    close(fd);
    return 1;
}

} // namespace

int mvsrv_ui_create(mvsrv_ctx *ctx)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        log_error(&ctx->logger, "unable to create UI socket: %d", -errno);
        return 1;
    }
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        return fail(ctx, fd, "unable to set socket flags", errno);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    static_assert(sizeof MVSRV_UI_PATH <= sizeof sa.sun_path);
    memcpy(sa.sun_path, MVSRV_UI_PATH, sizeof MVSRV_UI_PATH);
    unlink(MVSRV_UI_PATH);
    // The socket is created with mode 0666 directly (no chmod of a path
    // afterwards, which could follow a link planted in its place).
    const mode_t old = umask(0111);
    int res = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    const int err = errno;
    umask(old);
    if (res != 0)
        return fail(ctx, fd, "unable to bind UI socket", err);
    if (listen(fd, 0) != 0)
        return fail(ctx, fd, "unable to listen UI socket", errno);
    ctx->ui_ev = event_new(ctx->base, fd, EV_READ | EV_PERSIST, mvsrv_ui_accept_cb, ctx);
    if (!ctx->ui_ev) {
        log_error(&ctx->logger, "unable to create an event");
        close(fd);
        return 1;
    }
    if (event_add(ctx->ui_ev, nullptr) != 0) {
        log_error(&ctx->logger, "unable to add an event");
        event_free(ctx->ui_ev);
        ctx->ui_ev = nullptr;
        close(fd);
        return 1;
    }
    ctx->ui_fd = fd;
    ctx->ui_first = ctx->ui_last = nullptr;
    return 0;
}

void mvsrv_ui_destroy(mvsrv_ctx *ctx)
{
    if (ctx->ui_ev)
        event_free(ctx->ui_ev);
    ctx->ui_ev = nullptr;
    if (ctx->ui_fd >= 0) {
        close(ctx->ui_fd);
        unlink(MVSRV_UI_PATH);
    }
    ctx->ui_fd = -1;
}

// No front end has a session on the control socket yet (the sessions and
// their command dispatch come with the control protocol); the notifiers
// record what they would send in the debug log.
int mvsrv_server_ui_notify(mvsrv_ctx *ctx, int except, int kind, uint32_t id, const void *record)
{
    if ((kind == 12 || kind == 13) && !record)
        return -1;
    log_debug(&ctx->logger, "ui notify %d: server %u (except %d)", kind, id, except);
    return 0;
}

int mvsrv_device_ui_notify(mvsrv_ctx *ctx, int except, int kind, uint32_t server_id,
                           uint32_t device_id, const mvsrv_device *device)
{
    if ((kind == 5 || kind == 9) && !device)
        return -1;
    log_debug(&ctx->logger, "ui notify %d: server %u device %u (except %d)", kind, server_id,
              device_id, except);
    return 0;
}
