// A fixture for request tests on emulated devices: plugs devices, starts
// the rig, and reads the emulated device's report.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "devlayer_rig.h"

namespace devlayer_test {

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
    // The status of each of the next n requests taken back, by seq; fewer
    // entries when the rig gives back fewer within timeout_ms each.
    std::map<uint32_t, uint32_t> statuses(int n, int timeout_ms)
    {
        std::map<uint32_t, uint32_t> status;
        for (int i = 0; i < n; i++) {
            urb *u = rig.take(timeout_ms);
            if (!u) break;
            status[u->hdr.seq] = u->hdr.status;
            dev_urb_free(u);
        }
        return status;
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

} // namespace devlayer_test
