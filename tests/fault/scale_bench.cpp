// Scale benchmark (a program, not a test): one server host with many
// emulated sticks shared by mvtessard, and many client hosts, each linked to
// the server host by a link of its own and running mqtessard under the
// kernel-link stand-in. Client k connects the server and, while there are
// sticks, the k-th stick; the first few stream checked rounds to their
// stick. Prints, as clients and devices grow, the server daemon's memory,
// descriptors, threads and idle CPU; then, while streaming, the server's
// CPU per request; last, the idle CPU of every daemon.
//
//   scale_bench [--clients N] [--devices D] [--streams S] [--seconds T]
//
// Defaults: 50 clients, 30 sticks, 4 streams, 10 s. Needs root, like the
// test bed.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testbed/fault.h"
#include "testbed/testbed.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string bin(const std::string &name) { return testbed::bin_dir() + "/" + name; }

// CPU time (user + system) of a process, in seconds.
double cpu_s(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), {});
    const size_t close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream is(all.substr(close + 2));
    std::string field;
    unsigned long long ut = 0, st = 0;
    for (int i = 3; i <= 15 && is >> field; i++) {
        if (i == 14) ut = std::stoull(field);
        if (i == 15) st = std::stoull(field);
    }
    return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

int threads(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// CPU share (percent of one core) of each pid over `span`.
std::vector<double> cpu_share(const std::vector<pid_t> &pids, std::chrono::milliseconds span)
{
    std::vector<double> a;
    for (pid_t p : pids) a.push_back(cpu_s(p));
    std::this_thread::sleep_for(span);
    std::vector<double> out;
    for (size_t i = 0; i < pids.size(); i++) out.push_back((cpu_s(pids[i]) - a[i]) * 100000.0 / double(span.count()));
    return out;
}

struct Client {
    std::unique_ptr<testbed::Host> host;
    std::unique_ptr<testbed::Process> daemon;   // vhcemu with mqtessard under it
    std::string vhc;
    pid_t pid = -1;                             // mqtessard
};

bool configured_ports(testbed::EmuControl &vhc, int *n)
{
    std::vector<std::string> lines;
    if (vhc.command("devices", &lines, 3000) != 0) return false;
    *n = 0;
    for (auto &l : lines)
        if (l.find("state configured") != std::string::npos) (*n)++;
    return true;
}

int arg(int argc, char **argv, const char *name, int def)
{
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], name) == 0) return atoi(argv[i + 1]);
    return def;
}

} // namespace

int main(int argc, char **argv)
{
    const int n_clients = arg(argc, argv, "--clients", 50);
    const int n_devices = arg(argc, argv, "--devices", 30);
    const int n_streams = arg(argc, argv, "--streams", 4);
    const int seconds = arg(argc, argv, "--seconds", 10);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string err;
    auto server = testbed::Host::create({.name = "server"}, &err);
    if (!server) { fprintf(stderr, "scale_bench: %s\n", err.c_str()); return 1; }
    std::string rules =
        "CREATE TABLE IF NOT EXISTS tab_dev (id INTEGER, name TEXT, vid INTEGER, pid INTEGER, rev INTEGER, "
        "serial TEXT, location INTEGER, cls INTEGER, subcls INTEGER, prot INTEGER, flags INTEGER, "
        "override_serial TEXT, override_name TEXT, password TEXT, \"interface\" INTEGER);"
        "INSERT INTO tab_dev VALUES (1, 'dev', 4617, 3329, -1, '', 0, 65535, 65535, 65535, 65, '', '', '', -1);";
    std::string out;
    if (server->run({"sqlite3", "/etc/mvtessar.db", rules}, 30000, &out) != 0) {
        fprintf(stderr, "scale_bench: sharing rules: %s\n", out.c_str());
        return 1;
    }
    testbed::EmuOptions eo;
    for (int d = 1; d <= n_devices; d++)
        eo.devices.push_back("msc:id=s" + std::to_string(d) + ",bus=" + std::to_string(1 + (d - 1) / 15) +
                             ",port=" + std::to_string(1 + (d - 1) % 15) + ",serial=S" + std::to_string(d) +
                             ",size=256K");
    eo.host = server.get();
    eo.timeout_s = 3600;
    auto emu = testbed::Emulator::start(eo, {bin("mvtessard"), "-B", "-v", "none"}, &err);
    if (!emu) { fprintf(stderr, "scale_bench: %s\n", err.c_str()); return 1; }
    const pid_t srv = testbed::find_descendant(getpid(), "mvtessard", 10000);
    if (srv <= 0) { fprintf(stderr, "scale_bench: no server daemon\n"); return 1; }
    std::this_thread::sleep_for(2s);   // let the daemon settle before the first figures

    printf("scale: %d sticks on the server, up to %d client hosts\n\n", n_devices, n_clients);
    printf("%8s %8s %10s %6s %8s %10s %10s\n", "clients", "devices", "rss KiB", "fds", "threads", "idle cpu%",
           "setup s");
    auto row = [&](int clients, int devices, double setup_s) {
        const double idle = cpu_share({srv}, 3000ms)[0];
        printf("%8d %8d %10ld %6d %8d %10.2f %10.1f\n", clients, devices, testbed::rss_kib(srv),
               testbed::fd_count(srv), threads(srv), idle, setup_s);
    };
    row(0, 0, 0);

    std::vector<Client> clients;
    const std::vector<int> marks = {1, 5, 10, 25, 50, 100, 200};
    auto t_step = Clock::now();
    for (int k = 1; k <= n_clients; k++) {
        Client c;
        c.host = testbed::Host::create({.name = "client" + std::to_string(k)}, &err);
        if (!c.host) { fprintf(stderr, "scale_bench: client %d: %s\n", k, err.c_str()); break; }
        // A link of its own: tb<k> on the server, tb0 on the client, 10.214.k.0/24.
        const std::string net = "10." + std::to_string(214 + k / 250) + "." + std::to_string(k % 250) + ".";
        const std::string dev = "tb" + std::to_string(k);
        bool ok = server->run({"ip", "link", "add", dev, "type", "veth", "peer", "name", "tb0", "netns",
                               std::to_string(c.host->holder())}, 5000, &out) == 0 &&
                  server->run({"ip", "addr", "add", net + "1/24", "dev", dev}, 5000, &out) == 0 &&
                  server->run({"ip", "link", "set", dev, "up"}, 5000, &out) == 0 &&
                  c.host->run({"ip", "addr", "add", net + "2/24", "dev", "tb0"}, 5000, &out) == 0 &&
                  c.host->run({"ip", "link", "set", "tb0", "up"}, 5000, &out) == 0;
        if (!ok) { fprintf(stderr, "scale_bench: link %d: %s\n", k, out.c_str()); break; }
        const std::string conf = testbed::scratch_dir() + "/scale-client-" + std::to_string(k) + ".conf";
        std::string text = "server " + net + "1 auto\n";
        if (k <= n_devices) text += "device auto serial S" + std::to_string(k) + "\n";
        std::ofstream(conf) << text;
        c.vhc = testbed::scratch_dir() + "/scale-vhc-" + std::to_string(k) + ".ctl";
        c.daemon = c.host->spawn({bin("vhcemu"), "--auto-enumerate", "--control", c.vhc, "--timeout", "3600", "--",
                                  bin("mqtessard"), "-D", "-v", "none", "-i", conf});
        if (!c.daemon) { fprintf(stderr, "scale_bench: client %d cannot start\n", k); break; }
        c.pid = testbed::find_descendant(c.daemon->pid(), "mqtessard", 10000);
        clients.push_back(std::move(c));
        const bool mark = std::find(marks.begin(), marks.end(), k) != marks.end() || k == n_clients;
        if (!mark) continue;
        // Until every client that has a stick has it configured.
        const int want = std::min(k, n_devices);
        int have = 0;
        const auto end = Clock::now() + 120s;
        while (Clock::now() < end) {
            have = 0;
            for (int i = 0; i < std::min(k, n_devices); i++) {
                testbed::EmuControl vhc(clients[size_t(i)].vhc);
                int n = 0;
                if (configured_ports(vhc, &n)) have += n;
            }
            if (have >= want) break;
            std::this_thread::sleep_for(200ms);
        }
        row(k, have, std::chrono::duration<double>(Clock::now() - t_step).count());
        t_step = Clock::now();
    }

    // Streaming: the first clients with sticks run checked rounds.
    const int streams = std::min({n_streams, n_devices, int(clients.size())});
    std::vector<std::unique_ptr<testbed::Process>> loads;
    for (int i = 0; i < streams; i++)
        loads.push_back(clients[size_t(i)].host->spawn({bin("usbemu"), "--remote", clients[size_t(i)].vhc, "--timeout",
                                                        std::to_string(seconds + 60), "--", bin("usbcheck"), "rounds",
                                                        "1209:0d01", std::to_string(seconds + 30)}));
    for (auto &l : loads)
        if (l) l->wait_output("ok ", 60000);
    const double cpu0 = cpu_s(srv);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu1 = cpu_s(srv);
    long total_rounds = 0, corrupt = 0;
    for (auto &l : loads) {
        if (!l) continue;
        l->signal(SIGTERM);
        l->wait(40000);
        const std::string o = l->output();
        const size_t p = o.rfind("rounds ");
        long r = 0, okr = 0, e = 0, c = 0, op = 0;
        if (p != std::string::npos)
            sscanf(o.c_str() + p, "rounds %ld ok %ld errors %ld corrupt %ld opens %ld", &r, &okr, &e, &c, &op);
        total_rounds += r;
        corrupt += c;
    }
    // Each round: a write and a read, each three bulk requests (command,
    // data, status) through both daemons.
    const double requests = double(total_rounds) * 6;
    printf("\nstreaming: %d clients for about %d s: %ld rounds of 64 KiB written and read (%ld corrupt), "
           "%.0f requests\n", streams, seconds, total_rounds, corrupt, requests);
    printf("server: cpu %.1f%% of a core, %.1f us cpu per request, rss %ld KiB, fds %d\n",
           (cpu1 - cpu0) * 100.0 / seconds, requests > 0 ? (cpu1 - cpu0) * 1e6 / requests : 0.0,
           testbed::rss_kib(srv), testbed::fd_count(srv));

    // Idle CPU of every daemon.
    std::vector<pid_t> pids = {srv};
    for (auto &c : clients) pids.push_back(c.pid);
    const auto idle = cpu_share(pids, 5000ms);
    double sum = 0, max = 0;
    for (size_t i = 1; i < idle.size(); i++) {
        sum += idle[i];
        max = std::max(max, idle[i]);
    }
    printf("idle cpu over 5 s: server %.2f%%; %zu client daemons: sum %.2f%%, largest %.2f%%\n", idle[0],
           idle.size() - 1, sum, max);
    return 0;
}
