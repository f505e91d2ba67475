// vhcemu's controller and USB core, driven through its control socket while a
// scripted fake daemon (vhc_fake_daemon.h) holds "/dev/mvlink" in this
// process. Runs under vhcemu.
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/testbed.h"
#include "testbed/vhcemu/core-wire.h"
#include "tests/rig/vhc_fake_daemon.h"

namespace {

using vhctest::Fault;
using vhctest::FakeDaemon;
using vhctest::Fetched;

// One control connection, built on the first call from the VHCEMU_CONTROL path, is shared by every
// test in this process. If the variable is unset, the path is an empty string.
testbed::EmuControl &control()
{
    static testbed::EmuControl ctl(getenv("VHCEMU_CONTROL") ? getenv("VHCEMU_CONTROL") : "");
    return ctl;
}

// Sends one line and expects 0. On failure, the message shows the line and the last reply line,
// which carries the error text. The reply lines are returned either way, and callers read r[0]
// from them. The default wait is 15 s.
std::vector<std::string> cmd(const std::string &line, int timeout_ms = 15000)
{
    std::vector<std::string> r;
    EXPECT_EQ(control().command(line, &r, timeout_ms), 0) << line << ": " << (r.empty() ? "" : r.back());
    return r;
}

// The message of a command that must fail.
std::string cmd_error(const std::string &line)
{
    std::vector<std::string> r;
    // A refused command returns -EPROTO, and its last reply line is the message, which the tests
    // compare word for word.
    EXPECT_EQ(control().command(line, &r), -EPROTO) << line;
    return r.empty() ? "" : r.back();
}

uint32_t urb_seq(const std::vector<std::string> &r)
{
    EXPECT_FALSE(r.empty());
    // Skips the first four characters of the first reply line and reads the decimal number after
    // them. stoul stops at the first non-digit, so text after the number is ignored. An empty
    // reply records a failure and yields 0.
    return r.empty() ? 0 : uint32_t(std::stoul(r[0].substr(4)));
}

std::string hexs(const std::vector<uint8_t> &v)
{
    // Writes two lowercase hex digits per byte, high nibble first: {0x0a, 0xff} gives "0aff", and
    // an empty vector gives "".
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v)
        s += d[b >> 4], s += d[b & 15];
    return s;
}

// The first line that starts with prefix, or "".
std::string line_of(const std::vector<std::string> &lines, const std::string &prefix)
{
    // An empty prefix matches the first line. With no match, the result is "", which then fails
    // the caller's comparison.
    for (auto &l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0)
            return l;
    return "";
}

std::string setup_of(const Fetched &f)
{
    // The first eight payload bytes form a control request's setup packet. In "8006000100001200",
    // the last two bytes are wLength little-endian, so 0x0012 = 18. Payloads shorter than eight
    // bytes give "".
    return f.payload.size() >= 8 ? hexs(std::vector<uint8_t>(f.payload.begin(), f.payload.begin() + 8)) : "";
}

// Each test gets a fresh fake daemon. TearDown requires an empty violation list unless the test
// has cleared expect_clean_ or has cleared the violations it provoked itself.
class RigVhc : public ::testing::Test {
protected:
    void SetUp() override
    {
        // ASSERT in SetUp returns early, so the commands below are never sent without a control
        // socket.
        ASSERT_NE(getenv("VHCEMU_CONTROL"), nullptr) << "run under vhcemu";
        cmd("auto-enumerate on");
        daemon_ = std::make_unique<FakeDaemon>();
        ASSERT_TRUE(daemon_->opened());
    }
    void TearDown() override
    {
        // Tests that break the link's rules on purpose either send clear-violations before ending
        // or set expect_clean_ to false.
        if (expect_clean_) {
            EXPECT_TRUE(cmd("violations").empty());
        }
        // The daemon is destroyed before wait-closed is sent. The result of that command is not
        // checked.
        daemon_.reset();
        control().command("wait-closed 5000");
    }
    // Enables a port and waits until the core has enumerated the device.
    void attach(uint32_t port = 1)
    {
        // enable answers with the port number it enabled, so the check compares against the port
        // itself.
        ASSERT_EQ(daemon_->enable(port, HCD_SPEED_HIGH), int(port));
        // Exactly one reply line is expected, and it must begin with "device N state configured".
        auto r = cmd("wait-device " + std::to_string(port) + " 10000");
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(r[0].find("device " + std::to_string(port) + " state configured"), 0u) << r[0];
    }
    std::unique_ptr<FakeDaemon> daemon_;
    bool expect_clean_ = true;
};

TEST_F(RigVhc, EnumeratesAsLinuxDoes)
{
    // Before the core has given it an address the query answers 0 and 0.
    daemon_->pause();
    // While the daemon is paused the core cannot go on, so the address query still sees no bus and
    // no device number.
    ASSERT_EQ(daemon_->enable(3, HCD_SPEED_HIGH), 3);
    EXPECT_EQ(daemon_->address(3), std::make_pair(0, 0));
    daemon_->paused = false;
    auto r = cmd("wait-device 3 10000");
    ASSERT_EQ(r.size(), 1u);
    // The line also names the bus (9 here) and the device number, which is compared with the
    // daemon's own query below.
    EXPECT_EQ(r[0].find("device 3 state configured bus 9 dev "), 0u) << r[0];
    const auto addr = daemon_->address(3);
    EXPECT_EQ(addr.first, 9);
    EXPECT_GE(addr.second, 2);
    EXPECT_NE(r[0].find(" dev " + std::to_string(addr.second) + " speed 3 config 1"), std::string::npos) << r[0];

    // What the daemon was asked, in order: the port reset, then the
    // descriptors as Linux reads them, then the configuration.
    const std::vector<std::string> want = {
        "reset",
        "8006000100000800", "8006000100001200",                     // device 8, then 18
        "8006000200000900", "8006000200003500",                     // configuration 9, then all
        "800600030000ff00",                                         // LANGID table
        "800602030904ff00", "800601030904ff00", "800603030904ff00", // product, manufacturer, serial
        "0009010000000000",                                         // SET_CONFIGURATION 1
    };
    // Only resets and control submissions are kept, each control submission as its setup hex. Any
    // other function or pipe type is skipped.
    std::vector<std::string> got;
    for (const Fetched &f : daemon_->fetched()) {
        EXPECT_EQ(f.port, 2u);
        if (f.function == HCD_URB_RESET)
            got.push_back("reset");
        else if (f.function == HCD_URB_SUBMIT && hcd_pipe_type(f.pipe) == HCD_PIPE_CONTROL)
            got.push_back(setup_of(f));
    }
    EXPECT_EQ(got, want);
    // No SET_ADDRESS on the link: the controller did it between the two
    // device-descriptor reads.
    auto events = cmd("report");
    // The loop keeps the index of the last "address 3 …" event other than "address 3 0". If none
    // is found, address stays 0 and the first check fails.
    size_t first = 0, address = 0, second = 0;
    for (size_t i = 0; i < events.size(); i++) {
        if (events[i].rfind("address 3 ", 0) == 0 && events[i] != "address 3 0")
            address = i;
    }
    const auto fetched = daemon_->fetched();
    // fetched[0] is the reset and fetched[1] is the 8-byte device descriptor read, so this finds
    // its completion (status 0, length 8). std::find returns the end when nothing matches, giving
    // an index equal to the size, which fails the order checks.
    first = std::find(events.begin(), events.end(), "complete " + std::to_string(fetched[1].seq) + " 0 8") -
            events.begin();
    // fetched[2] is the 18-byte device descriptor read. The address must change after the first
    // read completes and before this one is sent.
    second = std::find(events.begin(), events.end(), "hdr " + std::to_string(fetched[2].seq)) - events.begin();
    EXPECT_LT(first, address);
    EXPECT_LT(address, second);

    // The descriptors and strings the core holds are the device's.
    r = cmd("device 3");
    EXPECT_EQ(line_of(r, "descriptor "), "descriptor " + hexs(vhctest::kDeviceDesc));
    EXPECT_EQ(line_of(r, "config 0 "), "config 0 " + hexs(vhctest::kConfigDesc));
    // String descriptor zero: length 4, type 3 (string), then language 0x0409.
    EXPECT_EQ(line_of(r, "langids "), "langids 04030904");
    EXPECT_EQ(line_of(r, "manufacturer "), "manufacturer Tessar Test");
    EXPECT_EQ(line_of(r, "product "), "product Fake Loop");
    EXPECT_EQ(line_of(r, "serial "), "serial F-1");
    r = cmd("devices");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].find("device 3 state configured"), 0u);
}

TEST_F(RigVhc, TransfersOfEveryKind)
{
    attach();
    // Control, both directions.
    auto r = cmd("control 1 0x40 1 0 0 4 0a0b0c0d");
    EXPECT_EQ(r[0].find("done "), 0u);
    EXPECT_NE(r[0].find(" status 0 length 4 "), std::string::npos) << r[0];
    r = cmd("control 1 0xc0 2 0 0 16");
    EXPECT_NE(r[0].find(" status 0 length 4 data 0a0b0c0d"), std::string::npos) << r[0];
    // -32 is -EPIPE, the stall status.
    r = cmd("control 1 0xc0 0x0f 0 0 1");   // unknown: stalls
    EXPECT_NE(r[0].find(" status -32 length 0"), std::string::npos) << r[0];

    // Bulk: several IN requests in flight before the data is written.
    std::vector<uint32_t> ins;
    // The three IN requests are queued before the OUT. The 1536 bytes written are then split over
    // them, 512 each, in the order they were submitted.
    for (int i = 0; i < 3; i++)
        ins.push_back(urb_seq(cmd("xfer 1 bulk 0x81 512")));
    const uint32_t out = urb_seq(cmd("xfer 1 bulk 0x01 1536 pattern=7"));
    r = cmd("reap " + std::to_string(out) + " 5000");
    EXPECT_NE(r[0].find(" status 0 length 1536 data \n") , 0u);
    EXPECT_NE(r[0].find(" status 0 length 1536 "), std::string::npos) << r[0];
    for (int i = 0; i < 3; i++) {
        r = cmd("reap " + std::to_string(ins[size_t(i)]) + " 5000");
        std::vector<uint8_t> want(512);
        // pattern=7 is a byte counter starting at 7. Because 512 is a multiple of 256, each IN
        // begins with 07 again: for i = 1, uint8(7 + 512) = 7.
        for (int k = 0; k < 512; k++)
            want[size_t(k)] = uint8_t(7 + i * 512 + k);
        EXPECT_EQ(r[0], "done " + std::to_string(ins[size_t(i)]) + " status 0 length 512 data " + hexs(want));
    }
    // A request that has been reaped is forgotten, so a second reap of it is refused.
    EXPECT_EQ(cmd_error("reap " + std::to_string(out) + " 100"), "no such request");

    // Interrupt IN waits for a report.
    const uint32_t in = urb_seq(cmd("xfer 1 int 0x82 8"));
    // No report has been fed yet, so a 50 ms reap times out and leaves the request outstanding.
    EXPECT_EQ(cmd_error("reap " + std::to_string(in) + " 50"), "timed out");
    // Retries for up to about one second (100 × 10 ms) until feed returns 0, that is, until the
    // daemon takes the report.
    for (int i = 0; i < 100 && daemon_->feed({1, 2, 3, 4, 5, 6, 7, 8}) != 0; i++)
        usleep(10000);
    // The interrupt request is the only one outstanding, so "reap any" must return it.
    r = cmd("reap any 5000");
    EXPECT_EQ(r[0], "done " + std::to_string(in) + " status 0 length 8 data 0102030405060708");

    // Isochronous IN with varying packet sizes lands at each packet's offset.
    r = cmd("xfer 1 iso 0x83 768 iso=4x192 wait=5000");
    ASSERT_EQ(r.size(), 6u);
    EXPECT_NE(r[1].find(" status 0 length 720 "), std::string::npos) << r[1];
    EXPECT_EQ(r[2], "iso 0 0 192 0");
    EXPECT_EQ(r[3], "iso 1 192 184 0");
    EXPECT_EQ(r[4], "iso 2 384 176 0");
    EXPECT_EQ(r[5], "iso 3 576 168 0");
    const std::string data = r[1].substr(r[1].find("data ") + 5);
    // The data covers the whole 768-byte buffer, gaps included, at two hex characters per byte.
    ASSERT_EQ(data.size(), 768u * 2);
    EXPECT_EQ(data.substr(2 * 192, 4), "c0c1");   // packet 1 starts where packet 0's counter stopped
    // Packet 0's 192 bytes run 0x00 to 0xbf (191).
    EXPECT_EQ(data.substr(2 * 191, 2), "bf");
    // Packet 1 filled 184 bytes, so buffer byte 376 is left zero.
    EXPECT_EQ(data.substr(2 * (192 + 184), 2), "00"); // the unused tail of packet 1
    // Isochronous OUT.
    r = cmd("xfer 1 iso 0x03 300 iso=100,0,200 pattern=1 wait=5000");
    EXPECT_NE(r[1].find(" status 0 length 300 "), std::string::npos) << r[1];
    EXPECT_EQ(r[3], "iso 1 100 0 0");
    EXPECT_EQ(r[4], "iso 2 100 200 0");

    // Requests as the daemon saw them: Linux pipe bits and flags.
    const auto fetched = daemon_->fetched();
    // The isochronous OUT is the last request the daemon fetched.
    const Fetched &iso_out = fetched.back();
    EXPECT_EQ(hcd_pipe_type(iso_out.pipe), uint32_t(HCD_PIPE_ISOCHRONOUS));
    // Bits 15 to 18 carry the endpoint number (3), and bit 7 is the direction, clear for OUT.
    EXPECT_EQ((iso_out.pipe >> 15) & 0xF, 3u);
    EXPECT_EQ(iso_out.pipe & 0x80, 0u);
    EXPECT_EQ(iso_out.iso_count, 3u);
    // The size is 3 × 12 + 300 = 336: twelve bytes for each of the three packets, plus the data.
    EXPECT_EQ(iso_out.payload.size(), 3 * 12 + 300u);
    // The IN with short-not-ok is queued first, and the 64-byte OUT then gives it data so that it
    // completes.
    r = cmd("xfer 1 bulk 0x81 64 short-not-ok");
    const uint32_t sno = urb_seq(r);
    cmd("xfer 1 bulk 0x01 64 pattern=0 wait=5000");
    cmd("reap " + std::to_string(sno) + " 5000");
    for (const Fetched &f : daemon_->fetched())
        if (f.seq == sno) {
            EXPECT_EQ(f.flags & HCD_URB_SHORT_NOT_OK, 1u);
        }
}

// Figures at the link: a transfer repeated with several in flight.
TEST_F(RigVhc, Bench)
{
    attach();
    // 50 transfers of 4096 bytes, 4 in flight: 50 × 4096 = 204800 bytes.
    auto r = cmd("bench 1 50 4 bulk 0x01 4096 pattern=1", 30000);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].find("bench count 50 errors 0 bytes 204800 elapsed_us "), 0u) << r[0];
    EXPECT_NE(r[0].find(" mib_per_second "), std::string::npos) << r[0];
    // The 50 buffers written above are read back as 49 here plus 1 below. With check=1, each is
    // compared against pattern 1: 49 × 4096 = 200704.
    r = cmd("bench 1 49 4 bulk 0x81 4096 check=1", 30000);
    EXPECT_EQ(r[0].find("bench count 49 errors 0 bytes 200704 "), 0u) << r[0];
    // The IN data is compared when asked.
    r = cmd("bench 1 1 1 bulk 0x81 4096 check=2", 30000);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[1].find("data differs at byte 0"), std::string::npos) << r[1];
    // A failing transfer stops the run and is named.
    r = cmd("bench 1 5 1 control 0x80 1 setup=c00f000000000100", 30000);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].find("bench count 1 errors 1 bytes 0 "), 0u) << r[0];
    EXPECT_NE(r[1].find("status -32"), std::string::npos) << r[1];
    // A count of 0 is refused with the usage text.
    EXPECT_EQ(cmd_error("bench 1 0 1 bulk 0x81 8"), "usage: bench PORT COUNT INFLIGHT TYPE EP LENGTH [key=value...]");

    // The two shapes of the request path's benchmark.
    r = cmd("bench-control 1 20 0xc0 2 0 0 4", 30000);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].find("bench count 20 errors 0 bytes "), 0u) << r[0];
    EXPECT_EQ(r[1].find("control 20 us-total "), 0u) << r[1];
    // The arguments are OUT 0x01, IN 0x81, 8192 bytes, 16 transfers, 4 in flight. That is 131072
    // bytes each way, for 262144 in all. With the endpoints swapped, the command is refused.
    r = cmd("bench-bulk 1 0x01 0x81 8192 16 4", 30000);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].find("bench count 16 errors 0 bytes 131072 "), 0u) << r[0];
    EXPECT_EQ(r[1].find("bench count 16 errors 0 bytes 131072 "), 0u) << r[1];
    EXPECT_EQ(r[2].find("bulk bytes 262144 us "), 0u) << r[2];
    EXPECT_EQ(cmd_error("bench-bulk 1 0x81 0x01 8192 16 4"), "usage: bench-bulk PORT EP_OUT EP_IN SIZE COUNT INFLIGHT");
}

TEST_F(RigVhc, BadTransferRequestsAreRefused)
{
    attach();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"xfer 9 bulk 0x81 64", "port not enabled"},
        {"xfer 1 bulk 0x01 64", "an OUT transfer needs data= or pattern="},
        {"xfer 1 bulk 0x01 4 data=0102", "OUT data must be 4 bytes"},
        {"xfer 1 iso 0x83 100 iso=2x64", "iso packets add up to more than the length"},
        {"xfer 1 control 0x80 8", "a control transfer needs setup="},
        {"xfer 1 control 0x80 8 setup=8006000100001200", "wLength 18 differs from the length 8"},
        {"xfer 1 hurry 0x81 8", "unknown transfer type hurry"},
        {"xfer 1 bulk 0x181 8", "bad endpoint 0x181"},
        {"xfer 40 bulk 0x81 8", "usage: xfer PORT control|bulk|int|iso EP LENGTH [key=value...]"},
        {"cancel 99999", "no such request"},
        {"reap 99999 10", "no such request"},
        {"enumerate 5", "port not enabled"},
    };
    // Each line is refused with exactly its message, before any request reaches the daemon.
    for (auto &[line, msg] : cases)
        EXPECT_EQ(cmd_error(line), msg) << line;
}

TEST_F(RigVhc, CancelAndTimeOut)
{
    attach();
    // A request the daemon holds: the cancel goes to it with the request's
    // number, and the request comes back with the daemon's status.
    uint32_t seq = urb_seq(cmd("xfer 1 int 0x82 8"));
    // Polls for up to one second (200 × 5 ms) until the daemon holds the interrupt request, so
    // that the cancel finds it on the link.
    for (int i = 0; i < 200 && daemon_->held() == 0; i++)
        usleep(5000);
    cmd("cancel " + std::to_string(seq));
    auto r = cmd("reap " + std::to_string(seq) + " 5000");
    // -71 is the status the fake daemon gives a cancelled request.
    EXPECT_EQ(r[0].find("done " + std::to_string(seq) + " status -71 length 0"), 0u) << r[0];
    const Fetched last = daemon_->fetched().back();
    EXPECT_EQ(last.function, uint32_t(HCD_URB_CANCEL));
    EXPECT_EQ(last.seq, seq);

    // A request still waiting in the queue is given back at once: the daemon
    // never sees it.
    daemon_->pause();
    daemon_->clear_fetched();
    seq = urb_seq(cmd("xfer 1 bulk 0x81 64"));
    cmd("cancel " + std::to_string(seq));
    r = cmd("reap " + std::to_string(seq) + " 5000");
    // -2 is -ENOENT: the request was given back by the core without going to the daemon.
    EXPECT_EQ(r[0].find("done " + std::to_string(seq) + " status -2 "), 0u) << r[0];
    EXPECT_EQ(cmd("status")[0].find("loaded 1 open 1"), 0u);
    EXPECT_NE(cmd("status")[0].find("pending 0 in-flight 0"), std::string::npos);
    daemon_->paused = false;

    // A time-out: the core cancels, the daemon answers, the caller hears
    // -ETIMEDOUT; no violation.
    r = cmd("control 1 0xc0 4 0 0 8 timeout=100");
    EXPECT_NE(r[0].find(" status -110 "), std::string::npos) << r[0];
    cmd("wait timeout 1000");
}

TEST_F(RigVhc, RequestNeverCompletedIsRecorded)
{
    attach();
    // Cancels are not answered, so the timed-out request is never completed. The core records it
    // as lost, and expect_clean_ turns off TearDown's check.
    daemon_->ignore_cancel = true;
    const auto r = cmd("control 1 0xc0 4 0 0 8 timeout=100", 20000);
    EXPECT_NE(r[0].find(" status -110 "), std::string::npos) << r[0];
    const auto v = cmd("violations");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NE(v[0].find("lost "), std::string::npos) << v[0];
    expect_clean_ = false;
}

// Completions that break the link's rules are refused and recorded.
TEST_F(RigVhc, FaultyCompletionsAreViolations)
{
    attach();
    struct Case {
        Fault fault;
        std::string xfer;
        std::string violation;
    };
    const std::vector<Case> cases = {
        {Fault::twice, "xfer 1 bulk 0x01 8 pattern=0", "repeated"},
        {Fault::other_seq, "xfer 1 bulk 0x01 8 pattern=0", "never issued"},
        {Fault::short_data, "xfer 1 iso 0x83 192 iso=1x192", "iso data 191 but length 192"},
        {Fault::too_long, "xfer 1 int 0x82 8", "length 9 above the requested 8"},
        {Fault::out_data, "xfer 1 bulk 0x01 8 pattern=0", "data 4 but length 8 (OUT)"},
        {Fault::iso_count, "xfer 1 iso 0x83 384 iso=2x192", "iso count 1, requested 2"},
        {Fault::complete_reset, "reset 1", "for a request that takes none"},
    };
    for (const Case &c : cases) {
        // Both lists are emptied for each case, so v[0] comes from this case's fault alone.
        cmd("clear-violations");
        cmd("clear");
        daemon_->fault = c.fault;
        cmd(c.xfer);
        // The interrupt IN only completes once a report is fed. It is retried for up to a second,
        // as in the earlier transfers.
        if (c.fault == Fault::too_long)
            for (int i = 0; i < 100 && daemon_->feed({1, 2, 3, 4, 5, 6, 7, 8}) != 0; i++)
                usleep(10000);
        cmd("wait violation 5000");
        auto v = cmd("violations");
        ASSERT_FALSE(v.empty()) << c.violation;
        EXPECT_NE(v[0].find(c.violation), std::string::npos) << v[0];
    }
    // Clears the last case's violation so that TearDown finds none.
    cmd("clear-violations");
}

TEST_F(RigVhc, DisabledPortGivesEverythingBack)
{
    attach();
    const uint32_t held = urb_seq(cmd("xfer 1 int 0x82 8"));
    for (int i = 0; i < 200 && daemon_->held() == 0; i++)
        usleep(5000);
    // The daemon is paused after it holds the interrupt request, so the bulk request stays queued.
    // One request of each kind is outstanding when the port goes.
    daemon_->pause();
    const uint32_t queued = urb_seq(cmd("xfer 1 bulk 0x81 64"));
    ASSERT_EQ(daemon_->disable(1), 0);
    for (uint32_t seq : {held, queued}) {
        auto r = cmd("reap " + std::to_string(seq) + " 5000");
        // -108 is -ESHUTDOWN, both for the request the daemon held and for the queued one.
        EXPECT_EQ(r[0].find("done " + std::to_string(seq) + " status -108 "), 0u) << r[0];
    }
    EXPECT_TRUE(cmd("devices").empty());
    EXPECT_NE(cmd("status")[0].find("pending 0 in-flight 0"), std::string::npos);
    // Completing one of them afterwards is the daemon's fault.
    daemon_->paused = false;
    // The late completion is refused with -EINVAL and recorded. It is cleared below so that
    // TearDown passes.
    EXPECT_EQ(daemon_->complete_held(held, 0, {1, 2, 3, 4, 5, 6, 7, 8}), -EINVAL);
    auto v = cmd("violations");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NE(v[0].find("after its port was disabled"), std::string::npos) << v[0];
    cmd("clear-violations");
}

TEST_F(RigVhc, SuspendResumeAndReset)
{
    attach();
    cmd("suspend 1");
    EXPECT_EQ(cmd_error("xfer 1 bulk 0x81 8"), "port suspended");
    EXPECT_EQ(cmd_error("suspend 1"), "already suspended");
    cmd("resume 1");
    EXPECT_EQ(cmd_error("resume 1"), "not suspended");
    cmd("wait resume 1000");
    // Polls for up to a second until the resume has reached the daemon, after the suspend before
    // it.
    for (int i = 0; i < 200 && daemon_->fetched().back().function != HCD_URB_RESUME; i++)
        usleep(5000);
    auto f = daemon_->fetched();
    ASSERT_GE(f.size(), 2u);
    EXPECT_EQ(f[f.size() - 2].function, uint32_t(HCD_URB_SUSPEND));
    EXPECT_EQ(f.back().function, uint32_t(HCD_URB_RESUME));

    // A reset reads the descriptors again and puts the configuration and the
    // alternate settings back.
    cmd("control 1 0x01 11 1 0 0");
    daemon_->clear_fetched();
    cmd("reset 1");
    auto r = cmd("wait verified 10000");
    std::vector<std::string> got;
    for (const Fetched &x : daemon_->fetched())
        got.push_back(x.function == HCD_URB_RESET ? "reset" : setup_of(x));
    // Unlike the first enumeration, the strings are not read again. The list ends with
    // SET_CONFIGURATION 1 and then SET_INTERFACE with alternate setting 1.
    const std::vector<std::string> want = {"reset", "8006000100000800", "8006000100001200", "8006000200000900",
                                           "8006000200003500", "0009010000000000", "010b010000000000"};
    EXPECT_EQ(got, want);
    r = cmd("devices");
    EXPECT_EQ(r[0].find("device 1 state configured"), 0u) << r[0];
}

TEST_F(RigVhc, ClosingTheLinkDisablesThePorts)
{
    attach();
    const uint32_t held = urb_seq(cmd("xfer 1 int 0x82 8"));
    for (int i = 0; i < 200 && daemon_->held() == 0; i++)
        usleep(5000);
    // Closing the daemon's link disables every port, so the held request comes back with -108 and
    // no port is left.
    daemon_->close_link();
    auto r = cmd("reap " + std::to_string(held) + " 5000");
    EXPECT_EQ(r[0].find("done " + std::to_string(held) + " status -108 "), 0u) << r[0];
    EXPECT_TRUE(cmd("ports").empty());
}

// The binary connection: devices announced, transfers by tag, the port gone.
class BinaryConn {
public:
    // Opens a second connection to the control socket with a 10 s receive timeout, then switches
    // it with "binary\n". good_ is set only if the reply is exactly "ok\n".
    BinaryConn()
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // sa is zeroed and at most size-1 bytes are copied, so the path stays NUL-terminated.
        strncpy(sa.sun_path, getenv("VHCEMU_CONTROL"), sizeof sa.sun_path - 1);
        timeval tv{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || write(fd_, "binary\n", 7) != 7)
            return;
        char ok[3];
        good_ = recv(fd_, ok, 3, MSG_WAITALL) == 3 && memcmp(ok, "ok\n", 3) == 0;
    }
    ~BinaryConn() { close(fd_); }
    bool good() const { return good_; }
    void send_words(std::vector<uint32_t> words, const std::vector<uint8_t> &tail = {})
    {
        // The frame is a 4-byte length, then the words, then the tail. The length counts the bytes
        // after it: for 8 words and a 4-byte tail it is 36, and the frame is 40 bytes.
        std::vector<uint8_t> f(4 + 4 * words.size());
        vhc::core_put32(f.data(), uint32_t(4 * words.size() + tail.size()));
        for (size_t i = 0; i < words.size(); i++)
            vhc::core_put32(f.data() + 4 + 4 * i, words[i]);
        f.insert(f.end(), tail.begin(), tail.end());
        ASSERT_EQ(write(fd_, f.data(), f.size()), ssize_t(f.size()));
    }
    // The next frame: op and what follows it.
    bool next(uint32_t *op, std::vector<uint8_t> *body)
    {
        uint8_t h[8];
        // The header is the length and then the op. The length includes the op's four bytes, hence
        // the -4. A short read, or the 10 s timeout, gives false.
        if (recv(fd_, h, 8, MSG_WAITALL) != 8)
            return false;
        *op = vhc::core_get32(h + 4);
        body->resize(vhc::core_get32(h) - 4);
        return body->empty() || recv(fd_, body->data(), body->size(), MSG_WAITALL) == ssize_t(body->size());
    }

private:
    int fd_ = -1;
    bool good_ = false;
};

TEST_F(RigVhc, BinaryConnection)
{
    // Port 2 is attached before connecting. The first frame on a new connection announces that
    // device.
    attach(2);
    BinaryConn b;
    ASSERT_TRUE(b.good());
    uint32_t op;
    std::vector<uint8_t> body;
    ASSERT_TRUE(b.next(&op, &body));
    ASSERT_EQ(op, vhc::CORE_DEVICE);
    // The body holds port at offset 0, bus at 8, configuration at 16 and number of configurations
    // at 24. The 18-byte device descriptor is at 28, and the configuration descriptor's size is at
    // 46.
    ASSERT_GE(body.size(), 28u + 18);
    EXPECT_EQ(vhc::core_get32(body.data()), 2u);        // port
    EXPECT_EQ(vhc::core_get32(body.data() + 8), 9u);    // bus
    EXPECT_EQ(vhc::core_get32(body.data() + 16), 1u);   // configuration
    EXPECT_EQ(std::vector<uint8_t>(body.begin() + 28, body.begin() + 46), vhctest::kDeviceDesc);
    EXPECT_EQ(vhc::core_get32(body.data() + 24), 1u);   // configurations
    EXPECT_EQ(vhc::core_get32(body.data() + 46), vhctest::kConfigDesc.size());

    // Bulk IN then OUT, by tag; a bad port answers at once.
    b.send_words({vhc::CORE_SUBMIT, 11, 2, uint32_t(HCD_PIPE_BULK) << 30 | 1u << 15 | 0x80, 0, 16, 0,
                  vhc::CORE_TIMEOUT_DEFAULT});
    b.send_words({vhc::CORE_SUBMIT, 12, 2, uint32_t(HCD_PIPE_BULK) << 30 | 1u << 15, 0, 4, 0, 5000},
                 {9, 8, 7, 6});
    // Port 7 is not enabled, so tag 13 is answered at once with -ENODEV.
    b.send_words({vhc::CORE_SUBMIT, 13, 7, uint32_t(HCD_PIPE_BULK) << 30 | 1u << 15, 0, 0, 0, 5000});
    std::map<uint32_t, std::vector<uint8_t>> done;
    // Completions may come in any order, so they are collected by tag. Each body starts with the
    // tag; status is at 4, length at 8, the link's request number at 20 and the data at 24.
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(b.next(&op, &body));
        ASSERT_EQ(op, vhc::CORE_COMPLETE);
        done[vhc::core_get32(body.data())] = body;
    }
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(int32_t(vhc::core_get32(done[13].data() + 4)), -ENODEV);
    EXPECT_EQ(vhc::core_get32(done[12].data() + 8), 4u);
    const auto &in = done[11];
    EXPECT_EQ(vhc::core_get32(in.data() + 4), 0u);
    EXPECT_EQ(vhc::core_get32(in.data() + 8), 4u);
    // Tag 11, an IN of up to 16 bytes, receives the four bytes that tag 12 wrote.
    EXPECT_EQ(std::vector<uint8_t>(in.begin() + 24, in.end()), (std::vector<uint8_t>{9, 8, 7, 6}));
    EXPECT_NE(vhc::core_get32(in.data() + 20), 0u); // the request's number on the link

    // A control request by tag, then the port goes away.
    b.send_words({vhc::CORE_SUBMIT, 14, 2, uint32_t(HCD_PIPE_CONTROL) << 30 | 0x80, 0, 18, 0, 5000},
                 {0x80, 6, 0, 1, 0, 0, 18, 0});
    ASSERT_TRUE(b.next(&op, &body));
    ASSERT_EQ(op, vhc::CORE_COMPLETE);
    EXPECT_EQ(std::vector<uint8_t>(body.begin() + 24, body.end()), vhctest::kDeviceDesc);
    // A reset is answered by tag once the device is checked again.
    b.send_words({vhc::CORE_RESET, 15, 2});
    // The reset's completion for tag 15 comes first, then a fresh device announcement once the
    // device has been checked.
    ASSERT_TRUE(b.next(&op, &body));
    ASSERT_EQ(op, vhc::CORE_COMPLETE);
    EXPECT_EQ(vhc::core_get32(body.data()), 15u);
    EXPECT_EQ(vhc::core_get32(body.data() + 4), 0u);
    ASSERT_TRUE(b.next(&op, &body));
    EXPECT_EQ(op, vhc::CORE_DEVICE);
    ASSERT_EQ(daemon_->disable(2), 0);
    ASSERT_TRUE(b.next(&op, &body));
    EXPECT_EQ(op, vhc::CORE_GONE);
    EXPECT_EQ(vhc::core_get32(body.data()), 2u);
}

TEST_F(RigVhc, BadBinaryInput)
{
    attach();
    BinaryConn b;
    ASSERT_TRUE(b.good());
    uint32_t op;
    std::vector<uint8_t> body;
    ASSERT_TRUE(b.next(&op, &body));   // the device
    // Requests that cannot be made are answered at once.
    const uint32_t bulk_in = uint32_t(HCD_PIPE_BULK) << 30 | 1u << 15 | 0x80;
    const uint32_t iso_in = uint32_t(HCD_PIPE_ISOCHRONOUS) << 30 | 3u << 15 | 0x80;
    // Tag 1 asks for 0xFFFFFFFF bytes. Tag 2 claims 0xFFFFFFFF iso packets and sends no
    // descriptors.
    b.send_words({vhc::CORE_SUBMIT, 1, 1, bulk_in, 0, 0xFFFFFFFF, 0, 0});           // 4 GiB
    b.send_words({vhc::CORE_SUBMIT, 2, 1, iso_in, 0, 192, 0xFFFFFFFF, 0});          // descriptors missing
    // Tag 3 gives one 12-byte packet descriptor for a 100-byte request, and tag 4 is a control
    // request with only two setup bytes. All four are refused with -EINVAL.
    b.send_words({vhc::CORE_SUBMIT, 3, 1, iso_in, 0, 100, 1, 0}, {0, 0, 0, 0, 200, 0, 0, 0, 0, 0, 0, 0});
    b.send_words({vhc::CORE_SUBMIT, 4, 1, uint32_t(HCD_PIPE_CONTROL) << 30, 0, 2, 0, 0}, {0x40, 1});
    for (uint32_t tag = 1; tag <= 4; tag++) {
        ASSERT_TRUE(b.next(&op, &body));
        ASSERT_EQ(op, vhc::CORE_COMPLETE);
        EXPECT_EQ(vhc::core_get32(body.data()), tag);
        EXPECT_EQ(int32_t(vhc::core_get32(body.data() + 4)), -EINVAL) << tag;
    }
    // A broken frame ends the connection; vhcemu goes on.
    b.send_words({}, {1, 2});
    EXPECT_FALSE(b.next(&op, &body));
    EXPECT_EQ(cmd("status")[0].find("loaded 1 open 1"), 0u);
    EXPECT_TRUE(daemon_->fetched().size() > 0);
}

TEST_F(RigVhc, CommandLine)
{
    attach();
    std::string out;
    const std::string ctl = getenv("VHCEMU_CONTROL");
    // Runs "vhcemu ctl" with stderr merged into out and returns the exit status, or -1 if popen
    // fails.
    auto run = [&](const std::vector<std::string> &args) {
        std::string line = testbed::bin_dir() + "/vhcemu ctl " + ctl;
        for (auto &a : args)
            line += " " + a;
        FILE *p = popen((line + " 2>&1").c_str(), "r");
        out.clear();
        char buf[4096];
        size_t n;
        while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        return p ? WEXITSTATUS(pclose(p)) : -1;
    };
    EXPECT_EQ(run({"control", "1", "0x80", "6", "0x0100", "0", "18"}), 0);
    EXPECT_EQ(out.find("done "), 0u);
    EXPECT_NE(out.find(" status 0 length 18 data " + hexs(vhctest::kDeviceDesc)), std::string::npos) << out;
    // data=414243 is written and then read back by the next IN, which must show the same three
    // bytes.
    EXPECT_EQ(run({"xfer", "1", "bulk", "0x01", "3", "data=414243", "wait=5000"}), 0);
    EXPECT_EQ(run({"xfer", "1", "bulk", "0x81", "3", "wait=5000"}), 0);
    EXPECT_NE(out.find("data 414243"), std::string::npos) << out;
    // An incomplete xfer exits with 1 and prints the usage message after "vhcemu: error".
    EXPECT_EQ(run({"xfer", "1", "bulk"}), 1);
    EXPECT_NE(out.find("vhcemu: error usage: xfer"), std::string::npos) << out;
}

} // namespace
