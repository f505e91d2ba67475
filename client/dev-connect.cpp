// Connect requests of a device record, the daemon's own and the front
// ends', and the verdicts told to the front ends that asked.
//
// The server keeps one password answer per device and connection: a newer
// request would take the place of one in flight, and the verdict that came
// back would be the newer one's. So at most one request of a device is in
// flight on the server's connection. A request that comes meanwhile joins
// it only when that cannot hand it another user's verdict on another user's
// password: neither sends a password of its own, both answer with the one
// the settings keep. Any other request waits in the device's queue, one per
// user (a newer one takes the place of the user's older one, which is told
// so, and goes to the back), and the queue is served in order as verdicts
// come: one user's stream of requests never keeps another's from being sent.
#include "client/dev.h"

#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "client/mvsrv.h"
#include "client/server.h"
#include "client/ui.h"
#include "proto/wire.h"

struct mvsrv_connect_queue {
    struct waiter_of {
        uint32_t user;
        mvsrv_device_waiter waiter;
    };
    struct entry {
        mvsrv_device_request request;
        uint32_t user;
        mvsrv_device_waiter waiter;
    };
    // Front ends waiting for the verdict of the request in flight: its own,
    // then those of the requests that joined it; one per user.
    std::vector<waiter_of> joined;
    // Requests waiting for their turn, oldest first; one per user.
    std::deque<entry> waiting;
};

namespace {

// The verdict goes out under the id the requester asked with: the device's
// own, or the one it had before the server numbered it anew.
void tell_as(const mvsrv_device *device, uint32_t device_id, const mvsrv_device_waiter &w, uint32_t state,
             uint32_t error)
{
    const mvsrv_server *server = device->server;
    if (!w.session || !server || !server->ctx)
        return;
    log_debug(&server->ctx->logger, "device 0x%04X on %s:%hu: verdict %u/%u on connect request %u", device_id,
              server->host, server->port, unsigned(state), unsigned(error), unsigned(w.tag));
    mvsrv_device_ui_verdict(server->ctx, w.session, w.tag, server->id, device_id, state, error);
}

void tell(const mvsrv_device *device, const mvsrv_device_waiter &w, uint32_t state, uint32_t error)
{
    tell_as(device, device->info.id, w, state, error);
}

mvsrv_connect_queue *queue_of(mvsrv_device *device)
{
    if (!device->queue)
        device->queue = new (std::nothrow) mvsrv_connect_queue;
    return device->queue;
}

// Frees the queue once nothing waits in it.
void tidy(mvsrv_device *device)
{
    mvsrv_connect_queue *q = device->queue;
    if (q && q->joined.empty() && q->waiting.empty()) {
        delete q;
        device->queue = nullptr;
    }
}

// A request joins the one in flight only when both answer with the password
// the settings keep, and the device is being asked for (not released or
// withdrawn meanwhile).
bool may_join(const mvsrv_device *device, const mvsrv_device_request &r)
{
    return device->asked && !r.offered_set && !device->sent.offered_set &&
           device->state == MVSRV_DEVICE_CONNECTING;
}

// `w` of `user` waits for the verdict of the request in flight. False when
// no more may wait.
bool join(mvsrv_device *device, uint32_t user, const mvsrv_device_waiter &w)
{
    if (!w.session)
        return true; // nobody to tell
    mvsrv_connect_queue *q = queue_of(device);
    if (!q)
        return false;
    for (mvsrv_connect_queue::waiter_of &j : q->joined)
        if (j.user == user) {
            tell(device, j.waiter, device->state, MVSRV_ERR_REPLACED);
            j.waiter = w;
            return true;
        }
    if (q->joined.size() >= MVSRV_DEVICE_WAITING_MAX)
        return false;
    try {
        q->joined.push_back({user, w});
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Request `r` of `user` waits for its turn, at the back, in the place of
// the user's older request (told it was replaced). False when no more may
// wait.
bool enqueue(mvsrv_device *device, const mvsrv_device_request &r, uint32_t user, const mvsrv_device_waiter &w)
{
    mvsrv_connect_queue *q = queue_of(device);
    if (!q)
        return false;
    for (auto it = q->waiting.begin(); it != q->waiting.end(); ++it)
        if (it->user == user) {
            tell(device, it->waiter, device->state, MVSRV_ERR_REPLACED);
            mvsrv_device_request_clear(&it->request);
            q->waiting.erase(it);
            break;
        }
    if (q->waiting.size() >= MVSRV_DEVICE_WAITING_MAX)
        return false;
    try {
        q->waiting.push_back({r, user, w});
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (const mvsrv_server *server = device->server; server && server->ctx)
        log_debug(&server->ctx->logger, "device 0x%04X on %s:%hu: a connect request of uid %u waits its turn (%zu)",
                  device->info.id, server->host, server->port, unsigned(user), q->waiting.size());
    return true;
}

// The verdict on a request the device could not be asked for, from the
// status mvsrv_device_ask refused it with.
void refusal_verdict(uint32_t status, const mvsrv_device *device, uint32_t *state, uint32_t *error)
{
    *state = device->state;
    switch (status) {
    case MQUI_STATUS_ALREADY:
        // Another request connected it: this one was never sent, so it is
        // told so, as one that comes a moment later is, never "connected".
        *error = MVSRV_ERR_ALREADY;
        break;
    case MQUI_STATUS_BUSY:
        *error = MVSRV_ERR_BUSY;
        break;
    case MQUI_STATUS_NOT_FOUND:
        *error = MVSRV_ERR_GONE;
        break;
    case MQUI_STATUS_NOT_CONNECTED:
        *error = MVSRV_ERR_SERVER_DOWN;
        break;
    case MQUI_STATUS_AUTH_REQUIRED:
        *error = MVSRV_ERR_AUTH;
        break;
    default:
        *state = MVSRV_DEVICE_ERROR;
        *error = MVSRV_ERR_FAILED;
        break;
    }
}

// Sends the waiting requests in order until one is in flight; those the
// device cannot be asked for are told why. The requests behind the one
// sent that answer with the kept password as it does join it.
void serve(mvsrv_device *device)
{
    mvsrv_connect_queue *q = device->queue;
    while (q && !q->waiting.empty() && !device->asked) {
        mvsrv_connect_queue::entry e = q->waiting.front();
        mvsrv_device_request_clear(&q->waiting.front().request);
        q->waiting.pop_front();
        const uint32_t status = mvsrv_device_ask(device, e.request);
        if (status == MQUI_STATUS_OK && device->asked) {
            if (!join(device, e.user, e.waiter))
                tell(device, e.waiter, device->state, MVSRV_ERR_TOO_MANY_WAITING);
            for (auto it = q->waiting.begin(); it != q->waiting.end();) {
                if (!may_join(device, it->request) || !join(device, it->user, it->waiter)) {
                    ++it;
                    continue;
                }
                mvsrv_device_request_clear(&it->request);
                it = q->waiting.erase(it);
            }
        } else {
            uint32_t state = 0, error = 0;
            refusal_verdict(status, device, &state, &error);
            tell(device, e.waiter, state, error);
        }
        mvsrv_device_request_clear(&e.request);
    }
}

// Tells everyone waiting, in flight or queued, and empties the queue.
void tell_all(mvsrv_device *device, uint32_t device_id, uint32_t state, uint32_t error)
{
    mvsrv_connect_queue *q = device->queue;
    if (!q)
        return;
    device->queue = nullptr;
    for (const mvsrv_connect_queue::waiter_of &j : q->joined)
        tell_as(device, device_id, j.waiter, state, error);
    for (mvsrv_connect_queue::entry &e : q->waiting) {
        tell_as(device, device_id, e.waiter, state, error);
        mvsrv_device_request_clear(&e.request);
    }
    delete q;
}

} // namespace

uint32_t mvsrv_device_connect(mvsrv_device *device)
{
    // The daemon's own request: the password the settings keep.
    mvsrv_device_request r;
    mvsrv_device_request_clear(&r);
    if (!device || !device->asked || device->state == MVSRV_DEVICE_CONNECTED)
        return mvsrv_device_ask(device, r);
    if (!may_join(device, r) && !enqueue(device, r, MVSRV_DEVICE_USER_DAEMON, {})) {
        const mvsrv_server *server = device->server;
        if (server && server->ctx)
            log_warning(&server->ctx->logger, "device 0x%04X on %s:%hu: %zu connect requests wait: not asked for",
                        device->info.id, server->host, server->port, MVSRV_DEVICE_WAITING_MAX);
    }
    return MQUI_STATUS_OK;
}

uint32_t mvsrv_device_connect_for(mvsrv_device *device, const mvsrv_device_asker &asker, const char *offered,
                                  uint32_t *refused)
{
    *refused = MVSRV_ERR_NONE;
    mvsrv_device_request r;
    mvsrv_device_request_clear(&r);
    if (!device || device->state == MVSRV_DEVICE_CONNECTED)
        return mvsrv_device_ask(device, r);
    if (offered && offered[0]) {
        const size_t n = strnlen(offered, sizeof r.offered - 1);
        memcpy(r.offered, offered, n);
        r.offered[n] = 0;
        r.offered_set = 1;
    }
    r.by_command = 1;
    r.requester = asker.owner;
    uint32_t status = MQUI_STATUS_OK;
    if ((device->info.flags & NET_DEVICE_FLAG_PASSWORD) && !mvsrv_device_answer_password(device, r)[0]) {
        status = MQUI_STATUS_AUTH_REQUIRED;
    } else if (!device->asked) {
        status = mvsrv_device_ask(device, r);
        if (status == MQUI_STATUS_OK && device->asked && !join(device, asker.user, asker.waiter))
            *refused = MVSRV_ERR_TOO_MANY_WAITING;
    } else if (may_join(device, r) ? !join(device, asker.user, asker.waiter)
                                   : !enqueue(device, r, asker.user, asker.waiter)) {
        *refused = MVSRV_ERR_TOO_MANY_WAITING;
    }
    mvsrv_device_request_clear(&r);
    return status;
}

void mvsrv_device_requests_answered(mvsrv_device *device, uint32_t state, uint32_t error)
{
    if (mvsrv_connect_queue *q = device->queue) {
        std::vector<mvsrv_connect_queue::waiter_of> told;
        told.swap(q->joined);
        for (const mvsrv_connect_queue::waiter_of &j : told)
            tell(device, j.waiter, state, error);
    }
    serve(device);
    tidy(device);
}

void mvsrv_device_requests_lost(mvsrv_device *device)
{
    device->asked = 0;
    mvsrv_device_request_clear(&device->sent);
    tell_all(device, device->info.id, MVSRV_DEVICE_WAITING, MVSRV_ERR_SERVER_DOWN);
}

void mvsrv_device_requests_gone(mvsrv_device *device)
{
    tell_all(device, device->info.id, device->state, MVSRV_ERR_GONE);
}

void mvsrv_device_requests_moved(mvsrv_device *device)
{
    // A reply to the request in flight names an id no record has then.
    device->asked = 0;
    mvsrv_device_request_clear(&device->sent);
    tell_all(device, device->info.id, device->state, MVSRV_ERR_RENUMBERED);
}

void mvsrv_device_requests_renumbered(mvsrv_device *device, uint32_t old_id)
{
    if (!device->asked && !device->queue)
        return;
    if (const mvsrv_server *server = device->server; server && server->ctx)
        log_warning(&server->ctx->logger,
                    "device 0x%04X on %s:%hu: numbered 0x%04X now: its connect request in flight is not judged",
                    old_id, server->host, server->port, device->info.id);
    // The reply, when it comes, names the old id, which no record has now:
    // nothing waits for it any more.
    device->asked = 0;
    device->owner_retry = 0;
    mvsrv_device_request_clear(&device->sent);
    if (device->state == MVSRV_DEVICE_CONNECTING) {
        // Still wanted, not asked for: the next connect sends a request.
        device->state = MVSRV_DEVICE_WAITING;
        device->error = MVSRV_ERR_NONE;
    }
    tell_all(device, old_id, device->state, MVSRV_ERR_RENUMBERED);
}

void mvsrv_device_requests_released(mvsrv_device *device)
{
    mvsrv_connect_queue *q = device->queue;
    if (!q)
        return;
    for (auto it = q->waiting.begin(); it != q->waiting.end(); ++it)
        if (it->user == MVSRV_DEVICE_USER_DAEMON) {
            mvsrv_device_request_clear(&it->request);
            q->waiting.erase(it);
            break;
        }
    tidy(device);
}
