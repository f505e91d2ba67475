// The kernel link: "/dev/mvlink" opened once at start and watched by the event
// loop; the controller keeps it readable while requests are pending.
#include "client/hcd.h"

#include <event2/event.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "client/mvsrv.h"

namespace {

const char VENDOR[] = "Moriventa";

// Retries of a fetch the controller asks to repeat (EAGAIN, ERESTART,
// ETIMEDOUT) before the callback gives up until the next readiness.
constexpr int FETCH_RETRIES = 100;

} // namespace

int hcd_init(mvsrv_ctx *ctx)
{
    log_ctx *log = &ctx->logger;
    int fd = open(HCD_LINK_PATH, O_RDONLY);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) {
            log_error(log, "%s Host Controller Link ('%s') not found! ", VENDOR, HCD_LINK_PATH);
            log_error(log, "seems like kernel module ('mvhc.ko') is not loaded.");
        } else if (err == EMLINK) {
            log_error(log, "other daemon is running");
        } else {
            log_error(log, "failed to open %s Host Controller Link!", VENDOR);
        }
        return -1;
    }
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        log_error(log, "unable to set flags: %d", -errno);
        close(fd);
        return -1;
    }
    ctx->hcd_fd = fd;
    ctx->hcd_ev = event_new(ctx->base, fd, EV_READ | EV_PERSIST, hcd_event_cb, ctx);
    if (!ctx->hcd_ev) {
        log_error(log, "unable to create an event");
        close(fd);
        ctx->hcd_fd = -1;
        return -1;
    }
    if (event_add(ctx->hcd_ev, nullptr) != 0) {
        log_error(log, "unable to add an event");
        event_free(ctx->hcd_ev);
        ctx->hcd_ev = nullptr;
        close(fd);
        ctx->hcd_fd = -1;
        return -1;
    }
    return fd;
}

void hcd_close(mvsrv_ctx *ctx)
{
    if (ctx->hcd_ev) {
        event_free(ctx->hcd_ev);
        ctx->hcd_ev = nullptr;
    }
    if (ctx->hcd_fd >= 0) {
        close(ctx->hcd_fd);
        ctx->hcd_fd = -1;
    }
}

int hcd_port_enable(mvsrv_ctx *ctx, uint32_t port, uint32_t speed)
{
    uint8_t arg[HCD_PORT_SIZE];
    hcd_put_u32(arg, port ? port - 1 : 0xFFFFFFFFu);
    hcd_put_u32(arg + 4, speed);
    if (ioctl(ctx->hcd_fd, IOCTL_PORT_ENABLE, arg) < 0) {
        log_error(&ctx->logger, "enable port %d with speed %d: error %d", int(port), int(speed), -errno);
        return -1;
    }
    const int enabled = int(hcd_get_u32(arg)) + 1;
    log_debug(&ctx->logger, "enable port %d with speed %d", enabled, int(speed));
    return enabled;
}

int hcd_port_disable(mvsrv_ctx *ctx, hcd_port_pair *pair)
{
    if (pair->port == 0) {
        log_debug(&ctx->logger, "port is already disabled");
        return 0;
    }
    uint8_t arg[HCD_PORT_SIZE];
    hcd_put_u32(arg, pair->port - 1);
    hcd_put_u32(arg + 4, pair->speed);
    int res = ioctl(ctx->hcd_fd, IOCTL_PORT_DISABLE, arg);
    if (res < 0)
        log_error(&ctx->logger, "disable port %d: error %d", int(pair->port), -errno);
    else
        log_debug(&ctx->logger, "disable port %d", int(pair->port));
    pair->port = 0;
    pair->speed = 0;
    return res < 0 ? res : 0;
}

int hcd_get_dev_addr(mvsrv_ctx *ctx, const hcd_port_pair *pair, uint32_t *bus, uint32_t *devnum)
{
    uint8_t arg[HCD_DEV_ADDR_SIZE] = {};
    hcd_put_u32(arg, pair->port - 1);
    hcd_put_u32(arg + 4, pair->speed);
    int res = ioctl(ctx->hcd_fd, IOCTL_GET_DEV_ADDR, arg);
    if (res < 0) {
        *bus = *devnum = 0;
        log_error(&ctx->logger, "unable to get device address: port %i: %i", int(pair->port), errno);
        return res;
    }
    *bus = hcd_get_u32(arg + 8);
    *devnum = hcd_get_u32(arg + 12);
    log_debug(&ctx->logger, "bus %i device %i port %i", int(*bus), int(*devnum), int(pair->port));
    return 0;
}

int hcd_complete_urb(mvsrv_ctx *ctx, uint8_t *record)
{
    int res = ioctl(ctx->hcd_fd, IOCTL_COMPLETE, record);
    if (res < 0)
        log_error(&ctx->logger, "ioctl(COMPLETE): error %d", -errno);
    else
        log_debug(&ctx->logger, "ioctl(COMPLETE): successful");
    return res;
}

int hcd_complete(mvsrv_ctx *ctx, uint8_t *record)
{
    return hcd_complete_urb(ctx, record);
}

void hcd_event_cb(int fd, short, void *arg)
{
    auto *ctx = static_cast<mvsrv_ctx *>(arg);
    log_ctx *log = &ctx->logger;
    uint8_t hdr[HCD_URB_HDR_SIZE];
    for (int attempt = 0;; attempt++) {
        if (attempt == FETCH_RETRIES) {
            log_warning(log, "ioctl(IOCTL_GET_URB_HDR): no request after %d attempts", FETCH_RETRIES);
            return;
        }
        if (ioctl(fd, IOCTL_GET_URB_HDR, hdr) >= 0)
            break;
        const int err = errno;
        if (err == EAGAIN || err == ERESTART)
            continue;
        if (err == ETIMEDOUT) {
            log_warning(log, "ioctl(IOCTL_GET_URB_HDR): canceled");
            continue;
        }
        if (err == EINVAL) {
            log_warning(log, "ioctl(IOCTL_GET_URB_HDR): no pending urb");
            return;
        }
        log_error(log, "ioctl(IOCTL_GET_URB_HDR): error %d", -err);
        return;
    }
    // No device record holds a virtual port yet: the request has no device
    // to go to and is left without completion.
    const int port = int(hcd_get_u32(hdr + HCD_HDR_PORT)) + 1;
    log_warning(log, "urb submitted, but device not found: port %d", port);
}
