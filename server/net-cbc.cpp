// Callback connections (see net-cbc.h): records, name look-up on a worker
// thread, the outgoing connect, the pre-handshake, the client's challenge
// and verdict, loss and retry, removal.
#include "server/net-cbc.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "chan/deferred.h"
#include "chan/evt.h"
#include "chan/fdchan.h"
#include "chan/io-ssl.h"
#include "chan/net.h"
#include "proto/wire.h"
#include "runtime/log.h"
#include "server/conf-db.h"
#include "server/conf-limits.h"
#include "server/net-auth.h"
#include "server/net.h"
#include "server/srvglobals.h"
#include "server/ui.h"

namespace {

// ---- name look-up on a worker thread ---------------------------------------------
//
// A job carries copies of what the thread needs; the answer comes back
// through a pipe as the job's pointer. The main thread matches it to the
// record by id and attempt number, so a record removed meanwhile is never
// touched: the answer is dropped.

struct resolve_job {
    // The id and attempt number are compared by resolved_cb against the live record, to decide
    // whether the answer still matters.
    uint32_t id;
    uint32_t attempt;
    // A copy of the host text, truncated to 255 characters by snprintf. The thread never reads the
    // record, which the main thread may free meanwhile.
    char host[256];
    // The thread sets it to EAI_FAMILY when the first result is not an IPv4 socket address.
    int error;           // getaddrinfo result
    sockaddr_in addr;
};

// resolver_ready creates the pipe on first need. The read end is watched by the main loop, and
// every look-up thread writes to the write end.
int resolve_pipe[2] = {-1, -1};
unsigned jobs_running;   // main thread's count of threads not yet answered

// Only callback records match. An accepted connection that happens to have the same id is passed
// over.
NetClient *find_id(uint32_t id)
{
    for (NetClient *c = net_clients(); c; c = c->next)
        if (c->is_callback && c->id == id)
            return c;
    return nullptr;
}

// The host text is compared exactly, so a name and its numeric address count as two different
// connections.
NetClient *find_host(const char *host)
{
    for (NetClient *c = net_clients(); c; c = c->next)
        if (c->is_callback && c->host && std::strcmp(c->host, host) == 0)
            return c;
    return nullptr;
}

// The slot goes back to -1, so a later cancel or check does not act on a spent handle.
void cancel(int *t)
{
    if (*t != -1) {
        deferred_cancel(*t);
        *t = -1;
    }
}

void start_attempt(NetClient *c);

// The slot is cleared first because the fired handle is spent, and start_attempt may store a new
// one through defer_reconnect.
void reconnect_cb(int, void *arg)
{
    auto *c = static_cast<NetClient *>(arg);
    c->reconnect_timer = -1;
    start_attempt(c);
}

// Any pending retry is cancelled first, so a record never has two retries queued.
void defer_reconnect(NetClient *c)
{
    cancel(&c->reconnect_timer);
    c->reconnect_timer = deferred_run(reconnect_cb, {NET_CBC_RETRY_S, 0}, c);
    // When this fails, this call schedules no further attempt.
    if (c->reconnect_timer == -1)
        log_error(&netlgr, "unable to start deferred connection");
}

// Abandons a connect in progress: its socket is closed at once.
void drop_connect(NetClient *c)
{
    if (c->cbc_fd >= 0) {
        // The write watch is removed before the close, so the loop never keeps a watch on a closed
        // descriptor.
        evt_del(nullptr, c->cbc_fd, EVT_EVENT_WRITE);
        close(c->cbc_fd);
        c->cbc_fd = -1;
    }
}

void *resolve_thread(void *arg)
{
    auto *job = static_cast<resolve_job *>(arg);
    // Only AF_INET is asked for, because connect_to builds a sockaddr_in.
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    job->error = getaddrinfo(job->host, nullptr, &hints, &res);
    if (job->error == 0) {
        // Only the first result is used; addresses after it are never tried.
        if (res && res->ai_addrlen == sizeof(sockaddr_in))
            std::memcpy(&job->addr, res->ai_addr, sizeof job->addr);
        else
            job->error = EAI_FAMILY;
    }
    if (res)
        freeaddrinfo(res);
    // The pointer goes in one write of less than PIPE_BUF bytes.
    while (write(resolve_pipe[1], &job, sizeof job) < 0 && errno == EINTR) {
    }
    // The job now belongs to whoever reads the pipe. The thread was created detached, so nothing
    // joins it.
    return nullptr;
}

void connect_done(evt *, int fd, unsigned, void *arg);

// Starts the TCP connect to an address. False when it cannot be started.
bool connect_to(NetClient *c, sockaddr_in addr)
{
    // The port is set here because a look-up with no service name returns port 0, and a numeric
    // address is built without one.
    addr.sin_port = htons(c->port);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_error(&netlgr, "net connect over tcp: %d", -errno);
        return false;
    }
    if (socket_set_nonblock(fd, &netlgr) != 0 ||
        socket_set_options_tcp(fd, &netlgr) != 0) {
        close(fd);
        log_error(&netlgr, "net connect over tcp: %d", -EINVAL);
        return false;
    }
    // EINTR repeats the call. EINPROGRESS is the usual outcome on a non-blocking socket, and the
    // connect then completes through connect_done.
    int rc;
    do
        rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EINPROGRESS) {
        log_debug(&netlgr, "net connect over tcp: %d", -errno);
        close(fd);
        return false;
    }
    // cbc_fd is recorded before the watch is added, so resolved_cb and drop_connect see the
    // attempt that is in flight.
    c->cbc_fd = fd;
    // Completion (or at once, when connected already) through the watcher.
    if (evt_add(nullptr, fd, EVT_EVENT_WRITE, connect_done, c) != 0) {
        close(fd);
        c->cbc_fd = -1;
        return false;
    }
    return true;
}

// Each read takes one job pointer. The pointer was written whole, so a short read leaves nothing
// usable and the call just returns.
void resolved_cb(evt *, int fd, unsigned, void *)
{
    resolve_job *job;
    ssize_t n;
    do
        n = read(fd, &job, sizeof job);
    while (n < 0 && errno == EINTR);
    if (n != ssize_t(sizeof job))
        return;
    // The count drops before the match, so it tracks threads whose answers arrived, whether the
    // answer is used or dropped.
    jobs_running--;
    NetClient *c = find_id(job->id);
    if (!c || c->cbc_attempt != job->attempt || c->channel || c->cbc_fd >= 0) {
        // Removed, or a newer attempt runs: nothing to do.
        std::free(job);
        return;
    }
    if (job->error != 0) {
        log_warning(&netlgr, "callback connection %s: cannot resolve the host: %s", c->host,
                    gai_strerror(job->error));
        std::free(job);
        defer_reconnect(c);
        return;
    }
    const sockaddr_in addr = job->addr;
    std::free(job);
    if (!connect_to(c, addr))
        defer_reconnect(c);
}

// The pipe and its watch are made once and then reused by every later look-up.
bool resolver_ready()
{
    if (resolve_pipe[0] >= 0)
        return true;
    if (srv_pipe_open(resolve_pipe) != 0)
        return false;
    // If the watch cannot be added, both ends are closed and reset to -1, so the next call starts
    // again from scratch.
    if (evt_add(nullptr, resolve_pipe[0], EVT_EVENT_READ, resolved_cb, nullptr) != 0) {
        close(resolve_pipe[0]);
        close(resolve_pipe[1]);
        resolve_pipe[0] = resolve_pipe[1] = -1;
        return false;
    }
    return true;
}

// One connection attempt: a numeric address connects at once, a name is
// looked up first. A failure schedules the next attempt.
void start_attempt(NetClient *c)
{
    // Every attempt takes a new number, so resolved_cb sees an answer from an earlier attempt as
    // stale.
    c->cbc_attempt++;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    // inet_pton returns 1 only for dotted IPv4 text. Anything else, IPv6 text included, goes to
    // the name look-up.
    if (inet_pton(AF_INET, c->host, &addr.sin_addr) == 1) {
        if (!connect_to(c, addr))
            defer_reconnect(c);
        return;
    }
    // calloc zeroes error and addr, so any field the thread does not set reads as zero.
    auto *job = static_cast<resolve_job *>(std::calloc(1, sizeof(resolve_job)));
    pthread_t t;
    pthread_attr_t attr;
    // All three failures are logged as no memory and retried after NET_CBC_RETRY_S seconds; free
    // accepts a null job.
    if (!job || !resolver_ready() || pthread_attr_init(&attr) != 0) {
        std::free(job);
        log_error(&netlgr, "no free memory");
        defer_reconnect(c);
        return;
    }
    job->id = c->id;
    job->attempt = c->cbc_attempt;
    std::snprintf(job->host, sizeof job->host, "%s", c->host);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    srv_stop_signals_blocked blocked;
    const int rc = pthread_create(&t, &attr, resolve_thread, job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::free(job);
        log_error(&netlgr, "unable to start the name look-up: %d", rc);
        defer_reconnect(c);
        return;
    }
    // The count rises only once the thread exists, which matches the decrement in resolved_cb.
    jobs_running++;
}

// ---- set-up on the connection --------------------------------------------------------

void write_prehandshake(fdchan *ch, NetClient *c)
{
    // prot_id is the client's number from an earlier verdict, or 0xFFFFFFFF when
    // net_cbc_alloc_client passed -1.
    net_prehandshake p = {};
    p.prot_id = c->prot_id;
    sockaddr_in local = {};
    socklen_t len = sizeof local;
    // The local IPv4 address goes into the packet. If it cannot be read, the field stays zero and
    // the pre-handshake is still sent.
    if (getsockname(fdchan_get_fd(ch), reinterpret_cast<sockaddr *>(&local), &len) != 0 ||
        local.sin_family != AF_INET)
        log_warning(&netlgr, "unable to get ip: %i", -errno);
    else
        std::memcpy(p.address, &local.sin_addr.s_addr, 4);
    const char *text = NET_PREHANDSHAKE_TEXT;
    p.text.assign(text, text + std::strlen(text));
    uint8_t out[NET_PREHANDSHAKE_SIZE];
    net_prehandshake_encode(p, out);
    log_debug(&netlgr, "send pre-handshake, id %i", int32_t(c->prot_id));
    net_write(ch, out, sizeof out, nullptr);
}

// The watch has done its job. It is removed and cbc_fd is cleared first, since the descriptor is
// now either closed or handed to the channel.
void connect_done(evt *, int fd, unsigned, void *arg)
{
    auto *c = static_cast<NetClient *>(arg);
    evt_del(nullptr, fd, EVT_EVENT_WRITE);
    c->cbc_fd = -1;
    // A non-zero status means the connect failed. The socket is closed and the next attempt
    // scheduled.
    const int err = check_connection(fd, &netlgr);
    log_debug(&netlgr, "connected with status: %d", err);
    if (err) {
        close(fd);
        defer_reconnect(c);
        return;
    }
    // Unlike an accepted connection, a callback record is the channel's context from the moment
    // the channel is created.
    fdchan *ch = fdchan_create(fd, nullptr, c);
    if (!ch) {
        log_error(&netlgr, "failed to create channel");
        close(fd);
        defer_reconnect(c);
        return;
    }
    c->channel = ch;
    // State left from the previous connection is reset: the failure mark, the granted options and
    // the cached peer text, which net_client_addr fills again when asked.
    c->failed = 0;
    c->options = 0;
    c->addr[0] = '\0';
    // A new connection: new device challenges.
    net_auth_destroy(c->auth);
    c->auth = nullptr;
    net_output_begin(ch);
    fdchan_set_last_activity(ch, time(nullptr));
    net_expect_handshake(c);
    // The handshake reader and the set-up limit are in place before the pre-handshake goes out, so
    // an early reply is already expected.
    write_prehandshake(ch, c);
}

// The read watch is dropped first, so no bytes are taken before the next step sets its reader. A
// short or refusing verdict closes the channel, and for a callback record that ends in
// net_cbc_lost and a retry.
void verdict_cb(fdchan *ch, const void *data, size_t length, void *context)
{
    auto *c = static_cast<NetClient *>(context);
    evt_del(fdchan_get_evt(ch), fdchan_get_fd(ch), EVT_EVENT_READ);
    if (length != NET_CB_ALLOWED_SIZE) {
        net_close(ch, 0);
        return;
    }
    const net_cb_allowed a = net_cb_allowed_decode(static_cast<const uint8_t *>(data));
    if (a.verdict != NET_CB_ALLOWED) {
        log_info(&netlgr, "connection not allowed");
        net_close(ch, 0);
        return;
    }
    log_info(&netlgr, "connection allowed");
    // ready is set here because net_send_init_data leaves it alone for callback records.
    c->ready = 1;
    ui_notify_cbc(nullptr, UI_EVENT_CBC_STATE, c->id);
    net_ping_tmr_reset(c);
    // The client's number is kept and stored, so the next connection sends it in the
    // pre-handshake.
    c->prot_id = a.prot_id;
    if (conf_db_cbc_set_prot_id(c->id, int32_t(a.prot_id)) != 0)
        log_warning(&netlgr, "callback connection %u: the client's number is not stored", c->id);
    net_send_init_data(ch, c);
}

void auth_status_cb(fdchan *ch, const void *data, size_t length, void *context)
{
    auto *c = static_cast<NetClient *>(context);
    evt_del(fdchan_get_evt(ch), fdchan_get_fd(ch), EVT_EVENT_READ);
    // Only a single zero byte means accepted. Any other byte or length closes the channel.
    if (length != 1 || static_cast<const uint8_t *>(data)[0] != 0) {
        log_error(&netlgr, "incorrect password");
        net_close(ch, 0);
        return;
    }
    log_debug(&netlgr, "successful authentication");
    net_expect_bytes(c, NET_CB_ALLOWED_SIZE, verdict_cb);
}

void challenge_cb(fdchan *ch, const void *data, size_t length, void *context)
{
    auto *c = static_cast<NetClient *>(context);
    evt_del(fdchan_get_evt(ch), fdchan_get_fd(ch), EVT_EVENT_READ);
    if (length != NET_CHALLENGE_SIZE) {
        net_close(ch, 0);
        return;
    }
    uint8_t answer[NET_CHALLENGE_SIZE];
    // A missing password is answered as the empty text.
    net_challenge_answer(static_cast<const uint8_t *>(data), c->password ? c->password : "", answer);
    net_write(ch, answer, sizeof answer, nullptr);
    net_expect_bytes(c, 1, auth_status_cb);
}

// The copy comes from malloc, so free_record and client_free can release it with free.
char *dup_text(const char *s)
{
    const size_t n = std::strlen(s) + 1;
    auto *p = static_cast<char *>(std::malloc(n));
    if (p)
        std::memcpy(p, s, n);
    return p;
}

// The connect socket and every timer go before the record is unlinked and freed, so nothing still
// scheduled points at freed memory.
void free_record(NetClient *c)
{
    drop_connect(c);
    cancel(&c->reconnect_timer);
    cancel(&c->ping_timer);
    cancel(&c->setup_timer);
    cancel(&c->close_timer);
    net_auth_destroy(c->auth);
    net_client_unlink(c);
    std::free(c->host);
    std::free(c->password);
    std::free(c);
}

} // namespace

void net_cbc_after_handshake(fdchan *ch, NetClient *c)
{
    // The client asks for a password only when OPT_PASSWORD was granted in the handshake. The
    // server's own password is never asked of the client here.
    if (c->options & OPT_PASSWORD)
        net_expect_bytes(c, NET_CHALLENGE_SIZE, challenge_cb);
    else
        net_expect_bytes(c, NET_CB_ALLOWED_SIZE, verdict_cb);
    (void)ch;
}

void net_cbc_lost(NetClient *c)
{
    // ready is read before it is cleared, so the UI hears of a change only when the connection had
    // reached the data phase.
    const bool was_ready = c->ready;
    c->channel = nullptr;
    c->ready = 0;
    c->failed = 0;
    c->options = 0;
    cancel(&c->ping_timer);
    cancel(&c->setup_timer);
    cancel(&c->close_timer);
    // The TLS object belonged to the lost connection. The next connection makes its own in
    // net_init_cb.
    if (c->ssl) {
        fdchan_io_ssl_destroy(c->ssl);
        c->ssl = nullptr;
    }
    if (was_ready)
        ui_notify_cbc(nullptr, UI_EVENT_CBC_STATE, c->id);
    defer_reconnect(c);
}

void net_cbc_closed_by_peer(fdchan *ch, NetClient *c)
{
    log_debug(&netlgr, "close gracefully packet received: %s", c->host);
    const uint32_t id = c->id;
    // The settings row is removed first, so the connection is not created from it again later.
    if (conf_db_cbc_remove(id) != 0)
        log_warning(&netlgr, "callback connection %u: its settings row cannot be removed", id);
    // Closed like an accepted client: the record goes with its channel.
    c->is_callback = 0;
    // With is_callback cleared, net_close takes the ordinary path and frees the record together
    // with its channel.
    net_close(ch, 0);
    ui_notify_cbc(nullptr, UI_EVENT_CBC_REMOVED, id);
}

int net_cbc_alloc_client_with_prot_id(int32_t prot_id, const char *host, uint16_t port,
                                      const char *password, uint32_t *id)
{
    if (!host || !host[0] || port == 0)
        return -EINVAL;
    // Duplicates are judged by host text alone, so a second connection to the same host on another
    // port is refused.
    if (find_host(host))
        return -EEXIST;
    // A given id is checked only against callback records. A new id comes from net_generate_id,
    // which checks every record.
    if (*id && find_id(*id)) {
        log_warning(&netlgr, "callback client %u already exist", *id);
        return -EINVAL;
    }
    log_info(&netlgr, "initiate callback connection: %s:%hu", host, port);
    auto *c = static_cast<NetClient *>(std::calloc(1, sizeof(NetClient)));
    if (!c) {
        log_error(&netlgr, "no free memory");
        return -ENOMEM;
    }
    // -1 means no timer everywhere in this code, so the slots must not stay at the 0 that calloc
    // left.
    c->ping_timer = c->reconnect_timer = c->setup_timer = c->close_timer = -1;
    c->cbc_fd = -1;
    // net_generate_id returns 0 when it finds no free id, and that case is reported as -EOVERFLOW.
    c->id = *id ? *id : net_generate_id();
    if (c->id == 0) {
        log_error(&netlgr, "unable to generate id");
        std::free(c);
        return -EOVERFLOW;
    }
    c->host = dup_text(host);
    c->password = dup_text(password ? password : "");
    if (!c->host || !c->password) {
        log_error(&netlgr, "no free memory");
        std::free(c->host);
        std::free(c->password);
        std::free(c);
        return -ENOMEM;
    }
    c->is_callback = 1;
    // The -1 from net_cbc_alloc_client is stored as 0xFFFFFFFF.
    c->prot_id = uint32_t(prot_id);
    c->port = port;
    // The record is linked before the timer is set, so free_record can unlink it if the timer
    // fails.
    net_client_link(c);
    *id = c->id;
    // The first attempt runs from the main loop (start-up loads the stored
    // connections before it runs).
    c->reconnect_timer = deferred_run(reconnect_cb, {0, 0}, c);
    if (c->reconnect_timer == -1) {
        log_error(&netlgr, "unable to start deferred connection");
        free_record(c);
        return -1;
    }
    ui_notify_cbc(nullptr, UI_EVENT_CBC_ADDED, c->id);
    return 0;
}

int net_cbc_alloc_client(const char *host, uint16_t port, const char *password, uint32_t *id)
{
    return net_cbc_alloc_client_with_prot_id(-1, host, port, password, id);
}

int net_cbc_free_client(uint32_t id)
{
    NetClient *c = find_id(id);
    if (!c) {
        log_debug(&netlgr, "callback connection not found");
        return -2;
    }
    log_debug(&netlgr, "remove callback connection: %s", c->host);
    // A connected record is handed to the ordinary close path. Without a channel there is nothing
    // to close, so the record and any pending connect or retry are freed directly.
    if (c->channel) {
        // From here on an ordinary connection: closed, its record freed,
        // never called again.
        c->is_callback = 0;
        cancel(&c->reconnect_timer);
        // The close is graceful only in the data phase, so the client gets PKT_CLOSE_GRACEFULLY
        // only after it has accepted the server.
        net_close(c->channel, c->ready ? 1 : 0);
    } else {
        free_record(c);
    }
    // The UI is told of the removal in both branches, even before a graceful close finishes
    // writing.
    ui_notify_cbc(nullptr, UI_EVENT_CBC_REMOVED, id);
    return 0;
}

int net_cbc_find_client(const char *host, uint32_t *id)
{
    // A null host is treated as not found.
    NetClient *c = host ? find_host(host) : nullptr;
    if (!c)
        return -2;
    *id = c->id;
    return 0;
}

int net_cbc_get_count(void)
{
    int n = 0;
    for (NetClient *c = net_clients(); c; c = c->next)
        n += c->is_callback ? 1 : 0;
    return n;
}

void net_cbc_map_clients(void (*fn)(uint32_t id, void *arg), void *arg)
{
    // next is taken before fn runs, so fn may remove the connection it is given.
    NetClient *c = net_clients();
    while (c) {
        NetClient *next = c->next;
        if (c->is_callback)
            fn(c->id, arg);
        c = next;
    }
}

int net_cbc_get_prop(uint32_t id, const char **host, uint16_t *port, const char **password)
{
    // The returned strings belong to the record and are freed with it.
    NetClient *c = find_id(id);
    if (!c)
        return -2;
    *host = c->host;
    *port = c->port;
    *password = c->password;
    return 0;
}

int net_cbc_is_connected(uint32_t id, uint8_t *connected)
{
    NetClient *c = find_id(id);
    if (!c)
        return -2;
    *connected = c->ready ? 1 : 0;
    return 0;
}

void net_cbc_shutdown(void)
{
    NetClient *c = net_clients();
    while (c) {
        NetClient *next = c->next;
        if (c->is_callback) {
            // A connected record is left to net_close_all, which frees it with its channel.
            // Clearing is_callback stops net_close from keeping it for a retry.
            if (c->channel) {
                c->is_callback = 0; // closed with the others, not retried
                cancel(&c->reconnect_timer);
            } else {
                free_record(c);
            }
        }
        c = next;
    }
    if (resolve_pipe[0] >= 0) {
        evt_del(nullptr, resolve_pipe[0], EVT_EVENT_READ);
        // A look-up still running writes to the pipe later: keep it open
        // for it then.
        if (jobs_running == 0) {
            close(resolve_pipe[0]);
            close(resolve_pipe[1]);
            resolve_pipe[0] = resolve_pipe[1] = -1;
        }
    }
}
