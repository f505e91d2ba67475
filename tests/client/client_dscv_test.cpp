// The discovery listener in-process: the daemon's discovery socket on port
// 33001 in a host of its own (the test runs under tshost), announcements sent
// from loopback addresses, the list of discovered servers, its expiry and
// its bound under a flood of senders.
#include <event2/event.h>
#include <sys/ioctl.h>

#include <string>

#include "client/server.h"
#include "client_cb_util.h"

using namespace client_test;

namespace {

class Discovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        mvsrv_dscv_create(&t.ctx);
        ASSERT_GE(t.ctx.dscv_fd, 0) << t.log.all();
    }

    // Sends one announcement and runs the loop until the socket is drained.
    void announce(const char *from, uint32_t port, uint32_t flags = 0, size_t size = 16)
    {
        auto d = discovery_datagram(port, flags);
        d.resize(size);
        ASSERT_EQ(udp_send_from(from, MVSRV_DISCOVERY_PORT, d.data(), d.size()), 0) << from;
        drain();
    }
    void drain()
    {
        EXPECT_TRUE(t.loop_until([&] {
            int pending = 0;
            return ioctl(t.ctx.dscv_fd, FIONREAD, &pending) == 0 && pending == 0;
        }));
        t.loop_for(5);
    }
    uint32_t count() { return mvsrv_dscv_server_count(&t.ctx); }
    // Seconds until the timer fires; -1 when it is not armed.
    double due_in(event *tmr)
    {
        timeval when{}, now{};
        if (!event_pending(tmr, EV_TIMEOUT, &when))
            return -1;
        event_base_gettimeofday_cached(t.ctx.base, &now);
        return double(when.tv_sec - now.tv_sec) + double(when.tv_usec - now.tv_usec) / 1e6;
    }
    // Makes a timer due now rather than in minutes, as a clock moved on
    // would, and runs what it does.
    void fire(event *tmr)
    {
        ASSERT_TRUE(event_pending(tmr, EV_TIMEOUT, nullptr));
        event_active(tmr, EV_TIMEOUT, 1);
        t.loop_for(5);
    }
    // Ends the report interval of datagrams of a wrong size, if one runs.
    void end_bad_interval()
    {
        if (event_pending(t.ctx.dscv_bad_tmr, EV_TIMEOUT, nullptr))
            fire(t.ctx.dscv_bad_tmr);
    }

    TestCtx t;
};

TEST_F(Discovery, NewServerIsListedAndKeepsItsEntryWhenHeardAgain)
{
    announce("127.0.0.20", 33000);
    ASSERT_EQ(count(), 1u) << t.log.all();
    mvsrv_dscv_server *rec = mvsrv_dscv_server_find(&t.ctx, "127.0.0.20", 33000);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->id, 1u);
    EXPECT_EQ(rec->ip, 0x7F000014u);
    EXPECT_EQ(rec->version, 0x00060200u);
    EXPECT_EQ(rec->proto_version, 0x00050102u);
    EXPECT_EQ(rec->flags, 0u);
    EXPECT_TRUE(event_pending(rec->expire_tmr, EV_TIMEOUT, nullptr));
    EXPECT_EQ(t.log.count("new discovered server 0x1: 127.0.0.20:33000"), 1) << t.log.all();
    EXPECT_EQ(t.log.count("ui notify 10: server 1 "), 1);

    // Heard again: same entry, no second announcement to the front ends.
    announce("127.0.0.20", 33000);
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(mvsrv_dscv_server_find(&t.ctx, "127.0.0.20", 33000), rec);
    EXPECT_EQ(t.log.count("ui notify 10"), 1);

    // Another port of the same host is another server.
    announce("127.0.0.20", 33010);
    EXPECT_EQ(count(), 2u);
    EXPECT_EQ(mvsrv_dscv_server_find(&t.ctx, "127.0.0.20", 33010)->id, 2u);
    // The port is the low 16 bits of the first word.
    announce("127.0.0.21", 0x00017531);
    EXPECT_NE(mvsrv_dscv_server_find(&t.ctx, "127.0.0.21", 30001), nullptr);
}

TEST_F(Discovery, DatagramsAndWhatTheyLeave)
{
    struct Case {
        const char *from;
        size_t size;
        uint32_t flags;
        bool listed;
        uint32_t stored_flags;
        const char *log;
    } cases[] = {
        {"127.0.1.1", 16, 0x3, true, 1, nullptr},
        {"127.0.1.2", 16, 0x2, true, 2, nullptr},
        {"127.0.1.3", 16, 0x1, true, 1, nullptr},
        {"127.0.1.4", 20, 0x0, true, 0, nullptr}, // longer: the first 16 bytes count
        {"127.0.1.5", 12, 0x0, false, 0, "wrong packet size: 12"},
        {"127.0.1.6", 15, 0x0, false, 0, "wrong packet size: 15"},
        {"127.0.1.7", 0, 0x0, false, 0, "wrong packet size: 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.from);
        end_bad_interval();
        announce(c.from, 33000, c.flags, c.size);
        mvsrv_dscv_server *rec = mvsrv_dscv_server_find(&t.ctx, c.from, 33000);
        EXPECT_EQ(rec != nullptr, c.listed) << t.log.all();
        if (rec) {
            EXPECT_EQ(rec->flags, c.stored_flags);
        }
        if (c.log) {
            EXPECT_EQ(t.log.count(c.log), 1) << t.log.all();
        }
    }
}

TEST_F(Discovery, ServerWithARecordIsNotListed)
{
    mvsrv_server known{};
    snprintf(known.host, sizeof known.host, "127.0.0.30");
    known.port = 33000;
    t.ctx.servers[7] = &known;
    t.ctx.servers_count = 1;
    announce("127.0.0.30", 33000);
    EXPECT_EQ(count(), 0u);
    announce("127.0.0.30", 33001);
    EXPECT_EQ(count(), 1u);
    t.ctx.servers[7] = nullptr;
    t.ctx.servers_count = 0;
}

// A server record made for a discovered server's address takes its place.
TEST_F(Discovery, ForgottenWhenItsServerGetsARecord)
{
    announce("127.0.0.50", 33000);
    announce("127.0.0.51", 33000);
    ASSERT_EQ(count(), 2u);
    mvsrv_dscv_server_forget(&t.ctx, "127.0.0.50", 33001); // other port: stays
    mvsrv_dscv_server_forget(&t.ctx, "127.0.0.5", 33000);  // other host: stays
    EXPECT_EQ(count(), 2u);
    mvsrv_dscv_server_forget(&t.ctx, "127.0.0.50", 33000);
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(mvsrv_dscv_server_find(&t.ctx, "127.0.0.50", 33000), nullptr);
    EXPECT_EQ(t.log.count("ui notify 11: server 1 "), 1) << t.log.all();
}

TEST_F(Discovery, EntryExpiresAndItsIdIsNotReusedAtOnce)
{
    announce("127.0.0.40", 33000);
    mvsrv_dscv_server *rec = mvsrv_dscv_server_find(&t.ctx, "127.0.0.40", 33000);
    ASSERT_NE(rec, nullptr);
    // A quarter of an hour after the last announcement.
    EXPECT_NEAR(due_in(rec->expire_tmr), 900.0, 2.0);

    // The expiry fires (made due now rather than in minutes).
    fire(rec->expire_tmr);
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(t.log.count("ui notify 11: server 1 "), 1) << t.log.all();

    // Heard again: a new entry under the next id.
    announce("127.0.0.40", 33000);
    ASSERT_EQ(count(), 1u);
    EXPECT_EQ(t.ctx.dscv_first->id, 2u);
}

// Each announcement starts the quarter of an hour anew: the timer of an
// entry heard again is re-armed, and an entry whose server goes silent
// goes after that time while the others stay.
TEST_F(Discovery, AnnouncementRestartsTheExpiry)
{
    announce("127.0.0.41", 33000);
    announce("127.0.0.42", 33000);
    mvsrv_dscv_server *a = mvsrv_dscv_server_find(&t.ctx, "127.0.0.41", 33000);
    mvsrv_dscv_server *b = mvsrv_dscv_server_find(&t.ctx, "127.0.0.42", 33000);
    ASSERT_TRUE(a && b);
    // Minutes pass for the first entry: its timer is moved close to due.
    const timeval soon = {30, 0};
    ASSERT_EQ(event_add(a->expire_tmr, &soon), 0);
    EXPECT_LT(due_in(a->expire_tmr), 31.0);
    announce("127.0.0.41", 33000);
    EXPECT_NEAR(due_in(a->expire_tmr), 900.0, 2.0);
    EXPECT_EQ(mvsrv_dscv_server_find(&t.ctx, "127.0.0.41", 33000), a);

    fire(b->expire_tmr);
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(mvsrv_dscv_server_find(&t.ctx, "127.0.0.42", 33000), nullptr);
    EXPECT_EQ(mvsrv_dscv_server_find(&t.ctx, "127.0.0.41", 33000), a);
    EXPECT_EQ(t.log.count("ui notify 11: server 2 "), 1) << t.log.all();
}

// A burst of short datagrams: the first is logged at once, the rest make
// one line with their count when the report interval ends; an interval
// without any ends the reporting until the next one comes.
TEST_F(Discovery, ShortDatagramsAreLoggedOncePerInterval)
{
    const int burst = 3000;
    const uint8_t byte = 0;
    for (int i = 0; i < burst; i++) {
        ASSERT_EQ(udp_send_from("127.0.0.60", MVSRV_DISCOVERY_PORT, &byte, 1), 0) << i;
        if (i % 32 == 31)
            drain();
    }
    drain();
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(t.log.count("wrong packet size"), 1) << t.log.count("wrong packet size");
    EXPECT_EQ(t.log.count("wrong packet size: 1\n"), 1);
    EXPECT_NEAR(due_in(t.ctx.dscv_bad_tmr), double(MVSRV_DSCV_BAD_LOG_S), 2.0);

    // The interval ends: one line with the count, and another interval
    // begins.
    fire(t.ctx.dscv_bad_tmr);
    EXPECT_EQ(t.log.count("wrong packet size"), 2) << t.log.all().substr(0, 2000);
    EXPECT_EQ(t.log.count("wrong packet size: " + std::to_string(burst - 1) +
                          " more datagrams dropped in " + std::to_string(MVSRV_DSCV_BAD_LOG_S) +
                          " s (the last of 1 bytes)\n"),
              1)
        << t.log.all().substr(0, 2000);
    EXPECT_NEAR(due_in(t.ctx.dscv_bad_tmr), double(MVSRV_DSCV_BAD_LOG_S), 2.0);

    // More within it are counted; good announcements are still taken.
    announce("127.0.0.61", 33000, 0, 7);
    announce("127.0.0.61", 33000, 0, 15);
    announce("127.0.0.62", 33000);
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(t.log.count("wrong packet size"), 2);
    fire(t.ctx.dscv_bad_tmr);
    EXPECT_EQ(t.log.count("wrong packet size: 2 more datagrams dropped in "), 1) << t.log.all();
    EXPECT_EQ(t.log.count("(the last of 15 bytes)"), 1);

    // A quiet interval: no line, no timer; the next one is logged at once.
    fire(t.ctx.dscv_bad_tmr);
    EXPECT_EQ(t.log.count("wrong packet size"), 3);
    EXPECT_LT(due_in(t.ctx.dscv_bad_tmr), 0);
    announce("127.0.0.61", 33000, 0, 3);
    EXPECT_EQ(t.log.count("wrong packet size: 3\n"), 1) << t.log.all();
}

// Datagrams counted but not reported yet are logged when the socket closes.
TEST_F(Discovery, CountNotReportedYetIsLoggedAtClose)
{
    announce("127.0.0.63", 33000, 0, 2);
    announce("127.0.0.63", 33000, 0, 4);
    EXPECT_EQ(t.log.count("wrong packet size"), 1);
    mvsrv_dscv_close(&t.ctx);
    EXPECT_EQ(t.log.count("wrong packet size: 1 more datagrams dropped in "), 1) << t.log.all();
    EXPECT_EQ(t.ctx.dscv_bad_tmr, nullptr);
}

TEST_F(Discovery, IdsSkipThoseInUseAndWrap)
{
    t.ctx.dscv_last_id = 0xFFFFFFFE;
    mvsrv_dscv_server *a = mvsrv_dscv_server_alloc(&t.ctx, "h1", 1);
    mvsrv_dscv_server *b = mvsrv_dscv_server_alloc(&t.ctx, "h2", 1);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id, 0xFFFFFFFFu);
    EXPECT_EQ(b->id, 0u);
    t.ctx.dscv_last_id = 0xFFFFFFFE; // the next two candidates are taken
    mvsrv_dscv_server *c = mvsrv_dscv_server_alloc(&t.ctx, "h3", 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->id, 1u);
    // A host longer than 255 characters is cut.
    const std::string longhost(300, 'x');
    mvsrv_dscv_server *d = mvsrv_dscv_server_alloc(&t.ctx, longhost.c_str(), 1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(strlen(d->host), 255u);
    mvsrv_dscv_server_free(&t.ctx, b->id);
    EXPECT_EQ(mvsrv_dscv_server_get(&t.ctx, 0), nullptr);
    EXPECT_EQ(count(), 3u);
    mvsrv_dscv_server_free(&t.ctx, 12345); // absent: nothing
    EXPECT_EQ(count(), 3u);
}

// Many senders: the list stops at its bound and warns once; each newcomer
// takes the place of the entry heard least recently (a server heard again
// keeps its place), so the real server that was pushed out is listed again
// with its next announcement.
TEST_F(Discovery, FloodOfSendersKeepsTheListBoundedAndARealServerGetsBackIn)
{
    announce("127.0.0.2", 33000);
    ASSERT_NE(mvsrv_dscv_server_find(&t.ctx, "127.0.0.2", 33000), nullptr);
    const int senders = MVSRV_DSCV_MAX + 300;
    const auto d = discovery_datagram(33000, 0);
    auto flood_ip = [](int i) {
        char ip[32];
        snprintf(ip, sizeof ip, "127.1.%d.%d", i / 250, 1 + i % 250);
        return std::string(ip);
    };
    for (int i = 0; i < senders; i++) {
        ASSERT_EQ(udp_send_from(flood_ip(i).c_str(), MVSRV_DISCOVERY_PORT, d.data(), d.size()), 0) << i;
        if (i % 16 == 15)
            drain();
    }
    drain();
    EXPECT_EQ(count(), uint32_t(MVSRV_DSCV_MAX));
    EXPECT_EQ(t.log.count("new discovered server"), senders + 1) << t.log.count("ui notify 10");
    EXPECT_EQ(t.log.count("ui notify 11:"), senders + 1 - MVSRV_DSCV_MAX);
    EXPECT_EQ(t.log.count("discovered-server list full"), 1);
    // The oldest went first: the real server and the first flood senders.
    EXPECT_EQ(mvsrv_dscv_server_find(&t.ctx, "127.0.0.2", 33000), nullptr);
    EXPECT_EQ(mvsrv_dscv_server_find(&t.ctx, flood_ip(0).c_str(), 33000), nullptr);
    EXPECT_NE(mvsrv_dscv_server_find(&t.ctx, flood_ip(senders - 1).c_str(), 33000), nullptr);

    // The oldest remaining entry is heard again: a newcomer pushes out the
    // next one instead.
    const std::string oldest = flood_ip(senders - MVSRV_DSCV_MAX);
    const std::string next = flood_ip(senders - MVSRV_DSCV_MAX + 1);
    ASSERT_NE(mvsrv_dscv_server_find(&t.ctx, oldest.c_str(), 33000), nullptr);
    announce(oldest.c_str(), 33000);
    announce("127.0.0.2", 33000);
    EXPECT_NE(mvsrv_dscv_server_find(&t.ctx, "127.0.0.2", 33000), nullptr);
    EXPECT_NE(mvsrv_dscv_server_find(&t.ctx, oldest.c_str(), 33000), nullptr);
    EXPECT_EQ(mvsrv_dscv_server_find(&t.ctx, next.c_str(), 33000), nullptr);
    EXPECT_EQ(count(), uint32_t(MVSRV_DSCV_MAX));
}

// One sender announcing many ports gets MVSRV_DSCV_PER_SENDER_MAX entries;
// the others are ignored until one of its entries goes.
TEST_F(Discovery, EntriesPerSenderAreBounded)
{
    for (uint32_t port = 1; port <= MVSRV_DSCV_PER_SENDER_MAX + 3; port++)
        announce("127.0.0.9", port);
    EXPECT_EQ(count(), uint32_t(MVSRV_DSCV_PER_SENDER_MAX));
    EXPECT_EQ(mvsrv_dscv_server_find(&t.ctx, "127.0.0.9", MVSRV_DSCV_PER_SENDER_MAX + 1), nullptr);
    announce("127.0.0.10", 1); // another sender is not affected
    EXPECT_EQ(count(), uint32_t(MVSRV_DSCV_PER_SENDER_MAX + 1));
    mvsrv_dscv_server_free(&t.ctx, mvsrv_dscv_server_find(&t.ctx, "127.0.0.9", 1)->id);
    announce("127.0.0.9", 100);
    EXPECT_NE(mvsrv_dscv_server_find(&t.ctx, "127.0.0.9", 100), nullptr);
}

} // namespace
