// The whole system as a user runs it: mvtessard with emulated devices in one
// test host, mqtessard under the kernel-link stand-in in another, linked over
// veth. The stand-in's USB core enumerates what the client daemon attaches
// and moves data through both daemons; after every test the stand-in has
// recorded no violation of the kernel link.
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/client/client_e2e_util.h"

namespace {

constexpr unsigned VID = 0x1209;
constexpr unsigned PID_MSC = 0x0d01, PID_KBD = 0x0d02, PID_AUDIO = 0x0d04, PID_LOOP = 0x0d05;

std::string hex_le32(uint32_t v)
{
    return e2e::hex({uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

class E2e : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(p_.create()) << p_.error; }
    void TearDown() override
    {
        if (p_.vhc) {
            auto v = p_.violations();
            EXPECT_TRUE(v.empty()) << "violations of the kernel link:\n" << [&] {
                std::string s;
                for (auto &l : v)
                    s += l + "\n";
                return s;
            }() << p_.logs();
        }
    }

    // What the server host's emulated device holds: its raw descriptors
    // (device, then configuration) and its three strings.
    std::vector<std::string> emulated(unsigned pid)
    {
        char want[8];
        snprintf(want, sizeof want, "%04x", pid);
        const std::string script = std::string("for f in $(find \"$UMOCKDEV_DIR/sys/devices\" -name idProduct); do "
                                               "d=${f%/idProduct}; [ \"$(cat $f)\" = ") +
                                   want +
                                   " ] || continue; od -An -v -tx1 $d/descriptors | tr -d ' \\n'; echo; "
                                   "cat $d/manufacturer $d/product $d/serial; done";
        std::string out;
        p_.srv->emu().run({"/bin/sh", "-c", script}, 10000, &out);
        std::vector<std::string> r;
        size_t pos = 0;
        while (pos < out.size()) {
            size_t nl = out.find('\n', pos);
            if (nl == std::string::npos)
                nl = out.size();
            r.push_back(out.substr(pos, nl - pos));
            pos = nl + 1;
        }
        return r;
    }

    // Mass storage over bulk-only transport: one command with its data.
    uint32_t tag_ = 1;
    std::string cbw(uint32_t length, bool in, const std::vector<uint8_t> &cdb)
    {
        std::vector<uint8_t> b(31);
        const uint32_t words[3] = {0x43425355, tag_++, length};
        for (int w = 0; w < 3; w++)
            for (int i = 0; i < 4; i++)
                b[size_t(w * 4 + i)] = uint8_t(words[w] >> (8 * i));
        b[12] = in ? 0x80 : 0;
        b[14] = uint8_t(cdb.size());
        std::copy(cdb.begin(), cdb.end(), b.begin() + 15);
        return e2e::hex(b);
    }
    // WRITE(10) or READ(10) of 128 blocks (64 KiB) at lba; the data read,
    // or "" after a failure (reported).
    std::string rw(unsigned port, bool write, uint32_t lba, unsigned seed)
    {
        const std::string ps = std::to_string(port);
        const std::vector<uint8_t> cdb = {uint8_t(write ? 0x2a : 0x28), 0, uint8_t(lba >> 24), uint8_t(lba >> 16),
                                          uint8_t(lba >> 8), uint8_t(lba), 0, 0, 128, 0};
        e2e::Done d = p_.xfer(ps + " bulk 0x02 31 data=" + cbw(65536, !write, cdb));
        EXPECT_TRUE(d.ok && d.status == 0 && d.length == 31) << "CBW: " << d.status << p_.logs();
        if (write)
            d = p_.xfer(ps + " bulk 0x02 65536 pattern=" + std::to_string(seed));
        else
            d = p_.xfer(ps + " bulk 0x81 65536");
        EXPECT_TRUE(d.ok && d.status == 0 && d.length == 65536) << "data: " << d.status << " " << d.length;
        const std::string data = d.data;
        d = p_.xfer(ps + " bulk 0x81 13");
        EXPECT_TRUE(d.ok && d.status == 0 && d.length == 13) << "CSW: " << d.status;
        // 'USBS', the tag, no residue, status 0.
        EXPECT_EQ(d.data, "55534253" + hex_le32(tag_ - 1) + "00000000" + "00");
        return data;
    }

    void fill_the_cap_then_serve(int held, int cap, const std::string &sources, const std::string &every);

    e2e::Pair p_;
};

TEST_F(E2e, DevicesAreEnumeratedAndCarryData)
{
    ASSERT_TRUE(p_.start_server({"msc:size=8M", "kbd", "audio", "loop"},
                                {{VID, PID_MSC}, {VID, PID_KBD}, {VID, PID_AUDIO}, {VID, PID_LOOP}}))
        << p_.logs();
    ASSERT_TRUE(p_.start_client("device auto\n")) << p_.logs();
    ASSERT_EQ(p_.wait_configured(4, 60000).size(), 4u) << p_.logs();

    // Descriptors and strings as the emulated devices have them.
    for (unsigned pid : {PID_MSC, PID_KBD, PID_AUDIO, PID_LOOP}) {
        SCOPED_TRACE(pid);
        const unsigned port = p_.port_of(VID, pid);
        ASSERT_NE(port, 0u);
        const std::vector<std::string> want = emulated(pid);
        ASSERT_GE(want.size(), 4u);
        std::string desc, config, manufacturer, product, serial;
        for (const std::string &l : p_.lines("device " + std::to_string(port))) {
            if (l.rfind("descriptor ", 0) == 0)
                desc = l.substr(11);
            else if (l.rfind("config 0 ", 0) == 0)
                config = l.substr(9);
            else if (l.rfind("manufacturer ", 0) == 0)
                manufacturer = l.substr(13);
            else if (l.rfind("product ", 0) == 0)
                product = l.substr(8);
            else if (l.rfind("serial ", 0) == 0)
                serial = l.substr(7);
        }
        EXPECT_EQ(desc + config, want[0]);
        EXPECT_EQ(manufacturer, want[1]);
        EXPECT_EQ(product, want[2]);
        EXPECT_EQ(serial, want[3]);
    }

    // Mass storage: 4 MiB written, read back and compared, chunk by chunk
    // (each chunk its own pattern).
    const unsigned msc = p_.port_of(VID, PID_MSC);
    const std::string ms = std::to_string(msc);
    e2e::Done d = p_.xfer(ms + " control 0 1 setup=a1fe000000000100");
    EXPECT_TRUE(d.ok && d.status == 0 && d.data == "00") << "Get Max LUN: " << d.status;
    for (unsigned chunk = 0; chunk < 64 && !HasFailure(); chunk++)
        rw(msc, true, chunk * 128, chunk * 7);
    for (unsigned chunk = 0; chunk < 64 && !HasFailure(); chunk++)
        EXPECT_EQ(rw(msc, false, chunk * 128, 0), e2e::pattern_hex(chunk * 7, 65536)) << "chunk " << chunk;

    // Keyboard reports (interrupt IN, 8 bytes every 10 ms).
    const std::string kbd = std::to_string(p_.port_of(VID, PID_KBD));
    for (int i = 0; i < 5; i++) {
        d = p_.xfer(kbd + " int 0x81 8");
        EXPECT_TRUE(d.ok && d.status == 0 && d.length == 8) << "report " << i << ": " << d.status;
    }

    // Audio: the streaming setting, then an isochronous IN stream whose
    // packets vary in size, and an OUT burst.
    const std::string audio = std::to_string(p_.port_of(VID, PID_AUDIO));
    d = p_.xfer(audio + " control 0 0 setup=010b010001000000");
    EXPECT_TRUE(d.ok && d.status == 0) << "SET_INTERFACE: " << d.status;
    for (int round = 0; round < 3; round++) {
        d = p_.xfer(audio + " iso 0x83 1536 iso=8x192");
        ASSERT_TRUE(d.ok) << p_.logs();
        EXPECT_EQ(d.status, 0);
        ASSERT_EQ(d.iso.size(), 8u);
        uint32_t total = 0;
        for (unsigned k = 0; k < 8; k++) {
            unsigned kk = 0, off = 0, len = 0;
            int st = 0;
            ASSERT_EQ(sscanf(d.iso[k].c_str(), "%u %u %u %d", &kk, &off, &len, &st), 4) << d.iso[k];
            EXPECT_EQ(off, k * 192);
            EXPECT_EQ(len, 192 - 8 * (k % 4)) << "packet " << k;
            EXPECT_EQ(st, 0);
            total += len;
        }
        EXPECT_EQ(d.length, total);
    }
    d = p_.xfer(audio + " iso 0x03 576 iso=3x192 pattern=5");
    EXPECT_TRUE(d.ok && d.status == 0 && d.length == 576) << d.status << " " << d.length;

    // Loop-back: vendor requests, a stall, a bulk echo.
    const std::string loop = std::to_string(p_.port_of(VID, PID_LOOP));
    d = p_.xfer(loop + " control 0 16 setup=c003070000001000");
    EXPECT_EQ(d.data, e2e::pattern_hex(7, 16));
    d = p_.xfer(loop + " control 0 0 setup=400f000000000000");
    EXPECT_EQ(d.status, -32);
    d = p_.xfer(loop + " bulk 0x01 3000 pattern=9");
    EXPECT_TRUE(d.ok && d.status == 0 && d.length == 3000);
    d = p_.xfer(loop + " bulk 0x81 3000");
    EXPECT_EQ(d.data, e2e::pattern_hex(9, 3000));
}

// The server's device goes away while requests wait on it: the kernel side
// sees every request completed and the port taken away.
TEST_F(E2e, UnplugOnTheServerWhileTransfersAreInFlight)
{
    ASSERT_TRUE(p_.start_server({"loop"}, {{VID, PID_LOOP}})) << p_.logs();
    ASSERT_TRUE(p_.start_client()) << p_.logs();
    auto ports = p_.wait_configured(1, 60000);
    ASSERT_EQ(ports.size(), 1u) << p_.logs();
    const std::string port = std::to_string(ports[0]);
    // A bulk IN with nothing to echo and a vendor request that never answers.
    std::vector<std::string> seqs;
    for (const std::string &args : {port + " bulk 0x81 512", port + " control 0 8 setup=c004000000000800",
                                    port + " bulk 0x81 64"}) {
        auto r = p_.lines("xfer " + args + " timeout=0");
        ASSERT_EQ(r.size(), 1u) << p_.error;
        seqs.push_back(r[0].substr(4));
    }
    // The requests have reached the server before it loses the device.
    ASSERT_EQ(p_.srv->emu().control().wait_event("loop1", "setup c0 04", 10000), 0) << p_.logs();
    ASSERT_EQ(p_.srv->emu().control().unplug("loop1", true), 0);
    for (const std::string &seq : seqs) {
        auto r = p_.lines("reap " + seq + " 20000", 25000);
        ASSERT_FALSE(r.empty()) << seq << p_.logs();
        EXPECT_EQ(r[0].rfind("done " + seq + " status -", 0), 0u) << r[0];
    }
    // The port is given up.
    EXPECT_TRUE(e2e::wait_until([&] { return p_.wait_configured(0, 0).empty(); }, 20000)) << p_.logs();
}

// A client daemon that ends and starts again gets its device back, with
// what was written on it.
TEST_F(E2e, ClientDaemonRestart)
{
    ASSERT_TRUE(p_.start_server({"msc:size=1M"}, {{VID, PID_MSC}})) << p_.logs();
    ASSERT_TRUE(p_.start_client()) << p_.logs();
    auto ports = p_.wait_configured(1, 60000);
    ASSERT_EQ(ports.size(), 1u) << p_.logs();
    rw(ports[0], true, 0, 42);
    ASSERT_FALSE(HasFailure());

    ASSERT_TRUE(p_.stop_daemon()) << p_.logs();
    // The link closed: the port went with it.
    ASSERT_TRUE(e2e::wait_until([&] { return p_.wait_configured(0, 0).empty(); }, 20000)) << p_.logs();
    ASSERT_TRUE(p_.start_daemon()) << p_.logs();
    ports = p_.wait_configured(1, 60000);
    ASSERT_EQ(ports.size(), 1u) << p_.logs();
    EXPECT_EQ(rw(ports[0], false, 0, 0), e2e::pattern_hex(42, 65536));
}


// The server at its connection cap (max-connections, or the default when
// 0), every place held by handshaken connections that hold nothing (from a
// handful of addresses) and one that holds a device; the held ones stay
// silent, or (every > 0) send every `every` seconds packets that change
// nothing, or (every "use:S") take and release a free stick every S
// seconds. Once they are there, the real client daemon that keeps dialling
// gets a place, one of those holding nothing gives way (an idle one, or one
// of the busiest address: the client's holds fewer), and the client's
// device carries checked data; the connection holding a device is never
// the one closed. Prints how long the client took to get its device.
void E2e::fill_the_cap_then_serve(int held, int cap, const std::string &sources, const std::string &every)
{
    const bool use = every.rfind("use:", 0) == 0;
    if (cap) {
        const std::string opts = "CREATE TABLE IF NOT EXISTS tab_opt (\"key\" TEXT, value TEXT);"
                                 "INSERT INTO tab_opt VALUES ('max-connections', '" +
                                 std::to_string(cap) + "');";
        std::string out;
        ASSERT_EQ(p_.server->run({"sqlite3", "/etc/mvtessar.db", opts}, 30000, &out), 0) << out;
    }
    // No keep-alive time-out: only the cap's own rules can free a place.
    std::vector<std::string> devices{"loop", "audio"};
    std::vector<std::pair<unsigned, unsigned>> ids{{VID, PID_LOOP}, {VID, PID_AUDIO}};
    if (use) {
        devices.push_back("msc:size=1M");
        ids.push_back({VID, PID_MSC});
    }
    ASSERT_TRUE(p_.start_server(devices, ids, {"-B", "-t", "0", "-v", "sys:debug,net:info,usb:warning"}))
        << p_.logs();
    auto flood = p_.server->spawn({"python3", WIRE_CLIENT_DIR "/wireclient.py", "127.0.0.1", "33000", "idle",
                                   std::to_string(held), sources, every});
    ASSERT_NE(flood, nullptr);
    ASSERT_TRUE(flood->wait_output("HOLDING", 120000)) << flood->output() << p_.logs();

    // The client connects the loop-back device only (the stick is the
    // strangers').
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(p_.start_client(use ? "device auto hwid 1209:0d05\n" : "device auto\n")) << p_.logs();
    auto ports = p_.wait_configured(1, 120000);
    ASSERT_EQ(ports.size(), 1u) << flood->output() << p_.logs();
    std::cout << "the client got its device after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
              << " ms\n";
    EXPECT_EQ(p_.port_of(VID, PID_LOOP), ports[0]);
    const std::string loop = std::to_string(ports[0]);
    e2e::Done d = p_.xfer(loop + " bulk 0x01 3000 pattern=4");
    EXPECT_TRUE(d.ok && d.status == 0 && d.length == 3000) << p_.logs();
    d = p_.xfer(loop + " bulk 0x81 3000");
    EXPECT_EQ(d.data, e2e::pattern_hex(4, 3000));
    const std::string log = p_.srv->output();
    const bool busiest = log.find("without a device of the busiest address, 127.0.0.") != std::string::npos;
    const bool idle = log.find("reached: closing an idle one without a device") != std::string::npos;
    if (use)
        EXPECT_TRUE(busiest) << p_.logs();
    else
        EXPECT_TRUE(busiest || idle) << p_.logs();

    ASSERT_EQ(p_.server->run({"/usr/bin/touch", "/tmp/idle-done"}, 5000), 0);
    int st = 0;
    EXPECT_TRUE(flood->wait(60000, &st));
    EXPECT_EQ(daemon_test::exit_code(st), 0) << flood->output() << p_.logs();
    std::cout << flood->output();
}

TEST_F(E2e, IdleConnectionsAtTheCapGiveWayToARealClient)
{
    fill_the_cap_then_serve(300, 301, "127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5,127.0.0.6", "0");
}

// Strangers that keep talking (unknown packets, pings, connects that fail,
// releases of another's device) hold no place either: with a lowered cap,
// and with the default cap of 512 filled from nine addresses.
TEST_F(E2e, BusyConnectionsAtTheCapGiveWayToARealClient)
{
    fill_the_cap_then_serve(300, 301, "127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5,127.0.0.6", "3");
}

TEST_F(E2e, BusyConnectionsAtTheDefaultCapGiveWayToARealClient)
{
    fill_the_cap_then_serve(511, 0,
                            "127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5,127.0.0.6,127.0.0.7,127.0.0.8,127.0.0.9,"
                            "127.0.0.10",
                            "3");
}

// Strangers from eight addresses fill the default cap of 512 (64 each, the
// cap per address), each of them taking and releasing a free stick as it
// comes and then every second, which is real use: the client from a ninth
// address still gets in, in place of one of theirs, and moves data.
TEST_F(E2e, StrangersUsingAFreeDeviceAtTheCapGiveWayToARealClient)
{
    fill_the_cap_then_serve(511, 0, "127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5,127.0.0.6,127.0.0.7,127.0.0.8,127.0.0.9",
                            "use:1");
}

// server-cli in the server host: its exit code, and its output in *out.
int server_cli(e2e::Pair &p, const std::vector<std::string> &args, std::string *out)
{
    std::vector<std::string> argv{testbed::bin_dir() + "/server-cli"};
    argv.insert(argv.end(), args.begin(), args.end());
    return daemon_test::exit_code(p.server->run(argv, 30000, out));
}

// A device in use, shared again with another interface: the change is in
// force when server-cli says so. The client holding it is told and connects
// it again; then it reaches the new interface and not the old one, as the
// export says. The same interface with a new password keeps the client, and
// the next connect needs the password.
TEST_F(E2e, ReshareWithAnotherInterfaceTakesEffectAtOnce)
{
    ASSERT_TRUE(p_.start_server({"loop:serial=L1"}, {}, {"-B", "-v", "sys:debug,net:warning,usb:info"}))
        << p_.logs();
    ASSERT_TRUE(p_.start_client()) << p_.logs();
    std::string out, id;
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            out.clear();
            server_cli(p_, {"list"}, &out);
            const size_t at = out.find("1209:0d05");
            id = at != std::string::npos && at >= 6 ? out.substr(at - 6, 4) : "";
            return !id.empty();
        },
        20000))
        << out << p_.logs();
    auto share = [&](const std::string &operand, const std::string &password) {
        std::vector<std::string> args{"share", operand};
        if (!password.empty())
            args.push_back(password);
        std::string o;
        EXPECT_EQ(server_cli(p_, args, &o), 0) << o;
        EXPECT_EQ(o, "device shared successfully\n");
    };
    // What the client reaches: interface 0 (bulk echo), interface 1
    // (interrupt counters).
    auto reaches = [&](unsigned port) {
        const std::string ps = std::to_string(port);
        const e2e::Done w = p_.xfer(ps + " bulk 0x01 64 pattern=9");
        const e2e::Done r = w.ok && w.status == 0 ? p_.xfer(ps + " bulk 0x81 64") : e2e::Done{};
        const bool intf0 = r.ok && r.status == 0 && r.data == e2e::pattern_hex(9, 64);
        const e2e::Done i = p_.xfer(ps + " int 0x82 8");
        const bool intf1 = i.ok && i.status == 0 && i.length == 8;
        return std::pair{intf0, intf1};
    };
    auto exported = [&] {
        std::string o, text;
        EXPECT_EQ(server_cli(p_, {"export", "/tmp/now.conf"}, &o), 0) << o;
        p_.server->run({"/bin/cat", "/tmp/now.conf"}, 10000, &text);
        return text;
    };

    share(id + ":0", "");
    auto ports = p_.wait_configured(1, 60000);
    ASSERT_EQ(ports.size(), 1u) << p_.logs();
    EXPECT_EQ(reaches(ports[0]), std::pair(true, false)) << p_.logs();

    share(id + ":1", "");
    // At once: the export, and the server's own view.
    const std::string text = exported();
    EXPECT_NE(text.find("share-interface=0x01\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("share-interface=0x00"), std::string::npos) << text;
    EXPECT_NE(p_.srv->output().find("shared anew: interfaces 0x00000002 instead of 0x00000001"),
              std::string::npos)
        << p_.logs();
    // The client was told and connects the device again; then it reaches
    // interface 1 only.
    std::pair<bool, bool> now;
    EXPECT_TRUE(e2e::wait_until(
        [&] {
            const auto p = p_.wait_configured(1, 2000);
            now = p.size() == 1 ? reaches(p[0]) : std::pair(false, false);
            return now.second;
        },
        60000))
        << p_.logs();
    EXPECT_EQ(now, std::pair(false, true)) << p_.logs();

    // The same interface with a password: the client keeps the device.
    const size_t disconnects = p_.srv->output().find("close connection. Device is unshared");
    EXPECT_NE(disconnects, std::string::npos) << "the holder was told of the re-share" << p_.logs();
    share(id + ":1", "newpw");
    ports = p_.wait_configured(1, 0);
    ASSERT_EQ(ports.size(), 1u) << p_.logs();
    EXPECT_EQ(reaches(ports[0]), std::pair(false, true)) << p_.logs();
    EXPECT_EQ(p_.srv->output().find("close connection. Device is unshared", disconnects + 1), std::string::npos)
        << p_.logs();
    EXPECT_NE(exported().find("password=\"newpw\"\n"), std::string::npos);
    // Once the client has gone, the next connect needs the password.
    ASSERT_TRUE(p_.stop_daemon()) << p_.logs();
    std::string wire;
    EXPECT_EQ(daemon_test::exit_code(p_.server->run({"python3", WIRE_CLIENT_DIR "/wireclient.py", "127.0.0.1",
                                                     "33000", "password_needed", "newpw", "2"},
                                                    60000, &wire)),
              0)
        << wire << p_.logs();
}

} // namespace
