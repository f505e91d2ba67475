// End-to-end tests of mvtessard's network service: an independent client of
// the wire protocol (tests/server/wire/wireclient.py, Python, sharing no code
// with the daemons) against the real daemon in a test host, with emulated
// USB devices where the case needs them.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_util.h"
#include "tests/common/linked_hosts.h"

using namespace daemon_test;

namespace {

const std::string kWire = WIRE_CLIENT_DIR;

// Runs one scenario of the wire client inside the host, against the daemon
// at `server`; its output on failure.
::testing::AssertionResult scenario(testbed::Host &host, const std::vector<std::string> &args,
                                    int timeout_ms = 90000, std::string *output = nullptr,
                                    const std::string &server = "127.0.0.1")
{
    std::vector<std::string> argv{"python3", kWire + "/wireclient.py", server, "33000"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    const int st = host.run(argv, timeout_ms, &out);
    if (output)
        *output = out;
    if (st >= 0 && exit_code(st) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << args[0] << ": status " << st << "\n" << out;
}

// The growth of the daemon's resident memory a scenario allows, in MiB:
// not checked ("-1") where the sanitizers make the daemon larger.
std::string rss_growth_bound(const char *mib)
{
#if defined(__SANITIZE_ADDRESS__)
    (void)mib;
    return "-1";
#else
    return mib;
#endif
}

bool wait_listening(RunningDaemon &d)
{
    return d.wait_output("entering the main loop", 30000);
}

// The daemon has applied the sharing rules of n devices (bounded wait).
bool devices_shared(RunningDaemon &d, size_t n)
{
    return wait_until([&] { return d.output(); },
                      [n](const std::string &o) { return test_hosts::count_of(o, "share device:") >= n; }, 30000);
}

// A test host whose settings database holds the rules of rules.sql and the
// statements of extra.
std::unique_ptr<testbed::Host> host_with_rules(const std::vector<std::string> &extra, std::string *err)
{
    auto host = testbed::Host::create({}, err);
    if (!host)
        return nullptr;
    std::vector<std::string> argv{"sqlite3", "/etc/mvtessar.db", ".read " + kWire + "/rules.sql"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (exit_code(host->run(argv, 30000, err)) != 0)
        return nullptr;
    return host;
}

struct Case {
    const char *name;
    std::vector<std::string> daemon_args;
    std::vector<std::vector<std::string>> scenarios;
};

class DaemonWire : public ::testing::TestWithParam<Case> {};

TEST_P(DaemonWire, ScenariosHold)
{
    const Case &c = GetParam();
    std::string err;
    auto host = testbed::Host::create({}, &err);
    ASSERT_NE(host, nullptr) << err;
    std::vector<std::string> args{"-B", "-v", "debug"};
    args.insert(args.end(), c.daemon_args.begin(), c.daemon_args.end());
    auto d = RunningDaemon::start_plain(*host, args);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(wait_listening(*d)) << d->output();
    for (const auto &s : c.scenarios) {
        std::string figures;
        EXPECT_TRUE(scenario(*host, s, 90000, &figures)) << d->output();
        if (s[0].rfind("guess", 0) == 0)
            std::cout << figures;
    }
    d->signal(SIGTERM);
    EXPECT_EQ(d->wait_exit(20000), 0) << d->output();
}

INSTANTIATE_TEST_SUITE_P(
    Setup, DaemonWire,
    ::testing::Values(
        Case{"Plain", {}, {{"version"}, {"grant"}, {"ssl_refused"}, {"malformed"}}},
        Case{"Password", {"-P", "s3cret"}, {{"password", "s3cret"}}},
        Case{"PasswordGuessesSlowed", {"-P", "s3cret"}, {{"guess_server", "5"}, {"password", "s3cret"}}},
        Case{"KeepAlive", {"-t", "3:1"}, {{"keepalive"}}},
        Case{"SetupLimit", {}, {{"setup_limit"}}}),
    [](const auto &info) { return std::string(info.param.name); });

// What a peer may repeat at will (unknown packets, connects of a missing
// device, releases of a device it does not hold, handshakes refused) is
// logged at most once a second a kind, each line after the first saying how
// many were left out.
TEST(DaemonWireNoise, RepeatedRefusalsWriteBoundedLogLines)
{
    std::string err;
    auto host = testbed::Host::create({}, &err);
    ASSERT_NE(host, nullptr) << err;
    auto d = RunningDaemon::start_plain(*host, {"-B", "-v", "debug"});
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(wait_listening(*d)) << d->output();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(scenario(*host, {"noise", "2000"})) << d->output();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    const std::string out = d->output();
    for (const char *kind : {"unknown packet: type=0x63", "refusal: device 0x7777 not found",
                             "disconnect_device: device 0x7777 not found",
                             "close gracefully packet received for non callback connection",
                             "incompatible version: 0x50100", "client requires SSL connection",
                             "new connection from 127.0.0.1:"}) {
        SCOPED_TRACE(kind);
        const size_t n = test_hosts::count_of(out, kind);
        EXPECT_GE(n, 2u);
        EXPECT_LE(n, size_t(seconds) + 2) << "in " << seconds << " s";
        // What a second left out is told by the next line of the kind (a
        // line after a quiet second has nothing to tell).
        bool told = false;
        for (size_t at = out.find(kind); at != std::string::npos && !told; at = out.find(kind, at + 1)) {
            told = out.substr(at, out.find('\n', at) - at).find(" more not logged)") != std::string::npos;
        }
        EXPECT_TRUE(told);
    }
    d->signal(SIGTERM);
    EXPECT_EQ(d->wait_exit(20000), 0) << d->output();
}

TEST(DaemonWireTls, TlsAfterTheHandshakeWithAndWithoutPassword)
{
    std::string err;
    auto host = testbed::Host::create({}, &err);
    ASSERT_NE(host, nullptr) << err;
    // A key and a self-signed certificate made for this run, in the host's
    // private /tmp.
    std::string out;
    int st = host->run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        "/tmp/key.pem", "-out", "/tmp/cert.pem", "-days", "1", "-subj", "/CN=test"},
                       60000, &out);
    ASSERT_EQ(exit_code(st), 0) << out;
    for (bool password : {false, true}) {
        std::vector<std::string> args{"-B", "-v", "debug", "-s", "/tmp/key.pem:/tmp/cert.pem"};
        if (password)
            args.insert(args.end(), {"-P", "pw1"});
        auto d = RunningDaemon::start_plain(*host, args);
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(wait_listening(*d)) << d->output();
        if (password)
            EXPECT_TRUE(scenario(*host, {"tls", "pw1"})) << d->output();
        else
            EXPECT_TRUE(scenario(*host, {"tls"})) << d->output();
        d->signal(SIGTERM);
        EXPECT_EQ(d->wait_exit(20000), 0) << d->output();
    }
}

// The daemon with emulated devices shared by the rules of rules.sql (and
// the further statements given); at the end no client socket, device or
// pipe is left open.
class DaemonWithDevices : public ::testing::Test {
protected:
    DaemonWithDevices(std::vector<std::string> sql, std::vector<std::string> args, std::vector<std::string> devices)
        : sql_(std::move(sql)), args_(std::move(args)), devices_(std::move(devices))
    {
    }

    void SetUp() override
    {
        std::string err;
        host_ = host_with_rules(sql_, &err);
        ASSERT_NE(host_, nullptr) << err;
        d_ = RunningDaemon::start(*host_, args_, devices_, &err);
        ASSERT_NE(d_, nullptr) << err;
        ASSERT_TRUE(wait_listening(*d_)) << d_->output();
        // The devices are in service once the rules of the three shared
        // ones are applied.
        ASSERT_TRUE(devices_shared(*d_, 3)) << d_->output();
    }

    void TearDown() override
    {
        if (!d_)
            return;
        d_->signal(SIGTERM);
        EXPECT_EQ(d_->wait_exit(30000), 0) << d_->output();
        // The emulator's own socket and /dev/null may be left.
        bool found = false;
        for (const auto &left : descriptors_left(d_->output(), &found)) {
            const bool emulator = left == "/dev/null" ||
                                  (left.rfind("socket:[", 0) == 0 && left.size() > 5 &&
                                   left.compare(left.size() - 5, 5, " unix") == 0);
            EXPECT_TRUE(emulator) << "descriptor left at exit: " << left;
        }
        EXPECT_TRUE(found) << d_->output();
    }

    std::vector<std::string> sql_, args_, devices_;
    std::unique_ptr<testbed::Host> host_;
    std::unique_ptr<RunningDaemon> d_;
};

// The loop-back device with take-away and the device password "pw", the
// mass-storage and audio devices; the keyboard is not shared.
class DaemonWireDevices : public DaemonWithDevices {
protected:
    DaemonWireDevices() : DaemonWithDevices({}, {"-B", "-v", "debug"}, {"loop", "msc:size=8M", "audio", "kbd"}) {}
};

TEST_F(DaemonWireDevices, ConnectRefusalsTakeAwayDescriptorAndBulkEcho)
{
    EXPECT_TRUE(scenario(*host_, {"connect"})) << d_->output();
}

// Device passwords: an answer is good once and only on its own connection
// (each connection sees its own nonce, renewed by its own answers); after a
// wrong answer from an address for a device, its answers for the device
// wait longer and longer before they are judged, the connection and its
// other devices going on; a newer answer for a device takes the waiting
// one's place (whose request is answered as replaced first: a device's
// replies keep the order of its requests), a closing connection takes its
// waiting answer with it; a right answer starts the delay over, and other
// addresses' wrong answers never make it fail.
TEST_F(DaemonWireDevices, DevicePasswordReplayAndGuessing)
{
    const std::vector<std::vector<std::string>> table = {
        {"replay"}, {"three_strikes"}, {"held"}, {"replies"}, {"rivals", "10"}, {"guess", "5"}};
    for (const auto &args : table) {
        std::string figures;
        EXPECT_TRUE(scenario(*host_, args, 90000, &figures)) << d_->output();
        std::cout << figures;
    }
    const std::string out = d_->output();
    EXPECT_NE(out.find("authentication failed: wrong password from 127.0.0.1, its next answer waits 250 ms"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("refused unchecked"), std::string::npos) << "every refusal was judged";
    EXPECT_EQ(out.find("wrong device passwords from"), std::string::npos) << "no connection is closed for them";
}

// The number after `key` in the first line of text that has it; -1 when none.
long figure_after(const std::string &text, const std::string &key)
{
    const size_t p = text.find(key);
    return p == std::string::npos ? -1 : std::strtol(text.c_str() + p + key.size(), nullptr, 10);
}

long seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
}

// The log lines of each kind (their common text) over `seconds`: at most
// one a second.
::testing::AssertionResult lines_limited(const std::string &log, const std::vector<std::string> &kinds,
                                         long seconds)
{
    for (const auto &kind : kinds) {
        const size_t n = test_hosts::count_of(log, kind);
        std::cout << n << " \"" << kind << "\" lines in " << seconds << " s\n";
        if (n > size_t(seconds + 2))
            return ::testing::AssertionFailure() << n << " \"" << kind << "\" lines in " << seconds << " s";
    }
    return ::testing::AssertionSuccess();
}

// Guessers of a device password from one address, 60 threads, a new
// connection per answer: first each waiting long for its verdict, with the
// right password among the guesses; then each giving up after 20 ms (a
// verdict that does not come at once taken as "wrong"). The address gets no
// more verdicts than its delays allow (a handful in 25 s) and never the
// right one; meanwhile the right password from another address connects at
// once, and after the guessers stop the right one from their own address
// connects after its delay. The flood of connections writes a bounded
// number of log lines.
TEST_F(DaemonWireDevices, DevicePasswordGuessersGetFewVerdicts)
{
    const auto start = std::chrono::steady_clock::now();
    std::string patient, hasty;
    EXPECT_TRUE(scenario(*host_, {"guessers", "device", "60", "25", "30"}, 150000, &patient)) << d_->output();
    EXPECT_TRUE(scenario(*host_, {"guessers", "device", "60", "10", "0.02", "127.0.0.1", "127.0.0.2", "pw", "-1"},
                         150000, &hasty))
        << d_->output();
    std::cout << patient << hasty;
    const long seconds = seconds_since(start);
    const long connections = figure_after(patient, " tries, ") + figure_after(hasty, " tries, ");
    EXPECT_GT(connections, 10 * (seconds + 2)) << "a flood of connections";
    EXPECT_TRUE(lines_limited(d_->output(), {"new connection from", "authentication failed"}, seconds));
}

// The answers one connection may have waiting: eight, one per device; the
// one past them is refused with its own status, never as a wrong password.
TEST(DaemonWireHeld, HeldAnswersCappedPerConnection)
{
    std::string err;
    auto host = host_with_rules({}, &err);
    ASSERT_NE(host, nullptr) << err;
    auto d = RunningDaemon::start(*host, {"-B", "-v", "debug"}, std::vector<std::string>(9, "loop"), &err);
    ASSERT_NE(d, nullptr) << err;
    ASSERT_TRUE(wait_listening(*d)) << d->output();
    ASSERT_TRUE(devices_shared(*d, 9)) << d->output();
    EXPECT_TRUE(scenario(*host, {"held_cap", "9"})) << d->output();
    d->signal(SIGTERM);
    EXPECT_EQ(d->wait_exit(30000), 0) << d->output();
}

// Guessers of a device password rotating over 5,000 addresses (more than a
// table of 4,096 would hold), 200 threads, a new connection per answer, for
// 90 s: each address gets no more verdicts than its delays allow, none of
// them a success. Prints the verdicts per minute.
TEST_F(DaemonWireDevices, DevicePasswordGuessersFromManyAddressesStayBounded)
{
    std::string figures;
    EXPECT_TRUE(scenario(*host_, {"guessers", "device", "200", "90", "30", "many:5000", "127.0.0.2", "pw", "-1"},
                         170000, &figures))
        << d_->output();
    std::cout << figures;
}

// A server password and the stick's password beside the loop-back
// device's.
class DaemonWireKnownPasswords : public DaemonWithDevices {
protected:
    DaemonWireKnownPasswords()
        : DaemonWithDevices({"UPDATE tab_dev SET password = 'known' WHERE pid = 3329;"},
                            {"-B", "-v", "debug", "-P", "s3cret"}, {"loop", "msc:size=1M", "audio"})
    {
    }
};

// A peer that knows the server password and the stick's password guesses
// the loop-back device's from one address, answering both known ones rightly
// before each guess: it gets no more verdicts than a plain guesser (9 in the
// first minute), and never the right one.
TEST_F(DaemonWireKnownPasswords, KnownPasswordsLiftNoWaitOnAGuess)
{
    std::string figures;
    EXPECT_TRUE(scenario(*host_, {"known_guesser", "s3cret", "known", "65", "12"}, 120000, &figures))
        << d_->output();
    std::cout << figures;
}

// One user's three typos for a device: the stick's password and the server
// password from the same host are judged at once meanwhile, and the right
// answer for the device connects after its delay (1 s).
TEST_F(DaemonWireKnownPasswords, TyposForOneDeviceDelayNoOtherPassword)
{
    std::string figures;
    EXPECT_TRUE(scenario(*host_, {"typos", "s3cret", "known"}, 60000, &figures)) << d_->output();
    std::cout << figures;
}

// Guessers of the server password from one address, 60 threads, a new
// connection per answer, each waiting for its verdict (the set-up cap lets
// eight of them wait at a time): few verdicts, never the right one; the
// right password from another address is accepted at once, and from the
// guessers' address after its delay.
TEST(DaemonWirePasswordGuessers, ServerPasswordGuessersGetFewVerdicts)
{
    std::string err;
    auto host = testbed::Host::create({}, &err);
    ASSERT_NE(host, nullptr) << err;
    auto d = RunningDaemon::start_plain(*host, {"-B", "-v", "debug", "-P", "s3cret"});
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(wait_listening(*d)) << d->output();
    const auto start = std::chrono::steady_clock::now();
    std::string figures;
    EXPECT_TRUE(scenario(*host, {"guessers", "server", "60", "20", "30", "127.0.0.1", "127.0.0.2", "s3cret"},
                         150000, &figures))
        << d->output();
    std::cout << figures;
    EXPECT_TRUE(lines_limited(d->output(), {"new connection from", "authentication error from", "refused:"},
                              seconds_since(start)));
    d->signal(SIGTERM);
    EXPECT_EQ(d->wait_exit(20000), 0) << d->output();
}

// A device shared with some of its interfaces: SET_CONFIGURATION,
// SET_ADDRESS and SET_FEATURE to the device never reach it.
TEST(DaemonWirePartial, DeviceRequestsRefusedOnAPartlySharedDevice)
{
    std::string err;
    auto host = testbed::Host::create({}, &err);
    ASSERT_NE(host, nullptr) << err;
    std::string out;
    ASSERT_EQ(exit_code(host->run({"sqlite3", "/etc/mvtessar.db", ".read " + kWire + "/rules_partial.sql"},
                                  30000, &out)),
              0)
        << out;
    auto d = RunningDaemon::start(*host, {"-B", "-v", "debug"}, {"loop:id=L"}, &err);
    ASSERT_NE(d, nullptr) << err;
    ASSERT_TRUE(d->wait_output("share device:", 30000)) << d->output();
    ASSERT_TRUE(wait_listening(*d)) << d->output();
    EXPECT_TRUE(scenario(*host, {"partial"})) << d->output();
    bool read_descriptor = false;
    for (const auto &line : d->emu().control().report("L")) {
        EXPECT_NE(line.rfind("setup 00 09", 0), 0u) << line;
        EXPECT_NE(line.rfind("setup 00 05", 0), 0u) << line;
        EXPECT_NE(line.rfind("setup 00 03", 0), 0u) << line;
        EXPECT_NE(line.rfind("setup 01 0b", 0), 0u) << line;
        read_descriptor = read_descriptor || line.rfind("setup 80 06 0100", 0) == 0;
    }
    EXPECT_TRUE(read_descriptor) << "the allowed request reached the device";
    d->signal(SIGTERM);
    EXPECT_EQ(d->wait_exit(30000), 0) << d->output();
}

// Memory for partly received packets: only device holders may announce a
// large packet, and all of them together stay within the budget (a daemon
// option, 16 MiB here).
TEST(DaemonWireBudget, PartialPacketsBoundedByTheBudget)
{
    std::string err;
    auto host = host_with_rules({"CREATE TABLE IF NOT EXISTS tab_opt (\"key\" TEXT, value TEXT);",
                                 "INSERT INTO tab_opt VALUES ('partial-packet-budget', '16777216');"},
                                &err);
    ASSERT_NE(host, nullptr) << err;
    auto d = RunningDaemon::start(*host, {"-B", "-v", "debug"}, {"loop", "msc:size=1M", "audio"}, &err);
    ASSERT_NE(d, nullptr) << err;
    ASSERT_TRUE(wait_listening(*d)) << d->output();
    ASSERT_TRUE(devices_shared(*d, 3)) << d->output();
    const int pid = d->daemon_pid_in_host();   // read by the wire client in the host
    ASSERT_GT(pid, 0) << d->output();
    std::string figures;
    EXPECT_TRUE(scenario(*host, {"budget", std::to_string(pid), "16"}, 90000, &figures)) << d->output();
    std::cout << figures;
    EXPECT_NE(d->output().find("would pass the budget of 16777216 bytes"), std::string::npos);
    d->signal(SIGTERM);
    EXPECT_EQ(d->wait_exit(30000), 0) << d->output();
}

// Strangers taking and releasing a free device as fast as they can: the
// change of holder is told to the other clients once per turn of the loop,
// and the device's resets that pile up while it is busy are done once, so
// the holder of another device goes on with its data, a newcomer is set up
// and the device serves again when they stop. Prints the figures.
TEST_F(DaemonWireDevices, StrangersTakingAndReleasingADeviceStarveNobody)
{
    std::string out;
    EXPECT_TRUE(scenario(*host_, {"storm", "64", "4"}, 120000, &out)) << d_->output();
    std::cout << out;
    const long pairs = figure_after(out, "PAIRS ");
    ASSERT_GT(pairs, 0) << out;
    // Each release asks for a reset of the stick; those that waited for the
    // device together were done once.
    long resets = 0;
    for (const std::string &line : d_->emu().control().report("msc1"))
        resets += line == "reset";
    std::cout << resets << " resets of the stick for " << pairs << " releases asked\n";
}

// Peers that finish their set-up and then read nothing, while a stranger
// takes and releases a free device as fast as it can: each is told the
// latest state of each device once it reads again, not every step, so the
// daemon's memory does not grow with the steps (checked where the
// sanitizers do not make it larger) and the kernel holds at most its bound
// of unsent output for each; the holder of another device goes on, and
// a peer that reads late learns who holds what.
TEST_F(DaemonWireDevices, PeersThatReadNothingCostBoundedMemory)
{
    const std::string rss_growth_mib = rss_growth_bound("24");
    const int pid = d_->daemon_pid_in_host();
    ASSERT_GT(pid, 0) << d_->output();
    std::string out;
    // At most the kernel's bound of unsent output (128 KiB) and a write's
    // worth of room: 256 KiB unsent for one connection.
    EXPECT_TRUE(scenario(*host_, {"quiet", std::to_string(pid), "64", "25", rss_growth_mib, "256"}, 150000, &out))
        << d_->output();
    std::cout << out;
}

// A peer without a device that sends requests and reads none of the replies
// is closed once they pass its bound; the others are served meanwhile.
TEST_F(DaemonWireDevices, APeerThatReadsNothingPastItsBoundIsClosed)
{
    std::string out;
    EXPECT_TRUE(scenario(*host_, {"unread_refusals"}, 90000, &out)) << d_->output();
    std::cout << out;
    EXPECT_NE(d_->output().find("output limit of 262144 bytes exceeded"), std::string::npos) << d_->output();
}

// A holder that reads none of the data it asked for keeps its connection;
// once it lets go of its device with more unsent than a connection without
// a device may have and reads none of it, it is closed 10 s later: 2 MiB,
// most of it waiting in the daemon, and 1 MiB, all of it in the kernel
// (whose mark is the kernel's own for a holder).
TEST_F(DaemonWireDevices, AHolderThatLetsGoWithDataUnreadIsClosedAfterTheGraceTime)
{
    for (const char *mib : {"2", "1"}) {
        std::string out;
        EXPECT_TRUE(scenario(*host_, {"late_holder", mib}, 90000, &out)) << mib << " MiB\n" << d_->output();
        std::cout << out;
    }
    EXPECT_EQ(test_hosts::count_of(d_->output(), "bytes of output to 127.0.9.30 still unsent "), 2u) << d_->output();
    EXPECT_EQ(test_hosts::count_of(d_->output(), "after it let go of its devices: its reading fell 10 s behind 32768 "
                                                 "bytes a second (bound 262144 bytes), closing"),
              2u)
        << d_->output();
}

// Peers that each ask the stick for 8 MiB, read none of it and let go,
// then take and let go of the stick again every 5 s: each is closed within
// the grace time after its first let-go, however often it takes the stick
// again, and what all of them keep stays within the bound (the client
// output limit, 16 MiB here, for the holder and once more for those that
// let go with output unread; checked where the sanitizers do not make the
// daemon larger). Before, a new take ended the grace time: 14 of 16 peers
// stayed open, holding all they asked for.
class DaemonWireOutputShare : public DaemonWithDevices {
protected:
    DaemonWireOutputShare()
        : DaemonWithDevices({"CREATE TABLE IF NOT EXISTS tab_opt (\"key\" TEXT, value TEXT);",
                             "INSERT INTO tab_opt VALUES ('client-output-limit', '16777216');"},
                            {"-B", "-v", "debug"}, {"loop", "msc:size=8M", "audio", "kbd"})
    {
    }
};

TEST_F(DaemonWireOutputShare, PeersTakingADeviceAgainWithOutputUnreadStayWithinTheBound)
{
    const std::string rss_growth_mib = rss_growth_bound("56");
    const int pid = d_->daemon_pid_in_host();
    ASSERT_GT(pid, 0) << d_->output();
    std::string out;
    EXPECT_TRUE(scenario(*host_, {"regrab", std::to_string(pid), "16", "8", "16", "30", rss_growth_mib}, 120000,
                         &out))
        << d_->output();
    std::cout << out;
    const std::string log = d_->output();
    EXPECT_NE(log.find("the connections that let go with output unread share 16777216 bytes above the bound of "
                       "262144, closing"),
              std::string::npos)
        << log;
}

// The same peers reading what they asked for at 40 KiB a second, a pace
// that keeps each in its grace time: those that let go the longest ago are
// closed as the shares pass the limit, so no more than two stay, and the
// daemon stays within the same bound.
TEST_F(DaemonWireOutputShare, PeersReadingSlowlyStayWithinTheBound)
{
    const std::string rss_growth_mib = rss_growth_bound("56");
    const int pid = d_->daemon_pid_in_host();
    ASSERT_GT(pid, 0) << d_->output();
    std::string out;
    EXPECT_TRUE(scenario(*host_, {"regrab", std::to_string(pid), "16", "8", "16", "20", rss_growth_mib, "40"}, 120000,
                         &out))
        << d_->output();
    std::cout << out;
    EXPECT_EQ(d_->output().find("still unsent"), std::string::npos) << d_->output();
}

// A server host whose daemon shares the stick (32 MiB) and a client host,
// joined by a tun link of the given shape.
struct StickOverLink {
    std::unique_ptr<testbed::Host> server, client;
    std::unique_ptr<testbed::Process> forwarder;
    std::unique_ptr<RunningDaemon> d;

    // Empty once the daemon listens, else what failed. `levels`: its -v.
    std::string start(const testbed::LinkDelay &link, const std::string &levels)
    {
        std::string err;
        if (!test_hosts::create_linked("server", &server, "client", &client, &err, "10.213.0.0/24", &link,
                                       &forwarder))
            return err;
        if (exit_code(server->run({"sqlite3", "/etc/mvtessar.db", ".read " + kWire + "/rules.sql"}, 30000, &err)) !=
            0)
            return "rules: " + err;
        d = RunningDaemon::start(*server, {"-B", "-v", levels}, {"msc:size=32M"}, &err);
        if (!d)
            return err;
        return wait_listening(*d) ? "" : "not listening: " + d->output();
    }
};

// When the shares of those that let go with output unread pass the bound,
// the peer that does not read is closed before an older one that reads its
// backlog (at 256 KiB a second), and the newcomer stays.
TEST_F(DaemonWireOutputShare, AtTheSharedBoundAPeerThatDoesNotReadGoesFirst)
{
    std::string out;
    EXPECT_TRUE(scenario(*host_, {"share_readers", "7", "256"}, 90000, &out)) << d_->output();
    std::cout << out;
    const std::string log = d_->output();
    const std::string closing = " unread since it let go of its devices: the connections that let go with output "
                                "unread share 16777216 bytes above the bound of 262144, closing (";
    EXPECT_NE(log.find(" to 127.0.9.51" + closing + "it has fallen behind the pace)"), std::string::npos) << log;
    EXPECT_EQ(log.find(" to 127.0.9.50" + closing), std::string::npos) << log;
    EXPECT_EQ(log.find(" to 127.0.9.52" + closing), std::string::npos) << log;
}

// A holder on a slow link (250,000 bytes a second with 100 ms of buffer,
// 25 ms each way) reads the stick with 64 transfers of 64 KiB in flight,
// then lets go of it with about 4 MiB it asked for still on its way: more
// than it can read within the grace time.
struct SlowLetGo {
    const char *name;
    const char *retake;  // 1: it takes the stick again in the same write
    const char *stop_s;  // it stops reading this long before it lets go (0: it reads on)
    bool closed;
};

void PrintTo(const SlowLetGo &c, std::ostream *os) { *os << c.name; }

class DaemonWireSlowLink : public ::testing::TestWithParam<SlowLetGo> {};

TEST_P(DaemonWireSlowLink, APeerThatLetGoIsJudgedByHowItReads)
{
    const SlowLetGo &c = GetParam();
    testbed::LinkDelay link;
    link.up_ms = link.down_ms = 25;
    link.rate = 250000;
    link.buffer_ms = 100;
    StickOverLink s;
    const std::string err = s.start(link, "sys:debug,net:warning,usb:error");
    ASSERT_TRUE(err.empty()) << err;
    RunningDaemon *d = s.d.get();
    std::string out;
    EXPECT_TRUE(scenario(*s.client, {"slow_letgo", c.retake, c.stop_s, "64", "6"}, 120000, &out, s.server->addr()))
        << d->output();
    std::cout << out;
    const std::string log = d->output();
    const std::string closing = "bytes of output to " + s.client->addr() + " still unsent ";
    if (!c.closed) {
        EXPECT_EQ(log.find(closing), std::string::npos) << log;
        EXPECT_EQ(log.find("the connections that let go with output unread share"), std::string::npos) << log;
    } else {
        // Closed once it had fallen the grace time behind: 10 s after it
        // let go, having read nothing since.
        const size_t at = log.find(closing);
        ASSERT_NE(at, std::string::npos) << log;
        const long after_s = std::atol(log.c_str() + at + closing.size());
        EXPECT_GE(after_s, 10) << log;
        EXPECT_LE(after_s, 12) << log;
        EXPECT_NE(log.find("after it let go of its devices: its reading fell 10 s behind 32768 bytes a second "
                           "(bound 262144 bytes), closing"),
                  std::string::npos)
            << log;
    }
    d->signal(SIGTERM);
    EXPECT_EQ(d->wait_exit(30000), 0) << d->output();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonWireSlowLink,
    ::testing::Values(SlowLetGo{"ReadsOnAndTakesTheStickAgain", "1", "0", false},
                      SlowLetGo{"ReadsOnWithoutTakingItAgain", "0", "0", false},
                      SlowLetGo{"StopsReadingThenTakesTheStickAgain", "1", "3", true}),
    [](const auto &info) { return std::string(info.param.name); });

// A holder's bulk IN over a link with a 50 ms round trip (tun devices and a
// forwarder that holds each packet 25 ms each way, the kernels' TCP end to
// end): with 64 transfers of 64 KiB in flight it reads the stick several
// times faster than with 4, the kernel's send buffer growing with what the
// holder keeps in flight. A send buffer of fixed size caps both alike.
TEST(DaemonWireWindow, AHoldersBulkInGrowsWithItsWindowOverADelayedLink)
{
    testbed::LinkDelay delay;
    delay.up_ms = delay.down_ms = 25;
    StickOverLink s;
    const std::string err = s.start(delay, "sys:debug,net:error,usb:error");
    ASSERT_TRUE(err.empty()) << err;
    RunningDaemon *d = s.d.get();
    std::string out;
    EXPECT_TRUE(scenario(*s.client, {"window", "4,64", "4"}, 120000, &out, s.server->addr())) << d->output();
    std::cout << out;
    // "window W: X MB/s"
    auto rate = [&](const std::string &key) {
        const size_t p = out.find(key);
        return p == std::string::npos ? -1.0 : std::atof(out.c_str() + p + key.size());
    };
    const double shallow = rate("window 4: "), deep = rate("window 64: ");
    ASSERT_GT(shallow, 0) << out;
    EXPECT_GE(deep, 3 * shallow) << out;
    d->signal(SIGTERM);
    EXPECT_EQ(d->wait_exit(30000), 0) << d->output();
}

TEST_F(DaemonWireDevices, ClientVanishingMidTransferFreesTheDevice)
{
    EXPECT_TRUE(scenario(*host_, {"vanish"})) << d_->output();
}

TEST_F(DaemonWireDevices, MassStorageWriteAndReadBackSeveralMiB)
{
    EXPECT_TRUE(scenario(*host_, {"msc", "4"})) << d_->output();
}

TEST_F(DaemonWireDevices, IsochronousStreamFromTheAudioDevice)
{
    EXPECT_TRUE(scenario(*host_, {"iso"})) << d_->output();
}

TEST_F(DaemonWireDevices, UnplugMidTransferTellsTheHolder)
{
    auto client = host_->spawn({"python3", kWire + "/wireclient.py", "127.0.0.1", "33000", "unplug"});
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->wait_output("READY", 30000)) << client->output();
    ASSERT_EQ(d_->emu().control().unplug("loop1", true), 0);
    int st = 0;
    ASSERT_TRUE(client->wait(30000, &st)) << client->output();
    EXPECT_EQ(exit_code(st), 0) << client->output() << d_->output();
}

} // namespace
