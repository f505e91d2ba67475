// client-cli against the real daemons: a server host with emulated devices
// shared by mvtessard, a client host linked to it with mqtessard under the
// kernel-link stand-in (vhcemu), started with empty settings; client-cli in
// the client host drives the client daemon as a user would. Also the
// settings' export, import and restart with what they connect, and text
// from the server that tries to pass for something else.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_run.h"
#include "client_e2e_util.h"
#include "client_libusb_chain.h"
#include "settings_rules.h"
#include "usb_rounds.h"

using namespace cli_run;
using settings_rules::made_up_servers;
using settings_rules::many_rules;
using settings_rules::seconds_since;

namespace {

bool contains(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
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

// root's export of the client's settings, as text (the file goes to the
// host's own /tmp).
std::string exported_settings(testbed::Host &host)
{
    const std::string conf = "/tmp/client-export.conf";
    EXPECT_EQ(run_cli(host, {"export", conf}).status, 0);
    std::string text;
    host.run({"cat", conf}, 10000, &text);
    return text;
}

// The linked hosts with the server sharing `devices`, the loop-back device
// with the device password "right7", the server added by client-cli on the
// client host: its address in *server, the loop-back device's id (whose
// serial is loop_serial) in *loop. None, with *err saying why, on failure.
std::unique_ptr<libusb_chain::Chain> password_chain(const std::vector<std::string> &devices,
                                                    const std::string &loop_serial, std::string *server,
                                                    std::string *loop, std::string *err)
{
    auto chain = libusb_chain::Chain::start(devices, err, false, {}, -1, {{0x0d05, "right7"}});
    if (!chain)
        return nullptr;
    testbed::Host &host = chain->client_host();
    if (!wait_control_socket(host)) {
        *err = "no control socket: " + chain->client_log();
        return nullptr;
    }
    *server = chain->server_host().addr();
    const CliResult r = run_cli(host, {"server", "add", *server});
    if (r.status != 0) {
        *err = testing::PrintToString(r) + chain->client_log();
        return nullptr;
    }
    const std::string listing = run_cli(host, {"show"}).out;
    *loop = device_line(listing, "1209:0d05:", loop_serial).substr(4, 4);
    if (loop->size() != 4) {
        *err = "the loop-back device is not listed: " + listing;
        return nullptr;
    }
    return chain;
}

// The loop-back device shared with a device password beside a stick without
// one. Wrong passwords for the loop-back device, three in a row from an
// ordinary user, cost the stick nothing (no round of its checked
// write/read-back fails, it stays connected), are not kept anywhere (the
// next connect without a password asks for one, the exported settings hold
// none), and do not make root's right password fail on the same server
// connection: the server judges it after the address's delay (1 s after
// three wrong ones), and it connects and is kept.
TEST(CliE2ePassword, WrongDevicePasswordsCostNoOtherDevice)
{
    std::string err, server, loop;
    auto chain = password_chain({"msc:size=2M", "loop"}, "loop-1-2", &server, &loop, &err);
    ASSERT_NE(chain, nullptr) << err;
    testbed::Host &host = chain->client_host();
    CliResult r;
    r = run_cli(host, {"device", "connect", "-s", "msc-1-1", server, "1209:0d01"});
    ASSERT_EQ(r.status, 0) << testing::PrintToString(r) << chain->client_log();
    ASSERT_TRUE(chain->wait_enumerated(1, &err)) << err;

    auto rounds = chain->client_spawn({libusb_chain::bin("usbcheck"), "rounds", "1209:0d01", "240"});
    ASSERT_TRUE(rounds);
    ASSERT_TRUE(usb_rounds::wait_good_round(*rounds, 0, std::chrono::seconds(60)))
        << rounds->output() << "\n--- client:\n" << chain->client_log();

    auto exported = [&] { return exported_settings(host); };
    // Each wrong password is refused; the stick goes on meanwhile.
    for (const std::string wrong : {"wrong1", "wrong2", "wrong3"}) {
        SCOPED_TRACE(wrong);
        const size_t before = rounds->output().size();
        r = run_cli(host, {"device", "connect", "-p", wrong, server, loop}, "", 65534);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(r);
        EXPECT_EQ(r.err, "authentication failed\n");
        EXPECT_TRUE(usb_rounds::wait_good_round(*rounds, before, std::chrono::seconds(30))) << rounds->output();
        const std::string text = exported();
        EXPECT_EQ(text.find("wrong"), std::string::npos) << text;
    }
    // The refused password is forgotten: a connect without one asks for it
    // and sends nothing.
    r = run_cli(host, {"device", "connect", server, loop});
    EXPECT_EQ(r.status, 1) << testing::PrintToString(r);
    EXPECT_NE(r.err, "done\n");
    r = run_cli(host, {"show"});
    EXPECT_TRUE(contains(device_line(r.out, "1209:0d01:", "msc-1-1"), " - conn  - ")) << r.out;

    // Root's right password right after them: judged after the delay the
    // three wrong ones set, and connected.
    const auto asked = std::chrono::steady_clock::now();
    r = run_cli(host, {"device", "connect", "-p", "right7", server, loop});
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r) << chain->client_log();
    EXPECT_EQ(r.err, "done\n");
    EXPECT_GE(took, std::chrono::milliseconds(950)) << "judged after the address's delay";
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

// How often `needle` occurs in `text`.
size_t occurrences(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        n++;
    return n;
}

// The messages of spawn_cli_runs' output, one per run (the "rc=" lines
// left out).
std::vector<std::string> run_messages(const std::string &output)
{
    std::vector<std::string> out;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("rc=", 0) != 0)
            out.push_back(line);
    return out;
}

// The user nobody gives wrong passwords for the loop-back device one after
// the other, each waiting the server's delay for the host, and root gives
// the right one meanwhile. Each is told the verdict on their own request:
// nobody "authentication failed" (or, once root's request connected the
// device, that it is connected), root "done". The device is connected, root's
// password is kept and none of nobody's. Then root's release forgets the
// device's rule and its password with it: a connect without one asks for it.
TEST(CliE2ePassword, EachUserIsToldTheVerdictOnTheirOwnPassword)
{
    constexpr int kNobody = 65534;
    std::string err, server, loop;
    auto chain = password_chain({"msc:size=2M", "loop"}, "loop-1-2", &server, &loop, &err);
    ASSERT_NE(chain, nullptr) << err;
    testbed::Host &host = chain->client_host();
    CliResult r;

    std::vector<std::vector<std::string>> wrong;
    for (int i = 1; i <= 6; i++)
        wrong.push_back({"device", "connect", "-p", "wrong" + std::to_string(i), server, loop});
    std::unique_ptr<testbed::Process> nobody = spawn_cli_runs(host, wrong, kNobody);
    ASSERT_NE(nobody, nullptr);
    // Root asks once three of nobody's were refused: nobody's next one waits
    // its delay at the server meanwhile.
    ASSERT_TRUE(e2e::wait_until([&] { return occurrences(nobody->output(), "rc=") >= 3 || !nobody->running(); },
                                90000))
        << nobody->output();
    r = run_cli(host, {"device", "connect", "-p", "right7", server, loop}, "", -1, 90000);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r) << chain->client_log();
    EXPECT_EQ(r.err, "done\n") << chain->client_log();
    int st = -1;
    ASSERT_TRUE(nobody->wait(150000, &st)) << nobody->output();
    const std::vector<std::string> told = run_messages(nobody->output());
    ASSERT_EQ(told.size(), wrong.size()) << nobody->output();
    size_t refused = 0;
    for (const std::string &m : told) {
        EXPECT_TRUE(m == "authentication failed" || m == "device is connected already")
            << "nobody is told only about their own request: " << nobody->output();
        refused += m == "authentication failed";
    }
    EXPECT_GE(refused, 3u) << nobody->output();
    r = run_cli(host, {"show"});
    EXPECT_TRUE(contains(device_line(r.out, "1209:0d05:", "loop-1-2"), " - conn  - ")) << r.out;
    auto exported = [&] { return exported_settings(host); };
    std::string text = exported();
    EXPECT_TRUE(contains(text, "password right7")) << "root's accepted password is kept: " << text;
    EXPECT_FALSE(contains(text, "wrong")) << text;

    // Root's release forgets the rule, and its password with it.
    r = run_cli(host, {"device", "disconnect", server, loop});
    EXPECT_EQ(r.err, "done\n") << testing::PrintToString(r);
    r = run_cli(host, {"device", "connect", server, loop});
    EXPECT_EQ(r.status, 1) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "authentication required\n") << chain->client_log();
    text = exported();
    EXPECT_FALSE(contains(text, "right7")) << text;
    r = run_cli(host, {"show"});
    EXPECT_TRUE(contains(device_line(r.out, "1209:0d05:", "loop-1-2"), " - avail - ")) << r.out;
    EXPECT_EQ(chain->violations(), "");
}

// While root's request waits at the server (its answer held by the host's
// delay after wrong ones), nobody asks with a wrong password and at once
// again with the right one. The older request, still waiting in the client,
// is told that a newer one took its place and is never sent; root is told
// its own refusal; the newer request then goes out and connects.
TEST(CliE2ePassword, AUsersNewerRequestTakesThePlaceOfTheirOlderOne)
{
    constexpr int kNobody = 65534;
    std::string err, server, loop;
    auto chain = password_chain({"loop"}, "loop-1-1", &server, &loop, &err);
    ASSERT_NE(chain, nullptr) << err;
    testbed::Host &host = chain->client_host();
    CliResult r;
    // Five wrong answers from the host make the next one wait 4 s at the
    // server: time enough for nobody's two requests to come meanwhile.
    for (const std::string w : {"w1", "w2", "w3", "w4", "w5"}) {
        r = run_cli(host, {"device", "connect", "-p", w, server, loop});
        ASSERT_EQ(r.err, "authentication failed\n") << testing::PrintToString(r) << chain->client_log();
    }
    // Requests sent to the server, one line each in the daemon's log.
    auto sent = [&] { return occurrences(chain->client_log(), " needs password"); };
    const size_t before = sent();
    auto roots = spawn_cli_runs(host, {{"device", "connect", "-p", "w6", server, loop}}, 0);
    ASSERT_NE(roots, nullptr);
    ASSERT_TRUE(e2e::wait_until([&] { return sent() > before || !roots->running(); }, 30000)) << chain->client_log();
    auto older = spawn_cli_runs(host, {{"device", "connect", "-p", "wrongA", server, loop}}, kNobody);
    ASSERT_NE(older, nullptr);
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            return contains(chain->client_log(), "a connect request of uid 65534 waits its turn") || !older->running();
        },
        30000))
        << chain->client_log();
    const CliResult newer = run_cli(host, {"device", "connect", "-p", "right7", server, loop}, "", kNobody, 90000);
    EXPECT_EQ(newer.status, 0) << testing::PrintToString(newer) << chain->client_log();
    EXPECT_EQ(newer.err, "done\n");
    int st = -1;
    ASSERT_TRUE(older->wait(60000, &st)) << older->output();
    EXPECT_EQ(older->output(), "not judged: a newer connect request of yours took its place\nrc=1\n");
    ASSERT_TRUE(roots->wait(60000, &st)) << roots->output();
    EXPECT_EQ(roots->output(), "authentication failed\nrc=1\n");
    EXPECT_EQ(sent(), before + 2) << "root's and the newer request went out, the older one never: "
                                  << chain->client_log();
    r = run_cli(host, {"show"});
    EXPECT_TRUE(contains(device_line(r.out, "1209:0d05:", "loop-1-1"), " - conn  - ")) << r.out;
    EXPECT_EQ(chain->violations(), "");
}

bool wait_listed(testbed::Host &host, const std::string &vid_pid, const std::string &serial,
                 const std::string &status, std::string *listing);

// The passwords the client's settings database holds, one per rule.
std::string stored_passwords(testbed::Host &host)
{
    std::string out;
    host.run({"sqlite3", "/etc/mqtessar.db", "SELECT password FROM devices4"}, 10000, &out);
    return out;
}

// Two users of the host connect the loop-back device, in rounds, one trying
// wrong passwords one after the other and the other giving the right one
// meanwhile, then the other way round. A wrong try is never told "done":
// each is refused, or told that the device is connected already once the
// other user's request connected it (also one that waited in the client
// behind it). Each rule keeps its owner's password: root's rule, stored by
// root's connect commands, never holds the password nobody typed; nobody's
// wrong ones are kept nowhere.
TEST(CliE2ePassword, NoWrongTryIsToldDoneAndEachRuleKeepsItsOwnersPassword)
{
    constexpr int kNobody = 65534;
    std::string err, server, loop;
    auto chain = password_chain({"loop"}, "loop-1-1", &server, &loop, &err);
    ASSERT_NE(chain, nullptr) << err;
    testbed::Host &host = chain->client_host();
    struct Direction {
        const char *what;
        int guesser, knower; // uids
    };
    const Direction directions[] = {{"root guesses, nobody knows", 0, kNobody},
                                    {"nobody guesses, root knows", kNobody, 0}};
    for (int round = 1; round <= 3; round++) {
        for (const Direction &d : directions) {
            SCOPED_TRACE(std::string(d.what) + ", round " + std::to_string(round));
            std::vector<std::vector<std::string>> wrong;
            for (int i = 1; i <= 5; i++)
                wrong.push_back({"device", "connect", "-p", "wrong" + std::to_string(i), server, loop});
            auto guesser = spawn_cli_runs(host, wrong, d.guesser);
            ASSERT_NE(guesser, nullptr);
            // The right one comes once the first wrong one was refused: the
            // next ones are sent, or wait in the client, meanwhile.
            ASSERT_TRUE(e2e::wait_until(
                [&] { return occurrences(guesser->output(), "rc=") >= 1 || !guesser->running(); }, 60000))
                << guesser->output();
            const CliResult right =
                run_cli(host, {"device", "connect", "-p", "right7", server, loop}, "", d.knower, 90000);
            EXPECT_EQ(right.status, 0) << testing::PrintToString(right) << chain->client_log();
            EXPECT_EQ(right.err, "done\n");
            int st = -1;
            ASSERT_TRUE(guesser->wait(120000, &st)) << guesser->output();
            const std::vector<std::string> told = run_messages(guesser->output());
            EXPECT_EQ(told.size(), wrong.size()) << guesser->output();
            EXPECT_EQ(occurrences(guesser->output(), "rc=1"), wrong.size()) << guesser->output();
            size_t already = 0;
            for (const std::string &m : told) {
                EXPECT_TRUE(m == "authentication failed" || m == "device is connected already") << guesser->output();
                already += m == "device is connected already";
            }
            EXPECT_GE(already, 1u) << "the last try comes after the right one: " << guesser->output();
            const std::string stored = stored_passwords(host);
            EXPECT_FALSE(contains(stored, "wrong")) << stored;
            if (d.knower == 0) {
                EXPECT_TRUE(contains(stored, "right7")) << "root's own accepted password is kept: " << stored;
            } else {
                EXPECT_FALSE(contains(stored, "right7"))
                    << "nobody's password went into no rule (root's holds none): " << stored
                    << chain->client_log();
                const std::string text = exported_settings(host);
                EXPECT_FALSE(contains(text, "right7")) << text;
            }
            // The one who connected it releases it for the next round.
            const CliResult off = run_cli(host, {"device", "disconnect", server, loop}, "", d.knower);
            EXPECT_EQ(off.err, "done\n") << testing::PrintToString(off);
            std::string listing;
            EXPECT_TRUE(wait_listed(host, "1209:0d05:", "loop-1-1", " - avail - ", &listing)) << listing;
        }
    }
    EXPECT_EQ(chain->violations(), "");
}

// nobody gives the loop-back device's password wrongly seven times, then
// once more: that answer waits 16 s at the server, and root's wrong one
// waits behind it in the client. Meanwhile the device is unplugged and
// plugged back: the server numbers it anew, so the reply to the old number
// can no longer be told apart. Both requesters are told at once that their
// request was not judged; root's right password then connects the device,
// under its new number, and is judged without waiting for the old answer.
TEST(CliE2ePassword, ADeviceRepluggedWhileItsAnswerWaitsConnectsAgain)
{
    constexpr int kNobody = 65534;
    std::string err, server, loop;
    auto chain = password_chain({"loop"}, "loop-1-1", &server, &loop, &err);
    ASSERT_NE(chain, nullptr) << err;
    testbed::Host &host = chain->client_host();
    for (int i = 1; i <= 7; i++) {
        const CliResult r =
            run_cli(host, {"device", "connect", "-p", "w" + std::to_string(i), server, loop}, "", kNobody, 60000);
        ASSERT_EQ(r.err, "authentication failed\n") << testing::PrintToString(r) << chain->client_log();
    }
    auto sent = [&] { return occurrences(chain->client_log(), " needs password"); };
    const size_t before = sent();
    auto held = spawn_cli_runs(host, {{"device", "connect", "-p", "w8", server, loop}}, kNobody);
    ASSERT_NE(held, nullptr);
    ASSERT_TRUE(e2e::wait_until([&] { return sent() > before || !held->running(); }, 30000)) << chain->client_log();
    auto waiting = spawn_cli_runs(host, {{"device", "connect", "-p", "wR", server, loop}}, 0);
    ASSERT_NE(waiting, nullptr);
    auto queued = [&] {
        return contains(chain->client_log(), "a connect request of uid 0 waits its turn") || !waiting->running();
    };
    ASSERT_TRUE(e2e::wait_until(queued, 30000)) << chain->client_log();
    ASSERT_TRUE(held->running()) << "the eighth answer waits at the server: " << held->output();

    // Unplugged and plugged back at the same port.
    std::vector<std::string> devices;
    ASSERT_EQ(chain->server_emu().command("list", &devices), 0);
    std::string id;
    for (const std::string &line : devices)
        if (line.rfind("id loop", 0) == 0)
            id = line.substr(3, line.find(' ', 3) - 3);
    ASSERT_FALSE(id.empty()) << testing::PrintToString(devices);
    const auto unplugged = std::chrono::steady_clock::now();
    ASSERT_EQ(chain->server_emu().unplug(id), 0);
    ASSERT_EQ(chain->server_emu().plug("loop:port=1"), 0);
    int st = -1;
    const std::string not_judged = "not judged: the device was plugged in again or listed anew, connect it again\n";
    ASSERT_TRUE(held->wait(12000, &st)) << "told before its answer's 16 s: " << chain->client_log();
    EXPECT_EQ(held->output(), not_judged + "rc=1\n");
    ASSERT_TRUE(waiting->wait(12000, &st)) << chain->client_log();
    EXPECT_EQ(waiting->output(), not_judged + "rc=1\n");
    const auto told = std::chrono::steady_clock::now() - unplugged;
    std::printf("[ figures ] re-plug to both requesters told: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(told).count()));

    // The device under its new number: root's right password is sent and
    // judged (no wrong answer for the new number waits at the server).
    std::string listing = run_cli(host, {"show"}).out;
    const std::string renumbered = device_line(listing, "1209:0d05:", "loop-1-1").substr(4, 4);
    ASSERT_EQ(renumbered.size(), 4u) << listing;
    EXPECT_NE(renumbered, loop) << listing;
    const auto asked = std::chrono::steady_clock::now();
    const CliResult r = run_cli(host, {"device", "connect", "-p", "right7", server, renumbered}, "", -1, 30000);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r) << chain->client_log();
    EXPECT_EQ(r.err, "done\n");
    std::printf("[ figures ] connect after the re-plug: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_TRUE(wait_listed(host, "1209:0d05:", "loop-1-1", " - conn  - ", &listing)) << listing;
    const std::string stored = stored_passwords(host);
    EXPECT_TRUE(contains(stored, "right7")) << stored;
    EXPECT_FALSE(contains(stored, "w8")) << stored;
    EXPECT_EQ(chain->violations(), "");
}

// Export, import and export again with a stick a user connected and a port
// rule: the same text each time, the stick connected again, the device at
// the port too and no other device; then a file under /proc offered as
// settings is refused and changes nothing; then the daemon starts again
// over a plain file an ordinary user put at its control socket's path, and
// connects the same devices.
TEST(CliE2eSettings, ExportImportAndRestartConnectTheSameDevices)
{
    e2e::Pair p;
    ASSERT_TRUE(p.create()) << p.error;
    ASSERT_TRUE(p.start_server({"msc:size=2M", "loop", "kbd"}, {{0x1209, 0x0d01}, {0x1209, 0x0d05}, {0x1209, 0x0d02}}))
        << p.logs();
    ASSERT_TRUE(p.start_client("")) << p.logs();
    testbed::Host &host = *p.client;
    ASSERT_TRUE(wait_control_socket(host)) << p.logs();
    const std::string server = p.server->addr();
    auto cli = [&](const std::vector<std::string> &args, int uid = -1) { return run_cli(host, args, "", uid); };
    // The listing once it shows the three devices with these statuses.
    auto show_with = [&](const std::string &msc, const std::string &loop, const std::string &kbd) {
        std::string out;
        e2e::wait_until(
            [&] {
                out = cli({"show"}).out;
                return contains(device_line(out, "1209:0d01:", "msc-1-1"), " - " + msc + " - ") &&
                       contains(device_line(out, "1209:0d05:", "loop-1-2"), " - " + loop + " - ") &&
                       contains(device_line(out, "1209:0d02:", "kbd-1-3"), " - " + kbd + " - ");
            },
            60000);
        return out;
    };
    auto exported = [&](const std::string &file) {
        CliResult r = cli({"export", file});
        EXPECT_EQ(r.err, "settings exported successfully\n") << testing::PrintToString(r);
        std::string text;
        host.run({"cat", file}, 10000, &text);
        return text;
    };
    // The status words of the stick, the loop-back device and the keyboard.
    auto statuses = [](const std::string &listing) {
        std::string out;
        for (const auto &[id, serial] : {std::pair{"1209:0d01:", "msc-1-1"}, {"1209:0d05:", "loop-1-2"},
                                         {"1209:0d02:", "kbd-1-3"}}) {
            std::smatch m;
            const std::string line = device_line(listing, id, serial);
            out += (out.empty() ? "" : "|") +
                   (std::regex_search(line, m, std::regex(":[0-9a-f]{4} - (\\w+) +- ")) ? m[1].str() : "?");
        }
        return out;
    };
    std::string listing = show_with("avail", "avail", "avail");

    CliResult r = cli({"device", "connect", "-s", "msc-1-1", server, "1209:0d01"});
    ASSERT_EQ(r.err, "done\n") << testing::PrintToString(r) << p.logs();
    r = cli({"port", "connect", server, "1-3"});
    ASSERT_EQ(r.err, "done\n") << testing::PrintToString(r);
    listing = show_with("conn ", "avail", "avail");
    ASSERT_EQ(p.wait_configured(1, 60000).size(), 1u) << listing << p.logs();

    const std::string first = exported("/tmp/first.conf");
    EXPECT_TRUE(std::regex_match(first, std::regex("server " + std::regex_replace(server, std::regex("\\."), "\\.") +
                                                   " auto\n"
                                                   "device hwid 1209:0d01:[0-9a-f]{4} serial msc-1-1 location 1-1\n"
                                                   "device location 1-3\n")))
        << first;

    r = cli({"import", "/tmp/first.conf"});
    EXPECT_EQ(r.err, "settings imported successfully\n") << testing::PrintToString(r) << p.logs();
    // The stick back, the device at the port connected by the port's rule,
    // the loop-back device left alone.
    listing = show_with("conn ", "avail", "conn ");
    EXPECT_EQ(statuses(listing), "conn|avail|conn") << listing << p.logs();
    EXPECT_EQ(p.wait_configured(2, 60000).size(), 2u) << p.logs();
    EXPECT_EQ(exported("/tmp/second.conf"), first);

    // Text that is not a settings file, whatever its size says (0 here),
    // is refused with the reason; the settings and devices stay as they
    // were.
    r = cli({"import", "/proc/self/status"});
    EXPECT_EQ(r.status, 1) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "unable to import /proc/self/status: line 1: unknown section: Name:\\x09mqtessard\n");
    r = cli({"import", "/proc/self/mem"});
    EXPECT_EQ(r.err, "unable to import /proc/self/mem: Input/output error\n") << testing::PrintToString(r);
    EXPECT_TRUE(contains(p.cli->output(), "settings file /proc/self/status not imported")) << p.logs();
    EXPECT_EQ(exported("/tmp/third.conf"), first);
    EXPECT_EQ(statuses(cli({"show"}).out), "conn|avail|conn");

    // A plain file of an ordinary user where the control socket was: the
    // daemon starts all the same, with the settings it stored.
    ASSERT_TRUE(p.stop_daemon()) << p.logs();
    ASSERT_NE(host.run({"test", "-e", "/tmp/mvsrv.sock"}, 5000), 0);
    ASSERT_EQ(host.run({"touch", "/tmp/mvsrv.sock"}, 5000, nullptr, [] {
                  testbed::SpawnOptions o;
                  o.uid = o.gid = 65534;
                  return o;
              }()),
              0);
    ASSERT_TRUE(e2e::wait_until([&] { return p.wait_configured(0, 0).empty(); }, 20000)) << p.logs();
    ASSERT_TRUE(p.start_daemon(false)) << p.logs();
    ASSERT_TRUE(wait_control_socket(host)) << p.logs();
    std::string mode;
    host.run({"stat", "-c", "%a %U %F", "/tmp/mvsrv.sock"}, 5000, &mode);
    EXPECT_EQ(mode, "666 root socket\n");
    listing = show_with("conn ", "avail", "conn ");
    EXPECT_EQ(statuses(listing), "conn|avail|conn") << listing << p.logs();
    EXPECT_TRUE(contains(p.cli->output(), "/tmp/mvsrv.sock: a file of uid 65534 (mode 100")) << p.logs();
    EXPECT_EQ(exported("/tmp/fourth.conf"), first);
    EXPECT_TRUE(p.violations().empty()) << p.violations().front();
}

// Text from the server that would pass for something else: a share rule
// names the loop-back device with a line separator, a right-to-left
// override and a typed "\x1b[31m"; the device's own product string holds a
// typed escape too. client-cli show, server-cli list and both daemons' logs
// show each on its line, in its order, a typed escape distinct from a real
// one.
TEST(CliE2eText, SeparatorsBidiAndTypedEscapesAreEscaped)
{
    e2e::Pair p;
    ASSERT_TRUE(p.create()) << p.error;
    const std::string raw_name = "Loop\xe2\x80\xa8Two\xe2\x80\xaeowT \\x1b[31m red";
    const std::string name = "Loop\\u{2028}Two\\u{202e}owT \\\\x1b[31m red";
    std::string out;
    ASSERT_EQ(p.server->run({"sqlite3", "/etc/mvtessar.db",
                             "CREATE TABLE tab_dev (id INTEGER, name TEXT, vid INTEGER, pid INTEGER, rev INTEGER, "
                             "serial TEXT, location INTEGER, cls INTEGER, subcls INTEGER, prot INTEGER, flags INTEGER, "
                             "override_serial TEXT, override_name TEXT, password TEXT, \"interface\" INTEGER); "
                             "INSERT INTO tab_dev VALUES (1, 'dev', 4617, 3333, -1, '', 0, 65535, 65535, 65535, 81, "
                             "'', '" + raw_name + "', '', -1);"},
                            30000, &out),
              0)
        << out;
    ASSERT_TRUE(p.start_server({"loop:product=Typed %5cx1b[31m Disk"}, {},
                               {"-B", "-v", "sys:debug,net:warning,usb:debug"}))
        << p.logs();
    ASSERT_TRUE(p.start_client("")) << p.logs();
    testbed::Host &host = *p.client;
    ASSERT_TRUE(wait_control_socket(host)) << p.logs();
    const std::string server = p.server->addr();
    auto raw_layout = [](const std::string &text) {
        return contains(text, "\xe2\x80\xa8") || contains(text, "\xe2\x80\xae");
    };

    std::string line;
    CliResult r;
    e2e::wait_until(
        [&] {
            r = run_cli(host, {"show"});
            line = device_line(r.out, "1209:0d05:", "loop-1-1");
            return !line.empty();
        },
        60000);
    EXPECT_TRUE(contains(line, " - avail - " + name + " (1-1, loop-1-1)")) << r.out;
    EXPECT_FALSE(raw_layout(r.out)) << r.out;

    // The server's front end shows the rule's name the same way.
    out.clear();
    EXPECT_EQ(p.server->run({testbed::bin_dir() + "/server-cli", "list"}, 30000, &out), 0) << out;
    EXPECT_TRUE(contains(out, "  " + name + "\n")) << out;
    EXPECT_FALSE(raw_layout(out)) << out;

    // The client daemon logs the name as it came, escaped; the server
    // daemon the device's own product string.
    std::string log;
    e2e::wait_until(
        [&] {
            log = p.cli->output();
            return contains(log, ": +dev 0x");
        },
        30000);
    EXPECT_TRUE(contains(log, ": +dev 0x0001 " + name + " (srl: loop-1-1) on " + server + ":33000\n")) << log;
    EXPECT_FALSE(raw_layout(log));
    const std::string server_log = p.srv->output();
    EXPECT_TRUE(contains(server_log, "name: Typed \\\\x1b[31m Disk, serial: loop-1-1\n")) << server_log;
    EXPECT_FALSE(raw_layout(server_log));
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
// connect without one, a release and three wrong passwords in a row. Each
// gets its usual answer and the settings database stays byte for byte as it
// was. Root's connect without a password, right after them on the same
// server connection, then connects the device with the password the
// settings keep, and the daemon started again from its database connects it
// by itself.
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
        // Root at once, without a password: the one the settings keep is
        // sent; the server judges it after the address's wait that the wrong
        // ones left, and it connects.
        const CliResult r = run_cli(host, {"device", "connect", server, loop});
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

// The text of a file in the host.
std::string host_file(testbed::Host &host, const std::string &path)
{
    std::string text;
    host.run({"cat", path}, 10000, &text);
    return text;
}

// Root's export into the host's /tmp; its text ("" with a failure noted).
std::string export_text(testbed::Host &host, const std::string &path)
{
    const CliResult r = run_cli(host, {"export", path});
    EXPECT_EQ(r.err, "settings exported successfully\n") << testing::PrintToString(r);
    return r.status == 0 ? host_file(host, path) : "";
}

// A file whose rules share their identity (server, ids, serial, location)
// and differ in their type, classes, password or script: imported through
// client-cli, each rule is kept, in the file's order, by the running daemon,
// by its database over a restart and by its export; so with mqtessard -i at
// start.
TEST(CliE2eSettings, AnImportKeepsEveryRuleOfItsFileOverARestart)
{
    e2e::Pair p;
    ASSERT_TRUE(p.create()) << p.error;
    ASSERT_TRUE(p.start_client("")) << p.logs();
    testbed::Host &host = *p.client;
    ASSERT_TRUE(wait_control_socket(host)) << p.logs();
    const std::string text = "server " + host.peer() + " manual\n"
                             "device class 03:01:01\n"
                             "device manual class 08:00:50\n"
                             "device hwid 1209:0d01 class 08\n"
                             "device hwid 1209:0d01 class 03\n"
                             "device manual hwid 1209:0d01 serial S1 password pw1\n"
                             "device auto hwid 1209:0d01 serial S1 password pw2\n"
                             "device hwid 1209:0d01 serial S1 exec /bin/true\n";
    const std::string file = p.dir + "/rules.conf";
    daemon_test::write_file(file, text);
    CliResult r = run_cli(host, {"import", file});
    ASSERT_EQ(r.err, "settings imported successfully\n") << testing::PrintToString(r) << p.logs();
    EXPECT_EQ(export_text(host, "/tmp/running.conf"), text);
    std::string rows;
    host.run({"sqlite3", "/etc/mqtessar.db", "SELECT count(*) FROM devices4"}, 10000, &rows);
    EXPECT_EQ(rows, "7\n");

    // Started again from the database alone.
    ASSERT_TRUE(p.stop_daemon()) << p.logs();
    ASSERT_TRUE(p.start_daemon(false)) << p.logs();
    ASSERT_TRUE(wait_control_socket(host)) << p.logs();
    EXPECT_EQ(export_text(host, "/tmp/restarted.conf"), text);

    // The same file imported at start.
    daemon_test::write_file(p.dir + "/client.conf", text);
    ASSERT_TRUE(p.stop_daemon()) << p.logs();
    ASSERT_TRUE(p.start_daemon(true)) << p.logs();
    ASSERT_TRUE(wait_control_socket(host)) << p.logs();
    EXPECT_EQ(export_text(host, "/tmp/at-start.conf"), text);
}

// The server entries (id, type, host, port) and the rules (server id, vid,
// pid) of the client host's settings database, in id and row order.
std::string stored_entries(testbed::Host &host)
{
    std::string rows;
    host.run({"sqlite3", "/etc/mqtessar.db",
              "SELECT server_id, type, name, port FROM servers3 ORDER BY server_id; "
              "SELECT server_id, vid, pid FROM devices4 ORDER BY rowid"},
             10000, &rows);
    return rows;
}

// Settings with an entry for servers that call in, holding a rule for the
// keyboard 1209:0e02, and a server of the peer's that is not connected;
// then root adds the peer's server. The new server takes an id of its own:
// the database, the export and the daemon started again keep the calling-in
// entry with its rule, the keyboard is not connected after the restart, and
// an ordinary user's connect of it is remembered as that user's rule of the
// new server. Changing and removing the new server, and removing the other
// one, leave every other entry and rule as it was.
TEST(CliE2eSettings, AnAddedServerTakesNoIdOfTheSettingsAndLeavesTheirEntriesAlone)
{
    constexpr int kNobody = 65534;
    e2e::Pair p;
    ASSERT_TRUE(p.create()) << p.error;
    ASSERT_TRUE(p.start_server({"kbd:pid=0e02"}, {{0x1209, 0x0e02}})) << p.logs();
    ASSERT_TRUE(p.start_client("")) << p.logs();
    testbed::Host &host = *p.client;
    ASSERT_TRUE(wait_control_socket(host)) << p.logs();
    const std::string server = host.peer();
    // The export writes any host as 0.0.0.0.
    const std::string callin = " callback\ndevice hwid 1209:0e02\n";
    const std::string settings = "server 0.0.0.0" + callin + "server " + server + ":33099 manual\n";
    daemon_test::write_file(p.dir + "/callin.conf", "server *" + callin + "server " + server + ":33099 manual\n");
    CliResult r = run_cli(host, {"import", p.dir + "/callin.conf"});
    ASSERT_EQ(r.err, "settings imported successfully\n") << testing::PrintToString(r) << p.logs();
    ASSERT_EQ(export_text(host, "/tmp/imported.conf"), settings);
    const std::string entries = "0|3|0.0.0.0|0\n1|2|" + server + "|33099\n", rule = "0|4617|3586\n";
    ASSERT_EQ(stored_entries(host), entries + rule);

    r = run_cli(host, {"server", "add", server});
    ASSERT_EQ(r.status, 0) << testing::PrintToString(r) << p.logs();
    const std::string added = "server " + server + " auto\n", added_row = "2|1|" + server + "|33000\n";
    EXPECT_EQ(export_text(host, "/tmp/added.conf"), settings + added);
    EXPECT_EQ(stored_entries(host), entries + added_row + rule);
    std::string listing;
    ASSERT_TRUE(wait_listed(host, "1209:0e02:", "kbd-1-1", " - avail - ", &listing)) << listing << p.logs();

    // No rule of the settings applies to the new server's keyboard: the
    // user's connect is remembered as the user's own, the disconnect
    // forgets it.
    r = run_cli(host, {"device", "connect", "-s", "kbd-1-1", server, "1209:0e02"}, "", kNobody);
    EXPECT_EQ(r.err, "done\n") << testing::PrintToString(r) << p.logs();
    std::string owners;
    host.run({"sqlite3", "/etc/mqtessar.db", "SELECT server_id, uid FROM rule_owners"}, 10000, &owners);
    EXPECT_EQ(owners, "2|65534\n");
    EXPECT_FALSE(contains(p.cli->output(), "an administrator's rule applies")) << p.logs();
    r = run_cli(host, {"device", "disconnect", "-s", "kbd-1-1", server, "1209:0e02"}, "", kNobody);
    EXPECT_EQ(r.err, "done\n") << testing::PrintToString(r) << p.logs();
    EXPECT_EQ(stored_entries(host), entries + added_row + rule);

    // Started again from the database: the keyboard is listed as it was.
    ASSERT_TRUE(p.stop_daemon()) << p.logs();
    ASSERT_TRUE(p.start_daemon(false)) << p.logs();
    ASSERT_TRUE(wait_control_socket(host)) << p.logs();
    EXPECT_TRUE(wait_listed(host, "1209:0e02:", "kbd-1-1", " - avail - ", &listing)) << listing << p.logs();
    EXPECT_EQ(export_text(host, "/tmp/restarted.conf"), settings + added);
    EXPECT_TRUE(p.wait_configured(0, 0).empty()) << p.logs();

    // The new server changed, then removed; then the other one removed.
    r = run_cli(host, {"server", "disconnect", server});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
    r = run_cli(host, {"server", "set", "-p", "pw", server});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r) << p.logs();
    EXPECT_EQ(export_text(host, "/tmp/changed.conf"), settings + "server " + server + " auto password pw\n");
    EXPECT_EQ(stored_entries(host), entries + added_row + rule);
    r = run_cli(host, {"server", "remove", server});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r) << p.logs();
    EXPECT_EQ(export_text(host, "/tmp/removed.conf"), settings);
    EXPECT_EQ(stored_entries(host), entries + rule);
    r = run_cli(host, {"server", "remove", server + ":33099"});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r) << p.logs();
    EXPECT_EQ(export_text(host, "/tmp/callin-only.conf"), "server 0.0.0.0" + callin);
    EXPECT_EQ(stored_entries(host), "0|3|0.0.0.0|0\n" + rule);
    EXPECT_TRUE(p.violations().empty()) << p.violations().front();
}

// `server set ARGS HOST` once the server is neither connected nor being
// dialled: it is disconnected first, and the set tried again (bounded)
// while the daemon dials it anew after a failed attempt.
CliResult edit_server(testbed::Host &host, const std::string &server, const std::vector<std::string> &args)
{
    std::vector<std::string> set{"server", "set"};
    set.insert(set.end(), args.begin(), args.end());
    set.push_back(server);
    CliResult r;
    for (int tries = 0; tries < 20; tries++) {
        run_cli(host, {"server", "disconnect", server});
        r = run_cli(host, set);
        if (!contains(r.err, "server is busy"))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return r;
}

// `show` lists the server with this state text (bounded wait).
bool wait_server_state(testbed::Host &host, const std::string &server, const std::string &state,
                       std::string *listing)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        *listing = run_cli(host, {"show"}).out;
        if (contains(*listing, "  " + server + ":33000 " + state + "\n"))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// `server set` changes only what it names. Against a server that offers no
// TLS, an entry that requires TLS of it, one that needs none where all
// others need it, and a manual one each keep their word over an edit of the
// ISO cache time and over one of the auto flag: the export still holds it,
// and the daemon started again from its database does what it says: it
// refuses the plain text, connects in plain text, or leaves the server
// unconnected until a user connects it.
TEST(CliE2eSettings, AnEditKeepsTheEntrysTypeAndItsOwnTlsSetting)
{
    e2e::Pair p;
    ASSERT_TRUE(p.create()) << p.error;
    ASSERT_TRUE(p.start_server({"kbd:pid=0e02"}, {{0x1209, 0x0e02}})) << p.logs(); // no certificate
    ASSERT_TRUE(p.start_client("")) << p.logs();
    testbed::Host &host = *p.client;
    ASSERT_TRUE(wait_control_socket(host)) << p.logs();
    const std::string server = host.peer();
    const std::string refused =
        "server " + server + ":33000 offers no TLS, which is required for it: plain text refused";
    enum class After { Refused, Plain, NotAtStart };
    const struct Case {
        std::string settings;
        After after;
    } cases[] = {
        {"server " + server + " ssl require\n", After::Refused},
        {"ssl require\nserver " + server + " ssl no\n", After::Plain},
        {"server " + server + " manual\n", After::NotAtStart},
    };
    const std::vector<std::string> edits[] = {{"-i", "100"}, {"-A"}};
    int n = 0;
    for (const Case &c : cases) {
        for (const std::vector<std::string> &edit : edits) {
            SCOPED_TRACE(c.settings + "edited with server set " + edit[0]);
            const std::string file = p.dir + "/edit" + std::to_string(++n) + ".conf";
            daemon_test::write_file(file, c.settings);
            CliResult r = run_cli(host, {"import", file});
            ASSERT_EQ(r.err, "settings imported successfully\n") << testing::PrintToString(r) << p.logs();
            ASSERT_EQ(export_text(host, "/tmp/imported.conf"), c.settings);

            r = edit_server(host, server, edit);
            EXPECT_EQ(r.err, "server properties are successfully changed\n") << testing::PrintToString(r)
                                                                             << p.logs();
            EXPECT_EQ(export_text(host, "/tmp/edited.conf"), c.settings);

            ASSERT_TRUE(p.stop_daemon()) << p.logs();
            ASSERT_TRUE(p.start_daemon(false)) << p.logs();
            // The control socket answers once the settings are applied: a
            // server connected at start is being dialled by then.
            ASSERT_TRUE(wait_control_socket(host)) << p.logs();
            EXPECT_EQ(export_text(host, "/tmp/restarted.conf"), c.settings);
            std::string listing;
            switch (c.after) {
            case After::Refused:
                EXPECT_TRUE(p.cli->wait_output(refused, 30000)) << p.logs();
                break;
            case After::Plain:
                EXPECT_TRUE(wait_server_state(host, server, "- connected ", &listing)) << listing << p.logs();
                EXPECT_FALSE(contains(p.cli->output(), refused)) << p.logs();
                break;
            case After::NotAtStart:
                listing = run_cli(host, {"show"}).out;
                EXPECT_TRUE(contains(listing, "  " + server + ":33000 - not connected \n")) << listing << p.logs();
                r = run_cli(host, {"server", "connect", server});
                EXPECT_EQ(r.out, "done\n") << testing::PrintToString(r) << p.logs();
                break;
            }
        }
    }
    EXPECT_TRUE(p.violations().empty()) << p.violations().front();
}

// Settings past the 10,000 servers they take are refused with the reason,
// by client-cli's import and by mqtessard -i at start, and the settings stay
// as they were. At the bound, with an entry for servers that call in among
// them, root's server add is refused with its reason in client-cli and in
// the daemon's log; once a server is removed, the add takes its id.
TEST(CliE2eSettings, SettingsTakeTenThousandServersAndARefusalSaysWhy)
{
    e2e::Pair p;
    ASSERT_TRUE(p.create()) << p.error;
    ASSERT_TRUE(p.start_client("")) << p.logs();
    testbed::Host &host = *p.client;
    ASSERT_TRUE(wait_control_socket(host)) << p.logs();
    const std::string before = export_text(host, "/tmp/before.conf");
    ASSERT_EQ(before, "server " + host.peer() + " auto\n");
    std::string at_bound = "server * callback\n";
    for (unsigned i = 1; i < 10000; i++)
        at_bound += "server 10.9." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) + " manual\n";
    const std::string past_file = p.dir + "/past.conf", bound_file = p.dir + "/bound.conf";
    daemon_test::write_file(past_file, at_bound + "server 10.99.0.1 manual\n");
    daemon_test::write_file(bound_file, at_bound);
    const std::string why = "line 10001: more than 10000 servers: server 10.99.0.1 manual";

    CliResult r = run_cli(host, {"import", past_file});
    EXPECT_EQ(r.status, 1) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "unable to import " + past_file + ": " + why + "\n");
    EXPECT_TRUE(contains(p.cli->output(), "settings file " + past_file + " not imported: " + why)) << p.logs();
    EXPECT_EQ(export_text(host, "/tmp/after-import.conf"), before);

    ASSERT_TRUE(p.stop_daemon()) << p.logs();
    testbed::SpawnOptions opt;
    for (const std::string &l : p.lines("env"))
        if (l.find('=') != std::string::npos)
            opt.env.push_back(l);
    std::string out;
    const int st = host.run({testbed::bin_dir() + "/mqtessard", "-D", "-i", past_file}, 60000, &out, opt);
    EXPECT_EQ(testbed::exit_code(st), 1) << out;
    EXPECT_TRUE(contains(out, "Unable to import the configuration from file '" + past_file + "': " + why + "\n"))
        << out;
    ASSERT_TRUE(p.start_daemon(false)) << p.logs();
    ASSERT_TRUE(wait_control_socket(host)) << p.logs();
    EXPECT_EQ(export_text(host, "/tmp/after-start.conf"), before);

    r = run_cli(host, {"import", bound_file});
    ASSERT_EQ(r.err, "settings imported successfully\n") << testing::PrintToString(r) << p.logs();
    r = run_cli(host, {"server", "add", "10.99.0.1"});
    EXPECT_EQ(r.status, 1) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "server cannot be added because there are 10000 servers already, the most there may be\n");
    EXPECT_TRUE(contains(p.cli->output(),
                         "server 10.99.0.1:33000 not added: all 10000 server ids are in use (servers of the settings "
                         "and servers calling in)"))
        << p.logs();
    r = run_cli(host, {"server", "remove", "10.9.0.6"});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r) << p.logs();
    r = run_cli(host, {"server", "add", "10.99.0.1"});
    EXPECT_EQ(r.err.rfind("server is added successfully\n", 0), 0u) << testing::PrintToString(r) << p.logs();
    std::string rows;
    host.run({"sqlite3", "/etc/mqtessar.db",
              "SELECT server_id FROM servers3 WHERE name = '10.99.0.1'; SELECT count(*) FROM servers3"},
             10000, &rows);
    EXPECT_EQ(rows, "5\n10000\n");
}

// Rules of many_rules (about 60 bytes each) that settings just within their
// 4 MiB bound hold.
constexpr unsigned kBoundRules = 71000;
// The longest a stick may wait behind root's import or export of settings
// near that bound: the import holds the loop a few tenths of a second while
// its stored rules are copied in (the export not at all), even under the
// sanitizers on two cores. The bound is far above that; an import that
// read and stored the file on the loop went past it (12 s) on a busy
// machine under the sanitizers.
constexpr double kBoundStall = 10.0;

// The good rounds a `usbcheck rounds` output holds.
size_t good_rounds(const std::string &out)
{
    size_t n = out.rfind("ok ", 0) == 0 ? 1 : 0;
    for (size_t at = out.find("\nok "); at != std::string::npos; at = out.find("\nok ", at + 1))
        n++;
    return n;
}

// Connects the chain's stick on `server` (root's connect command) and starts
// its checked write/read-back rounds on the client: the rounds once their
// first good one is done, or nullptr with *err.
std::unique_ptr<testbed::Process> stick_rounds(libusb_chain::Chain &chain, const std::string &server,
                                               std::string *err)
{
    const CliResult r = run_cli(chain.client_host(), {"device", "connect", "-s", "msc-1-1", server, "1209:0d01"});
    if (r.status != 0) {
        *err = testing::PrintToString(r);
        return nullptr;
    }
    if (!chain.wait_enumerated(1, err))
        return nullptr;
    auto rounds = chain.client_spawn({libusb_chain::bin("usbcheck"), "rounds", "1209:0d01", "240"});
    if (!rounds) {
        *err = "cannot start usbcheck";
        return nullptr;
    }
    if (!usb_rounds::wait_good_round(*rounds, 0, std::chrono::seconds(60))) {
        *err = rounds->output();
        return nullptr;
    }
    return rounds;
}

// The rounds' output read every 20 ms while `running` holds, for `most_s`
// seconds at the most: the good rounds meanwhile; *longest the longest time
// without one, *took how long it ran.
size_t sample_rounds(testbed::Process &rounds, const std::function<bool()> &running, double most_s, double *longest,
                     double *took)
{
    const auto start = std::chrono::steady_clock::now();
    auto last_change = start;
    size_t seen = good_rounds(rounds.output());
    const size_t first = seen;
    *longest = 0;
    while (running() && seconds_since(start) < most_s) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const size_t now_seen = good_rounds(rounds.output());
        if (now_seen != seen) {
            seen = now_seen;
            last_change = std::chrono::steady_clock::now();
        }
        *longest = std::max(*longest, seconds_since(last_change));
    }
    *took = seconds_since(start);
    return seen - first;
}

// The stick's pace alone: its rounds sampled for `seconds`.
size_t sample_alone(testbed::Process &rounds, double seconds, double *longest, double *took)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    return sample_rounds(rounds, [&] { return std::chrono::steady_clock::now() < end; }, seconds, longest, took);
}

// Settings just within their 4 MiB bound, imported and exported by root,
// then a stick moving data (checked write/read-back rounds) while the user
// nobody connects the loop-back device with its password: the connect looks
// up only the rules that may apply to its device and stores its own, so it
// holds the daemon's loop for no time that the stick would notice (bounds
// far above what it takes, far below what a pass over every rule took:
// seconds per connect). Figures printed.
TEST(CliE2eSettings, SettingsNearTheirBoundStallNoOtherDevice)
{
    std::string err, server, loop;
    auto chain = password_chain({"msc:size=2M", "loop"}, "loop-1-2", &server, &loop, &err);
    ASSERT_NE(chain, nullptr) << err;
    testbed::Host &host = chain->client_host();
    const std::string text = many_rules(server, kBoundRules);
    ASSERT_LE(text.size(), size_t(4) << 20);
    ASSERT_GT(text.size(), (size_t(4) << 20) - (size_t(16) << 10));
    const std::string file = testbed::scratch_dir() + "/big-" + std::to_string(getpid()) + ".conf";
    daemon_test::write_file(file, text);

    auto t = std::chrono::steady_clock::now();
    CliResult r = run_cli(host, {"import", file}, "", -1, 240000);
    const double import_s = seconds_since(t);
    ASSERT_EQ(r.err, "settings imported successfully\n") << testing::PrintToString(r);
    const std::string out = "/tmp/big-export.conf";
    t = std::chrono::steady_clock::now();
    r = run_cli(host, {"export", out}, "", -1, 240000);
    const double export_s = seconds_since(t);
    ASSERT_EQ(r.err, "settings exported successfully\n") << testing::PrintToString(r);
    std::string digests;
    host.run({"sh", "-c", "sha256sum < " + out + "; sha256sum < " + file}, 30000, &digests);
    const size_t nl = digests.find('\n');
    ASSERT_NE(nl, std::string::npos) << digests;
    EXPECT_EQ(digests.substr(0, nl + 1), digests.substr(nl + 1)) << "the export gives the file back";
    unlink(file.c_str());

    std::string listing;
    ASSERT_TRUE(wait_listed(host, "1209:0d05:", "loop-1-2", " - ", &listing)) << listing;
    loop = device_line(listing, "1209:0d05:", "loop-1-2").substr(4, 4);
    auto rounds = stick_rounds(*chain, server, &err);
    ASSERT_TRUE(rounds) << err;

    // The stick's pace alone, then beside the user's connect: the longest
    // time without a good round while the connect runs.
    double alone_gap = 0, alone_s = 0;
    const size_t alone = sample_alone(*rounds, 3, &alone_gap, &alone_s);

    auto user = spawn_cli_runs(host, {{"device", "connect", "-p", "right7", server, loop}}, 65534);
    ASSERT_TRUE(user);
    double gap = 0, connect_s = 0;
    const size_t during = sample_rounds(*rounds, [&] { return user->running(); }, 120, &gap, &connect_s);
    int st = -1;
    ASSERT_TRUE(user->wait(10000, &st));
    EXPECT_EQ(run_messages(user->output()), std::vector<std::string>{"done"}) << user->output();
    printf("figures: %zu bytes, %u rules: import %.2f s, export %.2f s; the stick alone %zu rounds in %.2f s "
           "(longest gap %.2f s); nobody's connect %.2f s, the stick %zu rounds meanwhile (longest gap %.2f s)\n",
           text.size(), kBoundRules, import_s, export_s, alone, alone_s, alone_gap, connect_s, during, gap);
    // A pass over every rule held the daemon a minute and more at this size;
    // the connect takes well under a second (a few under the sanitizers on
    // two busy cores).
    EXPECT_LT(connect_s, 20.0);
    EXPECT_LT(gap, 10.0) << "the stick waited behind the connect";
    EXPECT_GT(alone, 0u);

    const size_t before = rounds->output().size();
    EXPECT_TRUE(usb_rounds::wait_good_round(*rounds, before, std::chrono::seconds(30))) << rounds->output();
    rounds->signal(SIGTERM);
    ASSERT_TRUE(rounds->wait(40000, &st)) << rounds->output();
    const usb_rounds::Totals totals = usb_rounds::parse_totals(rounds->output());
    EXPECT_EQ(totals.errors, 0) << rounds->output();
    EXPECT_EQ(totals.corrupt, 0) << rounds->output();
    EXPECT_EQ(totals.opens, 1) << "the stick never went away: " << rounds->output();
    r = run_cli(host, {"show"});
    EXPECT_TRUE(contains(device_line(r.out, "1209:0d05:", "loop-1-2"), " - conn  - ")) << r.out;
    EXPECT_EQ(chain->violations(), "");
}

// A stick moving data (checked write/read-back rounds) while root exports
// and then imports settings just within their 4 MiB bound: the stick's
// longest time without a good round is how long a command held the
// daemon's loop. The file is read and written, and the import's rules
// stored aside, beside the loop; the import holds it only while its rules
// are copied into the database and the servers set up again, which takes
// the stick away; until then it keeps its pace. Figures printed.
TEST(CliE2eSettings, RootsImportAndExportNearTheBoundStallNoOtherDevice)
{
    std::string err, server, loop;
    auto chain = password_chain({"msc:size=2M", "loop"}, "loop-1-2", &server, &loop, &err);
    ASSERT_NE(chain, nullptr) << err;
    testbed::Host &host = chain->client_host();
    const std::string text = many_rules(server, kBoundRules);
    const std::string file = testbed::scratch_dir() + "/big-" + std::to_string(getpid()) + ".conf";
    daemon_test::write_file(file, text);
    CliResult r = run_cli(host, {"import", file}, "", -1, 240000);
    ASSERT_EQ(r.err, "settings imported successfully\n") << testing::PrintToString(r);

    auto rounds = stick_rounds(*chain, server, &err);
    ASSERT_TRUE(rounds) << err;

    double alone_gap = 0, alone_s = 0;
    const size_t alone = sample_alone(*rounds, 3, &alone_gap, &alone_s);

    const std::string out = "/tmp/big-export.conf";
    auto root = spawn_cli_runs(host, {{"export", out}}, 0);
    ASSERT_TRUE(root);
    double export_gap = 0, export_s = 0;
    const size_t during_export = sample_rounds(*rounds, [&] { return root->running(); }, 240, &export_gap, &export_s);
    int st = -1;
    ASSERT_TRUE(root->wait(10000, &st));
    EXPECT_EQ(run_messages(root->output()), std::vector<std::string>{"settings exported successfully"})
        << root->output();
    // The file back, and root's rule of the stick.
    std::string digests;
    host.run({"sh", "-c", "grep -v 'hwid 1209:0d01' " + out + " | sha256sum; sha256sum < " + file}, 30000,
             &digests);
    const size_t nl = digests.find('\n');
    ASSERT_NE(nl, std::string::npos) << digests;
    EXPECT_EQ(digests.substr(0, nl + 1), digests.substr(nl + 1)) << "the export gives the file back";
    const size_t before = rounds->output().size();
    ASSERT_TRUE(usb_rounds::wait_good_round(*rounds, before, std::chrono::seconds(30))) << rounds->output();

    root = spawn_cli_runs(host, {{"import", file}}, 0);
    ASSERT_TRUE(root);
    double import_gap = 0, import_s = 0;
    const size_t during_import = sample_rounds(*rounds, [&] { return root->running(); }, 240, &import_gap, &import_s);
    ASSERT_TRUE(root->wait(10000, &st));
    EXPECT_EQ(run_messages(root->output()), std::vector<std::string>{"settings imported successfully"})
        << root->output();
    unlink(file.c_str());
    printf("figures: %zu bytes, %u rules: the stick alone %zu rounds in %.2f s (longest gap %.2f s); root's export "
           "%.2f s, the stick %zu rounds meanwhile (longest gap %.2f s); root's import %.2f s, the stick %zu rounds "
           "meanwhile (longest gap %.2f s)\n",
           text.size(), kBoundRules, alone, alone_s, alone_gap, export_s, during_export, export_gap, import_s,
           during_import, import_gap);
    EXPECT_GT(alone, 0u);
    EXPECT_LT(export_gap, kBoundStall) << "the stick waited behind the export";
    EXPECT_LT(import_gap, kBoundStall) << "the stick waited behind the import";
    rounds->signal(SIGTERM);
    ASSERT_TRUE(rounds->wait(40000, &st)) << rounds->output();
    EXPECT_EQ(chain->violations(), "");
}

// The daemon started with settings just within their 4 MiB bound imported
// at its start, and started again from its database: each comes up within a
// bound far above what it takes, even under the sanitizers on two busy cores
// (figures printed; the size test of the settings database asserts that the
// work grows in proportion to the rules).
TEST(CliE2eSettings, ADaemonStartsWithSettingsNearTheirBound)
{
    e2e::Pair p;
    ASSERT_TRUE(p.create()) << p.error;
    const std::string text = many_rules("10.213.0.1", kBoundRules);
    const std::string lines = text.substr(text.find('\n') + 1);
    auto t = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.start_client(lines, "info")) << p.logs();
    testbed::Host &host = *p.client;
    ASSERT_TRUE(wait_control_socket(host, 180)) << p.logs();
    const double import_start_s = seconds_since(t);
    std::string rows;
    host.run({"sqlite3", "/etc/mqtessar.db", "SELECT count(*) FROM devices4"}, 30000, &rows);
    EXPECT_EQ(rows, std::to_string(kBoundRules) + "\n");

    ASSERT_TRUE(p.stop_daemon()) << p.logs();
    t = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.start_daemon(false)) << p.logs();
    ASSERT_TRUE(wait_control_socket(host, 180)) << p.logs();
    const double restart_s = seconds_since(t);
    t = std::chrono::steady_clock::now();
    const CliResult r = run_cli(host, {"show"});
    const double show_s = seconds_since(t);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
    printf("figures: %u rules: start with the file imported %.2f s, restart from the database %.2f s, show %.2f s\n",
           kBoundRules, import_start_s, restart_s, show_s);
    EXPECT_LT(import_start_s, 120.0);
    EXPECT_LT(restart_s, 120.0);
}

// An import or export that fails says why in client-cli (a password of the
// line never shown) and in the daemon's log, and changes nothing. A file of
// comments and blank lines imports and removes every rule and option; the
// export of no settings (an empty file) imports again.
TEST(CliE2eSettings, FailuresSayWhyAndAnEmptyExportImportsAgain)
{
    e2e::Pair p;
    ASSERT_TRUE(p.create()) << p.error;
    ASSERT_TRUE(p.start_client("device manual hwid 1209:0d01 password pw1\n")) << p.logs();
    testbed::Host &host = *p.client;
    ASSERT_TRUE(wait_control_socket(host)) << p.logs();
    CliResult r = run_cli(host, {"callback", "enable", "-i", ":33999"});
    ASSERT_EQ(r.status, 0) << testing::PrintToString(r);
    const std::string before = export_text(host, "/tmp/before.conf");
    ASSERT_EQ(before, "callback *:33999\nserver " + host.peer() + " auto\ndevice manual hwid 1209:0d01 password pw1\n");

    const struct {
        const char *what;
        std::string name, text, err;
    } refused[] = {
        {"a line that does not parse", "bad.conf", "server h\nbogus line\n",
         "line 2: unknown section: bogus line"},
        {"a password on a bad line", "pw.conf", "server h password secret7 extra\n",
         "line 1: unknown definition: server h password *** extra"},
        {"a NUL byte", "nul.conf", std::string("server h\n\0\n", 11), "line 2 holds a NUL byte"},
        {"a directory", "", "", "not a regular file"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        const std::string file = c.name.empty() ? p.dir : p.dir + "/" + c.name;
        if (!c.name.empty())
            daemon_test::write_file(file, c.text);
        r = run_cli(host, {"import", file});
        EXPECT_EQ(r.status, 1) << testing::PrintToString(r);
        EXPECT_EQ(r.err, "unable to import " + file + ": " + c.err + "\n");
        EXPECT_TRUE(e2e::wait_until(
            [&] { return contains(p.cli->output(), "settings file " + file + " not imported: " + c.err); }, 10000))
            << p.logs();
        EXPECT_EQ(export_text(host, "/tmp/after.conf"), before);
    }
    EXPECT_FALSE(contains(p.cli->output(), "secret7")) << p.logs();
    r = run_cli(host, {"export", "/tmp/no/such/dir.conf"});
    EXPECT_EQ(r.status, 1) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "unable to export /tmp/no/such/dir.conf: No such file or directory\n");
    EXPECT_TRUE(contains(p.cli->output(), "settings not exported to /tmp/no/such/dir.conf: No such file or directory"))
        << p.logs();

    // Comments only: every rule and option goes.
    const std::string comments = p.dir + "/comments.conf";
    daemon_test::write_file(comments, "; nothing here\n\n   # nor here\n");
    r = run_cli(host, {"import", comments});
    EXPECT_EQ(r.err, "settings imported successfully\n") << testing::PrintToString(r) << p.logs();
    EXPECT_EQ(run_cli(host, {"show"}).out, "");
    EXPECT_EQ(export_text(host, "/tmp/empty.conf"), "");
    std::string rows;
    host.run({"sqlite3", "/etc/mqtessar.db", "SELECT count(*) FROM servers3, devices4; SELECT cb_port FROM general5"},
             10000, &rows);
    EXPECT_EQ(rows, "0\n0\n");

    // Settings again, then the empty export imported: none left.
    daemon_test::write_file(p.dir + "/again.conf", before);
    r = run_cli(host, {"import", p.dir + "/again.conf"});
    ASSERT_EQ(r.err, "settings imported successfully\n") << testing::PrintToString(r);
    EXPECT_EQ(export_text(host, "/tmp/again.conf"), before);
    r = run_cli(host, {"import", "/tmp/empty.conf"});
    EXPECT_EQ(r.err, "settings imported successfully\n") << testing::PrintToString(r) << p.logs();
    EXPECT_EQ(run_cli(host, {"show"}).out, "");
    EXPECT_EQ(export_text(host, "/tmp/empty-again.conf"), "");
}

// Devices whose serials the file cannot carry (one with a blank, one with an
// escape character), connected by the ordinary user nobody (the rules are
// remembered as theirs): root's export writes every other setting, names
// each rule it leaves out and why, in client-cli (the escape character
// shown escaped) and in the daemon's log, and ends with status 2; the file
// imports again.
TEST(CliE2eSettings, AnExportLeavesOutTheRulesTheFileCannotCarryAndNamesThem)
{
    constexpr int kNobody = 65534;
    e2e::Pair p;
    ASSERT_TRUE(p.create()) << p.error;
    ASSERT_TRUE(p.start_server({"loop:serial=loop%20one", "loop:serial=esc%1bape"}, {{0x1209, 0x0d05}}))
        << p.logs();
    ASSERT_TRUE(p.start_client("device manual hwid 1209:0d01\n")) << p.logs();
    testbed::Host &host = *p.client;
    ASSERT_TRUE(wait_control_socket(host)) << p.logs();
    const std::string server = host.peer();
    for (const std::string serial : {"loop one", "esc\\x1bape"}) {
        SCOPED_TRACE(serial);
        std::string listing;
        ASSERT_TRUE(wait_listed(host, "1209:0d05:", serial, " - avail - ", &listing)) << listing << p.logs();
        const std::string id = device_line(listing, "1209:0d05:", serial).substr(4, 4);
        const CliResult r = run_cli(host, {"device", "connect", server, id}, "", kNobody);
        ASSERT_EQ(r.err, "done\n") << testing::PrintToString(r) << p.logs();
    }
    std::string rows;
    host.run({"sqlite3", "/etc/mqtessar.db", "SELECT count(*) FROM devices4 WHERE serial != ''"}, 10000, &rows);
    ASSERT_EQ(rows, "2\n") << "remembered as nobody's rules";

    const CliResult r = run_cli(host, {"export", "/tmp/left.conf"});
    EXPECT_EQ(r.status, 2) << testing::PrintToString(r);
    const std::string server_re = std::regex_replace(server, std::regex("\\."), "\\.");
    auto rule_re = [&](const std::string &serial, const std::string &why) {
        return "device hwid 1209:0d05:[0-9a-f]{4}( class [0-9a-f:]+)? serial \"" + serial +
               "\" location [0-9.-]+ of server " + server_re + " auto: its serial holds " + why;
    };
    const std::string blank = rule_re("loop one", "a blank");
    const std::string escape = rule_re("esc\\\\x1bape", "a control character");
    const std::string said = "left out: (" + blank + "|" + escape + ")\nleft out: (" + blank + "|" + escape +
                             ")\nsettings exported, 2 entries left out: the file cannot carry them\n";
    EXPECT_TRUE(std::regex_match(r.err, std::regex(said))) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(blank))) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(escape))) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_EQ(host_file(host, "/tmp/left.conf"), "server " + server + " auto\ndevice manual hwid 1209:0d01\n");
    for (const std::string &rule : {blank, escape})
        EXPECT_TRUE(std::regex_search(p.cli->output(), std::regex("export to /tmp/left\\.conf: left out " + rule)))
            << p.logs();

    const CliResult again = run_cli(host, {"import", "/tmp/left.conf"});
    EXPECT_EQ(again.err, "settings imported successfully\n") << testing::PrintToString(again) << p.logs();
    EXPECT_EQ(export_text(host, "/tmp/imported.conf"), host_file(host, "/tmp/left.conf"));
    EXPECT_TRUE(p.violations().empty()) << p.violations().front();
}

// server-cli in the server host: its exit status, its output in *out.
int server_cli(e2e::Pair &p, const std::vector<std::string> &args, std::string *out)
{
    std::vector<std::string> argv{testbed::bin_dir() + "/server-cli"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testbed::exit_code(p.server->run(argv, 30000, out));
}

// The server state a listing shows for `server` ("" when not listed).
std::string server_state(const std::string &listing, const std::string &server)
{
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("  " + server + ":", 0) == 0)
            return line;
    return "";
}

// The server password and a device password with a blank, ";" and "#" (the
// server takes both: -P, and server-cli's share): client-cli sets the
// server's password (server set -p) and adds the server with it (server
// add -p), both connect; a device connect with the device's password
// connects it and moves data. Both are stored as typed. The export writes
// the server's line without its password, with its other rule, leaves the
// device's rule out and names both (status 2); the file imports again. A
// password over the limit is refused in words, and nothing is sent. No
// password reaches a log.
TEST(CliE2ePassword, PasswordsWithBlanksSemicolonsAndHashesWork)
{
    const std::string server_pw = "two words;#x", device_pw = "dev pw;#1\t";
    e2e::Pair p;
    ASSERT_TRUE(p.create()) << p.error;
    ASSERT_TRUE(p.start_server({"msc:size=2M", "loop"}, {{0x1209, 0x0d01}, {0x1209, 0x0d05}},
                               {"-B", "-v", "sys:debug,net:info,usb:warning", "-P", server_pw}))
        << p.logs();
    ASSERT_TRUE(p.start_client("")) << p.logs();
    testbed::Host &host = *p.client;
    ASSERT_TRUE(wait_control_socket(host)) << p.logs();
    const std::string server = host.peer();
    auto connected = [&] {
        std::string listing;
        return e2e::wait_until(
            [&] {
                listing = run_cli(host, {"show"}).out;
                return contains(server_state(listing, server), "- connected") &&
                       contains(listing, "1209:0d05:");
            },
            60000);
    };

    // The settings' entry has no password: server set gives it one.
    CliResult r = run_cli(host, {"server", "set", "-p", server_pw, server});
    ASSERT_EQ(r.err, "server properties are successfully changed\n") << testing::PrintToString(r) << p.logs();
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(connected()) << run_cli(host, {"show"}).out << p.logs();

    // Removed and added again with it.
    r = run_cli(host, {"server", "remove", "-f", server});
    ASSERT_EQ(r.err, "server is removed successfully\n") << testing::PrintToString(r);
    r = run_cli(host, {"server", "add", "-p", server_pw, server});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r) << p.logs();
    EXPECT_TRUE(contains(r.err, "server is added successfully\nconnecting... ")) << testing::PrintToString(r);
    ASSERT_TRUE(connected()) << run_cli(host, {"show"}).out << p.logs();
    std::string rows;
    host.run({"sqlite3", "/etc/mqtessar.db", "SELECT password FROM servers3"}, 10000, &rows);
    EXPECT_EQ(rows, server_pw + "\n") << "stored as typed";

    // The loop-back device shared again with a device password.
    std::string out, id;
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            out.clear();
            server_cli(p, {"list"}, &out);
            const size_t at = out.find("1209:0d05");
            id = at != std::string::npos && at >= 6 ? out.substr(at - 6, 4) : "";
            return !id.empty();
        },
        20000))
        << out << p.logs();
    ASSERT_EQ(server_cli(p, {"share", id, device_pw}, &out), 0) << out;
    std::string listing;
    ASSERT_TRUE(wait_listed(host, "1209:0d05:", "loop-1-2", " - avail - ", &listing)) << listing << p.logs();
    const std::string loop = device_line(listing, "1209:0d05:", "loop-1-2").substr(4, 4);

    // Without the password: asked for; with it: connected, and data moves.
    r = run_cli(host, {"device", "connect", server, loop});
    EXPECT_EQ(r.err, "authentication required\n") << testing::PrintToString(r) << p.logs();
    r = run_cli(host, {"device", "connect", "-p", device_pw, server, loop});
    ASSERT_EQ(r.err, "done\n") << testing::PrintToString(r) << p.logs();
    EXPECT_EQ(r.status, 0);
    const auto ports = p.wait_configured(1, 60000);
    ASSERT_EQ(ports.size(), 1u) << p.logs();
    const std::string port = std::to_string(ports[0]);
    const e2e::Done w = p.xfer(port + " bulk 0x01 64 pattern=5");
    const e2e::Done back = p.xfer(port + " bulk 0x81 64");
    EXPECT_TRUE(w.ok && w.status == 0 && back.ok && back.status == 0) << p.logs();
    EXPECT_EQ(back.data, e2e::pattern_hex(5, 64));
    // A second rule of the server, one the file can carry.
    r = run_cli(host, {"device", "connect", "-s", "msc-1-1", server, "1209:0d01"});
    ASSERT_EQ(r.err, "done\n") << testing::PrintToString(r) << p.logs();
    rows.clear();
    host.run({"sqlite3", "/etc/mqtessar.db", "SELECT password FROM devices4 WHERE password != ''"}, 10000, &rows);
    EXPECT_EQ(rows, device_pw + "\n") << "stored as typed";

    // The export: the server's line without its password, its other rule,
    // the device's rule left out; both named.
    r = run_cli(host, {"export", "/tmp/pw.conf"});
    EXPECT_EQ(r.status, 2) << testing::PrintToString(r);
    const std::string server_re = std::regex_replace(server, std::regex("\\."), "\\.");
    const std::string said_server =
        "left out: the password of server " + server_re + " auto: it holds a blank; the server is written without it\n";
    const std::string said_rule = "left out: device hwid 1209:0d05:[0-9a-f]{4}( class [0-9a-f:]+)? serial loop-1-2 "
                                  "location [0-9.-]+ password \\*\\*\\* of server " +
                                  server_re + " auto: its password holds a blank\n";
    EXPECT_TRUE(std::regex_match(r.err, std::regex(said_server + said_rule +
                                                   "settings exported, 2 entries left out: the file cannot carry "
                                                   "them\n")))
        << r.err;
    const std::string text = host_file(host, "/tmp/pw.conf");
    EXPECT_TRUE(std::regex_match(text, std::regex("server " + server_re +
                                                  " auto\ndevice hwid 1209:0d01:[0-9a-f]{4}( class [0-9a-f:]+)? "
                                                  "serial msc-1-1 location [0-9.-]+\n")))
        << text;
    EXPECT_TRUE(contains(p.cli->output(), "export to /tmp/pw.conf: left out the password of server " + server))
        << p.logs();

    // The file imports again: the server keeps its other rule and asks for
    // its password.
    r = run_cli(host, {"import", "/tmp/pw.conf"});
    EXPECT_EQ(r.err, "settings imported successfully\n") << testing::PrintToString(r) << p.logs();
    EXPECT_EQ(export_text(host, "/tmp/again.conf"), text);

    // A password that would pass for lines of its own in the file (a line
    // break, then a callback line letting any server in) is stored, and
    // the export writes none of it.
    r = run_cli(host, {"server", "add", "-p", "x\ncallback *:33001\nserver evil", "10.213.9.8"});
    EXPECT_TRUE(contains(r.err, "server is added successfully\n")) << testing::PrintToString(r);
    r = run_cli(host, {"export", "/tmp/evil.conf"});
    EXPECT_EQ(r.status, 2) << testing::PrintToString(r);
    EXPECT_TRUE(contains(r.err, "left out: the password of server 10.213.9.8 auto: it holds a line break; the "
                                "server is written without it\n"))
        << r.err;
    EXPECT_EQ(host_file(host, "/tmp/evil.conf"), text + "server 10.213.9.8 auto\n");
    r = run_cli(host, {"server", "remove", "-f", "10.213.9.8"});
    EXPECT_EQ(r.err, "server is removed successfully\n") << testing::PrintToString(r);

    // Over the limit: refused in words before anything is sent.
    const std::string long_pw(256, 'p');
    const std::vector<std::vector<std::string>> over = {
        {"server", "add", "-p", long_pw, "10.213.9.9"},
        {"server", "set", "-p", long_pw, server},
        {"device", "connect", "-p", long_pw, server, loop},
    };
    for (const auto &args : over) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        r = run_cli(host, args);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(r);
        EXPECT_EQ(r.err, "password is too long\n");
    }
    // The longest one the server keeps for a device is taken and sent.
    const std::string max_pw(127, 'q');
    ASSERT_EQ(server_cli(p, {"share", id, max_pw}, &out), 0) << out;
    r = run_cli(host, {"server", "set", "-p", server_pw, server});
    EXPECT_EQ(r.err, "server properties are successfully changed\n") << testing::PrintToString(r);
    ASSERT_TRUE(wait_listed(host, "1209:0d05:", "loop-1-2", " - avail - ", &listing)) << listing << p.logs();
    r = run_cli(host, {"device", "connect", "-p", max_pw, server,
                       device_line(listing, "1209:0d05:", "loop-1-2").substr(4, 4)});
    EXPECT_EQ(r.err, "done\n") << testing::PrintToString(r) << p.logs();

    for (const std::string &pw : {std::string("two words"), std::string("dev pw"), max_pw})
        EXPECT_FALSE(contains(p.cli->output(), pw) || contains(p.srv->output(), pw)) << pw << p.logs();
    EXPECT_TRUE(p.violations().empty()) << p.violations().front();
}

// The "host:port" of each server line of a show listing, in order.
std::vector<std::string> listed_servers(const std::string &listing)
{
    std::vector<std::string> v;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);)
        if (line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ')
            v.push_back(line.substr(2, line.find(' ', 2) - 2));
    return v;
}

// The "host:port" of each server of a settings file, in order.
std::vector<std::string> settings_servers(const std::string &text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("server ", 0) == 0)
            v.push_back(line.substr(7, line.find(' ', 7) - 7));
    return v;
}

// `show` answers whole whatever the size of its listing: thousands of
// servers with short names, hundreds with names of 240 bytes and as many as
// the settings take (10,000) with names of 248 bytes, each imported in turn.
// The daemon sends a front end that reads all it asked for, and disconnects
// nobody (before, a listing beyond 64 KiB of replies ended in
// "communication error").
TEST(CliE2eMany, ShowListsEveryServerWhateverTheSizeOfTheListing)
{
    e2e::Pair p;
    ASSERT_TRUE(p.create()) << p.error;
    ASSERT_TRUE(p.start_client("", "info")) << p.logs();
    testbed::Host &host = *p.client;
    ASSERT_TRUE(wait_control_socket(host)) << p.logs();
    const struct {
        unsigned servers;
        size_t name_len;
    } cases[] = {{3000, 16}, {600, 240}, {10000, 248}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.servers) + " servers, names of " + std::to_string(c.name_len) + " bytes");
        const std::string text = made_up_servers(c.servers, c.name_len);
        const std::string file = p.dir + "/many.conf";
        daemon_test::write_file(file, text);
        CliResult r = run_cli(host, {"import", file});
        ASSERT_EQ(r.status, 0) << testing::PrintToString(r) << p.logs();
        const auto t = std::chrono::steady_clock::now();
        r = run_cli(host, {"show"});
        const double took = seconds_since(t);
        EXPECT_EQ(r.status, 0) << r.err << p.logs();
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("Servers:\n", 0), 0u);
        const std::vector<std::string> listed = listed_servers(r.out);
        EXPECT_EQ(listed.size(), c.servers);
        EXPECT_TRUE(listed == settings_servers(text)) << "the servers listed are not those of the settings";
        printf("figures: show of %u servers with names of %zu bytes: %zu bytes in %.2f s\n", c.servers,
               c.name_len, r.out.size(), took);
    }
    const std::string log = p.cli->output();
    EXPECT_FALSE(contains(log, "does not take") || contains(log, "Epoll")) << p.logs();
}

// Devices too: 64 names of the server host (as many connections as it
// takes from one address) among 10,000 servers, each name connected and
// listing the server's 45 emulated devices (as many as the emulator makes),
// their names and serials 100 bytes long (as long as it makes them): `show`
// lists the 2,880 devices under their servers.
TEST(CliE2eMany, ShowListsEveryDeviceOfManyConnectedServers)
{
    constexpr unsigned kNames = 64, kDevices = 45, kServers = 10000;
    e2e::Pair p;
    ASSERT_TRUE(p.create()) << p.error;
    std::vector<std::string> devices;
    for (unsigned i = 0; i < kDevices; i++) {
        char model[320];
        snprintf(model, sizeof model, "loop:bus=%u,port=%u,serial=%s%06u,product=%s%04u", 1 + i / 10, 1 + i % 10,
                 std::string(94, 'S').c_str(), i, std::string(96, 'P').c_str(), i);
        devices.push_back(model);
    }
    ASSERT_TRUE(p.start_server(devices, {{0x1209, 0x0d05}})) << p.logs();
    testbed::Host &host = *p.client;
    // The names, in the client host's own /etc/hosts (read by the daemon at
    // its start); they are the first servers of the settings (connected at
    // start), made-up ones the rest.
    std::string hosts, text;
    for (unsigned i = 1; i <= kNames; i++) {
        hosts += p.client->peer() + " s" + std::to_string(i) + ".srv\n";
        text += "server s" + std::to_string(i) + ".srv:33000 auto\n";
    }
    text += made_up_servers(kServers - kNames, 248);
    daemon_test::write_file(p.dir + "/hosts", hosts);
    ASSERT_EQ(host.run({"sh", "-c", "cat " + p.dir + "/hosts >> /etc/hosts"}, 10000), 0);
    ASSERT_TRUE(p.start_client("", "info")) << p.logs();
    ASSERT_TRUE(wait_control_socket(host)) << p.logs();
    daemon_test::write_file(p.dir + "/many.conf", text);
    CliResult r = run_cli(host, {"import", p.dir + "/many.conf"});
    ASSERT_EQ(r.status, 0) << testing::PrintToString(r) << p.logs();
    auto device_lines = [](const std::string &listing) {
        size_t n = 0;
        std::istringstream in(listing);
        for (std::string line; std::getline(in, line);)
            n += line.rfind("    ", 0) == 0;
        return n;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (device_lines(r.out) < kNames * kDevices && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        r = run_cli(host, {"show"});
    }
    ASSERT_EQ(device_lines(r.out), kNames * kDevices) << p.logs();
    const auto t = std::chrono::steady_clock::now();
    r = run_cli(host, {"show"});
    const double took = seconds_since(t);
    EXPECT_EQ(r.status, 0) << r.err << p.logs();
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(listed_servers(r.out) == settings_servers(text));
    // Under each name, its server's devices with their whole texts.
    std::istringstream in(r.out);
    std::map<std::string, unsigned> per_server;
    std::string server;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("    ", 0) == 0) {
            if (contains(line, " - " + std::string(96, 'P')) && contains(line, ", " + std::string(94, 'S')))
                per_server[server]++;
        } else if (line.rfind("  ", 0) == 0) {
            server = line.substr(2, line.find(':') - 2);
        }
    }
    EXPECT_EQ(per_server.size(), size_t(kNames));
    for (unsigned i = 1; i <= kNames; i++)
        EXPECT_EQ(per_server["s" + std::to_string(i) + ".srv"], kDevices) << i;
    printf("figures: show of %u servers, %u devices: %zu bytes in %.2f s\n", kServers, kNames * kDevices,
           r.out.size(), took);
    EXPECT_FALSE(contains(p.cli->output(), "Epoll")) << p.logs();
}

} // namespace
