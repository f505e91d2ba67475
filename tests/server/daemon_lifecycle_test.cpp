// mvtessard's run phase, main loop and shutdown, with the real program inside
// test hosts: clean exit on SIGTERM and SIGINT (idle and with emulated
// devices open) with the shutdown steps in order and nothing left open, a
// device thread that does not end, the single-instance checks, front ends
// that are gone when the daemon writes, the main loop's waits, the usbfs
// hot-plug source and the discovery datagram.
#include <dirent.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_util.h"

using namespace daemon_test;

namespace {

const std::vector<std::string> SHUTDOWN_STEPS = {
    "run: stopping\n",
    "run: stopping the device manager\n",
    "run: unsharing all devices\n",
    "run: releasing all devices\n",
    "wait_for_device_threads: waiting for ",
    "run: stopping the libusb event thread\n",
    "run: closing the discovery socket\n",
    "run: closing the control socket\n",
    "run: releasing libudev\n",
    "run: releasing libusb\n",
    "run: closing the listening socket and the wake-up pipes\n",
    "run: stopped, 1 threads left\n",
    "descriptors left:",
};

void expect_shutdown_in_order(const std::string &out)
{
    auto pos = find_in_order(out, SHUTDOWN_STEPS);
    for (size_t i = 0; i < pos.size(); i++)
        EXPECT_NE(pos[i], std::string::npos) << "shutdown step missing or out of order: '"
                                             << SHUTDOWN_STEPS[i] << "' in\n"
                                             << out;
}

// Nothing the daemon opened is left at its end. Two kinds of descriptor are
// not the daemon's to release: the channel layer's reserve descriptor on
// /dev/null (kept for the process's life so that its listeners can shed
// connections when descriptors run out) and, under the emulator, the
// emulator's own unnamed connection.
void expect_no_descriptor_left(const std::string &out, bool emulated)
{
    bool found = false;
    auto left = descriptors_left(out, &found);
    ASSERT_TRUE(found) << out;
    for (const auto &d : left) {
        bool allowed = d == "/dev/null" ||
                       (emulated && d.rfind("socket:[", 0) == 0 && d.size() > 5 &&
                        d.compare(d.size() - 5, 5, " unix") == 0);
        EXPECT_TRUE(allowed) << "descriptor left at exit: " << d;
    }
}

// The stop signals' handler sets a plain sig_atomic_t flag, so it must run on
// the main thread: every other thread (device, scan, libusb) blocks them.
void expect_stop_signals_on_main_thread_only(int pid)
{
    ASSERT_GT(pid, 0);
    const unsigned long long stop = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) |
                                    (1ull << (SIGHUP - 1)) | (1ull << (SIGQUIT - 1));
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    int others = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string status = read_file(it->path().string() + "/status");
        size_t p = status.find("SigBlk:\t");
        if (p == std::string::npos) continue; // the thread has just ended
        unsigned long long blk = std::stoull(status.substr(p + 8, 16), nullptr, 16);
        bool main_thread = it->path().filename() == std::to_string(pid);
        if (main_thread) {
            EXPECT_EQ(blk & stop, 0u) << "main thread blocks the stop signals";
        } else {
            others++;
            EXPECT_EQ(blk & stop, stop) << "thread " << it->path().filename()
                                        << " does not block the stop signals";
        }
    }
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_GT(others, 0) << "no device or libusb thread seen";
}

struct StopCase {
    int sig;
    std::vector<std::string> devices;
    const char *name;
    bool emulated = true;
    bool to_daemon = false; // sent to the daemon itself (usbemu forwards only SIGINT and SIGTERM)
};

void PrintTo(const StopCase &c, std::ostream *os)
{
    *os << c.name;
}

class DaemonStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(DaemonStop, CleanExitWithOrderedShutdown)
{
    const StopCase &c = GetParam();
    std::string err;
    auto host = testbed::Host::create({}, &err);
    ASSERT_NE(host, nullptr) << err;
    auto d = c.emulated ? RunningDaemon::start(*host, {"-B", "-v", "debug"}, c.devices, &err)
                        : RunningDaemon::start_plain(*host, {"-B", "-v", "debug"});
    ASSERT_NE(d, nullptr) << err;
    ASSERT_TRUE(d->wait_output("entering the main loop", 10000)) << d->output();
    if (!c.devices.empty()) {
        // Wait until every device thread has opened its device.
        auto opened = [](const std::string &o) {
            size_t n = 0;
            for (size_t p = 0; (p = o.find(": successful\n", p)) != std::string::npos; p++)
                n++;
            return n;
        };
        ASSERT_TRUE(wait_until([&] { return d->output(); },
                               [&](const std::string &o) { return opened(o) >= c.devices.size(); },
                               15000))
            << d->output();
        expect_stop_signals_on_main_thread_only(d->daemon_pid());
    }
    auto t0 = std::chrono::steady_clock::now();
    if (c.to_daemon)
        ASSERT_EQ(kill(d->daemon_pid(), c.sig), 0);
    else
        d->signal(c.sig);
    int code = d->wait_exit(10000);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0)
                  .count();
    std::string out = d->output();
    ASSERT_EQ(code, 0) << out;
    EXPECT_LT(ms, 5000) << "shutdown took " << ms << " ms";
    expect_shutdown_in_order(out);
    expect_no_descriptor_left(out, c.emulated);
    if (!c.devices.empty()) {
        // Every device thread reported its end after the devices were
        // released and before libusb's event thread was stopped.
        auto pos = find_in_order(out, {"run: releasing all devices",
                                       "devusb_counter_cb: 0 devices available",
                                       "run: stopping the libusb event thread"});
        for (size_t p : pos)
            EXPECT_NE(p, std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, DaemonStop,
    ::testing::Values(StopCase{SIGTERM, {}, "SigtermIdle"}, StopCase{SIGINT, {}, "SigintIdle"},
                      StopCase{SIGTERM, {}, "SigtermIdleWithoutEmulator", false},
                      StopCase{SIGTERM, {"msc", "loop"}, "SigtermWithDevices"},
                      StopCase{SIGINT, {"kbd"}, "SigintWithDevices"},
                      StopCase{SIGHUP, {"loop"}, "SighupWithDevices", true, true},
                      StopCase{SIGQUIT, {}, "SigquitIdle", true, true}),
    [](const ::testing::TestParamInfo<StopCase> &i) { return std::string(i.param.name); });

TEST(DaemonInstance, SecondInstanceStopsAtLockThenAtControlSocket)
{
    std::string err;
    auto host = testbed::Host::create({}, &err);
    ASSERT_NE(host, nullptr) << err;
    auto first = RunningDaemon::start(*host, {"-B", "-v", "debug"}, {}, &err);
    ASSERT_NE(first, nullptr) << err;
    ASSERT_TRUE(first->wait_output("entering the main loop", 10000)) << first->output();

    // The lock file: a regular file created rw-r--r-- (less what the umask
    // the daemon inherited from this test takes away).
    std::string out;
    const mode_t mask = umask(022);
    umask(mask);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", 0644 & ~unsigned(mask));
    EXPECT_EQ(host->run({"/usr/bin/stat", "-c", "%F %a", "/tmp/mvtessard.lock"}, 5000, &out), 0);
    EXPECT_EQ(out, std::string("regular empty file ") + mode + "\n");

    int status = host->run({daemon_path(), "-B"}, 10000, &out);
    EXPECT_EQ(exit_code(status), 1);
    EXPECT_NE(out.find("Only one program instance is allowed!\n"), std::string::npos) << out;

    // With the lock file gone the second daemon gets as far as the control
    // socket (on another port, so the TCP listener does not stop it first).
    ASSERT_EQ(host->run({"/bin/rm", "-f", "/tmp/mvtessard.lock"}, 5000, &out), 0) << out;
    auto second = RunningDaemon::start(*host, {"-B", "-p", "33002"}, {}, &err);
    ASSERT_NE(second, nullptr) << err;
    EXPECT_EQ(second->wait_exit(10000), 1);
    EXPECT_NE(second->output().find("E: "), std::string::npos);
    EXPECT_NE(second->output().find("probably the daemon is already running"), std::string::npos)
        << second->output();

    // Same port as the running daemon: the TCP listener fails first.
    auto third = RunningDaemon::start(*host, {"-B"}, {}, &err);
    ASSERT_NE(third, nullptr) << err;
    EXPECT_EQ(third->wait_exit(10000), 1);
    EXPECT_NE(third->output().find("failed to create listening socket"), std::string::npos)
        << third->output();

    // The first daemon is unaffected.
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait_exit(10000), 0) << first->output();
}

// An import or export asked of a second instance while a daemon runs takes
// the lock first: it stops with the instance message and changes nothing:
// the settings database keeps its bytes, no file is written, and the
// running daemon's rules stay in force.
TEST(DaemonInstance, ImportAndExportWhileADaemonRunsChangeNothing)
{
    std::string err;
    auto host = testbed::Host::create({}, &err);
    ASSERT_NE(host, nullptr) << err;
    const std::string rules = testbed::scratch_dir() + "/running-rules.conf";
    write_file(rules, "[daemon options]\nkeepalive-timeout=40\n\n[protected]\nhwid=1209:0d05\nshare=true\n"
                      "password=\"pw\"\n");
    const std::string other = testbed::scratch_dir() + "/other-rules.conf";
    write_file(other, "[open]\nhwid=1209:0d05\nshare=true\n");
    auto first = RunningDaemon::start(*host, {"-B", "-v", "debug", "-i", rules}, {}, &err);
    ASSERT_NE(first, nullptr) << err;
    ASSERT_TRUE(first->wait_output("entering the main loop", 10000)) << first->output();

    auto db_bytes = [&] {
        std::string out;
        EXPECT_EQ(host->run({"/usr/bin/od", "-An", "-v", "-tx1", "/etc/mvtessar.db"}, 10000, &out), 0) << out;
        return out;
    };
    const std::string before = db_bytes();
    ASSERT_FALSE(before.empty());
    const std::vector<std::vector<std::string>> cases = {
        {"-i", other},
        {"-e", "/tmp/exported.conf"},
        {"-e", "/tmp/exported.conf", "-i", other},
        {"-d", "-i", other},
        {"-d", "-e", "/tmp/exported.conf"},
    };
    for (const auto &c : cases) {
        std::string what;
        for (const auto &a : c)
            what += a + " ";
        SCOPED_TRACE(what);
        std::vector<std::string> argv{daemon_path(), "-B", "-p", "33004"};
        argv.insert(argv.end(), c.begin(), c.end());
        std::string out;
        EXPECT_EQ(exit_code(host->run(argv, 10000, &out)), 1) << out;
        EXPECT_NE(out.find("Only one program instance is allowed!\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("Can't"), std::string::npos) << out;
        EXPECT_EQ(db_bytes(), before);
        EXPECT_NE(exit_code(host->run({"/usr/bin/test", "-e", "/tmp/exported.conf"}, 5000)), 0)
            << "a file was exported";
    }

    // The running daemon still has its own rules: its export holds them.
    EXPECT_TRUE(first->process().running()) << first->output();
    std::string out;
    EXPECT_EQ(exit_code(host->run({testbed::bin_dir() + "/server-cli", "export", "/tmp/check.conf"}, 20000, &out)),
              0)
        << out;
    EXPECT_EQ(host->run({"/bin/cat", "/tmp/check.conf"}, 5000, &out), 0);
    EXPECT_NE(out.find("[protected]\n"), std::string::npos) << out;
    EXPECT_NE(out.find("password=\"pw\"\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("[open]"), std::string::npos) << out;
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait_exit(10000), 0) << first->output();
}

// Two daemons started together while another user's file sits at the lock
// path: exactly one of them runs.
TEST(DaemonInstance, TwoDaemonsStartedTogetherOverAnUntrustedLockFile)
{
    std::string err;
    auto host = testbed::Host::create({}, &err);
    ASSERT_NE(host, nullptr) << err;
    std::string out;
    ASSERT_EQ(host->run({"/bin/sh", "-c", "touch /tmp/mvtessard.lock && chown 65534 /tmp/mvtessard.lock"},
                        5000, &out),
              0)
        << out;
    auto a = RunningDaemon::start_plain(*host, {"-B", "-p", "33010", "-v", "debug"});
    auto b = RunningDaemon::start_plain(*host, {"-B", "-p", "33011", "-v", "debug"});
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // One of them ends with status 1; the other runs.
    RunningDaemon *ended = nullptr, *runs = nullptr;
    ASSERT_TRUE(wait_until(
        [&] {
            if (!a->process().running()) return 1;
            if (!b->process().running()) return 2;
            return 0;
        },
        [](int which) { return which != 0; }, 15000))
        << a->output() << b->output();
    ended = a->process().running() ? b.get() : a.get();
    runs = ended == a.get() ? b.get() : a.get();
    EXPECT_EQ(ended->wait_exit(5000), 1) << ended->output();
    EXPECT_TRUE(runs->wait_output("entering the main loop", 10000)) << runs->output();
    EXPECT_TRUE(runs->process().running()) << runs->output();
    runs->signal(SIGTERM);
    EXPECT_EQ(runs->wait_exit(10000), 0) << runs->output();
}

// A front end that is gone by the time the daemon writes its hello: its
// channel fails, the daemon logs it and runs on (SIGPIPE ignored); the next
// front end gets the hello and an answer.
TEST(DaemonSignals, PeerGoneWhileDaemonWrites)
{
    std::string err;
    auto host = testbed::Host::create({}, &err);
    ASSERT_NE(host, nullptr) << err;
    auto d = RunningDaemon::start_plain(*host, {"-B", "-v", "sys:debug,net:debug"});
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->wait_output("entering the main loop", 10000)) << d->output();
    int pid = d->daemon_pid();
    ASSERT_GT(pid, 0);

    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t p = status.find("SigIgn:\t");
    ASSERT_NE(p, std::string::npos);
    unsigned long long ign = std::stoull(status.substr(p + 8, 16), nullptr, 16);
    EXPECT_TRUE(ign & (1ull << (SIGPIPE - 1))) << status.substr(p, 30);

    // The daemon is held stopped while the front ends connect and leave, so
    // every one of them is gone by the time it is accepted and written to.
    const std::string peer = testbed::bin_dir() + "/daemon_ui_peer";
    std::string out;
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    int rc = exit_code(host->run({peer, "reset", "5"}, 10000, &out));
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    EXPECT_EQ(rc, 0) << out;
    // Each one's channel reports the peer gone (end of stream, a normal
    // event at debug level, or an error such as EPIPE) and is closed.
    ASSERT_TRUE(wait_until([&] { return d->output(); },
                           [](const std::string &o) {
                               size_t n = 0;
                               for (const char *m : {"control connection closed by the front end",
                                                     "control connection error: in "})
                                   for (size_t q = 0; (q = o.find(m, q)) != std::string::npos; q++)
                                       n++;
                               return n >= 5;
                           },
                           5000))
        << d->output();

    // Still there, and still serving.
    EXPECT_TRUE(d->process().running()) << d->output();
    uint8_t hello[8];
    const uint32_t magic = 0x7A716A6E, version = 5;
    std::memcpy(hello, &magic, 4);
    std::memcpy(hello + 4, &version, 4);
    char hex[17];
    for (int i = 0; i < 8; i++)
        std::snprintf(hex + 2 * i, 3, "%02x", hello[i]);
    EXPECT_EQ(exit_code(host->run({peer, "hello"}, 10000, &out)), 0) << out;
    EXPECT_EQ(out, std::string("hello ") + hex + "\nreply 1 0\n");

    d->signal(SIGTERM);
    EXPECT_EQ(d->wait_exit(10000), 0) << d->output();
}

// A usbfs device list file in the host ("/proc/bus/usb/devices" on a tmpfs
// that only the host's own mount namespace sees). The exit code of the set-up.
int make_usbfs_file(testbed::Host &host, std::string *out)
{
    return exit_code(host.run({"/bin/sh", "-c",
                               "set -e; mount --make-rprivate /; mount -t tmpfs usbfs /proc/bus; "
                               "mkdir /proc/bus/usb; echo 'T:  Bus=01 Lev=00' > /proc/bus/usb/devices"},
                              5000, out));
}

// The usbfs device list file as the hot-plug source: a plain file, which
// select() would report readable at all times. An unchanged file gives no
// notification; a change gives one, and the rescan follows it.
TEST(DaemonHotplug, UsbfsFileChangeStartsOneRescan)
{
    std::string err;
    auto host = testbed::Host::create({}, &err);
    ASSERT_NE(host, nullptr) << err;
    std::string out;
    ASSERT_EQ(make_usbfs_file(*host, &out), 0) << out;
    auto d = RunningDaemon::start_plain(*host, {"-B", "-n", "usbfs", "-v", "debug"});
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->wait_output("entering the main loop", 10000)) << d->output();
    EXPECT_NE(d->output().find("using usbfs for hotplug notifications"), std::string::npos);

    // Unchanged for a while: no notification.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(d->output().find("hotplug notification:"), std::string::npos) << d->output();

    ASSERT_EQ(host->run({"/bin/sh", "-c", "echo 'T:  Bus=01 Lev=01' >> /proc/bus/usb/devices"},
                        5000, &out),
              0)
        << out;
    // One notification within the poll period, the rescan 3 s after it.
    ASSERT_TRUE(d->wait_output("scanning devices...", 6000)) << d->output();
    std::string log = d->output();
    auto count = [&](const std::string &needle) {
        size_t n = 0;
        for (size_t q = 0; (q = log.find(needle, q)) != std::string::npos; q++)
            n++;
        return n;
    };
    EXPECT_EQ(count("usbfs device list changed"), 1u) << log;
    EXPECT_EQ(count("hotplug notification: starting a deferred action"), 1u) << log;
    EXPECT_EQ(count("hotplug notification: resetting"), 0u) << log;

    d->signal(SIGTERM);
    EXPECT_EQ(d->wait_exit(10000), 0) << d->output();
    log = d->output();
    auto pos = find_in_order(log, {"run: closing the control socket", "run: closing the usbfs device list",
                                   "run: releasing libudev", "run: releasing libusb"});
    for (size_t q : pos)
        EXPECT_NE(q, std::string::npos) << log;
    expect_no_descriptor_left(log, false);
}

// Each pass of the main loop waits at most 300 ms, less when a deferred
// action falls due sooner: seen in the timeouts the main thread hands to
// select() (traced), with the usbfs poll as a deferred action due every
// second. The device-thread counter is watched by the same wait: no pass
// polls a second time with a zero timeout (the shutdown's own drain of the
// counter may).
TEST(DaemonMainLoop, WaitIsShortenedByTheNextDeferredAction)
{
    std::string err;
    auto host = testbed::Host::create({}, &err);
    ASSERT_NE(host, nullptr) << err;
    std::string out;
    ASSERT_EQ(make_usbfs_file(*host, &out), 0) << out;
    const std::string trace = testbed::scratch_dir() + "/poll.trace";
    testbed::SpawnOptions opt;
    // LeakSanitizer cannot run under a tracer.
    opt.env = {"ASAN_OPTIONS=detect_leaks=0"};
    auto p = host->spawn({"strace", "-qq", "-o", trace, "-e", "trace=poll,ppoll", daemon_path(),
                          "-B", "-n", "usbfs", "-v", "sys:debug"},
                         opt);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->wait_output("entering the main loop", 10000)) << p->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    std::string log = p->output();
    size_t at = log.find("mvtessard pid ");
    ASSERT_NE(at, std::string::npos);
    // The pid the daemon prints is the one inside the host.
    const pid_t pid = host->outer_pid(std::atoi(log.c_str() + at + 14));
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int st = 0;
    ASSERT_TRUE(p->wait(10000, &st));
    EXPECT_EQ(exit_code(st), 0) << p->output();

    std::istringstream lines(read_file(trace));
    std::string line;
    size_t waits = 0, zero = 0, shortened = 0;
    while (std::getline(lines, line)) {
        // poll() takes milliseconds after the descriptor list and its
        // count, ppoll() a timespec.
        long us;
        if (line.rfind("ppoll(", 0) == 0) {
            size_t q = line.find("{tv_sec=");
            if (q == std::string::npos)
                continue;
            long sec = 0, nsec = 0;
            ASSERT_EQ(std::sscanf(line.c_str() + q, "{tv_sec=%ld, tv_nsec=%ld}", &sec, &nsec), 2) << line;
            us = sec * 1000000 + nsec / 1000;
        } else if (line.rfind("poll(", 0) == 0) {
            size_t q = line.find("], ");
            if (q == std::string::npos)
                continue;
            unsigned nfds = 0;
            long ms = 0;
            ASSERT_EQ(std::sscanf(line.c_str() + q + 3, "%u, %ld)", &nfds, &ms), 2) << line;
            us = ms * 1000;
        } else {
            continue;
        }
        EXPECT_LE(us, 300000) << line;
        waits++;
        if (us == 0)
            zero++;
        else if (us < 300000)
            shortened++;
    }
    EXPECT_GT(waits, 8u);
    EXPECT_LE(zero, 2u);      // no second, zero-timeout poll per pass
    EXPECT_GE(shortened, 1u); // before each usbfs poll
}

std::set<int> task_ids(int pid)
{
    std::set<int> ids;
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!dir)
        return ids;
    while (struct dirent *e = readdir(dir))
        if (e->d_name[0] != '.')
            ids.insert(std::atoi(e->d_name));
    closedir(dir);
    return ids;
}

// Whether the thread sits in its event loop's wait: a thread stopped there
// holds none of the daemon's locks, as a thread stuck in a device call would
// not.
bool waiting_in_event_loop(int pid, int tid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    if (!(f >> nr))
        return false;
    return nr == SYS_epoll_wait || nr == SYS_epoll_pwait
#ifdef SYS_epoll_pwait2
           || nr == SYS_epoll_pwait2
#endif
        ;
}

// A device thread that never ends (held stopped by the test through
// ptrace): shutdown waits for it a bounded time, logs it and the daemon
// still exits, with a failure status.
TEST(DaemonStuckThread, ShutdownGivesUpAfterTheLimit)
{
    std::string err;
    auto host = testbed::Host::create({}, &err);
    ASSERT_NE(host, nullptr) << err;
    auto d = RunningDaemon::start(*host, {"-B", "-v", "debug"}, {}, &err);
    ASSERT_NE(d, nullptr) << err;
    ASSERT_TRUE(d->wait_output("entering the main loop", 10000)) << d->output();
    const int pid = d->daemon_pid();
    ASSERT_GT(pid, 0);

    // The device thread is the one task that the plugged device adds.
    std::set<int> before = task_ids(pid);
    ASSERT_EQ(d->emu().control().plug("kbd"), 0);
    ASSERT_TRUE(d->wait_output(": successful\n", 10000)) << d->output();
    std::set<int> added;
    ASSERT_TRUE(wait_until(
        [&] {
            added.clear();
            for (int t : task_ids(pid))
                if (!before.count(t))
                    added.insert(t);
            return added.size();
        },
        [](size_t n) { return n == 1; }, 5000));
    const int tid = *added.begin();
    // It announces the device while holding the device manager's lock, which
    // shutdown takes: stop it only once it has gone on to wait for work.
    ASSERT_TRUE(wait_until([&] { return waiting_in_event_loop(pid, tid); }, [](bool b) { return b; }, 10000));

    ASSERT_EQ(ptrace(PTRACE_SEIZE, tid, nullptr, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr), 0) << std::strerror(errno);
    int st = 0;
    ASSERT_EQ(waitpid(tid, &st, __WALL), tid);
    ASSERT_TRUE(WIFSTOPPED(st));

    auto t0 = std::chrono::steady_clock::now();
    d->signal(SIGTERM);
    // Reap the traced thread once the process ends (bounded).
    bool thread_gone = false;
    for (int i = 0; i < 300 && !thread_gone; i++) {
        int r = waitpid(tid, &st, __WALL | WNOHANG);
        if (r == tid && (WIFEXITED(st) || WIFSIGNALED(st)))
            thread_gone = true;
        else if (r < 0)
            break;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    int code = d->wait_exit(10000);
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0)
                 .count();
    std::string out = d->output();
    EXPECT_TRUE(thread_gone);
    EXPECT_EQ(code, 1) << out;
    EXPECT_GE(s, 9);
    EXPECT_LE(s, 20);
    auto pos = find_in_order(out, {"run: releasing all devices",
                                   "1 device threads did not end within 10 s; leaving without them",
                                   "run: stopping the libusb event thread",
                                   "run: closing the control socket",
                                   "run: stopped with device threads left"});
    for (size_t q : pos)
        EXPECT_NE(q, std::string::npos) << out;
    // libusb is not released under a live thread.
    EXPECT_EQ(out.find("run: releasing libusb"), std::string::npos) << out;
}

// Discovery: the first datagram leaves on the first pass of the loop, to the
// peer host over the test link; with -B none is sent.
TEST(DaemonDiscovery, FirstDatagramAndDisabled)
{
    struct DCase {
        std::vector<std::string> args;
        bool expect_datagram;
        const char *hex;
    };
    const std::vector<DCase> cases = {
        // port 33000, product 0x00060200, protocol 0x00050102, no password
        {{}, true, "e8800000000206000201050000000000"},
        // port 12345 with a password
        {{"-p", "12345", "-P", "pw"}, true, "39300000000206000201050001000000"},
        {{"-B"}, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "default" : c.args[0]);
        std::string err;
        auto server = testbed::Host::create({"srv"}, &err);
        ASSERT_NE(server, nullptr) << err;
        auto client = testbed::Host::create({"cli"}, &err);
        ASSERT_NE(client, nullptr) << err;
        ASSERT_EQ(testbed::Host::link(*server, *client, "10.213.7.0/24", &err), 0) << err;

        // The listener outlasts any start-up: a loaded two-core machine may
        // take seconds to bring up the emulator and a sanitized daemon.
        auto listener = client->spawn({testbed::bin_dir() + "/daemon_udp_listen", "33001", "30000"});
        ASSERT_NE(listener, nullptr);
        ASSERT_TRUE(wait_until([&] { return listener->output(); },
                               [](const std::string &o) { return o.find("listening") != std::string::npos; },
                               5000));

        std::vector<std::string> args{"-v", "net:debug,sys:debug"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto d = RunningDaemon::start(*server, args, {}, &err);
        ASSERT_NE(d, nullptr) << err;
        if (c.expect_datagram) {
            ASSERT_TRUE(wait_until([&] { return listener->output(); },
                                   [](const std::string &o) { return o.find("datagram") != std::string::npos; },
                                   30000))
                << listener->output() << d->output();
            EXPECT_NE(listener->output().find(std::string("datagram ") + c.hex), std::string::npos)
                << listener->output();
            EXPECT_NE(d->output().find("sending discovery message"), std::string::npos);
        } else {
            // The datagram would go out as the main loop starts: nothing
            // comes in a while after that.
            ASSERT_TRUE(d->wait_output("entering the main loop", 30000)) << d->output();
            EXPECT_FALSE(listener->wait(2000));
            listener->stop();
            EXPECT_EQ(listener->output().find("datagram"), std::string::npos) << listener->output();
        }
        d->signal(SIGTERM);
        EXPECT_EQ(d->wait_exit(10000), 0) << d->output();
        // The discovery socket is closed too.
        expect_no_descriptor_left(d->output(), true);
    }
}

} // namespace
