// mqtessard and mvtessard end to end, each in a test host of its own, the two
// linked over veth: the server daemon's discovery broadcast reaching the
// client daemon's list of discovered servers (and a flood of announcements
// from many fake senders keeping that list bounded), and the server daemon
// calling the client daemon's callback listener. The client daemon runs
// under the kernel-link stand-in; what it does is read from its debug log
// (there is no client control socket yet).
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/testbed.h"
#include "tests/server/daemon_util.h"

using daemon_test::read_file;
using daemon_test::RunningDaemon;
using daemon_test::write_file;

namespace {

int count_of(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p += needle.size())
        n++;
    return n;
}

class ClientServerPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string err;
        client_ = testbed::Host::create({.name = "client"}, &err);
        ASSERT_NE(client_, nullptr) << err;
        server_ = testbed::Host::create({.name = "server"}, &err);
        ASSERT_NE(server_, nullptr) << err;
        ASSERT_EQ(testbed::Host::link(*client_, *server_, "10.213.0.0/24", &err), 0) << err;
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

} // namespace
