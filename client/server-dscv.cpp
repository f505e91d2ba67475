// The discovery listener: one UDP socket on port 33001 that receives the
// servers' 16-byte announcements.
#include "client/server-dscv.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "client/mvsrv.h"

namespace {

uint32_t get_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void dscv_cb(int fd, short, void *arg)
{
    auto *ctx = static_cast<mvsrv_ctx *>(arg);
    uint8_t buf[MVSRV_DISCOVERY_SIZE];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 0) {
        log_error(&ctx->logger, "unable to receive packet: %i", -errno);
        return;
    }
    if (n < ssize_t(sizeof buf)) {
        log_warning(&ctx->logger, "wrong packet size: %i", int(n));
        return;
    }
    char host[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
    log_debug(&ctx->logger, "discovery: %s:%hu, version 0x%x, protocol 0x%x, flags 0x%x", host,
              uint16_t(get_le32(buf)), get_le32(buf + 4), get_le32(buf + 8), get_le32(buf + 12));
}

} // namespace

void mvsrv_dscv_create(mvsrv_ctx *ctx)
{
    log_ctx *log = &ctx->logger;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        log_error(log, "unable to create discovery socket: %d", -errno);
        return;
    }
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        log_error(log, "unable to set socket flags: %d", -errno);
        close(fd);
        return;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(MVSRV_DISCOVERY_PORT);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        log_warning(log, "unable to bind discovery socket: %d", -errno);
        close(fd);
        return;
    }
    ctx->dscv_ev = event_new(ctx->base, fd, EV_READ | EV_PERSIST, dscv_cb, ctx);
    if (!ctx->dscv_ev) {
        log_error(log, "unable to create discovery event");
        close(fd);
        return;
    }
    if (event_add(ctx->dscv_ev, nullptr) != 0) {
        log_error(log, "unable to add discovery event");
        event_free(ctx->dscv_ev);
        ctx->dscv_ev = nullptr;
        close(fd);
        return;
    }
    ctx->dscv_fd = fd;
}

void mvsrv_dscv_close(mvsrv_ctx *ctx)
{
    if (ctx->dscv_ev)
        event_free(ctx->dscv_ev);
    ctx->dscv_ev = nullptr;
    if (ctx->dscv_fd >= 0)
        close(ctx->dscv_fd);
    ctx->dscv_fd = -1;
}
