#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "chan/fdchan.h"
#include "runtime/byteorder.h"
#include "test-util.h"

namespace {

// Frames of a 4-byte little-endian length and the payload; one unit each.
int frame_filter(fdchan *, int direction, iobuf *src, iobuf *dst, void *)
{
    if (direction == FDCHAN_DIRECTION_WRITE) {
        // Outgoing: the application writes whole frames already.
        const size_t n = iobuf_size(src);
        if (!n)
            return 0;
        if (iobuf_write(dst, iobuf_rptr(src), n) < 0)
            return -1;
        iobuf_mark_read(src, n);
        return 1;
    }
    if (iobuf_size(src) < 4)
        return 0;
    const uint32_t len = rt::get_le32(iobuf_rptr(src));
    if (len > (1u << 20))
        return -1;
    if (iobuf_size(src) < 4 + size_t(len))
        return 0;
    if (iobuf_write(dst, iobuf_rptr(src) + 4, len) < 0)
        return -1;
    iobuf_mark_read(src, 4 + size_t(len));
    return 1;
}

std::string frame(const std::string &payload)
{
    std::string f(4, '\0');
    rt::put_le32(reinterpret_cast<uint8_t *>(f.data()), uint32_t(payload.size()));
    return f + payload;
}

struct owner {
    std::vector<std::string> units;
    std::vector<std::pair<int, int>> errors; // kind, error value
    int writes_done = 0;
    int done_tag = 0;
    bool destroy_on_unit = false;
    bool rearm = true;
};

void on_unit(fdchan *ch, const void *data, size_t len, void *ctx)
{
    auto *o = static_cast<owner *>(ctx);
    o->units.emplace_back(static_cast<const char *>(data), len);
    if (o->destroy_on_unit)
        fdchan_destroy(ch);
    else if (o->rearm)
        fdchan_read(ch, on_unit);
}

void on_error(fdchan *, int kind, int error, void *ctx)
{
    static_cast<owner *>(ctx)->errors.emplace_back(kind, error);
}

void on_done_1(fdchan *, void *ctx)
{
    auto *o = static_cast<owner *>(ctx);
    o->writes_done++;
    o->done_tag = 1;
}

void on_done_2(fdchan *, void *ctx)
{
    auto *o = static_cast<owner *>(ctx);
    o->writes_done++;
    o->done_tag = 2;
}

bool fd_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

class Fdchan : public ::testing::Test {
protected:
    evt *e = evt_create();
    int sv[2] = {-1, -1};
    owner o;
    fdchan *ch = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ch = fdchan_create(sv[0], e, &o);
        ASSERT_NE(ch, nullptr);
        fdchan_set_error_cb(ch, on_error);
    }
    void TearDown() override
    {
        if (ch)
            fdchan_destroy(ch);
        dispatch();
        close(sv[1]);
        evt_destroy(e);
    }
    void dispatch()
    {
        const struct timeval tv = {0, 0};
        evt_dispatch_timeout(e, &tv);
    }
    void peer_send(const std::string &s)
    {
        ASSERT_EQ(write(sv[1], s.data(), s.size()), ssize_t(s.size()));
    }
    // A second channel on the same loop, reading units for *owner_of; its
    // peer end is sv2[1]. nullptr when it cannot be made.
    fdchan *open_reader(int sv2[2], owner *owner_of)
    {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv2) != 0)
            return nullptr;
        fdchan *c = fdchan_create(sv2[0], e, owner_of);
        if (c)
            fdchan_read(c, on_unit);
        return c;
    }
    void close_reader(fdchan *c, int peer)
    {
        fdchan_destroy(c);
        dispatch();
        close(peer);
    }
};

TEST_F(Fdchan, CreateSetsNonBlockingAndDefaults)
{
    EXPECT_TRUE(fcntl(sv[0], F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(fdchan_get_fd(ch), sv[0]);
    EXPECT_EQ(fdchan_get_evt(ch), e);
    EXPECT_EQ(fdchan_get_context(ch), &o);
    EXPECT_EQ(fdchan_status(ch), 0);
    EXPECT_EQ(fdchan_get_last_activity(ch), 0);
    EXPECT_TRUE(TAILQ_EMPTY(&e->watchers)); // nothing registered yet
}

TEST_F(Fdchan, TwoFramesInOneSegmentAreDeliveredInOneEvent)
{
    fdchan_set_filter(ch, FDCHAN_DIRECTION_READ, frame_filter, nullptr);
    fdchan_read(ch, on_unit);
    peer_send(frame("first") + frame("second"));
    dispatch();
    EXPECT_EQ(o.units, (std::vector<std::string>{"first", "second"}));
    EXPECT_NE(fdchan_get_last_activity(ch), 0);
}

// A peer that sends many units at once gets FDCHAN_UNITS_PER_PASS units a
// pass, as any other busy peer does, the later ones without new bytes; and
// the channel reads nothing more until it has handed over what it holds, so
// what it keeps unread stays within one read however fast the peer sends.
// Nothing is lost or reordered.
TEST_F(Fdchan, AFloodingPeerGetsItsShareOfAPassAndIsNotReadAhead)
{
    constexpr size_t share = FDCHAN_UNITS_PER_PASS;
    fdchan_set_filter(ch, FDCHAN_DIRECTION_READ, frame_filter, nullptr);
    fdchan_read(ch, on_unit);
    owner quiet;
    int sv2[2];
    fdchan *other = open_reader(sv2, &quiet);
    ASSERT_NE(other, nullptr);
    std::string burst;
    for (int i = 0; i < 100; i++)
        burst += frame("u" + std::to_string(i));
    peer_send(burst);
    dispatch();
    const size_t held = iobuf_size(ch->rd_raw);
    EXPECT_EQ(o.units.size(), share);
    EXPECT_GT(held, 0u);
    // More comes meanwhile, and the quiet peer sends one unit: it is handed
    // over on the next pass, beside the flooding peer's next share.
    peer_send(burst);
    ASSERT_EQ(write(sv2[1], "hello", 5), 5);
    dispatch();
    EXPECT_EQ(quiet.units, std::vector<std::string>{"hello"});
    EXPECT_EQ(o.units.size(), 2 * share);
    EXPECT_LE(iobuf_size(ch->rd_raw), held) << "nothing more was read";
    for (int pass = 0; pass < 400 && o.units.size() < 200; pass++)
        dispatch();
    ASSERT_EQ(o.units.size(), 200u);
    for (int i = 0; i < 200; i++)
        EXPECT_EQ(o.units[size_t(i)], "u" + std::to_string(i % 100)) << i;
    EXPECT_TRUE(o.errors.empty());
    close_reader(other, sv2[1]);
}

TEST_F(Fdchan, FrameSplitOverManySegments)
{
    fdchan_set_filter(ch, FDCHAN_DIRECTION_READ, frame_filter, nullptr);
    fdchan_read(ch, on_unit);
    const std::string f = frame(std::string(3000, 'z'));
    for (size_t i = 0; i < f.size(); i += 97) {
        peer_send(f.substr(i, 97));
        dispatch();
        if (i + 97 < f.size()) {
            EXPECT_TRUE(o.units.empty());
        }
    }
    ASSERT_EQ(o.units.size(), 1u);
    EXPECT_EQ(o.units[0], std::string(3000, 'z'));
}

// A reader that keeps a unit's block: the bytes stay valid after the
// callback, later units arrive in a new block, and a unit that is not the
// one being delivered is refused.
TEST_F(Fdchan, TakenUnitKeepsItsBytesAndLaterUnitsStillArrive)
{
    struct kept_unit {
        uint8_t *block;
        size_t offset;
        std::string seen;
    };
    struct taker {
        std::vector<kept_unit> kept;
        std::vector<std::string> units;
        bool took_other = false;
        static void cb(fdchan *c, const void *d, size_t n, void *ctx)
        {
            auto *t = static_cast<taker *>(ctx);
            const auto *unit = static_cast<const uint8_t *>(d);
            t->units.emplace_back(reinterpret_cast<const char *>(unit), n);
            size_t cap = 0;
            const uint8_t other[1] = {0};
            if (fdchan_take_unit(c, other, 1, &cap) || (n > 1 && fdchan_take_unit(c, d, n - 1, &cap)))
                t->took_other = true; // not the unit, or not all of it
            if (uint8_t *block = fdchan_take_unit(c, d, n, &cap)) {
                EXPECT_GE(unit, block);
                EXPECT_LE(unit + n, block + cap);
                t->kept.push_back({block, size_t(unit - block), t->units.back()});
            }
            fdchan_read(c, cb);
        }
    } t;
    fdchan_set_context(ch, &t);
    fdchan_set_filter(ch, FDCHAN_DIRECTION_READ, frame_filter, nullptr);
    fdchan_read(ch, taker::cb);
    const std::string big(20000, 'q');
    peer_send(frame(big) + frame("tail"));
    for (int i = 0; i < 100 && t.units.size() < 2; i++)
        dispatch(); // one read per pass
    peer_send(frame("later"));
    for (int i = 0; i < 100 && t.units.size() < 3; i++)
        dispatch();
    ASSERT_EQ(t.units.size(), 3u);
    EXPECT_TRUE(t.units[0] == big && t.units[1] == "tail" && t.units[2] == "later");
    EXPECT_FALSE(t.took_other);
    ASSERT_EQ(t.kept.size(), 3u);
    for (const kept_unit &k : t.kept) {
        // Unchanged after the channel moved on (ASan checks the block).
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(k.block) + k.offset, k.seen.size()), k.seen);
        free(k.block);
    }
}

TEST_F(Fdchan, ReadingStopsUntilRearmed)
{
    o.rearm = false;
    fdchan_read(ch, on_unit);
    peer_send("abc");
    dispatch();
    peer_send("def");
    dispatch();
    EXPECT_EQ(o.units, std::vector<std::string>{"abc"});
    fdchan_read(ch, on_unit);
    dispatch();
    EXPECT_EQ(o.units, (std::vector<std::string>{"abc", "def"}));
}

TEST_F(Fdchan, BufferedUnitsResumeWithoutNewBytes)
{
    // The callback switches to a filter that holds everything back, so the
    // second frame stays in the raw buffer after the event.
    struct local {
        static void cb(fdchan *c, const void *d, size_t n, void *ctx)
        {
            auto *ow = static_cast<owner *>(ctx);
            ow->units.emplace_back(static_cast<const char *>(d), n);
            fdchan_set_filter(c, FDCHAN_DIRECTION_READ, hold, nullptr);
        }
        static int hold(fdchan *, int, iobuf *, iobuf *, void *) { return 0; }
        static void resume(fdchan *c, const void *d, size_t n, void *ctx)
        {
            static_cast<owner *>(ctx)->units.emplace_back(static_cast<const char *>(d), n);
            (void)c;
        }
    };
    fdchan_set_filter(ch, FDCHAN_DIRECTION_READ, frame_filter, nullptr);
    fdchan_read(ch, local::cb);
    peer_send(frame("one") + frame("two"));
    dispatch();
    EXPECT_EQ(o.units, std::vector<std::string>{"one"});
    // Switch back and re-arm: the buffered frame comes without new bytes.
    fdchan_set_filter(ch, FDCHAN_DIRECTION_READ, frame_filter, nullptr);
    ch->unit_produced = 1; // as after a unit was delivered
    fdchan_read(ch, local::resume);
    dispatch();
    EXPECT_EQ(o.units, (std::vector<std::string>{"one", "two"}));
}

// A filter that holds whole units back while its reader waits (as the
// control socket does while a request's work runs): the reader re-arms and
// gets the held units on the next pass, without new bytes; a partial unit
// left in the channel costs one pass and delivers nothing.
TEST_F(Fdchan, HeldUnitsComeAfterRearmWithoutNewBytes)
{
    struct gate {
        bool held = false;
        static int filter(fdchan *c, int direction, iobuf *src, iobuf *dst, void *arg)
        {
            if (static_cast<gate *>(arg)->held)
                return 0;
            return frame_filter(c, direction, src, dst, nullptr);
        }
    } g;
    struct local {
        static void cb(fdchan *c, const void *d, size_t n, void *ctx)
        {
            static_cast<owner *>(ctx)->units.emplace_back(static_cast<const char *>(d), n);
            fdchan_read(c, cb);
        }
    };
    fdchan_set_filter(ch, FDCHAN_DIRECTION_READ, gate::filter, &g);
    fdchan_read(ch, local::cb);
    g.held = true;
    peer_send(frame("one") + frame("two") + frame("thr").substr(0, 5));
    dispatch();
    dispatch();
    EXPECT_TRUE(o.units.empty());
    g.held = false;
    fdchan_read(ch, local::cb);
    dispatch();
    EXPECT_EQ(o.units, (std::vector<std::string>{"one", "two"}));
    dispatch();
    EXPECT_EQ(o.units.size(), 2u);
    EXPECT_TRUE(TAILQ_EMPTY(&e->deferred)) << "the partial unit waits for bytes";
    peer_send(frame("thr").substr(5));
    dispatch();
    EXPECT_EQ(o.units, (std::vector<std::string>{"one", "two", "thr"}));
    EXPECT_TRUE(o.errors.empty());
}

TEST_F(Fdchan, CallbackDestroyingItsChannelGetsNoFurtherUnit)
{
    const int before = chantest::count_fds();
    o.destroy_on_unit = true;
    fdchan_set_filter(ch, FDCHAN_DIRECTION_READ, frame_filter, nullptr);
    fdchan_read(ch, on_unit);
    peer_send(frame("a") + frame("b"));
    dispatch();
    EXPECT_EQ(o.units, std::vector<std::string>{"a"});
    EXPECT_TRUE(fd_open(sv[0])); // closed only at the next dispatch
    // Calls after destroy do nothing.
    fdchan_write(ch, "x", 1, on_done_1);
    fdchan_read(ch, on_unit);
    dispatch();
    EXPECT_FALSE(fd_open(sv[0]));
    EXPECT_EQ(chantest::count_fds(), before - 1);
    EXPECT_EQ(o.units.size(), 1u);
    EXPECT_EQ(o.writes_done, 0);
    EXPECT_TRUE(o.errors.empty());
    ch = nullptr;
}

// Destroying the channel from each of its callbacks, on a pass where the
// descriptor is both readable and writable: no callback follows, the
// descriptor stays open until the next dispatch, then all is released.
TEST(FdchanDestroy, FromEveryCallbackMidDispatch)
{
    enum where { in_read, in_write_done, in_error };
    struct state {
        where w;
        int reads = 0, writes_done = 0, errors = 0;
    };
    struct cbs {
        static void read(fdchan *c, const void *, size_t, void *ctx)
        {
            auto *st = static_cast<state *>(ctx);
            st->reads++;
            if (st->w == in_read)
                fdchan_destroy(c);
            fdchan_read(c, read);
        }
        static void done(fdchan *c, void *ctx)
        {
            auto *st = static_cast<state *>(ctx);
            st->writes_done++;
            if (st->w == in_write_done)
                fdchan_destroy(c);
        }
        static void error(fdchan *c, int, int, void *ctx)
        {
            auto *st = static_cast<state *>(ctx);
            st->errors++;
            if (st->w == in_error)
                fdchan_destroy(c);
        }
    };
    for (where w : {in_read, in_write_done, in_error}) {
        SCOPED_TRACE(int(w));
        evt *e = evt_create();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        const int before = chantest::count_fds();
        state st{w};
        fdchan *c = fdchan_create(sv[0], e, &st);
        ASSERT_NE(c, nullptr);
        fdchan_set_error_cb(c, cbs::error);
        fdchan_read(c, cbs::read);
        fdchan_write(c, "out", 3, cbs::done);
        if (w == in_error)
            shutdown(sv[1], SHUT_WR); // the read sees the peer's close
        else
            ASSERT_EQ(write(sv[1], "in", 2), 2);
        const struct timeval tv = {0, 0};
        evt_dispatch_timeout(e, &tv);
        const state after_first = st;
        EXPECT_TRUE(fd_open(sv[0]));
        // More traffic on the destroyed channel reaches nobody.
        if (w != in_error) {
            ASSERT_EQ(write(sv[1], "more", 4), 4);
        }
        fdchan_write(c, "x", 1, cbs::done);
        evt_dispatch_timeout(e, &tv);
        evt_dispatch_timeout(e, &tv);
        EXPECT_FALSE(fd_open(sv[0]));
        EXPECT_EQ(chantest::count_fds(), before - 1);
        EXPECT_EQ(st.reads, after_first.reads);
        EXPECT_EQ(st.writes_done, after_first.writes_done);
        EXPECT_EQ(st.errors, after_first.errors);
        EXPECT_EQ(st.reads, w == in_error ? 0 : 1);
        EXPECT_EQ(st.errors, w == in_error ? 1 : 0);
        // Reading comes first: a channel destroyed by its read or error
        // callback writes nothing in that pass.
        EXPECT_EQ(st.writes_done, w == in_write_done ? 1 : 0);
        EXPECT_TRUE(TAILQ_EMPTY(&e->watchers));
        EXPECT_TRUE(TAILQ_EMPTY(&e->deferred));
        close(sv[1]);
        evt_destroy(e);
    }
}

TEST_F(Fdchan, PeerCloseIsAnIoErrorWithValueZero)
{
    fdchan_read(ch, on_unit);
    peer_send("last");
    close(sv[1]);
    sv[1] = -1;
    for (int i = 0; i < 3; i++)
        dispatch();
    EXPECT_EQ(o.units, std::vector<std::string>{"last"}); // data before the close
    ASSERT_FALSE(o.errors.empty());
    EXPECT_EQ(o.errors[0], std::make_pair(int(FDCHAN_ERROR_IO), 0));
    EXPECT_EQ(fdchan_get_error(ch), 0);
    EXPECT_EQ(fdchan_status(ch), -1);
}

TEST_F(Fdchan, WriteToClosedPeerIsAnIoErrorWithValueZero)
{
    close(sv[1]);
    sv[1] = -1;
    fdchan_write(ch, "abc", 3, on_done_1);
    dispatch();
    ASSERT_EQ(o.errors.size(), 1u);
    EXPECT_EQ(o.errors[0], std::make_pair(int(FDCHAN_ERROR_IO), 0));
    EXPECT_EQ(o.writes_done, 0);
}

TEST_F(Fdchan, ZeroByteWriteArmsNothing)
{
    fdchan_write(ch, "", 0, on_done_1);
    EXPECT_FALSE(evt_get_watched(e, sv[0]) & EVT_EVENT_WRITE);
    dispatch();
    EXPECT_EQ(o.writes_done, 0);
}

TEST_F(Fdchan, WriteDoneRunsWhenDrainedWithTheLatestCallback)
{
    fdchan_write(ch, "ab", 2, on_done_1);
    fdchan_write(ch, "cd", 2, on_done_2);
    EXPECT_TRUE(evt_get_watched(e, sv[0]) & EVT_EVENT_WRITE);
    dispatch();
    EXPECT_EQ(o.writes_done, 1);
    EXPECT_EQ(o.done_tag, 2);
    EXPECT_FALSE(evt_get_watched(e, sv[0]) & EVT_EVENT_WRITE);
    fdchan_write(ch, "ef", 2, on_done_1);
    dispatch();
    EXPECT_EQ(o.writes_done, 2);
    EXPECT_EQ(o.done_tag, 1);
    char buf[16];
    EXPECT_EQ(read(sv[1], buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
}

TEST_F(Fdchan, StalledPeerDoesNotBlockOtherChannels)
{
    // A second channel pair on the same loop.
    int sv2[2];
    owner o2;
    fdchan *ch2 = open_reader(sv2, &o2);
    ASSERT_NE(ch2, nullptr);

    const std::string chunk(64 * 1024, 'q');
    const size_t total = 64 * chunk.size(); // far above the socket buffer
    for (size_t i = 0; i < total; i += chunk.size()) {
        fdchan_write(ch, chunk.data(), chunk.size(), on_done_1);
        dispatch();
    }
    EXPECT_GT(iobuf_size(ch->wr_wire), 0u); // the peer's buffer is full
    EXPECT_TRUE(o.errors.empty());
    const int done_before = o.writes_done;
    ASSERT_EQ(write(sv2[1], "ping", 4), 4);
    dispatch();
    EXPECT_EQ(o2.units, std::vector<std::string>{"ping"});

    // The peer reads again: every byte arrives, in order.
    size_t got = 0;
    bool ok = true;
    std::vector<char> buf(256 * 1024);
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    chantest::run_until(e, [&] {
        ssize_t n;
        while ((n = read(sv[1], buf.data(), buf.size())) > 0) {
            for (ssize_t i = 0; i < n; i++)
                ok = ok && buf[size_t(i)] == 'q';
            got += size_t(n);
        }
        return got == total;
    });
    EXPECT_EQ(got, total);
    EXPECT_TRUE(ok);
    EXPECT_EQ(o.writes_done, done_before + 1);
    close_reader(ch2, sv2[1]);
}

TEST_F(Fdchan, PendingOutputIsBounded)
{
    int sv2[2];
    owner o2;
    fdchan *ch2 = open_reader(sv2, &o2);
    ASSERT_NE(ch2, nullptr);

    EXPECT_EQ(fdchan_get_output_limit(ch), FDCHAN_DEFAULT_OUTPUT_LIMIT);
    EXPECT_GT(FDCHAN_DEFAULT_OUTPUT_LIMIT, size_t(64 + 1) << 20);
    fdchan_set_output_limit(ch, 1 << 20);
    const std::string chunk(64 * 1024, 'q');
    for (int i = 0; i < 64 && o.errors.empty(); i++) {
        fdchan_write(ch, chunk.data(), chunk.size(), nullptr);
        dispatch();
    }
    ASSERT_EQ(o.errors.size(), 1u);
    EXPECT_EQ(o.errors[0], std::make_pair(int(FDCHAN_ERROR_LOCAL), ENOBUFS));
    EXPECT_EQ(fdchan_status(ch), -1);
    EXPECT_LE(iobuf_size(ch->wr_app) + iobuf_size(ch->wr_wire), size_t(1) << 20);

    ASSERT_EQ(write(sv2[1], "still", 5), 5);
    dispatch();
    EXPECT_EQ(o2.units, std::vector<std::string>{"still"});
    close_reader(ch2, sv2[1]);
}

// Fills the socket towards the peer (which does not read) and leaves
// `extra` bytes of 'f' queued in the channel; the bytes written in all.
size_t fill_until_queued(fdchan *ch, evt *e, size_t extra)
{
    const std::string chunk(16 * 1024, 'f');
    size_t written = 0;
    for (int i = 0; i < 4096 && fdchan_pending_output(ch) == 0; i++) {
        fdchan_write(ch, chunk.data(), chunk.size(), nullptr);
        written += chunk.size();
        const struct timeval tv = {0, 0};
        evt_dispatch_timeout(e, &tv);
    }
    const std::string more(extra, 'f');
    fdchan_write(ch, more.data(), more.size(), nullptr);
    return written + extra;
}

// Reads everything the peer end gets until `want` bytes came (bounded).
std::string drain_peer(evt *e, int fd, size_t want)
{
    std::string got;
    std::vector<char> buf(256 * 1024);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    chantest::run_until(e, [&] {
        ssize_t n;
        while ((n = read(fd, buf.data(), buf.size())) > 0)
            got.append(buf.data(), size_t(n));
        return got.size() >= want;
    });
    return got;
}

TEST_F(Fdchan, NoticeWithNothingWaitingIsWrittenAtOnce)
{
    ASSERT_EQ(fdchan_write_latest(ch, 7, "state", 5), 0);
    EXPECT_EQ(fdchan_latest_count(ch), 0u);
    dispatch();
    char buf[16];
    EXPECT_EQ(read(sv[1], buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "state");
}

// A peer that does not read while the state of two things changes many
// times costs one notice per thing, not one per change; once it reads, it
// gets what was queued before, then the latest notice of each thing, in the
// order the things were first held, and the write is done after them.
TEST_F(Fdchan, NoticesWhileOutputWaitsKeepOnlyTheLatestPerKey)
{
    const size_t filler = fill_until_queued(ch, e, 1000);
    ASSERT_GT(fdchan_pending_output(ch), 0u);
    const size_t queued = fdchan_pending_output(ch);
    for (int i = 0; i < 20000; i++) {
        const std::string a = "A" + std::to_string(i) + ";";
        const std::string b = "B" + std::to_string(i) + ";";
        ASSERT_EQ(fdchan_write_latest(ch, 1, b.data(), b.size()), 0);
        ASSERT_EQ(fdchan_write_latest(ch, 2, a.data(), a.size()), 0);
        if (i % 1000 == 0)
            dispatch();
    }
    EXPECT_EQ(fdchan_latest_count(ch), 2u);
    EXPECT_EQ(fdchan_latest_bytes(ch), 14u);
    EXPECT_LE(fdchan_pending_output(ch), queued + 14);
    fdchan_write(ch, "", 0, on_done_1);
    EXPECT_EQ(o.writes_done, 0);
    const std::string got = drain_peer(e, sv[1], filler + 14);
    ASSERT_EQ(got.size(), filler + 14);
    EXPECT_EQ(got.find_first_not_of('f'), filler);
    EXPECT_EQ(got.substr(filler), "B19999;A19999;");
    EXPECT_EQ(fdchan_latest_count(ch), 0u);
    EXPECT_EQ(o.writes_done, 1);
    EXPECT_TRUE(o.errors.empty());
}

// What is written plainly while notices are held goes before them (they
// follow the output that waited); a dropped notice is not written; a later
// notice of a key goes out after a plain write that came before it.
TEST_F(Fdchan, HeldNoticesFollowTheOutputThatWaitedAndCanBeDropped)
{
    const size_t filler = fill_until_queued(ch, e, 10);
    ASSERT_EQ(fdchan_write_latest(ch, 1, "S1;", 3), 0);
    ASSERT_EQ(fdchan_write_latest(ch, 2, "T1;", 3), 0);
    ASSERT_EQ(fdchan_write(ch, "R1;", 3, nullptr), 0);
    ASSERT_EQ(fdchan_write_latest(ch, 1, "S2;", 3), 0);
    fdchan_drop_latest(ch, 2);
    fdchan_drop_latest(ch, 99);
    EXPECT_EQ(fdchan_latest_count(ch), 1u);
    EXPECT_EQ(fdchan_latest_bytes(ch), 3u);
    const std::string got = drain_peer(e, sv[1], filler + 6);
    ASSERT_EQ(got.size(), filler + 6);
    EXPECT_EQ(got.substr(filler), "R1;S2;");
    // Nothing waits now: the next notice goes at once.
    ASSERT_EQ(fdchan_write_latest(ch, 2, "T2;", 3), 0);
    EXPECT_EQ(fdchan_latest_count(ch), 0u);
    EXPECT_EQ(drain_peer(e, sv[1], 3), "T2;");
    // The last word: nothing held is written after it.
    fill_until_queued(ch, e, 10);
    ASSERT_EQ(fdchan_write_latest(ch, 3, "U1;", 3), 0);
    fdchan_drop_all_latest(ch);
    EXPECT_EQ(fdchan_latest_count(ch), 0u);
    EXPECT_EQ(fdchan_latest_bytes(ch), 0u);
}

// Held notices count in the output limit.
TEST_F(Fdchan, HeldNoticesCountInTheOutputLimit)
{
    fill_until_queued(ch, e, 10);
    fdchan_set_output_limit(ch, fdchan_pending_output(ch) + 100);
    const std::string big(60, 'n');
    ASSERT_EQ(fdchan_write_latest(ch, 1, big.data(), big.size()), 0);
    ASSERT_EQ(fdchan_write_latest(ch, 1, big.data(), big.size()), 0); // replaces: still fits
    EXPECT_TRUE(o.errors.empty());
    EXPECT_EQ(fdchan_write_latest(ch, 2, big.data(), big.size()), -1);
    ASSERT_EQ(o.errors.size(), 1u);
    EXPECT_EQ(o.errors[0], std::make_pair(int(FDCHAN_ERROR_LOCAL), ENOBUFS));
}

TEST_F(Fdchan, FilterFailureIsReported)
{
    fdchan_set_filter(ch, FDCHAN_DIRECTION_READ, frame_filter, nullptr);
    fdchan_read(ch, on_unit);
    peer_send(std::string("\xff\xff\xff\xff", 4)); // a length the filter refuses
    dispatch();
    ASSERT_EQ(o.errors.size(), 1u);
    EXPECT_EQ(o.errors[0].first, FDCHAN_ERROR_FILTER);
    EXPECT_EQ(fdchan_status(ch), -1);
}

int hold_filter(fdchan *, int, iobuf *, iobuf *, void *)
{
    return 0;
}

int failing_filter(fdchan *, int, iobuf *, iobuf *, void *)
{
    return -1;
}

TEST_F(Fdchan, WriteFilterResults)
{
    // A filter that needs more input arms nothing; the bytes wait.
    fdchan_set_filter(ch, FDCHAN_DIRECTION_WRITE, hold_filter, nullptr);
    fdchan_write(ch, "abc", 3, on_done_1);
    EXPECT_FALSE(evt_get_watched(e, sv[0]) & EVT_EVENT_WRITE);
    EXPECT_EQ(iobuf_size(ch->wr_app), 3u);
    EXPECT_TRUE(o.errors.empty());
    // Back to copying: the next write takes the waiting bytes along.
    fdchan_set_filter(ch, FDCHAN_DIRECTION_WRITE, filter_copy, nullptr);
    fdchan_write(ch, "def", 3, on_done_1);
    dispatch();
    char buf[8];
    EXPECT_EQ(read(sv[1], buf, sizeof buf), 6);
    EXPECT_EQ(o.writes_done, 1);
    // A failing filter is reported as such.
    fdchan_set_filter(ch, FDCHAN_DIRECTION_WRITE, failing_filter, nullptr);
    fdchan_write(ch, "x", 1, on_done_1);
    ASSERT_EQ(o.errors.size(), 1u);
    EXPECT_EQ(o.errors[0].first, FDCHAN_ERROR_FILTER);
    EXPECT_EQ(fdchan_status(ch), -1);
}

// A descriptor above the range select() had (FD_SETSIZE) is served like any
// other.
TEST(FdchanCreate, ServesADescriptorBeyondSelect)
{
    evt *e = evt_create();
    chantest::fd_limit_beyond_select limit;
    if (!limit.allowed())
        GTEST_SKIP() << "descriptor limit too low";
    ASSERT_TRUE(limit.raised());
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const int high = FD_SETSIZE + 3;
    ASSERT_EQ(dup2(sv[0], high), high);
    close(sv[0]);
    owner o;
    fdchan *ch = fdchan_create(high, e, &o);
    ASSERT_NE(ch, nullptr);
    fdchan_set_filter(ch, FDCHAN_DIRECTION_READ, frame_filter, nullptr);
    fdchan_set_error_cb(ch, on_error);
    fdchan_read(ch, on_unit);
    const std::string f = frame("high");
    ASSERT_EQ(write(sv[1], f.data(), f.size()), ssize_t(f.size()));
    const struct timeval tv = {2, 0};
    for (int i = 0; i < 10 && o.units.empty(); i++)
        evt_dispatch_timeout(e, &tv);
    ASSERT_EQ(o.units.size(), 1u);
    EXPECT_EQ(o.units[0], "high");
    fdchan_write(ch, "back", 4, nullptr);
    for (int i = 0; i < 10 && (evt_get_watched(e, high) & EVT_EVENT_WRITE); i++)
        evt_dispatch_timeout(e, &tv);
    char buf[8] = {};
    EXPECT_EQ(read(sv[1], buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "back");
    fdchan_destroy(ch);
    const struct timeval now = {0, 0};
    evt_dispatch_timeout(e, &now);
    EXPECT_FALSE(fd_open(high));
    close(sv[1]);
    evt_destroy(e);
}

TEST(FdchanDeathTest, NullAndBadArgumentsStop)
{
    EXPECT_DEATH(fdchan_create(-1, nullptr, nullptr), "fd != -1");
    EXPECT_DEATH(fdchan_write(nullptr, "x", 1, nullptr), "channel != NULL");
    EXPECT_DEATH(fdchan_get_context(nullptr), "`channel'");
    EXPECT_EQ(fdchan_destroy(nullptr), 0);
}

} // namespace
