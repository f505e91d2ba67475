// Loopback TCP throughput of buffered channels against plain blocking
// read()/write(), for 64 KiB units. Prints the figures; not a test.
//
// Three channel figures: a channel receiving from a plain blocking writer
// thread, a channel sending to a plain blocking reader thread (each side
// has a thread of its own, as in the plain transfer), and both ends as
// channels on one loop (one thread does the work of both sides).
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "chan/fdchan.h"
#include "chan/net.h"
#include "test-util.h"

namespace {

constexpr size_t UNIT = 64 * 1024;

using clock_type = std::chrono::steady_clock;

// A loopback TCP pair without Nagle's delay: {receiving side, sending side}.
bool nodelay_tcp_pair(int out[2])
{
    if (!chantest::tcp_pair(out))
        return false;
    const int one = 1;
    setsockopt(out[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(out[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

// Receiving side: one unit per 64 KiB.
int unit_filter(fdchan *, int, iobuf *src, iobuf *dst, void *)
{
    if (iobuf_size(src) < UNIT)
        return 0;
    if (iobuf_write(dst, iobuf_rptr(src), UNIT) < 0)
        return -1;
    iobuf_mark_read(src, UNIT);
    return 1;
}

struct transfer {
    std::vector<uint8_t> unit = std::vector<uint8_t>(UNIT, 0x5a);
    size_t units_total = 0;
    size_t units_sent = 0;
    size_t units_received = 0;
    bool failed = false;
};

void on_sent(fdchan *ch, void *ctx)
{
    auto *t = static_cast<transfer *>(ctx);
    // Keep two units queued so the socket never runs dry between events.
    while (t->units_sent < t->units_total && iobuf_size(ch->wr_wire) < 2 * UNIT) {
        t->units_sent++;
        fdchan_write(ch, t->unit.data(), UNIT, on_sent);
    }
}

void on_unit(fdchan *ch, const void *, size_t len, void *ctx)
{
    auto *t = static_cast<transfer *>(ctx);
    if (len == UNIT)
        t->units_received++;
    fdchan_read(ch, on_unit);
}

void on_error(fdchan *, int, int, void *ctx)
{
    static_cast<transfer *>(ctx)->failed = true;
}

bool write_all(int fd, const uint8_t *p, size_t n)
{
    while (n) {
        const ssize_t w = write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool read_all(int fd, size_t total)
{
    std::vector<uint8_t> buf(UNIT);
    while (total) {
        const ssize_t n = read(fd, buf.data(), std::min(total, buf.size()));
        if (n <= 0)
            return false;
        total -= size_t(n);
    }
    return true;
}

enum class mode { receive, send, both };

// Seconds for the transfer, or -1.
double run_channels(mode m, size_t units)
{
    int fds[2];
    if (!nodelay_tcp_pair(fds))
        return -1;
    evt *e = evt_create();
    transfer t;
    t.units_total = units;
    fdchan *tx = nullptr, *rx = nullptr;
    std::atomic<bool> peer_ok{true};
    std::thread peer;
    const auto t0 = clock_type::now();
    if (m != mode::receive) {
        tx = fdchan_create(fds[0], e, &t);
        fdchan_set_error_cb(tx, on_error);
    }
    if (m != mode::send) {
        rx = fdchan_create(fds[1], e, &t);
        fdchan_set_error_cb(rx, on_error);
        fdchan_set_filter(rx, FDCHAN_DIRECTION_READ, unit_filter, nullptr);
        fdchan_read(rx, on_unit);
    }
    if (m == mode::receive) {
        peer = std::thread([&] {
            std::vector<uint8_t> unit(UNIT, 0x5a);
            for (size_t i = 0; i < units && peer_ok; i++)
                peer_ok = write_all(fds[0], unit.data(), UNIT);
        });
    } else if (m == mode::send) {
        peer = std::thread([&] { peer_ok = read_all(fds[1], units * UNIT); });
    }
    if (tx)
        on_sent(tx, &t);
    auto finished = [&] {
        if (m == mode::send)
            return t.units_sent == units && iobuf_size(tx->wr_wire) == 0 && iobuf_size(tx->wr_app) == 0;
        return t.units_received == units;
    };
    while (!finished() && !t.failed && peer_ok && clock_type::now() - t0 < std::chrono::seconds(60)) {
        const struct timeval tv = {1, 0};
        evt_dispatch_timeout(e, &tv);
    }
    if (peer.joinable())
        peer.join(); // the sender's reader has taken every byte by now
    const double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    const bool ok = finished() && !t.failed && peer_ok;
    fdchan_destroy(tx);
    fdchan_destroy(rx);
    const struct timeval tv = {0, 0};
    evt_dispatch_timeout(e, &tv);
    evt_destroy(e);
    if (m == mode::receive)
        close(fds[0]);
    if (m == mode::send)
        close(fds[1]);
    return ok ? secs : -1;
}

double run_plain(size_t units)
{
    int fds[2];
    if (!nodelay_tcp_pair(fds))
        return -1;
    std::atomic<bool> ok{true};
    const auto t0 = clock_type::now();
    std::thread writer([&] {
        std::vector<uint8_t> unit(UNIT, 0x5a);
        for (size_t i = 0; i < units && ok; i++)
            if (!write_all(fds[0], unit.data(), UNIT))
                ok = false;
    });
    if (!read_all(fds[1], units * UNIT))
        ok = false;
    writer.join();
    const double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    close(fds[0]);
    close(fds[1]);
    return ok ? secs : -1;
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    const size_t mib = argc > 1 ? size_t(strtoul(argv[1], nullptr, 10)) : 1024;
    const int runs = argc > 2 ? atoi(argv[2]) : 5;
    const size_t units = std::max<size_t>(1, mib * 1024 * 1024 / UNIT);
    const double bytes = double(units * UNIT);
    // Best of several runs each, interleaved so that load changes on the
    // machine touch every figure alike.
    double best_plain = 1e9, best[3] = {1e9, 1e9, 1e9};
    for (int i = 0; i < runs; i++) {
        const double p = run_plain(units);
        if (p < 0) {
            fprintf(stderr, "plain transfer failed\n");
            return 1;
        }
        best_plain = std::min(best_plain, p);
        for (int m = 0; m < 3; m++) {
            const double c = run_channels(mode(m), units);
            if (c < 0) {
                fprintf(stderr, "channel transfer failed\n");
                return 1;
            }
            best[m] = std::min(best[m], c);
        }
    }
    const double plain_mbs = bytes / best_plain / 1e6;
    static const char *const names[3] = {
        "fdchan receiving, plain writer thread:",
        "fdchan sending, plain reader thread:  ",
        "fdchan both ends on one loop:         ",
    };
    printf("loopback TCP, 64 KiB units, %zu MiB per run, best of %d\n", mib, runs);
    printf("plain blocking read/write (two threads): %8.1f MB/s\n", plain_mbs);
    for (int m = 0; m < 3; m++) {
        const double mbs = bytes / best[m] / 1e6;
        printf("%s   %8.1f MB/s  ratio %.2f\n", names[m], mbs, mbs / plain_mbs);
    }
    return 0;
}
