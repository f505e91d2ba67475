// A job run in a short-lived child process with a front end's user's own
// identity (see as-user.h). The child speaks to the caller over a
// sequenced-packet socket pair, one message per piece: 'd' and the bytes,
// 'e' and the job's result and stage (the last message), or 'i' and the
// errno of an identity that could not be taken.
#include "server/as-user.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <vector>

#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/log.h"
#include "server/srvglobals.h"

struct as_user_link {
    int fd;
};

namespace {

// The kernel's own calls: they change the calling process only (the C
// library's wrappers would try to reach threads that the child does not
// have) and touch no lock. 32-bit systems name the 32-bit-id forms apart.
#ifdef SYS_setgroups32
constexpr long SETGROUPS = SYS_setgroups32, SETRESGID = SYS_setresgid32, SETRESUID = SYS_setresuid32;
#else
constexpr long SETGROUPS = SYS_setgroups, SETRESGID = SYS_setresgid, SETRESUID = SYS_setresuid;
#endif

enum : uint8_t { MSG_DATA = 'd', MSG_END = 'e', MSG_IDENTITY = 'i' };

int send_message(int fd, uint8_t tag, const void *data, size_t length)
{
    iovec parts[2] = {{&tag, 1}, {const_cast<void *>(data), length}};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = length ? 2 : 1;
    for (;;) {
        if (sendmsg(fd, &m, MSG_NOSIGNAL) >= 0)
            return 0;
        if (errno != EINTR)
            return -errno;
    }
}

int send_pair(int fd, uint8_t tag, int32_t a, int32_t b)
{
    int32_t v[2] = {a, b};
    return send_message(fd, tag, v, sizeof v);
}

// Nothing of the daemon's descriptors stays with the job but its link.
void close_others(int keep)
{
    const unsigned k = unsigned(keep);
#ifdef SYS_close_range
    if ((k <= 3 || syscall(SYS_close_range, 3u, k - 1, 0u) == 0) &&
        syscall(SYS_close_range, k < 3 ? 3u : k + 1, ~0u, 0u) == 0)
        return;
#endif
    rlimit rl{};
    const rlim_t top = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 65536;
    for (rlim_t fd = 3; fd < top; fd++)
        if (int(fd) != keep)
            close(int(fd));
}

// The user's identity for every file access, and nothing of the daemon's
// rights: groups, group and effective (with it the file-system) user are
// the user's; the real and saved user stay root's, so that the user can
// neither signal nor trace the child. Every capability is dropped (leaving
// root as effective user emptied the effective set only), the child cannot
// be traced or dumped, and a check proves that no capability stayed (a
// process with the "no set-uid fix-up" security bit would keep them).
// 0 or the negative errno.
int take_identity(const as_user_identity &who)
{
    if (who.uid == 0)
        return -EPERM;
    if (syscall(SETGROUPS, who.groups.size(), who.groups.data()) != 0 ||
        syscall(SETRESGID, who.gid, who.gid, who.gid) != 0 || syscall(SETRESUID, 0, who.uid, 0) != 0)
        return -errno;
    __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &head, caps) != 0 || prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        return -errno;
    if (syscall(SYS_capget, &head, caps) != 0)
        return -errno;
    for (const auto &c : caps)
        if (c.effective || c.permitted || c.inheritable)
            return -EPERM;
    return 0;
}

[[noreturn]] void child_main(int link_fd, const as_user_identity &who, as_user_job job, void *arg)
{
    close_others(link_fd);
    if (const int r = take_identity(who); r != 0) {
        send_pair(link_fd, MSG_IDENTITY, -r, 0);
        _exit(1);
    }
    as_user_link link = {link_fd};
    int stage = 0;
    const int r = job(arg, &link, &stage);
    send_pair(link_fd, MSG_END, r, stage);
    _exit(0);
}

long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void reap(pid_t pid, bool kill_first)
{
    if (kill_first)
        kill(pid, SIGKILL);
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

int as_user_send(as_user_link *link, const void *data, size_t length)
{
    if (length > AS_USER_CHUNK)
        return -EMSGSIZE;
    return send_message(link->fd, MSG_DATA, data, length);
}

int as_user_run(const as_user_identity &who, as_user_job job, void *job_arg, as_user_sink sink, void *sink_arg,
                as_user_result *out)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        const int e = errno;
        log_error(&logger, "unable to start the work for uid %u: %s", unsigned(who.uid), strerror(e));
        return -e;
    }
    std::vector<uint8_t> buf(1 + AS_USER_CHUNK);
    const pid_t pid = fork();
    if (pid == 0)
        child_main(sv[1], who, job, job_arg);
    const int e = errno;
    close(sv[1]);
    if (pid < 0) {
        close(sv[0]);
        log_error(&logger, "unable to start the work for uid %u: %s", unsigned(who.uid), strerror(e));
        return -e;
    }
    const long deadline = now_ms() + AS_USER_LIMIT_MS;
    int r = -EIO;
    for (;;) {
        const long left = deadline - now_ms();
        pollfd p = {sv[0], POLLIN, 0};
        const int n = left > 0 ? poll(&p, 1, int(left)) : 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            log_error(&logger, "the work for uid %u took more than %d ms: stopped", unsigned(who.uid),
                      AS_USER_LIMIT_MS);
            r = -ETIMEDOUT;
            break;
        }
        const ssize_t got = n < 0 ? -1 : recv(sv[0], buf.data(), buf.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            log_error(&logger, "the work for uid %u ended without an answer", unsigned(who.uid));
            break;
        }
        const uint8_t tag = buf[0];
        int32_t v[2] = {0, 0};
        if ((tag == MSG_END || tag == MSG_IDENTITY) && size_t(got) == 1 + sizeof v)
            std::memcpy(v, buf.data() + 1, sizeof v);
        if (tag == MSG_DATA && sink) {
            r = sink(sink_arg, buf.data() + 1, size_t(got) - 1);
            if (r != 0)
                break;
        } else if (tag == MSG_END) {
            *out = {v[0], v[1]};
            r = 0;
            break;
        } else if (tag == MSG_IDENTITY) {
            log_error(&logger, "unable to take on the identity of uid %u (gid %u, %zu groups): %s",
                      unsigned(who.uid), unsigned(who.gid), who.groups.size(), strerror(v[0]));
            r = -EPERM;
            break;
        } else {
            log_error(&logger, "the work for uid %u answered out of turn", unsigned(who.uid));
            break;
        }
    }
    close(sv[0]);
    reap(pid, r != 0);
    return r;
}
