// The callback listener in-process, in a host of its own (the test runs
// under tshost): the real server daemon on the same host calls it (allowed,
// denied through the front ends' answer, waiting for that answer, wrong
// callback password), and raw sockets play callers that misbehave
// (duplicate calls, bytes while waiting for the verdict, a flood of callers
// that never finish, a caller that trickles its bytes).
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>

#include <memory>
#include <string>
#include <vector>

#include "client/net.h"
#include "client/server-cb.h"
#include "client/server.h"
#include "client_cb_util.h"
#include "proto/wire.h"
#include "testbed/testbed.h"

using namespace client_test;

namespace {

constexpr uint16_t CB_PORT = 33001;

// A raw TCP caller on 127.0.0.1 (non-blocking after the connect).
struct Caller {
    int fd = -1;
    explicit Caller(const char *from = "127.0.0.1")
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        inet_pton(AF_INET, from, &src.sin_addr);
        bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(CB_PORT);
        dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Caller()
    {
        if (fd >= 0)
            close(fd);
    }
    bool send_all(const void *p, size_t n) { return fd >= 0 && ::send(fd, p, n, MSG_NOSIGNAL) == ssize_t(n); }
    bool prehandshake(const uint8_t addr[4])
    {
        net_prehandshake p{};
        p.prot_id = 0xFFFFFFFF;
        memcpy(p.address, addr, 4);
        for (const char *c = NET_PREHANDSHAKE_TEXT; *c; c++)
            p.text.push_back(char16_t(*c));
        uint8_t rec[NET_PREHANDSHAKE_SIZE];
        net_prehandshake_encode(p, rec);
        return send_all(rec, sizeof rec);
    }
    size_t available()
    {
        int n = 0;
        return fd >= 0 && ioctl(fd, FIONREAD, &n) == 0 ? size_t(n) : 0;
    }
    std::vector<uint8_t> take(size_t n)
    {
        std::vector<uint8_t> b(n);
        ssize_t r = recv(fd, b.data(), n, MSG_DONTWAIT);
        b.resize(r > 0 ? size_t(r) : 0);
        return b;
    }
    // The other side closed (end of file or reset, nothing left to read).
    bool closed()
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) != 1)
            return false;
        char c;
        return recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
    }
};

class Callback : public ::testing::Test {
protected:
    void SetUp() override
    {
        t.ctx.conf->cb_port = CB_PORT;
        ASSERT_EQ(mvsrv_server_cb_listen(&t.ctx), 0) << t.log.all();
        EXPECT_EQ(t.log.count("callback is on: port 33001"), 1);
    }
    void TearDown() override
    {
        mvsrv_server_freeall(&t.ctx);
        mvsrv_server_cb_close(&t.ctx);
    }

    // The calling-in records.
    std::vector<mvsrv_server *> calls()
    {
        std::vector<mvsrv_server *> v;
        for (uint32_t i = 0; i < t.ctx.servers_cap; i++)
            if (t.ctx.servers[i] && (t.ctx.servers[i]->flags & MVSRV_SERVER_F_CALLBACK))
                v.push_back(t.ctx.servers[i]);
        return v;
    }
    mvsrv_server *only_call()
    {
        auto v = calls();
        return v.size() == 1 ? v[0] : nullptr;
    }
    bool wait_state(uint32_t state, int timeout_ms = 10000)
    {
        return t.loop_until(
            [&] {
                mvsrv_server *s = only_call();
                return s && s->state == state;
            },
            timeout_ms);
    }
    bool wait_no_call(int timeout_ms = 10000)
    {
        return t.loop_until([&] { return calls().empty(); }, timeout_ms);
    }

    // The real server daemon on this host, with one emulated device.
    void start_server()
    {
        std::string err;
        testbed::EmuOptions opt;
        opt.devices = {"loop:port=1,serial=L1"};
        emu_ = testbed::Emulator::start(opt, {testbed::bin_dir() + "/mvtessard", "-B", "-v", "debug"}, &err);
        ASSERT_NE(emu_, nullptr) << err;
        ASSERT_TRUE(emu_->process().wait_output("entering the main loop", 15000)) << emu_->process().output();
    }
    // The real server daemon with a key and a self-signed certificate made
    // for this run in the host's private /tmp.
    void start_tls_server()
    {
        std::string out;
        ASSERT_EQ(testbed::exit_code(testbed::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                                   "-keyout", "/tmp/cbkey.pem", "-out", "/tmp/cbcert.pem", "-days",
                                                   "1", "-subj", "/CN=127.0.0.1", "-addext",
                                                   "subjectAltName=IP:127.0.0.1"},
                                                  60000, &out)),
                  0)
            << out;
        std::string err;
        testbed::EmuOptions opt;
        opt.devices = {"loop:port=1,serial=L1"};
        emu_ = testbed::Emulator::start(
            opt, {testbed::bin_dir() + "/mvtessard", "-B", "-v", "debug", "-s", "/tmp/cbkey.pem:/tmp/cbcert.pem"},
            &err);
        ASSERT_NE(emu_, nullptr) << err;
        ASSERT_TRUE(emu_->process().wait_output("entering the main loop", 15000)) << emu_->process().output();
    }
    // server-cli callback add 127.0.0.1:33001 [password].
    void add_callback(const std::string &password = "")
    {
        std::vector<std::string> argv{testbed::bin_dir() + "/server-cli", "callback", "add", "127.0.0.1:33001"};
        if (!password.empty())
            argv.push_back(password);
        std::string out;
        ASSERT_EQ(testbed::exit_code(testbed::run(argv, 20000, &out)), 0) << out;
    }
    std::string server_log() { return emu_ ? emu_->process().output() : ""; }
    std::string logs() { return "---- client ----\n" + t.log.all() + "---- server ----\n" + server_log(); }

    TestCtx t;
    std::unique_ptr<testbed::Emulator> emu_;
};

// No callback password, no confirmation: the call is allowed at once and
// the device list follows.
TEST_F(Callback, RealServerIsAllowedAtOnce)
{
    start_server();
    add_callback();
    ASSERT_TRUE(wait_state(MVSRV_SERVER_CONNECTED)) << logs();
    mvsrv_server *s = only_call();
    EXPECT_EQ(std::string(s->host), "127.0.0.1-127.0.0.1");
    EXPECT_EQ(std::string(s->peer), "127.0.0.1");
    EXPECT_EQ(s->port, 0);
    EXPECT_EQ(s->step, MVSRV_STEP_DATA);
    EXPECT_TRUE(t.loop_until([&] { return s->list_complete == 1; })) << logs();
    EXPECT_GE(t.log.count("ui notify 1: server " + std::to_string(s->id) + " "), 1) << t.log.all();
    EXPECT_TRUE(emu_->process().wait_output("connection allowed", 5000)) << logs();
    // The request text arrived as UTF-16LE.
    EXPECT_EQ(s->request_text[0], 'P');
    EXPECT_EQ(s->request_text[1], 0);
}

// Confirmation by a front end: the record waits in state 6; the front end's
// deny answer closes the connection at once and frees the record; it never
// reaches the data phase, and the server calls again later.
TEST_F(Callback, RealServerWaitsForTheFrontEndAndIsDenied)
{
    t.ctx.conf->cb_confirm_type = CONF_CONFIRM_UI;
    snprintf(t.ctx.conf->cb_passwd, sizeof t.ctx.conf->cb_passwd, "%s", "cbsecret");
    start_server();
    add_callback("cbsecret");
    ASSERT_TRUE(wait_state(MVSRV_SERVER_CB_CONFIRM)) << logs();
    mvsrv_server *s = only_call();
    const uint32_t id = s->id;
    EXPECT_EQ(t.log.count("authentication OK"), 1);
    EXPECT_EQ(t.log.count("ui notify 7: server " + std::to_string(id) + " "), 1) << t.log.all();
    EXPECT_EQ(t.log.count("ui notify 1:"), 0);
    // Waiting a little changes nothing.
    t.loop_for(300);
    ASSERT_EQ(only_call(), s);
    EXPECT_EQ(s->state, MVSRV_SERVER_CB_CONFIRM);

    EXPECT_EQ(mvsrv_net_send_cb_allowed(s, 0), 0);
    EXPECT_TRUE(wait_no_call(5000)) << logs();
    EXPECT_EQ(t.log.count("ui notify 2: server " + std::to_string(id) + " "), 1) << t.log.all();
    EXPECT_EQ(t.log.count("ui notify 1:"), 0);
    EXPECT_EQ(t.log.count("ui notify 4: server " + std::to_string(id) + " "), 0) << "entered the data phase";
    EXPECT_TRUE(emu_->process().wait_output("connection not allowed", 5000)) << logs();
}

// The server has a certificate: TLS runs right after the handshake, the
// password check and the verdict inside it; the certificate is checked
// against the trusted file and its name against the peer address.
TEST_F(Callback, RealServerOverTls)
{
    snprintf(t.ctx.conf->cb_passwd, sizeof t.ctx.conf->cb_passwd, "%s", "tlspw");
    start_tls_server();
    // The name is checked against the peer address 127.0.0.1; the display
    // host "127.0.0.1-127.0.0.1" would not match.
    snprintf(t.ctx.conf->ssl_trusted, sizeof t.ctx.conf->ssl_trusted, "%s", "/tmp/cbcert.pem");
    t.ctx.conf->ssl_check_cn = 1;
    add_callback("tlspw");
    const bool ok = wait_state(MVSRV_SERVER_CONNECTED, 15000);
    mvsrv_server *s = only_call();
    ASSERT_TRUE(ok) << logs();
    EXPECT_TRUE(s->options & OPT_SSL);
    EXPECT_EQ(s->ssl != nullptr, true);
    EXPECT_TRUE(t.loop_until([&] { return s->list_complete == 1; })) << logs();
    EXPECT_TRUE(emu_->process().wait_output("connection allowed", 5000)) << logs();
}

// An answer for a record that does not wait for one is refused.
TEST_F(Callback, AnswerOnlyForARecordThatWaits)
{
    EXPECT_EQ(mvsrv_net_send_cb_allowed(nullptr, 1), 1);
    Caller c;
    ASSERT_GE(c.fd, 0);
    ASSERT_TRUE(t.loop_until([&] { return only_call() != nullptr; }));
    EXPECT_EQ(mvsrv_net_send_cb_allowed(only_call(), 1), 1); // still in the pre-handshake
    EXPECT_EQ(mvsrv_net_send_cb_allowed(only_call(), 0), 1);
    EXPECT_EQ(t.log.count("ui notify 1:"), 0);
}

// A wrong callback password: the server gets the refusal byte, the record
// goes, and the front ends never hear of an allowed server.
TEST_F(Callback, RealServerWithAWrongPasswordIsRefused)
{
    snprintf(t.ctx.conf->cb_passwd, sizeof t.ctx.conf->cb_passwd, "%s", "right");
    start_server();
    add_callback("wrong");
    ASSERT_TRUE(t.loop_until([&] { return t.log.count("authentication error") == 1; })) << logs();
    EXPECT_TRUE(wait_no_call(5000)) << logs();
    EXPECT_EQ(t.log.count("ui notify 1:"), 0);
    EXPECT_TRUE(emu_->process().wait_output("incorrect password", 5000)) << logs();
}

// A second call with the same reported and peer address while the first
// lives is refused; the first one is untouched.
TEST_F(Callback, DuplicateCallIsRefused)
{
    const uint8_t addr[4] = {10, 1, 2, 3};
    Caller a, b;
    ASSERT_TRUE(a.prehandshake(addr));
    ASSERT_TRUE(t.loop_until([&] { return a.available() >= NET_HANDSHAKE_SIZE; })) << t.log.all();
    ASSERT_TRUE(b.prehandshake(addr));
    ASSERT_TRUE(t.loop_until([&] { return b.closed(); })) << t.log.all();
    EXPECT_EQ(t.log.count("callback server 10.1.2.3-127.0.0.1 is connected already: call refused"), 1)
        << t.log.all();
    mvsrv_server *s = only_call();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s->host), "10.1.2.3-127.0.0.1");
    EXPECT_EQ(s->state, MVSRV_SERVER_HANDSHAKE);
    EXPECT_FALSE(a.closed());
    // The client's handshake: protocol version, options without the
    // password bit (no callback password).
    const auto h = net_handshake_decode(a.take(NET_HANDSHAKE_SIZE).data());
    EXPECT_EQ(h.version, NET_PROTOCOL_VERSION);
    EXPECT_EQ(h.options, 0x103FEu & ~uint32_t(OPT_PASSWORD));
}

// While waiting for the verdict the server must stay silent: a byte ends
// the call.
TEST_F(Callback, BytesWhileWaitingForTheVerdictEndTheCall)
{
    t.ctx.conf->cb_confirm_type = CONF_CONFIRM_UI;
    const uint8_t addr[4] = {10, 9, 9, 9};
    Caller a;
    ASSERT_TRUE(a.prehandshake(addr));
    ASSERT_TRUE(t.loop_until([&] { return a.available() >= NET_HANDSHAKE_SIZE; }));
    a.take(NET_HANDSHAKE_SIZE);
    uint8_t reply[NET_HANDSHAKE_SIZE];
    net_handshake_encode(net_handshake_make(NET_PROTOCOL_VERSION, "6.2.0.12", 0x7E), reply);
    ASSERT_TRUE(a.send_all(reply, sizeof reply));
    ASSERT_TRUE(wait_state(MVSRV_SERVER_CB_CONFIRM)) << t.log.all();
    ASSERT_TRUE(a.send_all("x", 1));
    EXPECT_TRUE(wait_no_call(5000)) << t.log.all();
    EXPECT_TRUE(t.loop_until([&] { return a.closed(); }));
}

// Nobody answers a caller waiting for the front ends: its time-out frees
// it (the time-out made due now rather than in 60 s).
TEST_F(Callback, CallerWaitingForTheFrontEndTimesOut)
{
    t.ctx.conf->cb_confirm_type = CONF_CONFIRM_UI;
    const uint8_t addr[4] = {10, 8, 8, 8};
    Caller a;
    ASSERT_TRUE(a.prehandshake(addr));
    ASSERT_TRUE(t.loop_until([&] { return a.available() >= NET_HANDSHAKE_SIZE; }));
    a.take(NET_HANDSHAKE_SIZE);
    uint8_t reply[NET_HANDSHAKE_SIZE];
    net_handshake_encode(net_handshake_make(NET_PROTOCOL_VERSION, "6.2.0.12", 0x7E), reply);
    ASSERT_TRUE(a.send_all(reply, sizeof reply));
    ASSERT_TRUE(wait_state(MVSRV_SERVER_CB_CONFIRM)) << t.log.all();
    mvsrv_server *s = only_call();
    const uint32_t id = s->id;
    // The window ends before the server gives up on the call's set-up.
    timeval when{}, now{};
    ASSERT_TRUE(event_pending(s->timeout_tmr, EV_TIMEOUT, &when));
    event_base_gettimeofday_cached(t.ctx.base, &now);
    EXPECT_NEAR(double(when.tv_sec - now.tv_sec), double(MVSRV_CB_CONFIRM_S), 2.0);
    static_assert(MVSRV_CB_CONFIRM_S + 5 <= 30, "the server's set-up limit is 30 s");
    event_active(s->timeout_tmr, EV_TIMEOUT, 1);
    EXPECT_TRUE(wait_no_call(5000)) << t.log.all();
    EXPECT_EQ(t.log.count("ui notify 2: server " + std::to_string(id) + " "), 1) << t.log.all();
    EXPECT_TRUE(t.loop_until([&] { return a.closed(); }));
}

// Listening again (the front ends' "callback on" with new settings)
// replaces the listener; "callback off" stops it.
TEST_F(Callback, ListenAgainMovesTheListenerAndCloseStopsIt)
{
    t.ctx.conf->cb_port = CB_PORT + 1;
    ASSERT_EQ(mvsrv_server_cb_listen(&t.ctx), 0);
    Caller old_port; // to CB_PORT
    EXPECT_LT(old_port.fd, 0);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(CB_PORT + 1);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst), 0);
    EXPECT_TRUE(t.loop_until([&] { return only_call() != nullptr; }));
    close(fd);
    mvsrv_server_cb_close(&t.ctx);
    EXPECT_EQ(t.log.count("callback is off"), 1);
    EXPECT_EQ(t.ctx.cb_listener, nullptr);
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst), 0);
    close(fd);
}

// Callers that never finish their set-up: at most MVSRV_CB_PENDING_MAX hold
// a record; the next is closed at once; a caller past its set-up deadline
// is dropped (however slowly it trickles bytes), which makes room again.
TEST_F(Callback, UnfinishedCallersAreBoundedAndDropped)
{
    std::vector<std::unique_ptr<Caller>> callers;
    for (int i = 0; i < MVSRV_CB_PENDING_MAX; i++) {
        char from[32];
        snprintf(from, sizeof from, "127.0.5.%d", i + 1);
        callers.push_back(std::make_unique<Caller>(from));
        ASSERT_GE(callers.back()->fd, 0);
    }
    ASSERT_TRUE(t.loop_until([&] { return calls().size() == MVSRV_CB_PENDING_MAX; })) << t.log.all();
    Caller extra("127.0.6.1");
    ASSERT_TRUE(t.loop_until([&] { return extra.closed(); })) << t.log.all();
    EXPECT_EQ(calls().size(), size_t(MVSRV_CB_PENDING_MAX));
    EXPECT_EQ(t.log.count("callback connections are being set up: call from 127.0.6.1 refused"), 1);

    // One trickles a byte (which re-arms its time-out) and then its set-up
    // deadline passes (made due now rather than in 30 s).
    ASSERT_TRUE(callers[0]->send_all("\0", 1));
    t.loop_for(50);
    mvsrv_server *first = nullptr;
    for (mvsrv_server *s : calls())
        if (std::string(s->peer) == "127.0.5.1")
            first = s;
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->reconnect_tmr, nullptr);
    EXPECT_TRUE(event_pending(first->reconnect_tmr, EV_TIMEOUT, nullptr));
    event_active(first->reconnect_tmr, EV_TIMEOUT, 1);
    ASSERT_TRUE(t.loop_until([&] { return calls().size() == MVSRV_CB_PENDING_MAX - 1; })) << t.log.all();
    EXPECT_EQ(t.log.count("callback server 127.0.5.1: set-up not finished within 30 s"), 1) << t.log.all();
    EXPECT_TRUE(t.loop_until([&] { return callers[0]->closed(); }));

    Caller again("127.0.6.2");
    ASSERT_TRUE(t.loop_until([&] { return calls().size() == MVSRV_CB_PENDING_MAX; })) << t.log.all();
    EXPECT_FALSE(again.closed());
}

// A front end that answers late, but within its window, still finds the
// real server's call alive: the server's set-up limit is longer than the
// window the client gives the front ends.
TEST_F(Callback, RealServerAllowedByAnAnswerAtTheEndOfTheWindow)
{
    t.ctx.conf->cb_confirm_type = CONF_CONFIRM_UI;
    start_server();
    const auto called = std::chrono::steady_clock::now();
    add_callback();
    ASSERT_TRUE(wait_state(MVSRV_SERVER_CB_CONFIRM)) << logs();
    mvsrv_server *s = only_call();
    // The front end answers 3 s before its window closes.
    const auto answer_at = called + std::chrono::seconds(MVSRV_CB_CONFIRM_S - 3);
    t.loop_until([&] { return std::chrono::steady_clock::now() >= answer_at || only_call() != s; },
                 (MVSRV_CB_CONFIRM_S + 5) * 1000);
    ASSERT_EQ(only_call(), s) << logs();
    ASSERT_EQ(s->state, MVSRV_SERVER_CB_CONFIRM);
    EXPECT_EQ(mvsrv_net_send_cb_allowed(s, 1), 0);
    EXPECT_TRUE(t.loop_until([&] { return s->list_complete == 1; }, 10000)) << logs();
    EXPECT_TRUE(emu_->process().wait_output("connection allowed", 5000)) << logs();
    EXPECT_EQ(only_call(), s);
    EXPECT_EQ(s->state, MVSRV_SERVER_CONNECTED);
    EXPECT_EQ(server_log().find("set-up not finished"), std::string::npos) << logs();
}

// Calls are bounded per caller address and in all: silent calls from one
// address beyond the bounds are closed at once while other addresses are
// still served.
TEST_F(Callback, CallsAreBoundedPerAddressAndInAll)
{
    struct Case {
        const char *name;
        uint32_t max_all, max_addr, max_pending_addr;
        std::vector<std::pair<const char *, int>> calls; // address, calls made
        std::vector<std::pair<const char *, size_t>> kept;
        const char *refusal;
    } cases[] = {
        {"set-up per address", 0, 0, 0, {{"127.0.7.1", 7}, {"127.0.7.2", 2}},
         {{"127.0.7.1", MVSRV_CB_PENDING_PER_ADDR_MAX}, {"127.0.7.2", 2}},
         "callback connections from this address are being set up: call from 127.0.7.1 refused"},
        {"records per address", 0, 3, 10, {{"127.0.7.1", 5}, {"127.0.7.2", 1}}, {{"127.0.7.1", 3}, {"127.0.7.2", 1}},
         "3 callback servers from this address exist: call from 127.0.7.1 refused"},
        {"records in all", 5, 4, 4, {{"127.0.7.1", 4}, {"127.0.7.2", 3}}, {{"127.0.7.1", 4}, {"127.0.7.2", 1}},
         "5 callback servers exist: call from 127.0.7.2 refused"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        t.ctx.cb_max_calls = c.max_all;
        t.ctx.cb_max_calls_per_addr = c.max_addr;
        t.ctx.cb_max_pending_per_addr = c.max_pending_addr;
        const int before = t.log.count("refused");
        const uint32_t refused_before = t.ctx.cb_refused;
        t.ctx.cb_refused_logged_at = 0; // the first refusal of each case is reported
        std::vector<std::unique_ptr<Caller>> callers;
        size_t made = 0;
        for (const auto &[addr, n] : c.calls)
            for (int i = 0; i < n; i++) {
                callers.push_back(std::make_unique<Caller>(addr));
                ASSERT_GE(callers.back()->fd, 0);
                made++;
                // One at a time, so the order of arrival is known.
                ASSERT_TRUE(t.loop_until([&] {
                    size_t seen = 0;
                    for (const auto &cl : callers)
                        seen += cl->closed();
                    return calls().size() + seen == made;
                })) << t.log.all();
            }
        for (const auto &[addr, n] : c.kept) {
            size_t have = 0;
            for (mvsrv_server *s : calls())
                have += std::string(s->peer) == addr;
            EXPECT_EQ(have, n) << addr;
        }
        EXPECT_EQ(t.log.count(c.refusal), 1) << t.log.all();
        EXPECT_EQ(t.ctx.cb_refused - refused_before, made - calls().size());
        // One line for the burst, not one per refused call.
        EXPECT_EQ(t.log.count("refused") - before, 1) << t.log.all();
        callers.clear();
        EXPECT_TRUE(wait_no_call(5000)) << t.log.all();
    }
}

// The listener at the process's descriptor limit: every further call is
// refused at once (the caller sees its connection closed), one warning
// marks the shortage and the loop stays idle; once descriptors are free
// again calls are accepted and the count of refused ones is logged.
TEST_F(Callback, ListenerAtTheDescriptorLimitRefusesWithoutSpinning)
{
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // The callers run in a child process of their own, so only this
    // process runs out of descriptors.
    const std::string script = testbed::scratch_dir() + "/callers.py";
    {
        FILE *f = fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("import socket, sys, time\n"
              "held = []\n"
              "for i in range(60):\n"
              "    s = socket.socket()\n"
              "    s.connect(('127.0.0.1', 33001))\n"
              "    held.append(s)\n"
              "sys.stdout.write('connected\\n'); sys.stdout.flush()\n"
              "sys.stdin.readline()\n",
              f);
        fclose(f);
    }
    int to_child[2];
    int from_child[2];
    ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
    // The per-address bounds would refuse most calls before descriptors
    // run out: lifted here.
    t.ctx.cb_max_pending_per_addr = t.ctx.cb_max_calls_per_addr = t.ctx.cb_max_calls = 1000;
    // A limit that leaves 3 descriptors free (the lowest free numbers are
    // given first): 3 calls fit, no more.
    int limit = 0;
    for (int free_fds = 0; free_fds < 3; limit++)
        free_fds += fcntl(limit, F_GETFD) < 0;
    rlimit low = old;
    low.rlim_cur = rlim_t(limit);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        setrlimit(RLIMIT_NOFILE, &old);
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    ASSERT_GT(pid, 0);

    rusage r0{};
    getrusage(RUSAGE_SELF, &r0);
    std::string got;
    // The loop runs while the callers connect, then 2 s more.
    const bool connected = t.loop_until(
        [&] {
            pollfd p{from_child[0], POLLIN, 0};
            char buf[64];
            if (poll(&p, 1, 0) == 1) {
                const ssize_t n = read(from_child[0], buf, sizeof buf);
                if (n > 0)
                    got.append(buf, size_t(n));
            }
            return got.find("connected") != std::string::npos;
        },
        30000);
    t.loop_until([] { return false; }, 2000);
    rusage r1{};
    getrusage(RUSAGE_SELF, &r1);
    const size_t held = calls().size();
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_TRUE(connected) << t.log.all();
    const double cpu = double(r1.ru_utime.tv_sec - r0.ru_utime.tv_sec + r1.ru_stime.tv_sec - r0.ru_stime.tv_sec) +
                       double(r1.ru_utime.tv_usec - r0.ru_utime.tv_usec + r1.ru_stime.tv_usec - r0.ru_stime.tv_usec) /
                           1e6;
    printf("listener at its descriptor limit for 2 s: %.3f s of CPU, %d log lines, %zu calls held\n", cpu,
           t.log.count(""), held);
    EXPECT_LT(cpu, 1.0) << "the loop spun";
    EXPECT_GE(held, 1u);
    EXPECT_LT(held, size_t(MVSRV_CB_PENDING_MAX)); // bounded by descriptors, not by the bound of calls
    EXPECT_EQ(t.log.count("callback listener: accept() failed"), 1) << t.log.all();
    EXPECT_LE(t.log.count("accept"), 3) << t.log.all();

    // The callers hang up; a new call is accepted and the shortage's count
    // logged.
    close(to_child[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    close(from_child[0]);
    EXPECT_TRUE(wait_no_call(10000)) << t.log.all();
    Caller again("127.0.8.1");
    EXPECT_TRUE(t.loop_until([&] { return calls().size() == 1; })) << t.log.all();
    EXPECT_EQ(t.log.count("callback listener: accepting again, " + std::to_string(60 - held) + " calls were refused"),
              1)
        << t.log.all();
}

// The callback rule of a caller: its exact address before "0.0.0.0", the
// first "0.0.0.0" of several; its password and TLS setting over the global
// TLS requirement.
TEST(CallbackRule, ExactAddressFirstThenAnyAddress)
{
    struct Rule {
        const char *host;
        const char *password;
        uint32_t ssl;
    };
    struct Case {
        const char *name;
        std::vector<Rule> rules;
        uint32_t ssl_require;
        const char *password; // expected; "" = none
        bool tls;
    } cases[] = {
        {"no rule", {}, 0, "", false},
        {"no rule, TLS required", {}, 1, "", true},
        {"any then exact", {{"0.0.0.0", "any", CONF_SSL_DEFAULT}, {"127.0.0.1", "exact", CONF_SSL_REQUIRE}}, 0,
         "exact", true},
        {"two for any", {{"0.0.0.0", "first", CONF_SSL_DEFAULT}, {"0.0.0.0", "second", CONF_SSL_REQUIRE}}, 0,
         "first", false},
        {"other host only", {{"10.0.0.1", "other", CONF_SSL_REQUIRE}}, 0, "", false},
        {"ssl no under the requirement", {{"127.0.0.1", "", CONF_SSL_NO}}, 1, "", false},
        {"trusted file without the requirement", {}, 2, "", true},
        {"name check without the requirement", {}, 3, "", true},
        {"ssl no under a trusted file", {{"127.0.0.1", "", CONF_SSL_NO}}, 2, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestCtx t;
        t.ctx.conf->cb_port = CB_PORT;
        // 2: a trusted file instead of the requirement, 3: a name check.
        t.ctx.conf->ssl_require = c.ssl_require == 1;
        if (c.ssl_require == 2)
            snprintf(t.ctx.conf->ssl_trusted, sizeof t.ctx.conf->ssl_trusted, "%s", "/nonexistent/ca.pem");
        t.ctx.conf->ssl_check_cn = c.ssl_require == 3;
        mvsrv_conf_server **tail = &t.ctx.conf->servers;
        for (const Rule &r : c.rules) {
            auto *s = static_cast<mvsrv_conf_server *>(calloc(1, sizeof(mvsrv_conf_server)));
            s->type = CONF_SERVER_CALLBACK;
            snprintf(s->host, sizeof s->host, "%s", r.host);
            snprintf(s->password, sizeof s->password, "%s", r.password);
            s->ssl = r.ssl;
            *tail = s;
            tail = &s->next;
        }
        ASSERT_EQ(mvsrv_server_cb_listen(&t.ctx), 0);
        Caller a;
        mvsrv_server *s = nullptr;
        ASSERT_TRUE(t.loop_until([&] {
            for (uint32_t i = 0; i < t.ctx.servers_cap; i++)
                if (t.ctx.servers[i])
                    s = t.ctx.servers[i];
            return s != nullptr;
        }));
        EXPECT_EQ(std::string(s->password), c.password);
        EXPECT_EQ((s->flags & MVSRV_SERVER_F_PASSWORD) != 0, c.password[0] != 0);
        EXPECT_EQ((s->flags & MVSRV_SERVER_F_TLS) != 0, c.tls);
        EXPECT_EQ(s->state, MVSRV_SERVER_CONNECTING);
        EXPECT_EQ(s->step, MVSRV_STEP_PREHANDSHAKE);
        mvsrv_server_freeall(&t.ctx);
        mvsrv_server_cb_close(&t.ctx);
    }
}

} // namespace
