// Micro-benchmarks of the channel layer's hot paths (Google Benchmark; prints
// figures, not a test):
//   - receiving one 64 MiB unit into a byte buffer in 8 KiB reads, as a
//     channel's raw buffer does while a large packet arrives;
//   - holding a backlog: appending and draining 8 KiB pieces while 32 MiB
//     stay buffered (a slow client's output);
//   - one pass of the event loop with 10, 100 and 900 watchers, one of them
//     ready.
#include <benchmark/benchmark.h>

#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

#include "chan/evt.h"
#include "chan/iobuf.h"

namespace {

constexpr size_t CHUNK = 8192;

void BM_IobufReceive64MiB(benchmark::State &state)
{
    const size_t total = size_t(64) << 20;
    std::vector<uint8_t> chunk(CHUNK, 0x5a);
    for (auto _ : state) {
        iobuf *b = iobuf_create();
        for (size_t got = 0; got < total; got += CHUNK) {
            if (iobuf_expand(b, CHUNK) != 0)
                state.SkipWithError("no memory");
            std::memcpy(iobuf_wptr(b), chunk.data(), CHUNK);
            iobuf_mark_written(b, CHUNK);
        }
        benchmark::DoNotOptimize(iobuf_rptr(b));
        iobuf_mark_read(b, iobuf_size(b));
        iobuf_destroy(b);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}
BENCHMARK(BM_IobufReceive64MiB)->Unit(benchmark::kMillisecond)->MinTime(0.5);

void BM_IobufBacklog32MiB(benchmark::State &state)
{
    const size_t backlog = size_t(32) << 20;
    std::vector<uint8_t> chunk(CHUNK, 0x5a), out(CHUNK);
    iobuf *b = iobuf_create();
    for (size_t n = 0; n < backlog; n += CHUNK)
        iobuf_write(b, chunk.data(), CHUNK);
    for (auto _ : state) {
        iobuf_write(b, chunk.data(), CHUNK);
        iobuf_read(b, out.data(), CHUNK);
    }
    iobuf_destroy(b);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(CHUNK));
}
BENCHMARK(BM_IobufBacklog32MiB)->MinTime(0.5);

void drain(evt *, int fd, unsigned, void *)
{
    uint64_t v;
    (void)!read(fd, &v, sizeof v);
}

void BM_EvtPass(benchmark::State &state)
{
    const int n = int(state.range(0));
    evt *e = evt_create();
    std::vector<int> fds;
    for (int i = 0; i < n; i++) {
        int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0 || fd >= FD_SETSIZE) {
            if (fd >= 0)
                close(fd);
            state.SkipWithError("not enough descriptors");
            break;
        }
        fds.push_back(fd);
        evt_add(e, fd, EVT_EVENT_READ, drain, nullptr);
    }
    const uint64_t one = 1;
    size_t k = 0;
    const timeval zero = {0, 0};
    for (auto _ : state) {
        if (fds.empty())
            break;
        (void)!write(fds[k++ % fds.size()], &one, sizeof one);
        evt_dispatch_timeout(e, &zero);
    }
    evt_destroy(e);
    for (int fd : fds)
        close(fd);
}
BENCHMARK(BM_EvtPass)->Arg(10)->Arg(100)->Arg(900)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
