// The whole system in two linked test hosts, for the end-to-end tests and
// the benchmark: the server host runs mvtessard under usbemu with emulated
// devices shared by rules; the client host runs mqtessard under vhcemu, whose
// USB core enumerates what the client daemon attaches and makes transfers on
// the test's behalf (its control socket).
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testbed/testbed.h"
#include "tests/server/daemon_util.h"

namespace e2e {

using daemon_test::RunningDaemon;

// Sharing rules of the server's settings database: one per vid:pid.
inline std::string rules_sql(const std::vector<std::pair<unsigned, unsigned>> &ids)
{
    std::string s =
        "CREATE TABLE IF NOT EXISTS tab_dev (id INTEGER, name TEXT, vid INTEGER, pid INTEGER, rev INTEGER, "
        "serial TEXT, location INTEGER, cls INTEGER, subcls INTEGER, prot INTEGER, flags INTEGER, "
        "override_serial TEXT, override_name TEXT, password TEXT, \"interface\" INTEGER);\n";
    int n = 1;
    for (auto [vid, pid] : ids)
        s += "INSERT INTO tab_dev VALUES (" + std::to_string(n++) + ", 'dev', " + std::to_string(vid) + ", " +
             std::to_string(pid) + ", -1, '', 0, 65535, 65535, 65535, 65, '', '', '', -1);\n";
    return s;
}

// A finished transfer as the USB core saw it.
struct Done {
    bool ok = false; // a result came
    int status = 0;
    uint32_t length = 0;
    std::string data; // hex
    std::vector<std::string> iso; // "K OFFSET LENGTH STATUS" per packet
};

inline std::string hex(const std::vector<uint8_t> &b)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Byte i = seed + i, as the core's pattern= and check= make it.
inline std::string pattern_hex(unsigned seed, size_t n)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(seed + i);
    return hex(b);
}

template <class Pred>
bool wait_until(Pred pred, int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class Pair {
public:
    std::unique_ptr<testbed::Host> server, client;
    std::unique_ptr<RunningDaemon> srv;      // usbemu running mvtessard
    std::unique_ptr<testbed::Process> stand_in; // vhcemu (idle command)
    std::unique_ptr<testbed::Process> cli;      // mqtessard on vhcemu's controller
    std::unique_ptr<testbed::EmuControl> vhc;
    std::string dir, error;

    // The two hosts, linked (server .1, client .2).
    bool create()
    {
        server = testbed::Host::create({.name = "server"}, &error);
        if (!server)
            return false;
        client = testbed::Host::create({.name = "client"}, &error);
        if (!client)
            return false;
        if (testbed::Host::link(*server, *client, "10.213.0.0/24", &error) != 0)
            return false;
        // A directory of its own (a test program may make several pairs).
        static int made = 0;
        dir = testbed::scratch_dir() + "/pair" + std::to_string(++made);
        mkdir(dir.c_str(), 0777);
        chmod(dir.c_str(), 0777);
        return true;
    }

    // mvtessard with the devices (usbemu MODELs) and rules sharing the ids.
    bool start_server(const std::vector<std::string> &devices, const std::vector<std::pair<unsigned, unsigned>> &ids,
                      const std::vector<std::string> &args = {"-B", "-v", "sys:debug,net:warning,usb:warning"})
    {
        const std::string sql = dir + "/rules.sql";
        daemon_test::write_file(sql, rules_sql(ids));
        std::string out;
        if (server->run({"sqlite3", "/etc/mvtessar.db", ".read " + sql}, 30000, &out) != 0) {
            error = "sqlite3: " + out;
            return false;
        }
        srv = RunningDaemon::start(*server, args, devices, &error);
        if (!srv)
            return false;
        if (!srv->wait_output("entering the main loop", 30000)) {
            error = "mvtessard did not start";
            return false;
        }
        return true;
    }

    // vhcemu in the client host (its own command idles), then mqtessard
    // joining its controller, connecting to the server with the given
    // device lines.
    bool start_client(const std::string &device_lines = "device auto\n", const std::string &level = "debug",
                      const std::vector<std::string> &vhc_opts = {"--auto-enumerate"})
    {
        const std::string ctl = dir + "/vhc.ctl";
        std::vector<std::string> argv{testbed::bin_dir() + "/vhcemu", "--control", ctl, "--timeout", "900"};
        argv.insert(argv.end(), vhc_opts.begin(), vhc_opts.end());
        argv.insert(argv.end(), {"--", "/bin/sleep", "900"});
        stand_in = client->spawn(argv);
        if (!stand_in) {
            error = "vhcemu does not start";
            return false;
        }
        vhc = std::make_unique<testbed::EmuControl>(ctl);
        if (!wait_until([&] { return access(ctl.c_str(), F_OK) == 0 || !stand_in->running(); }, 15000) ||
            !stand_in->running()) {
            error = "vhcemu ended: " + stand_in->output();
            return false;
        }
        daemon_test::write_file(dir + "/client.conf", "server " + client->peer() + " auto\n" + device_lines);
        level_ = level;
        return start_daemon();
    }

    // (Re)starts mqtessard on the running controller: with import, from the
    // settings file start_client wrote; else from its settings database.
    bool start_daemon(bool import = true)
    {
        testbed::SpawnOptions opt;
        for (const std::string &l : lines("env"))
            if (l.find('=') != std::string::npos)
                opt.env.push_back(l);
        std::vector<std::string> argv{testbed::bin_dir() + "/mqtessard", "-D", "-v", level_};
        if (import)
            argv.insert(argv.end(), {"-i", dir + "/client.conf"});
        cli = client->spawn(argv, opt);
        if (!cli) {
            error = "mqtessard does not start";
            return false;
        }
        return true;
    }

    // Stops mqtessard (SIGTERM, then SIGKILL); true when it ended.
    bool stop_daemon(int sig = SIGTERM)
    {
        if (!cli)
            return true;
        cli->signal(sig);
        const bool ended = cli->wait(10000);
        old_logs_ += cli->output();
        return ended;
    }

    // A command to vhcemu; its data lines ("error ..." when it failed).
    std::vector<std::string> lines(const std::string &command, int timeout_ms = 10000)
    {
        std::vector<std::string> r;
        const int res = vhc->command(command, &r, timeout_ms);
        if (res != 0) {
            error = command + ": " + std::to_string(res) + " " + (r.empty() ? "" : r.back());
            r.clear();
            r.push_back("error " + error);
        }
        return r;
    }

    // Ports whose device the core has configured, once there are n of them.
    std::vector<unsigned> wait_configured(size_t n, int timeout_ms)
    {
        std::vector<unsigned> ports;
        wait_until(
            [&] {
                ports.clear();
                for (const std::string &l : lines("devices")) {
                    unsigned p = 0;
                    char state[32] = "";
                    if (sscanf(l.c_str(), "device %u state %31s", &p, state) == 2 && std::string(state) == "configured")
                        ports.push_back(p);
                }
                return ports.size() >= n;
            },
            timeout_ms);
        return ports;
    }

    // The port of the configured device with that vid:pid, or 0.
    unsigned port_of(unsigned vid, unsigned pid)
    {
        for (const std::string &l : lines("devices")) {
            unsigned p = 0;
            if (sscanf(l.c_str(), "device %u", &p) != 1)
                continue;
            for (const std::string &d : lines("device " + std::to_string(p))) {
                if (d.rfind("descriptor ", 0) == 0 && d.size() >= 11 + 28) {
                    const unsigned v = unsigned(strtoul((d.substr(11 + 18, 2) + d.substr(11 + 16, 2)).c_str(), nullptr, 16));
                    const unsigned q = unsigned(strtoul((d.substr(11 + 22, 2) + d.substr(11 + 20, 2)).c_str(), nullptr, 16));
                    if (v == vid && q == pid)
                        return p;
                }
            }
        }
        return 0;
    }

    // One transfer through the core, waited for.
    Done xfer(const std::string &args, int timeout_ms = 10000)
    {
        Done d;
        const auto r = lines("xfer " + args + " wait=" + std::to_string(timeout_ms), timeout_ms + 5000);
        for (const std::string &l : r) {
            if (l.rfind("done ", 0) == 0) {
                unsigned long seq = 0;
                char data[8] = "";
                int n = 0;
                if (sscanf(l.c_str(), "done %lu status %d length %u data%n", &seq, &d.status, &d.length, &n) >= 3) {
                    d.ok = true;
                    if (n > 0 && size_t(n) < l.size())
                        d.data = l.substr(size_t(n) + 1);
                }
                (void)data;
            } else if (l.rfind("iso ", 0) == 0) {
                d.iso.push_back(l.substr(4));
            }
        }
        return d;
    }

    std::vector<std::string> violations() { return lines("violations"); }

    std::string logs()
    {
        return "\n---- error: " + error + "\n---- client ----\n" + tail(old_logs_ + (cli ? cli->output() : "")) +
               "\n---- vhcemu ----\n" + tail(stand_in ? stand_in->output() : "") +
               "\n---- server ----\n" + tail(srv ? srv->output() : "");
    }

private:
    static std::string tail(const std::string &s) { return s.size() > 6000 ? s.substr(s.size() - 6000) : s; }
    std::string level_, old_logs_;
};

} // namespace e2e
