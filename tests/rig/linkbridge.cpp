// linkbridge: a stand-in for the client daemon in the rig's own tests. It
// holds the kernel link ("/dev/mvlink", under vhcemu), enables one port for
// a USB device it reaches through libusb on the same host (under usbemu),
// and carries every request of the link to that device and every
// completion back, as the two daemons do together over the network. So
// the remote device model (usbemu --remote) is tested without the daemons.
//
//   linkbridge VID:PID [PORT]
//
// Prints "port N" once the port is enabled; ends on SIGTERM, or when the
// device goes (its port is then disabled).
#include "client/hcd-link.h"

#include <libusb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

int link_fd = -1;
std::mutex link_mu;   // one ioctl on the link at a time
libusb_device_handle *handle = nullptr;
std::mutex xfer_mu;
std::map<uint32_t, libusb_transfer *> in_flight;   // seq -> transfer
std::atomic<bool> stop{false};
std::atomic<bool> gone{false};

void on_signal(int) { stop = true; }

int LIBUSB_CALL on_left(libusb_context *, libusb_device *, libusb_hotplug_event, void *)
{
    gone = true;
    return 1;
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
    uint32_t seq;
    uint32_t type;
    bool in;
    std::vector<uint8_t> buf;
};

void complete(const std::vector<uint8_t> &rec)
{
    std::lock_guard<std::mutex> g(link_mu);
    if (ioctl(link_fd, IOCTL_COMPLETE, rec.data()) < 0)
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
        std::lock_guard<std::mutex> g(xfer_mu);
        in_flight.erase(r->seq);
    }
    int status = to_errno(t->status);
    if (t->status == LIBUSB_TRANSFER_NO_DEVICE) gone = true;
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
    complete(rec);
    libusb_free_transfer(t);
    delete r;
}

void submit(const std::vector<uint8_t> &rec)
{
    const uint8_t *h = rec.data();
    uint32_t seq = hcd_get_u32(h + HCD_HDR_SEQ), pipe = hcd_get_u32(h + HCD_HDR_PIPE);
    uint32_t flags = hcd_get_u32(h + HCD_HDR_FLAGS), len = hcd_get_u32(h + HCD_HDR_BUFFER_LENGTH);
    uint32_t n = hcd_get_u32(h + HCD_HDR_ISO_COUNT);
    const uint8_t *payload = h + HCD_URB_HDR_SIZE;
    auto *r = new Req{seq, hcd_pipe_type(pipe), hcd_pipe_in(pipe), {}};
    uint8_t ep = uint8_t(((pipe >> 15) & 0x0f) | (pipe & 0x80));
    libusb_transfer *t = libusb_alloc_transfer(r->type == HCD_PIPE_ISOCHRONOUS ? int(n) : 0);
    switch (r->type) {
    case HCD_PIPE_CONTROL:
        r->in = payload[0] & 0x80;
        r->buf.assign(payload, payload + 8 + len);
        libusb_fill_control_transfer(t, handle, r->buf.data(), on_done, r, 0);
        break;
    case HCD_PIPE_ISOCHRONOUS: {
        r->buf.assign(len, 0);
        if (!r->in) memcpy(r->buf.data(), payload + n * HCD_ISO_DESC_SIZE, len);
        libusb_fill_iso_transfer(t, handle, ep, r->buf.data(), int(len), int(n), on_done, r, 0);
        for (uint32_t k = 0; k < n; k++) t->iso_packet_desc[k].length = hcd_get_u32(payload + 12 * k + 4);
        break;
    }
    default:
        r->buf.assign(len, 0);
        if (!r->in) memcpy(r->buf.data(), payload, len);
        if (r->type == HCD_PIPE_BULK) libusb_fill_bulk_transfer(t, handle, ep, r->buf.data(), int(len), on_done, r, 0);
        else libusb_fill_interrupt_transfer(t, handle, ep, r->buf.data(), int(len), on_done, r, 0);
        break;
    }
    if (flags & HCD_URB_SHORT_NOT_OK) t->flags |= LIBUSB_TRANSFER_SHORT_NOT_OK;
    if (flags & 0x40) t->flags |= LIBUSB_TRANSFER_ADD_ZERO_PACKET;
    std::lock_guard<std::mutex> g(xfer_mu);
    int e = libusb_submit_transfer(t);
    if (e < 0) {
        std::vector<uint8_t> c = header(seq, e == LIBUSB_ERROR_NO_DEVICE ? -ENODEV : -EPROTO, 0, 0, 0);
        libusb_free_transfer(t);
        delete r;
        complete(c);
        return;
    }
    in_flight[seq] = t;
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
    switch (hcd_get_u32(rec.data() + HCD_HDR_FUNCTION)) {
    case HCD_URB_SUBMIT:
        submit(rec);
        break;
    case HCD_URB_RESET:
        if (libusb_reset_device(handle) == LIBUSB_ERROR_NO_DEVICE) gone = true;
        break;
    case HCD_URB_CANCEL: {
        std::lock_guard<std::mutex> g(xfer_mu);
        auto it = in_flight.find(hcd_get_u32(rec.data() + HCD_HDR_SEQ));
        if (it != in_flight.end()) libusb_cancel_transfer(it->second);
        break;
    }
    default:   // suspend, resume: nothing to do for the device
        break;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    unsigned vid, pid;
    if (argc < 2 || sscanf(argv[1], "%x:%x", &vid, &pid) != 2) {
        fprintf(stderr, "usage: linkbridge VID:PID [PORT]\n");
        return 2;
    }
    uint32_t want = argc > 2 ? uint32_t(atoi(argv[2]) - 1) : 0xFFFFFFFFu;
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    libusb_context *ctx = nullptr;
    if (libusb_init(&ctx) < 0) return 1;
    for (int i = 0; i < 100 && !handle; i++) {
        handle = libusb_open_device_with_vid_pid(ctx, uint16_t(vid), uint16_t(pid));
        if (!handle) usleep(50000);
    }
    if (!handle) {
        fprintf(stderr, "linkbridge: no device %04x:%04x\n", vid, pid);
        return 1;
    }
    libusb_hotplug_register_callback(ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, LIBUSB_HOTPLUG_NO_FLAGS, int(vid), int(pid),
                                     LIBUSB_HOTPLUG_MATCH_ANY, on_left, nullptr, nullptr);
    link_fd = open(HCD_LINK_PATH, O_RDONLY | O_CLOEXEC);
    if (link_fd < 0) {
        fprintf(stderr, "linkbridge: %s: %s\n", HCD_LINK_PATH, strerror(errno));
        return 1;
    }
    uint32_t speed;
    switch (libusb_get_device_speed(libusb_get_device(handle))) {
    case LIBUSB_SPEED_LOW: speed = HCD_SPEED_LOW; break;
    case LIBUSB_SPEED_FULL: speed = HCD_SPEED_FULL; break;
    case LIBUSB_SPEED_SUPER:
    case LIBUSB_SPEED_SUPER_PLUS: speed = HCD_SPEED_SUPER; break;
    default: speed = HCD_SPEED_HIGH; break;
    }
    uint8_t port[HCD_PORT_SIZE];
    hcd_put_u32(port, want);
    hcd_put_u32(port + 4, speed);
    if (ioctl(link_fd, IOCTL_PORT_ENABLE, port) < 0) {
        fprintf(stderr, "linkbridge: port enable: %s\n", strerror(errno));
        return 1;
    }
    printf("port %u\n", hcd_get_u32(port) + 1);
    fflush(stdout);
    std::thread events([ctx] {
        timeval tv{0, 100000};
        while (!stop) libusb_handle_events_timeout(ctx, &tv);
    });
    while (!stop && !gone) {
        pollfd p{link_fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0)
            while (fetch()) {}
    }
    // The device went (or we are told to stop): the port goes, as the
    // client daemon disables it when the server reports the device gone.
    {
        std::lock_guard<std::mutex> g(link_mu);
        ioctl(link_fd, IOCTL_PORT_DISABLE, port);
    }
    stop = true;
    events.join();
    close(link_fd);
    return 0;
}
