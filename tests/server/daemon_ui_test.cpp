// mvtessard's control socket against a front end written apart from the
// daemon (tests/server/ui_frontend.py): the real daemon under usbemu in a
// test host, each scenario on a fresh daemon.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_util.h"

using namespace daemon_test;

namespace {

struct Scenario {
    const char *name;
    std::vector<std::string> devices;
    int uid; // -1: root
    bool tls = false; // the daemon gets a key and a certificate
};

void PrintTo(const Scenario &s, std::ostream *os)
{
    *os << s.name;
}

class DaemonUi : public ::testing::TestWithParam<Scenario> {};

TEST_P(DaemonUi, Frontend)
{
    const Scenario &s = GetParam();
    std::string err;
    auto host = testbed::Host::create({.name = "server"}, &err);
    ASSERT_NE(host, nullptr) << err;
    std::vector<std::string> args{"-B", "-v", "debug"};
    if (s.tls) {
        // A key and a self-signed certificate made for this run, in the
        // host's private /tmp.
        std::string out;
        int st = host->run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                            "/tmp/key.pem", "-out", "/tmp/cert.pem", "-days", "1", "-subj",
                            "/CN=test"},
                           60000, &out);
        ASSERT_EQ(exit_code(st), 0) << out;
        args.insert(args.end(), {"-s", "/tmp/key.pem:/tmp/cert.pem"});
    }
    auto d = RunningDaemon::start(*host, args, s.devices, &err);
    ASSERT_NE(d, nullptr) << err;
    ASSERT_TRUE(d->wait_output("entering the main loop", 15000)) << d->output();

    std::vector<std::string> argv{"/usr/bin/python3", UI_FRONTEND_PY, s.name, "--emu",
                                  d->emu().control_path()};
    testbed::SpawnOptions opt;
    if (s.uid >= 0) {
        opt.uid = s.uid;
        opt.gid = s.uid;
    }
    std::string out;
    int status = host->run(argv, 90000, &out, opt);
    EXPECT_EQ(exit_code(status), 0) << out << "\n---- daemon ----\n" << d->output();

    // The daemon is still there and ends cleanly.
    EXPECT_TRUE(d->process().running()) << d->output();
    d->signal(SIGTERM);
    EXPECT_EQ(d->wait_exit(30000), 0) << d->output();
}

// Callback connections are kept in the settings database: after a restart
// the daemon has them again and calls.
TEST(DaemonUiCallback, StoredAcrossARestart)
{
    std::string err;
    auto host = testbed::Host::create({.name = "server"}, &err);
    ASSERT_NE(host, nullptr) << err;
    for (const char *step : {"callback-store", "callback-reload"}) {
        auto d = RunningDaemon::start_plain(*host, {"-B", "-v", "debug"});
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(d->wait_output("entering the main loop", 15000)) << d->output();
        std::string out;
        int status = host->run({"/usr/bin/python3", UI_FRONTEND_PY, step}, 90000, &out);
        EXPECT_EQ(exit_code(status), 0) << out << "\n---- daemon ----\n" << d->output();
        d->signal(SIGTERM);
        EXPECT_EQ(d->wait_exit(15000), 0) << d->output();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, DaemonUi,
    ::testing::Values(Scenario{"commands", {"loop:port=1,serial=L1"}, -1},
                      Scenario{"sizes", {}, -1},
                      Scenario{"root-only", {}, 65534},
                      Scenario{"hotplug", {}, -1},
                      Scenario{"stalled", {"loop:port=1,serial=L1"}, -1},
                      Scenario{"callback", {}, -1},
                      Scenario{"callback-user", {}, 65534},
                      Scenario{"callback-retry", {}, -1},
                      Scenario{"callback-tls", {}, -1, true}),
    [](const ::testing::TestParamInfo<Scenario> &i) {
        std::string n = i.param.name;
        for (char &ch : n)
            if (ch == '-')
                ch = '_';
        return n;
    });

} // namespace
