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
    const char *admin_group = nullptr; // the daemon's administrators' group
};

// Starts the daemon with an administrators' group (none: nullptr), through
// a configuration file imported at start.
std::vector<std::string> admin_group_args(const char *group, const std::string &tag)
{
    if (!group)
        return {};
    const std::string conf = testbed::scratch_dir() + "/admin-" + tag + ".conf";
    write_file(conf, std::string("[daemon options]\nadmin-group=") + group + "\n");
    return {"-i", conf};
}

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
    const auto admin = admin_group_args(s.admin_group, s.name);
    args.insert(args.end(), admin.begin(), admin.end());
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

// Who may change the sharing: a user outside the administrators' group is
// refused every change (nothing reaches the device, the settings database or
// the callback list); a member, by primary or supplementary group, by name
// or number, is served with the rights of their own files.
struct Access {
    const char *name;
    const char *admin_group; // nullptr: none set
    const char *user;        // UID:GID[:SUPPLEMENTARY,...]
    bool allowed;
};

void PrintTo(const Access &a, std::ostream *os)
{
    *os << a.name;
}

class DaemonUiAccess : public ::testing::TestWithParam<Access> {};

TEST_P(DaemonUiAccess, ChangesOnlyByAdministrators)
{
    const Access &a = GetParam();
    std::string err;
    auto host = testbed::Host::create({.name = "server"}, &err);
    ASSERT_NE(host, nullptr) << err;
    std::vector<std::string> args{"-B", "-v", "debug"};
    const auto admin = admin_group_args(a.admin_group, a.name);
    args.insert(args.end(), admin.begin(), admin.end());
    auto d = RunningDaemon::start(*host, args, {"loop:id=L,port=1,serial=L1"}, &err);
    ASSERT_NE(d, nullptr) << err;
    ASSERT_TRUE(d->wait_output("entering the main loop", 15000)) << d->output();

    std::string out;
    int status = host->run({"/usr/bin/python3", UI_FRONTEND_PY, "access", "--expect",
                            a.allowed ? "allowed" : "refused", "--user", a.user},
                           90000, &out);
    EXPECT_EQ(exit_code(status), 0) << out << "\n---- daemon ----\n" << d->output();
    EXPECT_NE(out.find("PASS access"), std::string::npos) << out;

    // What a refused peer asked for reached neither the device nor the
    // settings.
    auto report = d->emu().control().report("L");
    bool claimed = false;
    for (const auto &l : report)
        claimed = claimed || l.rfind("claim", 0) == 0;
    EXPECT_EQ(claimed, a.allowed) << "claims of the device";
    std::string rows;
    EXPECT_EQ(exit_code(host->run({"/usr/bin/sqlite3", "/etc/mvtessar.db",
                                   "SELECT count(*) FROM tab_cbc"},
                                  5000, &rows)),
              0);
    EXPECT_EQ(rows, "0\n");
    if (!a.allowed) {
        EXPECT_EQ(exit_code(host->run({"/usr/bin/sqlite3", "/etc/mvtessar.db",
                                       "SELECT count(*) FROM tab_dev"},
                                      5000, &rows)),
                  0);
        EXPECT_EQ(rows, "0\n");
        EXPECT_NE(d->output().find("access forbidden"), std::string::npos);
    }
    d->signal(SIGTERM);
    EXPECT_EQ(d->wait_exit(30000), 0) << d->output();
}

INSTANTIATE_TEST_SUITE_P(
    Table, DaemonUiAccess,
    ::testing::Values(Access{"no_group_set", nullptr, "65534:65534", false},
                      Access{"not_a_member", "users", "65534:65534:65533", false},
                      Access{"unknown_group", "no-such-group", "65534:65534", false},
                      Access{"primary_group", "nogroup", "65534:65534", true},
                      Access{"supplementary_group", "users", "65534:65534:100", true},
                      Access{"group_by_number", "100", "65534:65534:100", true}),
    [](const ::testing::TestParamInfo<Access> &i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Scenarios, DaemonUi,
    ::testing::Values(Scenario{"commands", {"loop:port=1,serial=L1"}, -1},
                      Scenario{"interfaces", {"loop:port=1,serial=L1", "msc:port=2,serial=M1"}, -1},
                      Scenario{"import-special", {"loop:port=1,serial=L1"}, -1},
                      Scenario{"sizes", {}, -1},
                      Scenario{"root-only", {}, 65534},
                      Scenario{"hotplug", {}, -1},
                      Scenario{"stalled", {"loop:port=1,serial=L1"}, -1},
                      Scenario{"callback", {}, -1},
                      Scenario{"callback-user", {}, 65534, false, "nogroup"},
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
