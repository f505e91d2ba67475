/*
 * Tests the deferred-action module against a fake clock that deferred_set_clock installs, so each
 * test sets g_now and g_clock_fails to fix due times and force clock failures. The fixture clears
 * pending actions before and after each test and starts the clock at 1000 s. Callbacks append
 * their ids to g_fired, so the vector gives both which actions fired and in what order. The last
 * test runs without the fixture, against the clock in place when no fake is set.
 */
#include <gtest/gtest.h>

#include <climits>
#include <unistd.h>
#include <vector>

#include "chan/deferred.h"

namespace {

struct timeval g_now;
bool g_clock_fails = false;

// Returns -1 while g_clock_fails is set, so every call that reads the clock can be driven down its
// failure path.
int fake_clock(struct timeval *now)
{
    if (g_clock_fails)
        return -1;
    *now = g_now;
    return 0;
}

std::vector<int> g_fired;

void record(int id, void *)
{
    g_fired.push_back(id);
}

class Deferred : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = {1000, 0};
        g_clock_fails = false;
        g_fired.clear();
        deferred_set_clock(fake_clock);
        // Clears actions left by an earlier test, so ids restart at 1 as the first test expects.
        deferred_reset_all(0);
    }
    void TearDown() override
    {
        deferred_reset_all(0);
        deferred_set_clock(nullptr);
    }
};

TEST_F(Deferred, IdsStartAtOneAndFireInDueOrderWhenDue)
{
    // Ids follow creation order, not due order: these are due at 1002, 1001 and 1003.
    EXPECT_EQ(deferred_run(record, {2, 0}, nullptr), 1);
    EXPECT_EQ(deferred_run(record, {1, 0}, nullptr), 2);
    EXPECT_EQ(deferred_run(record, {3, 0}, nullptr), 3);
    g_now = {1001, 0}; // exactly the due time of id 2
    // A due time equal to the clock counts as due.
    EXPECT_EQ(deferred_dispatch(), 0);
    EXPECT_EQ(g_fired, std::vector<int>{2});
    g_now = {1003, 500000};
    EXPECT_EQ(deferred_dispatch(), 0);
    ASSERT_EQ(g_fired.size(), 3u);
    EXPECT_EQ(deferred_cancel(1), -1); // already ran
}

TEST_F(Deferred, ZeroDelayRunsAtNextDispatch)
{
    const int id = deferred_run(record, {0, 0}, nullptr);
    EXPECT_EQ(deferred_dispatch(), 0);
    EXPECT_EQ(g_fired, std::vector<int>{id});
}

TEST_F(Deferred, CancelAndResetDelay)
{
    const int a = deferred_run(record, {1, 0}, nullptr);
    const int b = deferred_run(record, {1, 0}, nullptr);
    EXPECT_EQ(deferred_cancel(a), 0);
    EXPECT_EQ(deferred_cancel(a), -1);
    g_now = {1000, 900000};
    // The new delay counts from the current clock, not from creation: 1000.9 + 1 = 1001.9.
    EXPECT_EQ(deferred_reset_delay(b, {1, 0}), 0); // now due at 1001.9
    g_now = {1001, 500000};
    deferred_dispatch();
    EXPECT_TRUE(g_fired.empty());
    g_now = {1001, 900000};
    deferred_dispatch();
    EXPECT_EQ(g_fired, std::vector<int>{b});
    // b has fired, so its id is gone.
    EXPECT_EQ(deferred_reset_delay(b, {1, 0}), -1);
}

TEST_F(Deferred, NextTimeout)
{
    struct timeval out = {77, 77};
    // With nothing pending the result is 0 and out is left untouched.
    EXPECT_EQ(deferred_next_timeout(&out), 0);
    EXPECT_EQ(out.tv_sec, 77);
    EXPECT_EQ(out.tv_usec, 77);

    g_now = {1000, 800000};
    deferred_run(record, {5, 0}, nullptr);
    deferred_run(record, {0, 500000}, nullptr); // due 1001.300000
    g_now = {1000, 900000};
    // The earliest action is due at 1000.8 + 0.5 = 1001.3, so at 1000.9 the wait is 0.4 s; the
    // other is due at 1005.8.
    EXPECT_EQ(deferred_next_timeout(&out), 1);
    EXPECT_EQ(out.tv_sec, 0);
    EXPECT_EQ(out.tv_usec, 400000);
    g_now = {1002, 0};
    // Past the due time the wait is zero, never negative.
    EXPECT_EQ(deferred_next_timeout(&out), 1);
    EXPECT_EQ(out.tv_sec, 0);
    EXPECT_EQ(out.tv_usec, 0);
}

TEST_F(Deferred, MicrosecondsAreNormalised)
{
    g_now = {1000, 700000};
    deferred_run(record, {0, 1500000}, nullptr); // due 1002.200000
    struct timeval out;
    // 1002.2 - 1000.7 gives 1 s and 500000 us.
    ASSERT_EQ(deferred_next_timeout(&out), 1);
    EXPECT_EQ(out.tv_sec, 1);
    EXPECT_EQ(out.tv_usec, 500000);
    // One microsecond short of due.
    g_now = {1002, 199999};
    deferred_dispatch();
    EXPECT_TRUE(g_fired.empty());
    g_now = {1002, 200000};
    deferred_dispatch();
    EXPECT_EQ(g_fired.size(), 1u);

    // Any count of microseconds is taken whole, without a step per second.
    const long usec = 100000000000000000L + 250000; // 10^11 s
    deferred_run(record, {0, usec}, nullptr);
    ASSERT_EQ(deferred_next_timeout(&out), 1);
    EXPECT_EQ(out.tv_sec, 100000000000L);
    EXPECT_EQ(out.tv_usec, 250000);
}

TEST_F(Deferred, PendingIdsAreSkippedAndTheCounterWraps)
{
    EXPECT_EQ(deferred_run(record, {9, 0}, nullptr), 1);
    EXPECT_EQ(deferred_run(record, {9, 0}, nullptr), 2);
    deferred_set_last_id(INT_MAX - 1);
    EXPECT_EQ(deferred_run(record, {9, 0}, nullptr), INT_MAX);
    // The counter wraps from INT_MAX to 0, and 0 is handed out as an id.
    EXPECT_EQ(deferred_run(record, {9, 0}, nullptr), 0); // after the largest int
    EXPECT_EQ(deferred_run(record, {9, 0}, nullptr), 3); // 1 and 2 are pending
    EXPECT_EQ(deferred_cancel(1), 0);
    deferred_set_last_id(0);
    // Counting resumes from 0; 1 is free again, so it is reused, and the next call skips pending 2
    // and 3.
    EXPECT_EQ(deferred_run(record, {9, 0}, nullptr), 1); // free again
    EXPECT_EQ(deferred_run(record, {9, 0}, nullptr), 4);
}

TEST_F(Deferred, ClockFailure)
{
    const int id = deferred_run(record, {1, 0}, nullptr);
    g_clock_fails = true;
    struct timeval out;
    EXPECT_EQ(deferred_run(record, {1, 0}, nullptr), -1);
    EXPECT_EQ(deferred_next_timeout(&out), -1);
    EXPECT_EQ(deferred_dispatch(), -1);
    // A clock failure here drops the action, which is why the later cancel fails.
    EXPECT_EQ(deferred_reset_delay(id, {1, 0}), -1); // removes the action
    g_clock_fails = false;
    EXPECT_EQ(deferred_cancel(id), -1);
}

struct callback_state {
    int own_id = -1;
    int other_id = -1;
    int cancel_own = 0;
    int cancel_other = 0;
    int added = -1;
};
callback_state g_cs;

void cancelling(int id, void *)
{
    g_fired.push_back(id);
    g_cs.cancel_own = deferred_cancel(id);
    // -2 marks that no other id was set.
    g_cs.cancel_other = g_cs.other_id >= 0 ? deferred_cancel(g_cs.other_id) : -2;
    g_cs.added = deferred_run(record, {0, 0}, nullptr);
}

TEST_F(Deferred, CallbackCancelsItselfAndAnotherAndAdds)
{
    g_cs = {};
    // Both due now; the list is walked from its head (newest first), so the
    // action created last runs first and cancels the other before it runs.
    g_cs.other_id = deferred_run(record, {0, 0}, nullptr);
    g_cs.own_id = deferred_run(cancelling, {0, 0}, nullptr);
    EXPECT_EQ(deferred_dispatch(), 0);
    EXPECT_EQ(g_fired, std::vector<int>{g_cs.own_id});
    EXPECT_EQ(g_cs.cancel_own, -1);
    EXPECT_EQ(g_cs.cancel_other, 0);
    // The action added with zero delay waits for the next dispatch.
    ASSERT_GE(g_cs.added, 0);
    EXPECT_EQ(deferred_dispatch(), 0);
    EXPECT_EQ(g_fired, (std::vector<int>{g_cs.own_id, g_cs.added}));
}

TEST(DeferredClock, RealMonotonicClock)
{
    deferred_reset_all(0);
    g_fired.clear();
    deferred_run(record, {0, 20000}, nullptr);
    struct timeval out;
    ASSERT_EQ(deferred_next_timeout(&out), 1);
    // Only an upper bound holds, since real time passes between the calls.
    EXPECT_LE(out.tv_sec * 1000000 + out.tv_usec, 20000);
    deferred_dispatch();
    EXPECT_TRUE(g_fired.empty());
    // Polls every 5 ms, giving up after about half a second.
    for (int i = 0; i < 100 && g_fired.empty(); i++) {
        usleep(5000);
        deferred_dispatch();
    }
    EXPECT_EQ(g_fired.size(), 1u);
    deferred_reset_all(0);
}

} // namespace
