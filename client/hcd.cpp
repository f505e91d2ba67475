// The kernel link: "/dev/mvlink" opened once at start and watched by the event
// loop; the controller keeps it readable while requests are pending.
#include "client/hcd.h"

#include <event2/event.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "client/dev.h"
#include "client/mvsrv.h"
#include "client/server.h"
#include "client/ui.h"
#include "client/urb-int.h"
#include "client/urb.h"
#include "proto/wire.h"

namespace {

const char VENDOR[] = "Moriventa";

// Retries of a fetch the controller asks to repeat (EAGAIN, ERESTART,
// ETIMEDOUT) before the callback gives up until the next readiness.
constexpr int FETCH_RETRIES = 100;

// Delays between attempts to reopen a link that went away (s): doubling
// from the first up to the last.
constexpr uint32_t REOPEN_FIRST_S = 1;
constexpr uint32_t REOPEN_MAX_S = 30;

void arm_reopen(mvsrv_ctx *ctx);

void close_link(mvsrv_ctx *ctx)
{
    // The controller forgets the requests in flight when the link closes.
    mvsrv_urb_table_free(ctx);
    if (ctx->hcd_ev) {
        event_free(ctx->hcd_ev);
        ctx->hcd_ev = nullptr;
    }
    if (ctx->hcd_fd >= 0) {
        close(ctx->hcd_fd);
        ctx->hcd_fd = -1;
    }
}

// Every device record attached to a port of the controller, or waiting
// for one, of a server in the data phase.
template <class Fn>
void for_each_device(mvsrv_ctx *ctx, Fn fn)
{
    for (uint32_t s = 0; s < ctx->servers_cap && ctx->servers; s++) {
        mvsrv_server *server = ctx->servers[s];
        if (!server)
            continue;
        for (uint32_t i = 0; i < server->devices_cap && server->devices; i++)
            if (server->devices[i])
                fn(server->devices[i]);
    }
}

void reopen_cb(int, short, void *arg)
{
    auto *ctx = static_cast<mvsrv_ctx *>(arg);
    if (hcd_init(ctx) < 0) {
        ctx->hcd_retry_s = std::min(ctx->hcd_retry_s * 2, REOPEN_MAX_S);
        arm_reopen(ctx);
        return;
    }
    log_info(&ctx->logger, "%s Host Controller Link is back", VENDOR);
    ctx->hcd_lost = 0;
    ctx->hcd_retry_s = 0;
    // The devices taken off the lost controller are asked for again.
    for_each_device(ctx, [](mvsrv_device *d) {
        if (d->state == MVSRV_DEVICE_WAITING && d->info.available && d->info.holder == NET_HOLDER_NONE)
            mvsrv_device_connect(d);
    });
}

void arm_reopen(mvsrv_ctx *ctx)
{
    if (!ctx->hcd_retry_tmr)
        ctx->hcd_retry_tmr = evtimer_new(ctx->base, reopen_cb, ctx);
    const timeval tv = {time_t(ctx->hcd_retry_s), 0};
    if (!ctx->hcd_retry_tmr || evtimer_add(ctx->hcd_retry_tmr, &tv) != 0)
        log_error(&ctx->logger, "unable to add timer");
}

// The controller went away under the daemon (ENODEV): the link is closed
// and no longer watched, every device leaves its port and its server, and
// the link is opened again with a growing delay.
void link_lost(mvsrv_ctx *ctx)
{
    log_error(&ctx->logger, "%s Host Controller Link lost", VENDOR);
    close_link(ctx);
    ctx->hcd_lost = 1;
    for_each_device(ctx, [ctx](mvsrv_device *d) {
        if (d->plugged)
            dev_run_script(d, 0); // the device leaves its port
        d->port = d->speed = 0;
        d->plugged = 0;
        d->suspended = 0;
        if (d->addr_tmr)
            evtimer_del(d->addr_tmr);
        if (d->state == MVSRV_DEVICE_CONNECTED || d->state == MVSRV_DEVICE_CONNECTING) {
            mvsrv_net_send_device_disconnect(d);
            d->state = MVSRV_DEVICE_WAITING;
            mvsrv_device_ui_notify(ctx, -1, MQUI_NOTIFY_DEVICE_STATE_CHANGED, d->server->id, d->info.id, d);
        }
    });
    ctx->hcd_retry_s = REOPEN_FIRST_S;
    arm_reopen(ctx);
}

} // namespace

int hcd_init(mvsrv_ctx *ctx)
{
    log_ctx *log = &ctx->logger;
    int fd = open(HCD_LINK_PATH, O_RDONLY | O_CLOEXEC);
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
    if (ctx->hcd_retry_tmr) {
        event_free(ctx->hcd_retry_tmr);
        ctx->hcd_retry_tmr = nullptr;
    }
    close_link(ctx);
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
    // The device leaves the controller: what it still has in flight ends
    // here, and anything its server answers later is dropped.
    mvsrv_urb_fail_port(ctx, pair->port, -ENODEV);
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

namespace {

// Whether the isochronous packets of a request lie inside its data area:
// each packet ends within buffer_length and together they are not longer.
bool iso_frames_fit(const uint8_t *request)
{
    const uint64_t len = hcd_get_u32(request + HCD_HDR_BUFFER_LENGTH);
    const uint32_t n = hcd_get_u32(request + HCD_HDR_ISO_COUNT);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t *d = request + HCD_URB_HDR_SIZE + size_t(i) * HCD_ISO_DESC_SIZE;
        const uint64_t off = hcd_get_u32(d), plen = hcd_get_u32(d + 4);
        if (off + plen > len)
            return false;
        sum += plen;
    }
    return sum <= len;
}

// Fetches the rest of a request whose header is in `hdr` into `buf`. 1 when
// the record is in buf, 0 to fetch a fresh header, -1 to give up, -2 when
// the controller is gone.
int fetch_request(mvsrv_ctx *ctx, int fd, const uint8_t *hdr, size_t total, std::vector<uint8_t> &buf)
{
    log_ctx *log = &ctx->logger;
    std::memcpy(buf.data(), hdr, HCD_URB_HDR_SIZE);
    hcd_put_u32(buf.data(), uint32_t(total));
    if (ioctl(fd, IOCTL_GET_URB_BUF, buf.data()) < 0) {
        const int err = errno;
        if (err == EAGAIN || err == ERESTART)
            return 0;
        if (err == ETIMEDOUT) {
            log_warning(log, "ioctl(IOCTL_GET_URB_BUF): canceled");
            return 0;
        }
        if (err == ERANGE) {
            log_warning(log, "ioctl(IOCTL_GET_URB_BUF): wrong size");
            return 0;
        }
        if (err == EINVAL) {
            log_warning(log, "ioctl(IOCTL_GET_URB_BUF): no pending urb");
            return -1;
        }
        if (err == ENODEV)
            return -2;
        if (err != 0) {
            log_error(log, "ioctl(IOCTL_GET_URB_BUF): error %d", -err);
            return -1;
        }
    }
    if (hcd_get_u32(buf.data()) != total) {
        log_error(log, "ioctl(IOCTL_GET_URB_BUF): wrong size returned");
        return -1;
    }
    std::memcpy(buf.data(), hdr, HCD_URB_HDR_SIZE);
    return 1;
}

} // namespace

void mvsrv_device_suspend(mvsrv_device *device)
{
    mvsrv_ctx *ctx = device->server->ctx;
    log_debug(&ctx->logger, "dev 0x%x", device->info.id);
    device->suspended = 1;
    if (device->state != MVSRV_DEVICE_IDLE) {
        mvsrv_net_send_device_disconnect(device);
        device->state = MVSRV_DEVICE_WAITING;
        mvsrv_device_ui_notify(ctx, -1, MQUI_NOTIFY_DEVICE_STATE_CHANGED, device->server->id, device->info.id,
                               device);
    }
}

void mvsrv_device_resume(mvsrv_device *device)
{
    device->suspended = 0;
    mvsrv_device_unplug(device);
    const uint32_t r = mvsrv_device_connect(device);
    log_debug(&device->server->ctx->logger, "dev 0x%x: %hhu", device->info.id, uint8_t(r));
}

void hcd_event_cb(int fd, short, void *arg)
{
    auto *ctx = static_cast<mvsrv_ctx *>(arg);
    log_ctx *log = &ctx->logger;
    uint8_t hdr[HCD_URB_HDR_SIZE];
    uint8_t *request = hdr;
    size_t total = HCD_URB_HDR_SIZE;
    mvsrv_urb_table *t = mvsrv_urb_table_get(ctx);
    for (int attempt = 0;; attempt++) {
        if (attempt == FETCH_RETRIES) {
            log_warning(log, "ioctl(IOCTL_GET_URB_HDR): no request after %d attempts", FETCH_RETRIES);
            return;
        }
        if (ioctl(fd, IOCTL_GET_URB_HDR, hdr) < 0) {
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
            if (err == ENODEV) {
                link_lost(ctx);
                return;
            }
            log_error(log, "ioctl(IOCTL_GET_URB_HDR): error %d", -err);
            return;
        }
        const int64_t payload = hcd_request_payload(hdr);
        if (payload <= 0)
            break; // the header is the whole request (and the controller took it)
        total = HCD_URB_HDR_SIZE + size_t(payload);
        try {
            if (!t)
                throw std::bad_alloc();
            if (t->request.size() < total)
                t->request.resize(total);
        } catch (const std::bad_alloc &) {
            log_error(log, "no free memory: %d bytes", int(payload));
            return;
        }
        const int r = fetch_request(ctx, fd, hdr, total, t->request);
        if (r == -2) {
            link_lost(ctx);
            return;
        }
        if (r < 0)
            return;
        if (r > 0) {
            request = t->request.data();
            break;
        }
    }
    const uint32_t seq = hcd_get_u32(request + HCD_HDR_SEQ);
    const uint32_t function = hcd_get_u32(request + HCD_HDR_FUNCTION);
    const uint32_t port = hcd_get_u32(request + HCD_HDR_PORT) + 1;
    const bool submit = function == HCD_URB_SUBMIT;
    const bool isoch = submit && hcd_pipe_type(hcd_get_u32(request + HCD_HDR_PIPE)) == HCD_PIPE_ISOCHRONOUS;
    const uint32_t iso = isoch ? hcd_get_u32(request + HCD_HDR_ISO_COUNT) : 0;
    if (submit && hcd_request_payload(hdr) < 0) {
        // Longer than any record can be: it can only be refused.
        log_error(log, "ioctl(GET_URB): request too long");
        hcd_complete_status(ctx, seq, 0, -EINVAL);
        return;
    }

    // Every transfer the controller handed over is answered exactly once,
    // with an error when it cannot be served; resets, cancels, suspends and
    // resumes are finished by the controller itself.
    mvsrv_device *device = mvsrv_device_get_by_port(ctx, port);
    if (!device) {
        log_warning(log, "urb submitted, but device not found: port %d", int(port));
        if (submit)
            hcd_complete_status(ctx, seq, iso, -ENODEV);
        return;
    }
    if (isoch && !iso_frames_fit(request)) {
        log_error(log, "ioctl(GET_URB): wrong iso frames");
        hcd_complete_status(ctx, seq, iso, -EINVAL);
        return;
    }
    hcd_put_u32(request + HCD_HDR_PORT, port);
    log_debug(log, "submitting urb port %d", int(port));
    switch (function) {
    case HCD_URB_SUBMIT:
    case HCD_URB_RESET:
    case HCD_URB_CANCEL:
        mvsrv_net_submit_urb(device, request, total);
        break;
    case HCD_URB_SUSPEND:
        mvsrv_device_suspend(device);
        break;
    case HCD_URB_RESUME:
        mvsrv_device_resume(device);
        break;
    default:
        log_error(log, "unknown urb function: %u", function);
        break;
    }
    mvsrv_urb_trim(ctx);
}
