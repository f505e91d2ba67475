// Faults under the whole system: mvtessard with an emulated loop-back device
// in one test host, mqtessard under the kernel-link stand-in in another,
// linked over veth. Each case injects one fault (no route when the client
// starts, the link taken down past the keep-alive time-out, the server
// stopped and resumed, the kernel-link stand-in ending under the daemon),
// then heals it: the device comes back on its own within a bound, a request
// made during the fault completes, the stand-in records no violation (no
// "lost" request), and the idle daemon's memory and CPU stay flat. Each case
// prints its figures.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/client/client_e2e_util.h"

namespace {

constexpr unsigned VID = 0x1209, PID_LOOP = 0x0d05;
// The server's keep-alive: a 6 s time-out, a ping every 2 s.
const std::vector<std::string> kServerArgs = {"-B", "-v", "sys:debug,net:info,usb:warning", "-t", "6:2"};

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Resident memory (KiB) and CPU time (clock ticks) of a process.
long rss_kib(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

long cpu_ticks(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = s.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream in(s.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields after the name start at field 3 (state); utime is 14, stime 15.
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return utime + stime;
}

// Share of one core the process used over `ms`, in percent.
double cpu_percent(pid_t pid, int ms)
{
    const long a = cpu_ticks(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const long b = cpu_ticks(pid);
    return 100.0 * double(b - a) / double(sysconf(_SC_CLK_TCK)) / (ms / 1000.0);
}

class Faults;

struct FaultCase {
    const char *name;
    bool before_start;                    // the fault is there before the client starts
    std::function<void(Faults &)> inject; // makes the fault
    int outage_ms;                        // how long it lasts
    std::function<void(Faults &)> heal;   // ends it
    int recover_ms;                       // bound for the device to be back after the heal
    int big_outs = 0;                     // 1 MiB OUT transfers offered while the fault lasts
};

void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.name;
}

class Faults : public ::testing::TestWithParam<FaultCase> {
public:
    e2e::Pair p_;
    std::string link_;
    std::vector<std::string> notes_; // what happened during the outage

    void SetUp() override
    {
        ASSERT_TRUE(p_.create()) << p_.error;
        link_ = p_.dir + "/vhc.link";
    }
    void TearDown() override
    {
        if (!p_.vhc)
            return;
        std::string v;
        for (auto &l : p_.violations())
            v += l + "\n";
        EXPECT_EQ(v, "") << "violations of the kernel link" << p_.logs();
    }

    void ip_link(const char *state)
    {
        std::string out;
        ASSERT_EQ(testbed::exit_code(p_.client->run({"ip", "link", "set", "tb0", state}, 10000, &out)), 0) << out;
    }

    void server_signal(int sig)
    {
        const int pid = p_.srv->daemon_pid_in_host();   // signalled from inside the server host
        ASSERT_GT(pid, 0) << p_.srv->output();
        std::string out;
        ASSERT_EQ(testbed::exit_code(p_.server->run({"kill", sig == SIGSTOP ? "-STOP" : "-CONT", std::to_string(pid)},
                                                    10000, &out)),
                  0)
            << out;
    }

    std::vector<std::string> vhc_args()
    {
        return {testbed::bin_dir() + "/vhcemu", "--control", p_.dir + "/vhc.ctl", "--timeout", "900",
                "--auto-enumerate", "--link", link_, "--", "/bin/sleep", "900"};
    }

    // A fresh stand-in on the same sockets, after the old one ended.
    void restart_stand_in()
    {
        p_.stand_in = p_.client->spawn(vhc_args());
        ASSERT_NE(p_.stand_in, nullptr);
        p_.vhc = std::make_unique<testbed::EmuControl>(p_.dir + "/vhc.ctl");
        ASSERT_TRUE(e2e::wait_until(
            [&] {
                std::vector<std::string> r;
                return p_.vhc->command("status", &r, 1000) == 0;
            },
            15000))
            << p_.stand_in->output();
    }
};

TEST_P(Faults, TheDeviceComesBackAndNothingIsLost)
{
    const FaultCase &k = GetParam();
    ASSERT_TRUE(p_.start_server({"loop"}, {{VID, PID_LOOP}}, kServerArgs)) << p_.logs();
    Clock::time_point fault;
    if (k.before_start) {
        k.inject(*this);
        fault = Clock::now();
    }
    ASSERT_TRUE(p_.start_client("device auto\n", "debug", {"--auto-enumerate", "--link", link_})) << p_.logs();
    const pid_t daemon = p_.cli->pid();
    long rss_before = -1;
    std::vector<std::string> requests; // transfers made while the fault lasts
    if (!k.before_start) {
        ASSERT_EQ(p_.wait_configured(1, 60000).size(), 1u) << p_.logs();
        const unsigned port = p_.port_of(VID, PID_LOOP);
        ASSERT_NE(port, 0u) << p_.logs();
        // Some traffic before the fault, then the memory it leaves.
        e2e::Done d = p_.xfer(std::to_string(port) + " bulk 0x01 65536 pattern=7");
        ASSERT_TRUE(d.ok && d.status == 0) << d.status << p_.logs();
        d = p_.xfer(std::to_string(port) + " bulk 0x81 65536");
        ASSERT_TRUE(d.ok && d.status == 0) << d.status << p_.logs();
        rss_before = rss_kib(daemon);
        k.inject(*this);
        fault = Clock::now();
        // A request the fault catches on its way (not for a link that is gone).
        if (std::string(k.name) != "KernelLinkEnds") {
            for (int i = 0; i <= k.big_outs; i++) {
                const std::string length = i ? "1048576" : "512";
                auto r = p_.lines("xfer " + std::to_string(port) + " bulk 0x01 " + length + " pattern=1 timeout=30000");
                if (!r.empty() && r[0].rfind("urb ", 0) == 0)
                    requests.push_back(r[0].substr(4));
            }
        }
    }
    // While the fault lasts the daemon idles: no spinning, no flood of lines,
    // no memory growing with what is offered to a server that takes nothing.
    const size_t log_at_fault = p_.cli->output().size();
    long rss_peak = rss_kib(daemon);
    for (int waited = 0; waited < k.outage_ms / 2; waited += 250) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        rss_peak = std::max(rss_peak, rss_kib(daemon));
    }
    const double cpu_outage = cpu_percent(daemon, k.outage_ms / 2);
    const size_t log_growth = p_.cli->output().size() - log_at_fault;
    ASSERT_TRUE(p_.cli->running()) << p_.logs();
    k.heal(*this);
    const auto healed = Clock::now();
    ASSERT_EQ(p_.wait_configured(1, k.recover_ms).size(), 1u) << "not back" << p_.logs();
    const long long recovery = ms_since(healed);
    std::string statuses;
    for (const std::string &request : requests) {
        // Each ended, one way or another, and the stand-in saw no violation.
        auto r = p_.lines("reap " + request + " 30000", 35000);
        EXPECT_TRUE(!r.empty() && r[0].rfind("done " + request, 0) == 0) << (r.empty() ? "" : r[0]) << p_.logs();
        int status = 0;
        if (!r.empty() && sscanf(r[0].c_str(), "done %*u status %d", &status) == 1)
            statuses += " " + std::to_string(status);
    }
    const unsigned port = p_.port_of(VID, PID_LOOP);
    ASSERT_NE(port, 0u) << p_.logs();
    e2e::Done d = p_.xfer(std::to_string(port) + " bulk 0x01 65536 pattern=9");
    EXPECT_TRUE(d.ok && d.status == 0) << d.status << p_.logs();
    d = p_.xfer(std::to_string(port) + " bulk 0x81 65536");
    EXPECT_TRUE(d.ok && d.status == 0 && d.data == e2e::pattern_hex(9, 65536)) << d.status << p_.logs();
    const double cpu_idle = cpu_percent(daemon, 3000);
    const long rss_after = rss_kib(daemon);

    printf("%s: outage %d ms, device back %lld ms after the heal (%lld ms after the fault); daemon during the "
           "outage %.1f%% CPU, %zu bytes of log, RSS peak %ld KiB; idle afterwards %.1f%% CPU; RSS %ld KiB before, "
           "%ld KiB after; requests made during the fault ended with:%s\n",
           k.name, k.outage_ms, recovery, ms_since(fault) - ms_since(healed) + recovery, cpu_outage, log_growth,
           rss_peak, cpu_idle, rss_before, rss_after, statuses.c_str());
    EXPECT_LT(cpu_outage, 20.0) << p_.logs();
    EXPECT_LT(log_growth, size_t(256 * 1024));
    EXPECT_LT(cpu_idle, 20.0);
#ifndef __SANITIZE_ADDRESS__
    // (A daemon built with the address sanitizer holds freed memory back.)
    if (rss_before > 0) {
        EXPECT_LT(rss_after - rss_before, 16 * 1024L);
        // What waits for the server is bounded (16 MiB), whatever is offered.
        EXPECT_LT(rss_peak - rss_before, 40 * 1024L);
    }
#endif
    if (getenv("FAULTS_SHOW_LOG"))
        printf("%s\n", p_.cli->output().c_str());
    for (const std::string &n : notes_)
        EXPECT_NE(p_.cli->output().find(n), std::string::npos) << "not logged: " << n << p_.logs();
}

INSTANTIATE_TEST_SUITE_P(
    E2e, Faults,
    ::testing::Values(
        // The client starts while its link is down: the first attempts fail
        // inside connect() itself.
        FaultCase{"NoRouteAtStart", true,
                  [](Faults &f) {
                      f.ip_link("down");
                      f.notes_.push_back("Network is unreachable");
                  },
                  8000, [](Faults &f) { f.ip_link("up"); }, 20000},
        // The link goes away past the keep-alive time-out: the client gives
        // the connection up, and its attempts fail at once until the link
        // is back.
        FaultCase{"LinkDownPastKeepAlive", false,
                  [](Faults &f) {
                      f.ip_link("down");
                      f.notes_.push_back("timeout");
                      f.notes_.push_back("Network is unreachable");
                  },
                  14000, [](Faults &f) { f.ip_link("up"); }, 20000},
        // The server is frozen: silent past its own time-out, it is given up
        // and dialled again once it runs.
        FaultCase{"ServerStopped", false,
                  [](Faults &f) {
                      f.server_signal(SIGSTOP);
                      f.notes_.push_back("timeout");
                  },
                  14000, [](Faults &f) { f.server_signal(SIGCONT); }, 30000, 48},
        // The kernel-link stand-in ends under the daemon and a new one comes.
        FaultCase{"KernelLinkEnds", false,
                  [](Faults &f) {
                      f.p_.stand_in->signal(SIGKILL);
                      f.p_.stand_in->wait(10000);
                      f.notes_.push_back("Host Controller Link lost");
                      f.notes_.push_back("Host Controller Link is back");
                  },
                  6000, [](Faults &f) { f.restart_stand_in(); }, 45000}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
