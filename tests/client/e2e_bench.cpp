// e2e_bench: figures of the whole request path, printed, never judged. In one
// run, on the emulated loop-back device:
//   - remote: through mqtessard and mvtessard in two hosts linked over veth,
//     timed by the stand-in's USB core at the kernel-link boundary (control
//     round trips one at a time, 64 KiB bulk OUT then IN with several in
//     flight);
//   - direct: the same requests made with libusb on the server host;
//   - stand-in alone: the same control request, timed at the same boundary,
//     answered by linkbridge --answer in the client daemon's place (vhcemu
//     and linkbridge in a host of their own, nothing forwarded): the
//     kernel-link stand-in's own round trip;
//   - TCP: a ping-pong and a stream over the same veth link;
// then the time both daemons add per request, its ratio to the TCP
// ping-pong (goal: at most 2), the daemons' time per control request
// without the stand-in's (remote less direct less the stand-in alone; goal:
// under 300 us) and the bulk throughput ratio remote/direct (goal: at least
// 0.9). Per request it also prints the CPU time of each
// process (both daemons and the stand-in) and, in a second, traced pass
// (strace -c), the system calls of each daemon; the client daemon's count
// takes each exchange of the stand-in's preload library as the one ioctl it
// stands for, and the server daemon's is also given less the signal-mask
// swaps the emulated device's preload makes around the daemon's own calls.
// No other implementation is measured beside ours, and the output says so.
//
//   e2e_bench [ROUNDS [CHUNKS [INFLIGHT]]]    (defaults 2000, 128, 4; the loop-back
//                                             device holds at most 128 chunks)
//   e2e_bench direct VID:PID ROUNDS CHUNKS INFLIGHT [control|out|in]   (the libusb side)
//   e2e_bench tcp-serve PORT | tcp-client HOST PORT ROUNDS CHUNKS
//   e2e_bench msc MIB      (the main job: mass storage written and read back)
#include <arpa/inet.h>
#include <libusb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/client/client_e2e_util.h"

namespace {

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- libusb on the server host ----------------------------------------------

// One direction of bulk transfers: a pool of transfers, each resubmitted
// from its completion while some are left to make.
struct Phase {
    int left = 0, pending = 0, errors = 0;
};

void LIBUSB_CALL done_cb(libusb_transfer *t)
{
    auto *ph = static_cast<Phase *>(t->user_data);
    ph->pending--;
    if (t->status != LIBUSB_TRANSFER_COMPLETED || t->actual_length != t->length) {
        ph->errors++;
        return;
    }
    if (ph->left > 0 && !ph->errors) {
        ph->left--;
        if (libusb_submit_transfer(t) == 0)
            ph->pending++;
        else
            ph->errors++;
    }
}

// COUNT transfers of 64 KiB on ep, INFLIGHT at a time; MiB/s or -1.
double bulk_phase(libusb_context *ctx, libusb_device_handle *h, unsigned char ep, int count, int inflight)
{
    std::vector<std::vector<unsigned char>> bufs(size_t(inflight), std::vector<unsigned char>(65536));
    std::vector<libusb_transfer *> ts;
    Phase ph;
    ph.left = count;
    const double t0 = now_s();
    for (int i = 0; i < inflight && ph.left > 0; i++) {
        for (size_t k = 0; k < bufs[size_t(i)].size(); k++)
            bufs[size_t(i)][k] = uint8_t(k);
        libusb_transfer *t = libusb_alloc_transfer(0);
        ts.push_back(t);
        libusb_fill_bulk_transfer(t, h, ep, bufs[size_t(i)].data(), 65536, done_cb, &ph, 5000);
        ph.left--;
        if (libusb_submit_transfer(t) == 0)
            ph.pending++;
        else
            ph.errors++;
    }
    while (ph.pending > 0)
        libusb_handle_events(ctx);
    const double s = now_s() - t0;
    for (libusb_transfer *t : ts)
        libusb_free_transfer(t);
    if (ph.errors)
        return -1;
    return count * 65536.0 / (1 << 20) / s;
}

// phase: "all", or one of "control", "out", "in" (the traced runs).
int cmd_direct(const char *id, int rounds, int chunks, int inflight, const std::string &phase = "all")
{
    unsigned vid = 0, pid = 0;
    if (sscanf(id, "%x:%x", &vid, &pid) != 2)
        return 2;
    libusb_context *ctx = nullptr;
    if (libusb_init(&ctx) != 0)
        return 1;
    libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx, uint16_t(vid), uint16_t(pid));
    if (!h || libusb_claim_interface(h, 0) != 0) {
        fprintf(stderr, "direct: cannot open %s\n", id);
        return 1;
    }
    unsigned char b[2];
    const double t0 = now_s();
    const bool all = phase == "all";
    for (int i = 0; i < rounds && (all || phase == "control"); i++)
        if (libusb_control_transfer(h, 0x80, 0, 0, 0, b, 2, 1000) != 2) {
            fprintf(stderr, "direct: control failed\n");
            return 1;
        }
    const double ctl_us = (now_s() - t0) * 1e6 / rounds;
    const double out = all || phase == "out" ? bulk_phase(ctx, h, 0x01, chunks, inflight) : 1;
    const double in = all || phase == "in" ? bulk_phase(ctx, h, 0x81, chunks, inflight) : 1;
    printf("direct control_us %.2f bulk_out_mibs %.1f bulk_in_mibs %.1f\n", ctl_us, out, in);
    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_exit(ctx);
    return out > 0 && in > 0 ? 0 : 1;
}

// ---- TCP over the link ------------------------------------------------------

bool full(int fd, void *p, size_t n, bool rd)
{
    char *c = static_cast<char *>(p);
    while (n) {
        const ssize_t r = rd ? read(fd, c, n) : write(fd, c, n);
        if (r <= 0)
            return false;
        c += r;
        n -= size_t(r);
    }
    return true;
}

// Ping-pong: 64-byte messages echoed; stream: a 4-byte chunk count, the
// chunks, a 1-byte answer.
int cmd_tcp_serve(int port)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 4) != 0)
        return 1;
    printf("listening\n");
    fflush(stdout);
    for (int conn = 0; conn < 2; conn++) {
        int c = accept(l, nullptr, nullptr);
        if (c < 0)
            return 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char m[64];
        if (conn == 0) {
            while (full(c, m, sizeof m, true) && full(c, m, sizeof m, false)) {
            }
        } else {
            uint32_t n = 0;
            std::vector<char> buf(65536);
            if (full(c, &n, 4, true)) {
                for (uint32_t i = 0; i < n && full(c, buf.data(), buf.size(), true); i++) {
                }
                full(c, m, 1, false);
            }
        }
        close(c);
    }
    return 0;
}

int connect_to(const char *host, int port)
{
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, host, &a.sin_addr);
    for (int i = 0; i < 100; i++) {
        if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return c;
        }
        close(c);
        c = socket(AF_INET, SOCK_STREAM, 0);
        usleep(50000);
    }
    return -1;
}

int cmd_tcp_client(const char *host, int port, int rounds, int chunks)
{
    int c = connect_to(host, port);
    if (c < 0)
        return 1;
    char m[64] = {};
    double t0 = now_s();
    for (int i = 0; i < rounds; i++)
        if (!full(c, m, sizeof m, false) || !full(c, m, sizeof m, true))
            return 1;
    const double rtt_us = (now_s() - t0) * 1e6 / rounds;
    close(c);
    c = connect_to(host, port);
    if (c < 0)
        return 1;
    std::vector<char> buf(65536, 'x');
    uint32_t n = uint32_t(chunks);
    t0 = now_s();
    full(c, &n, 4, false);
    for (int i = 0; i < chunks; i++)
        if (!full(c, buf.data(), buf.size(), false))
            return 1;
    if (!full(c, m, 1, true))
        return 1;
    const double mibs = chunks * 65536.0 / (1 << 20) / (now_s() - t0);
    close(c);
    printf("tcp rtt_us %.2f stream_mibs %.1f\n", rtt_us, mibs);
    return 0;
}

// ---- per-process counters ------------------------------------------------------

// The first process below root (root included) whose name is comm, or -1.
pid_t find_below(pid_t root, const std::string &comm)
{
    std::map<pid_t, std::pair<pid_t, std::string>> procs; // pid -> (ppid, comm)
    DIR *d = opendir("/proc");
    if (!d)
        return -1;
    while (dirent *e = readdir(d)) {
        const pid_t pid = atoi(e->d_name);
        if (pid <= 0)
            continue;
        FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
        if (!f)
            continue;
        char line[1024] = "";
        const bool got = fgets(line, sizeof line, f) != nullptr;
        fclose(f);
        const char *open = got ? strchr(line, '(') : nullptr;
        const char *close_p = got ? strrchr(line, ')') : nullptr;
        if (!open || !close_p || close_p < open)
            continue;
        int ppid = 0;
        if (sscanf(close_p + 1, " %*c %d", &ppid) != 1)
            continue;
        procs[pid] = {pid_t(ppid), std::string(open + 1, close_p)};
    }
    closedir(d);
    // Breadth first from root.
    std::vector<pid_t> todo{root};
    for (size_t i = 0; i < todo.size() && i < 4096; i++) {
        auto it = procs.find(todo[i]);
        if (it != procs.end() && it->second.second == comm)
            return todo[i];
        for (const auto &[pid, pc] : procs)
            if (pc.first == todo[i])
                todo.push_back(pid);
    }
    return -1;
}

// Nanoseconds on a CPU of all of pid's live threads (schedstat), or -1.
double cpu_ns(pid_t pid)
{
    if (pid <= 0)
        return -1;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    double sum = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        FILE *f = fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
        if (!f)
            continue;
        unsigned long long ns = 0;
        if (fscanf(f, "%llu", &ns) == 1)
            sum += double(ns);
        fclose(f);
    }
    closedir(d);
    return sum;
}

// Whether every thread of pid has a tracer.
bool all_traced(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    bool all = true, any = false;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        any = true;
        FILE *f = fopen((dir + "/" + e->d_name + "/status").c_str(), "r");
        char line[256];
        int tracer = 0;
        while (f && fgets(line, sizeof line, f))
            if (sscanf(line, "TracerPid: %d", &tracer) == 1)
                break;
        if (f)
            fclose(f);
        if (tracer == 0)
            all = false;
    }
    closedir(d);
    return any && all;
}

// System calls of one process while traced: the total and each call's count.
struct SyscallCount {
    bool ok = false;
    long total = 0;
    std::map<std::string, long> by_name;
};

SyscallCount parse_strace_summary(const std::string &file);

// strace -f -c on a running process, from start() to stop().
class Tracer {
public:
    bool start(pid_t pid, const std::string &file)
    {
        file_ = file;
        unlink(file.c_str());
        if (pid <= 0)
            return false;
        proc_ = testbed::spawn({"strace", "-f", "-c", "-q", "-o", file, "-p", std::to_string(pid)});
        if (!proc_)
            return false;
        return e2e::wait_until([&] { return all_traced(pid) || !proc_->running(); }, 20000) && proc_->running();
    }
    SyscallCount stop()
    {
        SyscallCount c;
        if (!proc_)
            return c;
        proc_->signal(SIGINT);
        if (!proc_->wait(20000))
            return c;
        proc_.reset();
        return parse_strace_summary(file_);
    }

private:
    std::string file_;
    std::unique_ptr<testbed::Process> proc_;
};

// The summary strace -c wrote to file.
SyscallCount parse_strace_summary(const std::string &file)
{
    SyscallCount c;
    {
        FILE *f = fopen(file.c_str(), "r");
        if (!f)
            return c;
        char line[512];
        while (fgets(line, sizeof line, f)) {
            // "% time seconds usecs/call calls errors syscall"; errors may be blank.
            std::istringstream in(line);
            std::vector<std::string> w;
            std::string t;
            while (in >> t)
                w.push_back(t);
            if (w.size() < 5 || !isdigit(static_cast<unsigned char>(w[0][0])))
                continue;
            const long calls = atol(w[3].c_str());
            if (w.back() == "total") {
                c.total = calls;
                c.ok = true;
            } else {
                c.by_name[w.back()] = calls;
            }
        }
        fclose(f);
        return c;
    }
}

// The calls a count is made of, most frequent first: "name n.n, ...".
std::string top_calls(const SyscallCount &c, double per, size_t n = 12)
{
    std::vector<std::pair<long, std::string>> v;
    for (const auto &[name, calls] : c.by_name)
        v.push_back({calls, name});
    std::sort(v.rbegin(), v.rend());
    std::string s;
    char b[96];
    for (size_t i = 0; i < v.size() && i < n; i++) {
        snprintf(b, sizeof b, "%s%s %.1f", i ? ", " : "", v[i].second.c_str(), double(v[i].first) / per);
        s += b;
    }
    return s;
}

// ---- the run ------------------------------------------------------------------

// "key value key value ..." of a result line.
std::map<std::string, double> fields(const std::string &line)
{
    std::map<std::string, double> f;
    std::istringstream in(line);
    std::string k, v;
    while (in >> k >> v)
        f[k] = atof(v.c_str());
    return f;
}

std::string find_line(const std::string &out, const std::string &prefix)
{
    size_t p = out.find(prefix);
    if (p == std::string::npos)
        return "";
    size_t e = out.find('\n', p);
    return out.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

// The control request every pass times: GET_STATUS of the device (the
// client daemon forwards it; descriptors would be answered from its cache).
const char *const kControlSetup = "setup=8000000000000200";

struct StandIn {
    bool ok = false;
    double avg_us = 0, median_us = 0;
};

// The stand-in alone: vhcemu's USB core in a host of its own, with
// linkbridge in the client daemon's place answering the control request
// itself (nothing reaches a device), timed at the same boundary as the
// remote pass. Its round trip is what the stand-in (core, preload exchange,
// the answering program's link calls) costs a request by itself.
StandIn standin_pass(int rounds)
{
    StandIn res;
    std::string err;
    auto host = testbed::Host::create({.name = "standin"}, &err);
    if (!host) {
        fprintf(stderr, "e2e_bench: stand-in host: %s\n", err.c_str());
        return res;
    }
    const std::string bin = testbed::bin_dir();
    const std::string ctl_path = testbed::scratch_dir() + "/standin-" + std::to_string(getpid()) + ".ctl";
    auto vhc = host->spawn({bin + "/vhcemu", "--auto-enumerate", "--control", ctl_path, "--timeout", "900", "--",
                            "/bin/sleep", "900"});
    if (!vhc) {
        fprintf(stderr, "e2e_bench: stand-in: vhcemu does not start\n");
        return res;
    }
    testbed::EmuControl ctl(ctl_path);
    std::vector<std::string> env;
    if (!e2e::wait_until([&] { return ctl.command("env", &env, 2000) == 0 || !vhc->running(); }, 15000) ||
        !vhc->running()) {
        fprintf(stderr, "e2e_bench: stand-in: vhcemu does not answer:\n%s\n", vhc->output().c_str());
        return res;
    }
    testbed::EmuOptions eo;
    eo.devices = {"loop"};
    eo.host = host.get();
    for (const std::string &v : env)
        if (v.rfind("LD_PRELOAD=", 0) == 0 || v.rfind("VHCEMU_LINK=", 0) == 0)
            eo.spawn.env.push_back(v);
    auto emu = testbed::Emulator::start(eo, {bin + "/linkbridge", "--answer", "1209:0d05"}, &err);
    if (!emu) {
        fprintf(stderr, "e2e_bench: stand-in: emulator: %s\n", err.c_str());
        return res;
    }
    std::vector<std::string> r;
    if (ctl.command("wait-device 1 30000", &r, 35000) != 0 || r.empty() ||
        r[0].find("state configured") == std::string::npos) {
        fprintf(stderr, "e2e_bench: stand-in: no device: %s\n%s\n", r.empty() ? "" : r.back().c_str(),
                emu->process().output().c_str());
        return res;
    }
    r.clear();
    const int st = ctl.command("bench 1 " + std::to_string(rounds) + " 1 control 0 2 " + kControlSetup, &r, 600000);
    if (st != 0 || r.empty() || r[0].rfind("bench ", 0) != 0 || r[0].find("errors 0 ") == std::string::npos) {
        fprintf(stderr, "e2e_bench: stand-in bench: %s\n", r.empty() ? "" : r.back().c_str());
        return res;
    }
    auto f = fields(r[0].substr(6));
    res.avg_us = f["rtt_avg_us"];
    res.median_us = f["rtt_median_us"];
    std::vector<std::string> v;
    ctl.command("violations", &v);
    res.ok = v.empty();
    if (!v.empty())
        fprintf(stderr, "e2e_bench: stand-in violations: %s\n", v[0].c_str());
    emu.reset();
    vhc->stop(5000);
    return res;
}

int run(int rounds, int chunks, int inflight)
{
    const std::string self = testbed::bin_dir() + "/e2e_bench";
    const std::string loop_id = "1209:0d05";
    std::string out, err;

    // Direct: libusb under the emulator, on a host of its own.
    double d_ctl = 0, d_out = 0, d_in = 0;
    double direct_calls[3] = {-1, -1, -1}; // per request, traced
    int direct_counts[3] = {1, 1, 1};
    SyscallCount direct_by_call[3];
    {
        auto host = testbed::Host::create({.name = "direct"}, &err);
        testbed::EmuOptions eo;
        eo.devices = {"loop"};
        eo.host = host.get();
        auto emu = host ? testbed::Emulator::start(eo, {}, &err) : nullptr;
        if (!emu) {
            fprintf(stderr, "e2e_bench: emulator: %s\n", err.c_str());
            return 1;
        }
        const int st = emu->run({self, "direct", loop_id, std::to_string(rounds), std::to_string(chunks),
                                 std::to_string(inflight)},
                                600000, &out);
        auto f = fields(find_line(out, "direct ").substr(std::min<size_t>(7, find_line(out, "direct ").size())));
        if (daemon_test::exit_code(st) != 0 || f.empty()) {
            fprintf(stderr, "e2e_bench: direct run failed:\n%s\n", out.c_str());
            return 1;
        }
        d_ctl = f["control_us"], d_out = f["bulk_out_mibs"], d_in = f["bulk_in_mibs"];
        // The same requests traced: what libusb and the emulated device
        // cost in system calls, which the server daemon pays as well.
        const char *names[3] = {"control", "out", "in"};
        const int counts[3] = {std::min(rounds, 500), chunks, chunks};
        for (int ph = 0; ph < 3; ph++) {
            const std::string file = testbed::scratch_dir() + "/strace-direct-" + names[ph];
            emu->run({"strace", "-f", "-c", "-q", "-o", file, self, "direct", loop_id,
                      std::to_string(counts[ph]), std::to_string(chunks), std::to_string(inflight), names[ph]},
                     600000, &out);
            const SyscallCount c = parse_strace_summary(file);
            direct_calls[ph] = c.ok ? double(c.total) / counts[ph] : -1;
            direct_by_call[ph] = c;
            direct_counts[ph] = counts[ph];
        }
    }

    // The stand-in answering the same control request itself.
    const StandIn standin = standin_pass(rounds);
    if (!standin.ok)
        return 1;

    e2e::Pair p;
    if (!p.create() || !p.start_server({"loop"}, {{0x1209, 0x0d05}}, {"-B", "-v", "sys:debug,net:error,usb:error"}) ||
        !p.start_client("device auto\n", "error")) {
        fprintf(stderr, "e2e_bench: set-up failed: %s\n", p.logs().c_str());
        return 1;
    }
    auto ports = p.wait_configured(1, 60000);
    if (ports.size() != 1) {
        fprintf(stderr, "e2e_bench: no device: %s\n", p.logs().c_str());
        return 1;
    }
    const std::string port = std::to_string(ports[0]);
    const pid_t pids[3] = {find_below(p.srv->process().pid(), "mvtessard"), find_below(p.cli->pid(), "mqtessard"),
                           find_below(p.stand_in->pid(), "vhcemu")};
    double cpu_us[3][3] = {}; // [phase][process], per request
    auto bench = [&](const std::string &args) {
        double before[3];
        for (int i = 0; i < 3; i++)
            before[i] = cpu_ns(pids[i]);
        auto r = p.lines("bench " + port + " " + args, 600000);
        if (!r.empty() && r[0].rfind("bench ", 0) == 0) {
            const auto f = fields(r[0].substr(6));
            static int phase = 0;
            const double n = f.count("count") ? f.at("count") : 0;
            for (int i = 0; i < 3 && phase < 3 && n > 0; i++)
                cpu_us[phase][i] = before[i] < 0 ? -1 : (cpu_ns(pids[i]) - before[i]) / 1e3 / n;
            phase++;
        }
        std::string line = r.empty() ? "" : r[0];
        if (line.rfind("bench ", 0) != 0 || line.find("errors 0 ") == std::string::npos) {
            fprintf(stderr, "e2e_bench: bench %s: %s\n%s\n", args.c_str(), line.c_str(), p.logs().c_str());
            return std::map<std::string, double>{};
        }
        return fields(line.substr(6));
    };
    auto ctl = bench(std::to_string(rounds) + " 1 control 0 2 " + kControlSetup);
    auto out_b = bench(std::to_string(chunks) + " " + std::to_string(inflight) + " bulk 0x01 65536 pattern=0");
    auto in_b = bench(std::to_string(chunks) + " " + std::to_string(inflight) + " bulk 0x81 65536 check=0");
    if (ctl.empty() || out_b.empty() || in_b.empty())
        return 1;

    // The traced pass: the same requests (fewer control rounds) with strace
    // counting each daemon's calls; its times are not looked at.
    const int traced_rounds = std::min(rounds, 500);
    const std::string phase_args[3] = {
        std::to_string(traced_rounds) + " 1 control 0 2 " + kControlSetup,
        std::to_string(chunks) + " " + std::to_string(inflight) + " bulk 0x01 65536 pattern=0",
        std::to_string(chunks) + " " + std::to_string(inflight) + " bulk 0x81 65536 check=0"};
    const int phase_count[3] = {traced_rounds, chunks, chunks};
    SyscallCount calls[3][2]; // [phase][server, client]
    bool traced = access("/usr/bin/strace", X_OK) == 0 || access("/bin/strace", X_OK) == 0;
    for (int ph = 0; ph < 3 && traced; ph++) {
        Tracer tr[2];
        for (int i = 0; i < 2 && traced; i++)
            traced = tr[i].start(pids[i], p.dir + "/strace-" + std::to_string(ph) + "-" + std::to_string(i));
        if (traced && p.lines("bench " + port + " " + phase_args[ph], 600000).empty())
            traced = false;
        for (int i = 0; i < 2; i++)
            calls[ph][i] = tr[i].stop();
        traced = traced && calls[ph][0].ok && calls[ph][1].ok;
    }
    const auto violations = p.violations();

    // TCP over the same link: the server host listens, the client host talks.
    auto serve = p.server->spawn({self, "tcp-serve", "34999"});
    if (!serve || !serve->wait_output("listening", 10000)) {
        fprintf(stderr, "e2e_bench: tcp server does not start\n");
        return 1;
    }
    int st = p.client->run({self, "tcp-client", p.client->peer(), "34999", std::to_string(rounds), std::to_string(chunks)},
                           600000, &out);
    auto t = fields(find_line(out, "tcp ").substr(std::min<size_t>(4, find_line(out, "tcp ").size())));
    if (daemon_test::exit_code(st) != 0 || t.empty()) {
        fprintf(stderr, "e2e_bench: tcp run failed:\n%s\n", out.c_str());
        return 1;
    }

    const double r_ctl = ctl["rtt_avg_us"], r_out = out_b["mib_per_second"], r_in = in_b["mib_per_second"];
    const double tcp_rtt = t["rtt_us"];
    const double added = r_ctl - d_ctl - tcp_rtt;
    const double daemons = r_ctl - d_ctl - standin.avg_us;
    printf("only this project's path is measured: no other implementation runs beside it\n");
    printf("control round trip (GET_STATUS), %d rounds, one at a time:\n", rounds);
    printf("  remote, at the kernel link     %9.1f us (median %.1f)\n", r_ctl, ctl["rtt_median_us"]);
    printf("  direct, libusb on the server   %9.1f us\n", d_ctl);
    printf("  stand-in alone, it answers     %9.1f us (median %.1f; the kernel-link stand-in's own round trip)\n",
           standin.avg_us, standin.median_us);
    printf("  TCP ping-pong over the link    %9.1f us\n", tcp_rtt);
    printf("  added by both daemons          %9.1f us   ratio to TCP ping-pong %.2f (goal <= 2)\n", added,
           added / tcp_rtt);
    printf("  both daemons, less stand-in    %9.1f us (remote - direct - stand-in alone; goal < 300)\n", daemons);
    printf("bulk 64 KiB x %d, %d in flight:\n", chunks, inflight);
    printf("  remote OUT %8.1f MiB/s  IN %8.1f MiB/s\n", r_out, r_in);
    printf("  direct OUT %8.1f MiB/s  IN %8.1f MiB/s\n", d_out, d_in);
    printf("  TCP stream %8.1f MiB/s\n", t["stream_mibs"]);
    printf("  ratio remote/direct OUT %.2f  IN %.2f (goal >= 0.9)\n", r_out / d_out, r_in / d_in);
    printf("per request                         control  bulk OUT   bulk IN\n");
    const char *who[3] = {"server daemon", "client daemon", "kernel-link stand-in"};
    for (int i = 0; i < 3; i++)
        printf("  CPU us, %-22s %9.1f %9.1f %9.1f\n", who[i], cpu_us[0][i], cpu_us[1][i], cpu_us[2][i]);
    if (!traced) {
        printf("  system calls: not counted (strace missing or unable to attach)\n");
    } else {
        auto get = [](const SyscallCount &c, const char *n) {
            auto it = c.by_name.find(n);
            return it == c.by_name.end() ? 0L : it->second;
        };
        double own[3][2], exch[3];
        for (int ph = 0; ph < 3; ph++) {
            const SyscallCount &cl = calls[ph][1];
            // The preload's exchange: a sendmsg, then recvmsg (and recvfrom
            // for a long reply) where the real link makes one ioctl.
            exch[ph] = double(get(cl, "sendmsg"));
            own[ph][0] = double(calls[ph][0].total) / phase_count[ph];
            own[ph][1] = (double(cl.total) - double(get(cl, "recvmsg")) - double(get(cl, "recvfrom"))) / phase_count[ph];
            exch[ph] /= phase_count[ph];
        }
        printf("  system calls, server daemon, all %9.1f %9.1f %9.1f\n", own[0][0], own[1][0], own[2][0]);
        printf("  system calls, libusb direct      %9.1f %9.1f %9.1f (libusb and the emulated device)\n",
               direct_calls[0], direct_calls[1], direct_calls[2]);
        printf("  system calls, server daemon      %9.1f %9.1f %9.1f (its own: all less direct; goal: control <= 8)\n",
               own[0][0] - direct_calls[0], own[1][0] - direct_calls[1], own[2][0] - direct_calls[2]);
        // The emulated device's preload (umockdev) swaps the signal mask
        // around each read, write and ioctl it intercepts: calls of the stand-in,
        // not of the daemon, which changes no mask on a request's road.
        double mask[3];
        for (int ph = 0; ph < 3; ph++)
            mask[ph] = (double(get(calls[ph][0], "rt_sigprocmask")) / phase_count[ph]) -
                       (direct_by_call[ph].ok ? double(get(direct_by_call[ph], "rt_sigprocmask")) / direct_counts[ph] : 0);
        printf("  system calls, server daemon      %9.1f %9.1f %9.1f (its own less the emulator's signal-mask "
               "swaps around them)\n",
               own[0][0] - direct_calls[0] - mask[0], own[1][0] - direct_calls[1] - mask[1],
               own[2][0] - direct_calls[2] - mask[2]);
        printf("  system calls, client daemon      %9.1f %9.1f %9.1f (goal: control <= 8, IN <= 12; each link "
               "exchange as one ioctl)\n",
               own[0][1], own[1][1], own[2][1]);
        printf("  kernel-link exchanges            %9.1f %9.1f %9.1f\n", exch[0], exch[1], exch[2]);
        const char *phase_name[3] = {"control", "bulk OUT", "bulk IN"};
        for (int ph = 0; ph < 3; ph++) {
            for (int i = 0; i < 2; i++)
                printf("  %-8s %s: %s\n", phase_name[ph], i ? "client" : "server",
                       top_calls(calls[ph][i], phase_count[ph]).c_str());
            if (direct_by_call[ph].ok)
                printf("  %-8s direct: %s\n", phase_name[ph], top_calls(direct_by_call[ph], direct_counts[ph]).c_str());
        }
    }
    printf("kernel-link violations: %zu\n", violations.size());
    return violations.empty() ? 0 : 1;
}

// The main job's part: a mass-storage device shared by the server daemon,
// connected by the client daemon, enumerated by the stand-in's USB core,
// then written and read back through both daemons with the data compared.
int cmd_msc_demo(int mib)
{
    e2e::Pair p;
    printf("main: two linked test hosts: server (mvtessard, emulated mass storage), client (mqtessard, kernel-link "
           "stand-in)\n");
    if (!p.create() || !p.start_server({"msc:size=16M"}, {{0x1209, 0x0d01}}) || !p.start_client("device auto\n", "info")) {
        fprintf(stderr, "main: set-up failed: %s\n", p.logs().c_str());
        return 1;
    }
    auto ports = p.wait_configured(1, 60000);
    if (ports.size() != 1) {
        fprintf(stderr, "main: the device was not enumerated: %s\n", p.logs().c_str());
        return 1;
    }
    const std::string port = std::to_string(ports[0]);
    printf("main: the client daemon attached the device; the USB core enumerated it:\n");
    for (const std::string &l : p.lines("device " + port))
        printf("  %s\n", l.substr(0, 120).c_str());
    uint32_t tag = 1;
    auto cbw = [&](bool write, uint32_t lba) {
        std::vector<uint8_t> b(31);
        const uint32_t w[3] = {0x43425355, tag++, 65536};
        for (int k = 0; k < 3; k++)
            for (int i = 0; i < 4; i++)
                b[size_t(k * 4 + i)] = uint8_t(w[k] >> (8 * i));
        b[12] = write ? 0 : 0x80;
        b[14] = 10;
        const uint8_t cdb[10] = {uint8_t(write ? 0x2a : 0x28), 0, uint8_t(lba >> 24), uint8_t(lba >> 16),
                                 uint8_t(lba >> 8), uint8_t(lba), 0, 0, 128, 0};
        std::copy(cdb, cdb + 10, b.begin() + 15);
        return e2e::hex(b);
    };
    const int chunks = mib * 16;
    auto step = [&](const std::string &args, uint32_t length) {
        e2e::Done d = p.xfer(port + " " + args);
        if (!d.ok || d.status != 0 || d.length != length) {
            fprintf(stderr, "main: %s: status %d length %u\n%s\n", args.c_str(), d.status, d.length, p.logs().c_str());
            exit(1);
        }
        return d.data;
    };
    const double t0 = now_s();
    for (int c = 0; c < chunks; c++) {
        step("bulk 0x02 31 data=" + cbw(true, uint32_t(c) * 128), 31);
        step("bulk 0x02 65536 pattern=" + std::to_string(c * 7), 65536);
        step("bulk 0x81 13", 13);
    }
    const double t1 = now_s();
    int bad = 0;
    for (int c = 0; c < chunks; c++) {
        step("bulk 0x02 31 data=" + cbw(false, uint32_t(c) * 128), 31);
        if (step("bulk 0x81 65536", 65536) != e2e::pattern_hex(unsigned(c * 7), 65536))
            bad++;
        step("bulk 0x81 13", 13);
    }
    const double t2 = now_s();
    printf("main: wrote %d MiB in %.2f s, read it back in %.2f s: %s\n", mib, t1 - t0, t2 - t1,
           bad ? "DATA DIFFERS" : "data equal");
    const auto v = p.violations();
    printf("main: kernel-link violations: %zu\n", v.size());
    return bad || !v.empty() ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 2 && !strcmp(argv[1], "direct") && (argc == 6 || argc == 7))
        return cmd_direct(argv[2], atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), argc == 7 ? argv[6] : "all");
    if (argc == 3 && !strcmp(argv[1], "msc"))
        return cmd_msc_demo(atoi(argv[2]) > 0 ? atoi(argv[2]) : 4);
    if (argc == 3 && !strcmp(argv[1], "tcp-serve"))
        return cmd_tcp_serve(atoi(argv[2]));
    if (argc == 6 && !strcmp(argv[1], "tcp-client"))
        return cmd_tcp_client(argv[2], atoi(argv[3]), atoi(argv[4]), atoi(argv[5]));
    const int rounds = argc > 1 ? atoi(argv[1]) : 2000;
    const int chunks = argc > 2 ? atoi(argv[2]) : 128;
    const int inflight = argc > 3 ? atoi(argv[3]) : 4;
    if (rounds < 1 || chunks < 1 || chunks > 128 || inflight < 1 || inflight > 64) {
        fprintf(stderr, "usage: e2e_bench [ROUNDS [CHUNKS [INFLIGHT]]]\n");
        return 2;
    }
    return run(rounds, chunks, inflight);
}
