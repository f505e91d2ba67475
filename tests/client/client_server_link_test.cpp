// A server record's connection and step machine against scripted servers on
// the loopback: handshake checks, the server-password answer, the data-phase
// framing (split reads, sizes, unknown types), ping options and pings,
// graceful close, end of file with reconnect, a name that does not
// resolve, attempts that fail in every way being retried, a server silent
// for its own time-out and a server that reads nothing.
#include <gtest/gtest.h>

#include "client/net.h"
#include "client_server_util.h"
#include "testbed/testbed.h"

using namespace server_test;

namespace {

constexpr uint32_t kGranted = 0x3FE & OPT_GRANTABLE; // what a server grants the client by default

// Reads the client's handshake; checks its fixed fields.
bool read_handshake(FakeServer &srv, int fd, uint32_t *options = nullptr)
{
    uint8_t rec[NET_HANDSHAKE_SIZE];
    if (!read_exact(fd, rec, sizeof rec)) {
        srv.fail("no handshake");
        return false;
    }
    const net_handshake h = net_handshake_decode(rec);
    if (h.version != NET_PROTOCOL_VERSION || std::string(h.version_text) != "6.2.0.5")
        srv.fail("bad handshake");
    if (options)
        *options = h.options;
    return true;
}

// Runs the loop until the record reaches `state` (and `error`).
::testing::AssertionResult reaches(Ctx &c, mvsrv_server *s, uint32_t state, uint32_t error, int ms = 10000)
{
    if (c.run_until([&] { return s->state == state && s->error == error; }, ms))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "state " << s->state << " error " << s->error << ", wanted " << state
                                         << "/" << error << "\n"
                                         << c.log();
}

struct StepCase {
    const char *name;
    uint32_t version;
    uint32_t options;                 // granted in the reply
    std::vector<uint8_t> after;       // sent after the reply (data phase)
    bool split;                       // one byte at a time
    uint32_t state, error;            // where the record ends
    uint32_t list_complete;
    const char *log;                  // a line that must be logged ("" none)
};

class Steps : public ::testing::TestWithParam<StepCase> {};

TEST_P(Steps, RecordEndsWhereTheServerLeadsIt)
{
    const StepCase &k = GetParam();
    FakeServer srv([&](int fd, int n) {
        if (n != 0)
            return;
        uint32_t asked = 0;
        if (!read_handshake(srv, fd, &asked))
            return;
        if (asked != MVSRV_NET_OPTIONS)
            srv.fail("asked " + std::to_string(asked));
        const auto bytes = cat({handshake_reply(k.version, k.options), k.after});
        k.split ? write_split(fd, bytes) : write_all(fd, bytes);
        wait_closed(fd, 3000);
    });
    Ctx c;
    mvsrv_server *s = c.add("127.0.0.1", srv.port());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(mvsrv_server_connect(s), 0);
    EXPECT_EQ(s->state, MVSRV_SERVER_CONNECTING);
    EXPECT_TRUE(reaches(c, s, k.state, k.error));
    EXPECT_TRUE(c.run_until([&] { return s->list_complete == k.list_complete; }, 3000)) << c.log();
    if (k.state == MVSRV_SERVER_ERROR) {
        // Reset: no connection, back to the handshake step, reconnect armed.
        EXPECT_EQ(s->conn, nullptr);
        EXPECT_EQ(s->step, MVSRV_STEP_HANDSHAKE);
        EXPECT_TRUE(evtimer_pending(s->reconnect_tmr, nullptr));
    }
    if (*k.log) {
        EXPECT_TRUE(c.logged(k.log)) << c.log();
    }
    EXPECT_EQ(srv.failures(), "");
}

const std::vector<uint8_t> kListEnd = packet(PKT_DEVICE_LIST_END, 8);

INSTANTIATE_TEST_SUITE_P(
    Link, Steps,
    ::testing::Values(
        StepCase{"DataPhase", NET_PROTOCOL_VERSION, kGranted, kListEnd, false, MVSRV_SERVER_CONNECTED, 0, 1,
                 "server version: 0x50102, '6.2.0.12'"},
        StepCase{"SplitReads", NET_PROTOCOL_VERSION, kGranted,
                 cat({packet(PKT_PING, 8), packet(9, 12, le32(7)), kListEnd}), true, MVSRV_SERVER_CONNECTED, 0, 1,
                 " unknown command: 9"},
        StepCase{"OlderVersion", 0x00050101, kGranted, {}, false, MVSRV_SERVER_ERROR, MVSRV_ERR_VERSION, 0, ""},
        StepCase{"SizeBelowHeader", NET_PROTOCOL_VERSION, kGranted, packet(PKT_PING, 4), false,
                 MVSRV_SERVER_ERROR, MVSRV_ERR_FAILED, 0, " network protocol error, server 127.0.0.1:"},
        // Refused at once, before any body could arrive.
        StepCase{"SizeAboveCap", NET_PROTOCOL_VERSION, kGranted, packet(PKT_URB, NET_MAX_PACKET_SIZE + 1), false,
                 MVSRV_SERVER_ERROR, MVSRV_ERR_FAILED, 0, " network protocol error"},
        StepCase{"BelowTypeMinimum", NET_PROTOCOL_VERSION, kGranted, packet(PKT_PING_OPTIONS, 12, le32(1)), false,
                 MVSRV_SERVER_ERROR, MVSRV_ERR_FAILED, 0, " network protocol error"},
        // Streamed data for no stream of this client is dropped.
        StepCase{"StrayReadAheadDropped", NET_PROTOCOL_VERSION, kGranted,
                 cat({packet(PKT_DATA_URB, 50, std::vector<uint8_t>(42)), kListEnd}), false,
                 MVSRV_SERVER_CONNECTED, 0, 1, "skipping seq=0x0"},
        StepCase{"StrayIsoDataDropped", NET_PROTOCOL_VERSION, kGranted,
                 cat({packet(PKT_ISO_DATA, 28, std::vector<uint8_t>(20)), kListEnd}), false,
                 MVSRV_SERVER_CONNECTED, 0, 1, "pipe not found"},
        StepCase{"CloseGracefully", NET_PROTOCOL_VERSION, kGranted, packet(PKT_CLOSE_GRACEFULLY, 8), false,
                 MVSRV_SERVER_ERROR, MVSRV_ERR_SERVER_DOWN, 0, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Link, TlsRequiredButNotGranted)
{
    FakeServer srv([&](int fd, int n) {
        uint32_t asked = 0;
        if (n != 0 || !read_handshake(srv, fd, &asked))
            return;
        if (asked != (MVSRV_NET_OPTIONS | OPT_SSL))
            srv.fail("asked " + std::to_string(asked));
        write_all(fd, handshake_reply(NET_PROTOCOL_VERSION, kGranted));
        wait_closed(fd, 3000);
    });
    Ctx c;
    mvsrv_server *s = c.add("127.0.0.1", srv.port());
    s->flags |= MVSRV_SERVER_F_TLS;
    ASSERT_EQ(mvsrv_server_connect(s), 0);
    EXPECT_TRUE(reaches(c, s, MVSRV_SERVER_ERROR, MVSRV_ERR_TLS));
    EXPECT_TRUE(c.logged("server don't use SSL certificate"));
    EXPECT_EQ(srv.failures(), "");
}

TEST(Link, ServerPasswordRightAndWrong)
{
    for (bool right : {true, false}) {
        FakeServer srv([&](int fd, int n) {
            if (n != 0 || !read_handshake(srv, fd))
                return;
            uint8_t challenge[20], answer[20];
            for (int i = 0; i < 20; i++)
                challenge[i] = uint8_t(i * 7 + 1);
            write_all(fd, cat({handshake_reply(NET_PROTOCOL_VERSION, kGranted | OPT_PASSWORD),
                               std::vector<uint8_t>(challenge, challenge + 20)}));
            if (!read_exact(fd, answer, 20)) {
                srv.fail("no answer");
                return;
            }
            const bool ok = net_challenge_check(challenge, "pw-1", answer);
            if (ok != right)
                srv.fail("answer check gave " + std::to_string(ok));
            const uint8_t status = ok ? 0 : 1;
            write_all(fd, cat({{status}, ok ? kListEnd : std::vector<uint8_t>{}}));
            wait_closed(fd, 3000);
        });
        Ctx c;
        mvsrv_server *s = c.add("127.0.0.1", srv.port());
        mvsrv_server_set_password(s, right ? "pw-1" : "pw-2");
        ASSERT_EQ(mvsrv_server_connect(s), 0);
        if (right) {
            EXPECT_TRUE(reaches(c, s, MVSRV_SERVER_CONNECTED, 0));
            EXPECT_TRUE(c.run_until([&] { return s->list_complete == 1; }, 3000));
            EXPECT_EQ(s->answer_sent, 0u);
        } else {
            EXPECT_TRUE(reaches(c, s, MVSRV_SERVER_ERROR, MVSRV_ERR_AUTH));
            EXPECT_TRUE(c.logged(" server 127.0.0.1:" + std::to_string(srv.port()) + " authentication is failed"));
        }
        EXPECT_EQ(srv.failures(), "");
    }
}

TEST(Link, PingOptionsAreClampedAndKeepAlivePingsFlow)
{
    struct Case {
        uint32_t interval, timeout, want_interval, want_timeout;
    };
    const Case cases[] = {{0, 0, 1, 2}, {30, 20, 30, 31}, {0xFFFFFFFF, 5, 0xFFFFFFFE, 0xFFFFFFFF}, {1, 3, 1, 3}};
    for (const Case &k : cases) {
        std::atomic<int> pings{0};
        FakeServer srv([&](int fd, int n) {
            if (n != 0 || !read_handshake(srv, fd))
                return;
            uint8_t opt[NET_PING_OPTIONS_SIZE];
            net_ping_options_encode(k.interval, k.timeout, opt);
            write_all(fd, cat({handshake_reply(NET_PROTOCOL_VERSION, kGranted | OPT_PING_OPTIONS),
                               std::vector<uint8_t>(opt, opt + sizeof opt), kListEnd}));
            // The client answers the options with a ping at once, then pings
            // every interval while the line is quiet.
            uint8_t hdr[8];
            while (pings < 3 && read_exact(fd, hdr, 8, 5000)) {
                const net_packet_header h = net_packet_header_decode(hdr);
                if (h.type != PKT_PING || h.size != 8) {
                    srv.fail("not a ping");
                    return;
                }
                pings++;
                write_all(fd, packet(PKT_PING, 8));
            }
            wait_closed(fd, 1000);
        });
        Ctx c;
        mvsrv_server *s = c.add("127.0.0.1", srv.port());
        ASSERT_EQ(mvsrv_server_connect(s), 0);
        ASSERT_TRUE(reaches(c, s, MVSRV_SERVER_CONNECTED, 0));
        ASSERT_TRUE(c.run_until([&] { return s->list_complete == 1; }, 3000));
        EXPECT_EQ(s->ping_interval, k.want_interval);
        EXPECT_EQ(s->timeout, k.want_timeout);
        EXPECT_TRUE(s->options & OPT_KEEPALIVE);
        // With an interval of 1 s, three pings within a few seconds.
        const int want = k.want_interval == 1 ? 3 : 1;
        EXPECT_TRUE(c.run_until([&] { return pings >= want; }, 6000)) << pings << "\n" << c.log();
        EXPECT_EQ(s->state, MVSRV_SERVER_CONNECTED);
        EXPECT_EQ(srv.failures(), "");
        mvsrv_server_disconnect(s, 1);
    }
}

TEST(Link, WithoutKeepAliveNoTimerRuns)
{
    FakeServer srv([&](int fd, int n) {
        if (n != 0 || !read_handshake(srv, fd))
            return;
        write_all(fd, cat({handshake_reply(NET_PROTOCOL_VERSION, kGranted & ~OPT_KEEPALIVE), kListEnd}));
        uint8_t b;
        if (read_exact(fd, &b, 1, 2500))
            srv.fail("the client sent something");
        wait_closed(fd, 5000);
    });
    Ctx c;
    c.ctx.keepalive_timeout = 1;
    c.ctx.ping_interval = 1;
    mvsrv_server *s = c.add("127.0.0.1", srv.port());
    ASSERT_EQ(mvsrv_server_connect(s), 0);
    ASSERT_TRUE(reaches(c, s, MVSRV_SERVER_CONNECTED, 0));
    EXPECT_FALSE(evtimer_pending(s->timeout_tmr, nullptr));
    EXPECT_FALSE(evtimer_pending(s->ping_tmr, nullptr));
    c.run_for(2500);
    EXPECT_EQ(s->state, MVSRV_SERVER_CONNECTED) << c.log();
    EXPECT_EQ(srv.failures(), "");
}

TEST(Link, SilentServerTimesOutWithTheFrontEndsValue)
{
    FakeServer srv([&](int fd, int n) {
        if (n != 0 || !read_handshake(srv, fd))
            return;
        wait_closed(fd, 5000); // never answers
    });
    Ctx c;
    c.ctx.keepalive_timeout = 1; // a front end's value replaces the 60 s
    mvsrv_server *s = c.add("127.0.0.1", srv.port());
    ASSERT_EQ(mvsrv_server_connect(s), 0);
    ASSERT_TRUE(reaches(c, s, MVSRV_SERVER_HANDSHAKE, 0));
    EXPECT_TRUE(reaches(c, s, MVSRV_SERVER_ERROR, MVSRV_ERR_TIMEOUT, 5000));
    EXPECT_TRUE(c.logged("server 127.0.0.1:" + std::to_string(srv.port()) + " timeout"));
}

TEST(Link, EndOfFileResetsAndTheRecordDialsAgainAfterFiveSeconds)
{
    FakeServer srv([&](int fd, int n) {
        if (!read_handshake(srv, fd))
            return;
        if (n == 0)
            return; // accepts and closes
        write_all(fd, cat({handshake_reply(NET_PROTOCOL_VERSION, kGranted), kListEnd}));
        wait_closed(fd, 8000);
    });
    Ctx c;
    mvsrv_server *s = c.add("127.0.0.1", srv.port());
    ASSERT_EQ(mvsrv_server_connect(s), 0);
    ASSERT_TRUE(reaches(c, s, MVSRV_SERVER_ERROR, MVSRV_ERR_NONE));
    const auto failed = std::chrono::steady_clock::now();
    EXPECT_EQ(s->conn, nullptr);
    // Disconnecting a record that waits for its reconnect changes nothing.
    EXPECT_EQ(mvsrv_server_disconnect(s, 0), 0);
    EXPECT_TRUE(evtimer_pending(s->reconnect_tmr, nullptr));
    ASSERT_TRUE(reaches(c, s, MVSRV_SERVER_CONNECTED, 0, 12000));
    const auto waited = std::chrono::steady_clock::now() - failed;
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    EXPECT_EQ(srv.accepted(), 2);
    // A disconnect stops it for good.
    EXPECT_EQ(mvsrv_server_disconnect(s, 0), 0);
    EXPECT_EQ(s->state, MVSRV_SERVER_IDLE);
    EXPECT_EQ(s->conn, nullptr);
    EXPECT_FALSE(evtimer_pending(s->reconnect_tmr, nullptr));
    EXPECT_EQ(mvsrv_server_connect(s), 0);
    EXPECT_TRUE(reaches(c, s, MVSRV_SERVER_CONNECTED, 0));
    EXPECT_EQ(srv.failures(), "");
}

TEST(Link, NameThatDoesNotResolveGivesErrorFiveAndRetries)
{
    Ctx c;
    // A name server that never answers (a socket of the test's own).
    const int ns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ns, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(ns, reinterpret_cast<sockaddr *>(&a), &len);
    const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    ASSERT_EQ(evdns_base_nameserver_ip_add(c.ctx.dns, addr.c_str()), 0);
    evdns_base_set_option(c.ctx.dns, "timeout:", "0.2");
    evdns_base_set_option(c.ctx.dns, "attempts:", "1");

    mvsrv_server *s = c.add("no-such-host.invalid", 33000);
    ASSERT_EQ(mvsrv_server_connect(s), 0);
    EXPECT_EQ(s->state, MVSRV_SERVER_CONNECTING);
    ASSERT_TRUE(reaches(c, s, MVSRV_SERVER_ERROR, MVSRV_ERR_RESOLVE, 5000));
    EXPECT_TRUE(evtimer_pending(s->reconnect_tmr, nullptr));
    // The next attempt 5 s later fails the same way.
    ASSERT_TRUE(reaches(c, s, MVSRV_SERVER_CONNECTING, 0, 7000));
    EXPECT_TRUE(reaches(c, s, MVSRV_SERVER_ERROR, MVSRV_ERR_RESOLVE, 5000));
    // A disconnect while the name is being looked up cancels the look-up;
    // its late answer finds no connection, and nothing is retried.
    mvsrv_server_disconnect(s, 0); // waits for the reconnect: unchanged
    event_del(s->reconnect_tmr);
    ASSERT_EQ(mvsrv_server_connect(s), 0);
    ASSERT_NE(s->lookup, nullptr);
    EXPECT_EQ(mvsrv_server_disconnect(s, 0), 0);
    EXPECT_EQ(s->lookup, nullptr);
    c.run_for(600);
    EXPECT_EQ(s->state, MVSRV_SERVER_IDLE);
    EXPECT_EQ(s->error, 0u);
    close(ns);
}

TEST(Link, ConnectOnAConnectedRecordAndOnACallingInRecord)
{
    FakeServer srv([&](int fd, int n) {
        if (n != 0 || !read_handshake(srv, fd))
            return;
        write_all(fd, cat({handshake_reply(NET_PROTOCOL_VERSION, kGranted), kListEnd}));
        wait_closed(fd, 5000);
    });
    Ctx c;
    mvsrv_server *s = c.add("127.0.0.1", srv.port());
    ASSERT_EQ(mvsrv_server_connect(s), 0);
    EXPECT_EQ(mvsrv_server_connect(s), 0); // under way
    ASSERT_TRUE(reaches(c, s, MVSRV_SERVER_CONNECTED, 0));
    EXPECT_EQ(mvsrv_server_connect(s), 2);
    EXPECT_EQ(mvsrv_server_connect(nullptr), 1);
    ASSERT_EQ(mvsrv_server_alloc_with_id(&c.ctx, "127.0.0.1", srv.port(), 1, 1), 0);
    EXPECT_EQ(mvsrv_server_connect(mvsrv_server_get(&c.ctx, 1)), 1);
    EXPECT_EQ(mvsrv_server_disconnect(nullptr, 0), 1);
}

} // namespace

namespace {

TEST(Link, GracefulCloseSendsTheClosePacketAndFreesTheRecordASecondLater)
{
    std::atomic<bool> got_close{false};
    FakeServer srv([&](int fd, int n) {
        if (n != 0 || !read_handshake(srv, fd))
            return;
        write_all(fd, cat({handshake_reply(NET_PROTOCOL_VERSION, kGranted), kListEnd}));
        uint8_t hdr[8];
        if (!read_exact(fd, hdr, 8)) {
            srv.fail("no close packet");
            return;
        }
        const net_packet_header h = net_packet_header_decode(hdr);
        got_close = h.type == PKT_CLOSE_GRACEFULLY && h.size == 8;
        wait_closed(fd, 5000);
    });
    Ctx c;
    mvsrv_server *s = c.add("127.0.0.1", srv.port(), 4);
    ASSERT_EQ(mvsrv_server_connect(s), 0);
    ASSERT_TRUE(reaches(c, s, MVSRV_SERVER_CONNECTED, 0));
    ASSERT_EQ(mvsrv_server_close_gracefully(s), 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.run_until([&] { return mvsrv_server_get(&c.ctx, 4) == nullptr; }, 5000)) << c.log();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_TRUE(srv.failures().empty()) << srv.failures();
    EXPECT_TRUE(got_close);
}

// The settings applied at start: a record per configured server that is not
// a callback entry, under the entry's id, with its password and TLS flag;
// only automatic (and unset) entries are dialled.
TEST(Link, ConfiguredServersGetRecordsAndTheAutomaticOnesAreDialled)
{
    std::atomic<int> handshakes{0};
    FakeServer srv([&](int fd, int) {
        if (!read_handshake(srv, fd))
            return;
        handshakes++;
        write_all(fd, cat({handshake_reply(NET_PROTOCOL_VERSION, kGranted), kListEnd}));
        wait_closed(fd, 5000);
    });
    Ctx c;
    mvsrv_conf *conf = c.ctx.conf;
    conf->log_type = CONF_LOG_FILE; // keeps the lines away from the system log
    snprintf(conf->log_file, sizeof conf->log_file, "%s/client.log", testbed::scratch_dir().c_str());
    conf->ssl_require = 1;
    struct Entry {
        uint32_t type, id;
        const char *host;
        const char *password;
        uint32_t ssl;
    };
    const Entry entries[] = {
        {CONF_SERVER_AUTO, 12, "127.0.0.1", "pw", CONF_SSL_NO},
        {CONF_SERVER_MANUAL, 3, "manual.example", "", CONF_SSL_DEFAULT},
        {CONF_SERVER_CALLBACK, 5, "0.0.0.0", "", CONF_SSL_DEFAULT},
    };
    mvsrv_conf_server **tail = &conf->servers;
    for (const Entry &e : entries) {
        auto *s = static_cast<mvsrv_conf_server *>(calloc(1, sizeof(mvsrv_conf_server)));
        s->type = e.type;
        s->server_id = e.id;
        snprintf(s->host, sizeof s->host, "%s", e.host);
        s->port = e.type == CONF_SERVER_CALLBACK ? 0 : srv.port();
        snprintf(s->password, sizeof s->password, "%s", e.password);
        s->ssl = e.ssl;
        *tail = s;
        tail = &s->next;
    }
    ASSERT_EQ(mvsrv_apply_config(&c.ctx), 0);
    mvsrv_server *a = mvsrv_server_get(&c.ctx, 12), *m = mvsrv_server_get(&c.ctx, 3);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(mvsrv_server_get(&c.ctx, 5), nullptr);
    EXPECT_EQ(c.ctx.servers_count, 2u);
    EXPECT_STREQ(a->password, "pw");
    EXPECT_EQ(a->flags, MVSRV_SERVER_F_PASSWORD);
    EXPECT_EQ(m->flags, MVSRV_SERVER_F_TLS);
    EXPECT_EQ(a->conf, conf->servers);
    EXPECT_TRUE(reaches(c, a, MVSRV_SERVER_CONNECTED, 0));
    EXPECT_EQ(m->state, MVSRV_SERVER_IDLE);
    EXPECT_EQ(m->conn, nullptr);
    EXPECT_EQ(handshakes, 1);

    // A second application cannot add the same servers again.
    EXPECT_EQ(mvsrv_apply_config(&c.ctx), -1);
}

} // namespace

namespace {

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        n++;
    return n;
}

} // namespace

// However an attempt fails (at once, refused, or never answered), the record
// ends in the error state with its reconnect armed, and dials again.
TEST(Link, EveryFailedAttemptIsRetried)
{
    // A port of this host with nothing listening on it.
    const int closed = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(closed, reinterpret_cast<sockaddr *>(&a), &len);
    const uint16_t closed_port = ntohs(a.sin_port);
    FakeServer mute([&](int fd, int) { wait_closed(fd, 8000); }); // accepts, never answers

    struct Case {
        const char *what;
        const char *host;
        uint16_t port;
        uint32_t error;
        const char *log; // logged at each failure
    };
    const Case cases[] = {
        // A TCP connect to a multicast group fails inside connect() itself,
        // as one to an address without a route does.
        {"fails at once", "224.0.0.1", 9, MVSRV_ERR_SERVER_DOWN, "Network is unreachable"},
        {"refused", "127.0.0.1", closed_port, MVSRV_ERR_SERVER_DOWN, "Connection refused"},
        {"never answered", "127.0.0.1", mute.port(), MVSRV_ERR_TIMEOUT, " timeout"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Ctx c;
        c.ctx.keepalive_timeout = 1;
        mvsrv_server *s = c.add(k.host, k.port);
        ASSERT_NE(s, nullptr);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(mvsrv_server_connect(s), 0);
        ASSERT_TRUE(reaches(c, s, MVSRV_SERVER_ERROR, k.error, 5000));
        const auto first = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(s->conn, nullptr);
        EXPECT_TRUE(evtimer_pending(s->reconnect_tmr, nullptr));
        // The next attempt comes by itself, and fails the same way.
        EXPECT_TRUE(c.run_until([&] { return count_of(c.log(), k.log) >= 2; }, 12000)) << c.log();
        EXPECT_TRUE(evtimer_pending(s->reconnect_tmr, nullptr) || s->conn);
        printf("%s: first failure after %lld ms, retried\n", k.what,
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(first).count()));
    }
    close(closed);
}

// The client keeps the keep-alive of the server's ping options: it asks for
// them, and a server silent for the announced time-out is declared dead.
TEST(Link, ServerSilentForItsOwnTimeoutIsDeclaredDead)
{
    FakeServer srv([&](int fd, int n) {
        if (n != 0 || !read_handshake(srv, fd))
            return;
        uint8_t opt[NET_PING_OPTIONS_SIZE];
        net_ping_options_encode(1, 2, opt);
        write_all(fd, cat({handshake_reply(NET_PROTOCOL_VERSION, kGranted | OPT_PING_OPTIONS),
                           std::vector<uint8_t>(opt, opt + sizeof opt), kListEnd}));
        wait_closed(fd, 10000); // reads the pings, never answers
    });
    Ctx c;
    mvsrv_server *s = c.add("127.0.0.1", srv.port());
    ASSERT_EQ(mvsrv_server_connect(s), 0);
    ASSERT_TRUE(reaches(c, s, MVSRV_SERVER_CONNECTED, 0));
    ASSERT_TRUE(c.run_until([&] { return s->timeout == 2; }, 3000));
    const auto quiet = std::chrono::steady_clock::now();
    EXPECT_TRUE(reaches(c, s, MVSRV_SERVER_ERROR, MVSRV_ERR_TIMEOUT, 6000));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quiet);
    EXPECT_LT(took.count(), 4000);
    printf("silent server declared dead after %lld ms (its time-out 2 s)\n", static_cast<long long>(took.count()));
    EXPECT_EQ(srv.failures(), "");
}

// A server that keeps pinging but takes nothing of what the client queues
// is closed after the keep-alive time-out, and what is queued is bounded
// from the request path's side.
TEST(Link, ServerThatReadsNothingIsClosed)
{
    FakeServer srv([&](int fd, int n) {
        if (n != 0 || !read_handshake(srv, fd))
            return;
        uint8_t opt[NET_PING_OPTIONS_SIZE];
        net_ping_options_encode(1, 2, opt);
        write_all(fd, cat({handshake_reply(NET_PROTOCOL_VERSION, kGranted | OPT_PING_OPTIONS),
                           std::vector<uint8_t>(opt, opt + sizeof opt), kListEnd}));
        // Pings on, reading off, until the client closes.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < end && write_all(fd, packet(PKT_PING, 8)))
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    Ctx c;
    mvsrv_server *s = c.add("127.0.0.1", srv.port());
    ASSERT_EQ(mvsrv_server_connect(s), 0);
    ASSERT_TRUE(reaches(c, s, MVSRV_SERVER_CONNECTED, 0));
    ASSERT_TRUE(c.run_until([&] { return s->timeout == 2; }, 3000));
    const std::vector<uint8_t> chunk(1 << 20, 0xa5);
    for (int i = 0; i < 32; i++)
        ASSERT_EQ(mvsrv_net_write(s, chunk.data(), chunk.size()), 0);
    c.run_for(300);
    const size_t queued = mvsrv_server_output_queued(s);
    EXPECT_GT(queued, size_t(MVSRV_SERVER_OUTPUT_MAX));
    const auto stalled = std::chrono::steady_clock::now();
    EXPECT_TRUE(reaches(c, s, MVSRV_SERVER_ERROR, MVSRV_ERR_TIMEOUT, 8000));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stalled);
    EXPECT_TRUE(c.logged("bytes unsent for")) << c.log();
    EXPECT_EQ(mvsrv_server_output_queued(s), 0u);
    printf("%zu bytes queued to a server that reads nothing; closed after %lld ms (time-out 2 s)\n", queued,
           static_cast<long long>(took.count()));
}
