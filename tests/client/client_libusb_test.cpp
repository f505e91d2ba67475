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

// Interrupt and isochronous streams read with the client's read-ahead on
// and off: the program sees the same reports in the same order (none lost
// or doubled) and the same isochronous packets, and the server's emulator
// records the same isochronous OUT data.
TEST(ClientLibusbReadAhead, SameStreamsWithReadAheadOnAndOff)
{
    constexpr int REPORTS = 24;
    std::string reports_want;
    std::vector<std::string> queued;
    for (int i = 0; i < REPORTS; i++) {
        char r[17];
        snprintf(r, sizeof r, "0000%02x0000000000", 4 + i);
        queued.push_back(r);
        reports_want += std::string("report ") + r + "\n";
    }
    std::string hid_out[2], iso_out[2], iso_recorded[2];
    for (int mode = 0; mode < 2; mode++) {
        const bool on = mode == 0;
        SCOPED_TRACE(on ? "read-ahead on" : "read-ahead off");
        std::string err;
        std::vector<std::string> env;
        if (!on)
            env.push_back("MQTESSARD_READ_AHEAD=off");
        auto chain = libusb_chain::Chain::start({"kbd:idle=1", "audio"}, &err, true, env);
        ASSERT_TRUE(chain) << err;
        for (const std::string &r : queued)
            ASSERT_EQ(chain->server_emu().command("hid kbd1 " + r), 0);
        int code = -1;
        hid_out[mode] = chain->client_run({bin("usbcheck"), "hid", "1209:0d02", std::to_string(REPORTS)}, 120000, &code);
        EXPECT_EQ(code, 0) << hid_out[mode];
        const size_t first = hid_out[mode].find("report ");
        ASSERT_NE(first, std::string::npos) << hid_out[mode];
        EXPECT_EQ(hid_out[mode].substr(first), reports_want);

        iso_out[mode] = chain->client_run({bin("usbcheck"), "iso", "1209:0d04", "16"}, 120000, &code);
        EXPECT_EQ(code, 0) << iso_out[mode] << "\n--- client daemon:\n" << chain->client_log();
        EXPECT_NE(iso_out[mode].find("iso-in data counts"), std::string::npos) << iso_out[mode];
        // What the device got on its OUT endpoint.
        // With the ISO cache the server holds OUT data for its pre-buffering
        // time, and the program's switch back to alternate setting 0 right
        // after its one OUT transfer ends what is still held there: only
        // without read-ahead does that single transfer surely reach the
        // device. The IN endpoint is read at least as far as the program read.
        std::vector<std::string> events;
        if (!on)
            chain->server_emu().command("wait audio1 urb iso 0x03 10000", &events, 15000);
        ASSERT_EQ(chain->server_emu().command("report audio1", &events), 0);
        size_t in_urbs = 0;
        for (const std::string &e : events) {
            if (e.rfind("urb iso 0x03", 0) == 0)
                iso_recorded[mode] += e + "\n";
            in_urbs += e.rfind("urb iso 0x83 1536 0 ", 0) == 0;
        }
        EXPECT_GE(in_urbs, 16u);
        if (!on) {
            EXPECT_EQ(iso_recorded[mode], "urb iso 0x03 768 0 768\n");
        }

        const std::string log = chain->client_log();
        EXPECT_EQ(log.find("completed cached intr transfer") != std::string::npos, on);
        EXPECT_EQ(log.find("completed cached isoc transfer") != std::string::npos, on);
        EXPECT_EQ(chain->violations(), "");
    }
    EXPECT_EQ(hid_out[0], hid_out[1]);
    EXPECT_EQ(iso_out[0], iso_out[1]);
}

// A keyboard that reports all the time, read with read-ahead on while the
// program resets it and sets its configuration again: the stream goes on
// and the client keeps every rule of the kernel link.
TEST(ClientLibusbReadAhead, ResetAndSetConfigurationDuringAStream)
{
    std::string err;
    auto chain = libusb_chain::Chain::start({"kbd"}, &err);
    ASSERT_TRUE(chain) << err;
    int code = -1;
    const std::string out = chain->client_run({bin("usbcheck"), "hidreset", "1209:0d02", "10"}, 120000, &code);
    EXPECT_EQ(code, 0) << out << "\n--- client daemon:\n" << chain->client_log();
    EXPECT_NE(out.find("before 10 reports\nreset LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED\nafter-reset 10 reports\n"
                       "set-configuration LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED\n"
                       "after-set-configuration 10 reports\n"),
              std::string::npos)
        << out;
    const std::string log = chain->client_log();
    EXPECT_NE(log.find("completed cached intr transfer"), std::string::npos);
    EXPECT_NE(log.find("requested device RESET"), std::string::npos);
    EXPECT_NE(log.find("set configuration: value=0x1"), std::string::npos);
    EXPECT_EQ(chain->violations(), "");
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
