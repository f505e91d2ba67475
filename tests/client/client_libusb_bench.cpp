// client_libusb_bench: what using a device remotely costs an ordinary libusb
// program, printed, never judged. The same program (usbcheck bench) and the
// same emulated loop-back device, in one run:
//   1. on the server host, directly (libusb under usbemu);
//   2. on the client host, through both daemons over the veth link (usbemu's
//      remote model under vhcemu, mqtessard, mvtessard);
//   3. on a host of its own, through the client host's emulation alone: the
//      remote model and vhcemu, with the control request answered by the
//      rig itself (linkbridge --answer), nothing forwarded.
// Printed: control round trip and 64 KiB bulk throughput (4 + 4 transfers
// in flight) of each, the time added per request split into the client
// host's emulation (3) and the rest, and the remote/direct bulk ratio
// (goal: at least 0.9).
//
//   client_libusb_bench [SECONDS]        (default 6: half control, half bulk)
//   client_libusb_bench --show MIB       (the main job: before the figures,
//       on the client host client-cli adds the server, lists its devices
//       and connects the remote mass-storage stick, lsusb lists it, usbcheck
//       writes MIB to it, reads them back and compares them, and client-cli
//       disconnects it)
#include "testbed/testbed.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client_libusb_chain.h"

namespace {

std::string bin(const std::string &name) { return testbed::bin_dir() + "/" + name; }

struct Figures {
    double control_us = -1, bulk_mbps = -1;
    bool ok = false;
};

Figures parse(const std::string &out)
{
    Figures f;
    size_t c = out.find("control-round-trip-us "), b = out.find("bulk-64k-MBps ");
    if (c == std::string::npos || b == std::string::npos) return f;
    f.control_us = atof(out.c_str() + c + 22);
    f.bulk_mbps = atof(out.c_str() + b + 14);
    f.ok = true;
    return f;
}

void show(const char *what, const Figures &f, const std::string &out)
{
    if (!f.ok) {
        printf("%-48s failed:\n%s\n", what, out.c_str());
        return;
    }
    printf("%-48s control %8.1f us   bulk %7.1f MB/s\n", what, f.control_us, f.bulk_mbps);
}

// 1. The device itself.
Figures direct(const std::string &secs)
{
    std::string err, out;
    testbed::EmuOptions eo;
    eo.devices = {"loop"};
    auto emu = testbed::Emulator::start(eo, {}, &err);
    if (!emu) {
        fprintf(stderr, "client_libusb_bench: emulator: %s\n", err.c_str());
        return {};
    }
    emu->run({bin("usbcheck"), "bench", "1209:0d05", secs}, 120000, &out);
    Figures f = parse(out);
    show("server host, libusb directly:", f, out);
    return f;
}

// 3. The client host's emulation alone: answered by the rig.
Figures rig_only(const std::string &secs)
{
    std::string err, out;
    auto host = testbed::Host::create({.name = "rig"}, &err);
    if (!host) {
        fprintf(stderr, "client_libusb_bench: host: %s\n", err.c_str());
        return {};
    }
    const std::string ctl = testbed::scratch_dir() + "/bench-vhc.ctl";
    auto vhc = host->spawn({bin("vhcemu"), "--auto-enumerate", "--control", ctl, "--timeout", "300", "--", "sleep",
                            "310"});
    testbed::EmuControl c(ctl);
    std::vector<std::string> env;
    for (int i = 0; i < 500 && c.command("env", &env, 2000) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    testbed::EmuOptions eo;
    eo.devices = {"loop"};
    eo.host = host.get();
    for (auto &v : env)
        if (v.rfind("LD_PRELOAD=", 0) == 0 || v.rfind("VHCEMU_LINK=", 0) == 0) eo.spawn.env.push_back(v);
    auto emu = testbed::Emulator::start(eo, {bin("linkbridge"), "--answer", "1209:0d05"}, &err);
    if (!emu) {
        fprintf(stderr, "client_libusb_bench: emulator: %s\n", err.c_str());
        return {};
    }
    host->run({bin("usbemu"), "--remote", ctl, "--timeout", "200", "--", bin("usbcheck"), "bench", "1209:0d05", secs},
              240000, &out);
    Figures f = parse(out);
    show("client host emulation alone (rig answers):", f, out);
    std::vector<std::string> v;
    c.command("violations", &v);
    if (!v.empty()) printf("  stand-in violations: %s\n", v[0].c_str());
    return f;
}

} // namespace

// client-cli in the client host, its command line and output echoed. Its
// exit status, or -1 when it could not run.
int client_cli(libusb_chain::Chain &chain, const std::vector<std::string> &args, std::string *out = nullptr)
{
    std::vector<std::string> argv{bin("client-cli")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string line = "$ client-cli", text;
    for (const auto &a : args) line += " " + a;
    printf("%s\n", line.c_str());
    const int code = testbed::exit_code(chain.client_host().run(argv, 60000, &text));
    printf("%s", text.c_str());
    if (out) *out = text;
    return code;
}

// How long and how often the main job looks for what it waits for (the
// client daemon's control socket, the server listening, the stick listed)
// before it gives up on it.
constexpr int wait_seconds = 30, wait_tries = 300, wait_pause_ms = 100;

// Runs probe until it says ready, at most wait_tries times within
// wait_seconds, wait_pause_ms apart. The last output in *last, the tries
// made in *tries. true when it said ready.
template <class Probe>
bool wait_for(Probe probe, std::string *last, int *tries)
{
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(wait_seconds);
    for (*tries = 1;; ++*tries) {
        if (probe(last)) return true;
        if (*tries >= wait_tries || std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_pause_ms));
    }
}

// Whether client-cli show's listing has the server at addr connected and,
// under it, the device vid:pid with that serial.
bool listed(const std::string &show, const std::string &addr, const std::string &vidpid, const std::string &serial)
{
    bool in_server = false;
    size_t at = 0;
    while (at < show.size()) {
        size_t nl = show.find('\n', at);
        if (nl == std::string::npos) nl = show.size();
        const std::string line = show.substr(at, nl - at);
        at = nl + 1;
        if (line.rfind("    ", 0) == 0) {
            if (in_server && line.find(" - " + vidpid + ":") != std::string::npos &&
                (line.find("(" + serial + ")") != std::string::npos ||
                 line.find(", " + serial + ")") != std::string::npos))
                return true;
        } else {
            in_server = line.rfind("  " + addr + ":", 0) == 0 && line.find(" - connected ") != std::string::npos;
        }
    }
    return false;
}

// The main job's first half: on the client host a user adds the server with
// client-cli, lists its devices and connects the stick; an ordinary libusb
// program uses it; the user disconnects it. Each step waits, bounded, for
// what it needs: the client daemon answering, the server listening, the
// stick listed by the server. false when anything failed or never came.
bool use_remote_devices(const std::string &mib)
{
    std::string err;
    auto chain = libusb_chain::Chain::start({"msc:size=" + mib + "M", "loop", "kbd"}, &err, false);
    if (!chain) {
        fprintf(stderr, "client_libusb_bench: %s\n", err.c_str());
        return false;
    }
    const std::string server = chain->server_host().addr();
    const std::string port = "33000", stick = "1209:0d01", serial = "msc-1-1";
    std::string out;
    int tries = 0;
    // The client daemon's control socket answers once it is up.
    if (!wait_for(
            [&](std::string *o) {
                return testbed::exit_code(chain->client_host().run({bin("client-cli"), "show"}, 10000, o)) == 0;
            },
            &out, &tries)) {
        fprintf(stderr,
                "client_libusb_bench: waited for the client daemon to answer client-cli on the client host; "
                "it did not within %d s (%d tries). The last client-cli show printed:\n%s--- client:\n%s",
                wait_seconds, tries, out.c_str(), chain->client_log().c_str());
        return false;
    }
    // The server daemon listens once it is up: the server host's own view.
    const std::vector<std::string> ss = {"ss", "-Hltn", "sport = :" + port};
    if (!wait_for(
            [&](std::string *o) {
                return testbed::exit_code(chain->server_host().run(ss, 10000, o)) == 0 &&
                       o->find("LISTEN") != std::string::npos;
            },
            &out, &tries)) {
        fprintf(stderr,
                "client_libusb_bench: waited for mvtessard to listen on port %s of the server host; it did not "
                "within %d s (%d tries of ss -Hltn 'sport = :%s', which printed: \"%s\")\n--- server:\n%s",
                port.c_str(), wait_seconds, tries, port.c_str(), out.c_str(), chain->server_log().c_str());
        return false;
    }
    printf("--- server host: mvtessard listens (ss, after %d %s)\n$ ss -Hltn 'sport = :%s'\n%s", tries,
           tries == 1 ? "try" : "tries", port.c_str(), out.c_str());
    printf("--- client host: client-cli adds the server, lists its devices, connects the stick\n");
    if (client_cli(*chain, {"server", "add", server}) != 0) {
        fprintf(stderr, "client_libusb_bench: the server was not added\n--- client:\n%s", chain->client_log().c_str());
        return false;
    }
    // The server sends its device list once connected: the stick is listed
    // in client-cli show when it has come.
    if (!wait_for(
            [&](std::string *o) {
                return testbed::exit_code(chain->client_host().run({bin("client-cli"), "show"}, 10000, o)) == 0 &&
                       listed(*o, server, stick, serial);
            },
            &out, &tries)) {
        fprintf(stderr,
                "client_libusb_bench: waited for the server %s to be connected and to list the stick %s "
                "(serial %s); it was not within %d s (%d tries). The last client-cli show printed:\n%s"
                "--- client:\n%s--- server:\n%s",
                server.c_str(), stick.c_str(), serial.c_str(), wait_seconds, tries, out.c_str(),
                chain->client_log().c_str(), chain->server_log().c_str());
        return false;
    }
    printf("$ client-cli show\n%s", out.c_str());
    if (tries > 1) printf("(the listing above came at try %d of client-cli show)\n", tries);
    if (client_cli(*chain, {"device", "connect", "-s", serial, server, stick}) != 0 ||
        !chain->wait_enumerated(1, &err)) {
        fprintf(stderr, "client_libusb_bench: the stick was not connected %s\n--- client:\n%s", err.c_str(),
                chain->client_log().c_str());
        return false;
    }
    int code = -1;
    printf("--- client host: lsusb (the stick of the server, through both daemons)\n");
    out = chain->client_run({"lsusb"}, 60000, &code);
    printf("%s", out.c_str());
    const std::string kib = std::to_string(atoi(mib.c_str()) * 1024);
    printf("--- client host: usbcheck msc 1209:0d01 %s (write, read back, compare)\n", kib.c_str());
    out = chain->client_run({bin("usbcheck"), "msc", "1209:0d01", kib}, 240000, &code);
    printf("%s", out.c_str());
    const bool same = code == 0;
    printf("--- client host: client-cli disconnects the stick\n");
    const bool disconnected = client_cli(*chain, {"device", "disconnect", "-s", "msc-1-1", server, "1209:0d01"}) == 0 &&
                              client_cli(*chain, {"show"}) == 0;
    const std::string v = chain->violations();
    printf("--- %s; stand-in violations: %s\n", same ? "data read back equal" : "mass-storage check FAILED",
           v.empty() ? "none" : v.c_str());
    return same && disconnected && v.empty();
}

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 2 && std::string(argv[1]) == "--show")
        return use_remote_devices(argv[2]) ? 0 : 1;
    const std::string secs = argc > 1 ? argv[1] : "6";
    Figures d = direct(secs);
    std::string out, err;
    Figures r;
    {
        auto chain = libusb_chain::Chain::start({"loop"}, &err);
        if (!chain) {
            printf("%-48s not run: %s\n", "client host, through both daemons:", err.c_str());
        } else {
            out = chain->client_run({bin("usbcheck"), "bench", "1209:0d05", secs}, 240000);
            r = parse(out);
            show("client host, through both daemons:", r, out);
            std::string v = chain->violations();
            if (!v.empty()) printf("  stand-in violations: %s\n", v.c_str());
        }
    }
    Figures e = rig_only(secs);
    if (!d.ok || !r.ok) return d.ok ? 0 : 1;
    double added = r.control_us - d.control_us;
    printf("\ncontrol round trip: time added per request %.1f us\n", added);
    if (e.ok) {
        printf("  in the rig's emulation on the client host  %.1f us (a request the stand-in answers itself)\n",
               e.control_us);
        printf("  the rest (daemons, link, server side)       %.1f us\n", added - e.control_us);
    }
    printf("64 KiB bulk, remote/direct throughput ratio %.2f (goal: at least 0.9)\n", r.bulk_mbps / d.bulk_mbps);
    return 0;
}
