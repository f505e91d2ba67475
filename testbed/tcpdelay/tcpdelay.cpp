// tcpdelay: a TCP relay that holds every byte for a fixed time in each
// direction, so that two programs on one machine talk as if over a slow
// link (this kernel has no traffic shaping). Each accepted connection gets
// its own connection to the target; bytes keep their order; a side that
// ends its output has the end passed on once what it sent has been
// delivered.
//
//   tcpdelay --listen ADDR:PORT --connect ADDR:PORT [--delay MS]
//            [--delay-up MS] [--delay-down MS] [--delay-file PATH]
//            [--timeout S]
//
// "up" is from the accepted side to the target, "down" back. --delay sets
// both. Prints "listening PORT" once ready (PORT 0 in --listen picks one).
// With --delay-file, SIGHUP reads new delays from PATH ("UP DOWN" in ms, or
// one number for both) for the bytes read from then on (bytes already held
// keep their time; the order is kept either way) and prints
// "delay UP DOWN". Ends on SIGTERM / SIGINT, or after --timeout seconds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "testbed/delay-args.h"

namespace {

using Clock = std::chrono::steady_clock;

bool parse_addr(const char *text, sockaddr_in *out)
{
    std::string s(text);
    const size_t colon = s.rfind(':');
    if (colon == std::string::npos)
        return false;
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    char *end = nullptr;
    const long port = strtol(s.c_str() + colon + 1, &end, 10);
    if (!end || *end || port < 0 || port > 65535)
        return false;
    out->sin_port = htons(uint16_t(port));
    return inet_pton(AF_INET, s.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

// One direction of a connection: bytes read from `from`, held, written to `to`.
struct Direction {
    int from = -1, to = -1;
    Clock::duration delay{};
    struct Chunk {
        Clock::time_point due;
        std::vector<uint8_t> bytes;
        size_t sent = 0;
    };
    std::deque<Chunk> held;
    size_t held_bytes = 0;
    bool eof = false;      // `from` ended its output
    bool shut = false;     // the end was passed on
    bool failed = false;
};

struct Conn {
    int a = -1, b = -1; // accepted, target
    Direction up, down;
    ~Conn()
    {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
    bool done() const
    {
        return up.failed || down.failed || (up.shut && down.shut);
    }
};

// Reads may fill the hold up to this much per direction before reading
// pauses (TCP's own flow control then slows the sender).
constexpr size_t HOLD_LIMIT = 8u << 20;

void read_side(Direction &d)
{
    uint8_t buf[65536];
    const ssize_t n = read(d.from, buf, sizeof buf);
    if (n > 0) {
        d.held.push_back({Clock::now() + d.delay, std::vector<uint8_t>(buf, buf + n), 0});
        d.held_bytes += size_t(n);
    } else if (n == 0) {
        d.eof = true;
    } else if (errno != EAGAIN && errno != EINTR) {
        d.failed = true;
    }
}

void write_side(Direction &d)
{
    const auto now = Clock::now();
    while (!d.held.empty() && d.held.front().due <= now) {
        auto &c = d.held.front();
        const ssize_t n = send(d.to, c.bytes.data() + c.sent, c.bytes.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR)
                d.failed = true;
            return;
        }
        c.sent += size_t(n);
        if (c.sent < c.bytes.size())
            return;
        d.held_bytes -= c.bytes.size();
        d.held.pop_front();
    }
    if (d.eof && d.held.empty() && !d.shut) {
        shutdown(d.to, SHUT_WR);
        d.shut = true;
    }
}

int usage()
{
    fprintf(stderr, "usage: tcpdelay --listen ADDR:PORT --connect ADDR:PORT [--delay MS] [--delay-up MS] "
                    "[--delay-down MS] [--delay-file PATH] [--timeout S]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    sockaddr_in listen_addr{}, target{};
    bool have_listen = false, have_target = false;
    long timeout_s = 0;
    testbed::delay_options delays;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            return usage();
        const char *v = argv[++i];
        long ms = 0;
        if (a == "--listen") {
            if (!parse_addr(v, &listen_addr)) return usage();
            have_listen = true;
        } else if (a == "--connect") {
            if (!parse_addr(v, &target)) return usage();
            have_target = true;
        } else if (delays.take(a, v)) {
        } else if (a == "--timeout" && testbed::parse_delay_ms(v, &ms)) {
            timeout_s = ms;
        } else {
            return usage();
        }
    }
    if (!have_listen || !have_target)
        return usage();
    long up_ms = delays.up_ms, down_ms = delays.down_ms;
    const std::string delay_file = delays.file;
    sigset_t waiting;
    testbed::catch_delay_signals(!delay_file.empty(), &waiting);

    const int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr *>(&listen_addr), sizeof listen_addr) != 0 ||
        listen(ls, 16) != 0) {
        fprintf(stderr, "tcpdelay: cannot listen: %s\n", strerror(errno));
        return 1;
    }
    socklen_t len = sizeof listen_addr;
    getsockname(ls, reinterpret_cast<sockaddr *>(&listen_addr), &len);
    printf("listening %u\n", unsigned(ntohs(listen_addr.sin_port)));
    fflush(stdout);

    const auto end = Clock::now() + std::chrono::seconds(timeout_s);
    std::vector<std::unique_ptr<Conn>> conns;
    while (!testbed::delay_stop && (timeout_s == 0 || Clock::now() < end)) {
        if (testbed::delay_reload) {
            testbed::delay_reload = 0;
            if (testbed::reload_delay_file(delay_file, &up_ms, &down_ms)) {
                for (auto &c : conns) {
                    c->up.delay = std::chrono::milliseconds(up_ms);
                    c->down.delay = std::chrono::milliseconds(down_ms);
                }
            }
        }
        std::vector<pollfd> fds{{ls, POLLIN, 0}};
        auto next = Clock::time_point::max();
        for (auto &c : conns) {
            for (Direction *d : {&c->up, &c->down}) {
                const bool want_read = !d->eof && d->held_bytes < HOLD_LIMIT;
                const bool due = !d->held.empty() && d->held.front().due <= Clock::now();
                if (!d->held.empty() && !due)
                    next = std::min(next, d->held.front().due);
                // A side not watched is left out (a negative descriptor), so
                // that an ended side does not wake the loop over and over.
                fds.push_back({want_read ? d->from : -1, POLLIN, 0});
                fds.push_back({due ? d->to : -1, POLLOUT, 0});
            }
        }
        int wait_ms = 1000;
        if (next != Clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(next - Clock::now()).count();
            wait_ms = left <= 0 ? 0 : int((left + 999) / 1000);
        }
        const timespec ts{wait_ms / 1000, long(wait_ms % 1000) * 1000000};
        if (ppoll(fds.data(), fds.size(), &ts, &waiting) < 0) {
            if (errno != EINTR)
                break;
            continue;   // the descriptors' results are not valid
        }
        size_t at = 1;
        for (auto &c : conns) {
            for (Direction *d : {&c->up, &c->down}) {
                if (fds[at].revents & (POLLIN | POLLHUP | POLLERR))
                    read_side(*d);
                if (fds[at + 1].revents & POLLERR)
                    d->failed = true;
                at += 2;
                write_side(*d);
            }
        }
        std::erase_if(conns, [](const std::unique_ptr<Conn> &c) { return c->done(); });
        // Accepted after the others were served: fds has no entries for it yet.
        if (fds[0].revents & POLLIN) {
            const int a = accept4(ls, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (a >= 0) {
                auto c = std::make_unique<Conn>();
                c->a = a;
                c->b = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (c->b >= 0 && connect(c->b, reinterpret_cast<sockaddr *>(&target), sizeof target) == 0) {
                    fcntl(c->b, F_SETFL, fcntl(c->b, F_GETFL) | O_NONBLOCK);
                    setsockopt(c->a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    setsockopt(c->b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    c->up.from = c->a;
                    c->up.to = c->b;
                    c->up.delay = std::chrono::milliseconds(up_ms);
                    c->down.from = c->b;
                    c->down.to = c->a;
                    c->down.delay = std::chrono::milliseconds(down_ms);
                    conns.push_back(std::move(c));
                }
                // A target that cannot be reached: the accepted side is closed.
            }
        }
    }
    close(ls);
    return 0;
}
