// Requests through the device layer on emulated devices: internal actions
// in order with requests, failures of each request kind, the log lines
// written outside the queue lock, the hot-plug deadline. Runs under usbemu
// with an empty bus.
#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#include "devlayer_rig.h"
#include "runtime/byteorder.h"

namespace {

using namespace devlayer_test;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t TEST_VID = 0x1209;
constexpr uint16_t PID_MSC = 0x0d01, PID_AUDIO = 0x0d04, PID_LOOP = 0x0d05;

class DevlayerRequest : public ::testing::Test {
protected:
    std::vector<std::string> plugged;
    Rig rig;

    void SetUp() override
    {
        if (!getenv("USBEMU_CONTROL")) GTEST_SKIP() << "needs usbemu";
        core_hooks_reset_stats();
        rule_list_free(&rule_list);
    }
    void TearDown() override
    {
        EXPECT_TRUE(rig.stop()) << "device threads did not end";
        for (auto &id : plugged) emu().unplug(id, true);
    }
    std::string plug(const std::string &model)
    {
        std::string id;
        EXPECT_EQ(emu().plug(model, &id), 0) << model;
        plugged.push_back(id);
        return id;
    }
    // Plugs one device, starts the rig and returns the device once active.
    dev *start_with(const std::string &model, uint16_t pid, std::string *id = nullptr)
    {
        std::string i = plug(model);
        if (id) *id = i;
        if (!rig.start() || !rig.scan_until(1)) return nullptr;
        devmgr_entry *e = rig.find(TEST_VID, pid);
        return e ? e->dev : nullptr;
    }
    urb *roundtrip(urb *u, int timeout_ms = 3000)
    {
        dev_urb_submit(u);
        return rig.take(timeout_ms);
    }
    // Events of the emulated device whose line starts with one of prefixes.
    std::vector<std::string> events(const std::string &id,
                                    std::initializer_list<const char *> prefixes)
    {
        std::vector<std::string> out;
        for (auto &l : emu().report(id))
            for (const char *p : prefixes)
                if (l.rfind(p, 0) == 0) { out.push_back(l); break; }
        return out;
    }
};

// A reset or a detach cancels what was queued before it, never what the
// client sends after it.
TEST_F(DevlayerRequest, ActionsCancelOnlyEarlierRequests)
{
    dev *d = start_with("loop:port=1", PID_LOOP);
    ASSERT_NE(d, nullptr);
    uint32_t seq = 1;
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE(round);
        // A request the device never answers, queued before the action.
        const uint8_t hang[8] = {0xc0, 0x04, 0, 0, 0, 0, 8, 0};
        uint32_t hang_seq = seq++;
        dev_urb_submit(make_urb(d->id, hang_seq, URB_FUNCTION_CONTROL_TRANSFER, 0x80,
                                USBD_TRANSFER_DIRECTION_IN, 8, {}, hang));
        if (round % 2) ASSERT_EQ(dev_reset(d), 0);
        else ASSERT_EQ(dev_internal_action(d, DEV_ACTION_DETACH, 0), 0);
        // The client's next requests, queued right behind the action.
        std::vector<uint32_t> after;
        for (int i = 0; i < 3; i++) {
            const uint8_t pattern[8] = {0xc0, 0x03, uint8_t(i), 0, 0, 0, 8, 0};
            after.push_back(seq);
            dev_urb_submit(make_urb(d->id, seq++, URB_FUNCTION_CONTROL_TRANSFER, 0x80,
                                    USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 8, {},
                                    pattern));
        }
        std::map<uint32_t, uint32_t> status;
        for (int i = 0; i < 4; i++) {
            urb *u = rig.take(5000);
            ASSERT_NE(u, nullptr) << i;
            status[u->hdr.seq] = u->hdr.status;
            dev_urb_free(u);
        }
        EXPECT_EQ(status[hang_seq], USBD_STATUS_CANCELED);
        for (uint32_t q : after) EXPECT_EQ(status[q], USBD_STATUS_SUCCESS) << "seq " << q;
    }
}

// Control-type requests on a device that has gone report it, as bulk
// requests do, before any rescan.
TEST_F(DevlayerRequest, ControlRequestsToAGoneDeviceSayDeviceGone)
{
    std::string id;
    dev *d = start_with("loop:port=1", PID_LOOP, &id);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(emu().unplug(id, true), 0);
    plugged.clear();
    const uint8_t get_dev[8] = {0x80, 6, 0x00, 0x01, 0, 0, 18, 0};
    const uint8_t vendor[8] = {0xc0, 0x03, 0, 0, 0, 0, 8, 0};
    struct Case { uint16_t function; const uint8_t *setup; } cases[] = {
        {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, get_dev},
        {URB_FUNCTION_CONTROL_TRANSFER, vendor},
        {URB_FUNCTION_VENDOR_DEVICE, vendor},
        {URB_FUNCTION_GET_STATUS_FROM_DEVICE, vendor},
    };
    uint32_t seq = 1;
    for (auto &c : cases) {
        SCOPED_TRACE(c.function);
        urb *u = roundtrip(make_urb(d->id, seq++, c.function, 0x80, USBD_TRANSFER_DIRECTION_IN,
                                    8, {}, c.setup));
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->hdr.status, USBD_STATUS_DEVICE_GONE);
        dev_urb_free(u);
    }
}

// ---- nothing is logged under the queue lock ---------------------------------

std::atomic<int> lines_under_lock{0};
std::atomic<int> lines_seen{0};

int lock_checking_writer(int, const char *line, void *)
{
    lines_seen++;
    // glibc keeps the owner's thread id in a normal mutex.
    if (devusb_mutex.__data.__owner == int(syscall(SYS_gettid))) {
        lines_under_lock++;
        fprintf(stderr, "logged under devusb_mutex: %s", line);
    }
    return 0;
}

TEST_F(DevlayerRequest, NothingIsLoggedUnderTheQueueLock)
{
    std::string id;
    dev *d = start_with("loop:port=1", PID_LOOP, &id);
    ASSERT_NE(d, nullptr);
    int old_level = usblgr.level;
    log_set_writer(&usblgr, lock_checking_writer, nullptr);
    log_set_level(&usblgr, LOG_LEVEL_DEBUG);
    lines_under_lock = 0;
    lines_seen = 0;

    // Features, cancels of queued and running requests, actions, and
    // requests for an unknown device.
    dev_features f = {1, 20, 1};
    dev_set_features(d, &f);
    const uint8_t hang[8] = {0xc0, 0x04, 0, 0, 0, 0, 8, 0};
    dev_urb_submit(make_urb(d->id, 1, URB_FUNCTION_CONTROL_TRANSFER, 0x80,
                            USBD_TRANSFER_DIRECTION_IN, 8, {}, hang));
    dev_urb_submit(make_urb(d->id, 2, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x281,
                            USBD_TRANSFER_DIRECTION_IN, 64));
    dev_urb_submit(make_urb(d->id, 1, URB_FUNCTION_MV_CANCEL_URB, 0, 0, 0));
    dev_urb_submit(make_urb(d->id, 2, URB_FUNCTION_MV_CANCEL_URB, 0, 0, 0));
    dev_urb_submit(make_urb(0x7777, 3, URB_FUNCTION_CONTROL_TRANSFER, 0x80, 0, 0));
    for (int i = 0; i < 3; i++) {
        urb *u = rig.take(5000);
        ASSERT_NE(u, nullptr);
        dev_urb_free(u);
    }
    ASSERT_EQ(dev_reset(d), 0);
    ASSERT_EQ(dev_urb_detach_all(d), 0);
    const uint8_t pattern[8] = {0xc0, 0x03, 0, 0, 0, 0, 8, 0};
    urb *u = roundtrip(make_urb(d->id, 4, URB_FUNCTION_CONTROL_TRANSFER, 0x80,
                                USBD_TRANSFER_DIRECTION_IN, 8, {}, pattern));
    ASSERT_NE(u, nullptr);
    dev_urb_free(u);
    // The device goes while the rig stops it.
    EXPECT_TRUE(rig.stop());
    log_set_writer(&usblgr, stderr_writer, nullptr);
    log_set_level(&usblgr, old_level);
    EXPECT_GT(lines_seen.load(), 10);
    EXPECT_EQ(lines_under_lock.load(), 0);
}

// ---- hot-plug deadline --------------------------------------------------------

timeval fake_now;
int fake_clock(timeval *now)
{
    *now = fake_now;
    return 0;
}

// A device that comes and goes every 2 s must not put the scan off for
// good: the scan waits 3 s after the latest notice but never more than 10 s
// after the first one not yet scanned.
TEST_F(DevlayerRequest, HotplugNoticesEveryTwoSecondsStillScanWithinTen)
{
    ASSERT_TRUE(rig.start());
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fake_now = {2000, 0};
    deferred_set_clock(fake_clock);
    unsigned scans = devmgr_scans_started();
    auto notice_at = [&](long s) {
        fake_now = {s, 0};
        deferred_dispatch();
        ASSERT_EQ(write(p[1], "x", 1), 1);
        devmgr_hotplug_cb(nullptr, p[0], 1, nullptr);
    };
    for (long t = 2000; t <= 2008; t += 2) notice_at(t);
    fake_now = {2009, 999000};
    deferred_dispatch();
    EXPECT_EQ(devmgr_scans_started(), scans);
    fake_now = {2010, 0};
    deferred_dispatch();
    EXPECT_EQ(devmgr_scans_started(), scans + 1) << "10 s after the first notice";
    // The quiet-period action of the last notice went with the scan.
    fake_now = {2011, 500000};
    deferred_dispatch();
    EXPECT_EQ(devmgr_scans_started(), scans + 1);
    rig.until([] { return false; }, 100); // let the scan finish
    // The next burst has a deadline of its own; a lone notice scans 3 s on.
    notice_at(2020);
    fake_now = {2022, 999000};
    deferred_dispatch();
    EXPECT_EQ(devmgr_scans_started(), scans + 1);
    fake_now = {2023, 0};
    deferred_dispatch();
    EXPECT_EQ(devmgr_scans_started(), scans + 2);
    fake_now = {2031, 0};
    deferred_dispatch();
    EXPECT_EQ(devmgr_scans_started(), scans + 2) << "no deadline left behind";
    deferred_set_clock(nullptr);
    close(p[0]);
    close(p[1]);
    rig.until([] { return false; }, 100);
}

} // namespace
