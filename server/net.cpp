// Discovery broadcast of the server daemon: a datagram at start and then
// 60 s after each completed send.
#include "server/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "chan/deferred.h"
#include "chan/evt.h"
#include "chan/fdchan.h"
#include "runtime/byteorder.h"
#include "runtime/log.h"
#include "server/devusb.h"
#include "server/main.h"
#include "server/srvglobals.h"

namespace {

// Version words announced in the discovery datagram.
constexpr uint32_t DISCOVERY_PRODUCT_VERSION = 0x00060200;
constexpr uint32_t DISCOVERY_PROTOCOL_VERSION = 0x00050102;

void close_fd(int fd)
{
    while (close(fd) != 0 && errno == EINTR) {
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Discovery broadcast.

void discovery_state_init(discovery_state *d)
{
    d->sock = -1;
    d->channel = nullptr;
    d->timer = -1;
    std::memset(d->message, 0, sizeof d->message);
}

void discovery_build_message(uint8_t out[DISCOVERY_MESSAGE_SIZE], int port, bool password)
{
    rt::put_le32(out, uint32_t(port));
    rt::put_le32(out + 4, DISCOVERY_PRODUCT_VERSION);
    rt::put_le32(out + 8, DISCOVERY_PROTOCOL_VERSION);
    rt::put_le32(out + 12, password ? 1 : 0);
}

namespace {

void schedule_discovery(discovery_state *d)
{
    d->timer = deferred_run(send_discovery_pkt, {DISCOVERY_INTERVAL_S, 0}, d);
    if (d->timer == -1)
        log_error(&netlgr, "failed to set deferred discovery message");
}

// Stages of sending a discovery datagram, for telling one failure from
// another.
enum discovery_stage { DSC_SOCKET = 1, DSC_OPTIONS, DSC_CONNECT, DSC_ALLOC, DSC_SEND };

// A failure of the discovery datagram: an error the first time, the same
// failure on later tries only at debug level (it repeats every interval
// while nothing changes, e.g. no route for the broadcast).
void discovery_failed(discovery_state *d, int stage, int err, const char *what)
{
    if (d->failure.changed(stage << 16 | err))
        log_error(&netlgr, "%s: %s", what, std::strerror(err));
    else
        log_debug(&netlgr, "%s: %s (again)", what, std::strerror(err));
}

// Opens the broadcast socket and its channel. false after a logged failure,
// with nothing left open.
bool open_discovery_socket(discovery_state *d)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        discovery_failed(d, DSC_SOCKET, errno, "failed to create discovery socket");
        return false;
    }
    int one = 1;
    if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
        discovery_failed(d, DSC_OPTIONS, errno, "failed to set socket options");
        close_fd(s);
        return false;
    }
    struct sockaddr_in dst = {};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(DISCOVERY_PORT);
    dst.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    if (connect(s, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0) {
        discovery_failed(d, DSC_CONNECT, errno, "failed to connect UDP socket");
        close_fd(s);
        return false;
    }
    discovery_build_message(d->message, server_port,
                            server_password != nullptr && server_password[0] != '\0');
    fdchan *ch = fdchan_create(s, nullptr, d);
    if (!ch) {
        discovery_failed(d, DSC_ALLOC, ENOMEM, "failed to allocate memory");
        close_fd(s);
        return false;
    }
    fdchan_set_error_cb(ch, write_discovery_error_cb);
    d->sock = s;
    d->channel = ch;
    return true;
}

} // namespace

void send_discovery_pkt(int, void *arg)
{
    auto *d = static_cast<discovery_state *>(arg);
    d->timer = -1;
    if (d->sock < 0 && !open_discovery_socket(d)) {
        schedule_discovery(d);
        return;
    }
    log_debug(&netlgr, "sending discovery message");
    fdchan_write(d->channel, d->message, sizeof d->message, send_discovery_pkt_deferred);
}

void send_discovery_pkt_deferred(fdchan *, void *arg)
{
    auto *d = static_cast<discovery_state *>(arg);
    if (d->failure.changed(0))
        log_info(&netlgr, "discovery message sent again");
    schedule_discovery(d);
}

void write_discovery_error_cb(fdchan *ch, int, int error, void *arg)
{
    auto *d = static_cast<discovery_state *>(arg);
    discovery_failed(d, DSC_SEND, error, "failed to send discovery message");
    fdchan_destroy(ch);
    d->channel = nullptr;
    d->sock = -1;
    schedule_discovery(d);
}

void discovery_close(discovery_state *d)
{
    if (d->timer != -1) {
        deferred_cancel(d->timer);
        d->timer = -1;
    }
    if (d->channel) {
        // The main loop has ended, so the default evt would never run the
        // channel's deferred release: move the channel to an evt of its own
        // and run that once, which frees it and closes the socket.
        fdchan *ch = d->channel;
        evt_del(fdchan_get_evt(ch), fdchan_get_fd(ch), EVT_EVENT_READ | EVT_EVENT_WRITE);
        evt *own = evt_create();
        if (own)
            fdchan_set_evt(ch, own);
        fdchan_destroy(ch);
        if (own) {
            struct timeval zero = {0, 0};
            evt_dispatch_timeout(own, &zero);
            evt_destroy(own);
        }
    } else if (d->sock >= 0) {
        close_fd(d->sock);
    }
    d->channel = nullptr;
    d->sock = -1;
}
