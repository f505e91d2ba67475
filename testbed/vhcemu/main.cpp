// vhcemu: plays the virtual USB host controller behind "/dev/mvlink" for a
// command run with the kernel-link preload library, and serves a control
// socket through which tests queue requests, read completions and watch what
// the program did with the link.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "testbed/ctl-client.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/hcd-link.h"
#include "testbed/args.h"
#include "testbed/vhcemu/link-wire.h"

extern "C" const char *__asan_default_options()
{
    return "verify_asan_link_order=0";
}

namespace {

using namespace vhc;

constexpr unsigned PORT_COUNT = 31;
constexpr uint32_t BUS_NUMBER = 9;

bool verbose = false;

void usage(FILE *f)
{
    fprintf(f, "usage: vhcemu [--control PATH] [--link PATH] [--absent] [--timeout SEC] [--verbose] -- COMMAND "
               "[ARGS...]\n"
               "       vhcemu ctl PATH COMMAND [ARGS...]\n");
}

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool write_text(int fd, const std::string &s)
{
    return write_full(fd, s.data(), s.size());
}

std::string hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

bool unhex(const std::string &s, std::vector<uint8_t> *out)
{
    if (s.size() % 2)
        return false;
    out->clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        int v = 0;
        for (int k = 0; k < 2; k++) {
            char c = s[i + size_t(k)];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0)
                return false;
            v = v * 16 + d;
        }
        out->push_back(uint8_t(v));
    }
    return true;
}

bool parse_u32(const std::string &s, uint32_t *v)
{
    if (s.empty())
        return false;
    char *end;
    errno = 0;
    unsigned long long x = strtoull(s.c_str(), &end, 0);
    if (*end || errno || x > 0xFFFFFFFFull || s[0] == '-')
        return false;
    *v = uint32_t(x);
    return true;
}

// ---------------------------------------------------------------------------
// The controller: ports, the request queue, the opener.

struct Port {
    bool enabled = false;
    uint32_t speed = 0;
    uint32_t devnum = 0;
};

struct Completion {
    uint32_t seq;
    std::vector<uint8_t> record;
};

struct LinkConn {
    int sock = -1;
    std::string in;
    bool holder = false;
    uint32_t pid = 0;
};

struct Controller {
    bool loaded = true;
    LinkConn *holder = nullptr;
    int ready_r = -1, ready_w = -1;
    bool ready = false;
    Port ports[PORT_COUNT];
    uint32_t next_devnum = 2;
    uint32_t next_seq = 1;
    std::deque<std::vector<uint8_t>> pending;
    std::map<uint32_t, std::vector<uint8_t>> in_flight;
    std::vector<Completion> completions;
    std::vector<std::string> events;

    void event(const std::string &e)
    {
        if (verbose)
            fprintf(stderr, "vhcemu: %s\n", e.c_str());
        events.push_back(e);
    }

    // Keeps the opener's descriptor readable exactly while requests wait.
    void update_ready()
    {
        const bool want = holder && !pending.empty();
        if (want == ready || ready_w < 0)
            return;
        if (want) {
            char b = 1;
            if (write(ready_w, &b, 1) == 1)
                ready = true;
        } else {
            char b;
            if (read(ready_r, &b, 1) == 1)
                ready = false;
        }
    }

    void drop_link()
    {
        if (ready_r >= 0)
            close(ready_r);
        if (ready_w >= 0)
            close(ready_w);
        ready_r = ready_w = -1;
        ready = false;
        holder = nullptr;
    }
};

Controller hc;

struct Reply {
    int32_t result = 0;
    int32_t err = 0;
    std::vector<uint8_t> out;
    int pass_fd = -1;
};

Reply fail(int err)
{
    Reply r;
    r.result = -1;
    r.err = err;
    return r;
}

Reply do_open(LinkConn &c, const uint8_t *data, size_t len)
{
    if (len < 8)
        return fail(EINVAL);
    const uint32_t pid = get32(data);
    if (!hc.loaded) {
        hc.event("refuse " + std::to_string(pid) + " ENOENT");
        return fail(ENOENT);
    }
    if (hc.holder) {
        hc.event("refuse " + std::to_string(pid) + " EMLINK");
        return fail(EMLINK);
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(errno);
    hc.ready_r = p[0];
    hc.ready_w = p[1];
    hc.ready = false;
    hc.holder = &c;
    c.holder = true;
    c.pid = pid;
    hc.event("open " + std::to_string(pid));
    hc.update_ready();
    Reply r;
    r.pass_fd = hc.ready_r;
    return r;
}

Reply do_ioctl(const uint8_t *data, size_t len)
{
    if (len < 4)
        return fail(EINVAL);
    const uint32_t request = get32(data);
    data += 4;
    len -= 4;
    Reply r;
    switch (request) {
    case IOCTL_PORT_ENABLE: {
        if (len < HCD_PORT_SIZE)
            return fail(EFAULT);
        uint32_t want = get32(data), speed = get32(data + 4);
        if (speed < HCD_SPEED_LOW || speed > HCD_SPEED_SUPER)
            return fail(EINVAL);
        uint32_t chosen = PORT_COUNT;
        if (want == 0xFFFFFFFFu) {
            for (uint32_t i = 0; i < PORT_COUNT && chosen == PORT_COUNT; i++)
                if (!hc.ports[i].enabled)
                    chosen = i;
            if (chosen == PORT_COUNT)
                return fail(EBUSY);
        } else {
            if (want >= PORT_COUNT)
                return fail(EINVAL);
            if (hc.ports[want].enabled)
                return fail(EBUSY);
            chosen = want;
        }
        hc.ports[chosen] = {true, speed, hc.next_devnum++};
        hc.event("enable " + std::to_string(chosen + 1) + " " + std::to_string(speed));
        r.out.resize(HCD_PORT_SIZE);
        put32(r.out.data(), chosen);
        put32(r.out.data() + 4, speed);
        return r;
    }
    case IOCTL_PORT_DISABLE: {
        if (len < HCD_PORT_SIZE)
            return fail(EFAULT);
        uint32_t port = get32(data);
        if (port >= PORT_COUNT || !hc.ports[port].enabled)
            return fail(EINVAL);
        hc.ports[port] = {};
        // Requests of a disabled port are dropped.
        auto of_port = [port](const std::vector<uint8_t> &rec) {
            return hcd_get_u32(rec.data() + HCD_HDR_PORT) == port;
        };
        hc.pending.erase(std::remove_if(hc.pending.begin(), hc.pending.end(), of_port), hc.pending.end());
        for (auto it = hc.in_flight.begin(); it != hc.in_flight.end();)
            it = of_port(it->second) ? hc.in_flight.erase(it) : std::next(it);
        hc.update_ready();
        hc.event("disable " + std::to_string(port + 1));
        return r;
    }
    case IOCTL_GET_DEV_ADDR: {
        if (len < HCD_DEV_ADDR_SIZE)
            return fail(EFAULT);
        uint32_t port = get32(data);
        if (port >= PORT_COUNT || !hc.ports[port].enabled)
            return fail(EINVAL);
        r.out.assign(data, data + HCD_DEV_ADDR_SIZE);
        put32(r.out.data() + 8, BUS_NUMBER);
        put32(r.out.data() + 12, hc.ports[port].devnum);
        hc.event("addr " + std::to_string(port + 1));
        return r;
    }
    case IOCTL_GET_URB_HDR: {
        if (hc.pending.empty())
            return fail(EINVAL);
        auto &rec = hc.pending.front();
        r.out.assign(rec.begin(), rec.begin() + HCD_URB_HDR_SIZE);
        const uint32_t seq = hcd_get_u32(rec.data() + HCD_HDR_SEQ);
        hc.event("hdr " + std::to_string(seq));
        // A request with nothing behind its header is taken by this fetch.
        if (hcd_request_payload(rec.data()) == 0) {
            hc.in_flight[seq] = std::move(rec);
            hc.pending.pop_front();
            hc.update_ready();
        }
        return r;
    }
    case IOCTL_GET_URB_BUF: {
        if (len < 4)
            return fail(EFAULT);
        if (hc.pending.empty())
            return fail(EINVAL);
        auto &rec = hc.pending.front();
        if (get32(data) != rec.size())
            return fail(ERANGE);
        const uint32_t seq = hcd_get_u32(rec.data() + HCD_HDR_SEQ);
        r.out = rec;
        hc.event("buf " + std::to_string(seq));
        hc.in_flight[seq] = std::move(rec);
        hc.pending.pop_front();
        hc.update_ready();
        return r;
    }
    case IOCTL_COMPLETE: {
        if (len < HCD_URB_HDR_SIZE || hcd_get_u32(data) != len)
            return fail(EINVAL);
        const uint32_t seq = hcd_get_u32(data + HCD_HDR_SEQ);
        auto it = hc.in_flight.find(seq);
        if (it == hc.in_flight.end()) {
            hc.event("complete " + std::to_string(seq) + " unknown");
            return fail(EINVAL);
        }
        hc.in_flight.erase(it);
        hc.completions.push_back({seq, std::vector<uint8_t>(data, data + len)});
        hc.event("complete " + std::to_string(seq) + " " +
                 std::to_string(int32_t(hcd_get_u32(data + HCD_HDR_STATUS))) + " " +
                 std::to_string(hcd_get_u32(data + HCD_HDR_BUFFER_LENGTH)));
        return r;
    }
    default:
        return fail(ENOTTY);
    }
}

bool send_reply(int sock, const Reply &r)
{
    std::vector<uint8_t> frame(12 + r.out.size());
    put32(frame.data(), uint32_t(8 + r.out.size()));
    put32(frame.data() + 4, uint32_t(r.result));
    put32(frame.data() + 8, uint32_t(r.err));
    if (!r.out.empty())
        memcpy(frame.data() + 12, r.out.data(), r.out.size());
    if (r.pass_fd < 0)
        return write_full(sock, frame.data(), frame.size());
    char ctl[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{frame.data(), frame.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &r.pass_fd, sizeof(int));
    ssize_t n;
    do
        n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return false;
    return write_full(sock, frame.data() + n, frame.size() - size_t(n));
}

// Handles every whole frame in c.in. false when the connection must end.
bool serve_link(LinkConn &c)
{
    while (c.in.size() >= 4) {
        const uint32_t len = get32(reinterpret_cast<const uint8_t *>(c.in.data()));
        if (len < 4 || len > VHC_MAX_FRAME)
            return false;
        if (c.in.size() < 4 + size_t(len))
            return true;
        const uint8_t *p = reinterpret_cast<const uint8_t *>(c.in.data()) + 4;
        const uint32_t op = get32(p);
        Reply r;
        if (op == VHC_OP_OPEN && !c.holder)
            r = do_open(c, p + 4, len - 4);
        else if (op == VHC_OP_IOCTL && c.holder)
            r = do_ioctl(p + 4, len - 4);
        else
            r = fail(EBADF);
        c.in.erase(0, 4 + size_t(len));
        if (!send_reply(c.sock, r))
            return false;
    }
    return true;
}

void end_link(LinkConn &c)
{
    if (c.holder) {
        hc.event("close " + std::to_string(c.pid));
        hc.drop_link();
        // Requests handed out are gone with their opener.
        hc.in_flight.clear();
    }
    close(c.sock);
    c.sock = -1;
}

// ---------------------------------------------------------------------------
// Control socket: one command per line; data lines, then "ok" or "error ...".

struct Wait {
    enum Kind { none, event, completion, closed } kind = none;
    std::string prefix;
    uint32_t seq = 0;
    int64_t deadline = 0;
};

struct CtlConn {
    int sock = -1;
    std::string in;
    Wait wait;
};

std::string completion_line(const Completion &c)
{
    const uint8_t *r = c.record.data();
    std::string s = "complete " + std::to_string(c.seq) + " status " +
                    std::to_string(int32_t(hcd_get_u32(r + HCD_HDR_STATUS))) + " length " +
                    std::to_string(hcd_get_u32(r + HCD_HDR_BUFFER_LENGTH));
    s += " payload " + hex(r + HCD_URB_HDR_SIZE, c.record.size() - HCD_URB_HDR_SIZE);
    return s;
}

// The reply of a waiting command once it can be given, else "".
std::string check_wait(CtlConn &c, int64_t now)
{
    Wait &w = c.wait;
    std::string reply;
    if (w.kind == Wait::event) {
        for (auto &e : hc.events)
            if (e.compare(0, w.prefix.size(), w.prefix) == 0)
                reply = e + "\nok\n";
    } else if (w.kind == Wait::completion) {
        for (auto it = hc.completions.begin(); it != hc.completions.end(); ++it) {
            if (it->seq == w.seq) {
                reply = completion_line(*it) + "\nok\n";
                hc.completions.erase(it);
                break;
            }
        }
    } else if (w.kind == Wait::closed) {
        if (!hc.holder)
            reply = "ok\n";
    }
    if (reply.empty() && now >= w.deadline)
        reply = "error timed out\n";
    if (!reply.empty())
        w.kind = Wait::none;
    return reply;
}

struct ChildEnv {
    std::string preload, link, control, asan;
} child_env;
pid_t child_pid = -1;

std::string run_command(CtlConn &c, const std::string &line)
{
    std::vector<std::string> w;
    for (size_t p = 0; p < line.size();) {
        size_t q = line.find(' ', p);
        if (q == std::string::npos)
            q = line.size();
        if (q > p)
            w.push_back(line.substr(p, q - p));
        p = q + 1;
    }
    if (w.empty())
        return "error empty command\n";
    const std::string &cmd = w[0];
    auto wait_ms = [](const std::string &s, int64_t *deadline) {
        uint32_t ms;
        if (!parse_u32(s, &ms) || ms > 600000)
            return false;
        *deadline = now_ms() + ms;
        return true;
    };
    if (cmd == "status" && w.size() == 1) {
        return "loaded " + std::to_string(hc.loaded) + " open " + std::to_string(hc.holder != nullptr) +
               " pid " + std::to_string(hc.holder ? hc.holder->pid : 0) + " pending " +
               std::to_string(hc.pending.size()) + " in-flight " + std::to_string(hc.in_flight.size()) +
               "\nok\n";
    }
    if (cmd == "load" && w.size() == 1) {
        if (!hc.loaded)
            hc.event("load");
        hc.loaded = true;
        return "ok\n";
    }
    if (cmd == "unload" && w.size() == 1) {
        if (hc.holder)
            return "error busy: the link is open\n";
        if (hc.loaded)
            hc.event("unload");
        hc.loaded = false;
        return "ok\n";
    }
    if (cmd == "ports" && w.size() == 1) {
        std::string out;
        for (unsigned i = 0; i < PORT_COUNT; i++)
            if (hc.ports[i].enabled)
                out += "port " + std::to_string(i + 1) + " speed " + std::to_string(hc.ports[i].speed) +
                       " bus " + std::to_string(BUS_NUMBER) + " dev " + std::to_string(hc.ports[i].devnum) +
                       "\n";
        return out + "ok\n";
    }
    if (cmd == "submit" && (w.size() == 7 || w.size() == 8)) {
        // submit PORT FUNCTION PIPE FLAGS LENGTH ISO_COUNT [PAYLOAD_HEX]
        uint32_t v[6];
        for (int i = 0; i < 6; i++)
            if (!parse_u32(w[size_t(i) + 1], &v[i]))
                return "error bad number: " + w[size_t(i) + 1] + "\n";
        if (v[0] < 1 || v[0] > PORT_COUNT || !hc.ports[v[0] - 1].enabled)
            return "error port not enabled\n";
        std::vector<uint8_t> payload;
        if (w.size() == 8 && !unhex(w[7], &payload))
            return "error bad payload\n";
        std::vector<uint8_t> rec(HCD_URB_HDR_SIZE);
        const uint32_t seq = hc.next_seq++;
        hcd_put_u32(rec.data() + HCD_HDR_SEQ, seq);
        hcd_put_u32(rec.data() + HCD_HDR_FUNCTION, v[1]);
        hcd_put_u32(rec.data() + HCD_HDR_PORT, v[0] - 1);
        hcd_put_u32(rec.data() + HCD_HDR_PIPE, v[2]);
        hcd_put_u32(rec.data() + HCD_HDR_FLAGS, v[3]);
        hcd_put_u32(rec.data() + HCD_HDR_BUFFER_LENGTH, v[4]);
        hcd_put_u32(rec.data() + HCD_HDR_ISO_COUNT, v[5]);
        const int64_t want = hcd_request_payload(rec.data());
        if (want < 0 || size_t(want) != payload.size())
            return "error payload must be " + std::to_string(want) + " bytes\n";
        rec.insert(rec.end(), payload.begin(), payload.end());
        hcd_put_u32(rec.data() + HCD_HDR_TOTAL_LENGTH, uint32_t(rec.size()));
        hc.pending.push_back(std::move(rec));
        hc.update_ready();
        hc.event("submit " + std::to_string(seq));
        return "seq " + std::to_string(seq) + "\nok\n";
    }
    if (cmd == "completion" && w.size() == 3) {
        if (!parse_u32(w[1], &c.wait.seq) || !wait_ms(w[2], &c.wait.deadline))
            return "error bad arguments\n";
        c.wait.kind = Wait::completion;
        return check_wait(c, now_ms());
    }
    if (cmd == "report" && w.size() == 1) {
        std::string out;
        for (auto &e : hc.events)
            out += e + "\n";
        return out + "ok\n";
    }
    if (cmd == "clear" && w.size() == 1) {
        hc.events.clear();
        return "ok\n";
    }
    if (cmd == "wait" && w.size() == 3) {
        c.wait.prefix = w[1];
        if (!wait_ms(w[2], &c.wait.deadline))
            return "error bad timeout\n";
        c.wait.kind = Wait::event;
        return check_wait(c, now_ms());
    }
    if (cmd == "wait-closed" && w.size() == 2) {
        if (!wait_ms(w[1], &c.wait.deadline))
            return "error bad timeout\n";
        c.wait.kind = Wait::closed;
        return check_wait(c, now_ms());
    }
    if (cmd == "env" && w.size() == 1) {
        return "LD_PRELOAD=" + child_env.preload + "\nVHCEMU_LINK=" + child_env.link +
               "\nVHCEMU_CONTROL=" + child_env.control + "\nASAN_OPTIONS=" + child_env.asan + "\nok\n";
    }
    if (cmd == "quit" && w.size() == 1) {
        if (child_pid > 0)
            kill(child_pid, SIGTERM);
        return "ok\n";
    }
    return "error unknown command or wrong arguments: " + cmd + "\n";
}

// Runs the commands of every whole line while no wait is pending. false when
// the connection must end.
bool serve_control(CtlConn &c)
{
    while (c.wait.kind == Wait::none) {
        size_t nl = c.in.find('\n');
        if (nl == std::string::npos)
            return c.in.size() <= 65536;
        std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string reply = run_command(c, line);
        if (!reply.empty() && !write_text(c.sock, reply))
            return false;
    }
    return true;
}

int listen_unix(const std::string &path)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) {
        fprintf(stderr, "vhcemu: socket path too long: %s\n", path.c_str());
        return -1;
    }
    // Bound under a temporary name and renamed once listening, so the path
    // never names a socket that refuses connections.
    const std::string tmp = path + ".new";
    if (tmp.size() >= sizeof sa.sun_path) {
        fprintf(stderr, "vhcemu: socket path too long: %s\n", path.c_str());
        return -1;
    }
    memcpy(sa.sun_path, tmp.c_str(), tmp.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    unlink(tmp.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 || listen(fd, 16) < 0 ||
        rename(tmp.c_str(), path.c_str()) < 0) {
        fprintf(stderr, "vhcemu: socket %s: %s\n", path.c_str(), strerror(errno));
        unlink(tmp.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

// Reads what is there; false on end of stream or error.
bool read_some(int fd, std::string *buf)
{
    char tmp[65536];
    ssize_t n = recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (n <= 0)
        return false;
    buf->append(tmp, size_t(n));
    return true;
}

// ---------------------------------------------------------------------------
// vhcemu ctl PATH COMMAND...

int ctl_main(int argc, char **argv)
{
    if (argc < 4) {
        usage(stderr);
        return 2;
    }
    std::string line;
    for (int i = 3; i < argc; i++)
        line += (i > 3 ? " " : "") + std::string(argv[i]);
    return testbed::ctl_send("vhcemu", argv[2], line);
}

// ---------------------------------------------------------------------------
// vhcemu [options] -- COMMAND...

int emu_main(int argc, char **argv)
{
    std::string control, link;
    int timeout = 0;
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--") {
            i++;
            break;
        }
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        }
        if (a == "--verbose") {
            verbose = true;
            continue;
        }
        if (a == "--absent") {
            hc.loaded = false;
            continue;
        }
        if (i + 1 >= argc) {
            usage(stderr);
            return 125;
        }
        if (a == "--control")
            control = argv[++i];
        else if (a == "--link")
            link = argv[++i];
        else if (a == "--timeout") {
            if (!testbed::parse_timeout_arg(argv[++i], &timeout)) {
                fprintf(stderr, "vhcemu: bad timeout\n");
                return 125;
            }
        } else {
            usage(stderr);
            return 125;
        }
    }
    if (i >= argc) {
        usage(stderr);
        return 125;
    }

    std::string dir;
    if (control.empty() || link.empty()) {
        const char *t = getenv("TMPDIR");
        if (t && *t)
            mkdir(t, 0755); // the directory may not exist yet
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/vhcemu.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
            fprintf(stderr, "vhcemu: cannot create %s: %s\n", tmpl.c_str(), strerror(errno));
            return 125;
        }
        dir = buf.data();
        if (control.empty())
            control = dir + "/control.sock";
        if (link.empty())
            link = dir + "/link.sock";
    }

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGHUP);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int sfd = signalfd(-1, &mask, SFD_CLOEXEC);

    const int cfd = listen_unix(control);
    const int lfd = cfd < 0 ? -1 : listen_unix(link);
    if (sfd < 0 || cfd < 0 || lfd < 0) {
        if (!dir.empty())
            rmdir(dir.c_str());
        return 125;
    }
    // Any local program may open the link (the daemon may run as another user
    // in tests of its root check).
    chmod(link.c_str(), 0666);
    if (verbose)
        fprintf(stderr, "vhcemu: control socket %s, link socket %s\n", control.c_str(), link.c_str());

    const char *asan_old = getenv("ASAN_OPTIONS");
    child_env.asan = std::string(asan_old && *asan_old ? std::string(asan_old) + ":" : "") +
                     "verify_asan_link_order=0";
    child_env.preload = VHCEMU_PRELOAD_LIB;
    if (const char *old = getenv("LD_PRELOAD"); old && *old)
        child_env.preload += std::string(":") + old;
    child_env.link = link;
    child_env.control = control;
    child_pid = fork();
    if (child_pid == 0) {
        sigprocmask(SIG_UNBLOCK, &mask, nullptr);
        signal(SIGPIPE, SIG_DFL);
        setenv("LD_PRELOAD", child_env.preload.c_str(), 1);
        setenv(LINK_ENV, link.c_str(), 1);
        setenv("VHCEMU_CONTROL", control.c_str(), 1);
        setenv("ASAN_OPTIONS", child_env.asan.c_str(), 1);
        execvp(argv[i], argv + i);
        fprintf(stderr, "vhcemu: cannot run %s: %s\n", argv[i], strerror(errno));
        _exit(127);
    }
    if (child_pid < 0) {
        fprintf(stderr, "vhcemu: fork: %s\n", strerror(errno));
        return 125;
    }

    std::vector<std::unique_ptr<LinkConn>> links;
    std::vector<std::unique_ptr<CtlConn>> ctls;
    int status = 0;
    bool timed_out = false;
    const int64_t deadline = timeout ? now_ms() + int64_t(timeout) * 1000 : 0;
    int64_t kill_at = 0;
    for (;;) {
        std::vector<pollfd> p = {{sfd, POLLIN, 0}, {cfd, POLLIN, 0}, {lfd, POLLIN, 0}};
        for (auto &l : links)
            p.push_back({l->sock, POLLIN, 0});
        for (auto &c : ctls)
            p.push_back({c->sock, POLLIN, 0});
        const size_t nlinks = links.size(), nctls = ctls.size();
        int64_t now = now_ms();
        int64_t next = now + 1000;
        if (deadline && !timed_out)
            next = std::min(next, deadline);
        if (kill_at)
            next = std::min(next, kill_at);
        for (auto &c : ctls)
            if (c->wait.kind != Wait::none)
                next = std::min(next, c->wait.deadline);
        poll(p.data(), p.size(), int(std::max<int64_t>(0, next - now)));
        now = now_ms();
        if (deadline && !timed_out && now >= deadline) {
            fprintf(stderr, "vhcemu: time-out after %d s, stopping %s\n", timeout, argv[i]);
            timed_out = true;
            kill(child_pid, SIGTERM);
            kill_at = now + 2000;
        }
        if (kill_at && now >= kill_at) {
            kill(child_pid, SIGKILL);
            kill_at = 0;
        }
        if (p[0].revents & POLLIN) {
            signalfd_siginfo si;
            if (read(sfd, &si, sizeof si) == sizeof si && si.ssi_signo != SIGCHLD)
                kill(child_pid, int(si.ssi_signo));
        }
        if (p[1].revents & POLLIN) {
            int s = accept4(cfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (s >= 0) {
                auto c = std::make_unique<CtlConn>();
                c->sock = s;
                ctls.push_back(std::move(c));
            }
        }
        if (p[2].revents & POLLIN) {
            int s = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (s >= 0) {
                auto l = std::make_unique<LinkConn>();
                l->sock = s;
                links.push_back(std::move(l));
            }
        }
        size_t k = 3;
        for (size_t j = 0; j < nlinks; j++, k++) {
            LinkConn &l = *links[j];
            if (p[k].revents & (POLLIN | POLLHUP | POLLERR))
                if (!read_some(l.sock, &l.in) || !serve_link(l))
                    end_link(l);
        }
        for (size_t j = 0; j < nctls; j++, k++) {
            CtlConn &c = *ctls[j];
            if (p[k].revents & (POLLIN | POLLHUP | POLLERR))
                if (!read_some(c.sock, &c.in) || !serve_control(c)) {
                    close(c.sock);
                    c.sock = -1;
                }
        }
        // Waiting commands whose answer has come (or whose time is up).
        for (auto &c : ctls) {
            if (c->sock < 0 || c->wait.kind == Wait::none)
                continue;
            std::string reply = check_wait(*c, now_ms());
            if (!reply.empty() && (!write_text(c->sock, reply) || !serve_control(*c))) {
                close(c->sock);
                c->sock = -1;
            }
        }
        links.erase(std::remove_if(links.begin(), links.end(), [](auto &l) { return l->sock < 0; }),
                    links.end());
        ctls.erase(std::remove_if(ctls.begin(), ctls.end(), [](auto &c) { return c->sock < 0; }), ctls.end());
        if (waitpid(child_pid, &status, WNOHANG) == child_pid)
            break;
    }
    for (auto &l : links)
        end_link(*l);
    for (auto &c : ctls)
        close(c->sock);
    close(cfd);
    close(lfd);
    unlink(control.c_str());
    unlink(link.c_str());
    if (!dir.empty())
        rmdir(dir.c_str());
    if (timed_out)
        return 124;
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "ctl") == 0)
        return ctl_main(argc, argv);
    int r = emu_main(argc, argv);
    fflush(stdout);
    fflush(stderr);
    return r;
}
