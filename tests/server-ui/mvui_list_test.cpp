// The control library's device and callback-connection lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "server-ui/mvui-list.h"

namespace {

// Walks the links from first, checking along the way that the stored count matches the number of
// entries reached.
std::vector<uint32_t> ids_of(const mvui_devlist &l)
{
    std::vector<uint32_t> v;
    for (const mvui_devlist_entry *e = l.first; e; e = e->next)
        v.push_back(e->id);
    EXPECT_EQ(v.size(), l.count);
    return v;
}

TEST(MvuiDevlist, AddRemoveKeepOrderAndCount)
{
    mvui_devlist l;
    mvui_devlist_init(&l);
    EXPECT_EQ(mvui_devlist_remove_device(&l, 1), MVUI_RC_NOT_FOUND);
    for (uint32_t id : {1, 2, 3, 4, 5})
        ASSERT_EQ(mvui_devlist_add_device(&l, id), MVUI_RC_OK);
    // A duplicate id is refused and leaves the list as it was, as the next check shows.
    EXPECT_EQ(mvui_devlist_add_device(&l, 3), MVUI_RC_EXISTS);
    EXPECT_EQ(ids_of(l), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    // First, middle and last.
    EXPECT_EQ(mvui_devlist_remove_device(&l, 1), MVUI_RC_OK);
    EXPECT_EQ(mvui_devlist_remove_device(&l, 3), MVUI_RC_OK);
    EXPECT_EQ(mvui_devlist_remove_device(&l, 5), MVUI_RC_OK);
    EXPECT_EQ(ids_of(l), (std::vector<uint32_t>{2, 4}));
    // An id added after removals goes to the end, after 4.
    ASSERT_EQ(mvui_devlist_add_device(&l, 9), MVUI_RC_OK);
    EXPECT_EQ(ids_of(l), (std::vector<uint32_t>{2, 4, 9}));

    const uint8_t addr[4] = {10, 0, 0, 2};
    // Setting state or information on an id not in the list is refused with MVUI_RC_NOT_FOUND.
    EXPECT_EQ(mvui_devlist_set_device_state(&l, 7, 2, 255, addr), MVUI_RC_NOT_FOUND);
    ASSERT_EQ(mvui_devlist_set_device_state(&l, 4, 2, 255, addr), MVUI_RC_OK);
    mvui_device_info info = {};
    info.vid = 0x1209;
    EXPECT_EQ(mvui_devlist_set_device_info(&l, 7, &info), MVUI_RC_NOT_FOUND);
    ASSERT_EQ(mvui_devlist_set_device_info(&l, 4, &info), MVUI_RC_OK);
    const mvui_devlist_entry *e = mvui_devlist_get_device(&l, 4);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->state, 2);
    EXPECT_EQ(e->ipv4[3], 2);
    EXPECT_EQ(e->info.vid, 0x1209);
    EXPECT_EQ(mvui_devlist_get_device(&l, 7), nullptr);

    // reinit empties the list and leaves it usable: an id that was present before can be added
    // again.
    mvui_devlist_reinit(&l);
    EXPECT_EQ(l.count, 0u);
    EXPECT_EQ(l.first, nullptr);
    EXPECT_EQ(mvui_devlist_add_device(&l, 4), MVUI_RC_OK);
    mvui_devlist_deinit(&l);
}

TEST(MvuiCbclist, Twins)
{
    mvui_cbclist l;
    mvui_cbclist_init(&l);
    ASSERT_EQ(mvui_cbclist_add_cbc(&l, 1), MVUI_RC_OK);
    ASSERT_EQ(mvui_cbclist_add_cbc(&l, 2), MVUI_RC_OK);
    // A duplicate id is refused and the count stays at 2.
    EXPECT_EQ(mvui_cbclist_add_cbc(&l, 2), MVUI_RC_EXISTS);
    EXPECT_EQ(l.count, 2u);
    mvui_cbc_prop p = {};
    std::snprintf(p.host, sizeof p.host, "client");
    p.port = 33001;
    EXPECT_EQ(mvui_cbclist_set_cbc_prop(&l, 3, &p), MVUI_RC_NOT_FOUND);
    ASSERT_EQ(mvui_cbclist_set_cbc_prop(&l, 2, &p), MVUI_RC_OK);
    ASSERT_EQ(mvui_cbclist_set_cbc_state(&l, 2, 1), MVUI_RC_OK);
    EXPECT_EQ(mvui_cbclist_set_cbc_state(&l, 3, 1), MVUI_RC_NOT_FOUND);
    const mvui_cbclist_entry *e = mvui_cbclist_get_cbc(&l, 2);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->prop.host, "client");
    EXPECT_EQ(e->connected, 1);
    EXPECT_EQ(mvui_cbclist_remove_cbc(&l, 1), MVUI_RC_OK);
    EXPECT_EQ(mvui_cbclist_remove_cbc(&l, 1), MVUI_RC_NOT_FOUND);
    // After id 1 is removed from the head, id 2 becomes the first entry.
    EXPECT_EQ(l.first->id, 2u);
    mvui_cbclist_deinit(&l);
    // deinit leaves the count at 0.
    EXPECT_EQ(l.count, 0u);
}

} // namespace
