// mqtessard and mvtessard end to end, each in a test host of its own, the two
// linked over veth: the server daemon's discovery broadcast reaching the
// client daemon's list of discovered servers (and a flood of announcements
// from many fake senders keeping that list bounded), and the server daemon
// calling the client daemon's callback listener. The client daemon runs
// under the kernel-link stand-in; what it does is read from its debug log
// (its control socket has tests of its own, client_ui_test).
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

    // mqtessard in the client host with the settings of conf_text, under
    // vhcemu; true once its control socket exists.
    bool start_client(const std::string &conf_text)
    {
        const std::string conf = dir_ + "/client.conf";
        write_file(conf, conf_text);
        const std::string ctl = dir_ + "/vhc.ctl";
        client_proc_ = client_->spawn({testbed::bin_dir() + "/vhcemu", "--control", ctl, "--timeout", "120",
                                       "--", testbed::bin_dir() + "/mqtessard", "-D", "-v", "debug", "-i", conf});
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
// addresses and the list stops at its bound.
TEST_F(ClientServerPair, DiscoveryListsTheServerAndStaysBoundedUnderAFlood)
{
    ASSERT_TRUE(start_client("")) << logs();
    ASSERT_TRUE(start_server({"-v", "debug"})) << logs();
    const std::string listed = "new discovered server 0x1: " + client_->peer() + ":33000";
    EXPECT_TRUE(wait_client(listed, 15000)) << logs();
    EXPECT_TRUE(wait_client("ui notify 10: server 1 ", 5000)) << logs();

    // 400 senders on the client host's loopback addresses, two datagrams
    // each, paced so the socket's receive queue never overflows.
    const std::string flood = dir_ + "/flood.py";
    write_file(flood,
               "import socket, struct, time\n"
               "msg = struct.pack('<IIII', 33000, 0x00060200, 0x00050102, 0)\n"
               "for rnd in range(2):\n"
               "    for i in range(400):\n"
               "        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
               "        s.bind(('127.3.%d.%d' % (i // 200, 1 + i % 200), 0))\n"
               "        s.sendto(msg, ('127.0.0.1', 33001))\n"
               "        s.close()\n"
               "        if i % 20 == 19:\n"
               "            time.sleep(0.01)\n");
    std::string out;
    ASSERT_EQ(daemon_test::exit_code(client_->run({"/usr/bin/python3", flood}, 60000, &out)), 0) << out;
    EXPECT_TRUE(daemon_test::wait_until([&] { return client_log(); },
                                        [](const std::string &l) {
                                            return l.find("discovered-server list full") != std::string::npos;
                                        },
                                        10000))
        << logs();
    // Let the last datagrams arrive, then count: 256 entries in all (the
    // server and 255 fake senders), one warning.
    client_proc_->wait_output("never printed", 500);
    const std::string log = client_log();
    EXPECT_EQ(count_of(log, "new discovered server"), 256) << log.substr(0, 4000);
    EXPECT_EQ(count_of(log, "discovered-server list full"), 1);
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

} // namespace
