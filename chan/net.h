// Listening and connecting sockets of the channel layer: non-blocking
// listeners on TCP and UNIX stream sockets (path or abstract name) whose new
// connections go to an accept callback, and non-blocking outgoing connections
// whose completion goes to a connect callback.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "chan/evt.h"

struct log_ctx;

// error 0 with the new descriptor (owned by the callback), or an errno value
// with fd -1.
using net_accept_fn = void (*)(evt *e, int error, int fd);
// error 0: connected, fd owned by the callback; otherwise the connection's
// pending error, and fd has already been closed.
using net_connect_fn = void (*)(int error, int fd, void *arg);

struct net_connect_record {
    net_connect_fn cb;
    void *arg;
};

// Listening descriptor, or a negative errno.
int net_listen(int family, evt *e, const struct sockaddr *address, socklen_t length,
               net_accept_fn accept_cb);
int net_listen_tcp(evt *e, uint16_t port, net_accept_fn accept_cb);
int net_listen_tcp_local(evt *e, uint16_t port, net_accept_fn accept_cb);
int __net_listen_unix(int abstract, evt *e, const char *name, mode_t mode,
                      net_accept_fn accept_cb);

// 0 (callback now or later), or a positive errno (no callback).
int net_connect(int family, evt *e, const struct sockaddr *address, socklen_t length,
                net_connect_fn cb, void *arg);
// 0, a getaddrinfo error code, -1, or a positive errno.
int net_connect_tcp(evt *e, const char *host, const char *service, net_connect_fn cb, void *arg);
// A path of at most 107 bytes (its terminating NUL is part of the address),
// or an abstract name of at most 107 bytes, addressed exactly as
// __net_listen_unix() listens on it. 0, or a positive errno (ENAMETOOLONG).
int net_connect_unix(int abstract, evt *e, const char *name, net_connect_fn cb, void *arg);

// 0, a getaddrinfo error code, or -1 when the address is not 16 bytes long.
int get_address_tcp(const char *host, const char *service, struct sockaddr_in *out, log_ctx *log);
int socket_set_options_tcp(int fd, log_ctx *log);
int socket_set_nonblock(int fd, log_ctx *log);
int check_connection(int fd, log_ctx *log);

void net_listen_unix_cb(evt *e, int fd, unsigned events, void *accept_cb);
void net_listen_tcp_cb(evt *e, int fd, unsigned events, void *accept_cb);
void net_connect_cb(evt *e, int fd, unsigned events, void *record);
