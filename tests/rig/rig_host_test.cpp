// Isolated test hosts: private /etc and /tmp, a veth link with broadcast
// between two hosts, private abstract sockets, and a clean slate afterwards.
#include "testbed/testbed.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <filesystem>
#include <string>
#include <thread>

namespace {

// Helper programs from the build: rigutil for UDP and socket probes, tshost the command-line host
// launcher.
std::string rigutil() { return testbed::bin_dir() + "/rigutil"; }
std::string tshost() { return testbed::bin_dir() + "/tshost"; }

// Reads a whole file into a string; a file that cannot be opened gives an empty string.
std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string unique_name()
{
    std::random_device rd;
    // The pid plus a random number keeps names in /etc and /tmp apart between concurrent test
    // processes.
    return "rig-" + std::to_string(getpid()) + "-" + std::to_string(rd() % 1000000);
}

ino_t netns_of(pid_t pid)
{
    struct stat st;
    // The inode of /proc/<pid>/ns/net identifies the network namespace. It is 0 when the process
    // is gone or its entry cannot be read, and callers treat 0 as "none".
    if (stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &st) < 0) return 0;
    return st.st_ino;
}

// Processes (not zombies) whose network namespace is ns.
int count_in_netns(ino_t ns)
{
    int n = 0;
    DIR *d = opendir("/proc");
    while (dirent *e = readdir(d)) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        // Skips non-numeric /proc entries such as "self".
        if (*end || pid <= 0) continue;
        if (netns_of(pid_t(pid)) == ns) n++;
    }
    closedir(d);
    return n;
}

// Polls every 10 ms until no process is left in ns, or fails once timeout_ms has passed.
bool eventually_zero(ino_t ns, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (count_in_netns(ns) > 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::unique_ptr<testbed::Host> make_host(const std::string &name)
{
    testbed::HostOptions o;
    o.name = name;
    std::string err;
    auto h = testbed::Host::create(o, &err);
    // EXPECT rather than ASSERT, because ASSERT cannot return a value; callers check the result
    // with their own ASSERT_TRUE.
    EXPECT_TRUE(h) << err;
    return h;
}

struct BroadcastCase {
    const char *name;
    int which;   // 0: 255.255.255.255, 1: subnet broadcast, 2: peer's address
};

void PrintTo(const BroadcastCase &c, std::ostream *os) { *os << c.name; }

class HostLinkTest : public ::testing::TestWithParam<BroadcastCase> {};

TEST_P(HostLinkTest, DatagramFromOneHostArrivesOnTheOther)
{
    auto a = make_host("server");
    auto b = make_host("client");
    ASSERT_TRUE(a && b);
    std::string err;
    ASSERT_EQ(testbed::Host::link(*a, *b, "10.213.0.0/24", &err), 0) << err;
    EXPECT_EQ(a->addr(), "10.213.0.1");
    EXPECT_EQ(b->addr(), "10.213.0.2");
    EXPECT_EQ(a->broadcast(), "10.213.0.255");

    auto rx = b->spawn({rigutil(), "udp-recv", "33001", "5"});
    ASSERT_TRUE(rx);
    ASSERT_TRUE(rx->wait_output("listening", 5000)) << rx->output();
    // Picks the destination by case: 0 the limited broadcast, 1 the subnet broadcast from a, 2 b's
    // unicast address.
    std::string dest = GetParam().which == 0 ? "255.255.255.255" : GetParam().which == 1 ? a->broadcast() : b->addr();
    std::string out;
    EXPECT_EQ(testbed::exit_code(a->run({rigutil(), "udp-send", dest, "33001", "hello"}, 5000, &out)), 0) << out;
    int st = -1;
    ASSERT_TRUE(rx->wait(6000, &st));
    EXPECT_EQ(testbed::exit_code(st), 0) << rx->output();
    EXPECT_NE(rx->output().find("got 10.213.0.1 hello"), std::string::npos) << rx->output();
}

INSTANTIATE_TEST_SUITE_P(Destinations, HostLinkTest,
                         ::testing::Values(BroadcastCase{"limited_broadcast", 0}, BroadcastCase{"subnet_broadcast", 1},
                                           BroadcastCase{"unicast", 2}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(HostTest, UnlinkedHostHearsNothing)
{
    auto a = make_host("a");
    auto b = make_host("b");
    auto c = make_host("c");
    ASSERT_TRUE(a && b && c);
    // Link without an explicit subnet; only a and b share it.
    ASSERT_EQ(testbed::Host::link(*a, *b), 0);
    auto rx = c->spawn({rigutil(), "udp-recv", "33001", "1"});
    ASSERT_TRUE(rx);
    ASSERT_TRUE(rx->wait_output("listening", 5000));
    a->run({rigutil(), "udp-send", "255.255.255.255", "33001", "hello"}, 5000);
    int st = -1;
    ASSERT_TRUE(rx->wait(5000, &st));
    // c is on no link, so its receiver hears nothing and exits 1.
    EXPECT_EQ(testbed::exit_code(st), 1) << rx->output();
    // A host without a link has no route off itself at all.
    std::string out;
    EXPECT_NE(testbed::exit_code(c->run({rigutil(), "udp-send", "10.213.0.2", "33001", "x"}, 5000, &out)), 0) << out;
}

TEST(HostTest, EtcAndTmpWritesStayInTheHost)
{
    std::string name = unique_name();
    // Taken before the hosts exist, so the machine's file can be compared afterwards.
    std::string resolv_before = slurp("/etc/resolv.conf");
    auto a = make_host("a");
    auto b = make_host("b");
    ASSERT_TRUE(a && b);
    std::string out;
    int st = a->run({"/bin/sh", "-c",
                     "echo inside > /etc/" + name + " && echo t > /tmp/" + name + " && cat /etc/" + name +
                         " /etc/resolv.conf && hostname && ls -A /tmp"},
                    5000, &out);
    ASSERT_EQ(testbed::exit_code(st), 0) << out;
    // Only the new file, and the way to the build tree when it lies under /tmp.
    std::string listing = name + "\n";
    std::string build = testbed::build_dir();
    // When the build tree is under /tmp, its top directory is visible in the host's /tmp. For
    // example, /tmp/b1/out gives top "b1". The two names are placed in the order ls sorts them.
    if (build.rfind("/tmp/", 0) == 0) {
        std::string top = build.substr(5, build.find('/', 5) - 5);
        listing = top < name ? top + "\n" + name + "\n" : name + "\n" + top + "\n";
    }
    EXPECT_EQ(out, "inside\nnameserver 127.0.0.1\na\n" + listing);
    // Not in the other host, not on the machine.
    EXPECT_NE(testbed::exit_code(b->run({"/bin/sh", "-c", "test -e /etc/" + name + " || test -e /tmp/" + name}, 5000)), 0);
    // Nothing written inside the host reaches the machine's /etc or /tmp.
    EXPECT_NE(access(("/etc/" + name).c_str(), F_OK), 0);
    EXPECT_NE(access(("/tmp/" + name).c_str(), F_OK), 0);
    EXPECT_EQ(slurp("/etc/resolv.conf"), resolv_before);
    // Still there for the host's next command.
    EXPECT_EQ(testbed::exit_code(a->run({"/bin/cat", "/etc/" + name, "/tmp/" + name}, 5000, &out)), 0) << out;
}

// Wherever the build tree lives (under /tmp too), a host runs its programs
// from the caller's working directory, relative paths and all.
TEST(HostTest, KeepsWorkingDirectoryAndBuildTree)
{
    std::string dir = testbed::scratch_dir() + "/cwd";
    // mkdir must create the directory, so the scratch directory starts without "cwd".
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    auto a = make_host("a");
    ASSERT_TRUE(a);
    testbed::SpawnOptions so;
    so.cwd = dir;
    std::string out;
    int st = a->run({"/bin/sh", "-c", "pwd && test -x " + testbed::bin_dir() + "/tshost && echo found"}, 5000, &out, so);
    ASSERT_EQ(testbed::exit_code(st), 0) << out;
    EXPECT_EQ(out, dir + "\nfound\n");

    // tshost itself, given a command relative to the caller's directory.
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    // The path to rigutil relative to the test's own working directory; tshost must resolve it
    // from the caller's directory.
    std::string rel = std::filesystem::relative(testbed::bin_dir() + "/rigutil", here).string();
    st = testbed::run({tshost(), "--", rel, "udp-send", "127.0.0.1", "9", "x"}, 10000, &out);
    EXPECT_EQ(testbed::exit_code(st), 0) << rel << ": " << out;
}

// Each host has its own process table: a program looking for processes by
// name finds only the host's own, and stopping "its" daemon by name cannot
// reach another host's or the machine's.
TEST(HostTest, ProcessTableIsPerHost)
{
    auto a = make_host("a");
    auto b = make_host("b");
    ASSERT_TRUE(a && b);
    auto in_b = b->spawn({"sleep", "100"});
    auto here = testbed::spawn({"sleep", "100"});
    ASSERT_TRUE(in_b && here);
    std::string out;
    // One sleep in a: its own, found; b's and the machine's are not.
    int st = a->run({"/bin/sh", "-c", "sleep 100 & pgrep -x sleep; echo $!; pgrep -c -x sleep; kill $!"}, 5000, &out);
    ASSERT_EQ(testbed::exit_code(st), 0) << out;
    // The script's three lines are read in order: the pid pgrep found, the pid of the sleep it
    // started ($!), and pgrep's count.
    std::istringstream lines(out);
    std::string found, started, count;
    std::getline(lines, found);
    std::getline(lines, started);
    std::getline(lines, count);
    EXPECT_EQ(found, started) << out;
    EXPECT_EQ(count, "1") << out;
    // pkill in b ends b's sleep only.
    EXPECT_EQ(testbed::exit_code(b->run({"pkill", "-x", "sleep"}, 5000)), 0);
    // pkill exits 0 only if it matched something. b's sleep ends while the machine's keeps
    // running.
    EXPECT_TRUE(in_b->wait(5000));
    EXPECT_TRUE(here->running());
    // The host's init is pid 1; what a program of the host sees as a pid
    // maps back to the same process here.
    auto c = make_host("c");
    ASSERT_TRUE(c);
    // A fresh host c lists exactly two processes: init as pid 1, then ps itself. An empty rest
    // means nothing else is visible.
    ASSERT_EQ(testbed::exit_code(c->run({"ps", "-e", "-o", "pid=,comm="}, 5000, &out)), 0);
    std::istringstream ps(out);
    std::string first, second, rest;
    std::getline(ps, first);
    std::getline(ps, second);
    std::getline(ps, rest, '\0');
    EXPECT_EQ(std::stol(first), 1) << out;
    EXPECT_NE(second.find(" ps"), std::string::npos) << out;
    EXPECT_EQ(rest, "") << out;
    // echo $$ prints the shell's pid as the host sees it, and exec keeps that process as sleep, so
    // outer_pid must map it back to sh->pid().
    auto sh = a->spawn({"/bin/sh", "-c", "echo $$; exec sleep 100"});
    ASSERT_TRUE(sh && sh->wait_output("\n", 5000));
    EXPECT_EQ(a->outer_pid(pid_t(std::stol(sh->output()))), sh->pid());
}

// The host's init passes a stop signal on to every process of the host, and
// reaps the host's orphans.
TEST(HostTest, InitForwardsStopSignalsAndReapsOrphans)
{
    auto a = make_host("a");
    ASSERT_TRUE(a);
    // The subshell exits right after backgrounding sleep 0.2, which orphans it. The script then
    // polls up to 100 × 0.1 s for the zombie count to reach 0 and prints it.
    std::string out;
    // An orphan (its parent gone) ends and leaves no zombie behind.
    ASSERT_EQ(testbed::exit_code(a->run({"/bin/sh", "-c",
                                         "(sleep 0.2 &); sleep 0.5; for i in $(seq 100); do "
                                         "n=$(ps -e -o stat= | grep -c '^Z'); [ $n = 0 ] && break; sleep 0.1; done; echo $n"},
                                        20000, &out)),
              0);
    EXPECT_EQ(out, "0\n");
    auto p = a->spawn({"/bin/sh", "-c", "trap 'echo got TERM; exit 0' TERM; echo ready; while :; do sleep 0.1; done"});
    ASSERT_TRUE(p && p->wait_output("ready", 5000));
    // SIGTERM to the host's init, from here.
    const pid_t init = a->outer_pid(1);
    // outer_pid(1) is the host's init as seen from the test process, and the SIGTERM is sent to it
    // from here.
    ASSERT_GT(init, 0);
    ASSERT_EQ(kill(init, SIGTERM), 0);
    EXPECT_TRUE(p->wait_output("got TERM", 10000)) << p->output();
}

TEST(HostTest, AbstractSocketNamesArePerHost)
{
    auto a = make_host("a");
    auto b = make_host("b");
    ASSERT_TRUE(a && b);
    // Both bind the same abstract name at once; each succeeds only because the two hosts keep
    // separate abstract namespaces.
    auto pa = a->spawn({rigutil(), "abstract-bind", "mvtessarui", "5"});
    auto pb = b->spawn({rigutil(), "abstract-bind", "mvtessarui", "5"});
    ASSERT_TRUE(pa && pb);
    EXPECT_TRUE(pa->wait_output("bound", 5000)) << pa->output();
    EXPECT_TRUE(pb->wait_output("bound", 5000)) << pb->output();
}

TEST(HostTest, RunsCommandsUnprivileged)
{
    auto a = make_host("a");
    ASSERT_TRUE(a);
    testbed::SpawnOptions so;
    so.uid = 65534;
    so.gid = 65534;
    std::string out;
    // The write to /etc must fail for uid 65534, and the test expects status 2, with id's output
    // first. substr(0, 6) is "65534\n".
    ASSERT_EQ(testbed::exit_code(a->run({"/bin/sh", "-c", "id -u; echo x > /etc/nope"}, 5000, &out, so)), 2) << out;
    EXPECT_EQ(out.substr(0, 6), "65534\n");
}

TEST(HostTest, NothingIsLeftBehind)
{
    // Snapshot taken before any host exists, compared once both are destroyed.
    std::string mounts_before = slurp("/proc/self/mountinfo");
    ino_t ns;
    pid_t holder;
    {
        auto a = make_host("a");
        auto b = make_host("b");
        ASSERT_TRUE(a && b);
        ASSERT_EQ(testbed::Host::link(*a, *b), 0);
        ns = netns_of(a->holder());
        // holder() is a process of host a, whose network namespace is tracked after the hosts go.
        holder = a->holder();
        // A detached process (its own session, not our child) must go too.
        std::string out;
        ASSERT_EQ(testbed::exit_code(a->run({"/bin/sh", "-c", "setsid sleep 100 </dev/null >/dev/null 2>&1 & echo started"},
                                            5000, &out)),
                  0);
        // At least the holder and the detached sleep are in a's namespace while the hosts live.
        EXPECT_GE(count_in_netns(ns), 2);
    }
    EXPECT_TRUE(eventually_zero(ns, 3000));
    // kill with signal 0 only checks existence; it must fail because the holder is gone.
    EXPECT_NE(kill(holder, 0), 0);
    EXPECT_EQ(slurp("/proc/self/mountinfo"), mounts_before);
    std::string links;
    testbed::run({"ip", "-br", "link"}, 5000, &links);
    // No link named tb0 may remain on the machine.
    EXPECT_EQ(links.find("tb0"), std::string::npos) << links;
}

TEST(HostTest, KilledTshostStillCleansUp)
{
    auto p = testbed::spawn({tshost(), "--", "/bin/sh", "-c", "setsid sleep 100 </dev/null >/dev/null 2>&1 & echo up; sleep 100"});
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->wait_output("up", 5000)) << p->output();
    // Find the host's namespace through tshost's children.
    ino_t own = netns_of(getpid()), ns = 0;
    // Scans /proc for a child of tshost whose network namespace differs from the test's own, which
    // is the host's namespace.
    DIR *d = opendir("/proc");
    while (dirent *e = readdir(d)) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        if (*end || pid <= 0) continue;
        std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        // The fields after the last ')' are state then ppid. Searching from the right keeps a ')'
        // or space inside the command name from shifting them.
        size_t rp = stat.rfind(')');
        if (rp == std::string::npos) continue;
        long ppid = 0;
        char state;
        sscanf(stat.c_str() + rp + 2, "%c %ld", &state, &ppid);
        ino_t n = netns_of(pid_t(pid));
        if (ppid == p->pid() && n && n != own) ns = n;
    }
    closedir(d);
    ASSERT_NE(ns, 0u);
    EXPECT_GE(count_in_netns(ns), 2);
    // tshost gets no chance to clean up, yet its host's processes must still all be gone.
    p->signal(SIGKILL);
    p->wait(5000);
    EXPECT_TRUE(eventually_zero(ns, 3000));
}

struct CliCase {
    const char *name;
    std::vector<std::string> args;
    int exit;
};

void PrintTo(const CliCase &c, std::ostream *os) { *os << c.name; }

class TshostCliTest : public ::testing::TestWithParam<CliCase> {};

TEST_P(TshostCliTest, ExitStatus)
{
    std::vector<std::string> argv = {tshost()};
    for (std::string a : GetParam().args) {
        // Replaces every RIGUTIL in the argument with the full path (7 is its length). a is a
        // copy, so the parameter itself is unchanged.
        for (size_t at; (at = a.find("RIGUTIL")) != std::string::npos;) a.replace(at, 7, rigutil());
        argv.push_back(a);
    }
    std::string out;
    int st = testbed::run(argv, 15000, &out);
    EXPECT_EQ(testbed::exit_code(st), GetParam().exit) << out;
}

// Expected statuses: the command's own status passes through (3), 124 on timeout, 125 for tshost's
// own errors, 127 when the program is missing. The peer_broadcast case sends ten datagrams 0.2 s
// apart while the main command listens.
INSTANTIATE_TEST_SUITE_P(
    Cases, TshostCliTest,
    ::testing::Values(
        CliCase{"command_status", {"--", "/bin/sh", "-c", "exit 3"}, 3},
        CliCase{"timeout", {"--timeout", "1", "--", "sleep", "10"}, 124},
        CliCase{"bad_option", {"--bogus", "x", "--", "true"}, 125},
        CliCase{"no_command", {"--name", "x"}, 125},
        CliCase{"bad_user", {"--user", "no-such-user-rig", "--", "true"}, 125},
        CliCase{"bad_subnet", {"--peer", "true", "--subnet", "10.1.2.3", "--", "true"}, 125},
        CliCase{"missing_program", {"--", "/nonexistent/program"}, 127},
        CliCase{"user_by_number", {"--user", "65534", "--", "/bin/sh", "-c", "test $(id -u) = 65534"}, 0},
        // The peer broadcasts (bounded), the main command must hear it.
        CliCase{"peer_broadcast",
                {"--peer", "for i in 1 2 3 4 5 6 7 8 9 10; do RIGUTIL udp-send 255.255.255.255 33001 hi; sleep 0.2; done",
                 "--", "RIGUTIL", "udp-recv", "33001", "5"},
                0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(TshostTest, ServerUnderEmulatorInsideAHostInOneCommand)
{
    std::string out;
    // Nests three programs in one command line: tshost runs usbemu, which runs usbprobe, each
    // separated by "--".
    int st = testbed::run({tshost(), "--", testbed::bin_dir() + "/usbemu", "--device", "msc", "--",
                           testbed::bin_dir() + "/usbprobe", "msc", "1209:0d01"},
                          30000, &out);
    EXPECT_EQ(testbed::exit_code(st), 0) << out;
    EXPECT_NE(out.find("write-read 65536 bytes equal"), std::string::npos) << out;
}

} // namespace
