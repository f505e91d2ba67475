// linkbridge: a stand-in for the client daemon in the rig's own tests. It
// holds the kernel link ("/dev/mvlink", under vhcemu), enables a port for
// each USB device it reaches through libusb on the same host (under usbemu)
// whose VID:PID it was given, as the devices come and go, and carries every
// request of the link to its device and every completion back, as the two
// daemons do together over the network. So the remote device model
// (usbemu --remote) is tested without the daemons.
//
//   linkbridge [--answer] VID:PID...
//
// Prints "port N VID:PID" for each port it enables; ends on SIGTERM. With
// --answer it answers the loop-back device's pattern request (vendor IN,
// bRequest 3) and the device's GET_STATUS (two zero bytes) itself, at once,
// as the device would: the benchmarks' measure of what the rig's emulation
// costs a request on the client host.
#include "hcdlink/hcd-link.h"

#include <libusb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/rig/usb-id.h"

namespace {

int link_fd = -1;
std::mutex link_mu;   // one ioctl on the link at a time
std::mutex mu;        // devices and transfers (the libusb event thread completes)
std::atomic<bool> stop{false};
bool answer = false;

struct Dev {
    libusb_device *dev = nullptr;
    libusb_device_handle *h = nullptr;
    uint32_t port = 0;   // 0-based
    uint32_t speed = 0;
    std::map<uint32_t, libusb_transfer *> in_flight;   // seq -> transfer
    bool gone = false;   // its port disabled (under link_mu)
};
std::map<uint32_t, Dev *> ports;
std::vector<std::pair<uint16_t, uint16_t>> wanted;
std::vector<libusb_device *> arrived, left;   // hot-plug events for the main loop

void on_signal(int) { stop = true; }

int LIBUSB_CALL on_hotplug(libusb_context *, libusb_device *d, libusb_hotplug_event ev, void *)
{
    std::lock_guard<std::mutex> g(mu);
    (ev == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? arrived : left).push_back(libusb_ref_device(d));
    return 0;
}

int to_errno(libusb_transfer_status s)
{
    switch (s) {
    case LIBUSB_TRANSFER_COMPLETED: return 0;
    case LIBUSB_TRANSFER_STALL: return -EPIPE;
    case LIBUSB_TRANSFER_CANCELLED: return -ECONNRESET;
    case LIBUSB_TRANSFER_NO_DEVICE: return -ENODEV;
    case LIBUSB_TRANSFER_TIMED_OUT: return -ETIMEDOUT;
    case LIBUSB_TRANSFER_OVERFLOW: return -EOVERFLOW;
    default: return -EPROTO;
    }
}

struct Req {
    Dev *dev;
    uint32_t seq;
    uint32_t type;
    bool in;
    std::vector<uint8_t> buf;
};

// A request of a port already disabled is not completed: the link ended it
// when the port went, as the client daemon's does.
void complete(const Dev *dev, const std::vector<uint8_t> &rec)
{
    std::lock_guard<std::mutex> g(link_mu);
    if (dev->gone)
        return;
    if (ioctl(link_fd, IOCTL_COMPLETE, rec.data()) < 0 && errno != EINVAL)
        fprintf(stderr, "linkbridge: complete: %s\n", strerror(errno));
}

std::vector<uint8_t> header(uint32_t seq, int32_t status, uint32_t length, uint32_t iso_count, size_t payload)
{
    std::vector<uint8_t> rec(HCD_URB_HDR_SIZE + payload, 0);
    hcd_put_u32(rec.data() + HCD_HDR_TOTAL_LENGTH, uint32_t(rec.size()));
    hcd_put_u32(rec.data() + HCD_HDR_SEQ, seq);
    hcd_put_u32(rec.data() + HCD_HDR_STATUS, uint32_t(status));
    hcd_put_u32(rec.data() + HCD_HDR_BUFFER_LENGTH, length);
    hcd_put_u32(rec.data() + HCD_HDR_ISO_COUNT, iso_count);
    return rec;
}

void LIBUSB_CALL on_done(libusb_transfer *t)
{
    Req *r = static_cast<Req *>(t->user_data);
    {
        std::lock_guard<std::mutex> g(mu);
        r->dev->in_flight.erase(r->seq);
    }
    int status = to_errno(t->status);
    std::vector<uint8_t> rec;
    if (r->type == HCD_PIPE_ISOCHRONOUS) {
        // Packet descriptors, then the IN packets back to back.
        uint32_t n = uint32_t(t->num_iso_packets), total = 0;
        std::vector<uint8_t> data;
        std::vector<uint8_t> descs(n * HCD_ISO_DESC_SIZE);
        for (uint32_t k = 0; k < n; k++) {
            auto &p = t->iso_packet_desc[k];
            hcd_put_u32(descs.data() + 12 * k, total);
            hcd_put_u32(descs.data() + 12 * k + 4, p.actual_length);
            hcd_put_u32(descs.data() + 12 * k + 8, uint32_t(to_errno(p.status)));
            if (r->in) {
                const uint8_t *src = libusb_get_iso_packet_buffer(t, k);
                data.insert(data.end(), src, src + p.actual_length);
            }
            total += p.actual_length;
        }
        rec = header(r->seq, status, total, n, descs.size() + data.size());
        memcpy(rec.data() + HCD_URB_HDR_SIZE, descs.data(), descs.size());
        if (!data.empty()) memcpy(rec.data() + HCD_URB_HDR_SIZE + descs.size(), data.data(), data.size());
    } else {
        uint32_t actual = uint32_t(t->actual_length);
        const uint8_t *data = t->buffer + (r->type == HCD_PIPE_CONTROL ? 8 : 0);
        size_t payload = r->in ? actual : 0;
        rec = header(r->seq, status, actual, 0, payload);
        if (payload) memcpy(rec.data() + HCD_URB_HDR_SIZE, data, payload);
    }
    complete(r->dev, rec);
    libusb_free_transfer(t);
    delete r;
}

void submit(Dev *dev, const std::vector<uint8_t> &rec)
{
    const uint8_t *h = rec.data();
    uint32_t seq = hcd_get_u32(h + HCD_HDR_SEQ), pipe = hcd_get_u32(h + HCD_HDR_PIPE);
    uint32_t flags = hcd_get_u32(h + HCD_HDR_FLAGS), len = hcd_get_u32(h + HCD_HDR_BUFFER_LENGTH);
    uint32_t n = hcd_get_u32(h + HCD_HDR_ISO_COUNT);
    const uint8_t *payload = h + HCD_URB_HDR_SIZE;
    auto *r = new Req{dev, seq, hcd_pipe_type(pipe), hcd_pipe_in(pipe), {}};
    uint8_t ep = uint8_t(((pipe >> 15) & 0x0f) | (pipe & 0x80));
    libusb_transfer *t = libusb_alloc_transfer(r->type == HCD_PIPE_ISOCHRONOUS ? int(n) : 0);
    const bool control = r->type == HCD_PIPE_CONTROL;
    const bool pattern = control && payload[0] == 0xc0 && payload[1] == 0x03;
    const bool status = control && payload[0] == 0x80 && payload[1] == 0x00;   // GET_STATUS of the device
    if (answer && (pattern || status)) {
        uint16_t value = uint16_t(payload[2] | payload[3] << 8);
        const uint32_t actual = status ? std::min<uint32_t>(len, 2) : len;
        std::vector<uint8_t> c = header(seq, 0, actual, 0, actual);
        for (uint32_t i = 0; i < actual && pattern; i++) c[HCD_URB_HDR_SIZE + i] = uint8_t(value + i);
        libusb_free_transfer(t);
        delete r;
        complete(dev, c);
        return;
    }
    switch (r->type) {
    case HCD_PIPE_CONTROL:
        r->in = payload[0] & 0x80;
        r->buf.assign(payload, payload + 8 + len);
        libusb_fill_control_transfer(t, dev->h, r->buf.data(), on_done, r, 0);
        break;
    case HCD_PIPE_ISOCHRONOUS: {
        r->buf.assign(len, 0);
        if (!r->in) memcpy(r->buf.data(), payload + n * HCD_ISO_DESC_SIZE, len);
        libusb_fill_iso_transfer(t, dev->h, ep, r->buf.data(), int(len), int(n), on_done, r, 0);
        for (uint32_t k = 0; k < n; k++) t->iso_packet_desc[k].length = hcd_get_u32(payload + 12 * k + 4);
        break;
    }
    default:
        r->buf.assign(len, 0);
        if (!r->in) memcpy(r->buf.data(), payload, len);
        if (r->type == HCD_PIPE_BULK) libusb_fill_bulk_transfer(t, dev->h, ep, r->buf.data(), int(len), on_done, r, 0);
        else libusb_fill_interrupt_transfer(t, dev->h, ep, r->buf.data(), int(len), on_done, r, 0);
        break;
    }
    if (flags & HCD_URB_SHORT_NOT_OK) t->flags |= LIBUSB_TRANSFER_SHORT_NOT_OK;
    if (flags & 0x40) t->flags |= LIBUSB_TRANSFER_ADD_ZERO_PACKET;
    std::unique_lock<std::mutex> g(mu);
    int e = libusb_submit_transfer(t);
    if (e < 0) {
        g.unlock();
        std::vector<uint8_t> c = header(seq, e == LIBUSB_ERROR_NO_DEVICE ? -ENODEV : -EPROTO, 0, 0, 0);
        libusb_free_transfer(t);
        delete r;
        complete(dev, c);
        return;
    }
    dev->in_flight[seq] = t;
}

// Takes one request off the link; false when there is none.
bool fetch()
{
    uint8_t hdr[HCD_URB_HDR_SIZE];
    std::vector<uint8_t> rec;
    {
        std::lock_guard<std::mutex> g(link_mu);
        if (ioctl(link_fd, IOCTL_GET_URB_HDR, hdr) < 0) return false;
        int64_t payload = hcd_request_payload(hdr);
        if (payload < 0) return false;
        rec.assign(hdr, hdr + HCD_URB_HDR_SIZE);
        if (payload > 0) {
            rec.resize(HCD_URB_HDR_SIZE + size_t(payload));
            hcd_put_u32(rec.data(), uint32_t(rec.size()));
            if (ioctl(link_fd, IOCTL_GET_URB_BUF, rec.data()) < 0) return true;   // changed meanwhile: ask again
        }
    }
    Dev *dev;
    {
        std::lock_guard<std::mutex> g(mu);
        auto it = ports.find(hcd_get_u32(rec.data() + HCD_HDR_PORT));
        if (it == ports.end()) return true;   // a port just disabled
        dev = it->second;
    }
    switch (hcd_get_u32(rec.data() + HCD_HDR_FUNCTION)) {
    case HCD_URB_SUBMIT:
        submit(dev, rec);
        break;
    case HCD_URB_RESET:
        libusb_reset_device(dev->h);
        break;
    case HCD_URB_CANCEL: {
        std::lock_guard<std::mutex> g(mu);
        auto it = dev->in_flight.find(hcd_get_u32(rec.data() + HCD_HDR_SEQ));
        if (it != dev->in_flight.end()) libusb_cancel_transfer(it->second);
        break;
    }
    default:   // suspend, resume: nothing to do for the device
        break;
    }
    return true;
}

void attach(libusb_device *d)
{
    libusb_device_descriptor dd;
    libusb_get_device_descriptor(d, &dd);
    bool want = false;
    for (auto &w : wanted) want = want || (w.first == dd.idVendor && w.second == dd.idProduct);
    if (!want) return;
    auto *dev = new Dev;
    dev->dev = libusb_ref_device(d);
    if (libusb_open(d, &dev->h) != 0) {
        libusb_unref_device(d);
        delete dev;
        return;
    }
    switch (libusb_get_device_speed(d)) {
    case LIBUSB_SPEED_LOW: dev->speed = HCD_SPEED_LOW; break;
    case LIBUSB_SPEED_FULL: dev->speed = HCD_SPEED_FULL; break;
    case LIBUSB_SPEED_SUPER:
    case LIBUSB_SPEED_SUPER_PLUS: dev->speed = HCD_SPEED_SUPER; break;
    default: dev->speed = HCD_SPEED_HIGH; break;
    }
    uint8_t port[HCD_PORT_SIZE];
    hcd_put_u32(port, 0xFFFFFFFFu);
    hcd_put_u32(port + 4, dev->speed);
    int r;
    {
        std::lock_guard<std::mutex> g(link_mu);
        r = ioctl(link_fd, IOCTL_PORT_ENABLE, port);
    }
    if (r < 0) {
        fprintf(stderr, "linkbridge: port enable: %s\n", strerror(errno));
        libusb_close(dev->h);
        libusb_unref_device(d);
        delete dev;
        return;
    }
    dev->port = hcd_get_u32(port);
    {
        std::lock_guard<std::mutex> g(mu);
        ports[dev->port] = dev;
    }
    printf("port %u %04x:%04x\n", dev->port + 1, dd.idVendor, dd.idProduct);
    fflush(stdout);
}

// The device went: its port goes, as the client daemon disables it when
// the server reports the device gone.
void detach(libusb_device *d)
{
    Dev *dev = nullptr;
    {
        std::lock_guard<std::mutex> g(mu);
        for (auto it = ports.begin(); it != ports.end(); ++it)
            if (it->second->dev == d) {
                dev = it->second;
                ports.erase(it);
                break;
            }
    }
    if (!dev) return;
    uint8_t port[HCD_PORT_SIZE];
    hcd_put_u32(port, dev->port);
    hcd_put_u32(port + 4, dev->speed);
    {
        std::lock_guard<std::mutex> g(link_mu);
        dev->gone = true;
        ioctl(link_fd, IOCTL_PORT_DISABLE, port);
    }
    printf("gone %u\n", dev->port + 1);
    fflush(stdout);
    // Its transfers end as they end (no device); the handle stays open so
    // that their callbacks find it.
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--answer") == 0) {
            answer = true;
            continue;
        }
        uint16_t vid, pid;
        if (!rig::parse_usb_id(argv[i], &vid, &pid)) {
            fprintf(stderr, "usage: linkbridge VID:PID...\n");
            return 2;
        }
        wanted.push_back({vid, pid});
    }
    if (wanted.empty()) {
        fprintf(stderr, "usage: linkbridge VID:PID...\n");
        return 2;
    }
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    link_fd = open(HCD_LINK_PATH, O_RDONLY | O_CLOEXEC);
    if (link_fd < 0) {
        fprintf(stderr, "linkbridge: %s: %s\n", HCD_LINK_PATH, strerror(errno));
        return 1;
    }
    libusb_context *ctx = nullptr;
    if (libusb_init(&ctx) < 0) return 1;
    libusb_hotplug_register_callback(ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                                     LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                     LIBUSB_HOTPLUG_MATCH_ANY, on_hotplug, nullptr, nullptr);
    std::thread events([ctx] {
        timeval tv{0, 50000};
        while (!stop) libusb_handle_events_timeout(ctx, &tv);
    });
    while (!stop) {
        std::vector<libusb_device *> in, out;
        {
            std::lock_guard<std::mutex> g(mu);
            in.swap(arrived);
            out.swap(left);
        }
        for (auto *d : in) {
            attach(d);
            libusb_unref_device(d);
        }
        for (auto *d : out) {
            detach(d);
            libusb_unref_device(d);
        }
        pollfd p{link_fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0)
            while (fetch()) {}
    }
    stop = true;
    events.join();
    close(link_fd);
    return 0;
}
