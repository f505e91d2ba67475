// The control socket "/tmp/mvsrv.sock": the listener any local user may
// connect to, one session per front end (hello, frame reader), the writers
// that queue replies and notifications, and the notification fan-out.
#include "client/ui.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "client/dev.h"
#include "client/mvsrv.h"
#include "client/server.h"
#include "client/ui-int.h"
#include "runtime/limit-log.h"

namespace {

// The rule changes each user other than root may still ask for now.
struct change_budget {
    uid_t uid;
    double tokens;
    double at; // monotonic seconds of the last refill
};
std::vector<change_budget> budgets;

double now_s()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The user's budget, refilled up to now.
change_budget &budget_of(uid_t uid)
{
    const double now = now_s();
    for (change_budget &b : budgets)
        if (b.uid == uid) {
            b.tokens = std::min(MVSRV_UI_USER_CHANGES_BURST, b.tokens + (now - b.at) * MVSRV_UI_USER_CHANGES_PER_S);
            b.at = now;
            return b;
        }
    budgets.push_back({uid, MVSRV_UI_USER_CHANGES_BURST, now});
    return budgets.back();
}

bool changes_rules(uint32_t kind)
{
    return kind == MQUI_CMD_DEVICE_CONNECT || kind == MQUI_CMD_DEVICE_DISCONNECT || kind == MQUI_CMD_PORT_CONNECT ||
           kind == MQUI_CMD_PORT_DISCONNECT;
}

// A request that must wait (for the front end to read its output, for an
// import or export, for the user's budget) leaves the socket unread until
// it may be served: reading is switched off meanwhile, or else libevent,
// finding the input at its high mark after each call, would call the
// reader again at once, turn after turn.
void hold_requests(mvsrv_ui_session *s)
{
    bufferevent_disable(s->bev, EV_READ);
}

// The waiting request is looked at on the next turn, and reading goes on.
void release_requests(mvsrv_ui_session *s)
{
    bufferevent_enable(s->bev, EV_READ);
    bufferevent_trigger(s->bev, EV_READ, BEV_TRIG_IGNORE_WATERMARKS | BEV_TRIG_DEFER_CALLBACKS);
}

void budget_cb(int, short, void *arg)
{
    release_requests(static_cast<mvsrv_ui_session *>(arg));
}

// Whether the session may run a request of this kind now; if not, its
// reading goes on once the user's budget has room again.
bool within_budget(mvsrv_ui_session *s, uint32_t kind)
{
    if (!changes_rules(kind) || (s->peer_known && s->uid == 0))
        return true;
    change_budget &b = budget_of(s->peer_known ? s->uid : uid_t(-1));
    if (b.tokens >= 1.0) {
        b.tokens -= 1.0;
        return true;
    }
    if (!s->budget_tmr) {
        s->budget_tmr = evtimer_new(s->ctx->base, budget_cb, s);
        if (s->budget_tmr)
            event_priority_set(s->budget_tmr, MVSRV_PRIORITY_USERS);
    }
    const double wait = (1.0 - b.tokens) / MVSRV_UI_USER_CHANGES_PER_S;
    const timeval tv = {0, suseconds_t(wait * 1e6) + 1};
    if (!s->budget_tmr || evtimer_add(s->budget_tmr, &tv) != 0)
        log_warning(&s->ctx->logger, "unable to add timer");
    return false;
}

void drop(mvsrv_ui_session *s)
{
    // A session whose command is running is freed when the command returns.
    if (s->in_dispatch)
        s->dead = true;
    else
        mvsrv_ui_session_free(s);
}

void mvsrv_ui_read_cb(bufferevent *bev, void *arg)
{
    auto *s = static_cast<mvsrv_ui_session *>(arg);
    evbuffer *in = bufferevent_get_input(bev);
    // One request per turn: the rest waits for the next turn of the loop.
    for (bool served = false;; served = true) {
        if (served && evbuffer_get_length(in) >= MQUI_HDR_SIZE) {
            bufferevent_trigger(bev, EV_READ, BEV_TRIG_IGNORE_WATERMARKS | BEV_TRIG_DEFER_CALLBACKS);
            return;
        }
        const size_t have = evbuffer_get_length(in);
        if (have < MQUI_HDR_SIZE)
            return;
        uint8_t raw[MQUI_HDR_SIZE];
        if (evbuffer_copyout(in, raw, sizeof raw) != ssize_t(sizeof raw)) {
            mvsrv_ui_session_free(s);
            return;
        }
        const mqui_hdr h = mqui_hdr_decode(raw);
        // Judged on the header alone: an unknown command, or a size that
        // breaks its command's rule or bound, ends the connection before
        // any payload is taken.
        if (!mqui_command_known(h.kind)) {
            log_error(&s->ctx->logger, "unknown command: %u", h.kind);
            mvsrv_ui_session_free(s);
            return;
        }
        if (!mqui_request_header_ok(h)) {
            log_debug(&s->ctx->logger, "command %u: payload of %u bytes refused", h.kind, h.size);
            mvsrv_ui_session_free(s);
            return;
        }
        const size_t whole = MQUI_HDR_SIZE + size_t(h.size);
        if (have < whole)
            return;
        // While an import or export runs, requests wait for its end
        // (mvsrv_ui_resume), as they would behind it on the loop.
        if (s->ctx->settings_job) {
            s->job_wait = true;
            hold_requests(s);
            return;
        }
        // No reply while the front end has not read what it was sent: the
        // request waits until the output is read down (mvsrv_ui_write_cb).
        if (evbuffer_get_length(bufferevent_get_output(bev)) >= MVSRV_UI_REPLY_MARK) {
            s->output_wait = true;
            hold_requests(s);
            return;
        }
        const uint8_t *frame = evbuffer_pullup(in, ssize_t(whole));
        if (!frame) {
            // Cannot be made contiguous (no memory): dropped undispatched.
            evbuffer_drain(in, whole);
            continue;
        }
        if (!within_budget(s, h.kind)) {
            hold_requests(s);
            return;
        }
        s->in_dispatch = true;
        const int res = ui_dispatch_cmd(s, h, std::span<const uint8_t>(frame + MQUI_HDR_SIZE, h.size));
        s->in_dispatch = false;
        if (res != 0 || s->dead) {
            mvsrv_ui_session_free(s);
            return;
        }
        evbuffer_drain(in, whole);
    }
}

// The output went down to MVSRV_UI_REPLY_RESUME: waiting requests are
// served again.
void mvsrv_ui_write_cb(bufferevent *, void *arg)
{
    auto *s = static_cast<mvsrv_ui_session *>(arg);
    if (!s->output_wait)
        return;
    s->output_wait = false;
    release_requests(s);
}

void mvsrv_ui_event_cb(bufferevent *, short events, void *arg)
{
    if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR))
        mvsrv_ui_session_free(static_cast<mvsrv_ui_session *>(arg));
}

// Whether a user other than root already holds as many connections as the
// cap allows (root is never capped; neither is a peer whose credentials
// are unknown, which is refused every command that needs rights).
bool over_user_cap(const mvsrv_ctx *ctx, const mvsrv_ui_session *fresh)
{
    if (!fresh->peer_known || fresh->uid == 0)
        return false;
    uint32_t same = 0;
    for (const mvsrv_ui_session *o = ctx->ui_first; o; o = o->next)
        if (o != fresh && !o->dead && o->peer_known && o->uid == fresh->uid)
            same++;
    return same >= MVSRV_UI_PER_USER_MAX;
}

void mvsrv_ui_accept_cb(int fd, short, void *arg)
{
    auto *ctx = static_cast<mvsrv_ctx *>(arg);
    const int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
        // Out of descriptors: the pending connection is refused rather
        // than left to wake the loop again at once.
        mvsrv_accept_refuse(&ctx->ui_guard, fd, errno, &ctx->logger);
        return;
    }
    mvsrv_accept_ok(&ctx->ui_guard, &ctx->logger);
    mvsrv_ui_session *s = mvsrv_ui_session_new(ctx, c);
    if (!s)
        return;
    if (over_user_cap(ctx, s)) {
        // Logged at most once a second, with the count of those left out.
        static limit_log refusals;
        unsigned dropped = 0;
        if (limit_log_allow(&refusals, &dropped))
            log_warning(&ctx->logger,
                        "control connection of uid %u refused: %u connections already (%u refusals not logged)",
                        unsigned(s->uid), MVSRV_UI_PER_USER_MAX, dropped);
        // Closed before the hello leaves: the front end reads the end.
        mvsrv_ui_session_free(s);
    }
}

int fail(mvsrv_ctx *ctx, int fd, const char *what, int err)
{
    log_error(&ctx->logger, "%s: %d", what, -err);
    close(fd);
    return 1;
}

// Sends a notification frame to every session that has them on, except
// the one with descriptor `except`. A session that cannot take it is
// dropped; the others still get it. 0, or -1 when the frame could not be
// built or every session it was for failed to take it.
int fan_out(mvsrv_ctx *ctx, int except, const std::vector<uint8_t> &frame)
{
    if (frame.empty())
        return -1;
    bool failed = false, delivered = false;
    for (mvsrv_ui_session *s = ctx->ui_first, *next; s; s = next) {
        next = s->next;
        if (s->fd == except || !s->notifications || s->dead)
            continue;
        if (mvsrv_ui_write_notification(s, frame) == 0) {
            delivered = true;
            continue;
        }
        failed = true;
        log_info(&ctx->logger, "front end %d does not take its notifications: disconnected", s->fd);
        drop(s);
    }
    return failed && !delivered ? -1 : 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Sessions.

mvsrv_ui_session *mvsrv_ui_session_new(mvsrv_ctx *ctx, int fd)
{
    auto *s = static_cast<mvsrv_ui_session *>(calloc(1, sizeof(mvsrv_ui_session)));
    if (!s) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
        return nullptr;
    }
    static uint64_t serials = 0;
    s->ctx = ctx;
    s->fd = fd;
    s->serial = ++serials;
    // The kernel keeps the credentials of the process that connected.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
        s->peer_known = true;
        s->uid = cred.uid;
        s->gid = cred.gid;
    } else {
        s->peer_error = len != sizeof cred ? EPROTO : errno;
    }
    // The socket buffer closes the descriptor when it is freed, once the
    // event loop no longer watches it: a descriptor closed before that
    // could be given to the next front end and lose that one's events.
    s->bev = bufferevent_socket_new(ctx->base, fd, BEV_OPT_DEFER_CALLBACKS | BEV_OPT_CLOSE_ON_FREE);
    if (!s->bev) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
        free(s);
        return nullptr;
    }
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        shutdown(fd, SHUT_RDWR);
        bufferevent_free(s->bev);
        free(s);
        return nullptr;
    }
    bufferevent_setcb(s->bev, mvsrv_ui_read_cb, mvsrv_ui_write_cb, mvsrv_ui_event_cb, s);
    // Other users' requests wait while the devices have work; a connection
    // is not read beyond what its requests need.
    if (s->peer_known && s->uid != 0)
        bufferevent_priority_set(s->bev, MVSRV_PRIORITY_USERS);
    bufferevent_setwatermark(s->bev, EV_READ, 0, MVSRV_UI_INPUT_MAX);
    bufferevent_setwatermark(s->bev, EV_WRITE, MVSRV_UI_REPLY_RESUME, 0);
    uint8_t hello[MQUI_HELLO_SIZE];
    mqui_hello_encode(hello);
    if (bufferevent_enable(s->bev, EV_READ | EV_WRITE) != 0 || bufferevent_write(s->bev, hello, sizeof hello) != 0) {
        shutdown(fd, SHUT_RDWR);
        bufferevent_free(s->bev);
        free(s);
        return nullptr;
    }
    s->prev = ctx->ui_last;
    if (ctx->ui_last)
        ctx->ui_last->next = s;
    else
        ctx->ui_first = s;
    ctx->ui_last = s;
    return s;
}

void mvsrv_ui_session_free(mvsrv_ui_session *s)
{
    mvsrv_ctx *ctx = s->ctx;
    if (s->prev)
        s->prev->next = s->next;
    else
        ctx->ui_first = s->next;
    if (s->next)
        s->next->prev = s->prev;
    else
        ctx->ui_last = s->prev;
    if (s->budget_tmr)
        event_free(s->budget_tmr);
    // The peer sees the end at once; the descriptor itself is closed by the
    // socket buffer once the event loop has let go of it.
    shutdown(s->fd, SHUT_RDWR);
    bufferevent_free(s->bev);
    // A user's budget is forgotten once it is whole again (a user cannot
    // refill it by connecting anew).
    if (s->peer_known && s->uid != 0 && budget_of(s->uid).tokens >= MVSRV_UI_USER_CHANGES_BURST) {
        const uid_t uid = s->uid;
        std::erase_if(budgets, [uid](const change_budget &o) { return o.uid == uid; });
    }
    free(s);
}

int mvsrv_ui_write(mvsrv_ui_session *s, const std::vector<uint8_t> &frame)
{
    if (s->dead || frame.empty())
        return -1;
    return bufferevent_write(s->bev, frame.data(), frame.size()) == 0 ? 0 : -1;
}

int mvsrv_ui_write_notification(mvsrv_ui_session *s, const std::vector<uint8_t> &frame)
{
    // What the kernel would not take stays here; past the bound the front
    // end is taken for one that does not read.
    if (evbuffer_get_length(bufferevent_get_output(s->bev)) >= MVSRV_UI_BACKLOG_MAX)
        return -1;
    return mvsrv_ui_write(s, frame);
}

// ---------------------------------------------------------------------------
// The listener.

namespace {

// What stood at the control socket's path, now at `path` inside the
// daemon's own directory `dir`: removed, but for a directory that holds
// something, which stays there and the directory is handed to its owner.
// True when it was kept.
bool remove_leftover(mvsrv_ctx *ctx, const char *dir, const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return false;
    if (S_ISSOCK(st.st_mode) && st.st_uid == 0) {
        unlink(path); // an earlier daemon's
        return false;
    }
    if (!S_ISDIR(st.st_mode) ? unlink(path) == 0 : rmdir(path) == 0) {
        log_warning(&ctx->logger, "%s: a file of uid %u (mode %o) replaced", MVSRV_UI_PATH, unsigned(st.st_uid),
                    unsigned(st.st_mode));
        return false;
    }
    if (chown(dir, st.st_uid, st.st_gid) != 0)
        log_warning(&ctx->logger, "unable to hand %s to uid %u: %d", dir, unsigned(st.st_uid), -errno);
    log_warning(&ctx->logger, "%s: a directory of uid %u replaced, kept as %s", MVSRV_UI_PATH, unsigned(st.st_uid),
                path);
    return true;
}

// Whether a failed move met something other than what the exchange before
// it saw at the path: a directory that appeared there (the move cannot
// replace it).
bool path_changed(int err)
{
    return err == EISDIR || err == ENOTDIR || err == ENOTEMPTY || err == EEXIST;
}

} // namespace

int mvsrv_ui_create(mvsrv_ctx *ctx)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_error(&ctx->logger, "unable to create UI socket: %d", -errno);
        return 1;
    }
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        return fail(ctx, fd, "unable to set socket flags", errno);
    // The instance lock is held, so whatever stands at the path is a
    // leftover: the socket of a daemon gone, or a file, socket, link or
    // directory someone else put there. The socket is bound in a directory
    // of its own and exchanged with the path in one step, so no one can take
    // the path between a removal and the bind; what stood there lands in
    // that directory, never followed (a link itself, not what it points to):
    // a file, socket or link is removed, an empty directory too, and a
    // directory with something in it is kept for its owner there.
    char dir[] = MVSRV_UI_PATH ".XXXXXX";
    if (!mkdtemp(dir))
        return fail(ctx, fd, "unable to bind UI socket", errno);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const int len = snprintf(sa.sun_path, sizeof sa.sun_path, "%s/s", dir);
    static_assert(sizeof MVSRV_UI_PATH + 9 <= sizeof sa.sun_path);
    // The socket is created with mode 0666 directly (no chmod of a path
    // afterwards, which could follow a link planted in its place).
    const mode_t old = umask(0111);
    int res = bind(fd, reinterpret_cast<sockaddr *>(&sa), socklen_t(offsetof(sockaddr_un, sun_path) + len + 1));
    int err = errno;
    umask(old);
    // Listening before it takes the path: it answers as soon as it is there.
    if (res == 0 && listen(fd, 0) != 0) {
        err = errno;
        unlink(sa.sun_path);
        rmdir(dir);
        return fail(ctx, fd, "unable to listen UI socket", err);
    }
    bool kept = false;
    if (res == 0) {
        // What stands at the path may change between the exchange and the
        // move (someone making and removing a directory there): both are
        // tried again, a bounded number of times.
        for (int tries = 1;; tries++) {
            res = renameat2(AT_FDCWD, sa.sun_path, AT_FDCWD, MVSRV_UI_PATH, RENAME_EXCHANGE);
            err = errno;
            if (res == 0) {
                kept = remove_leftover(ctx, dir, sa.sun_path);
                break;
            }
            if (err == ENOENT || err == EINVAL) {
                // Nothing there (or a file system that cannot exchange): a
                // plain move, which replaces anything but a directory.
                res = rename(sa.sun_path, MVSRV_UI_PATH);
                err = errno;
                if (res == 0)
                    break;
            }
            if (tries == MVSRV_UI_TAKE_TRIES || !path_changed(err))
                break;
            log_info(&ctx->logger, "%s changed while it was taken (%d): trying again", MVSRV_UI_PATH, -err);
        }
        if (res != 0)
            unlink(sa.sun_path);
    }
    if (!kept)
        rmdir(dir);
    if (res != 0)
        return fail(ctx, fd, "unable to bind UI socket", err);
    ctx->ui_ev = event_new(ctx->base, fd, EV_READ | EV_PERSIST, mvsrv_ui_accept_cb, ctx);
    if (!ctx->ui_ev) {
        log_error(&ctx->logger, "unable to create an event");
        close(fd);
        return 1;
    }
    // New connections (any user's) wait while the devices have work.
    event_priority_set(ctx->ui_ev, MVSRV_PRIORITY_USERS);
    if (event_add(ctx->ui_ev, nullptr) != 0) {
        log_error(&ctx->logger, "unable to add an event");
        event_free(ctx->ui_ev);
        ctx->ui_ev = nullptr;
        close(fd);
        return 1;
    }
    ctx->ui_fd = fd;
    ctx->ui_first = ctx->ui_last = nullptr;
    return 0;
}

void mvsrv_ui_destroy(mvsrv_ctx *ctx)
{
    ui_file_stop(ctx);
    while (ctx->ui_first)
        mvsrv_ui_session_free(ctx->ui_first);
    if (ctx->ui_ev)
        event_free(ctx->ui_ev);
    ctx->ui_ev = nullptr;
    if (ctx->ui_fd >= 0) {
        close(ctx->ui_fd);
        struct stat st;
        if (lstat(MVSRV_UI_PATH, &st) == 0 && S_ISSOCK(st.st_mode))
            unlink(MVSRV_UI_PATH);
    }
    ctx->ui_fd = -1;
}

// ---------------------------------------------------------------------------
// Notifications.

int mvsrv_server_ui_notify(mvsrv_ctx *ctx, int except, int kind, uint32_t id, const void *record)
{
    mqui_notification n;
    n.kind = uint32_t(kind);
    n.id = id;
    const auto *server = static_cast<const mvsrv_server *>(record);
    switch (kind) {
    case MQUI_NOTIFY_SERVER_ADDED:
        n.callback = server && (server->flags & MVSRV_SERVER_F_CALLBACK) ? 1 : 0;
        break;
    case MQUI_NOTIFY_SERVER_STATE_CHANGED:
        if (!server)
            return -1;
        n.state = uint8_t(server->state);
        n.error = uint8_t(server->error);
        break;
    case MQUI_NOTIFY_CB_REQUEST:
        if (!server)
            return -1;
        n.host = std::string_view(server->host, strnlen(server->host, 255));
        n.text = std::span<const uint8_t>(server->request_text, MQUI_CB_TEXT_SIZE);
        break;
    case MQUI_NOTIFY_PORT_CONNECTED:
    case MQUI_NOTIFY_PORT_DISCONNECTED:
        if (!record)
            return -1;
        memcpy(n.location.data(), record, n.location.size());
        break;
    case MQUI_NOTIFY_SERVER_REMOVED:
    case MQUI_NOTIFY_SERVER_PROP_CHANGED:
    case MQUI_NOTIFY_DISCOVERED_ADDED:
    case MQUI_NOTIFY_DISCOVERED_REMOVED:
        break;
    default:
        return -1;
    }
    log_debug(&ctx->logger, "ui notify %d: server %u (except %d)", kind, id, except);
    return fan_out(ctx, except, mqui_frame_build(n.kind, 0, [&](mqui_writer &w) {
        return mqui_notification_encode(n, w);
    }));
}

int mvsrv_device_ui_notify(mvsrv_ctx *ctx, int except, int kind, uint32_t server_id, uint32_t device_id,
                           const mvsrv_device *device)
{
    mqui_notification n;
    n.kind = uint32_t(kind);
    n.id = server_id;
    n.device_id = device_id;
    switch (kind) {
    case MQUI_NOTIFY_DEVICE_STATE_CHANGED:
        if (!device)
            return -1;
        n.state = uint8_t(device->state);
        n.error = uint8_t(device->error);
        n.devstatus = uint8_t(mvsrv_device_get_status(device));
        break;
    case MQUI_NOTIFY_DEVICE_ID_CHANGED:
        if (!device)
            return -1;
        n.prev_device_id = device->prev_id;
        break;
    case MQUI_NOTIFY_DEVICE_REMOVED:
    case MQUI_NOTIFY_DEVICE_ADDED:
        break;
    default:
        return -1;
    }
    log_debug(&ctx->logger, "ui notify %d: server %u device %u (except %d)", kind, server_id, device_id, except);
    return fan_out(ctx, except, mqui_frame_build(n.kind, 0, [&](mqui_writer &w) {
        return mqui_notification_encode(n, w);
    }));
}

mvsrv_ui_session *mvsrv_ui_session_by_serial(mvsrv_ctx *ctx, uint64_t serial)
{
    for (mvsrv_ui_session *s = ctx->ui_first; s; s = s->next)
        if (s->serial == serial)
            return s->dead ? nullptr : s;
    return nullptr;
}

void mvsrv_ui_resume(mvsrv_ctx *ctx)
{
    for (mvsrv_ui_session *s = ctx->ui_first; s; s = s->next)
        if (s->job_wait) {
            s->job_wait = false;
            release_requests(s);
        }
}

int mvsrv_device_ui_verdict(mvsrv_ctx *ctx, uint64_t session, uint32_t tag, uint32_t server_id, uint32_t device_id,
                            uint32_t state, uint32_t error)
{
    if (mvsrv_ui_session *s = mvsrv_ui_session_by_serial(ctx, session)) {
        if (!s->notifications)
            return 0;
        mqui_notification n;
        n.kind = MQUI_NOTIFY_DEVICE_CONNECT_VERDICT;
        n.id = server_id;
        n.device_id = device_id;
        n.request_tag = tag;
        n.state = uint8_t(state);
        n.error = uint8_t(error);
        log_debug(&ctx->logger, "ui notify %u: server %u device %u request %u to front end %d", n.kind, server_id,
                  device_id, tag, s->fd);
        if (mvsrv_ui_write_notification(s, mqui_frame_build(n.kind, 0, [&](mqui_writer &w) {
                return mqui_notification_encode(n, w);
            })) == 0)
            return 0;
        log_info(&ctx->logger, "front end %d does not take its notifications: disconnected", s->fd);
        drop(s);
        return -1;
    }
    return 0;
}
