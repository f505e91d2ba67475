// Device records end to end: a real mvtessard with emulated devices in one
// test host, a real mqtessard under the stand-in controller in a second host
// linked to it. The server's device list becomes device records, rules
// connect devices (with device passwords, right and wrong), connected
// devices get virtual ports at their speed, and a device the server loses
// gives its port back and is connected again when it returns.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_files.h"
#include "testbed/testbed.h"
#include "tests/common/linked_hosts.h"

namespace {

template <class Pred>
bool wait_until(Pred pred, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

using test_hosts::count_of;

class ClientDevDaemons : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string err;
        ASSERT_TRUE(test_hosts::create_linked("server", &srv_, "client", &cli_, &err)) << err;
        dir_ = testbed::scratch_dir();
        chmod(dir_.c_str(), 0777);
    }

    void TearDown() override
    {
        if (client_) {
            client_->signal(SIGTERM);
            client_->wait(10000);
            // A sanitized build reports its findings in the output.
            EXPECT_EQ(count_of(client_->output(), "AddressSanitizer"), 0u);
            EXPECT_EQ(count_of(client_->output(), "runtime error:"), 0u);
        }
        if (server_) {
            server_->process().signal(SIGTERM);
            server_->process().wait(30000);
        }
        if (HasFailure()) {
            if (client_)
                ADD_FAILURE() << "client output:\n" << client_->output();
            if (server_)
                ADD_FAILURE() << "server output:\n" << server_->process().output();
        }
    }

    std::string file(const std::string &name, const std::string &text)
    {
        const std::string path = dir_ + "/" + name;
        test_files::write_file(path, text);
        chmod(path.c_str(), 0644);
        return path;
    }

    // mvtessard with the given emulated devices and sharing rules.
    void start_server(const std::vector<std::string> &devices, const std::string &rules)
    {
        testbed::EmuOptions eo;
        eo.devices = devices;
        eo.host = srv_.get();
        std::string err;
        server_ = testbed::Emulator::start(
            eo, {testbed::bin_dir() + "/mvtessard", "-B", "-v", "debug", "-i", file("server.conf", rules)}, &err);
        ASSERT_NE(server_, nullptr) << err;
        ASSERT_TRUE(server_->process().wait_output("share device:", 30000)) << server_->process().output();
    }

    // mqtessard under vhcemu (whose USB core enumerates every enabled port)
    // with the given settings file.
    void start_client(const std::string &settings)
    {
        ctl_path_ = dir_ + "/vhc.ctl";
        client_ = cli_->spawn({testbed::bin_dir() + "/vhcemu", "--control", ctl_path_, "--auto-enumerate",
                               "--timeout", "120", "--", testbed::bin_dir() + "/mqtessard", "-D", "-v", "debug",
                               "-i", file("client.conf", settings)});
        ASSERT_NE(client_, nullptr);
        ctl_ = std::make_unique<testbed::EmuControl>(ctl_path_);
        ASSERT_TRUE(wait_until([&] { return access(ctl_path_.c_str(), F_OK) == 0 || !client_->running(); }, 10000));
    }

    // The emulated device's descriptors as its sysfs "descriptors" file
    // holds them (device descriptor, then the configurations), in hex.
    std::string emulated_descriptors(const std::string &id)
    {
        std::vector<std::string> env, list;
        EXPECT_EQ(server_->control().command("env", &env, 20000), 0);
        EXPECT_EQ(server_->control().command("list", &list, 20000), 0);
        std::string root, syspath;
        for (const std::string &l : env)
            if (l.rfind("UMOCKDEV_DIR=", 0) == 0)
                root = l.substr(13);
        for (const std::string &l : list)
            if (l.rfind("id " + id + " ", 0) == 0 && l.find(" syspath ") != std::string::npos)
                syspath = l.substr(l.find(" syspath ") + 9);
        EXPECT_FALSE(root.empty()) << testing::PrintToString(env);
        EXPECT_FALSE(syspath.empty()) << testing::PrintToString(list);
        std::string out, hex;
        const int st = srv_->run({"od", "-An", "-v", "-tx1", root + syspath + "/descriptors"}, 30000, &out);
        EXPECT_EQ(st, 0) << out;
        for (char c : out)
            if (isxdigit(static_cast<unsigned char>(c)))
                hex += c;
        return hex;
    }

    // What the stand-in's USB core read when it enumerated the port: the
    // device descriptor and configurations in hex, and the string texts.
    std::string enumerated(uint32_t port, std::string *strings)
    {
        std::vector<std::string> r;
        ctl_->command("wait-device " + std::to_string(port) + " 20000", &r, 25000);
        ctl_->command("device " + std::to_string(port), &r);
        std::string hex;
        for (const std::string &l : r) {
            if (l.rfind("descriptor ", 0) == 0)
                hex += l.substr(11);
            else if (l.rfind("config ", 0) == 0)
                hex += l.substr(l.find(' ', 7) + 1);
            else if (l.rfind("manufacturer ", 0) == 0 || l.rfind("product ", 0) == 0 || l.rfind("serial ", 0) == 0)
                *strings += l + "\n";
        }
        return hex;
    }

    std::vector<std::string> ports()
    {
        std::vector<std::string> r;
        ctl_->command("ports", &r);
        return r;
    }

    bool wait_ports(const std::vector<std::string> &want, int timeout_ms = 20000)
    {
        return wait_until([&] { return ports() == want; }, timeout_ms);
    }

    bool wait_client(const std::string &text, size_t times = 1, int timeout_ms = 20000)
    {
        return wait_until([&] { return count_of(client_->output(), text) >= times; }, timeout_ms);
    }

    std::unique_ptr<testbed::Host> srv_, cli_;
    std::string dir_, ctl_path_;
    std::unique_ptr<testbed::Emulator> server_;
    std::unique_ptr<testbed::Process> client_;
    std::unique_ptr<testbed::EmuControl> ctl_;
};

const char SERVER_RULES[] = "[disk]\nhwid=1209:0d01\nshare=true\n"
                            "[keyboard]\nhwid=1209:0d02\nshare=true\npassword=pw\n"
                            "[loop]\nhwid=1209:0d05\nshare=true\n";

TEST_F(ClientDevDaemons, RulesConnectDevicesOntoPortsAndServerLossGivesThemBack)
{
    start_server({"msc:port=1", "kbd:port=2,idle=1", "loop:port=3"}, SERVER_RULES);
    // The loop device has no rule and the server entry is not automatic: it
    // is listed, not connected.
    start_client("server 10.213.0.1\n"
                 "device auto hwid 1209:0d01\n"
                 "device auto hwid 1209:0d02 password pw\n");
    ASSERT_TRUE(wait_client("+dev ", 3));
    const std::string out = client_->output();
    EXPECT_NE(out.find("Emulated Disk (srl: msc-1-1) on 10.213.0.1:33000"), std::string::npos);
    EXPECT_NE(out.find("Emulated Keyboard (srl: kbd-1-2) on 10.213.0.1:33000"), std::string::npos);
    EXPECT_NE(out.find(" on 10.213.0.1:33000 needs password"), std::string::npos);
    // The disk at high speed, the keyboard at low speed, each on its own port.
    ASSERT_TRUE(wait_until(
        [&] {
            auto p = ports();
            return p.size() == 2 && count_of(p[0] + p[1], " speed 3 ") == 1 && count_of(p[0] + p[1], " speed 1 ") == 1;
        },
        20000))
        << testing::PrintToString(ports());
    EXPECT_EQ(count_of(client_->output(), "protocol error"), 0u);

    // The stand-in's USB core enumerated the disk from the daemon's
    // descriptor cache: what it read equals the emulated device.
    const std::vector<std::string> p = ports();
    const uint32_t disk_port = std::stoul(p[p[0].find(" speed 3 ") != std::string::npos ? 0 : 1].substr(5));
    std::string strings;
    const std::string seen = enumerated(disk_port, &strings);
    const std::string real = emulated_descriptors("msc1");
    ASSERT_FALSE(real.empty());
    EXPECT_EQ(seen, real);
    std::vector<std::string> violations;
    ctl_->command("violations", &violations);
    EXPECT_TRUE(violations.empty()) << testing::PrintToString(violations);

    // The disk goes away on the server: its port is given back; when it
    // comes back (a new id) the rule connects it again.
    ASSERT_EQ(server_->control().unplug("msc1", true), 0);
    ASSERT_TRUE(wait_client("-dev 0x"));
    ASSERT_TRUE(wait_until([&] { return ports().size() == 1; }, 20000)) << testing::PrintToString(ports());
    EXPECT_EQ(count_of(ports()[0], " speed 1 "), 1u);
    ASSERT_EQ(server_->control().plug("msc:port=1"), 0);
    ASSERT_TRUE(wait_client("+dev ", 4));
    ASSERT_TRUE(wait_until([&] { return ports().size() == 2; }, 20000)) << testing::PrintToString(ports());
}

TEST_F(ClientDevDaemons, WrongDevicePasswordGetsNoPort)
{
    start_server({"kbd:port=2,idle=1", "loop:port=3"}, SERVER_RULES);
    start_client("server 10.213.0.1\n"
                 "device auto hwid 1209:0d02 password wrong\n"
                 "device auto hwid 1209:0d05\n");
    ASSERT_TRUE(wait_client("+dev ", 2));
    // The loop device (no password) is connected; the keyboard is refused.
    ASSERT_TRUE(wait_until([&] { return ports().size() == 1; }, 20000));
    EXPECT_EQ(count_of(ports()[0], " speed 3 "), 1u);
    ASSERT_TRUE(server_->process().wait_output("authentication failed", 20000));
    EXPECT_EQ(ports().size(), 1u);
}

} // namespace
