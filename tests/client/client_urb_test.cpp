// The request path in-process: requests queued on the kernel-link stand-in
// are fetched, turned into URB packets on a socketpair that plays the server
// connection (or answered from the descriptor cache), and completions
// written on the server's behalf go back to the stand-in, where the test
// reads what the kernel got. Runs under vhcemu.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/dev.h"
#include "client/hcd.h"
#include "client/mvsrv.h"
#include "client/server.h"
#include "client/urb-int.h"
#include "client/urb.h"
#include "proto/wire.h"
#include "runtime/byteorder.h"
#include "testbed/testbed.h"
#include "client_vhc_util.h"

namespace {

using bytes = std::vector<uint8_t>;

using client_vhc::collect;
using client_vhc::control;

std::string hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
std::string hex(const bytes &b) { return hex(b.data(), b.size()); }

// Packs words little-endian, as records and packets from the server carry them, whatever the host
// order: 180 becomes b4 00 00 00. Used for isochronous descriptor lists as they appear on the
// wire.
bytes le32s(std::initializer_list<uint32_t> words)
{
    bytes b;
    for (uint32_t w : words) {
        uint8_t x[4];
        rt::put_le32(x, w);
        b.insert(b.end(), x, x + 4);
    }
    return b;
}

// Host-order words as the kernel link carries them.
std::string words_hex(std::initializer_list<uint32_t> words)
{
    std::string s;
    for (uint32_t w : words) {
        uint8_t x[4];
        // Copies each word's in-memory bytes. On a little-endian host words_hex({180}) equals
        // hex(le32s({180})), "b4000000"; the two differ only on a big-endian host, which is why
        // lists meant for the kernel side go through this one.
        memcpy(x, &w, 4);
        s += hex(x, 4);
    }
    return s;
}

// Pipe words of the kernel link.
constexpr uint32_t PIPE_CONTROL_IN = 0x80000080, PIPE_CONTROL_OUT = 0x80000000;
// PipeTranslation pins the wire pipe each of these maps to, for instance PIPE_BULK_IN1 to 0x281
// and PIPE_ISO_OUT3 to 0x103. The tests below expect those values in the records they read back.
constexpr uint32_t PIPE_BULK_IN1 = 0xC0008080, PIPE_BULK_OUT2 = 0xC0010000;
constexpr uint32_t PIPE_INT_IN3 = 0x40018080;
constexpr uint32_t PIPE_ISO_IN3 = 0x00018080, PIPE_ISO_OUT3 = 0x00018000;

// A completion as the kernel got it.
struct KernelCompletion {
    int status = 0;
    // Bytes the kernel was told were transferred, which for isochronous requests is the sum of
    // packet lengths.
    uint32_t length = 0;
    std::string payload; // hex of everything behind the header
};

// The device the server "holds" for us: descriptors of a high-speed bulk
// device (iManufacturer 1, iProduct 2, iSerialNumber 3), one configuration
// with bulk IN 0x81 and bulk OUT 0x02, string 3 "SER1".
const uint8_t DEV_DESC[18] = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x09, 0x12,
                              0x01, 0x0d, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
// wTotalLength is the array's full size. PipeTranslation later overwrites it to test a claimed
// length beyond the cached bytes.
const uint8_t CONFIG[32] = {0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
                            0x09, 0x04, 0x00, 0x00, 0x02, 0x08, 0x06, 0x50, 0x00,
                            0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,
                            0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00};
// "SER1" in UTF-16LE: bLength 10 is 2 header bytes plus 4 characters of 2 bytes. It matches
// dev_.info.serial, so by default serial_needs_override is false.
const uint8_t SERIAL_DESC[10] = {0x0a, 0x03, 'S', 0, 'E', 0, 'R', 0, '1', 0};

// Each test gets a context with the HCD open and port 1 enabled at high speed, one fake server
// with id 1, and a device record 0x21 on port 1 whose descriptor cache is filled from the arrays
// above.
class ClientUrb : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(getenv("VHCEMU_CONTROL"), nullptr) << "run under vhcemu";
        control().command("clear");
        // init_ctx must run first: make_server below uses ctx_.base, and log_ collects the log
        // lines that several tests search.
        client_vhc::init_ctx(&ctx_, &log_, "%v: %F: %m%n");
        // hcd_port_enable returns the port number it enabled, as the later enable of port 2
        // returning 2 shows.
        ASSERT_GE(hcd_init(&ctx_), 0) << log_;
        ASSERT_EQ(hcd_port_enable(&ctx_, 1, HCD_SPEED_HIGH), 1);

        // The device points at this server's record, so every request for dev_ is written to
        // server_'s socketpair.
        server_ = make_server(1);
        memset(&dev_, 0, sizeof dev_);
        dev_.server = &server_->rec;
        dev_.info.id = 0x21;
        dev_.info.serial = strdup("SER1");
        dev_.port = 1;
        dev_.speed = HCD_SPEED_HIGH;
        memcpy(dev_.dev_desc, DEV_DESC, sizeof DEV_DESC);
        dev_.n_configs = 1;
        dev_.configs[0] = static_cast<uint8_t *>(malloc(sizeof CONFIG));
        memcpy(dev_.configs[0], CONFIG, sizeof CONFIG);
        dev_.config_len[0] = sizeof CONFIG;
        // -1 means no configuration is selected; win_pipe then leaves endpoint addresses
        // untranslated, as PipeTranslation checks.
        dev_.active_config = -1;
        // One cached string: index 3 in language 0x0409. Requests for other indexes or languages
        // go to the server.
        dev_.n_strings = 1;
        dev_.strings[0].index = 3;
        dev_.strings[0].langid = 0x0409;
        dev_.strings[0].length = sizeof SERIAL_DESC;
        memcpy(dev_.strings[0].data, SERIAL_DESC, sizeof SERIAL_DESC);
        dev_.state = MVSRV_DEVICE_CONNECTED;
    }
    void TearDown() override
    {
        // Frees what SetUp allocated with strdup and malloc. Tests that swap dev_.info.serial free
        // the old text themselves, so this free sees only the last one.
        free(dev_.info.serial);
        free(dev_.configs[0]);
        // The HCD is closed and the servers' bufferevents are freed while ctx_.base still exists;
        // only then is the base freed.
        hcd_close(&ctx_);
        other_.reset();
        server_.reset();
        event_base_free(ctx_.base);
        log_deinit(&ctx_.logger);
        control().command("wait-closed 5000");
    }

    // A server record whose connection is one end of a socketpair.
    struct FakeServer {
        // rec.conn owns sv[0] through BEV_OPT_CLOSE_ON_FREE; peer is the other end, which the test
        // reads as the server.
        mvsrv_server rec{};
        int peer = -1;
        // Freeing the bufferevent closes sv[0], and peer is closed separately. Either may be unset
        // if construction stopped early.
        ~FakeServer()
        {
            if (rec.conn)
                bufferevent_free(rec.conn);
            if (peer >= 0)
                close(peer);
        }
    };
    // Builds a record that is already connected and in the data step, so requests go straight out
    // without a handshake. Only EV_WRITE is enabled because completions are injected with
    // complete() rather than read from the socket.
    std::unique_ptr<FakeServer> make_server(uint32_t id)
    {
        auto s = std::make_unique<FakeServer>();
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        s->rec.id = id;
        s->rec.ctx = &ctx_;
        s->rec.state = MVSRV_SERVER_CONNECTED;
        s->rec.step = MVSRV_STEP_DATA;
        // A server that streams no interrupt results: every request travels.
        s->rec.options = 0x3FE & ~OPT_INTR_CACHE;
        // Only the daemon's end is non-blocking. The peer stays blocking, and server_packet polls
        // it before each recv.
        evutil_make_socket_nonblocking(sv[0]);
        s->rec.conn = bufferevent_socket_new(ctx_.base, sv[0], BEV_OPT_CLOSE_ON_FREE);
        bufferevent_enable(s->rec.conn, EV_WRITE);
        s->peer = sv[1];
        return s;
    }

    std::vector<std::string> cmd(const std::string &line)
    {
        std::vector<std::string> r;
        EXPECT_EQ(control().command(line, &r), 0) << line << ": " << (r.empty() ? "" : r.back());
        return r;
    }

    // Queues a request on the stand-in; its sequence number.
    uint32_t submit(uint32_t function, uint32_t pipe, uint32_t flags, uint32_t length, uint32_t iso,
                    const std::string &payload = "", uint32_t port = 1)
    {
        // The command is "submit port function pipe flags length iso" followed by the payload as
        // hex, if any. Its single reply line carries the sequence number after the first four
        // characters.
        auto r = cmd("submit " + std::to_string(port) + " " + std::to_string(function) + " " +
                     std::to_string(pipe) + " " + std::to_string(flags) + " " + std::to_string(length) + " " +
                     std::to_string(iso) + (payload.empty() ? "" : " " + payload));
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? 0 : uint32_t(std::stoul(r[0].substr(4)));
    }

    // Fetches the oldest request as the link does (port made 1-based).
    bytes fetch()
    {
        // Two steps, as the link uses them. The header comes first; only if hcd_request_payload
        // reports bytes behind it is the whole record read into a buffer of header plus payload.
        uint8_t hdr[HCD_URB_HDR_SIZE];
        EXPECT_EQ(ioctl(ctx_.hcd_fd, IOCTL_GET_URB_HDR, hdr), 0) << strerror(errno);
        const int64_t payload = hcd_request_payload(hdr);
        bytes b(HCD_URB_HDR_SIZE + size_t(payload));
        memcpy(b.data(), hdr, HCD_URB_HDR_SIZE);
        if (payload > 0) {
            // The buffer's first word is set to its full size before GET_URB_BUF. The hand-built
            // cancel headers below carry the same leading size word.
            hcd_put_u32(b.data(), uint32_t(b.size()));
            EXPECT_EQ(ioctl(ctx_.hcd_fd, IOCTL_GET_URB_BUF, b.data()), 0) << strerror(errno);
        }
        hcd_put_u32(b.data() + HCD_HDR_PORT, hcd_get_u32(hdr + HCD_HDR_PORT) + 1);
        return b;
    }

    // Queues, fetches and submits one request; its sequence number.
    uint32_t request(uint32_t function, uint32_t pipe, uint32_t flags, uint32_t length, uint32_t iso,
                     const std::string &payload = "")
    {
        // Bypasses the link's read event: the fetched record goes to mvsrv_net_submit_urb for dev_
        // directly, so no port routing happens. FetchedByTheLinkAndRouted covers that path.
        const uint32_t seq = submit(function, pipe, flags, length, iso, payload);
        bytes r = fetch();
        EXPECT_EQ(mvsrv_net_submit_urb(&dev_, r.data(), r.size()), 0);
        return seq;
    }

    // Builds the 8-byte setup packet with wValue, wIndex and wLength little-endian, then a data
    // area of wLength bytes, zero past whatever data is given. The pipe follows the direction bit
    // of rt; for example, rt 0x80, req 6, value 0x0100, length 18 is GET_DESCRIPTOR for the device
    // descriptor.
    uint32_t control_request(uint8_t rt, uint8_t req, uint16_t value, uint16_t index, uint16_t length,
                             const bytes &data = {})
    {
        uint8_t setup[8] = {rt, req};
        rt::put_le16(setup + 2, value);
        rt::put_le16(setup + 4, index);
        rt::put_le16(setup + 6, length);
        bytes area(length);
        std::copy(data.begin(), data.end(), area.begin());
        return request(HCD_URB_SUBMIT, (rt & 0x80) ? PIPE_CONTROL_IN : PIPE_CONTROL_OUT, 0, length, 0,
                       hex(setup, 8) + hex(area));
    }

    // The next packet the server got, whole; empty after 5 s without one.
    bytes server_packet(FakeServer &s)
    {
        // Reads exactly one packet: first 8 header bytes, then the rest up to the length word at
        // offset 4, so a following packet stays in the socket for the next call. With 8 bytes read
        // and a length word of 110, want is 102.
        bytes got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            // Each round runs the loop without blocking so the bufferevent can flush what the
            // daemon queued. Without it nothing would reach the peer.
            event_base_loop(ctx_.base, EVLOOP_NONBLOCK);
            if (got.size() >= 8 && got.size() >= rt::get_le32(got.data() + 4))
                break;
            pollfd p{s.peer, POLLIN, 0};
            if (poll(&p, 1, 10) == 1) {
                uint8_t buf[65536];
                const size_t want = got.size() < 8 ? 8 - got.size() : rt::get_le32(got.data() + 4) - got.size();
                // On 0 or an error, what was read so far is returned, and the callers' size
                // assertions then fail.
                ssize_t n = recv(s.peer, buf, std::min(want, sizeof buf), 0);
                if (n <= 0)
                    break;
                got.insert(got.end(), buf, buf + n);
            }
        }
        return got;
    }
    bytes server_packet() { return server_packet(*server_); }

    // Nothing was written to the server (and nothing waits to be).
    void expect_nothing_sent(FakeServer &s)
    {
        // Checks both places a packet could be: still queued in the bufferevent's output, or
        // already written but unread on the peer.
        event_base_loop(ctx_.base, EVLOOP_NONBLOCK);
        EXPECT_EQ(evbuffer_get_length(bufferevent_get_output(s.rec.conn)), 0u);
        int n = -1;
        ASSERT_EQ(ioctl(s.peer, FIONREAD, &n), 0);
        EXPECT_EQ(n, 0);
    }
    void expect_nothing_sent() { expect_nothing_sent(*server_); }

    KernelCompletion kernel_completion(uint32_t seq)
    {
        KernelCompletion c;
        std::vector<std::string> r;
        // The command names seq and a 5000 wait. Its one reply line has the form "complete <seq>
        // status <s> length <n> payload <hex>".
        EXPECT_EQ(control().command("completion " + std::to_string(seq) + " 5000", &r), 0)
            << "no completion for " << seq << "\n" << log_;
        if (r.size() != 1)
            return c;
        char payload[1 << 16] = "";
        unsigned long s = 0;
        int status = 0;
        unsigned length = 0;
        // At least three fields must match, and an absent payload field leaves payload empty, as
        // for OUT completions. %65535s fits the 1<<16 buffer together with its terminating NUL.
        if (sscanf(r[0].c_str(), "complete %lu status %d length %u payload %65535s", &s, &status, &length,
                   payload) >= 3) {
            c.status = status;
            c.length = length;
            c.payload = payload;
        }
        return c;
    }

    uint32_t in_flight_at_kernel()
    {
        auto r = cmd("status");
        auto pos = r.empty() ? std::string::npos : r[0].find("in-flight ");
        return pos == std::string::npos ? ~0u : uint32_t(std::stoul(r[0].substr(pos + 10)));
    }

    // A completion record as the server sends it (the record without its
    // device id, then the payload), handed to recv_urb; with `whole`, the
    // whole packet as received, handed to recv_urb_packet.
    void complete(mvsrv_server *from, uint32_t device_id, const net_urb_header &h, const bytes &payload = {},
                  bool whole = false)
    {
        // Puts the device id back into the header and encodes a packet header of
        // NET_URB_PACKET_MIN bytes, so recv_urb_packet parses the same bytes the socket would
        // deliver.
        if (whole) {
            net_urb_header w = h;
            w.device_id = device_id;
            bytes p(NET_URB_PACKET_MIN);
            net_urb_packet_header_encode(w, payload.size(), p.data());
            p.insert(p.end(), payload.begin(), payload.end());
            recv_urb_packet(&ctx_, p.data(), p.size(), from);
            return;
        }
        uint8_t rec[NET_URB_HEADER_SIZE];
        net_urb_to_wire(h, rec);
        // The device id reaches recv_urb as its own argument, so a mismatched id can be tested
        // independently of the record bytes.
        bytes b(rec + 4, rec + NET_URB_HEADER_SIZE);
        b.insert(b.end(), payload.begin(), payload.end());
        recv_urb(&ctx_, device_id, b.data(), b.size(), from);
    }
    // The request in a server packet, turned into its completion.
    static net_urb_header answer(const bytes &pkt, uint32_t status, uint32_t transfer_length)
    {
        // The request record starts 8 bytes into the packet, behind the packet header. Seq, device
        // id, function and pipe are kept, so only status and length change; status and status_copy
        // are set together.
        net_urb_header h{};
        net_urb_from_wire(pkt.data() + 8, &h);
        h.status = h.status_copy = status;
        h.transfer_length = transfer_length;
        return h;
    }

    // Holds the event base, the HCD descriptor, the in-flight table and the timeouts the code
    // under test reads; TearDown frees its base.
    mvsrv_ctx ctx_;
    // Receives formatted log lines. Tests clear it before an action and search it afterwards.
    std::string log_;
    // other_ is built only by the test that needs a second connection.
    std::unique_ptr<FakeServer> server_, other_;
    // Zeroed in SetUp, so fields not set there, such as reset_allowed and override_serial_index,
    // start at 0.
    mvsrv_device dev_;
};

// ---- descriptors from the cache ---------------------------------------------

TEST_F(ClientUrb, DescriptorRequestsAnsweredFromTheCache)
{
    struct Case {
        const char *what;
        uint16_t value, index, length;
        std::string expect;
    };
    // Two characters per byte, so config.substr(0, 18) is the 9-byte configuration header.
    const std::string config = hex(CONFIG, sizeof CONFIG);
    // A wLength above a descriptor's size returns only the whole descriptor: 64 for the 18-byte
    // device descriptor gives 18, and 1024 for the 32-byte configuration gives 32. A wLength below
    // it cuts the answer, as 4 bytes of the serial string.
    const Case cases[] = {
        {"device, first 8 bytes", 0x0100, 0, 8, hex(DEV_DESC, 8)},
        {"device, 18 bytes", 0x0100, 0, 18, hex(DEV_DESC, 18)},
        {"device, 64 bytes", 0x0100, 0, 64, hex(DEV_DESC, 18)},
        {"configuration header", 0x0200, 0, 9, config.substr(0, 18)},
        {"configuration, all", 0x0200, 0, 1024, config},
        {"serial string", 0x0303, 0x0409, 255, hex(SERIAL_DESC, sizeof SERIAL_DESC)},
        {"serial string, cut", 0x0303, 0x0409, 4, hex(SERIAL_DESC, 4)},
    };
    // reset_allowed starts at 0 from the zeroed dev_. The check after the loop shows that a cached
    // configuration answer sets it.
    EXPECT_EQ(dev_.reset_allowed, 0u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case is GET_DESCRIPTOR (request 6) to the device, with the descriptor type in
        // wValue's high byte and its index in the low byte.
        const uint32_t seq = control_request(0x80, 6, c.value, c.index, c.length);
        KernelCompletion k = kernel_completion(seq);
        EXPECT_EQ(k.status, 0);
        // Length is compared in bytes: the expected hex string's length halved.
        EXPECT_EQ(k.length, c.expect.size() / 2);
        EXPECT_EQ(k.payload, c.expect);
        // A cached answer writes nothing to the server.
        expect_nothing_sent();
    }
    EXPECT_EQ(dev_.reset_allowed, 1u); // a configuration descriptor was asked for
    // It also leaves nothing in the daemon's in-flight table.
    EXPECT_EQ(mvsrv_urb_in_flight(&ctx_), 0u);
}

TEST_F(ClientUrb, DescriptorsTheCacheLacksGoToTheServer)
{
    struct Case {
        const char *what;
        uint8_t rt;
        uint16_t value, index;
        uint16_t function;
    };
    // rt's recipient bits choose the function: 0x80 device, 0x81 interface, 0x82 endpoint.
    const Case cases[] = {
        {"string in another language", 0x80, 0x0303, 0x0407, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE},
        {"string not cached", 0x80, 0x0302, 0x0409, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE},
        {"second configuration", 0x80, 0x0201, 0, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE},
        {"device qualifier", 0x80, 0x0600, 0, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE},
        {"interface (HID report)", 0x81, 0x2200, 0, URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE},
        {"endpoint", 0x82, 0x0500, 0x81, URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t seq = control_request(c.rt, 6, c.value, c.index, 64);
        bytes pkt = server_packet();
        // A control IN packet still carries the 64-byte data area behind the 46 bytes of packet
        // header and record.
        ASSERT_EQ(pkt.size(), 46u + 64);
        net_urb_header h{};
        net_urb_from_wire(pkt.data() + 8, &h);
        EXPECT_EQ(h.seq, seq);
        EXPECT_EQ(h.device_id, 0x21u);
        EXPECT_EQ(h.function, c.function);
        // Descriptor reads are sent as IN with short transfers allowed.
        EXPECT_EQ(h.transfer_flags, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
        EXPECT_EQ(h.transfer_length, 64u);
        // The answer comes from the server.
        complete(&server_->rec, 0x21, answer(pkt, 0, 4), {4, 3, 9, 4});
        // The server answers 4 of the 64 bytes asked, and the kernel receives just those 4.
        KernelCompletion k = kernel_completion(seq);
        EXPECT_EQ(k.status, 0);
        EXPECT_EQ(k.payload, "04030904");
    }
    // Without a cached device descriptor nothing is answered locally.
    dev_.dev_desc[0] = 0;
    // dev_desc[0] is the descriptor's bLength. Setting it to 0 marks the cache empty, so even the
    // device descriptor travels to the server.
    const uint32_t seq = control_request(0x80, 6, 0x0100, 0, 18);
    bytes pkt = server_packet();
    ASSERT_GE(pkt.size(), 46u);
    net_urb_header h{};
    net_urb_from_wire(pkt.data() + 8, &h);
    EXPECT_EQ(h.function, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    // A stall from the server reaches the kernel as -EPIPE, the same mapping
    // CompletionsAsTheKernelGetsThem checks for bulk.
    complete(&server_->rec, 0x21, answer(pkt, USBD_STATUS_STALL_PID, 0));
    EXPECT_EQ(kernel_completion(seq).status, -EPIPE);
}

TEST_F(ClientUrb, SerialTextOverridesADifferentSerialString)
{
    // The server publishes a serial text the device's string does not hold.
    free(dev_.info.serial);
    dev_.info.serial = strdup("ABCDEFGHIJKL");
    // "ABCDEFGHIJKL" differs from the cached "SER1", so an override is needed.
    ASSERT_TRUE(serial_needs_override(&dev_));
    uint32_t seq = control_request(0x80, 6, 0x0100, 0, 18);
    KernelCompletion k = kernel_completion(seq);
    ASSERT_EQ(k.length, 18u);
    // Byte 16 of the device descriptor, iSerialNumber, sits at characters 32 and 33 of the hex.
    EXPECT_EQ(k.payload.substr(32, 2), "03"); // iSerialNumber kept: the device has one
    EXPECT_EQ(dev_.override_serial_index, 3);
    // Any language: the text as a string descriptor, bLength 26.
    seq = control_request(0x80, 6, 0x0303, 0x0407, 255);
    k = kernel_completion(seq);
    // Language 0x0407 is not cached, yet the override answers locally: 2 header bytes plus 12
    // UTF-16LE characters give bLength 26, 0x1a.
    EXPECT_EQ(k.length, 26u);
    EXPECT_EQ(k.payload, "1a03" + hex(reinterpret_cast<const uint8_t *>("A\0B\0C\0D\0E\0F\0G\0H\0I\0J\0K\0L\0"), 24));
    // wLength 2 cuts the answer to the two header bytes, which still report bLength 26.
    seq = control_request(0x80, 6, 0x0303, 0x0409, 2);
    k = kernel_completion(seq);
    EXPECT_EQ(k.payload, "1a03");
    // None of the three requests reached the server.
    expect_nothing_sent();

    // The same text as the string: no override.
    free(dev_.info.serial);
    dev_.info.serial = strdup("SER1");
    EXPECT_FALSE(serial_needs_override(&dev_));
    // A device without a serial string gets an index of its own.
    dev_.dev_desc[16] = 0;
    // With iSerialNumber cleared in the cached descriptor, the override must pick an index.
    // Resetting override_serial_index to 0 makes the checks below see a value chosen by this
    // request, not the 3 kept from above.
    dev_.override_serial_index = 0;
    EXPECT_TRUE(serial_needs_override(&dev_));
    seq = control_request(0x80, 6, 0x0100, 0, 18);
    k = kernel_completion(seq);
    EXPECT_NE(dev_.override_serial_index, 0);
    // The chosen index is not 1 or 2, which iManufacturer and iProduct already use.
    EXPECT_NE(dev_.override_serial_index, 1);
    EXPECT_NE(dev_.override_serial_index, 2);
    char idx[3];
    // "%02x" gives the same lowercase two characters that hex() writes.
    snprintf(idx, sizeof idx, "%02x", dev_.override_serial_index);
    EXPECT_EQ(k.payload.substr(32, 2), idx);
}

// ---- requests to the server -------------------------------------------------

TEST_F(ClientUrb, ControlRequestsAsSent)
{
    // With configuration 1 active, the clear-halt's endpoint 0x81 translates to wire pipe 0x281.
    dev_.active_config = 1;
    struct Case {
        const char *what;
        uint8_t rt, req;
        uint16_t value, index, length;
        uint16_t function;
        uint32_t flags;
        std::string setup; // the record's setup area
        size_t data;       // data bytes behind the record
    };
    // Data bytes follow the record for IN as well as OUT requests, wLength of them each. For the
    // three standard requests turned into MV_ functions, the setup area is rewritten, as their
    // expected strings differ from the setup packet sent.
    const Case cases[] = {
        {"standard request", 0x80, 0, 0, 0, 2, URB_FUNCTION_CONTROL_TRANSFER, 0xB, "8000000000000200", 2},
        {"class to interface", 0x21, 0x0a, 0, 0, 0, URB_FUNCTION_CLASS_INTERFACE, 0x2, "210a000000000000", 0},
        {"class IN to interface", 0xA1, 0xfe, 0, 0, 1, URB_FUNCTION_CLASS_INTERFACE, 0x3, "a1fe000000000100", 1},
        {"vendor to device", 0x40, 1, 0, 0, 5, URB_FUNCTION_VENDOR_DEVICE, 0x2, "4001000000000500", 5},
        {"vendor IN, 255 bytes", 0xC0, 3, 7, 0, 255, URB_FUNCTION_VENDOR_DEVICE, 0x3, "c00307000000ff00", 255},
        {"class to other", 0x23, 3, 4, 1, 0, URB_FUNCTION_CLASS_OTHER, 0x2, "2303040001000000", 0},
        {"vendor to endpoint", 0x42, 1, 0, 0x81, 0, URB_FUNCTION_VENDOR_ENDPOINT, 0x2, "4201000081000000", 0},
        {"set configuration", 0x00, 9, 1, 0, 0, URB_FUNCTION_MV_SELECT_CONFIGURATION, 0, "0100000000000000", 0},
        {"set interface", 0x01, 11, 2, 1, 0, URB_FUNCTION_MV_SELECT_INTERFACE, 0, "0102000000000000", 0},
        {"clear halt", 0x02, 1, 0, 0x81, 0, URB_FUNCTION_MV_RESET_PIPE, 0, "0200000000000000", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Filled 0, 1, 2, ... so a misplaced byte shows up in the comparison.
        bytes out(c.length);
        for (size_t i = 0; i < out.size(); i++)
            out[i] = uint8_t(i);
        const uint32_t seq = control_request(c.rt, c.req, c.value, c.index, c.length, out);
        bytes pkt = server_packet();
        ASSERT_EQ(pkt.size(), 46u + c.data);
        EXPECT_EQ(rt::get_le32(pkt.data()), PKT_URB);
        net_urb_header h{};
        net_urb_from_wire(pkt.data() + 8, &h);
        EXPECT_EQ(h.seq, seq);
        EXPECT_EQ(h.function, c.function);
        EXPECT_EQ(h.transfer_flags, c.flags);
        EXPECT_EQ(hex(h.setup, 8), c.setup);
        // Plain control requests use pipe 0x80 or 0 by direction. The clear halt instead names the
        // endpoint's translated pipe.
        EXPECT_EQ(h.pipe, c.function == URB_FUNCTION_MV_RESET_PIPE ? 0x281u : (c.rt & 0x80) ? 0x80u : 0u);
        if (c.data) {
            EXPECT_EQ(hex(pkt.data() + 46, c.data), hex(out.data(), c.data));
        }
        // IN completions return the bytes that were sent as the data area, so the kernel payload
        // can be checked against out.
        complete(&server_->rec, 0x21, answer(pkt, 0, c.function == URB_FUNCTION_MV_RESET_PIPE ? 0 : c.length),
                 (c.rt & 0x80) ? out : bytes{});
        // The clear halt takes two packets under one sequence number. The kernel's request stays
        // in flight until the second one completes.
        if (c.function == URB_FUNCTION_MV_RESET_PIPE) {
            // The clear-stall step follows; its completion ends the request.
            bytes second = server_packet();
            ASSERT_EQ(second.size(), 46u);
            net_urb_header h2{};
            net_urb_from_wire(second.data() + 8, &h2);
            EXPECT_EQ(h2.seq, seq);
            EXPECT_EQ(h2.function, URB_FUNCTION_MV_RESET_PIPE);
            // The second step's setup starts with the word 0x1E and has no transfer length.
            EXPECT_EQ(rt::get_le16(h2.setup), 0x1E);
            EXPECT_EQ(h2.transfer_length, 0u);
            EXPECT_EQ(in_flight_at_kernel(), 1u);
            complete(&server_->rec, 0x21, answer(second, 0, 0));
        }
        KernelCompletion k = kernel_completion(seq);
        EXPECT_EQ(k.status, 0);
        if (c.rt & 0x80) {
            EXPECT_EQ(k.length, c.length);
            EXPECT_EQ(k.payload, hex(out));
        } else if (c.function >= 0x100) {
            // OUT requests whose function value is 0x100 or more give the kernel neither a length
            // nor a payload.
            EXPECT_EQ(k.length, 0u);
            EXPECT_EQ(k.payload, "");
        }
    }
    // The set-configuration case leaves active_config at 1.
    EXPECT_EQ(dev_.active_config, 1);
    EXPECT_EQ(mvsrv_urb_in_flight(&ctx_), 0u);
}

TEST_F(ClientUrb, BulkAndIsochronousRequestsAsSent)
{
    // Bulk OUT carries its data, bulk IN none; a short transfer may be an error.
    bytes data(1000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 7);
    // 1000 bytes of i*7 make 2000 hex characters of payload.
    uint32_t seq = request(HCD_URB_SUBMIT, PIPE_BULK_OUT2, 0, 1000, 0, hex(data));
    bytes pkt = server_packet();
    ASSERT_EQ(pkt.size(), 46u + 1000);
    net_urb_header h{};
    net_urb_from_wire(pkt.data() + 8, &h);
    EXPECT_EQ(h.function, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    EXPECT_EQ(h.pipe, 0x202u);
    EXPECT_EQ(h.transfer_flags, USBD_SHORT_TRANSFER_OK);
    EXPECT_EQ(h.transfer_length, 1000u);
    EXPECT_EQ(bytes(pkt.begin() + 46, pkt.end()), data);
    // The bulk OUT completion reports 1000 bytes done but carries no data back, so the kernel
    // payload is empty.
    complete(&server_->rec, 0x21, answer(pkt, 0, 1000));
    KernelCompletion k = kernel_completion(seq);
    EXPECT_EQ(k.status, 0);
    EXPECT_EQ(k.length, 1000u);
    EXPECT_EQ(k.payload, "");

    // HCD_URB_SHORT_NOT_OK removes USBD_SHORT_TRANSFER_OK from the flags. A bulk IN carries no
    // data, so the packet is the 46 bytes alone.
    seq = request(HCD_URB_SUBMIT, PIPE_BULK_IN1, HCD_URB_SHORT_NOT_OK, 512, 0);
    pkt = server_packet();
    ASSERT_EQ(pkt.size(), 46u);
    net_urb_from_wire(pkt.data() + 8, &h);
    EXPECT_EQ(h.pipe, 0x281u);
    EXPECT_EQ(h.transfer_flags, USBD_TRANSFER_DIRECTION_IN);
    EXPECT_EQ(h.transfer_length, 512u);

    // Interrupt IN uses the same bulk-or-interrupt path, with pipe 0x383 and short transfers
    // allowed.
    uint32_t iseq = request(HCD_URB_SUBMIT, PIPE_INT_IN3, 0, 8, 0);
    pkt = server_packet();
    net_urb_from_wire(pkt.data() + 8, &h);
    EXPECT_EQ(h.pipe, 0x383u);
    EXPECT_EQ(h.transfer_flags, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    complete(&server_->rec, 0x21, answer(pkt, 0, 8), {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(kernel_completion(iseq).payload, "0102030405060708");

    // Isochronous OUT: packets at 0, 192, 384 of 180, 188, 192 bytes go
    // packed at 0, 180, 368.
    bytes area(576);
    for (size_t i = 0; i < area.size(); i++)
        area[i] = uint8_t(i);
    // Kernel descriptors are triples of offset, length and status. 180 + 188 puts the third packed
    // packet at 368, and 180 + 188 + 192 = 560 data bytes travel.
    std::string descs = words_hex({0, 180, 0, 192, 188, 0, 384, 192, 0});
    seq = request(HCD_URB_SUBMIT, PIPE_ISO_OUT3, 0, 576, 3, descs + hex(area));
    pkt = server_packet();
    // On the wire each packet becomes a length and status pair, 3 x 8 = 24 bytes, placed between
    // the record and the packed data.
    ASSERT_EQ(pkt.size(), 46u + 24 + 576);
    net_urb_from_wire(pkt.data() + 8, &h);
    EXPECT_EQ(h.function, URB_FUNCTION_ISOCH_TRANSFER);
    EXPECT_EQ(h.pipe, 0x103u);
    EXPECT_EQ(h.transfer_flags, USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP);
    // transfer_length counts the descriptors too (576 + 24 = 600), and the packet count 3 sits in
    // setup bytes 4 to 7.
    EXPECT_EQ(h.transfer_length, 576u + 24);
    EXPECT_EQ(hex(h.setup, 8), "0000000003000000");
    EXPECT_EQ(hex(pkt.data() + 46, 24), hex(le32s({180, 0, 188, 0, 192, 0})));
    bytes packed(area.begin(), area.begin() + 180);
    packed.insert(packed.end(), area.begin() + 192, area.begin() + 380);
    packed.insert(packed.end(), area.begin() + 384, area.begin() + 576);
    // The packed data starts at 46 + 24 = 70.
    EXPECT_EQ(hex(pkt.data() + 70, 560), hex(packed));
    bytes reply = le32s({180, 0, 188, 0, 192, 0});
    // The completion's transfer_length is 24 + 560 = 584. The kernel is told 560, with offsets
    // rewritten to the packed positions 0, 180 and 368.
    complete(&server_->rec, 0x21, answer(pkt, 0, 24 + 560), reply);
    k = kernel_completion(seq);
    EXPECT_EQ(k.status, 0);
    EXPECT_EQ(k.length, 560u);
    EXPECT_EQ(k.payload, words_hex({0, 180, 0, 180, 188, 0, 368, 192, 0}));
}

// ---- completions --------------------------------------------------------------

TEST_F(ClientUrb, CompletionsAsTheKernelGetsThem)
{
    uint32_t seq;
    bytes pkt;
    KernelCompletion k;
    struct Case {
        const char *what;
        uint32_t status, transfer_length;
        size_t data;
        int kstatus;
        uint32_t klength;
    };
    // Each case completes a 64-byte bulk IN, and klength is what the kernel is told. Cancelled
    // data is dropped, a short transfer keeps its 10 bytes with -EREMOTEIO, 100 bytes against 64
    // asked are cut to 64, and a transfer_length of 64 with only 20 bytes behind it gives 20.
    const Case cases[] = {
        {"cancelled, data behind it", USBD_STATUS_CANCELED, 64, 64, -EPROTO, 0},
        {"stall", USBD_STATUS_STALL_PID, 0, 0, -EPIPE, 0},
        {"short", USBD_STATUS_ERROR_SHORT_TRANSFER, 10, 10, -EREMOTEIO, 10},
        {"timeout", USBD_STATUS_TIMEOUT, 0, 0, -EPROTO, 0},
        {"gone", USBD_STATUS_DEVICE_GONE, 0, 0, -ENODEV, 0},
        {"not supported", USBD_STATUS_NOT_SUPPORTED, 0, 0, -EINVAL, 0},
        {"more than asked", 0, 100, 100, 0, 64},
        {"length beyond the data", 0, 64, 20, 0, 20},
    };
    // Bulk IN, from a record copied out of the packet and from the packet as
    // received (the completion then built over the packet's own header).
    for (bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "whole packet" : "record");
        // Bulk IN of 512 bytes: 512 data bytes.
        seq = request(HCD_URB_SUBMIT, PIPE_BULK_IN1, 0, 512, 0);
        pkt = server_packet();
        bytes data(512, 0x5a);
        // 512 bytes of 0x5a come back whole on both paths.
        complete(&server_->rec, 0x21, answer(pkt, 0, 512), data, whole);
        k = kernel_completion(seq);
        EXPECT_EQ(k.status, 0);
        EXPECT_EQ(k.length, 512u);
        EXPECT_EQ(k.payload, hex(data));
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            // Cleared so that the warning searched for below belongs to this case.
            log_.clear();
            seq = request(HCD_URB_SUBMIT, PIPE_BULK_IN1, 0, 64, 0);
            pkt = server_packet();
            bytes d(c.data);
            for (size_t i = 0; i < d.size(); i++)
                d[i] = uint8_t(i);
            complete(&server_->rec, 0x21, answer(pkt, c.status, c.transfer_length), d, whole);
            k = kernel_completion(seq);
            EXPECT_EQ(k.status, c.kstatus);
            EXPECT_EQ(k.length, c.klength);
            // The kernel gets exactly the first klength bytes of what the server sent.
            EXPECT_EQ(k.payload, hex(d.data(), c.klength));
            if (c.status == USBD_STATUS_NOT_SUPPORTED) {
                char line[80];
                // The unmapped status is logged as a warning naming the sequence number in hex,
                // and the request still ends with -EINVAL.
                snprintf(line, sizeof line, "W: map_status: wrong status seq=0x%x, status 0xC0000E00\n", seq);
                EXPECT_NE(log_.find(line), std::string::npos) << log_;
            }
        }
    }

    // Bulk OUT of 64: no data back, length as done.
    seq = request(HCD_URB_SUBMIT, PIPE_BULK_OUT2, 0, 64, 0, std::string(128, '1'));
    pkt = server_packet();
    complete(&server_->rec, 0x21, answer(pkt, 0, 64));
    k = kernel_completion(seq);
    // 128 characters of '1' are 64 bytes of 0x11. The completion echoes the 64 as the length and
    // carries no data.
    EXPECT_EQ(k.length, 64u);
    EXPECT_EQ(k.payload, "");

    // Isochronous IN, 3 packets of 100, 0, 50 bytes back to back.
    seq = request(HCD_URB_SUBMIT, PIPE_ISO_IN3, 0, 576, 3, words_hex({0, 192, 0, 192, 192, 0, 384, 192, 0}));
    pkt = server_packet();
    // Packets of 192 bytes sit at 0, 192 and 384. The IN request sends only the 24 bytes of wire
    // descriptors and no data.
    ASSERT_EQ(pkt.size(), 46u + 24);
    // Wire pairs of length and status: 100, then 0, then 50 with status 6, followed by 150 data
    // bytes. The kernel gets offsets 0, 100, 100, packed back to back, and status word 6 arrives
    // as -EOVERFLOW.
    bytes reply = le32s({100, 0, 0, 0, 50, 6});
    bytes idata(150);
    for (size_t i = 0; i < idata.size(); i++)
        idata[i] = uint8_t(200 - i);
    reply.insert(reply.end(), idata.begin(), idata.end());
    complete(&server_->rec, 0x21, answer(pkt, 0, 24 + 150), reply);
    k = kernel_completion(seq);
    EXPECT_EQ(k.status, 0);
    EXPECT_EQ(k.length, 150u);
    EXPECT_EQ(k.payload, words_hex({0, 100, 0, 100, 0, 0, 100, 50, uint32_t(-EOVERFLOW)}) + hex(idata));

    // Cancelled: every packet empty, no data.
    seq = request(HCD_URB_SUBMIT, PIPE_ISO_IN3, 0, 384, 2, words_hex({0, 192, 0, 192, 192, 0}));
    pkt = server_packet();
    // The server claims 100 bytes for the first packet and status 3 for both. Under
    // USBD_STATUS_CANCELED, each packet reaches the kernel with length 0 and -ENOENT, and the 100
    // data bytes are discarded.
    reply = le32s({100, 3, 0, 3});
    reply.resize(reply.size() + 100);
    complete(&server_->rec, 0x21, answer(pkt, USBD_STATUS_CANCELED, 16 + 100), reply);
    k = kernel_completion(seq);
    EXPECT_EQ(k.status, -EPROTO);
    EXPECT_EQ(k.length, 0u);
    EXPECT_EQ(k.payload, words_hex({0, 0, uint32_t(-ENOENT), 0, 0, uint32_t(-ENOENT)}));

    // A refusal of an isochronous request carries no packets.
    seq = request(HCD_URB_SUBMIT, PIPE_ISO_IN3, 0, 384, 2, words_hex({0, 192, 0, 192, 192, 0}));
    pkt = server_packet();
    // With no packet list in the reply, each packet gets the request's status, -EINVAL, at offset
    // 0 with length 0.
    complete(&server_->rec, 0x21, answer(pkt, USBD_STATUS_INSUFFICIENT_RESOURCES, 0));
    k = kernel_completion(seq);
    EXPECT_EQ(k.status, -EINVAL);
    EXPECT_EQ(k.payload, words_hex({0, 0, uint32_t(-EINVAL), 0, 0, uint32_t(-EINVAL)}));
    EXPECT_EQ(mvsrv_urb_in_flight(&ctx_), 0u);
}

TEST_F(ClientUrb, OnlyOutstandingRequestsOfThatConnectionAreCompleted)
{
    other_ = make_server(2);
    const uint32_t seq = request(HCD_URB_SUBMIT, PIPE_BULK_IN1, 0, 64, 0);
    bytes pkt = server_packet();
    // One answer header is reused for every attempt below; only the connection, device id or seq
    // differs.
    net_urb_header h = answer(pkt, 0, 4);
    const bytes data = {1, 2, 3, 4};

    // Another server's connection, another device id, a number never sent:
    // dropped, and the request still waits.
    complete(&other_->rec, 0x21, h, data);
    complete(&server_->rec, 0x22, h, data);
    net_urb_header unknown = h;
    unknown.seq = seq + 1000;
    complete(&server_->rec, 0x21, unknown, data);
    EXPECT_EQ(in_flight_at_kernel(), 1u);
    EXPECT_EQ(mvsrv_urb_in_flight(&ctx_), 1u);
    EXPECT_NE(log_.find("no such request in flight"), std::string::npos);

    // The right one, once; a repeat is dropped.
    complete(&server_->rec, 0x21, h, data);
    EXPECT_EQ(kernel_completion(seq).payload, "01020304");
    log_.clear();
    // The repeat is looked up, not found and logged, and no second COMPLETE ioctl reaches the
    // link.
    complete(&server_->rec, 0x21, h, data);
    EXPECT_NE(log_.find("no such request in flight"), std::string::npos);
    EXPECT_EQ(log_.find("ioctl(COMPLETE)"), std::string::npos) << log_;

    // A malformed completion still ends the request, with an error.
    struct Case {
        const char *what;
        uint32_t iso_words;   // packet count claimed
        bytes payload;
    };
    // Each case sends a 2-packet isochronous IN and then corrupts the reply. Every case ends with
    // -EPROTO, length 0 and a full list of 2 packets: 2 x 3 words x 4 bytes = 24 bytes, 48 hex
    // characters.
    const Case cases[] = {
        {"packet count differs", 3, le32s({10, 0, 10, 0, 10, 0})},
        // 0x20000001 x 8 wraps to 8 in 32 bits.
        {"packet count wraps", 0x20000001, le32s({10, 0})},
        {"packet longer than asked", 2, le32s({193, 0, 0, 0})},
        {"data shorter than the packets", 2, le32s({100, 0, 100, 0})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t iseq = request(HCD_URB_SUBMIT, PIPE_ISO_IN3, 0, 384, 2, words_hex({0, 192, 0, 192, 192, 0}));
        bytes ipkt = server_packet();
        net_urb_header ih = answer(ipkt, 0, uint32_t(c.payload.size()));
        // Setup bytes 4 to 7 hold the packet count, as the isochronous OUT record above showed
        // with 3.
        rt::put_le32(ih.setup + 4, c.iso_words);
        complete(&server_->rec, 0x21, ih, c.payload);
        KernelCompletion k = kernel_completion(iseq);
        EXPECT_EQ(k.status, -EPROTO);
        EXPECT_EQ(k.length, 0u);
        EXPECT_EQ(k.payload.size(), 2u * 24);
    }
    // A completion of another function than was sent.
    const uint32_t bseq = request(HCD_URB_SUBMIT, PIPE_BULK_IN1, 0, 64, 0);
    net_urb_header bh = answer(server_packet(), 0, 0);
    bh.function = URB_FUNCTION_CONTROL_TRANSFER;
    // Changing only the function keeps seq and device id matching, so the request is found and
    // then ended for the mismatch.
    complete(&server_->rec, 0x21, bh);
    EXPECT_EQ(kernel_completion(bseq).status, -EPROTO);
    EXPECT_EQ(mvsrv_urb_in_flight(&ctx_), 0u);
}

TEST_F(ClientUrb, ResetsAndCancels)
{
    // Before the first configuration descriptor a reset is skipped.
    request(HCD_URB_RESET, 0, 0, 0, 0);
    // The reset goes through the same submit path, with no pipe or length, and is dropped before
    // anything is written.
    expect_nothing_sent();
    EXPECT_NE(log_.find("skipping device RESET at port 1"), std::string::npos);
    // Set by hand here; a request for a configuration descriptor sets it in
    // DescriptorRequestsAnsweredFromTheCache.
    dev_.reset_allowed = 1;
    request(HCD_URB_RESET, 0, 0, 0, 0);
    bytes pkt = server_packet();
    ASSERT_EQ(pkt.size(), 46u);
    net_urb_header h{};
    net_urb_from_wire(pkt.data() + 8, &h);
    EXPECT_EQ(h.function, URB_FUNCTION_MV_RESET_PORT);
    log_.clear();
    complete(&server_->rec, 0x21, answer(pkt, 0, 0));
    // The reset's completion is recognised and logged by name.
    EXPECT_NE(log_.find("RESET complete"), std::string::npos);

    // A cancel of a request the server holds goes out with its number; the
    // request ends with the server's completion of it.
    const uint32_t seq = request(HCD_URB_SUBMIT, PIPE_BULK_IN1, 0, 64, 0);
    bytes bulk = server_packet();
    // A cancel of a number that is not in flight has nothing to cancel.
    request(HCD_URB_CANCEL, 0, 0, 0, 0);
    expect_nothing_sent();
    // Cancel by the request's number, as the controller sends it.
    uint8_t cancel[HCD_URB_HDR_SIZE] = {};
    // Hand-built header: the first word is the record size, then seq, function and port, with the
    // port already 1-based as fetch() would make it.
    hcd_put_u32(cancel, HCD_URB_HDR_SIZE);
    hcd_put_u32(cancel + HCD_HDR_SEQ, seq);
    hcd_put_u32(cancel + HCD_HDR_FUNCTION, HCD_URB_CANCEL);
    hcd_put_u32(cancel + HCD_HDR_PORT, 1);
    EXPECT_EQ(mvsrv_net_submit_urb(&dev_, cancel, sizeof cancel), 0);
    pkt = server_packet();
    ASSERT_EQ(pkt.size(), 46u);
    net_urb_from_wire(pkt.data() + 8, &h);
    EXPECT_EQ(h.function, URB_FUNCTION_MV_CANCEL_URB);
    EXPECT_EQ(h.seq, seq);
    // The cancel carries the original request's pipe, 0x281.
    EXPECT_EQ(h.pipe, 0x281u);
    complete(&server_->rec, 0x21, answer(pkt, 0, 0)); // the cancel's own completion: nothing
    EXPECT_EQ(mvsrv_urb_in_flight(&ctx_), 1u);
    // The request ends only with the server's own CANCELED completion of it, which reaches the
    // kernel as -EPROTO.
    complete(&server_->rec, 0x21, answer(bulk, USBD_STATUS_CANCELED, 0));
    EXPECT_EQ(kernel_completion(seq).status, -EPROTO);
}

// A server that never answers a cancel does not keep the kernel waiting:
// the request ends after the cancel time, and the server's late answer is
// dropped.
TEST_F(ClientUrb, CancelWithoutAnAnswerEndsInBoundedTime)
{
    // Shortened to 300 ms; the bounds below allow between 250 and 3000 ms around it.
    ctx_.cancel_timeout_ms = 300;
    const uint32_t seq = request(HCD_URB_SUBMIT, PIPE_BULK_IN1, 0, 64, 0);
    bytes bulk = server_packet();
    uint8_t cancel[HCD_URB_HDR_SIZE] = {};
    hcd_put_u32(cancel, HCD_URB_HDR_SIZE);
    hcd_put_u32(cancel + HCD_HDR_SEQ, seq);
    hcd_put_u32(cancel + HCD_HDR_FUNCTION, HCD_URB_CANCEL);
    hcd_put_u32(cancel + HCD_HDR_PORT, 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mvsrv_net_submit_urb(&dev_, cancel, sizeof cancel), 0);
    EXPECT_EQ(server_packet().size(), 46u); // the cancel went out, and is never answered
    const auto deadline = start + std::chrono::seconds(5);
    // EVLOOP_ONCE blocks until an event fires, so the loop sleeps until the daemon's cancel timer
    // ends the request. The 5 s deadline stops the loop if the timer never fires.
    while (mvsrv_urb_in_flight(&ctx_) && std::chrono::steady_clock::now() < deadline)
        event_base_loop(ctx_.base, EVLOOP_ONCE);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(mvsrv_urb_in_flight(&ctx_), 0u);
    EXPECT_EQ(kernel_completion(seq).status, -EPROTO);
    // A lower bound of 250 against the 300 ms timer allows for timer slack. It shows the request
    // was not ended well before the timer.
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 3000);
    printf("cancel ended by the daemon after %lld ms (cancel time 300 ms)\n", static_cast<long long>(took));
    log_.clear();
    complete(&server_->rec, 0x21, answer(bulk, USBD_STATUS_CANCELED, 0));
    // The late answer is recognised as belonging to a request already ended and is logged as such,
    // not with the generic warning checked next.
    EXPECT_NE(log_.find("dropping late completion seq=0x"), std::string::npos) << log_;
    EXPECT_EQ(log_.find("W: dropping completion"), std::string::npos) << log_;
    EXPECT_TRUE(cmd("violations").empty());
}

// Requests the connection must not take are refused at once, with an error
// status, and nothing reaches the server.
TEST_F(ClientUrb, RequestsRefusedLocally)
{
    struct Case {
        const char *what;
        uint32_t pipe, length;
        size_t queued; // bytes already waiting for the server
        int status;
    };
    // The first two lengths are larger than a packet can carry. The third finds more than
    // MVSRV_SERVER_OUTPUT_MAX bytes already queued for the server. The last, exactly
    // NET_URB_MAX_DATA, is accepted.
    const Case cases[] = {
        {"bulk IN above the largest packet", PIPE_BULK_IN1, NET_URB_MAX_DATA + 1, 0, -EINVAL},
        {"interrupt IN above the largest packet", PIPE_INT_IN3, NET_URB_MAX_DATA + 4096, 0, -EINVAL},
        {"bulk IN while the server reads nothing", PIPE_BULK_IN1, 512, MVSRV_SERVER_OUTPUT_MAX + 1, -ENOBUFS},
        {"bulk IN of the largest size", PIPE_BULK_IN1, NET_URB_MAX_DATA, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        evbuffer *out = bufferevent_get_output(server_->rec.conn);
        // The bufferevent must not write what the test queues.
        bufferevent_disable(server_->rec.conn, EV_WRITE);
        // With writing off, the junk stays in the output buffer, so its length can be compared
        // after the request.
        if (c.queued) {
            bytes junk(c.queued);
            ASSERT_EQ(evbuffer_add(out, junk.data(), junk.size()), 0);
        }
        const uint32_t seq = request(HCD_URB_SUBMIT, c.pipe, 0, c.length, 0);
        if (c.status) {
            EXPECT_EQ(kernel_completion(seq).status, c.status);
            EXPECT_EQ(mvsrv_urb_in_flight(&ctx_), 0u);
            // The refused request added nothing to the output buffer.
            EXPECT_EQ(evbuffer_get_length(out), c.queued);
        } else {
            EXPECT_EQ(mvsrv_urb_in_flight(&ctx_), 1u) << log_;
            // The accepted request is ended by failing the port, which completes it with -ENODEV
            // and empties the in-flight table before the next case.
            mvsrv_urb_fail_port(&ctx_, 1, -ENODEV);
            EXPECT_EQ(kernel_completion(seq).status, -ENODEV);
        }
        // Only the bufferevent takes from the front of its output.
        evbuffer_unfreeze(out, 1);
        // The unfreeze and freeze around the drain restore the frozen front the bufferevent keeps
        // on its output, since a drain from a frozen front fails. The drain also removes the
        // accepted request's packet, which was never written while writing was off.
        EXPECT_EQ(evbuffer_drain(out, evbuffer_get_length(out)), 0);
        evbuffer_freeze(out, 1);
        bufferevent_enable(server_->rec.conn, EV_WRITE);
    }
    EXPECT_TRUE(cmd("violations").empty());
}

// Reads VmRSS from /proc/self/status in KiB. It returns -1 when the file cannot be opened or lacks
// that line.
long rss_kib()
{
    FILE *f = fopen("/proc/self/status", "r");
    long kib = -1;
    char line[256];
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %ld kB", &kib) == 1)
            break;
    if (f)
        fclose(f);
    return kib;
}

// One 16 MiB completion does not leave 16 MiB held behind.
TEST_F(ClientUrb, LargeBuffersAreReleasedAfterUse)
{
    // 16 << 20 = 16777216 bytes, both asked for and answered.
    constexpr uint32_t BIG = 16u << 20;
    const long before = rss_kib();
    const uint32_t seq = request(HCD_URB_SUBMIT, PIPE_BULK_IN1, 0, BIG, 0);
    bytes pkt = server_packet();
    ASSERT_EQ(pkt.size(), 46u);
    {
        bytes data(BIG, 0x5a);
        complete(&server_->rec, 0x21, answer(pkt, 0, BIG), data);
    }
    std::vector<std::string> r;
    ASSERT_EQ(control().command("completion " + std::to_string(seq) + " 20000", &r, 30000), 0);
    ASSERT_EQ(r.size(), 1u);
    // Only the start of the reply is compared; the payload alone is 32 MiB of hex.
    EXPECT_EQ(r[0].rfind("complete " + std::to_string(seq) + " status 0 length " + std::to_string(BIG), 0), 0u)
        << r[0].substr(0, 80);
    r.clear();
    ASSERT_NE(ctx_.urbs, nullptr);
    // After use, the daemon's request and completion buffers hold no more capacity than
    // MVSRV_URB_BUFFER_KEEP.
    EXPECT_LE(ctx_.urbs->completion.capacity(), size_t(MVSRV_URB_BUFFER_KEEP));
    EXPECT_LE(ctx_.urbs->request.capacity(), size_t(MVSRV_URB_BUFFER_KEEP));
    // Growth under 8 MiB, half the transfer, is checked below unless the address sanitizer is in
    // use.
    const long after = rss_kib();
    printf("RSS before a 16 MiB completion %ld KiB, after it %ld KiB\n", before, after);
#ifndef __SANITIZE_ADDRESS__
    // (The address sanitizer holds freed memory back on purpose.)
    EXPECT_LT(after - before, 8 * 1024L);
#endif
}

TEST_F(ClientUrb, DisablingThePortEndsWhatIsInFlight)
{
    const uint32_t a = request(HCD_URB_SUBMIT, PIPE_BULK_IN1, 0, 64, 0);
    bytes pa = server_packet();
    // A bulk request and a single-packet isochronous request are in flight at the same time.
    const uint32_t b = request(HCD_URB_SUBMIT, PIPE_ISO_IN3, 0, 192, 1, words_hex({0, 192, 0}));
    server_packet();
    EXPECT_EQ(mvsrv_urb_in_flight(&ctx_), 2u);
    hcd_port_pair pair{1, HCD_SPEED_HIGH};
    // Disabling the port completes both with -ENODEV; the isochronous request also gets -ENODEV in
    // its one packet.
    EXPECT_EQ(hcd_port_disable(&ctx_, &pair), 0);
    EXPECT_EQ(kernel_completion(a).status, -ENODEV);
    KernelCompletion k = kernel_completion(b);
    EXPECT_EQ(k.status, -ENODEV);
    EXPECT_EQ(k.payload, words_hex({0, 0, uint32_t(-ENODEV)}));
    EXPECT_EQ(mvsrv_urb_in_flight(&ctx_), 0u);
    // The server's late answer is dropped.
    log_.clear();
    // The table no longer holds the bulk request, so the late answer is only logged.
    complete(&server_->rec, 0x21, answer(pa, 0, 0));
    EXPECT_NE(log_.find("no such request in flight"), std::string::npos);

    // A server that goes away fails its requests the same way.
    ASSERT_EQ(hcd_port_enable(&ctx_, 1, HCD_SPEED_HIGH), 1);
    // The port is enabled again first; this request is then ended from the server side without any
    // packet answering it.
    const uint32_t c = request(HCD_URB_SUBMIT, PIPE_BULK_IN1, 0, 64, 0);
    mvsrv_urb_fail_server(&ctx_, &server_->rec, -ENODEV);
    EXPECT_EQ(kernel_completion(c).status, -ENODEV);
}

// The link's read event routes requests by port to the device, checks
// isochronous packets and answers the bad ones.
TEST_F(ClientUrb, FetchedByTheLinkAndRouted)
{
    // The link's read event finds the device through ctx_.servers and each server's devices list.
    // These point at locals of this test.
    mvsrv_server *table[1] = {&server_->rec};
    mvsrv_device *devices[1] = {&dev_};
    ctx_.servers = table;
    ctx_.servers_cap = 1;
    server_->rec.devices = devices;
    server_->rec.devices_cap = 1;
    server_->rec.devices_count = 1;

    uint32_t seq = submit(HCD_URB_SUBMIT, PIPE_BULK_OUT2, 0, 4, 0, "0a0b0c0d");
    // One pass of the loop lets the link's read event fetch the queued request and submit it. The
    // packet is 50 = 46 + 4 data bytes.
    ASSERT_EQ(event_base_loop(ctx_.base, EVLOOP_ONCE), 0);
    bytes pkt = server_packet();
    ASSERT_EQ(pkt.size(), 50u);
    EXPECT_EQ(hex(pkt.data() + 46, 4), "0a0b0c0d");
    complete(&server_->rec, 0x21, answer(pkt, 0, 4));
    EXPECT_EQ(kernel_completion(seq).length, 4u);

    // An isochronous OUT request whose last packet ends one byte beyond
    // the buffer, and one whose packets overlap to more than the buffer.
    for (const std::string &descs : {words_hex({0, 100, 0, 100, 101, 0}), words_hex({0, 150, 0, 50, 150, 0})}) {
        // 100 + 101 = 201 ends past the 200-byte buffer; in the other case the packets total 150 +
        // 150 = 300 bytes, beyond 200, though each ends within it. 400 '0' characters make the
        // 200-byte buffer.
        seq = submit(HCD_URB_SUBMIT, PIPE_ISO_OUT3, 0, 200, 2, descs + std::string(400, '0'));
        ASSERT_EQ(event_base_loop(ctx_.base, EVLOOP_ONCE), 0);
        KernelCompletion k = kernel_completion(seq);
        EXPECT_EQ(k.status, -EINVAL);
        EXPECT_EQ(k.payload, words_hex({0, 0, uint32_t(-EINVAL), 0, 0, uint32_t(-EINVAL)}));
        // Bad frames are refused before anything is written, and each packet is reported with
        // -EINVAL.
        expect_nothing_sent();
    }
    // The link's callback logs the refusal as wrong iso frames.
    EXPECT_NE(log_.find("E: hcd_event_cb: ioctl(GET_URB): wrong iso frames\n"), std::string::npos);

    // Another port has no device.
    ASSERT_EQ(hcd_port_enable(&ctx_, 2, HCD_SPEED_FULL), 2);
    // Port 2 is enabled, but no device record names it, so the routed request fails with -ENODEV.
    seq = submit(HCD_URB_SUBMIT, PIPE_BULK_IN1, 0, 64, 0, "", 2);
    ASSERT_EQ(event_base_loop(ctx_.base, EVLOOP_ONCE), 0);
    EXPECT_EQ(kernel_completion(seq).status, -ENODEV);
    expect_nothing_sent();
    // Cleared so that TearDown does not follow pointers into this test's stack.
    ctx_.servers = nullptr;
    ctx_.servers_cap = 0;
}

TEST_F(ClientUrb, PipeTranslation)
{
    struct Case {
        uint32_t linux_pipe, wire;
    };
    // linux_pipe_to_win_pipe needs no device: the wire pipe comes from the pipe word alone.
    const Case cases[] = {
        {PIPE_CONTROL_IN, 0x080}, {PIPE_CONTROL_OUT, 0x000}, {PIPE_BULK_IN1, 0x281},
        {PIPE_BULK_OUT2, 0x202},  {PIPE_INT_IN3, 0x383},     {PIPE_ISO_OUT3, 0x103},
        {0xC0078080, 0x28f},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(linux_pipe_to_win_pipe(c.linux_pipe), c.wire) << std::hex << c.linux_pipe;
    }

    // From the active configuration's endpoint descriptors.
    EXPECT_EQ(win_pipe(&dev_, 0x81), 0x81u); // no active configuration yet
    dev_.active_config = 1;
    // With configuration 1 active, endpoints 0x81 and 0x02 are found in CONFIG and translated.
    // 0x83 is not there and comes back unchanged.
    EXPECT_EQ(win_pipe(&dev_, 0x81), 0x281u);
    EXPECT_EQ(win_pipe(&dev_, 0x02), 0x202u);
    EXPECT_EQ(win_pipe(&dev_, 0x83), 0x83u);
    EXPECT_NE(find_endpoint_le(&dev_, 0x02), nullptr);
    EXPECT_EQ(find_endpoint_le(&dev_, 0x03), nullptr);
    // Configuration 2 is not cached, so the lookup fails and is logged, and the address comes back
    // as is.
    dev_.active_config = 2;
    EXPECT_EQ(win_pipe(&dev_, 0x81), 0x81u);
    EXPECT_NE(log_.find("configuration descriptor not found"), std::string::npos);
    // A configuration whose wTotalLength claims more than was cached is
    // walked no further than its bytes.
    dev_.active_config = 1;
    // wTotalLength 255 is larger than the 32 cached bytes. The walk stops at config_len and still
    // finds 0x81.
    dev_.configs[0][2] = 0xff;
    EXPECT_EQ(win_pipe(&dev_, 0x81), 0x281u);
    // With only 24 bytes kept, endpoint 0x02's descriptor is not among them, so 0x02 is left
    // untranslated.
    dev_.config_len[0] = 24; // cut before the second endpoint
    EXPECT_EQ(win_pipe(&dev_, 0x02), 0x02u);
}

} // namespace
