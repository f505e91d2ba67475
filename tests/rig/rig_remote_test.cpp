// usbemu's remote device model against vhcemu's USB core, with linkbridge
// standing in for the two daemons: a device emulated in one usbemu is
// enumerated by the core, appears as a usbfs device in a second usbemu
// (--remote), and ordinary programs (lsusb, usbcheck) see there what they
// see on the device itself. vhcemu's violation record stays empty.
#include "testbed/testbed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string bin(const std::string &name) { return testbed::bin_dir() + "/" + name; }

// The output with bus and device numbers taken out.
std::string without_numbers(const std::string &s)
{
    static const std::regex bus("Bus [0-9]+ Device [0-9]+");
    return std::regex_replace(s, bus, "Bus B Device D");
}

class RemoteRig : public ::testing::Test {
protected:
    // vhcemu with its hub driver in a host; the devices in a usbemu whose
    // command is linkbridge, carrying the link's requests to the devices
    // with the given VID:PIDs.
    void start(const std::vector<std::string> &devices, const std::vector<std::string> &ids)
    {
        std::string err;
        host_ = testbed::Host::create({.name = "remote"}, &err);
        ASSERT_TRUE(host_) << err;
        vhc_path_ = testbed::scratch_dir() + "/vhc-" + std::to_string(getpid()) + "-" + std::to_string(++seq_);
        vhc_ = host_->spawn({bin("vhcemu"), "--auto-enumerate", "--control", vhc_path_, "--timeout", "120", "--",
                             "sleep", "130"});
        ASSERT_TRUE(vhc_);
        ctl_ = std::make_unique<testbed::EmuControl>(vhc_path_);
        std::vector<std::string> env;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ctl_->command("env", &env, 2000) != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << vhc_->output();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        testbed::EmuOptions eo;
        eo.devices = devices;
        eo.host = host_.get();
        eo.timeout_s = 120;
        for (auto &v : env)
            if (v.rfind("LD_PRELOAD=", 0) == 0 || v.rfind("VHCEMU_LINK=", 0) == 0) eo.spawn.env.push_back(v);
        std::vector<std::string> bridge = {bin("linkbridge")};
        bridge.insert(bridge.end(), ids.begin(), ids.end());
        emu_ = testbed::Emulator::start(eo, bridge, &err);
        ASSERT_TRUE(emu_) << err;
    }

    // Waits until the core has configured a device on each of ports 1..n.
    void wait_enumerated(int n)
    {
        for (int p = 1; p <= n; p++) {
            std::vector<std::string> r;
            ASSERT_EQ(ctl_->command("wait-device " + std::to_string(p) + " 10000", &r, 12000), 0)
                << (r.empty() ? "" : r.back()) << emu_->process().output();
            ASSERT_FALSE(r.empty());
            ASSERT_NE(r[0].find("state configured"), std::string::npos) << r[0];
        }
    }

    // Runs argv against the devices themselves.
    std::string local(const std::vector<std::string> &argv, int want_exit = 0)
    {
        std::string out;
        int st = emu_->run(argv, 60000, &out);
        EXPECT_EQ(testbed::exit_code(st), want_exit) << out;
        return out;
    }

    std::unique_ptr<testbed::Process> spawn_remote(const std::vector<std::string> &argv)
    {
        std::vector<std::string> cmd = {bin("usbemu"), "--remote", vhc_path_, "--timeout", "60", "--"};
        cmd.insert(cmd.end(), argv.begin(), argv.end());
        return host_->spawn(cmd);
    }

    // Runs argv where the core's devices are usbfs devices.
    std::string remote(const std::vector<std::string> &argv, int want_exit = 0)
    {
        auto p = spawn_remote(argv);
        EXPECT_TRUE(p);
        if (!p) return "";
        int st = -1;
        EXPECT_TRUE(p->wait(70000, &st));
        EXPECT_EQ(testbed::exit_code(st), want_exit) << p->output();
        return p->output();
    }

    void TearDown() override
    {
        if (!ctl_) return;
        std::vector<std::string> v;
        EXPECT_EQ(ctl_->command("violations", &v), 0);
        EXPECT_TRUE(v.empty()) << "violations: " << (v.empty() ? "" : v[0]);
    }

    static inline int seq_ = 0;
    std::unique_ptr<testbed::Host> host_;
    std::string vhc_path_;
    std::unique_ptr<testbed::Process> vhc_;
    std::unique_ptr<testbed::EmuControl> ctl_;
    std::unique_ptr<testbed::Emulator> emu_;
};

TEST_F(RemoteRig, LsusbShowsWhatTheDeviceShows)
{
    struct Dev {
        const char *model, *id;
    } devs[] = {
        {"msc", "1209:0d01"},        {"kbd", "1209:0d02"},
        {"mouse:configs=2", "1209:0d03"}, {"audio", "1209:0d04"},
        {"loop:speed=super", "1209:0d05"}, {"odd", "1209:0d06"},
    };
    std::vector<std::string> models, ids;
    for (auto &d : devs) {
        models.push_back(d.model);
        ids.push_back(d.id);
    }
    ASSERT_NO_FATAL_FAILURE(start(models, ids));
    ASSERT_NO_FATAL_FAILURE(wait_enumerated(int(ids.size())));
    for (auto &d : devs) {
        SCOPED_TRACE(d.model);
        std::string want = local({"lsusb", "-v", "-d", d.id});
        ASSERT_NE(want.find("Device Descriptor"), std::string::npos) << want;
        std::string got = remote({"lsusb", "-v", "-d", d.id});
        EXPECT_EQ(without_numbers(got), without_numbers(want));
        EXPECT_NE(got.find("Bus 009 "), std::string::npos) << got;
    }
}

// One usbcheck command, run against the device itself and through the
// remote model.
struct CheckCase {
    const char *name;
    const char *model, *id;
    std::vector<std::string> args;
};

void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.name; }

class RemoteCheck : public RemoteRig, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(RemoteCheck, LibusbProgramGetsTheSameAnswers)
{
    const CheckCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start({c.model}, {c.id}));
    ASSERT_NO_FATAL_FAILURE(wait_enumerated(1));
    std::vector<std::string> argv = {bin("usbcheck"), c.args[0], c.id};
    argv.insert(argv.end(), c.args.begin() + 1, c.args.end());
    // An idle keyboard answers with the reports queued for it.
    auto queue_reports = [&] {
        if (c.args[0] != "hid") return;
        for (const char *r : {"0000040000000000", "0000000000000000", "0200050000000000", "0000000000000000"})
            ASSERT_EQ(emu_->control().command(std::string("hid kbd1 ") + r), 0);
    };
    queue_reports();
    std::string want = local(argv);
    queue_reports();
    std::string got = remote(argv);
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RemoteCheck,
    ::testing::Values(CheckCase{"describe_msc", "msc", "1209:0d01", {"describe"}},
                      CheckCase{"describe_audio", "audio", "1209:0d04", {"describe"}},
                      CheckCase{"control", "loop", "1209:0d05", {"control"}},
                      CheckCase{"echo", "loop", "1209:0d05", {"echo", "2048"}},
                      CheckCase{"msc", "msc:size=4M", "1209:0d01", {"msc", "3072"}},
                      CheckCase{"hid", "kbd:idle=1", "1209:0d02", {"hid", "4"}},
                      CheckCase{"iso", "audio", "1209:0d04", {"iso", "6"}},
                      CheckCase{"cancel", "loop", "1209:0d05", {"cancel"}},
                      CheckCase{"reset", "loop", "1209:0d05", {"reset"}}),
    [](const ::testing::TestParamInfo<CheckCase> &i) { return std::string(i.param.name); });

// The device goes on the device's side while transfers wait: every one of
// them is answered, and the program sees the device go.
TEST_F(RemoteRig, DeviceUnpluggedWithTransfersInFlight)
{
    ASSERT_NO_FATAL_FAILURE(start({}, {"1209:0e01"}));
    auto run_with_unplug = [&](bool remote_side, const std::string &id) {
        EXPECT_EQ(emu_->control().plug("loop:pid=0e01,id=" + id), 0);
        if (remote_side) {
            // The program sees the core's devices as they are when it starts:
            // the one plugged now is configured there, the one before gone.
            std::vector<std::string> r;
            EXPECT_EQ(ctl_->command("wait-device any 10000", &r, 12000), 0) << (r.empty() ? "" : r.back());
        }
        std::vector<std::string> argv = {bin("usbcheck"), "unplug", "1209:0e01", "4"};
        auto p = remote_side ? spawn_remote(argv) : emu_->spawn(argv);
        EXPECT_TRUE(p);
        if (!p) return std::string();
        EXPECT_TRUE(p->wait_output("waiting", 30000)) << p->output();
        EXPECT_EQ(emu_->control().unplug(id, true), 0);
        int st = -1;
        EXPECT_TRUE(p->wait(30000, &st));
        EXPECT_EQ(testbed::exit_code(st), 0) << p->output();
        return p->output();
    };
    std::string want = run_with_unplug(false, "first");
    EXPECT_NE(want.find("answered 5 of 5, no-device 5"), std::string::npos) << want;
    // The core saw the first device go (linkbridge carried it there too).
    std::vector<std::string> r;
    EXPECT_EQ(ctl_->command("wait disable 20000", &r, 21000), 0);
    EXPECT_EQ(ctl_->command("clear"), 0);
    std::string got = run_with_unplug(true, "second");
    EXPECT_EQ(got, want);
    // The core saw the port go and the remote model dropped the device.
    EXPECT_EQ(ctl_->command("wait disable 20000", &r, 21000), 0);
}

} // namespace
