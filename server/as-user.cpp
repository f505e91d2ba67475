// A job run in a short-lived child process with a front end's user's own
// identity (see as-user.h). The child speaks to the caller over a
// sequenced-packet socket pair, one message per piece: 'd' and the bytes,
// 'e' and the job's result and stage (the last message), or 'i' and the
// errno of an identity that could not be taken. The daemon's end is
// non-blocking and watched by the main loop; a task stays on the list of
// children until its child is reaped.
#include "server/as-user.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <new>

#include <linux/capability.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "chan/deferred.h"
#include "chan/evt.h"
#include "runtime/ilist.h"
#include "runtime/log.h"
#include "server/conf-limits.h"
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

[[noreturn]] void child_main(int link_fd, const as_user_identity &who, as_user_job job, const void *arg)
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

} // namespace

struct as_user_task {
    pid_t pid;
    uid_t uid;
    gid_t gid;
    size_t group_count;
    int fd;            // the daemon's end of the link; -1 once the task has ended
    int limit_timer;   // deferred action of the time limit; -1 when none
    int reap_timer;    // deferred action of the next reaping try; -1 when none
    unsigned reap_delay_ms;
    bool answered;     // the child sent its last message and is ending on its own
    as_user_sink sink; // NULL once nobody waits for the task
    void *sink_arg;
    as_user_done done;
    void *done_arg;
    as_user_task *next;
    as_user_task **prev_next;
};

namespace {

as_user_task *children; // every task whose child is not reaped yet

// Messages taken from one child in one pass of the loop, so that a fast
// job does not keep the loop to itself.
constexpr int MESSAGES_PER_PASS = 64;
// Reaping tries after the end: the first at once, then after 2 ms doubling
// up to a second (a killed child that a file system holds ends later).
constexpr unsigned REAP_FIRST_MS = 2, REAP_MAX_MS = 1000;

void free_task(as_user_task *t)
{
    ilist_unlink(t);
    if (t->reap_timer >= 0)
        deferred_cancel(t->reap_timer);
    delete t;
}

// True once the child is reaped (the task is freed then).
bool try_reap(as_user_task *t)
{
    int st;
    pid_t r;
    while ((r = waitpid(t->pid, &st, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0)
        return false;
    if (r < 0)
        log_error(&logger, "unable to reap the work for uid %u (pid %d): %s", unsigned(t->uid), int(t->pid),
                  strerror(errno));
    else if (WIFSIGNALED(st) && WTERMSIG(st) != SIGKILL)
        log_warning(&logger, "the work for uid %u (pid %d) ended by signal %d", unsigned(t->uid), int(t->pid),
                    WTERMSIG(st));
    free_task(t);
    return true;
}

void reap_later(as_user_task *t);

void reap_cb(int, void *arg)
{
    auto *t = static_cast<as_user_task *>(arg);
    t->reap_timer = -1;
    if (!try_reap(t))
        reap_later(t);
}

void reap_later(as_user_task *t)
{
    const unsigned ms = t->reap_delay_ms;
    t->reap_delay_ms = ms * 2 > REAP_MAX_MS ? REAP_MAX_MS : ms * 2;
    t->reap_timer = deferred_run(reap_cb, {time_t(ms / 1000), suseconds_t(ms % 1000 * 1000)}, t);
    if (t->reap_timer < 0)
        log_error(&logger, "unable to wait for the end of the work for uid %u (pid %d)", unsigned(t->uid),
                  int(t->pid));
}

// Ends a task for its caller: the link is closed, the child killed (a
// child that answered is ending already) and reaped, now or later.
void end_task(as_user_task *t)
{
    if (t->fd < 0)
        return;
    evt_del(nullptr, t->fd, EVT_EVENT_READ);
    close(t->fd);
    t->fd = -1;
    if (t->limit_timer >= 0)
        deferred_cancel(t->limit_timer);
    t->limit_timer = -1;
    t->sink = nullptr;
    t->done = nullptr;
    kill(t->pid, SIGKILL);
    t->reap_delay_ms = REAP_FIRST_MS;
    if (!try_reap(t))
        reap_later(t);
}

// The task's end for its caller (r, res as as_user_done takes them).
void finish(as_user_task *t, int r, as_user_result res)
{
    const as_user_done done = t->done;
    void *const arg = t->done_arg;
    end_task(t); // may free t
    if (done)
        done(arg, r, res);
}

void limit_cb(int, void *arg)
{
    auto *t = static_cast<as_user_task *>(arg);
    t->limit_timer = -1;
    log_error(&logger, "the work for uid %u took more than %d ms: stopped", unsigned(t->uid), AS_USER_LIMIT_MS);
    finish(t, -ETIMEDOUT, {});
}

// One message from the child; false once the task has ended.
bool take_message(as_user_task *t, const uint8_t *msg, size_t length)
{
    const uint8_t tag = length ? msg[0] : 0;
    int32_t v[2] = {0, 0};
    const bool pair = (tag == MSG_END || tag == MSG_IDENTITY) && length == 1 + sizeof v;
    if (pair)
        std::memcpy(v, msg + 1, sizeof v);
    if (tag == MSG_DATA && length <= 1 + AS_USER_CHUNK) {
        if (!t->sink)
            return true;
        const int r = t->sink(t->sink_arg, msg + 1, length - 1);
        if (r == 0)
            return true;
        finish(t, r, {});
    } else if (tag == MSG_END && pair) {
        t->answered = true;
        finish(t, 0, {v[0], v[1]});
    } else if (tag == MSG_IDENTITY && pair) {
        t->answered = true;
        log_error(&logger, "unable to take on the identity of uid %u (gid %u, %zu groups): %s", unsigned(t->uid),
                  unsigned(t->gid), t->group_count, strerror(v[0]));
        finish(t, -EPERM, {});
    } else {
        log_error(&logger, "the work for uid %u answered out of turn", unsigned(t->uid));
        finish(t, -EIO, {});
    }
    return false;
}

void readable_cb(evt *, int fd, unsigned, void *arg)
{
    auto *t = static_cast<as_user_task *>(arg);
    // One byte more than a whole message: a longer one is seen as such.
    static uint8_t buf[1 + AS_USER_CHUNK + 1];
    for (int i = 0; i < MESSAGES_PER_PASS; i++) {
        const ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (got <= 0) {
            log_error(&logger, "the work for uid %u ended without an answer", unsigned(t->uid));
            finish(t, -EIO, {});
            return;
        }
        if (!take_message(t, buf, size_t(got)))
            return;
    }
}

} // namespace

int as_user_send(as_user_link *link, const void *data, size_t length)
{
    if (length > AS_USER_CHUNK)
        return -EMSGSIZE;
    return send_message(link->fd, MSG_DATA, data, length);
}

unsigned as_user_children_per_user()
{
    return limits.max_ui_per_user;
}

size_t as_user_children()
{
    size_t n = 0;
    for (const as_user_task *t = children; t; t = t->next)
        n++;
    return n;
}

int as_user_start(const as_user_identity &who, as_user_job job, const void *job_arg, as_user_sink sink,
                  void *sink_arg, as_user_done done, void *done_arg, as_user_task **task)
{
    // A child that answered is ending on its own; the others may be held
    // (a file system that never answers holds even a killed child).
    unsigned mine = 0;
    for (const as_user_task *t = children; t; t = t->next)
        mine += t->uid == who.uid && !t->answered;
    if (mine >= as_user_children_per_user()) {
        log_warning(&logger, "no work started for uid %u: %u of its children have not ended yet", unsigned(who.uid),
                    mine);
        return -EAGAIN;
    }
    auto *t = new (std::nothrow) as_user_task{};
    int sv[2];
    if (!t || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        const int e = t ? errno : ENOMEM;
        delete t;
        log_error(&logger, "unable to start the work for uid %u: %s", unsigned(who.uid), strerror(e));
        return -e;
    }
    const pid_t pid = fork();
    if (pid == 0)
        child_main(sv[1], who, job, job_arg);
    const int e = errno;
    close(sv[1]);
    if (pid < 0) {
        close(sv[0]);
        delete t;
        log_error(&logger, "unable to start the work for uid %u: %s", unsigned(who.uid), strerror(e));
        return -e;
    }
    *t = {.pid = pid,
          .uid = who.uid,
          .gid = who.gid,
          .group_count = who.groups.size(),
          .fd = sv[0],
          .limit_timer = -1,
          .reap_timer = -1,
          .reap_delay_ms = REAP_FIRST_MS,
          .answered = false,
          .sink = sink,
          .sink_arg = sink_arg,
          .done = done,
          .done_arg = done_arg,
          .next = nullptr,
          .prev_next = nullptr};
    ilist_push_front(&children, t);
    const int flags = fcntl(sv[0], F_GETFL);
    int r = flags < 0 || fcntl(sv[0], F_SETFL, flags | O_NONBLOCK) != 0 ? -errno : 0;
    if (r == 0)
        r = evt_add(nullptr, sv[0], EVT_EVENT_READ, readable_cb, t);
    if (r == 0) {
        t->limit_timer = deferred_run(limit_cb, {AS_USER_LIMIT_MS / 1000, AS_USER_LIMIT_MS % 1000 * 1000}, t);
        if (t->limit_timer < 0)
            r = -ENOMEM;
    }
    if (r != 0) {
        log_error(&logger, "unable to watch the work for uid %u: %s", unsigned(who.uid), strerror(-r));
        end_task(t);
        return r;
    }
    *task = t;
    return 0;
}

void as_user_cancel(as_user_task *task)
{
    if (task)
        end_task(task);
}

void as_user_shutdown()
{
    for (as_user_task *t = children, *next; t; t = next) {
        next = t->next;
        end_task(t); // may free t
    }
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        for (as_user_task *t = children, *next; t; t = next) {
            next = t->next;
            try_reap(t);
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long waited = long(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (!children || waited >= AS_USER_REAP_LIMIT_MS)
            break;
        const timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    while (as_user_task *t = children) {
        log_error(&logger, "the work for uid %u (pid %d) did not end: left behind", unsigned(t->uid), int(t->pid));
        free_task(t);
    }
}
