// mvtessard under connection floods: the caps on client connections (in all,
// per address, per address in set-up) and on control connections per user,
// set low through the daemon options so that the floods stay small. A real
// client and server-cli are served throughout.
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_util.h"

using namespace daemon_test;

namespace {

const std::string kWire = WIRE_CLIENT_DIR;

struct Caps {
    int setup_per_address = 4;
    int per_address = 12;
    int total = 48; // 0: the default
    int ui_per_user = 6;
    std::vector<std::string> args = {}; // the daemon's further arguments
};

class DaemonLimits : public ::testing::Test {
protected:
    DaemonLimits() = default;
    explicit DaemonLimits(Caps caps) : caps_(caps) {}

    void SetUp() override
    {
        std::string err;
        host_ = testbed::Host::create({.name = "server"}, &err);
        ASSERT_NE(host_, nullptr) << err;
        std::string sql =
            "CREATE TABLE IF NOT EXISTS tab_opt (\"key\" TEXT, value TEXT);"
            "INSERT INTO tab_opt VALUES ('max-setup-per-address', '" + std::to_string(caps_.setup_per_address) +
            "');INSERT INTO tab_opt VALUES ('max-connections-per-address', '" + std::to_string(caps_.per_address) +
            "');INSERT INTO tab_opt VALUES ('max-ui-per-user', '" + std::to_string(caps_.ui_per_user) + "');";
        if (caps_.total)
            sql += "INSERT INTO tab_opt VALUES ('max-connections', '" + std::to_string(caps_.total) + "');";
        std::string out;
        ASSERT_EQ(exit_code(host_->run({"sqlite3", "/etc/mvtessar.db", ".read " + kWire + "/rules.sql", sql},
                                       30000, &out)),
                  0)
            << out;
        std::vector<std::string> args{"-B", "-v", "debug"};
        args.insert(args.end(), caps_.args.begin(), caps_.args.end());
        d_ = RunningDaemon::start(*host_, args, {"loop", "msc:size=1M", "audio"}, &err);
        ASSERT_NE(d_, nullptr) << err;
        ASSERT_TRUE(d_->wait_output("entering the main loop", 30000)) << d_->output();
    }

    void TearDown() override
    {
        if (!d_)
            return;
        EXPECT_TRUE(d_->process().running()) << d_->output();
        d_->signal(SIGTERM);
        EXPECT_EQ(d_->wait_exit(30000), 0) << d_->output();
    }

    // server-cli list as root; its exit status.
    int cli_list(std::string *out)
    {
        return exit_code(host_->run({testbed::bin_dir() + "/server-cli", "list"}, 20000, out));
    }

    Caps caps_;
    std::unique_ptr<testbed::Host> host_;
    std::unique_ptr<RunningDaemon> d_;
};

TEST_F(DaemonLimits, ClientFloodsStayWithinTheCaps)
{
    std::string out;
    const int st = host_->run({"python3", kWire + "/wireclient.py", "127.0.0.1", "33000", "flood",
                               std::to_string(caps_.setup_per_address), std::to_string(caps_.per_address),
                               std::to_string(caps_.total)},
                              120000, &out);
    EXPECT_EQ(exit_code(st), 0) << out << d_->output();
    std::cout << out;
    std::string cli;
    EXPECT_EQ(cli_list(&cli), 0) << cli;
    const std::string log = d_->output();
    EXPECT_NE(log.find("refused: connections in set-up from the address (4) reached"), std::string::npos);
    EXPECT_NE(log.find("refused: connections from the address (12) reached"), std::string::npos);
    EXPECT_NE(log.find("connection limit (48) reached: closing the least recently used one without a device of the "
                       "busiest address, 127.0.0.3 (12 connections), for one from 127.0.1."),
              std::string::npos);
    EXPECT_NE(log.find("connection limit (48) reached: closing a silent one of the busiest address, 127.0.1."),
              std::string::npos);
}

// At the cap, a newcomer from an address that holds fewer connections than
// the busiest address takes the place of the busiest address's least
// recently used connection without a device, though all of them use
// devices; one from the busiest address is refused; a connection unused
// for 15 s gives way first, to anyone. A device holder never gives way.
TEST_F(DaemonLimits, BusiestAddressGivesWayAtTheCap)
{
    std::string out;
    const int st = host_->run({"python3", kWire + "/wireclient.py", "127.0.0.1", "33000", "fair",
                               std::to_string(caps_.per_address), std::to_string(caps_.total)},
                              120000, &out);
    EXPECT_EQ(exit_code(st), 0) << out << d_->output();
    std::cout << out;
    const std::string log = d_->output();
    EXPECT_NE(log.find("reached: closing the least recently used one without a device of the busiest address, "
                       "127.0.3."),
              std::string::npos);
    EXPECT_NE(log.find("refused: connections in all (48) reached"), std::string::npos);
    EXPECT_NE(log.find("reached: closing an idle one without a device, from 127.0.3."), std::string::npos);
}

// The cap filled with finished connections from a few addresses, one of
// them holding a device, while connections that send nothing or half a
// set-up are opened as fast as they can be, from those addresses or from
// 200 fresh ones: a client from another address whose every set-up step
// comes 10 ms late still gets in nine tries in ten at least (it got in 150
// times in 150 tries each time; before, a third of its tries at the cap of
// 64, when the oldest connection in set-up gave way to anyone), and the
// device holder stays. The fresh addresses are fewer than the places:
// strangers with as many addresses as places can hold one place each, as
// the client does (see the README).
struct ChurnCase {
    const char *name;
    int cap; // 0: the default
    const char *sources;
    const char *churn; // wireclient.py churn_sources
    const char *password;
};

void PrintTo(const ChurnCase &k, std::ostream *os)
{
    *os << k.name;
}

class DaemonChurn : public DaemonLimits, public ::testing::WithParamInterface<ChurnCase> {
protected:
    // Logging at info level: thousands of connections a second.
    static std::vector<std::string> args(const ChurnCase &k)
    {
        std::vector<std::string> a{"-v", "sys:debug,net:info,usb:info"};
        if (k.password[0])
            a.insert(a.end(), {"-P", k.password});
        return a;
    }

    DaemonChurn()
        : DaemonLimits(Caps{8, 64, GetParam().cap, 6, args(GetParam())})
    {
    }
};

TEST_P(DaemonChurn, ASlowClientGetsInWhileStrangersChurn)
{
    const ChurnCase &k = GetParam();
    std::string out;
    const int st = host_->run({"python3", kWire + "/wireclient.py", "127.0.0.1", "33000", "churn",
                               std::to_string(k.cap ? k.cap : 512), k.sources, k.churn, "150", k.password, "60"},
                              170000, &out);
    EXPECT_EQ(exit_code(st), 0) << out << d_->output();
    std::cout << out;
    std::string cli;
    EXPECT_EQ(cli_list(&cli), 0) << cli;
}

INSTANTIATE_TEST_SUITE_P(
    Cap, DaemonChurn,
    ::testing::Values(ChurnCase{"FromTheBusyAddresses", 64, "127.0.4.1,127.0.4.2,127.0.4.3,127.0.4.4", "busy", ""},
                      ChurnCase{"From40FreshAddressesWithAPassword", 64, "127.0.4.1,127.0.4.2,127.0.4.3,127.0.4.4",
                                "40", "s3cret"},
                      ChurnCase{"AtTheDefaultCapFromBoth", 0,
                                "127.0.4.1,127.0.4.2,127.0.4.3,127.0.4.4,127.0.4.5,127.0.4.6,127.0.4.7,127.0.4.8,"
                                "127.0.4.9",
                                "busy+200", ""}),
    [](const ::testing::TestParamInfo<ChurnCase> &i) { return std::string(i.param.name); });

// The cap held by a host behind one address (a device holder and five
// idle clients), an idle client of a quiet address and strangers'
// connections that send nothing, opened again as soon as they are closed,
// and more of them every 0.2 s. Once those have stalled, newcomers from the
// busy host's address get in every try, each in place of a stalled one,
// and no honest connection is closed: not the quiet client, not the host's
// own. (Before, a newcomer from an address as busy as the busiest took the
// place of an idle client, of its own address or of the quiet one, and so
// did the strangers' newcomers.)
struct StalledCase {
    const char *name;
    int cap; // 0: the default
    int strangers;  // addresses
};

void PrintTo(const StalledCase &k, std::ostream *os)
{
    *os << k.name;
}

class DaemonStalledCap : public DaemonLimits, public ::testing::WithParamInterface<StalledCase> {
protected:
    DaemonStalledCap()
        : DaemonLimits(Caps{8, 12, GetParam().cap, 6, {"-v", "sys:debug,net:info,usb:info"}})
    {
    }
};

TEST_P(DaemonStalledCap, StalledConnectionsGiveWayBeforeIdleClients)
{
    const StalledCase &k = GetParam();
    const std::string cap = std::to_string(k.cap ? k.cap : 512);
    std::string out;
    const int st = host_->run({"python3", kWire + "/wireclient.py", "127.0.0.1", "33000", "stalled_cap", cap,
                               std::to_string(k.strangers), "10"},
                              120000, &out);
    EXPECT_EQ(exit_code(st), 0) << out << d_->output();
    std::cout << out;
    const std::string log = d_->output();
    EXPECT_NE(log.find("connection limit (" + cap + ") reached: closing one stalled in its set-up for "),
              std::string::npos);
    EXPECT_NE(log.find("refused: connections in all (" + cap +
                       ") reached, and the address holds one stalled in its set-up"),
              std::string::npos);
    EXPECT_EQ(log.find("closing an idle one without a device"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cap, DaemonStalledCap,
                         ::testing::Values(StalledCase{"Of49FromSevenAddresses", 49, 7},
                                           StalledCase{"AtTheDefaultCapFrom85Addresses", 0, 85}),
                         [](const ::testing::TestParamInfo<StalledCase> &i) { return std::string(i.param.name); });

TEST_F(DaemonLimits, ControlSocketFloodOfOneUserLeavesRootServed)
{
    auto flood = host_->spawn({"/usr/bin/python3", UI_FRONTEND_PY, "ui-flood", "--count", "40", "--user",
                               "65534:65534"});
    ASSERT_NE(flood, nullptr);
    ASSERT_TRUE(flood->wait_output("HOLDING", 60000)) << flood->output() << d_->output();
    std::cout << flood->output();
    EXPECT_NE(flood->output().find("control connections: 6 kept, 34 closed at once"), std::string::npos)
        << flood->output();
    // Root's front end, and the network, are still served.
    std::string cli;
    EXPECT_EQ(cli_list(&cli), 0) << cli;
    EXPECT_NE(cli.find("ID    VID"), std::string::npos) << cli;
    EXPECT_EQ(host_->run({"/usr/bin/touch", "/tmp/ui-flood-done"}, 5000), 0);
    EXPECT_TRUE(flood->wait(30000));
    EXPECT_NE(d_->output().find("control connection of uid 65534 refused"), std::string::npos);
}

// More connections than a select() loop could watch (descriptors past
// 1024): every one is served, and so are a new client and server-cli.
class DaemonManyConnections : public DaemonLimits {
protected:
    DaemonManyConnections() : DaemonLimits(Caps{1200, 1200, 1200, 6}) {}
};

TEST_F(DaemonManyConnections, DescriptorsPast1024AreServed)
{
    auto many = host_->spawn({"python3", kWire + "/wireclient.py", "127.0.0.1", "33000", "many", "1100"});
    ASSERT_NE(many, nullptr);
    ASSERT_TRUE(many->wait_output("HOLDING", 120000)) << many->output() << d_->output();
    std::cout << many->output();
    std::string cli;
    EXPECT_EQ(cli_list(&cli), 0) << cli;
    EXPECT_NE(cli.find("ID    VID"), std::string::npos) << cli;
    EXPECT_EQ(host_->run({"/usr/bin/touch", "/tmp/many-done"}, 5000), 0);
    int st = 0;
    EXPECT_TRUE(many->wait(60000, &st));
    EXPECT_EQ(exit_code(st), 0) << many->output();
}

} // namespace
