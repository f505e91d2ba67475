// Control socket: one buffered channel per front end. ui_filter cuts the
// byte stream into requests (and closes a connection whose frame breaks
// the size rules), ui_request_cb runs them one at a time and answers each
// with a response carrying its tag; ui_notify and ui_notify_cbc push
// notifications to the front ends that asked for them. An import or export
// for an administrator who is not root runs in a child (conf-file.h): its
// connection gets the reply when the child's work ends, and its further
// requests wait unanswered until then, while every other connection is
// served.
#include "server/ui.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "chan/evt.h"
#include "chan/fdchan.h"
#include "chan/iobuf.h"
#include "chan/net.h"
#include "ctlproto/mvui-frames.h"
#include "runtime/log.h"
#include "server/conf-db.h"
#include "server/conf-file.h"
#include "server/conf-limits.h"
#include "server/devmgr.h"
#include "server/devusb.h"
#include "server/net-cbc.h"
#include "server/net.h"
#include "server/srvglobals.h"
#include "runtime/ilist.h"

// The peer's credentials, read when it connects (the kernel keeps those of
// the connecting process).
struct ui_peer {
    bool known;                // false when the credentials cannot be read
    int error;                 // errno of the failed read
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups; // supplementary groups
};

struct ui_conn {
    fdchan *channel;
    ui_peer peer;
    int notify;    // notifications on (command 0)
    int busy;      // inside ui_request_cb or ui_file_done
    int closed;    // closed while busy: the busy function frees the record
    // The import or export whose reply this connection waits for, and its
    // request.
    conf_file_task *job;
    uint32_t job_command;
    uint32_t job_tag;
    std::string job_path;
    iobuf *job_reply; // the reply's buffer, its head kept free

    ~ui_conn()
    {
        conf_file_cancel(job);
        iobuf_destroy(job_reply);
    }
    ui_conn *next;
    ui_conn **prev_next;
};

namespace {

ui_conn *uis;
int listen_fd = -1;

void ui_request_cb(fdchan *ch, const void *data, size_t length, void *context);

void link_conn(ui_conn *c)
{
    ilist_push_front(&uis, c);
}

void unlink_conn(ui_conn *c)
{
    ilist_unlink(c);
}

// A connection that goes away takes its import or export with it: the
// child is killed, nothing is put in force.
void cancel_job(ui_conn *c)
{
    if (!c->job)
        return;
    log_info(&netlgr, "%s of %s for uid %u dropped: its front end went away",
             c->job_command == MVUI_CMD_IMPORT_CONFIG ? "import" : "export", c->job_path.c_str(),
             unsigned(c->peer.uid));
    conf_file_cancel(c->job);
    c->job = nullptr;
}

void ui_close(ui_conn *c)
{
    log_debug(&netlgr, "UI was closed");
    unlink_conn(c);
    cancel_job(c);
    // The channel layer frees the channel at its next dispatch, so the
    // callback that called us may go on using it.
    fdchan_destroy(c->channel);
    c->channel = nullptr;
    if (c->busy)
        c->closed = 1;
    else
        delete c;
}

void ui_error_cb(fdchan *, int kind, int error, void *context)
{
    // A front end that disconnects (error 0: end of stream) is normal.
    if (error == 0)
        log_debug(&netlgr, "control connection closed by the front end");
    else
        log_warning(&netlgr, "control connection error: in %d, %s", kind, std::strerror(error));
    ui_close(static_cast<ui_conn *>(context));
}

int ui_filter(fdchan *, int, iobuf *in, iobuf *out, void *context)
{
    // While a request waits for its job, what the front end sends next
    // waits unread, up to a bound.
    if (static_cast<const ui_conn *>(context)->job) {
        if (iobuf_size(in) <= UI_HELD_INPUT_LIMIT)
            return 0;
        log_warning(&netlgr, "control connection sent more than %lu bytes while its request waits: closed",
                    UI_HELD_INPUT_LIMIT);
        return -1;
    }
    if (iobuf_size(in) < MVUI_HDR_SIZE)
        return 0;
    const uint8_t *p = iobuf_rptr(in);
    const mvui_hdr h = mvui_hdr_decode(p);
    log_debug(&netlgr, "ui command %u, tag %u, size %u", h.command, h.tag, h.size);
    if (!mvui_request_header_ok(h)) {
        log_warning(&netlgr, "malformed control request (command %u, tag %u, size %u)",
                    h.command, h.tag, h.size);
        return -1;
    }
    const size_t whole = MVUI_HDR_SIZE + size_t(h.size);
    if (iobuf_size(in) < whole)
        return 0;
    if (!mvui_request_payload_ok(h.command, std::span(p + MVUI_HDR_SIZE, h.size))) {
        log_warning(&netlgr, "malformed control request (command %u): a length runs past its frame",
                    h.command);
        return -1;
    }
    if (iobuf_write(out, p, whole) < 0) {
        log_error(&netlgr, "iobuf write error");
        return -1;
    }
    iobuf_mark_read(in, whole);
    return 1;
}

// ---- replies ---------------------------------------------------------------

// Appends what `encode` writes through an mvui_writer to the reply buffer.
// 0, the encoder's negative error, or -ENOMEM.
template <class F>
int reply_put(iobuf *b, F &&encode)
{
    mvui_writer count({});
    int r = encode(count);
    if (r != 0)
        return r;
    if (iobuf_expand(b, count.size()) != 0)
        return -ENOMEM;
    mvui_writer w(std::span(iobuf_wptr(b), count.size()));
    encode(w);
    iobuf_mark_written(b, w.size());
    return 0;
}

uint8_t ui_device_state(const devmgr_entry *e)
{
    if (!e->shared)
        return MVUI_DEV_UNSHARED;
    return e->holder ? MVUI_DEV_CONNECTED : MVUI_DEV_SHARED;
}

// IPv4 address of the client that holds a device, four bytes in network
// order; all 255 without a holder.
mvui_ipv4 holder_address(fdchan *holder)
{
    const uint32_t addr = net_socket_addr_ipv4(holder);
    mvui_ipv4 a;
    std::memcpy(a.data(), &addr, 4);
    return a;
}

mvui_devstate device_state(const devmgr_entry *e)
{
    return {ui_device_state(e), MVUI_ALL_INTERFACES, holder_address(e->holder)};
}

size_t text_length(const char *s, size_t room)
{
    return strnlen(s, room);
}

int ui_write_devinfo(iobuf *b, const devmgr_entry *e)
{
    const dev *d = e->dev;
    const dev_info &info = d->info;
    if (info.intf_count > 255)
        return -EMSGSIZE;
    uint8_t entries[255 * 4];
    for (uint32_t i = 0; i < info.intf_count; i++) {
        const dev_intf &it = info.intf[i];
        entries[4 * i] = uint8_t(it.number);
        entries[4 * i + 1] = uint8_t(it.cls);
        entries[4 * i + 2] = uint8_t(it.subclass);
        entries[4 * i + 3] = uint8_t(it.protocol);
    }
    mvui_devinfo di;
    di.vid = info.vid;
    di.pid = info.pid;
    di.bcd_device = info.bcd_device;
    di.bus = info.bus;
    for (unsigned i = 0; i < 7 && i < info.port_count; i++)
        di.ports[i] = info.ports[i];
    di.serial = std::string_view(info.serial, text_length(info.serial, sizeof info.serial));
    di.product = std::string_view(d->product_name, text_length(d->product_name, sizeof d->product_name));
    const share_rule &rule = e->rule;
    if (rule.override_flags & RULE_OVERRIDE_SERIAL)
        di.override_serial = std::string_view(
            rule.override_serial, text_length(rule.override_serial, sizeof rule.override_serial));
    if (rule.override_flags & RULE_OVERRIDE_NAME)
        di.override_name = std::string_view(
            rule.override_name, text_length(rule.override_name, sizeof rule.override_name));
    di.entry_bytes = std::span<const uint8_t>(entries, 4 * size_t(info.intf_count));
    return reply_put(b, [&](mvui_writer &w) { return mvui_devinfo_encode(di, w); });
}

int ui_write_devstate(iobuf *b, const devmgr_entry *e)
{
    const mvui_devstate s = device_state(e);
    return reply_put(b, [&](mvui_writer &w) {
        mvui_devstate_encode(s, w);
        return 0;
    });
}

struct list_writer {
    iobuf *b;
    int error;
};

void ui_write_device_id(devmgr_entry *e, void *arg)
{
    auto *lw = static_cast<list_writer *>(arg);
    const uint32_t id = e->dev->id;
    if (lw->error == 0 && iobuf_write(lw->b, &id, 4) < 0)
        lw->error = -ENOMEM;
}


void ui_notify_state_all_cb(devmgr_entry *e, void *)
{
    ui_notify(nullptr, UI_EVENT_DEVICE_STATE, e);
}

ui_peer read_peer(int fd)
{
    ui_peer p{};
    ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        p.error = len != sizeof cred ? EPROTO : errno;
        return p;
    }
    p.known = true;
    p.uid = cred.uid;
    p.gid = cred.gid;
    // The supplementary groups; a kernel without SO_PEERGROUPS leaves the
    // primary group only.
    std::vector<gid_t> groups(64);
    for (int i = 0; i < 4; i++) {
        socklen_t glen = socklen_t(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
            groups.resize(glen / sizeof(gid_t));
            p.groups = std::move(groups);
            break;
        }
        if (errno != ERANGE)
            break;
        groups.resize(glen / sizeof(gid_t) + 16);
    }
    return p;
}

bool peer_known(const ui_conn *c, bool log)
{
    if (!c->peer.known && log)
        log_warning(&netlgr, "unable to get socket option: %i: %s", -c->peer.error,
                    std::strerror(c->peer.error));
    return c->peer.known;
}

// Root only (a callback connection's password): MVUI_STATUS_OK for a peer
// running as root, MVUI_STATUS_FORBIDDEN for another one, MVUI_STATUS_FAILED
// when the credentials cannot be read. Logs only when `log` is set.
uint8_t peer_check(const ui_conn *c, bool log)
{
    if (!peer_known(c, log))
        return MVUI_STATUS_FAILED;
    if (c->peer.uid != 0) {
        if (log)
            log_warning(&netlgr, "access forbidden");
        return MVUI_STATUS_FORBIDDEN;
    }
    return MVUI_STATUS_OK;
}

// The commands that change the sharing, the callback connections or the
// settings: root and the members of the administrators' group.
uint8_t admin_check(const ui_conn *c)
{
    if (!peer_known(c, true))
        return MVUI_STATUS_FAILED;
    if (c->peer.uid == 0)
        return MVUI_STATUS_OK;
    gid_t admin;
    if (conf_admin_gid(&admin)) {
        if (c->peer.gid == admin)
            return MVUI_STATUS_OK;
        for (gid_t g : c->peer.groups)
            if (g == admin)
                return MVUI_STATUS_OK;
    }
    log_warning(&netlgr, "access forbidden: uid %u is not an administrator", unsigned(c->peer.uid));
    return MVUI_STATUS_FORBIDDEN;
}

bool changes_settings(uint32_t command)
{
    switch (command) {
    case MVUI_CMD_SHARE:
    case MVUI_CMD_UNSHARE:
    case MVUI_CMD_IMPORT_CONFIG:
    case MVUI_CMD_EXPORT_CONFIG:
    case MVUI_CMD_ADD_CALLBACK:
    case MVUI_CMD_REMOVE_CALLBACK:
        return true;
    default:
        return false;
    }
}

uint8_t ui_share(ui_conn *c, devmgr_entry *e, const mvui_request_args &a)
{
    const uint32_t id = e->dev->id;
    if (a.password.size() >= MVUI_SHARE_PASSWORD_LIMIT) {
        log_warning(&netlgr, "share device 0x%x: password is too long", id);
        return MVUI_STATUS_FAILED;
    }
    // One interface: a number the mask can hold and the device has.
    if (a.intf != MVUI_ALL_INTERFACES &&
        (a.intf >= MVUI_INTERFACE_LIMIT || !dev_has_interface(e->dev, a.intf))) {
        log_warning(&netlgr, "share device 0x%x: no interface 0x%02x to share", id, unsigned(a.intf));
        return MVUI_STATUS_FAILED;
    }
    // The choice goes into the device's rule and, with it, into the
    // settings database; a failed write leaves both as they were.
    const share_rule before = e->rule;
    e->rule.intf_mask = a.intf == MVUI_ALL_INTERFACES ? -1 : int32_t(1u << a.intf);
    std::memcpy(e->rule.password, a.password.data(), a.password.size());
    e->rule.password[a.password.size()] = '\0';
    const int r = conf_db_share(e);
    if (r != 0) {
        e->rule = before;
        log_warning(&netlgr, "share device 0x%x: the settings cannot be written: %d", id, r);
        return MVUI_STATUS_FAILED;
    }
    // Another interface choice takes effect at once: the device is shared
    // anew, as an import's rule change does. With the same choice the
    // holder keeps the device and a new password guards the next connect;
    // the clients learn whether one is needed.
    if (e->shared && e->rule.intf_mask == before.intf_mask) {
        if ((before.password[0] != '\0') != (e->rule.password[0] != '\0'))
            net_device_state_notify(e, 2);
    } else {
        share_device_anew(e, before.intf_mask);
    }
    log_info(&netlgr, "share device 0x%x %s: %d", id, a.password.empty() ? "" : "with password", 0);
    ui_notify(c, UI_EVENT_DEVICE_STATE, e);
    return MVUI_STATUS_OK;
}

uint8_t ui_unshare(ui_conn *c, devmgr_entry *e)
{
    const int r = conf_db_unshare(e);
    if (r != 0) {
        log_warning(&netlgr, "unshare device 0x%x: the settings cannot be written: %d", e->dev->id, r);
        return MVUI_STATUS_FAILED;
    }
    unshare_device(e);
    log_info(&netlgr, "unshare device 0x%x: %d", e->dev->id, 0);
    ui_notify(c, UI_EVENT_DEVICE_STATE, e);
    return MVUI_STATUS_OK;
}

// A failed import's reply carries the file's diagnostic lines (as -V
// prints them), a failed export's the reason, as many whole lines as fit
// in MAX_DIAGNOSTICS bytes.
constexpr size_t MAX_DIAGNOSTICS = 16384;

void ui_write_diagnostics(iobuf *b)
{
    size_t total = 0;
    for (const std::string &d : conf_diagnostics()) {
        if (total + d.size() + 1 > MAX_DIAGNOSTICS)
            break;
        if (iobuf_write(b, d.data(), d.size()) < 0 || iobuf_write(b, "\n", 1) < 0)
            break;
        total += d.size() + 1;
    }
}

// A file the requester's own rights do not reach: refused, and the reply
// says it is the file (not the requester) that is refused.
uint8_t file_refused(const std::string &path, uint32_t command, const ui_conn *c, iobuf *b)
{
    const bool import = command == MVUI_CMD_IMPORT_CONFIG;
    log_warning(&netlgr, "%s of %s refused: the rights of uid %u do not reach it", import ? "import" : "export",
                path.c_str(), unsigned(c->peer.uid));
    const uint8_t reason = MVUI_FORBIDDEN_FILE;
    iobuf_write(b, &reason, 1);
    return MVUI_STATUS_FORBIDDEN;
}

// The status of an import's or export's reply from its result; an import
// put in force takes effect in the daemon here.
uint8_t file_status(ui_conn *c, uint32_t command, const std::string &path, int r, iobuf *b)
{
    if (r == -EACCES)
        return file_refused(path, command, c, b);
    if (r == -2)
        return MVUI_STATUS_NOT_FOUND;
    if (r != 0) {
        ui_write_diagnostics(b);
        return MVUI_STATUS_FAILED;
    }
    if (command == MVUI_CMD_EXPORT_CONFIG)
        return MVUI_STATUS_OK;
    conf_limits_load();
    net_ping_options_notify();
    devmgr_update_config();
    devmgr_map_devices(ui_notify_state_all_cb, nullptr);
    devices_rescan();
    return MVUI_STATUS_OK;
}

// Not a status on the wire: the reply comes when the request's job ends.
constexpr uint8_t REPLY_LATER = 0xff;

void ui_file_done(void *arg, int result);

// Import (6) and export (7) of the configuration file (administrators, see
// execute). The file is read or written with the whole identity of the
// peer that asked (user, group, supplementary groups as it connected; the
// group alone when the kernel gives none), so an administrator who is not
// root reaches only the files their own rights reach; that work runs in a
// child, and its reply comes when it ends (REPLY_LATER). Root's requests
// run at once with the daemon's rights.
uint8_t ui_config_file(ui_conn *c, uint32_t command, const mvui_request_args &a, iobuf *b)
{
    if (a.path.empty() || a.path.find('\0') != std::string_view::npos)
        return MVUI_STATUS_FAILED;
    const std::string path(a.path);
    const bool export_ = command == MVUI_CMD_EXPORT_CONFIG;
    if (c->peer.uid == 0)
        return file_status(c, command, path, export_ ? conf_save(path.c_str()) : conf_update(path.c_str()), b);
    const as_user_identity as = {c->peer.uid, c->peer.gid, c->peer.groups};
    conf_file_task *job = nullptr;
    const int r = export_ ? conf_export_as(path.c_str(), as, ui_file_done, c, &job)
                          : conf_import_as(path.c_str(), as, ui_file_done, c, &job);
    if (r != 0)
        return file_status(c, command, path, r, b);
    c->job = job;
    c->job_command = command;
    c->job_path = path;
    return REPLY_LATER;
}

void ui_write_cbc_id(uint32_t id, void *arg)
{
    auto *lw = static_cast<list_writer *>(arg);
    if (lw->error == 0 && iobuf_write(lw->b, &id, 4) < 0)
        lw->error = -ENOMEM;
}

uint8_t ui_add_callback(const mvui_request_args &a, iobuf *b)
{
    const std::string host(a.host), password(a.password);
    uint32_t id = 0;
    const int r = net_cbc_alloc_client(host.c_str(), a.port, password.c_str(), &id);
    if (r == -EEXIST)
        return MVUI_STATUS_EXISTS;
    if (r != 0)
        return MVUI_STATUS_FAILED;
    if (conf_db_cbc_add(id, host.c_str(), a.port, "", password.c_str()) != 0) {
        // Not stored: it would be lost at the next start, so it goes now.
        log_warning(&netlgr, "callback connection %s: the settings cannot be written", host.c_str());
        net_cbc_free_client(id);
        return MVUI_STATUS_FAILED;
    }
    return iobuf_write(b, &id, 4) < 0 ? MVUI_STATUS_FAILED : MVUI_STATUS_OK;
}

// Callback properties; the password only to a peer running as root.
uint8_t ui_write_cbc_prop(const ui_conn *c, uint32_t id, iobuf *b)
{
    const char *host = nullptr, *password = nullptr;
    uint16_t port = 0;
    if (net_cbc_get_prop(id, &host, &port, &password) == -2) {
        log_debug(&netlgr, "callback connection not found");
        return MVUI_STATUS_NOT_FOUND;
    }
    mvui_cbc_prop p;
    p.host = host;
    p.port = port;
    if (peer_check(c, false) == MVUI_STATUS_OK)
        p.password = password;
    const int r = reply_put(b, [&](mvui_writer &w) { return mvui_cbc_prop_encode(p, w); });
    return r == 0 ? MVUI_STATUS_OK : MVUI_STATUS_FAILED;
}

// Runs one request; the reply data go to b. Returns the status.
uint8_t execute(ui_conn *c, uint32_t command, const mvui_request_args &a, iobuf *b)
{
    devmgr_entry *e = nullptr;
    if (changes_settings(command)) {
        // Checked first: a refused peer changes nothing and learns nothing.
        const uint8_t st = admin_check(c);
        if (st != MVUI_STATUS_OK)
            return st;
    }
    if (command >= MVUI_CMD_DEVINFO && command <= MVUI_CMD_UNSHARE) {
        e = devmgr_get_device_by_id(a.id);
        if (!e || !e->dev) {
            log_info(&netlgr, "device 0x%x: incorrect device id", a.id);
            return MVUI_STATUS_NOT_FOUND;
        }
    }
    auto data_status = [](int r) { return r == 0 ? MVUI_STATUS_OK : MVUI_STATUS_FAILED; };
    switch (command) {
    case MVUI_CMD_SET_NOTIFICATION:
        c->notify = a.on != 0;
        log_debug(&netlgr, "set notification: %u", a.on);
        return MVUI_STATUS_OK;
    case MVUI_CMD_LIST: {
        log_debug(&netlgr, "require device list");
        const uint32_t n = uint32_t(devmgr_get_device_count());
        if (iobuf_expand(b, 4 * (size_t(n) + 1)) != 0 || iobuf_write(b, &n, 4) < 0) {
            log_error(&netlgr, "cannot allocate memory");
            return MVUI_STATUS_FAILED;
        }
        list_writer lw = {b, 0};
        devmgr_map_devices(ui_write_device_id, &lw);
        return data_status(lw.error);
    }
    case MVUI_CMD_DEVINFO: {
        log_debug(&netlgr, "require device 0x%x info", a.id);
        const int r = ui_write_devinfo(b, e);
        if (r == -ENOMEM)
            log_error(&netlgr, "cannot allocate memory");
        return data_status(r);
    }
    case MVUI_CMD_DEVSTATE:
        log_debug(&netlgr, "require device 0x%x state", a.id);
        return data_status(ui_write_devstate(b, e));
    case MVUI_CMD_SHARE:
        return ui_share(c, e, a);
    case MVUI_CMD_UNSHARE:
        return ui_unshare(c, e);
    case MVUI_CMD_IMPORT_CONFIG:
    case MVUI_CMD_EXPORT_CONFIG:
        return ui_config_file(c, command, a, b);
    case MVUI_CMD_ADD_CALLBACK:
        return ui_add_callback(a, b);
    case MVUI_CMD_GET_CALLBACK_ID: {
        const std::string host(a.host);
        uint32_t id = 0;
        const int r = net_cbc_find_client(host.c_str(), &id);
        if (r == -2)
            return MVUI_STATUS_NOT_FOUND;
        if (r != 0)
            return MVUI_STATUS_FAILED;
        return data_status(iobuf_write(b, &id, 4) < 0 ? -ENOMEM : 0);
    }
    case MVUI_CMD_REMOVE_CALLBACK: {
        const int r = net_cbc_free_client(a.id);
        if (r == -2)
            return MVUI_STATUS_NOT_FOUND;
        if (r != 0)
            return MVUI_STATUS_FAILED;
        if (conf_db_cbc_remove(a.id) != 0) {
            log_warning(&netlgr, "callback connection 0x%x: the settings cannot be written", a.id);
            return MVUI_STATUS_FAILED;
        }
        return MVUI_STATUS_OK;
    }
    case MVUI_CMD_LIST_CALLBACK: {
        log_debug(&netlgr, "require callback connection list");
        const uint32_t n = uint32_t(net_cbc_get_count());
        if (iobuf_expand(b, 4 * (size_t(n) + 1)) != 0 || iobuf_write(b, &n, 4) < 0) {
            log_error(&netlgr, "cannot allocate memory");
            return MVUI_STATUS_FAILED;
        }
        list_writer lw = {b, 0};
        net_cbc_map_clients(ui_write_cbc_id, &lw);
        return data_status(lw.error);
    }
    case MVUI_CMD_GET_CALLBACK_PROP:
        log_debug(&netlgr, "require callback connection 0x%x properties", a.id);
        return ui_write_cbc_prop(c, a.id, b);
    case MVUI_CMD_GET_CALLBACK_STATE: {
        log_debug(&netlgr, "require callback connection 0x%x state", a.id);
        uint8_t connected = 0;
        if (net_cbc_is_connected(a.id, &connected) == -2) {
            log_debug(&netlgr, "callback connection not found");
            return MVUI_STATUS_NOT_FOUND;
        }
        return data_status(iobuf_write(b, &connected, 1) < 0 ? -ENOMEM : 0);
    }
    default:
        return MVUI_STATUS_FAILED;
    }
}

// Answers a request (b: its reply, the head kept free, may be NULL) and
// reads the next one.
void ui_reply(ui_conn *c, uint32_t command, uint32_t tag, bool decoded, uint8_t status, iobuf *b)
{
    constexpr size_t HEAD = MVUI_HDR_SIZE + 1;
    uint8_t small[HEAD];
    uint8_t *frame = small;
    size_t size = HEAD;
    // The data of a failed command mean nothing: only the status goes, but
    // for why an import or export failed or was refused.
    const bool file = command == MVUI_CMD_IMPORT_CONFIG || command == MVUI_CMD_EXPORT_CONFIG;
    const bool data = status == MVUI_STATUS_OK || (status == MVUI_STATUS_FAILED && file && decoded) ||
                      (status == MVUI_STATUS_FORBIDDEN && file && decoded);
    if (b && data && iobuf_size(b) >= HEAD) {
        frame = iobuf_rptr(b);
        size = iobuf_size(b);
    }
    mvui_hdr_encode({MVUI_RESPONSE, tag, uint32_t(size - MVUI_HDR_SIZE)}, frame);
    frame[MVUI_HDR_SIZE] = status;
    if (fdchan_write(c->channel, frame, size, nullptr) == 0 && !c->closed)
        fdchan_read(c->channel, ui_request_cb);
}

void ui_request_cb(fdchan *ch, const void *data, size_t length, void *context)
{
    auto *c = static_cast<ui_conn *>(context);
    log_debug(&netlgr, "new UI request");
    const auto *p = static_cast<const uint8_t *>(data);
    const mvui_hdr h = mvui_hdr_decode(p);
    mvui_request_args a;
    // ui_filter has checked the frame, so the decoding succeeds.
    const int dr = length == MVUI_HDR_SIZE + h.size
                       ? mvui_request_decode(h.command, std::span(p + MVUI_HDR_SIZE, h.size), &a)
                       : -EPROTO;
    c->busy = 1;
    // The response goes out as one write: header and status first, then the
    // reply data.
    constexpr size_t HEAD = MVUI_HDR_SIZE + 1;
    iobuf *b = iobuf_create();
    uint8_t status;
    if (dr != 0) {
        status = MVUI_STATUS_FAILED;
    } else if (!b || iobuf_expand(b, HEAD) != 0) {
        log_error(&netlgr, "cannot allocate memory");
        status = MVUI_STATUS_FAILED;
    } else {
        iobuf_mark_written(b, HEAD);
        status = execute(c, h.command, a, b);
    }
    if (status == REPLY_LATER) {
        // The reply waits for the job; reading goes on, so that a front end
        // that goes away is seen, and its next requests are held.
        c->job_tag = h.tag;
        c->job_reply = b;
        b = nullptr;
        if (!c->closed)
            fdchan_read(ch, ui_request_cb);
    } else if (!c->closed) {
        ui_reply(c, h.command, h.tag, dr == 0, status, b);
    }
    iobuf_destroy(b);
    c->busy = 0;
    if (c->closed)
        delete c;
}

void ui_file_done(void *arg, int result)
{
    auto *c = static_cast<ui_conn *>(arg);
    c->job = nullptr;
    iobuf *b = c->job_reply;
    c->job_reply = nullptr;
    c->busy = 1;
    const uint8_t status = file_status(c, c->job_command, c->job_path, result, b);
    if (!c->closed)
        ui_reply(c, c->job_command, c->job_tag, true, status, b);
    iobuf_destroy(b);
    c->busy = 0;
    if (c->closed)
        delete c;
}

void ui_accept_cb(evt *, int error, int fd)
{
    if (error) {
        log_error(&netlgr, "accept() failed on ui socket: %d", error);
        return;
    }
    fdchan *ch = fdchan_create(fd, nullptr, nullptr);
    if (!ch) {
        log_error(&netlgr, "cannot allocate memory");
        close(fd);
        return;
    }
    log_debug(&netlgr, "new UI");
    auto *c = new (std::nothrow) ui_conn{};
    if (!c) {
        log_error(&netlgr, "cannot allocate memory");
        fdchan_destroy(ch);
        return;
    }
    c->channel = ch;
    c->peer = read_peer(fd);
    if (c->peer.known && c->peer.uid != 0) {
        // One user's connections are capped, so that one user cannot take
        // the daemon's descriptors; root's front ends always get in.
        unsigned same = 0;
        for (const ui_conn *o = uis; o; o = o->next)
            if (o->peer.known && o->peer.uid == c->peer.uid)
                same++;
        if (same >= limits.max_ui_per_user) {
            static limit_log refused_log;
            unsigned dropped = 0;
            if (limit_log_allow(&refused_log, &dropped))
                log_warning(&netlgr,
                            "control connection of uid %u refused: %u connections already "
                            "(%u refusals not logged)",
                            unsigned(c->peer.uid), same, dropped);
            delete c;
            fdchan_destroy(ch);
            return;
        }
    }
    link_conn(c);
    fdchan_set_context(ch, c);
    fdchan_set_error_cb(ch, ui_error_cb);
    fdchan_set_output_limit(ch, UI_OUTPUT_LIMIT);
    uint8_t hello[MVUI_HELLO_SIZE];
    mvui_hello_encode(hello);
    // A failed write has closed the connection already.
    if (fdchan_write(ch, hello, sizeof hello, nullptr) != 0)
        return;
    fdchan_set_filter(ch, FDCHAN_DIRECTION_READ, ui_filter, c);
    fdchan_read(ch, ui_request_cb);
}

void deliver(ui_conn *except, const uint8_t *frame, size_t size)
{
    ui_conn *c = uis;
    while (c) {
        // A failed write closes that connection and unlinks it.
        ui_conn *next = c->next;
        if (c != except && c->notify)
            fdchan_write(c->channel, frame, size, nullptr);
        c = next;
    }
}

} // namespace

void ui_notify(ui_conn *except, int event, devmgr_entry *entry)
{
    if (!entry || !entry->dev)
        return;
    mvui_notification n;
    n.id = entry->dev->id;
    switch (event) {
    case UI_EVENT_DEVICE_ADDED:
    case UI_EVENT_DEVICE_REMOVED:
        break;
    case UI_EVENT_DEVICE_STATE:
        n.state = device_state(entry);
        break;
    default:
        return;
    }
    n.kind = uint32_t(event + 1);
    log_info(&netlgr, "UI notification %d about device 0x%04x", event, n.id);
    uint8_t frame[MVUI_HDR_SIZE + 16];
    mvui_writer w(std::span(frame + MVUI_HDR_SIZE, sizeof frame - MVUI_HDR_SIZE));
    mvui_notification_encode(n, w);
    mvui_hdr_encode({n.kind, 0, uint32_t(w.size())}, frame);
    deliver(except, frame, MVUI_HDR_SIZE + w.size());
}

void ui_notify_cbc(ui_conn *except, int event, uint32_t id)
{
    mvui_notification n;
    n.id = id;
    switch (event) {
    case UI_EVENT_CBC_ADDED:
    case UI_EVENT_CBC_REMOVED:
        break;
    case UI_EVENT_CBC_STATE:
        if (net_cbc_is_connected(id, &n.connected) != 0)
            n.connected = 0;
        break;
    default:
        return;
    }
    n.kind = uint32_t(event + 1);
    log_info(&netlgr, "UI notification %d about cbc 0x%04x", event, id);
    uint8_t frame[MVUI_HDR_SIZE + 16];
    mvui_writer w(std::span(frame + MVUI_HDR_SIZE, sizeof frame - MVUI_HDR_SIZE));
    mvui_notification_encode(n, w);
    mvui_hdr_encode({n.kind, 0, uint32_t(w.size())}, frame);
    deliver(except, frame, MVUI_HDR_SIZE + w.size());
}

int ui_init(void)
{
    int fd = __net_listen_unix(1, nullptr, MVUI_SOCKET_NAME, 0, ui_accept_cb);
    if (fd < 0) {
        log_error(&netlgr, "failed to create UI socket: %d", fd);
        return fd;
    }
    listen_fd = fd;
    return 0;
}

void ui_deinit(void)
{
    if (listen_fd >= 0) {
        evt_del(nullptr, listen_fd, EVT_EVENT_READ);
        close(listen_fd);
        listen_fd = -1;
    }
    // The main loop has ended: release the connections at once.
    while (ui_conn *c = uis) {
        unlink_conn(c);
        fdchan *ch = c->channel;
        const int fd = fdchan_get_fd(ch);
        evt_del(fdchan_get_evt(ch), fd, EVT_EVENT_READ | EVT_EVENT_WRITE);
        evt_del(fdchan_get_evt(ch), fd, EVT_EVENT_DEFERRED | EVT_EVENT_READ | EVT_EVENT_WRITE);
        fdchan_internal_destroy(ch);
        delete c;
    }
}
