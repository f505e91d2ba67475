// The server control library against a scripted fake daemon: the test holds
// the abstract socket name itself (in a network namespace of its own, so
// nothing else sees it), writes the daemon's bytes by hand and watches the
// library's events.
#include <gtest/gtest.h>

#include <event2/event.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "server-ui/mvui-int.h"
#include "server-ui/mvui.h"

namespace {

using bytes = std::vector<uint8_t>;

struct mvui_hdr {
    uint32_t command, tag, size;
};

void put32(bytes &b, uint32_t v)
{
    // Copies the four bytes of v as they lie in memory, so every frame built here is in host byte
    // order, the same order read_request reads headers back in.
    const auto *p = reinterpret_cast<const uint8_t *>(&v);
    b.insert(b.end(), p, p + 4);
}

bytes hello(uint32_t version = MVUI_VERSION)
{
    bytes b;
    put32(b, MVUI_MAGIC);
    put32(b, version);
    return b;
}

// A size_field of UINT32_MAX means the payload's real length. Any other value goes into the header
// unchanged, so a test can send a frame whose size does not match what follows, e.g. 0x7FFFFFFF
// over a 1-byte payload.
bytes frame(uint32_t command, uint32_t tag, const bytes &payload, uint32_t size_field = UINT32_MAX)
{
    bytes b;
    put32(b, command);
    put32(b, tag);
    put32(b, size_field == UINT32_MAX ? uint32_t(payload.size()) : size_field);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// The first payload byte is the status and any data follows it, so response(t, 0) is a 1-byte
// payload and response(t, 0, {1}) a 2-byte one.
bytes response(uint32_t tag, uint8_t status, const bytes &data = {})
{
    bytes p{status};
    p.insert(p.end(), data.begin(), data.end());
    return frame(MVUI_RESPONSE, tag, p);
}

// The count is written apart from the ids actually given, so malformed lists can be built:
// ids({1}, 3) is 8 bytes, and with the status byte a 9-byte payload that claims three ids.
bytes ids(std::vector<uint32_t> v, uint32_t count)
{
    bytes b;
    put32(b, count);
    for (uint32_t x : v)
        put32(b, x);
    return b;
}

int listen_abstract()
{
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    // A leading zero byte puts the name in the abstract namespace. The address length of offsetof
    // plus 11 covers that byte and the 10 name bytes, with no terminator.
    std::memcpy(a.sun_path + 1, MVUI_SOCKET_NAME, 10);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), offsetof(sockaddr_un, sun_path) + 11) != 0 ||
        listen(s, 4) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// What the callback saw, copied out of the records.
struct Seen {
    int event;
    uint32_t command = 0, id = 0;
    uint8_t status = 0, state = 0, interface = 0, connected = 0;
    std::vector<uint32_t> ids;
    bool has_info = false, has_cbc = false;
    mvui_device_info info = {};
    std::string host, password;
    uint16_t port = 0;
    uint32_t kind = 0;
};

class MvuiLib : public ::testing::Test {
protected:
    // Runs once, before any SetUp, so every bind in this suite lands in the private namespace.
    // unshare needs the privilege to create a network namespace, or the whole suite fails here.
    static void SetUpTestSuite()
    {
        // The abstract name lives in the network namespace: a private one
        // keeps the name to this test.
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    }

    void SetUp() override
    {
        // The listener must exist before mvui_alloc in connect(): the library's connection then
        // waits in lfd's backlog until accept4 takes it.
        lfd = listen_abstract();
        ASSERT_GE(lfd, 0) << std::strerror(errno);
        base = event_base_new();
        ASSERT_NE(base, nullptr);
    }

    void TearDown() override
    {
        mvui_free(h);
        if (cfd >= 0)
            close(cfd);
        close(lfd);
        event_base_free(base);
    }

    // Copies every field, and the ids, device information and callback properties behind the
    // record's pointers, so assertions can run after the loop returns without holding on to the
    // record.
    static void on_event(mvui_handle *, int event, const void *record, void *arg)
    {
        auto *self = static_cast<MvuiLib *>(arg);
        Seen s;
        s.event = event;
        if (event == MVUI_EV_RESPONSE) {
            const auto *r = static_cast<const mvui_response *>(record);
            s.command = r->command;
            s.status = r->status;
            s.id = r->id;
            s.state = r->state;
            s.interface = r->interface;
            s.connected = r->connected;
            if (r->ids)
                s.ids.assign(r->ids, r->ids + r->id);
            if (r->devinfo) {
                s.has_info = true;
                s.info = *r->devinfo;
            }
            if (r->cbc) {
                s.has_cbc = true;
                s.host = r->cbc->host;
                s.port = r->cbc->port;
                s.password = r->cbc->password;
            }
        } else if (event == MVUI_EV_NOTIFICATION) {
            const auto *n = static_cast<const mvui_notification *>(record);
            s.kind = n->kind;
            s.id = n->id;
            s.state = n->state;
            s.interface = n->interface;
        }
        self->seen.push_back(s);
    }

    // Connects the library and accepts on the fake daemon's side.
    void connect(const bytes &greeting = hello())
    {
        // mvui_alloc connects at once, and accept4 then returns that queued connection as the fake
        // daemon's end.
        h = mvui_alloc(base, on_event, this);
        ASSERT_NE(h, nullptr);
        cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(cfd, 0);
        // An empty greeting sends nothing, for tests that write their own opening bytes later.
        if (!greeting.empty())
            send(greeting);
    }

    void send(const bytes &b)
    {
        ASSERT_EQ(write(cfd, b.data(), b.size()), ssize_t(b.size()));
    }

    // Runs the event loop until `n` events were seen (or 5 s passed).
    void run_until(size_t n)
    {
        // Each round arms a 20 ms exit and dispatches, so control comes back to recheck the count.
        // After 5 s the loop gives up and the caller's assertion on seen.size() reports the
        // shortfall.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (seen.size() < n && std::chrono::steady_clock::now() < deadline) {
            timeval tv = {0, 20000};
            event_base_loopexit(base, &tv);
            event_base_dispatch(base);
        }
    }

    // Runs the loop a little and expects no further event.
    void run_quiet()
    {
        // Five rounds of about 20 ms each give the library time to act on anything already
        // written; any new event fails the expectation.
        const size_t before = seen.size();
        for (int i = 0; i < 5; i++) {
            timeval tv = {0, 20000};
            event_base_loopexit(base, &tv);
            event_base_dispatch(base);
        }
        EXPECT_EQ(seen.size(), before);
    }

    // Reads one request from the library: header and payload.
    bool read_request(mvui_hdr *hdr, bytes *payload)
    {
        uint8_t hb[MVUI_HDR_SIZE];
        if (!read_exact(hb, sizeof hb))
            return false;
        // Copied field by field out of a byte buffer so the header needs no alignment; offsets 0,
        // 4 and 8 match the order frame() writes.
        std::memcpy(&hdr->command, hb, 4);
        std::memcpy(&hdr->tag, hb + 4, 4);
        std::memcpy(&hdr->size, hb + 8, 4);
        payload->resize(hdr->size);
        // A zero-size request has no payload to wait for. Otherwise a short payload makes the
        // whole read fail.
        return hdr->size == 0 || read_exact(payload->data(), hdr->size);
    }

    bool read_exact(uint8_t *p, size_t n)
    {
        // The event loop runs before each poll because the library only writes while its loop is
        // dispatched. Without this, poll would wait the full 2000 ms and fail. A timeout, EOF or
        // read error all return false.
        while (n) {
            // The library writes from the event loop.
            timeval tv = {0, 10000};
            event_base_loopexit(base, &tv);
            event_base_dispatch(base);
            pollfd pfd = {cfd, POLLIN, 0};
            if (poll(&pfd, 1, 2000) <= 0)
                return false;
            const ssize_t r = read(cfd, p, n);
            if (r <= 0)
                return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }

    // Sends a request through `send_fn`, reads it on the daemon's side.
    uint32_t request(int (*send_fn)(mvui_handle *), uint32_t want_command)
    {
        EXPECT_EQ(send_fn(h), MVUI_RC_OK);
        mvui_hdr hdr;
        bytes p;
        EXPECT_TRUE(read_request(&hdr, &p));
        // UINT32_MAX skips the command check, for callers that pass different send functions.
        if (want_command != UINT32_MAX) {
            EXPECT_EQ(hdr.command, want_command);
        }
        return hdr.tag;
    }

    int lfd = -1, cfd = -1;
    event_base *base = nullptr;
    mvui_handle *h = nullptr;
    std::vector<Seen> seen;
};

TEST_F(MvuiLib, HelloThenResponsesMatchedByTag)
{
    connect();
    run_until(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].event, MVUI_EV_CONNECTED);

    // Tags are consecutive per handle, so the devstate request right after this one must carry t1
    // + 1.
    const uint32_t t1 = request(mvui_list, MVUI_CMD_LIST);
    ASSERT_EQ(mvui_devstate(h, 0x1a), MVUI_RC_OK);
    mvui_hdr hdr;
    bytes p;
    ASSERT_TRUE(read_request(&hdr, &p));
    EXPECT_EQ(hdr.command, MVUI_CMD_DEVSTATE);
    EXPECT_EQ(hdr.tag, t1 + 1);
    ASSERT_EQ(p.size(), 4u);

    // Both responses in one write; an unknown tag in between is dropped.
    bytes both = response(t1, 0, ids({7, 9}, 2));
    // Tag 999 matches no pending request. It yields no event, which is why exactly three events
    // are expected: connected and two responses.
    bytes stray = response(999, 0);
    // Status 0 followed by six bytes of state data; the malformed case "state of 6 bytes" sends
    // one data byte fewer and must fail.
    bytes st = response(hdr.tag, 0, {1, 255, 10, 0, 0, 2});
    both.insert(both.end(), stray.begin(), stray.end());
    both.insert(both.end(), st.begin(), st.end());
    send(both);
    run_until(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].event, MVUI_EV_RESPONSE);
    EXPECT_EQ(seen[1].command, MVUI_CMD_LIST);
    EXPECT_EQ(seen[1].id, 2u);
    EXPECT_EQ(seen[1].ids, (std::vector<uint32_t>{7, 9}));
    EXPECT_EQ(seen[2].command, MVUI_CMD_DEVSTATE);
    EXPECT_EQ(seen[2].id, 0x1au);
    EXPECT_EQ(seen[2].state, MVUI_DEV_SHARED);
    EXPECT_EQ(seen[2].interface, 255);
    // Both requests were answered, so the library's pending list is empty again.
    EXPECT_EQ(h->pending, nullptr);
}

TEST_F(MvuiLib, FrameSplitOverManyReads)
{
    connect();
    run_until(1);
    ASSERT_EQ(mvui_devinfo(h, 5), MVUI_RC_OK);
    mvui_hdr hdr;
    bytes p;
    ASSERT_TRUE(read_request(&hdr, &p));
    // Device information: no serial, product "Disk", two entries.
    bytes d = {0x09, 0x12, 0x05, 0x0d, 0x00, 0x01, 1, 3, 2, 0, 0, 0, 0, 0};
    d.push_back(0);
    d.push_back(4);
    for (char c : std::string("Disk"))
        d.push_back(uint8_t(c));
    d.push_back(0);
    d.push_back(3);
    for (char c : std::string("Ovr"))
        d.push_back(uint8_t(c));
    d.push_back(2);
    bytes e = {255, 0, 0, 0, 0, 8, 6, 0x50};
    d.insert(d.end(), e.begin(), e.end());
    const bytes f = response(hdr.tag, 0, d);
    // In pieces of 7 bytes: the header itself arrives split too.
    for (size_t i = 0; i < f.size(); i += 7) {
        send(bytes(f.begin() + i, f.begin() + std::min(f.size(), i + 7)));
        // No wait after the last piece: the response event it completes would break run_quiet's
        // expectation.
        if (i + 7 < f.size())
            run_quiet();
    }
    run_until(2);
    ASSERT_EQ(seen.size(), 2u);
    const Seen &s = seen[1];
    EXPECT_EQ(s.command, MVUI_CMD_DEVINFO);
    EXPECT_EQ(s.id, 5u);
    ASSERT_TRUE(s.has_info);
    EXPECT_EQ(s.info.vid, 0x1209);
    EXPECT_EQ(s.info.pid, 0x0d05);
    EXPECT_EQ(s.info.bcdDevice, 0x0100);
    EXPECT_EQ(s.info.location[0], 1);
    EXPECT_EQ(s.info.location[1], 3);
    EXPECT_EQ(s.info.location[2], 2);
    EXPECT_STREQ(s.info.serial, "");
    EXPECT_STREQ(s.info.name, "Disk");
    EXPECT_STREQ(s.info.override_name, "Ovr");
    ASSERT_EQ(s.info.entry_count, 2);
    EXPECT_EQ(s.info.entries[1].cls, 8);
    EXPECT_EQ(s.info.entries[1].protocol, 0x50);
}

TEST_F(MvuiLib, FailedStatusCarriesTheRequestedIdAndNoData)
{
    connect();
    run_until(1);
    ASSERT_EQ(mvui_devinfo(h, 0x2b), MVUI_RC_OK);
    mvui_hdr hdr;
    bytes p;
    ASSERT_TRUE(read_request(&hdr, &p));
    send(response(hdr.tag, MVUI_STATUS_NOT_FOUND));
    run_until(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].command, MVUI_CMD_DEVINFO);
    EXPECT_EQ(seen[1].status, MVUI_STATUS_NOT_FOUND);
    EXPECT_EQ(seen[1].id, 0x2bu);
    EXPECT_FALSE(seen[1].has_info);
}

// Malformed replies: each one gives one MVUI_EV_ERROR, and nothing after it.
TEST_F(MvuiLib, MalformedRepliesGiveOneError)
{
    struct Case {
        const char *what;
        int (*send_fn)(mvui_handle *);
        bytes (*reply)(uint32_t tag);
    } cases[] = {
        {"response of size 0", mvui_list, [](uint32_t t) { return frame(MVUI_RESPONSE, t, {}); }},
        {"count 3 in 9 bytes", mvui_list, [](uint32_t t) { return response(t, 0, ids({1}, 3)); }},
        {"huge count", mvui_list, [](uint32_t t) { return response(t, 0, ids({1}, 0xFFFFFFFF)); }},
        {"notification flag with data", [](mvui_handle *x) { return mvui_set_notification(x, 1); },
         [](uint32_t t) { return response(t, 0, {1}); }},
        {"state of 6 bytes", [](mvui_handle *x) { return mvui_devstate(x, 1); },
         [](uint32_t t) { return response(t, 0, {1, 255, 0, 0, 0}); }},
        {"device information string past the end",
         [](mvui_handle *x) { return mvui_devinfo(x, 1); },
         [](uint32_t t) {
             bytes d(14, 0);
             bytes s = {200, 'a', 0, 0, 0, 0};
             d.insert(d.end(), s.begin(), s.end());
             return response(t, 0, d);
         }},
        {"callback properties password past the end",
         [](mvui_handle *x) { return mvui_get_callback_prop(x, 1); },
         [](uint32_t t) { return response(t, 0, {1, 'h', 0x11, 0x81, 9, 'p'}); }},
        {"oversized frame", mvui_list,
         [](uint32_t t) { return frame(MVUI_RESPONSE, t, {0}, 0x7FFFFFFF); }},
        {"state notification of 9 bytes", mvui_list,
         [](uint32_t) { return frame(MVUI_NOTIFY_DEVICE_STATE, 0, bytes(9, 0)); }},
        {"oversized notification", mvui_list,
         [](uint32_t) { return frame(MVUI_NOTIFY_DEVICE_ARRIVED, 0, {}, 0xFFFFFFF0); }},
    };
    // Each case gets a fresh listener, handle and connection, because after an error the old
    // handle must not be used again.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // TearDown and SetUp are called by hand to rebuild the fixture between cases.
        TearDown();
        seen.clear();
        // Cleared so the TearDown run by the next case, or by the test framework after the loop,
        // does not free the handle or close the descriptor a second time.
        h = nullptr;
        cfd = -1;
        SetUp();
        connect();
        run_until(1);
        // The cases use different send functions, so the request's command is not checked here.
        const uint32_t tag = request(c.send_fn, UINT32_MAX);
        send(c.reply(tag));
        // What follows a broken frame is not read.
        send(response(tag, 0));
        run_until(2);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].event, MVUI_EV_ERROR);
        run_quiet();
    }
}

TEST_F(MvuiLib, NotificationsAndUnknownKinds)
{
    connect();
    // There is no run_until(1) first: the connected event still comes first, and the unknown
    // kind's size field lets the library step over its 4 bytes to the next frame.
    bytes b = frame(7, 0, {1, 2, 3, 4});   // unknown kind: ignored
    bytes n = frame(MVUI_NOTIFY_DEVICE_STATE, 0, {0x1a, 0, 0, 0, 2, 255, 10, 0, 0, 2});
    b.insert(b.end(), n.begin(), n.end());
    send(b);
    run_until(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].event, MVUI_EV_CONNECTED);
    EXPECT_EQ(seen[1].event, MVUI_EV_NOTIFICATION);
    EXPECT_EQ(seen[1].kind, MVUI_NOTIFY_DEVICE_STATE);
    EXPECT_EQ(seen[1].id, 0x1au);
    EXPECT_EQ(seen[1].state, MVUI_DEV_CONNECTED);
}

TEST_F(MvuiLib, BadOrShortHello)
{
    // The first greeting has a wrong version; the second is shorter than a hello.
    for (const bytes &greeting : {hello(4), bytes{0x6e, 0x6a}}) {
        TearDown();
        seen.clear();
        h = nullptr;
        cfd = -1;
        SetUp();
        connect(greeting);
        // The short greeting is followed by closing the daemon's end, so the library meets end of
        // stream in the middle of the hello. An error is still expected, not MVUI_EV_CLOSED.
        if (greeting.size() < MVUI_HELLO_SIZE) {
            close(cfd);
            cfd = -1;
        }
        run_until(1);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].event, MVUI_EV_ERROR);
        run_quiet();
    }
}

TEST_F(MvuiLib, CloseAfterBufferedResponses)
{
    connect();
    run_until(1);
    const uint32_t t1 = request(mvui_list, MVUI_CMD_LIST);
    const uint32_t t2 = request(mvui_list_callback, MVUI_CMD_LIST_CALLBACK);
    // A count of 0 with no ids is a valid empty list.
    bytes b = response(t1, 0, ids({}, 0));
    bytes c = response(t2, 0, ids({4}, 1));
    b.insert(b.end(), c.begin(), c.end());
    send(b);
    // The close comes right after the write, so both responses are already buffered when the
    // library sees end of stream. Both must still be delivered before MVUI_EV_CLOSED.
    close(cfd);
    cfd = -1;
    run_until(4);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].event, MVUI_EV_RESPONSE);
    EXPECT_EQ(seen[2].event, MVUI_EV_RESPONSE);
    EXPECT_EQ(seen[2].ids, (std::vector<uint32_t>{4}));
    EXPECT_EQ(seen[3].event, MVUI_EV_CLOSED);
}

TEST_F(MvuiLib, RequestChecksAndEncoding)
{
    connect();
    run_until(1);
    mvui_hdr hdr;
    bytes p;

    const std::string pw255(255, 'p'), pw256(256, 'p');
    // 256 bytes is refused before anything is sent, so the next read_request sees the 255-byte
    // request only.
    EXPECT_EQ(mvui_share(h, 0x1a, 2, pw256.c_str()), MVUI_RC_TOO_LONG);
    ASSERT_EQ(mvui_share(h, 0x1a, 2, pw255.c_str()), MVUI_RC_OK);
    ASSERT_TRUE(read_request(&hdr, &p));
    EXPECT_EQ(hdr.command, MVUI_CMD_SHARE);
    // The payload is the 4-byte id, the interface byte, a length byte and the password: 6 + 255
    // bytes.
    ASSERT_EQ(p.size(), 6u + 255);
    EXPECT_EQ(p[4], 2);
    EXPECT_EQ(p[5], 255);

    // An empty host, an over-long host and an empty name are refused without sending. The next
    // request read is therefore the import.
    EXPECT_EQ(mvui_add_callback(h, "", 33001, "x"), MVUI_RC_FAILED);
    EXPECT_EQ(mvui_add_callback(h, pw256.c_str(), 33001, ""), MVUI_RC_TOO_LONG);
    EXPECT_EQ(mvui_get_callback_id(h, ""), MVUI_RC_FAILED);
    ASSERT_EQ(mvui_import_config(h, nullptr), MVUI_RC_OK);
    ASSERT_TRUE(read_request(&hdr, &p));
    EXPECT_EQ(hdr.command, MVUI_CMD_IMPORT_CONFIG);
    // A null path is sent as two zero bytes.
    EXPECT_EQ(p, (bytes{0, 0}));

    ASSERT_EQ(mvui_add_callback(h, "host", 33001, "pw"), MVUI_RC_OK);
    ASSERT_TRUE(read_request(&hdr, &p));
    EXPECT_EQ(hdr.command, MVUI_CMD_ADD_CALLBACK);
    // Host length and bytes, the port 33001 (0x80e9) low byte first, then the password's length
    // and bytes.
    EXPECT_EQ(p, (bytes{4, 'h', 'o', 's', 't', 0xe9, 0x80, 2, 'p', 'w'}));
    // Status 0, then the new id 0x11 as four bytes, low byte first.
    send(response(hdr.tag, 0, {0x11, 0, 0, 0}));
    run_until(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].command, MVUI_CMD_ADD_CALLBACK);
    EXPECT_EQ(seen[1].id, 0x11u);

    // The tag after 4294967295 is 1, never 0.
    h->last_tag = 0xFFFFFFFF;
    ASSERT_EQ(mvui_list(h), MVUI_RC_OK);
    ASSERT_TRUE(read_request(&hdr, &p));
    EXPECT_EQ(hdr.tag, 1u);
}

TEST_F(MvuiLib, NoDaemonAndSquatter)
{
    // Nobody holds the name: no handle.
    close(lfd);
    lfd = -1;
    EXPECT_EQ(mvui_alloc(base, on_event, this), nullptr);

    // A process of another user holds it: the library does not talk to it.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is dropped before the user, since once the uid is changed the gid can no
        // longer be.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(100);
        int s = listen_abstract();
        if (s < 0)
            _exit(101);
        (void)!write(ready[1], "r", 1);
        int c = accept(s, nullptr, nullptr);
        char buf[64];
        ssize_t total = 0, r;
        // Counts every byte the library sends until it closes its end; only a total of 0 exits
        // with status 0.
        while ((r = read(c, buf, sizeof buf)) > 0)
            total += r;
        _exit(total == 0 ? 0 : 102);
    }
    // The parent closes its copy of the write end, so the read below returns 0 instead of blocking
    // if the child dies before writing.
    close(ready[1]);
    char r;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    close(ready[0]);
    EXPECT_EQ(mvui_alloc(base, on_event, this), nullptr);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The child has exited and released the name, so a new listener can bind it for TearDown to
    // close.
    lfd = listen_abstract(); // for TearDown
}

} // namespace
