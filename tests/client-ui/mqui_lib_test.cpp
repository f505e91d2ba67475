// The client control library against a scripted fake daemon: the test holds
// a socket of its own (in the build tree, never the machine's /tmp), writes
// the daemon's bytes by hand and watches the library's events.
#include <gtest/gtest.h>

#include <event2/event.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client-ui/mqui-int.h"
#include "client-ui/mqui.h"
#include "ctlproto/mqui-frames.h"

namespace {

using bytes = std::vector<uint8_t>;

// Appends the value's bytes in host memory order. The byte lists written out by hand in these
// tests, such as {7, 0, 0, 0} for server id 7, match that order on a little-endian host.
template <typename T>
void put(bytes &b, T v)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&v);
    b.insert(b.end(), p, p + sizeof v);
}

// Builds the daemon's greeting: the magic word and then the protocol version, four bytes each. The
// defaults give a greeting the library accepts; HelloIsChecked changes one field at a time to get
// a refusal.
bytes hello(uint32_t magic = MQUI_HELLO_MAGIC, uint32_t version = MQUI_PROTOCOL_VERSION)
{
    bytes b;
    put(b, magic);
    put(b, version);
    return b;
}

// Builds a frame as the daemon writes it: a twelve-byte header of kind, tag and payload length,
// with the payload right behind it. Notifications are built with tag 0 and responses with the
// request's tag.
bytes frame(uint32_t kind, uint32_t tag, const bytes &payload)
{
    bytes b;
    put(b, kind);
    put(b, tag);
    put(b, uint32_t(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// A response payload opens with one status byte and the body follows it. So reply(t, 0) has a
// payload of one byte, which differs from frame(MQUI_RESPONSE, t, {}), the payload-less case that
// must end its request with an error.
bytes reply(uint32_t tag, uint8_t status, const bytes &body = {})
{
    bytes p{status};
    p.insert(p.end(), body.begin(), body.end());
    return frame(MQUI_RESPONSE, tag, p);
}

// Calls fill twice. The first pass goes to a writer over an empty buffer and only gives the
// encoded size; the second pass writes into a buffer of exactly that size. Fill must therefore
// write the same bytes on both passes.
template <typename Fill>
bytes encoded(Fill fill)
{
    mqui_writer count({});
    fill(count);
    bytes b(count.size());
    mqui_writer w(b);
    fill(w);
    return b;
}

// The socket name carries the process id, so test processes that run side by side each listen on a
// socket of their own.
std::string socket_path()
{
    // Any error from mkdir is ignored, which covers a root that another test has already made.
    mkdir(TEST_SCRATCH, 0755); // the scratch root is made by whichever test comes first
    return std::string(TEST_SCRATCH) + "/mqui-" + std::to_string(getpid()) + ".sock";
}

int listen_at(const std::string &path)
{
    // A socket file left behind by an earlier run would make bind fail, so it is removed first.
    unlink(path.c_str());
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    // No terminator is copied here; the zeroed sockaddr_un supplies it. The path must therefore be
    // shorter than sun_path.
    std::memcpy(a.sun_path, path.c_str(), path.size());
    // The backlog of 4 is enough, since each test accepts its connections one at a time right
    // after the library connects.
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 4) != 0) {
        close(s);
        return -1;
    }
    // Blocking mode is kept, so the test's reads and writes on the accepted socket wait instead of
    // returning EAGAIN.
    return s;
}

// What the callback saw, copied out of the records.
struct Seen {
    // The MQUI_EVENT_* code passed to the callback; the other fields stay at their defaults unless
    // the event is a response or a notification.
    int event;
    // Copied from the response record; body_size counts the bytes of the unpacked C record, not
    // the bytes on the wire.
    uint32_t command = 0, tag = 0, body_size = 0;
    uint8_t status = 0;
    // The attachment holds the library's copy of the request's arguments, handed back with the
    // reply. RequestsAndAttachments lists it for each command.
    bytes body, attachment;
    // The notification record is copied whole, so nested fields such as cb.text can still be
    // checked after the loop returns.
    mqusbsrv_ui_notification n = {};
    // Replies to 16 and 17, through the library's readers.
    std::string reason;
    // Read through the library's file-outcome helpers for every response; for commands without an
    // outcome these give 0 and an empty list.
    uint32_t left_out = 0;
    std::vector<std::string> listed;
};

// The fixture plays the daemon. It listens on its own socket, accepts the one connection each
// mqusbsrv_ui_alloc_path makes, writes the daemon's bytes by hand, and turns the libevent loop in
// short slices so the library reads them and reports through on_event.
class MquiLib : public ::testing::Test {
protected:
    // The listener must exist before connect() calls mqusbsrv_ui_alloc_path, because the accept4
    // right after it expects the connection to be already waiting. MquiAlloc shows that alloc
    // fails when nothing listens.
    void SetUp() override
    {
        path = socket_path();
        lfd = listen_at(path);
        ASSERT_GE(lfd, 0) << std::strerror(errno);
        base = event_base_new();
        ASSERT_NE(base, nullptr);
    }

    void TearDown() override
    {
        // The handle goes first, because it was built on base; FreeWithRequestsPending relies on
        // this call to free a handle that still has requests outstanding.
        mqusbsrv_ui_free(h);
        // Tests that close the daemon's end themselves set cfd to -1, so it is not closed twice.
        if (cfd >= 0)
            close(cfd);
        close(lfd);
        unlink(path.c_str());
        event_base_free(base);
    }

    // Static, because the library takes a plain function; `arg` carries the fixture. Every event
    // is copied into a Seen, so tests can inspect it after event_base_dispatch returns.
    static void on_event(mqusbsrv_ui_handle *, int event, void *record, void *arg)
    {
        auto *self = static_cast<MquiLib *>(arg);
        Seen s;
        s.event = event;
        if (event == MQUI_EVENT_RESPONSE) {
            const auto *r = static_cast<const mqusbsrv_ui_response *>(record);
            s.command = r->command;
            s.tag = r->tag;
            s.status = r->status;
            s.body_size = r->body_size;
            // body() points at body_size bytes of the unpacked record; it is empty for a refusal,
            // as RequestsAndAttachments checks.
            s.body.assign(r->body(), r->body() + r->body_size);
            const auto *a = static_cast<const uint8_t *>(mqusbsrv_ui_resp_attachment(r));
            s.attachment.assign(a, a + r->attachment_size);
            // The file-outcome readers are called for every response, not only for import and
            // export. ImportAndExportOutcomes checks that other commands read as an empty reason
            // and zero entries.
            s.reason = mqusbsrv_ui_file_reason(r);
            s.left_out = mqusbsrv_ui_file_left_out(r);
            for (uint32_t i = 0; i < mqusbsrv_ui_file_listed(r); i++)
                s.listed.push_back(mqusbsrv_ui_file_listed_text(r, i));
            // Asking for the entry one past the last must give an empty string and not fail. That
            // is checked on every response.
            EXPECT_STREQ(mqusbsrv_ui_file_listed_text(r, mqusbsrv_ui_file_listed(r)), "");
        } else if (event == MQUI_EVENT_NOTIFICATION) {
            s.n = *static_cast<const mqusbsrv_ui_notification *>(record);
        }
        // The event is recorded before the hook runs, so a hook such as the one in
        // LoopBreakHandlesOneFramePerRead sees the new count.
        self->seen.push_back(s);
        if (self->on_seen)
            self->on_seen(s);
    }

    // Pass an empty greeting to hold back the hello, leaving the library connected but still
    // waiting for it, as DataBehindTheHelloIsHandledRightAfterConnected needs.
    void connect(const bytes &greeting = hello())
    {
        // On success the handle belongs to the fixture until TearDown or a test frees it and sets
        // h to null.
        h = mqusbsrv_ui_alloc_path(base, path.c_str(), on_event, this);
        ASSERT_NE(h, nullptr);
        cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(cfd, 0);
        if (!greeting.empty())
            send(greeting);
    }

    // The usual start: the greeting is sent and answered, and CONNECTED must be the first and only
    // event. An ASSERT failing inside this helper only leaves the helper, so a test that must stop
    // after it would also need to check HasFatalFailure.
    void connected()
    {
        connect();
        run_until(1);
        ASSERT_EQ(seen.size(), 1u);
        ASSERT_EQ(seen[0].event, MQUI_EVENT_CONNECTED);
    }

    // A short write fails the test; the socket blocks, so a frame of these sizes is written whole
    // or not at all.
    void send(const bytes &b) { ASSERT_EQ(write(cfd, b.data(), b.size()), ssize_t(b.size())); }

    // Turns the loop in 20 ms slices, and the loopexit timer makes dispatch return even when
    // nothing happens. It stops once n events are seen or after 10 s, so callers check the count
    // themselves afterwards.
    void run_until(size_t n)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (seen.size() < n && std::chrono::steady_clock::now() < deadline) {
            timeval tv = {0, 20000};
            event_base_loopexit(base, &tv);
            event_base_dispatch(base);
        }
    }

    // Runs five 20 ms slices, about 100 ms in all, and expects no new event. It is used for frames
    // the library must drop without an error, and for a frame that has only arrived in part.
    void run_quiet()
    {
        const size_t before = seen.size();
        for (int i = 0; i < 5; i++) {
            timeval tv = {0, 20000};
            event_base_loopexit(base, &tv);
            event_base_dispatch(base);
        }
        EXPECT_EQ(seen.size(), before);
    }

    // Each round first gives the library's loop a 10 ms turn, so anything it writes from inside
    // the loop reaches the socket, and then waits up to 2 s for bytes. It returns false on
    // timeout, end of file or a read error.
    bool read_exact(uint8_t *p, size_t n)
    {
        while (n) {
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

    // One request as the daemon reads it.
    bool read_request(mqui_hdr *hdr, bytes *payload)
    {
        // The header is read whole before it is decoded; the payload length it carries then sizes
        // the second read.
        uint8_t hb[MQUI_HDR_SIZE];
        if (!read_exact(hb, sizeof hb))
            return false;
        *hdr = mqui_hdr_decode(hb);
        payload->resize(hdr->size);
        // A zero-length payload needs no read, and read_exact with n of 0 would return true
        // without touching the socket anyway.
        return hdr->size == 0 || read_exact(payload->data(), hdr->size);
    }

    // Sends with `fn`, reads the request, answers with `answer` built for
    // its tag and waits for one more event.
    Seen exchange(const std::function<int()> &fn, const std::function<bytes(uint32_t tag)> &answer)
    {
        // The request function must return 0. The answer is built from the tag just read, so it
        // matches whatever tag the library gave the request.
        EXPECT_EQ(fn(), 0);
        mqui_hdr hdr;
        bytes p;
        EXPECT_TRUE(read_request(&hdr, &p));
        const size_t before = seen.size();
        send(answer(hdr.tag));
        run_until(before + 1);
        // Exactly one event must follow: a reply that caused a second event, such as a stray
        // error, shows up here.
        EXPECT_EQ(seen.size(), before + 1);
        // The guard keeps a test that saw no event at all from indexing an empty vector.
        return seen.empty() ? Seen{} : seen.back();
    }

    std::string path;
    // Both are -1 when closed; PayloadSizeCap closes cfd without resetting it because connected()
    // assigns a new one right away.
    int lfd = -1, cfd = -1;
    event_base *base = nullptr;
    mqusbsrv_ui_handle *h = nullptr;
    std::vector<Seen> seen;
    // Empty by default; when set, it runs inside the library's callback, so calls such as
    // mqusbsrv_ui_loop_break act in the middle of a read.
    std::function<void(const Seen &)> on_seen;
};

TEST_F(MquiLib, HelloIsChecked)
{
    // Three greetings: the valid one, one whose magic differs from MQUI_HELLO_MAGIC, and one with
    // version 8, which differs from the library's protocol version. Only the first may lead to
    // CONNECTED.
    struct Case {
        bytes greeting;
        int event;
    } cases[] = {
        {hello(), MQUI_EVENT_CONNECTED},
        {hello(0x7A716A6E), MQUI_EVENT_ERROR},
        {hello(MQUI_HELLO_MAGIC, 8), MQUI_EVENT_ERROR},
    };
    for (const Case &c : cases) {
        seen.clear();
        connect(c.greeting);
        run_until(1);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].event, c.event);
        // Each case needs a fresh handle and connection. h and cfd are reset so neither the next
        // case nor TearDown frees or closes them a second time.
        mqusbsrv_ui_free(h);
        h = nullptr;
        close(cfd);
        cfd = -1;
    }
}

TEST_F(MquiLib, DataBehindTheHelloIsHandledRightAfterConnected)
{
    // No greeting yet: the request below goes out before the hello arrives, and it still gets tag
    // 1.
    connect({});
    ASSERT_EQ(mqusbsrv_ui_server_list(h), 0);
    mqui_hdr hdr;
    bytes p;
    ASSERT_TRUE(read_request(&hdr, &p));
    EXPECT_EQ(hdr.kind, MQUI_CMD_SERVER_LIST);
    EXPECT_EQ(hdr.tag, 1u);
    EXPECT_EQ(hdr.size, 0u);
    bytes all = hello();
    bytes r = reply(hdr.tag, 0);
    all.insert(all.end(), r.begin(), r.end());
    // The hello and the reply arrive in one write. The library must not stop after the hello but
    // must handle the reply in the same read, right after CONNECTED.
    send(all);
    run_until(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].event, MQUI_EVENT_CONNECTED);
    EXPECT_EQ(seen[1].event, MQUI_EVENT_RESPONSE);
    // A body of zero bytes is an empty server list; list entries are five bytes each.
    EXPECT_EQ(seen[1].body_size, 0u); // no servers
}

// Every request function: its command and payload, and the attachment that
// its reply carries back.
TEST_F(MquiLib, RequestsAndAttachments)
{
    connected();
    // prop carries every field the wire form has, so the encoded block checks each of them.
    server_prop prop = {};
    std::strcpy(prop.host, "srv");
    prop.port = 33000;
    prop.auto_connect = 1;
    prop.password_flag = 1;
    std::strcpy(prop.password, "pw");
    prop.iso_cache_time = 70;
    cb_settings cb = {};
    cb.ipv4 = 0x0a000001;
    cb.port = 4000;
    cb.confirm = 1;
    cb.password_flag = 1;
    std::strcpy(cb.password, "cb");
    const uint64_t path = 0x0000000000030201ull; // 1-2.3 in memory order
    // The wire form the library is expected to write for prop. It is compared byte for byte with
    // what the add request sends.
    const bytes prop_block = {3, 's', 'r', 'v', 0xe8, 0x80, 1, 1, 2, 'p', 'w', 70, 0, 0, 0};
    // The attachment for add is four bytes of server id, which is 0 before the daemon has assigned
    // one, followed by the raw record passed in.
    bytes prop_att(4, 0);
    prop_att.insert(prop_att.end(), reinterpret_cast<uint8_t *>(&prop),
                    reinterpret_cast<uint8_t *>(&prop) + sizeof prop);
    // Server id 7 as four bytes, then the byte 1 from set_prop's last argument, then the same
    // property block that add sends.
    bytes set_payload = {7, 0, 0, 0, 1};
    set_payload.insert(set_payload.end(), prop_block.begin(), prop_block.end());
    bytes set_att = prop_att;
    // For set_prop the attachment's id slot holds the server id 7 that was passed.
    set_att[0] = 7;
    struct Case {
        const char *name;
        std::function<int()> fn;
        uint32_t command;
        bytes payload;
        bytes attachment;
    } cases[] = {
        {"notification", [&] { return mqusbsrv_ui_set_notification(h, 5); }, 0, {1}, {}},
        {"list", [&] { return mqusbsrv_ui_server_list(h); }, 1, {}, {}},
        {"getid", [&] { return mqusbsrv_ui_server_getid(h, "ab", 0x0102); }, 2, {2, 'a', 'b', 2, 1}, {}},
        {"add", [&] { return mqusbsrv_ui_server_add(h, &prop); }, 3, prop_block, prop_att},
        {"remove", [&] { return mqusbsrv_ui_server_remove(h, 7, 1); }, 4, {7, 0, 0, 0, 1}, {7, 0, 0, 0}},
        {"connect", [&] { return mqusbsrv_ui_server_connect(h, 7); }, 5, {7, 0, 0, 0}, {7, 0, 0, 0}},
        {"disconnect", [&] { return mqusbsrv_ui_server_disconnect(h, 7, 0); }, 6, {7, 0, 0, 0, 0}, {7, 0, 0, 0}},
        {"get_prop", [&] { return mqusbsrv_ui_server_get_prop(h, 7); }, 7, {7, 0, 0, 0}, {7, 0, 0, 0}},
        {"set_prop", [&] { return mqusbsrv_ui_server_set_prop(h, 7, &prop, 1); }, 8, set_payload, set_att},
        {"get_state", [&] { return mqusbsrv_ui_server_get_state(h, 7); }, 9, {7, 0, 0, 0}, {7, 0, 0, 0}},
        {"device_list", [&] { return mqusbsrv_ui_device_list(h, 7); }, 10, {7, 0, 0, 0}, {7, 0, 0, 0}},
        {"device_info", [&] { return mqusbsrv_ui_device_get_info(h, 7, 0x12); }, 11, {7, 0, 0, 0, 0x12, 0, 0, 0},
         {7, 0, 0, 0, 0x12, 0, 0, 0}},
        {"device_connect", [&] { return mqusbsrv_ui_device_connect(h, 7, 0x12, nullptr); }, 12,
         {7, 0, 0, 0, 0x12, 0, 0, 0}, {7, 0, 0, 0, 0x12, 0, 0, 0}},
        {"device_connect pw", [&] { return mqusbsrv_ui_device_connect(h, 7, 0x12, "dp"); }, 12,
         {7, 0, 0, 0, 0x12, 0, 0, 0, 'd', 'p', 0}, {7, 0, 0, 0, 0x12, 0, 0, 0}},
        {"device_disconnect", [&] { return mqusbsrv_ui_device_disconnect(h, 7, 0x12); }, 13,
         {7, 0, 0, 0, 0x12, 0, 0, 0}, {7, 0, 0, 0, 0x12, 0, 0, 0}},
        {"cb_allow", [&] { return mqusbsrv_ui_cb_allow(h, 7, 9); }, 14, {7, 0, 0, 0, 1}, {7, 0, 0, 0}},
        {"import", [&] { return mqusbsrv_ui_config_import(h, "/a"); }, 16, {2, 0, '/', 'a'}, {}},
        {"export", [&] { return mqusbsrv_ui_config_export(h, "/b"); }, 17, {2, 0, '/', 'b'}, {}},
        {"dscv_list", [&] { return mqusbsrv_ui_discovered_server_list(h); }, 18, {}, {}},
        {"dscv_info", [&] { return mqusbsrv_ui_discovered_server_info(h, 3); }, 19, {3, 0, 0, 0}, {3, 0, 0, 0}},
        {"port_connect", [&] { return mqusbsrv_ui_port_connect(h, 7, path); }, 20,
         {7, 0, 0, 0, 1, 2, 3, 0, 0, 0, 0, 0}, {7, 0, 0, 0, 1, 2, 3, 0, 0, 0, 0, 0}},
        {"port_disconnect", [&] { return mqusbsrv_ui_port_disconnect(h, 7, path); }, 21,
         {7, 0, 0, 0, 1, 2, 3, 0, 0, 0, 0, 0}, {7, 0, 0, 0, 1, 2, 3, 0, 0, 0, 0, 0}},
        {"ping", [&] { return mqusbsrv_ui_set_ping(h, 30, 0); }, 22, {30, 0, 0, 0, 0, 0, 0, 0}, {}},
        {"cb_enable", [&] { return mqusbsrv_ui_callback_enable(h, &cb); }, 23,
         {1, 0, 0, 10, 0xa0, 0x0f, 1, 1, 2, 'c', 'b'},
         bytes(reinterpret_cast<uint8_t *>(&cb), reinterpret_cast<uint8_t *>(&cb) + sizeof cb)},
        {"cb_disable", [&] { return mqusbsrv_ui_callback_disable(h); }, 24, {}, {}},
    };
    // Tags start at 1 on a fresh handle and grow by one per request; last_tag reports 0 until the
    // first request is sent.
    uint32_t tag = 0;
    EXPECT_EQ(mqusbsrv_ui_last_tag(h), 0u) << "no request yet";
    for (const Case &c : cases) {
        ASSERT_EQ(c.fn(), 0) << c.name;
        mqui_hdr hdr;
        bytes p;
        ASSERT_TRUE(read_request(&hdr, &p)) << c.name;
        EXPECT_EQ(hdr.kind, c.command) << c.name;
        // Every case sends exactly one request and gets its reply before the next one, so the tags
        // run 1, 2, 3 and so on.
        EXPECT_EQ(hdr.tag, ++tag) << c.name;
        EXPECT_EQ(mqusbsrv_ui_last_tag(h), hdr.tag) << c.name;
        EXPECT_EQ(p, c.payload) << c.name;
        // A refusal carries no body, but the attachment tells what failed.
        send(reply(hdr.tag, MQUI_STATUS_NOT_FOUND, {9, 9, 9, 9, 9}));
        const size_t before = seen.size();
        run_until(before + 1);
        ASSERT_EQ(seen.size(), before + 1) << c.name;
        const Seen &s = seen.back();
        EXPECT_EQ(s.event, MQUI_EVENT_RESPONSE) << c.name;
        EXPECT_EQ(s.command, c.command) << c.name;
        EXPECT_EQ(s.tag, hdr.tag) << c.name;
        EXPECT_EQ(s.status, MQUI_STATUS_NOT_FOUND) << c.name;
        // The five body bytes are thrown away because of the non-OK status; only the status and
        // the attachment reach the callback.
        EXPECT_EQ(s.body_size, 0u) << c.name;
        EXPECT_EQ(s.attachment, c.attachment) << c.name;
    }
    // Every request was ended by its reply, refusals included, so nothing is left waiting.
    EXPECT_EQ(mqusbsrv_ui_pending_count(h), 0u);
}

TEST_F(MquiLib, LengthChecksSendNothing)
{
    connected();
    // The host's length goes in one byte, so 256 bytes is one too many; import's path has a
    // two-byte length, so 65,536 bytes is over that limit.
    EXPECT_EQ(mqusbsrv_ui_server_getid(h, std::string(256, 'h').c_str(), 1), -1);
    EXPECT_EQ(mqusbsrv_ui_config_import(h, ("/" + std::string(65535, 'p')).c_str()), -1);
    server_prop empty_host = {};
    // A server with an empty host is refused before anything is sent.
    EXPECT_EQ(mqusbsrv_ui_server_add(h, &empty_host), -1);
    // Refused calls queue nothing: none of them waits for a reply.
    EXPECT_EQ(mqusbsrv_ui_pending_count(h), 0u);
    // The longest host is sent.
    ASSERT_EQ(mqusbsrv_ui_server_getid(h, std::string(255, 'h').c_str(), 1), 0);
    mqui_hdr hdr;
    bytes p;
    ASSERT_TRUE(read_request(&hdr, &p));
    EXPECT_EQ(hdr.kind, MQUI_CMD_SERVER_GETID);
    // 258 = 1 length byte + 255 host bytes + 2 bytes for the second argument, the same layout as
    // {2, 'a', 'b', 2, 1} for "ab" in RequestsAndAttachments.
    EXPECT_EQ(p.size(), 258u);
    // Tag 1 also shows that the refused calls did not use up any tags.
    EXPECT_EQ(hdr.tag, 1u); // nothing else went out before it
}

TEST_F(MquiLib, BodiesAreUnpackedIntoRecords)
{
    connected();
    // Server list: entries as received.
    Seen s = exchange([&] { return mqusbsrv_ui_server_list(h); },
                      [](uint32_t t) { return reply(t, 0, {1, 0, 0, 0, 0, 2, 0, 0, 0, 1}); });
    // Server list and getid bodies are handed to the callback exactly as they came in, not
    // unpacked.
    EXPECT_EQ(s.body, (bytes{1, 0, 0, 0, 0, 2, 0, 0, 0, 1}));

    s = exchange([&] { return mqusbsrv_ui_server_getid(h, "a", 1); },
                 [](uint32_t t) { return reply(t, 0, {5, 0, 0, 0}); });
    EXPECT_EQ(s.body, (bytes{5, 0, 0, 0}));

    // Properties: a stored password is flagged, never sent.
    s = exchange([&] { return mqusbsrv_ui_server_get_prop(h, 5); }, [](uint32_t t) {
        // The wire body is built with the protocol's own encoder. The library turns it into a
        // fixed server_prop, so body_size is sizeof(server_prop) and not the wire length.
        return reply(t, 0, encoded([](mqui_writer &w) {
                         mqui_server_prop p;
                         p.host = "10.0.0.1";
                         p.port = 33000;
                         p.autoconnect = 1;
                         p.password_flag = 2;
                         p.iso_cache_ms = 50;
                         return mqui_server_prop_encode(p, w);
                     }));
    });
    ASSERT_EQ(s.body_size, sizeof(server_prop));
    server_prop prop;
    std::memcpy(&prop, s.body.data(), sizeof prop);
    EXPECT_STREQ(prop.host, "10.0.0.1");
    EXPECT_EQ(uint16_t(prop.port), 33000);
    EXPECT_EQ(prop.auto_connect, 1);
    EXPECT_EQ(prop.password_flag, 2);
    // The record's password field stays empty even though password_flag is set; only the flag
    // comes across.
    EXPECT_STREQ(prop.password, "");
    EXPECT_EQ(uint32_t(prop.iso_cache_time), 50u); // a copy: the record is packed

    s = exchange([&] { return mqusbsrv_ui_server_get_state(h, 5); },
                 [](uint32_t t) { return reply(t, 0, {3, 11}); });
    EXPECT_EQ(s.body, (bytes{3, 11}));

    // Device information.
    s = exchange([&] { return mqusbsrv_ui_device_get_info(h, 5, 0x12); }, [](uint32_t t) {
        // As with properties, the callback gets a whole mqusbsrv_ui_device_info record built from
        // the encoded fields.
        return reply(t, 0, encoded([](mqui_writer &w) {
                         mqui_devinfo d;
                         d.vid = 0x1209;
                         d.pid = 0x0d01;
                         d.rev = 0x0100;
                         d.location = {1, 2, 3, 0, 0, 0, 0, 0};
                         d.holder = {10, 213, 0, 2};
                         d.flags = 3;
                         d.serial = "S1";
                         d.name = "Emulated Disk";
                         // Six bytes are two classes of three: classes[0] gets 8, 6, 0x50 and
                         // classes[1] gets 0xff, 0, 0, which gives the class_count of 2 checked
                         // below.
                         static const uint8_t cls[] = {8, 6, 0x50, 0xff, 0, 0};
                         d.class_bytes = cls;
                         d.status = MQUI_DEVSTATUS_OCCUPIED;
                         return mqui_devinfo_encode(d, w);
                     }));
    });
    ASSERT_EQ(s.body_size, sizeof(mqusbsrv_ui_device_info));
    mqusbsrv_ui_device_info info;
    std::memcpy(&info, s.body.data(), sizeof info);
    EXPECT_EQ(uint16_t(info.vid), 0x1209);
    EXPECT_EQ(uint16_t(info.pid), 0x0d01);
    EXPECT_EQ(uint16_t(info.rev), 0x0100);
    EXPECT_EQ(info.location[2], 3);
    EXPECT_EQ(bytes(info.holder, info.holder + 4), (bytes{10, 213, 0, 2}));
    EXPECT_EQ(uint32_t(info.flags), 3u);
    EXPECT_STREQ(info.serial, "S1");
    EXPECT_STREQ(info.name, "Emulated Disk");
    EXPECT_EQ(info.class_count, 2);
    EXPECT_EQ(info.classes[1][0], 0xff);
    EXPECT_EQ(info.classes[0][2], 0x50);
    // The device status is the last byte of the unpacked record.
    EXPECT_EQ(s.body.back(), MQUI_DEVSTATUS_OCCUPIED);
    // The attachment echoes the request's server id 5 and device id 0x12.
    EXPECT_EQ(s.attachment, (bytes{5, 0, 0, 0, 0x12, 0, 0, 0}));

    s = exchange([&] { return mqusbsrv_ui_discovered_server_info(h, 3); }, [](uint32_t t) {
        // A length-prefixed host followed by the port and the password-required flag, unpacked
        // into mqusbsrv_ui_dscv_info.
        return reply(t, 0, {4, 'h', 'o', 's', 't', 0xe8, 0x80, 1});
    });
    ASSERT_EQ(s.body_size, sizeof(mqusbsrv_ui_dscv_info));
    mqusbsrv_ui_dscv_info dscv;
    std::memcpy(&dscv, s.body.data(), sizeof dscv);
    EXPECT_STREQ(dscv.host, "host");
    EXPECT_EQ(uint16_t(dscv.port), 33000);
    EXPECT_EQ(dscv.password_required, 1);
}

// Replies the library must not hang on: each ends its request with an error
// (or is dropped when the frame breaks no rule of its own).
// An import's or export's reply: the reason and the entries left out that
// the daemon sent, with any status, read through the library; a reply of
// the status alone (older daemons) reads as nothing said.
TEST_F(MquiLib, ImportAndExportOutcomes)
{
    connected();
    // Builds an answer for exchange: the given status followed by the file outcome in its wire
    // encoding.
    auto outcome = [](uint8_t status, const mqui_file_outcome &o) {
        return [status, o](uint32_t tag) {
            bytes body = encoded([&](mqui_writer &w) { mqui_file_outcome_encode(o, w); });
            return reply(tag, status, body);
        };
    };
    mqui_file_outcome failed;
    failed.reason = "line 3: unknown section: foo";
    Seen s = exchange([&] { return mqusbsrv_ui_config_import(h, "/a"); }, outcome(MQUI_STATUS_FAILED, failed));
    EXPECT_EQ(s.event, MQUI_EVENT_RESPONSE);
    EXPECT_EQ(s.status, MQUI_STATUS_FAILED);
    EXPECT_EQ(s.reason, "line 3: unknown section: foo");
    EXPECT_EQ(s.left_out, 0u);
    EXPECT_TRUE(s.listed.empty());

    mqui_file_outcome left;
    left.left_out = 3;
    left.listed = {"device serial \"a b\" of server h: its serial holds a blank", "second"};
    s = exchange([&] { return mqusbsrv_ui_config_export(h, "/b"); }, outcome(MQUI_STATUS_OK, left));
    EXPECT_EQ(s.status, MQUI_STATUS_OK);
    EXPECT_EQ(s.reason, "");
    EXPECT_EQ(s.left_out, 3u);
    EXPECT_EQ(s.listed, (std::vector<std::string>{std::string(left.listed[0]), "second"}));

    // A reply of the status alone: the readers must give an empty reason and zero entries,
    // whatever the status.
    for (uint8_t st : {MQUI_STATUS_OK, MQUI_STATUS_FAILED}) {
        s = exchange([&] { return mqusbsrv_ui_config_export(h, "/b"); },
                     [st](uint32_t tag) { return reply(tag, st); });
        EXPECT_EQ(s.status, st);
        EXPECT_EQ(s.body_size, 0u);
        EXPECT_EQ(s.reason, "");
        EXPECT_EQ(s.left_out, 0u);
    }
    // Other commands have no outcome to read.
    s = exchange([&] { return mqusbsrv_ui_set_ping(h, 30, 0); }, [](uint32_t tag) { return reply(tag, 1); });
    EXPECT_EQ(s.reason, "");
}

// Each case replies with a body that breaks the shape its command expects. The library must report
// ERROR and drop the request, leaving none pending, instead of waiting for more bytes.
TEST_F(MquiLib, MalformedRepliesEndTheirRequest)
{
    connected();
    struct Case {
        const char *name;
        std::function<int()> fn;
        std::function<bytes(uint32_t)> answer;
        int event;
        // Zero in every case: a malformed reply ends its own request and leaves nothing behind.
        size_t pending_after;
    } cases[] = {
        {"list not a multiple of 5", [&] { return mqusbsrv_ui_server_list(h); },
         [](uint32_t t) { return reply(t, 0, {1, 0, 0, 0}); }, MQUI_EVENT_ERROR, 0},
        {"empty payload", [&] { return mqusbsrv_ui_server_connect(h, 1); },
         [](uint32_t t) { return frame(MQUI_RESPONSE, t, {}); }, MQUI_EVENT_ERROR, 0},
        {"getid body of 3", [&] { return mqusbsrv_ui_server_getid(h, "a", 1); },
         [](uint32_t t) { return reply(t, 0, {1, 2, 3}); }, MQUI_EVENT_ERROR, 0},
        {"state body of 3", [&] { return mqusbsrv_ui_server_get_state(h, 1); },
         [](uint32_t t) { return reply(t, 0, {1, 2, 3}); }, MQUI_EVENT_ERROR, 0},
        {"device info serial past the end", [&] { return mqusbsrv_ui_device_get_info(h, 1, 2); },
         [](uint32_t t) {
             bytes b(26, 0);
             // 26 bytes, all zero except a serial length of 200, which reaches far past the end of
             // the body.
             b[22] = 200; // serial length, behind ids, location, holder and flags
             return reply(t, 0, b);
         },
         MQUI_EVENT_ERROR, 0},
        {"device list of 6 bytes", [&] { return mqusbsrv_ui_device_list(h, 1); },
         [](uint32_t t) { return reply(t, 0, {1, 0, 0, 0, 2, 0}); }, MQUI_EVENT_ERROR, 0},
        {"ping with a body", [&] { return mqusbsrv_ui_set_ping(h, 3, 1); },
         [](uint32_t t) { return reply(t, 0, {0}); }, MQUI_EVENT_ERROR, 0},
        // Replies come in request order: a foreign tag ends the oldest
        // request.
        {"unknown tag", [&] { return mqusbsrv_ui_server_connect(h, 1); },
         [](uint32_t t) { return reply(t + 100, 0); }, MQUI_EVENT_ERROR, 0},
        {"tag 0", [&] { return mqusbsrv_ui_server_connect(h, 1); },
         [](uint32_t) { return reply(0, 0); }, MQUI_EVENT_ERROR, 0},
        {"dscv host past the end", [&] { return mqusbsrv_ui_discovered_server_info(h, 1); },
         [](uint32_t t) { return reply(t, 0, {9, 'a', 0, 0}); }, MQUI_EVENT_ERROR, 0},
    };
    for (const Case &c : cases) {
        Seen s = exchange(c.fn, c.answer);
        EXPECT_EQ(s.event, c.event) << c.name;
        EXPECT_EQ(mqusbsrv_ui_pending_count(h), c.pending_after) << c.name;
    }
    // Two requests pending, a reply with a foreign tag: the older one ends,
    // the newer one still gets its reply.
    ASSERT_EQ(mqusbsrv_ui_server_connect(h, 1), 0);
    ASSERT_EQ(mqusbsrv_ui_server_get_state(h, 1), 0);
    mqui_hdr h1, h2;
    bytes p;
    ASSERT_TRUE(read_request(&h1, &p));
    ASSERT_TRUE(read_request(&h2, &p));
    // The tag belongs to neither request; since replies come in request order, the older request
    // with h1's tag ends with ERROR and h2's stays pending.
    send(reply(h1.tag + 1000, 0));
    run_until(seen.size() + 1);
    EXPECT_EQ(seen.back().event, MQUI_EVENT_ERROR);
    EXPECT_EQ(mqusbsrv_ui_pending_count(h), 1u);
    // The newer request is still matched by its own tag after the error.
    send(reply(h2.tag, 0, {4, 0}));
    run_until(seen.size() + 1);
    EXPECT_EQ(seen.back().event, MQUI_EVENT_RESPONSE);
    EXPECT_EQ(seen.back().command, MQUI_CMD_SERVER_GET_STATE);
    EXPECT_EQ(mqusbsrv_ui_pending_count(h), 0u);
    // The stream is still in step: a good reply is delivered.
    Seen s = exchange([&] { return mqusbsrv_ui_callback_disable(h); }, [](uint32_t t) { return reply(t, 0); });
    EXPECT_EQ(s.event, MQUI_EVENT_RESPONSE);
    EXPECT_EQ(s.command, MQUI_CMD_CALLBACK_DISABLE);
}

// The cap is checked on the length in the header alone, before any payload arrives.
TEST_F(MquiLib, PayloadSizeCap)
{
    connected();
    // At the cap: accepted, the library waits for the payload.
    bytes hdr;
    put(hdr, uint32_t(MQUI_NOTIFY_SERVER_ADDED));
    put(hdr, uint32_t(0));
    put(hdr, uint32_t(MQUI_MAX_PAYLOAD));
    // A header announcing a payload of exactly MQUI_MAX_PAYLOAD: the library accepts it and waits
    // for the bytes, so no event may follow.
    send(hdr);
    run_quiet();
    mqusbsrv_ui_free(h);
    h = nullptr;
    close(cfd);
    // Cleared so that connected() once more finds CONNECTED as the only event.
    seen.clear();
    // One byte above: an error at once.
    connected();
    hdr.clear();
    put(hdr, uint32_t(MQUI_RESPONSE));
    put(hdr, uint32_t(1));
    put(hdr, uint32_t(MQUI_MAX_PAYLOAD + 1));
    send(hdr);
    // Two events: CONNECTED, then the ERROR for a length one byte over the cap, before any payload
    // is sent.
    run_until(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].event, MQUI_EVENT_ERROR);
    // Nothing more is read from a stream out of step.
    send(reply(1, 0));
    run_quiet();
}

TEST_F(MquiLib, RepliesInOneReadAndAFrameInPieces)
{
    connected();
    // Three requests on a fresh handle get tags 1, 2 and 3, which the hand-built replies below
    // rely on.
    ASSERT_EQ(mqusbsrv_ui_server_connect(h, 1), 0);
    ASSERT_EQ(mqusbsrv_ui_server_connect(h, 2), 0);
    ASSERT_EQ(mqusbsrv_ui_server_get_state(h, 3), 0);
    mqui_hdr hdr;
    bytes p;
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(read_request(&hdr, &p));
    bytes both = reply(1, 0);
    bytes second = reply(2, MQUI_STATUS_ALREADY);
    both.insert(both.end(), second.begin(), second.end());
    // Two replies in one write must both be delivered, in order, from that single read.
    send(both);
    run_until(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].tag, 1u);
    EXPECT_EQ(seen[2].tag, 2u);
    EXPECT_EQ(seen[2].status, MQUI_STATUS_ALREADY);
    // 15 bytes: a 12-byte header, one status byte and a two-byte body, sent as three pieces of 5.
    const bytes f = reply(3, 0, {4, 0});
    for (size_t i = 0; i < f.size(); i += 5) {
        send(bytes(f.begin() + i, f.begin() + std::min(f.size(), i + 5)));
        // After the first two pieces (5 and 10 bytes) nothing may be delivered; the event only
        // comes once the last piece completes the frame.
        if (i + 5 < f.size())
            run_quiet();
    }
    run_until(4);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3].body, (bytes{4, 0}));
}

TEST_F(MquiLib, Notifications)
{
    connected();
    // Notifications carry tag 0 in their header.
    auto n = [](uint32_t kind, const bytes &payload) { return frame(kind, 0, payload); };
    struct Case {
        const char *name;
        bytes frame;
        bool delivered;
        std::function<void(const mqusbsrv_ui_notification &)> check;
    } cases[] = {
        {"server added", n(1, {4, 0, 0, 0, 1}), true,
         [](auto &r) {
             EXPECT_EQ(r.kind, MQUI_NK_SERVER_ADDED);
             EXPECT_EQ(r.id, 4u);
             EXPECT_EQ(r.callback, 1);
         }},
        {"server added short", n(1, {4, 0, 0, 0}), false, nullptr},
        {"server removed", n(2, {4, 0, 0, 0}), true, [](auto &r) { EXPECT_EQ(r.kind, MQUI_NK_SERVER_REMOVED); }},
        {"prop changed", n(3, {4, 0, 0, 0}), true, [](auto &r) { EXPECT_EQ(r.kind, MQUI_NK_SERVER_PROP_CHANGED); }},
        {"state changed", n(4, {4, 0, 0, 0, 3, 6}), true,
         [](auto &r) {
             EXPECT_EQ(r.kind, MQUI_NK_SERVER_STATE_CHANGED);
             EXPECT_EQ(r.server.state, 3u);
             EXPECT_EQ(r.server.error, 6u);
         }},
        {"state changed short", n(4, {4, 0, 0, 0, 3}), false, nullptr},
        {"device state", n(5, {4, 0, 0, 0, 0x12, 0, 0, 0, 4, 0, 1}), true,
         [](auto &r) {
             EXPECT_EQ(r.kind, MQUI_NK_DEVICE_STATE_CHANGED);
             EXPECT_EQ(r.device.device_id, 0x12u);
             EXPECT_EQ(r.device.state, 4u);
             EXPECT_EQ(r.device.error, 0u);
             EXPECT_EQ(r.device.status, 1u);
         }},
        {"device state short", n(5, {4, 0, 0, 0, 0x12, 0, 0, 0, 4, 0}), false, nullptr},
        {"device removed", n(6, {4, 0, 0, 0, 0x12, 0, 0, 0}), true,
         [](auto &r) {
             EXPECT_EQ(r.kind, MQUI_NK_DEVICE_REMOVED);
             EXPECT_EQ(r.device.device_id, 0x12u);
         }},
        {"device added", n(8, {4, 0, 0, 0, 0x13, 0, 0, 0}), true,
         [](auto &r) {
             EXPECT_EQ(r.kind, MQUI_NK_DEVICE_ADDED);
             EXPECT_EQ(r.device.device_id, 0x13u);
         }},
        {"device id changed", n(9, {4, 0, 0, 0, 0x14, 0, 0, 0, 0x13, 0, 0, 0}), true,
         [](auto &r) {
             EXPECT_EQ(r.kind, MQUI_NK_DEVICE_ID_CHANGED);
             EXPECT_EQ(r.device.device_id, 0x14u);
             EXPECT_EQ(r.device.previous_id, 0x13u);
         }},
        {"discovered added", n(10, {9, 0, 0, 0}), true,
         [](auto &r) {
             EXPECT_EQ(r.kind, MQUI_NK_DISCOVERED_ADDED);
             EXPECT_EQ(r.id, 9u);
         }},
        {"discovered removed", n(11, {9, 0, 0, 0}), true,
         [](auto &r) { EXPECT_EQ(r.kind, MQUI_NK_DISCOVERED_REMOVED); }},
        {"port connected", n(12, bytes(12, 1)), false, nullptr},
        {"port disconnected", n(13, bytes(12, 1)), false, nullptr},
        {"connect verdict", n(14, {4, 0, 0, 0, 0x12, 0, 0, 0, 7, 1, 0, 0, 3, 11}), true,
         [](auto &r) {
             EXPECT_EQ(r.kind, MQUI_NK_DEVICE_CONNECT_VERDICT);
             EXPECT_EQ(r.id, 4u);
             EXPECT_EQ(r.verdict.device_id, 0x12u);
             // The tag is read from the four bytes 7, 1, 0, 0 as 0x107.
             EXPECT_EQ(r.verdict.tag, 0x107u);
             EXPECT_EQ(r.verdict.state, 3u);
             EXPECT_EQ(r.verdict.error, 11u);
         }},
        {"connect verdict short", n(14, {4, 0, 0, 0, 0x12, 0, 0, 0, 7, 1, 0, 0, 3}), false, nullptr},
        {"unknown", n(15, bytes(14, 1)), false, nullptr},
    };
    for (const Case &c : cases) {
        const size_t before = seen.size();
        send(c.frame);
        if (c.delivered) {
            run_until(before + 1);
            ASSERT_EQ(seen.size(), before + 1) << c.name;
            EXPECT_EQ(seen.back().event, MQUI_EVENT_NOTIFICATION) << c.name;
            c.check(seen.back().n);
        } else {
            // Dropped frames must leave the stream in step: the next case's frame is still
            // delivered.
            run_quiet();
        }
    }
}

TEST_F(MquiLib, CallbackRequestNotification)
{
    connected();
    // Host "client-host" (11 bytes): 528 bytes of payload.
    const bytes full = encoded([](mqui_writer &w) {
        // Encoded with the protocol's encoder so the expected size of 528 follows from the
        // encoding and not from a hand count.
        mqui_notification n;
        n.kind = MQUI_NOTIFY_CB_REQUEST;
        n.id = 6;
        n.host = "client-host";
        static const uint8_t text[] = {'h', 0, 'i', 0};
        n.text = text;
        return mqui_notification_encode(n, w);
    });
    ASSERT_EQ(full.size(), 528u);
    send(frame(MQUI_NOTIFY_CB_REQUEST, 0, full));
    run_until(2);
    ASSERT_EQ(seen.size(), 2u);
    const auto &r = seen[1].n;
    EXPECT_EQ(r.kind, MQUI_NK_CB_REQUEST);
    EXPECT_EQ(r.id, 6u);
    EXPECT_STREQ(r.cb.host, "client-host");
    EXPECT_EQ(r.cb.text[0], 'h');
    EXPECT_EQ(r.cb.text[2], 'i');
    // The text is copied into the record's fixed array and the rest of the array up to index 511
    // is zero.
    EXPECT_EQ(r.cb.text[4], 0);
    EXPECT_EQ(r.cb.text[511], 0);

    // Empty host; then a host length past the payload (dropped).
    send(frame(MQUI_NOTIFY_CB_REQUEST, 0, {6, 0, 0, 0, 0, 2, 0, 'x', 0}));
    run_until(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_STREQ(seen[2].n.cb.host, "");
    EXPECT_EQ(seen[2].n.cb.text[0], 'x');
    // The length 40 points past a seven-byte payload; the frame is dropped with no event and no
    // error.
    send(frame(MQUI_NOTIFY_CB_REQUEST, 0, {6, 0, 0, 0, 40, 0, 0}));
    run_quiet();
}

TEST_F(MquiLib, EndOfFileAfterBufferedFrames)
{
    connected();
    ASSERT_EQ(mqusbsrv_ui_server_connect(h, 1), 0);
    mqui_hdr hdr;
    bytes p;
    ASSERT_TRUE(read_request(&hdr, &p));
    // The reply and the end of file arrive back to back. The buffered reply must still be
    // delivered before CLOSED.
    send(reply(hdr.tag, 0));
    close(cfd);
    // Set to -1 so TearDown does not close the socket again.
    cfd = -1;
    run_until(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].event, MQUI_EVENT_RESPONSE);
    EXPECT_EQ(seen[2].event, MQUI_EVENT_CLOSED);
}

TEST_F(MquiLib, LoopBreakHandlesOneFramePerRead)
{
    connected();
    for (uint32_t i = 1; i <= 2; i++)
        ASSERT_EQ(mqusbsrv_ui_server_connect(h, i), 0);
    mqui_hdr hdr;
    bytes p;
    ASSERT_TRUE(read_request(&hdr, &p));
    ASSERT_TRUE(read_request(&hdr, &p));
    // Breaks the loop from inside the first response's callback.
    on_seen = [&](const Seen &s) {
        if (s.event == MQUI_EVENT_RESPONSE)
            mqusbsrv_ui_loop_break(h);
    };
    bytes both = reply(1, 0);
    bytes second = reply(2, 0);
    both.insert(both.end(), second.begin(), second.end());
    // Both replies in one write; the break must stop the library after the first frame of that
    // read.
    send(both);
    run_until(2);
    EXPECT_EQ(seen.size(), 2u);
    // The second reply is still buffered, unhandled, so its request remains pending.
    EXPECT_EQ(mqusbsrv_ui_pending_count(h), 1u);
}

TEST_F(MquiLib, FreeWithRequestsPending)
{
    connected();
    ASSERT_EQ(mqusbsrv_ui_server_list(h), 0);
    ASSERT_EQ(mqusbsrv_ui_device_get_info(h, 1, 2), 0);
    // Both requests are still pending when TearDown frees the handle; no reply is ever sent for
    // them.
    EXPECT_EQ(mqusbsrv_ui_pending_count(h), 2u);
    // TearDown frees the handle with both pending (checked under ASan).
}

TEST(MquiAlloc, NoDaemonOrAPeerNotRunningAsRoot)
{
    event_base *base = event_base_new();
    const std::string path = socket_path() + ".none";
    unlink(path.c_str());
    // No socket file at the path: alloc fails and returns null.
    EXPECT_EQ(mqusbsrv_ui_alloc_path(base, path.c_str(), nullptr, nullptr), nullptr);

    // A listener that is not root: its name is a squatter's.
    const std::string dir = std::string(TEST_SCRATCH) + "/mqui-squat-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0777);
    // mkdir's mode is masked by the umask, so chmod is needed to let the child, running as uid
    // 65534, create its socket here.
    chmod(dir.c_str(), 0777);
    const std::string squat = dir + "/sock";
    int ready[2];
    // The pipe tells the parent the child is listening, so alloc cannot run before the squatting
    // socket exists.
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        // Dropping to 65534 needs root. If it fails the child exits with 2, and the parent's read
        // below sees end of file and fails the test.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        const int s = listen_at(squat);
        if (s < 0)
            _exit(3);
        (void)!write(ready[1], "r", 1);
        const int c = accept(s, nullptr, nullptr);
        char b;
        // Until the other end goes: nothing may have been written to us.
        const ssize_t got = c >= 0 ? read(c, &b, 1) : -1;
        // read returns 0 only once the library has closed its end without writing anything. So
        // exit status 0 means the library connected, found a peer that is not root, and closed
        // without writing; any byte read gives 4.
        _exit(got == 0 ? 0 : 4);
    }
    close(ready[1]);
    char r;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    close(ready[0]);
    // The library must refuse this peer, because its owner is not root.
    EXPECT_EQ(mqusbsrv_ui_alloc_path(base, squat.c_str(), nullptr, nullptr), nullptr);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    unlink(squat.c_str());
    rmdir(dir.c_str());
    event_base_free(base);
}

// The words the front ends show: every command has its own, without a
// number; a refusal for lack of rights names who has them; status 11 to a
// device connect asks for a password and is no such refusal.
TEST(MquiWords, CommandsAndRightsRefusals)
{
    std::vector<std::string> seen;
    // Every known command from 0 through MQUI_CMD_CALLBACK_DISABLE must have its own text, without
    // digits and not shared with any other command.
    for (uint32_t c = 0; c <= MQUI_CMD_CALLBACK_DISABLE; c++) {
        if (!mqui_command_known(c))
            continue;
        const std::string text = mqusbsrv_ui_command_text(c);
        EXPECT_EQ(text.find_first_of("0123456789"), std::string::npos) << c << ": " << text;
        EXPECT_EQ(std::find(seen.begin(), seen.end(), text), seen.end()) << c << ": " << text;
        seen.push_back(text);
    }
    struct Case {
        uint32_t command;
        uint8_t status;
        bool refused;
        const char *text;
    } cases[] = {
        {MQUI_CMD_SERVER_ADD, MQUI_STATUS_AUTH_REQUIRED, true,
         "You lack the rights to add a server: that is for root and the members of the control group."},
        {MQUI_CMD_SERVER_SET_PROP, MQUI_STATUS_AUTH_REQUIRED, true,
         "You lack the rights to change the server's properties: that is for root and the members of the control "
         "group."},
        {MQUI_CMD_CONFIG_EXPORT, MQUI_STATUS_AUTH_REQUIRED, true,
         "You lack the rights to export the settings: that is for root only."},
        {MQUI_CMD_SERVER_ADD, MQUI_STATUS_FAILED, false, nullptr},
        {MQUI_CMD_DEVICE_CONNECT, MQUI_STATUS_AUTH_REQUIRED, false, nullptr},
        {MQUI_CMD_DEVICE_DISCONNECT, MQUI_STATUS_AUTH_REQUIRED, false, nullptr},
    };
    for (const Case &k : cases) {
        // Zero-initialised; only command and status are filled in, which is all the rights check
        // reads here.
        mqusbsrv_ui_response r{};
        r.command = k.command;
        r.status = k.status;
        // AUTH_REQUIRED counts as a refusal for rights, except on device connect and disconnect; a
        // FAILED status is never such a refusal.
        EXPECT_EQ(mqusbsrv_ui_refused_for_rights(&r), k.refused) << k.command;
        if (!k.text)
            continue;
        char buf[256];
        // Writes the rights text into buf; the texts checked all fit within its 256 bytes.
        mqusbsrv_ui_rights_text(k.command, buf, sizeof buf);
        EXPECT_STREQ(buf, k.text);
    }
}

} // namespace
