// The server table: ids, growth, look-ups, removal, and the address and
// password setters.
#include <gtest/gtest.h>

#include "client_server_util.h"
#include "client_test_util.h"

using namespace server_test;
using client_test::Conf;

namespace {

TEST(ServerTable, IdsGrowTheTableAndTheLowestFreeSlotIsReused)
{
    Ctx c;
    uint32_t id = 0;
    for (uint32_t i = 0; i < 100; i++) {
        const std::string host = "h" + std::to_string(i);
        ASSERT_EQ(mvsrv_server_alloc(&c.ctx, host.c_str(), 33000, 0, &id), 0);
        EXPECT_EQ(id, i);
    }
    EXPECT_EQ(c.ctx.servers_cap, 100u);
    ASSERT_EQ(mvsrv_server_alloc(&c.ctx, "h100", 33000, 0, &id), 0);
    EXPECT_EQ(id, 100u);
    EXPECT_EQ(c.ctx.servers_cap, 200u);
    EXPECT_EQ(c.ctx.servers_count, 101u);

    mvsrv_server_free(&c.ctx, 3);
    EXPECT_EQ(mvsrv_server_get(&c.ctx, 3), nullptr);
    EXPECT_EQ(c.ctx.servers_count, 100u);
    ASSERT_EQ(mvsrv_server_alloc(&c.ctx, "again", 33000, 0, &id), 0);
    EXPECT_EQ(id, 3u);
}

// Ids the settings hold for entries without a record (an entry for
// servers that call in, an entry whose record is gone) are never given to a
// new record, calling in or added; an id the settings let go is given
// again; with every id held or taken there is none (4).
TEST(ServerTable, IdsTheSettingsHoldAreGivenToNoNewRecord)
{
    Ctx c;
    Conf conf;
    const char *text = "server * callback\nserver a manual\nserver b\nserver 10.0.0.9 callback\n";
    ASSERT_EQ(conf_parse(text, conf.c, &c.ctx.logger), 0);
    uint32_t n = 0;
    for (mvsrv_conf_server *e = conf->servers; e; e = e->next)
        e->server_id = n++ * 2; // 0, 2, 4, 6
    conf->servers->next->next->server_id = 150;
    mvsrv_server_settings_ids(&c.ctx, conf.c);
    ASSERT_NE(c.add("a", 33000, 2), nullptr); // the manual entry's record
    const struct {
        const char *host;
        int callback;
        uint32_t id;
    } steps[] = {{"x", 0, 1}, {"10.0.0.9", 1, 3}, {"y", 0, 4}, {"z", 0, 5}, {"10.0.0.9", 1, 7}};
    for (const auto &k : steps) {
        uint32_t id = 0;
        EXPECT_EQ(mvsrv_server_alloc(&c.ctx, k.host, 33000, k.callback, &id), 0) << k.host;
        EXPECT_EQ(id, k.id) << k.host;
    }
    // Let go (the entry removed from the settings): given again.
    mvsrv_server_settings_id(&c.ctx, 0, false);
    uint32_t id = 99;
    EXPECT_EQ(mvsrv_server_alloc(&c.ctx, "w", 33000, 0, &id), 0);
    EXPECT_EQ(id, 0u);

    // Held beyond the table's end: the table grows past them.
    Ctx full;
    for (uint32_t i = 0; i < 150; i++)
        mvsrv_server_settings_id(&full.ctx, i, true);
    EXPECT_EQ(mvsrv_server_alloc(&full.ctx, "a", 33000, 0, &id), 0);
    EXPECT_EQ(id, 150u);
    EXPECT_EQ(full.ctx.servers_cap, 250u);
    for (uint32_t i = 151; i < MVSRV_SERVER_MAX_ID; i++)
        mvsrv_server_settings_id(&full.ctx, i, true);
    EXPECT_FALSE(mvsrv_server_id_left(&full.ctx));
    EXPECT_EQ(mvsrv_server_alloc(&full.ctx, "b", 33000, 0, &id), 4);
    EXPECT_EQ(mvsrv_server_alloc(&full.ctx, "10.0.0.9", 0, 1, &id), 4);
    EXPECT_EQ(full.ctx.servers_count, 1u);
    mvsrv_server_settings_id(&full.ctx, 9999, false);
    EXPECT_TRUE(mvsrv_server_id_left(&full.ctx));
    EXPECT_EQ(mvsrv_server_alloc(&full.ctx, "b", 33000, 0, &id), 0);
    EXPECT_EQ(id, 9999u);
    EXPECT_EQ(full.ctx.servers_cap, MVSRV_SERVER_MAX_ID);
}

TEST(ServerTable, CreationResults)
{
    struct Case {
        uint32_t id;
        const char *host;
        uint16_t port;
        int callback;
        int result;
        uint32_t cap_after;
    };
    // On a table that holds "Alpha":33000 under id 0.
    const Case cases[] = {
        {150, "b", 33000, 0, 0, 250},       // grows to id + 100; ids below stay empty
        {9950, "b", 33000, 0, 0, 10000},    // growth stops at 10000 slots
        {9999, "b", 33000, 0, 0, 10000},
        {10000, "b", 33000, 0, 1, 100},     // beyond the last id
        {0, "b", 33000, 0, 3, 100},         // id taken
        {5, "ALPHA", 33000, 0, 2, 100},     // same address, letter case aside
        {5, "alpha", 33001, 0, 0, 100},     // other port
        {5, "alpha", 33000, 1, 0, 100},     // a calling-in server may share it
    };
    for (const Case &k : cases) {
        Ctx c;
        ASSERT_NE(c.add("Alpha", 33000, 0), nullptr);
        EXPECT_EQ(mvsrv_server_alloc_with_id(&c.ctx, k.host, k.port, k.callback, k.id), k.result) << k.id;
        EXPECT_EQ(c.ctx.servers_cap, k.cap_after) << k.id;
        if (k.result == 0) {
            mvsrv_server *s = mvsrv_server_get(&c.ctx, k.id);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->id, k.id);
            EXPECT_EQ(s->port, k.port);
            EXPECT_EQ(s->iso_cache_time, 50u);
            EXPECT_EQ(s->timeout, 60u);
            EXPECT_EQ(s->ping_interval, 15u);
            EXPECT_EQ(s->step, k.callback ? MVSRV_STEP_PREHANDSHAKE : MVSRV_STEP_HANDSHAKE);
            EXPECT_EQ(s->flags, k.callback ? MVSRV_SERVER_F_CALLBACK : 0u);
            EXPECT_EQ(s->reconnect_tmr == nullptr, k.callback != 0);
            for (int fd : s->pipes)
                EXPECT_EQ(fd, -1);
            for (uint32_t i = 1; i < k.id && i < c.ctx.servers_cap; i++)
                EXPECT_EQ(mvsrv_server_get(&c.ctx, i), nullptr);
        }
    }
}

TEST(ServerTable, LookUps)
{
    Ctx c;
    ASSERT_NE(c.add("Host.Example", 33000, 7), nullptr);
    ASSERT_EQ(mvsrv_server_alloc_with_id(&c.ctx, "host.example", 33000, 1, 2), 0);
    EXPECT_EQ(mvsrv_server_find(&c.ctx, "HOST.example", 33000)->id, 2u); // first in id order
    EXPECT_EQ(mvsrv_server_find(&c.ctx, "host.example", 33001), nullptr);
    EXPECT_EQ(mvsrv_server_get(&c.ctx, 100000), nullptr);
    EXPECT_EQ(mvsrv_server_get_isoch_cached_time(&c.ctx, 7), 50u);
    EXPECT_EQ(mvsrv_server_get_isoch_cached_time(&c.ctx, 8), 50u);
    EXPECT_EQ(mvsrv_server_is_busy(mvsrv_server_get(&c.ctx, 7)), 0);
    // A long host name is cut to 255 characters.
    const std::string longname(400, 'x');
    mvsrv_server *s = c.add(longname.c_str(), 1, 9);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(strlen(s->host), 255u);
}

TEST(ServerTable, ChangingTheAddressDropsThePasswordUnlessANewOneIsGiven)
{
    struct Case {
        const char *host;
        uint16_t port;
        const char *password; // null: none given with the change
        const char *left;
        int result;
    };
    const Case cases[] = {
        {"a", 33000, nullptr, "old", 0},   // nothing changed
        {"A", 33000, nullptr, "old", 0},   // letter case only: the same server
        {"b", 33000, nullptr, "", 0},      // other host
        {"a", 33001, nullptr, "", 0},      // other port
        {"b", 33000, "new", "new", 0},     // new password with the change
        {"a", 33000, "", "", 0},           // password cleared
        {"taken", 33000, nullptr, "old", 2},
    };
    for (const Case &k : cases) {
        Ctx c;
        mvsrv_server *s = c.add("a", 33000, 0);
        ASSERT_NE(c.add("taken", 33000, 1), nullptr);
        mvsrv_server_set_password(s, "old");
        EXPECT_EQ(mvsrv_server_set_address(s, k.host, k.port, k.password), k.result) << k.host;
        EXPECT_STREQ(s->password, k.left) << k.host << ":" << k.port;
        EXPECT_EQ((s->flags & MVSRV_SERVER_F_PASSWORD) != 0, k.left[0] != 0) << k.host;
        if (k.result == 0) {
            EXPECT_STREQ(s->host, k.host);
            EXPECT_EQ(s->port, k.port);
        }
    }
}

} // namespace
