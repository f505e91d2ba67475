// client-cli against a scripted stand-in for the client daemon's control
// socket (tests/client-ui/fake_client_daemon.py), both inside a test host:
// every command's outcome, statuses the real daemon gives only in
// situations hard to set up, and replies that break the protocol, which
// must end the run with an error and never hang it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_run.h"
#include "testbed/testbed.h"

using namespace cli_run;

namespace {

// Substring test used to look for whole "log: ..." lines in the fake daemon's accumulated output.
bool contains(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

// Each test gets a fresh test host, so the socket and the fake daemon's scripted state start anew
// per test.
class CliFake : public ::testing::Test {
public:
    // Creates the host, starts the fake daemon with any extra flags, and returns only once it has
    // announced it is listening. It returns void because gtest's ASSERT macros can only be used in
    // void functions. A failed assertion returns from here, not from the calling test.
    void start(const std::vector<std::string> &extra = {}, int uid = -1)
    {
        std::string err;
        host = testbed::Host::create({.name = "client"}, &err);
        ASSERT_NE(host, nullptr) << err;
        // The argv order is interpreter, script, then flags such as "--vanish" or "--bad-hello"
        // that switch the fake into a failure mode.
        std::vector<std::string> argv{"/usr/bin/python3", FAKE_DAEMON_PY};
        argv.insert(argv.end(), extra.begin(), extra.end());
        testbed::SpawnOptions opt;
        // The default of -1 leaves the spawn's default user in place. A given uid is also used as
        // the gid, e.g. 65534 for both in SquatterIsRefused.
        if (uid >= 0) {
            opt.uid = uid;
            opt.gid = uid;
        }
        daemon = host->spawn(argv, opt);
        ASSERT_NE(daemon, nullptr);
        // Waiting for "listening" keeps the first run_cli from racing the daemon's socket setup.
        // On timeout the daemon's output so far is printed.
        ASSERT_TRUE(daemon->wait_output("listening", 20000)) << daemon->output();
    }

    // Returns the daemon's whole output since it started, not just the latest run's. It yields an
    // empty string when start failed before the spawn.
    std::string log() { return daemon ? daemon->output() : ""; }

    std::unique_ptr<testbed::Host> host;
    std::unique_ptr<testbed::Process> daemon;
};

// The expected outcome of one client-cli run against the fixture's daemon.
struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;                // standard output, exactly
    std::string err;                // standard error, exactly
    // Each entry must appear in the daemon's output as a full line "log: <entry>\n". An empty list
    // checks nothing; it does not assert that nothing was logged.
    std::vector<std::string> logs;  // lines the daemon logged
    // Fed to the client's standard input, as the answer to the wait_request prompt.
    std::string input = "";
};

void run_cases(CliFake &t, const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        // The trace label is the arguments joined with a trailing space, e.g. "server add taken ".
        std::string what;
        for (const auto &a : c.args)
            what += a + " ";
        SCOPED_TRACE(what);
        const CliResult r = run_cli(*t.host, c.args, c.input);
        // On a status mismatch the whole result is printed, so stdout and stderr show up alongside
        // the code.
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // The whole accumulated log is searched, so a matching line logged by any earlier case
        // also satisfies this check.
        for (const std::string &l : c.logs)
            EXPECT_TRUE(contains(t.log(), "log: " + l + "\n")) << l << "\n" << t.log();
    }
}

// The fake's default state: one connected server with four devices, one server that is down, and
// one discovered server. The trailing spaces after "connected" and "server is down" are part of
// the expected output.
TEST_F(CliFake, Show)
{
    start();
    const CliResult r = run_cli(*host, {"show"});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Servers:\n"
                     "  10.0.0.1:33000 - connected \n"
                     "    0012 - 1209:0d01:0100 - avail - Emulated Disk (1-2, S1)\n"
                     "    0013 - 1209:0d01:0200 - busy  - Emulated Disk (1-3, S2) - connected by 10.213.0.9\n"
                     "    0014 - 1209:0d05:0100 - avail - Loop (1-4.1)\n"
                     "    0015 - 1209:0d02:0100 - conn  - Keyboard (2-1, K1)\n"
                     "  dead:4000 - server is down \n"
                     "Discovered servers:\n"
                     "  10.0.0.7:33000\n");
}

// A device gone while the listing is gathered: the run ends with an error,
// and what was gathered is still listed.
TEST_F(CliFake, ShowWithAnErrorListsWhatWasGathered)
{
    // Under --vanish, stdout is only required to start with the header and the first server's
    // first device. rfind(x, 0) == 0 is a prefix test, so the rest of the partial listing is not
    // pinned.
    start({"--vanish"});
    const CliResult r = run_cli(*host, {"show"});
    EXPECT_EQ(r.status, 1) << testing::PrintToString(r);
    // Standard error starts with a newline before the message.
    EXPECT_EQ(r.err, "\nerror getting server list\n");
    EXPECT_EQ(r.out.rfind("Servers:\n  10.0.0.1:33000 - connected \n"
                          "    0012 - 1209:0d01:0100 - avail - Emulated Disk (1-2, S1)\n",
                          0),
              0u)
        << r.out;
}

TEST_F(CliFake, ServerCommands)
{
    start();
    // The first case expects "auto=1 pwflag=1 pw=pw iso=0" in the log for "-a -p pw". Progress
    // ("connecting... " twice) goes to stderr, while the final "done" goes to stdout.
    run_cases(*this, {
        {{"server", "add", "-a", "-p", "pw", "new:4100"}, 0, "done\n",
         "server is added successfully\nconnecting... connecting... ",
         {"add host=new port=4100 auto=1 pwflag=1 pw=pw iso=0"}},
        {{"server", "add", "taken"}, 1, "", "server cannot be added because it's been added already\n", {}},
        {{"server", "add", "refused"}, 1, "", "error adding server\n", {}},
        {{"server", "add", "noright"}, 1, "",
         "You lack the rights to add a server: that is for root and the members of the control group.\n", {}},
        {{"server", "connect", "10.0.0.1"}, 1, "", "server is already connected\n", {}},
        {{"server", "connect", "dead:4000"}, 1, "error: server is down\n", "connecting... ", {}},
        {{"server", "connect", "nohost"}, 1, "", "server not found\n", {}},
        {{"server", "connect", "failing"}, 1, "", "error connecting the server\n", {}},
        // Only the options given change; a stored password is kept (flag 2,
        // no password sent).
        {{"server", "set", "-h", "other:5", "dead:4000"}, 0, "", "server properties are successfully changed\n",
         {"set 2 force=0 host=other port=5 auto=1 pwflag=2 pw= iso=50"}},
        {{"server", "set", "-i", "70", "dead:4000"}, 0, "", "server properties are successfully changed\n",
         {"set 2 force=0 host=dead port=4000 auto=1 pwflag=2 pw= iso=70"}},
        {{"server", "set", "-P", "dead:4000"}, 0, "", "server properties are successfully changed\n",
         {"set 2 force=0 host=dead port=4000 auto=1 pwflag=0 pw= iso=50"}},
        // Every property named: no properties read first.
        {{"server", "set", "-h", "x:1", "-A", "-p", "s", "-i", "9", "dead:4000"}, 0, "",
         "server properties are successfully changed\n", {"set 2 force=0 host=x port=1 auto=0 pwflag=1 pw=s iso=9"}},
        {{"server", "set", "-a", "10.0.0.1"}, 1, "", "server is busy, please disconnect it to make changes\n", {}},
        {{"server", "set", "-a", "nohost"}, 1, "", "server not found\n", {}},
        {{"server", "disconnect", "10.0.0.1"}, 1, "", "server is busy and cannot be disconnected\n", {}},
        {{"server", "disconnect", "-f", "10.0.0.1"}, 0, "", "done\n", {"disconnect 1 force=1"}},
        {{"server", "disconnect", "dead:4000"}, 1, "", "the server is not connected\n", {}},
        {{"server", "disconnect", "nohost"}, 1, "", "server not found\n", {}},
        {{"server", "remove", "10.0.0.1"}, 1, "", "server is busy and cannot be removed\n", {}},
        {{"server", "remove", "failing"}, 1, "", "error removing server\n", {}},
        {{"server", "remove", "-f", "10.0.0.1"}, 0, "", "server is removed successfully\n", {"remove 1 force=1"}},
        {{"server", "remove", "10.0.0.1"}, 1, "", "server not found\n", {}},
    });
}

// Devices are picked by number (12 matches listed 0012) or by vid:pid[:rev] with an optional -s
// serial. Devices 0012 and 0013 share 1209:0d01, so "-s S2" resolves to 13, is logged as "connect
// 1 13", and fails because 13 is busy.
TEST_F(CliFake, DeviceCommands)
{
    start();
    // Device 14 needs a password: with none the log shows pw=none and the reply is "authentication
    // required". Each password word ("others", "replaced", "crowded", "late", "replugged") selects
    // a different verdict from the fake.
    run_cases(*this, {
        {{"device", "connect", "10.0.0.1", "12"}, 0, "", "done\n", {"connect 1 12 pw=none"}},
        // By vid:pid with a serial, or with a rev: the matching one.
        {{"device", "connect", "-s", "S2", "10.0.0.1", "1209:0d01"}, 1, "", "device is occupied\n",
         {"connect 1 13 pw=none"}},
        {{"device", "connect", "10.0.0.1", "1209:0d01:0100"}, 0, "", "done\n", {}},
        {{"device", "connect", "-s", "S9", "10.0.0.1", "1209:0d01"}, 1, "", "device was not found on the server\n",
         {}},
        {{"device", "connect", "-s", "x", "dead:4000", "1209:0d01"}, 1, "", "device was not found on the server\n",
         {}},
        {{"device", "connect", "10.0.0.1", "14"}, 1, "", "authentication required\n", {"connect 1 14 pw=none"}},
        {{"device", "connect", "-p", "bad", "10.0.0.1", "14"}, 1, "", "authentication failed\n",
         {"connect 1 14 pw=bad"}},
        {{"device", "connect", "-p", "good", "10.0.0.1", "14"}, 0, "", "done\n", {"connect 1 14 pw=good"}},
        // Decided by its own verdict: another request's refusal is not this
        // one's; one that was not judged says why.
        {{"device", "connect", "-p", "others", "10.0.0.1", "14"}, 0, "", "done\n", {"connect 1 14 pw=others"}},
        {{"device", "connect", "-p", "replaced", "10.0.0.1", "14"}, 1, "",
         "not judged: a newer connect request of yours took its place\n", {"connect 1 14 pw=replaced"}},
        {{"device", "connect", "-p", "crowded", "10.0.0.1", "14"}, 1, "",
         "not judged: too many connect requests wait, try again later\n", {"connect 1 14 pw=crowded"}},
        // Another request connected the device while this one waited: the
        // device is connected, but this request never was sent.
        {{"device", "connect", "-p", "late", "10.0.0.1", "14"}, 1, "", "device is connected already\n",
         {"connect 1 14 pw=late"}},
        {{"device", "connect", "-p", "replugged", "10.0.0.1", "14"}, 1, "",
         "not judged: the device was plugged in again or listed anew, connect it again\n",
         {"connect 1 14 pw=replugged"}},
        {{"device", "connect", "10.0.0.1", "15"}, 1, "", "device is connected already\n", {}},
        {{"device", "connect", "10.0.0.1", "99"}, 1, "", "the device is not available\n", {}},
        {{"device", "connect", "-s", "ABC", "10.0.0.1", "12"}, 0, "", "serial ignoring when id is using\ndone\n",
         {}},
        {{"device", "connect", "nohost", "12"}, 1, "", "server not found\n", {}},
        {{"device", "connect", "failing", "12"}, 1, "", "failed\n", {}},
        {{"device", "disconnect", "10.0.0.1", "14"}, 0, "", "done\n", {"disconnect 1 14 pw=none"}},
        {{"device", "disconnect", "10.0.0.1", "15"}, 0, "", "done\n", {"disconnect 1 15 pw=none"}},
        {{"device", "disconnect", "10.0.0.1", "12"}, 1, "", "device is disconnected already\n", {}},
        {{"device", "disconnect", "-s", "K1", "10.0.0.1", "1209:0d02"}, 0, "", "done\n", {}},
    });
}

// Ports, settings files, ping and callback, all against one daemon.
TEST_F(CliFake, PortFilesPingAndCallback)
{
    start();
    run_cases(*this, {
        {{"port", "connect", "10.0.0.1", "1-2.3"}, 0, "", "done\n", {"port connect 1 1-2-3-0-0-0-0-0"}},
        {{"port", "disconnect", "10.0.0.1", "2:1"}, 0, "", "done\n", {"port disconnect 1 2-1-0-0-0-0-0-0"}},
        {{"port", "connect", "dead:4000", "1-2"}, 1, "", "the server is not connected\n", {}},
        {{"port", "disconnect", "nohost", "1-2"}, 1, "", "server not found\n", {}},
        {{"import", "/etc/mq.conf"}, 0, "", "settings imported successfully\n", {"import /etc/mq.conf"}},
        // A relative path is sent absolute (the working directory is /).
        {{"import", "rel.conf"}, 0, "", "settings imported successfully\n", {"import /rel.conf"}},
        {{"import", "/missing"}, 1, "", "file '/missing' not found\n", {}},
        {{"import", "/noperm"}, 1, "", "You lack the rights to import a settings file: that is for root only.\n",
         {}},
        {{"export", "/noperm"}, 1, "", "You lack the rights to export the settings: that is for root only.\n", {}},
        {{"import", "/fail"}, 1, "", "failed\n", {}},
        {{"export", "out.conf"}, 0, "", "settings exported successfully\n", {"export /out.conf"}},
        {{"export", "/fail"}, 1, "", "failed\n", {}},
        // The daemon's reason, shown as it came (escaped by the daemon).
        {{"import", "/why"}, 1, "", "unable to import /why: line 2: unknown section: a\\x1bb\n", {}},
        {{"export", "/why"}, 1, "", "unable to export /why: line 2: unknown section: a\\x1bb\n", {}},
        // Entries left out: each one named, the rest counted, status 2.
        {{"export", "/partial"}, 2, "",
         "left out: first entry: why\nleft out: second entry: why\n"
         "left out: 38 more (the client daemon's log names each)\n"
         "settings exported, 40 entries left out: the file cannot carry them\n",
         {"export /partial"}},
        {{"export", "/oneleft"}, 2, "",
         "left out: the entry: why\nsettings exported, 1 entry left out: the file cannot carry it\n", {}},
        {{"ping", "30"}, 0, "", "successfully\n", {"ping 30 0"}},
        {{"ping", "10:3"}, 0, "", "successfully\n", {"ping 10 3"}},
        {{"ping", "5:5"}, 1, "", "failed\n", {}},
        {{"callback", "enable", "-r", "-p", "cpw", "-i", "10.0.0.1:4000"}, 0, "", "successfully\n",
         {"callback enable addr=0a000001 port=4000 confirm=1 pwflag=1 pw=cpw"}},
        {{"callback", "enable", "-i", ":4001"}, 0, "", "successfully\n",
         {"callback enable addr=00000000 port=4001 confirm=0 pwflag=0 pw="}},
        {{"callback", "disable"}, 0, "", "successfully\n", {"callback disable"}},
        {{"callback", "wait_request"}, 0, "",
         "callback connection from: caller.example\nallow? [y/N]ALLOWED\nsuccessfully\n", {"allow 6 1"}, "y"},
        {{"callback", "wait_request"}, 0, "",
         "callback connection from: caller.example\nallow? [y/N]NOT ALLOWED\nsuccessfully\n", {"allow 6 0"}, "n"},
    });
}

// Replies that break the protocol end the run with an error at once.
TEST_F(CliFake, MalformedRepliesEndTheRun)
{
    // The five host names each make the fake reply in a broken way, one after another on the same
    // daemon. Every run must end with status 1 and only "communication error".
    start();
    // The loop variable shadows the fixture member, hence this->host below.
    for (const char *host : {"short", "empty", "wrongtag", "huge", "close"}) {
        SCOPED_TRACE(host);
        const CliResult r = run_cli(*this->host, {"server", "remove", host}, "", -1, 20000);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(r);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "communication error\n");
    }
}

TEST_F(CliFake, BadHello)
{
    // The fake's greeting itself is malformed, so even "show" fails before printing anything.
    start({"--bad-hello"});
    const CliResult r = run_cli(*host, {"show"});
    EXPECT_EQ(r.status, 1) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "communication error\n");
    EXPECT_EQ(r.out, "");
}

// The socket held by a process that does not run as root: nothing is sent
// to it (passwords travel in requests).
TEST_F(CliFake, SquatterIsRefused)
{
    // The fake runs as uid/gid 65534, i.e. not root, so the client must refuse the socket.
    start({}, 65534);
    const CliResult r = run_cli(*host, {"server", "add", "-p", "secret", "h"});
    EXPECT_EQ(r.status, 1) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "the control socket /tmp/mvsrv.sock is not the client daemon's (not held by root)\n");
    // The absence of "log: add" shows the request carrying "secret" never reached the socket's
    // holder.
    EXPECT_FALSE(contains(log(), "log: add")) << log();
}

// No fake daemon is started. The cases cover argument errors, which need no socket, and commands
// that need the daemon.
TEST(CliNoDaemon, CommandLineAndInitialization)
{
    std::string err;
    auto host = testbed::Host::create({.name = "client"}, &err);
    ASSERT_NE(host, nullptr) << err;
    const std::string not_running =
        "the client daemon is not running (nothing listens on its control socket /tmp/mvsrv.sock)\n";
    // Expected status plus stderr check. An empty err_prefix demands empty stderr, not_running
    // demands an exact match, and anything else is a prefix.
    struct C {
        std::vector<std::string> args;
        int status;
        std::string err_prefix;
    } cases[] = {
        {{}, 0, "Usage:\tclient-cli help\n"},
        {{"help"}, 0, "Usage:\tclient-cli help\n"},
        {{"callback", "frobnicate"}, 1, "Usage:\tclient-cli help\n"},
        {{"ping", "30:"}, 1, "Usage:\tclient-cli help\n"},
        {{"server", "add", "h:99999"}, 1, "TCP port value is invalid\n"},
        {{"device", "connect", "h", "1:2:3:4"}, 1, "unable to parse '1:2:3:4'\n"},
        {{"callback", "enable", "-i", "10.0.0.1:0"}, 1, ""},
        {{"show"}, 1, not_running},
        {{"server", "connect", "h"}, 1, not_running},
        {{"callback", "wait_request"}, 1, not_running},
    };
    // Without the daemon's socket, and with a socket file left behind by a
    // daemon that is gone (nothing listens on it).
    for (const char *left : {"", "socket"}) {
        // In the second pass, Python binds the path and exits without listening, leaving a stale
        // socket file on the same host. Every case must then behave exactly as in the first pass.
        if (*left) {
            ASSERT_EQ(host->run({"/usr/bin/python3", "-c",
                                 "import socket; socket.socket(socket.AF_UNIX).bind('/tmp/mvsrv.sock')"},
                                20000),
                      0);
        }
        for (const C &c : cases) {
            // Trace labels begin with "socket" in the second pass and are empty in the first.
            std::string what = left;
            for (const auto &a : c.args)
                what += " " + a;
            SCOPED_TRACE(what);
            const CliResult r = run_cli(*host, c.args);
            EXPECT_EQ(r.status, c.status) << testing::PrintToString(r);
            EXPECT_EQ(r.out, "");
            // The equality test against not_running must come before the prefix branch so that
            // message is compared in full.
            if (c.err_prefix.empty())
                EXPECT_EQ(r.err, "");
            else if (c.err_prefix == not_running)
                EXPECT_EQ(r.err, not_running);
            else
                EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
        }
    }
}

} // namespace
