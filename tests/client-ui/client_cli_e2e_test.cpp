// client-cli against the real daemons: a server host with emulated devices
// shared by mvtessard, a client host linked to it with mqtessard under the
// kernel-link stand-in (vhcemu), started with empty settings; client-cli in
// the client host drives the client daemon as a user would.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_run.h"
#include "client_e2e_util.h"
#include "client_libusb_chain.h"
#include "usb_rounds.h"

using namespace cli_run;

namespace {

bool contains(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

// The client daemon's control socket answers (bounded).
bool wait_control_socket(testbed::Host &host)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        if (run_cli(host, {"show"}).status == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The listing's line of the device vid:pid with this serial, or "".
std::string device_line(const std::string &listing, const std::string &vid_pid, const std::string &serial)
{
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);)
        if (contains(line, vid_pid) && contains(line, ", " + serial + ")"))
            return line;
    return "";
}

class CliE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string err;
        chain = libusb_chain::Chain::start({"msc:size=2M", "loop", "kbd"}, &err, false);
        ASSERT_NE(chain, nullptr) << err;
        ASSERT_TRUE(wait_control_socket(chain->client_host())) << chain->client_log();
        server = chain->server_host().addr();
    }

    CliResult cli(const std::vector<std::string> &args, const std::string &input = "")
    {
        return run_cli(chain->client_host(), args, input);
    }

    std::unique_ptr<libusb_chain::Chain> chain;
    std::string server;
};

// A whole session as a user runs it: add the server (which connects it),
// list its devices, connect the stick, use it from an ordinary libusb
// program on the client host, disconnect it, disconnect and remove the
// server.
TEST_F(CliE2e, WholeSession)
{
    CliResult r = cli({"show"});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
    EXPECT_EQ(r.out, "");

    r = cli({"server", "add", server});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r) << chain->client_log();
    EXPECT_EQ(r.out, "done\n");
    EXPECT_EQ(r.err.rfind("server is added successfully\nconnecting... ", 0), 0u) << r.err;

    r = cli({"show"});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
    std::cerr << r.out;
    EXPECT_EQ(r.out.rfind("Servers:\n  " + server + ":33000 - connected \n", 0), 0u) << r.out;
    const std::string stick = device_line(r.out, "1209:0d01:", "msc-1-1");
    EXPECT_TRUE(std::regex_match(stick, std::regex("    [0-9a-f]{4} - 1209:0d01:[0-9a-f]{4} - avail - .* \\(1-1, msc-1-1\\)")))
        << stick;

    r = cli({"device", "connect", "-s", "msc-1-1", server, "1209:0d01"});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r) << chain->client_log();
    EXPECT_EQ(r.err, "done\n");
    std::string err;
    ASSERT_TRUE(chain->wait_enumerated(1, &err)) << err;

    int code = -1;
    const std::string out = chain->client_run({libusb_chain::bin("usbcheck"), "msc", "1209:0d01", "1024"}, 120000, &code);
    EXPECT_EQ(code, 0) << out;

    r = cli({"show"});
    EXPECT_TRUE(contains(device_line(r.out, "1209:0d01:", "msc-1-1"), " - conn  - ")) << r.out;

    r = cli({"device", "disconnect", server, stick.substr(4, 4)});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "done\n");
    r = cli({"show"});
    EXPECT_TRUE(contains(device_line(r.out, "1209:0d01:", "msc-1-1"), " - avail - ")) << r.out;

    r = cli({"server", "disconnect", server});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "done\n");
    r = cli({"server", "remove", server});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "server is removed successfully\n");
    r = cli({"show"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(chain->violations(), "");
}

// Every command's outcome with the real client daemon, in the order of a
// session (each row sees the state the previous rows left).
TEST_F(CliE2e, CommandTable)
{
    CliResult r = cli({"server", "add", server});
    ASSERT_EQ(r.status, 0) << testing::PrintToString(r) << chain->client_log();
    r = cli({"show"});
    const std::string loop = device_line(r.out, "1209:0d05:", "loop-1-2").substr(4, 4);
    ASSERT_EQ(loop.size(), 4u) << r.out;
    const std::string conf = "/tmp/client-export.conf";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
        int uid = -1;
    } cases[] = {
        {{"server", "add", server}, 1, "", "server cannot be added because it's been added already\n"},
        {{"server", "connect", server}, 1, "", "server is already connected\n"},
        {{"server", "connect", "nohost"}, 1, "", "server not found\n"},
        {{"server", "set", "-i", "70", server}, 1, "", "server is busy, please disconnect it to make changes\n"},
        {{"server", "set", "-a", "nohost"}, 1, "", "server not found\n"},
        {{"server", "remove", "nohost:1"}, 1, "", "server not found\n"},
        {{"device", "connect", server, "ffff"}, 1, "", "the device is not available\n"},
        {{"device", "connect", server, "1234:5678:1"}, 1, "", "device was not found on the server\n"},
        {{"device", "connect", "nohost", "1"}, 1, "", "server not found\n"},
        {{"device", "connect", server, loop}, 0, "", "done\n"},
        {{"device", "connect", server, loop}, 1, "", "device is connected already\n"},
        {{"device", "disconnect", "-s", "loop-1-2", server, "1209:0d05"}, 0, "", "done\n"},
        // A desktop user takes a device and gives it back, ports too.
        {{"device", "connect", server, loop}, 0, "", "done\n", 65534},
        {{"device", "disconnect", server, loop}, 0, "", "done\n", 65534},
        {{"port", "connect", server, "1-3"}, 0, "", "done\n", 65534},
        {{"port", "disconnect", server, "1-3"}, 0, "", "done\n", 65534},
        {{"port", "connect", server, "1-3"}, 0, "", "done\n"},
        {{"port", "disconnect", server, "1-3"}, 0, "", "done\n"},
        {{"port", "connect", "nohost", "1-3"}, 1, "", "server not found\n"},
        {{"ping", "30"}, 0, "", "successfully\n"},
        {{"ping", "5:5"}, 1, "", "failed\n"},
        // The settings are not a desktop user's to change: said so, with
        // who may.
        {{"server", "add", "10.9.9.9"}, 1, "",
         "You lack the rights to add a server: that is for root and the members of the control group.\n", 65534},
        {{"server", "remove", server}, 1, "",
         "You lack the rights to remove a server: that is for root and the members of the control group.\n",
         65534},
        {{"ping", "30"}, 1, "",
         "You lack the rights to change the keep-alive settings: that is for root and the members of the "
         "control group.\n",
         65534},
        {{"callback", "disable"}, 1, "",
         "You lack the rights to disable the callback listener: that is for root and the members of the "
         "control group.\n",
         65534},
        {{"export", conf}, 0, "", "settings exported successfully\n"},
        {{"export", conf}, 1, "", "You lack the rights to export the settings: that is for root only.\n", 65534},
        {{"import", conf}, 1, "", "You lack the rights to import a settings file: that is for root only.\n", 65534},
        {{"import", "/tmp/missing.conf"}, 1, "", "file '/tmp/missing.conf' not found\n"},
        {{"callback", "enable", "-i", ":33001"}, 0, "", "successfully\n"},
        {{"callback", "disable"}, 0, "", "successfully\n"},
        {{"server", "disconnect", server}, 0, "", "done\n"},
        {{"server", "set", "-i", "70", server}, 0, "", "server properties are successfully changed\n"},
        {{"server", "remove", "-f", server}, 0, "", "server is removed successfully\n"},
        {{"import", conf}, 0, "", "settings imported successfully\n"},
    };
    for (const Case &c : cases) {
        std::string what;
        for (const auto &a : c.args)
            what += a + " ";
        SCOPED_TRACE(what + (c.uid >= 0 ? "(not root)" : ""));
        r = run_cli(chain->client_host(), c.args, "", c.uid);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // The device rule the ordinary user's connect remembered went with
    // that user's disconnect: the export made after it has none for it.
    std::string exported;
    chain->client_host().run({"cat", conf}, 10000, &exported);
    EXPECT_TRUE(contains(exported, "server ")) << exported;
    EXPECT_FALSE(contains(exported, "1209:0d05")) << exported;
    // The import brought the exported server back.
    r = cli({"show"});
    EXPECT_EQ(r.out.rfind("Servers:\n  " + server + ":33000 ", 0), 0u) << r.out;
}

// A server calling in is confirmed by the user of callback wait_request.
TEST_F(CliE2e, CallbackWait)
{
    CliResult r = cli({"callback", "enable", "-r", "-i", ":33001"});
    ASSERT_EQ(r.status, 0) << testing::PrintToString(r);
    // Answered by an ordinary user.
    testbed::SpawnOptions opt;
    opt.uid = opt.gid = 65534;
    auto waiter = chain->client_host().spawn(
        {"/bin/bash", "-c", "printf y | \"$0\" callback wait_request", cli_path()}, opt);
    ASSERT_NE(waiter, nullptr);
    // Until the waiter has read the daemon's hello (so its request for
    // notifications is on its way), then one round trip through the daemon.
    // A call that still came too early would be answered by nobody; the
    // client then drops it at its time-out and the server calls again.
    const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < ready_by) {
        std::string ss;
        chain->client_host().run({"ss", "-xpH"}, 5000, &ss);
        std::istringstream in(ss);
        for (std::string line; std::getline(in, line) && !ready;) {
            std::istringstream f(line);
            std::string netid, state, recvq;
            f >> netid >> state >> recvq;
            ready = contains(line, "\"client-cli\"") && recvq == "0";
        }
        if (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(ready) << waiter->output();
    ASSERT_EQ(cli({"show"}).status, 0);
    int code = -1;
    // The server calls until the client answers.
    const std::string out = chain->server_run({testbed::bin_dir() + "/server-cli", "callback", "add",
                                               chain->client_host().addr() + ":33001"}, 30000, &code);
    ASSERT_EQ(code, 0) << out;
    int status = -1;
    ASSERT_TRUE(waiter->wait(90000, &status)) << waiter->output() << chain->client_log();
    EXPECT_EQ(testbed::exit_code(status), 0) << waiter->output();
    // The daemon names a calling server by its address.
    EXPECT_TRUE(std::regex_match(waiter->output(),
                                 std::regex("callback connection from: [^\n]*" + chain->server_host().addr() +
                                            "[^\n]*\nallow\\? \\[y/N\\]ALLOWED\nsuccessfully\n")))
        << waiter->output();
    // The server that called in is listed and connected.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        r = cli({"show"});
        if (contains(r.out, " - connected \n"))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    EXPECT_TRUE(contains(r.out, " - connected \n")) << r.out << chain->client_log();
}

// A server offers a device whose product string and serial carry terminal
// controls and a forged log line: the client daemon logs the device on one
// line with them escaped, and client-cli shows them escaped.
TEST(CliE2eText, DeviceTextFromTheServerIsEscaped)
{
    std::string err;
    auto chain = libusb_chain::Chain::start(
        {"loop:product=Evil%1b]0;t%07Disk%0d%0aE%3a forged%1b[2J,serial=S%0d%0aX%7f"}, &err, false);
    ASSERT_NE(chain, nullptr) << err;
    ASSERT_TRUE(wait_control_socket(chain->client_host())) << chain->client_log();
    const std::string server = chain->server_host().addr();
    const std::string name = "Evil\\x1b]0;t\\x07Disk\\x0d\\x0aE: forged\\x1b[2J";
    const std::string serial = "S\\x0d\\x0aX\\x7f";
    auto no_control_bytes = [](const std::string &text) {
        for (unsigned char c : text)
            if ((c < 0x20 && c != '\n') || c == 0x7f)
                return false;
        return true;
    };

    CliResult r = run_cli(chain->client_host(), {"server", "add", server});
    ASSERT_EQ(r.status, 0) << testing::PrintToString(r) << chain->client_log();
    // Until the device is listed (bounded).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string line;
    do {
        r = run_cli(chain->client_host(), {"show"});
        line = device_line(r.out, "1209:0d05:", serial);
        if (!line.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    ASSERT_EQ(r.status, 0) << testing::PrintToString(r);
    EXPECT_TRUE(no_control_bytes(r.out)) << r.out;
    EXPECT_TRUE(contains(line, " - avail - " + name + " (1-1, " + serial + ")")) << r.out;

    // The device's line in the client daemon's log, whole (the log is read
    // from the daemon's output as it comes: bounded wait).
    std::string log = chain->client_log();
    while (!contains(log, ": +dev 0x") && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log = chain->client_log();
    }
    EXPECT_TRUE(no_control_bytes(log)) << log;
    std::string dev_line;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);)
        if (contains(l, ": +dev 0x"))
            dev_line = l;
    EXPECT_TRUE(contains(dev_line, ": +dev 0x")) << log;
    EXPECT_TRUE(contains(dev_line, " " + name + " (srl: " + serial + ") on " + server + ":33000"))
        << log;
    EXPECT_TRUE(no_control_bytes(chain->server_log())) << chain->server_log();
}

// The loop-back device shared with a device password beside a stick without
// one. Wrong passwords for the loop-back device, three in a row, cost the
// stick nothing (no round of its checked write/read-back fails, it stays
// connected), are not kept anywhere (the next connect without a password
// asks for one, the exported settings hold none); after the server's
// lock-out for that device on the connection, the right one connects and
// is kept.
TEST(CliE2ePassword, WrongDevicePasswordsCostNoOtherDevice)
{
    std::string err;
    auto chain = libusb_chain::Chain::start({"msc:size=2M", "loop"}, &err, false, {}, -1, {{0x0d05, "right7"}});
    ASSERT_NE(chain, nullptr) << err;
    testbed::Host &host = chain->client_host();
    ASSERT_TRUE(wait_control_socket(host)) << chain->client_log();
    const std::string server = chain->server_host().addr();
    CliResult r = run_cli(host, {"server", "add", server});
    ASSERT_EQ(r.status, 0) << testing::PrintToString(r) << chain->client_log();
    r = run_cli(host, {"show"});
    const std::string loop = device_line(r.out, "1209:0d05:", "loop-1-2").substr(4, 4);
    ASSERT_EQ(loop.size(), 4u) << r.out;
    r = run_cli(host, {"device", "connect", "-s", "msc-1-1", server, "1209:0d01"});
    ASSERT_EQ(r.status, 0) << testing::PrintToString(r) << chain->client_log();
    ASSERT_TRUE(chain->wait_enumerated(1, &err)) << err;

    auto rounds = chain->client_spawn({libusb_chain::bin("usbcheck"), "rounds", "1209:0d01", "240"});
    ASSERT_TRUE(rounds);
    ASSERT_TRUE(usb_rounds::wait_good_round(*rounds, 0, std::chrono::seconds(60)))
        << rounds->output() << "\n--- client:\n" << chain->client_log();

    const std::string conf = "/tmp/client-export.conf";
    auto exported = [&] {
        EXPECT_EQ(run_cli(host, {"export", conf}).status, 0);
        std::string text;
        host.run({"cat", conf}, 10000, &text);
        return text;
    };
    // Each wrong password is refused; the stick goes on meanwhile.
    for (const std::string wrong : {"wrong1", "wrong2", "wrong3"}) {
        SCOPED_TRACE(wrong);
        const size_t before = rounds->output().size();
        r = run_cli(host, {"device", "connect", "-p", wrong, server, loop});
        EXPECT_EQ(r.status, 1) << testing::PrintToString(r);
        EXPECT_EQ(r.err, "authentication failed\n");
        EXPECT_TRUE(usb_rounds::wait_good_round(*rounds, before, std::chrono::seconds(30))) << rounds->output();
        const std::string text = exported();
        EXPECT_EQ(text.find("wrong"), std::string::npos) << text;
    }
    const auto third_refused = std::chrono::steady_clock::now();
    // The refused password is forgotten: a connect without one asks for it
    // and sends nothing.
    r = run_cli(host, {"device", "connect", server, loop});
    EXPECT_EQ(r.status, 1) << testing::PrintToString(r);
    EXPECT_NE(r.err, "done\n");
    r = run_cli(host, {"show"});
    EXPECT_TRUE(contains(device_line(r.out, "1209:0d01:", "msc-1-1"), " - conn  - ")) << r.out;

    // The server refuses the device's answers on this connection for 10 s
    // after the third wrong one; then the right password connects.
    std::this_thread::sleep_until(third_refused + std::chrono::milliseconds(11500));
    r = run_cli(host, {"device", "connect", "-p", "right7", server, loop});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r) << chain->client_log();
    EXPECT_EQ(r.err, "done\n");
    const std::string text = exported();
    EXPECT_NE(text.find("password right7"), std::string::npos) << "the accepted password is kept: " << text;
    EXPECT_EQ(text.find("wrong"), std::string::npos) << text;

    const size_t before = rounds->output().size();
    EXPECT_TRUE(usb_rounds::wait_good_round(*rounds, before, std::chrono::seconds(30))) << rounds->output();
    rounds->signal(SIGTERM);
    int st = -1;
    ASSERT_TRUE(rounds->wait(40000, &st)) << rounds->output();
    const usb_rounds::Totals t = usb_rounds::parse_totals(rounds->output());
    EXPECT_GT(t.ok, 0) << rounds->output();
    EXPECT_EQ(t.errors, 0) << rounds->output();
    EXPECT_EQ(t.corrupt, 0) << rounds->output();
    EXPECT_EQ(t.opens, 1) << "the stick never went away: " << rounds->output();
    r = run_cli(host, {"show"});
    EXPECT_TRUE(contains(device_line(r.out, "1209:0d01:", "msc-1-1"), " - conn  - ")) << r.out;
    EXPECT_EQ(chain->violations(), "");
}

// The settings database of the client host, byte for byte (as a digest)
// and row for row.
struct StoredSettings {
    std::string digest, rows;
    bool operator==(const StoredSettings &o) const { return digest == o.digest && rows == o.rows; }
};

StoredSettings stored_settings(testbed::Host &host)
{
    StoredSettings s;
    host.run({"sha256sum", "/etc/mqtessar.db"}, 10000, &s.digest);
    host.run({"sqlite3", "/etc/mqtessar.db", ".dump"}, 10000, &s.rows);
    return s;
}

void PrintTo(const StoredSettings &s, std::ostream *os)
{
    *os << s.digest << s.rows;
}

// Waits (bounded) until the listing shows the device vid:pid with this
// serial with the status text (" - conn  - " and the like).
bool wait_listed(testbed::Host &host, const std::string &vid_pid, const std::string &serial,
                 const std::string &status, std::string *listing)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        *listing = run_cli(host, {"show"}).out;
        if (contains(device_line(*listing, vid_pid, serial), status))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// The loop-back device shared with the device password "right-pw", its
// password kept by the client's settings: read from a settings file, or
// stored by root's connect with -p. The user nobody runs what a desktop user
// may against it: a connect with a wrong password while it is connected, a
// connect without one, a release, three wrong passwords in a row and a
// connect during the server's lock-out that follows. Each gets its usual
// answer and the settings database stays byte for byte as it was. Root's
// connect without a password then connects the device with the password
// the settings keep, and the daemon started again from its database
// connects it by itself.
TEST(CliE2eUserRights, AnOrdinaryUsersCommandsLeaveTheStoredPasswordAlone)
{
    constexpr int kNobody = 65534;
    const struct {
        const char *what;
        bool from_file;
    } cases[] = {{"rule read from a settings file", true}, {"rule root's connect remembered", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Pair p;
        ASSERT_TRUE(p.create()) << p.error;
        std::string out;
        ASSERT_EQ(p.server->run({"sqlite3", "/etc/mvtessar.db",
                                 e2e::rules_sql({{0x1209, 0x0d01}}) +
                                     "INSERT INTO tab_dev VALUES (9, 'dev', 4617, 3333, -1, '', 0, 65535, 65535, "
                                     "65535, 65, '', '', 'right-pw', -1);"},
                                30000, &out),
                  0)
            << out;
        ASSERT_TRUE(p.start_server({"msc:size=2M", "loop"}, {})) << p.logs();
        ASSERT_TRUE(p.start_client(c.from_file ? "device hwid 1209:0d05 serial loop-1-2 password right-pw\n" : ""))
            << p.logs();
        testbed::Host &host = *p.client;
        ASSERT_TRUE(wait_control_socket(host)) << p.logs();
        const std::string server = host.peer();
        std::string listing;
        ASSERT_TRUE(wait_listed(host, "1209:0d05:", "loop-1-2", " - ", &listing)) << listing << p.logs();
        const std::string loop = device_line(listing, "1209:0d05:", "loop-1-2").substr(4, 4);
        if (!c.from_file) {
            const CliResult r = run_cli(host, {"device", "connect", "-p", "right-pw", server, loop});
            ASSERT_EQ(r.err, "done\n") << testing::PrintToString(r) << p.logs();
        }
        ASSERT_TRUE(wait_listed(host, "1209:0d05:", "loop-1-2", " - conn  - ", &listing)) << listing << p.logs();
        const StoredSettings before = stored_settings(host);
        ASSERT_NE(before.rows.find("right-pw"), std::string::npos) << before.rows;

        const struct {
            std::vector<std::string> args;
            std::string err;
        } steps[] = {
            {{"device", "connect", "-p", "wrong", server, loop}, "device is connected already\n"},
            {{"device", "connect", server, loop}, "device is connected already\n"},
            {{"device", "disconnect", server, loop}, "done\n"},
            {{"device", "connect", "-p", "wrong1", server, loop}, "authentication failed\n"},
            {{"device", "connect", "-p", "wrong2", server, loop}, "authentication failed\n"},
            {{"device", "connect", "-p", "wrong3", server, loop}, "authentication failed\n"},
        };
        for (const auto &step : steps) {
            SCOPED_TRACE(step.args[1] + " " + step.args[2]);
            const CliResult r = run_cli(host, step.args, "", kNobody);
            EXPECT_EQ(r.err, step.err) << testing::PrintToString(r) << p.logs();
            EXPECT_EQ(stored_settings(host), before);
        }
        const auto third_refused = std::chrono::steady_clock::now();
        // The server refuses the device's answers on this connection for a
        // while after the third wrong one: refused, and nothing changes.
        CliResult r = run_cli(host, {"device", "connect", server, loop}, "", kNobody);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(r);
        EXPECT_NE(r.err, "done\n");
        EXPECT_EQ(stored_settings(host), before);

        // Root, once the lock-out is over, without a password: the one the
        // settings keep is sent.
        std::this_thread::sleep_until(third_refused + std::chrono::milliseconds(11500));
        r = run_cli(host, {"device", "connect", server, loop});
        EXPECT_EQ(r.err, "done\n") << testing::PrintToString(r) << p.logs();
        if (!c.from_file) {
            // Root's rule remembered again as it stands: nothing written.
            EXPECT_EQ(stored_settings(host), before);
        }
        const StoredSettings kept = stored_settings(host);
        EXPECT_NE(kept.rows.find("right-pw"), std::string::npos) << kept.rows;

        // Started again from the database alone: the device comes back.
        ASSERT_TRUE(p.stop_daemon()) << p.logs();
        ASSERT_TRUE(p.start_daemon(false)) << p.logs();
        ASSERT_TRUE(wait_control_socket(host)) << p.logs();
        EXPECT_TRUE(wait_listed(host, "1209:0d05:", "loop-1-2", " - conn  - ", &listing)) << listing << p.logs();
        EXPECT_EQ(stored_settings(host), kept);
    }
}

} // namespace
