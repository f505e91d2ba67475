// Server control library: connection, hello, requests and the incoming
// frames. Frames are cut from the socket buffer's input in place (pull-up),
// checked against the size rules of the shared codec and turned into the
// library's records.
// The codec comes first: the library's request functions mvui_devinfo and
// mvui_devstate hide the codec's records of those names, which are written
// "struct mvui_devinfo" here.
#include "ctlproto/mvui-frames.h"
#define MVUI_LIB_INTERNAL
#include "server-ui/mvui.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "server-ui/mvui-int.h"

namespace {

// The callback is optional; without one, events are dropped.
void report(mvui_handle *h, int event, const void *record = nullptr)
{
    if (h->cb)
        h->cb(h, event, record, h->arg);
}

// A broken stream cannot be cut into frames again: report once and stop
// reading.
void fail(mvui_handle *h)
{
    // Because of this flag the caller gets a single MVUI_EV_ERROR, however many later checks fail.
    if (h->broken)
        return;
    h->broken = true;
    bufferevent_disable(h->bev, EV_READ);
    report(h, MVUI_EV_ERROR);
}

void request_free(mvui_request *r)
{
    delete[] r->wire;
    delete r;
}

// The daemon runs as root; a socket name held by anybody else is a squatter
// that must not see our requests (passwords travel in them).
bool peer_is_root(int fd)
{
    // SO_PEERCRED gives the credentials the peer had when it connected; a failed call or a short
    // result counts as not root. errno is set to EPERM so mvui_alloc's caller can tell a rejected
    // peer from a failed connect.
    ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && cred.uid == 0)
        return true;
    errno = EPERM;
    return false;
}

// Copies the request's first four payload bytes in host byte order, or returns 0 when the payload
// is shorter.
uint32_t payload_u32(const mvui_request *r)
{
    uint32_t v = 0;
    if (r->size >= 4)
        std::memcpy(&v, r->wire + MVUI_HDR_SIZE, 4);
    return v;
}

void copy_text(char (&dst)[256], std::string_view s)
{
    // Wire strings are at most 255 bytes (u8 length).
    const size_t n = s.size() < sizeof dst ? s.size() : sizeof dst - 1;
    std::memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

void mvui_response_parse(mvui_handle *h, const mvui_hdr &hdr, std::span<const uint8_t> payload)
{
    // Walks by pointer-to-link so the matching request can be unlinked without tracking its
    // predecessor. Each tag is read from the request's own wire header.
    mvui_request **link = &h->pending;
    while (*link && mvui_hdr_decode((*link)->wire).tag != hdr.tag)
        link = &(*link)->next;
    if (!*link)
        return; // not ours (or answered already): dropped
    mvui_request *req = *link;
    *link = req->next;
    // From here the request is freed on every return path, failures included.
    std::unique_ptr<mvui_request, void (*)(mvui_request *)> hold(req, request_free);

    // An empty payload for a known request breaks the stream.
    if (payload.empty()) {
        fail(h);
        return;
    }
    const uint32_t command = mvui_hdr_decode(req->wire).command;
    ::mvui_response w;
    if (mvui_response_decode(command, payload, &w) != 0) {
        fail(h);
        return;
    }
    // rec.ids, rec.devinfo and rec.cbc point to buffers freed when this function returns, so the
    // callback must copy what it keeps.
    mvui_lib::mvui_response rec = {};
    rec.command = command;
    rec.status = w.status;
    rec.diagnostics = w.diagnostics.data();
    rec.diagnostics_size = w.diagnostics.size();
    rec.file_forbidden = w.file_forbidden ? 1 : 0;
    switch (command) {
    case MVUI_CMD_DEVINFO:
    case MVUI_CMD_DEVSTATE:
    case MVUI_CMD_SHARE:
    case MVUI_CMD_UNSHARE:
    case MVUI_CMD_GET_CALLBACK_PROP:
    case MVUI_CMD_GET_CALLBACK_STATE:
        // For these commands the id comes from the request, so it is reported even when the status
        // is not OK.
        rec.id = payload_u32(req);
        break;
    default:
        break;
    }
    std::unique_ptr<uint32_t[]> ids;
    std::unique_ptr<mvui_device_info> info;
    std::unique_ptr<mvui_lib::mvui_cbc_prop> cbc;
    if (w.status == MVUI_STATUS_OK) {
        switch (command) {
        case MVUI_CMD_LIST:
        case MVUI_CMD_LIST_CALLBACK:
            // For list responses rec.id holds the number of ids, not an id.
            rec.id = w.count;
            // The codec has checked count against the frame's size.
            ids.reset(new (std::nothrow) uint32_t[w.count ? w.count : 1]);
            if (!ids) {
                fail(h);
                return;
            }
            if (w.count)
                std::memcpy(ids.get(), w.id_bytes.data(), 4 * size_t(w.count));
            rec.ids = ids.get();
            break;
        case MVUI_CMD_DEVINFO: {
            info.reset(new (std::nothrow) mvui_device_info());
            if (!info) {
                fail(h);
                return;
            }
            const struct mvui_devinfo &d = w.devinfo;
            info->vid = d.vid;
            info->pid = d.pid;
            info->bcdDevice = d.bcd_device;
            info->location[0] = d.bus;
            // location keeps the bus in byte 0 and the port bytes after it, the layout
            // gui_format_port_path reads.
            std::memcpy(info->location + 1, d.ports, sizeof d.ports);
            copy_text(info->serial, d.serial);
            copy_text(info->name, d.product);
            copy_text(info->override_serial, d.override_serial);
            copy_text(info->override_name, d.override_name);
            const size_t n = d.entry_count();
            info->entry_count = uint8_t(n);
            for (size_t i = 0; i < n && i < 256; i++)
                info->entries[i] = d.entry(i);
            rec.devinfo = info.get();
            break;
        }
        case MVUI_CMD_DEVSTATE:
            rec.state = w.devstate.state;
            rec.interface = w.devstate.intf;
            std::memcpy(rec.ipv4, w.devstate.addr.data(), 4);
            break;
        case MVUI_CMD_SHARE:
            // Reports the interface that was asked for: the fifth request payload byte, or
            // MVUI_ALL_INTERFACES when the request had none.
            rec.interface = req->size > 4 ? req->wire[MVUI_HDR_SIZE + 4] : MVUI_ALL_INTERFACES;
            break;
        case MVUI_CMD_ADD_CALLBACK:
        case MVUI_CMD_GET_CALLBACK_ID:
            rec.id = w.id;
            break;
        case MVUI_CMD_GET_CALLBACK_PROP:
            cbc.reset(new (std::nothrow) mvui_lib::mvui_cbc_prop());
            if (!cbc) {
                fail(h);
                return;
            }
            copy_text(cbc->host, w.cbc.host);
            cbc->port = w.cbc.port;
            copy_text(cbc->password, w.cbc.password);
            rec.cbc = cbc.get();
            break;
        case MVUI_CMD_GET_CALLBACK_STATE:
            rec.connected = w.connected;
            break;
        default:
            break;
        }
    }
    report(h, MVUI_EV_RESPONSE, &rec);
}

void mvui_notification_parse(mvui_handle *h, const mvui_hdr &hdr, std::span<const uint8_t> payload)
{
    ::mvui_notification w;
    // The decoder returns 0 when it decoded the frame, 1 for an unknown kind, and any other value
    // for a malformed frame.
    const int r = mvui_notification_decode(hdr.command, payload, &w);
    if (r == 1)
        return; // a kind this library does not know
    if (r != 0) {
        fail(h);
        return;
    }
    mvui_lib::mvui_notification n = {};
    n.kind = w.kind;
    n.id = w.id;
    if (w.kind == MVUI_NOTIFY_DEVICE_STATE) {
        n.state = w.state.state;
        n.interface = w.state.intf;
        std::memcpy(n.ipv4, w.state.addr.data(), 4);
    } else if (w.kind == MVUI_NOTIFY_CBC_STATE) {
        // For callback clients, state carries the connected value.
        n.state = w.connected;
    }
    report(h, MVUI_EV_NOTIFICATION, &n);
}

void mvui_frame_read(mvui_handle *h)
{
    evbuffer *in = bufferevent_get_input(h->bev);
    if (!in) {
        fail(h);
        return;
    }
    // low becomes the read watermark afterwards: the header size by default, or a whole frame's
    // size when only part of one has arrived.
    size_t low = MVUI_HDR_SIZE;
    while (!h->broken) {
        const size_t avail = evbuffer_get_length(in);
        if (avail < MVUI_HDR_SIZE)
            break;
        const uint8_t *p = evbuffer_pullup(in, MVUI_HDR_SIZE);
        if (!p) {
            fail(h);
            return;
        }
        const mvui_hdr hdr = mvui_hdr_decode(p);
        // The size is checked before any pull-up, so a header with a huge size cannot make the
        // buffer gather it into one block.
        if (hdr.size > MVUI_FRAME_CAP) {
            fail(h);
            return;
        }
        const uint64_t whole = uint64_t(MVUI_HDR_SIZE) + hdr.size;
        // Suppose a header announces 100 payload bytes and only 40 have arrived. Then low becomes
        // header size + 100, and the read callback waits until the frame is complete.
        if (avail < whole) {
            low = size_t(whole);
            break;
        }
        // Pulling up the whole frame makes header and payload contiguous, so payload can be a
        // plain span into the buffer.
        p = evbuffer_pullup(in, ssize_t(whole));
        if (!p) {
            fail(h);
            return;
        }
        const std::span<const uint8_t> payload(p + MVUI_HDR_SIZE, hdr.size);
        if (hdr.command == MVUI_RESPONSE)
            mvui_response_parse(h, hdr, payload);
        else
            mvui_notification_parse(h, hdr, payload);
        // payload points into the input buffer, so draining waits until parsing is done; after a
        // failure the buffer is left alone.
        if (h->broken)
            return;
        if (evbuffer_drain(in, whole) != 0) {
            fail(h);
            return;
        }
    }
    if (!h->broken)
        bufferevent_setwatermark(h->bev, EV_READ, low, 0);
}

void mvui_hello_read_cb(bufferevent *, void *arg)
{
    auto *h = static_cast<mvui_handle *>(arg);
    // After a failure nothing more is read, even if data keeps arriving.
    if (h->broken)
        return;
    if (h->hello) {
        mvui_frame_read(h);
        return;
    }
    evbuffer *in = bufferevent_get_input(h->bev);
    uint8_t hello[MVUI_HELLO_SIZE];
    // Exactly MVUI_HELLO_SIZE bytes are removed. A short read or a rejected hello breaks the
    // stream before MVUI_EV_CONNECTED is ever reported.
    if (!in || evbuffer_remove(in, hello, sizeof hello) != int(sizeof hello) || !mvui_hello_ok(hello)) {
        fail(h);
        return;
    }
    h->hello = 1;
    // From now on the callback waits for at least a frame header.
    bufferevent_setwatermark(h->bev, EV_READ, MVUI_HDR_SIZE, 0);
    report(h, MVUI_EV_CONNECTED);
    // Frames that arrived with the hello are already buffered and would not trigger the callback
    // again, so they are read now unless the stream broke meanwhile.
    if (!h->broken)
        mvui_frame_read(h);
}

void mvui_bev_event_cb(bufferevent *bev, short what, void *arg)
{
    auto *h = static_cast<mvui_handle *>(arg);
    if (h->broken)
        return;
    if (what & BEV_EVENT_EOF) {
        // Whatever is still buffered comes first.
        if (evbuffer_get_length(bufferevent_get_input(bev)) >= (h->hello ? MVUI_HDR_SIZE : MVUI_HELLO_SIZE))
            mvui_hello_read_cb(bev, h);
        if (h->broken)
            return;
        if (!h->hello) {
            fail(h); // closed before a whole hello
            return;
        }
        // Setting broken directly, rather than calling fail, makes an orderly close after the
        // hello report MVUI_EV_CLOSED once instead of MVUI_EV_ERROR.
        h->broken = true;
        bufferevent_disable(bev, EV_READ);
        report(h, MVUI_EV_CLOSED);
        return;
    }
    if (what & (BEV_EVENT_ERROR | BEV_EVENT_TIMEOUT))
        fail(h);
}

// Builds, writes and queues a request whose payload the codec encodes.
int send_encoded(mvui_handle *h, uint32_t command, const mvui_request_args &a)
{
    // The first pass encodes into an empty writer only to learn the payload size; a failure there
    // is reported as MVUI_RC_TOO_LONG. The second pass writes into the request's own payload
    // bytes.
    mvui_writer count({});
    if (mvui_request_encode(command, a, count) != 0)
        return MVUI_RC_TOO_LONG;
    mvui_request *r = mvui_request_new(h, command, uint32_t(count.size()));
    if (!r)
        return MVUI_RC_NOMEM;
    mvui_writer w(std::span(r->wire + MVUI_HDR_SIZE, r->size));
    mvui_request_encode(command, a, w);
    // The request is already pending; if the write fails, it stays listed until the handle is
    // freed.
    return mvui_request_send(r);
}

int mvui_cmd_without_data(mvui_handle *h, uint32_t command)
{
    return send_encoded(h, command, {});
}

int mvui_cmd_with_id(mvui_handle *h, uint32_t command, uint32_t id)
{
    mvui_request_args a;
    a.id = id;
    return send_encoded(h, command, a);
}

std::string_view text(const char *s)
{
    // A null pointer becomes an empty string, so optional text may be passed as null.
    return s ? std::string_view(s) : std::string_view();
}

} // namespace

mvui_request *mvui_request_new(mvui_handle *h, uint32_t command, uint32_t size)
{
    auto *r = new (std::nothrow) mvui_request();
    if (!r)
        return nullptr;
    // The wire is zeroed, so any payload byte the encoder does not write is 0.
    r->wire = new (std::nothrow) uint8_t[MVUI_HDR_SIZE + size_t(size)]();
    if (!r->wire) {
        delete r;
        return nullptr;
    }
    r->owner = h;
    r->size = size;
    // Tags count up from 1 and skip 0 on wrap-around, so after 0xFFFFFFFF the next tag is 1.
    uint32_t tag = h->last_tag + 1;
    if (tag == 0)
        tag = 1;
    h->last_tag = tag;
    mvui_hdr_encode({command, tag, size}, r->wire);
    // Responses are matched by tag, so the list's newest-first order does not matter for matching.
    r->next = h->pending;
    h->pending = r;
    return r;
}

int mvui_request_send(mvui_request *r)
{
    if (bufferevent_write(r->owner->bev, r->wire, MVUI_HDR_SIZE + size_t(r->size)) != 0)
        return MVUI_RC_FAILED;
    return MVUI_RC_OK;
}

mvui_handle *mvui_alloc(event_base *base, mvui_callback cb, void *arg)
{
    auto *h = new (std::nothrow) mvui_handle();
    if (!h)
        return nullptr;
    h->base = base;
    h->cb = cb;
    h->arg = arg;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        delete h;
        return nullptr;
    }
    // The abstract name: a zero byte, then the name without terminator.
    sockaddr_un addr = {};
    // addr is zeroed, which supplies the leading zero byte of sun_path.
    addr.sun_family = AF_UNIX;
    const size_t name_len = sizeof MVUI_SOCKET_NAME - 1;
    std::memcpy(addr.sun_path + 1, MVUI_SOCKET_NAME, name_len);
    // The length covers the zero byte and the name but no terminator, since an abstract name is
    // exactly as long as the address says. For example, a 10-byte name gives offsetof(sun_path) +
    // 11.
    const socklen_t addr_len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name_len);
    // A local stream connect completes at once or fails (no listener, or
    // its backlog is full); the peer is checked before anything is sent.
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), addr_len) != 0 || !peer_is_root(fd)) {
        // errno is saved across close, so the caller sees the connect or peer-check error.
        const int err = errno;
        close(fd);
        delete h;
        errno = err;
        return nullptr;
    }
    // CLOSE_ON_FREE makes the bufferevent own fd from here. Deferred callbacks run from the event
    // loop, not inside the libevent call that triggered them.
    h->bev = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
    if (!h->bev) {
        close(fd);
        delete h;
        return nullptr;
    }
    bufferevent_setcb(h->bev, mvui_hello_read_cb, nullptr, mvui_bev_event_cb, h);
    // The read callback fires only once a whole hello can be read.
    bufferevent_setwatermark(h->bev, EV_READ, MVUI_HELLO_SIZE, 0);
    if (bufferevent_enable(h->bev, EV_READ | EV_WRITE) != 0) {
        // Freeing the bufferevent also closes fd.
        bufferevent_free(h->bev);
        delete h;
        return nullptr;
    }
    return h;
}

void mvui_free(mvui_handle *h)
{
    if (!h)
        return;
    // Pending requests are freed without any response or report.
    while (mvui_request *r = h->pending) {
        h->pending = r->next;
        request_free(r);
    }
    if (h->bev)
        bufferevent_free(h->bev);
    delete h;
}

int mvui_set_notification(mvui_handle *h, int on)
{
    mvui_request_args a;
    a.on = on ? 1 : 0;
    return send_encoded(h, MVUI_CMD_SET_NOTIFICATION, a);
}

int mvui_list(mvui_handle *h)
{
    return mvui_cmd_without_data(h, MVUI_CMD_LIST);
}

int mvui_devinfo(mvui_handle *h, uint32_t id)
{
    return mvui_cmd_with_id(h, MVUI_CMD_DEVINFO, id);
}

int mvui_devstate(mvui_handle *h, uint32_t id)
{
    return mvui_cmd_with_id(h, MVUI_CMD_DEVSTATE, id);
}

int mvui_share(mvui_handle *h, uint32_t id, uint8_t interface, const char *password)
{
    mvui_request_args a;
    a.id = id;
    a.intf = interface;
    a.password = text(password);
    // Wire strings carry a one-byte length, so a password of 256 bytes or more is refused before
    // encoding.
    if (a.password.size() >= 256)
        return MVUI_RC_TOO_LONG;
    return send_encoded(h, MVUI_CMD_SHARE, a);
}

int mvui_unshare(mvui_handle *h, uint32_t id)
{
    return mvui_cmd_with_id(h, MVUI_CMD_UNSHARE, id);
}

static int config_file(mvui_handle *h, uint32_t command, const char *path)
{
    mvui_request_args a;
    a.path = text(path);
    // Paths of 65536 bytes or more return MVUI_RC_TOO_LONG without sending.
    if (a.path.size() >= 65536)
        return MVUI_RC_TOO_LONG;
    return send_encoded(h, command, a);
}

int mvui_import_config(mvui_handle *h, const char *path)
{
    return config_file(h, MVUI_CMD_IMPORT_CONFIG, path);
}

int mvui_export_config(mvui_handle *h, const char *path)
{
    return config_file(h, MVUI_CMD_EXPORT_CONFIG, path);
}

int mvui_add_callback(mvui_handle *h, const char *host, uint16_t port, const char *password)
{
    mvui_request_args a;
    a.host = text(host);
    a.port = port;
    a.password = text(password);
    if (a.host.size() >= 256 || a.password.size() >= 256)
        return MVUI_RC_TOO_LONG;
    // An empty or null host is refused with MVUI_RC_FAILED and nothing is sent.
    if (a.host.empty())
        return MVUI_RC_FAILED;
    return send_encoded(h, MVUI_CMD_ADD_CALLBACK, a);
}

int mvui_get_callback_id(mvui_handle *h, const char *host)
{
    mvui_request_args a;
    a.host = text(host);
    if (a.host.size() >= 256)
        return MVUI_RC_TOO_LONG;
    if (a.host.empty())
        return MVUI_RC_FAILED;
    return send_encoded(h, MVUI_CMD_GET_CALLBACK_ID, a);
}

int mvui_remove_callback(mvui_handle *h, uint32_t id)
{
    return mvui_cmd_with_id(h, MVUI_CMD_REMOVE_CALLBACK, id);
}

int mvui_list_callback(mvui_handle *h)
{
    return mvui_cmd_without_data(h, MVUI_CMD_LIST_CALLBACK);
}

int mvui_get_callback_prop(mvui_handle *h, uint32_t id)
{
    return mvui_cmd_with_id(h, MVUI_CMD_GET_CALLBACK_PROP, id);
}

int mvui_get_callback_state(mvui_handle *h, uint32_t id)
{
    return mvui_cmd_with_id(h, MVUI_CMD_GET_CALLBACK_STATE, id);
}
