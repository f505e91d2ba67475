// mvtessard's command line, run as the real program inside a test host:
// (arguments -> stdout, stderr, exit status), the root check as an
// unprivileged user, and the values that accepted options set.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_util.h"

using namespace daemon_test;

namespace {

// Stops the daemon with SIGTERM (it must exit with 0) and checks that its
// output holds every text of `expect` and none of `absent`.
void stop_and_check_output(RunningDaemon &d, const std::vector<std::string> &expect,
                           const std::vector<std::string> &absent)
{
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(10000), 0);
    const std::string out = d.output();
    for (const auto &e : expect)
        EXPECT_NE(out.find(e), std::string::npos) << "missing '" << e << "' in\n" << out;
    for (const auto &a : absent)
        EXPECT_EQ(out.find(a), std::string::npos) << "unexpected '" << a << "' in\n" << out;
}

std::string usage_text(const std::string &prog)
{
    return "USAGE: " + prog + " [OPTIONS]\n"
           "Options:\n"
           "\t-d           Run server in daemon mode (non daemon is default)\n"
           "\t-p PORT      Set the port number (default 33000)\n"
           "\t-P password  Set the password for client connections\n"
           "\t-s keyfile:certfile | keycertfile\n\t             Set SSL key/certificate paths \n"
           "\t-V FILE      Verify configuration file\n"
           "\t-i FILE      Import settings from configuration file\n"
           "\t-e FILE      Export settings to configuration file\n"
           "\t-K           Allow keyboard sharing by configuration rules without\n"
           "\t             specifying its hardware Id (disallowed is default)\n"
           "\t-M           Allow mouse sharing by configuration rules without\n"
           "\t             specifying its hardware Id (disallowed is default)\n"
           "\t-B           Disable discovery notification about the server\n"
           "\t-t TIMEOUT[:INTERVAL]\n"
           "\t             Set network KeepAlive timeout and tick interval in seconds\n"
           "\t-v LEVEL\n"
           "\t-v SUBSYS:LEVEL[,SUBSYS:LEVEL[,SUBSYS:LEVEL]]\n"
           "\t             Set debug message output level.\n"
           "\t             Levels: debug, info, warning, error, none.\n"
           "\t             Subsystems: sys, net, usb.\n"
           "\t-h           Print this help message\n"
           "Please, see README for details.\n\n";
}

struct Result {
    int code = -1;
    std::string out, err;
};

class DaemonCmdline : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string err;
        host_ = testbed::Host::create({}, &err).release();
        ASSERT_NE(host_, nullptr) << err;
        dir_ = testbed::scratch_dir();
        key_ = dir_ + "/k.pem";
        write_file(key_, "not really a key\n");
    }
    static void TearDownTestSuite()
    {
        delete host_;
        host_ = nullptr;
    }

    // Runs mvtessard with args in the host, stdout and stderr kept apart.
    Result run_daemon(const std::vector<std::string> &args, int uid = -1)
    {
        static int seq = 0;
        std::string out = dir_ + "/out" + std::to_string(++seq);
        std::string err = dir_ + "/err" + std::to_string(seq);
        std::vector<std::string> argv{"/bin/sh", "-c", "o=$1; e=$2; shift 2; exec \"$@\" >\"$o\" 2>\"$e\"",
                                      "sh", out, err, daemon_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        testbed::SpawnOptions opt;
        if (uid >= 0) {
            opt.uid = uid;
            opt.gid = uid;
            // the unprivileged user must be able to write the capture files
            chmod(dir_.c_str(), 0777);
        }
        std::string combined;
        int status = host_->run(argv, 10000, &combined, opt);
        Result r;
        r.code = status < 0 ? status : exit_code(status);
        r.out = read_file(out);
        r.err = read_file(err);
        return r;
    }

    static testbed::Host *host_;
    static std::string dir_;
    static std::string key_;
};

testbed::Host *DaemonCmdline::host_ = nullptr;
std::string DaemonCmdline::dir_;
std::string DaemonCmdline::key_;

struct Case {
    std::vector<std::string> args;
    std::string out;        // exact stdout ("<usage>" stands for the usage text)
    std::string err;        // exact stderr, unless err_prefix
    int code;
    bool err_prefix = false; // stderr only has to start with err
};

std::string expand(const std::string &s, const std::string &usage)
{
    std::string r = s;
    for (size_t p; (p = r.find("<usage>")) != std::string::npos;)
        r.replace(p, 7, usage);
    return r;
}

TEST_F(DaemonCmdline, RejectedArgumentsTable)
{
    const std::string usage = usage_text(daemon_path());
    const std::string long_name(4096, 'k');
    const std::vector<Case> cases = {
        // ports
        {{"-p", "0"}, "", "Invalid port number: 0\n", 1},
        {{"-p", "65536"}, "", "Invalid port number: 65536\n", 1},
        {{"-p", "80x"}, "", "Invalid port number: 80x\n", 1},
        {{"-p", ""}, "", "Invalid port number: \n", 1},
        {{"-p", "-1"}, "", "Invalid port number: -1\n", 1},
        {{"-p", "99999999999999999999"}, "", "Invalid port number: 99999999999999999999\n", 1},
        // keep-alive
        {{"-t", ""}, "<usage>", "KeepAlive value is not specified.\n", 1},
        {{"-t", "10:"}, "<usage>", "Invalid KeepAlive value: 10:\n", 1},
        {{"-t", ":5"}, "<usage>", "Invalid KeepAlive value: :5\n", 1},
        {{"-t", "-1"}, "<usage>", "Invalid KeepAlive value: -1\n", 1},
        {{"-t", "10:x"}, "<usage>", "Invalid KeepAlive value: 10:x\n", 1},
        {{"-t", "10x"}, "<usage>", "Invalid KeepAlive value: 10x\n", 1},
        {{"-t", "10:3:1"}, "<usage>", "Invalid KeepAlive value: 10:3:1\n", 1},
        // TLS files
        {{"-s", ""}, "<usage>", "SSL key/certificate path is not specified.\n", 1},
        {{"-s", ":c.pem"}, "", "SSL key file is not specified.\n", 1},
        {{"-s", key_ + ":"}, "", "SSL certificate file is not specified.\n", 1},
        {{"-s", "/nonexistent/k.pem"}, "",
         "failed to get SSL key file: No such file or directory\n", 1},
        {{"-s", key_ + ":/nonexistent/c.pem"}, "",
         "failed to get SSL certificate file: No such file or directory\n", 1},
        {{"-s", long_name}, "", "SSL key file name is too long.\n", 1},
        {{"-s", key_ + ":" + long_name}, "", "SSL certificate file name is too long.\n", 1},
        // password
        {{"-P", ""}, "<usage>", "Server password cannot be empty.\n", 1},
        // hot-plug source
        {{"-n", "bluetooth"}, "", "Invalid hotplug notifier: bluetooth\n", 1},
        // configuration files
        {{"-V", "f", "-i", "g"}, "", "Either 'Verify' or 'Import' configuration file is allowed.\n", 1},
        {{"-i", "g", "-V", "f"}, "", "Either 'Verify' or 'Import' configuration file is allowed.\n", 1},
        {{"-V", "f", "-e", "g"}, "", "Either 'Verify' or 'Export' configuration file is allowed.\n", 1},
        {{"-e", "g", "-V", "f"}, "", "Either 'Verify' or 'Export' configuration file is allowed.\n", 1},
        {{"-V", ""}, "<usage>", "Configuration file name cannot be empty.\n", 1},
        {{"-i", ""}, "<usage>", "Configuration file name cannot be empty.\n", 1},
        {{"-e", ""}, "<usage>", "Configuration file name cannot be empty.\n", 1},
        {{"-V", "/nonexistent.conf"}, "Verification of configuration file: /nonexistent.conf\n",
         "failed to open configuration file /nonexistent.conf: No such file or directory\n", 1},
        // log levels (checked as root, after the options)
        {{"-v", "verbose"}, "Invalid log level: verbose\n\n<usage>", "", 1},
        {{"-v", "disk:debug"}, "Invalid log level: disk:debug\n\n<usage>", "", 1},
        {{"-v", "sys:loud"}, "Invalid log level: sys:loud\n\n<usage>", "", 1},
        {{"-v", "info,"}, "Invalid log level: info,\n\n<usage>", "", 1},
        {{"-v", ""}, "Invalid log level: \n\n<usage>", "", 1},
        // parser errors: usage and a non-zero status
        {{"-x"}, "<usage>", "", 1, true},
        {{"-p"}, "<usage>", "", 1, true},
        {{"-B", "extra"}, "Unknown argument: extra\n\n", "", 1},
        // help, and a failing option ends the parse at once
        {{"-h"}, "<usage>", "", 0},
        {{"-h", "-p", "0"}, "<usage>", "", 0},
        {{"-p", "0", "-h"}, "", "Invalid port number: 0\n", 1},
        {{"-p", "0", "-t", "x"}, "", "Invalid port number: 0\n", 1},
    };
    for (const auto &c : cases) {
        std::string label;
        for (const auto &a : c.args)
            label += "[" + (a.size() > 40 ? a.substr(0, 10) + "..." : a) + "] ";
        SCOPED_TRACE(label);
        Result r = run_daemon(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, expand(c.out, usage));
        if (c.err_prefix)
            EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        else
            EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(DaemonCmdline, ParserErrorsAreReportedOnStderr)
{
    Result r = run_daemon({"-x"});
    EXPECT_NE(r.err.find("invalid option"), std::string::npos) << r.err;
    r = run_daemon({"-p"});
    EXPECT_NE(r.err.find("requires an argument"), std::string::npos) << r.err;
}

// -i and -e come after the root check, the banner and OpenSSL; a failure
// ends the daemon with its message.
TEST_F(DaemonCmdline, ConfigurationFileFailures)
{
    write_file(dir_ + "/broken.conf", "[a]\nhwid=zz\n");
    write_file(dir_ + "/two.conf", "[a]\nclass=8\nhwid=1209:1\n[b]\nport=1-255\nhwid=zz\n");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-i", dir_ + "/missing.conf"}, "\nConfiguration file not found!\n\n"},
        // The file's lines, as -V prints them, then the verdict.
        {{"-i", dir_ + "/broken.conf"}, "\n2: Wrong definition of hardware id: hwid=zz\n"
                                        "\nCan't import configuration file!\n\n"},
        {{"-i", dir_ + "/two.conf"}, "\n2: Obsolete option 'class': class=8\n"
                                     "5: Port value is invalid: port=1-255\n"
                                     "6: Wrong definition of hardware id: hwid=zz\n"
                                     "\nCan't import configuration file!\n\n"},
        {{"-e", dir_ + "/no/such/dir.conf"}, "\nCan't export configuration!\n\n"},
        // Why an export failed, then the verdict.
        {{"-e", dir_}, "\nunable to create file " + dir_ + ": Is a directory\n\nCan't export configuration!\n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args{"-B"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = run_daemon(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("Tessary version: 6.2.0.12\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.size() >= c.err.size() ? r.err.substr(r.err.size() - c.err.size()) : "",
                  c.err)
            << r.err;
    }
}

// -V: the file's warnings on stderr; the exit status agrees with the
// verdict (0 with "Syntax OK" when the file would import, warnings or not).
TEST_F(DaemonCmdline, VerifyConfigurationFile)
{
    struct Case {
        const char *what;
        std::string text;
        std::string err;
        bool syntax_ok;
        int code;
    } cases[] = {
        {"clean", "[daemon options]\nkeepalive-timeout=30\n[disk]\nhwid=1209:0d01\nshare=true\n", "",
         true, 0},
        {"obsolete key only", "[disk]\nclass=8\n", "2: Obsolete option 'class': class=8\n", true, 0},
        {"errors",
         "[disk]\nhwid=1209\npassword=topsecret\npassword=again\nport=1-255\n",
         "4: Repeated definition of 'password': password=(hidden)\n"
         "5: Port value is invalid: port=1-255\n"
         "section [disk] is failed\n",
         false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir_ + "/verify.conf";
        write_file(path, c.text);
        Result r = run_daemon({"-V", path});
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, "Verification of configuration file: " + path + "\n" +
                             (c.syntax_ok ? "Syntax OK\n" : ""));
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(DaemonCmdline, RootCheckForUnprivilegedUser)
{
    struct passwd *pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    int uid = int(pw->pw_uid);

    Result r = run_daemon({"-B"}, uid);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "The program requires root permissions!\n");
    EXPECT_EQ(r.err, "");

    // The root check comes after the options: a bad option still wins.
    r = run_daemon({"-p", "0"}, uid);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Invalid port number: 0\n");

    // ... and the log level is validated after it.
    r = run_daemon({"-v", "verbose"}, uid);
    EXPECT_EQ(r.out, "The program requires root permissions!\n");

    // Help and verify mode need no root.
    r = run_daemon({"-h"}, uid);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, usage_text(daemon_path()));
    write_file(dir_ + "/nobody.conf", "[a]\nhwid=1209\n");
    chmod((dir_ + "/nobody.conf").c_str(), 0644);
    r = run_daemon({"-V", dir_ + "/nobody.conf"}, uid);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Verification of configuration file: " + dir_ + "/nobody.conf\nSyntax OK\n");
    EXPECT_EQ(r.err, "");
}

// Whatever another user leaves at the lock path (a link, a file held locked,
// a directory, a FIFO) is replaced: the daemon starts with a lock file of its
// own and never touches the link's target.
TEST_F(DaemonCmdline, UntrustedLockFileIsReplaced)
{
    struct passwd *pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    testbed::SpawnOptions as_nobody;
    as_nobody.uid = int(pw->pw_uid);
    as_nobody.gid = int(pw->pw_gid);
    const char *lock = "/tmp/mvtessard.lock";
    struct Case {
        const char *what;
        std::string plant; // shell command run as nobody
        bool hold;         // a process of nobody's holds a lock on the file
    } cases[] = {
        {"link", std::string("ln -s /tmp/victim ") + lock, false},
        {"file held locked", std::string("touch ") + lock, true},
        {"directory", std::string("mkdir ") + lock + " && touch " + lock + "/x", false},
        {"fifo", std::string("mkfifo ") + lock, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        ASSERT_EQ(host_->run({"/bin/rm", "-rf", lock, "/tmp/victim"}, 5000, &out), 0) << out;
        ASSERT_EQ(host_->run({"/bin/sh", "-c", c.plant}, 5000, &out, as_nobody), 0) << out;
        std::unique_ptr<testbed::Process> holder;
        if (c.hold) {
            holder = host_->spawn({"/usr/bin/python3", "-c",
                                   "import fcntl, sys, time\n"
                                   "f = open(sys.argv[1], 'r+')\n"
                                   "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                                   "print('locked', flush=True)\n"
                                   "time.sleep(60)\n",
                                   lock},
                                  as_nobody);
            ASSERT_NE(holder, nullptr);
            ASSERT_TRUE(holder->wait_output("locked", 10000)) << holder->output();
        }
        auto d = RunningDaemon::start_plain(*host_, {"-B", "-v", "debug"});
        ASSERT_NE(d, nullptr);
        EXPECT_TRUE(d->wait_output("entering the main loop", 10000)) << d->output();
        EXPECT_NE(d->output().find("not a regular file of this user; replacing it."),
                  std::string::npos)
            << d->output();
        EXPECT_EQ(host_->run({"/usr/bin/stat", "-c", "%F %u", lock}, 5000, &out), 0);
        EXPECT_EQ(out, "regular empty file 0\n");
        EXPECT_EQ(host_->run({"/bin/sh", "-c", "test ! -e /tmp/victim"}, 5000, &out), 0)
            << "the link's target was created";
        d->signal(SIGTERM);
        EXPECT_EQ(d->wait_exit(10000), 0) << d->output();
        if (holder) holder->stop();
    }
    host_->run({"/bin/sh", "-c", std::string("rm -rf ") + lock + " " + lock + ".untrusted.*"},
               5000);
}

// Accepted options: the daemon starts (under the emulator, without devices),
// logs the values in force at debug level and stops on SIGTERM.
TEST_F(DaemonCmdline, AcceptedValuesTable)
{
    struct Accepted {
        std::vector<std::string> args;
        std::vector<std::string> expect; // substrings of the output
        std::vector<std::string> absent;
    };
    const std::vector<Accepted> cases = {
        {{"-p", "65535"},
         {"port 65535, keep-alive timeout -1, interval -1, discovery on, hotplug 0x7, "
          "autoshare keyboard 0, mouse 0, password none"},
         {}},
        {{"-K"}, {"autoshare keyboard 1, mouse 0,"}, {}},
        {{"-M", "-P", "pw"}, {"autoshare keyboard 0, mouse 1, password set"}, {}},
        {{"-p", "1", "-p", "33005"}, {"port 33005,"}, {}},
        {{"-t", "10"}, {"keep-alive timeout 10, interval 3,"}, {}},
        {{"-t", "3"}, {"keep-alive timeout 3, interval 1,"}, {}},
        {{"-t", "0"}, {"keep-alive timeout 0, interval -1,"}, {}},
        {{"-t", "10:0"}, {"keep-alive timeout 10, interval 0,"}, {}},
        {{"-t", "10:3", "-B"}, {"keep-alive timeout 10, interval 3, discovery off"}, {}},
        {{"-n", "none"}, {"hotplug 0x0", "W: ", "run: no hotplug detection"}, {}},
        {{"-n", "rescan"}, {"hotplug 0x4", "run: hotplug without notifications"}, {}},
        // No usbfs device list on this kernel: the periodic rescan stands in.
        {{"-n", "usbfs"}, {"hotplug 0x1", "using usbfs for hotplug notifications", "W: ",
                           "run: no hotplug notifications available, falling back to a periodic rescan"},
         {"no hotplug detection"}},
        {{"-n", "udev"}, {"hotplug 0x2", "using libudev for hotplug notifications"},
         {"no hotplug detection"}},
        {{"-s", key_}, {"SSL support enabled.\nSSL key: '" + key_ + "'\nSSL certificate: '" + key_ + "'\n\n"},
         {}},
        {{"-B"}, {"There is no SSL key or certificate.\n\n"}, {}},
    };
    for (const auto &c : cases) {
        std::string label;
        for (const auto &a : c.args)
            label += a + " ";
        SCOPED_TRACE(label);
        std::vector<std::string> args{"-v", "debug"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string err;
        auto d = RunningDaemon::start(*host_, args, {}, &err);
        ASSERT_NE(d, nullptr) << err;
        EXPECT_TRUE(d->wait_output("entering the main loop", 10000)) << d->output();
        stop_and_check_output(*d, c.expect, c.absent);
    }
}

// -v grammar: which logger writes at which level.
TEST_F(DaemonCmdline, LogLevelsTable)
{
    struct Levels {
        std::string arg;
        std::vector<std::string> expect;
        std::vector<std::string> absent;
    };
    const std::vector<Levels> cases = {
        // sys at debug, net (default) info, usb none: no USB info line, no
        // channel-layer logger (its OpenSSL loader line)
        {"sys:debug,info,usb:none", {"D: ", "run: entering the main loop", "I: ", "run: stopping"},
         {"using libudev", " is found"}},
        // net at debug: the channel-layer logger is on (OpenSSL loader
        // lines); sys and usb stay at error
        {"net:debug", {" is found"}, {"run: entering the main loop", "using libudev", "I: "}},
        // info for all; usb none
        {"info,usb:none", {"I: ", "run: stopping"}, {"D: ", "using libudev"}},
        // a later bare level replaces an earlier one
        {"debug,warning", {}, {"I: ", "D: "}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        std::string err;
        auto d = RunningDaemon::start(*host_, {"-B", "-v", c.arg}, {}, &err);
        ASSERT_NE(d, nullptr) << err;
        // The TLS line follows the signal set-up; no log line marks the end
        // of the set-up at every level, so give it a moment.
        ASSERT_TRUE(d->wait_output("There is no SSL key or certificate.", 10000)) << d->output();
        d->wait_output("entering the main loop", 1500);
        stop_and_check_output(*d, c.expect, c.absent);
    }
}

TEST_F(DaemonCmdline, PasswordIsWipedFromCommandLine)
{
    std::string err;
    auto d = RunningDaemon::start(*host_, {"-B", "-v", "sys:debug", "-P", "s3cr3t-pw"}, {}, &err);
    ASSERT_NE(d, nullptr) << err;
    ASSERT_TRUE(d->wait_output("entering the main loop", 10000)) << d->output();
    int pid = d->daemon_pid();
    ASSERT_GT(pid, 0);
    std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    EXPECT_NE(cmdline.find("-P"), std::string::npos);
    EXPECT_EQ(cmdline.find("s3cr3t"), std::string::npos);
    d->signal(SIGTERM);
    EXPECT_EQ(d->wait_exit(10000), 0);
}

TEST_F(DaemonCmdline, DetachLogsNothing)
{
    // -d forces level none: after the banner and the fork message nothing is
    // logged, even with -v debug. The detached daemon holds the lock. (Run
    // without the emulator: its test bed ends with the parent process.)
    auto p = host_->spawn({daemon_path(), "-B", "-d", "-v", "debug"});
    ASSERT_NE(p, nullptr);
    int status = 0;
    ASSERT_TRUE(p->wait(10000, &status)); // the parent returns at once
    EXPECT_EQ(exit_code(status), 0);
    std::string out;
    ASSERT_TRUE(wait_until([&] { return p->output(); },
                           [](const std::string &o) {
                               return o.find("Forking to background...\n") != std::string::npos;
                           },
                           10000))
        << p->output();
    Result r = run_daemon({"-B"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Only one program instance is allowed!\n"), std::string::npos) << r.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    out = p->output();
    EXPECT_EQ(out.find("D: "), std::string::npos) << out;
    EXPECT_EQ(out.find("I: "), std::string::npos) << out;
    EXPECT_EQ(out.find("W: "), std::string::npos) << out;
    // End the detached daemon (the only process holding this host's lock
    // file) and wait until it is gone.
    std::string o;
    EXPECT_EQ(host_->run({"/bin/sh", "-c",
                          "fuser -k -TERM /tmp/mvtessard.lock >/dev/null 2>&1; "
                          "for i in $(seq 50); do fuser -s /tmp/mvtessard.lock || exit 0; sleep 0.1; done; exit 1"},
                         10000, &o),
              0)
        << o;
}

// OpenSSL is required even without a key: with libssl or libcrypto made
// unloadable inside a host (an empty device bound over the library files in
// the host's own mount namespace), start-up stops with a clear message.
TEST(DaemonOpenSsl, RefusesToStartWithoutTheLibraries)
{
    struct SslCase {
        const char *lib;
        const char *message;
    };
    const SslCase cases[] = {
        {"libssl", "\nUnable to find libssl!\n"},
        // libssl needs libcrypto: without libcrypto, libssl cannot load either
        {"libcrypto", "\nUnable to find libssl!\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lib);
        std::string err;
        auto host = testbed::Host::create({}, &err);
        ASSERT_NE(host, nullptr) << err;
        std::string out;
        int status = host->run(
            {"/bin/sh", "-c",
             // private propagation first: nothing of this reaches the machine
             "set -e; mount --make-rprivate /; lib=$1; shift; "
             "for f in /lib/$lib.so* /lib/*/$lib.so* /usr/lib/$lib.so* /usr/lib/*/$lib.so* "
             "/usr/local/lib/$lib.so*; do "
             "  [ -e \"$f\" ] || continue; r=$(readlink -f \"$f\"); "
             "  mountpoint -q \"$r\" || mount --bind /dev/null \"$r\"; "
             "done; exec \"$@\"",
             "sh", c.lib, daemon_path(), "-B"},
            10000, &out);
        EXPECT_EQ(exit_code(status), 1) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(out.find("Only one program instance"), std::string::npos) << out;
    }
}

} // namespace
