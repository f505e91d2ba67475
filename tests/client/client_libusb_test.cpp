// An unmodified libusb program on the client host uses the server's devices
// through both daemons: the same program (lsusb, usbcheck) run on the
// server host against the emulated device and on the client host against
// the device the client daemon connected prints the same, bus and device
// numbers aside. The stand-in's violation record stays empty.
#include "client_libusb_chain.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using libusb_chain::bin;

std::string without_numbers(const std::string &s)
{
    static const std::regex bus("Bus [0-9]+ Device [0-9]+");
    return std::regex_replace(s, bus, "Bus B Device D");
}

class ClientLibusb : public ::testing::Test {
protected:
    // The chain with devices on the server host, and a twin of each device
    // (same model, same port) in an emulator of its own on the server host,
    // for the runs against the device itself while the original is in use
    // by the client.
    void start(const std::vector<std::string> &devices)
    {
        std::string err;
        chain_ = libusb_chain::Chain::start(devices, &err);
        ASSERT_TRUE(chain_) << err;
        testbed::EmuOptions eo;
        eo.devices = devices;
        eo.host = &chain_->server_host();
        eo.timeout_s = 250;
        twin_ = testbed::Emulator::start(eo, {}, &err);
        ASSERT_TRUE(twin_) << err;
    }

    std::string local(const std::vector<std::string> &argv)
    {
        std::string out;
        int st = twin_->run(argv, 120000, &out);
        EXPECT_EQ(testbed::exit_code(st), 0) << out;
        return out;
    }

    std::string remote(const std::vector<std::string> &argv)
    {
        int code = -1;
        std::string out = chain_->client_run(argv, 120000, &code);
        EXPECT_EQ(code, 0) << out << "\n--- client daemon:\n" << chain_->client_log();
        return out;
    }

    void TearDown() override
    {
        if (chain_) {
            EXPECT_EQ(chain_->violations(), "");
        }
    }

    std::unique_ptr<libusb_chain::Chain> chain_;
    std::unique_ptr<testbed::Emulator> twin_;
};

TEST_F(ClientLibusb, LsusbOnTheClientShowsTheServersDevices)
{
    const std::vector<std::pair<std::string, std::string>> devs = {
        {"msc", "1209:0d01"}, {"kbd", "1209:0d02"}, {"audio", "1209:0d04"}, {"loop", "1209:0d05"}};
    std::vector<std::string> models;
    for (auto &d : devs) models.push_back(d.first);
    ASSERT_NO_FATAL_FAILURE(start(models));
    for (auto &d : devs) {
        SCOPED_TRACE(d.first);
        std::string want = local({"lsusb", "-v", "-d", d.second});
        ASSERT_NE(want.find("Device Descriptor"), std::string::npos) << want;
        std::string got = remote({"lsusb", "-v", "-d", d.second});
        EXPECT_EQ(without_numbers(got), without_numbers(want));
    }
}

TEST_F(ClientLibusb, LibusbProgramGetsTheSameAnswers)
{
    ASSERT_NO_FATAL_FAILURE(start({"msc:size=8M", "kbd:idle=1", "audio", "loop"}));
    const std::vector<std::vector<std::string>> cases = {
        {"describe", "1209:0d01"}, {"describe", "1209:0d05"}, {"control", "1209:0d05"},
        {"echo", "1209:0d05", "4096"}, {"msc", "1209:0d01", "6144"}, {"hid", "1209:0d02", "4"},
        {"iso", "1209:0d04", "8"}, {"cancel", "1209:0d05"}, {"reset", "1209:0d05"},
    };
    for (auto &args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        std::vector<std::string> argv = {bin("usbcheck")};
        argv.insert(argv.end(), args.begin(), args.end());
        // An idle keyboard answers with the reports queued for it.
        auto queue_reports = [&](testbed::EmuControl &emu) {
            if (args[0] != "hid") return;
            for (const char *r : {"0000040000000000", "0000000000000000", "0200050000000000", "0000000000000000"})
                ASSERT_EQ(emu.command(std::string("hid kbd1 ") + r), 0);
        };
        queue_reports(twin_->control());
        std::string want = local(argv);
        queue_reports(chain_->server_emu());
        std::string got = remote(argv);
        EXPECT_EQ(got, want);
    }
}

// The device is unplugged on the server while the program's transfers wait
// on the client: every transfer is answered and the program sees the
// device go.
TEST_F(ClientLibusb, DeviceUnpluggedOnTheServerWithTransfersInFlight)
{
    ASSERT_NO_FATAL_FAILURE(start({"loop:id=dev"}));
    std::vector<std::string> argv = {bin("usbcheck"), "unplug", "1209:0d05", "4"};
    auto run_with_unplug = [&](std::unique_ptr<testbed::Process> p, testbed::EmuControl &emu) {
        EXPECT_TRUE(p);
        if (!p) return std::string();
        EXPECT_TRUE(p->wait_output("waiting", 60000)) << p->output();
        EXPECT_EQ(emu.unplug("dev", true), 0);
        int st = -1;
        EXPECT_TRUE(p->wait(60000, &st));
        EXPECT_EQ(testbed::exit_code(st), 0) << p->output();
        return p->output();
    };
    std::string want = run_with_unplug(twin_->spawn(argv), twin_->control());
    EXPECT_NE(want.find("answered 5 of 5, no-device 5"), std::string::npos) << want;
    std::string got = run_with_unplug(chain_->client_spawn(argv), chain_->server_emu());
    EXPECT_EQ(got, want) << chain_->client_log();
}

} // namespace
