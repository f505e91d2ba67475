// The remote device model's connection to vhcemu's USB core: frames out
// (submit, cancel, reset) from a writer thread, frames in (device, gone,
// complete) on a reader thread that applies them under the emulator's lock.
#include "remote.h"
#include "usbfs.h"

#include "testbed/vhcemu/core-wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <thread>

namespace usbemu {

namespace {

using namespace vhc;

struct Link {
    int fd = -1;
    std::mutex *lock = nullptr;     // the emulator's
    RemoteHooks hooks;
    bool up = false;                // guarded by *lock
    uint32_t next_tag = 1;          // guarded by *lock
    std::map<uint32_t, Slot *> tags;   // requests in flight; guarded by *lock
    std::set<int> expected;         // configured ports whose first DEVICE frame is awaited; guarded by *lock
    std::condition_variable arrived;

    std::mutex out_mu;              // taken inside *lock and inside send_mu, never the other way round
    std::condition_variable out_cv;
    std::string out;                // frames waiting to be sent
    bool out_stop = false;
    std::mutex send_mu;             // one sender at a time; taken before out_mu, never with *lock held
} link;

thread_local bool holding = false;   // this thread sends its frames itself (remote_hold)

void put32(std::string &s, uint32_t v)
{
    char b[4];
    memcpy(b, &v, 4);
    s.append(b, 4);
}

// Queues a frame of op with words and bytes. Caller holds *link.lock.
void send_frame(uint32_t op, std::initializer_list<uint32_t> words, std::span<const uint8_t> bytes = {})
{
    std::lock_guard<std::mutex> g(link.out_mu);
    put32(link.out, uint32_t(4 + 4 * words.size() + bytes.size()));
    put32(link.out, op);
    for (uint32_t w : words) put32(link.out, w);
    link.out.append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    if (!holding) link.out_cv.notify_one();
}

// Sends a batch; false when the socket failed.
bool send_all(const std::string &batch)
{
    size_t off = 0;
    while (off < batch.size()) {
        ssize_t n = send(link.fd, batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;   // the reader sees the end and closes down
        off += size_t(n);
    }
    return true;
}

// Sends whatever is queued. Caller holds out_mu (through g) but not *lock.
// A batch is taken and sent under send_mu, so batches leave in queue order.
void drain(std::unique_lock<std::mutex> &g)
{
    while (!link.out.empty() && !link.out_stop) {
        g.unlock();
        std::lock_guard<std::mutex> s(link.send_mu);
        g.lock();
        std::string batch;
        batch.swap(link.out);
        g.unlock();
        bool ok = send_all(batch);
        g.lock();
        if (!ok) {
            link.out.clear();
            link.out_stop = true;
        }
    }
}

void writer_main()
{
    std::unique_lock<std::mutex> g(link.out_mu);
    while (!link.out_stop) {
        link.out_cv.wait(g, [] { return !link.out.empty() || link.out_stop; });
        drain(g);
    }
}

bool read_full(int fd, void *buf, size_t len)
{
    char *p = static_cast<char *>(buf);
    while (len) {
        ssize_t n = recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

// A frame's fields, read with bounds checks.
struct Reader {
    const uint8_t *p, *end;
    bool ok = true;
    uint32_t u32()
    {
        if (end - p < 4) {
            ok = false;
            return 0;
        }
        uint32_t v = core_get32(p);
        p += 4;
        return v;
    }
    std::span<const uint8_t> bytes(uint64_t n)
    {
        if (uint64_t(end - p) < n) {
            ok = false;
            return {};
        }
        std::span<const uint8_t> s(p, size_t(n));
        p += n;
        return s;
    }
};

// Applies one frame; false when it is malformed. Caller holds *link.lock.
bool apply(uint32_t op, Reader &r)
{
    if (op == CORE_COMPLETE) {
        RemoteCompletion c;
        c.tag = r.u32();
        c.status = int32_t(r.u32());
        c.actual = r.u32();
        uint32_t n = r.u32(), data_len = r.u32();
        r.u32();   // the request's sequence number on the link
        if (!r.ok || n > 1024) return false;
        for (uint32_t k = 0; k < n; k++) {
            IsoResult iso;
            iso.offset = r.u32();
            iso.actual = r.u32();
            iso.status = int32_t(r.u32());
            c.iso.push_back(iso);
        }
        c.data = r.bytes(data_len);
        if (!r.ok) return false;
        auto it = link.tags.find(c.tag);
        if (it == link.tags.end()) return true;   // nobody waits for it any more
        Slot *slot = it->second;
        link.tags.erase(it);
        usbfs_remote_complete(slot, c);
        return true;
    }
    if (op == CORE_DEVICE) {
        RemoteDevice d;
        d.port = int(r.u32());
        d.speed = int(r.u32());
        d.bus = int(r.u32());
        d.dev = int(r.u32());
        d.config = int(r.u32());
        uint32_t desc_len = r.u32(), nconf = r.u32();
        if (!r.ok || nconf > 32) return false;
        auto desc = r.bytes(desc_len);
        d.descriptor.assign(desc.begin(), desc.end());
        for (uint32_t k = 0; k < nconf && r.ok; k++) {
            auto c = r.bytes(r.u32());
            d.configs.emplace_back(c.begin(), c.end());
        }
        std::string *texts[3] = {&d.manufacturer, &d.product, &d.serial};
        for (auto *t : texts) {
            auto b = r.bytes(r.u32());
            t->assign(b.begin(), b.end());
        }
        if (!r.ok) return false;
        if (link.hooks.device) link.hooks.device(d);
        link.expected.erase(d.port);
        link.arrived.notify_all();
        return true;
    }
    if (op == CORE_GONE) {
        uint32_t port = r.u32();
        if (!r.ok) return false;
        if (link.hooks.gone) link.hooks.gone(int(port));
        return true;
    }
    return true;   // frames of later versions
}

void reader_main()
{
    std::vector<uint8_t> buf;
    while (true) {
        uint32_t len;
        if (!read_full(link.fd, &len, 4) || len < 4 || len > CORE_MAX_FRAME) break;
        buf.resize(len);
        if (!read_full(link.fd, buf.data(), len)) break;
        Reader r{buf.data() + 4, buf.data() + len};
        std::lock_guard<std::mutex> g(*link.lock);
        if (!apply(core_get32(buf.data()), r)) {
            fprintf(stderr, "usbemu: malformed frame from vhcemu (op 0x%x, %u bytes)\n", core_get32(buf.data()), len);
            break;
        }
    }
    std::lock_guard<std::mutex> g(*link.lock);
    link.up = false;
    link.expected.clear();
    link.arrived.notify_all();
    // Requests in flight will not complete: their devices go with the core.
    if (link.hooks.closed) link.hooks.closed();
    link.tags.clear();
    std::lock_guard<std::mutex> o(link.out_mu);
    link.out_stop = true;
    link.out_cv.notify_one();
}

// Reads the reply to a line command: data lines, then "ok" or "error ...".
int read_reply(int fd, std::string *err, std::vector<std::string> *lines = nullptr)
{
    std::string line;
    char c;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) {
            *err = "no reply from vhcemu";
            return -ETIMEDOUT;
        }
        if (recv(fd, &c, 1, 0) != 1) {
            *err = "vhcemu closed the connection";
            return -ECONNRESET;
        }
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line == "ok") return 0;
        if (line.rfind("error", 0) == 0) {
            *err = "vhcemu: " + line;
            return -EPROTO;
        }
        if (lines) lines->push_back(line);
        line.clear();
    }
}

} // namespace

int remote_start(const std::string &path, std::mutex *lock, RemoteHooks hooks, std::string *err)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) {
        *err = "socket path too long: " + path;
        return -ENAMETOOLONG;
    }
    memcpy(sa.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        int e = errno;
        *err = "cannot reach vhcemu at " + path + ": " + strerror(e);
        if (fd >= 0) close(fd);
        return -e;
    }
    auto command = [fd, err](const std::string &c, std::vector<std::string> *lines = nullptr) {
        std::string line = c + "\n";
        return send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size()) ? read_reply(fd, err, lines)
                                                                                       : -EIO;
    };
    // The devices there already (their enumeration may still be going on)
    // are in place before the command starts, as after a boot.
    std::vector<std::string> devs;
    std::set<int> expected;
    int r = command("devices", &devs);
    for (auto &d : devs) {
        int port = 0;
        char state[32];
        if (sscanf(d.c_str(), "device %d state %31s", &port, state) != 2) continue;
        std::vector<std::string> w;
        if (strcmp(state, "enumerating") == 0 && command("wait-device " + std::to_string(port) + " 5000", &w) == 0 &&
            !w.empty())
            sscanf(w[0].c_str(), "device %d state %31s", &port, state);
        if (strcmp(state, "configured") == 0) expected.insert(port);
    }
    if (r == 0) r = command("binary");
    if (r < 0) {
        if (err->empty()) *err = "cannot talk to vhcemu";
        close(fd);
        return r;
    }
    link.fd = fd;
    link.lock = lock;
    link.hooks = std::move(hooks);
    std::unique_lock<std::mutex> g(*lock);
    link.up = true;
    link.expected = expected;
    std::thread(writer_main).detach();
    std::thread(reader_main).detach();
    link.arrived.wait_for(g, std::chrono::seconds(5), [] { return link.expected.empty(); });
    return 0;
}

uint32_t remote_submit(Slot *slot, int port, const LinkRequest &req)
{
    if (!link.up) return 0;
    uint32_t tag = link.next_tag++;
    if (!tag) tag = link.next_tag++;
    link.tags[tag] = slot;
    send_frame(CORE_SUBMIT, {tag, uint32_t(port), req.pipe, req.flags, req.length, req.iso_count, 0}, req.body);
    return tag;
}

uint32_t remote_reset(Slot *slot, int port)
{
    if (!link.up) return 0;
    uint32_t tag = link.next_tag++;
    if (!tag) tag = link.next_tag++;
    link.tags[tag] = slot;
    send_frame(CORE_RESET, {tag, uint32_t(port)});
    return tag;
}

void remote_cancel(uint32_t tag)
{
    if (link.up && link.tags.count(tag)) send_frame(CORE_CANCEL, {tag});
}

void remote_forget(uint32_t tag)
{
    link.tags.erase(tag);
}

void remote_hold()
{
    holding = true;
}

void remote_flush()
{
    holding = false;
    if (link.fd < 0) return;
    std::unique_lock<std::mutex> g(link.out_mu);
    drain(g);
}

} // namespace usbemu
