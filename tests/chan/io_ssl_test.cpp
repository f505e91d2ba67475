/*
 * Runs the TLS server I/O layer of fdchan against a real OpenSSL client. A global environment
 * loads the SSL and crypto libraries, initializes the layer and uses the openssl command to create
 * a self-signed certificate and an unrelated key. Every test needing them skips unless all of this
 * succeeded. Each Tls fixture test builds an event loop and a TCP pair, wraps the server end in a
 * started ssl io, and then runs a client thread while the test thread dispatches the loop. Results
 * cross threads through atomics, or are read only after join.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "chan/io-ssl.h"
#include "runtime/libssl-wrapper.h"
#include "test-util.h"

namespace {

using clock_type = std::chrono::steady_clock;

// g_dir is the temporary directory holding the generated files. g_ready becomes true only when
// both openssl commands exit with status 0.
std::string g_dir;
std::string g_cert, g_key, g_other_key;
bool g_ready = false;

class TlsEnvironment : public ::testing::Environment {
public:
    // Returns early, leaving g_ready false, if either library fails to open or no temporary
    // directory can be made.
    void SetUp() override
    {
        if (open_ssl_lib() != 0 || open_crypto_lib() != 0)
            return;
        fdchan_io_ssl_init();
        g_dir = chantest::make_temp_dir();
        if (g_dir.empty())
            return;
        g_cert = g_dir + "/cert.pem";
        g_key = g_dir + "/key.pem";
        g_other_key = g_dir + "/other-key.pem";
        const std::string quiet = " >/dev/null 2>&1";
        // Makes a one-day self-signed certificate for CN=localhost on a P-256 key, written
        // unencrypted (-nodes) so the server can load it without a passphrase.
        const std::string req = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                                "-nodes -days 1 -subj /CN=localhost -keyout '" +
                                g_key + "' -out '" + g_cert + "'" + quiet;
        // A second P-256 key that does not belong to the certificate, used to check that a
        // mismatched key is refused.
        const std::string other = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" +
                                  g_other_key + "'" + quiet;
        g_ready = system(req.c_str()) == 0 && system(other.c_str()) == 0;
    }
    void TearDown() override
    {
        // Undoes fdchan_io_ssl_init from SetUp and deletes the generated files.
        fdchan_io_ssl_deinit();
        chantest::remove_tree(g_dir);
    }
};

// Registered at static initialization, so the environment's SetUp runs before any test. Google
// Test takes ownership of the object.
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new TlsEnvironment);

// Gives a position-dependent byte so the echo test can check order and offset, not just length.
// For example, i=1 gives 131, i=2 gives 262 truncated to 6, and i=512 gives 67072^1, whose low
// byte is 1.
uint8_t pattern(size_t i)
{
    return uint8_t((i * 131) ^ (i >> 9));
}

// The TLS client side, driven by a test thread over a non-blocking socket.
struct client {
    // The client owns fd and closes it in the destructor. The deadline is 60 s from construction
    // and bounds every retry loop through expired().
    int fd;
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    clock_type::time_point deadline = clock_type::now() + std::chrono::seconds(60);

    explicit client(int fd_) : fd(fd_)
    {
        // Non-blocking mode makes SSL_connect, SSL_read and SSL_write return WANT_READ/WANT_WRITE
        // instead of blocking, so the client loops can interleave reads and writes.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        ctx = SSL_CTX_new(TLS_client_method());
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
    }
    ~client()
    {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        close(fd);
    }
    bool expired() const { return clock_type::now() > deadline; }
    // Waits at most 10 ms for the direction OpenSSL asked for. The poll result is ignored because
    // the caller simply retries.
    void wait(int code)
    {
        struct pollfd p = {fd, short(code == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
        poll(&p, 1, 10);
    }
    // Retries SSL_connect, waiting between tries, until it completes (true), fails with anything
    // other than a WANT code (false), or the deadline passes (false).
    bool handshake()
    {
        while (!expired()) {
            const int rc = SSL_connect(ssl);
            if (rc == 1)
                return true;
            const int code = SSL_get_error(ssl, rc);
            if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE)
                return false;
            wait(code);
        }
        return false;
    }
    // One non-blocking write attempt; bytes written, 0 when it would block,
    // -1 on failure.
    int try_write(const void *data, int n)
    {
        const int rc = SSL_write(ssl, data, n);
        if (rc > 0)
            return rc;
        const int code = SSL_get_error(ssl, rc);
        return code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }
    // Same convention as try_write. A clean close from the server is not a WANT code, so it is
    // reported as -1 rather than 0.
    int try_read(void *data, int n)
    {
        const int rc = SSL_read(ssl, data, n);
        if (rc > 0)
            return rc;
        const int code = SSL_get_error(ssl, rc);
        return code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }
};

// Passed as the channel's context and cast back in each callback. With echo set, received units
// are written back and counted in echoed; otherwise they are stored in units. errors collects
// (kind, error) pairs and writes_done counts write completions.
struct server_owner {
    std::atomic<size_t> echoed{0};
    std::vector<std::string> units;
    std::vector<std::pair<int, int>> errors;
    int writes_done = 0;
    bool echo = true;
};

// Each call re-arms fdchan_read with itself, because the tests call fdchan_read only once before
// the loop runs. Echoes are written with no completion callback.
void on_unit(fdchan *ch, const void *data, size_t len, void *ctx)
{
    auto *o = static_cast<server_owner *>(ctx);
    if (o->echo) {
        fdchan_write(ch, data, len, nullptr);
        o->echoed += len;
    } else {
        o->units.emplace_back(static_cast<const char *>(data), len);
    }
    fdchan_read(ch, on_unit);
}

// Records every reported error. Tests that expect failure assert that exactly one pair arrived.
void on_error(fdchan *, int kind, int error, void *ctx)
{
    static_cast<server_owner *>(ctx)->errors.emplace_back(kind, error);
}

class Tls : public ::testing::Test {
protected:
    evt *e = evt_create();
    chantest::captured_log log;
    server_owner owner;
    fdchan *ch = nullptr;
    io_ssl *io = nullptr;
    int client_fd = -1;

    // fds[0] becomes the server channel and fds[1] is left for the client. The io is created,
    // given the certificate and started before fdchan_set_io installs it, so the channel never
    // runs with a half-configured io.
    void SetUp() override
    {
        if (!g_ready)
            GTEST_SKIP() << "OpenSSL or the openssl command is not available";
        evt_set_logger(e, &log.log);
        int fds[2];
        ASSERT_TRUE(chantest::tcp_pair(fds));
        client_fd = fds[1];
        ch = fdchan_create(fds[0], e, &owner);
        ASSERT_NE(ch, nullptr);
        fdchan_set_error_cb(ch, on_error);
        io = fdchan_io_ssl_server_create(ch);
        ASSERT_NE(io, nullptr);
        ASSERT_EQ(fdchan_io_ssl_server_set_cert(ch, g_cert.c_str(), g_key.c_str(), io), 0);
        ASSERT_EQ(fdchan_io_ssl_server_start(ch, io), 0);
        fdchan_set_io(ch, fdchan_io_ssl, io);
    }
    // The channel is destroyed, and one zero-timeout dispatch pass runs, before the io it uses and
    // the loop are freed.
    void TearDown() override
    {
        if (ch) {
            fdchan_destroy(ch);
            const struct timeval tv = {0, 0};
            evt_dispatch_timeout(e, &tv);
        }
        fdchan_io_ssl_destroy(io);
        evt_destroy(e);
    }
    // Runs the client in a thread while the loop serves the channel.
    void run_client(const std::function<void(client &)> &body,
                    std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        // done ends the loop's run_until. release keeps the client, and so its socket, alive for
        // up to 2000 × 5 ms = 10 s until the loop has stopped, so the server never sees a close in
        // the middle of a test.
        std::atomic<bool> done{false}, release{false};
        std::thread t([&] {
            client c(client_fd);
            body(c);
            done = true;
            // The socket stays open until the loop has stopped serving it.
            for (int i = 0; i < 2000 && !release; i++)
                usleep(5000);
        });
        // All server-side callbacks run here on the test thread while the client runs
        // concurrently.
        chantest::run_until(e, [&] { return done.load(); }, limit);
        release = true;
        t.join();
    }
};

TEST_F(Tls, ContextModesAndMinimumVersion)
{
    ASSERT_NE(io->ssl, nullptr);
    // Raw SSL_ctrl command numbers used to query the server object's mode bits and minimum
    // protocol version. With no client connected, the state is still ACCEPT.
    constexpr int CTRL_MODE = 33, CTRL_GET_MIN_PROTO_VERSION = 130;
    EXPECT_EQ(SSL_ctrl(io->ssl, CTRL_MODE, 0, nullptr) & 3, 3); // partial + moving buffer
    EXPECT_EQ(SSL_ctrl(io->ssl, CTRL_GET_MIN_PROTO_VERSION, 0, nullptr), 0x0303);
    EXPECT_EQ(io->state, IO_SSL_STATE_ACCEPT);
}

TEST_F(Tls, TenMegabyteEchoWithSlowReader)
{
    // The client writes in 16384-byte chunks but reads at most 4096 bytes every 8th turn. The
    // server's echo writes therefore back up, exercising partial writes and write waiting on the
    // server.
    constexpr size_t total = 10 * 1000 * 1000;
    fdchan_read(ch, on_unit);
    size_t sent = 0, got = 0;
    bool match = true, failed = false;
    run_client([&](client &c) {
        if (!c.handshake()) {
            failed = true;
            return;
        }
        std::vector<uint8_t> out(16384), in(4096);
        int turn = 0;
        // Continues until every byte has been both sent and echoed back, a failure occurs, or the
        // client's deadline passes.
        while ((sent < total || got < total) && !c.expired() && !failed) {
            bool progress = false;
            if (sent < total) {
                // out is refilled from sent on every turn. After a would-block, sent is unchanged,
                // so the retried SSL_write gets the same length and bytes, as OpenSSL requires for
                // a retry.
                const size_t n = std::min(out.size(), total - sent);
                for (size_t i = 0; i < n; i++)
                    out[i] = pattern(sent + i);
                const int w = c.try_write(out.data(), int(n));
                failed = w < 0;
                sent += size_t(w > 0 ? w : 0);
                progress = w > 0;
            }
            // A slow reader: while sending, read a little only every 8th turn.
            if (sent == total || ++turn % 8 == 0) {
                const int r = c.try_read(in.data(), int(in.size()));
                failed = failed || r < 0;
                // Each received byte is compared with pattern at its absolute stream offset got+i,
                // so any reordering or loss clears match.
                for (int i = 0; i < r; i++)
                    match = match && in[size_t(i)] == pattern(got + size_t(i));
                got += size_t(r > 0 ? r : 0);
                progress = progress || r > 0;
            }
            // When neither direction moved, the client waits for writability while still sending,
            // and for readability afterwards.
            if (!progress)
                c.wait(sent < total ? SSL_ERROR_WANT_WRITE : SSL_ERROR_WANT_READ);
        }
    });
    EXPECT_FALSE(failed);
    EXPECT_EQ(sent, total);
    EXPECT_EQ(got, total);
    EXPECT_TRUE(match);
    EXPECT_TRUE(owner.errors.empty()) << ::testing::PrintToString(log.lines);
    EXPECT_EQ(io->state, IO_SSL_STATE_ESTABLISHED);
}

TEST_F(Tls, ManySmallRecordsInOneBurst)
{
    // 2000 three-byte units like "r7;" give a 6000-byte stream. Writing them 3 bytes at a time
    // makes each its own TLS record, sent back to back.
    constexpr int records = 2000;
    fdchan_read(ch, on_unit);
    std::string expect, received;
    for (int i = 0; i < records; i++)
        expect += "r" + std::to_string(i % 10) + ";";
    bool failed = false;
    run_client([&](client &c) {
        if (!c.handshake()) {
            failed = true;
            return;
        }
        size_t off = 0;
        while (off < expect.size() && !c.expired()) {
            const int w = c.try_write(expect.data() + off, 3); // one record each
            if (w < 0) {
                failed = true;
                return;
            }
            // On would-block, off stays unchanged (w is 0), so the same 3 bytes are retried.
            if (w == 0)
                c.wait(SSL_ERROR_WANT_WRITE);
            off += size_t(w);
        }
        char buf[4096];
        // The echo is collected only after all records are written, so the server must cope with
        // the whole burst arriving in the socket at once.
        while (received.size() < expect.size() && !c.expired()) {
            const int r = c.try_read(buf, sizeof buf);
            if (r < 0) {
                failed = true;
                return;
            }
            if (r == 0)
                c.wait(SSL_ERROR_WANT_READ);
            received.append(buf, size_t(r > 0 ? r : 0));
        }
    });
    EXPECT_FALSE(failed);
    EXPECT_EQ(received, expect);
}

// getrusage with RUSAGE_THREAD reports only the calling thread's CPU time, user plus system. That
// thread runs the loop, so a busy-spinning loop shows up here while sleeping does not.
double thread_cpu_seconds()
{
    struct rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

TEST_F(Tls, StalledHandshakeKeepsTheLoopIdleAndQueuedDataFollows)
{
    owner.echo = false;
    fdchan_read(ch, on_unit);
    // The write is queued before any handshake, so the server side is started from the write path.
    // The test later checks that "early" still arrives once the handshake completes.
    fdchan_write(ch, "early", 5, nullptr); // drives the handshake from the write path

    std::atomic<bool> hello_sent{false}, go_on{false}, release{false};
    std::string received;
    bool failed = false;
    std::atomic<bool> done{false};
    std::thread t([&] {
        client c(client_fd);
        // Send the ClientHello, then stall.
        const int rc = SSL_connect(c.ssl);
        // The first SSL_connect only sends the ClientHello. Any result other than WANT_READ means
        // the stall this test depends on did not happen.
        failed = rc == 1 || SSL_get_error(c.ssl, rc) != SSL_ERROR_WANT_READ;
        hello_sent = true;
        for (int i = 0; i < 1000 && !go_on; i++)
            usleep(5000);
        failed = failed || !c.handshake();
        if (failed) {
            failed = true;
            done = true;
            return;
        }
        char buf[16];
        while (received.size() < 5 && !c.expired()) {
            const int r = c.try_read(buf, sizeof buf);
            if (r < 0)
                break;
            if (r == 0)
                c.wait(SSL_ERROR_WANT_READ);
            received.append(buf, size_t(r > 0 ? r : 0));
        }
        done = true;
        for (int i = 0; i < 2000 && !release; i++)
            usleep(5000);
    });
    // The loop does not run until the hello is in the socket, so the client
    // cannot complete the handshake in its first step.
    for (int i = 0; i < 1000 && !hello_sent; i++)
        usleep(2000);
    // The server answers the hello and then waits for the client; the loop
    // must sleep in select() instead of spinning on the writable socket.
    const double cpu0 = thread_cpu_seconds();
    // With a 100 ms timeout per pass over about 800 ms, an idle loop makes roughly 8–9 passes. A
    // loop woken by a permanently writable socket would hit the 10000-pass cap and burn CPU,
    // failing both limits.
    const auto t0 = clock_type::now();
    int passes = 0;
    while (clock_type::now() - t0 < std::chrono::milliseconds(800) && passes < 10000) {
        const struct timeval tv = {0, 100000};
        evt_dispatch_timeout(e, &tv);
        passes++;
    }
    const double cpu = thread_cpu_seconds() - cpu0;
    EXPECT_LT(cpu, 0.15) << "loop spun " << passes << " passes";
    EXPECT_LT(passes, 100);
    // Lets the client finish the handshake. The queued "early" must then be flushed to it.
    go_on = true;
    chantest::run_until(e, [&] { return done.load(); });
    release = true;
    t.join();
    EXPECT_FALSE(failed) << ::testing::PrintToString(log.lines);
    EXPECT_EQ(received, "early");
    EXPECT_TRUE(owner.errors.empty());
}

TEST_F(Tls, DataBeforeACleanCloseIsDeliveredFirst)
{
    owner.echo = false;
    fdchan_read(ch, on_unit);
    std::atomic<bool> handshaken{false}, go{false}, sent{false}, finish{false};
    bool failed = false;
    std::thread t([&] {
        client c(client_fd);
        failed = !c.handshake();
        handshaken = true;
        for (int i = 0; i < 1000 && !go; i++)
            usleep(5000);
        failed = failed || c.try_write("bye", 3) != 3;
        SSL_shutdown(c.ssl); // close notification right behind the data
        sent = true;
        for (int i = 0; i < 1000 && !finish; i++) // keep the socket open
            usleep(5000);
    });
    // Let the server finish its side of the handshake (and read any tickets).
    chantest::run_until(e, [&] { return handshaken.load(); });
    // The predicate never holds, so this simply runs the loop for 100 ms. That lets the server
    // process whatever the client sends after the handshake before the test data goes out.
    chantest::run_until(e, [] { return false; }, std::chrono::milliseconds(100));
    go = true;
    for (int i = 0; i < 1000 && !sent; i++)
        usleep(2000);
    // Waits 50 ms so that "bye" and the close notification are both in the socket before the
    // server's next read, making the server see them in one read step.
    usleep(50000); // both records are in the socket before the next read
    chantest::run_until(e, [&] { return !owner.errors.empty(); }, std::chrono::seconds(5));
    finish = true;
    t.join();
    EXPECT_FALSE(failed);
    // The data unit must be delivered before the close is reported, as a single IO error with
    // value -1 that leaves the io in FAILED state.
    EXPECT_EQ(owner.units, std::vector<std::string>{"bye"});
    ASSERT_EQ(owner.errors.size(), 1u);
    EXPECT_EQ(owner.errors[0], std::make_pair(int(FDCHAN_ERROR_IO), -1));
    EXPECT_EQ(io->state, IO_SSL_STATE_FAILED);
    EXPECT_TRUE(log.contains("SSL error 6"));
}

TEST_F(Tls, ServerShutdownEndsTheChannel)
{
    owner.echo = false;
    fdchan_read(ch, on_unit);
    bool got_close = false;
    std::atomic<bool> handshaken{false};
    std::atomic<bool> done{false};
    std::thread t([&] {
        client c(client_fd);
        if (c.handshake()) {
            handshaken = true;
            char buf[16];
            while (!c.expired()) {
                const int r = SSL_read(c.ssl, buf, sizeof buf);
                const int code = r > 0 ? SSL_ERROR_NONE : SSL_get_error(c.ssl, r);
                if (code == SSL_ERROR_ZERO_RETURN) {
                    got_close = true;
                    SSL_shutdown(c.ssl); // answer with our own notification
                    break;
                }
                if (code != SSL_ERROR_NONE && code != SSL_ERROR_WANT_READ)
                    break;
                c.wait(SSL_ERROR_WANT_READ);
            }
            // Keeps the socket open for up to about 1 s after the close exchange, until the test
            // sets done.
            for (int i = 0; i < 200 && !done; i++)
                usleep(5000);
        }
    });
    // The server shutdown is only attempted after the handshake has completed on both sides.
    chantest::run_until(e, [&] { return handshaken.load() && io->state == IO_SSL_STATE_ESTABLISHED; });
    EXPECT_EQ(fdchan_io_ssl_server_shutdown(ch, io), 0);
    // Exactly one IO error is expected once the client answers with its own close notification.
    chantest::run_until(e, [&] { return !owner.errors.empty(); }, std::chrono::seconds(10));
    done = true;
    t.join();
    EXPECT_TRUE(got_close);
    ASSERT_EQ(owner.errors.size(), 1u);
    EXPECT_EQ(owner.errors[0], std::make_pair(int(FDCHAN_ERROR_IO), -1));
}

void count_write_done(fdchan *, void *ctx)
{
    static_cast<server_owner *>(ctx)->writes_done++;
}

TEST_F(Tls, WritabilityWaitedForByTheReadSideIsNoWriteDone)
{
    owner.echo = false;
    fdchan_read(ch, on_unit);
    std::atomic<bool> handshaken{false}, finish{false};
    std::string received;
    std::thread t([&] {
        client c(client_fd);
        handshaken = c.handshake();
        char buf[16];
        for (int i = 0; i < 1000 && !finish && received.size() < 2; i++) {
            const int r = c.try_read(buf, sizeof buf);
            if (r < 0)
                break;
            received.append(buf, size_t(r > 0 ? r : 0));
            c.wait(SSL_ERROR_WANT_READ);
        }
        for (int i = 0; i < 1000 && !finish; i++)
            usleep(5000);
    });
    ASSERT_TRUE(chantest::run_until(e, [&] {
        return handshaken.load() && io->state == IO_SSL_STATE_ESTABLISHED;
    }));
    fdchan_write(ch, "a", 1, count_write_done);
    ASSERT_TRUE(chantest::run_until(e, [&] { return owner.writes_done == 1; }));
    // A read step that needed to send waits for writability; when the
    // socket becomes writable nothing of the owner's is pending.
    io->read_wants_write = 1;
    ASSERT_EQ(evt_add(e, fdchan_get_fd(ch), EVT_EVENT_WRITE, fdchan_event_cb, ch), 0);
    chantest::run_until(e, [] { return false; }, std::chrono::milliseconds(100));
    // Writability seen for the read side must not produce a second write-done callback. It must
    // also remove the write watch and clear read_wants_write.
    EXPECT_EQ(owner.writes_done, 1);
    EXPECT_FALSE(evt_get_watched(e, fdchan_get_fd(ch)) & EVT_EVENT_WRITE);
    EXPECT_EQ(io->read_wants_write, 0);
    // Real writes still report their end, once.
    fdchan_write(ch, "b", 1, count_write_done);
    // The extra 50 ms run after the second completion lets any duplicate write-done callback show
    // up before the count is checked.
    chantest::run_until(e, [&] { return owner.writes_done == 2; });
    chantest::run_until(e, [] { return false; }, std::chrono::milliseconds(50));
    finish = true;
    t.join();
    EXPECT_EQ(owner.writes_done, 2);
    EXPECT_EQ(received, "ab");
    EXPECT_TRUE(owner.errors.empty());
}

TEST_F(Tls, DataArrivingDuringOurShutdownDoesNotSpin)
{
    owner.echo = false;
    fdchan_read(ch, on_unit);
    std::atomic<bool> handshaken{false}, finish{false};
    std::thread t([&] {
        client c(client_fd);
        handshaken = c.handshake();
        // Data after the server began to shut down, and no close
        // notification of our own.
        for (int i = 0; i < 20 && !finish; i++) {
            // The return value is ignored. The client keeps sending "late" for about 200 ms after
            // the server's shutdown and never sends its own close notification.
            c.try_write("late", 4);
            usleep(10000);
        }
        for (int i = 0; i < 1000 && !finish; i++)
            usleep(5000);
    });
    ASSERT_TRUE(chantest::run_until(e, [&] {
        return handshaken.load() && io->state == IO_SSL_STATE_ESTABLISHED;
    }));
    EXPECT_EQ(fdchan_io_ssl_server_shutdown(ch, io), 0);
    const double cpu0 = thread_cpu_seconds();
    const auto t0 = clock_type::now();
    int passes = 0;
    // Runs the loop for up to 500 ms or until an error is reported. A loop woken over and over by
    // the unread data would exceed the pass or CPU limits.
    while (clock_type::now() - t0 < std::chrono::milliseconds(500) && passes < 10000 &&
           owner.errors.empty()) {
        const struct timeval tv = {0, 100000};
        evt_dispatch_timeout(e, &tv);
        passes++;
    }
    finish = true;
    t.join();
    EXPECT_LT(thread_cpu_seconds() - cpu0, 0.15) << passes << " passes";
    EXPECT_LT(passes, 200);
}

TEST_F(Tls, GarbageInsteadOfAHandshakeFails)
{
    fdchan_read(ch, on_unit);
    // Plain bytes that are not a TLS ClientHello, written straight to the raw socket so the
    // server's handshake must fail.
    ASSERT_EQ(write(client_fd, "GET / HTTP/1.0\r\n\r\n", 18), 18);
    chantest::run_until(e, [&] { return !owner.errors.empty(); }, std::chrono::seconds(5));
    // No client object owns client_fd in this test, so it is closed here.
    close(client_fd);
    ASSERT_EQ(owner.errors.size(), 1u);
    EXPECT_EQ(owner.errors[0], std::make_pair(int(FDCHAN_ERROR_IO), -1));
    EXPECT_TRUE(log.contains("SSL error 1"));
}

// Uses a Unix socketpair and no fixture, because only certificate loading is tested. Each case
// gets a fresh io, destroyed right after the check.
TEST(TlsCert, MismatchedOrMissingKeyIsRefused)
{
    if (!g_ready)
        GTEST_SKIP() << "OpenSSL or the openssl command is not available";
    chantest::captured_log log;
    evt *e = evt_create();
    evt_set_logger(e, &log.log);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fdchan *ch = fdchan_create(sv[0], e, nullptr);
    ASSERT_NE(ch, nullptr);
    const std::string missing = g_dir + "/missing.pem";
    // A matching certificate and key yield 0. A key from another pair, or a missing certificate or
    // key file, yields -1 and logs something.
    const struct {
        const std::string *cert, *key;
        int result;
    } cases[] = {
        {&g_cert, &g_key, 0},
        {&g_cert, &g_other_key, -1},
        {&g_cert, &missing, -1},
        {&missing, &g_key, -1},
    };
    for (const auto &c : cases) {
        io_ssl *io = fdchan_io_ssl_server_create(ch);
        ASSERT_NE(io, nullptr);
        EXPECT_EQ(fdchan_io_ssl_server_set_cert(ch, c.cert->c_str(), c.key->c_str(), io), c.result)
            << *c.cert << " " << *c.key;
        fdchan_io_ssl_destroy(io);
    }
    EXPECT_FALSE(log.lines.empty());
    fdchan_destroy(ch);
    const struct timeval tv = {0, 0};
    evt_dispatch_timeout(e, &tv);
    close(sv[1]);
    evt_destroy(e);
}

TEST(TlsState, UnexpectedStateFails)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    chantest::captured_log log;
    evt *e = evt_create();
    evt_set_logger(e, &log.log);
    fdchan *ch = fdchan_create(sv[0], e, nullptr);
    // A zero-initialized record with a state value the handler does not accept. It is passed
    // straight to fdchan_io_ssl, bypassing fdchan_set_io.
    io_ssl rec{};
    rec.state = 7;
    // Must fail with -1, set the channel's error to -1 and log the bad state number.
    EXPECT_EQ(fdchan_io_ssl(ch, FDCHAN_DIRECTION_READ, ch->rd_raw, &rec), -1);
    EXPECT_EQ(fdchan_get_error(ch), -1);
    EXPECT_TRUE(log.contains("Unexpected IO_SSL state: 7"));
    // Reaching a write in ACCEPT state with no TLS object must fail and move the record to FAILED.
    io_ssl unstarted{}; // accept state, but no TLS object yet
    EXPECT_EQ(fdchan_io_ssl(ch, FDCHAN_DIRECTION_WRITE, ch->wr_wire, &unstarted), -1);
    EXPECT_EQ(unstarted.state, IO_SSL_STATE_FAILED);
    fdchan_destroy(ch);
    const struct timeval tv = {0, 0};
    evt_dispatch_timeout(e, &tv);
    close(sv[1]);
    evt_destroy(e);
}

} // namespace
