// Micro-benchmarks of the runtime library: run build/bin/runtime_bench.
#include <benchmark/benchmark.h>

#include <vector>

#include "runtime/log.h"
#include "runtime/rnd.h"
#include "runtime/sha1.h"

namespace {

int null_writer(int, const char *line, void *) { return line[0] == 0; }

// A logger with the daemon's full line format that writes nowhere.
void open_null_log(log_ctx *log, int level)
{
    log_init(log);
    log_set_format(log, "%v: %D: %T: %F: %m%n");
    log_set_writer(log, null_writer, nullptr);
    log_set_level(log, level);
}

void BM_LogLine(benchmark::State &state)
{
    log_ctx log;
    open_null_log(&log, LOG_LEVEL_DEBUG);
    for (auto _ : state) log_info(&log, "client %d sent %u bytes", 7, 1234u);
    log_deinit(&log);
}
BENCHMARK(BM_LogLine);

// A dropped message costs one lock and unlock and no formatting.
void BM_LogDropped(benchmark::State &state)
{
    log_ctx log;
    open_null_log(&log, LOG_LEVEL_ERROR);
    for (auto _ : state) log_debug(&log, "client %d sent %u bytes", 7, 1234u);
    log_deinit(&log);
}
BENCHMARK(BM_LogDropped);

void BM_Sha1(benchmark::State &state)
{
    std::vector<uint8_t> data(size_t(state.range(0)), 0x61);
    uint32_t out[5];
    for (auto _ : state) {
        sha1_ctx ctx;
        sha1_init(&ctx);
        sha1_process(&ctx, data.data(), data.size());
        sha1_final(&ctx, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha1)->Arg(26)->Arg(4096)->Arg(1 << 20);

// What the daemons do per challenge or device nonce: create, take 20, free.
void BM_RndChallenge(benchmark::State &state)
{
    uint8_t challenge[20];
    for (auto _ : state) {
        rnd *r = rnd_create();
        rnd_get(r, challenge, sizeof challenge);
        rnd_destroy(r);
        benchmark::DoNotOptimize(challenge);
    }
}
BENCHMARK(BM_RndChallenge);

} // namespace

BENCHMARK_MAIN();
