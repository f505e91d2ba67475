// The delaying TCP relay on the loopback: bytes arrive whole and in order in
// both directions, no earlier than the delay, and the end of one side's
// output is passed on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

TEST(RigTcpDelay, DelaysEachWayAndKeepsTheBytes)
{
    uint16_t target_port = 0;
    const int target = listen_any(&target_port);
    ASSERT_GE(target, 0);
    auto relay = testbed::spawn({testbed::bin_dir() + "/tcpdelay", "--listen", "127.0.0.1:0", "--connect",
                                 "127.0.0.1:" + std::to_string(target_port), "--delay-up", "40", "--delay-down",
                                 "20", "--timeout", "60"});
    ASSERT_TRUE(relay);
    ASSERT_TRUE(relay->wait_output("listening ", 10000));
    const std::string out = relay->output();
    const uint16_t port = uint16_t(std::stoi(out.substr(out.find("listening ") + 10)));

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
