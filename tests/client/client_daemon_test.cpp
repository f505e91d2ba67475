// mqtessard end to end: the real program inside isolated test hosts, with the
// kernel-link stand-in (vhcemu) in place of the virtual host controller.
// Command line, root check, start-up messages and exit statuses, the kernel
// link, the single-instance lock, SIGTERM, detaching, the log file named in
// the settings, and import and export at start.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/server-dscv.h"
#include "client_test_util.h"
#include "testbed/testbed.h"

using namespace client_test;

namespace {

std::string daemon_path()
{
    return testbed::bin_dir() + "/mqtessard";
}

std::string usage_text(const std::string &prog)
{
    return "Usage:\t" + prog + " [OPTIONS]\n"
           "Options:\n"
           "\t-D           Run client in non daemon mode (daemon is default).\n"
           "\t-i FILE      Import settings from configuration file.\n"
           "\t-e FILE      Export settings to configuration file.\n"
           "\t-C ALL[:ADDR[:SETUP]]  Bounds of calling-in servers: in all, from\n"
           "\t             one address, from one address still being set up\n"
           "\t             (default 64:8:4).\n"
           "\t-F HOST[:PORT] Forget the remembered certificate of a server\n"
           "\t             (every port of HOST without PORT) and exit.\n"
           "\t-v LEVEL     Set debug message output level.\n"
           "\t             Levels: debug, info, warning, error, none.\n"
           "\t-h           Print this help message.\n"
           "Please, see README for details.\n\n";
}

int exit_code(int status)
{
    return status < 0 ? status : testbed::exit_code(status);
}

template <class Pred>
bool wait_until(Pred pred, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct Result {
    int code = -1;
    std::string out, err;
};

// The daemon under vhcemu in a host.
struct Running {
    std::unique_ptr<testbed::Process> proc;
    std::unique_ptr<testbed::EmuControl> ctl;

    std::string output() { return proc->output(); }
    // Until the daemon has opened the link and its control socket exists.
    bool wait_running(testbed::Host &host, int timeout_ms = 10000)
    {
        std::vector<std::string> r;
        int res = ctl->command("wait open " + std::to_string(timeout_ms), &r, timeout_ms + 1000);
        if (res != 0) {
            ADD_FAILURE() << "wait open: " << res << " " << (r.empty() ? "" : r.back());
            return false;
        }
        return wait_until([&] { return host.run({"test", "-S", "/tmp/mvsrv.sock"}, 5000) == 0; },
                          timeout_ms);
    }
    int stop(int sig = SIGTERM)
    {
        proc->signal(sig);
        int status = 0;
        if (!proc->wait(10000, &status))
            return -1;
        return exit_code(status);
    }
};

class ClientDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string err;
        host_ = testbed::Host::create({.name = "client"}, &err);
        ASSERT_NE(host_, nullptr) << err;
        dir_ = testbed::scratch_dir();
        chmod(dir_.c_str(), 0777);
    }

    std::string fresh(const std::string &name) { return dir_ + "/" + name + std::to_string(++seq_); }

    // Starts mqtessard with args under vhcemu in the host.
    std::unique_ptr<Running> start(const std::vector<std::string> &args,
                                   const std::vector<std::string> &emu_opts = {})
    {
        auto r = std::make_unique<Running>();
        const std::string ctl = fresh("vhc") + ".ctl";
        std::vector<std::string> argv{testbed::bin_dir() + "/vhcemu", "--control", ctl, "--timeout", "120",
                                      "--verbose"};
        argv.insert(argv.end(), emu_opts.begin(), emu_opts.end());
        argv.push_back("--");
        argv.push_back(daemon_path());
        argv.insert(argv.end(), args.begin(), args.end());
        r->proc = host_->spawn(argv);
        if (!r->proc)
            return nullptr;
        r->ctl = std::make_unique<testbed::EmuControl>(ctl);
        if (!wait_until([&] { return exists(ctl) || !r->proc->running(); }, 10000))
            return nullptr;
        return r;
    }

    // Runs a command in the host with stdout and stderr kept apart.
    Result run(const std::vector<std::string> &cmd, int uid = -1, const std::vector<std::string> &env = {})
    {
        const std::string out = fresh("out"), err = fresh("err");
        std::vector<std::string> argv{"/bin/sh", "-c", "o=$1; e=$2; shift 2; exec \"$@\" >\"$o\" 2>\"$e\"", "sh",
                                      out, err};
        argv.insert(argv.end(), cmd.begin(), cmd.end());
        testbed::SpawnOptions opt;
        opt.env = env;
        if (uid >= 0)
            opt.uid = opt.gid = uid;
        Result r;
        r.code = exit_code(host_->run(argv, 20000, nullptr, opt));
        r.out = read_file(out);
        r.err = read_file(err);
        return r;
    }

    // Starts the daemon with args, waits until it runs and stops it with
    // SIGTERM; its output.
    std::string run_once(const std::vector<std::string> &args)
    {
        auto d = start(args);
        EXPECT_NE(d, nullptr);
        if (!d)
            return "";
        EXPECT_TRUE(d->wait_running(*host_)) << d->output();
        EXPECT_EQ(d->stop(), 0) << d->output();
        return d->output();
    }

    std::string sql(const std::string &query)
    {
        std::string out;
        host_->run({"sqlite3", "/etc/mqtessar.db", query}, 10000, &out);
        return out;
    }

    std::unique_ptr<testbed::Host> host_;
    std::string dir_;
    int seq_ = 0;
};

int nobody_uid()
{
    const passwd *pw = getpwnam("nobody");
    return pw ? int(pw->pw_uid) : 65534;
}

TEST_F(ClientDaemon, CommandLineIsCheckedBeforeTheUser)
{
    const std::string usage = usage_text(daemon_path());
    const std::string empty = "Configuration file name cannot be empty.\n";
    auto bounds = [](const std::string &v) { return "Wrong bounds of calling-in servers: '" + v + "'.\n"; };
    struct Case {
        std::vector<std::string> args;
        std::string err;      // exact standard error, or its end with an open prefix
        bool err_tail = false;
    };
    const std::vector<Case> cases = {
        {{"-h"}, usage},
        {{"-v", "loud"}, usage},
        {{"-v", ""}, usage},
        {{"-i", ""}, empty + usage},
        {{"-e", ""}, empty + usage},
        {{"-D", "-e", "", "-i", "x"}, empty + usage},
        {{"-x"}, usage, true},
        {{"-i"}, usage, true},
        {{"stray"}, usage},
        {{"-C", "0"}, bounds("0") + usage},
        {{"-C", "64:8:4:1"}, bounds("64:8:4:1") + usage},
        {{"-C", "10001"}, bounds("10001") + usage},
        {{"-C", "8:"}, bounds("8:") + usage},
        {{"-C", "8:2:1", "-h"}, usage},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
        std::vector<std::string> cmd{daemon_path()};
        cmd.insert(cmd.end(), c.args.begin(), c.args.end());
        Result r = run(cmd, nobody_uid());
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        if (c.err_tail) {
            ASSERT_GE(r.err.size(), c.err.size()) << r.err;
            EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err);
        } else {
            EXPECT_EQ(r.err, c.err);
        }
    }
    Result r = run({daemon_path(), "-D", "-v", "debug"}, nobody_uid());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "The program needs root permissions!\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(ClientDaemon, NoKernelLink)
{
    const std::vector<std::string> lines = {
        "E: ", ": hcd_init: Moriventa Host Controller Link ('/dev/mvlink') not found! \n",
        ": hcd_init: seems like kernel module ('mvhc.ko') is not loaded.\n",
        ": mvsrv_init: unable to create link to RARUZ\n"};
    // Without the stand-in: this machine has no "/dev/mvlink".
    Result r = run({daemon_path(), "-D"});
    EXPECT_EQ(r.code, 1);
    for (const auto &l : lines)
        EXPECT_NE(r.err.find(l), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nTessary Client version: 6.2.0.5\nBuild time: "), std::string::npos) << r.err;

    // With the stand-in, but no controller running.
    auto d = start({"-D"}, {"--absent"});
    ASSERT_NE(d, nullptr);
    int status = 0;
    ASSERT_TRUE(d->proc->wait(10000, &status));
    EXPECT_EQ(exit_code(status), 1);
    for (const auto &l : lines)
        EXPECT_NE(d->output().find(l), std::string::npos) << d->output();
}

TEST_F(ClientDaemon, RunsUntilSigterm)
{
    auto d = start({"-D", "-v", "debug"});
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->wait_running(*host_)) << d->output();
    std::string out;
    host_->run({"stat", "-c", "%a %U %F", "/tmp/mvsrv.sock", "/tmp/mqtessard.lock", "/etc/mqtessar.db"}, 5000,
               &out);
    EXPECT_EQ(out, "666 root socket\n644 root regular empty file\n600 root regular file\n");
    EXPECT_NE(d->output().find(": main: mqtessard pid "), std::string::npos);
    EXPECT_EQ(d->output().find("Forking to background"), std::string::npos);

    // A second instance stops at the lock.
    Result r = run({daemon_path(), "-D"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Only one program instance is allowed!\n"), std::string::npos) << r.err;

    EXPECT_EQ(d->stop(), 0) << d->output();
    EXPECT_NE(d->output().find("I: "), std::string::npos);
    EXPECT_NE(d->output().find(": stop_cb: signal 15: stopping\n"), std::string::npos) << d->output();
    // The link was opened once and closed at the end (vhcemu --verbose).
    const std::string out2 = d->output();
    const size_t open = out2.find("vhcemu: open "), close = out2.find("vhcemu: close ");
    EXPECT_NE(open, std::string::npos) << out2;
    EXPECT_NE(close, std::string::npos) << out2;
    EXPECT_LT(open, close);
    EXPECT_NE(host_->run({"test", "-e", "/tmp/mvsrv.sock"}, 5000), 0);

    // The lock is free again.
    run_once({"-D"});
}

TEST_F(ClientDaemon, SecondOpenerOfTheLinkGetsEmlink)
{
    const std::string link = fresh("link") + ".sock";
    auto d = start({"-D"}, {"--link", link});
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->wait_running(*host_)) << d->output();

    // Another daemon, in a host of its own, on the same controller.
    auto other = testbed::Host::create({.name = "other"});
    ASSERT_NE(other, nullptr);
    std::string out;
    testbed::SpawnOptions opt;
    const char *asan = getenv("ASAN_OPTIONS");
    opt.env = {"LD_PRELOAD=" + testbed::bin_dir() + "/../lib/libvhcemu-preload.so", "VHCEMU_LINK=" + link,
               "ASAN_OPTIONS=" + std::string(asan && *asan ? std::string(asan) + ":" : "") +
                   "verify_asan_link_order=0"};
    int status = other->run({daemon_path(), "-D"}, 10000, &out, opt);
    EXPECT_EQ(exit_code(status), 1);
    EXPECT_NE(out.find(": hcd_init: other daemon is running\n"), std::string::npos) << out;
    EXPECT_NE(out.find("unable to create link to RARUZ"), std::string::npos) << out;
    EXPECT_EQ(out.find("not found"), std::string::npos) << out;
    EXPECT_EQ(d->stop(), 0);
}

TEST_F(ClientDaemon, ForeignLockFileIsReplaced)
{
    const std::vector<std::string> setups = {
        "touch /tmp/mqtessard.lock && chown nobody /tmp/mqtessard.lock",
        "echo keep > /tmp/target && ln -s /tmp/target /tmp/mqtessard.lock",
        "mkdir /tmp/mqtessard.lock",
        "echo keep > /tmp/target && ln /tmp/target /tmp/mqtessard.lock",
    };
    for (const auto &s : setups) {
        SCOPED_TRACE(s);
        ASSERT_EQ(host_->run({"sh", "-c", "rm -rf /tmp/mqtessard.lock /tmp/target; " + s}, 5000), 0);
        auto d = start({"-D"});
        ASSERT_NE(d, nullptr);
        EXPECT_TRUE(d->wait_running(*host_)) << d->output();
        std::string out;
        host_->run({"sh", "-c", "stat -c '%a %U %F %h' /tmp/mqtessard.lock; cat /tmp/target 2>/dev/null"}, 5000,
                   &out);
        EXPECT_EQ(out.substr(0, out.find('\n') + 1), "644 root regular empty file 1\n");
        if (s.find("target") != std::string::npos) {
            EXPECT_NE(out.find("keep\n"), std::string::npos) << out;
        }
        EXPECT_EQ(d->stop(), 0);
    }
}

TEST_F(ClientDaemon, DetachedDaemonHasNullStandardDescriptors)
{
    const std::string ctl = fresh("vhc") + ".ctl";
    // File names relative to where the daemon was started still work after
    // it has detached (and changed to "/").
    const std::string sub = fresh("cwd");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    write_file(sub + "/rel.conf", "server relative\n");
    auto p = host_->spawn({testbed::bin_dir() + "/vhcemu", "--control", ctl, "--timeout", "120", "--", "sh", "-c",
                           "cd " + sub + " && " + daemon_path() +
                               " -v debug -e out.conf -i rel.conf; echo parent=$?; exec sleep 120"});
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(wait_until([&] { return exists(ctl); }, 10000));
    testbed::EmuControl emu(ctl);
    std::vector<std::string> r;
    ASSERT_EQ(emu.command("wait open 10000", &r, 11000), 0) << p->output();
    ASSERT_EQ(r.size(), 1u);
    const int pid = host_->outer_pid(std::stoi(r[0].substr(5)));   // recorded as seen in the host
    ASSERT_TRUE(wait_until([&] { return host_->run({"test", "-S", "/tmp/mvsrv.sock"}, 5000) == 0; }, 10000));
    EXPECT_TRUE(wait_until([&] { return p->output().find("parent=0") != std::string::npos; }, 5000));
    const std::string out = p->output();
    EXPECT_NE(out.find("Forking to background...\n"), std::string::npos) << out;
    // Nothing of the debug log reaches the terminal once detached.
    EXPECT_EQ(out.find("D: "), std::string::npos) << out;
    for (int fd = 0; fd < 3; fd++) {
        char link[64], target[256] = {};
        snprintf(link, sizeof link, "/proc/%d/fd/%d", pid, fd);
        EXPECT_TRUE(wait_until([&] {
            ssize_t n = readlink(link, target, sizeof target - 1);
            target[n > 0 ? n : 0] = '\0';
            return std::string(target) == "/dev/null";
        }, 5000)) << fd << " -> " << target;
    }
    kill(pid, SIGTERM);
    EXPECT_EQ(emu.command("wait-closed 10000", nullptr, 11000), 0);
    EXPECT_TRUE(exists(sub + "/out.conf"));
    EXPECT_EQ(sql("SELECT name FROM servers3"), "relative\n");
}

// A second start while the daemon runs, detached or in the foreground, with
// or without -e and -i: the instance message and status 1, before anything
// is read or written (no export file, the database's bytes unchanged); the
// running daemon goes on with its settings.
TEST_F(ClientDaemon, SecondInstanceChangesNothing)
{
    const std::string a = fresh("a") + ".conf", b = fresh("b") + ".conf";
    write_file(a, "server alpha manual\n");
    write_file(b, "server beta manual\n");
    auto d = start({"-D", "-i", a});
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->wait_running(*host_)) << d->output();
    auto db_bytes = [&] {
        std::string out;
        host_->run({"sha256sum", "/etc/mqtessar.db"}, 5000, &out);
        return out;
    };
    const std::string before = db_bytes();
    ASSERT_NE(before.find("/etc/mqtessar.db"), std::string::npos) << before;
    const std::string out = fresh("out") + ".conf";
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-e", out},
        {"-i", b},
        {"-e", out, "-i", b},
        {"-v", "debug", "-i", b},
        {"-D"},
        {"-D", "-e", out},
        {"-D", "-i", b},
    };
    for (const auto &args : cases) {
        std::string what;
        for (const auto &x : args)
            what += x + " ";
        SCOPED_TRACE(what);
        // Under a kernel-link stand-in of its own: nothing but the lock
        // stops it.
        std::vector<std::string> cmd{testbed::bin_dir() + "/vhcemu", "--", daemon_path()};
        cmd.insert(cmd.end(), args.begin(), args.end());
        Result r = run(cmd);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find("Only one program instance is allowed!\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Forking to background"), std::string::npos) << r.err;
        EXPECT_FALSE(exists(out));
        EXPECT_EQ(db_bytes(), before);
    }
    EXPECT_TRUE(d->proc->running());
    EXPECT_EQ(host_->run({"test", "-S", "/tmp/mvsrv.sock"}, 5000), 0);
    EXPECT_EQ(d->stop(), 0) << d->output();
    EXPECT_EQ(sql("SELECT name FROM servers3"), "alpha\n");
}

// A detached start exits with 0 only once the daemon holds the lock and
// listens on its control socket: a second start right after it finds the
// first running. A detached start that fails says so in its status.
TEST_F(ClientDaemon, DetachedStartStatusTellsTheOutcome)
{
    const std::string ctl = fresh("vhc") + ".ctl";
    const std::string out = fresh("out") + ".conf";
    const std::string d = daemon_path();
    auto p = host_->spawn({testbed::bin_dir() + "/vhcemu", "--control", ctl, "--timeout", "120", "--", "sh", "-c",
                           d + "; echo first=$?; test -S /tmp/mvsrv.sock && echo listening; " + d + " -e " + out +
                               "; echo second=$?; exec sleep 120"});
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->wait_output("second=", 20000)) << p->output();
    const std::string text = p->output();
    EXPECT_NE(text.find("Forking to background...\n"), std::string::npos) << text;
    EXPECT_NE(text.find("first=0\nlistening\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Only one program instance is allowed!\nsecond=1\n"), std::string::npos) << text;
    EXPECT_FALSE(exists(out));

    // The first one runs; stopped by its pid.
    ASSERT_TRUE(wait_until([&] { return exists(ctl); }, 10000));
    testbed::EmuControl emu(ctl);
    std::vector<std::string> r;
    ASSERT_EQ(emu.command("wait open 10000", &r, 11000), 0) << p->output();
    ASSERT_EQ(r.size(), 1u);
    const int pid = host_->outer_pid(std::stoi(r[0].substr(5)));
    ASSERT_GT(pid, 0);
    kill(pid, SIGTERM);
    EXPECT_EQ(emu.command("wait-closed 10000", nullptr, 11000), 0);
    ASSERT_TRUE(wait_until([&] { return host_->run({"test", "-e", "/tmp/mvsrv.sock"}, 5000) != 0; }, 10000));

    // Detached starts that fail after the lock was taken.
    const std::string bad = fresh("bad") + ".conf";
    write_file(bad, "server delta nonsense\n");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-i", dir_ + "/none.conf"}, "Configuration file '" + dir_ + "/none.conf' not found\n"},
        {{"-i", bad},
         "Unable to import the configuration from file '" + bad + "': line 1: unknown definition: server delta "
                                                                  "nonsense\n"},
        {{"-e", dir_ + "/no/such/dir.conf"}, "Unable to save the configuration to file '" + dir_ +
                                                 "/no/such/dir.conf': No such file or directory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> cmd{testbed::bin_dir() + "/vhcemu", "--", daemon_path()};
        cmd.insert(cmd.end(), c.args.begin(), c.args.end());
        Result res = run(cmd);
        EXPECT_EQ(res.code, 1) << res.err;
        EXPECT_NE(res.err.find(c.err), std::string::npos) << res.err;
    }
    // Nothing ran on from them.
    EXPECT_NE(host_->run({"test", "-e", "/tmp/mvsrv.sock"}, 5000), 0);
}

// A burst of short datagrams on the discovery port adds a few lines to the
// log, not one per datagram; what was left unreported is counted at the end.
TEST_F(ClientDaemon, BurstOfShortDiscoveryDatagrams)
{
    auto d = start({"-D", "-v", "info"});
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->wait_running(*host_)) << d->output();
    const auto begin = std::chrono::steady_clock::now();
    // 5000 one-byte datagrams, then an announcement: once that is listed,
    // every datagram before it was read (or dropped by a full receive
    // buffer, as the announcement itself may be: it is sent again).
    ASSERT_EQ(host_->run({"/usr/bin/python3", "-c",
                          "import socket\n"
                          "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                          "for i in range(5000):\n"
                          "    s.sendto(b'x', ('127.0.0.1', 33001))\n"},
                         30000),
              0);
    bool listed = false;
    for (int i = 0; i < 40 && !listed; i++) {
        ASSERT_EQ(host_->run({"/usr/bin/python3", "-c",
                              "import socket, struct\n"
                              "socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto("
                              "struct.pack('<4I', 33000, 0x60200, 0x50102, 0), ('127.0.0.1', 33001))\n"},
                             10000),
                  0);
        listed = d->proc->wait_output("new discovered server 0x1: 127.0.0.1:33000", 500);
    }
    ASSERT_TRUE(listed) << d->output();
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();
    auto lines = [&] {
        const std::string out = d->output();
        int n = 0;
        for (size_t at = out.find("wrong packet size"); at != std::string::npos;
             at = out.find("wrong packet size", at + 1))
            n++;
        return n;
    };
    // The first at once, then at most one per interval.
    EXPECT_GE(lines(), 1) << d->output();
    EXPECT_LE(lines(), 2 + int(secs) / MVSRV_DSCV_BAD_LOG_S) << d->output().substr(0, 4000);
    EXPECT_NE(d->output().find(": wrong packet size: 1\n"), std::string::npos) << d->output();
    EXPECT_EQ(d->stop(), 0);
    EXPECT_NE(d->output().find(" more datagrams dropped in "), std::string::npos) << d->output();
}

TEST_F(ClientDaemon, LogFileNamedInTheSettings)
{
    const std::string conf = fresh("log") + ".conf";
    write_file(conf, "log info file /tmp/client.log\n");
    const std::string out = run_once({"-D", "-i", conf});
    std::string file;
    host_->run({"cat", "/tmp/client.log"}, 5000, &file);
    EXPECT_NE(file.find("I: "), std::string::npos) << file;
    EXPECT_NE(file.find(": stop_cb: signal 15: stopping\n"), std::string::npos) << file;
    // Lines from before the settings were applied are not in the file, and
    // the foreground daemon also writes every line to standard error.
    EXPECT_EQ(file.find("OpenSSL version"), std::string::npos) << file;
    EXPECT_NE(out.find(": stop_cb: signal 15: stopping\n"), std::string::npos) << out;

    // -v wins over the level of the settings.
    host_->run({"rm", "/tmp/client.log"}, 5000);
    run_once({"-D", "-v", "error"});
    file.clear();
    host_->run({"cat", "/tmp/client.log"}, 5000, &file);
    EXPECT_EQ(file.find("stopping"), std::string::npos) << file;
}

TEST_F(ClientDaemon, ExportThenImportAtStart)
{
    const std::string a = fresh("a") + ".conf", b = fresh("b") + ".conf";
    write_file(a, "server alpha manual\ndevice port 2\n");
    write_file(b, "server beta manual\nserver gamma:4000 manual\n");
    run_once({"-D", "-i", a});
    EXPECT_EQ(sql("SELECT server_id, name, port, type FROM servers3"), "0|alpha|33000|2\n");

    // With both options the export holds the settings from before the import.
    const std::string out1 = fresh("out") + ".conf";
    run_once({"-D", "-e", out1, "-i", b});
    EXPECT_EQ(read_file(out1), "server alpha manual\ndevice port 2\n");
    EXPECT_EQ(mode_of(out1), 0600);
    EXPECT_EQ(sql("SELECT server_id, name, port FROM servers3"), "0|beta|33000\n1|gamma|4000\n");
    EXPECT_EQ(sql("SELECT count(*) FROM devices4"), "0\n");

    // -e alone writes the file and the daemon runs on.
    const std::string out2 = fresh("out") + ".conf";
    run_once({"-D", "-e", out2});
    EXPECT_EQ(read_file(out2), "server beta manual\nserver gamma:4000 manual\n");

    // A file that is missing, or that does not parse, stops the start and
    // leaves the database as it was.
    Result r = run({testbed::bin_dir() + "/vhcemu", "--", daemon_path(), "-D", "-i", dir_ + "/none.conf"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Configuration file '" + dir_ + "/none.conf' not found\n"), std::string::npos) << r.err;
    const std::string bad = fresh("bad") + ".conf";
    write_file(bad, "server delta password Secret7 nonsense\n");
    r = run({testbed::bin_dir() + "/vhcemu", "--", daemon_path(), "-D", "-i", bad});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(" - line 1: unknown definition: server delta password *** nonsense\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Unable to import the configuration from file '" + bad +
                         "': line 1: unknown definition: server delta password *** nonsense\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Secret7"), std::string::npos) << r.err;
    EXPECT_EQ(sql("SELECT name FROM servers3"), "beta\ngamma\n");

    // A rule the file cannot carry (a serial with a blank, as a device may
    // report it): -e names it and writes the rest, and the daemon runs on.
    ASSERT_EQ(sql("INSERT INTO devices4 (server_id, type, vid, pid, rev, serial, location, flags, password, name, "
                  "n_cls, cls, port, s_owner, s_path) VALUES (1, 0, 4660, 22136, 256, 'a b', 0, 2, '', '', 0, '', "
                  "0, '', '')"),
              "");
    const std::string out3 = fresh("out") + ".conf";
    const std::string text = run_once({"-D", "-e", out3});
    EXPECT_NE(text.find("Left out of '" + out3 + "': device hwid 1234:5678:0100 serial \"a b\" of server "
                        "gamma:4000 manual: its serial holds a blank\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(read_file(out3), "server beta manual\nserver gamma:4000 manual\n");

    // A file without a setting line imports as no settings; so does the
    // export of them.
    const std::string none = fresh("none") + ".conf";
    write_file(none, "# nothing\n\n");
    run_once({"-D", "-i", none});
    EXPECT_EQ(sql("SELECT count(*) FROM servers3; SELECT count(*) FROM devices4"), "0\n0\n");
    const std::string out4 = fresh("out") + ".conf";
    run_once({"-D", "-e", out4});
    EXPECT_EQ(read_file(out4), "");
    run_once({"-D", "-i", a});
    run_once({"-D", "-i", out4});
    EXPECT_EQ(sql("SELECT count(*) FROM servers3; SELECT count(*) FROM devices4"), "0\n0\n");
}

TEST_F(ClientDaemon, FailedRewriteKeepsTheOldSettings)
{
    const std::string a = fresh("a") + ".conf", b = fresh("b") + ".conf";
    write_file(a, "log warning\nserver alpha\ndevice hwid 1234\n");
    write_file(b, "log debug\nserver beta\nserver gamma\ndevice hwid 5678\n");
    run_once({"-D", "-i", a});
    // A trigger makes the rewrite fail half-way, after the old rows were
    // deleted and the new general settings and servers were written.
    ASSERT_EQ(sql("CREATE TRIGGER fail_devices BEFORE INSERT ON devices4 "
                  "BEGIN SELECT RAISE(ABORT, 'forced failure'); END;"),
              "");
    Result r = run({testbed::bin_dir() + "/vhcemu", "--", daemon_path(), "-D", "-i", b});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("forced failure"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Unable to store the settings in the database\n"), std::string::npos) << r.err;
    EXPECT_EQ(sql("SELECT log_level FROM general5"), "3\n");
    EXPECT_EQ(sql("SELECT server_id, name FROM servers3"), "0|alpha\n");
    EXPECT_EQ(sql("SELECT server_id, vid FROM devices4"), "0|4660\n");
    EXPECT_EQ(sql("DROP TRIGGER fail_devices"), "");
    run_once({"-D", "-i", b});
    EXPECT_EQ(sql("SELECT server_id, name FROM servers3"), "0|beta\n1|gamma\n");
    EXPECT_EQ(sql("SELECT server_id, vid FROM devices4"), "1|22136\n");
}

} // namespace
