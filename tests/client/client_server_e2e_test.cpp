// Server connections against the real mvtessard: the client's records run
// in this process (its own event loop, inside a test host's network
// namespace) and dial the server daemon in a second test host over a veth
// link, with emulated USB devices shared by rules. Device list, server
// password right and wrong, TLS required and granted with and without a
// trusted certificate, keep-alive pings, the server's own keep-alive pace,
// restart of the server, a server that is not there and a self-connect.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "../server/daemon_util.h"
#include "client_server_util.h"
#include "tests/common/linked_hosts.h"

using namespace server_test;

namespace {

const std::string kRules = WIRE_CLIENT_DIR "/rules.sql";

::testing::AssertionResult reaches(Ctx &c, mvsrv_server *s, uint32_t state, uint32_t error, int ms,
                                   daemon_test::RunningDaemon *d = nullptr)
{
    if (c.run_until([&] { return s->state == state && s->error == error; }, ms))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "state " << s->state << " error " << s->error << ", wanted " << state
                                         << "/" << error << "\n--- client\n"
                                         << c.log() << "--- server\n"
                                         << (d ? d->output() : "");
}

class ServerE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string err;
        ASSERT_TRUE(test_hosts::create_linked("client", &client_, "server", &server_, &err)) << err;
        // This thread's sockets live in the client host from here on.
        own_ns_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const std::string ns = "/proc/" + std::to_string(client_->holder()) + "/ns/net";
        const int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
        close(fd);
        std::string out;
        ASSERT_EQ(daemon_test::exit_code(server_->run({"sqlite3", "/etc/mvtessar.db", ".read " + kRules}, 30000, &out)),
                  0)
            << out;
        c_ = std::make_unique<Ctx>();
    }

    void TearDown() override
    {
        c_.reset(); // closes the client's sockets while their namespace is there
        if (d_) {
            d_->signal(SIGTERM);
            d_->wait_exit(20000);
        }
        if (own_ns_ >= 0) {
            setns(own_ns_, CLONE_NEWNET);
            close(own_ns_);
        }
    }

    // Starts mvtessard in the server host with the emulated devices and
    // waits until it listens.
    void start_server(const std::vector<std::string> &extra)
    {
        std::vector<std::string> args{"-B", "-v", "debug"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string err;
        d_ = daemon_test::RunningDaemon::start(*server_, args, {"loop", "msc", "audio"}, &err);
        ASSERT_NE(d_, nullptr) << err;
        ASSERT_TRUE(d_->wait_output("entering the main loop", 30000)) << d_->output();
        // The three devices are shared once their rules are applied.
        ASSERT_TRUE(daemon_test::wait_until([&] { return d_->output(); },
                                            [](const std::string &o) {
                                                size_t n = 0;
                                                for (size_t p = 0; (p = o.find("share device:", p)) != std::string::npos; p++)
                                                    n++;
                                                return n >= 3;
                                            },
                                            30000))
            << d_->output();
    }

    void stop_server()
    {
        d_->signal(SIGTERM);
        EXPECT_EQ(d_->wait_exit(20000), 0) << d_->output();
        d_.reset();
    }

    // A key and a self-signed certificate (CN `cn`) made in the server
    // host's /tmp; a copy of the certificate for the client in *client_copy.
    void make_cert(const std::string &name, const std::string &cn, std::string *client_copy)
    {
        std::string out;
        const int st = server_->run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "/tmp/" + name + ".key",
                                     "-out", "/tmp/" + name + ".pem", "-days", "1", "-subj", "/CN=" + cn, "-addext",
                                     (cn[0] >= '0' && cn[0] <= '9' ? "subjectAltName=IP:" : "subjectAltName=DNS:") + cn},
                                    60000, &out);
        ASSERT_EQ(daemon_test::exit_code(st), 0) << out;
        std::string pem;
        ASSERT_EQ(daemon_test::exit_code(server_->run({"cat", "/tmp/" + name + ".pem"}, 10000, &pem)), 0);
        *client_copy = testbed::scratch_dir() + "/" + name + ".pem";
        daemon_test::write_file(*client_copy, pem);
    }

    mvsrv_server *record(const char *password = nullptr, bool tls = false)
    {
        mvsrv_server *s = c_->add(client_->peer().c_str(), 33000);
        if (s && password)
            mvsrv_server_set_password(s, password);
        if (s && tls)
            s->flags |= MVSRV_SERVER_F_TLS;
        return s;
    }

    std::unique_ptr<testbed::Host> client_, server_;
    std::unique_ptr<daemon_test::RunningDaemon> d_;
    std::unique_ptr<Ctx> c_;
    int own_ns_ = -1;
};

TEST_F(ServerE2E, DeviceListArrivesAndARestartedServerIsDialledAgain)
{
    ASSERT_NO_FATAL_FAILURE(start_server({}));
    mvsrv_server *s = record();
    ASSERT_EQ(mvsrv_server_connect(s), 0);
    ASSERT_TRUE(reaches(*c_, s, MVSRV_SERVER_CONNECTED, 0, 15000, d_.get()));
    ASSERT_TRUE(c_->run_until([&] { return s->list_complete == 1; }, 10000)) << c_->log();
    EXPECT_GE(s->devices_count, 3u) << c_->log();
    EXPECT_STREQ(s->version, "6.2.0.12");
    EXPECT_EQ(s->options & OPT_SSL, 0u);

    // The server goes away: the record fails (end of file, or a reset) and
    // dials again every 5 s until the server is back.
    stop_server();
    ASSERT_TRUE(c_->run_until([&] { return s->state == MVSRV_SERVER_ERROR; }, 10000)) << c_->log();
    EXPECT_TRUE(s->error == MVSRV_ERR_NONE || s->error == MVSRV_ERR_SERVER_DOWN) << s->error;
    EXPECT_EQ(s->list_complete, 0u);
    ASSERT_NO_FATAL_FAILURE(start_server({}));
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(reaches(*c_, s, MVSRV_SERVER_CONNECTED, 0, 15000, d_.get()));
    EXPECT_LE(std::chrono::steady_clock::now() - back, std::chrono::milliseconds(7500));
    EXPECT_TRUE(c_->run_until([&] { return s->list_complete == 1; }, 10000)) << c_->log();
}

TEST_F(ServerE2E, ServerPasswordRightAndWrong)
{
    ASSERT_NO_FATAL_FAILURE(start_server({"-P", "s3cret"}));
    mvsrv_server *right = record("s3cret");
    ASSERT_EQ(mvsrv_server_connect(right), 0);
    EXPECT_TRUE(reaches(*c_, right, MVSRV_SERVER_CONNECTED, 0, 15000, d_.get()));
    EXPECT_TRUE(c_->run_until([&] { return right->list_complete == 1; }, 10000)) << c_->log();
    EXPECT_TRUE(right->options & OPT_PASSWORD);

    ASSERT_EQ(mvsrv_server_set_address(right, client_->peer().c_str(), 33000, "wrong"), 0);
    mvsrv_server_disconnect(right, 1);
    ASSERT_EQ(mvsrv_server_connect(right), 0);
    EXPECT_TRUE(reaches(*c_, right, MVSRV_SERVER_ERROR, MVSRV_ERR_AUTH, 15000, d_.get()));
    EXPECT_TRUE(c_->logged("authentication is failed"));
}

TEST_F(ServerE2E, TlsRequiredAndGranted)
{
    std::string cert, other;
    ASSERT_NO_FATAL_FAILURE(make_cert("srv", client_->peer(), &cert));
    ASSERT_NO_FATAL_FAILURE(make_cert("other", "other", &other));
    ASSERT_NO_FATAL_FAILURE(start_server({"-s", "/tmp/srv.key:/tmp/srv.pem", "-P", "pw"}));

    struct Case {
        const char *name;
        bool required;
        std::string trusted;
        uint32_t check_cn;
        uint32_t state, error;
    };
    const Case cases[] = {
        {"required", true, "", 0, MVSRV_SERVER_CONNECTED, 0},
        // Offered by the server: TLS runs though the client did not ask.
        {"granted", false, "", 0, MVSRV_SERVER_CONNECTED, 0},
        {"trusted", true, cert, 0, MVSRV_SERVER_CONNECTED, 0},
        {"trusted and its name checked", true, cert, 1, MVSRV_SERVER_CONNECTED, 0},
        {"untrusted", true, other, 0, MVSRV_SERVER_ERROR, MVSRV_ERR_FAILED},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        snprintf(c_->ctx.conf->ssl_trusted, sizeof c_->ctx.conf->ssl_trusted, "%s", k.trusted.c_str());
        c_->ctx.conf->ssl_check_cn = k.check_cn;
        mvsrv_server *s = record("pw", k.required);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(mvsrv_server_connect(s), 0);
        EXPECT_TRUE(reaches(*c_, s, k.state, k.error, 15000, d_.get()));
        if (k.state == MVSRV_SERVER_CONNECTED) {
            EXPECT_TRUE(c_->run_until([&] { return s->list_complete == 1; }, 10000)) << c_->log();
            EXPECT_EQ(s->tls_done, 1u);
            EXPECT_TRUE(s->options & OPT_SSL);
            EXPECT_GE(s->devices_count, 3u);
        } else {
            EXPECT_TRUE(c_->logged("SSL error")) << c_->log();
        }
        mvsrv_server_free(&c_->ctx, s->id);
    }
}

// Without a trusted file or a name check, the first certificate a server
// record sees is remembered; an impostor at the same address with a
// certificate of its own for the same name is refused, the error naming
// both fingerprints, until the remembered one is cleared.
TEST_F(ServerE2E, CertificateRememberedOnFirstUseAndAnImpostorRefused)
{
    std::string cert, impostor;
    ASSERT_NO_FATAL_FAILURE(make_cert("srv", client_->peer(), &cert));
    ASSERT_NO_FATAL_FAILURE(make_cert("mitm", client_->peer(), &impostor));
    auto fingerprint = [&](const std::string &name) {
        std::string out;
        server_->run({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", "/tmp/" + name + ".pem"}, 10000,
                     &out);
        const size_t eq = out.find('=');
        std::string fp = eq == std::string::npos ? "" : out.substr(eq + 1);
        while (!fp.empty() && (fp.back() == '\n' || fp.back() == '\r'))
            fp.pop_back();
        return fp;
    };
    const std::string real_fp = fingerprint("srv"), mitm_fp = fingerprint("mitm");
    ASSERT_EQ(real_fp.size(), 95u) << real_fp;
    ASSERT_NE(real_fp, mitm_fp);

    ASSERT_NO_FATAL_FAILURE(start_server({"-s", "/tmp/srv.key:/tmp/srv.pem"}));
    mvsrv_server *s = record(nullptr, true);
    ASSERT_EQ(mvsrv_server_connect(s), 0);
    ASSERT_TRUE(reaches(*c_, s, MVSRV_SERVER_CONNECTED, 0, 15000, d_.get()));
    ASSERT_TRUE(c_->run_until([&] { return s->list_complete == 1; }, 10000)) << c_->log();
    EXPECT_TRUE(c_->logged("first certificate remembered, SHA-256 " + real_fp)) << c_->log();
    mvsrv_server_free(&c_->ctx, s->id);

    // The same server again: accepted without a word.
    s = record(nullptr, true);
    ASSERT_EQ(mvsrv_server_connect(s), 0);
    ASSERT_TRUE(reaches(*c_, s, MVSRV_SERVER_CONNECTED, 0, 15000, d_.get()));
    ASSERT_TRUE(c_->run_until([&] { return s->list_complete == 1; }, 10000)) << c_->log();
    mvsrv_server_free(&c_->ctx, s->id);

    // The impostor takes the address.
    stop_server();
    ASSERT_NO_FATAL_FAILURE(start_server({"-s", "/tmp/mitm.key:/tmp/mitm.pem"}));
    s = record(nullptr, true);
    ASSERT_EQ(mvsrv_server_connect(s), 0);
    EXPECT_TRUE(reaches(*c_, s, MVSRV_SERVER_ERROR, MVSRV_ERR_FAILED, 15000, d_.get()));
    EXPECT_TRUE(c_->logged("certificate changed: remembered SHA-256 " + real_fp + ", offered SHA-256 " + mitm_fp))
        << c_->log();
    EXPECT_EQ(s->list_complete, 0u);
    mvsrv_server_free(&c_->ctx, s->id);

    // The user clears the remembered certificate: the new one is accepted
    // and remembered.
    EXPECT_EQ(db_cert_clear(client_->peer().c_str(), 33000), 1);
    s = record(nullptr, true);
    ASSERT_EQ(mvsrv_server_connect(s), 0);
    ASSERT_TRUE(reaches(*c_, s, MVSRV_SERVER_CONNECTED, 0, 15000, d_.get()));
    ASSERT_TRUE(c_->run_until([&] { return s->list_complete == 1; }, 10000)) << c_->log();
    EXPECT_TRUE(c_->logged("first certificate remembered, SHA-256 " + mitm_fp)) << c_->log();
}

// A name check without a trusted file verifies the certificate against
// the system's trust store (here: a file of the test's own, named by
// SSL_CERT_FILE, which the library's default paths follow): a certificate
// signed by a CA in it connects, one that is not is refused.
TEST_F(ServerE2E, NameCheckWithoutTrustedFileUsesTheSystemTrustStore)
{
    const std::string addr = client_->peer();
    std::string out;
    const std::string script =
        "set -e; cd /tmp; "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 1 -subj '/CN=Test CA'; "
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout signed.key "
        "-out signed.csr -subj '/CN=" + addr + "'; "
        "printf 'subjectAltName=IP:" + addr + "\\n' > ext; "
        "openssl x509 -req -in signed.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile ext "
        "-out signed.pem 2>/dev/null; cat ca.pem";
    ASSERT_EQ(daemon_test::exit_code(server_->run({"sh", "-c", script}, 60000, &out)), 0) << out;
    const std::string store = testbed::scratch_dir() + "/system-store.pem";
    daemon_test::write_file(store, out);
    std::string unrelated;
    ASSERT_NO_FATAL_FAILURE(make_cert("unrelated", "unrelated", &unrelated));
    ASSERT_NO_FATAL_FAILURE(start_server({"-s", "/tmp/signed.key:/tmp/signed.pem"}));

    c_->ctx.conf->ssl_check_cn = 1;
    struct Case {
        const char *name;
        std::string store;
        uint32_t state, error;
    } cases[] = {
        {"CA in the store", store, MVSRV_SERVER_CONNECTED, 0},
        {"CA not in the store", unrelated, MVSRV_SERVER_ERROR, MVSRV_ERR_FAILED},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        setenv("SSL_CERT_FILE", k.store.c_str(), 1);
        mvsrv_server *s = record(nullptr, true);
        ASSERT_EQ(mvsrv_server_connect(s), 0);
        if (k.state == MVSRV_SERVER_CONNECTED) {
            EXPECT_TRUE(c_->run_until([&] { return s->list_complete == 1 || s->state == MVSRV_SERVER_ERROR; }, 15000));
        }
        EXPECT_TRUE(reaches(*c_, s, k.state, k.error, 15000, d_.get()));
        if (k.state == MVSRV_SERVER_CONNECTED) {
            EXPECT_EQ(s->list_complete, 1u) << c_->log();
        }
        mvsrv_server_free(&c_->ctx, s->id);
    }
    unsetenv("SSL_CERT_FILE");
    // Nothing was remembered: the store decided.
    std::string fp;
    EXPECT_EQ(db_cert_get(addr.c_str(), 33000, &fp), 0);
}

TEST_F(ServerE2E, KeepAlivePingsHoldTheConnectionPastTheServersTimeout)
{
    // The server drops a client silent for 3 s; the client pings every 1 s
    // (a front end's value) and the server every 1 s.
    ASSERT_NO_FATAL_FAILURE(start_server({"-t", "3:1"}));
    c_->ctx.ping_interval = 1;
    c_->ctx.keepalive_timeout = 3;
    mvsrv_server *s = record();
    ASSERT_EQ(mvsrv_server_connect(s), 0);
    ASSERT_TRUE(reaches(*c_, s, MVSRV_SERVER_CONNECTED, 0, 15000, d_.get()));
    EXPECT_TRUE(s->options & OPT_KEEPALIVE);
    EXPECT_TRUE(evtimer_pending(s->ping_tmr, nullptr));
    EXPECT_TRUE(evtimer_pending(s->timeout_tmr, nullptr));
    c_->run_for(6000);
    EXPECT_EQ(s->state, MVSRV_SERVER_CONNECTED) << c_->log() << d_->output();
    EXPECT_EQ(s->error, 0u);
}

// Without any value of a front end's, the client keeps the pace the
// server's ping options give: a server that drops clients silent for 3 s
// keeps this one.
TEST_F(ServerE2E, TheServersKeepAliveIsFollowed)
{
    ASSERT_NO_FATAL_FAILURE(start_server({"-t", "3:1"}));
    mvsrv_server *s = record();
    ASSERT_EQ(mvsrv_server_connect(s), 0);
    ASSERT_TRUE(reaches(*c_, s, MVSRV_SERVER_CONNECTED, 0, 15000, d_.get()));
    ASSERT_TRUE(c_->run_until([&] { return s->timeout == 3; }, 5000)) << c_->log();
    EXPECT_TRUE(s->options & OPT_PING_OPTIONS);
    EXPECT_EQ(s->ping_interval, 1u);
    c_->run_for(8000);
    EXPECT_EQ(s->state, MVSRV_SERVER_CONNECTED) << c_->log() << d_->output();
    EXPECT_EQ(d_->output().find("silent for"), std::string::npos) << d_->output();
}

// A connect that meets itself (the only free local port is the one dialled,
// on this host's own address) is a failed attempt, retried later.
TEST_F(ServerE2E, ASelfConnectIsAFailedAttempt)
{
    std::string out;
    ASSERT_EQ(daemon_test::exit_code(client_->run(
                  {"sysctl", "-w", "net.ipv4.ip_local_port_range=40001 40001"}, 10000, &out)),
              0)
        << out;
    mvsrv_server *s = c_->add("127.0.0.1", 40001);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(mvsrv_server_connect(s), 0);
    ASSERT_TRUE(reaches(*c_, s, MVSRV_SERVER_ERROR, MVSRV_ERR_SERVER_DOWN, 10000));
    EXPECT_TRUE(c_->logged("server 127.0.0.1:40001: the connection met itself")) << c_->log();
    EXPECT_EQ(s->conn, nullptr);
    EXPECT_TRUE(evtimer_pending(s->reconnect_tmr, nullptr));
}

TEST_F(ServerE2E, NoServerListeningFailsAndIsRetried)
{
    mvsrv_server *s = record();
    ASSERT_EQ(mvsrv_server_connect(s), 0);
    ASSERT_TRUE(reaches(*c_, s, MVSRV_SERVER_ERROR, MVSRV_ERR_SERVER_DOWN, 10000));
    EXPECT_TRUE(evtimer_pending(s->reconnect_tmr, nullptr));
    ASSERT_NO_FATAL_FAILURE(start_server({}));
    EXPECT_TRUE(reaches(*c_, s, MVSRV_SERVER_CONNECTED, 0, 15000, d_.get()));
}

} // namespace
