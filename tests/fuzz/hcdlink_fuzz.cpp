// Fuzz target: the records of the kernel link ("/dev/mvlink") both ways.
// The input is a script of steps against the virtual host controller the
// test bed plays: requests queued by the USB core (header words and payload
// from the input), and ioctls of a daemon with arbitrary records (port
// enable and disable, header and buffer fetches, completions, device
// addresses), cancels and time-outs. Every request header the daemon
// fetches goes through the daemon's own length rule. The controller must
// refuse malformed records with an errno (AddressSanitizer checks every
// access) and must hand each request back at most once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <vector>

#include <unistd.h>

#include "hcdlink/hcd-link.h"
#include "testbed/vhcemu/controller.h"

namespace {

struct Script {
    std::span<const uint8_t> in;
    uint8_t byte() { return take(1).empty() ? 0 : in.data()[-1]; }
    uint32_t word()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v |= uint32_t(byte()) << (8 * i);
        return v;
    }
    std::span<const uint8_t> take(size_t n)
    {
        n = std::min(n, in.size());
        std::span<const uint8_t> r = in.first(n);
        in = in.subspan(n);
        return r;
    }
};

constexpr uint32_t kIoctls[] = {IOCTL_PORT_ENABLE, IOCTL_PORT_DISABLE, IOCTL_GET_URB_HDR,
                                IOCTL_GET_URB_BUF, IOCTL_COMPLETE, IOCTL_GET_DEV_ADDR};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vhc::Controller c;
    c.address_on_enable = true;
    int fd = -1;
    if (c.attach(1, &fd) != 0)
        return 0;
    std::set<uint32_t> done;
    Script s{std::span(data, size)};
    int64_t now = 1;
    for (int step = 0; step < 64 && !s.in.empty(); step++) {
        switch (s.byte() % 5) {
        case 0: { // the USB core queues a request
            const unsigned port = s.byte() % vhc::PORT_COUNT;
            if (!c.port(port).enabled)
                break;
            const uint32_t function = s.byte() % 6, pipe = s.word(), flags = s.word();
            const uint32_t length = s.word() % 4096, iso = s.byte() % 8;
            std::span<const uint8_t> payload = s.take(s.byte());
            c.submit(port, function, pipe, flags, length, iso, payload.data(), payload.size(), 1000,
                     [&done](vhc::Done &d) {
                         if (!done.insert(d.seq).second)
                             std::abort(); // handed back twice
                     });
            break;
        }
        case 1: { // the daemon: an ioctl with an arbitrary record
            const uint32_t request = kIoctls[s.byte() % 6];
            // Mostly the record size the request names (a completion: a
            // header and some data); with the top bit, any short size.
            const uint8_t sz = s.byte();
            const size_t n = sz & 0x80 ? sz & 0x7f
                             : request == IOCTL_COMPLETE ? HCD_URB_HDR_SIZE + sz
                                                         : _IOC_SIZE(request);
            std::vector<uint8_t> rec(n);
            for (auto &b : rec)
                b = s.byte();
            vhc::IoctlReply r = c.ioctl(request, rec.data(), rec.size());
            if (request == IOCTL_GET_URB_HDR && r.result >= 0 && r.out.size() >= HCD_URB_HDR_SIZE) {
                const int64_t payload = hcd_request_payload(r.out.data());
                if (payload < -1 || payload > int64_t(0xFFFFFFFFu))
                    std::abort();
            }
            break;
        }
        case 2: { // the daemon fetches the whole request the header names
            uint8_t hdr[HCD_URB_HDR_SIZE] = {};
            vhc::IoctlReply h = c.ioctl(IOCTL_GET_URB_HDR, hdr, sizeof hdr);
            if (h.result < 0 || h.out.size() < HCD_URB_HDR_SIZE)
                break;
            const int64_t payload = hcd_request_payload(h.out.data());
            if (payload <= 0)
                break;
            std::vector<uint8_t> buf(HCD_URB_HDR_SIZE + size_t(payload));
            hcd_put_u32(buf.data(), uint32_t(buf.size()));
            (void)c.ioctl(IOCTL_GET_URB_BUF, buf.data(), buf.size());
            break;
        }
        case 3:
            c.cancel(s.word() % 64);
            break;
        case 4:
            now += int64_t(s.byte()) * 100;
            c.tick(now);
            break;
        }
    }
    c.detach();
    if (fd >= 0)
        close(fd);
    return 0;
}
