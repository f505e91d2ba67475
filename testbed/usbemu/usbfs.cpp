// usbfs ioctl emulation on top of umockdev's ioctl handler.
//
// A usbfs node polls writable while a completed URB waits to be reaped, and
// libusb sleeps in poll() until then. The emulated node is a FIFO that the
// emulator keeps full (not writable) and drains exactly while a completed
// URB of a connected program waits: every handler, the pacer, an unplug and
// a departure settle the slot, which re-decides. URBs complete when the
// device can complete them: at once in the handler that made it possible
// (a submission, a vendor request, a queued HID report), or, for timed
// endpoints, in the pacer thread at their deadline.
#include "usbfs.h"
#include "remote.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <linux/usbdevice_fs.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <set>
#include <string_view>
#include <thread>

namespace usbemu {

struct Urb {
    UMockdevIoctlClient *client = nullptr;   // not owned: only compared
    UMockdevIoctlData *data = nullptr;       // the client's struct usbdevfs_urb (owned ref)
    UMockdevIoctlData *buf = nullptr;        // its buffer (owned ref)
    unsigned long addr = 0;                  // client address of the urb
    Transfer t;
    bool done = false;
    uint64_t done_seq = 0;
    // Remote devices: the tag of the request at the USB core (0: none), and
    // whether the program discarded it (the kernel then reports -ECONNRESET
    // whatever the controller says).
    uint32_t tag = 0;
    bool unlinked = false;
    // A request made for an ioctl that waits (Slot::ops): what it is for,
    // its arguments, and the waiting program with the ioctl's data.
    int op = 0;
    int op_a = 0, op_b = 0;
    UMockdevIoctlClient *waiter = nullptr;   // owned ref
    std::span<uint8_t> op_data;              // IN data of a synchronous transfer

    ~Urb()
    {
        if (waiter) g_object_unref(waiter);
        if (buf) g_object_unref(buf);
        if (data) g_object_unref(data);
    }
    usbdevfs_urb *u() const { return reinterpret_cast<usbdevfs_urb *>(data->data); }
};

void UrbDeleter::operator()(Urb *u) const { delete u; }

namespace {

uint64_t g_done_seq = 0;

const char *type_name(int type)
{
    switch (type) {
    case USBDEVFS_URB_TYPE_ISO: return "iso";
    case USBDEVFS_URB_TYPE_INTERRUPT: return "int";
    case USBDEVFS_URB_TYPE_CONTROL: return "control";
    case USBDEVFS_URB_TYPE_BULK: return "bulk";
    }
    return "?";
}

void log_setup(Device &dev, const uint8_t *s, int status)
{
    char b[96];
    snprintf(b, sizeof b, "setup %02x %02x %04x %04x %04x %d", s[0], s[1], s[2] | s[3] << 8,
             s[4] | s[5] << 8, s[6] | s[7] << 8, status);
    dev.event(b);
}

void finish(Slot *slot, Urb &urb, int status, int actual)
{
    urb.t.status = status;
    urb.t.actual = actual;
    urb.done = true;
    urb.done_seq = ++g_done_seq;
    if (urb.t.type != USBDEVFS_URB_TYPE_CONTROL) {
        char b[96];
        snprintf(b, sizeof b, "urb %s 0x%02x %zu %d %d", type_name(urb.t.type), urb.t.ep,
                 urb.t.buf.size(), status, actual);
        slot->dev->event(b);
    }
}

// Lets the device complete what it can, in submission order per endpoint,
// and notes when the first waiting URB of a timed endpoint is due.
void advance(Slot *slot)
{
    slot->wake_us = 0;
    if (slot->gone || slot->remote_port) return;   // a remote device's URBs complete from its USB core
    int64_t now = now_us();
    std::vector<uint8_t> blocked;   // endpoints with an earlier waiting URB
    for (auto &p : slot->urbs) {
        Urb &urb = *p;
        if (urb.done || urb.t.never) continue;
        bool is_blocked = false;
        for (uint8_t e : blocked)
            if (e == urb.t.ep) is_blocked = true;
        if (is_blocked) continue;
        if (slot->dev->process(urb.t, now)) {
            finish(slot, urb, urb.t.status, urb.t.actual);
            continue;
        }
        blocked.push_back(urb.t.ep);
        if (urb.t.wake_us && (!slot->wake_us || urb.t.wake_us < slot->wake_us)) slot->wake_us = urb.t.wake_us;
    }
}

// The pacer's state, shared by every slot (guarded by their common lock).
struct Pacer {
    std::mutex *lock = nullptr;
    std::vector<Slot *> slots;      // every slot with a handler; slots live until the emulator ends
    std::condition_variable wake;   // a slot got an earlier deadline, or stop
    std::condition_variable changed;
    int64_t next_us = 0;            // the pacer sleeps until then (INT64_MAX: until woken)
    bool stop = false;
} pacer;

// How a program's leaving is seen. umockdev closes a program's connection
// (and reports it no longer connected) when it reads the end of it while
// waiting for the program's next request. A program that dies in the middle
// of an ioctl (SIGKILL) is never seen to leave: umockdev's reply to the
// ioctl fails, it stops reading the connection and keeps it open, counted
// as connected for ever, and with it the program's claims. The kernel drops
// a program's claims when its last descriptor of the node closes; here that
// is the moment its end of the connection closes (in every process that
// shares the descriptor), which our end shows as a hang-up. umockdev does
// not hand out the connection, so when a program arrives the emulator finds
// the socket that was just accepted for the node among its own descriptors
// and watches a duplicate of it.

// Inodes of the connections being watched (guarded by the slots' lock).
std::set<ino_t> g_watched;

bool hung_up(int fd)
{
    pollfd p{fd, 0, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

// The connection of the program that has just connected to the node: the
// one accepted socket bound to the node's ioctl socket that is neither
// watched already nor hung up. Returns our duplicate of it, or -1 when there
// is not exactly one.
int watch_connection(const std::string &devnode)
{
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    int found = -1, count = 0;
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        long fd = strtol(e->d_name, &end, 10);
        if (!end || *end || end == e->d_name || fd == dirfd(d)) continue;
        struct stat st;
        if (fstat(int(fd), &st) != 0 || !S_ISSOCK(st.st_mode) || g_watched.count(st.st_ino)) continue;
        int listening = 0;
        socklen_t len = sizeof listening;
        if (getsockopt(int(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening) continue;
        sockaddr_un a{};
        len = sizeof a;
        if (getsockname(int(fd), reinterpret_cast<sockaddr *>(&a), &len) != 0 || a.sun_family != AF_UNIX ||
            len <= offsetof(sockaddr_un, sun_path))
            continue;
        std::string_view path(a.sun_path, strnlen(a.sun_path, len - offsetof(sockaddr_un, sun_path)));
        if (path.size() <= devnode.size() || !path.ends_with(devnode) || hung_up(int(fd))) continue;
        int dup = fcntl(int(fd), F_DUPFD_CLOEXEC, 0);
        struct stat again;
        if (dup < 0) continue;
        if (fstat(dup, &again) != 0 || again.st_ino != st.st_ino) {   // closed and reused meanwhile
            close(dup);
            continue;
        }
        if (found >= 0) close(found);
        found = dup;
        count++;
    }
    closedir(d);
    if (count != 1 && found >= 0) {
        close(found);
        found = -1;
    }
    if (found >= 0) {
        struct stat st;
        if (fstat(found, &st) == 0) g_watched.insert(st.st_ino);
    }
    return found;
}

void unwatch_connection(Slot *slot, UMockdevIoctlClient *client)
{
    auto it = slot->conn_fd.find(client);
    if (it == slot->conn_fd.end()) return;
    struct stat st;
    if (fstat(it->second, &st) == 0) g_watched.erase(st.st_ino);
    close(it->second);
    slot->conn_fd.erase(it);
}

// Whether a program is still there: umockdev has not seen it leave, and its
// end of the connection is open.
bool still_connected(Slot *slot, UMockdevIoctlClient *client)
{
    if (!umockdev_ioctl_client_get_connected(client)) return false;
    auto it = slot->conn_fd.find(client);
    return it == slot->conn_fd.end() || !hung_up(it->second);
}

bool is_client(Slot *slot, UMockdevIoctlClient *client)
{
    return std::find(slot->clients.begin(), slot->clients.end(), client) != slot->clients.end();
}

// A program that closed the node or ended: its claims go, its URBs are
// dropped, and the report shows the close.
void depart(Slot *slot, UMockdevIoctlClient *client)
{
    auto it = std::find(slot->clients.begin(), slot->clients.end(), client);
    if (it == slot->clients.end()) return;
    slot->clients.erase(it);
    slot->read_pos.erase(client);
    unwatch_connection(slot, client);
    auto drop = [client](const std::unique_ptr<Urb, UrbDeleter> &u) {
        if (u->client != client) return false;
        if (u->tag && !u->done) {
            // As usbfs kills a closing program's URBs.
            remote_cancel(u->tag);
            remote_forget(u->tag);
        }
        return true;
    };
    slot->urbs.remove_if(drop);
    slot->ops.remove_if(drop);
    for (auto c = slot->claims.begin(); c != slot->claims.end();) {
        if (c->second == client) {
            slot->dev->drop_claim(c->first);
            c = slot->claims.erase(c);
        } else {
            ++c;
        }
    }
    if (slot->clients.empty()) slot->dev->release_all();
    slot->dev->event("close");
    if (umockdev_ioctl_client_get_connected(client)) slot->lingering.push_back(client);
    else g_object_unref(client);
}

// umockdev does not tell when a program closes the node or ends (its
// "client-vanished" signal is never emitted): look at each connection.
void check_departures(Slot *slot)
{
    for (size_t i = slot->clients.size(); i-- > 0;) {
        UMockdevIoctlClient *c = slot->clients[i];
        if (!still_connected(slot, c)) depart(slot, c);
    }
    for (size_t i = slot->lingering.size(); i-- > 0;) {
        UMockdevIoctlClient *c = slot->lingering[i];
        if (umockdev_ioctl_client_get_connected(c)) continue;
        slot->lingering.erase(slot->lingering.begin() + ptrdiff_t(i));
        g_object_unref(c);
    }
}

// Drains the node's FIFO while a completed URB waits, fills it otherwise.
void update_node(Slot *slot)
{
    bool waiting = false;
    for (auto &p : slot->urbs)
        if (p->done) {
            waiting = true;
            break;
        }
    if (slot->node_fd < 0 || waiting == slot->node_drained) return;
    // Nobody else reads or writes the FIFO (the preload hands the programs'
    // reads and writes to us), so one call of one page each way does it
    // while the pipe holds one page; a larger pipe takes a few more.
    static const char zeros[4096] = {};
    char buf[4096];
    if (waiting) {
        while (read(slot->node_fd, buf, sizeof buf) == ssize_t(sizeof buf) && slot->node_pipe_size > sizeof buf) {}
    } else {
        while (write(slot->node_fd, zeros, sizeof zeros) == ssize_t(sizeof zeros) &&
               slot->node_pipe_size > sizeof zeros) {}
    }
    slot->node_drained = waiting;
}

void write_back(Urb &urb)
{
    usbdevfs_urb *u = urb.u();
    u->status = urb.t.status;
    u->actual_length = urb.t.actual;
    u->error_count = 0;
    if (urb.t.type == USBDEVFS_URB_TYPE_ISO) {
        for (int k = 0; k < u->number_of_packets; k++) {
            u->iso_frame_desc[k].actual_length =
                size_t(k) < urb.t.iso_actual.size() ? unsigned(urb.t.iso_actual[size_t(k)]) : 0;
            u->iso_frame_desc[k].status = size_t(k) < urb.t.iso_status.size() ? unsigned(urb.t.iso_status[size_t(k)])
                                          : urb.t.status == 0                   ? 0
                                                                                : unsigned(urb.t.status);
        }
    }
}

// Results of the remote ioctl handler besides 0 / -errno / a count.
constexpr int pending = INT_MIN;          // the ioctl is completed later
constexpr int not_remote = INT_MIN + 1;   // handled as for an emulated device

int remote_submit_urb(Slot *slot, std::unique_ptr<Urb, UrbDeleter> urb, usbdevfs_urb *u);
int remote_ioctl(Slot *slot, UMockdevIoctlClient *client, unsigned long req, UMockdevIoctlData *arg);

int submit(Slot *slot, UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    GError *err = nullptr;
    UMockdevIoctlData *d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &err);
    if (!d) {
        g_clear_error(&err);
        return -EFAULT;
    }
    auto *u = reinterpret_cast<usbdevfs_urb *>(d->data);
    int type = u->type;
    if (type == USBDEVFS_URB_TYPE_ISO) {
        int n = u->number_of_packets;
        if (n <= 0 || n > 128) {
            g_object_unref(d);
            return -EINVAL;
        }
        // Read again with the packet descriptors. reload() leaves our local
        // pointer in the argument, so put the client's address back first.
        unsigned long addr = d->client_addr;
        g_object_unref(d);
        if (!umockdev_ioctl_data_reload(arg, &err)) {
            g_clear_error(&err);
            return -EFAULT;
        }
        if (arg->data_len < int(sizeof addr)) return -EFAULT;
        memcpy(arg->data, &addr, sizeof addr);
        d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb) + size_t(n) * sizeof(usbdevfs_iso_packet_desc), &err);
        if (!d) {
            g_clear_error(&err);
            return -EFAULT;
        }
        u = reinterpret_cast<usbdevfs_urb *>(d->data);
    }
    std::unique_ptr<Urb, UrbDeleter> urb(new Urb);
    urb->client = client;
    urb->data = d;
    urb->addr = d->client_addr;
    urb->t.type = type;
    urb->t.ep = u->endpoint;
    urb->t.submitted_us = now_us();
    if (u->buffer_length < 0 || u->buffer_length > (64 << 20)) return -EINVAL;
    if (u->buffer_length > 0) {
        urb->buf = umockdev_ioctl_data_resolve(d, offsetof(usbdevfs_urb, buffer), size_t(u->buffer_length), &err);
        if (!urb->buf) {
            g_clear_error(&err);
            return -EFAULT;
        }
        urb->t.buf = std::span<uint8_t>(urb->buf->data, size_t(u->buffer_length));
    }
    if (slot->remote_port) return remote_submit_urb(slot, std::move(urb), u);
    Device &dev = *slot->dev;
    if (type == USBDEVFS_URB_TYPE_CONTROL) {
        if (urb->t.buf.size() < 8) return -EINVAL;
        const uint8_t *s = urb->t.buf.data();
        size_t wlen = size_t(s[6] | s[7] << 8);
        if (wlen > urb->t.buf.size() - 8) return -EINVAL;
        int r = dev.control(s, urb->t.buf.subspan(8, wlen));
        log_setup(dev, s, r < 0 ? r : 0);
        if (r == -EINPROGRESS) urb->t.never = true;
        else finish(slot, *urb, r < 0 ? r : 0, r < 0 ? 0 : r);
        slot->urbs.push_back(std::move(urb));
        return 0;
    }
    int intf = -1, attr = -1;
    if (!dev.find_endpoint(urb->t.ep, &intf, &attr)) return -ENOENT;
    static const int want_type[4] = {-1, USBDEVFS_URB_TYPE_ISO, USBDEVFS_URB_TYPE_BULK, USBDEVFS_URB_TYPE_INTERRUPT};
    // The kernel lets bulk URBs go to interrupt endpoints and vice versa.
    bool ok = type == want_type[attr] ||
              ((type == USBDEVFS_URB_TYPE_BULK || type == USBDEVFS_URB_TYPE_INTERRUPT) &&
               (attr == 2 || attr == 3));
    if (!ok) return -EINVAL;
    if (type == USBDEVFS_URB_TYPE_ISO) {
        size_t total = 0;
        for (int k = 0; k < u->number_of_packets; k++) {
            urb->t.iso_len.push_back(int(u->iso_frame_desc[k].length));
            total += u->iso_frame_desc[k].length;
        }
        if (total > urb->t.buf.size()) return -EINVAL;
    }
    slot->urbs.push_back(std::move(urb));
    advance(slot);
    return 0;
}

int reap(Slot *slot, UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    advance(slot);
    Urb *best = nullptr;
    for (auto &p : slot->urbs)
        if (p->client == client && p->done && (!best || p->done_seq < best->done_seq)) best = p.get();
    if (!best) return slot->gone ? -ENODEV : -EAGAIN;
    write_back(*best);
    GError *err = nullptr;
    UMockdevIoctlData *ptr = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), &err);
    if (!ptr) {
        g_clear_error(&err);
        return -EFAULT;
    }
    umockdev_ioctl_data_set_ptr(ptr, 0, best->data);
    g_object_unref(ptr);
    // The reply syncs the urb and its buffer back when the ioctl completes;
    // the data objects stay referenced by ptr's tree until then.
    for (auto it = slot->urbs.begin(); it != slot->urbs.end(); ++it) {
        if (it->get() == best) {
            slot->reaped.splice(slot->reaped.end(), slot->urbs, it);
            break;
        }
    }
    while (slot->reaped.size() > 64) slot->reaped.pop_front();
    return 0;
}

int discard(Slot *slot, UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    unsigned long addr = 0;
    if (arg->data_len >= int(sizeof addr)) memcpy(&addr, arg->data, sizeof addr);
    for (auto &p : slot->urbs) {
        if (p->client == client && p->addr == addr && !p->done) {
            char b[64];
            snprintf(b, sizeof b, "discard %s 0x%02x", type_name(p->t.type), p->t.ep);
            if (p->tag) {
                // The controller is asked to give it back; it completes
                // when the cancel has gone through.
                if (!p->unlinked) slot->dev->event(b);
                p->unlinked = true;
                remote_cancel(p->tag);
                return 0;
            }
            slot->dev->event(b);
            p->t.never = false;
            finish(slot, *p, -ENOENT, 0);
            return 0;
        }
    }
    return -EINVAL;
}

template <typename T>
T *resolve_arg(UMockdevIoctlData *arg, UMockdevIoctlData **holder)
{
    GError *err = nullptr;
    *holder = umockdev_ioctl_data_resolve(arg, 0, sizeof(T), &err);
    if (!*holder) {
        g_clear_error(&err);
        return nullptr;
    }
    return reinterpret_cast<T *>((*holder)->data);
}

struct DataRef {
    UMockdevIoctlData *d = nullptr;
    ~DataRef()
    {
        if (d) g_object_unref(d);
    }
};

// The data stage of a control transfer (nothing when wLength is 0), held by
// *ref. false when the program's buffer cannot be reached.
bool resolve_control_data(UMockdevIoctlData *arg, const usbdevfs_ctrltransfer *ct, DataRef *ref,
                          std::span<uint8_t> *data)
{
    if (!ct->wLength)
        return true;
    GError *err = nullptr;
    ref->d = umockdev_ioctl_data_resolve(arg, offsetof(usbdevfs_ctrltransfer, data), ct->wLength, &err);
    if (!ref->d) {
        g_clear_error(&err);
        return false;
    }
    *data = std::span<uint8_t>(ref->d->data, ct->wLength);
    return true;
}

int sync_control(Slot *slot, UMockdevIoctlData *arg)
{
    DataRef h, dh;
    auto *ct = resolve_arg<usbdevfs_ctrltransfer>(arg, &h.d);
    if (!ct) return -EFAULT;
    uint8_t setup[8] = {ct->bRequestType, ct->bRequest, uint8_t(ct->wValue), uint8_t(ct->wValue >> 8),
                        uint8_t(ct->wIndex), uint8_t(ct->wIndex >> 8), uint8_t(ct->wLength),
                        uint8_t(ct->wLength >> 8)};
    std::span<uint8_t> data;
    if (!resolve_control_data(h.d, ct, &dh, &data)) return -EFAULT;
    int r = slot->dev->control(setup, data);
    log_setup(*slot->dev, setup, r == -EINPROGRESS ? -ETIMEDOUT : r < 0 ? r : 0);
    if (r == -EINPROGRESS) return -ETIMEDOUT;
    return r;
}

int sync_bulk(Slot *slot, UMockdevIoctlData *arg)
{
    DataRef h, dh;
    auto *bt = resolve_arg<usbdevfs_bulktransfer>(arg, &h.d);
    if (!bt) return -EFAULT;
    if (bt->len > (1u << 24)) return -EINVAL;
    Transfer t;
    t.ep = uint8_t(bt->ep);
    int intf, attr;
    if (!slot->dev->find_endpoint(t.ep, &intf, &attr) || (attr != 2 && attr != 3)) return -ENOENT;
    t.type = attr == 2 ? USBDEVFS_URB_TYPE_BULK : USBDEVFS_URB_TYPE_INTERRUPT;
    if (bt->len) {
        GError *err = nullptr;
        dh.d = umockdev_ioctl_data_resolve(h.d, offsetof(usbdevfs_bulktransfer, data), bt->len, &err);
        if (!dh.d) {
            g_clear_error(&err);
            return -EFAULT;
        }
        t.buf = std::span<uint8_t>(dh.d->data, bt->len);
    }
    if (!slot->dev->process(t, now_us())) return -ETIMEDOUT;
    return t.status < 0 ? t.status : t.actual;
}

// Claims belong to the program that made them, as they belong to the open
// file in usbfs: another program gets EBUSY until it releases or leaves.
int claim(Slot *slot, UMockdevIoctlClient *client, unsigned intf)
{
    if (intf > 255) return -EINVAL;
    auto it = slot->claims.find(int(intf));
    if (it != slot->claims.end() && it->second != client) return -EBUSY;
    int r = slot->dev->claim(int(intf));
    if (r == 0) slot->claims[int(intf)] = client;
    return r;
}

int release(Slot *slot, UMockdevIoctlClient *client, unsigned intf)
{
    auto it = slot->claims.find(int(intf));
    if (intf > 255 || it == slot->claims.end() || it->second != client) return -EINVAL;
    slot->claims.erase(it);
    return slot->dev->release(int(intf));
}

// ---------------------------------------------------------------------------
// Remote devices: requests go to vhcemu's USB core (remote.cpp) as the
// kernel's usbfs would hand them to the host controller; what the kernel
// keeps to itself (claims, the descriptors, the speed) stays here.

enum Op { op_none, op_control, op_bulk, op_setconfig, op_setintf, op_clearhalt, op_reset };

int remote_submit_urb(Slot *slot, std::unique_ptr<Urb, UrbDeleter> urb, usbdevfs_urb *u)
{
    Device &dev = *slot->dev;
    if (urb->t.type == USBDEVFS_URB_TYPE_ISO)
        for (int k = 0; k < u->number_of_packets; k++) urb->t.iso_len.push_back(int(u->iso_frame_desc[k].length));
    UsbfsUrb in;
    in.type = urb->t.type;
    in.endpoint = urb->t.ep;
    in.flags = u->flags;
    in.buffer = urb->t.buf;
    in.iso_len = urb->t.iso_len;
    LinkRequest req;
    int ep_type = in.type == USBDEVFS_URB_TYPE_CONTROL ? -1 : dev.endpoint_type(in.endpoint);
    int r = link_request_from_urb(in, ep_type, &req);
    if (r < 0) return r;
    urb->tag = remote_submit(slot, slot->remote_port, req);
    if (!urb->tag) return -ENODEV;
    slot->urbs.push_back(std::move(urb));
    return 0;
}

// Sends a request on behalf of an ioctl that waits for it.
int remote_op(Slot *slot, UMockdevIoctlClient *client, int op, const LinkRequest &req, int a = 0, int b = 0,
              UMockdevIoctlData *hold = nullptr, UMockdevIoctlData *hold_data = nullptr,
              std::span<uint8_t> in_data = {})
{
    std::unique_ptr<Urb, UrbDeleter> urb(new Urb);
    urb->client = client;
    urb->op = op;
    urb->op_a = a;
    urb->op_b = b;
    urb->data = hold ? static_cast<UMockdevIoctlData *>(g_object_ref(hold)) : nullptr;
    urb->buf = hold_data ? static_cast<UMockdevIoctlData *>(g_object_ref(hold_data)) : nullptr;
    urb->op_data = in_data;
    urb->t.type = op == op_bulk ? USBDEVFS_URB_TYPE_BULK : USBDEVFS_URB_TYPE_CONTROL;
    urb->t.ep = uint8_t(op == op_bulk ? a : 0);
    urb->tag = op == op_reset ? remote_reset(slot, slot->remote_port) : remote_submit(slot, slot->remote_port, req);
    if (!urb->tag) return -ENODEV;
    urb->waiter = static_cast<UMockdevIoctlClient *>(g_object_ref(client));
    slot->ops.push_back(std::move(urb));
    return pending;
}

int remote_ioctl(Slot *slot, UMockdevIoctlClient *client, unsigned long req, UMockdevIoctlData *arg)
{
    Device &dev = *slot->dev;
    DataRef h, dh;
    switch (req) {
    case USBDEVFS_CONTROL: {
        auto *ct = resolve_arg<usbdevfs_ctrltransfer>(arg, &h.d);
        if (!ct) return -EFAULT;
        std::span<uint8_t> data;
        if (!resolve_control_data(h.d, ct, &dh, &data)) return -EFAULT;
        bool in = ct->bRequestType & 0x80;
        LinkRequest lr = link_control_request(ct->bRequestType, ct->bRequest, ct->wValue, ct->wIndex, ct->wLength,
                                              in ? std::span<const uint8_t>() : data);
        return remote_op(slot, client, op_control, lr, 0, ct->wLength, h.d, dh.d, in ? data : std::span<uint8_t>());
    }
    case USBDEVFS_BULK: {
        auto *bt = resolve_arg<usbdevfs_bulktransfer>(arg, &h.d);
        if (!bt) return -EFAULT;
        if (bt->len > (1u << 24)) return -EINVAL;
        std::span<uint8_t> data;
        if (bt->len) {
            GError *err = nullptr;
            dh.d = umockdev_ioctl_data_resolve(h.d, offsetof(usbdevfs_bulktransfer, data), bt->len, &err);
            if (!dh.d) {
                g_clear_error(&err);
                return -EFAULT;
            }
            data = std::span<uint8_t>(dh.d->data, bt->len);
        }
        UsbfsUrb u;
        u.type = USBDEVFS_URB_TYPE_BULK;
        u.endpoint = uint8_t(bt->ep);
        u.buffer = data;
        LinkRequest lr;
        int r = link_request_from_urb(u, dev.endpoint_type(u.endpoint), &lr);
        if (r < 0) return r;
        return remote_op(slot, client, op_bulk, lr, u.endpoint, int(bt->len), h.d, dh.d,
                         (u.endpoint & 0x80) ? data : std::span<uint8_t>());
    }
    case USBDEVFS_SETCONFIGURATION: {
        auto *n = resolve_arg<int>(arg, &h.d);
        if (!n) return -EFAULT;
        for (auto &c : slot->claims)
            if (c.second) return -EBUSY;
        bool known = *n <= 0;
        for (int i = 0; i < dev.model().configs; i++) known = known || dev.config_descriptor_at(i)[5] == *n;
        if (*n < -1 || !known) return -EINVAL;
        return remote_op(slot, client, op_setconfig, link_set_configuration(*n), *n < 0 ? 0 : *n);
    }
    case USBDEVFS_SETINTERFACE: {
        auto *si = resolve_arg<usbdevfs_setinterface>(arg, &h.d);
        if (!si) return -EFAULT;
        if (si->interface >= unsigned(dev.num_interfaces()) || si->altsetting > 255) return -EINVAL;
        return remote_op(slot, client, op_setintf, link_set_interface(si->interface, si->altsetting),
                         int(si->interface), int(si->altsetting));
    }
    case USBDEVFS_CLEAR_HALT: {
        auto *n = resolve_arg<unsigned int>(arg, &h.d);
        if (!n) return -EFAULT;
        uint8_t ep = uint8_t(*n);
        if ((ep & 0x0f) == 0 || dev.endpoint_type(ep) < 0) return -ENOENT;
        return remote_op(slot, client, op_clearhalt, link_clear_halt(ep), ep);
    }
    case USBDEVFS_RESET:
        return remote_op(slot, client, op_reset, {});
    }
    return not_remote;
}

// Ends an op: completes the ioctl that waits for it.
void end_op(Slot *slot, Urb &op, int status, int actual)
{
    Device &dev = *slot->dev;
    long result = status;
    switch (op.op) {
    case op_control:
    case op_bulk:
        result = status < 0 ? status : actual;
        if (op.op == op_control && op.data) {
            const auto *ct = reinterpret_cast<const usbdevfs_ctrltransfer *>(op.data->data);
            uint8_t s[8] = {ct->bRequestType, ct->bRequest, uint8_t(ct->wValue), uint8_t(ct->wValue >> 8),
                            uint8_t(ct->wIndex), uint8_t(ct->wIndex >> 8), uint8_t(ct->wLength), uint8_t(ct->wLength >> 8)};
            log_setup(dev, s, status);
        }
        break;
    case op_setconfig:
        if (status == 0) {
            dev.set_configuration(op.op_a);
            if (slot->tb)
                umockdev_testbed_set_attribute(slot->tb, slot->syspath.c_str(), "bConfigurationValue",
                                               (std::to_string(dev.config_value()) + "\n").c_str());
        }
        break;
    case op_setintf:
        if (status == 0 && dev.set_interface(op.op_a, op.op_b) < 0) result = -EINVAL;
        break;
    case op_clearhalt:
        if (status == 0) dev.clear_halt(uint8_t(op.op_a));
        break;
    case op_reset:
        dev.event("reset");
        break;
    }
    if (op.waiter) {
        if (result < 0) umockdev_ioctl_client_complete(op.waiter, -1, int(-result));
        else umockdev_ioctl_client_complete(op.waiter, result, 0);
    }
}

} // namespace

void usbfs_remote_complete(Slot *slot, const RemoteCompletion &c)
{
    for (auto it = slot->ops.begin(); it != slot->ops.end(); ++it) {
        Urb &op = **it;
        if (op.tag != c.tag) continue;
        // A synchronous transfer: op_b is its length, op_data its IN buffer.
        size_t actual = 0;
        if (op.op == op_control || op.op == op_bulk) {
            actual = std::min<size_t>(c.actual, size_t(op.op_b));
            if (!op.op_data.empty()) {
                actual = std::min({actual, c.data.size(), op.op_data.size()});
                std::copy_n(c.data.begin(), actual, op.op_data.begin());
            }
        }
        end_op(slot, op, c.status, int(actual));
        slot->ops.erase(it);
        return;
    }
    for (auto &p : slot->urbs) {
        Urb &urb = *p;
        if (urb.tag != c.tag || urb.done) continue;
        int actual = link_apply_completion(urb.t.type, urb.t.ep, urb.t.buf, urb.t.iso_len, c.actual, c.iso, c.data,
                                           &urb.t.iso_actual, &urb.t.iso_status);
        int status = urb.unlinked ? -ECONNRESET : c.status;
        if (urb.t.type == USBDEVFS_URB_TYPE_CONTROL) log_setup(*slot->dev, urb.t.buf.data(), status);
        finish(slot, urb, status, actual);
        usbfs_settle(slot);
        return;
    }
}

namespace {

int handle(Slot *slot, UMockdevIoctlClient *client)
{
    unsigned long req = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    Device &dev = *slot->dev;

    if (req == USBDEVFS_REAPURBNDELAY || req == USBDEVFS_REAPURB) return reap(slot, client, arg);
    if (req == USBDEVFS_DISCARDURB) return discard(slot, client, arg);
    if (slot->gone) return -ENODEV;
    if (slot->remote_port) {
        int r = remote_ioctl(slot, client, req, arg);
        if (r != not_remote) return r;
    }

    DataRef h;
    switch (req) {
    case USBDEVFS_GET_CAPABILITIES: {
        auto *caps = resolve_arg<uint32_t>(arg, &h.d);
        if (!caps) return -EFAULT;
        *caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        return 0;
    }
    case USBDEVFS_SUBMITURB: return submit(slot, client, arg);
    case USBDEVFS_CONTROL: return sync_control(slot, arg);
    case USBDEVFS_BULK: return sync_bulk(slot, arg);
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
        auto *n = resolve_arg<unsigned int>(arg, &h.d);
        if (!n) return -EFAULT;
        return req == USBDEVFS_CLAIMINTERFACE ? claim(slot, client, *n) : release(slot, client, *n);
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
        auto *dc = resolve_arg<usbdevfs_disconnect_claim>(arg, &h.d);
        if (!dc) return -EFAULT;
        return claim(slot, client, dc->interface);
    }
    case USBDEVFS_SETINTERFACE: {
        auto *si = resolve_arg<usbdevfs_setinterface>(arg, &h.d);
        if (!si) return -EFAULT;
        return dev.set_interface(int(si->interface), int(si->altsetting));
    }
    case USBDEVFS_SETCONFIGURATION: {
        auto *n = resolve_arg<int>(arg, &h.d);
        if (!n) return -EFAULT;
        int r = dev.set_configuration(*n);
        if (r == 0 && slot->tb)
            umockdev_testbed_set_attribute(slot->tb, slot->syspath.c_str(), "bConfigurationValue",
                                           (std::to_string(dev.config_value()) + "\n").c_str());
        return r;
    }
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP: {
        auto *n = resolve_arg<unsigned int>(arg, &h.d);
        if (!n) return -EFAULT;
        if (req == USBDEVFS_RESETEP) return dev.find_endpoint(uint8_t(*n), nullptr, nullptr) ? 0 : -ENOENT;
        return dev.clear_halt(uint8_t(*n));
    }
    case USBDEVFS_RESET:
        dev.reset();
        return 0;
    case USBDEVFS_GETDRIVER:
        return -ENODATA;
    case USBDEVFS_IOCTL: {
        auto *io = resolve_arg<usbdevfs_ioctl>(arg, &h.d);
        if (!io) return -EFAULT;
        if (io->ioctl_code == int(USBDEVFS_DISCONNECT)) return -ENODATA;
        if (io->ioctl_code == int(USBDEVFS_CONNECT)) return 0;
        return -ENOTTY;
    }
    case USBDEVFS_CONNECTINFO: {
        auto *ci = resolve_arg<usbdevfs_connectinfo>(arg, &h.d);
        if (!ci) return -EFAULT;
        ci->devnum = unsigned(dev.devnum());
        ci->slow = dev.speed() == speed_low;
        return 0;
    }
    case USBDEVFS_GET_SPEED:
        return dev.speed();
    }
    return -ENOTTY;
}

gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
    auto *slot = static_cast<Slot *>(user);
    int r;
    remote_hold();
    {
        std::lock_guard<std::mutex> g(*slot->lock);
        check_departures(slot);
        // A program that has left (killed while umockdev passed on its
        // request) gets nothing more: no claim or URB outlives it.
        r = is_client(slot, client) ? handle(slot, client) : -ENODEV;
        usbfs_settle(slot);
    }
    remote_flush();
    if (r == pending) return TRUE;   // completed with its request (usbfs_remote_complete)
    if (r < 0) umockdev_ioctl_client_complete(client, -1, -r);
    else umockdev_ioctl_client_complete(client, r, 0);
    return TRUE;
}

// Reading the node gives the device and configuration descriptors, as usbfs does.
gboolean on_read(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
    auto *slot = static_cast<Slot *>(user);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    long n;
    int err = 0;
    {
        std::lock_guard<std::mutex> g(*slot->lock);
        check_departures(slot);
        if (slot->gone || !is_client(slot, client)) {
            n = -1;
            err = ENODEV;
        } else {
            std::vector<uint8_t> d = slot->dev->descriptors();
            size_t &pos = slot->read_pos[client];
            size_t len = arg->data_len > 0 ? size_t(arg->data_len) : 0;
            size_t k = pos < d.size() ? std::min(len, d.size() - pos) : 0;
            if (k) memcpy(arg->data, d.data() + pos, k);
            pos += k;
            n = long(k);
        }
    }
    umockdev_ioctl_client_complete(client, n, err);
    return TRUE;
}

// usbfs has no write().
gboolean on_write(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer)
{
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return TRUE;
}

void on_connected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
    auto *slot = static_cast<Slot *>(user);
    std::lock_guard<std::mutex> g(*slot->lock);
    check_departures(slot);
    slot->clients.push_back(static_cast<UMockdevIoctlClient *>(g_object_ref(client)));
    int fd = watch_connection(slot->devnode);
    if (fd >= 0) slot->conn_fd[client] = fd;
    slot->dev->event("open");
    usbfs_settle(slot);
}

void on_vanished(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
    auto *slot = static_cast<Slot *>(user);
    std::lock_guard<std::mutex> g(*slot->lock);
    depart(slot, client);
    usbfs_settle(slot);
}

void pacer_main()
{
    std::unique_lock<std::mutex> g(*pacer.lock);
    while (!pacer.stop) {
        int64_t now = now_us(), next = INT64_MAX;
        for (Slot *s : pacer.slots) {
            if (s->wake_us && s->wake_us <= now) usbfs_settle(s);
            if (s->wake_us) next = std::min(next, s->wake_us);
        }
        pacer.next_us = next;
        if (next == INT64_MAX) pacer.wake.wait(g);
        else pacer.wake.wait_until(g, std::chrono::steady_clock::time_point(std::chrono::microseconds(next)));
    }
}

} // namespace

int64_t now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

UMockdevIoctlBase *usbfs_handler_new(Slot *slot)
{
    UMockdevIoctlBase *h = umockdev_ioctl_base_new();
    g_signal_connect(h, "handle-ioctl", G_CALLBACK(on_ioctl), slot);
    g_signal_connect(h, "handle-read", G_CALLBACK(on_read), slot);
    g_signal_connect(h, "handle-write", G_CALLBACK(on_write), slot);
    g_signal_connect(h, "client-connected", G_CALLBACK(on_connected), slot);
    g_signal_connect(h, "client-vanished", G_CALLBACK(on_vanished), slot);
    pacer.slots.push_back(slot);
    usbfs_settle(slot);
    return h;
}

void usbfs_settle(Slot *slot)
{
    check_departures(slot);
    advance(slot);
    update_node(slot);
    if (slot->node_drained) {
        // A completed URB waits: if it is still there in a while, look
        // whether its program is still there to reap it.
        int64_t check = now_us() + 100000;
        if (!slot->wake_us || check < slot->wake_us) slot->wake_us = check;
    }
    if (slot->wake_us && slot->wake_us < pacer.next_us) pacer.wake.notify_one();
    pacer.changed.notify_all();
}

void usbfs_pacer_start(std::mutex *lock)
{
    pacer.lock = lock;
    pacer.next_us = 0;   // not asleep yet: it looks at every slot first
    std::thread(pacer_main).detach();
}

void usbfs_pacer_stop()
{
    pacer.stop = true;
    pacer.wake.notify_one();
}

void usbfs_wait_change(std::unique_lock<std::mutex> &g, int64_t deadline_us)
{
    pacer.changed.wait_until(g, std::chrono::steady_clock::time_point(std::chrono::microseconds(deadline_us)));
}

size_t usbfs_unplug(Slot *slot)
{
    size_t n = 0;
    for (auto &p : slot->ops) {
        remote_forget(p->tag);
        end_op(slot, *p, -ENODEV, 0);
    }
    slot->ops.clear();
    for (auto &p : slot->urbs) {
        if (!p->done) {
            if (p->tag) remote_forget(p->tag);
            p->t.never = false;
            finish(slot, *p, -ESHUTDOWN, 0);
            n++;
        }
    }
    slot->gone = true;
    usbfs_settle(slot);
    return n;
}

size_t usbfs_in_flight(Slot *slot)
{
    size_t n = 0;
    for (auto &p : slot->urbs)
        if (!p->done) n++;
    return n;
}

} // namespace usbemu
