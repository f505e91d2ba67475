// Requests through the device layer on emulated devices: internal actions
// in order with requests, failures of each request kind, the log lines
// written outside the queue lock, the hot-plug deadline. Runs under usbemu
// with an empty bus.
#include <algorithm>
#include <atomic>
#include <map>
#include <dirent.h>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "devlayer_request_fixture.h"
#include "runtime/byteorder.h"

namespace {

using namespace devlayer_test;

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
        std::map<uint32_t, uint32_t> status = statuses(4, 5000);
        ASSERT_EQ(status.size(), 4u);
        EXPECT_EQ(status[hang_seq], USBD_STATUS_CANCELED);
        for (uint32_t q : after) EXPECT_EQ(status[q], USBD_STATUS_SUCCESS) << "seq " << q;
    }
}

// Claims, releases, resets and detaches asked for faster than the device
// thread runs them are folded into what they amount to: a request queued
// before them is still cancelled, one queued after them still runs, the
// device ends claimed or released as the last of them says, and it is reset
// when one of them asked for it, never more often than asked.
TEST_F(DevlayerRequest, ActionsWaitingTogetherEndAsTheyWouldOneByOne)
{
    std::string id;
    dev *d = start_with("loop:port=1", PID_LOOP, &id);
    ASSERT_NE(d, nullptr);
    struct Case {
        const char *name;
        std::vector<uint32_t> actions; // asked for 50 times over
        const char *last;              // the last claim or release the device sees
        bool resets;
    } cases[] = {
        {"release of a device reset between holders", {DEV_ACTION_DETACH, DEV_ACTION_RESET}, "claim", true},
        {"postponed sharing with resets", {DEV_ACTION_RESET, DEV_ACTION_DETACH, DEV_ACTION_UNCLAIM}, "release", true},
        {"postponed sharing without resets", {DEV_ACTION_CLAIM, DEV_ACTION_DETACH, DEV_ACTION_UNCLAIM}, "release",
         false},
        {"given back, then taken", {DEV_ACTION_UNCLAIM, DEV_ACTION_DETACH, DEV_ACTION_CLAIM}, "claim", false},
    };
    uint32_t seq = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(dev_claim(d), 0);
        const uint8_t hang[8] = {0xc0, 0x04, 0, 0, 0, 0, 8, 0};
        const uint32_t hang_seq = seq++;
        dev_urb_submit(make_urb(d->id, hang_seq, URB_FUNCTION_CONTROL_TRANSFER, 0x80, USBD_TRANSFER_DIRECTION_IN, 8,
                                {}, hang));
        ASSERT_TRUE(rig.until([&] { return !events(id, {"setup c0 04"}).empty(); }, 3000));
        ASSERT_EQ(emu().command("clear " + id), 0);
        for (int i = 0; i < 50; i++)
            for (uint32_t a : c.actions)
                ASSERT_EQ(dev_internal_action(d, a, 0), 0);
        const uint8_t pattern[8] = {0xc0, 0x03, 0, 0, 0, 0, 8, 0};
        const uint32_t after_seq = seq++;
        dev_urb_submit(make_urb(d->id, after_seq, URB_FUNCTION_CONTROL_TRANSFER, 0x80,
                                USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 8, {}, pattern));
        std::map<uint32_t, uint32_t> status = statuses(2, 10000);
        ASSERT_EQ(status.size(), 2u);
        EXPECT_EQ(status[hang_seq], USBD_STATUS_CANCELED);
        EXPECT_EQ(status[after_seq], USBD_STATUS_SUCCESS);
        // None: the device stayed claimed, as each case begins.
        const std::vector<std::string> claims = events(id, {"claim", "release"});
        const std::string last = claims.empty() ? "claim" : claims.back();
        EXPECT_EQ(last.rfind(c.last, 0), 0u) << last;
        const size_t resets = events(id, {"reset"}).size();
        std::cout << c.name << ": " << resets << " resets for 50 asked\n";
        if (c.resets) {
            EXPECT_GE(resets, 1u);
            EXPECT_LE(resets, 50u);
        } else {
            EXPECT_EQ(resets, 0u);
        }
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

// ---- control requests ----------------------------------------------------------

// (URB function, transfer flags, request fields) -> the setup packet the
// device saw.
TEST_F(DevlayerRequest, ControlFunctionsBecomeSetupPackets)
{
    std::string id;
    dev *d = start_with("loop:port=1", PID_LOOP, &id);
    ASSERT_NE(d, nullptr);
    const uint32_t IN = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, OUT = 0;
    struct Case {
        const char *name;
        uint16_t function;
        uint32_t flags;
        Bytes setup; // the record's 8 bytes
        uint32_t length;
        std::string seen; // "RT R V I L", or "" when nothing may reach the device
        uint32_t status;
    } cases[] = {
        {"descriptor from device", URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, IN,
         {0, 0, 0x00, 0x01, 0, 0, 0, 0}, 18, "80 06 0100 0000 0012", USBD_STATUS_SUCCESS},
        {"descriptor from interface", URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, IN,
         {0, 0, 0x00, 0x22, 1, 0, 0, 0}, 64, "81 06 2200 0001 0040", USBD_STATUS_STALL_PID},
        {"descriptor from endpoint", URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT, IN,
         {0, 0, 0x00, 0x05, 0x81, 0, 0, 0}, 7, "82 06 0500 0081 0007", USBD_STATUS_STALL_PID},
        {"set feature to endpoint", URB_FUNCTION_SET_FEATURE_TO_ENDPOINT, OUT,
         {0, 0, 0, 0, 0x81, 0, 0, 0}, 0, "02 03 0000 0081 0000", USBD_STATUS_SUCCESS},
        {"clear feature to endpoint", URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, OUT,
         {0, 0, 0, 0, 0x81, 0, 0, 0}, 0, "02 01 0000 0081 0000", USBD_STATUS_SUCCESS},
        {"status from device ignores the record", URB_FUNCTION_GET_STATUS_FROM_DEVICE, IN,
         {0xff, 0xff, 0x34, 0x12, 0x78, 0x56, 9, 0}, 2, "80 00 0000 0000 0002", USBD_STATUS_SUCCESS},
        {"status from interface", URB_FUNCTION_GET_STATUS_FROM_INTERFACE, IN,
         {0, 0, 0x34, 0x12, 1, 0, 0, 0}, 2, "81 00 0000 0001 0002", USBD_STATUS_SUCCESS},
        {"status from endpoint", URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, IN,
         {0, 0, 0, 0, 0x81, 0, 0, 0}, 2, "82 00 0000 0081 0002", USBD_STATUS_SUCCESS},
        {"status from other", URB_FUNCTION_GET_STATUS_FROM_OTHER, IN,
         {0, 0, 1, 0, 1, 0, 0, 0}, 2, "83 00 0000 0000 0002", USBD_STATUS_SUCCESS},
        {"vendor device IN", URB_FUNCTION_VENDOR_DEVICE, IN,
         {0, 0x03, 0x10, 0, 0, 0, 0, 0}, 8, "c0 03 0010 0000 0008", USBD_STATUS_SUCCESS},
        {"vendor interface OUT", URB_FUNCTION_VENDOR_INTERFACE, OUT,
         {0xc0, 0x01, 0, 0, 0, 0, 0, 0}, 4, "41 01 0000 0000 0004", USBD_STATUS_SUCCESS},
        {"vendor endpoint", URB_FUNCTION_VENDOR_ENDPOINT, IN,
         {0, 0x0f, 0, 0, 0x81, 0, 0, 0}, 1, "c2 0f 0000 0081 0001", USBD_STATUS_STALL_PID},
        {"vendor other", URB_FUNCTION_VENDOR_OTHER, OUT,
         {0, 0x0f, 1, 0, 2, 0, 0, 0}, 0, "43 0f 0001 0002 0000", USBD_STATUS_STALL_PID},
        {"class device", URB_FUNCTION_CLASS_DEVICE, IN,
         {0, 0x01, 0, 0, 0, 0, 0, 0}, 4, "a0 01 0000 0000 0004", USBD_STATUS_STALL_PID},
        {"class interface IN, record type 0", URB_FUNCTION_CLASS_INTERFACE, IN,
         {0, 0x02, 0x01, 0x03, 1, 0, 0, 0}, 8, "a1 02 0301 0001 0008", USBD_STATUS_STALL_PID},
        {"class endpoint OUT", URB_FUNCTION_CLASS_ENDPOINT, OUT,
         {0, 0x01, 0, 0, 0x02, 0, 0, 0}, 0, "22 01 0000 0002 0000", USBD_STATUS_STALL_PID},
        {"class other", URB_FUNCTION_CLASS_OTHER, IN,
         {0, 0x00, 0, 0, 3, 0, 0, 0}, 4, "a3 00 0000 0003 0004", USBD_STATUS_STALL_PID},
        {"control transfer as sent; wLength from the length", URB_FUNCTION_CONTROL_TRANSFER, IN,
         {0xc0, 0x03, 0x20, 0, 0, 0, 0xff, 0xff}, 16, "c0 03 0020 0000 0010", USBD_STATUS_SUCCESS},
        {"OS feature descriptor", URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR, IN,
         {0x41, 0x04, 0, 0x04, 0, 0, 0, 0}, 16, "c1 00 0400 0004 0010", USBD_STATUS_STALL_PID},
        {"OS feature descriptor page 1", URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR, IN,
         {0x41, 0x04, 1, 0x04, 0, 0, 0, 0}, 16, "", USBD_STATUS_NOT_SUPPORTED},
        {"length beyond wLength", URB_FUNCTION_VENDOR_DEVICE, IN,
         {0, 0x03, 0, 0, 0, 0, 0, 0}, 0x10000, "", USBD_STATUS_CRC},
    };
    uint32_t seq = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(emu().command("clear " + id), 0);
        Bytes out = (c.flags & USBD_TRANSFER_DIRECTION_IN) ? Bytes{} : Bytes(c.length, 0x5a);
        urb *u = roundtrip(make_urb(d->id, seq++, c.function, 0x80, c.flags, c.length, out,
                                    c.setup.data()));
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->hdr.status, c.status);
        if (c.status != USBD_STATUS_NOT_SUPPORTED && c.status != USBD_STATUS_CRC) {
            EXPECT_EQ(u->hdr.function, URB_FUNCTION_CONTROL_TRANSFER);
        }
        dev_urb_free(u);
        std::vector<std::string> seen;
        for (auto &l : events(id, {"setup "})) seen.push_back(l.substr(6, 20));
        if (c.seen.empty()) {
            EXPECT_TRUE(seen.empty());
        } else {
            EXPECT_EQ(seen, std::vector<std::string>{c.seen});
        }
    }
}

// Configuration and interface selection look interfaces and settings up by
// their numbers; numbers the configuration does not have are errors.
TEST_F(DevlayerRequest, SelectionsWithValidAndOutOfRangeNumbers)
{
    std::string id;
    dev *d = start_with("loop:port=1", PID_LOOP, &id);
    ASSERT_NE(d, nullptr);
    uint32_t seq = 1;
    auto select = [&](uint16_t function, uint8_t a, uint8_t b, const Bytes &data, uint32_t length) {
        const uint8_t setup[8] = {a, b, 0, 0, 0, 0, 0, 0};
        return roundtrip(make_urb(d->id, seq++, function, 0, 0, length, data, setup));
    };
    // Configuration 1 with interface 1 at setting 1 (two endpoints), and the
    // records filled.
    Bytes data = {1, 1};
    data.resize(2 + 16, 0);
    data[2 + 3] = 1;
    urb *u = select(URB_FUNCTION_MV_SELECT_CONFIGURATION, 1, 1, data, uint32_t(data.size()));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->hdr.status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(rt::get_le32(u->data + 2 + 4), 0x00400000u);
    EXPECT_EQ(rt::get_le32(u->data + 2 + 12), 0x00400000u);
    dev_urb_free(u);
    struct Case {
        const char *name;
        uint16_t function;
        uint8_t a, b;
        Bytes data;
        uint32_t length;
        uint32_t status;
    } cases[] = {
        {"interface 1 setting 0", URB_FUNCTION_MV_SELECT_INTERFACE, 1, 0, Bytes(8), 8, USBD_STATUS_SUCCESS},
        {"interface 9", URB_FUNCTION_MV_SELECT_INTERFACE, 9, 0, Bytes(64), 64, USBD_STATUS_CRC},
        {"interface 1 setting 7", URB_FUNCTION_MV_SELECT_INTERFACE, 1, 7, Bytes(64), 64, USBD_STATUS_CRC},
        {"interface 255 setting 255", URB_FUNCTION_MV_SELECT_INTERFACE, 255, 255, {}, 0, USBD_STATUS_CRC},
        {"length beyond the data", URB_FUNCTION_MV_SELECT_INTERFACE, 1, 0, Bytes(4), 8, USBD_STATUS_CRC},
        {"configuration pair for interface 200", URB_FUNCTION_MV_SELECT_CONFIGURATION, 1, 1,
         Bytes{200, 0}, 2, USBD_STATUS_CRC},
        {"configuration pair count beyond the data", URB_FUNCTION_MV_SELECT_CONFIGURATION, 1, 100,
         Bytes{1, 0}, 2, USBD_STATUS_CRC},
        {"configuration 9", URB_FUNCTION_MV_SELECT_CONFIGURATION, 9, 0, {}, 0, USBD_STATUS_CRC},
        {"configuration 1 again", URB_FUNCTION_MV_SELECT_CONFIGURATION, 1, 0, {}, 0, USBD_STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        u = select(c.function, c.a, c.b, c.data, c.length);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->hdr.status, c.status);
        dev_urb_free(u);
    }
    // The device still answers.
    const uint8_t pattern[8] = {0xc0, 0x03, 0, 0, 0, 0, 4, 0};
    u = roundtrip(make_urb(d->id, seq++, URB_FUNCTION_CONTROL_TRANSFER, 0x80,
                           USBD_TRANSFER_DIRECTION_IN, 4, {}, pattern));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->hdr.status, USBD_STATUS_SUCCESS);
    dev_urb_free(u);
}

// With one of two interfaces shared, requests to the other never reach the
// device, and only the shared one is claimed.
TEST_F(DevlayerRequest, InterfaceMaskIsAnAccessRight)
{
    std::string id;
    dev *d = start_with("loop:port=1", PID_LOOP, &id);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(dev_set_sharing_interfaces(d, 0x1), 0);
    ASSERT_EQ(dev_claim(d), 0);
    ASSERT_TRUE(rig.until([&] { return !events(id, {"claim"}).empty(); }, 3000));
    ASSERT_EQ(emu().command("clear " + id), 0);
    uint32_t seq = 1;
    struct Case {
        const char *name;
        uint16_t function;
        uint32_t pipe;
        uint32_t flags;
        Bytes setup;
        bool passes;
    } cases[] = {
        {"device request", URB_FUNCTION_VENDOR_DEVICE, 0x80, USBD_TRANSFER_DIRECTION_IN,
         {0, 0x03, 0, 0, 0, 0, 0, 0}, true},
        {"interface 0", URB_FUNCTION_VENDOR_INTERFACE, 0x80, USBD_TRANSFER_DIRECTION_IN,
         {0, 0x03, 0, 0, 0, 0, 0, 0}, true},
        {"interface 1", URB_FUNCTION_VENDOR_INTERFACE, 0x80, USBD_TRANSFER_DIRECTION_IN,
         {0, 0x03, 0, 0, 1, 0, 0, 0}, false},
        {"endpoint of interface 1", URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, 0x80, 0,
         {0, 0, 0, 0, 0x82, 0, 0, 0}, false},
        {"raw control to interface 1", URB_FUNCTION_CONTROL_TRANSFER, 0x80, USBD_TRANSFER_DIRECTION_IN,
         {0xc1, 0x03, 0, 0, 1, 0, 0, 0}, false},
        {"endpoint of interface 0", URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, 0x80, 0,
         {0, 0, 0, 0, 0x81, 0, 0, 0}, true},
        {"interrupt IN of interface 1", URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x382,
         USBD_TRANSFER_DIRECTION_IN, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(emu().command("clear " + id), 0);
        Bytes setup = c.setup;
        setup.resize(8, 0);
        uint32_t len = (c.flags & USBD_TRANSFER_DIRECTION_IN) ? 8 : 0;
        urb *u = roundtrip(make_urb(d->id, seq++, c.function, c.pipe, c.flags, len, {},
                                    setup.data()));
        ASSERT_NE(u, nullptr);
        if (c.passes) {
            EXPECT_EQ(u->hdr.status, USBD_STATUS_SUCCESS);
            EXPECT_FALSE(events(id, {"setup "}).empty());
        } else {
            EXPECT_NE(u->hdr.status, USBD_STATUS_SUCCESS);
            EXPECT_TRUE(events(id, {"setup ", "urb "}).empty());
        }
        dev_urb_free(u);
    }
    EXPECT_TRUE(events(id, {"claim 1"}).empty());
}

// A claim that fails on the second interface leaves no interface claimed.
TEST_F(DevlayerRequest, ClaimFailureRollsBack)
{
    std::string id;
    dev *d = start_with("loop:port=1", PID_LOOP, &id);
    ASSERT_NE(d, nullptr);
    // Another program holds interface 1.
    libusb_device_handle *other = nullptr;
    libusb_device **list;
    ssize_t n = libusb_get_device_list(nullptr, &list);
    for (ssize_t i = 0; i < n && !other; i++) {
        if (libusb_get_bus_number(list[i]) == d->info.bus &&
            libusb_get_device_address(list[i]) == d->info.address)
            libusb_open(list[i], &other);
    }
    libusb_free_device_list(list, 1);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(libusb_claim_interface(other, 1), 0);
    ASSERT_EQ(emu().command("clear " + id), 0);
    auto claims = [&] { return events(id, {"claim", "release"}); };
    ASSERT_EQ(dev_claim(d), 0);
    ASSERT_TRUE(rig.until([&] { return claims().size() >= 2; }, 3000));
    rig.until([] { return false; }, 100);
    EXPECT_EQ(claims(), (std::vector<std::string>{"claim 0", "release 0"}));
    // Once the other program lets go, every interface is claimed.
    libusb_release_interface(other, 1);
    libusb_close(other);
    ASSERT_EQ(emu().command("clear " + id), 0);
    ASSERT_EQ(dev_claim(d), 0);
    ASSERT_TRUE(rig.until([&] { return claims().size() >= 3; }, 3000));
    EXPECT_EQ(claims(), (std::vector<std::string>{"claim 0", "claim 1", "claim 2"}));
}

// ---- mass storage ---------------------------------------------------------------

Bytes cbw(uint32_t tag, uint32_t length, bool in, std::initializer_list<uint8_t> cdb)
{
    Bytes b(31, 0);
    rt::put_le32(&b[0], 0x43425355);
    rt::put_le32(&b[4], tag);
    rt::put_le32(&b[8], length);
    b[12] = in ? 0x80 : 0;
    b[14] = uint8_t(cdb.size());
    size_t i = 15;
    for (uint8_t x : cdb) b[i++] = x;
    return b;
}

Bytes rw10(uint8_t op, uint32_t lba, uint16_t blocks)
{
    return {op, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
            uint8_t(blocks >> 8), uint8_t(blocks), 0};
}

class DevlayerMass : public DevlayerRequest {
protected:
    dev *d = nullptr;
    std::string id;
    uint32_t seq = 1;

    void SetUp() override
    {
        DevlayerRequest::SetUp();
        if (IsSkipped()) return;
        d = start_with("msc:port=1", PID_MSC, &id);
        ASSERT_NE(d, nullptr);
    }
    // Sends one bulk request and returns its completion.
    urb *bulk(uint8_t ep, uint32_t length, const Bytes &out = {})
    {
        uint32_t flags = (ep & 0x80) ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0;
        return roundtrip(make_urb(d->id, seq++, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER,
                                  0x200 | ep, flags, length, out));
    }
    // Sends one bulk request; expects success and `length` done.
    void bulk_ok(uint8_t ep, uint32_t length, const Bytes &out = {}, Bytes *in = nullptr)
    {
        urb *u = bulk(ep, length, out);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->hdr.status, USBD_STATUS_SUCCESS);
        EXPECT_EQ(u->hdr.transfer_length, length);
        if (in) in->assign(u->data, u->data + u->data_length);
        dev_urb_free(u);
    }
    // The CSW's status byte.
    int csw(uint32_t tag)
    {
        Bytes s;
        bulk_ok(0x81, 13, {}, &s);
        if (s.size() != 13 || rt::get_le32(&s[0]) != 0x53425355 || rt::get_le32(&s[4]) != tag)
            return -1;
        return s[12];
    }
    // Lengths of the bulk OUT transfers the device saw.
    std::vector<size_t> outs()
    {
        std::vector<size_t> v;
        for (auto &l : events(id, {"urb bulk 0x02 "})) {
            unsigned len;
            if (sscanf(l.c_str(), "urb bulk 0x02 %u", &len) == 1) v.push_back(len);
        }
        return v;
    }
};

// The client's OUT data of one command, cut into whole 512-byte packets with
// the remainder carried to the next request and a tail at the end.
TEST_F(DevlayerMass, OutSplitsBecomeWholePackets)
{
    struct Case {
        std::vector<uint32_t> parts;
        std::vector<size_t> seen; // after the 31-byte command block
    } cases[] = {
        {{700, 324}, {512, 512}},
        {{700, 300}, {512, 488}},
        {{700, 400}, {512, 512, 76}},
        {{100, 924}, {1024}},
        {{512, 512}, {512, 512}},
        {{1000, 24}, {512, 512}},
        {{300, 300, 300, 124}, {512, 512}},
    };
    uint32_t tag = 100;
    for (const Case &c : cases) {
        uint32_t total = 0;
        for (uint32_t p : c.parts) total += p;
        SCOPED_TRACE(testing::PrintToString(c.parts));
        ASSERT_EQ(emu().command("clear " + id), 0);
        // WRITE(10) for whole blocks; otherwise a command the device reads
        // and drops the data of.
        Bytes cdb = total % 512 ? Bytes{0xee} : rw10(0x2a, 8, uint16_t(total / 512));
        Bytes block = cbw(++tag, total, false, {});
        block[14] = uint8_t(cdb.size());
        std::copy(cdb.begin(), cdb.end(), block.begin() + 15);
        bulk_ok(0x02, 31, block);
        uint8_t fill = 0;
        for (uint32_t p : c.parts) {
            Bytes data(p);
            for (auto &x : data) x = fill++;
            bulk_ok(0x02, p, data);
        }
        EXPECT_EQ(csw(tag), total % 512 ? 1 : 0);
        std::vector<size_t> expect{31};
        expect.insert(expect.end(), c.seen.begin(), c.seen.end());
        EXPECT_EQ(outs(), expect);
    }
}

// A whole write, then a read-back through the device layer.
TEST_F(DevlayerMass, WriteThenReadBack)
{
    Bytes data(4 * 512);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 13 + 5);
    Bytes write = cbw(2, uint32_t(data.size()), false, {});
    Bytes cdb = rw10(0x2a, 3, 4);
    write[14] = 10;
    std::copy(cdb.begin(), cdb.end(), write.begin() + 15);
    bulk_ok(0x02, 31, write);
    size_t off = 0;
    for (uint32_t part : {700u, 700u, 648u}) {
        bulk_ok(0x02, part, Bytes(data.begin() + long(off), data.begin() + long(off + part)));
        off += part;
    }
    EXPECT_EQ(csw(2), 0);
    Bytes read = cbw(3, uint32_t(data.size()), true, {});
    cdb = rw10(0x28, 3, 4);
    read[14] = 10;
    std::copy(cdb.begin(), cdb.end(), read.begin() + 15);
    bulk_ok(0x02, 31, read);
    Bytes back;
    bulk_ok(0x81, uint32_t(data.size()), {}, &back);
    EXPECT_EQ(back, data);
    EXPECT_EQ(csw(3), 0);
}

// A reset in the middle of a command's data stage: the next command block
// is read as a command, not as data of the abandoned one.
TEST_F(DevlayerMass, ResetInTheMiddleOfACommand)
{
    const uint8_t bot_reset[8] = {0x21, 0xff, 0, 0, 0, 0, 0, 0};
    enum How { BOT_RESET, PORT_RESET, PIPE_RESET };
    uint32_t tag = 10;
    for (How how : {BOT_RESET, PORT_RESET, PIPE_RESET}) {
        SCOPED_TRACE(int(how));
        ASSERT_EQ(emu().command("clear " + id), 0);
        bulk_ok(0x02, 31, cbw(++tag, 1024, false, {0xee}));
        bulk_ok(0x02, 700, Bytes(700, 0x11)); // 512 out, 188 carried
        urb *u = nullptr;
        if (how == BOT_RESET)
            u = roundtrip(make_urb(d->id, seq++, URB_FUNCTION_CLASS_INTERFACE, 0x80, 0, 0, {},
                                   bot_reset));
        else if (how == PORT_RESET)
            u = roundtrip(make_urb(d->id, seq++, URB_FUNCTION_MV_RESET_PORT, 0, 0, 0));
        else
            u = roundtrip(make_urb(d->id, seq++, URB_FUNCTION_MV_RESET_PIPE, 0x202, 0, 0));
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->hdr.status, USBD_STATUS_SUCCESS);
        dev_urb_free(u);
        // TEST UNIT READY: goes to the device as a command block.
        bulk_ok(0x02, 31, cbw(++tag, 0, false, {0x00, 0, 0, 0, 0, 0}));
        EXPECT_EQ(outs(), (std::vector<size_t>{31, 512, 31}));
        if (how == PIPE_RESET) {
            // The device itself still waits for data: reset it too.
            u = roundtrip(make_urb(d->id, seq++, URB_FUNCTION_CLASS_INTERFACE, 0x80, 0, 0, {},
                                   bot_reset));
            ASSERT_NE(u, nullptr);
            dev_urb_free(u);
        } else {
            EXPECT_EQ(csw(tag), 0);
        }
    }
}

// ---- a low descriptor limit -----------------------------------------------------

std::mutex log_lines_mutex;
std::vector<std::string> log_lines;

int recording_writer(int, const char *line, void *)
{
    std::lock_guard<std::mutex> g(log_lines_mutex);
    log_lines.emplace_back(line);
    return 0;
}

int fds_in_use()
{
    DIR *dir = opendir("/proc/self/fd");
    int n = 0;
    while (dirent *e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
    return n - 1;
}

// With too few descriptors for every device, the ones beyond what fits are
// refused with a message naming the cause, the rest are served, and the
// refused ones come in at a later scan once descriptors are free.
TEST_F(DevlayerRequest, LowDescriptorLimitRefusesDevicesThenTakesThemIn)
{
    for (int i = 1; i <= 4; i++) plug("loop:port=" + std::to_string(i));
    ASSERT_TRUE(rig.start());
    int old_level = usblgr.level;
    log_set_writer(&usblgr, recording_writer, nullptr);
    log_set_level(&usblgr, LOG_LEVEL_ERROR);
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Room for the reserve and about two devices.
    low.rlim_cur = rlim_t(fds_in_use() + 16 + 2 * 8 + 4);
    ASSERT_LT(low.rlim_cur, saved.rlim_cur);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    devices_rescan();
    rig.until([] { return devmgr_get_device_count() >= 4; }, 1500);
    int served = devmgr_get_device_count();
    EXPECT_GE(served, 1);
    EXPECT_LT(served, 4);
    // The served devices work.
    struct Ids { std::vector<uint32_t> v; } ids;
    devmgr_map_devices([](devmgr_entry *e, void *a) {
        static_cast<Ids *>(a)->v.push_back(e->dev->id);
    }, &ids);
    for (uint32_t id : ids.v) {
        const uint8_t pattern[8] = {0xc0, 0x03, 0, 0, 0, 0, 4, 0};
        urb *u = roundtrip(make_urb(id, 1, URB_FUNCTION_CONTROL_TRANSFER, 0x80,
                                    USBD_TRANSFER_DIRECTION_IN, 4, {}, pattern));
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->hdr.status, USBD_STATUS_SUCCESS);
        dev_urb_free(u);
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(rig.scan_until(4));
    log_set_writer(&usblgr, stderr_writer, nullptr);
    log_set_level(&usblgr, old_level);
    std::lock_guard<std::mutex> g(log_lines_mutex);
    bool named = false;
    for (auto &l : log_lines)
        if (l.find("refused: Too many open files") != std::string::npos) named = true;
    EXPECT_TRUE(named);
    for (auto &l : log_lines) {
        EXPECT_EQ(l.find("no free memory"), std::string::npos) << l;
        EXPECT_EQ(l.find("unable to start a thread"), std::string::npos) << l;
    }
}

} // namespace
