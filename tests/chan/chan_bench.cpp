// Loopback TCP throughput of buffered channels against plain blocking
// read()/write(), for 64 KiB units. Prints the figures; not a test.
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

namespace {

constexpr size_t UNIT = 64 * 1024;

using clock_type = std::chrono::steady_clock;

bool tcp_pair(int out[2])
{
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
        return false;
    out[1] = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(out[1], reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        return false;
    out[0] = accept(l, nullptr, nullptr);
    close(l);
    const int one = 1;
    setsockopt(out[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(out[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return out[0] >= 0;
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

double run_channels(size_t units)
{
    int fds[2];
    if (!tcp_pair(fds))
        return -1;
    evt *e = evt_create();
    transfer t;
    t.units_total = units;
    fdchan *tx = fdchan_create(fds[0], e, &t);
    fdchan *rx = fdchan_create(fds[1], e, &t);
    fdchan_set_error_cb(tx, on_error);
    fdchan_set_error_cb(rx, on_error);
    fdchan_set_filter(rx, FDCHAN_DIRECTION_READ, unit_filter, nullptr);
    fdchan_read(rx, on_unit);
    const auto t0 = clock_type::now();
    on_sent(tx, &t);
    while (t.units_received < units && !t.failed && clock_type::now() - t0 < std::chrono::seconds(60)) {
        const struct timeval tv = {1, 0};
        evt_dispatch_timeout(e, &tv);
    }
    const double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    const bool ok = t.units_received == units && !t.failed;
    fdchan_destroy(tx);
    fdchan_destroy(rx);
    const struct timeval tv = {0, 0};
    evt_dispatch_timeout(e, &tv);
    evt_destroy(e);
    return ok ? secs : -1;
}

double run_plain(size_t units)
{
    int fds[2];
    if (!tcp_pair(fds))
        return -1;
    std::atomic<bool> ok{true};
    const auto t0 = clock_type::now();
    std::thread writer([&] {
        std::vector<uint8_t> unit(UNIT, 0x5a);
        for (size_t i = 0; i < units && ok; i++) {
            size_t off = 0;
            while (off < UNIT) {
                const ssize_t n = write(fds[0], unit.data() + off, UNIT - off);
                if (n <= 0) {
                    ok = false;
                    break;
                }
                off += size_t(n);
            }
        }
    });
    std::vector<uint8_t> buf(UNIT);
    size_t total = 0;
    while (total < units * UNIT) {
        const ssize_t n = read(fds[1], buf.data(), buf.size());
        if (n <= 0) {
            ok = false;
            break;
        }
        total += size_t(n);
    }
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
    const size_t units = mib * 1024 * 1024 / UNIT;
    const double bytes = double(units * UNIT);
    // Best of three runs each.
    double best_chan = 1e9, best_plain = 1e9;
    for (int i = 0; i < 3; i++) {
        const double c = run_channels(units);
        const double p = run_plain(units);
        if (c < 0 || p < 0) {
            fprintf(stderr, "transfer failed\n");
            return 1;
        }
        best_chan = std::min(best_chan, c);
        best_plain = std::min(best_plain, p);
    }
    const double chan_mbs = bytes / best_chan / 1e6;
    const double plain_mbs = bytes / best_plain / 1e6;
    printf("loopback TCP, 64 KiB units, %zu MiB per run, best of 3\n", mib);
    printf("fdchan (one loop, sender and receiver channels): %8.1f MB/s\n", chan_mbs);
    printf("plain blocking read/write (two threads):         %8.1f MB/s\n", plain_mbs);
    printf("ratio fdchan / plain:                            %8.2f\n", chan_mbs / plain_mbs);
    return 0;
}
