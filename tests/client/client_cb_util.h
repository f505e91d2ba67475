// In-process helpers of the callback and discovery tests: a daemon context
// built without the kernel link, the settings database or the control
// socket (what the listeners need: the event base, the resolver, the logger
// with its lines kept, the settings record and the server table), an event
// loop run until a condition holds (bounded in time), and UDP senders from
// any loopback address.
#pragma once

#include <arpa/inet.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/db.h"
#include "client/mvsrv.h"
#include "client/server-dscv.h"
#include "runtime/libssl-wrapper.h"
#include "testbed/testbed.h"

namespace client_test {

struct LogLines {
    std::mutex m;
    std::vector<std::string> lines;

    static int writer(int, const char *line, void *value)
    {
        auto *self = static_cast<LogLines *>(value);
        std::lock_guard<std::mutex> g(self->m);
        self->lines.emplace_back(line);
        return 0;
    }
    // Lines containing text.
    int count(const std::string &text)
    {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (const auto &l : lines)
            n += l.find(text) != std::string::npos;
        return n;
    }
    std::string all()
    {
        std::lock_guard<std::mutex> g(m);
        std::string s;
        for (const auto &l : lines)
            s += l;
        return s;
    }
};

// A context as mvsrv_init leaves it, minus the kernel link and the
// discovery socket (the test opens that when it wants it).
class TestCtx {
public:
    mvsrv_ctx ctx{};
    LogLines log;

    TestCtx()
    {
        ctx.hcd_fd = ctx.ui_fd = ctx.dscv_fd = -1;
        mvsrv_log_setup(&ctx.logger, MVSRV_LOG_FORMAT, 5);
        log_set_writer(&ctx.logger, LogLines::writer, &log);
        event_config *cfg = event_config_new();
        event_config_set_flag(cfg, EVENT_BASE_FLAG_PRECISE_TIMER);
        ctx.base = event_base_new_with_config(cfg);
        event_config_free(cfg);
        ctx.dns = evdns_base_new(ctx.base, 0);
        ctx.servers = static_cast<mvsrv_server **>(calloc(MVSRV_SERVER_TABLE_START, sizeof(mvsrv_server *)));
        ctx.servers_cap = MVSRV_SERVER_TABLE_START;
        // Remembered certificates go to a database of the test's own.
        db_set_path((testbed::scratch_dir() + "/mqtessar.db").c_str());
        ctx.conf = conf_alloc();
        // TLS as the daemon has it (OpenSSL loaded at run time).
        if (open_ssl_lib() == 0 && open_crypto_lib() == 0)
            ctx.ssl_version = uint32_t(ssl_lib_version());
    }
    ~TestCtx()
    {
        mvsrv_dscv_close(&ctx);
        free(ctx.servers);
        conf_free(ctx.conf);
        evdns_base_free(ctx.dns, 0);
        event_base_free(ctx.base);
        log_deinit(&ctx.logger);
        db_set_path(nullptr);
    }
    TestCtx(const TestCtx &) = delete;
    TestCtx &operator=(const TestCtx &) = delete;

    // Runs the loop until pred() holds or timeout_ms passed; pred's value.
    template <class Pred>
    bool loop_until(Pred pred, int timeout_ms = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            timeval tv = {0, 20000};
            event_base_loopexit(ctx.base, &tv);
            event_base_loop(ctx.base, EVLOOP_ONCE);
        }
        return true;
    }
    // Runs the loop for about ms milliseconds.
    void loop_for(int ms)
    {
        timeval tv = {ms / 1000, (ms % 1000) * 1000};
        event_base_loopexit(ctx.base, &tv);
        event_base_dispatch(ctx.base);
    }
};

// Sends one UDP datagram from src_ip (any port) to 127.0.0.1:port. 0 or -errno.
inline int udp_send_from(const char *src_ip, uint16_t port, const void *data, size_t size)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, src_ip, &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int res = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0 ||
        sendto(fd, data, size, 0, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != ssize_t(size))
        res = -errno;
    close(fd);
    return res;
}

// A 16-byte discovery datagram: TCP port, product version, protocol
// version, flags, each little-endian.
inline std::vector<uint8_t> discovery_datagram(uint32_t port, uint32_t flags, uint32_t version = 0x00060200,
                                               uint32_t proto = 0x00050102)
{
    std::vector<uint8_t> d(16);
    const uint32_t w[4] = {port, version, proto, flags};
    for (int i = 0; i < 4; i++)
        for (int b = 0; b < 4; b++)
            d[4 * i + b] = uint8_t(w[i] >> (8 * b));
    return d;
}

} // namespace client_test
