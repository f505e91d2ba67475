// The GTK pump of both windows: GLib sources run from the libevent loop as
// soon as they are ready, not only at the next 100 ms pump. A pass that does
// not wait runs only what is ready already, so a source served in such
// passes was served without the pump (which would be due in 100 ms).
#include <chrono>
#include <thread>

#include <event2/event.h>
#include <glib-unix.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "server-ui/gui-pump.h"

namespace {

class GuiPump : public ::testing::Test {
protected:
    void SetUp() override
    {
        base = event_base_new();
        ASSERT_NE(base, nullptr);
        ASSERT_EQ(gui_pump_start(base), 0);
    }
    void TearDown() override
    {
        gui_pump_stop();
        event_base_free(base);
    }

    // A few passes that do not wait: whatever is ready runs, and what it
    // makes ready (a descriptor newly watched) runs in the next one.
    bool within_passes(const bool &done)
    {
        for (int i = 0; i < 5 && !done; i++)
            event_base_loop(base, EVLOOP_NONBLOCK);
        return done;
    }

    // Passes that wait, up to a generous bound.
    bool eventually(const bool &done)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done && std::chrono::steady_clock::now() < deadline)
            event_base_loop(base, EVLOOP_ONCE);
        return done;
    }

    event_base *base = nullptr;
};

gboolean set_flag(gpointer p)
{
    *static_cast<bool *>(p) = true;
    return G_SOURCE_REMOVE;
}

gboolean read_and_set_flag(gint fd, GIOCondition, gpointer p)
{
    char c;
    EXPECT_EQ(read(fd, &c, 1), 1);
    *static_cast<bool *>(p) = true;
    return G_SOURCE_REMOVE;
}

TEST_F(GuiPump, DescriptorSourceRunsWhenReadable)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    bool done = false;
    guint id = g_unix_fd_add(fds[0], G_IO_IN, read_and_set_flag, &done);
    // Watched, not yet readable: nothing runs.
    EXPECT_FALSE(within_passes(done));
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_TRUE(within_passes(done));
    if (!done)
        g_source_remove(id);
    close(fds[0]);
    close(fds[1]);
}

// A source that, when it runs, closes its pipe and watches a new one (which
// gets the same descriptor numbers).
struct reopen {
    int fds[2] = {-1, -1};
    bool first = false;
    bool second = false;
};

gboolean close_and_reopen(gint fd, GIOCondition, gpointer p)
{
    auto *r = static_cast<reopen *>(p);
    r->first = true;
    close(fd);
    close(r->fds[1]);
    EXPECT_EQ(pipe(r->fds), 0);
    EXPECT_EQ(r->fds[0], fd);
    g_unix_fd_add(r->fds[0], G_IO_IN, read_and_set_flag, &r->second);
    return G_SOURCE_REMOVE;
}

TEST_F(GuiPump, DescriptorNumberReusedDuringADispatchIsWatchedAnew)
{
    reopen r;
    ASSERT_EQ(pipe(r.fds), 0);
    g_unix_fd_add(r.fds[0], G_IO_IN, close_and_reopen, &r);
    ASSERT_EQ(write(r.fds[1], "x", 1), 1);
    ASSERT_TRUE(within_passes(r.first));
    ASSERT_EQ(write(r.fds[1], "y", 1), 1);
    EXPECT_TRUE(within_passes(r.second));
    if (!r.second)
        g_source_remove_by_user_data(&r.second);
    close(r.fds[0]);
    close(r.fds[1]);
}

TEST_F(GuiPump, SourceAddedOutsideADispatchRunsOnAKick)
{
    bool done = false;
    g_idle_add(set_flag, &done);
    gui_pump_kick();
    EXPECT_TRUE(within_passes(done));
}

TEST_F(GuiPump, SourceAttachedByAnotherThreadWakesTheLoop)
{
    bool done = false;
    std::thread([&done] { g_idle_add(set_flag, &done); }).join();
    EXPECT_TRUE(within_passes(done));
}

TEST_F(GuiPump, TimeOutRunsNotBeforeItsTime)
{
    bool done = false;
    auto start = std::chrono::steady_clock::now();
    g_timeout_add(30, set_flag, &done);
    gui_pump_kick();
    EXPECT_TRUE(eventually(done));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST_F(GuiPump, PumpRunsPendingWorkOnItsOwn)
{
    // Work the loop is not told about (no kick) is run by the 100 ms pump.
    bool done = false;
    g_idle_add(set_flag, &done);
    EXPECT_TRUE(eventually(done));
}

} // namespace
