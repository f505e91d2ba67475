// The daemon's side of the kernel link against the stand-in: opening, port
// enable and disable, the address query, completions, and a request fetched
// by the link's read event. Runs under vhcemu.
#include <event2/event.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/hcd.h"
#include "client/mvsrv.h"
#include "testbed/testbed.h"
#include "client_vhc_util.h"

namespace {

using client_vhc::collect;
using client_vhc::control;

// A context with just what the link needs: event base and logger.
class ClientHcd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(getenv("VHCEMU_CONTROL"), nullptr) << "run under vhcemu";
        client_vhc::init_ctx(&ctx_, &log_, "%v: %F: %m%n");
    }
    void TearDown() override
    {
        hcd_close(&ctx_);
        EXPECT_EQ(ctx_.hcd_fd, -1);
        event_base_free(ctx_.base);
        log_deinit(&ctx_.logger);
        control().command("wait-closed 5000");
    }
    mvsrv_ctx ctx_;
    std::string log_;
};

TEST_F(ClientHcd, PortsAddressesAndCompletions)
{
    ASSERT_GE(hcd_init(&ctx_), 0) << log_;
    EXPECT_NE(fcntl(ctx_.hcd_fd, F_GETFD) & FD_CLOEXEC, 0);

    // Port 0 lets the controller choose.
    EXPECT_EQ(hcd_port_enable(&ctx_, 0, HCD_SPEED_HIGH), 1);
    EXPECT_EQ(hcd_port_enable(&ctx_, 7, HCD_SPEED_LOW), 7);
    EXPECT_EQ(hcd_port_enable(&ctx_, 7, HCD_SPEED_LOW), -1);
    EXPECT_NE(log_.find("D: hcd_port_enable: enable port 7 with speed 1\n"), std::string::npos) << log_;
    EXPECT_NE(log_.find("E: hcd_port_enable: enable port 7 with speed 1: error -16\n"), std::string::npos) << log_;

    hcd_port_pair pair{7, HCD_SPEED_LOW};
    uint32_t bus = 1, dev = 1;
    EXPECT_EQ(hcd_get_dev_addr(&ctx_, &pair, &bus, &dev), 0);
    EXPECT_EQ(bus, 9u);
    EXPECT_EQ(dev, 3u);
    EXPECT_EQ(pair.port, 7u);

    EXPECT_EQ(hcd_port_disable(&ctx_, &pair), 0);
    EXPECT_EQ(pair.port, 0u);
    EXPECT_EQ(pair.speed, 0u);
    EXPECT_NE(log_.find("D: hcd_port_disable: disable port 7\n"), std::string::npos) << log_;
    // Already disabled: no request at all.
    log_.clear();
    std::vector<std::string> before, after;
    control().command("report", &before);
    EXPECT_EQ(hcd_port_disable(&ctx_, &pair), 0);
    control().command("report", &after);
    EXPECT_EQ(before, after);
    EXPECT_NE(log_.find("port is already disabled"), std::string::npos);
    // A port the controller does not know: the pair is cleared all the same.
    hcd_port_pair stale{12, HCD_SPEED_FULL};
    EXPECT_LT(hcd_port_disable(&ctx_, &stale), 0);
    EXPECT_EQ(stale.port, 0u);
    EXPECT_EQ(hcd_get_dev_addr(&ctx_, &pair, &bus, &dev), -1);
    EXPECT_EQ(bus, 0u);
    EXPECT_EQ(dev, 0u);

    // A completion for a request that is not in flight is refused.
    uint8_t rec[HCD_URB_HDR_SIZE] = {};
    hcd_put_u32(rec, HCD_URB_HDR_SIZE);
    hcd_put_u32(rec + HCD_HDR_SEQ, 999);
    EXPECT_LT(hcd_complete(&ctx_, rec), 0);
    EXPECT_NE(log_.find("E: hcd_complete_urb: ioctl(COMPLETE): error -22\n"), std::string::npos) << log_;
}

TEST_F(ClientHcd, SecondOpenAndFetch)
{
    ASSERT_GE(hcd_init(&ctx_), 0) << log_;
    mvsrv_ctx other;
    memset(&other, 0, sizeof other);
    other.hcd_fd = -1;
    other.base = ctx_.base;
    log_init(&other.logger);
    log_set_format(&other.logger, "%m%n");
    std::string other_log;
    log_set_writer(&other.logger, collect, &other_log);
    log_set_level(&other.logger, LOG_LEVEL_ERROR);
    EXPECT_EQ(hcd_init(&other), -1);
    EXPECT_EQ(other.hcd_fd, -1);
    EXPECT_EQ(other_log, "other daemon is running\n");
    log_deinit(&other.logger);

    // A request on a port without a device is logged; the loop goes on.
    ASSERT_EQ(hcd_port_enable(&ctx_, 2, HCD_SPEED_HIGH), 2);
    std::vector<std::string> r;
    ASSERT_EQ(control().command("submit 2 1 0 0 0 0", &r), 0); // a port reset: header only
    event_base_loop(ctx_.base, EVLOOP_ONCE);
    EXPECT_NE(log_.find("W: hcd_event_cb: urb submitted, but device not found: port 2\n"), std::string::npos)
        << log_;
    // Nothing pending: the next fetch hears "no pending urb".
    log_.clear();
    hcd_event_cb(ctx_.hcd_fd, EV_READ, &ctx_);
    EXPECT_EQ(log_, "W: hcd_event_cb: ioctl(IOCTL_GET_URB_HDR): no pending urb\n");
}

// Every transfer fetched for a port that has no device is consumed and
// answered with -ENODEV (a payload request left queued would keep the link
// readable forever); requests the controller finishes itself get nothing.
TEST_F(ClientHcd, RequestsForAPortWithoutDeviceAreAnswered)
{
    ASSERT_GE(hcd_init(&ctx_), 0) << log_;
    ASSERT_EQ(hcd_port_enable(&ctx_, 3, HCD_SPEED_FULL), 3);
    struct Case {
        const char *what;
        std::string submit;
        bool answered;
    };
    const Case cases[] = {
        {"control IN, 64 bytes", "submit 3 0 0x80000080 0 64 0 8006000100004000" + std::string(128, '0'), true},
        {"bulk OUT", "submit 3 0 0xC0010000 0 4 0 01020304", true},
        {"bulk IN (header only)", "submit 3 0 0xC0008080 0 512 0", true},
        {"isochronous IN, 2 packets", "submit 3 0 0x00018080 0 20 2 " + std::string(48, '0'), true},
        {"reset", "submit 3 1 0 0 0 0", false},
        {"cancel", "submit 3 2 0 0 0 0", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> r;
        ASSERT_EQ(control().command(c.submit, &r), 0) << (r.empty() ? "" : r.back());
        ASSERT_EQ(r.size(), 1u);
        const std::string seq = r[0].substr(4);
        // One readiness of the link takes the request, whatever it is.
        ASSERT_EQ(event_base_loop(ctx_.base, EVLOOP_ONCE), 0);
        pollfd p{ctx_.hcd_fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "the request is still queued";
        r.clear();
        if (c.answered) {
            ASSERT_EQ(control().command("completion " + seq + " 5000", &r), 0);
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].rfind("complete " + seq + " status -19 length 0", 0), 0u) << r[0];
        }
        ASSERT_EQ(control().command("status", &r), 0);
        EXPECT_NE(r.back().find("pending 0 "), std::string::npos) << r.back();
    }
    EXPECT_NE(log_.find("W: hcd_event_cb: urb submitted, but device not found: port 3\n"), std::string::npos);
}

} // namespace
