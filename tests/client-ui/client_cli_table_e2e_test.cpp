// A server's device table in the client daemon against the real daemons
// (a server host with emulated devices, a client host with mqtessard under
// the kernel-link stand-in): ordinary users' remembered rules past the
// table's size over a restart, a device without a serial plugged in again
// at another port while a request for it waits, and client-cli's look-up
// by vid:pid:rev beside a record that waits for a device gone.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_run.h"
#include "client_e2e_util.h"
#include "settings_rules.h"
#include "tests/common/linked_hosts.h"

using namespace cli_run;
using settings_rules::seconds_since;

namespace {

constexpr int kNobody = 65534;

bool contains(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

// The device lines of a listing that name vid:pid ("1209:0d06:").
std::vector<std::string> device_lines(const std::string &listing, const std::string &vid_pid)
{
    std::vector<std::string> out;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("    ", 0) == 0 && contains(line, " - " + vid_pid))
            out.push_back(line);
    return out;
}

// The listing, once `done` holds for it (bounded); the last one otherwise.
template <class Pred>
std::string listing_once(testbed::Host &host, Pred done, int seconds = 60)
{
    std::string listing;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    do {
        listing = run_cli(host, {"show"}).out;
        if (done(listing))
            return listing;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < end);
    return listing;
}

std::string sql(testbed::Host &host, const std::string &statements)
{
    std::string out;
    host.run({"sqlite3", "/etc/mqtessar.db", statements}, 60000, &out);
    return out;
}

// The four hex digits of a listing's device line.
std::string id_of(const std::string &line)
{
    return line.size() >= 8 ? line.substr(4, 4) : "";
}

// The rev of a listing's device line ("    0003 - 1209:0d06:0100 - ...").
std::string rev_of(const std::string &line)
{
    std::smatch m;
    return std::regex_search(line, m, std::regex(" - [0-9a-f]{4}:[0-9a-f]{4}:([0-9a-f]{4}) - ")) ? m[1].str() : "";
}

} // namespace

// 63 ordinary users each keep 16 port rules of the server (1,008, each user
// within the bound of 16), the first user's first one for the port of the
// loop-back device, the others for ports with nothing plugged in. Started
// again, the daemon lists both real devices of the server, connects the
// loop-back device by the first user's rule and lets root connect the
// keyboard by vid:pid:rev; the users' waiting records take at most half the
// table, shared out alike; one line of the log says what got no record.
TEST(CliE2eDeviceTable, UsersRememberedRulesShutNoRealDeviceOut)
{
    e2e::Pair p;
    ASSERT_TRUE(p.create()) << p.error;
    ASSERT_TRUE(p.start_server({"kbd", "loop"}, {{0x1209, 0x0d02}, {0x1209, 0x0d05}})) << p.logs();
    ASSERT_TRUE(p.start_client("")) << p.logs();
    testbed::Host &host = *p.client;
    ASSERT_TRUE(wait_control_socket(host)) << p.logs();
    const std::string server = p.server->addr();
    std::string listing = listing_once(host, [](const std::string &l) {
        return device_lines(l, "1209:0d02:").size() == 1 && device_lines(l, "1209:0d05:").size() == 1;
    });
    ASSERT_EQ(device_lines(listing, "1209:0d05:").size(), 1u) << listing << p.logs();

    constexpr int kUsers = 63, kRules = 16, kFirstUid = 20001;
    std::vector<std::unique_ptr<testbed::Process>> users;
    for (int u = 0; u < kUsers; u++) {
        std::vector<std::vector<std::string>> runs;
        for (int k = 1; k <= kRules; k++) {
            const std::string port =
                u == 0 && k == 1 ? "1-2" : "2-" + std::to_string(u + 1) + "." + std::to_string(k);
            runs.push_back({"port", "connect", server, port});
        }
        users.push_back(spawn_cli_runs(host, runs, kFirstUid + u));
        ASSERT_TRUE(users.back());
    }
    for (auto &u : users) {
        int st = -1;
        ASSERT_TRUE(u->wait(120000, &st)) << u->output();
        EXPECT_EQ(test_hosts::count_of(u->output(), "done\nrc=0\n"), size_t(kRules)) << u->output();
    }
    EXPECT_EQ(sql(host, "SELECT count(*) FROM devices4 WHERE flags = 2"), std::to_string(kUsers * kRules) + "\n");
    EXPECT_EQ(sql(host, "SELECT count(DISTINCT uid) FROM rule_owners"), std::to_string(kUsers) + "\n");

    ASSERT_TRUE(p.stop_daemon()) << p.logs();
    const auto restarted = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.start_daemon(false)) << p.logs();
    ASSERT_TRUE(wait_control_socket(host)) << p.logs();
    listing = listing_once(host, [](const std::string &l) {
        return device_lines(l, "1209:0d02:").size() == 1 && device_lines(l, "1209:0d05:").size() == 1 &&
               contains(device_lines(l, "1209:0d05:")[0], " - conn  - ");
    });
    const double up_s = seconds_since(restarted);
    ASSERT_EQ(device_lines(listing, "1209:0d02:").size(), 1u) << listing.substr(0, 4000) << p.logs();
    ASSERT_EQ(device_lines(listing, "1209:0d05:").size(), 1u) << listing.substr(0, 4000) << p.logs();
    EXPECT_TRUE(contains(device_lines(listing, "1209:0d05:")[0], " - conn  - "))
        << "the first user's rule connects the device at its port: " << device_lines(listing, "1209:0d05:")[0];
    const std::string kbd = device_lines(listing, "1209:0d02:")[0];
    EXPECT_TRUE(contains(kbd, " - avail - ")) << kbd;

    // The users' waiting records: half the table at most, every user's
    // share alike (7 or 8 of 15 waiting ones here).
    const size_t waiting = device_lines(listing, "ffff:ffff:ffff").size();
    EXPECT_LE(waiting, 500u) << listing.substr(0, 2000);
    EXPECT_GE(waiting, 490u) << listing.substr(0, 2000);
    std::string log = p.cli->output();
    EXPECT_FALSE(contains(log, "cannot add device")) << p.logs();
    EXPECT_FALSE(contains(log, "unable to add device")) << p.logs();
    EXPECT_EQ(test_hosts::count_of(log, "make no waiting record"), 1u) << p.logs();

    CliResult r = run_cli(host, {"device", "connect", server, "1209:0d02:" + rev_of(kbd)});
    EXPECT_EQ(r.err, "done\n") << testing::PrintToString(r) << p.logs();
    EXPECT_EQ(r.status, 0);
    listing = listing_once(host, [](const std::string &l) {
        const auto k = device_lines(l, "1209:0d02:");
        return k.size() == 1 && contains(k[0], " - conn  - ");
    });
    EXPECT_TRUE(contains(device_lines(listing, "1209:0d02:").at(0), " - conn  - ")) << listing.substr(0, 2000);
    EXPECT_EQ(p.wait_configured(2, 60000).size(), 2u) << p.logs();
    printf("figures: %d users' rules, restart until both devices listed and the port's connected: %.2f s\n",
           kUsers * kRules, up_s);
    EXPECT_TRUE(p.violations().empty()) << p.violations().front();
}

// The server's rules: every emulated kind shared, `odd` (1209:0d06, no
// serial) with the device password `password` when one is given.
std::string odd_rules(const std::string &password)
{
    return e2e::rules_sql({{0x1209, 0x0d02}}) + "INSERT INTO tab_dev VALUES (9, 'dev', 4617, 3334, -1, '', 0, 65535, "
                                                "65535, 65535, 65, '', '', '" + password + "', -1);";
}

// The pair with the server sharing a keyboard and a device without a serial
// (usbemu id "odd", at port 1) with the device password `password` (none
// when empty), the client daemon connected to it with no rules; the odd
// device's listing line in *line.
std::unique_ptr<e2e::Pair> odd_pair(const std::string &password, std::string *line)
{
    auto p = std::make_unique<e2e::Pair>();
    if (!p->create())
        return nullptr;
    std::string out;
    if (p->server->run({"sqlite3", "/etc/mvtessar.db", odd_rules(password)}, 30000, &out) != 0) {
        ADD_FAILURE() << out;
        return nullptr;
    }
    if (!p->start_server({"odd:id=odd,port=1", "kbd:port=2"}, {}) || !p->start_client("") ||
        !wait_control_socket(*p->client)) {
        ADD_FAILURE() << p->logs();
        return nullptr;
    }
    const std::string listing = listing_once(*p->client, [](const std::string &l) {
        return device_lines(l, "1209:0d06:").size() == 1;
    });
    const std::vector<std::string> odd = device_lines(listing, "1209:0d06:");
    if (odd.size() != 1 || !contains(odd[0], "(1-1)")) {
        ADD_FAILURE() << listing << p->logs();
        return nullptr;
    }
    *line = odd[0];
    return p;
}

// A device without a serial, shared with a password, that the user nobody
// asks for with wrong passwords: the eighth answer waits 16 s at the
// server. Meanwhile the device is unplugged and plugged in at another
// port. The request is told at once that it was not judged, the record of
// the device at its old port goes (nothing waits for a device there), and
// root's connect by vid:pid:rev with the right password connects the
// device at its new port.
TEST(CliE2eDeviceTable, ADeviceWithoutSerialPluggedInElsewhereLeavesNoStaleRecord)
{
    std::string line;
    auto p = odd_pair("right-pw", &line);
    ASSERT_TRUE(p);
    testbed::Host &host = *p->client;
    const std::string server = p->server->addr(), id = id_of(line), rev = rev_of(line);
    for (int i = 1; i <= 7; i++) {
        const CliResult r =
            run_cli(host, {"device", "connect", "-p", "w" + std::to_string(i), server, id}, "", kNobody, 60000);
        ASSERT_EQ(r.err, "authentication failed\n") << testing::PrintToString(r) << p->logs();
    }
    auto sent = [&] { return test_hosts::count_of(p->cli->output(), " needs password"); };
    const size_t before = sent();
    auto held = spawn_cli_runs(host, {{"device", "connect", "-p", "w8", server, id}}, kNobody);
    ASSERT_TRUE(held);
    ASSERT_TRUE(e2e::wait_until([&] { return sent() > before || !held->running(); }, 30000)) << p->logs();
    ASSERT_TRUE(held->running()) << "its answer waits at the server: " << held->output();

    const auto moved = std::chrono::steady_clock::now();
    ASSERT_EQ(p->srv->emu().control().unplug("odd"), 0);
    ASSERT_EQ(p->srv->emu().control().plug("odd:id=odd2,port=3"), 0);
    int st = -1;
    ASSERT_TRUE(held->wait(14000, &st)) << "told before its answer's 16 s: " << p->logs();
    EXPECT_EQ(held->output(), "not judged: the device was plugged in again or listed anew, connect it again\nrc=1\n");
    const double told_s = seconds_since(moved);
    const std::string listing = listing_once(host, [](const std::string &l) {
        const auto odd = device_lines(l, "1209:0d06:");
        return odd.size() == 1 && contains(odd[0], "(1-3)");
    });
    const std::vector<std::string> odd = device_lines(listing, "1209:0d06:");
    ASSERT_EQ(odd.size(), 1u) << listing << p->logs();
    EXPECT_TRUE(contains(odd[0], " - avail - ")) << odd[0];
    EXPECT_NE(id_of(odd[0]), id);

    const CliResult r = run_cli(host, {"device", "connect", "-p", "right-pw", server, "1209:0d06:" + rev}, "", -1, 30000);
    EXPECT_EQ(r.err, "done\n") << testing::PrintToString(r) << p->logs();
    EXPECT_EQ(p->wait_configured(1, 60000).size(), 1u) << p->logs();
    printf("figures: re-plug at another port to the waiting request told: %.2f s\n", told_s);
    EXPECT_TRUE(p->violations().empty()) << p->violations().front();
}

// Root's connect remembers a device without a serial by its port; the
// device is then plugged in at another port. Its record at the old port
// waits (the rule connects the device when it is back there) beside the
// new one, before it in the listing; root's connect by vid:pid:rev takes
// the device that is there and connects it. Back at its old port, the
// device is connected again by the rule.
TEST(CliE2eDeviceTable, AConnectByIdsTakesThePresentDeviceBeforeAWaitingRecord)
{
    std::string line;
    auto p = odd_pair("", &line);
    ASSERT_TRUE(p);
    testbed::Host &host = *p->client;
    const std::string server = p->server->addr(), ids = "1209:0d06:" + rev_of(line);
    CliResult r = run_cli(host, {"device", "connect", server, ids});
    ASSERT_EQ(r.err, "done\n") << testing::PrintToString(r) << p->logs();
    ASSERT_EQ(p->wait_configured(1, 60000).size(), 1u) << p->logs();

    ASSERT_EQ(p->srv->emu().control().unplug("odd"), 0);
    ASSERT_EQ(p->srv->emu().control().plug("odd:id=odd2,port=3"), 0);
    std::string listing = listing_once(host, [](const std::string &l) {
        const auto odd = device_lines(l, "1209:0d06:");
        return odd.size() == 2 && contains(odd[0], " - wait  - ") && contains(odd[1], " - avail - ");
    });
    std::vector<std::string> odd = device_lines(listing, "1209:0d06:");
    ASSERT_EQ(odd.size(), 2u) << listing << p->logs();
    EXPECT_TRUE(contains(odd[0], " - wait  - ") && contains(odd[0], "(1-1)")) << listing;
    EXPECT_TRUE(contains(odd[1], " - avail - ") && contains(odd[1], "(1-3)")) << listing;

    r = run_cli(host, {"device", "connect", server, ids});
    EXPECT_EQ(r.err, "done\n") << testing::PrintToString(r) << p->logs();
    listing = listing_once(host, [](const std::string &l) {
        const auto odd = device_lines(l, "1209:0d06:");
        return odd.size() == 2 && contains(odd[1], " - conn  - ");
    });
    odd = device_lines(listing, "1209:0d06:");
    ASSERT_EQ(odd.size(), 2u) << listing;
    EXPECT_TRUE(contains(odd[1], " - conn  - ") && contains(odd[1], "(1-3)")) << listing;

    // Back at its first port: the waiting record takes it and connects it.
    ASSERT_EQ(p->srv->emu().control().unplug("odd2"), 0);
    ASSERT_EQ(p->srv->emu().control().plug("odd:id=odd3,port=1"), 0);
    listing = listing_once(host, [](const std::string &l) {
        for (const std::string &o : device_lines(l, "1209:0d06:"))
            if (contains(o, "(1-1)") && contains(o, " - conn  - "))
                return true;
        return false;
    });
    EXPECT_TRUE(contains(listing, " - conn  - ")) << listing << p->logs();
    EXPECT_TRUE(p->violations().empty()) << p->violations().front();
}

// Remembered rules stored straight into the client's database under server
// 0, as the commands store them: `admin` port rules of root (bus 3) and
// `users` port rules of ordinary users, 16 a user (bus 2).
std::string remembered_rules_sql(unsigned admin, unsigned users)
{
    auto rows = [](unsigned n, const std::string &location) {
        return "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + std::to_string(n) +
               ") INSERT INTO devices4 SELECT 0, 0, 65535, 65535, 65535, '', " + location +
               ", 2, '', '', 0, '', 0, '', '' FROM n;";
    };
    const std::string user_location =
        "(2 << 56) + ((1 + i / 62500) << 48) + ((1 + (i / 250) % 250) << 40) + ((1 + i % 250) << 32)";
    std::string s = "BEGIN; DELETE FROM devices4; DELETE FROM rule_owners;";
    if (admin)
        s += rows(admin, "(3 << 56) + ((1 + i / 250) << 48) + ((1 + i % 250) << 40)");
    if (users)
        s += rows(users, user_location) + "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
             std::to_string(users) + ") INSERT INTO rule_owners SELECT 0, 65535, 65535, 65535, '', " + user_location +
             ", 30000 + i / 16, i + 1 FROM n;";
    return s + "COMMIT;";
}

// The daemon started again over many remembered rules: root's port rules
// that fill the device table by themselves, and ordinary users' up to
// settings near their size bound. Each time both real devices are listed
// and root connects the keyboard by vid:pid:rev; root's waiting records
// make room for them, the users' take half the table at most; one line of
// the log says what got no waiting record. The time from the start until
// both devices are listed is printed (it grows in proportion to the rules).
TEST(CliE2eDeviceTable, ADaemonStartsWithManyRememberedRules)
{
    e2e::Pair p;
    ASSERT_TRUE(p.create()) << p.error;
    ASSERT_TRUE(p.start_server({"kbd", "loop"}, {{0x1209, 0x0d02}, {0x1209, 0x0d05}})) << p.logs();
    ASSERT_TRUE(p.start_client("", "info")) << p.logs();
    testbed::Host &host = *p.client;
    ASSERT_TRUE(wait_control_socket(host)) << p.logs();
    const std::string server = p.server->addr();
    // The owners' table as the first user's rule makes it.
    ASSERT_EQ(run_cli(host, {"port", "connect", server, "2-1"}, "", kNobody).err, "done\n");
    const struct {
        unsigned admin, users;
        size_t waiting;    // waiting records listed
        unsigned no_room;  // records made room for reported devices
    } cases[] = {
        {1000, 1008, 998, 2},
        {0, 1008, 500, 0},
        {0, 16000, 500, 0},
        {0, 71008, 500, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.admin) + " of root's rules, " + std::to_string(c.users) + " of users'");
        ASSERT_TRUE(p.stop_daemon()) << p.logs();
        ASSERT_EQ(sql(host, remembered_rules_sql(c.admin, c.users)), "");
        ASSERT_EQ(sql(host, "SELECT count(*) FROM devices4; SELECT count(*) FROM rule_owners"),
                  std::to_string(c.admin + c.users) + "\n" + std::to_string(c.users) + "\n");
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(p.start_daemon(false)) << p.logs();
        ASSERT_TRUE(wait_control_socket(host, 180)) << p.logs();
        const double socket_s = seconds_since(started);
        std::string listing = listing_once(host, [](const std::string &l) {
            return device_lines(l, "1209:0d02:").size() == 1 && device_lines(l, "1209:0d05:").size() == 1;
        });
        const double up_s = seconds_since(started);
        printf("figures: %u of root's remembered rules, %u of users': restart until the control socket answers "
               "%.2f s, until both devices are listed %.2f s\n",
               c.admin, c.users, socket_s, up_s);
        ASSERT_EQ(device_lines(listing, "1209:0d02:").size(), 1u) << listing.substr(0, 2000) << p.logs();
        ASSERT_EQ(device_lines(listing, "1209:0d05:").size(), 1u) << listing.substr(0, 2000) << p.logs();
        EXPECT_EQ(device_lines(listing, "ffff:ffff:ffff").size(), c.waiting);
        const std::string log = p.cli->output();
        EXPECT_EQ(test_hosts::count_of(log, "make no waiting record"), 1u) << p.logs();
        EXPECT_EQ(test_hosts::count_of(log, "makes room for device"), c.no_room) << p.logs();
        EXPECT_FALSE(contains(log, "cannot add device")) << p.logs();

        const CliResult r = run_cli(host, {"device", "connect", server, "1209:0d02:0100"});
        EXPECT_EQ(r.err, "done\n") << testing::PrintToString(r) << p.logs();
        const CliResult off = run_cli(host, {"device", "disconnect", server, "1209:0d02:0100"});
        EXPECT_EQ(off.err, "done\n") << testing::PrintToString(off) << p.logs();
    }
    EXPECT_TRUE(p.violations().empty()) << p.violations().front();
}
