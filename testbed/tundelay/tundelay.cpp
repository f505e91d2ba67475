// tundelay: a link with real delay between two network namespaces, for a
// kernel without traffic shaping. It makes a tun device in each namespace
// and passes every packet that one side's kernel sends on it to the other
// side's after holding it a set time, dropping a share of them when asked.
// The two kernels' TCP runs end to end over it: windows, congestion control
// and retransmissions are their own (a relay of bytes would hide them).
//
//   tundelay --netns PATH --netns PATH [--name IFNAME] [--delay MS]
//            [--delay-up MS] [--delay-down MS] [--delay-file PATH]
//            [--loss P] [--seed N] [--mtu N] [--queue PACKETS]
//            [--rate BYTES] [--buffer MS] [--timeout S]
//
// "up" is from the first namespace's device to the second's, "down" back;
// --delay sets both. --loss drops each packet with probability P (0 to 1),
// each way. --rate passes at most BYTES a second each way, as a slow link
// does: a packet waits for the ones before it to be sent, then its delay;
// one that would wait longer than --buffer MS (default 100) for the link is
// dropped, as by a full buffer before the link. Each direction holds at
// most --queue packets (default 4096) of at most --mtu bytes (default 1500,
// the devices' MTU), allocated once; a packet that finds its direction full
// is dropped, as a router's full queue would. Prints "ready" once both devices exist (their addresses and state
// are left to the caller). With --delay-file, SIGHUP reads new delays from
// PATH ("UP DOWN" in ms, or one number for both) for the packets read from
// then on and prints "delay UP DOWN" (or "delay file unreadable: PATH");
// packets keep their order either way. Ends on SIGTERM / SIGINT or after
// --timeout seconds, printing what it passed and dropped; the devices go
// with it. Waits in ppoll() until a packet arrives or the oldest held one
// is due: no polling in between.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testbed/delay-args.h"

namespace {

int64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool parse_long(const char *text, long lo, long hi, long *out)
{
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (!*text || !end || *end || errno || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// One direction: packets read from `from`, held, written to `to`. The held
// packets are a ring of fixed slots, oldest first; each packet is due its
// arrival time plus the delay in force when it came, and leaves only after
// the ones before it, so the order is kept when the delay changes.
struct Direction {
    int from = -1, to = -1;
    int64_t delay_ns = 0;
    int64_t rate = 0;       // bytes a second at most, 0 for no limit
    int64_t buffer_ns = 0;  // with a rate: the longest a packet waits for the link
    int64_t link_free = 0;  // with a rate: when the link has sent what it took so far
    size_t mtu = 0, slots = 0;
    std::vector<uint8_t> bytes;        // slots * mtu
    std::vector<int64_t> due;
    std::vector<uint32_t> length;
    size_t head = 0, count = 0;
    uint64_t passed = 0, lost = 0, full = 0;

    // When a packet of n bytes read now is due at the other side, or -1
    // when the buffer before the link is full.
    int64_t due_of(size_t n, int64_t now)
    {
        if (!rate)
            return now + delay_ns;
        const int64_t start = std::max(now, link_free);
        if (start - now > buffer_ns)
            return -1;
        link_free = start + int64_t(n) * 1000000000 / rate;
        return link_free + delay_ns;
    }

    void init(size_t m, size_t n)
    {
        mtu = m;
        slots = n;
        bytes.resize(m * n);
        due.resize(n);
        length.resize(n);
    }
};

// A small generator of its own, so that a seed gives the same drops.
struct Random {
    uint64_t s;
    double next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return double(s >> 11) / double(uint64_t(1) << 53);
    }
};

// Reads what waits on the direction's device, at most `batch` packets.
void take(Direction &d, double loss, Random &rnd, size_t batch)
{
    static uint8_t spill[65536];
    for (size_t i = 0; i < batch; i++) {
        const bool room = d.count < d.slots;
        uint8_t *at = room ? &d.bytes[((d.head + d.count) % d.slots) * d.mtu] : spill;
        const ssize_t n = read(d.from, at, room ? d.mtu : sizeof spill);
        if (n < 0)
            return;   // EAGAIN: nothing more for now; other errors show again
        if (n == 0)
            continue;
        if (!room) {
            d.full++;
            continue;
        }
        if (loss > 0 && rnd.next() < loss) {
            d.lost++;
            continue;
        }
        const int64_t due = d.due_of(size_t(n), now_ns());
        if (due < 0) {
            d.full++;
            continue;
        }
        const size_t slot = (d.head + d.count) % d.slots;
        d.due[slot] = due;
        d.length[slot] = uint32_t(n);
        d.count++;
    }
}

// Writes the packets that are due, oldest first.
void give(Direction &d, int64_t now)
{
    while (d.count && d.due[d.head] <= now) {
        // A tun device takes a whole packet or refuses it; a refused one is
        // lost, as on a wire.
        const ssize_t n = write(d.to, &d.bytes[d.head * d.mtu], d.length[d.head]);
        if (n == ssize_t(d.length[d.head]))
            d.passed++;
        else
            d.lost++;
        d.head = (d.head + 1) % d.slots;
        d.count--;
    }
}

// Makes the tun device `name` in the network namespace at netns_path, with
// the given MTU and a transmit queue as long as the hold; the descriptor
// (non-blocking), or -1 after printing why.
int make_device(const char *netns_path, const std::string &name, int mtu, int queue)
{
    const int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int ns = open(netns_path, O_RDONLY | O_CLOEXEC);
    if (own < 0 || ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
        fprintf(stderr, "tundelay: cannot enter %s: %s\n", netns_path, strerror(errno));
        if (own >= 0) close(own);
        if (ns >= 0) close(ns);
        return -1;
    }
    close(ns);
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name.c_str());
    const char *step = "open /dev/net/tun";
    if (fd >= 0) {
        step = "create the device";
        if (ioctl(fd, TUNSETIFF, &ifr) == 0) {
            // The settings go through a socket of the same namespace.
            const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ifreq q{};
            snprintf(q.ifr_name, sizeof q.ifr_name, "%s", name.c_str());
            q.ifr_mtu = mtu;
            step = "set the MTU";
            if (s >= 0 && ioctl(s, SIOCSIFMTU, &q) == 0) {
                q.ifr_qlen = queue;
                step = "set the queue length";
                if (ioctl(s, SIOCSIFTXQLEN, &q) == 0)
                    step = nullptr;
            }
            if (s >= 0) close(s);
        }
    }
    if (step) {
        fprintf(stderr, "tundelay: %s: cannot %s: %s\n", netns_path, step, strerror(errno));
        if (fd >= 0) close(fd);
        fd = -1;
    }
    if (setns(own, CLONE_NEWNET) != 0) {
        fprintf(stderr, "tundelay: cannot return to its own network namespace: %s\n", strerror(errno));
        if (fd >= 0) close(fd);
        fd = -1;
    }
    close(own);
    return fd;
}

int usage()
{
    fprintf(stderr, "usage: tundelay --netns PATH --netns PATH [--name IFNAME] [--delay MS] [--delay-up MS] "
                    "[--delay-down MS] [--delay-file PATH] [--loss P] [--seed N] [--mtu N] [--queue PACKETS] "
                    "[--rate BYTES] [--buffer MS] [--timeout S]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> netns;
    std::string name = "tb0";
    testbed::delay_options delays;
    long timeout_s = 0, mtu = 1500, queue = 4096, seed = -1, rate = 0, buffer_ms = 100;
    double loss = 0;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            return usage();
        const char *v = argv[++i];
        long n = 0;
        if (a == "--netns" && *v) {
            netns.push_back(v);
        } else if (a == "--name" && *v && strlen(v) < IFNAMSIZ) {
            name = v;
        } else if (delays.take(a, v)) {
        } else if (a == "--loss") {
            char *end = nullptr;
            loss = strtod(v, &end);
            if (!*v || *end || !(loss >= 0 && loss <= 1))
                return usage();
        } else if (a == "--seed" && parse_long(v, 0, 1L << 62, &n)) {
            seed = n;
        } else if (a == "--mtu" && parse_long(v, 576, 65535, &n)) {
            mtu = n;
        } else if (a == "--queue" && parse_long(v, 1, 1 << 20, &n)) {
            queue = n;
        } else if (a == "--rate" && parse_long(v, 0, 1L << 40, &n)) {
            rate = n;
        } else if (a == "--buffer" && testbed::parse_delay_ms(v, &n)) {
            buffer_ms = n;
        } else if (a == "--timeout" && parse_long(v, 1, 86400, &n)) {
            timeout_s = n;
        } else {
            return usage();
        }
    }
    if (netns.size() != 2)
        return usage();
    long up_ms = delays.up_ms, down_ms = delays.down_ms;
    const std::string delay_file = delays.file;
    sigset_t waiting;
    testbed::catch_delay_signals(!delay_file.empty(), &waiting);

    const int first = make_device(netns[0].c_str(), name, int(mtu), int(queue));
    const int second = first < 0 ? -1 : make_device(netns[1].c_str(), name, int(mtu), int(queue));
    if (second < 0)
        return 1;
    Direction up, down;
    up.from = down.to = first;
    up.to = down.from = second;
    up.delay_ns = up_ms * 1000000;
    down.delay_ns = down_ms * 1000000;
    for (Direction *d : {&up, &down}) {
        d->rate = rate;
        d->buffer_ns = int64_t(buffer_ms) * 1000000;
    }
    up.init(size_t(mtu), size_t(queue));
    down.init(size_t(mtu), size_t(queue));
    Random rnd{seed >= 0 ? uint64_t(seed) * 2 + 1 : uint64_t(now_ns()) | 1};
    printf("ready\n");
    fflush(stdout);

    const int64_t end = timeout_s ? now_ns() + int64_t(timeout_s) * 1000000000 : INT64_MAX;
    while (!testbed::delay_stop) {
        if (testbed::delay_reload) {
            testbed::delay_reload = 0;
            if (testbed::reload_delay_file(delay_file, &up_ms, &down_ms)) {
                up.delay_ns = up_ms * 1000000;
                down.delay_ns = down_ms * 1000000;
            }
        }
        const int64_t now = now_ns();
        if (now >= end)
            break;
        give(up, now);
        give(down, now);
        int64_t wake = end;
        for (const Direction *d : {&up, &down})
            if (d->count)
                wake = std::min(wake, d->due[d->head]);
        const int64_t wait = std::max<int64_t>(wake - now, 0);
        const timespec ts{time_t(wait / 1000000000), long(wait % 1000000000)};
        pollfd fds[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
        const int r = ppoll(fds, 2, &ts, &waiting);
        if (r < 0) {
            if (errno != EINTR)
                break;
            continue;
        }
        if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLHUP | POLLNVAL)) {
            // A namespace went away with its device.
            fprintf(stderr, "tundelay: a device is gone\n");
            break;
        }
        // A batch per side and turn, so that neither starves the other.
        if (fds[0].revents & POLLIN)
            take(up, loss, rnd, 256);
        if (fds[1].revents & POLLIN)
            take(down, loss, rnd, 256);
    }
    printf("passed %llu up, %llu down; lost %llu up, %llu down; dropped full %llu up, %llu down\n",
           (unsigned long long)up.passed, (unsigned long long)down.passed, (unsigned long long)up.lost,
           (unsigned long long)down.lost, (unsigned long long)up.full, (unsigned long long)down.full);
    fflush(stdout);
    close(first);
    close(second);
    return 0;
}
