// Listening and connecting sockets: TCP.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/tcp.h>

#include "chan/net-internal.h"
#include "chan/net.h"
#include "runtime/check.h"
#include "runtime/log.h"

namespace {

// Listens on one IPv4 address (host byte order) and port.
int listen_tcp_on(evt *e, uint32_t addr, uint16_t port, net_accept_fn accept_cb)
{
    // Zeroing the whole structure leaves the padding after the address at zero as well.
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    // addr arrives in host byte order and htonl stores it as the network expects, so
    // INADDR_LOOPBACK (0x7F000001) becomes the bytes 127, 0, 0, 1.
    sa.sin_addr.s_addr = htonl(addr);
    sa.sin_port = htons(port);
    // net_listen() registers net_listen_tcp_cb with accept_cb as its argument and returns the
    // listening descriptor or a negative errno.
    return net_listen(AF_INET, e, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa, accept_cb);
}

} // namespace

int net_listen_tcp(evt *e, uint16_t port, net_accept_fn accept_cb)
{
    // INADDR_ANY: connections arrive on every local IPv4 address.
    return listen_tcp_on(e, INADDR_ANY, port, accept_cb);
}

int net_listen_tcp_local(evt *e, uint16_t port, net_accept_fn accept_cb)
{
    // Loopback only: only peers on this host can connect.
    return listen_tcp_on(e, INADDR_LOOPBACK, port, accept_cb);
}

int get_address_tcp(const char *host, const char *service, struct sockaddr_in *out, log_ctx *log)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // IPv4 TCP hints make every result a sockaddr_in; only the first result is used.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo *res = nullptr;
    const int rc = getaddrinfo(host, service, &hints, &res);
    // A nonzero rc is a getaddrinfo error code, returned as it is; res holds nothing to free then.
    if (rc != 0) {
        log_error(log, "getaddrinfo: %d", rc); // the line format ends the line
        return rc;
    }
    // The size check makes the memcpy below copy exactly one complete sockaddr_in.
    if (res->ai_addrlen != sizeof(struct sockaddr_in)) {
        log_error(log, "Size of returned address %d instead of %d", int(res->ai_addrlen),
                  int(sizeof(struct sockaddr_in)));
        freeaddrinfo(res);
        return -1;
    }
    memcpy(out, res->ai_addr, sizeof(struct sockaddr_in));
    freeaddrinfo(res);
    return 0;
}

int net_connect_tcp(evt *e, const char *host, const char *service, net_connect_fn cb, void *arg)
{
    log_ctx *log = evt_get_logger(e);
    struct sockaddr_in sa;
    const int rc = get_address_tcp(host, service, &sa, log);
    if (rc != 0)
        return rc;
    // Stays "unknown" in the debug line if inet_ntop() fails.
    char addr[INET_ADDRSTRLEN] = "unknown";
    inet_ntop(AF_INET, &sa.sin_addr, addr, sizeof addr);
    log_debug(log, "Connecting to %s:%u", addr, unsigned(ntohs(sa.sin_port)));
    return net_connect(AF_INET, e, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa, cb, arg);
}

void net_listen_tcp_cb(evt *e, int fd, unsigned events, void *arg)
{
    // The listener is registered for reading only, so no other event may arrive here.
    RT_CHECK(events == EVT_EVENT_READ);
    auto accept_cb = reinterpret_cast<net_accept_fn>(arg);
    log_ctx *log = evt_get_logger(e);
    // A real failure has already been reported to accept_cb inside net_accept_one(), so a negative
    // result leaves nothing to do.
    const int nfd = net_accept_one(e, fd, accept_cb);
    if (nfd < 0)
        return;

    // Numeric host: no reverse lookup may block the loop for a peer that has
    // not authenticated yet.
    char host[128] = "unknown";
    char port[8] = "unknown";
    struct sockaddr_storage ss;
    socklen_t sslen = sizeof ss;
    // If getpeername() fails, both strings stay "unknown".
    if (getpeername(nfd, reinterpret_cast<struct sockaddr *>(&ss), &sslen) == 0) {
        // Host and port are looked up separately, so a failure of one still leaves the other
        // shown.
        int rc = getnameinfo(reinterpret_cast<struct sockaddr *>(&ss), sslen, host, sizeof host,
                             nullptr, 0, NI_NUMERICHOST);
        if (rc != 0) {
            if (rc == EAI_OVERFLOW)
                log_warning(log, "Host name is longer than %d bytes", int(sizeof host));
            // The buffer's contents are unspecified after a failed lookup, so the placeholder is
            // written back.
            strcpy(host, "unknown");
        }
        rc = getnameinfo(reinterpret_cast<struct sockaddr *>(&ss), sslen, nullptr, 0, port,
                         sizeof port, NI_NUMERICSERV);
        if (rc != 0) {
            if (rc == EAI_OVERFLOW)
                log_warning(log, "Port is longer than %d bytes", int(sizeof port));
            strcpy(port, "unknown");
        }
    }
    log_debug(log, "Connected peer from %s:%s", host, port);

    // TCP options are set only after the descriptor is non-blocking; an errno value from either
    // step makes net_accept_hand_over() close the descriptor and report the error instead of
    // handing it over.
    int err = socket_set_nonblock(nfd, log);
    if (!err)
        err = socket_set_options_tcp(nfd, log);
    net_accept_hand_over(e, nfd, err, accept_cb);
}
