// rig_bench: figures of the emulator itself, printed, never judged.
//   - idle CPU of mvtessard and of usbemu with 1 and with 10 emulated devices
//     open (the daemon opens every device it finds);
//   - bulk throughput and control round trip of a libusb program (usbprobe)
//     against the emulated loop-back device, and usbemu's CPU meanwhile;
//   - the pacing of keyboard reports (bInterval 10 ms).
//
//   rig_bench [--quick] [idle|transfers]     (--quick: short runs, for a smoke test)
#include "testbed/testbed.h"
#include "tests/common/proc_cpu.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using test_proc::cpu_seconds;

namespace {

// Checks pred before each 20 ms sleep and returns false only once the deadline has passed with
// pred still false. A slow pred can therefore run past timeout_ms by up to one sleep plus its own
// run time.
bool wait_for(const std::function<bool()> &pred, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Restarts the search one byte past each match start, so overlapping matches count: "aa" occurs
// twice in "aaa".
size_t count(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p++) n++;
    return n;
}

// Starts a fresh host and emulator for each call, waits until the daemon has opened every device,
// then samples both processes' CPU over the given seconds. The result is CPU seconds per wall
// second as a percentage: 0.5 s over 10 s prints 5.0%.
int idle(int devices, int seconds)
{
    std::string err;
    auto host = testbed::Host::create({.name = "bench"}, &err);
    if (!host) {
        fprintf(stderr, "rig_bench: host: %s\n", err.c_str());
        return 1;
    }
    testbed::EmuOptions eo;
    // Even indices get "loop" and odd ones "msc", so 10 devices make five of each.
    for (int i = 0; i < devices; i++) eo.devices.push_back(i % 2 ? "msc" : "loop");
    eo.host = host.get();
    auto emu = testbed::Emulator::start(eo, {testbed::bin_dir() + "/mvtessard", "-B", "-v", "debug"}, &err);
    if (!emu) {
        fprintf(stderr, "rig_bench: emulator: %s\n", err.c_str());
        return 1;
    }
    auto &proc = emu->process();
    // Every device thread reports its open.
    if (!wait_for([&] { return count(proc.output(), ": successful\n") >= size_t(devices); }, 30000)) {
        fprintf(stderr, "rig_bench: the daemon did not open %d devices:\n%s\n", devices, proc.output().c_str());
        return 1;
    }
    std::string out = proc.output();
    size_t at = out.find("mvtessard pid ");
    if (at == std::string::npos) {
        fprintf(stderr, "rig_bench: no daemon pid in its output\n");
        return 1;
    }
    // The 14 skips the prefix "mvtessard pid ". outer_pid turns that pid into one this process can
    // pass to cpu_seconds.
    pid_t daemon = host->outer_pid(pid_t(atoi(out.c_str() + at + 14)));   // printed as seen in the host
    std::this_thread::sleep_for(std::chrono::seconds(1));   // let start-up settle
    // Both samples come after the one-second settle, so start-up work stays out of the idle
    // figure.
    double d0 = cpu_seconds(daemon), e0 = cpu_seconds(proc.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double d1 = cpu_seconds(daemon), e1 = cpu_seconds(proc.pid());
    printf("idle, %2d devices open, %d s: mvtessard %5.1f%% of a core, usbemu %5.1f%% of a core\n", devices,
           seconds, 100 * (d1 - d0) / seconds, 100 * (e1 - e0) / seconds);
    return 0;
}

int transfers(int mib, int rounds, int reports)
{
    std::string err;
    testbed::EmuOptions eo;
    eo.devices = {"loop", "kbd"};
    auto emu = testbed::Emulator::start(eo, {}, &err);
    if (!emu) {
        fprintf(stderr, "rig_bench: emulator: %s\n", err.c_str());
        return 1;
    }
    std::string probe = testbed::bin_dir() + "/usbprobe";
    std::string out;
    // The CPU and wall-clock window spans the whole usbprobe run, including its start and exit,
    // not only the data moved.
    double e0 = cpu_seconds(emu->process().pid());
    auto t0 = std::chrono::steady_clock::now();
    int st = emu->run({probe, "bench", "1209:0d05", std::to_string(mib), std::to_string(rounds)}, 600000, &out);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double e1 = cpu_seconds(emu->process().pid());
    if (testbed::exit_code(st) != 0) {
        fprintf(stderr, "rig_bench: usbprobe bench failed:\n%s\n", out.c_str());
        return 1;
    }
    fputs(out.c_str(), stdout);
    printf("usbemu CPU during the transfers: %.2f s in %.2f s\n", e1 - e0, wall);
    st = emu->run({probe, "hid", "1209:0d02", std::to_string(reports)}, 60000, &out);
    if (testbed::exit_code(st) != 0) {
        fprintf(stderr, "rig_bench: usbprobe hid failed:\n%s\n", out.c_str());
        return 1;
    }
    size_t at = out.find("elapsed-ms ");
    // The 11 skips "elapsed-ms ". With no such line, ms is -1 and the per-report figure prints
    // negative rather than failing. For example, 50 reports in 500 ms print 10.00 ms each,
    // matching bInterval.
    long ms = at == std::string::npos ? -1 : atol(out.c_str() + at + 11);
    printf("keyboard: %d reports in %ld ms (%.2f ms each, bInterval 10 ms)\n", reports, ms,
           double(ms) / reports);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Line buffering makes each result appear as soon as its run ends, even when stdout is a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    bool quick = false, only_idle = false, only_transfers = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--quick") == 0) quick = true;
        else if (strcmp(argv[i], "idle") == 0) only_idle = true;
        else if (strcmp(argv[i], "transfers") == 0) only_transfers = true;
        else {
            fprintf(stderr, "usage: rig_bench [--quick] [idle|transfers]\n");
            return 2;
        }
    }
    // Every selected run happens even after one fails; OR-ing the 0/1 results makes the exit
    // status 1 if any failed.
    int r = 0;
    if (!only_transfers) {
        r |= idle(1, quick ? 1 : 10);
        r |= idle(10, quick ? 1 : 10);
    }
    // --quick moves 2 MiB with 100 control rounds and 5 keyboard reports, instead of 64 MiB, 2000
    // rounds and 50 reports.
    if (!only_idle) r |= transfers(quick ? 2 : 64, quick ? 100 : 2000, quick ? 5 : 50);
    return r;
}
