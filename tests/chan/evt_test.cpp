/*
 * Exercises the evt event loop through its public calls, mainly evt_add, evt_del and the dispatch
 * functions. Callbacks append each call to a recorder, and the tests then check the count, order
 * and event bits of those calls. The Evt fixture creates one loop per test and destroys it
 * afterwards, and dispatch_now runs a single pass that does not block. Deferred entries take
 * arbitrary descriptor numbers and run on a later pass without waiting for readiness. Further
 * tests cover timeouts, signals, poll failure, descriptors above FD_SETSIZE and the default
 * instance reached through null.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "chan/evt.h"
#include "test-util.h"

namespace {

// Connected Unix stream sockets: a is the end the loop watches, b is the peer end tests write to;
// both are closed on destruction.
struct pair_fds {
    int a = -1, b = -1;
    pair_fds() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, &a), 0); }
    ~pair_fds()
    {
        close(a);
        close(b);
    }
};

// One callback invocation; tag is 1 for cb_read, 2 for cb_write and 3 for cb_deferred.
struct call {
    int fd;
    unsigned events;
    int tag;
};

// Shared by the callbacks through their arg pointer; the flags make a callback change the loop
// while dispatch is running.
struct recorder {
    evt *e = nullptr;
    std::vector<call> calls;
    int del_flags = 0; // what the read callback deletes
    bool add_deferred = false;
};

void cb_read(evt *e, int fd, unsigned events, void *arg)
{
    auto *r = static_cast<recorder *>(arg);
    r->calls.push_back({fd, events, 1});
    // Deleting interest from inside the read callback lets a test check whether a later callback
    // for the same descriptor still runs in the same pass.
    if (r->del_flags)
        evt_del(e, fd, unsigned(r->del_flags));
}

void cb_write(evt *, int fd, unsigned events, void *arg)
{
    static_cast<recorder *>(arg)->calls.push_back({fd, events, 2});
}

void cb_deferred(evt *e, int fd, unsigned events, void *arg)
{
    auto *r = static_cast<recorder *>(arg);
    r->calls.push_back({fd, events, 3});
    // Clearing the flag before re-adding limits the chain to one extra entry, so exactly two runs
    // are expected in all.
    if (r->add_deferred) {
        r->add_deferred = false;
        evt_add(e, fd, EVT_EVENT_DEFERRED | EVT_EVENT_READ, cb_deferred, arg);
    }
}

class Evt : public ::testing::Test {
protected:
    evt *e = evt_create();
    ~Evt() override { evt_destroy(e); }
    void dispatch_now()
    {
        // A zero timeval makes the wait return at once; ASSERT_EQ needs this helper to return
        // void.
        const struct timeval tv = {0, 0};
        ASSERT_EQ(evt_dispatch_timeout(e, &tv), 0);
    }
};

TEST_F(Evt, ReadAndWriteCallbacksFire)
{
    pair_fds p;
    recorder r;
    ASSERT_EQ(evt_add(e, p.a, EVT_EVENT_READ, cb_read, &r), 0);
    ASSERT_EQ(evt_add(e, p.a, EVT_EVENT_WRITE, cb_write, &r), 0);
    dispatch_now();
    // A fresh socket is writable but has nothing to read, so only cb_write runs.
    ASSERT_EQ(r.calls.size(), 1u); // writable only
    EXPECT_EQ(r.calls[0].tag, 2);
    EXPECT_EQ(r.calls[0].events, unsigned(EVT_EVENT_WRITE));
    ASSERT_EQ(write(p.b, "x", 1), 1);
    r.calls.clear();
    dispatch_now();
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[0].tag, 1);
    // Each callback receives the whole ready set (3, read and write), not just its own direction,
    // and the read callback runs first.
    EXPECT_EQ(r.calls[0].events, 3u);
    EXPECT_EQ(r.calls[1].tag, 2);
    EXPECT_EQ(r.calls[1].events, 3u);
    EXPECT_EQ(evt_get_events(e, p.a), 3u);
}

TEST_F(Evt, SameCallbackForBothDirectionsIsCalledOnce)
{
    pair_fds p;
    recorder r;
    // One function registered for both directions is called once with both bits, not once per
    // direction.
    evt_add(e, p.a, EVT_EVENT_READ | EVT_EVENT_WRITE, cb_read, &r);
    ASSERT_EQ(write(p.b, "x", 1), 1);
    dispatch_now();
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].events, 3u);
}

TEST_F(Evt, ReadCallbackRemovingInterestSuppressesWriteCall)
{
    // Dropping only write interest, or both, must equally keep cb_write from running after
    // cb_read.
    const int cases[] = {EVT_EVENT_WRITE, EVT_EVENT_READ | EVT_EVENT_WRITE};
    for (int del : cases) {
        pair_fds p;
        recorder r;
        r.del_flags = del;
        evt_add(e, p.a, EVT_EVENT_READ, cb_read, &r);
        evt_add(e, p.a, EVT_EVENT_WRITE, cb_write, &r);
        ASSERT_EQ(write(p.b, "x", 1), 1);
        dispatch_now();
        ASSERT_EQ(r.calls.size(), 1u) << del;
        EXPECT_EQ(r.calls[0].tag, 1);
        // Removes what is left before pair_fds closes the descriptors at the end of the iteration.
        evt_del(e, p.a, EVT_EVENT_READ | EVT_EVENT_WRITE);
    }
}

TEST_F(Evt, DeferredEntriesRunOnceAtNextDispatch)
{
    recorder r;
    r.add_deferred = true;
    // Descriptor 5 is never opened, since deferred entries need no real descriptor; the callback
    // sees READ without the DEFERRED bit.
    ASSERT_EQ(evt_add(e, 5, EVT_EVENT_DEFERRED | EVT_EVENT_READ, cb_deferred, &r), 0);
    dispatch_now();
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].events, unsigned(EVT_EVENT_READ));
    // The entry the callback added runs at the next dispatch, not the same one.
    dispatch_now();
    EXPECT_EQ(r.calls.size(), 2u);
    // The flag is now clear, so nothing was requeued and the count stays at two.
    dispatch_now();
    EXPECT_EQ(r.calls.size(), 2u);
}

TEST_F(Evt, DeferredEntryRemovedBeforeItRuns)
{
    recorder r;
    evt_add(e, 7, EVT_EVENT_DEFERRED | EVT_EVENT_READ, cb_deferred, &r);
    evt_del(e, 7, EVT_EVENT_DEFERRED | EVT_EVENT_READ);
    dispatch_now();
    EXPECT_TRUE(r.calls.empty());
}

TEST_F(Evt, TimeoutZeroReturnsAndTimeoutIsConsumed)
{
    pair_fds p;
    recorder r;
    evt_add(e, p.a, EVT_EVENT_READ, cb_read, &r);
    const struct timeval tv = {0, 0};
    EXPECT_EQ(evt_dispatch_timeout(e, &tv), 0);
    EXPECT_TRUE(r.calls.empty());
    // The pass clears the stored timeout, so a later dispatch does not reuse it.
    EXPECT_EQ(e->tmout, nullptr);
}

volatile sig_atomic_t g_alarms = 0;
void on_alarm(int)
{
    g_alarms = g_alarms + 1;
}

TEST_F(Evt, SignalDuringWaitReturnsZero)
{
    pair_fds p;
    recorder r;
    evt_add(e, p.a, EVT_EVENT_READ, cb_read, &r); // never ready
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    // Without SA_RESTART the wait is interrupted by the signal, and evt_dispatch must report 0
    // rather than an error.
    sa.sa_handler = on_alarm; // no SA_RESTART
    sigaction(SIGALRM, &sa, &old);
    // One-shot timer: it fires once after 50000 microseconds (50 ms), with a zero interval.
    struct itimerval it = {{0, 0}, {0, 50000}};
    setitimer(ITIMER_REAL, &it, nullptr);
    EXPECT_EQ(evt_dispatch(e), 0); // blocks without a timeout until the signal
    EXPECT_EQ(g_alarms, 1);
    EXPECT_TRUE(r.calls.empty());
    sigaction(SIGALRM, &old, nullptr);
}

TEST_F(Evt, SelectFailureIsReported)
{
    chantest::captured_log log;
    evt_set_logger(e, &log.log);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    recorder r;
    evt_add(e, fds[0], EVT_EVENT_READ, cb_read, &r);
    // Closing both ends leaves a watcher on a dead descriptor, so the next poll fails with EBADF.
    close(fds[0]);
    close(fds[1]);
    const struct timeval tv = {0, 0};
    EXPECT_EQ(evt_dispatch_timeout(e, &tv), -EBADF);
    EXPECT_TRUE(log.contains("poll: 9"));
    // The stale watcher is dropped: the loop does not fail forever.
    EXPECT_TRUE(log.contains("descriptor " + std::to_string(fds[0]) + " was closed"));
    EXPECT_TRUE(TAILQ_EMPTY(&e->watchers));
    // The second pass succeeds because the failing watcher was removed.
    EXPECT_EQ(evt_dispatch_timeout(e, &tv), 0);
    evt_del(e, fds[0], EVT_EVENT_READ);
}

TEST_F(Evt, PendingDeferredEntryKeepsTheWaitFromBlocking)
{
    pair_fds p;
    recorder r, idle;
    evt_add(e, p.a, EVT_EVENT_READ, cb_read, &idle); // never ready
    r.add_deferred = true;
    ASSERT_EQ(evt_add(e, 5, EVT_EVENT_DEFERRED | EVT_EVENT_READ, cb_deferred, &r), 0);
    // The first pass runs the entry, which queues another one: the wait
    // that follows must not sleep out its timeout.
    const struct timeval tv = {5, 0};
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(evt_dispatch_timeout(e, &tv), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(r.calls.size(), 1u);
    const struct timeval now = {0, 0};
    EXPECT_EQ(evt_dispatch_timeout(e, &now), 0);
    EXPECT_EQ(r.calls.size(), 2u);
    EXPECT_TRUE(idle.calls.empty());
}

TEST_F(Evt, NegativeDescriptorsAreRefused)
{
    recorder r;
    // Negative descriptors are refused even for deferred entries, and nothing is recorded, so
    // max_fd stays 0.
    EXPECT_EQ(evt_add(e, -1, EVT_EVENT_READ, cb_read, &r), -EBADF);
    EXPECT_EQ(evt_add(e, -5, EVT_EVENT_DEFERRED | EVT_EVENT_READ, cb_read, &r), -EBADF);
    EXPECT_EQ(e->max_fd, 0);
    EXPECT_TRUE(TAILQ_EMPTY(&e->watchers));
    evt_del(e, 100000, EVT_EVENT_READ); // nothing watched there: ignored
    EXPECT_EQ(evt_get_events(e, 100000), 0u);
    EXPECT_EQ(evt_get_watched(e, 100000), 0u);
}

// Descriptors above the range select() had (FD_SETSIZE) are watched like the
// others, and ready descriptors are called in increasing order.
TEST_F(Evt, AnyDescriptorNumberIsWatched)
{
    // Raises the descriptor limit past FD_SETSIZE; the test is skipped where that is not
    // permitted.
    chantest::fd_limit_beyond_select limit;
    if (!limit.allowed())
        GTEST_SKIP() << "descriptor limit too low";
    ASSERT_TRUE(limit.raised());
    pair_fds low, mid;
    // For example, 1031 when FD_SETSIZE is 1024; dup2 makes it a second descriptor for low.a, so
    // writing to low.b makes it readable.
    const int high = FD_SETSIZE + 7;
    ASSERT_EQ(dup2(low.a, high), high);
    recorder r;
    ASSERT_EQ(evt_add(e, high, EVT_EVENT_READ, cb_read, &r), 0);
    ASSERT_EQ(evt_add(e, mid.a, EVT_EVENT_READ, cb_read, &r), 0);
    EXPECT_EQ(evt_get_watched(e, high), unsigned(EVT_EVENT_READ));
    ASSERT_EQ(write(low.b, "x", 1), 1);
    ASSERT_EQ(write(mid.b, "y", 1), 1);
    dispatch_now();
    ASSERT_EQ(r.calls.size(), 2u);
    // mid.a is numerically below high, so it is called first.
    EXPECT_EQ(r.calls[0].fd, mid.a);
    EXPECT_EQ(r.calls[1].fd, high);
    EXPECT_EQ(r.calls[1].events, unsigned(EVT_EVENT_READ));
    EXPECT_EQ(evt_get_events(e, high), unsigned(EVT_EVENT_READ));
    evt_del(e, high, EVT_EVENT_READ);
    evt_del(e, mid.a, EVT_EVENT_READ);
    // Only the duplicate is closed here; pair_fds closes low.a.
    close(high);
}

// The default instance persists across tests, so the logger is reset before captured_log is
// destroyed and the watcher is removed at the end.
TEST(EvtDefault, NullMeansTheDefaultInstance)
{
    EXPECT_EQ(evt_instance(nullptr), evt_instance(nullptr));
    evt_set_data(nullptr, 42);
    EXPECT_EQ(evt_get_data(nullptr), 42);
    EXPECT_EQ(evt_instance(nullptr)->data, 42);
    chantest::captured_log log;
    evt_set_logger(nullptr, &log.log);
    EXPECT_EQ(evt_get_logger(nullptr), &log.log);
    evt_set_logger(nullptr, nullptr);

    pair_fds p;
    recorder r;
    ASSERT_EQ(evt_add(nullptr, p.a, EVT_EVENT_WRITE, cb_write, &r), 0);
    const struct timeval tv = {0, 0};
    EXPECT_EQ(evt_dispatch_timeout(nullptr, &tv), 0);
    EXPECT_EQ(r.calls.size(), 1u);
    evt_del(nullptr, p.a, EVT_EVENT_WRITE);
    EXPECT_TRUE(TAILQ_EMPTY(&evt_instance(nullptr)->watchers));
}

} // namespace
