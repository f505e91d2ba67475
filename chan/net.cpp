// Listening and connecting sockets: the family-independent part and UNIX
// stream sockets.
#include "chan/net.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "chan/net-internal.h"
#include "runtime/check.h"
#include "runtime/log.h"

void net_close_fd(int fd, log_ctx *log)
{
    // Linux releases the descriptor even when close() is interrupted: no
    // retry, which could close a descriptor reused meanwhile.
    if (close(fd) != 0 && errno != EINTR)
        log_error(log, "close: %d", errno);
}

namespace {

// A descriptor held in reserve for the listeners: when accept() fails for
// want of descriptors, the pending connection would keep the listener
// readable and the wait would return at once, again and again. Giving up
// the reserve lets accept() take the connection, which is closed at once.
int g_reserve_fd = -1;

void open_reserve()
{
    if (g_reserve_fd < 0)
        g_reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void refuse_pending_connection(int listen_fd)
{
    if (g_reserve_fd < 0)
        return;
    close(g_reserve_fd);
    g_reserve_fd = -1;
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
        close(fd);
    open_reserve();
}


} // namespace

int net_accept_one(evt *e, int listen_fd, net_accept_fn accept_cb)
{
    log_ctx *log = evt_get_logger(e);
    const int nfd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (nfd < 0) {
        const int err = errno;
        // A connection that vanished before it was taken leaves nothing to
        // accept; that is no failure worth reporting.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED)
            return -1;
        if (err == EMFILE || err == ENFILE)
            refuse_pending_connection(listen_fd);
        log_error(log, "accept: %d", err);
        accept_cb(e, err, -1);
        return -1;
    }
    return nfd;
}

void net_accept_hand_over(evt *e, int fd, int err, net_accept_fn accept_cb)
{
    if (err) {
        net_close_fd(fd, evt_get_logger(e));
        accept_cb(e, err, -1);
        return;
    }
    accept_cb(e, 0, fd);
}

int socket_set_nonblock(int fd, log_ctx *log)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        const int err = errno;
        log_error(log, "fcntl: %d", err);
        return err;
    }
    return 0;
}

int socket_set_options_tcp(int fd, log_ctx *log)
{
    static const int opts[][2] = {
        {SOL_SOCKET, SO_REUSEADDR},
        {SOL_SOCKET, SO_KEEPALIVE},
        {IPPROTO_TCP, TCP_NODELAY},
    };
    const int one = 1;
    for (const auto &o : opts) {
        if (setsockopt(fd, o[0], o[1], &one, sizeof one) != 0) {
            const int err = errno;
            log_error(log, "setsockopt: %d", err);
            return err;
        }
    }
    return 0;
}

int check_connection(int fd, log_ctx *log)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
        log_error(log, "getsockopt: %d", err);
    }
    return err;
}

int net_listen(int family, evt *e, const struct sockaddr *address, socklen_t length,
               net_accept_fn accept_cb)
{
    log_ctx *log = evt_get_logger(e);
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int err = errno;
        log_error(log, "socket: %d", err);
        return -err;
    }
    int err = socket_set_nonblock(fd, log);
    if (!err && family == AF_INET)
        err = socket_set_options_tcp(fd, log);
    if (!err && bind(fd, address, length) != 0) {
        err = errno;
        log_error(log, "bind: %d", err);
    }
    if (!err && listen(fd, 128) != 0) {
        err = errno;
        log_error(log, "listen: %d", err);
    }
    if (!err) {
        const int rc = evt_add(e, fd, EVT_EVENT_READ,
                               family == AF_UNIX ? net_listen_unix_cb : net_listen_tcp_cb,
                               reinterpret_cast<void *>(accept_cb));
        if (rc != 0)
            err = -rc;
    }
    if (err) {
        net_close_fd(fd, log);
        return -err;
    }
    open_reserve();
    return fd;
}

namespace {

// Fills a UNIX address: a path from the start of sun_path, or an abstract
// name after a NUL byte. with_nul also copies and counts the name's
// terminating NUL (only for paths: in the abstract namespace every byte of
// the address is part of the name).
// Returns the address length, or -ENAMETOOLONG.
int unix_address(int abstract, const char *name, bool with_nul, struct sockaddr_un *sa)
{
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    const size_t len = strlen(name) + (with_nul ? 1 : 0);
    const size_t offset = abstract ? 1 : 0;
    if (len + offset > sizeof sa->sun_path)
        return -ENAMETOOLONG;
    memcpy(sa->sun_path + offset, name, len);
    return int(offsetof(struct sockaddr_un, sun_path) + offset + len);
}

void remove_path(const char *name, log_ctx *log)
{
    if (unlink(name) != 0 && errno != ENOENT)
        log_error(log, "unlink: %d", errno);
}

} // namespace

int __net_listen_unix(int abstract, evt *e, const char *name, mode_t mode, net_accept_fn accept_cb)
{
    RT_CHECK(name != nullptr);
    log_ctx *log = evt_get_logger(e);
    struct sockaddr_un sa;
    const int len = unix_address(abstract, name, false, &sa);
    if (len < 0)
        return len;
    if (!abstract && unlink(name) != 0 && errno != ENOENT) {
        const int err = errno;
        log_error(log, "unlink: %d", err);
        return -err;
    }
    const int fd = net_listen(AF_UNIX, e, reinterpret_cast<struct sockaddr *>(&sa), socklen_t(len),
                              accept_cb);
    if (abstract)
        return fd;
    if (fd < 0) {
        remove_path(name, log);
        return fd;
    }
    if (chmod(name, mode) != 0) {
        log_error(log, "chmod: %d", errno);
        evt_del(e, fd, EVT_EVENT_READ);
        net_close_fd(fd, log);
        remove_path(name, log);
        return -1;
    }
    return fd;
}

int net_connect(int family, evt *e, const struct sockaddr *address, socklen_t length,
                net_connect_fn cb, void *arg)
{
    log_ctx *log = evt_get_logger(e);
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int err = errno;
        log_error(log, "socket: %d", err);
        return err;
    }
    int err = socket_set_nonblock(fd, log);
    if (!err && family == AF_INET)
        err = socket_set_options_tcp(fd, log);
    if (err) {
        net_close_fd(fd, log);
        return err;
    }
    int rc;
    do {
        rc = connect(fd, address, length);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        cb(0, fd, arg);
        return 0;
    }
    err = errno;
    if (err != EINPROGRESS) {
        log_info(log, "connect: %d", err);
        net_close_fd(fd, log);
        return err;
    }
    auto *rec = static_cast<net_connect_record *>(malloc(sizeof(net_connect_record)));
    if (!rec) {
        err = errno;
        log_error(log, "malloc fail");
        net_close_fd(fd, log);
        return err;
    }
    rec->cb = cb;
    rec->arg = arg;
    rc = evt_add(e, fd, EVT_EVENT_WRITE, net_connect_cb, rec);
    if (rc != 0) {
        free(rec);
        net_close_fd(fd, log);
        return -rc;
    }
    return 0;
}

int net_connect_unix(int abstract, evt *e, const char *name, net_connect_fn cb, void *arg)
{
    RT_CHECK(name != nullptr);
    struct sockaddr_un sa;
    // A path carries its terminating NUL; an abstract name is the same
    // address a listener of that name has, or it could not be reached.
    const int len = unix_address(abstract, name, !abstract, &sa);
    if (len < 0)
        return -len;
    return net_connect(AF_UNIX, e, reinterpret_cast<struct sockaddr *>(&sa), socklen_t(len), cb, arg);
}

void net_listen_unix_cb(evt *e, int fd, unsigned events, void *arg)
{
    RT_CHECK(events == EVT_EVENT_READ);
    auto accept_cb = reinterpret_cast<net_accept_fn>(arg);
    log_ctx *log = evt_get_logger(e);
    const int nfd = net_accept_one(e, fd, accept_cb);
    if (nfd < 0)
        return;
    net_accept_hand_over(e, nfd, socket_set_nonblock(nfd, log), accept_cb);
}

void net_connect_cb(evt *e, int fd, unsigned events, void *record)
{
    RT_CHECK(events == EVT_EVENT_WRITE);
    auto *rec = static_cast<net_connect_record *>(record);
    log_ctx *log = evt_get_logger(e);
    evt_del(e, fd, EVT_EVENT_WRITE);
    const int err = check_connection(fd, log);
    if (err)
        net_close_fd(fd, log);
    const net_connect_fn cb = rec->cb;
    void *const arg = rec->arg;
    free(rec);
    cb(err, err ? -1 : fd, arg);
}
