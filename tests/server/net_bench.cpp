// net_bench: end-to-end figures of the network service, printed, never
// judged. On the emulated loop-back device, in one run:
//   - libusb directly under the emulator (usbprobe bench): 64 KiB bulk echo
//     throughput and vendor control round trips;
//   - the same through mvtessard, measured by the independent wire client;
//   - a raw loopback TCP ping-pong of the same sizes by the same client;
// then the daemon's added time per request, its ratio to the TCP ping-pong,
// the throughput ratio remote/direct and the daemon's CPU time per MB moved.
//
// With "window": a holder's bulk IN over links with real delay (two test
// hosts joined by tun devices and tundelay, the kernels' TCP end to end):
// MB/s of the stick read with 4, 16 and 64 transfers of 64 KiB in flight,
// at 20 ms and 50 ms round trip and at 20 ms with 0.5% of the packets lost
// each way.
//
//   net_bench [MIB [ROUNDS]]        (defaults 16 MiB, 2000 round trips)
//   net_bench window [SECONDS]      (each window read for about SECONDS, default 5)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "daemon_util.h"
#include "tests/common/linked_hosts.h"
#include "tests/common/proc_cpu.h"

using namespace daemon_test;

using test_proc::cpu_seconds;

namespace {

const std::string kWire = WIRE_CLIENT_DIR;

// The daemon with the stick in a server host, read from a client host over
// a link of the given delay each way and loss; prints the wire client's
// figures, each line after `label`. False when something fails.
bool window_run(const std::string &label, int one_way_ms, double loss, const std::string &seconds)
{
    std::unique_ptr<testbed::Host> server, client;
    std::unique_ptr<testbed::Process> forwarder;
    std::string err, out;
    testbed::LinkDelay delay;
    delay.up_ms = delay.down_ms = one_way_ms;
    delay.loss = loss;
    if (!test_hosts::create_linked("server", &server, "client", &client, &err, "10.213.0.0/24", &delay,
                                   &forwarder)) {
        fprintf(stderr, "net_bench: hosts: %s\n", err.c_str());
        return false;
    }
    server->run({"sqlite3", "/etc/mvtessar.db", ".read " + kWire + "/rules.sql"}, 30000, &out);
    auto d = RunningDaemon::start(*server, {"-B", "-v", "sys:debug,net:error,usb:error"}, {"msc:size=32M"}, &err);
    if (!d || !d->wait_output("entering the main loop", 30000)) {
        fprintf(stderr, "net_bench: daemon: %s\n%s\n", err.c_str(), d ? d->output().c_str() : "");
        return false;
    }
    const int st = client->run({"python3", kWire + "/wireclient.py", server->addr(), "33000", "window", "4,16,64",
                                seconds},
                               600000, &out);
    if (exit_code(st) != 0) {
        fprintf(stderr, "net_bench: wire client failed:\n%s\n", out.c_str());
        return false;
    }
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("window ", 0) == 0)
            printf("%s: %s\n", label.c_str(), line.c_str());
    fflush(stdout);
    d->signal(SIGTERM);
    d->wait_exit(30000);
    return true;
}

int window_main(const std::string &seconds)
{
    printf("a holder's bulk IN (the stick read with W transfers of 64 KiB in flight) over links with delay\n");
    const bool ok = window_run("20 ms round trip", 10, 0, seconds) && window_run("50 ms round trip", 25, 0, seconds) &&
                    window_run("20 ms round trip, 0.5% lost", 10, 0.005, seconds);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::string(argv[1]) == "window")
        return window_main(argc > 2 ? argv[2] : "5");
    const std::string mib = argc > 1 ? argv[1] : "16";
    const std::string rounds = argc > 2 ? argv[2] : "2000";
    std::string err, out;

    // Direct: libusb under the emulator.
    testbed::EmuOptions eo;
    eo.devices = {"loop"};
    auto emu = testbed::Emulator::start(eo, {}, &err);
    if (!emu) {
        fprintf(stderr, "net_bench: emulator: %s\n", err.c_str());
        return 1;
    }
    int st = emu->run({testbed::bin_dir() + "/usbprobe", "bench", "1209:0d05", mib, rounds}, 600000, &out);
    if (exit_code(st) != 0) {
        fprintf(stderr, "net_bench: usbprobe failed:\n%s\n", out.c_str());
        return 1;
    }
    emu.reset();
    const std::string direct = out;
    fputs(("direct (libusb): " + direct).c_str(), stdout);

    // Through the daemon, in a test host.
    auto host = testbed::Host::create({}, &err);
    if (!host) {
        fprintf(stderr, "net_bench: host: %s\n", err.c_str());
        return 1;
    }
    host->run({"sqlite3", "/etc/mvtessar.db", ".read " + kWire + "/rules.sql"}, 30000, &out);
    auto d = RunningDaemon::start(*host, {"-B", "-v", "sys:debug,net:error,usb:error"}, {"loop"}, &err);
    if (!d || !d->wait_output("entering the main loop", 30000)) {
        fprintf(stderr, "net_bench: daemon: %s\n%s\n", err.c_str(), d ? d->output().c_str() : "");
        return 1;
    }
    // The device is in service once a client sees it listed.
    bool listed = false;
    for (int i = 0; i < 100 && !listed; i++) {
        st = host->run({"python3", kWire + "/wireclient.py", "127.0.0.1", "33000", "list", "1"}, 30000, &out);
        listed = exit_code(st) == 0;
        if (!listed)
            usleep(200000);
    }
    if (!listed) {
        fprintf(stderr, "net_bench: the device is not listed:\n%s\n", out.c_str());
        return 1;
    }
    const pid_t pid = d->daemon_pid();
    const double c0 = cpu_seconds(pid);
    st = host->run({"python3", kWire + "/wireclient.py", "127.0.0.1", "33000", "bench", mib, rounds}, 600000,
                   &out);
    const double c1 = cpu_seconds(pid);
    if (exit_code(st) != 0) {
        fprintf(stderr, "net_bench: wire client failed:\n%s\n", out.c_str());
        return 1;
    }
    const std::string remote = out;
    fputs(remote.c_str(), stdout);
    st = host->run({"python3", kWire + "/wireclient.py", "127.0.0.1", "33000", "tcp_pingpong", rounds}, 600000,
                   &out);
    const std::string tcp = out;
    fputs(tcp.c_str(), stdout);
    d->signal(SIGTERM);
    d->wait_exit(30000);

    // "... N round trips: S s, U us each" / "... bulk N MiB ...: S s, T MiB/s":
    // the figure after "s, " on the line that starts with key.
    auto us_each = [](const std::string &t, const std::string &key) {
        size_t p = t.find(key);
        if (p == std::string::npos) return -1.0;
        p = t.find("s, ", p);
        return p == std::string::npos ? -1.0 : std::atof(t.c_str() + p + 3);
    };
    const auto &mibs = us_each;
    const double d_us = us_each(direct, "control "), r_us = us_each(remote, "daemon control "),
                 t_us = us_each(tcp, "tcp ping-pong ");
    const double d_tp = mibs(direct, "bulk "), r_tp = mibs(remote, "daemon bulk ");
    const double moved_mb = 2.0 * std::atof(mib.c_str()) * 1.048576;
    printf("daemon's added time per control request: %.1f us (through daemon %.1f us - direct %.1f us)\n",
           r_us - d_us, r_us, d_us);
    printf("added time / TCP ping-pong (%.1f us): %.2f (goal: at most 2)\n", t_us, (r_us - d_us) / t_us);
    printf("bulk throughput remote/direct: %.2f (%.1f / %.1f MiB/s; goal: at least 0.9)\n", r_tp / d_tp, r_tp,
           d_tp);
    printf("daemon CPU per MB moved: %.2f ms (%.2f s for %.1f MB, control requests included)\n",
           1000.0 * (c1 - c0) / moved_mb, c1 - c0, moved_mb);
    return 0;
}
