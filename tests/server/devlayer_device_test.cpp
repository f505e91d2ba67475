// The device layer on emulated devices (real libusb and libudev through the
// umockdev preload): enumeration, hot-plug, odd devices, requests, cancel,
// raw descriptors and sharing rules. Runs under usbemu with an empty bus.
#include <algorithm>
#include <initializer_list>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <set>
#include <thread>

#include "devlayer_config_compare.h"
#include "devlayer_rig.h"
#include "devlayer_ui_stub.h"
#include "server/libudev.h"
#include "runtime/byteorder.h"
#include "runtime/rnd-internal.h"
#include "server/rawdesc.h"

namespace {

using namespace devlayer_test;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t TEST_VID = 0x1209;
constexpr uint16_t PID_KBD = 0x0d02, PID_MOUSE = 0x0d03, PID_LOOP = 0x0d05, PID_ODD = 0x0d06;

// The name a device gets when it has no product string: the hardware
// database's, else a generic one.
std::string fallback_product_name(uint16_t vid, uint16_t pid)
{
    char hw[256];
    const char *name = device_name_by_hwid(vid, pid, hw, sizeof hw);
    return name ? name : "Unknown USB device";
}

// Makes `rules` the daemon's rule list (copies, scored, in order).
void set_rules(std::initializer_list<share_rule> rules)
{
    rule_list_free(&rule_list);
    for (const share_rule &r : rules) {
        share_rule *copy = rule_dup(&r);
        ASSERT_NE(copy, nullptr);
        rule_score(copy);
        rule_list_append(&rule_list, copy);
    }
}

// A rule for the device's own vid:pid with the given share mode.
share_rule device_rule(const devmgr_entry *e, uint32_t share_mode)
{
    share_rule r;
    rule_init(&r);
    r.vid = e->dev->info.vid;
    r.pid = e->dev->info.pid;
    r.share_mode = share_mode;
    return r;
}

class DevlayerDevice : public ::testing::Test {
protected:
    std::vector<std::string> plugged;
    Rig rig;
    int fds_before = 0;

    // Open descriptors other than sockets: device nodes, pipes, event and
    // timer descriptors. (Sockets are left out: the emulator's preload keeps
    // one of its own when a removed device node is opened.)
    int tasks_before = 0;
    // Threads of this process still running. A joined thread can stay listed
    // for a moment while the kernel finishes its exit (pthread_join returns
    // as soon as it has let go of the address space); it then carries the
    // exiting flag (PF_EXITING in the stat flags) and is not counted.
    static bool task_exiting(const std::filesystem::path &task)
    {
        std::ifstream f(task / "stat");
        std::string stat;
        if (!std::getline(f, stat)) return true;   // gone
        size_t p = stat.rfind(')');
        if (p == std::string::npos) return false;
        std::istringstream in(stat.substr(p + 1));
        std::string state, ppid, pgrp, session, tty, tpgid;
        unsigned long flags = 0;
        in >> state >> ppid >> pgrp >> session >> tty >> tpgid >> flags;
        return flags & 0x4;
    }
    static int open_tasks()
    {
        std::error_code ec;
        int n = 0;
        for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            if (!task_exiting(it->path())) n++;
        return n;
    }
    // Each thread but the main one: its id, state and what it waits in.
    static std::string describe_tasks()
    {
        std::string out;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            std::string tid = it->path().filename().string();
            if (tid == std::to_string(getpid())) continue;
            std::ifstream st(it->path() / "stat"), sc(it->path() / "syscall");
            std::string stat, sys;
            std::getline(st, stat);
            std::getline(sc, sys);
            size_t p = stat.rfind(')');
            out += "[" + tid + " state " + (p != std::string::npos ? stat.substr(p + 2, 1) : "?") +
                   " syscall " + sys + "] ";
        }
        return out;
    }
    static int open_fds(std::string *names = nullptr)
    {
        std::error_code ec;
        int n = 0;
        for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            std::error_code e2;
            std::string target = std::filesystem::read_symlink(it->path(), e2).string();
            if (!e2 && target.rfind("socket:", 0) != 0) {
                n++;
                if (names) *names += it->path().filename().string() + "->" + target + " ";
            }
        }
        return n;
    }

    void SetUp() override
    {
        if (!getenv("USBEMU_CONTROL")) GTEST_SKIP() << "needs usbemu";
        core_hooks_reset_stats();
        ui_stub_reset();
        set_rules({});
        autoshare_keyboard = 0;
        autoshare_mouse = 0;
        fds_before = open_fds();
        tasks_before = open_tasks();
    }
    void TearDown() override
    {
        EXPECT_TRUE(rig.stop()) << "device threads did not end";
        std::string names;
        EXPECT_EQ(open_fds(&names), fds_before) << "descriptors left open: " << names;
        EXPECT_EQ(open_tasks(), tasks_before) << "threads left running: " << describe_tasks();
        for (auto &id : plugged) emu().unplug(id, true);
    }
    std::string plug(const std::string &model)
    {
        std::string id;
        EXPECT_EQ(emu().plug(model, &id), 0) << model;
        plugged.push_back(id);
        return id;
    }
    void unplug(const std::string &id)
    {
        EXPECT_EQ(emu().unplug(id, true), 0);
        plugged.erase(std::remove(plugged.begin(), plugged.end(), id), plugged.end());
    }
    // Submits and waits for the completion of one request.
    urb *roundtrip(urb *u, int timeout_ms = 3000)
    {
        dev_urb_submit(u);
        return rig.take(timeout_ms);
    }
};

// Counts libusb's devices (libusb learns about plugs on its own thread).
int libusb_count()
{
    libusb_device **list;
    ssize_t n = libusb_get_device_list(nullptr, &list);
    if (n < 0) return -1;
    libusb_free_device_list(list, 1);
    return int(n);
}

bool wait_libusb_count(Rig &rig, int n)
{
    return rig.until([&] { return libusb_count() == n; }, 3000);
}

TEST_F(DevlayerDevice, EnumerationFillsIdentity)
{
    plug("loop:port=1,serial=LOOP-A1");
    plug("kbd:port=3");
    plug("loop:port=4,vid=0,pid=0"); // invalid: never taken on
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.scan_until(2));
    rig.until([] { return false; }, 200);
    EXPECT_EQ(devmgr_get_device_count(), 2);
    EXPECT_EQ(rig.find(0, 0), nullptr);
    devmgr_entry *loop = rig.find(TEST_VID, PID_LOOP);
    devmgr_entry *kbd = rig.find(TEST_VID, PID_KBD);
    ASSERT_TRUE(loop && kbd);
    EXPECT_NE(loop->dev->id, kbd->dev->id);
    EXPECT_GT(loop->dev->id, 0u);
    EXPECT_LE(loop->dev->id, 0xFFFFu);
    EXPECT_EQ(devmgr_get_device_by_id(loop->dev->id), loop);
    EXPECT_EQ(dev_lookup(kbd->dev->id), kbd->dev);

    const dev_info &li = loop->dev->info;
    EXPECT_EQ(li.bus, 1);
    EXPECT_EQ(li.port_count, 1);
    EXPECT_EQ(li.ports[0], 1);
    EXPECT_EQ(kbd->dev->info.ports[0], 3);
    EXPECT_GE(li.address, 2);
    EXPECT_NE(li.address, kbd->dev->info.address);
    EXPECT_EQ(li.vid, TEST_VID);
    EXPECT_EQ(li.pid, PID_LOOP);
    EXPECT_EQ(li.bcd_device, loop->dev->descriptor.bcdDevice);
    EXPECT_STREQ(li.serial, "LOOP-A1");
    EXPECT_STREQ(loop->dev->product_name, "Emulated Loop-back");
    EXPECT_EQ(loop->dev->speed, DEV_SPEED_HIGH);
    EXPECT_EQ(kbd->dev->speed, DEV_SPEED_LOW);
    char loc[40];
    dev_location_text(&kbd->dev->info, loc, sizeof loc);
    EXPECT_STREQ(loc, "1-3");

    // Interface table: the device entry, then one entry per alternate
    // setting of configuration index 0.
    const libusb_config_descriptor *c0 = loop->dev->configs[0].config;
    ASSERT_NE(c0, nullptr);
    ASSERT_GE(li.intf_count, 1u);
    EXPECT_EQ(li.intf[0].number, 0xFFFF);
    EXPECT_EQ(li.intf[0].cls, loop->dev->descriptor.bDeviceClass);
    uint32_t k = 1;
    for (int i = 0; i < c0->bNumInterfaces; i++)
        for (int a = 0; a < c0->interface[i].num_altsetting; a++, k++) {
            ASSERT_LT(k, li.intf_count);
            EXPECT_EQ(li.intf[k].number, c0->interface[i].altsetting[a].bInterfaceNumber);
            EXPECT_EQ(li.intf[k].cls, c0->interface[i].altsetting[a].bInterfaceClass);
        }
    EXPECT_EQ(k, li.intf_count);
    const dev_info &ki = kbd->dev->info;
    ASSERT_EQ(ki.intf_count, 2u);
    EXPECT_EQ(ki.intf[1].cls, 3);
    EXPECT_EQ(ki.intf[1].protocol, 1);

    // String slots hold the raw descriptors.
    const dev_string &ps = loop->dev->strings[DEV_STR_PRODUCT];
    EXPECT_EQ(ps.index, loop->dev->descriptor.iProduct);
    EXPECT_GE(ps.desc[0], 2);
    EXPECT_EQ(ps.desc[1], LIBUSB_DT_STRING);
    EXPECT_EQ(ps.desc[0], 2 + 2 * strlen("Emulated Loop-back"));

    // The raw configuration descriptor is the whole descriptor.
    EXPECT_EQ(loop->dev->configs[0].raw_length, c0->wTotalLength);
    EXPECT_EQ(ui_stub_get().added, 2u);
    uint8_t zero[20] = {};
    EXPECT_NE(memcmp(loop->nonce, zero, 20), 0);
    EXPECT_NE(memcmp(loop->nonce, kbd->nonce, 20), 0);
}

TEST_F(DevlayerDevice, RawDescriptorsMatchLibusb)
{
    plug("loop:port=1");
    plug("msc:port=2");
    plug("audio:port=3");
    plug("mouse:port=4");
    ASSERT_TRUE(libusb_init(nullptr) == 0);
    libusb_device **list;
    ssize_t n = libusb_get_device_list(nullptr, &list);
    ASSERT_GE(n, 5);
    int checked = 0;
    for (ssize_t i = 0; i < n; i++) {
        libusb_device_descriptor dd;
        ASSERT_EQ(libusb_get_device_descriptor(list[i], &dd), 0);
        for (uint8_t c = 0; c < dd.bNumConfigurations; c++) {
            unsigned char *raw = nullptr;
            int len = libusb_get_raw_config_descriptor(list[i], c, &raw);
            ASSERT_GT(len, 0) << "device " << i;
            libusb_config_descriptor *mine = nullptr, *theirs = nullptr;
            ASSERT_EQ(libusb_raw_desc_to_config(list[i], raw, len, &mine), 0);
            ASSERT_EQ(libusb_get_config_descriptor(list[i], c, &theirs), 0);
            EXPECT_EQ(len, theirs->wTotalLength);
            EXPECT_EQ(raw[1], LIBUSB_DT_CONFIG);
            EXPECT_EQ(config_diff(mine, theirs), "") << std::hex << dd.idProduct;
            libusb_free_config_descriptor(mine);
            libusb_free_config_descriptor(theirs);
            free(raw);
            checked++;
        }
        unsigned char *raw = nullptr;
        EXPECT_EQ(libusb_get_raw_config_descriptor(list[i], dd.bNumConfigurations, &raw),
                  LIBUSB_ERROR_NOT_FOUND);
    }
    EXPECT_GE(checked, 5);
    libusb_free_device_list(list, 1);
    libusb_exit(nullptr);
}

TEST_F(DevlayerDevice, OddDeviceIsNamedAndShared)
{
    plug("odd:port=2");
    plug("loop:port=3,product=?what");
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.scan_until(2));
    devmgr_entry *e = rig.find(TEST_VID, PID_ODD);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->dev->product_name, fallback_product_name(TEST_VID, PID_ODD));
    devmgr_entry *q = rig.find(TEST_VID, PID_LOOP);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->dev->product_name, fallback_product_name(TEST_VID, PID_LOOP));
    // The string slot keeps what the device said.
    EXPECT_EQ(q->dev->strings[DEV_STR_PRODUCT].desc[0], 2 + 2 * strlen("?what"));
    EXPECT_STREQ(e->dev->info.serial, "");
    EXPECT_EQ(e->dev->strings[DEV_STR_SERIAL].desc[0], 0);
    EXPECT_EQ(e->dev->strings[DEV_STR_PRODUCT].desc[0], 0);
    EXPECT_EQ(e->dev->speed, DEV_SPEED_FULL);

    share_rule r = device_rule(e, SHARE_MODE_SHARE);
    devmgr_apply_conf(&r, e);
    EXPECT_EQ(e->shared, 1);
}

// Up to 8 configurations are kept, raw and parsed; a device with more never
// comes into service (libusb itself already drops such a device from its
// list, so the device thread's own check is a second line).
TEST_F(DevlayerDevice, MoreThanEightConfigurationsIsNeverReady)
{
    plug("loop:port=1,configs=9,serial=NINE");
    plug("loop:port=2,configs=8,serial=EIGHT");
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.scan_until(1));
    ASSERT_TRUE(rig.until([&] { return rig.thread_count == 1; }, 5000));
    rig.until([] { return false; }, 200);
    EXPECT_EQ(devmgr_get_device_count(), 1);
    EXPECT_EQ(ui_stub_get().added, 1u);
    devmgr_entry *e = rig.find(TEST_VID, PID_LOOP);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->dev->info.serial, "EIGHT");
    ASSERT_EQ(e->dev->descriptor.bNumConfigurations, 8);
    for (int i = 0; i < DEV_MAX_CONFIGS; i++) {
        SCOPED_TRACE(i);
        const dev_config &c = e->dev->configs[i];
        ASSERT_NE(c.raw, nullptr);
        ASSERT_NE(c.config, nullptr);
        EXPECT_EQ(c.raw_length, c.config->wTotalLength);
        EXPECT_EQ(rt::get_le16(c.raw + 2), c.raw_length);
        EXPECT_EQ(c.config->bConfigurationValue, i + 1);
        EXPECT_EQ(c.raw[5], i + 1);
    }
}

ssize_t no_entropy(void *, size_t)
{
    errno = EIO;
    return -1;
}

// The device nonce is the challenge of the device password: a device for
// which no random bytes can be drawn stays out of service (and is tried
// again by a later scan).
TEST_F(DevlayerDevice, NoNonceNoService)
{
    ASSERT_TRUE(rig.start());
    int base = libusb_count();
    plug("loop:port=1");
    ASSERT_TRUE(wait_libusb_count(rig, base + 1));
    rt::rnd_set_entropy_source(no_entropy);
    devices_rescan();
    bool started = rig.until([&] { return rig.thread_count == 1; }, 5000);
    bool ended = rig.until([&] { return rig.thread_count == 0; }, 5000);
    rt::rnd_set_entropy_source(nullptr);
    ASSERT_TRUE(started);
    ASSERT_TRUE(ended) << "the device thread must end";
    rig.until([] { return false; }, 100);
    EXPECT_EQ(devmgr_get_device_count(), 0);
    EXPECT_EQ(ui_stub_get().added, 0u);
    EXPECT_EQ(core_hooks_get_stats().state_notifies, 0u);

    ASSERT_TRUE(rig.scan_until(1));
    devmgr_entry *e = rig.find(TEST_VID, PID_LOOP);
    ASSERT_NE(e, nullptr);
    uint8_t zero[20] = {};
    EXPECT_NE(memcmp(e->nonce, zero, 20), 0);
}

// A language table without a LANGID: no string slots and no strings, but the
// device is still taken into service and shared.
TEST_F(DevlayerDevice, EmptyLanguageTableLeavesStringsEmpty)
{
    plug("loop:port=1,langids=0,serial=S1");
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.scan_until(1));
    devmgr_entry *e = rig.find(TEST_VID, PID_LOOP);
    ASSERT_NE(e, nullptr);
    for (const dev_string &s : e->dev->strings) EXPECT_EQ(s.desc[0], 0);
    EXPECT_EQ(e->dev->product_name, fallback_product_name(TEST_VID, PID_LOOP));
    EXPECT_STREQ(e->dev->info.serial, "");
    share_rule r = device_rule(e, SHARE_MODE_SHARE);
    devmgr_apply_conf(&r, e);
    EXPECT_EQ(e->shared, 1);
}

TEST_F(DevlayerDevice, UnplugAndReplugGiveNewIds)
{
    std::string id = plug("loop:port=1");
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.scan_until(1));
    devmgr_entry *e = rig.find(TEST_VID, PID_LOOP);
    uint32_t first = e->dev->id;
    // A client holds the device (a stand-in channel).
    static int fake_channel;
    e->holder = reinterpret_cast<fdchan *>(&fake_channel);
    core_hooks_reset_stats();
    ui_stub_reset();
    int base = libusb_count();
    unplug(id);
    ASSERT_TRUE(wait_libusb_count(rig, base - 1));
    // The scan that removes it: from then on the id is not found, even while
    // the device's thread is still stopping (only the thread's reference
    // keeps the record).
    devices_rescan();
    pollfd pfd = {fd_device_list[0], POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 3000), 1);
    devmgr_get_device_list_cb(nullptr, fd_device_list[0], 1, nullptr);
    EXPECT_EQ(dev_lookup(first), nullptr);
    EXPECT_EQ(devmgr_get_device_count(), 0);
    core_hooks_stats st = core_hooks_get_stats();
    EXPECT_EQ(st.disconnects, 1u) << "the holder is disconnected";
    EXPECT_GE(st.state_notifies, 1u);
    EXPECT_EQ(ui_stub_get().removed, 1u);
    EXPECT_TRUE(rig.until([&] { return rig.thread_count == 0; }, 3000));
    plug("loop:port=1");
    ASSERT_TRUE(rig.scan_until(1));
    EXPECT_GT(rig.find(TEST_VID, PID_LOOP)->dev->id, first);
    // Every device thread has ended but the new one.
    EXPECT_TRUE(rig.until([&] { return rig.thread_count == 1; }, 3000));
}

timeval fake_now;
int fake_clock(timeval *now)
{
    *now = fake_now;
    return 0;
}

// Hot-plug through the libudev monitor: a plug and an unplug while running.
// The deferral runs on a test clock, so the test need not sleep 3 s.
TEST_F(DevlayerDevice, HotplugThroughUdevMonitor)
{
    ASSERT_TRUE(rig.start());
    rig.hotplug_fd = udev_open();
    if (rig.hotplug_fd < 0) GTEST_SKIP() << "no libudev monitor";
    fake_now = {5000, 0};
    deferred_set_clock(fake_clock);
    devices_rescan();
    rig.until([] { return false; }, 200);
    ASSERT_EQ(devmgr_get_device_count(), 0);
    int base = libusb_count();
    struct Step { bool plug; int count; } steps[] = {{true, 1}, {false, 0}};
    std::string id;
    for (const Step &st : steps) {
        unsigned scans = devmgr_scans_started();
        if (st.plug) id = plug("loop:port=2");
        else unplug(id);
        timeval left;
        // The notification arrives and schedules a scan 3 s ahead.
        ASSERT_TRUE(rig.until([&] { return deferred_next_timeout(&left) == 1; }, 3000));
        EXPECT_EQ(left.tv_sec, 3);
        ASSERT_TRUE(wait_libusb_count(rig, base + st.count));
        rig.until([] { return false; }, 100); // a burst may still arrive
        EXPECT_EQ(devmgr_scans_started(), scans) << "nothing before the delay";
        fake_now.tv_sec += 3;
        ASSERT_TRUE(rig.until([&] { return devmgr_get_device_count() == st.count; }, 3000));
        EXPECT_EQ(devmgr_scans_started(), scans + 1);
    }
    EXPECT_EQ(ui_stub_get().added, 1u);
    EXPECT_EQ(ui_stub_get().removed, 1u);
    deferred_set_clock(nullptr);
    udev_close();
    rig.hotplug_fd = -1;
}


// Two notifications 1 s apart give one scan, 3 s after the second.
TEST_F(DevlayerDevice, HotplugBurstGivesOneDeferredScan)
{
    ASSERT_TRUE(rig.start());
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fake_now = {1000, 0};
    deferred_set_clock(fake_clock);
    unsigned scans = devmgr_scans_started();
    ASSERT_EQ(write(p[1], "x", 1), 1);
    devmgr_hotplug_cb(nullptr, p[0], 1, nullptr);
    fake_now = {1001, 0};
    deferred_dispatch();
    ASSERT_EQ(write(p[1], "x", 1), 1);
    devmgr_hotplug_cb(nullptr, p[0], 1, nullptr);
    struct { timeval at; unsigned scans; } steps[] = {
        {{1003, 0}, 0},       // 3 s after the first: pushed back
        {{1003, 999000}, 0},
        {{1004, 0}, 1},       // 3 s after the second
        {{1010, 0}, 1},       // and only one
    };
    for (auto &s : steps) {
        fake_now = s.at;
        deferred_dispatch();
        EXPECT_EQ(devmgr_scans_started(), scans + s.scans) << s.at.tv_sec << "." << s.at.tv_usec;
    }
    deferred_set_clock(nullptr);
    close(p[0]);
    close(p[1]);
    rig.until([] { return false; }, 100); // let the scan finish
}

// A rescan asked for while one runs follows it, once.
TEST_F(DevlayerDevice, RescanDuringScanRunsAfterIt)
{
    ASSERT_TRUE(rig.start());
    unsigned scans = devmgr_scans_started();
    devices_rescan();
    devices_rescan();
    devices_rescan();
    EXPECT_EQ(devmgr_scans_started(), scans + 1);
    EXPECT_TRUE(rig.until([&] { return devmgr_scans_started() == scans + 2; }, 3000));
    rig.until([] { return false; }, 200);
    EXPECT_EQ(devmgr_scans_started(), scans + 2);
}

TEST_F(DevlayerDevice, UnplugWhileOpeningFreesCleanly)
{
    std::string id = plug("loop:port=1");
    ASSERT_TRUE(rig.start());
    int base = libusb_count();
    // Scan and apply, but leave the ready notification unserved, so the
    // entry never becomes active.
    devices_rescan();
    pollfd pfd = {fd_device_list[0], POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 3000), 1);
    devmgr_get_device_list_cb(nullptr, fd_device_list[0], 1, nullptr);
    unplug(id);
    ASSERT_TRUE(wait_libusb_count(rig, base - 1));
    devices_rescan();
    ASSERT_EQ(poll(&pfd, 1, 3000), 1);
    devmgr_get_device_list_cb(nullptr, fd_device_list[0], 1, nullptr);
    ASSERT_TRUE(rig.until([&] { return rig.thread_count == 0; }, 5000));
    rig.until([] { return false; }, 100);
    EXPECT_EQ(devmgr_get_device_count(), 0);
    EXPECT_EQ(ui_stub_get().added, 0u);
    EXPECT_EQ(ui_stub_get().removed, 0u);
}

TEST_F(DevlayerDevice, ControlAndBulkRoundTrips)
{
    plug("loop:port=1");
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.scan_until(1));
    dev *d = rig.find(TEST_VID, PID_LOOP)->dev;

    // GET_DESCRIPTOR(device) through the descriptor function.
    const uint8_t get_dev[8] = {0x80, 6, 0x00, 0x01, 0, 0, 18, 0};
    urb *u = roundtrip(make_urb(d->id, 1, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 0x80,
                                USBD_TRANSFER_DIRECTION_IN, 18, {}, get_dev));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->hdr.seq, 1u);
    EXPECT_EQ(u->hdr.status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(u->hdr.function, URB_FUNCTION_CONTROL_TRANSFER);
    ASSERT_EQ(u->data_length, 18u);
    EXPECT_EQ(u->hdr.transfer_length, 18u);
    EXPECT_EQ(u->data[0], 18);
    EXPECT_EQ(u->data[1], LIBUSB_DT_DEVICE);
    EXPECT_EQ(rt::get_le16(u->data + 8), TEST_VID);
    EXPECT_EQ(rt::get_le16(u->data + 10), PID_LOOP);
    dev_urb_free(u);

    // Vendor IN with a generated pattern; a short answer is fine when allowed.
    const uint8_t pattern[8] = {0xc0, 0x03, 0x10, 0, 0, 0, 32, 0};
    u = roundtrip(make_urb(d->id, 2, URB_FUNCTION_CONTROL_TRANSFER, 0x80,
                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 32, {}, pattern));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->hdr.status, USBD_STATUS_SUCCESS);
    ASSERT_EQ(u->data_length, 32u);
    for (int i = 0; i < 32; i++) EXPECT_EQ(u->data[i], (0x10 + i) & 0xff);
    dev_urb_free(u);

    // A stalling vendor request.
    const uint8_t stall[8] = {0xc0, 0x0f, 0, 0, 0, 0, 4, 0};
    u = roundtrip(make_urb(d->id, 3, URB_FUNCTION_CONTROL_TRANSFER, 0x80,
                           USBD_TRANSFER_DIRECTION_IN, 4, {}, stall));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->hdr.status, USBD_STATUS_STALL_PID);
    dev_urb_free(u);

    // Bulk echo: OUT then a longer IN that comes back short.
    Bytes payload(100);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = uint8_t(i * 7);
    u = roundtrip(make_urb(d->id, 4, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x201, 0,
                           uint32_t(payload.size()), payload));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->hdr.status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(u->hdr.transfer_length, payload.size());
    EXPECT_EQ(u->data_length, 0u);
    dev_urb_free(u);
    u = roundtrip(make_urb(d->id, 5, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x281,
                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 512));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->hdr.status, USBD_STATUS_SUCCESS);
    ASSERT_EQ(u->data_length, payload.size());
    EXPECT_EQ(Bytes(u->data, u->data + u->data_length), payload);
    dev_urb_free(u);

    // A short bulk IN without USBD_SHORT_TRANSFER_OK still succeeds.
    u = roundtrip(make_urb(d->id, 7, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x201, 0, 10,
                           Bytes(10, 0x42)));
    ASSERT_NE(u, nullptr);
    dev_urb_free(u);
    u = roundtrip(make_urb(d->id, 8, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x281,
                           USBD_TRANSFER_DIRECTION_IN, 512));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->hdr.status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(u->hdr.transfer_length, 10u);
    EXPECT_EQ(u->data_length, 10u);
    dev_urb_free(u);

    // An unknown function is refused on the device thread.
    u = roundtrip(make_urb(d->id, 6, 0x0055, 0x80, USBD_TRANSFER_DIRECTION_IN, 0));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->hdr.status, USBD_STATUS_NOT_SUPPORTED);
    dev_urb_free(u);
}

TEST_F(DevlayerDevice, RequestsToVanishedDevicesComplete)
{
    std::string id = plug("loop:port=1");
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.scan_until(1));
    dev *d = rig.find(TEST_VID, PID_LOOP)->dev;
    uint32_t dev_id = d->id;
    // Unknown id: at once.
    urb *u = roundtrip(make_urb(0x7777, 1, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x281,
                                USBD_TRANSFER_DIRECTION_IN, 8));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->hdr.status, USBD_STATUS_DEVICE_GONE);
    dev_urb_free(u);
    // Unplugged but not yet rescanned: libusb reports the device gone.
    int base = libusb_count();
    unplug(id);
    u = roundtrip(make_urb(dev_id, 2, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x281,
                           USBD_TRANSFER_DIRECTION_IN, 8));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->hdr.status, USBD_STATUS_DEVICE_GONE);
    dev_urb_free(u);
    // Removed by the rescan: the device's thread has ended.
    ASSERT_TRUE(wait_libusb_count(rig, base - 1));
    ASSERT_TRUE(rig.scan_until(0));
    ASSERT_TRUE(rig.until([&] { return rig.thread_count == 0; }, 5000));
    u = roundtrip(make_urb(dev_id, 3, URB_FUNCTION_CONTROL_TRANSFER, 0x80,
                           USBD_TRANSFER_DIRECTION_IN, 8));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->hdr.status, USBD_STATUS_DEVICE_GONE);
    dev_urb_free(u);
}

TEST_F(DevlayerDevice, CancelPendingRequests)
{
    plug("loop:port=1");
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.scan_until(1));
    dev *d = rig.find(TEST_VID, PID_LOOP)->dev;
    // A control request the device never answers, cancelled while in flight.
    const uint8_t hang[8] = {0xc0, 0x04, 0, 0, 0, 0, 8, 0};
    dev_urb_submit(make_urb(d->id, 10, URB_FUNCTION_CONTROL_TRANSFER, 0x80,
                            USBD_TRANSFER_DIRECTION_IN, 8, {}, hang));
    rig.until([] { return false; }, 100);
    EXPECT_TRUE(rig.completed.empty()) << "the request must still be pending";
    dev_urb_submit(make_urb(d->id, 10, URB_FUNCTION_MV_CANCEL_URB, 0, 0, 0));
    urb *u = rig.take();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->hdr.seq, 10u);
    EXPECT_EQ(u->hdr.function, URB_FUNCTION_CONTROL_TRANSFER);
    EXPECT_EQ(u->hdr.status, USBD_STATUS_CANCELED);
    EXPECT_EQ(u->hdr.status_copy, USBD_STATUS_CANCELED);
    EXPECT_EQ(u->data_length, 0u);
    dev_urb_free(u);

    // A bulk IN queued right behind another request and cancelled at once.
    const uint8_t pattern8[8] = {0xc0, 0x03, 0, 0, 0, 0, 8, 0};
    dev_urb_submit(make_urb(d->id, 11, URB_FUNCTION_CONTROL_TRANSFER, 0x80,
                            USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 8, {}, pattern8));
    dev_urb_submit(make_urb(d->id, 12, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x281,
                            USBD_TRANSFER_DIRECTION_IN, 64));
    dev_urb_submit(make_urb(d->id, 12, URB_FUNCTION_MV_CANCEL_URB, 0, 0, 0));
    std::map<uint32_t, uint32_t> status;
    for (int i = 0; i < 2; i++) {
        u = rig.take();
        ASSERT_NE(u, nullptr);
        status[u->hdr.seq] = u->hdr.status;
        dev_urb_free(u);
    }
    EXPECT_EQ(status[11], USBD_STATUS_SUCCESS);
    EXPECT_EQ(status[12], USBD_STATUS_CANCELED);
    // The cancel requests themselves produce nothing.
    EXPECT_EQ(rig.take(300), nullptr);
    // The device still works.
    const uint8_t pattern4[8] = {0xc0, 0x03, 0, 0, 0, 0, 4, 0};
    u = roundtrip(make_urb(d->id, 13, URB_FUNCTION_CONTROL_TRANSFER, 0x80,
                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 4, {}, pattern4));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->hdr.status, USBD_STATUS_SUCCESS);
    dev_urb_free(u);
}

// A request waiting behind a pending one on the same endpoint is cancelled:
// its completion still comes after the earlier request's, with no data.
TEST_F(DevlayerDevice, CancelOfARequestQueuedBehindAPendingOne)
{
    plug("loop:port=1");
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.scan_until(1));
    dev *d = rig.find(TEST_VID, PID_LOOP)->dev;
    dev_urb_submit(make_urb(d->id, 20, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x281,
                            USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 64));
    dev_urb_submit(make_urb(d->id, 21, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x281,
                            USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 64));
    dev_urb_submit(make_urb(d->id, 21, URB_FUNCTION_MV_CANCEL_URB, 0, 0, 0));
    EXPECT_EQ(rig.take(300), nullptr) << "held behind the pending request";
    Bytes out(10, 0x3c);
    dev_urb_submit(make_urb(d->id, 22, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x201, 0,
                            uint32_t(out.size()), out));
    std::vector<uint32_t> order;
    for (int i = 0; i < 3; i++) {
        urb *u = rig.take();
        ASSERT_NE(u, nullptr) << i;
        order.push_back(u->hdr.seq);
        if (u->hdr.seq == 20) {
            EXPECT_EQ(u->hdr.status, USBD_STATUS_SUCCESS);
            EXPECT_EQ(Bytes(u->data, u->data + u->data_length), out);
        } else if (u->hdr.seq == 21) {
            EXPECT_EQ(u->hdr.status, USBD_STATUS_CANCELED);
            EXPECT_EQ(u->data_length, 0u);
            EXPECT_EQ(u->hdr.transfer_length, 0u);
        } else {
            EXPECT_EQ(u->hdr.status, USBD_STATUS_SUCCESS);
        }
        dev_urb_free(u);
    }
    // 22 may come first or not (queue order applies once both are done), but
    // the cancelled request never overtakes the earlier one on its endpoint.
    auto pos = [&](uint32_t q) { return std::find(order.begin(), order.end(), q) - order.begin(); };
    EXPECT_LT(pos(20), pos(21));
    EXPECT_LT(pos(22), 3);
    EXPECT_EQ(rig.take(200), nullptr);
}

// Many requests on several devices while an interrupt IN request (a
// keyboard nobody types on) and a bulk IN request stay pending: every other
// request completes, and requests of one endpoint come back in order.
TEST_F(DevlayerDevice, PendingRequestHoldsBackNothingElse)
{
    plug("loop:port=1,serial=L1");
    plug("loop:port=2,serial=L2");
    plug("mouse:port=3");
    std::string kbd_id = plug("kbd:port=4,idle=1");
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.scan_until(4));
    dev *kbd = rig.find(TEST_VID, PID_KBD)->dev;
    const uint32_t kbd_seq = 99;
    dev_urb_submit(make_urb(kbd->id, kbd_seq, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x381,
                            USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 8));
    dev *l1 = nullptr, *l2 = nullptr;
    struct Two { dev *a = nullptr, *b = nullptr; } two;
    devmgr_map_devices([](devmgr_entry *e, void *arg) {
        auto *t = static_cast<Two *>(arg);
        if (!strcmp(e->dev->info.serial, "L1")) t->a = e->dev;
        if (!strcmp(e->dev->info.serial, "L2")) t->b = e->dev;
    }, &two);
    l1 = two.a;
    l2 = two.b;
    ASSERT_TRUE(l1 && l2);
    dev *mouse = rig.find(TEST_VID, PID_MOUSE)->dev;

    uint32_t seq = 100;
    const uint32_t pending_seq = seq++;
    dev_urb_submit(make_urb(l1->id, pending_seq, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x281,
                            USBD_TRANSFER_DIRECTION_IN, 64));
    std::map<uint32_t, Bytes> expect_data; // IN requests and their data
    std::map<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>> per_ep; // (dev, ep) -> seqs
    int expected = 0;
    for (int i = 0; i < 10; i++) {
        // Control on the pending device's default pipe.
        uint8_t s[8] = {0xc0, 0x03, uint8_t(i), 0, 0, 0, 16, 0};
        uint32_t q = seq++;
        dev_urb_submit(make_urb(l1->id, q, URB_FUNCTION_CONTROL_TRANSFER, 0x80,
                                USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 16, {}, s));
        Bytes pat(16);
        for (int j = 0; j < 16; j++) pat[size_t(j)] = uint8_t(i + j);
        expect_data[q] = pat;
        per_ep[{l1->id, 0}].push_back(q);
        expected++;
        // Bulk echo on the other loop device.
        Bytes out(1 + i * 13, uint8_t(0xA0 + i));
        q = seq++;
        dev_urb_submit(make_urb(l2->id, q, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x201, 0,
                                uint32_t(out.size()), out));
        per_ep[{l2->id, 0x01}].push_back(q);
        expected++;
        q = seq++;
        dev_urb_submit(make_urb(l2->id, q, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x281,
                                USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 512));
        expect_data[q] = out;
        per_ep[{l2->id, 0x81}].push_back(q);
        expected++;
    }
    for (int i = 0; i < 3; i++) {
        uint32_t q = seq++;
        dev_urb_submit(make_urb(mouse->id, q, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x381,
                                USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 4));
        per_ep[{mouse->id, 0x81}].push_back(q);
        expected++;
    }
    std::map<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>> got_ep;
    for (int i = 0; i < expected; i++) {
        urb *u = rig.take(5000);
        ASSERT_NE(u, nullptr) << "completion " << i << " of " << expected;
        EXPECT_NE(u->hdr.seq, pending_seq);
        EXPECT_NE(u->hdr.seq, kbd_seq);
        EXPECT_EQ(u->hdr.status, USBD_STATUS_SUCCESS) << "seq " << u->hdr.seq;
        uint32_t ep = u->hdr.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ? (u->hdr.pipe & 0x8f) : 0;
        got_ep[{u->hdr.device_id, ep}].push_back(u->hdr.seq);
        auto it = expect_data.find(u->hdr.seq);
        if (it != expect_data.end()) {
            EXPECT_EQ(Bytes(u->data, u->data + u->data_length), it->second) << "seq " << u->hdr.seq;
        }
        if (u->hdr.device_id == mouse->id) {
            EXPECT_EQ(u->data_length, 4u);
        }
        dev_urb_free(u);
    }
    EXPECT_EQ(got_ep, per_ep) << "per-endpoint order";
    // A key press answers the keyboard's request.
    ASSERT_EQ(emu().command("hid " + kbd_id + " 0000050000000000"), 0);
    urb *k = rig.take();
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->hdr.seq, kbd_seq);
    EXPECT_EQ(k->hdr.status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(k->data, k->data + k->data_length), (Bytes{0, 0, 5, 0, 0, 0, 0, 0}));
    dev_urb_free(k);
    // The pending one is still there; cancel it.
    dev_urb_submit(make_urb(l1->id, pending_seq, URB_FUNCTION_MV_CANCEL_URB, 0, 0, 0));
    urb *u = rig.take();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->hdr.seq, pending_seq);
    EXPECT_EQ(u->hdr.status, USBD_STATUS_CANCELED);
    dev_urb_free(u);
}

// Configuration and interface selection, the frame counter and isochronous
// transfers on an emulated audio device.
TEST_F(DevlayerDevice, ConfigurationInterfaceAndIsochronous)
{
    std::string id = plug("audio:port=1");
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.scan_until(1));
    dev *d = rig.find(TEST_VID, 0x0d04)->dev;
    uint32_t seq = 1;

    const uint8_t select_cfg[8] = {1, 0, 0, 0, 0, 0, 0, 0}; // value 1, k = 0
    urb *u = roundtrip(make_urb(d->id, seq++, URB_FUNCTION_MV_SELECT_CONFIGURATION, 0, 0, 0, {},
                                select_cfg));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->hdr.status, USBD_STATUS_SUCCESS);
    dev_urb_free(u);

    // Interface 1, alternate setting 1: two iso endpoints, records filled.
    const uint8_t select_if[8] = {1, 1, 0, 0, 0, 0, 0, 0};
    Bytes records(16, 0);
    records[3] = 1; // ask for wMaxPacketSize in the first record
    u = roundtrip(make_urb(d->id, seq++, URB_FUNCTION_MV_SELECT_INTERFACE, 0, 0, 16, records,
                           select_if));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->hdr.status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(rt::get_le32(u->data), 192u);
    EXPECT_EQ(rt::get_le32(u->data + 4), 0x00400000u);
    EXPECT_EQ(rt::get_le32(u->data + 12), 0x00400000u);
    dev_urb_free(u);
    EXPECT_TRUE(rig.until([&] {
        for (auto &l : emu().report(id)) if (l == "setintf 1 1") return true;
        return false;
    }, 2000));

    // Frame counter before any isochronous transfer.
    u = roundtrip(make_urb(d->id, seq++, URB_FUNCTION_GET_CURRENT_FRAME_NUMBER, 0, 0, 0));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(rt::get_le32(u->hdr.setup), 0x12345678u);
    dev_urb_free(u);

    // Isochronous IN: 4 packets of up to 192 bytes; the device answers
    // 192 - 8 * (k % 4) bytes per packet. The data comes back packed.
    constexpr uint32_t N = 4, PL = 192;
    Bytes desc(8 * N, 0);
    for (uint32_t k = 0; k < N; k++) rt::put_le32(&desc[8 * k], PL);
    uint8_t iso_setup[8] = {};
    rt::put_le32(iso_setup + 4, N);
    urb *in = make_urb(d->id, seq++, URB_FUNCTION_ISOCH_TRANSFER, 0x183,
                       USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 8 * N + N * PL, desc,
                       iso_setup);
    u = roundtrip(in);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->hdr.status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(rt::get_le32(u->hdr.setup), 0x12345678u) << "start frame";
    EXPECT_EQ(rt::get_le32(u->hdr.setup + 4), N);
    uint32_t sum = 0;
    for (uint32_t k = 0; k < N; k++) {
        EXPECT_EQ(rt::get_le32(u->data + 8 * k), PL - 8 * (k % 4)) << k;
        EXPECT_EQ(rt::get_le32(u->data + 8 * k + 4), 0u);
        sum += rt::get_le32(u->data + 8 * k);
    }
    EXPECT_EQ(u->hdr.transfer_length, 8 * N + sum);
    EXPECT_EQ(u->data_length, 8 * N + sum);
    dev_urb_free(u);

    // Isochronous OUT on 0x03: accepted whole; no data comes back.
    Bytes out(8 * N + N * PL, 0x5a);
    for (uint32_t k = 0; k < N; k++) {
        rt::put_le32(&out[8 * k], PL);
        rt::put_le32(&out[8 * k + 4], 0);
    }
    u = roundtrip(make_urb(d->id, seq++, URB_FUNCTION_ISOCH_TRANSFER, 0x103, 0,
                           uint32_t(out.size()), out, iso_setup));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->hdr.status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(rt::get_le32(u->hdr.setup), 0x12345678u + N) << "frames advance by the packet count";
    EXPECT_EQ(u->data_length, 8 * N);
    EXPECT_EQ(u->hdr.transfer_length, 8 * N + N * PL);
    dev_urb_free(u);

    // A packet count larger than the request's room fails before libusb,
    // with every descriptor {0, 1}.
    uint8_t bad_setup[8] = {};
    rt::put_le32(bad_setup + 4, 1000);
    u = roundtrip(make_urb(d->id, seq++, URB_FUNCTION_ISOCH_TRANSFER, 0x183,
                           USBD_TRANSFER_DIRECTION_IN, 8 * N, desc, bad_setup));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->hdr.status, USBD_STATUS_CRC);
    EXPECT_LE(u->data_length, 8 * N);
    for (uint32_t k = 0; k < u->data_length / 8; k++) {
        EXPECT_EQ(rt::get_le32(u->data + 8 * k), 0u);
        EXPECT_EQ(rt::get_le32(u->data + 8 * k + 4), 1u);
    }
    dev_urb_free(u);
}

// Sharing runs its libusb work on the device thread: the interface mask
// limits the claims, a reset comes before the claims when the rule allows
// it, and unsharing releases the interfaces.
TEST_F(DevlayerDevice, SharingClaimsMaskedInterfaces)
{
    std::string id = plug("loop:port=1");
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.scan_until(1));
    devmgr_entry *e = rig.find(TEST_VID, PID_LOOP);
    ASSERT_NE(e, nullptr);
    auto events = [&] {
        std::vector<std::string> out;
        for (auto &l : emu().report(id))
            if (l.rfind("claim", 0) == 0 || l.rfind("release", 0) == 0 || l == "reset")
                out.push_back(l);
        return out;
    };
    emu().command("clear " + id);
    share_rule r = device_rule(e, SHARE_MODE_SHARE);
    r.intf_mask = 0x1;
    devmgr_apply_conf(&r, e);
    ASSERT_EQ(e->shared, 1);
    ASSERT_TRUE(rig.until([&] { return !events().empty() && events().back() == "claim 0"; }, 3000));
    EXPECT_EQ(events(), (std::vector<std::string>{"reset", "claim 0"}));

    // A request on an interface outside the mask is skipped, not refused.
    const uint8_t select_if[8] = {1, 1, 0, 0, 0, 0, 0, 0};
    urb *u = roundtrip(make_urb(e->dev->id, 1, URB_FUNCTION_MV_SELECT_INTERFACE, 0, 0, 0, {},
                                select_if));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->hdr.status, USBD_STATUS_SUCCESS);
    dev_urb_free(u);

    emu().command("clear " + id);
    unshare_device(e);
    EXPECT_EQ(e->shared, 0);
    EXPECT_TRUE(rig.until([&] { return !events().empty(); }, 3000));
    rig.until([] { return false; }, 100);
    EXPECT_EQ(events(), (std::vector<std::string>{"release 0"}));
    for (auto &l : emu().report(id)) EXPECT_NE(l, "setintf 1 1");
}

TEST_F(DevlayerDevice, SharingRulesTable)
{
    plug("kbd:port=1");
    plug("mouse:port=2");
    plug("loop:port=3.1"); // behind an emulated hub
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.scan_until(3));
    // The hub never appears.
    devmgr_map_devices([](devmgr_entry *e, void *) {
        EXPECT_NE(e->dev->descriptor.bDeviceClass, LIBUSB_CLASS_HUB);
    }, nullptr);
    devmgr_entry *kbd = rig.find(TEST_VID, PID_KBD);
    devmgr_entry *mouse = rig.find(TEST_VID, PID_MOUSE);
    devmgr_entry *loop = rig.find(TEST_VID, PID_LOOP);
    ASSERT_TRUE(kbd && mouse && loop);
    EXPECT_EQ(loop->dev->info.port_count, 2);

    enum Kind { CLASS, VIDPID, NONE_RULE };
    struct Case {
        const char *name;
        devmgr_entry *e;
        int K, M;
        Kind kind;
        uint16_t cls;
        uint32_t mode;
        int shared;
    } cases[] = {
        {"keyboard, class rule", kbd, 0, 0, CLASS, 3, SHARE_MODE_SHARE, 0},
        {"keyboard, class rule, -K", kbd, 1, 0, CLASS, 3, SHARE_MODE_SHARE, 1},
        {"keyboard, class rule, only -M", kbd, 0, 1, CLASS, 3, SHARE_MODE_SHARE, 0},
        {"keyboard, vid:pid rule", kbd, 0, 0, VIDPID, 0, SHARE_MODE_SHARE, 1},
        {"mouse, class rule", mouse, 0, 0, CLASS, 3, SHARE_MODE_SHARE, 0},
        {"mouse, class rule, -M", mouse, 0, 1, CLASS, 3, SHARE_MODE_SHARE, 1},
        {"mouse, vid:pid rule, postponed", mouse, 0, 0, VIDPID, 0,
         SHARE_MODE_SHARE | SHARE_MODE_POSTPONE, 1},
        {"loop, vid:pid rule", loop, 0, 0, VIDPID, 0, SHARE_MODE_SHARE, 1},
        {"loop, vendor class rule", loop, 0, 0, CLASS, 0xff, SHARE_MODE_SHARE, 1},
        {"loop, never", loop, 0, 0, VIDPID, 0, SHARE_MODE_NEVER, 0},
        {"loop, none", loop, 0, 0, VIDPID, 0, SHARE_MODE_NONE, 0},
        {"loop, default rule", loop, 0, 0, NONE_RULE, 0, SHARE_MODE_NONE, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        share_rule never = device_rule(c.e, SHARE_MODE_NEVER);
        devmgr_apply_conf(&never, c.e);
        ASSERT_EQ(c.e->shared, 0);
        autoshare_keyboard = c.K;
        autoshare_mouse = c.M;
        share_rule r;
        rule_init(&r);
        if (c.kind == CLASS) r.cls = c.cls;
        if (c.kind == VIDPID) {
            r.vid = c.e->dev->info.vid;
            r.pid = c.e->dev->info.pid;
        }
        r.share_mode = c.mode;
        // Through the rule look-up, as a new device or an import would.
        if (c.kind == NONE_RULE) set_rules({});
        else set_rules({r});
        share_rule found;
        conf_find(&c.e->dev->info, &found);
        devmgr_apply_conf(&found, c.e);
        EXPECT_EQ(c.e->shared, c.shared);
    }
    autoshare_keyboard = 0;
    autoshare_mouse = 0;
    // Sharing claims the interfaces on the device thread.
    std::string line;
    share_rule r = device_rule(loop, SHARE_MODE_SHARE);
    r.reset_allowed = 0;
    devmgr_apply_conf(&r, loop);
    ASSERT_EQ(loop->shared, 1);
    EXPECT_TRUE(rig.until([&] {
        for (auto &l : emu().report(plugged[2])) if (l.rfind("claim 0", 0) == 0) return true;
        return false;
    }, 3000));
}

} // namespace
