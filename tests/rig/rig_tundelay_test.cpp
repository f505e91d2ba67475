// The link with real delay between two test hosts (tun devices and
// tundelay): each packet is held its way's delay and arrives whole and in
// order, a share of them is dropped when asked, the hold is bounded, a
// rate limit spaces them and drops what its buffer cannot hold, the
// forwarder sleeps while it holds packets, delays change on SIGHUP, and the
// link goes with the forwarder.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/fault.h"
#include "testbed/testbed.h"
#include "tests/common/proc_cpu.h"

namespace {

std::string rigutil() { return testbed::bin_dir() + "/rigutil"; }

struct Burst {
    int sent = -1, got = -1;
    bool order = false;
    double rtt_min_ms = -1, rtt_max_ms = -1;
};

// `count` datagrams at once from a to an echo on b, and back.
Burst burst(testbed::Host &a, testbed::Host &b, int count, std::string *out)
{
    Burst r;
    auto echo = b.spawn({rigutil(), "udp-echo", "33002", "10"});
    if (!echo || !echo->wait_output("listening", 5000))
        return r;
    a.run({rigutil(), "udp-burst", b.addr(), "33002", std::to_string(count)}, 10000, out);
    char order[8] = {};
    if (sscanf(out->c_str(), "sent %d got %d order %7s rtt_min_ms %lf rtt_max_ms %lf", &r.sent, &r.got, order,
               &r.rtt_min_ms, &r.rtt_max_ms) == 5)
        r.order = std::string(order) == "ok";
    return r;
}

struct Hosts {
    std::unique_ptr<testbed::Host> a, b;
    std::unique_ptr<testbed::Process> forwarder;
};

bool linked(Hosts *h, const testbed::LinkDelay &delay, std::string *err)
{
    h->a = testbed::Host::create({.name = "a"}, err);
    h->b = h->a ? testbed::Host::create({.name = "b"}, err) : nullptr;
    if (!h->b)
        return false;
    h->forwarder = testbed::Host::link_delayed(*h->a, *h->b, delay, "10.213.0.0/24", err);
    return h->forwarder != nullptr;
}

struct Case {
    const char *name;
    int up_ms, down_ms;
    double loss;
    int queue, count;
    double got_min, got_max;   // share of the burst that comes back
    double rtt_min_ms;         // the shortest round trip at least
    long rate = 0;             // bytes a second each way (0: no limit)
    int buffer_ms = 0;         // with a rate: the longest wait for the link
    double rtt_max_min_ms = 0; // the longest round trip at least
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class RigTunDelay : public ::testing::TestWithParam<Case> {};

TEST_P(RigTunDelay, HoldsEachPacketItsWay)
{
    const Case &c = GetParam();
    Hosts h;
    std::string err, out;
    testbed::LinkDelay delay;
    delay.up_ms = c.up_ms;
    delay.down_ms = c.down_ms;
    delay.loss = c.loss;
    delay.queue = c.queue;
    delay.rate = c.rate;
    delay.buffer_ms = c.buffer_ms;
    ASSERT_TRUE(linked(&h, delay, &err)) << err;
    EXPECT_EQ(h.a->addr(), "10.213.0.1");
    EXPECT_EQ(h.b->addr(), "10.213.0.2");
    const Burst r = burst(*h.a, *h.b, c.count, &out);
    EXPECT_EQ(r.sent, c.count) << out;
    EXPECT_GE(r.got, int(c.got_min * c.count)) << out;
    EXPECT_LE(r.got, int(c.got_max * c.count)) << out;
    EXPECT_TRUE(r.order) << out;
    EXPECT_GE(r.rtt_min_ms, c.rtt_min_ms) << out;
    EXPECT_GE(r.rtt_max_ms, c.rtt_max_min_ms) << out;
    // The counts it prints when it ends.
    EXPECT_EQ(testbed::exit_code(h.forwarder->stop(5000)), 0) << h.forwarder->output();
    EXPECT_NE(h.forwarder->output().find("passed "), std::string::npos) << h.forwarder->output();
    std::cout << out << h.forwarder->output();
}

INSTANTIATE_TEST_SUITE_P(
    Links, RigTunDelay,
    ::testing::Values(
        // 40 ms one way, 10 back: no echo sooner than 50 ms, none lost.
        Case{"delay_each_way", 40, 10, 0, 0, 200, 1, 1, 50},
        // Each datagram dropped with probability 0.3 each way: about half
        // of them come back (0.7 x 0.7).
        Case{"loss", 1, 1, 0.3, 0, 1000, 0.35, 0.65, 2},
        // At most 64 held on the way out: the rest of a burst of 1000 sent
        // at once is dropped, and what comes back is in order.
        Case{"bounded_hold", 100, 0, 0, 64, 1000, 0.01, 0.07, 100},
        // 100 datagrams of 44 bytes at once on a link of 4,400 bytes a
        // second: they leave one every 10 ms, the last a second after the
        // first, and all come back.
        Case{"rate", 1, 1, 0, 0, 100, 1, 1, 2, 4400, 2000, 980},
        // The same with 250 ms of buffer before the link: those that would
        // wait longer (all but about 26) are dropped.
        Case{"rate_bounded_buffer", 1, 1, 0, 0, 100, 0.2, 0.32, 2, 4400, 250, 240}),
    [](const auto &info) { return std::string(info.param.name); });

// While packets wait their time the forwarder sleeps; new delays read on
// SIGHUP (testbed::AddedDelay) hold the packets sent after them; when it
// ends, the devices are gone from both hosts.
TEST(RigTunDelayLink, SleepsWhileHoldingTakesNewDelaysAndLeavesNothing)
{
    Hosts h;
    std::string err, out;
    const std::string file = testbed::scratch_dir() + "/tundelay-" + std::to_string(getpid()) + ".delay";
    std::ofstream(file) << "1 1\n";
    testbed::LinkDelay delay;
    delay.up_ms = delay.down_ms = 1;
    delay.delay_file = file;
    ASSERT_TRUE(linked(&h, delay, &err)) << err;
    {
        auto slow = testbed::AddedDelay::start(*h.forwarder, file, 400, &err);
        ASSERT_TRUE(slow) << err;
        const double cpu0 = test_proc::cpu_seconds(h.forwarder->pid());
        const Burst r = burst(*h.a, *h.b, 100, &out);
        const double cpu = test_proc::cpu_seconds(h.forwarder->pid()) - cpu0;
        EXPECT_EQ(r.got, 100) << out;
        EXPECT_GE(r.rtt_min_ms, 802) << out;
        // 200 packets held 0.4 s each way: a forwarder that polled would
        // burn the whole 0.8 s.
        EXPECT_LT(cpu, 0.2) << "CPU seconds over the burst";
    }
    const Burst r = burst(*h.a, *h.b, 10, &out);
    EXPECT_EQ(r.got, 10) << out;
    EXPECT_LT(r.rtt_min_ms, 802) << out;
    EXPECT_EQ(testbed::exit_code(h.forwarder->stop(5000)), 0) << h.forwarder->output();
    for (testbed::Host *host : {h.a.get(), h.b.get()})
        EXPECT_NE(testbed::exit_code(host->run({"ip", "link", "show", "tb0"}, 5000, &out)), 0) << out;
    unlink(file.c_str());
}

TEST(RigTunDelayLink, RefusesBadArguments)
{
    const std::string self = "/proc/self/ns/net";
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--netns", self},
             {"--netns", self, "--netns", self, "--delay", "-5"},
             {"--netns", self, "--netns", self, "--loss", "1.5"},
             {"--netns", self, "--netns", self, "--loss", "x"},
             {"--netns", self, "--netns", self, "--mtu", "100"},
             {"--netns", self, "--netns", self, "--queue", "0"},
             {"--netns", self, "--netns", self, "--rate", "-1"},
             {"--netns", self, "--netns", self, "--buffer", "x"},
             {"--netns", self, "--netns", self, "--name", "a-name-far-too-long"},
             {"--netns", self, "--netns", self, "--delay"},
         }) {
        std::vector<std::string> argv = {testbed::bin_dir() + "/tundelay"};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(testbed::exit_code(testbed::run(argv, 10000)), 2) << args.back();
    }
}

} // namespace
