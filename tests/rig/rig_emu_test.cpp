// Emulated USB devices under the real libusb: an ordinary libusb program
// (usbprobe) runs against usbemu and must see what a real device would show.
#include "device.h"
#include "testbed/testbed.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace {

// Full path of usbprobe, the ordinary libusb program that every emulator test runs. It lives in
// the build's binary directory.
std::string probe() { return testbed::bin_dir() + "/usbprobe"; }

// Tells whether any line holds text anywhere inside it. A wanted event such as "claim 0" also
// matches a longer line that starts with it, and an empty list gives false. The tests use it to
// check that report events are present, not their order.
bool contains(const std::vector<std::string> &lines, const std::string &text)
{
    for (auto &l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Joins the lines, each with a trailing newline. It serves only to print a whole report or reply
// when a check fails.
std::string joined(const std::vector<std::string> &lines)
{
    std::string s;
    for (auto &l : lines) s += l + "\n";
    return s;
}

// Fixture with one emulator per test. A test calls start first; after that, run_probe or
// emu->spawn runs programs under it, and emu->control() gives reports, commands and events.
class EmuTest : public ::testing::Test {
protected:
    // Starts the emulator with the given device models and a 60 s overall timeout. On failure the
    // error text from Emulator::start is printed, the test is marked failed and emu holds whatever
    // start returned.
    void start(const std::vector<std::string> &devices)
    {
        testbed::EmuOptions o;
        o.devices = devices;
        o.timeout_s = 60;
        std::string err;
        emu = testbed::Emulator::start(o, {}, &err);
        ASSERT_TRUE(emu) << err;
    }
    // Runs usbprobe under the emulator; expects exit 0.
    std::string run_probe(const std::vector<std::string> &args)
    {
        // argv[0] is the probe's path, and the caller's arguments follow in order.
        std::vector<std::string> argv = {probe()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        int st = emu->run(argv, 20000, &out);
        // EXPECT rather than ASSERT, so the output is still returned and the caller's own checks
        // print it even when the exit status is wrong.
        EXPECT_EQ(testbed::exit_code(st), 0) << out;
        return out;
    }
    std::unique_ptr<testbed::Emulator> emu;
};

TEST_F(EmuTest, EnumeratesDevicesWithDescriptorsAndStrings)
{
    // "odd:port=7.2" puts a device behind port 7, and the expectations below show a hub
    // (1209:0d07) made at port 7 to carry it. The last model overrides the id, bus, port, speed,
    // vid/pid and all three strings, and places a device on bus 2, which brings up a second bus
    // root.
    start({"msc", "kbd", "audio", "loop", "odd:port=7.2",
           "loop:id=custom,bus=2,port=3,speed=super,vid=1234,pid=5678,manufacturer=Acme,product=Widget,serial=XYZ"});
    // Each want is a substring of one line of the probe's list output. The odd device's product
    // string read fails with LIBUSB_ERROR_PIPE, which the probe prints in place of the string.
    std::string out = run_probe({"list"});
    struct Want {
        const char *text;
    } wants[] = {
        {"001:001 1d6b:0002 class 09 speed 3 port 0"},
        {"002:001 1d6b:0002 class 09"},
        {"1209:0d01 class 00 speed 3 port 1 interfaces 1 alts 1 strings 'Tessar Test' 'Emulated Disk' 'msc-1-1'"},
        {"1209:0d02 class 00 speed 1 port 2 interfaces 1 alts 1 strings 'Tessar Test' 'Emulated Keyboard'"},
        {"1209:0d04 class 00 speed 2 port 3 interfaces 2 alts 3"},
        {"1209:0d05 class ff speed 3 port 4 interfaces 3 alts 4"},
        {"1209:0d07 class 09 speed 3 port 7 "},   // hub created for 7.2
        {"1209:0d06 class ff speed 2 port 7.2 interfaces 1 alts 1 strings 'Tessar Test' '<LIBUSB_ERROR_PIPE>' '-'"},
        {"002:002 1234:5678 class ff speed 4 port 3 interfaces 3 alts 4 strings 'Acme' 'Widget' 'XYZ'"},
    };
    // Each want is checked on its own, so a failure names the missing line and prints the whole
    // output.
    for (auto &w : wants) EXPECT_NE(out.find(w.text), std::string::npos) << "missing: " << w.text << "\n" << out;
    std::vector<std::string> list;
    // The emulator's own list has nine entries: the six models, the two bus roots and the hub made
    // for port 7.2, which are the same nine the wants cover.
    ASSERT_EQ(emu->control().command("list", &list), 0);
    EXPECT_EQ(list.size(), 9u) << joined(list);
    // Reading the node directly gives the same descriptors.
    std::string node = run_probe({"node", "/dev/bus/usb/001/002"});
    // 50 bytes is the 18-byte device descriptor plus a 32-byte configuration, the same sum
    // DescriptorsMatchTheKind checks for descriptors(). 32 is the msc minimum 9 + 9 + 14, so node
    // 002 on bus 1 is the disk.
    EXPECT_NE(node.find("node 50 bytes vid 1209 total 32"), std::string::npos) << node;
    EXPECT_NE(node.find("writable no\n"), std::string::npos) << node;
    EXPECT_NE(node.find("write Invalid argument\n"), std::string::npos) << node;
}

TEST_F(EmuTest, MassStorageWriteThenReadBack)
{
    // A 1M disk is 1048576 / 512 = 2048 blocks, which is the capacity line checked below.
    start({"msc:size=1M"});
    std::string out = run_probe({"msc", "1209:0d01"});
    EXPECT_NE(out.find("capacity 2048 blocks of 512"), std::string::npos) << out;
    EXPECT_NE(out.find("write-read 65536 bytes equal"), std::string::npos) << out;
    EXPECT_NE(out.find("sense key 5 asc 21"), std::string::npos) << out;   // LBA out of range

    // Devices are reported by id, here the first msc model, msc1. The scsi 0x2a and 0x28 events
    // with "8 128" pair with the 65536-byte bulk URBs on 0x02 and 0x81, because 128 blocks × 512
    // bytes = 65536.
    auto rep = emu->control().report("msc1");
    for (const char *e : {"open", "claim 0", "setup a1 fe 0000 0000 0001 0", "scsi 0x12 0 0", "scsi 0x2a 8 128",
                          "scsi 0x28 8 128", "urb bulk 0x02 65536 0 65536", "urb bulk 0x81 65536 0 65536",
                          "bot-reset"})
        EXPECT_TRUE(contains(rep, e)) << "missing event: " << e << "\n" << joined(rep);

    // The data landed on the RAM disk at LBA 8.
    std::vector<std::string> disk;
    // Byte offset 4096 is LBA 8 × 512, and the length is 16. The reply is a single "data " line of
    // hex bytes.
    ASSERT_EQ(emu->control().command("disk msc1 4096 16", &disk), 0);
    ASSERT_EQ(disk.size(), 1u);
    std::string want = "data ";
    // Builds the 16 bytes expected at LBA 8: byte i is (i*7 + i/256) & 0xff. For i < 16 the i/256
    // term is 0, so the bytes run 00 07 0e 15 … up to 15 × 7 = 105 = 0x69.
    for (int i = 0; i < 16; i++) {
        char b[4];
        snprintf(b, sizeof b, "%02x", (i * 7 + i / 256) & 0xff);
        want += b;
    }
    EXPECT_EQ(disk[0], want);
}

// One HID model per case: the model to start, its emulator id, the vid:pid the probe opens, the
// hex report queued through the control channel, and the two report lines the probe must print.
struct HidCase {
    const char *model, *id, *vidpid, *queued, *first, *second;
};

// gtest prints a case as its model name alone.
void PrintTo(const HidCase &c, std::ostream *os) { *os << c.model; }

class HidTest : public EmuTest, public ::testing::WithParamInterface<HidCase> {};

TEST_P(HidTest, InterruptReportsArriveAtTheInterval)
{
    const HidCase &c = GetParam();
    start({c.model});
    // Queues one report before the probe starts, then has the probe read three. The queued bytes
    // come back as the first expected line. The second expected line is not what this command
    // queued.
    ASSERT_EQ(emu->control().command(std::string("hid ") + c.id + " " + c.queued), 0);
    std::string out = run_probe({"hid", c.vidpid, "3"});
    EXPECT_NE(out.find(std::string("report ") + c.first + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("report ") + c.second + "\n"), std::string::npos) << out;
    // Three reports at a 10 ms interval take at least two intervals.
    int ms = -1;
    size_t at = out.find("elapsed-ms ");
    ASSERT_NE(at, std::string::npos);
    // Reads the integer after "elapsed-ms ". If parsing fails, ms stays -1 and the check below
    // fails.
    sscanf(out.c_str() + at, "elapsed-ms %d", &ms);
    // 18 rather than 2 × 10 = 20 leaves 2 ms of slack for timer granularity.
    EXPECT_GE(ms, 18) << out;
}

// Test names come from the lambda, for example
// Kinds/HidTest.InterruptReportsArriveAtTheInterval/kbd.
INSTANTIATE_TEST_SUITE_P(Kinds, HidTest,
                         ::testing::Values(HidCase{"kbd", "kbd1", "1209:0d02", "02001e0000000000",
                                                   "02 00 1e 00 00 00 00 00", "00 00 04 00 00 00 00 00"},
                                           HidCase{"mouse", "mouse1", "1209:0d03", "01050500",
                                                   "01 05 05 00", "00 01 00 00"}),
                         [](const auto &info) { return std::string(info.param.model); });

// A node nobody has used yet: read() gives the descriptors, it does not poll
// writable (nothing to reap) and write() fails.
TEST_F(EmuTest, FreshNodeIsNotWritableAndRefusesWrites)
{
    start({"loop"});
    std::string node = run_probe({"node", "/dev/bus/usb/001/002"});
    // 98 = 18 + 80, and 80 is the loop model's minimum in DescriptorsMatchTheKind: 9 + 9 × 4 + 7 ×
    // 5.
    EXPECT_NE(node.find("node 98 bytes vid 1209 total 80"), std::string::npos) << node;
    EXPECT_NE(node.find("writable no\n"), std::string::npos) << node;
    EXPECT_NE(node.find("write Invalid argument\n"), std::string::npos) << node;
}

// A keyboard nobody types on: its interrupt IN waits with no deadline, and
// completes once a report is queued.
TEST_F(EmuTest, QueuedReportCompletesAWaitingInterruptRead)
{
    start({"kbd:idle=1"});
    // spawn runs the probe in the background reading one report, so the test can act while the
    // probe's read waits.
    auto p = emu->spawn({probe(), "hid", "1209:0d02", "1"});
    ASSERT_TRUE(p);
    // Waiting for the probe's "setup 21 0a" control request orders the steps: the report is queued
    // only after the probe has set the device up, so its interrupt IN is already waiting rather
    // than finding data ready.
    ASSERT_EQ(emu->control().wait_event("kbd1", "setup 21 0a", 10000), 0) << p->output();
    ASSERT_EQ(emu->control().command("hid kbd1 0200050000000000"), 0);
    int st = -1;
    ASSERT_TRUE(p->wait(10000, &st)) << p->output();
    EXPECT_EQ(testbed::exit_code(st), 0) << p->output();
    EXPECT_NE(p->output().find("report 02 00 05 00 00 00 00 00\n"), std::string::npos) << p->output();
}

TEST_F(EmuTest, IsochronousRoundWithVaryingPacketLengths)
{
    start({"audio"});
    // Packet lengths on IN 0x83 cycle 192 184 176 168; twice round that is 1440 bytes of the 1536
    // (8 × 192) asked for, matching "urb iso 0x83 1536 0 1440". OUT 0x03 sends 4 × 192 = 768, all
    // of it.
    std::string out = run_probe({"iso", "1209:0d04"});
    EXPECT_NE(out.find("iso 83 192 184 176 168 192 184 176 168\n"), std::string::npos) << out;
    EXPECT_NE(out.find("iso 03 192 192 192 192\n"), std::string::npos) << out;
    // The alternate setting 1 of interface 1 is selected for the transfers and set back to 0
    // afterwards. contains checks only presence, not order.
    auto rep = emu->control().report("audio1");
    for (const char *e : {"claim 1", "setintf 1 1", "urb iso 0x83 1536 0 1440", "urb iso 0x03 768 0 768", "setintf 1 0"})
        EXPECT_TRUE(contains(rep, e)) << "missing event: " << e << "\n" << joined(rep);
}

TEST_F(EmuTest, LoopBackEchoVendorRequestsStallAndTimeout)
{
    start({"loop"});
    std::string out = run_probe({"loop", "1209:0d05"});
    for (const char *e : {"echo 1000 bytes equal", "vendor stall ok", "vendor timeout ok", "reset ok"})
        EXPECT_NE(out.find(e), std::string::npos) << out;
    // "-32" on the c0 0f request is -EPIPE, the stall the probe expects; the request with wLength
    // 000d completes with 0. reset is followed by setconfig 0 and setconfig 1 in the wanted set.
    auto rep = emu->control().report("loop1");
    for (const char *e : {"setup 40 01 0000 0000 000d 0", "setup c0 0f 0000 0000 0004 -32", "discard control 0x00",
                          "claim 1", "setintf 1 1", "release 1", "reset", "setconfig 0", "setconfig 1",
                          "release 0"})
        EXPECT_TRUE(contains(rep, e)) << "missing event: " << e << "\n" << joined(rep);
}

TEST_F(EmuTest, PlugUnplugCycleReachesHotplugCallbacks)
{
    start({"msc"});
    // The probe is started before the loop device exists and prints "ready" once it is waiting, so
    // the plug below can only reach it as a hotplug arrival.
    auto p = emu->spawn({probe(), "hotplug", "1209:0d05", "2", "1", "10"});
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->wait_output("ready", 10000)) << p->output();
    std::string id;
    // plug returns the new device's id; it is loop1 because this is the first loop model.
    ASSERT_EQ(emu->control().plug("loop:port=4", &id), 0);
    EXPECT_EQ(id, "loop1");
    // The msc took 001:002 at start, so the plugged loop is device 003 on bus 1.
    ASSERT_TRUE(p->wait_output("arrived 1209:0d05 001:003", 5000)) << p->output();
    ASSERT_EQ(emu->control().unplug(id), 0);
    ASSERT_TRUE(p->wait_output("left 1209:0d05 001:003", 5000)) << p->output();
    // A second plug of the same model, after which the probe ends on its own and the test only
    // waits for its exit.
    ASSERT_EQ(emu->control().plug("loop:port=4", &id), 0);
    int st = -1;
    ASSERT_TRUE(p->wait(10000, &st));
    EXPECT_EQ(testbed::exit_code(st), 0) << p->output();
    // A new device number for the second plug, as the kernel would give.
    EXPECT_NE(p->output().find("arrived 1209:0d05 001:004"), std::string::npos) << p->output();
    // Unplug without the second argument is logged as orderly. The count here is 0, whereas it is
    // 1 in the tests that leave a bulk IN pending.
    EXPECT_TRUE(contains(emu->control().report("loop1"), "unplug orderly 0"));
}

TEST_F(EmuTest, SurpriseRemovalEndsPendingTransfersWithShutdown)
{
    start({"loop"});
    auto p = emu->spawn({probe(), "pending", "1209:0d05", "10"});
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->wait_output("pending", 10000)) << p->output();
    // The second argument makes the removal a surprise one, logged as "unplug surprise 1" below.
    ASSERT_EQ(emu->control().unplug("loop1", true), 0);
    int st = -1;
    ASSERT_TRUE(p->wait(10000, &st));
    EXPECT_EQ(testbed::exit_code(st), 0) << p->output();
    EXPECT_NE(p->output().find("ended no-device"), std::string::npos) << p->output();
    EXPECT_NE(p->output().find("control after LIBUSB_ERROR_NO_DEVICE"), std::string::npos) << p->output();
    auto rep = emu->control().report("loop1");
    // The pending 512-byte bulk IN ends with -108 (-ESHUTDOWN) and no data, which the probe sees
    // as "no-device".
    EXPECT_TRUE(contains(rep, "urb bulk 0x81 512 -108 0")) << joined(rep);
    EXPECT_TRUE(contains(rep, "unplug surprise 1")) << joined(rep);
}

TEST_F(EmuTest, OrderlyRemovalWaitsForTransfersInFlight)
{
    start({"loop"});
    auto p = emu->spawn({probe(), "pending", "1209:0d05", "10"});
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->wait_output("pending", 10000)) << p->output();
    // The bulk IN never gets data: after the grace time it ends like a surprise removal.
    ASSERT_EQ(emu->control().unplug("loop1"), 0);
    int st = -1;
    ASSERT_TRUE(p->wait(10000, &st));
    EXPECT_NE(p->output().find("ended no-device"), std::string::npos) << p->output();
    // An orderly unplug with one transfer in flight logs a count of 1.
    EXPECT_TRUE(contains(emu->control().report("loop1"), "unplug orderly 1"));
}

// A program that leaves (ends, or closes the node) while it holds a claim and
// has a transfer queued: its claim goes at once, so another program can
// claim the interface, and the report shows the close.
class EmuDepartureTest : public EmuTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(EmuDepartureTest, ClaimIsFreedAndTheCloseReported)
{
    start({"loop"});
    auto holder = emu->spawn({probe(), "hold", "1209:0d05", GetParam()});
    ASSERT_TRUE(holder);
    // With "exit" the holder ends by itself. With "close" it closes the node and keeps running, so
    // the test waits for its "closed" line instead of its exit.
    if (std::string(GetParam()) == "exit") {
        int st = -1;
        ASSERT_TRUE(holder->wait(10000, &st)) << holder->output();
        ASSERT_EQ(testbed::exit_code(st), 0) << holder->output();
    } else {
        ASSERT_TRUE(holder->wait_output("closed", 10000)) << holder->output();
    }
    ASSERT_NE(holder->output().find("holding"), std::string::npos) << holder->output();
    std::string out = run_probe({"claim", "1209:0d05"});
    EXPECT_NE(out.find("claim ok"), std::string::npos) << out;
    auto rep = emu->control().report("loop1");
    // open, claim 0, close (the holder), then the second program's open and claim.
    std::vector<std::string> want = {"open", "claim 0", "close", "open", "claim 0", "release 0", "close"};
    // Keeps only open, close, claim and release lines, so other events do not disturb the
    // comparison. rfind(x, 0) == 0 is a prefix test, and the final "release 0" and "close" come
    // from the second probe finishing.
    std::vector<std::string> seen;
    for (auto &l : rep)
        if (l == "open" || l == "close" || l.rfind("claim", 0) == 0 || l.rfind("release", 0) == 0) seen.push_back(l);
    EXPECT_EQ(seen, want) << joined(rep);
    // The holder's bulk IN was dropped, never completed.
    EXPECT_FALSE(contains(rep, "urb bulk 0x81")) << joined(rep);
}

// Runs the test once per way of leaving: Ways/…/0 for exit and Ways/…/1 for close.
INSTANTIATE_TEST_SUITE_P(Ways, EmuDepartureTest, ::testing::Values("exit", "close"));

// A program killed in the middle of an ioctl (SIGKILL while it makes them
// without a pause) leaves like one that ends: its claim goes with its last
// descriptor, so the next program claims the interface at its first try.
TEST_F(EmuTest, ClaimOfAProgramKilledInAnIoctlIsFreed)
{
    start({"loop"});
    // Each of the five rounds opens the node twice, once by the killed holder and once by the
    // claim probe, so 10 opens and 10 closes are expected at the end.
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto holder = emu->spawn({probe(), "hold", "1209:0d05", "spin"});
        ASSERT_TRUE(holder);
        ASSERT_TRUE(holder->wait_output("spinning", 10000)) << holder->output();
        // The kill comes after "spinning", while the holder is issuing ioctls in a loop. The wait
        // must then report death by signal, not an exit.
        holder->signal(SIGKILL);
        int st = 0;
        ASSERT_TRUE(holder->wait(10000, &st));
        ASSERT_TRUE(WIFSIGNALED(st)) << holder->output();
        // run_probe expects exit 0, so the claim must succeed at the first try with no retry.
        std::string out = run_probe({"claim", "1209:0d05"});
        EXPECT_NE(out.find("claim ok"), std::string::npos) << out;
    }
    // Every program's open has its close: the killed ones' too.
    auto rep = emu->control().report("loop1");
    int opens = 0, closes = 0;
    for (auto &l : rep) {
        opens += l == "open";
        closes += l == "close";
    }
    EXPECT_EQ(opens, 10) << joined(rep);
    EXPECT_EQ(closes, 10) << joined(rep);
}

// The claims belong to the open node, not to the process: a child that
// shares the node keeps them after its parent is killed, until it ends too.
TEST_F(EmuTest, ClaimStaysWhileAChildSharesTheKilledProgramsNode)
{
    start({"loop"});
    auto holder = emu->spawn({probe(), "hold", "1209:0d05", "fork"});
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->wait_output("child ", 10000)) << holder->output();
    std::string text = holder->output();
    size_t at = text.find("child ");
    ASSERT_NE(at, std::string::npos) << text;
    // The pid is the text after "child ", which is 6 characters; stol stops at the first
    // non-digit.
    pid_t child = pid_t(std::stol(text.substr(at + 6)));
    ASSERT_GT(child, 0);
    holder->signal(SIGKILL);
    // Only the parent is dead; the child still has the node open, so a fresh claim must fail with
    // exit 1 and BUSY.
    ASSERT_TRUE(holder->wait(10000));
    std::string out;
    int st = emu->run({probe(), "claim", "1209:0d05"}, 20000, &out);
    EXPECT_EQ(testbed::exit_code(st), 1) << out;
    EXPECT_NE(out.find("claim LIBUSB_ERROR_BUSY"), std::string::npos) << out;
    ASSERT_EQ(kill(child, SIGKILL), 0);
    // Its descriptors close as it dies, a moment after the signal: retry
    // until then.
    bool ok = false;
    // Up to 100 tries 50 ms apart, about 5 s of sleeping in all, since the child's descriptors
    // close only once it has actually died.
    for (int i = 0; i < 100 && !ok; i++) {
        st = emu->run({probe(), "claim", "1209:0d05"}, 20000, &out);
        ok = testbed::exit_code(st) == 0;
        if (!ok) usleep(50000);
    }
    EXPECT_TRUE(ok) << out;
}

TEST_F(EmuTest, SecondProgramCannotClaimAHeldInterface)
{
    start({"loop"});
    auto holder = emu->spawn({probe(), "hold", "1209:0d05", "stay"});
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->wait_output("holding", 10000)) << holder->output();
    std::string out;
    // run rather than run_probe, because exit status 1 is expected here and run_probe would flag
    // it as a failure.
    int st = emu->run({probe(), "claim", "1209:0d05"}, 20000, &out);
    EXPECT_EQ(testbed::exit_code(st), 1) << out;
    EXPECT_NE(out.find("claim LIBUSB_ERROR_BUSY"), std::string::npos) << out;
}

TEST_F(EmuTest, ControlCommandErrorsLeaveTheEmulatorServing)
{
    start({"msc"});
    // Each bad command must come back as -EPROTO with a non-empty reply, that is, the emulator
    // answered and refused. Examples include a duplicate id (msc1), a port the disk already holds
    // (1) and an unknown verb.
    const char *bad[] = {
        "plug nosuch", "plug msc:size=0", "plug msc:port=1", "plug loop:port=1.2", "plug msc:id=msc1",
        "plug msc:bus=0", "unplug nosuch", "unplug bus1", "unplug msc1 sideways", "report nosuch",
        "hid msc1 00", "disk msc1 0 5000", "disk msc1 1048570 16", "wait msc1 open x", "frobnicate", "",
    };
    for (const char *cmd : bad) {
        std::vector<std::string> reply;
        EXPECT_EQ(emu->control().command(cmd, &reply), -EPROTO) << "command: '" << cmd << "'";
        EXPECT_FALSE(reply.empty()) << cmd;
    }
    std::vector<std::string> list;
    ASSERT_EQ(emu->control().command("list", &list), 0);
    // Still only the bus root and msc1, so no rejected plug left a device behind.
    EXPECT_EQ(list.size(), 2u) << joined(list);
    // wait_event with a 100 limit times out and returns -EPROTO, because msc1 was never opened.
    EXPECT_EQ(emu->control().wait_event("msc1", "open", 100), -EPROTO);   // never opened: times out
}

TEST(EmuControlTest, UnreachableSocketIsAnError)
{
    // A socket path no emulator listens on, under the scratch directory.
    testbed::EmuControl c(testbed::scratch_dir() + "/no-such.sock");
    EXPECT_LT(c.command("list"), 0);
    // A connection failure is negative but never -EPROTO, which is how callers tell a missing
    // emulator from a rejected command.
    EXPECT_NE(c.command("list"), -EPROTO);
}

// --- device models --------------------------------------------------

TEST(DeviceModelTest, ParsesKindsAndKeys)
{
    usbemu::DeviceModel s;
    std::string err;
    // port=2.4.1 becomes ports {2, 4, 1}; vid takes a 0x prefix and pid bare hex, so abcd gives
    // 0xabcd; size=64K gives 65536.
    ASSERT_EQ(usbemu::parse_device_model("msc:id=disk,bus=3,port=2.4.1,speed=full,vid=0x1234,pid=abcd,serial=S1,size=64K", &s, &err), 0) << err;
    EXPECT_EQ(s.kind, usbemu::Kind::msc);
    EXPECT_EQ(s.id, "disk");
    EXPECT_EQ(s.bus, 3);
    EXPECT_EQ(s.ports, (std::vector<int>{2, 4, 1}));
    EXPECT_EQ(s.speed, usbemu::speed_full);
    EXPECT_EQ(s.vid, 0x1234);
    EXPECT_EQ(s.pid, 0xabcd);
    EXPECT_EQ(s.serial, "S1");
    EXPECT_EQ(s.size, 65536u);
    // Reparsing into the same s with a bare kind leaves ports empty, so fields from the earlier
    // parse do not carry over there.
    ASSERT_EQ(usbemu::parse_device_model("odd", &s, &err), 0);
    EXPECT_EQ(s.kind, usbemu::Kind::odd);
    EXPECT_TRUE(s.ports.empty());
}

TEST(DeviceModelTest, StringsTakeBytesAsPercentHex)
{
    usbemu::DeviceModel s;
    std::string err;
    // %XX takes exactly two hex digits as one byte, so %25 gives a literal '%', and %2c and %3a
    // give ',' and ':', which otherwise separate keys and the kind. serial=%07x is byte 0x07
    // followed by 'x'.
    ASSERT_EQ(usbemu::parse_device_model("loop:product=A%1bB%0d%0aC%2c%3a%25%ff,serial=%07x", &s, &err), 0) << err;
    // The literal is split after \x1b because 'B' is a hex digit and would otherwise join the
    // escape.
    EXPECT_EQ(s.product, "A\x1b" "B\r\nC,:%\xff");
    EXPECT_EQ(s.serial, "\ax");
    // Each of these breaks the two-hex-digit rule: a lone %, one digit, a non-hex digit, a sign, a
    // space.
    const char *bad[] = {"loop:product=%", "loop:product=%1", "loop:product=%g1", "loop:serial=%+1",
                         "loop:manufacturer=% 1"};
    for (const char *b : bad)
        EXPECT_EQ(usbemu::parse_device_model(b, &s, &err), -EINVAL) << b;
}

TEST(DeviceModelTest, RejectsBadModels)
{
    // Covers an empty model, names that are not plug kinds, out-of-range bus, port, depth, vid and
    // size, unknown or valueless keys, and a bad or empty id.
    const char *bad[] = {"", "roothub", "disk", "msc:bus=0", "msc:bus=100", "msc:port=0", "msc:port=16",
                         "msc:port=1..2", "msc:port=1.2.3.4.5.6.7.8", "msc:speed=warp", "msc:vid=10000",
                         "msc:vid=-1", "msc:size=0", "msc:size=300M", "msc:nokey", "msc:color=red",
                         "msc:id=a b", "msc:id="};
    for (const char *b : bad) {
        usbemu::DeviceModel s;
        std::string err;
        EXPECT_EQ(usbemu::parse_device_model(b, &s, &err), -EINVAL) << "model: '" << b << "'";
        // A rejection must also explain itself in err.
        EXPECT_FALSE(err.empty()) << b;
    }
}

TEST(DeviceTest, DescriptorsMatchTheKind)
{
    // total_len_min is a lower bound on the configuration length, built from 9-byte configuration
    // and interface descriptors and 7-byte endpoints. Loop, for example, is 9 + 9 × 4 + 7 × 5 =
    // 80.
    struct Case {
        usbemu::Kind kind;
        uint8_t dev_class, if_class;
        int total_len_min;
    } cases[] = {
        {usbemu::Kind::msc, 0, 8, 9 + 9 + 14},
        {usbemu::Kind::kbd, 0, 3, 9 + 9 + 9 + 7},
        {usbemu::Kind::audio, 0, 1, 9 + 9 * 3 + 18},
        {usbemu::Kind::loop, 0xff, 0xff, 9 + 9 * 4 + 7 * 5},
    };
    for (auto &c : cases) {
        usbemu::DeviceModel s;
        s.kind = c.kind;
        s.ports = {1};
        usbemu::Device d(s, 2);
        auto &dd = d.device_descriptor();
        auto &cd = d.config_descriptor();
        ASSERT_EQ(dd.size(), 18u);
        // Byte 4 of a standard device descriptor is bDeviceClass.
        EXPECT_EQ(dd[4], c.dev_class) << usbemu::kind_name(c.kind);
        ASSERT_GE(cd.size(), size_t(c.total_len_min));
        EXPECT_EQ(size_t(cd[2] | cd[3] << 8), cd.size());   // wTotalLength
        // The first interface descriptor follows the 9-byte configuration header, and its byte 5
        // is bInterfaceClass.
        EXPECT_EQ(cd[9 + 5], c.if_class);
        // descriptors() is the device descriptor followed by the configuration, the same bytes a
        // read of the node returns.
        EXPECT_EQ(d.descriptors().size(), 18 + cd.size());
    }
}

} // namespace

namespace {

TEST(EmuHostTest, UnprivilegedProgramUnderTheEmulatorInsideAHost)
{
    std::string err;
    auto host = testbed::Host::create({"emuhost"}, &err);
    ASSERT_TRUE(host) << err;
    testbed::EmuOptions o;
    o.devices = {"loop"};
    o.host = host.get();
    // The emulator's spawn options and the run's own SpawnOptions set the same uid and gid, so the
    // probe runs unprivileged inside the host.
    o.spawn.uid = 65534;
    o.spawn.gid = 65534;
    o.timeout_s = 60;
    auto emu = testbed::Emulator::start(o, {}, &err);
    ASSERT_TRUE(emu) << err;
    testbed::SpawnOptions so;
    so.uid = 65534;
    so.gid = 65534;
    std::string out;
    int st = emu->run({probe(), "loop", "1209:0d05"}, 20000, &out, so);
    EXPECT_EQ(testbed::exit_code(st), 0) << out;
    EXPECT_NE(out.find("echo 1000 bytes equal"), std::string::npos) << out;
    // The test bed lives in the host's private /tmp.
    std::vector<std::string> env;
    // The emulator's env reply must show UMOCKDEV_DIR under /tmp, which inside the host is the
    // host's own private /tmp.
    ASSERT_EQ(emu->control().command("env", &env), 0);
    bool in_tmp = false;
    for (auto &e : env)
        if (e.rfind("UMOCKDEV_DIR=/tmp/", 0) == 0) in_tmp = true;
    EXPECT_TRUE(in_tmp);
}

} // namespace
