// Helpers of the server-connection tests: a client context built without
// the kernel link (event base, resolver, logger that keeps its lines, empty
// settings and server table), a loop runner bounded in time, and a scripted
// server on a socket of the test's own, driven from a thread with blocking,
// time-bounded reads and writes.
#pragma once

#include <arpa/inet.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/db.h"
#include "client/mvsrv.h"
#include "client/server.h"
#include "proto/wire.h"
#include "runtime/libssl-wrapper.h"
#include "testbed/testbed.h"

namespace server_test {

// The client's context for one test.
class Ctx {
public:
    Ctx()
    {
        memset(&ctx, 0, sizeof ctx);
        ctx.hcd_fd = ctx.ui_fd = ctx.dscv_fd = -1;
        log_init(&ctx.logger);
        log_set_format(&ctx.logger, "%v: %F: %m%n");
        log_set_writer(&ctx.logger, &Ctx::writer, this);
        log_set_level(&ctx.logger, LOG_LEVEL_DEBUG);
        if (open_ssl_lib() == 0 && open_crypto_lib() == 0)
            ctx.ssl_version = uint32_t(ssl_lib_version());
        ctx.base = event_base_new();
        // No name servers of the machine's: a test adds its own.
        ctx.dns = evdns_base_new(ctx.base, 0);
        ctx.servers = static_cast<mvsrv_server **>(calloc(MVSRV_SERVER_TABLE_START, sizeof(mvsrv_server *)));
        ctx.servers_cap = MVSRV_SERVER_TABLE_START;
        // Remembered certificates go to a database of the test's own.
        db_set_path((testbed::scratch_dir() + "/mqtessar.db").c_str());
        ctx.conf = conf_alloc();
        tick_ = event_new(ctx.base, -1, EV_PERSIST, [](int, short, void *) {}, nullptr);
        const timeval tv = {0, 20000};
        event_add(tick_, &tv);
    }
    ~Ctx()
    {
        mvsrv_server_freeall(&ctx);
        // Cancelled look-ups and freed buffers finish on the loop.
        for (int pass = 0; pass < 8; pass++)
            event_base_loop(ctx.base, EVLOOP_NONBLOCK);
        event_free(tick_);
        conf_free(ctx.conf);
        evdns_base_free(ctx.dns, 0);
        event_base_free(ctx.base);
        free(ctx.servers);
        log_deinit(&ctx.logger);
        db_set_path(nullptr);
    }
    Ctx(const Ctx &) = delete;
    Ctx &operator=(const Ctx &) = delete;

    // Runs the loop until pred() holds or timeout_ms pass.
    template <class Pred>
    bool run_until(Pred pred, int timeout_ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            event_base_loop(ctx.base, EVLOOP_ONCE);
        }
        return true;
    }
    void run_for(int ms)
    {
        run_until([] { return false; }, ms);
    }

    std::string log()
    {
        std::lock_guard<std::mutex> g(mu_);
        return lines_;
    }
    bool logged(const std::string &text) { return log().find(text) != std::string::npos; }

    // A server record (not calling-in) for host:port; null on failure.
    mvsrv_server *add(const char *host, uint16_t port, uint32_t id = 0)
    {
        if (mvsrv_server_alloc_with_id(&ctx, host, port, 0, id) != 0)
            return nullptr;
        return mvsrv_server_get(&ctx, id);
    }

    mvsrv_ctx ctx;

private:
    static int writer(int, const char *line, void *value)
    {
        auto *self = static_cast<Ctx *>(value);
        std::lock_guard<std::mutex> g(self->mu_);
        self->lines_ += line;
        return 0;
    }
    event *tick_ = nullptr;
    std::mutex mu_;
    std::string lines_;
};

// ---- a scripted server --------------------------------------------------------

// Reads exactly n bytes within timeout_ms; false on time-out, error or EOF.
inline bool read_exact(int fd, void *buf, size_t n, int timeout_ms = 10000)
{
    auto *p = static_cast<uint8_t *>(buf);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (n > 0) {
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 end - std::chrono::steady_clock::now())
                                 .count());
        if (left <= 0)
            return false;
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, left) <= 0)
            return false;
        const ssize_t r = read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

inline bool write_all(int fd, const void *buf, size_t n)
{
    auto *p = static_cast<const uint8_t *>(buf);
    while (n > 0) {
        const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

inline bool write_all(int fd, const std::vector<uint8_t> &v)
{
    return write_all(fd, v.data(), v.size());
}

// Writes the bytes one at a time with a short pause, so the client sees
// them in many reads.
inline bool write_split(int fd, const std::vector<uint8_t> &v)
{
    for (uint8_t b : v) {
        if (!write_all(fd, &b, 1))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// true when the peer closed (EOF or reset) within timeout_ms.
inline bool wait_closed(int fd, int timeout_ms = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    uint8_t buf[256];
    while (std::chrono::steady_clock::now() < end) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 50) > 0) {
            const ssize_t r = read(fd, buf, sizeof buf);
            if (r <= 0)
                return true;
        }
    }
    return false;
}

inline std::vector<uint8_t> handshake_reply(uint32_t version, uint32_t options)
{
    std::vector<uint8_t> v(NET_HANDSHAKE_SIZE);
    net_handshake_encode(net_handshake_make(version, "6.2.0.12", options), v.data());
    return v;
}

inline std::vector<uint8_t> packet(uint32_t type, uint32_t size, std::vector<uint8_t> body = {})
{
    std::vector<uint8_t> v(NET_PACKET_HEADER_SIZE);
    net_packet_header_encode(type, size, v.data());
    v.insert(v.end(), body.begin(), body.end());
    return v;
}

inline std::vector<uint8_t> le32(uint32_t x)
{
    return {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)};
}

inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> v;
    for (const auto &p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

// A listening socket on 127.0.0.1; each accepted connection runs the script
// on a thread of its own, one connection after the other.
class FakeServer {
public:
    using Script = std::function<void(int fd, int n)>; // n: 0 for the first connection

    explicit FakeServer(Script script) : script_(std::move(script))
    {
        lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd_, 8) != 0)
            return;
        socklen_t len = sizeof a;
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeServer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        close(lfd_);
    }
    uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }
    // Failures the script reported (empty: none).
    std::string failures()
    {
        std::lock_guard<std::mutex> g(mu_);
        return failures_;
    }
    void fail(const std::string &what)
    {
        std::lock_guard<std::mutex> g(mu_);
        failures_ += what + "\n";
    }

private:
    void serve()
    {
        for (int n = 0; !stop_;) {
            pollfd pfd{lfd_, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0)
                continue;
            const int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            accepted_++;
            script_(fd, n++);
            close(fd);
        }
    }
    Script script_;
    int lfd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mu_;
    std::string failures_;
};

} // namespace server_test
