// mqtessard's control socket "/tmp/mvsrv.sock" against a front end written
// apart from the daemon (tests/client/ui_frontend.py): the real daemon under
// the kernel-link stand-in in a test host; every command with its statuses
// and notifications, the size rules, import and export as root and refused
// to other users, the group allowed to change the settings, a front end that
// never reads; and with a server host linked to it, a callback shown to the
// front ends and admitted by one, and a server added, connected and its
// device connected through the socket, then used by a libusb program.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_e2e_util.h"
#include "tests/common/linked_hosts.h"
#include "tests/common/proc_cpu.h"
#include "client/db.h"
#include "client/server-cb.h"
#include "testbed/fault.h"
#include "testbed/testbed.h"
#include "tests/client/settings_rules.h"
#include "tests/client/usb_rounds.h"
#include "tests/server/daemon_util.h"

namespace {

using daemon_test::write_file;
using settings_rules::made_up_servers;

const int kNobody = 65534;

std::string bin(const std::string &name)
{
    return testbed::bin_dir() + "/" + name;
}

// What the daemon's log says when a descriptor was closed while the event
// loop still watched it.
bool stale_descriptor(const std::string &log)
{
    return log.find("Epoll") != std::string::npos || log.find("Bad file descriptor") != std::string::npos;
}

// mqtessard under vhcemu in a host.
class Client {
public:
    Client(testbed::Host &host, std::string dir) : host_(host), dir_(std::move(dir)) {}

    // Starts the daemon (with the settings file conf_text when not empty)
    // and waits for its control socket.
    bool start(const std::string &conf_text, const std::vector<std::string> &vhc_opts = {})
    {
        static int seq = 0;
        ctl_ = dir_ + "/vhc" + std::to_string(++seq) + ".ctl";
        std::vector<std::string> argv{bin("vhcemu"), "--control", ctl_, "--timeout", "200"};
        argv.insert(argv.end(), vhc_opts.begin(), vhc_opts.end());
        argv.insert(argv.end(), {"--", bin("mqtessard"), "-D", "-v", "debug"});
        if (!conf_text.empty()) {
            const std::string conf = dir_ + "/client" + std::to_string(seq) + ".conf";
            write_file(conf, conf_text);
            argv.insert(argv.end(), {"-i", conf});
        }
        proc_ = host_.spawn(argv);
        if (!proc_)
            return false;
        return e2e::wait_until(
                   [&] { return host_.run({"test", "-S", "/tmp/mvsrv.sock"}, 5000) == 0 || !proc_->running(); },
                   20000) &&
               proc_->running();
    }

    // Runs a scenario of the test front end in the host (as uid when >= 0).
    int frontend(const std::vector<std::string> &args, std::string *out, int uid = -1, int timeout_ms = 150000)
    {
        std::vector<std::string> argv{"/usr/bin/python3", UI_FRONTEND_PY};
        argv.insert(argv.end(), args.begin(), args.end());
        testbed::SpawnOptions opt;
        if (uid >= 0) {
            opt.uid = uid;
            opt.gid = uid;
        }
        return testbed::exit_code(host_.run(argv, timeout_ms, out, opt));
    }

    std::string log() { return proc_ ? proc_->output() : ""; }
    bool running() { return proc_ && proc_->running(); }
    const std::string &vhc_control() const { return ctl_; }
    int stop()
    {
        proc_->signal(SIGTERM);
        return wait_exit();
    }
    // The exit code once the daemon has ended on its own, or -1.
    int wait_exit()
    {
        int st = 0;
        return proc_->wait(15000, &st) ? testbed::exit_code(st) : -1;
    }

private:
    testbed::Host &host_;
    std::string dir_;
    std::string ctl_;
    std::unique_ptr<testbed::Process> proc_;
};

class ClientUi : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string err;
        host_ = testbed::Host::create({.name = "client"}, &err);
        ASSERT_NE(host_, nullptr) << err;
        dir_ = testbed::scratch_dir() + "/ui" + std::to_string(++made_);
        mkdir(dir_.c_str(), 0777);
        chmod(dir_.c_str(), 0777);
        client_ = std::make_unique<Client>(*host_, dir_);
    }

    void TearDown() override
    {
        if (client_ && client_->running()) {
            EXPECT_EQ(client_->stop(), 0) << client_->log();
        }
    }

    void run_ok(const std::vector<std::string> &args, int uid = -1, std::string *out_copy = nullptr)
    {
        std::string out;
        EXPECT_EQ(client_->frontend(args, &out, uid), 0) << out << "\n---- daemon ----\n" << client_->log();
        if (out_copy)
            *out_copy = out;
    }

    static int made_;
    std::unique_ptr<testbed::Host> host_;
    std::unique_ptr<Client> client_;
    std::string dir_;
};

int ClientUi::made_ = 0;

TEST_F(ClientUi, EveryCommandWithItsStatusesAndNotifications)
{
    ASSERT_TRUE(client_->start("")) << client_->log();
    run_ok({"commands"});
    EXPECT_TRUE(client_->running()) << client_->log();
}

TEST_F(ClientUi, SizeViolationsCloseTheConnectionWithoutAReply)
{
    ASSERT_TRUE(client_->start("")) << client_->log();
    run_ok({"sizes"});
    EXPECT_NE(client_->log().find("unknown command: 15"), std::string::npos) << client_->log();
    EXPECT_TRUE(client_->running());
}

TEST_F(ClientUi, ImportAndExportAsRoot)
{
    ASSERT_TRUE(client_->start("")) << client_->log();
    run_ok({"root-config", dir_});
}

// A FIFO, a character device or a directory given to import is refused at
// once; the daemon goes on serving.
TEST_F(ClientUi, ImportOfAFileThatIsNotRegularIsRefusedAtOnce)
{
    ASSERT_TRUE(client_->start("")) << client_->log();
    run_ok({"import-special", dir_});
    EXPECT_NE(client_->log().find("is not a regular file"), std::string::npos) << client_->log();
    EXPECT_TRUE(client_->running());
}

// An export that waits for the settings database (the front end holds a
// lock on it) holds nothing but the front ends' requests: the loop goes
// on, the requests are served after it in order, a requester that leaves
// meanwhile costs nothing, and the daemon stops while one waits.
TEST_F(ClientUi, AnExportWaitingForTheDatabaseHoldsOnlyTheRequests)
{
    ASSERT_TRUE(client_->start("")) << client_->log();
    std::smatch m;
    const std::string log = client_->log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("mqtessard pid ([0-9]+): running"))) << log;
    run_ok({"settings-job", dir_, "/etc/mqtessar.db", m[1].str()});
    EXPECT_EQ(client_->wait_exit(), 0) << client_->log();
    EXPECT_NE(client_->log().find("settings exported to " + dir_ + "/gone.conf"), std::string::npos)
        << client_->log();
}

// An ordinary user may list and connect, not change the settings; import
// and export are refused and write nothing.
TEST_F(ClientUi, OrdinaryUserRefusedSettingsChanges)
{
    ASSERT_TRUE(client_->start("")) << client_->log();
    std::string out;
    run_ok({"add-root"}, -1, &out);
    const size_t at = out.find("\nid ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string id = out.substr(at + 4, out.find('\n', at + 1) - at - 4);
    run_ok({"unprivileged", dir_, id}, kNobody);
    std::string db;
    host_->run({"sqlite3", "/etc/mqtessar.db", "SELECT name FROM servers3"}, 10000, &db);
    EXPECT_EQ(db, "127.0.0.1\n");
}

// The settings name a group: its members may change the settings, other
// users may not, and import and export stay root's.
TEST_F(ClientUi, MembersOfTheNamedGroupMayChangeTheSettings)
{
    // The host's /etc is its own copy: a group with nobody in it.
    ASSERT_EQ(host_->run({"sh", "-c", "echo 'mqtest:x:4242:nobody' >> /etc/group"}, 10000), 0);
    ASSERT_TRUE(client_->start("control group mqtest\n")) << client_->log();
    run_ok({"group-member", dir_}, kNobody);
    // A user outside the group (uid 65533 belongs to nothing).
    run_ok({"unprivileged", dir_}, 65533);
    // The group is kept in the settings database.
    std::string db;
    host_->run({"sqlite3", "/etc/mqtessar.db", "SELECT ui_group FROM control1"}, 10000, &db);
    EXPECT_EQ(db, "mqtest\n");
}

// One user other than root holds at most 16 connections: the next one is
// closed before its hello, root's front end is served all the while, and
// the user is served again once theirs are closed.
TEST_F(ClientUi, OneUsersConnectionsAreCappedRootIsAlwaysServed)
{
    ASSERT_TRUE(client_->start("")) << client_->log();
    const std::string go = dir_ + "/cap-go";
    testbed::SpawnOptions opt;
    opt.uid = opt.gid = kNobody;
    std::unique_ptr<testbed::Process> fe =
        host_->spawn({"/usr/bin/python3", UI_FRONTEND_PY, "user-cap", "16", go}, opt);
    ASSERT_NE(fe, nullptr);
    ASSERT_TRUE(e2e::wait_until(
        [&] { return fe->output().find("holding") != std::string::npos || !fe->running(); }, 60000));
    ASSERT_NE(fe->output().find("holding"), std::string::npos) << fe->output() << client_->log();
    // Root, past the user's cap.
    for (int i = 0; i < 3; i++) {
        std::string out;
        EXPECT_EQ(testbed::exit_code(host_->run({bin("client-cli"), "show"}, 20000, &out)), 0) << out;
    }
    write_file(go, "");
    int status = 0;
    ASSERT_TRUE(fe->wait(90000, &status)) << fe->output();
    EXPECT_EQ(testbed::exit_code(status), 0) << fe->output() << "\n---- daemon ----\n" << client_->log();
    EXPECT_NE(client_->log().find("control connection of uid 65534 refused"), std::string::npos) << client_->log();
    EXPECT_TRUE(client_->running());
}

// A write to the settings database that fails is answered with status 1.
TEST_F(ClientUi, FailedDatabaseWritesAreReported)
{
    ASSERT_TRUE(client_->start("")) << client_->log();
    // A directory in place of the database file: every open fails.
    ASSERT_EQ(host_->run({"sh", "-c", "rm -f /etc/mqtessar.db && mkdir /etc/mqtessar.db"}, 10000), 0);
    run_ok({"db-broken"});
    EXPECT_TRUE(client_->running());
}

TEST_F(ClientUi, FrontEndThatNeverReadsIsDroppedOthersGoOn)
{
    ASSERT_TRUE(client_->start("")) << client_->log();
    run_ok({"slow-reader"});
    EXPECT_NE(client_->log().find("does not take its notifications: disconnected"), std::string::npos)
        << client_->log();
    EXPECT_FALSE(stale_descriptor(client_->log())) << client_->log();
    EXPECT_TRUE(client_->running());
}

// With as many servers as the settings take, under names of 248 bytes (a
// server list of 50 KB): 15 front ends of one user ask for it over and over
// and read nothing. The daemon answers each only as far as it reads (so its
// memory stays bounded), and disconnects each once the notifications that
// root's front end makes pile up for it; root is served all along.
TEST_F(ClientUi, FrontEndsThatStopReadingAListingAreBoundedThenDropped)
{
    ASSERT_TRUE(client_->start(made_up_servers(10000, 248))) << client_->log();
    const pid_t daemon = testbed::find_descendant(getpid(), "mqtessard");
    ASSERT_GT(daemon, 0);
    const long rss_start = testbed::rss_kib(daemon);
    std::unique_ptr<testbed::Process> fe =
        host_->spawn({"/usr/bin/python3", UI_FRONTEND_PY, "stalled-listing", "15", std::to_string(kNobody), "10000"});
    ASSERT_NE(fe, nullptr);
    long rss_max = rss_start;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(200);
    while (fe->running() && std::chrono::steady_clock::now() < end) {
        rss_max = std::max(rss_max, testbed::rss_kib(daemon));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int status = -1;
    ASSERT_TRUE(fe->wait(10000, &status)) << fe->output();
    EXPECT_EQ(testbed::exit_code(status), 0) << fe->output() << "\n---- daemon ----\n" << client_->log();
    EXPECT_NE(client_->log().find("does not take its notifications: disconnected"), std::string::npos);
    EXPECT_FALSE(stale_descriptor(client_->log()));
    // Each holds at most about 0.6 MiB of output and 128 KiB of requests
    // (checked where the sanitizers, which keep freed memory a while, do
    // not make it larger).
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(rss_max - rss_start, 32 * 1024) << "daemon RSS " << rss_start << " KiB, at most " << rss_max;
#endif
    printf("figures: daemon RSS %ld KiB at start, at most %ld KiB with 15 front ends that do not read\n", rss_start,
           rss_max);
    EXPECT_TRUE(client_->running());
}

// A front end whose requests wait because it does not read their replies
// costs the daemon no work while they wait: its socket is not read (before,
// the daemon called its reader again and again, one core busy for as long
// as the front end did not read, and no other front end got in). Another
// front end is served meanwhile; once the first reads, every request is
// answered, in order.
TEST_F(ClientUi, RequestsWaitingForTheirFrontEndToReadCostNothing)
{
    ASSERT_TRUE(client_->start(made_up_servers(2000, 16))) << client_->log();
    const pid_t daemon = testbed::find_descendant(getpid(), "mqtessard");
    ASSERT_GT(daemon, 0);
    const std::string go = dir_ + "/read-go";
    std::unique_ptr<testbed::Process> fe =
        host_->spawn({"/usr/bin/python3", UI_FRONTEND_PY, "stalled-requests", "2000", go});
    ASSERT_NE(fe, nullptr);
    ASSERT_TRUE(e2e::wait_until(
        [&] { return fe->output().find("stalled") != std::string::npos || !fe->running(); }, 60000));
    ASSERT_NE(fe->output().find("stalled"), std::string::npos) << fe->output() << client_->log();
    const double cpu0 = test_proc::cpu_seconds(daemon);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu = test_proc::cpu_seconds(daemon) - cpu0;
    write_file(go, "");
    int status = 0;
    ASSERT_TRUE(fe->wait(90000, &status)) << fe->output();
    EXPECT_EQ(testbed::exit_code(status), 0) << fe->output() << "\n---- daemon ----\n" << client_->log();
    printf("figures: the daemon used %.3f s of CPU in 2 s while the requests waited\n", cpu);
    EXPECT_LT(cpu, 0.25) << "CPU seconds while the requests waited";
    EXPECT_TRUE(client_->running());
}

// Front ends that go away while the daemon holds replies for them: each
// descriptor is closed only once the event loop no longer watches it (no
// "Epoll MOD ... Bad file descriptor" in the log, which each of them left
// when the descriptor was closed first), and a front end that connects right
// after is served whole.
TEST_F(ClientUi, FrontEndsGoneWithRepliesQueuedLeaveNoDescriptorBehind)
{
    ASSERT_TRUE(client_->start(made_up_servers(10000, 248))) << client_->log();
    run_ok({"gone-with-output", "20", "10000"});
    EXPECT_FALSE(stale_descriptor(client_->log())) << client_->log();
    EXPECT_TRUE(client_->running());
}

// Whatever an earlier daemon or another user left at the path gives way to
// the daemon's socket (mode 666, root's): a plain file, a socket nobody
// answers on, a socket an ordinary user listens on, a link (the file it
// points to untouched). A directory gives way too: an empty one is
// removed, one with something in it is kept for its owner.
TEST_F(ClientUi, LeftoversAtTheSocketPathGiveWay)
{
    testbed::SpawnOptions nobody;
    nobody.uid = nobody.gid = kNobody;
    auto sock_mode = [&] {
        std::string out;
        host_->run({"stat", "-c", "%a %U %F", "/tmp/mvsrv.sock"}, 10000, &out);
        return out;
    };
    const std::string bind_here = "import socket, sys, time; s = socket.socket(socket.AF_UNIX); "
                                  "s.bind('/tmp/mvsrv.sock'); s.listen(); print('listening', flush=True); "
                                  "time.sleep(float(sys.argv[1]))";
    std::unique_ptr<testbed::Process> squatter;
    struct Case {
        const char *what;
        std::function<void()> plant;
        std::string log;
    } cases[] = {
        {"a plain file",
         [&] { ASSERT_EQ(host_->run({"sh", "-c", "echo keep > /tmp/mvsrv.sock"}, 10000, nullptr, nobody), 0); },
         "/tmp/mvsrv.sock: a file of uid 65534 (mode 100"},
        {"a socket nobody answers on",
         [&] { ASSERT_EQ(host_->run({"/usr/bin/python3", "-c", bind_here, "0"}, 10000, nullptr, nobody), 0); },
         "/tmp/mvsrv.sock: a file of uid 65534 (mode 140"},
        {"a socket someone listens on",
         [&] {
             squatter = host_->spawn({"/usr/bin/python3", "-c", bind_here, "120"}, nobody);
             ASSERT_NE(squatter, nullptr);
             ASSERT_TRUE(squatter->wait_output("listening", 10000)) << squatter->output();
         },
         "/tmp/mvsrv.sock: a file of uid 65534 (mode 140"},
        {"a link",
         [&] {
             ASSERT_EQ(host_->run({"sh", "-c", "echo mine > /tmp/target && ln -s /tmp/target /tmp/mvsrv.sock"},
                                  10000, nullptr, nobody),
                       0);
         },
         "/tmp/mvsrv.sock: a file of uid 65534 (mode 120777) replaced"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(host_->run({"test", "-e", "/tmp/mvsrv.sock"}, 10000), 0);
        c.plant();
        client_ = std::make_unique<Client>(*host_, dir_);
        ASSERT_TRUE(client_->start("")) << client_->log();
        EXPECT_TRUE(e2e::wait_until([&] { return sock_mode() == "666 root socket\n"; }, 20000)) << sock_mode();
        // The daemon's socket answers an ordinary user's front end.
        std::string shown;
        EXPECT_EQ(host_->run({bin("client-cli"), "show"}, 20000, &shown, nobody), 0) << shown;
        EXPECT_NE(client_->log().find(c.log), std::string::npos) << client_->log();
        ASSERT_EQ(client_->stop(), 0) << client_->log();
    }
    std::string out;
    host_->run({"cat", "/tmp/target"}, 10000, &out);
    EXPECT_EQ(out, "mine\n");
    squatter.reset();

    // A directory: an empty one is removed; one with something in it is
    // kept for its owner beside the path, whole.
    for (const bool with_file : {false, true}) {
        SCOPED_TRACE(with_file ? "a directory with a file" : "an empty directory");
        ASSERT_EQ(host_->run({"sh", "-c",
                              with_file ? "mkdir /tmp/mvsrv.sock && echo kept > /tmp/mvsrv.sock/data"
                                        : "mkdir /tmp/mvsrv.sock"},
                             10000, nullptr, nobody),
                  0);
        client_ = std::make_unique<Client>(*host_, dir_);
        ASSERT_TRUE(client_->start("")) << client_->log();
        EXPECT_TRUE(e2e::wait_until([&] { return sock_mode() == "666 root socket\n"; }, 20000)) << sock_mode();
        std::string shown;
        EXPECT_EQ(host_->run({bin("client-cli"), "show"}, 20000, &shown, nobody), 0) << shown;
        out.clear();
        host_->run({"sh", "-c", "ls -d /tmp/mvsrv.sock*"}, 10000, &out);
        if (!with_file) {
            EXPECT_NE(client_->log().find("/tmp/mvsrv.sock: a file of uid 65534 (mode 40"), std::string::npos)
                << client_->log();
            EXPECT_EQ(out, "/tmp/mvsrv.sock\n");
        } else {
            std::smatch m;
            const std::string log = client_->log();
            ASSERT_TRUE(std::regex_search(log, m,
                                          std::regex("/tmp/mvsrv.sock: a directory of uid 65534 replaced, "
                                                     "kept as (/tmp/mvsrv.sock\\.\\w+/s)\n")))
                << log;
            const std::string kept = m[1].str();
            // Its owner reaches it, and all of it, and may take it away.
            std::string data;
            EXPECT_EQ(host_->run({"cat", kept + "/data"}, 10000, &data, nobody), 0);
            EXPECT_EQ(data, "kept\n");
            EXPECT_EQ(host_->run({"rm", "-r", kept.substr(0, kept.size() - 2)}, 10000, nullptr, nobody), 0);
        }
        ASSERT_EQ(client_->stop(), 0) << client_->log();
    }
}

// An ordinary user makes and removes a directory at the socket's path in
// a tight loop while the daemon is started again and again: every start
// takes the path (trying again when what stands there changes between its
// steps) and answers a front end. Bounded: 20 starts, the loop ends by
// itself within 300 s and is stopped by its pid.
TEST_F(ClientUi, ADirectoryFlippingAtTheSocketPathStopsNoStart)
{
    testbed::SpawnOptions nobody;
    nobody.uid = nobody.gid = kNobody;
    const std::string flip = "import os, sys, time\n"
                             "end = time.monotonic() + 300\n"
                             "print('flipping', flush=True)\n"
                             "while time.monotonic() < end:\n"
                             "    for op in (os.mkdir, os.rmdir):\n"
                             "        try:\n"
                             "            op('/tmp/mvsrv.sock')\n"
                             "        except OSError:\n"
                             "            pass\n";
    std::unique_ptr<testbed::Process> squatter = host_->spawn({"/usr/bin/python3", "-c", flip}, nobody);
    ASSERT_NE(squatter, nullptr);
    ASSERT_TRUE(squatter->wait_output("flipping", 10000)) << squatter->output();
    int retried = 0;
    for (int start = 0; start < 20; start++) {
        SCOPED_TRACE("start " + std::to_string(start));
        client_ = std::make_unique<Client>(*host_, dir_);
        ASSERT_TRUE(client_->start("")) << client_->log();
        std::string shown;
        EXPECT_EQ(host_->run({bin("client-cli"), "show"}, 20000, &shown, nobody), 0) << shown;
        EXPECT_EQ(client_->log().find("unable to bind UI socket"), std::string::npos) << client_->log();
        if (client_->log().find("changed while it was taken") != std::string::npos)
            retried++;
        ASSERT_EQ(client_->stop(), 0) << client_->log();
    }
    EXPECT_TRUE(squatter->running()) << squatter->output();
    squatter->stop();
    std::cerr << "starts that took the path again: " << retried << " of 20\n";
}

// Two linked hosts: mvtessard with an emulated loop-back device in the
// server host, mqtessard under vhcemu in the client host.
class ClientUiPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pair_.create()) << pair_.error;
        client_ = std::make_unique<Client>(*pair_.client, pair_.dir);
    }
    void TearDown() override
    {
        if (client_ && client_->running()) {
            EXPECT_EQ(client_->stop(), 0) << client_->log();
        }
    }
    std::string logs() { return "\n---- client ----\n" + client_->log() + pair_.logs(); }

    e2e::Pair pair_;
    std::unique_ptr<Client> client_;
};

// The server daemon calls in; the client asks its front ends; the first
// one allows it. The front ends run as an ordinary user: answering the
// question is a desktop user's business.
TEST_F(ClientUiPair, CallbackRequestShownAndAllowedByAFrontEnd)
{
    ASSERT_TRUE(client_->start("callback 0.0.0.0:33001 confirm UI\n")) << logs();
    ASSERT_TRUE(pair_.start_server({"loop"}, {{0x1209, 0x0d05}})) << logs();
    // The front ends wait for the request while the server is told to call.
    std::string out;
    testbed::SpawnOptions as_user;
    as_user.uid = as_user.gid = kNobody;
    std::unique_ptr<testbed::Process> fe = pair_.client->spawn(
        {"/usr/bin/python3", UI_FRONTEND_PY, "callback", pair_.client->peer() + "-" + pair_.client->peer()},
        as_user);
    ASSERT_NE(fe, nullptr);
    // Once both front ends have switched their notifications on.
    ASSERT_TRUE(e2e::wait_until([&] { return test_hosts::count_of(fe->output(), "ok: notifications on") >= 2; },
                                20000))
        << fe->output() << logs();
    int st = daemon_test::exit_code(pair_.server->run(
        {bin("server-cli"), "callback", "add", pair_.server->peer() + ":33001"}, 20000, &out));
    ASSERT_EQ(st, 0) << out;
    int status = 0;
    ASSERT_TRUE(fe->wait(90000, &status)) << fe->output() << logs();
    EXPECT_EQ(testbed::exit_code(status), 0) << fe->output() << logs();
    // The server sees its call admitted.
    EXPECT_TRUE(e2e::wait_until(
        [&] {
            std::string o;
            pair_.server->run({bin("server-cli"), "callback", "list"}, 20000, &o);
            return o.find("Status: Connected") != std::string::npos;
        },
        15000))
        << logs();
}

// Settings with an entry for servers that call in (id 0) and its rule for
// the loop-back device: the server daemon calls in and a front end admits
// it; its record takes an id of its own, not the entry's, and removing it
// leaves the entry and the rule in the database.
TEST_F(ClientUiPair, ACallingInServerTakesNoIdOfTheSettings)
{
    ASSERT_TRUE(client_->start("callback 0.0.0.0:33001 confirm UI\nserver * callback\ndevice hwid 1209:0d05\n"))
        << logs();
    ASSERT_TRUE(pair_.start_server({"loop"}, {{0x1209, 0x0d05}})) << logs();
    auto stored = [&] {
        std::string rows;
        pair_.client->run({"sqlite3", "/etc/mqtessar.db",
                           "SELECT server_id, type, name FROM servers3; SELECT server_id, vid, pid FROM devices4"},
                          10000, &rows);
        return rows;
    };
    ASSERT_EQ(stored(), "0|3|0.0.0.0\n0|4617|3333\n");
    std::unique_ptr<testbed::Process> fe = pair_.client->spawn(
        {"/usr/bin/python3", UI_FRONTEND_PY, "callback-remove", pair_.client->peer() + "-" + pair_.client->peer()});
    ASSERT_NE(fe, nullptr);
    ASSERT_TRUE(e2e::wait_until([&] { return test_hosts::count_of(fe->output(), "ok: notifications on") >= 2; },
                                20000))
        << fe->output() << logs();
    std::string out;
    ASSERT_EQ(daemon_test::exit_code(pair_.server->run(
                  {bin("server-cli"), "callback", "add", pair_.server->peer() + ":33001"}, 20000, &out)),
              0)
        << out;
    int status = 0;
    ASSERT_TRUE(fe->wait(90000, &status)) << fe->output() << logs();
    EXPECT_EQ(testbed::exit_code(status), 0) << fe->output() << logs();
    EXPECT_NE(fe->output().find("\nid 1\n"), std::string::npos) << fe->output();
    EXPECT_EQ(stored(), "0|3|0.0.0.0\n0|4617|3333\n") << logs();
}

// The front end answers late but within its window (which ends before the
// server gives up on setting up its call): the call is admitted.
TEST_F(ClientUiPair, CallbackAnsweredLateWithinTheWindowIsAdmitted)
{
    ASSERT_TRUE(client_->start("callback 0.0.0.0:33001 confirm UI\n")) << logs();
    ASSERT_TRUE(pair_.start_server({"loop"}, {{0x1209, 0x0d05}})) << logs();
    std::string out;
    std::unique_ptr<testbed::Process> fe =
        pair_.client->spawn({"/usr/bin/python3", UI_FRONTEND_PY, "callback",
                             pair_.client->peer() + "-" + pair_.client->peer(), std::to_string(MVSRV_CB_CONFIRM_S - 4)});
    ASSERT_NE(fe, nullptr);
    ASSERT_TRUE(e2e::wait_until([&] { return test_hosts::count_of(fe->output(), "ok: notifications on") >= 2; },
                                20000))
        << fe->output() << logs();
    int st = daemon_test::exit_code(pair_.server->run(
        {bin("server-cli"), "callback", "add", pair_.server->peer() + ":33001"}, 20000, &out));
    ASSERT_EQ(st, 0) << out;
    int status = 0;
    ASSERT_TRUE(fe->wait(90000, &status)) << fe->output() << logs();
    EXPECT_EQ(testbed::exit_code(status), 0) << fe->output() << logs();
    EXPECT_EQ(pair_.logs().find("set-up not finished"), std::string::npos) << logs();
}

// A server added and connected, its device listed and connected, all
// through the control socket; then a libusb program on the client host
// uses the device.
TEST_F(ClientUiPair, ServerAndDeviceConnectedThroughTheSocketThenUsed)
{
    // The stick is shared with a device password.
    write_file(pair_.dir + "/pw.sql",
               e2e::rules_sql({}) + "INSERT INTO tab_dev VALUES (9, 'dev', 4617, 3329, -1, '', 0, 65535, 65535, "
                                    "65535, 65, '', '', 'devpw', -1);\n");
    std::string sql_out;
    ASSERT_EQ(pair_.server->run({"sqlite3", "/etc/mvtessar.db", ".read " + pair_.dir + "/pw.sql"}, 30000, &sql_out),
              0)
        << sql_out;
    ASSERT_TRUE(pair_.start_server({"loop", "msc"}, {{0x1209, 0x0d05}})) << logs();
    ASSERT_TRUE(client_->start("", {"--auto-enumerate"})) << logs();
    std::string out;
    ASSERT_EQ(client_->frontend({"e2e", pair_.client->peer(), "1209", "0d05"}, &out), 0) << out << logs();

    // The device is enumerated on the client host and works there.
    testbed::EmuControl vhc(client_->vhc_control());
    std::vector<std::string> r;
    ASSERT_TRUE(e2e::wait_until([&] { return vhc.command("wait-device 1 1000", &r, 3000) == 0; }, 30000))
        << (r.empty() ? "" : r.back()) << logs();
    std::unique_ptr<testbed::Process> p = pair_.client->spawn(
        {bin("usbemu"), "--remote", client_->vhc_control(), "--timeout", "120", "--", bin("usbcheck"), "echo",
         "1209:0d05", "64"});
    ASSERT_NE(p, nullptr);
    int status = 0;
    ASSERT_TRUE(p->wait(150000, &status)) << p->output();
    EXPECT_EQ(testbed::exit_code(status), 0) << p->output() << logs();
    EXPECT_NE(p->output().find("echo 65536 bytes equal"), std::string::npos) << p->output();

    // The device in use: force needed; the stick's password.
    const size_t at = out.find("\ndevice ");
    ASSERT_NE(at, std::string::npos) << out;
    unsigned sid = 0, dev = 0;
    ASSERT_EQ(sscanf(out.c_str() + at + 1, "device %u %u", &sid, &dev), 2) << out;
    ASSERT_EQ(client_->frontend({"busy", std::to_string(sid), std::to_string(dev), "1209", "0d01", "devpw"}, &out),
              0)
        << out << logs();
}

// An ordinary user floods the daemon with port connects and disconnects of
// made-up locations, thousands of them over 16 connections with requests
// in flight on each, while the stick that the settings connect carries
// checked write/read-back rounds. Every request is answered (paced); the
// user keeps at most DB_USER_RULES_MAX rules for the server, the settings
// database stays small, the daemon starts again with its usual memory, and
// the rounds go on meanwhile without an error. Figures: rounds in 8 s
// before and during the flood with the daemon's CPU time, requests
// answered, rules kept, database size, memory.
TEST_F(ClientUiPair, APortConnectFloodStaysBoundedAndTheDataPathGoesOn)
{
    using namespace std::chrono_literals;
    ASSERT_TRUE(pair_.start_server({"msc:size=2M"}, {{0x1209, 0x0d01}})) << logs();
    const std::string settings = "server " + pair_.client->peer() + " auto\ndevice hwid 1209:0d01\n";
    ASSERT_TRUE(client_->start(settings, {"--auto-enumerate"})) << logs();
    auto stick_enumerated = [&] {
        testbed::EmuControl vhc(client_->vhc_control());
        std::vector<std::string> r;
        return e2e::wait_until([&] { return vhc.command("wait-device 1 1000", &r, 3000) == 0; }, 60000);
    };
    ASSERT_TRUE(stick_enumerated()) << logs();
    const pid_t daemon = testbed::find_descendant(getpid(), "mqtessard");
    ASSERT_GT(daemon, 0);
    const long rss_start = testbed::rss_kib(daemon);

    std::unique_ptr<testbed::Process> rounds =
        pair_.client->spawn({bin("usbemu"), "--remote", client_->vhc_control(), "--timeout", "200", "--",
                             bin("usbcheck"), "rounds", "1209:0d01", "170"});
    ASSERT_NE(rounds, nullptr);
    ASSERT_TRUE(usb_rounds::wait_good_round(*rounds, 0, 60s)) << rounds->output() << logs();
    // Good rounds in the next 8 s, and the daemon's CPU time meanwhile.
    auto rounds_in_8s = [&](double *cpu) {
        const size_t from = rounds->output().size();
        const double cpu0 = test_proc::cpu_seconds(daemon);
        std::this_thread::sleep_for(8s);
        *cpu = test_proc::cpu_seconds(daemon) - cpu0;
        return long(test_hosts::count_of(rounds->output().substr(from), "\nok "));
    };
    double cpu_before = 0, cpu_during = 0;
    const long before = rounds_in_8s(&cpu_before);

    testbed::SpawnOptions as_user;
    as_user.uid = as_user.gid = kNobody;
    std::unique_ptr<testbed::Process> flood = pair_.client->spawn(
        {"/usr/bin/python3", UI_FRONTEND_PY, "port-flood", "0", "2000", "22"}, as_user);
    ASSERT_NE(flood, nullptr);
    ASSERT_TRUE(flood->wait_output("flooding", 30000)) << flood->output();
    std::this_thread::sleep_for(1s);
    const long during = rounds_in_8s(&cpu_during);
    int status = -1;
    ASSERT_TRUE(flood->wait(160000, &status)) << flood->output();
    EXPECT_EQ(testbed::exit_code(status), 0) << flood->output() << logs();
    rounds->signal(SIGTERM);
    ASSERT_TRUE(rounds->wait(40000, &status)) << rounds->output();
    const usb_rounds::Totals t = usb_rounds::parse_totals(rounds->output());
    EXPECT_EQ(t.errors, 0) << rounds->output();
    EXPECT_EQ(t.corrupt, 0) << rounds->output();
    EXPECT_EQ(t.opens, 1) << rounds->output();
    EXPECT_GT(during, 0) << "the rounds went on during the flood";

    // The user's rules: bounded; the settings' own rule stays.
    auto number = [&](const std::vector<std::string> &argv) {
        std::string out;
        pair_.client->run(argv, 10000, &out);
        char *end = nullptr;
        const long v = strtol(out.c_str(), &end, 10);
        return end != out.c_str() ? v : -1;
    };
    const long users = number({"sqlite3", "/etc/mqtessar.db", "SELECT count(*) FROM rule_owners WHERE uid = 65534"});
    const long rows = number({"sqlite3", "/etc/mqtessar.db", "SELECT count(*) FROM devices4"});
    const long size = number({"stat", "-c", "%s", "/etc/mqtessar.db"});
    EXPECT_GT(users, 0);
    EXPECT_LE(users, long(DB_USER_RULES_MAX));
    EXPECT_LE(rows, long(DB_USER_RULES_MAX) + 1);
    EXPECT_LT(size, 64 * 1024);

    // Started again from the database: the stick comes back, with the
    // memory of a daemon with a few rules.
    ASSERT_EQ(client_->stop(), 0) << client_->log();
    ASSERT_TRUE(client_->start("", {"--auto-enumerate"})) << logs();
    ASSERT_TRUE(stick_enumerated()) << logs();
    const pid_t again = testbed::find_descendant(getpid(), "mqtessard");
    ASSERT_GT(again, 0);
    const long rss_again = testbed::rss_kib(again);
    EXPECT_LE(rss_again, rss_start + rss_start / 2 + 16384);
    const std::string out = flood->output();
    const size_t summary = out.find("\nflood ");
    printf("figures port flood: %s; stick rounds in 8 s: %ld before, %ld during (%.0f%%); daemon CPU in those "
           "8 s: %.1f s before, %.1f s during; user's rules kept %ld, rows %ld, database %ld bytes; daemon RSS %ld "
           "KiB at start, %ld KiB after a restart\n",
           summary == std::string::npos ? "(no summary)" : out.substr(summary + 1, out.find('\n', summary + 1) - summary - 1).c_str(),
           before, during,
           before > 0 ? 100.0 * double(during) / double(before) : 0.0, cpu_before, cpu_during, users, rows, size,
           rss_start, rss_again);
}

} // namespace
