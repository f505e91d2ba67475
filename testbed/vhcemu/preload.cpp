// Kernel-link stand-in, the half inside the program under test: loaded with
// LD_PRELOAD, it takes the opens of "/dev/mvlink" and the ioctl and close
// calls on the descriptors it handed out, and carries them to vhcemu over the
// socket named by $VHCEMU_LINK. Every other call passes straight through.
//
// The descriptor the program gets is a real one (the read end of a pipe that
// vhcemu keeps readable while requests are pending), so it can be watched by
// any event loop. Without a reachable vhcemu the open fails with ENOENT, as
// it does when the kernel module is not loaded.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <vector>

#include "hcdlink/hcd-link.h"
#include "testbed/vhcemu/link-wire.h"

using namespace vhc;

namespace {

// Descriptors handed out as "/dev/mvlink", each with its socket to vhcemu.
struct link_slot {
    int fd = -1;
    int sock = -1;
};

// The request fetched whole with the last GET_URB_HDR, which GET_URB_BUF
// then hands out without another exchange (the daemon reads the link from
// one thread; the mutex keeps a stray second caller safe).
struct fetched_request {
    int sock = -1;
    std::vector<uint8_t> record;
    size_t length = 0; // 0: none held
};
fetched_request fetched;
pthread_mutex_t fetched_mutex = PTHREAD_MUTEX_INITIALIZER;
constexpr int MAX_LINKS = 8;
link_slot links[MAX_LINKS];
std::atomic<int> links_open{0};
pthread_mutex_t links_mutex = PTHREAD_MUTEX_INITIALIZER;

template <class Fn>
Fn next_fn(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using close_fn = int (*)(int);
using ioctl_fn = int (*)(int, unsigned long, ...);

int real_close(int fd)
{
    static close_fn fn = next_fn<close_fn>("close");
    return fn(fd);
}

bool is_link_path(int dirfd, const char *path)
{
    if (!path)
        return false;
    (void)dirfd; // only the absolute path names the link
    return strcmp(path, HCD_LINK_PATH) == 0;
}

// The socket that carries fd's calls, or -1 when fd is not a link.
int link_socket(int fd)
{
    if (links_open.load(std::memory_order_acquire) == 0 || fd < 0)
        return -1;
    pthread_mutex_lock(&links_mutex);
    int sock = -1;
    for (auto &l : links)
        if (l.fd == fd)
            sock = l.sock;
    pthread_mutex_unlock(&links_mutex);
    return sock;
}

// One exchange with vhcemu: sends op with its data, reads the reply. Returns
// the call's result with errno set from the reply; out gets at most out_max
// bytes (*out_len their number). A broken link answers -1 / ENODEV.
int exchange(int sock, uint32_t op, const void *a, size_t alen, const void *b, size_t blen,
             void *out, size_t out_max, size_t *out_len, int *passed_fd, std::vector<uint8_t> *grow = nullptr)
{
    // The request in one call: head, then both parts.
    uint8_t head[8];
    put32(head, uint32_t(4 + alen + blen));
    put32(head + 4, op);
    iovec parts[3] = {{head, sizeof head}, {const_cast<void *>(a), alen}, {const_cast<void *>(b), blen}};
    size_t left = sizeof head + alen + blen;
    int first = 0;
    while (left) {
        msghdr m{};
        m.msg_iov = parts + first;
        m.msg_iovlen = size_t(3 - first);
        ssize_t n = sendmsg(sock, &m, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            errno = ENODEV;
            return -1;
        }
        left -= size_t(n);
        // Skip what went out.
        for (size_t done = size_t(n); done && first < 3;) {
            if (done >= parts[first].iov_len) {
                done -= parts[first].iov_len;
                parts[first].iov_len = 0;
                first++;
            } else {
                parts[first].iov_base = static_cast<uint8_t *>(parts[first].iov_base) + done;
                parts[first].iov_len -= done;
                done = 0;
            }
        }
    }
    // The reply: its head and, usually in the same call, its data straight
    // into the caller's buffer.
    uint8_t reply[12];
    char ctl[CMSG_SPACE(sizeof(int))] = {};
    iovec iov[2] = {{reply, sizeof reply}, {out, out ? out_max : 0}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = out && out_max ? 2 : 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    ssize_t n;
    do
        n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        errno = ENODEV;
        return -1;
    }
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            int fd;
            memcpy(&fd, CMSG_DATA(c), sizeof fd);
            if (passed_fd && *passed_fd < 0)
                *passed_fd = fd;
            else
                real_close(fd);
        }
    }
    size_t taken = 0;
    if (size_t(n) < sizeof reply) {
        if (!read_full(sock, reply + n, sizeof reply - size_t(n))) {
            errno = ENODEV;
            return -1;
        }
    } else {
        taken = size_t(n) - sizeof reply;
    }
    const uint32_t len = get32(reply);
    if (len < 8 || len > VHC_MAX_FRAME || taken > len - 8) {
        errno = ENODEV;
        return -1;
    }
    size_t data = len - 8 - taken;
    if (grow && len - 8 > out_max) {
        // out is grow's storage: it grows to the whole reply.
        grow->resize(len - 8);
        out = grow->data();
        out_max = grow->size();
    }
    uint8_t sink[512];
    while (data) {
        size_t chunk;
        void *dst;
        if (taken < out_max) {
            chunk = data < out_max - taken ? data : out_max - taken;
            dst = static_cast<uint8_t *>(out) + taken;
        } else {
            chunk = data < sizeof sink ? data : sizeof sink;
            dst = sink;
        }
        if (!read_full(sock, dst, chunk)) {
            errno = ENODEV;
            return -1;
        }
        if (dst != sink)
            taken += chunk;
        data -= chunk;
    }
    if (out_len)
        *out_len = taken;
    const int result = int(get32(reply + 4));
    errno = int(get32(reply + 8));
    return result;
}

int link_open(int flags)
{
    const char *path = getenv(LINK_ENV);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (!path || !*path || strlen(path) >= sizeof sa.sun_path) {
        errno = ENOENT;
        return -1;
    }
    memcpy(sa.sun_path, path, strlen(path));
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return -1;
    if (connect(sock, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        real_close(sock);
        errno = ENOENT; // no controller running
        return -1;
    }
    uint8_t req[8];
    put32(req, uint32_t(getpid()));
    put32(req + 4, uint32_t(flags));
    int fd = -1;
    int res = exchange(sock, VHC_OP_OPEN, req, sizeof req, nullptr, 0, nullptr, 0, nullptr, &fd);
    int err = errno;
    if (res < 0 || fd < 0) {
        if (fd >= 0)
            real_close(fd);
        real_close(sock);
        errno = res < 0 ? err : ENODEV;
        return -1;
    }
    if (!(flags & O_CLOEXEC))
        fcntl(fd, F_SETFD, 0);
    pthread_mutex_lock(&links_mutex);
    bool stored = false;
    for (auto &l : links) {
        if (l.fd < 0) {
            l.fd = fd;
            l.sock = sock;
            stored = true;
            break;
        }
    }
    if (stored)
        links_open.fetch_add(1, std::memory_order_release);
    pthread_mutex_unlock(&links_mutex);
    if (!stored) {
        real_close(fd);
        real_close(sock);
        errno = EMFILE;
        return -1;
    }
    return fd;
}

// GET_URB_HDR: the oldest request is fetched whole in one exchange; its
// header goes to the caller, the rest waits for GET_URB_BUF. A request held
// from an earlier fetch is answered again (the controller would still have
// it at the front).
int fetch_header(int sock, uint8_t *hdr)
{
    pthread_mutex_lock(&fetched_mutex);
    if (fetched.sock == sock && fetched.length) {
        memcpy(hdr, fetched.record.data(), HCD_URB_HDR_SIZE);
        pthread_mutex_unlock(&fetched_mutex);
        return 0;
    }
    fetched.sock = sock;
    fetched.length = 0;
    if (fetched.record.size() < HCD_URB_HDR_SIZE + 4096)
        fetched.record.resize(HCD_URB_HDR_SIZE + 4096);
    size_t got = 0;
    const int res = exchange(sock, VHC_OP_FETCH, nullptr, 0, nullptr, 0, fetched.record.data(), fetched.record.size(),
                             &got, nullptr, &fetched.record);
    const int err = errno;
    if (res == 0 && got < HCD_URB_HDR_SIZE) {
        pthread_mutex_unlock(&fetched_mutex);
        errno = ENODEV;
        return -1;
    }
    if (res == 0) {
        memcpy(hdr, fetched.record.data(), HCD_URB_HDR_SIZE);
        // Held only when more than the header came (the request is taken);
        // a bare header was either the whole request or one left queued.
        if (got > HCD_URB_HDR_SIZE) {
            fetched.length = got;
            hcd_put_u32(fetched.record.data(), uint32_t(got));
        }
    }
    pthread_mutex_unlock(&fetched_mutex);
    errno = err;
    return res;
}

int link_ioctl(int sock, unsigned long request, void *arg)
{
    uint8_t req[4];
    put32(req, uint32_t(request));
    size_t in = 0, out = 0;
    switch (request) {
    case IOCTL_PORT_ENABLE:
        in = out = HCD_PORT_SIZE;
        break;
    case IOCTL_PORT_DISABLE:
        in = HCD_PORT_SIZE;
        break;
    case IOCTL_GET_URB_HDR:
        out = HCD_URB_HDR_SIZE;
        break;
    case IOCTL_GET_DEV_ADDR:
        in = out = HCD_DEV_ADDR_SIZE;
        break;
    case IOCTL_GET_URB_BUF:
        // The buffer's first word holds its size; it is filled up to that.
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        in = 4;
        out = hcd_get_u32(static_cast<const uint8_t *>(arg));
        if (out > VHC_MAX_FRAME - 16) {
            errno = ERANGE;
            return -1;
        }
        break;
    case IOCTL_COMPLETE: {
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        const uint32_t total = hcd_get_u32(static_cast<const uint8_t *>(arg));
        if (total < HCD_URB_HDR_SIZE || total > VHC_MAX_FRAME - 16) {
            errno = EINVAL;
            return -1;
        }
        in = total;
        break;
    }
    default:
        errno = ENOTTY;
        return -1;
    }
    if ((in || out) && !arg) {
        errno = EFAULT;
        return -1;
    }
    if (request == IOCTL_GET_URB_HDR)
        return fetch_header(sock, static_cast<uint8_t *>(arg));
    if (request == IOCTL_GET_URB_BUF) {
        pthread_mutex_lock(&fetched_mutex);
        if (fetched.sock == sock && fetched.length) {
            // The record fetched with the header: handed out when the
            // caller's size is right, kept otherwise (as the controller
            // keeps the request).
            int res = 0;
            if (out != fetched.length) {
                errno = ERANGE;
                res = -1;
            } else {
                memcpy(arg, fetched.record.data(), fetched.length);
                fetched.length = 0;
            }
            pthread_mutex_unlock(&fetched_mutex);
            return res;
        }
        pthread_mutex_unlock(&fetched_mutex);
    }
    return exchange(sock, VHC_OP_IOCTL, req, sizeof req, arg, in, arg, out, nullptr, nullptr);
}

bool wants_mode(int flags)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

} // namespace

// ---------------------------------------------------------------------------
// The interposed calls.

#define OPEN_VARIANT(name, real_args, call_args, path_arg, dir_arg)           \
    extern "C" int name real_args                                              \
    {                                                                          \
        mode_t mode = 0;                                                       \
        if (wants_mode(flags)) {                                               \
            va_list ap;                                                        \
            va_start(ap, flags);                                               \
            mode = mode_t(va_arg(ap, int));                                    \
            va_end(ap);                                                        \
        }                                                                      \
        if (is_link_path(dir_arg, path_arg))                                   \
            return link_open(flags);                                           \
        using fn_t = int (*) real_args;                                        \
        static fn_t fn = next_fn<fn_t>(#name);                                 \
        return fn call_args;                                                   \
    }

OPEN_VARIANT(open, (const char *path, int flags, ...), (path, flags, mode), path, AT_FDCWD)
OPEN_VARIANT(open64, (const char *path, int flags, ...), (path, flags, mode), path, AT_FDCWD)
OPEN_VARIANT(openat, (int dirfd, const char *path, int flags, ...), (dirfd, path, flags, mode), path,
             dirfd)
OPEN_VARIANT(openat64, (int dirfd, const char *path, int flags, ...), (dirfd, path, flags, mode),
             path, dirfd)

// The fortified entry points (_FORTIFY_SOURCE) take no mode.
extern "C" int __open_2(const char *path, int flags)
{
    if (is_link_path(AT_FDCWD, path))
        return link_open(flags);
    static auto fn = next_fn<int (*)(const char *, int)>("__open_2");
    return fn(path, flags);
}

extern "C" int __open64_2(const char *path, int flags)
{
    if (is_link_path(AT_FDCWD, path))
        return link_open(flags);
    static auto fn = next_fn<int (*)(const char *, int)>("__open64_2");
    return fn(path, flags);
}

extern "C" int __openat_2(int dirfd, const char *path, int flags)
{
    if (is_link_path(dirfd, path))
        return link_open(flags);
    static auto fn = next_fn<int (*)(int, const char *, int)>("__openat_2");
    return fn(dirfd, path, flags);
}

extern "C" int __openat64_2(int dirfd, const char *path, int flags)
{
    if (is_link_path(dirfd, path))
        return link_open(flags);
    static auto fn = next_fn<int (*)(int, const char *, int)>("__openat64_2");
    return fn(dirfd, path, flags);
}

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    int sock = link_socket(fd);
    if (sock >= 0)
        return link_ioctl(sock, request, arg);
    static ioctl_fn fn = next_fn<ioctl_fn>("ioctl");
    return fn(fd, request, arg);
}

extern "C" int close(int fd)
{
    if (links_open.load(std::memory_order_acquire) != 0 && fd >= 0) {
        int sock = -1;
        pthread_mutex_lock(&links_mutex);
        for (auto &l : links) {
            if (l.fd == fd) {
                sock = l.sock;
                l.fd = l.sock = -1;
                links_open.fetch_sub(1, std::memory_order_release);
            }
        }
        pthread_mutex_unlock(&links_mutex);
        if (sock >= 0) {
            pthread_mutex_lock(&fetched_mutex);
            if (fetched.sock == sock)
                fetched.sock = -1, fetched.length = 0;
            pthread_mutex_unlock(&fetched_mutex);
            real_close(sock); // vhcemu sees the link closed
        }
    }
    return real_close(fd);
}
