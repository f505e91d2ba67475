// server-cli against the real server daemon: mvtessard under usbemu inside a
// test host, server-cli run in the same host (as root, or as an unprivileged
// user), its standard output and standard error told apart.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_util.h"
#include "tests/common/linked_hosts.h"

using namespace daemon_test;

namespace {

std::string cli_path()
{
    return testbed::bin_dir() + "/server-cli";
}

struct CliResult {
    int status = -1;
    std::string out; // standard output
    std::string err; // standard error
};

void PrintTo(const CliResult &r, std::ostream *os)
{
    *os << "status " << r.status << "\n--- stdout ---\n" << r.out << "--- stderr ---\n" << r.err;
}

// Runs server-cli in the host; standard error lines come back marked, so
// the two streams can be told apart in the one captured output.
CliResult run_cli(testbed::Host &host, const std::vector<std::string> &args, int uid = -1,
                  const std::string &cwd = "/", const std::vector<std::string> &prefix = {})
{
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {"/bin/bash", "-c",
                             "set -o pipefail; { \"$@\" 2>&1 1>&3 3>&- | sed -u 's/^/E:/'; } 3>&1", "bash",
                             cli_path()});
    argv.insert(argv.end(), args.begin(), args.end());
    testbed::SpawnOptions opt;
    opt.cwd = cwd;
    if (uid >= 0) {
        opt.uid = uid;
        opt.gid = uid;
    }
    std::string all;
    CliResult r;
    r.status = exit_code(host.run(argv, 30000, &all, opt));
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("E:", 0) == 0)
            r.err += line.substr(2) + "\n";
        else
            r.out += line + "\n";
    }
    return r;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        v.push_back(line);
    return v;
}

bool contains(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

// The command line checks, which end the run before any connection, and a
// daemon that is not running.
TEST(ServerCli, CommandLineAndNoDaemon)
{
    std::string err;
    auto host = testbed::Host::create({.name = "server"}, &err);
    ASSERT_NE(host, nullptr) << err;
    const std::string long256(256, 'h');
    const std::string long_path(4100, 'p');
    struct Case {
        std::vector<std::string> args;
        std::string err; // expected on standard error
    } cases[] = {
        {{}, "USAGE: "},
        {{"help"}, "USAGE: "},
        {{"List"}, "unknown command 'List' (see '" + cli_path() + " help')\n"},
        {{"callback", "lists"}, "unknown command 'callback lists' (see '" + cli_path() + " help')\n"},
        {{"list", "extra"}, "extra operand 'extra' for 'list'\n"},
        {{"unshare", "1", "junk"}, "extra operand 'junk' for 'unshare'\n"},
        {{"share", "1", "pw", "more"}, "extra operand 'more' for 'share'\n"},
        {{"callback", "list", "x"}, "extra operand 'x' for 'callback list'\n"},
        {{"share"}, "missing operand for 'share' (see '" + cli_path() + " help')\n"},
        {{"import"}, "missing operand for 'import' (see '" + cli_path() + " help')\n"},
        {{"callback"}, "missing operand for 'callback' (see '" + cli_path() + " help')\n"},
        {{"callback", "add"}, "missing operand for 'callback add' (see '" + cli_path() + " help')\n"},
        {{"callback", "del", "client:33001"}, "callback del takes a host without a port: client:33001\n"},
        {{"share", "0"}, "invalid id: 0\n"},
        {{"share", "1ax"}, "invalid id: 1ax\n"},
        {{"share", "1a:zz"}, "invalid id: 1a:zz\n"},
        {{"share", "1a:"}, "invalid id: 1a:\n"},
        {{"share", "1a:100"}, "invalid id: 1a:100\n"},
        {{"info", "1x"}, "invalid id: 1x\n"},
        {{"unshare", ""}, "invalid id: \n"},
        {{"share", "1a", std::string(256, 'p')}, "password is too long\n"},
        {{"callback", "add", "client:70000"}, "TCP port value is invalid\n"},
        {{"callback", "add", "client:"}, "TCP port value is invalid\n"},
        {{"callback", "add", "client:12a"}, "TCP port value is invalid\n"},
        {{"callback", "add", long256}, "hostname is too long\n"},
        {{"callback", "del", long256}, "host is too long\n"},
        {{"import", "/" + long_path}, "file path '/" + long_path + "' is too long\n"},
        {{"export", long_path}, "file path '" + long_path + "' is too long\n"},
        // Well-formed, but nobody listens.
        {{"list"}, "the server daemon is not running (nothing listens on its control socket @mvtessarui)\n"},
        {{"share", "1a:2", "pw"}, "the server daemon is not running (nothing listens on its control socket @mvtessarui)\n"},
    };
    for (const Case &c : cases) {
        std::string what;
        for (const auto &a : c.args)
            what += a.substr(0, 40) + " ";
        SCOPED_TRACE(what);
        CliResult r = run_cli(*host, c.args);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(r);
        EXPECT_EQ(r.out, "");
        if (c.err == "USAGE: ") {
            EXPECT_EQ(r.err.rfind("USAGE: " + cli_path() + " <command> [options]\n\nCommands:\n", 0), 0u) << r.err;
            EXPECT_TRUE(contains(r.err, "  export <file> - export settings to configuration file\n")) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
    }
}

// A stand-in that holds the daemon's socket name, accepts and never says
// hello.
std::vector<std::string> silent_listener()
{
    return {"/usr/bin/python3", "-c",
            "import socket, sys, time\n"
            "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
            "s.bind(b'\\0mvtessarui')\n"
            "s.listen(4)\n"
            "print('listening', flush=True)\n"
            "conns = []\n"
            "while True:\n"
            "    conns.append(s.accept())\n"};
}

std::string cmdline_of(pid_t pid)
{
    std::string c = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (char &ch : c)
        if (ch == '\0')
            ch = ' ';
    return c;
}

// Passwords leave the process's arguments as soon as they are read; a
// socket name held by a user other than root gets nothing.
TEST(ServerCli, PasswordsWipedAndSquatterRefused)
{
    std::string err;
    auto host = testbed::Host::create({.name = "server"}, &err);
    ASSERT_NE(host, nullptr) << err;
    auto listener = host->spawn(silent_listener());
    ASSERT_NE(listener, nullptr);
    ASSERT_TRUE(listener->wait_output("listening", 10000)) << listener->output();
    for (std::vector<std::string> args : {std::vector<std::string>{"share", "1a:2", "pw-secret"},
                                          std::vector<std::string>{"callback", "add", "client", "pw-secret"}}) {
        std::vector<std::string> argv{cli_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto cli = host->spawn(argv);
        ASSERT_NE(cli, nullptr);
        // It waits for the hello that never comes; meanwhile its arguments
        // show no password.
        EXPECT_TRUE(wait_until([&] { return cmdline_of(cli->pid()); },
                               [&](const std::string &c) {
                                   return contains(c, args[0]) && !contains(c, "pw-secret");
                               },
                               10000))
            << cmdline_of(cli->pid());
        EXPECT_TRUE(cli->running()) << cli->output();
    }
    listener.reset();
    host->kill_all();

    testbed::SpawnOptions nobody;
    nobody.uid = 65534;
    nobody.gid = 65534;
    auto squatter = host->spawn(silent_listener(), nobody);
    ASSERT_NE(squatter, nullptr);
    ASSERT_TRUE(squatter->wait_output("listening", 10000)) << squatter->output();
    CliResult r = run_cli(*host, {"share", "1a", "pw-secret"});
    EXPECT_EQ(r.status, 1) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "the control socket @mvtessarui is not the server daemon's (not held by root)\n");
}

// Output formats and statuses against a scripted daemon
// (tests/server-ui/fake_daemon.py): a device held by a client, devices and
// callback connections that vanish while a list is gathered, statuses the
// real daemon gives only in situations a test cannot set up.
TEST(ServerCli, OutputAgainstAScriptedDaemon)
{
    std::string err;
    auto host = testbed::Host::create({.name = "server"}, &err);
    ASSERT_NE(host, nullptr) << err;
    auto fake = host->spawn({"/usr/bin/python3", FAKE_DAEMON_PY});
    ASSERT_NE(fake, nullptr);
    ASSERT_TRUE(fake->wait_output("listening", 10000)) << fake->output();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"list"},
         0,
         "ID    VID  PID  REV   Location     Status  Device name\n"
         "0001  1209:0d01:0100       1-2  Connected  Backup disk\n"
         "0003  1209:0d02:0100   1-1.4.2     Shared  Keyboard\n",
         ""},
        {{"info", "1"},
         0,
         "Occupied by: 10.1.2.3\nVID: 0x1209\nPID: 0x0d01\nRevision: 0x0100\nPort: 1-2\n"
         "Device name: Disk\nOverridden name: Backup disk\nSerial: S1\n"
         "Device: class 0x08, subclass 0x06, protocol 0x50\nInterface #000: Mass storage\n",
         ""},
        {{"info", "3"},
         0,
         "VID: 0x1209\nPID: 0x0d02\nRevision: 0x0100\nPort: 1-1.4.2\nDevice name: Keyboard\n"
         "Device: class 0x00, subclass 0x00, protocol 0x00\nInterface #000: Keyboard\nInterface #001: HID\n",
         ""},
        {{"info", "2"}, 1, "", "device was not found\n"},
        {{"callback", "list"},
         0,
         "\nCallback client [5] info:\n  Host: client-a\n  Port: 33001\n  Password: used\n  Status: Connected\n"
         "\nCallback client [6] info:\n  Host: 10.0.0.9\n  Port: 4000\n  Password: not used\n"
         "  Status: Connecting...\n",
         ""},
        {{"callback", "add", "newhost:4000", "pw"}, 0, "", "callback connection added successfully\n"},
        {{"callback", "add", "dup"}, 1, "", "callback connection already exists\n"},
        {{"callback", "add", "otherhost"}, 1, "", "failed\n"},
        {{"callback", "del", "client-a"}, 0, "", "callback connection removed successfully\n"},
        {{"callback", "del", "nohost"}, 1, "", "callback connection was not found\n"},
        {{"export", "/x.conf"}, 1, "", "file was not found\n"},
        {{"import", "/x.conf"}, 1, "", "failed to parse configuration file\n"},
        {{"share", "1"}, 1, "", "communication error, status 9\n"},
        // The daemon goes away without answering.
        {{"unshare", "99"}, 1, "", "communication error: the server daemon closed the connection without an answer\n"},
        // wait prints until the daemon goes away.
        {{"wait"},
         0,
         "",
         " - device 0001 state was changed\n       status: connected\n       occupied by: 10.1.2.3\n"
         " - device 0003 state was changed\n       status: shared interface 0x02\n - unknown event: 4\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        CliResult r = run_cli(*host, c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

class ServerCliDaemon : public ::testing::Test {
protected:
    void start(const std::vector<std::string> &devices, size_t want, const std::vector<std::string> &extra = {})
    {
        std::string err;
        host = testbed::Host::create({.name = "server"}, &err);
        ASSERT_NE(host, nullptr) << err;
        std::vector<std::string> args{"-B", "-v", "debug"};
        args.insert(args.end(), extra.begin(), extra.end());
        daemon = RunningDaemon::start(*host, args, devices, &err);
        ASSERT_NE(daemon, nullptr) << err;
        ASSERT_TRUE(daemon->wait_output("entering the main loop", 15000)) << daemon->output();
        // The devices are opened one after the other.
        ASSERT_TRUE(wait_until([&] { return run_cli(*host, {"list"}); },
                               [&](const CliResult &r) { return lines_of(r.out).size() == want + 1; },
                               15000))
            << daemon->output();
    }

    void TearDown() override
    {
        if (!daemon)
            return;
        EXPECT_TRUE(daemon->process().running()) << daemon->output();
        daemon->signal(SIGTERM);
        EXPECT_EQ(daemon->wait_exit(15000), 0) << daemon->output();
    }

    // The id of the device whose table line contains `needle`.
    std::string id_of(const std::string &needle)
    {
        for (const auto &line : lines_of(run_cli(*host, {"list"}).out))
            if (contains(line, needle))
                return line.substr(0, line.find(' '));
        return "";
    }

    std::string table_line(const std::string &id)
    {
        for (const auto &line : lines_of(run_cli(*host, {"list"}).out))
            if (line.rfind(id + " ", 0) == 0)
                return line;
        return "";
    }

    std::unique_ptr<testbed::Host> host;
    std::unique_ptr<RunningDaemon> daemon;
};

TEST_F(ServerCliDaemon, ListShareInfoUnshare)
{
    start({"loop:port=1,serial=L1", "kbd:port=2.3,serial=K1"}, 2);
    CliResult r = run_cli(*host, {"list"});
    ASSERT_EQ(r.status, 0) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "ID    VID  PID  REV   Location     Status  Device name");
    const std::string loop = id_of("1209:0d05");
    const std::string kbd = id_of("1209:0d02");
    ASSERT_EQ(loop.size(), 4u) << r.out;
    ASSERT_EQ(kbd.size(), 4u) << r.out;
    // "%04x  %04x:%04x:%04x  %*s  %9s  %s" with the Location width (8).
    const std::string l = table_line(loop);
    EXPECT_EQ(l.substr(0, 43), loop + "  1209:0d05:" + l.substr(16, 4) + "       1-1   Unshared  ") << l;
    EXPECT_TRUE(contains(table_line(kbd), "     1-2.3   Unshared  ")) << table_line(kbd);

    // Share interface 2 with a password, then the whole keyboard.
    r = run_cli(*host, {"share", loop + ":2", "secret"});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "device shared successfully\n");
    EXPECT_EQ(r.out, "");
    r = run_cli(*host, {"share", kbd});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
    EXPECT_TRUE(contains(table_line(loop), "     Shared  ")) << table_line(loop);
    EXPECT_TRUE(contains(table_line(kbd), "     Shared  ")) << table_line(kbd);

    // The daemon recorded the interface and the password.
    EXPECT_TRUE(contains(daemon->output(), "with password")) << daemon->output();

    r = run_cli(*host, {"info", loop});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "");
    auto pos = find_in_order(r.out, {"VID: 0x1209\n", "PID: 0x0d05\n", "Revision: 0x", "Port: 1-1\n",
                                     "Device name: ", "Serial: L1\n", "Device", "Interface #000: Vendor specific\n",
                                     "Interface #001: Vendor specific\n", "Interface #002: Vendor specific\n"});
    EXPECT_EQ(pos.back(), r.out.rfind("Interface #002")) << r.out;
    EXPECT_FALSE(contains(r.out, "Occupied by")) << r.out;
    // Interface 1 has two alternate settings: listed once.
    EXPECT_EQ(r.out.find("Interface #001"), r.out.rfind("Interface #001")) << r.out;
    r = run_cli(*host, {"info", kbd});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
    EXPECT_TRUE(contains(r.out, "Port: 1-2.3\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Interface #000: Keyboard\n")) << r.out;

    r = run_cli(*host, {"unshare", loop});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "device unshared successfully\n");
    EXPECT_TRUE(contains(table_line(loop), "   Unshared  ")) << table_line(loop);
    EXPECT_TRUE(contains(table_line(kbd), "     Shared  ")) << table_line(kbd);

    // Unknown devices.
    for (const char *cmd : {"share", "unshare", "info"}) {
        r = run_cli(*host, {cmd, "beef"});
        EXPECT_EQ(r.status, 1) << cmd << testing::PrintToString(r);
        EXPECT_EQ(r.err, "device was not found\n") << cmd;
        EXPECT_EQ(r.out, "");
    }
    // The daemon refuses share passwords of 128 bytes or more.
    r = run_cli(*host, {"share", loop, std::string(128, 'p')});
    EXPECT_EQ(r.status, 1) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "failed\n");
}

// No byte that steers a terminal: nothing below 0x20 but the line ends, no
// DEL.
bool no_control_bytes(const std::string &text)
{
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\n') || c == 0x7f)
            return false;
    return true;
}

// A device's product string and serial carry terminal controls and a forged
// log line: list and info show them escaped, each on its one line, and so
// does the daemon's own log.
TEST_F(ServerCliDaemon, DeviceTextIsEscaped)
{
    start({"loop:port=1,product=Evil%1b]0;t%07Disk%0d%0aE%3a forged%1b[2J,serial=S%0d%0aX%7f"}, 1);
    const std::string name = "Evil\\x1b]0;t\\x07Disk\\x0d\\x0aE: forged\\x1b[2J";
    const std::string serial = "S\\x0d\\x0aX\\x7f";
    CliResult r = run_cli(*host, {"list"});
    ASSERT_EQ(r.status, 0) << testing::PrintToString(r);
    EXPECT_TRUE(no_control_bytes(r.out)) << r.out;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_TRUE(contains(lines[1], "   Unshared  " + name)) << lines[1];
    EXPECT_EQ(lines[1].substr(lines[1].size() - name.size()), name) << lines[1];

    const std::string loop = id_of("1209:0d05");
    ASSERT_FALSE(loop.empty());
    r = run_cli(*host, {"info", loop});
    ASSERT_EQ(r.status, 0) << testing::PrintToString(r);
    EXPECT_TRUE(no_control_bytes(r.out)) << r.out;
    EXPECT_TRUE(contains(r.out, "\nDevice name: " + name + "\nSerial: " + serial + "\n")) << r.out;

    ASSERT_TRUE(daemon->wait_output(": name: ", 15000)) << daemon->output();
    const std::string log = daemon->output();
    EXPECT_TRUE(no_control_bytes(log)) << log;
    EXPECT_TRUE(contains(log, ": name: " + name + ", serial: " + serial + "\n")) << log;
}

TEST_F(ServerCliDaemon, WaitPrintsEvents)
{
    start({"loop:port=1,serial=L1"}, 1);
    const std::string loop = id_of("1209:0d05");
    ASSERT_FALSE(loop.empty());
    auto waiter = host->spawn({cli_path(), "wait"});
    ASSERT_NE(waiter, nullptr);
    // The subscription is in place once a change made by another front end
    // shows up.
    ASSERT_TRUE(wait_until(
        [&] {
            run_cli(*host, {"share", loop});
            return waiter->output();
        },
        [&](const std::string &o) { return contains(o, " - device " + loop + " state was changed\n"); }, 15000))
        << waiter->output();
    EXPECT_TRUE(contains(waiter->output(), "       status: shared\n")) << waiter->output();

    ASSERT_EQ(daemon->emu().control().plug("kbd:port=2,serial=K2"), 0);
    ASSERT_TRUE(waiter->wait_output(" was arrived\n", 15000)) << waiter->output();
    const std::string kbd = id_of("1209:0d02");
    EXPECT_TRUE(contains(waiter->output(), " - device " + kbd + " was arrived\n")) << waiter->output();
    EXPECT_TRUE(waiter->running());
    waiter->signal(SIGTERM);
    EXPECT_TRUE(waiter->wait(5000));
}

TEST_F(ServerCliDaemon, ConfigurationNeedsRootAndCallbacks)
{
    start({}, 0);
    CliResult r = run_cli(*host, {"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ID    VID  PID  REV   Location     Status  Device name\n");

    // An unprivileged user may look, but not import or export.
    r = run_cli(*host, {"list"}, 65534);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
    r = run_cli(*host, {"import", "/tmp/settings.conf"}, 65534);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "no permission to import configuration file\n");
    r = run_cli(*host, {"export", "settings.conf"}, 65534);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "permission denied\n");

    r = run_cli(*host, {"callback", "list"});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
    EXPECT_EQ(r.out, "");
    r = run_cli(*host, {"callback", "del", "nohost"});
    EXPECT_EQ(r.status, 1) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "callback connection was not found\n");
}

} // namespace

namespace {

// A user outside the administrators' group may look but change nothing; the
// refusal reads "permission denied".
TEST_F(ServerCliDaemon, ChangesRefusedToOtherUsers)
{
    start({"loop:port=1,serial=L1"}, 1);
    const std::string loop = id_of("1209:0d05");
    ASSERT_FALSE(loop.empty());
    const std::vector<std::vector<std::string>> refused = {
        {"share", loop},
        {"share", loop, "secret"},
        {"unshare", loop},
        {"callback", "add", "127.0.0.1:1"},
    };
    for (const auto &args : refused) {
        CliResult r = run_cli(*host, args, 65534);
        EXPECT_EQ(r.status, 1) << args[0] << testing::PrintToString(r);
        EXPECT_EQ(r.err, "permission denied\n") << args[0];
    }
    EXPECT_TRUE(contains(table_line(loop), "   Unshared  ")) << table_line(loop);
    EXPECT_EQ(run_cli(*host, {"callback", "list"}).out, "");
    // Root is still served.
    CliResult r = run_cli(*host, {"share", loop});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
    EXPECT_TRUE(contains(table_line(loop), "     Shared  ")) << table_line(loop);
}

TEST_F(ServerCliDaemon, ImportAndExportAsRoot)
{
    start({"loop:port=1,serial=L1"}, 1);
    const std::string loop = id_of("1209:0d05");
    ASSERT_EQ(run_cli(*host, {"share", loop, "pw"}).status, 0);
    // A relative path is taken from server-cli's working directory, not
    // the daemon's.
    CliResult r = run_cli(*host, {"export", "settings.conf"}, -1, "/tmp");
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "settings exported successfully\n");
    EXPECT_EQ(exit_code(host->run({"/bin/sh", "-c", "test -s /tmp/settings.conf"}, 10000)), 0);

    ASSERT_EQ(run_cli(*host, {"unshare", loop}).status, 0);
    r = run_cli(*host, {"import", "/tmp/settings.conf"});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "settings imported successfully\n");
    r = run_cli(*host, {"import", "missing.conf"}, -1, "/tmp");
    EXPECT_EQ(r.status, 1) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "file was not found\n");

    // A file that does not import: its lines, as mvtessard -V prints them,
    // reach the user.
    struct Case {
        const char *what;
        std::string text;
        std::string err;
    } cases[] = {
        {"bad hardware id", "[a]\nhwid=zz\n", "2: Wrong definition of hardware id: hwid=zz\n"},
        {"warning and errors", "[a]\nclass=8\nhwid=1209:1\n[b]\nport=1-255\nhwid=zz\n",
         "2: Obsolete option 'class': class=8\n5: Port value is invalid: port=1-255\n"
         "6: Wrong definition of hardware id: hwid=zz\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(exit_code(host->run({"/bin/sh", "-c", "printf '%s' \"$0\" > /tmp/bad.conf", c.text}, 10000)), 0);
        r = run_cli(*host, {"import", "/tmp/bad.conf"});
        EXPECT_EQ(r.status, 1) << testing::PrintToString(r);
        EXPECT_EQ(r.err, c.err + "failed to parse configuration file\n");
    }

    // An export that cannot replace its path says why; nothing is left
    // beside it.
    ASSERT_EQ(exit_code(host->run({"/bin/mkdir", "-p", "/tmp/adir/inside"}, 10000)), 0);
    r = run_cli(*host, {"export", "/tmp/adir"});
    EXPECT_EQ(r.status, 1) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "unable to create file /tmp/adir: Is a directory\nfailed\n");
    std::string out;
    EXPECT_EQ(exit_code(host->run({"/bin/sh", "-c", "ls -d /tmp/adir*"}, 10000, &out)), 0);
    EXPECT_EQ(out, "/tmp/adir\n");
}

} // namespace

namespace {

// An administrator who is not root imports and exports with their own whole
// identity (user, group, supplementary groups) and nothing of the daemon's,
// which holds root's group: a file only root's group may read is refused
// as "permission denied" with nothing of its contents shown or logged, a
// directory only root's group may write likewise; what their own rights
// reach, a supplementary group's included, is served.
TEST_F(ServerCliDaemon, AdministratorsFilesWithTheirOwnRightsOnly)
{
    // The daemon holds root's group among its supplementary groups, as a
    // start from a root shell gives.
    const gid_t root_group = 0;
    ASSERT_EQ(setgroups(1, &root_group), 0);
    const std::string admin_conf = testbed::scratch_dir() + "/admin-nogroup.conf";
    write_file(admin_conf, "[daemon options]\nadmin-group=65534\n");
    start({"loop:port=1,serial=L1"}, 1, {"-i", admin_conf});
    std::string status;
    {
        std::ifstream in("/proc/" + std::to_string(daemon->daemon_pid()) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Groups:", 0) == 0)
                status = line + " ";
    }
    ASSERT_NE(status.find("\t0 "), std::string::npos) << status;

    const std::string secret = "secret-line=a3f9c1";
    const std::string setup =
        "printf '%s\\n[a]\\nhwid=1209\\n' \"$0\" > /etc/secret && chmod 0640 /etc/secret && "
        "mkdir -m 0770 /tmp/rootdir && "
        "mkdir -m 0755 /tmp/admin /tmp/admin/sub && chown 65534:65534 /tmp/admin /tmp/admin/sub && "
        "printf '[daemon options]\\nadmin-group=65534\\n[b]\\nhwid=1209:0d05\\nshare=true\\n' > /tmp/admin/mine.conf && "
        "chmod 0600 /tmp/admin/mine.conf && chown 65534:65534 /tmp/admin/mine.conf && "
        "cp /tmp/admin/mine.conf /tmp/users.conf && chown 0:100 /tmp/users.conf && chmod 0640 /tmp/users.conf";
    std::string out;
    ASSERT_EQ(exit_code(host->run({"/bin/sh", "-c", setup, secret}, 10000, &out)), 0) << out;
    const std::vector<std::string> admin_with_users = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                       "--groups=100", "--"};

    struct Case {
        const char *what;
        std::vector<std::string> args;
        const std::vector<std::string> *prefix;
        int status;
        std::string err;
    } cases[] = {
        {"a file only root's group may read", {"import", "/etc/secret"}, nullptr, 1,
         "unable to import /etc/secret: permission denied\n"},
        {"a directory only root's group may write", {"export", "/tmp/rootdir/out.conf"}, nullptr, 1,
         "unable to export /tmp/rootdir/out.conf: permission denied\n"},
        {"a missing file", {"import", "/tmp/admin/none.conf"}, nullptr, 1, "file was not found\n"},
        {"a file of their own", {"import", "/tmp/admin/mine.conf"}, nullptr, 0, "settings imported successfully\n"},
        {"an export of their own", {"export", "/tmp/admin/out.conf"}, nullptr, 0,
         "settings exported successfully\n"},
        {"an export over a directory of their own", {"export", "/tmp/admin/sub"}, nullptr, 1,
         "unable to create file /tmp/admin/sub: Is a directory\nfailed\n"},
        {"a file of a supplementary group", {"import", "/tmp/users.conf"}, &admin_with_users, 0,
         "settings imported successfully\n"},
        {"root's file, with a supplementary group", {"import", "/etc/secret"}, &admin_with_users, 1,
         "unable to import /etc/secret: permission denied\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CliResult r = c.prefix ? run_cli(*host, c.args, -1, "/", *c.prefix) : run_cli(*host, c.args, 65534);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(r);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_NE(exit_code(host->run({"/usr/bin/test", "-e", "/tmp/rootdir/out.conf"}, 5000)), 0);
    EXPECT_EQ(exit_code(host->run({"/bin/sh", "-c", "ls -A /tmp/rootdir | grep -q ."}, 5000)), 1)
        << "nothing left in the directory";
    EXPECT_EQ(exit_code(host->run({"/usr/bin/stat", "-c", "%u:%g %a", "/tmp/admin/out.conf"}, 5000, &out)), 0);
    EXPECT_EQ(out, "65534:65534 600\n") << "the export is the administrator's, owner-only";
    EXPECT_EQ(daemon->output().find("a3f9c1"), std::string::npos) << daemon->output();
    // Root is still served with the daemon's rights.
    CliResult r = run_cli(*host, {"import", "/etc/secret"});
    EXPECT_EQ(r.status, 1) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "1: There is a data before section declaration: " + secret + "\nfailed to parse configuration file\n");
}

} // namespace

namespace {

// The processes whose parent is `parent` (pids as this test sees them).
std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("PPid:\t", 0) == 0 && std::stoi(line.substr(6)) == parent)
                out.push_back(std::stoi(name));
    }
    return out;
}

// The value of a line of /proc/PID/status ("" when there is none).
std::string status_of(pid_t pid, const std::string &key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":\t", 0) == 0)
            return line.substr(key.size() + 2);
    return "";
}

// The daemon with an administrators' group (65534, the administrator's
// own) and the loop-back device shared with the password "pw", and a file
// system of the test's own in the host (stall_fs.py) at /tmp/stall: it
// serves /tmp/files and holds the first read of each open file until told
// (SIGUSR1), as a slow or stalled file system would; a reader of a file
// named "stuck..." stays held even when killed. /tmp/files/slow.conf and
// stuck.conf hold the daemon's settings and a marker rule; the
// administrator's own /tmp/admin/other.conf the settings alone.
class ServerCliSlowFiles : public ServerCliDaemon {
protected:
    void start_with_files(const std::string &options)
    {
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no /dev/fuse for the test's file system";
        const std::string settings = "[daemon options]\nadmin-group=65534\n" + options +
                                     "[loop]\nhwid=1209:0d05\nshare=true\npassword=\"pw\"\n";
        const std::string conf = testbed::scratch_dir() + "/slow-files.conf";
        write_file(conf, settings);
        start({"loop:port=1,serial=L1"}, 1, {"-i", conf});
        if (HasFatalFailure())
            return;
        dpid = daemon->daemon_pid();
        ASSERT_GT(dpid, 0) << daemon->output();
        const std::string setup =
            "mkdir -m 0755 /tmp/files /tmp/stall /tmp/admin && cp \"$0\" /tmp/admin/other.conf && "
            "{ cat \"$0\"; printf '[stalled marker]\\nhwid=1209:0eee\\n'; } > /tmp/files/slow.conf && "
            "cp /tmp/files/slow.conf /tmp/files/stuck.conf && "
            "chown -R 65534:65534 /tmp/files /tmp/admin && chmod 0644 /tmp/files/* /tmp/admin/*";
        std::string out;
        ASSERT_EQ(exit_code(host->run({"/bin/sh", "-c", setup, conf}, 10000, &out)), 0) << out;
        fs = host->spawn({"/usr/bin/python3", STALL_FS_PY, "/tmp/stall", "/tmp/files"});
        ASSERT_NE(fs, nullptr);
        ASSERT_TRUE(fs->wait_output("mounted", 10000)) << fs->output();
    }

    void TearDown() override
    {
        if (fs)
            fs->signal(SIGUSR1); // no reader stays held
        ServerCliDaemon::TearDown();
    }

    // An import by the administrator, left running.
    std::unique_ptr<testbed::Process> import_as_admin(const std::string &path)
    {
        testbed::SpawnOptions admin;
        admin.uid = admin.gid = 65534;
        return host->spawn({cli_path(), "import", path}, admin);
    }

    // Waits until the file system holds `n` reads of `name` in all.
    bool held(const std::string &name, size_t n)
    {
        return wait_until([&] { return fs->output(); },
                          [&](const std::string &o) {
                              return test_hosts::count_of(o, "held read of " + name + " ") >= n;
                          },
                          15000);
    }

    // Waits until the daemon has no child left.
    bool no_children()
    {
        return wait_until([&] { return children_of(dpid); }, [](const auto &v) { return v.empty(); }, 10000);
    }

    std::string exported()
    {
        const CliResult r = run_cli(*host, {"export", "/tmp/now.conf"});
        EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
        std::string text;
        host->run({"/bin/cat", "/tmp/now.conf"}, 10000, &text);
        return text;
    }

    pid_t dpid = -1;
    std::unique_ptr<testbed::Process> fs;
};

// An administrator's import of a file whose read does not come back holds
// their own request only: the daemon's child that reads it runs with the
// administrator's file identity, yet they can neither stop nor signal it;
// meanwhile root lists the devices, a client moves data through the
// loop-back device and the administrator's other import is served. The
// reply comes when the read does, with its settings in force; a read that
// never comes back is given up at the time limit and the reply says so.
// The child is reaped either way.
TEST_F(ServerCliSlowFiles, HeldReadHoldsOnlyItsOwnRequest)
{
    start_with_files("");
    if (IsSkipped() || HasFatalFailure())
        return;
    auto import = import_as_admin("/tmp/stall/slow.conf");
    ASSERT_NE(import, nullptr);
    ASSERT_TRUE(held("slow.conf", 1)) << fs->output() << daemon->output();
    const std::vector<pid_t> kids = children_of(dpid);
    ASSERT_EQ(kids.size(), 1u) << daemon->output();
    const pid_t kid = kids[0];
    const std::string nspid = status_of(kid, "NSpid");
    const std::string inner = nspid.substr(nspid.rfind('\t') + 1);
    EXPECT_NE(fs->output().find("held read of slow.conf pid=" + inner + " uid=65534\n"), std::string::npos)
        << fs->output() << "child " << nspid;
    EXPECT_EQ(status_of(kid, "Uid"), "0\t65534\t0\t65534") << "real, effective, saved, file system";
    EXPECT_EQ(status_of(kid, "Gid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(status_of(kid, "Groups").find_first_not_of(' '), std::string::npos)
        << "the front end's groups (none), nothing of the daemon's: " << status_of(kid, "Groups");
    for (const char *caps : {"CapEff", "CapPrm", "CapInh"})
        EXPECT_EQ(status_of(kid, caps), "0000000000000000") << caps;
    testbed::SpawnOptions admin;
    admin.uid = admin.gid = 65534;
    std::string out;
    EXPECT_NE(exit_code(host->run({"/bin/sh", "-c", "kill -STOP \"$0\"", inner}, 10000, &out, admin)), 0) << out;
    EXPECT_TRUE(contains(out, "not permitted")) << out;
    EXPECT_EQ(status_of(kid, "State").substr(0, 1), "S") << "waiting in the file system, not stopped";

    CliResult r = run_cli(*host, {"list"});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
    EXPECT_TRUE(contains(r.out, "  Shared  ")) << r.out;
    EXPECT_EQ(exit_code(host->run({"/usr/bin/python3", WIRE_CLIENT_DIR "/wireclient.py", "127.0.0.1", "33000",
                                   "bench", "1", "50"},
                                  60000, &out)),
              0)
        << out;
    r = run_cli(*host, {"import", "/tmp/admin/other.conf"}, 65534);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "settings imported successfully\n");
    EXPECT_TRUE(import->running()) << "answered before its file was read: " << import->output();

    fs->signal(SIGUSR1);
    int status = -1;
    ASSERT_TRUE(import->wait(15000, &status)) << daemon->output();
    EXPECT_EQ(exit_code(status), 0) << import->output();
    EXPECT_EQ(import->output(), "settings imported successfully\n");
    EXPECT_TRUE(contains(exported(), "[stalled marker]\n"));
    EXPECT_TRUE(no_children()) << daemon->output();

    // The same read, never let go: the time limit ends it.
    r = run_cli(*host, {"import", "/tmp/stall/slow.conf"}, 65534);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "failed to read configuration file /tmp/stall/slow.conf: not read within 10 s, stopped\n"
                     "failed to parse configuration file\n");
    EXPECT_TRUE(contains(fs->output(), "interrupted read of slow.conf")) << fs->output();
    EXPECT_TRUE(contains(daemon->output(), "the work for uid 65534 took more than 10000 ms: stopped"));
    EXPECT_TRUE(no_children()) << daemon->output();
}

// A request whose front end goes away while its file is held: the child is
// killed and reaped, nothing of the file is put in force. A child that a
// file system holds even when killed stays until it lets go, and counts
// against the administrator's bound on children (here 2) meanwhile; root is
// served all along. At shutdown a child still waiting is killed and
// reaped, and the daemon ends cleanly.
TEST_F(ServerCliSlowFiles, RequestsDroppedWithTheirConnection)
{
    start_with_files("max-ui-per-user=2\n");
    if (IsSkipped() || HasFatalFailure())
        return;
    auto first = import_as_admin("/tmp/stall/slow.conf");
    ASSERT_TRUE(held("slow.conf", 1)) << fs->output();
    first->signal(SIGKILL);
    EXPECT_TRUE(daemon->wait_output("import of /tmp/stall/slow.conf for uid 65534 dropped: its front end went away",
                                    10000))
        << daemon->output();
    EXPECT_TRUE(no_children()) << daemon->output();
    EXPECT_FALSE(contains(exported(), "[stalled marker]"));

    std::unique_ptr<testbed::Process> stuck[2];
    for (int i = 0; i < 2; i++) {
        stuck[i] = import_as_admin("/tmp/stall/stuck.conf");
        ASSERT_TRUE(held("stuck.conf", size_t(i) + 1)) << fs->output();
        stuck[i]->signal(SIGKILL);
    }
    ASSERT_TRUE(wait_until([&] { return fs->output(); },
                           [](const std::string &o) { return test_hosts::count_of(o, "interrupt ignored") == 2; },
                           10000))
        << fs->output();
    EXPECT_EQ(children_of(dpid).size(), 2u) << "killed, held in the file system";
    CliResult r = run_cli(*host, {"import", "/tmp/admin/other.conf"}, 65534);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "failed to read configuration file /tmp/admin/other.conf: the requester's earlier reads and "
                     "writes have not ended yet\nfailed to parse configuration file\n");
    r = run_cli(*host, {"list"});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
    fs->signal(SIGUSR1);
    EXPECT_TRUE(no_children()) << daemon->output();
    r = run_cli(*host, {"import", "/tmp/admin/other.conf"}, 65534);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
    EXPECT_FALSE(contains(exported(), "[stalled marker]"));

    auto last = import_as_admin("/tmp/stall/slow.conf");
    ASSERT_TRUE(held("slow.conf", 2)) << fs->output();
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(15000), 0) << daemon->output();
    const std::string log = daemon->output();
    daemon.reset();
    EXPECT_TRUE(contains(log, "ending the imports and exports of front ends' users")) << log;
    EXPECT_FALSE(contains(log, "left behind")) << log;
    EXPECT_TRUE(no_children());
    int status = -1;
    ASSERT_TRUE(last->wait(10000, &status));
    EXPECT_EQ(last->output(), "communication error: the server daemon closed the connection without an answer\n");
}

} // namespace

namespace {

// The exported settings, as the file server-cli export writes in the host.
std::string export_via_cli(testbed::Host &host, const std::string &name)
{
    const std::string path = "/tmp/" + name;
    CliResult r = run_cli(host, {"export", path});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
    std::string text;
    EXPECT_EQ(exit_code(host.run({"/bin/cat", path}, 10000, &text)), 0);
    return text;
}

// The section an export writes for the loop device's own rule.
std::string loop_section(const std::string &rev, const std::string &share, const std::string &password)
{
    std::string s = "[section 1]\nhwid=1209:0d05:" + rev + "\nserial=\"L1\"\n" + share;
    s += "postpone=false\ntakeaway=false\n";
    if (!password.empty())
        s += "password=\"" + password + "\"\n";
    return s + "no-reset=false\n\n";
}

// After every share, re-share and unshare the export says exactly what the
// daemon enforces, without a restart; a fresh daemon that imports it ends in
// the same state with the same export; and the next start of the first
// daemon loads the same settings again.
TEST_F(ServerCliDaemon, ExportFollowsEveryShareChange)
{
    start({"loop:port=1,serial=L1"}, 1);
    const std::string loop = id_of("1209:0d05");
    ASSERT_EQ(loop.size(), 4u);
    const std::string rev = table_line(loop).substr(16, 4);

    std::string err;
    auto fresh_host = testbed::Host::create({.name = "fresh"}, &err);
    ASSERT_NE(fresh_host, nullptr) << err;
    auto fresh = RunningDaemon::start(*fresh_host, {"-B", "-v", "debug"}, {"loop:port=1,serial=L1"}, &err);
    ASSERT_NE(fresh, nullptr) << err;
    ASSERT_TRUE(fresh->wait_output("entering the main loop", 15000)) << fresh->output();
    auto fresh_line = [&] {
        const auto lines = lines_of(run_cli(*fresh_host, {"list"}).out);
        return lines.size() == 2 ? lines[1] : std::string();
    };
    ASSERT_TRUE(wait_until(fresh_line, [](const std::string &l) { return !l.empty(); }, 15000));

    struct Step {
        std::vector<std::string> args;
        std::string share;    // the section's share line ("" when not shared)
        std::string password; // the section's password ("" for none)
        const char *status;   // in the device table
    } steps[] = {
        {{"share", loop, "first"}, "share=true\n", "first", "  Shared  "},
        {{"unshare", loop}, "", "first", "Unshared  "},
        {{"share", loop, "second"}, "share=true\n", "second", "  Shared  "},
        {{"share", loop + ":1", "third"}, "share-interface=0x01\n", "third", "  Shared  "},
        {{"share", loop}, "share=true\n", "", "  Shared  "},
        {{"share", loop + ":2", "fourth"}, "share-interface=0x02\n", "fourth", "  Shared  "},
        {{"unshare", loop}, "", "fourth", "Unshared  "},
    };
    std::string last;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.args[0] + " " + s.args[1] + (s.args.size() > 2 ? " " + s.args[2] : ""));
        CliResult r = run_cli(*host, s.args);
        ASSERT_EQ(r.status, 0) << testing::PrintToString(r);
        EXPECT_TRUE(contains(table_line(loop), s.status)) << table_line(loop);
        last = export_via_cli(*host, "step.conf");
        EXPECT_EQ(last, loop_section(rev, s.share, s.password));

        // The same file imported into the fresh daemon: the same state and,
        // exported again, the same file.
        const std::string copy = testbed::scratch_dir() + "/step-copy.conf";
        write_file(copy, last);
        r = run_cli(*fresh_host, {"import", copy});
        ASSERT_EQ(r.status, 0) << testing::PrintToString(r) << fresh->output();
        EXPECT_TRUE(wait_until(fresh_line, [&](const std::string &l) { return contains(l, s.status); }, 15000))
            << fresh_line();
        EXPECT_EQ(export_via_cli(*fresh_host, "again.conf"), last);
    }
    fresh->signal(SIGTERM);
    EXPECT_EQ(fresh->wait_exit(15000), 0) << fresh->output();

    // The settings database holds the same: the next start loads it.
    daemon->signal(SIGTERM);
    ASSERT_EQ(daemon->wait_exit(15000), 0) << daemon->output();
    daemon.reset();
    daemon = RunningDaemon::start(*host, {"-B", "-v", "debug"}, {"loop:port=1,serial=L1"}, &err);
    ASSERT_NE(daemon, nullptr) << err;
    ASSERT_TRUE(daemon->wait_output("entering the main loop", 15000)) << daemon->output();
    EXPECT_EQ(export_via_cli(*host, "restarted.conf"), last);
}

// A share of an interface number of 32 or more, or of one the device does
// not have, is refused with the reason and the device's interface numbers;
// the device stays as it was and nothing is stored.
TEST_F(ServerCliDaemon, RefusedInterfaceNumbersSayWhy)
{
    start({"loop:port=1,serial=L1", "msc:port=2,serial=M1"}, 2);
    const std::string loop = id_of("1209:0d05");
    const std::string msc = id_of("1209:0d01");
    ASSERT_EQ(loop.size(), 4u);
    ASSERT_EQ(msc.size(), 4u);
    ASSERT_EQ(run_cli(*host, {"share", loop + ":1", "pw"}).status, 0);
    const std::string loop_ifs = "(the device's interfaces: 0x00, 0x01, 0x02)\n";
    struct Case {
        std::string operand;
        std::string err;
    } cases[] = {
        {loop + ":99", "interface 0x99 cannot be shared: interface numbers go up to 0x1f " + loop_ifs},
        {loop + ":20", "interface 0x20 cannot be shared: interface numbers go up to 0x1f " + loop_ifs},
        {loop + ":21", "interface 0x21 cannot be shared: interface numbers go up to 0x1f " + loop_ifs},
        {loop + ":fe", "interface 0xfe cannot be shared: interface numbers go up to 0x1f " + loop_ifs},
        {loop + ":7", "device " + loop + " has no interface 0x07 (its interfaces: 0x00, 0x01, 0x02)\n"},
        {loop + ":1f", "device " + loop + " has no interface 0x1f (its interfaces: 0x00, 0x01, 0x02)\n"},
        {msc + ":1", "device " + msc + " has no interface 0x01 (its interfaces: 0x00)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.operand);
        const std::string before = export_via_cli(*host, "before.conf");
        const std::string loop_line = table_line(loop), msc_line = table_line(msc);
        CliResult r = run_cli(*host, {"share", c.operand, "other"});
        EXPECT_EQ(r.status, 1) << testing::PrintToString(r);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(table_line(loop), loop_line);
        EXPECT_EQ(table_line(msc), msc_line);
        EXPECT_EQ(export_via_cli(*host, "after.conf"), before);
    }
    // The interfaces the devices have are shared.
    CliResult r = run_cli(*host, {"share", msc + ":0"});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "device shared successfully\n");
    r = run_cli(*host, {"share", loop + ":2"});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
}

} // namespace
