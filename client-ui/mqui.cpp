// Client control library: connection, hello, requests and the incoming
// frames. Frames are cut from the socket buffer's input in place (pull-up),
// checked against the size rules of the shared codec and unpacked into the
// library's fixed-size records.
#include "client-ui/mqui.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string_view>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "client-ui/mqui-int.h"
#include "ctlproto/mqui-frames.h"

namespace {

// A handle made without a callback still runs; its events are dropped here.
void report(mqusbsrv_ui_handle *h, int event, void *record = nullptr)
{
    if (h->cb)
        h->cb(h, event, record, h->arg);
}

// The stream can no longer be cut into frames: report once, read no more.
void fail_stream(mqusbsrv_ui_handle *h)
{
    // broken guards against a second error report, since several paths can fail the same stream;
    // reading is disabled so no further frame reaches the dispatchers.
    if (h->broken)
        return;
    h->broken = true;
    bufferevent_disable(h->bev, EV_READ);
    report(h, MQUI_EVENT_ERROR);
}

void request_free(mqusbsrv_ui_request *r)
{
    delete[] r->wire;
    delete r;
}

// The daemon runs as root; a socket held by anybody else is a squatter that
// must not see our requests (passwords travel in them).
// False with errno EPERM when it is not.
bool peer_is_root(int fd)
{
    // SO_PEERCRED gives the credentials the peer had when it connected; anything short of a full
    // structure with uid 0 counts as refusal.
    ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && cred.uid == 0)
        return true;
    errno = EPERM;
    return false;
}

void copy_text(char *dst, size_t room, std::string_view s)
{
    // Cuts the text to room - 1 bytes and always terminates it: "hello" in a 4-byte field becomes
    // "hel". room must be at least 1.
    const size_t n = s.size() < room ? s.size() : room - 1;
    std::memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

// Unlinks the pending request with this tag; none when there is none. The
// search starts at the oldest, where a reply in request order finds it.
mqusbsrv_ui_request *take_pending(mqusbsrv_ui_handle *h, uint32_t tag)
{
    mqusbsrv_ui_request *prev = nullptr;
    // prev trails *link so that unlinking the last request moves pending_last back to the one
    // before it, or to null when the list empties.
    for (mqusbsrv_ui_request **link = &h->pending; *link; prev = *link, link = &(*link)->next) {
        if ((*link)->tag == tag) {
            mqusbsrv_ui_request *r = *link;
            *link = r->next;
            if (h->pending_last == r)
                h->pending_last = prev;
            return r;
        }
    }
    return nullptr;
}

// The body of a reply to 16 or 17: u32 entries left out, u32 texts named,
// then the reason and each text, each ended by a NUL (a NUL inside a text
// ends it early).
constexpr size_t FILE_HEAD = 8;

// An empty outcome gives no body. Otherwise, for reason "ok" and texts "a" and "bc": 8 + 3 + 2 + 3
// = 16 bytes.
size_t file_body_size(const mqui_file_outcome &o)
{
    if (o.empty())
        return 0;
    size_t n = FILE_HEAD + o.reason.size() + 1;
    for (std::string_view t : o.listed)
        n += t.size() + 1;
    return n;
}

void fill_file_body(const mqui_file_outcome &o, uint8_t *body)
{
    // The two u32 counts are copied in host byte order, which is how file_head reads them back.
    const uint32_t head[2] = {o.left_out, uint32_t(o.listed.size())};
    std::memcpy(body, head, sizeof head);
    uint8_t *p = body + FILE_HEAD;
    // Each text is followed by one NUL, written even for an empty text, so file_text can step over
    // entries with strlen.
    auto put = [&p](std::string_view t) {
        if (!t.empty())
            std::memcpy(p, t.data(), t.size());
        p[t.size()] = 0;
        p += t.size() + 1;
    };
    put(o.reason);
    for (std::string_view t : o.listed)
        put(t);
}

bool is_file_command(uint32_t command)
{
    return command == MQUI_CMD_CONFIG_IMPORT || command == MQUI_CMD_CONFIG_EXPORT;
}

// Size of the body record of a reply with status OK.
size_t body_size_of(uint32_t command, size_t reply_body)
{
    // The list replies carry their body as it came; the id replies a single u32; the others a
    // fixed record. Commands not named here get no body.
    switch (command) {
    case MQUI_CMD_SERVER_LIST:
    case MQUI_CMD_DEVICE_LIST:
    case MQUI_CMD_DISCOVERED_SERVER_LIST:
        return reply_body;
    case MQUI_CMD_SERVER_GETID:
    case MQUI_CMD_SERVER_ADD:
        return 4;
    case MQUI_CMD_SERVER_GET_PROP:
        return sizeof(server_prop);
    case MQUI_CMD_SERVER_GET_STATE:
        return sizeof(mqusbsrv_ui_server_state);
    case MQUI_CMD_DEVICE_GET_INFO:
        return sizeof(mqusbsrv_ui_device_info);
    case MQUI_CMD_DISCOVERED_SERVER_INFO:
        return sizeof(mqusbsrv_ui_dscv_info);
    default:
        return 0;
    }
}

void fill_body(uint32_t command, const mqui_response &w, uint8_t *body)
{
    switch (command) {
    case MQUI_CMD_SERVER_LIST:
    case MQUI_CMD_DEVICE_LIST:
    case MQUI_CMD_DISCOVERED_SERVER_LIST:
        if (!w.body.empty())
            std::memcpy(body, w.body.data(), w.body.size());
        break;
    case MQUI_CMD_SERVER_GETID:
    case MQUI_CMD_SERVER_ADD:
        std::memcpy(body, &w.id, 4);
        break;
    case MQUI_CMD_SERVER_GET_PROP: {
        server_prop p = {};
        copy_text(p.host, sizeof p.host, w.prop.host);
        p.port = w.prop.port;
        p.auto_connect = w.prop.autoconnect;
        p.password_flag = w.prop.password_flag;
        copy_text(p.password, sizeof p.password, w.prop.password);
        p.iso_cache_time = w.prop.iso_cache_ms;
        std::memcpy(body, &p, sizeof p);
        break;
    }
    case MQUI_CMD_SERVER_GET_STATE: {
        const mqusbsrv_ui_server_state s = {w.state, w.error};
        std::memcpy(body, &s, sizeof s);
        break;
    }
    case MQUI_CMD_DEVICE_GET_INFO: {
        // On allocation failure the calloc'd body stays zero.
        auto *i = new (std::nothrow) mqusbsrv_ui_device_info();
        if (!i)
            break; // the body stays zero-filled
        const mqui_devinfo &d = w.devinfo;
        i->vid = d.vid;
        i->pid = d.pid;
        i->rev = d.rev;
        std::memcpy(i->location, d.location.data(), 8);
        std::memcpy(i->holder, d.holder.data(), 4);
        i->flags = d.flags;
        copy_text(i->serial, sizeof i->serial, d.serial);
        copy_text(i->name, sizeof i->name, d.name);
        // Class entries are 3 bytes each and the count field holds at most 255: 300 classes become
        // 255, and 765 bytes are copied.
        const size_t n = d.class_count() < 256 ? d.class_count() : 255;
        i->class_count = uint8_t(n);
        if (n)
            std::memcpy(i->classes, d.class_bytes.data(), 3 * n);
        i->status = d.status;
        std::memcpy(body, i, sizeof *i);
        delete i;
        break;
    }
    case MQUI_CMD_DISCOVERED_SERVER_INFO: {
        mqusbsrv_ui_dscv_info s = {};
        copy_text(s.host, sizeof s.host, w.dscv.host);
        s.port = w.dscv.port;
        s.password_required = w.dscv.password_required;
        std::memcpy(body, &s, sizeof s);
        break;
    }
    default:
        break;
    }
}

// Unlinks the oldest pending request; none when nothing is pending.
mqusbsrv_ui_request *take_oldest(mqusbsrv_ui_handle *h)
{
    // Used when a reply's tag matches no request: the oldest request is the one the in-order reply
    // answered.
    return h->pending ? take_pending(h, h->pending->tag) : nullptr;
}

// A reply: matched to its pending request by tag, checked against the
// request's command, unpacked and reported. A reply without a payload or
// whose tag no request holds is an error: the peer does not speak the
// protocol, and whoever waits for an answer must not wait for ever. Replies
// come in request order, so a reply with a foreign tag ends the oldest
// pending request.
void dispatch_reply(mqusbsrv_ui_handle *h, const mqui_hdr &hdr, std::span<const uint8_t> payload)
{
    // Tag 0 is never issued, so it cannot match. With tags 7 and 8 pending, a reply tagged 9 frees
    // request 7 and reports an error; 8 stays pending.
    mqusbsrv_ui_request *req = hdr.tag ? take_pending(h, hdr.tag) : nullptr;
    if (!req) {
        if (mqusbsrv_ui_request *oldest = take_oldest(h))
            request_free(oldest);
        report(h, MQUI_EVENT_ERROR);
        return;
    }
    mqui_response w;
    if (payload.empty() || mqui_response_decode(req->command, payload, &w) != 0) {
        request_free(req);
        report(h, MQUI_EVENT_ERROR);
        return;
    }
    // Import and export replies carry their outcome body whatever the status; other commands have
    // a body only on OK.
    const size_t body = is_file_command(req->command) ? file_body_size(w.file)
                        : w.status == MQUI_STATUS_OK  ? body_size_of(req->command, w.body.size())
                                                      : 0;
    // One zero-filled block holds the record, then the body, then the caller's attachment, which
    // mqusbsrv_ui_resp_attachment finds right after body_size bytes.
    void *mem = std::calloc(1, sizeof(mqusbsrv_ui_response) + body + req->attachment_size);
    if (!mem) {
        request_free(req);
        report(h, MQUI_EVENT_ERROR);
        return;
    }
    auto *rec = new (mem) mqusbsrv_ui_response();
    rec->command = req->command;
    rec->status = w.status;
    rec->tag = hdr.tag;
    rec->body_size = uint32_t(body);
    rec->attachment_size = uint32_t(req->attachment_size);
    if (body && is_file_command(req->command))
        fill_file_body(w.file, rec->body());
    else if (body)
        fill_body(req->command, w, rec->body());
    if (req->attachment_size)
        std::memcpy(rec->body() + body, req->attachment, req->attachment_size);
    request_free(req);
    // The record lives only during the callback: it is freed right after it returns, so a callback
    // that needs it later must copy it.
    report(h, MQUI_EVENT_RESPONSE, rec);
    std::free(mem);
}

// A notification of kinds 1 to 11 and 14 becomes a record; a shorter
// payload than its kind needs, the port notifications and unknown kinds are
// dropped.
void dispatch_notification(mqusbsrv_ui_handle *h, const mqui_hdr &hdr, std::span<const uint8_t> payload)
{
    // Only the kinds from server-added to discovered-removed and the connect verdict pass;
    // everything else is dropped before decoding.
    if ((hdr.kind < MQUI_NOTIFY_SERVER_ADDED || hdr.kind > MQUI_NOTIFY_DISCOVERED_REMOVED) &&
        hdr.kind != MQUI_NOTIFY_DEVICE_CONNECT_VERDICT)
        return;
    mqui_notification w;
    if (mqui_notification_decode(hdr.kind, payload, &w) != 0)
        return;
    mqusbsrv_ui_notification n;
    std::memset(&n, 0, sizeof n);
    // The record's kind numbers from 0 where the wire's number from 1.
    n.kind = hdr.kind - 1;
    n.id = w.id;
    switch (hdr.kind) {
    case MQUI_NOTIFY_SERVER_ADDED:
        n.callback = w.callback;
        break;
    case MQUI_NOTIFY_SERVER_STATE_CHANGED:
        n.server.state = w.state;
        n.server.error = w.error;
        break;
    case MQUI_NOTIFY_DEVICE_STATE_CHANGED:
        n.device.device_id = w.device_id;
        n.device.status = w.devstatus;
        n.device.state = w.state;
        n.device.error = w.error;
        break;
    case MQUI_NOTIFY_DEVICE_REMOVED:
    case MQUI_NOTIFY_DEVICE_ADDED:
        n.device.device_id = w.device_id;
        break;
    case MQUI_NOTIFY_DEVICE_ID_CHANGED:
        n.device.device_id = w.device_id;
        n.device.previous_id = w.prev_device_id;
        break;
    case MQUI_NOTIFY_DEVICE_CONNECT_VERDICT:
        n.verdict.device_id = w.device_id;
        n.verdict.tag = w.request_tag;
        n.verdict.state = w.state;
        n.verdict.error = w.error;
        break;
    case MQUI_NOTIFY_CB_REQUEST:
        copy_text(n.cb.host, sizeof n.cb.host, w.host);
        // A callback text that would not fit with its terminating NUL drops the whole notification
        // instead of cutting it; n was zeroed, so a text that fits is terminated.
        if (w.text.size() >= sizeof n.cb.text)
            return;
        std::memcpy(n.cb.text, w.text.data(), w.text.size());
        break;
    default:
        break;
    }
    report(h, MQUI_EVENT_NOTIFICATION, &n);
}

void frame_loop(mqusbsrv_ui_handle *h)
{
    evbuffer *in = bufferevent_get_input(h->bev);
    if (!in) {
        fail_stream(h);
        return;
    }
    // low becomes the read watermark: the header size while whole frames are buffered, or the size
    // of an incomplete frame, so read_cb is not called again before it has fully arrived.
    size_t low = MQUI_HDR_SIZE;
    while (!h->broken) {
        const size_t avail = evbuffer_get_length(in);
        if (avail < MQUI_HDR_SIZE)
            break;
        uint8_t raw[MQUI_HDR_SIZE];
        if (evbuffer_copyout(in, raw, sizeof raw) != ssize_t(sizeof raw)) {
            fail_stream(h);
            return;
        }
        const mqui_hdr hdr = mqui_hdr_decode(raw);
        // A size above the limit means the stream is out of step or hostile; framing cannot
        // resume, so reading stops.
        if (hdr.size > MQUI_MAX_PAYLOAD) {
            fail_stream(h);
            return;
        }
        // With a 12-byte header and a 100-byte payload, whole is 112; with 50 bytes buffered, the
        // loop stops and waits for 112.
        const size_t whole = MQUI_HDR_SIZE + size_t(hdr.size);
        if (avail < whole) {
            low = whole;
            break;
        }
        // Makes the frame contiguous so the payload can be read in place without copying.
        const uint8_t *p = evbuffer_pullup(in, ssize_t(whole));
        if (!p) {
            fail_stream(h);
            return;
        }
        const std::span<const uint8_t> payload(p + MQUI_HDR_SIZE, hdr.size);
        if (hdr.kind == MQUI_RESPONSE)
            dispatch_reply(h, hdr, payload);
        else
            dispatch_notification(h, hdr, payload);
        // A dispatcher's callback may have failed the stream; the buffer must not be touched then.
        if (h->broken)
            return;
        // The frame is drained only after dispatch, because the payload span points into the
        // buffer.
        if (evbuffer_drain(in, whole) != 0) {
            fail_stream(h);
            return;
        }
        // After mqusbsrv_ui_loop_break, at most one frame is handled per pass.
        if (h->break_flag)
            break;
    }
    if (!h->broken)
        bufferevent_setwatermark(h->bev, EV_READ, low, 0);
}

void read_cb(bufferevent *, void *arg)
{
    auto *h = static_cast<mqusbsrv_ui_handle *>(arg);
    if (h->broken)
        return;
    if (h->hello_done) {
        frame_loop(h);
        return;
    }
    evbuffer *in = bufferevent_get_input(h->bev);
    if (!in) {
        fail_stream(h);
        return;
    }
    // Nothing is consumed before a whole hello is buffered; the first watermark is the hello size.
    if (evbuffer_get_length(in) < MQUI_HELLO_SIZE)
        return;
    uint8_t hello[MQUI_HELLO_SIZE];
    if (evbuffer_remove(in, hello, sizeof hello) != int(sizeof hello) || !mqui_hello_ok(hello)) {
        fail_stream(h);
        return;
    }
    // From here frames are read; the callback may already send requests while handling CONNECTED.
    h->hello_done = 1;
    report(h, MQUI_EVENT_CONNECTED);
    if (h->broken)
        return;
    // The watermark moves from the hello size to a header, since frames follow.
    bufferevent_setwatermark(h->bev, EV_READ, MQUI_HDR_SIZE, 0);
    frame_loop(h);
}

void event_cb(bufferevent *bev, short what, void *arg)
{
    auto *h = static_cast<mqusbsrv_ui_handle *>(arg);
    if (h->broken)
        return;
    // At end of stream, buffered frames are handled before the close is reported; an end before
    // the hello counts as an error.
    if (what & BEV_EVENT_EOF) {
        // What is still buffered comes first.
        read_cb(bev, h);
        if (h->broken)
            return;
        h->broken = true;
        bufferevent_disable(bev, EV_READ);
        report(h, h->hello_done ? MQUI_EVENT_CLOSED : MQUI_EVENT_ERROR);
        return;
    }
    // Errors and timeouts end the stream the same way as a bad frame.
    if (what & (BEV_EVENT_ERROR | BEV_EVENT_TIMEOUT))
        fail_stream(h);
}

// Builds a request of `size` payload bytes that `fill` writes, links it
// last in the pending list and writes it. 0 or -1.
template <typename Fill>
int send_built(mqusbsrv_ui_handle *h, uint32_t command, size_t size, Fill fill, const void *attachment,
               size_t attachment_size)
{
    auto *r = new (std::nothrow) mqusbsrv_ui_request();
    if (!r)
        return -1;
    // The buffer is zeroed and has room for the attachment behind the payload, but only header and
    // payload are written.
    r->wire = new (std::nothrow) uint8_t[MQUI_HDR_SIZE + size + attachment_size]();
    if (!r->wire) {
        delete r;
        return -1;
    }
    fill(std::span<uint8_t>(r->wire + MQUI_HDR_SIZE, size));
    r->owner = h;
    r->command = command;
    r->size = uint32_t(size);
    r->attachment = r->wire + MQUI_HDR_SIZE + size;
    r->attachment_size = attachment_size;
    if (attachment_size)
        std::memcpy(r->attachment, attachment, attachment_size);
    // Tags run from 1 and skip 0 on wrap: after 0xFFFFFFFF comes 1, so 0 stays free to mean no
    // match.
    r->tag = h->next_tag;
    h->last_tag = r->tag;
    h->next_tag = h->next_tag + 1 == 0 ? 1 : h->next_tag + 1;
    mqui_hdr_encode({command, r->tag, r->size}, r->wire);
    // The request is linked before it is written, so a reply can never arrive for a request not
    // yet pending.
    if (h->pending_last)
        h->pending_last->next = r;
    else
        h->pending = r;
    h->pending_last = r;
    // A request whose write failed stays pending until the handle is freed.
    return bufferevent_write(h->bev, r->wire, MQUI_HDR_SIZE + size) == 0 ? 0 : -1;
}

// A request whose payload the codec encodes.
int send_request(mqusbsrv_ui_handle *h, uint32_t command, const mqui_request_args &a, const void *attachment = nullptr,
                 size_t attachment_size = 0)
{
    // A first encode into a writer with no room only measures; the size is checked against the
    // payload limit before anything is allocated, and the second pass writes into the request's
    // buffer.
    mqui_writer count({});
    if (mqui_request_encode(command, a, count) != 0 || count.size() > MQUI_MAX_PAYLOAD)
        return -1;
    return send_built(
        h, command, count.size(),
        [&](std::span<uint8_t> out) {
            mqui_writer w(out);
            mqui_request_encode(command, a, w);
        },
        attachment, attachment_size);
}

int with_id(mqusbsrv_ui_handle *h, uint32_t command, uint32_t id)
{
    mqui_request_args a;
    a.id = id;
    // The id is also the attachment, so the reply record tells which server or item it answers.
    return send_request(h, command, a, &id, sizeof id);
}

std::string_view text_of(const char *s, size_t room)
{
    return std::string_view(s, strnlen(s, room));
}

mqui_server_prop wire_prop(const server_prop &p)
{
    mqui_server_prop w;
    w.host = text_of(p.host, sizeof p.host);
    w.port = p.port;
    w.autoconnect = p.auto_connect;
    w.password_flag = p.password_flag;
    w.password = text_of(p.password, sizeof p.password);
    w.iso_cache_ms = p.iso_cache_time;
    return w;
}

int port_request(mqusbsrv_ui_handle *h, uint32_t command, uint32_t server_id, uint64_t port_path)
{
    mqui_request_args a;
    a.id = server_id;
    // The port path's 8 bytes go into the location field; the attachment is the server id followed
    // by the same 8 bytes.
    std::memcpy(a.location.data(), &port_path, 8);
    uint8_t att[12];
    std::memcpy(att, &server_id, 4);
    std::memcpy(att + 4, &port_path, 8);
    return send_request(h, command, a, att, sizeof att);
}

int two_ids(mqusbsrv_ui_handle *h, uint32_t command, uint32_t server_id, uint32_t device_id, const char *password)
{
    mqui_request_args a;
    a.id = server_id;
    a.device_id = device_id;
    if (password) {
        a.password = password;
        a.has_password = true;
    }
    // The attachment is the server id then the device id; the password is sent but never attached.
    const uint32_t att[2] = {server_id, device_id};
    return send_request(h, command, a, att, sizeof att);
}

} // namespace

size_t mqusbsrv_ui_pending_count(const mqusbsrv_ui_handle *h)
{
    size_t n = 0;
    for (const mqusbsrv_ui_request *r = h->pending; r; r = r->next)
        n++;
    return n;
}

mqusbsrv_ui_handle *mqusbsrv_ui_alloc_path(event_base *base, const char *path, mqusbsrv_ui_cb cb, void *arg)
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    const size_t len = std::strlen(path);
    // The path must fit sun_path; one that fills it exactly is accepted because the address length
    // carries its size and no NUL is needed.
    if (len == 0 || len > sizeof addr.sun_path)
        return nullptr;
    std::memcpy(addr.sun_path, path, len);
    auto *h = new (std::nothrow) mqusbsrv_ui_handle();
    if (!h)
        return nullptr;
    h->base = base;
    h->cb = cb;
    h->arg = arg;
    h->next_tag = 1;
    // The handle is only returned once the socket is connected, its peer checked and a socket
    // buffer set up; each failure below undoes what came before it.
    h->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (h->fd < 0) {
        delete h;
        return nullptr;
    }
    // A local stream connect completes at once or fails; the peer is
    // checked before anything is sent. The address has no terminating NUL.
    const socklen_t addr_len = socklen_t(offsetof(sockaddr_un, sun_path) + len);
    if (connect(h->fd, reinterpret_cast<sockaddr *>(&addr), addr_len) != 0 || !peer_is_root(h->fd) ||
        evutil_make_socket_nonblocking(h->fd) != 0) {
        // errno is saved because close could change it; the caller sees why the connect or the
        // peer check failed.
        const int err = errno;
        close(h->fd);
        delete h;
        errno = err;
        return nullptr;
    }
    // The socket buffer closes the socket when it is freed, once the event
    // loop no longer watches it (a socket closed earlier could be another
    // one's by then).
    h->bev = bufferevent_socket_new(base, h->fd, BEV_OPT_DEFER_CALLBACKS | BEV_OPT_CLOSE_ON_FREE);
    if (!h->bev) {
        shutdown(h->fd, SHUT_RDWR);
        close(h->fd);
        delete h;
        return nullptr;
    }
    bufferevent_setcb(h->bev, read_cb, nullptr, event_cb, h);
    bufferevent_setwatermark(h->bev, EV_READ, MQUI_HELLO_SIZE, 0);
    if (bufferevent_enable(h->bev, EV_READ | EV_WRITE) != 0) {
        // Here the socket buffer already owns the socket, so freeing it closes the socket.
        shutdown(h->fd, SHUT_RDWR);
        bufferevent_free(h->bev);
        delete h;
        return nullptr;
    }
    return h;
}

mqusbsrv_ui_handle *mqusbsrv_ui_alloc(event_base *base, mqusbsrv_ui_cb cb, void *arg)
{
    return mqusbsrv_ui_alloc_path(base, MQUI_SOCKET_PATH, cb, arg);
}

void mqusbsrv_ui_free(mqusbsrv_ui_handle *h)
{
    if (!h)
        return;
    // Pending requests are freed without any callback; their replies are never reported.
    while (mqusbsrv_ui_request *r = h->pending) {
        h->pending = r->next;
        request_free(r);
    }
    h->pending_last = nullptr;
    // Shutdown ends the stream for the peer at once, even while other references to the socket
    // remain.
    shutdown(h->fd, SHUT_RDWR);
    if (h->bev)
        bufferevent_free(h->bev);
    else
        close(h->fd);
    delete h;
}

int mqusbsrv_ui_loop_once(mqusbsrv_ui_handle *h)
{
    // Runs one pass of the caller's event loop, which serves every event on that base, not only
    // this handle's.
    return event_base_loop(h->base, EVLOOP_ONCE);
}

void mqusbsrv_ui_loop_break(mqusbsrv_ui_handle *h)
{
    // The flag also stops frame_loop between frames, since the loop break alone would only take
    // effect after the current callback.
    h->break_flag = 1;
    event_base_loopbreak(h->base);
}

const void *mqusbsrv_ui_resp_attachment(const mqusbsrv_ui_response *r)
{
    return r->body() + r->body_size;
}

namespace {

// Texts of the outcome body: 0 the reason, then the texts named.
const char *file_text(const mqusbsrv_ui_response *r, uint32_t index)
{
    // Needs at least the two counts and one byte of reason. Index 0 is the reason, index i + 1 the
    // i-th listed text; each step skips one NUL-terminated text, and an index beyond the body
    // gives an empty string.
    if (!is_file_command(r->command) || r->body_size < FILE_HEAD + 1)
        return "";
    const char *p = reinterpret_cast<const char *>(r->body()) + FILE_HEAD;
    const char *end = reinterpret_cast<const char *>(r->body()) + r->body_size;
    for (uint32_t i = 0; i < index && p < end; i++)
        p += std::strlen(p) + 1;
    return p < end ? p : "";
}

uint32_t file_head(const mqusbsrv_ui_response *r, size_t i)
{
    uint32_t v = 0;
    // i 0 is the count left out, i 1 the number of listed texts.
    if (is_file_command(r->command) && r->body_size >= FILE_HEAD)
        std::memcpy(&v, r->body() + 4 * i, 4);
    return v;
}

} // namespace

const char *mqusbsrv_ui_file_reason(const mqusbsrv_ui_response *r)
{
    return file_text(r, 0);
}

uint32_t mqusbsrv_ui_file_left_out(const mqusbsrv_ui_response *r)
{
    return file_head(r, 0);
}

uint32_t mqusbsrv_ui_file_listed(const mqusbsrv_ui_response *r)
{
    return file_head(r, 1);
}

const char *mqusbsrv_ui_file_listed_text(const mqusbsrv_ui_response *r, uint32_t index)
{
    // Indexes are checked against the listed count before walking, so an index too large gives an
    // empty string.
    return index < mqusbsrv_ui_file_listed(r) ? file_text(r, index + 1) : "";
}

uint32_t mqusbsrv_ui_last_tag(const mqusbsrv_ui_handle *h)
{
    return h->last_tag;
}

int cmd_without_data(mqusbsrv_ui_handle *h, uint32_t command)
{
    return send_built(h, command, 0, [](std::span<uint8_t>) {}, nullptr, 0);
}

int mqusbsrv_ui_set_notification(mqusbsrv_ui_handle *h, int on)
{
    mqui_request_args a;
    a.on = on ? 1 : 0;
    return send_request(h, MQUI_CMD_SET_NOTIFICATION, a);
}

int mqusbsrv_ui_server_list(mqusbsrv_ui_handle *h)
{
    return cmd_without_data(h, MQUI_CMD_SERVER_LIST);
}

int mqusbsrv_ui_server_getid(mqusbsrv_ui_handle *h, const char *host, uint16_t port)
{
    mqui_request_args a;
    a.host = host;
    a.port = port;
    // Hosts of 256 bytes or more are refused before anything is built.
    if (a.host.size() >= 256)
        return -1;
    return send_request(h, MQUI_CMD_SERVER_GETID, a);
}

int mqusbsrv_ui_server_add(mqusbsrv_ui_handle *h, const server_prop *prop)
{
    mqui_request_args a;
    a.prop = wire_prop(*prop);
    // The same layout as set_prop's attachment, with the id slot left zero since the daemon has
    // not yet given one.
    uint8_t att[4 + sizeof(server_prop)] = {};
    std::memcpy(att + 4, prop, sizeof *prop);
    return send_request(h, MQUI_CMD_SERVER_ADD, a, att, sizeof att);
}

int mqusbsrv_ui_server_remove(mqusbsrv_ui_handle *h, uint32_t id, int force)
{
    mqui_request_args a;
    a.id = id;
    a.force = force ? 1 : 0;
    return send_request(h, MQUI_CMD_SERVER_REMOVE, a, &id, sizeof id);
}

int mqusbsrv_ui_server_connect(mqusbsrv_ui_handle *h, uint32_t id)
{
    return with_id(h, MQUI_CMD_SERVER_CONNECT, id);
}

int mqusbsrv_ui_server_disconnect(mqusbsrv_ui_handle *h, uint32_t id, int force)
{
    mqui_request_args a;
    a.id = id;
    a.force = force ? 1 : 0;
    return send_request(h, MQUI_CMD_SERVER_DISCONNECT, a, &id, sizeof id);
}

int mqusbsrv_ui_server_get_prop(mqusbsrv_ui_handle *h, uint32_t id)
{
    return with_id(h, MQUI_CMD_SERVER_GET_PROP, id);
}

int mqusbsrv_ui_server_set_prop(mqusbsrv_ui_handle *h, uint32_t id, const server_prop *prop, int force)
{
    mqui_request_args a;
    a.id = id;
    a.force = force ? 1 : 0;
    a.prop = wire_prop(*prop);
    uint8_t att[4 + sizeof(server_prop)];
    std::memcpy(att, &id, 4);
    std::memcpy(att + 4, prop, sizeof *prop);
    return send_request(h, MQUI_CMD_SERVER_SET_PROP, a, att, sizeof att);
}

int mqusbsrv_ui_server_get_state(mqusbsrv_ui_handle *h, uint32_t id)
{
    return with_id(h, MQUI_CMD_SERVER_GET_STATE, id);
}

int mqusbsrv_ui_device_list(mqusbsrv_ui_handle *h, uint32_t server_id)
{
    return with_id(h, MQUI_CMD_DEVICE_LIST, server_id);
}

int mqusbsrv_ui_device_get_info(mqusbsrv_ui_handle *h, uint32_t server_id, uint32_t device_id)
{
    return two_ids(h, MQUI_CMD_DEVICE_GET_INFO, server_id, device_id, nullptr);
}

int mqusbsrv_ui_device_connect(mqusbsrv_ui_handle *h, uint32_t server_id, uint32_t device_id,
                               const char *password)
{
    return two_ids(h, MQUI_CMD_DEVICE_CONNECT, server_id, device_id, password);
}

int mqusbsrv_ui_device_disconnect(mqusbsrv_ui_handle *h, uint32_t server_id, uint32_t device_id)
{
    return two_ids(h, MQUI_CMD_DEVICE_DISCONNECT, server_id, device_id, nullptr);
}

int mqusbsrv_ui_cb_allow(mqusbsrv_ui_handle *h, uint32_t server_id, int allow)
{
    mqui_request_args a;
    a.id = server_id;
    a.allow = allow ? 1 : 0;
    return send_request(h, MQUI_CMD_CB_ALLOW, a, &server_id, sizeof server_id);
}

static int config_file(mqusbsrv_ui_handle *h, uint32_t command, const char *path)
{
    mqui_request_args a;
    a.path = path;
    // Paths of 65536 bytes or more are refused before anything is built.
    if (a.path.size() >= 65536)
        return -1;
    return send_request(h, command, a);
}

int mqusbsrv_ui_config_import(mqusbsrv_ui_handle *h, const char *path)
{
    return config_file(h, MQUI_CMD_CONFIG_IMPORT, path);
}

int mqusbsrv_ui_config_export(mqusbsrv_ui_handle *h, const char *path)
{
    return config_file(h, MQUI_CMD_CONFIG_EXPORT, path);
}

int mqusbsrv_ui_discovered_server_list(mqusbsrv_ui_handle *h)
{
    return cmd_without_data(h, MQUI_CMD_DISCOVERED_SERVER_LIST);
}

int mqusbsrv_ui_discovered_server_info(mqusbsrv_ui_handle *h, uint32_t id)
{
    return with_id(h, MQUI_CMD_DISCOVERED_SERVER_INFO, id);
}

int mqusbsrv_ui_port_connect(mqusbsrv_ui_handle *h, uint32_t server_id, uint64_t port_path)
{
    return port_request(h, MQUI_CMD_PORT_CONNECT, server_id, port_path);
}

int mqusbsrv_ui_port_disconnect(mqusbsrv_ui_handle *h, uint32_t server_id, uint64_t port_path)
{
    return port_request(h, MQUI_CMD_PORT_DISCONNECT, server_id, port_path);
}

int mqusbsrv_ui_set_ping(mqusbsrv_ui_handle *h, uint32_t timeout, uint32_t interval)
{
    mqui_request_args a;
    a.timeout = timeout;
    a.interval = interval;
    return send_request(h, MQUI_CMD_SET_PING, a);
}

int mqusbsrv_ui_callback_enable(mqusbsrv_ui_handle *h, const cb_settings *cb)
{
    mqui_request_args a;
    a.cb_addr = cb->ipv4;
    a.cb_port = cb->port;
    a.confirm = cb->confirm;
    a.password_flag = cb->password_flag;
    a.cb_password = text_of(cb->password, sizeof cb->password);
    // The whole settings record is attached, as the caller passed it.
    return send_request(h, MQUI_CMD_CALLBACK_ENABLE, a, cb, sizeof *cb);
}

int mqusbsrv_ui_callback_disable(mqusbsrv_ui_handle *h)
{
    return cmd_without_data(h, MQUI_CMD_CALLBACK_DISABLE);
}
