// The delaying TCP relay on the loopback: bytes arrive whole and in order in
// both directions, no earlier than the delay, and the end of one side's
// output is passed on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/fault.h"
#include "testbed/testbed.h"

namespace {

using Clock = std::chrono::steady_clock;

int listen_any(uint16_t *port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 4) != 0)
        return -1;
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

int connect_to(uint16_t port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Reads until the peer ends its output or 10 s pass.
std::vector<uint8_t> read_all(int fd)
{
    std::vector<uint8_t> got;
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1)
            continue;
        uint8_t buf[65536];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

// Starts the relay in front of 127.0.0.1:TARGET with the given delay options
// and reads the port it listens on; nullptr when it does not come up.
std::unique_ptr<testbed::Process> start_relay(uint16_t target, const std::vector<std::string> &delays, uint16_t *port)
{
    std::vector<std::string> argv = {testbed::bin_dir() + "/tcpdelay", "--listen", "127.0.0.1:0", "--connect",
                                     "127.0.0.1:" + std::to_string(target), "--timeout", "60"};
    argv.insert(argv.end(), delays.begin(), delays.end());
    auto relay = testbed::spawn(argv);
    if (!relay || !relay->wait_output("listening ", 10000))
        return nullptr;
    const std::string out = relay->output();
    *port = uint16_t(std::stoi(out.substr(out.find("listening ") + 10)));
    return relay;
}

TEST(RigTcpDelay, DelaysEachWayAndKeepsTheBytes)
{
    uint16_t target_port = 0;
    const int target = listen_any(&target_port);
    ASSERT_GE(target, 0);
    uint16_t port = 0;
    auto relay = start_relay(target_port, {"--delay-up", "40", "--delay-down", "20"}, &port);
    ASSERT_TRUE(relay);

    // The target echoes everything back, then ends its output as the client did.
    std::thread echo([&] {
        int c = accept(target, nullptr, nullptr);
        std::vector<uint8_t> got = read_all(c);
        size_t at = 0;
        while (at < got.size()) {
            ssize_t n = write(c, got.data() + at, got.size() - at);
            if (n <= 0)
                break;
            at += size_t(n);
        }
        shutdown(c, SHUT_WR);
        close(c);
    });
    const int c = connect_to(port);
    ASSERT_GE(c, 0);
    std::vector<uint8_t> data(3u << 20);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 31 + (i >> 16));
    const auto t0 = Clock::now();
    std::thread writer([&] {
        size_t at = 0;
        while (at < data.size()) {
            ssize_t n = write(c, data.data() + at, std::min<size_t>(65536, data.size() - at));
            if (n <= 0)
                break;
            at += size_t(n);
        }
        shutdown(c, SHUT_WR);
    });
    const std::vector<uint8_t> back = read_all(c);
    const auto took = Clock::now() - t0;
    writer.join();
    echo.join();
    close(c);
    close(target);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
    EXPECT_GE(took, std::chrono::milliseconds(60)) << "40 ms up and 20 ms down at least";
    relay->stop();
}

// Delays changed while a connection is open (SIGHUP and --delay-file):
// each message's round trip takes at least what is in force when it is
// sent; messages sent across the changes come back whole and in order; an
// unreadable file is reported and changes nothing.
TEST(RigTcpDelay, DelaysChangedWhileConnected)
{
    uint16_t target_port = 0;
    const int target = listen_any(&target_port);
    ASSERT_GE(target, 0);
    const std::string file = testbed::scratch_dir() + "/tcpdelay-" + std::to_string(getpid()) + ".delay";
    std::ofstream(file) << "0\n";
    uint16_t port = 0;
    auto relay = start_relay(target_port, {"--delay-file", file}, &port);
    ASSERT_TRUE(relay);
    std::thread echo([&] {
        int c = accept(target, nullptr, nullptr);
        uint8_t buf[4096];
        ssize_t n;
        while ((n = read(c, buf, sizeof buf)) > 0)
            if (write(c, buf, size_t(n)) != n)
                break;
        close(c);
    });
    const int c = connect_to(port);
    ASSERT_GE(c, 0);
    uint32_t sent = 0, expected = 0;
    // Sends `count` numbered messages at once and reads them all back.
    auto exchange = [&](int count) {
        std::vector<uint32_t> out(static_cast<size_t>(count));
        for (auto &v : out)
            v = sent++;
        const auto t0 = Clock::now();
        EXPECT_EQ(write(c, out.data(), out.size() * 4), ssize_t(out.size() * 4));
        std::vector<uint32_t> back(out.size());
        size_t got = 0;
        while (got < back.size() * 4) {
            ssize_t n = read(c, reinterpret_cast<uint8_t *>(back.data()) + got, back.size() * 4 - got);
            if (n <= 0)
                break;
            got += size_t(n);
        }
        for (uint32_t v : back)
            EXPECT_EQ(v, expected++);
        return Clock::now() - t0;
    };
    exchange(4);
    std::string err;
    {
        auto slow = testbed::AddedDelay::start(*relay, file, 150, &err);
        ASSERT_TRUE(slow) << err;
        EXPECT_GE(exchange(4), std::chrono::milliseconds(300)) << "150 ms each way at least";
        // Messages in flight while the delays go back to none.
        const uint32_t n = 64;
        std::vector<uint32_t> more(n);
        for (auto &v : more)
            v = sent++;
        EXPECT_EQ(write(c, more.data(), n * 4), ssize_t(n * 4));
    }
    for (uint32_t i = 0; i < 64; i++) {
        uint32_t v = 0;
        size_t got = 0;
        while (got < 4) {
            ssize_t r = read(c, reinterpret_cast<uint8_t *>(&v) + got, 4 - got);
            if (r <= 0)
                break;
            got += size_t(r);
        }
        EXPECT_EQ(v, expected++);
    }
    exchange(4);
    std::ofstream(file) << "soon\n";
    const size_t at = relay->output().size();
    relay->signal(SIGHUP);
    EXPECT_TRUE(relay->wait_output("delay file unreadable", 10000)) << relay->output().substr(at);
    exchange(4);
    shutdown(c, SHUT_WR);
    close(c);
    echo.join();
    close(target);
    EXPECT_TRUE(relay->running());
    relay->stop();
    unlink(file.c_str());
}

TEST(RigTcpDelay, RefusesBadArguments)
{
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--listen", "127.0.0.1:0"},
             {"--listen", "nowhere:1", "--connect", "127.0.0.1:1"},
             {"--listen", "127.0.0.1:0", "--connect", "127.0.0.1:1", "--delay", "-5"},
             {"--listen", "127.0.0.1:0", "--connect", "127.0.0.1:99999"},
         }) {
        std::vector<std::string> argv = {testbed::bin_dir() + "/tcpdelay"};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(testbed::exit_code(testbed::run(argv, 10000)), 2) << args.back();
    }
}

} // namespace
