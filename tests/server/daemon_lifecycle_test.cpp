// mvtessard's run phase and shutdown, with the real program inside test
// hosts: clean exit on SIGTERM and SIGINT (idle and with emulated devices
// open) with the shutdown steps in order, the single-instance checks,
// SIGPIPE, and the discovery datagram.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_util.h"

using namespace daemon_test;

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

const std::vector<std::string> SHUTDOWN_STEPS = {
    "run: stopping\n",
    "run: stopping the device manager\n",
    "run: unsharing all devices\n",
    "run: releasing all devices\n",
    "wait_for_device_threads: waiting for ",
    "run: stopping the libusb event thread\n",
    "run: closing the discovery socket\n",
    "run: closing the control socket\n",
    "run: releasing libudev\n",
    "run: releasing libusb\n",
    "run: stopped, 1 threads left\n",
};

void expect_shutdown_in_order(const std::string &out)
{
    auto pos = find_in_order(out, SHUTDOWN_STEPS);
    for (size_t i = 0; i < pos.size(); i++)
        EXPECT_NE(pos[i], std::string::npos) << "shutdown step missing or out of order: '"
                                             << SHUTDOWN_STEPS[i] << "' in\n"
                                             << out;
}

struct StopCase {
    int sig;
    std::vector<std::string> devices;
    const char *name;
};

void PrintTo(const StopCase &c, std::ostream *os)
{
    *os << c.name;
}

class DaemonStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(DaemonStop, CleanExitWithOrderedShutdown)
{
    const StopCase &c = GetParam();
    std::string err;
    auto host = testbed::Host::create({}, &err);
    ASSERT_NE(host, nullptr) << err;
    auto d = RunningDaemon::start(*host, {"-B", "-v", "debug"}, c.devices, &err);
    ASSERT_NE(d, nullptr) << err;
    ASSERT_TRUE(d->wait_output("entering the main loop", 10000)) << d->output();
    if (!c.devices.empty()) {
        // Wait until every device thread has opened its device.
        auto opened = [](const std::string &o) {
            size_t n = 0;
            for (size_t p = 0; (p = o.find(": successful\n", p)) != std::string::npos; p++)
                n++;
            return n;
        };
        ASSERT_TRUE(wait_until([&] { return d->output(); },
                               [&](const std::string &o) { return opened(o) >= c.devices.size(); },
                               15000))
            << d->output();
    }
    auto t0 = std::chrono::steady_clock::now();
    d->signal(c.sig);
    int code = d->wait_exit(10000);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0)
                  .count();
    std::string out = d->output();
    ASSERT_EQ(code, 0) << out;
    EXPECT_LT(ms, 5000) << "shutdown took " << ms << " ms";
    expect_shutdown_in_order(out);
    if (!c.devices.empty()) {
        // Every device thread reported its end after the devices were
        // released and before libusb's event thread was stopped.
        auto pos = find_in_order(out, {"run: releasing all devices",
                                       "devusb_counter_cb: 0 devices available",
                                       "run: stopping the libusb event thread"});
        for (size_t p : pos)
            EXPECT_NE(p, std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, DaemonStop,
    ::testing::Values(StopCase{SIGTERM, {}, "SigtermIdle"}, StopCase{SIGINT, {}, "SigintIdle"},
                      StopCase{SIGTERM, {"msc", "loop"}, "SigtermWithDevices"},
                      StopCase{SIGINT, {"kbd"}, "SigintWithDevices"}),
    [](const ::testing::TestParamInfo<StopCase> &i) { return std::string(i.param.name); });

TEST(DaemonInstance, SecondInstanceStopsAtLockThenAtControlSocket)
{
    std::string err;
    auto host = testbed::Host::create({}, &err);
    ASSERT_NE(host, nullptr) << err;
    auto first = RunningDaemon::start(*host, {"-B", "-v", "debug"}, {}, &err);
    ASSERT_NE(first, nullptr) << err;
    ASSERT_TRUE(first->wait_output("entering the main loop", 10000)) << first->output();

    std::string out;
    int status = host->run({daemon_path(), "-B"}, 10000, &out);
    EXPECT_EQ(exit_code(status), 1);
    EXPECT_NE(out.find("Only one program instance is allowed!\n"), std::string::npos) << out;

    // With the lock file gone the second daemon gets as far as the control
    // socket (on another port, so the TCP listener does not stop it first).
    ASSERT_EQ(host->run({"/bin/rm", "-f", "/tmp/mvtessard.lock"}, 5000, &out), 0) << out;
    auto second = RunningDaemon::start(*host, {"-B", "-p", "33002"}, {}, &err);
    ASSERT_NE(second, nullptr) << err;
    EXPECT_EQ(second->wait_exit(10000), 1);
    EXPECT_NE(second->output().find("E: "), std::string::npos);
    EXPECT_NE(second->output().find("probably the daemon is already running"), std::string::npos)
        << second->output();

    // Same port as the running daemon: the TCP listener fails first.
    auto third = RunningDaemon::start(*host, {"-B"}, {}, &err);
    ASSERT_NE(third, nullptr) << err;
    EXPECT_EQ(third->wait_exit(10000), 1);
    EXPECT_NE(third->output().find("failed to create listening socket"), std::string::npos)
        << third->output();

    // The first daemon is unaffected.
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait_exit(10000), 0) << first->output();
}

TEST(DaemonSignals, SigpipeIsIgnored)
{
    std::string err;
    auto host = testbed::Host::create({}, &err);
    ASSERT_NE(host, nullptr) << err;
    auto d = RunningDaemon::start(*host, {"-B", "-v", "sys:debug"}, {}, &err);
    ASSERT_NE(d, nullptr) << err;
    ASSERT_TRUE(d->wait_output("entering the main loop", 10000)) << d->output();
    int pid = d->daemon_pid();
    ASSERT_GT(pid, 0);

    // The disposition is "ignore" ...
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t p = status.find("SigIgn:\t");
    ASSERT_NE(p, std::string::npos);
    unsigned long long ign = std::stoull(status.substr(p + 8, 16), nullptr, 16);
    EXPECT_TRUE(ign & (1ull << (SIGPIPE - 1))) << status.substr(p, 30);

    // ... and a SIGPIPE does not end the daemon.
    ASSERT_EQ(kill(pid, SIGPIPE), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(d->emu().process().running());

    d->signal(SIGTERM);
    EXPECT_EQ(d->wait_exit(10000), 0) << d->output();
}

// Discovery: the first datagram leaves on the first pass of the loop, to the
// peer host over the test link; with -B none is sent.
TEST(DaemonDiscovery, FirstDatagramAndDisabled)
{
    struct DCase {
        std::vector<std::string> args;
        bool expect_datagram;
        const char *hex;
    };
    const std::vector<DCase> cases = {
        // port 33000, product 0x00060200, protocol 0x00050102, no password
        {{}, true, "e8800000000206000201050000000000"},
        // port 12345 with a password
        {{"-p", "12345", "-P", "pw"}, true, "39300000000206000201050001000000"},
        {{"-B"}, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "default" : c.args[0]);
        std::string err;
        auto server = testbed::Host::create({"srv"}, &err);
        ASSERT_NE(server, nullptr) << err;
        auto client = testbed::Host::create({"cli"}, &err);
        ASSERT_NE(client, nullptr) << err;
        ASSERT_EQ(testbed::Host::link(*server, *client, "10.213.7.0/24", &err), 0) << err;

        auto listener = client->spawn({testbed::bin_dir() + "/daemon_udp_listen", "33001", "4000"});
        ASSERT_NE(listener, nullptr);
        ASSERT_TRUE(wait_until([&] { return listener->output(); },
                               [](const std::string &o) { return o.find("listening") != std::string::npos; },
                               5000));

        std::vector<std::string> args{"-v", "net:debug"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto d = RunningDaemon::start(*server, args, {}, &err);
        ASSERT_NE(d, nullptr) << err;
        if (c.expect_datagram) {
            ASSERT_TRUE(wait_until([&] { return listener->output(); },
                                   [](const std::string &o) { return o.find("datagram") != std::string::npos; },
                                   5000))
                << listener->output() << d->output();
            EXPECT_NE(listener->output().find(std::string("datagram ") + c.hex), std::string::npos)
                << listener->output();
            EXPECT_NE(d->output().find("sending discovery message"), std::string::npos);
        } else {
            ASSERT_TRUE(d->wait_output("is found", 10000)); // up and logging
            int st = 0;
            EXPECT_TRUE(listener->wait(6000, &st));
            EXPECT_EQ(listener->output().find("datagram"), std::string::npos) << listener->output();
        }
        d->signal(SIGTERM);
        EXPECT_EQ(d->wait_exit(10000), 0) << d->output();
    }
}

} // namespace
