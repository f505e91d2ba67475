// The USB core's binary connections (core-wire.h): transfers for another
// process, their completions, and the devices as they come and go.
#include <cerrno>

#include "hcdlink/hcd-link.h"
#include "testbed/vhcemu/core-wire.h"
#include "testbed/vhcemu/core.h"

namespace vhc {

// The first word counts everything after itself; then come CORE_COMPLETE_WORDS words starting with
// the op, then the iso records and the data.
std::string core_complete_frame(uint32_t tag, const Done &d)
{
    const size_t body = 4 * CORE_COMPLETE_WORDS + d.iso.size() + d.data.size();
    std::string f(4 + 4 * CORE_COMPLETE_WORDS, '\0');
    f.reserve(4 + body);
    uint8_t *q = reinterpret_cast<uint8_t *>(f.data());
    core_put32(q, uint32_t(body));
    core_put32(q + 4, CORE_COMPLETE);
    core_put32(q + 8, tag);
    core_put32(q + 12, uint32_t(d.status));
    core_put32(q + 16, d.actual);
    core_put32(q + 20, d.iso_count);
    core_put32(q + 24, uint32_t(d.data.size()));
    core_put32(q + 28, d.seq);
    f.append(reinterpret_cast<const char *>(d.iso.data()), d.iso.size());
    f.append(reinterpret_cast<const char *>(d.data.data()), d.data.size());
    return f;
}

void Core::bin_open(uint64_t client)
{
    bin_clients_.insert(client);
    // A new client is sent a device frame for each enabled port whose device is configured.
    for (unsigned p = 0; p < PORT_COUNT; p++)
        if (hc_.port(p).enabled && dev_[p].state == UsbDevice::configured)
            send(client, device_frame(p));
}

void Core::bin_close(uint64_t client)
{
    // Entries are erased before cancelling, so the callbacks of the cancelled requests find no
    // client entry and send nothing; the seqs are copied first because the map goes away.
    bin_clients_.erase(client);
    auto it = bin_tags_.find(client);
    if (it == bin_tags_.end())
        return;
    // What the departed client left in flight is cancelled; the answers go
    // nowhere.
    std::vector<uint32_t> seqs;
    for (auto &[tag, seq] : it->second)
        seqs.push_back(seq);
    bin_tags_.erase(it);
    for (uint32_t seq : seqs)
        hc_.cancel(seq);
}

bool Core::bin_input(uint64_t client, std::string &in)
{
    size_t at = 0;
    bool good = true;
    // Each frame is a length word then len bytes (op and arguments); a bad length rejects the
    // stream, and an incomplete frame waits for more input.
    while (in.size() - at >= 4) {
        const uint8_t *f = reinterpret_cast<const uint8_t *>(in.data()) + at;
        const uint32_t len = core_get32(f);
        if (len < 4 || len > CORE_MAX_FRAME) {
            good = false;
            break;
        }
        if (in.size() - at < 4 + size_t(len))
            break;
        const uint32_t op = core_get32(f + 4);
        const uint8_t *a = f + 8;
        const size_t alen = len - 4;
        // Advanced before handling, so continue moves on to the next frame.
        at += 4 + size_t(len);
        if (op == CORE_SUBMIT) {
            // Fixed arguments are tag, port, pipe, flags, length, iso_count, timeout; what follows
            // is the buffer.
            if (alen < 4 * (CORE_SUBMIT_WORDS - 1)) {
                good = false;
                break;
            }
            const uint32_t tag = core_get32(a), port = core_get32(a + 4), pipe = core_get32(a + 8);
            const uint32_t timeout = core_get32(a + 24);
            Xfer x;
            // Ports are 1-based on the wire.
            x.port = port - 1;
            // Type in the top two bits, endpoint number in bits 15 to 18, direction in bit 7: pipe
            // 0x80008080 gives type 2, ep 0x81.
            x.type = pipe >> 30;
            x.ep = ((pipe >> 15) & 0x0F) | (pipe & 0x80);
            x.flags = core_get32(a + 12);
            x.length = core_get32(a + 16);
            const uint32_t iso_count = core_get32(a + 20);
            x.timeout_ms = timeout == CORE_TIMEOUT_DEFAULT ? -1 : int64_t(timeout);
            const uint8_t *b = a + 4 * (CORE_SUBMIT_WORDS - 1);
            size_t blen = alen - 4 * (CORE_SUBMIT_WORDS - 1);
            Done bad;
            bad.status = -EINVAL;
            bool in_dir = (x.ep & 0x80) != 0;
            // Control buffers start with the 8 setup bytes, and the direction comes from setup bit
            // 7, not the pipe; a short buffer gets an -EINVAL completion while the stream stays
            // good.
            if (x.type == HCD_PIPE_CONTROL) {
                if (blen < 8) {
                    send(client, core_complete_frame(tag, bad));
                    continue;
                }
                memcpy(x.setup, b, 8);
                in_dir = (x.setup[0] & 0x80) != 0;
                b += 8, blen -= 8;
            } else if (x.type == HCD_PIPE_ISOCHRONOUS) {
                // iso_count is multiplied in 64 bits so a huge count cannot wrap past the length
                // check.
                const uint64_t n = uint64_t(iso_count) * HCD_ISO_DESC_SIZE;
                if (blen < n) {
                    send(client, core_complete_frame(tag, bad));
                    continue;
                }
                x.iso.assign(b, b + n);
                b += n, blen -= size_t(n);
            }
            // Only OUT transfers carry data; any bytes after an IN request's header are ignored.
            if (!in_dir)
                x.data.assign(b, b + blen);
            std::string err;
            // The callback drops the tag mapping before sending, and sends nothing if the client
            // has closed.
            const uint32_t seq = submit(x, [this, client, tag](Done &d) {
                auto c = bin_tags_.find(client);
                if (c == bin_tags_.end())
                    return;
                c->second.erase(tag);
                send(client, core_complete_frame(tag, d));
            }, &err);
            if (!seq) {
                // Maps submit's error text onto an errno for the client.
                bad.status = err == "port not enabled" ? -ENODEV : err == "port suspended" ? -EHOSTUNREACH : -EINVAL;
                send(client, core_complete_frame(tag, bad));
                continue;
            }
            // Kept for CORE_CANCEL and bin_close; a reused tag replaces the earlier mapping.
            bin_tags_[client][tag] = seq;
        } else if (op == CORE_CANCEL && alen >= 4) {
            auto c = bin_tags_.find(client);
            if (c != bin_tags_.end()) {
                auto t = c->second.find(core_get32(a));
                if (t != c->second.end())
                    hc_.cancel(t->second);
            }
        } else if (op == CORE_RESET && alen >= 8) {
            const uint32_t tag = core_get32(a), port = core_get32(a + 4);
            std::string err;
            Done d;
            // A port out of range or not enabled gives -ENODEV, any other refusal -EBUSY.
            if (port < 1 || port > PORT_COUNT || !reset(port - 1, &err)) {
                d.status = port < 1 || port > PORT_COUNT || !hc_.port(port - 1).enabled ? -ENODEV : -EBUSY;
                send(client, core_complete_frame(tag, d));
            } else if (dev_[port - 1].state == UsbDevice::enumerating) {
                dev_[port - 1].reset_tags.push_back(tag);
                dev_[port - 1].reset_clients.push_back(client);
            } else {
                send(client, core_complete_frame(tag, d));
            }
        } else if ((op == CORE_SUSPEND || op == CORE_RESUME) && alen >= 4) {
            const uint32_t port = core_get32(a);
            std::string err;
            // Suspend and resume send no reply, and their errors are dropped.
            if (port >= 1 && port <= PORT_COUNT)
                suspend(port - 1, op == CORE_SUSPEND, &err);
        } else {
            good = false;
            break;
        }
    }
    // Consumed frames are removed; a partial frame stays for the next call.
    in.erase(0, at);
    return good;
}

} // namespace vhc
