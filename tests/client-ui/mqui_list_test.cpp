// The client front ends' server/device and discovered-server lists.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "client-ui/mqui-list.h"

namespace {

// Collects the server ids in list order and checks that the stored count equals the number of
// nodes reached through next pointers, so every comparison in these tests also checks the count.
std::vector<uint32_t> server_ids(const mqusbsrv_ui_devlist &l)
{
    std::vector<uint32_t> v;
    for (auto *s = l.first; s; s = s->next)
        v.push_back(s->id);
    EXPECT_EQ(v.size(), l.count);
    return v;
}

// Returns one server's device ids in list order and checks that server's own device count. An
// absent server yields an empty vector, the same as a server with no devices.
std::vector<uint32_t> device_ids(mqusbsrv_ui_devlist &l, uint32_t server)
{
    std::vector<uint32_t> v;
    auto *s = mqusbsrv_ui_devlist_get_server(&l, server);
    if (!s)
        return v;
    for (auto *d = s->devices.first; d; d = d->next)
        v.push_back(d->id);
    EXPECT_EQ(v.size(), s->devices.count);
    return v;
}

// Each test gets a freshly initialised list. TearDown deinitialises it whatever it still holds, so
// a test may leave servers and devices behind.
class DevList : public ::testing::Test {
protected:
    void SetUp() override { mqusbsrv_ui_devlist_init(&l); }
    void TearDown() override { mqusbsrv_ui_devlist_deinit(&l); }
    mqusbsrv_ui_devlist l;
};

TEST_F(DevList, ServersKeepTheOrderOfFirstInsertion)
{
    ASSERT_NE(mqusbsrv_ui_devlist_add_server(&l, 3, 0), nullptr);
    ASSERT_NE(mqusbsrv_ui_devlist_add_server(&l, 1, 1), nullptr);
    ASSERT_NE(mqusbsrv_ui_devlist_add_server(&l, 2, 0), nullptr);
    EXPECT_EQ(server_ids(l), (std::vector<uint32_t>{3, 1, 2}));
    // The second argument of add_server is kept as the server's callback field.
    EXPECT_EQ(mqusbsrv_ui_devlist_get_server(&l, 1)->callback, 1);
    mqusbsrv_ui_devlist_remove_server(&l, 3); // the first
    mqusbsrv_ui_devlist_remove_server(&l, 2); // the last
    mqusbsrv_ui_devlist_remove_server(&l, 9); // absent: nothing
    EXPECT_EQ(server_ids(l), (std::vector<uint32_t>{1}));
    // After the head and the tail are removed, a new server is appended at the end and becomes the
    // node after server 1.
    EXPECT_EQ(mqusbsrv_ui_devlist_add_server(&l, 4, 0), l.first->next);
    EXPECT_EQ(server_ids(l), (std::vector<uint32_t>{1, 4}));
}

TEST_F(DevList, ReaddingAServerClearsItInPlace)
{
    mqusbsrv_ui_devlist_add_server(&l, 1, 0);
    mqusbsrv_ui_devlist_add_server(&l, 2, 0);
    server_prop p = {};
    std::strcpy(p.host, "10.0.0.1");
    p.port = 33000;
    mqusbsrv_ui_devlist_set_server_prop(&l, 1, &p);
    mqusbsrv_ui_server_state st = {4, 0};
    mqusbsrv_ui_devlist_set_server_state(&l, 1, &st);
    mqusbsrv_ui_devlist_add_device(&l, 1, 7);
    mqusbsrv_ui_devlist_add_device(&l, 1, 8);

    // Re-adding id 1 returns the same node at the head, not a new one at the tail. It drops the
    // node's two devices and resets its properties and state, yet takes the new callback value 1.
    auto *again = mqusbsrv_ui_devlist_add_server(&l, 1, 1);
    EXPECT_EQ(again, l.first);
    EXPECT_EQ(server_ids(l), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(again->devices.count, 0u);
    EXPECT_EQ(again->devices.first, nullptr);
    EXPECT_STREQ(again->prop.host, "");
    EXPECT_EQ(again->state.state, 0);
    EXPECT_EQ(again->callback, 1);
}

TEST_F(DevList, DevicesNeedTheirServer)
{
    // Adding a device under an absent server fails and does not create that server, so the count
    // stays 0.
    EXPECT_EQ(mqusbsrv_ui_devlist_add_device(&l, 5, 1), nullptr);
    EXPECT_EQ(l.count, 0u);
    mqusbsrv_ui_devlist_add_server(&l, 5, 0);
    mqusbsrv_ui_devlist_add_server(&l, 6, 0);
    ASSERT_NE(mqusbsrv_ui_devlist_add_device(&l, 5, 0x12), nullptr);
    ASSERT_NE(mqusbsrv_ui_devlist_add_device(&l, 5, 0x10), nullptr);
    // Device ids are scoped per server, so 0x12 may live under both 5 and 6. Each server keeps its
    // devices in insertion order.
    ASSERT_NE(mqusbsrv_ui_devlist_add_device(&l, 6, 0x12), nullptr); // same id, other server
    EXPECT_EQ(device_ids(l, 5), (std::vector<uint32_t>{0x12, 0x10}));
    EXPECT_EQ(device_ids(l, 6), (std::vector<uint32_t>{0x12}));
    EXPECT_EQ(mqusbsrv_ui_devlist_get_device(&l, 5, 0x11), nullptr);
    EXPECT_EQ(mqusbsrv_ui_devlist_get_device(&l, 7, 0x12), nullptr);
    // Only the first removal matches. An absent device id or an absent server leaves the lists
    // unchanged.
    mqusbsrv_ui_devlist_remove_device(&l, 5, 0x12);
    mqusbsrv_ui_devlist_remove_device(&l, 5, 0x99);
    mqusbsrv_ui_devlist_remove_device(&l, 9, 0x10);
    EXPECT_EQ(device_ids(l, 5), (std::vector<uint32_t>{0x10}));
    // remove_devices_by_server returns null for an absent server and otherwise the server itself,
    // emptied, while server 6 keeps its device.
    EXPECT_EQ(mqusbsrv_ui_devlist_remove_devices_by_server(&l, 9), nullptr);
    auto *s = mqusbsrv_ui_devlist_remove_devices_by_server(&l, 5);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->devices.count, 0u);
    EXPECT_EQ(device_ids(l, 6), (std::vector<uint32_t>{0x12}));
}

TEST_F(DevList, ReaddingADeviceKeepsStateErrorAndCallerFlags)
{
    mqusbsrv_ui_devlist_add_server(&l, 1, 0);
    mqusbsrv_ui_devlist_add_device(&l, 1, 3);
    auto *d = mqusbsrv_ui_devlist_add_device(&l, 1, 4);
    mqusbsrv_ui_device_info info = {};
    info.vid = 0x1209;
    info.status = MQUI_DEVSTATUS_CONNECTED;
    std::strcpy(info.name, "Disk");
    mqusbsrv_ui_devlist_set_device_info(&l, 1, 4, &info);
    // The two bytes are the device state followed by the error code, as the later checks of
    // d->state and d->error show.
    const uint8_t state[2] = {MVSRV_DEVICE_ERROR, MVSRV_ERR_AUTH};
    mqusbsrv_ui_devlist_set_device_state(&l, 1, 4, state);
    d->caller_flags = 0x5a;

    // Re-adding device 4 returns the same node in the same place and zeroes its information
    // record. The state, error and caller_flags set before it survive.
    EXPECT_EQ(mqusbsrv_ui_devlist_add_device(&l, 1, 4), d);
    EXPECT_EQ(device_ids(l, 1), (std::vector<uint32_t>{3, 4}));
    // The cast makes the comparison on vid's 16-bit value.
    EXPECT_EQ(uint16_t(d->info.vid), 0);
    EXPECT_STREQ(d->info.name, "");
    EXPECT_EQ(d->state, MVSRV_DEVICE_ERROR);
    EXPECT_EQ(d->error, MVSRV_ERR_AUTH);
    EXPECT_EQ(d->caller_flags, 0x5a);
}

TEST_F(DevList, SettersWriteOnlyExistingEntries)
{
    mqusbsrv_ui_devlist_add_server(&l, 1, 0);
    auto *d = mqusbsrv_ui_devlist_add_device(&l, 1, 2);
    mqusbsrv_ui_devlist_set_device_status(&l, 1, 2, MQUI_DEVSTATUS_OCCUPIED);
    EXPECT_EQ(d->info.status, MQUI_DEVSTATUS_OCCUPIED);
    // The status is the last byte of the information record.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(&d->info)[sizeof d->info - 1], MQUI_DEVSTATUS_OCCUPIED);
    server_prop p = {};
    // Each of these setters names a server or device that does not exist. None of them adds an
    // entry, as the two lists checked below show.
    mqusbsrv_ui_devlist_set_server_prop(&l, 9, &p);
    mqusbsrv_ui_device_info info = {};
    mqusbsrv_ui_devlist_set_device_info(&l, 1, 9, &info);
    mqusbsrv_ui_devlist_set_device_status(&l, 9, 2, 1);
    const uint8_t state[2] = {4, 0};
    mqusbsrv_ui_devlist_set_device_state(&l, 1, 9, state);
    EXPECT_EQ(server_ids(l), (std::vector<uint32_t>{1}));
    EXPECT_EQ(device_ids(l, 1), (std::vector<uint32_t>{2}));
}

TEST_F(DevList, RenumberingADeviceKeepsItsPlaceAndRefusesATakenId)
{
    mqusbsrv_ui_devlist_add_server(&l, 1, 0);
    mqusbsrv_ui_devlist_add_device(&l, 1, 10);
    auto *d = mqusbsrv_ui_devlist_add_device(&l, 1, 11);
    mqusbsrv_ui_devlist_add_device(&l, 1, 12);
    d->caller_flags = 3;
    // Renumbering 11 to 20 changes the id in place: same node, same position between 10 and 12,
    // caller_flags untouched.
    EXPECT_TRUE(mqusbsrv_ui_devlist_renumber_device(&l, 1, 11, 20));
    EXPECT_EQ(device_ids(l, 1), (std::vector<uint32_t>{10, 20, 12}));
    EXPECT_EQ(mqusbsrv_ui_devlist_get_device(&l, 1, 20), d);
    EXPECT_EQ(d->caller_flags, 3);
    // Renumbering is refused when the new id is taken (12), the old id is unknown (99) or the
    // server is unknown (2). Renumbering a device to its own id succeeds without changing
    // anything.
    EXPECT_FALSE(mqusbsrv_ui_devlist_renumber_device(&l, 1, 20, 12));
    EXPECT_FALSE(mqusbsrv_ui_devlist_renumber_device(&l, 1, 99, 30));
    EXPECT_FALSE(mqusbsrv_ui_devlist_renumber_device(&l, 2, 10, 30));
    EXPECT_TRUE(mqusbsrv_ui_devlist_renumber_device(&l, 1, 20, 20));
    EXPECT_EQ(device_ids(l, 1), (std::vector<uint32_t>{10, 20, 12}));
}

TEST_F(DevList, ReinitEmptiesTheList)
{
    mqusbsrv_ui_devlist_add_server(&l, 1, 0);
    mqusbsrv_ui_devlist_add_device(&l, 1, 1);
    // reinit drops every server with its devices and leaves an empty list that TearDown can still
    // deinitialise.
    mqusbsrv_ui_devlist_reinit(&l);
    EXPECT_EQ(l.count, 0u);
    EXPECT_EQ(l.first, nullptr);
    // deinit on a null list returns without doing anything.
    mqusbsrv_ui_devlist_deinit(nullptr); // ignored
}

TEST(DscvList, AddClearRemove)
{
    mqusbsrv_ui_dscvlist l;
    mqusbsrv_ui_dscvlist_init(&l);
    mqusbsrv_ui_dscvlist_add_server(&l, 4);
    mqusbsrv_ui_dscvlist_add_server(&l, 2);
    mqusbsrv_ui_dscv_info info = {};
    std::strcpy(info.host, "10.0.0.3");
    info.port = 33000;
    mqusbsrv_ui_dscvlist_set_server_info(&l, 4, &info);
    // Setting info for the absent id 7 changes nothing.
    mqusbsrv_ui_dscvlist_set_server_info(&l, 7, &info); // absent
    EXPECT_STREQ(mqusbsrv_ui_dscvlist_get_server(&l, 4)->info.host, "10.0.0.3");
    // As with the device list, re-adding id 4 returns the existing head node with its info
    // cleared, and the count stays 2.
    auto *again = mqusbsrv_ui_dscvlist_add_server(&l, 4);
    EXPECT_EQ(again, l.first);
    EXPECT_EQ(l.count, 2u);
    EXPECT_STREQ(again->info.host, "");
    mqusbsrv_ui_dscvlist_remove_server(&l, 4);
    // The second removal finds nothing, so the count drops only once.
    mqusbsrv_ui_dscvlist_remove_server(&l, 4);
    EXPECT_EQ(l.count, 1u);
    EXPECT_EQ(l.first->id, 2u);
    mqusbsrv_ui_dscvlist_reinit(&l);
    EXPECT_EQ(l.count, 0u);
    EXPECT_EQ(l.first, nullptr);
    mqusbsrv_ui_dscvlist_deinit(&l);
    mqusbsrv_ui_dscvlist_deinit(nullptr);
}

} // namespace
