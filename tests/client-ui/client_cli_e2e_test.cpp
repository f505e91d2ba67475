// client-cli against the real daemons: a server host with emulated devices
// shared by mvtessard, a client host linked to it with mqtessard under the
// kernel-link stand-in (vhcemu), started with empty settings; client-cli in
// the client host drives the client daemon as a user would.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli_run.h"
#include "client_libusb_chain.h"

using namespace cli_run;

namespace {

bool contains(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

// The client daemon's control socket answers (bounded).
bool wait_control_socket(testbed::Host &host)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        if (run_cli(host, {"show"}).status == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The listing's line of the device vid:pid with this serial, or "".
std::string device_line(const std::string &listing, const std::string &vid_pid, const std::string &serial)
{
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);)
        if (contains(line, vid_pid) && contains(line, ", " + serial + ")"))
            return line;
    return "";
}

class CliE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string err;
        chain = libusb_chain::Chain::start({"msc:size=2M", "loop", "kbd"}, &err, false);
        ASSERT_NE(chain, nullptr) << err;
        ASSERT_TRUE(wait_control_socket(chain->client_host())) << chain->client_log();
        server = chain->server_host().addr();
    }

    CliResult cli(const std::vector<std::string> &args, const std::string &input = "")
    {
        return run_cli(chain->client_host(), args, input);
    }

    std::unique_ptr<libusb_chain::Chain> chain;
    std::string server;
};

// A whole session as a user runs it: add the server (which connects it),
// list its devices, connect the stick, use it from an ordinary libusb
// program on the client host, disconnect it, disconnect and remove the
// server.
TEST_F(CliE2e, WholeSession)
{
    CliResult r = cli({"show"});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
    EXPECT_EQ(r.out, "");

    r = cli({"server", "add", server});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r) << chain->client_log();
    EXPECT_EQ(r.out, "done\n");
    EXPECT_EQ(r.err.rfind("server is added successfully\nconnecting... ", 0), 0u) << r.err;

    r = cli({"show"});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
    std::cerr << r.out;
    EXPECT_EQ(r.out.rfind("Servers:\n  " + server + ":33000 - connected \n", 0), 0u) << r.out;
    const std::string stick = device_line(r.out, "1209:0d01:", "msc-1-1");
    EXPECT_TRUE(std::regex_match(stick, std::regex("    [0-9a-f]{4} - 1209:0d01:[0-9a-f]{4} - avail - .* \\(1-1, msc-1-1\\)")))
        << stick;

    r = cli({"device", "connect", "-s", "msc-1-1", server, "1209:0d01"});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r) << chain->client_log();
    EXPECT_EQ(r.err, "done\n");
    std::string err;
    ASSERT_TRUE(chain->wait_enumerated(1, &err)) << err;

    int code = -1;
    const std::string out = chain->client_run({libusb_chain::bin("usbcheck"), "msc", "1209:0d01", "1024"}, 120000, &code);
    EXPECT_EQ(code, 0) << out;

    r = cli({"show"});
    EXPECT_TRUE(contains(device_line(r.out, "1209:0d01:", "msc-1-1"), " - conn  - ")) << r.out;

    r = cli({"device", "disconnect", server, stick.substr(4, 4)});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "done\n");
    r = cli({"show"});
    EXPECT_TRUE(contains(device_line(r.out, "1209:0d01:", "msc-1-1"), " - avail - ")) << r.out;

    r = cli({"server", "disconnect", server});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "done\n");
    r = cli({"server", "remove", server});
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r);
    EXPECT_EQ(r.err, "server is removed successfully\n");
    r = cli({"show"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(chain->violations(), "");
}

} // namespace
