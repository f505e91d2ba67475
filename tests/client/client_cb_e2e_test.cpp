// mqtessard and mvtessard end to end, each in a test host of its own, the two
// linked over veth: the server daemon's discovery broadcast reaching the
// client daemon's list of discovered servers (and a flood of announcements
// from many fake senders keeping that list bounded), and the server daemon
// calling the client daemon's callback listener. The client daemon runs
// under the kernel-link stand-in; what it does is read from its debug log
// (its control socket has tests of its own, client_ui_test).
#include <sys/stat.h>

#include <csignal>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/server-cb.h"
#include "testbed/testbed.h"
#include "tests/server/daemon_util.h"
#include "tests/common/linked_hosts.h"

using daemon_test::read_file;
using daemon_test::RunningDaemon;
using daemon_test::write_file;

namespace {

int count_of(const std::string &text, const std::string &needle)
{
    return int(test_hosts::count_of(text, needle));
}

class ClientServerPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string err;
        ASSERT_TRUE(test_hosts::create_linked("client", &client_, "server", &server_, &err)) << err;
        dir_ = testbed::scratch_dir();
        chmod(dir_.c_str(), 0777);
    }

    // mqtessard in the client host with the settings of conf_text (none
    // imported when empty), under vhcemu; true once its control socket
    // exists.
    bool start_client(const std::string &conf_text)
    {
        const std::string ctl = dir_ + "/vhc.ctl";
        std::vector<std::string> argv{testbed::bin_dir() + "/vhcemu", "--control", ctl, "--timeout", "120",
                                      "--", testbed::bin_dir() + "/mqtessard", "-D", "-v", "debug"};
        if (!conf_text.empty()) {
            const std::string conf = dir_ + "/client.conf";
            write_file(conf, conf_text);
            argv.insert(argv.end(), {"-i", conf});
        }
        client_proc_ = client_->spawn(argv);
        if (!client_proc_)
            return false;
        return daemon_test::wait_until(
            [&] { return client_->run({"test", "-S", "/tmp/mvsrv.sock"}, 5000) == 0 || !client_proc_->running(); },
            [](bool b) { return b; }, 15000) &&
               client_proc_->running();
    }
    std::string client_log() { return client_proc_ ? client_proc_->output() : ""; }
    bool wait_client(const std::string &needle, int timeout_ms)
    {
        return client_proc_->wait_output(needle, timeout_ms);
    }

    // mvtessard in the server host with one emulated device.
    bool start_server(const std::vector<std::string> &args)
    {
        std::string err;
        server_proc_ = RunningDaemon::start(*server_, args, {"loop:port=1,serial=L1"}, &err);
        if (!server_proc_) {
            ADD_FAILURE() << err;
            return false;
        }
        return server_proc_->wait_output("entering the main loop", 15000);
    }
    std::string server_log() { return server_proc_ ? server_proc_->output() : ""; }
    // server-cli in the server host.
    int server_cli(const std::vector<std::string> &args, std::string *out)
    {
        std::vector<std::string> argv{testbed::bin_dir() + "/server-cli"};
        argv.insert(argv.end(), args.begin(), args.end());
        return daemon_test::exit_code(server_->run(argv, 20000, out));
    }
    std::string logs() { return "\n---- client ----\n" + client_log() + "\n---- server ----\n" + server_log(); }

    std::unique_ptr<testbed::Host> client_, server_;
    std::unique_ptr<testbed::Process> client_proc_;
    std::unique_ptr<RunningDaemon> server_proc_;
    std::string dir_;
};

// The server daemon's broadcast at its start reaches the client daemon, which
// lists the server; then fake senders flood the discovery port from many
// addresses: the list stays at its bound, and the real server, pushed out
// by the flood, is listed again at its next announcement (here: its
// restart).
TEST_F(ClientServerPair, DiscoveryListsTheServerAndStaysBoundedUnderAFlood)
{
    ASSERT_TRUE(start_client("")) << logs();
    ASSERT_TRUE(start_server({"-v", "debug"})) << logs();
    const std::string real = client_->peer() + ":33000\n";
    const std::string listed = "new discovered server 0x1: " + real;
    EXPECT_TRUE(wait_client(listed, 15000)) << logs();
    EXPECT_TRUE(wait_client("ui notify 10: server 1 ", 5000)) << logs();

    // 400 senders on the client host's loopback addresses, one datagram
    // each, paced so the socket's receive queue never overflows.
    const std::string flood = dir_ + "/flood.py";
    write_file(flood,
               "import socket, struct, time\n"
               "msg = struct.pack('<IIII', 33000, 0x00060200, 0x00050102, 0)\n"
               "for i in range(400):\n"
               "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
               "    s.bind(('127.3.%d.%d' % (i // 200, 1 + i % 200), 0))\n"
               "    s.sendto(msg, ('127.0.0.1', 33001))\n"
               "    s.close()\n"
               "    if i % 20 == 19:\n"
               "        time.sleep(0.01)\n");
    std::string out;
    ASSERT_EQ(daemon_test::exit_code(client_->run({"/usr/bin/python3", flood}, 60000, &out)), 0) << out;
    EXPECT_TRUE(daemon_test::wait_until([&] { return count_of(client_log(), "new discovered server"); },
                                        [](int n) { return n >= 401; }, 10000))
        << logs();
    // Let the last datagrams arrive, then count: 401 servers heard (the
    // real one and 400 fake ones), 145 of them pushed out, one warning.
    client_proc_->wait_output("never printed", 500);
    std::string log = client_log();
    EXPECT_EQ(count_of(log, "new discovered server"), 401) << log.substr(0, 4000);
    EXPECT_EQ(count_of(log, "ui notify 11:"), 401 - 256);
    EXPECT_EQ(count_of(log, "discovered-server list full"), 1);
    EXPECT_EQ(count_of(log, real), 1);

    // The real server announces itself again: listed again.
    server_proc_->signal(SIGTERM);
    ASSERT_GE(server_proc_->wait_exit(20000), 0) << logs();
    ASSERT_TRUE(start_server({"-v", "debug"})) << logs();
    EXPECT_TRUE(daemon_test::wait_until([&] { return count_of(client_log(), real); }, [](int n) { return n == 2; },
                                        15000))
        << logs();
    EXPECT_TRUE(client_proc_->running()) << logs();
}

// The server daemon calls the client daemon's callback listener: allowed
// at once (no confirmation) with the callback password proved; then a
// second run whose server answers the challenge with a wrong password.
TEST_F(ClientServerPair, CallbackAllowedWithThePasswordAndRefusedWithAWrongOne)
{
    ASSERT_TRUE(start_client("callback 0.0.0.0:33001 password cbpass\n")) << logs();
    ASSERT_TRUE(wait_client("callback is on: port 33001", 5000)) << logs();
    ASSERT_TRUE(start_server({"-B", "-v", "debug"})) << logs();
    std::string out;
    ASSERT_EQ(server_cli({"callback", "add", client_->addr() + ":33001", "cbpass"}, &out), 0) << out;
    const std::string host = client_->peer() + "-" + client_->peer();
    EXPECT_TRUE(wait_client("callback connection from " + host, 15000)) << logs();
    EXPECT_TRUE(wait_client("authentication OK", 10000)) << logs();
    EXPECT_TRUE(wait_client("callback server " + host + " allowed", 10000)) << logs();
    EXPECT_TRUE(wait_client("ui notify 1: server 0 ", 5000)) << logs();
    EXPECT_TRUE(server_proc_->wait_output("connection allowed", 5000)) << logs();
    // The server is listed as connected on its side.
    EXPECT_TRUE(daemon_test::wait_until(
        [&] {
            std::string o;
            server_cli({"callback", "list"}, &o);
            return o;
        },
        [](const std::string &o) { return o.find("Status: Connected") != std::string::npos; }, 10000))
        << logs();

    // The same server with a wrong callback password: refused, its record
    // freed, and the server told so.
    ASSERT_EQ(server_cli({"callback", "del", client_->addr()}, &out), 0) << out;
    EXPECT_TRUE(wait_client("ui notify 2: server 0 ", 10000)) << logs();
    ASSERT_EQ(server_cli({"callback", "add", client_->addr() + ":33001", "wrong"}, &out), 0) << out;
    EXPECT_TRUE(wait_client("authentication error", 15000)) << logs();
    EXPECT_TRUE(server_proc_->wait_output("incorrect password", 10000)) << logs();
    EXPECT_EQ(count_of(client_log(), "ui notify 1:"), 1) << logs();
    EXPECT_TRUE(client_proc_->running());
}

// A callback password with a blank, ";" and "#", set through client-cli
// (the settings file cannot carry it): the server calling in with it is
// allowed; root's export leaves the callback line out (without its password
// it would let every server in), says so and ends with status 2.
TEST_F(ClientServerPair, CallbackPasswordWithBlanksSemicolonsAndHashes)
{
    const std::string pw = "cb pw;#1";
    ASSERT_TRUE(start_client("")) << logs();
    auto client_cli = [&](const std::vector<std::string> &args, std::string *out) {
        std::vector<std::string> argv{testbed::bin_dir() + "/client-cli"};
        argv.insert(argv.end(), args.begin(), args.end());
        out->clear();
        return daemon_test::exit_code(client_->run(argv, 20000, out));
    };
    std::string out;
    ASSERT_EQ(client_cli({"callback", "enable", "-p", pw, "-i", ":33001"}, &out), 0) << out;
    EXPECT_EQ(out, "successfully\n");
    ASSERT_TRUE(wait_client("callback is on: port 33001", 5000)) << logs();
    ASSERT_TRUE(start_server({"-B", "-v", "debug"})) << logs();
    ASSERT_EQ(server_cli({"callback", "add", client_->addr() + ":33001", pw}, &out), 0) << out;
    const std::string host = client_->peer() + "-" + client_->peer();
    EXPECT_TRUE(wait_client("authentication OK", 15000)) << logs();
    EXPECT_TRUE(wait_client("callback server " + host + " allowed", 10000)) << logs();

    EXPECT_EQ(client_cli({"export", "/tmp/cb.conf"}, &out), 2) << out;
    EXPECT_NE(out.find("left out: callback *:33001 password ***: its password holds a blank\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find(pw), std::string::npos) << out;
    std::string text;
    client_->run({"cat", "/tmp/cb.conf"}, 10000, &text);
    EXPECT_EQ(text.find("callback"), std::string::npos) << text;
    EXPECT_EQ(client_log().find(pw), std::string::npos) << logs();
}

// The server daemon has a certificate: TLS runs on the callback connection
// (server side as TLS server, client daemon as TLS client) right after the
// handshake; the password check and the verdict travel inside it. The
// client checks the certificate against its trusted file and the name in
// it against the connection's peer address (not the display host, which
// is the reported and peer addresses joined).
TEST_F(ClientServerPair, CallbackOverTlsCheckedAgainstThePeerAddress)
{
    const std::string srv_addr = client_->peer();
    std::string out;
    const int st = server_->run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                 "/tmp/key.pem", "-out", "/tmp/cert.pem", "-days", "1", "-subj",
                                 "/CN=" + srv_addr, "-addext", "subjectAltName=IP:" + srv_addr},
                                60000, &out);
    ASSERT_EQ(daemon_test::exit_code(st), 0) << out;
    // The trusted file for the client, through the build tree.
    ASSERT_EQ(daemon_test::exit_code(server_->run({"cp", "/tmp/cert.pem", dir_ + "/trusted.pem"}, 10000, &out)), 0)
        << out;
    ASSERT_TRUE(start_client("ssl trusted " + dir_ + "/trusted.pem checkCN\n"
                             "callback 0.0.0.0:33001 password tlspass\n")) << logs();
    ASSERT_TRUE(start_server({"-B", "-v", "debug", "-s", "/tmp/key.pem:/tmp/cert.pem"})) << logs();
    ASSERT_EQ(server_cli({"callback", "add", client_->addr() + ":33001", "tlspass"}, &out), 0) << out;
    EXPECT_TRUE(wait_client("enabling SSL", 15000)) << logs();
    EXPECT_TRUE(wait_client("authentication OK", 10000)) << logs();
    EXPECT_TRUE(wait_client("TLS established", 10000)) << logs();
    EXPECT_TRUE(wait_client("callback server " + srv_addr + "-" + srv_addr + " allowed", 10000)) << logs();
    EXPECT_TRUE(server_proc_->wait_output("connection allowed", 10000)) << logs();
    EXPECT_TRUE(server_proc_->wait_output("sending initial information", 10000)) << logs();
}

// A hostile host holds many silent calls open on the callback port (and
// keeps calling and hanging up): it gets only its own share of the calls in set-up,
// the refusals are reported once every few seconds rather than per call,
// and the real server daemon's call is still allowed.
TEST_F(ClientServerPair, SilentCallsOfOneHostDoNotBlockARealServer)
{
    ASSERT_TRUE(start_client("callback 0.0.0.0:33001\n")) << logs();
    ASSERT_TRUE(wait_client("callback is on: port 33001", 5000)) << logs();
    const std::string hostile = dir_ + "/hostile.py";
    write_file(hostile,
               "import socket, sys, time\n"
               "held = []\n"
               "for i in range(300):\n"
               "    s = socket.socket()\n"
               "    s.connect(('127.0.0.1', 33001))\n"
               "    held.append(s)\n"
               "print('holding', flush=True)\n"
               "end = time.time() + 60\n"
               "while time.time() < end:\n"
               "    s = socket.socket()\n"
               "    try:\n"
               "        s.connect(('127.0.0.1', 33001))\n"
               "    except OSError:\n"
               "        pass\n"
               "    s.close()\n"
               "    time.sleep(0.01)\n");
    auto attack = client_->spawn({"/usr/bin/python3", hostile});
    ASSERT_TRUE(attack && attack->wait_output("holding", 30000)) << logs();
    ASSERT_TRUE(start_server({"-B", "-v", "debug"})) << logs();
    std::string out;
    ASSERT_EQ(server_cli({"callback", "add", client_->addr() + ":33001"}, &out), 0) << out;
    const std::string host = client_->peer() + "-" + client_->peer();
    EXPECT_TRUE(wait_client("callback server " + host + " allowed", 20000)) << logs();
    EXPECT_TRUE(server_proc_->wait_output("connection allowed", 5000)) << logs();
    const std::string log = client_log();
    const int refusals = count_of(log, "call from 127.0.0.1 refused");
    printf("hostile host: %d calls in set-up kept, %d refusal lines\n",
           count_of(log, "callback connection from 127.0.0.1\n"), refusals);
    EXPECT_EQ(count_of(log, "callback connection from 127.0.0.1\n"), MVSRV_CB_PENDING_PER_ADDR_MAX) << log;
    EXPECT_GE(refusals, 1);
    EXPECT_LE(refusals, 8) << "one line per call";
    EXPECT_TRUE(client_proc_->running());
}

// A trusted file and a name check without "ssl require", against a server
// without a certificate: TLS is required all the same, so the client
// refuses to go on in plain text and says why.
TEST_F(ClientServerPair, TrustMaterialRequiresTlsOfAServerWithoutIt)
{
    const std::string srv_addr = client_->peer();
    std::string out;
    ASSERT_EQ(daemon_test::exit_code(server_->run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                                   "-keyout", "/tmp/key.pem", "-out", "/tmp/cert.pem", "-days", "1",
                                                   "-subj", "/CN=" + srv_addr},
                                                  60000, &out)),
              0)
        << out;
    ASSERT_EQ(daemon_test::exit_code(server_->run({"cp", "/tmp/cert.pem", dir_ + "/trusted.pem"}, 10000, &out)), 0)
        << out;
    ASSERT_TRUE(start_server({"-v", "debug"})) << logs(); // no certificate
    ASSERT_TRUE(start_client("ssl trusted " + dir_ + "/trusted.pem checkCN\nserver " + srv_addr + "\n")) << logs();
    EXPECT_TRUE(wait_client("server " + srv_addr + ":33000 offers no TLS, which the configured trusted file or name "
                            "check requires: plain text refused",
                            15000))
        << logs();
    EXPECT_TRUE(server_proc_->wait_output("client requires SSL connection", 5000)) << logs();
    EXPECT_EQ(count_of(server_log(), "sending initial information"), 0) << logs();
}

// The client daemon with "ssl require" alone remembers the server's
// certificate; "mqtessard -F HOST:PORT" forgets it.
TEST_F(ClientServerPair, RememberedCertificateForgottenFromTheCommandLine)
{
    const std::string srv_addr = client_->peer();
    std::string out;
    ASSERT_EQ(daemon_test::exit_code(server_->run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                                   "-keyout", "/tmp/key.pem", "-out", "/tmp/cert.pem", "-days", "1",
                                                   "-subj", "/CN=unrelated.example"},
                                                  60000, &out)),
              0)
        << out;
    ASSERT_TRUE(start_server({"-v", "debug", "-s", "/tmp/key.pem:/tmp/cert.pem"})) << logs();
    ASSERT_TRUE(start_client("ssl require\nserver " + srv_addr + "\n")) << logs();
    EXPECT_TRUE(wait_client("server " + srv_addr + ":33000: first certificate remembered, SHA-256 ", 15000)) << logs();
    EXPECT_TRUE(server_proc_->wait_output("sending initial information", 10000)) << logs();
    const std::string mq = testbed::bin_dir() + "/mqtessard";
    EXPECT_EQ(daemon_test::exit_code(client_->run({mq, "-F", srv_addr + ":33000"}, 20000, &out)), 0) << out;
    EXPECT_NE(out.find("1 remembered certificate(s) of " + srv_addr + ":33000 forgotten"), std::string::npos) << out;
    EXPECT_EQ(daemon_test::exit_code(client_->run({mq, "-F", srv_addr}, 20000, &out)), 1) << out;
    EXPECT_NE(out.find("No certificate is remembered for " + srv_addr), std::string::npos) << out;
    EXPECT_EQ(daemon_test::exit_code(client_->run({mq, "-F", srv_addr + ":x"}, 20000, &out)), 1) << out;
}

// The suites the server daemon offers once the plain handshake asked for
// TLS, as openssl s_client sees them through a relay that speaks that
// handshake first: TLS 1.3, and below it forward-secret AEAD suites only.
TEST_F(ClientServerPair, ServerOffersOnlyForwardSecretAeadSuites)
{
    std::string out;
    ASSERT_EQ(daemon_test::exit_code(server_->run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                                   "-keyout", "/tmp/key.pem", "-out", "/tmp/cert.pem", "-days", "1",
                                                   "-subj", "/CN=server"},
                                                  60000, &out)),
              0)
        << out;
    ASSERT_TRUE(start_server({"-v", "debug", "-s", "/tmp/key.pem:/tmp/cert.pem"})) << logs();
    const std::string relay = dir_ + "/relay.py";
    write_file(relay,
               "import socket, struct, sys, threading\n"
               "l = socket.socket()\n"
               "l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
               "l.bind(('127.0.0.1', 4433)); l.listen(16)\n"
               "print('relay ready', flush=True)\n"
               "def pump(a, b):\n"
               "    try:\n"
               "        while True:\n"
               "            d = a.recv(65536)\n"
               "            if not d: break\n"
               "            b.sendall(d)\n"
               "    except OSError: pass\n"
               "    for x in (a, b):\n"
               "        try: x.shutdown(socket.SHUT_RDWR)\n"
               "        except OSError: pass\n"
               "while True:\n"
               "    c, _ = l.accept()\n"
               "    s = socket.create_connection((sys.argv[1], 33000))\n"
               "    s.sendall(struct.pack('>I', 0x00050102) + b'6.2.0.5'.ljust(32, b'\\0') + struct.pack('<I', 1))\n"
               "    r = b''\n"
               "    while len(r) < 40:\n"
               "        d = s.recv(40 - len(r))\n"
               "        if not d: break\n"
               "        r += d\n"
               "    threading.Thread(target=pump, args=(c, s), daemon=True).start()\n"
               "    threading.Thread(target=pump, args=(s, c), daemon=True).start()\n");
    auto relay_proc = client_->spawn({"/usr/bin/python3", relay, client_->peer()});
    ASSERT_TRUE(relay_proc && relay_proc->wait_output("relay ready", 10000));
    // Every suite below TLS 1.3 the library knows, each offered alone in
    // TLS 1.2; then TLS 1.3, 1.1 and 1.0.
    const std::string probe = dir_ + "/probe.sh";
    write_file(probe,
               "for c in $(openssl ciphers -v 'ALL:COMPLEMENTOFALL:@SECLEVEL=0' | awk '$2 != \"TLSv1.3\" "
               "{print $1}'); do\n"
               "  if echo | timeout 10 openssl s_client -connect 127.0.0.1:4433 -tls1_2 -cipher \"$c:@SECLEVEL=0\" "
               ">/dev/null 2>&1; then echo \"accepted $c\"; else echo \"refused $c\"; fi\n"
               "done\n"
               "for v in tls1_3 tls1_1 tls1; do\n"
               "  if echo | timeout 10 openssl s_client -connect 127.0.0.1:4433 -$v -cipher 'ALL:@SECLEVEL=0' "
               ">/dev/null 2>&1; then echo \"accepted $v\"; else echo \"refused $v\"; fi\n"
               "done\n");
    ASSERT_EQ(daemon_test::exit_code(client_->run({"/bin/sh", probe}, 180000, &out)), 0) << out;
    int accepted = 0, refused = 0;
    std::string accepted_list;
    for (size_t p = 0, e; p < out.size(); p = e + 1) {
        e = out.find('\n', p);
        if (e == std::string::npos)
            e = out.size();
        const std::string line = out.substr(p, e - p);
        if (line.rfind("accepted ", 0) == 0) {
            const std::string suite = line.substr(9);
            accepted_list += " " + suite;
            if (suite == "tls1_3")
                continue;
            accepted++;
            EXPECT_EQ(suite.rfind("ECDHE-", 0), 0u) << suite << " is not forward-secret";
            EXPECT_TRUE(suite.find("GCM") != std::string::npos || suite.find("CHACHA20") != std::string::npos)
                << suite << " is no AEAD suite";
        } else if (line.rfind("refused ", 0) == 0) {
            refused++;
        }
    }
    printf("offered below TLS 1.3:%s (%d refused)\n", accepted_list.c_str(), refused);
    EXPECT_GE(accepted, 2) << out;
    EXPECT_GE(refused, 20) << out;
    EXPECT_NE(out.find("accepted tls1_3"), std::string::npos) << out;
    EXPECT_NE(out.find("refused tls1_1"), std::string::npos) << out;
    EXPECT_NE(out.find("refused tls1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("accepted ECDHE-RSA-AES128-GCM-SHA256"), std::string::npos) << out;
    EXPECT_NE(out.find("refused ECDHE-RSA-AES128-SHA\n"), std::string::npos) << out;
    EXPECT_NE(out.find("refused AES256-GCM-SHA384"), std::string::npos) << out;
}

} // namespace
