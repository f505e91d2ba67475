// The whole system under faults: a server host sharing an emulated stick, a
// client host whose client daemon connects it, and on the client host a
// libusb program writing a pattern unique to each round to the stick and
// reading it back through both daemons (usbcheck rounds). Each case of the
// table puts one fault in force for a while, then undoes it, and asserts:
// no read came back corrupt, the stick serves rounds again within a bound
// after the fault ended, every kernel request was completed (the
// controller's violation record is empty), and both daemons' descriptors
// and memory are back near what they were before the fault.
//
// Long cases (a 75 s link outage, 200 plug cycles) run only with
// TESSAR_FAULT_LONG=1 (scripts/test.sh sets it for the normal build).
#include <gtest/gtest.h>

#include <signal.h>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "../client/client_libusb_chain.h"
#include "../client/usb_rounds.h"
#include "testbed/fault.h"

namespace {

bool long_cases()
{
    const char *v = getenv("TESSAR_FAULT_LONG");
    return v && *v && strcmp(v, "0") != 0;
}

using libusb_chain::Chain;
using usb_rounds::parse_totals;
using usb_rounds::Totals;
using usb_rounds::wait_good_round;
using namespace std::chrono_literals;

constexpr const char *kStick = "1209:0d01";

#ifdef __SANITIZE_ADDRESS__
// A daemon built with the address sanitizer holds freed memory back.
constexpr bool kRssChecked = false;
#else
constexpr bool kRssChecked = true;
#endif

// Ends the rounds and checks what every case asserts at its end: nothing
// read back differed, and the kernel link's rules were all kept. Fills *t
// with the rounds' totals.
void end_rounds(testbed::Process &rounds, Chain &chain, Totals *t)
{
    rounds.signal(SIGTERM);
    int st = -1;
    ASSERT_TRUE(rounds.wait(40000, &st)) << rounds.output();
    *t = parse_totals(rounds.output());
    EXPECT_EQ(t->corrupt, 0) << rounds.output();
    EXPECT_EQ(chain.violations(), "");
}

struct Daemons {
    pid_t server = -1, client = -1;
};

// A folder standing in for the build's bin folder in which the two daemons
// are scripts that start the real daemon again when it was killed with
// SIGKILL (at most four times); everything else links to the real program.
// The daemon itself is then the script's child of the same name.
std::string restarting_bin_dir()
{
    const std::string real = testbed::bin_dir();
    const std::string dir = testbed::scratch_dir() + "/restarting-bin";
    std::string script = "set -e; mkdir -p " + dir + "; for f in " + real + "/*; do ln -sf \"$f\" " + dir +
                         "/; done; ";
    for (const char *d : {"mvtessard", "mqtessard"}) {
        const std::string path = dir + "/" + d;
        script += "rm -f " + path + "; printf '%s\\n' '#!/bin/sh' 'n=0' "
                  "'while [ $n -lt 4 ]; do " + real + "/" + d + " \"$@\"; st=$?; "
                  "[ $st -eq 137 ] || exit $st; n=$((n+1)); done' > " + path + "; chmod 755 " + path + "; ";
    }
    std::string out;
    if (testbed::run({"sh", "-c", script}, 10000, &out) != 0)
        return "";
    return dir;
}

// The daemon's pid: the real daemon below the restarting script when there
// is one.
pid_t daemon_pid(const char *name, bool restarting)
{
    pid_t p = testbed::find_descendant(getpid(), name);
    return restarting && p > 0 ? testbed::find_descendant(p, name) : p;
}

struct Usage {
    int fds = -1;
    long rss = -1;
};

Usage usage(pid_t pid)
{
    return {testbed::fd_count(pid), testbed::rss_kib(pid)};
}

// One fault: put in force for hold, given the chain and the daemons' pids;
// the returned object undoes it when destroyed.
using Fault = std::function<std::shared_ptr<void>(Chain &, const Daemons &, std::string *err)>;

struct Case {
    const char *name;
    Fault fault;
    std::chrono::milliseconds hold;
    std::chrono::seconds recover;   // the stick serves again within this after the fault ends
    bool long_case = false;
    bool restarting = false;        // the daemons are started again when killed
    bool relay = false;             // the client daemon reaches the server through tcpdelay
};

Fault loss(double p)
{
    return [p](Chain &c, const Daemons &, std::string *err) -> std::shared_ptr<void> {
        std::shared_ptr<testbed::PacketLoss> a = testbed::PacketLoss::start(c.server_host(), p, err);
        std::shared_ptr<testbed::PacketLoss> b = a ? testbed::PacketLoss::start(c.client_host(), p, err) : nullptr;
        if (!a || !b)
            return nullptr;
        return std::make_shared<std::pair<decltype(a), decltype(b)>>(a, b);
    };
}

Fault link_down()
{
    return [](Chain &c, const Daemons &, std::string *err) -> std::shared_ptr<void> {
        std::shared_ptr<testbed::LinkDown> d = testbed::LinkDown::start(c.client_host(), err);
        return d;
    };
}

// Every byte between the daemons held `ms` longer each way, in the relay
// between the hosts.
Fault added_delay(int ms)
{
    return [ms](Chain &c, const Daemons &, std::string *err) -> std::shared_ptr<void> {
        if (!c.relay()) {
            *err = "no relay between the hosts";
            return nullptr;
        }
        std::shared_ptr<testbed::AddedDelay> d = testbed::AddedDelay::start(*c.relay(), c.relay_delay_file(), ms, err);
        return d;
    };
}

// Packets reordered on the link both ways. When undone, the hosts' TCP
// must have seen segments out of order: proof that the fault was in force.
Fault reordered(double p)
{
    struct Held {
        Chain &chain;
        long before;
        std::unique_ptr<testbed::Reorder> a, b;
        ~Held()
        {
            const long after = testbed::tcp_out_of_order(chain.server_host()) +
                               testbed::tcp_out_of_order(chain.client_host());
            EXPECT_GT(after, before) << "no segment arrived out of order";
            printf("reordering: %ld segments arrived out of order\n", after - before);
        }
    };
    return [p](Chain &c, const Daemons &, std::string *err) -> std::shared_ptr<void> {
        const long before = testbed::tcp_out_of_order(c.server_host()) + testbed::tcp_out_of_order(c.client_host());
        auto a = testbed::Reorder::start(c.server_host(), p, err);
        auto b = a ? testbed::Reorder::start(c.client_host(), p, err) : nullptr;
        if (!a || !b)
            return nullptr;
        return std::shared_ptr<Held>(new Held{c, before, std::move(a), std::move(b)});
    };
}

Fault stopped(bool server)
{
    return [server](Chain &, const Daemons &d, std::string *err) -> std::shared_ptr<void> {
        std::shared_ptr<testbed::Stopped> s = testbed::Stopped::start(server ? d.server : d.client, err);
        return s;
    };
}

// SIGKILL to a daemon; the script around it starts it again at once.
Fault killed(bool server)
{
    return [server](Chain &, const Daemons &d, std::string *err) -> std::shared_ptr<void> {
        const pid_t pid = server ? d.server : d.client;
        if (kill(pid, SIGKILL) != 0) {
            *err = "cannot kill " + std::to_string(pid);
            return nullptr;
        }
        return std::make_shared<int>(0);
    };
}

// Raw TCP connections from the client host to the server's port, held
// (without a word) while the real client is served; undoing closes them.
Fault raw_connections(int count)
{
    return [count](Chain &c, const Daemons &, std::string *err) -> std::shared_ptr<void> {
        const std::string py =
            "import resource, socket, sys, time\n"
            "resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))\n"
            "held = []\n"
            "for i in range(" + std::to_string(count) + "):\n"
            "    try:\n"
            "        held.append(socket.create_connection(('" + c.server_host().addr() + "', 33000), 2))\n"
            "    except OSError:\n"
            "        pass\n"
            "print('held', len(held), flush=True)\n"
            "time.sleep(600)\n";
        std::shared_ptr<testbed::Process> p = c.client_host().spawn({"python3", "-c", py});
        if (!p || !p->wait_output("held", 60000)) {
            *err = "cannot open the connections: " + (p ? p->output() : std::string());
            return nullptr;
        }
        printf("raw connections: %s", p->output().c_str());
        return p;
    };
}

// The stick pulled out while rounds are in flight; undoing plugs a new
// stick (same model, a new device number) on the same port.
Fault surprise_unplug()
{
    return [](Chain &c, const Daemons &, std::string *err) -> std::shared_ptr<void> {
        if (c.server_emu().unplug("stick", true) != 0) {
            *err = "unplug failed";
            return nullptr;
        }
        testbed::EmuControl *emu = &c.server_emu();
        return std::shared_ptr<void>(nullptr, [emu](void *) { emu->plug("msc:id=stick2,port=1,size=2M"); });
    };
}

const Case kCases[] = {
    {"loss_1_percent", loss(0.01), 8000ms, 60s},
    {"loss_10_percent", loss(0.10), 8000ms, 60s},
    {"delay_200ms", added_delay(200), 8000ms, 60s, false, false, true},
    {"reordering", reordered(0.25), 8000ms, 60s},
    {"link_down_5s", link_down(), 5000ms, 90s},
    {"server_stopped_5s", stopped(true), 5000ms, 60s},
    {"client_stopped_5s", stopped(false), 5000ms, 60s},
    {"device_unplugged_mid_transfer", surprise_unplug(), 2000ms, 60s},
    {"raw_connections_1000", raw_connections(1000), 5000ms, 60s},
    {"server_killed_restarted", killed(true), 1000ms, 90s, false, true},
    {"client_killed_restarted", killed(false), 1000ms, 90s, false, true},
    {"link_down_75s", link_down(), 75000ms, 120s, true},
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class FaultMatrix : public ::testing::TestWithParam<Case> {};

TEST_P(FaultMatrix, DataChecked)
{
    const Case &k = GetParam();
    if (k.long_case && !long_cases())
        GTEST_SKIP() << "long case: set TESSAR_FAULT_LONG=1";
    std::string err;
    if (k.restarting) {
        const std::string dir = restarting_bin_dir();
        ASSERT_FALSE(dir.empty());
        setenv("TESTBED_BIN_DIR", dir.c_str(), 1);
    }
    auto chain = Chain::start({"msc:id=stick,port=1,size=2M"}, &err, true, {}, k.relay ? 0 : -1);
    unsetenv("TESTBED_BIN_DIR");
    ASSERT_TRUE(chain) << err;
    Daemons d;
    d.server = daemon_pid("mvtessard", k.restarting);
    d.client = daemon_pid("mqtessard", k.restarting);
    ASSERT_GT(d.server, 0);
    ASSERT_GT(d.client, 0);

    auto rounds = chain->client_spawn({libusb_chain::bin("usbcheck"), "rounds", kStick, "220"});
    ASSERT_TRUE(rounds);
    ASSERT_TRUE(wait_good_round(*rounds, 0, 60s)) << rounds->output() << "\n--- client:\n" << chain->client_log();
    // Let the data flow a little before the baseline is taken.
    const size_t warm = rounds->output().size();
    ASSERT_TRUE(wait_good_round(*rounds, warm, 30s)) << rounds->output();
    const Usage server0 = usage(d.server), client0 = usage(d.client);

    {
        std::shared_ptr<void> fault = k.fault(*chain, d, &err);
        ASSERT_TRUE(fault || err.empty()) << err;
        std::this_thread::sleep_for(k.hold);   // the fault's duration, not a wait for a result
    }
    const size_t after = rounds->output().size();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_good_round(*rounds, after, k.recover))
        << "no good round within " << k.recover.count() << " s after the fault ended\n"
        << rounds->output().substr(after) << "\n--- client:\n" << chain->client_log() << "\n--- server:\n"
        << chain->server_log();
    const auto back_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // A few more rounds, then the totals.
    wait_good_round(*rounds, rounds->output().size(), 30s);
    Totals t;
    ASSERT_NO_FATAL_FAILURE(end_rounds(*rounds, *chain, &t));
    EXPECT_GT(t.ok, 0);
    // A killed daemon is a new process now.
    const pid_t server_before = d.server, client_before = d.client;
    d.server = daemon_pid("mvtessard", k.restarting);
    d.client = daemon_pid("mqtessard", k.restarting);
    if (k.restarting) {
        EXPECT_TRUE(d.server != server_before || d.client != client_before) << "no daemon was restarted";
    }

    // Descriptors and memory of both daemons back near their baseline once
    // the program has ended its use of the stick.
    auto settled = [&](pid_t pid, const Usage &base) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        Usage u;
        do {
            u = usage(pid);
            if (u.fds >= 0 && u.fds <= base.fds + 2 && (!kRssChecked || u.rss <= base.rss + base.rss / 2 + 16384))
                return std::string();
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < end);
        return "fds " + std::to_string(base.fds) + " -> " + std::to_string(u.fds) + ", rss KiB " +
               std::to_string(base.rss) + " -> " + std::to_string(u.rss);
    };
    EXPECT_EQ(settled(d.server, server0), "") << "server daemon";
    EXPECT_EQ(settled(d.client, client0), "") << "client daemon";
    printf("figures %s: back after %lld ms; rounds %ld ok %ld errors %ld corrupt %ld opens %ld; "
           "server fds %d->%d rss %ld->%ld KiB; client fds %d->%d rss %ld->%ld KiB\n",
           k.name, (long long)back_ms, t.rounds, t.ok, t.errors, t.corrupt, t.opens, server0.fds,
           usage(d.server).fds, server0.rss, usage(d.server).rss, client0.fds, usage(d.client).fds, client0.rss,
           usage(d.client).rss);
}

// Plug and unplug cycles of the stick with auto-connect while the rounds
// run: after each, the stick comes back on the client host and serves
// rounds; at the end the server lists one device and the client host's
// controller has one configured port.
void plug_cycles(int cycles)
{
    std::string err;
    auto chain = Chain::start({"msc:id=stick0,port=1,size=2M"}, &err);
    ASSERT_TRUE(chain) << err;
    const pid_t server = daemon_pid("mvtessard", false), client = daemon_pid("mqtessard", false);
    auto rounds = chain->client_spawn({libusb_chain::bin("usbcheck"), "rounds", kStick, "3000"});
    ASSERT_TRUE(rounds);
    ASSERT_TRUE(wait_good_round(*rounds, 0, 60s)) << rounds->output();
    const Usage server0 = usage(server), client0 = usage(client);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < cycles; i++) {
        const size_t at = rounds->output().size();
        ASSERT_EQ(chain->server_emu().unplug("stick" + std::to_string(i), i % 2 == 0), 0) << "cycle " << i;
        ASSERT_EQ(chain->server_emu().plug("msc:id=stick" + std::to_string(i + 1) + ",port=1,size=2M"), 0);
        ASSERT_TRUE(wait_good_round(*rounds, at, 60s))
            << "cycle " << i << ": no good round\n" << rounds->output().substr(at) << "\n--- client:\n"
            << chain->client_log();
    }
    const auto per_cycle =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count() /
        cycles;
    Totals t;
    ASSERT_NO_FATAL_FAILURE(end_rounds(*rounds, *chain, &t));
    // The server lists one device; the client host has one configured port.
    int code = -1;
    const std::string list = chain->server_run({libusb_chain::bin("server-cli"), "list"}, 20000, &code);
    EXPECT_EQ(code, 0) << list;
    std::vector<std::string> ports;
    ASSERT_EQ(chain->vhc().command("devices", &ports), 0);
    EXPECT_EQ(ports.size(), 1u);
    if (!ports.empty()) {
        EXPECT_NE(ports[0].find("state configured"), std::string::npos) << ports[0];
    }
    size_t listed = 0;
    for (size_t p = 0; (p = list.find("1209:0d01", p)) != std::string::npos; p++)
        listed++;
    EXPECT_EQ(listed, 1u) << list;
    const Usage server1 = usage(server), client1 = usage(client);
    EXPECT_LE(server1.fds, server0.fds + 2);
    EXPECT_LE(client1.fds, client0.fds + 2);
    if (kRssChecked) {
        EXPECT_LE(server1.rss, server0.rss + server0.rss / 2 + 16384);
        EXPECT_LE(client1.rss, client0.rss + client0.rss / 2 + 16384);
    }
    printf("figures plug_cycles: %d cycles, %lld ms each; rounds %ld ok %ld errors %ld corrupt %ld opens %ld; "
           "server fds %d->%d rss %ld->%ld KiB; client fds %d->%d rss %ld->%ld KiB\nserver list:\n%s",
           cycles, (long long)per_cycle, t.rounds, t.ok, t.errors, t.corrupt, t.opens, server0.fds, server1.fds,
           server0.rss, server1.rss, client0.fds, client1.fds, client0.rss, client1.rss, list.c_str());
}

TEST(FaultCycles, PlugUnplugWhileDataFlows)
{
    plug_cycles(10);
}

// The long run: 200 cycles as eight tests of 25, each in hosts of its own,
// so that ctest spreads them and no host outlives its limit.
class FaultCyclesLong : public ::testing::TestWithParam<int> {};

TEST_P(FaultCyclesLong, PlugUnplugWhileDataFlows)
{
    if (!long_cases())
        GTEST_SKIP() << "long case: set TESSAR_FAULT_LONG=1";
    plug_cycles(25);
}

INSTANTIATE_TEST_SUITE_P(Parts, FaultCyclesLong, ::testing::Range(1, 9));

// The client daemon's settings database read-only while data flows: a
// change of the settings fails with an error the user sees, nothing stored
// is lost, the stick keeps serving; once writable again the change goes in.
TEST(FaultSettings, ReadOnlyDatabaseWhileDataFlows)
{
    std::string err;
    auto chain = Chain::start({"msc:id=stick,port=1,size=2M"}, &err);
    ASSERT_TRUE(chain) << err;
    auto rounds = chain->client_spawn({libusb_chain::bin("usbcheck"), "rounds", kStick, "300"});
    ASSERT_TRUE(rounds);
    ASSERT_TRUE(wait_good_round(*rounds, 0, 60s)) << rounds->output();
    testbed::Host &client = chain->client_host();
    const std::string cli = libusb_chain::bin("client-cli");
    std::string out;
    ASSERT_EQ(client.run({"sh", "-c",
                          "mount --bind /etc/mqtessar.db /etc/mqtessar.db && "
                          "mount -o remount,bind,ro /etc/mqtessar.db"},
                         10000, &out),
              0)
        << out;
    int st = client.run({cli, "server", "add", "10.213.0.77"}, 30000, &out);
    EXPECT_NE(testbed::exit_code(st), 0) << out;
    EXPECT_FALSE(out.empty()) << "no message for the user";
    const std::string during = out;
    const size_t at = rounds->output().size();
    EXPECT_TRUE(wait_good_round(*rounds, at, 30s)) << rounds->output().substr(at);
    ASSERT_EQ(client.run({"umount", "/etc/mqtessar.db"}, 10000, &out), 0) << out;

    // Nothing lost: the server of the settings is still there.
    const std::string exported = testbed::scratch_dir() + "/ro-export-" + std::to_string(getpid()) + ".conf";
    st = client.run({cli, "export", exported}, 30000, &out);
    EXPECT_EQ(testbed::exit_code(st), 0) << out;
    std::string text;
    client.run({"cat", exported}, 5000, &text);
    EXPECT_NE(text.find(chain->server_host().addr()), std::string::npos) << text;
    // Writable again: the change goes in (the added server itself does not
    // exist, so its connection fails afterwards).
    client.run({cli, "server", "add", "10.213.0.77"}, 30000, &out);
    EXPECT_NE(out.find("added successfully"), std::string::npos) << out;
    Totals t;
    ASSERT_NO_FATAL_FAILURE(end_rounds(*rounds, *chain, &t));
    printf("figures settings_read_only: client-cli said: %s", during.c_str());
}

// The settings database of either daemon full or damaged while data
// flows. A change of the settings then fails with a message for the user;
// the daemon keeps running and serving; nothing stored is lost (a damaged
// file is left as it was, never replaced); once the database is sound again
// (space freed, the file restored) the change goes in next to what was
// there.
enum class DbFault { Full, HeaderDamaged, PagesDamaged };

struct SettingsCase {
    const char *name;
    bool server;        // the server daemon's database, else the client's
    DbFault fault;
};

const SettingsCase kSettingsCases[] = {
    {"client_full", false, DbFault::Full},
    {"server_full", true, DbFault::Full},
    {"client_header_damaged", false, DbFault::HeaderDamaged},
    {"server_header_damaged", true, DbFault::HeaderDamaged},
    {"client_pages_damaged", false, DbFault::PagesDamaged},
    {"server_pages_damaged", true, DbFault::PagesDamaged},
};

void PrintTo(const SettingsCase &c, std::ostream *os)
{
    *os << c.name;
}

// Damages a database file in place: its header, or every page after the
// first (the schema stays readable, the tables do not).
std::vector<std::string> damage(const std::string &path, DbFault how)
{
    const std::string py =
        how == DbFault::HeaderDamaged
            ? "import sys\nf = open(sys.argv[1], 'r+b')\nf.write(b'this is no database, damaged on purpose. ' * 3)\n"
            : "import sys\nf = open(sys.argv[1], 'r+b')\nhead = f.read(100)\n"
              "size = int.from_bytes(head[16:18], 'big') or 65536\nf.seek(0, 2)\nend = f.tell()\n"
              "assert end > size, 'a single page'\nf.seek(size)\nf.write(bytes([0xa5]) * (end - size))\n";
    return {"python3", "-c", py, path};
}

class FaultSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(FaultSettings, ChangeFailsNothingLost)
{
    const SettingsCase &k = GetParam();
    std::string err;
    auto chain = Chain::start({"msc:id=stick,port=1,size=2M"}, &err);
    ASSERT_TRUE(chain) << err;
    const pid_t daemon = daemon_pid(k.server ? "mvtessard" : "mqtessard", false);
    ASSERT_GT(daemon, 0);
    auto rounds = chain->client_spawn({libusb_chain::bin("usbcheck"), "rounds", kStick, "250"});
    ASSERT_TRUE(rounds);
    ASSERT_TRUE(wait_good_round(*rounds, 0, 60s)) << rounds->output();

    testbed::Host &host = k.server ? chain->server_host() : chain->client_host();
    const std::string db = k.server ? "/etc/mvtessar.db" : "/etc/mqtessar.db";
    // A change of the settings through the daemon, and what the database
    // must hold: the sharing rules the server was started with, the server
    // the client daemon connects.
    auto change = [&](const std::string &addr, int *code) {
        if (k.server)
            return chain->server_run({libusb_chain::bin("server-cli"), "callback", "add", addr}, 30000, code);
        std::string out;
        *code = testbed::exit_code(host.run({libusb_chain::bin("client-cli"), "server", "add", addr}, 30000, &out));
        return out;
    };
    const std::string held_query =
        k.server ? "PRAGMA integrity_check; SELECT count(*) FROM tab_dev; SELECT count(*) FROM tab_cbc;"
                 : "PRAGMA integrity_check; SELECT name FROM servers3 ORDER BY name;";
    auto held = [&] {
        std::string out;
        host.run({"sqlite3", db, held_query}, 20000, &out);
        return out;
    };
    const std::string before = held();
    ASSERT_EQ(before, k.server ? "ok\n6\n0\n" : "ok\n" + chain->server_host().addr() + "\n");
    const std::string good_copy = "/tmp/settings-good.db", damaged_copy = "/tmp/settings-damaged.db";
    std::string out;

    int code = -1;
    std::string said;
    {
        std::shared_ptr<void> fault;
        if (k.fault == DbFault::Full) {
            fault = testbed::EtcFull::start(host, {db}, &err);
            ASSERT_TRUE(fault) << err;
        } else {
            ASSERT_EQ(host.run({"cp", db, good_copy}, 10000, &out), 0) << out;
            ASSERT_EQ(host.run(damage(db, k.fault), 10000, &out), 0) << out;
            ASSERT_EQ(host.run({"cp", db, damaged_copy}, 10000, &out), 0) << out;
        }
        said = change("10.213.0.77", &code);
        EXPECT_NE(code, 0) << said;
        EXPECT_FALSE(said.empty()) << "no message for the user";
        // The daemon's log gives the cause.
        const char *cause = k.fault == DbFault::Full           ? "database or disk is full"
                            : k.fault == DbFault::HeaderDamaged ? "file is not a database"
                                                                : "malformed";
        const std::string log = k.server ? chain->server_log() : chain->client_log();
        EXPECT_NE(log.find(cause), std::string::npos) << "no \"" << cause << "\" in the daemon's log:\n" << log;
        // The daemon runs on and the stick serves.
        EXPECT_EQ(kill(daemon, 0), 0) << "the daemon ended";
        const size_t at = rounds->output().size();
        EXPECT_TRUE(wait_good_round(*rounds, at, 30s)) << rounds->output().substr(at);
        if (k.fault == DbFault::Full) {
            EXPECT_EQ(held(), before) << "the full database lost or changed what it held";
        } else {
            EXPECT_EQ(host.run({"cmp", db, damaged_copy}, 10000, &out), 0)
                << "the damaged file was changed: " << out;
            ASSERT_EQ(host.run({"cp", good_copy, db}, 10000, &out), 0) << out;
        }
    }
    // Sound again: the change goes in, next to what was there.
    std::string again = change("10.213.0.78", &code);
    // (The client's command then fails to reach the server it added, which
    // does not exist.)
    EXPECT_NE(again.find("added successfully"), std::string::npos) << again;
    const std::string after = held();
    EXPECT_EQ(after.rfind("ok\n", 0), 0u) << after;
    // What was there, the change made once sound again, and not the change
    // that was refused.
    if (k.server) {
        EXPECT_EQ(after, "ok\n6\n1\n") << "before:\n" << before;
    } else {
        const std::string addr = chain->server_host().addr();
        EXPECT_EQ(after, "ok\n" + std::min(addr, std::string("10.213.0.78")) + "\n" +
                             std::max(addr, std::string("10.213.0.78")) + "\n")
            << "before:\n" << before;
    }
    EXPECT_EQ(daemon_pid(k.server ? "mvtessard" : "mqtessard", false), daemon) << "the daemon was restarted";

    Totals t;
    ASSERT_NO_FATAL_FAILURE(end_rounds(*rounds, *chain, &t));
    std::string first_line = said.substr(0, said.find('\n'));
    printf("figures settings_%s: the user was told: %s\n", k.name, first_line.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultSettings, ::testing::ValuesIn(kSettingsCases),
                         [](const ::testing::TestParamInfo<SettingsCase> &i) { return std::string(i.param.name); });

// A damaged settings database found at start-up. The client daemon ends
// with a message naming the cause; the server daemon starts without the
// settings it cannot read and logs the cause; either way the file is left
// as it was (never replaced by an empty one), and the server's later
// changes fail rather than write over it.
const SettingsCase kStartCases[] = {
    {"client_header_damaged", false, DbFault::HeaderDamaged},
    {"client_pages_damaged", false, DbFault::PagesDamaged},
    {"server_header_damaged", true, DbFault::HeaderDamaged},
    {"server_pages_damaged", true, DbFault::PagesDamaged},
};


class FaultSettingsAtStart : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(FaultSettingsAtStart, ClearErrorFileKept)
{
    const SettingsCase &k = GetParam();
    std::string err, out;
    auto host = testbed::Host::create({.name = k.server ? "server" : "client"}, &err);
    ASSERT_TRUE(host) << err;
    const std::string db = k.server ? "/etc/mvtessar.db" : "/etc/mqtessar.db";
    const std::string sql =
        k.server ? "CREATE TABLE tab_dev (id INTEGER, name TEXT, vid INTEGER, pid INTEGER, rev INTEGER, "
                   "serial TEXT, location INTEGER, cls INTEGER, subcls INTEGER, prot INTEGER, flags INTEGER, "
                   "override_serial TEXT, override_name TEXT, password TEXT, \"interface\" INTEGER);"
                   "INSERT INTO tab_dev VALUES (1, 'dev', 4617, 3329, -1, '', 0, 65535, 65535, 65535, 65, '', '', "
                   "'', -1);"
                 : "CREATE TABLE servers3 (server_id INTEGER, type INTEGER, name TEXT, port INTEGER, "
                   "password TEXT, ssl INTEGER);"
                   "INSERT INTO servers3 VALUES (1, 0, '10.213.0.9', 32032, '', 0);";
    ASSERT_EQ(host->run({"sqlite3", db, sql}, 20000, &out), 0) << out;
    // A first run on the sound file adds the daemon's other tables, as on
    // a system where it ran before; the file is damaged after it ended.
    const std::string ctl = testbed::scratch_dir() + "/start-vhc-" + std::to_string(getpid()) + ".ctl";
    auto start_client = [&] {
        return host->spawn({libusb_chain::bin("vhcemu"), "--control", ctl, "--timeout", "60", "--",
                            libusb_chain::bin("mqtessard"), "-D", "-v", "debug"});
    };
    testbed::EmuOptions eo;
    eo.devices = {"msc:id=stick,port=1,size=2M"};
    eo.host = host.get();
    eo.timeout_s = 120;
    const std::vector<std::string> server_argv = {libusb_chain::bin("mvtessard"), "-B", "-v", "sys:debug"};
    {
        std::unique_ptr<testbed::Process> client;
        std::unique_ptr<testbed::Emulator> emu;
        if (k.server)
            emu = testbed::Emulator::start(eo, server_argv, &err);
        else
            client = start_client();
        ASSERT_TRUE(emu || client) << err;
        const std::string tables = "3";   // tab_opt, tab_dev, tab_cbc; servers3, devices4, general5
        const auto end = std::chrono::steady_clock::now() + 30s;
        do {
            out.clear();
            host->run({"sqlite3", db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"}, 10000, &out);
            if (out == tables + "\n")
                break;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < end);
        ASSERT_EQ(out, tables + "\n") << "the daemon's tables were not made";
        if (client)
            client->stop(10000);
    }
    ASSERT_EQ(host->run(damage(db, k.fault), 10000, &out), 0) << out;
    const std::string damaged_copy = "/tmp/settings-damaged.db";
    ASSERT_EQ(host->run({"cp", db, damaged_copy}, 10000, &out), 0) << out;
    const char *cause = k.fault == DbFault::HeaderDamaged ? "file is not a database" : "malformed";

    if (!k.server) {
        auto daemon = start_client();
        ASSERT_TRUE(daemon);
        int st = -1;
        const bool ended = daemon->wait(40000, &st);
        if (!ended)
            daemon->stop(2000);
        EXPECT_TRUE(ended) << "the client daemon runs on with settings it could not read\n" << daemon->output();
        EXPECT_EQ(testbed::exit_code(st), 1) << daemon->output();
        EXPECT_NE(daemon->output().find("Unable to read the settings database"), std::string::npos)
            << daemon->output();
        EXPECT_NE(daemon->output().find(cause), std::string::npos) << daemon->output();
    } else {
        auto emu = testbed::Emulator::start(eo, server_argv, &err);
        ASSERT_TRUE(emu) << err;
        EXPECT_TRUE(emu->process().wait_output(cause, 30000)) << emu->process().output();
        int st = -1;
        const std::string said = [&] {
            std::string o;
            st = emu->run({libusb_chain::bin("server-cli"), "callback", "add", "10.213.0.88"}, 30000, &o);
            return o;
        }();
        EXPECT_NE(testbed::exit_code(st), 0) << said;
        EXPECT_FALSE(said.empty());
        // The daemon serves on: the stick is listed (once the daemon has
        // found it, which may come after its control socket is up).
        std::string list;
        const auto until = std::chrono::steady_clock::now() + 30s;
        for (bool first = true;; first = false) {
            if (!first)
                std::this_thread::sleep_for(100ms);
            list.clear();
            st = emu->run({libusb_chain::bin("server-cli"), "list"}, 30000, &list);
            if (list.find("1209:0d01") != std::string::npos || std::chrono::steady_clock::now() >= until)
                break;
        }
        EXPECT_EQ(testbed::exit_code(st), 0) << list;
        EXPECT_NE(list.find("1209:0d01"), std::string::npos) << list;
        EXPECT_TRUE(emu->process().running()) << emu->process().output();
    }
    EXPECT_EQ(host->run({"cmp", db, damaged_copy}, 10000, &out), 0) << "the damaged file was changed: " << out;
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultSettingsAtStart, ::testing::ValuesIn(kStartCases),
                         [](const ::testing::TestParamInfo<SettingsCase> &i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(Cases, FaultMatrix, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
