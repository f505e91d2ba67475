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

using namespace cli_run;
using settings_rules::seconds_since;

namespace {

constexpr int kNobody = 65534;

bool contains(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

size_t occurrences(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        n++;
    return n;
}

// The client daemon's control socket answers (bounded).
bool wait_control_socket(testbed::Host &host, int seconds = 60)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (run_cli(host, {"show"}).status == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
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

// client-cli runs in the host as `uid`, once for each argument list, one
// after the other; its messages come out with "rc=N" behind each run.
std::unique_ptr<testbed::Process> spawn_cli_runs(testbed::Host &host, const std::vector<std::vector<std::string>> &runs,
                                                 int uid)
{
    std::string script;
    for (const std::vector<std::string> &args : runs) {
        script += "\"$CLI\"";
        for (const std::string &a : args)
            script += " '" + a + "'"; // test words: no quotes in them
        script += " 2>&1; echo rc=$?\n";
    }
    testbed::SpawnOptions opt;
    opt.env.push_back("CLI=" + cli_path());
    opt.cwd = "/";
    opt.uid = uid;
    opt.gid = uid;
    return host.spawn({"/bin/bash", "-c", script}, opt);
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
        EXPECT_EQ(occurrences(u->output(), "done\nrc=0\n"), size_t(kRules)) << u->output();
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
    EXPECT_EQ(occurrences(log, "make no waiting record"), 1u) << p.logs();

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
