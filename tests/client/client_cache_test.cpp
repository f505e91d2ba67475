// The read-ahead caches in-process: requests queued on the kernel-link
// stand-in go through the request path to a socketpair that plays the
// server connection; streamed results (PKT_DATA_URB, PKT_ISO_DATA) are
// handed in as the connection's dispatcher does, and the test reads what the
// kernel got. Runs under vhcemu, whose violation record must stay empty.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/dev.h"
#include "client/hcd.h"
#include "client/mvsrv.h"
#include "client/server.h"
#include "client/urb-cache.h"
#include "client/urb.h"
#include "proto/wire.h"
#include "runtime/byteorder.h"
#include "testbed/testbed.h"
#include "client_vhc_util.h"

namespace {

using bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using client_vhc::control;

// Writes two lowercase hex digits per byte, high nibble first, so {0xa2, 0x05} gives "a205".
// Completion payloads come back in this form, so expected payloads are built with it.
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

// Host-order words as the kernel link carries them.
std::string words_hex(const std::vector<uint32_t> &words)
{
    // Each word is copied in host byte order, so on a little-endian host {1} gives "01000000".
    // Isochronous packet descriptors are written this way.
    std::string s;
    for (uint32_t w : words) {
        uint8_t x[4];
        memcpy(x, &w, 4);
        s += hex(x, 4);
    }
    return s;
}

// Kernel pipe words and the wire pipe words they become.
constexpr uint32_t PIPE_CONTROL_OUT = 0x80000000;
// The wire values are compared with the pipe field of packets the client writes and used as the
// pipe of streamed data handed in. They must therefore match what the request path makes of the
// kernel words.
constexpr uint32_t PIPE_INT_IN3 = 0x40018080, WIRE_INT_IN3 = 0x383;
constexpr uint32_t PIPE_ISO_IN4 = 0x00020080, WIRE_ISO_IN4 = 0x184;
constexpr uint32_t PIPE_ISO_OUT5 = 0x00028000, WIRE_ISO_OUT5 = 0x105;

// Interface 0: HID with interrupt IN 0x83; interface 1: audio streaming with
// isochronous IN 0x84 and OUT 0x05 (bInterval 4, 192 bytes).
const uint8_t DEV_DESC[18] = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x09, 0x12,
                              0x04, 0x0d, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
const uint8_t CONFIG[48] = {0x09, 0x02, 0x30, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32,
                            0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00,
                            0x07, 0x05, 0x83, 0x03, 0x08, 0x00, 0x04,
                            0x09, 0x04, 0x01, 0x00, 0x02, 0x01, 0x02, 0x00, 0x00,
                            0x07, 0x05, 0x84, 0x01, 0xc0, 0x00, 0x04,
                            0x07, 0x05, 0x05, 0x01, 0xc0, 0x00, 0x04};

// Records what vhcemu reported for one request. done is set only when the reply parses with at
// least a status and a length; payload is the hex text, empty when the reply has none.
struct KernelCompletion {
    bool done = false;
    int status = 0;
    uint32_t length = 0;
    std::string payload;
};

class ClientCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        // vhcemu is reached through the VHCEMU_CONTROL environment variable; without it the test
        // stops here.
        ASSERT_NE(getenv("VHCEMU_CONTROL"), nullptr) << "run under vhcemu";
        control().command("clear");
        control().command("clear-violations");
        // Read-ahead is a process-wide switch. It is turned on here and again in TearDown because
        // WithReadAheadOffEveryRequestTravels turns it off.
        mvsrv_cache_set_enabled(true);
        client_vhc::init_ctx(&ctx_, &log_, "%v: %F: %m%n");
        ASSERT_GE(hcd_init(&ctx_), 0) << log_;
        ASSERT_EQ(hcd_port_enable(&ctx_, 1, HCD_SPEED_HIGH), 1);

        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // ctx_.servers is indexed by server id, so id 4 needs at least five slots. Eight are
        // allocated, and calloc leaves the unused ones null.
        server_.id = 4;
        server_.ctx = &ctx_;
        server_.state = MVSRV_SERVER_CONNECTED;
        server_.step = MVSRV_STEP_DATA;
        server_.options = 0x3FE; // interrupt read-ahead among them
        server_.iso_cache_time = 200;
        ctx_.servers = static_cast<mvsrv_server **>(calloc(8, sizeof(mvsrv_server *)));
        ctx_.servers_cap = 8;
        ctx_.servers[server_.id] = &server_;
        // sv[0] becomes the client's server connection, owned by the bufferevent, which closes it
        // when freed. sv[1] stays with the test, which reads what the client writes and closes it
        // in TearDown.
        evutil_make_socket_nonblocking(sv[0]);
        server_.conn = bufferevent_socket_new(ctx_.base, sv[0], BEV_OPT_CLOSE_ON_FREE);
        bufferevent_enable(server_.conn, EV_WRITE);
        peer_ = sv[1];

        // dev_ is filled by hand. Port 1 matches the port enabled above, the configuration copy is
        // freed in TearDown, and iso_caching_accepted is set so isochronous caching is allowed.
        memset(&dev_, 0, sizeof dev_);
        dev_.server = &server_;
        dev_.info.id = 0x31;
        dev_.port = 1;
        dev_.speed = HCD_SPEED_HIGH;
        memcpy(dev_.dev_desc, DEV_DESC, sizeof DEV_DESC);
        dev_.n_configs = 1;
        dev_.configs[0] = static_cast<uint8_t *>(malloc(sizeof CONFIG));
        memcpy(dev_.configs[0], CONFIG, sizeof CONFIG);
        dev_.config_len[0] = sizeof CONFIG;
        dev_.active_config = 1;
        dev_.state = MVSRV_DEVICE_CONNECTED;
        dev_.iso_caching_accepted = 1;
        dev_.reset_allowed = 1;
    }
    void TearDown() override
    {
        // The violation list is checked before anything is freed. v[0] is streamed only when the
        // expectation fails, which is when the list is not empty.
        std::vector<std::string> v;
        control().command("violations", &v);
        EXPECT_TRUE(v.empty()) << v[0];
        free(dev_.configs[0]);
        hcd_close(&ctx_);
        if (server_.conn)
            bufferevent_free(server_.conn);
        close(peer_);
        free(ctx_.servers);
        event_base_free(ctx_.base);
        log_deinit(&ctx_.logger);
        mvsrv_cache_set_enabled(true);
        control().command("wait-closed 5000");
    }

    std::vector<std::string> cmd(const std::string &line)
    {
        std::vector<std::string> r;
        // Any non-zero result of a control command fails the test and reports the command with the
        // last reply line.
        EXPECT_EQ(control().command(line, &r), 0) << line << ": " << (r.empty() ? "" : r.back());
        return r;
    }

    // Queues a request on the stand-in, fetches it as the link does and
    // hands it to the request path; its sequence number.
    uint32_t request(uint32_t pipe, uint32_t length, uint32_t iso = 0, const std::string &payload = "")
    {
        // The submit reply must be one line whose text from the fifth character on is the sequence
        // number given to the request. The kernel completion is later looked up by that number.
        auto r = cmd("submit 1 0 " + std::to_string(pipe) + " 0 " + std::to_string(length) + " " +
                     std::to_string(iso) + (payload.empty() ? "" : " " + payload));
        EXPECT_EQ(r.size(), 1u);
        const uint32_t seq = r.empty() ? 0 : uint32_t(std::stoul(r[0].substr(4)));
        // The request reaches the client only through fetch and mvsrv_net_submit_urb, so the
        // client sees the record fetched from the link with fetch's port adjustment.
        bytes b = fetch();
        EXPECT_EQ(mvsrv_net_submit_urb(&dev_, b.data(), b.size()), 0);
        return seq;
    }
    // Isochronous request of n packets of `size` bytes (OUT data: byte i = i).
    uint32_t iso_request(uint32_t pipe, uint32_t n, uint32_t size)
    {
        // Each packet gets three words: offset i*size, length size and a zero. For n = 8 and size
        // = 192 the offsets run 0, 192, … 1344 over 1536 bytes.
        std::vector<uint32_t> d;
        for (uint32_t i = 0; i < n; i++)
            d.insert(d.end(), {i * size, size, 0});
        std::string payload = words_hex(d);
        // Bit 0x80 of the kernel pipe word marks IN: PIPE_ISO_IN4 has it, PIPE_ISO_OUT5 does not.
        // Only an OUT request carries data, with byte i equal to i modulo 256.
        if (!(pipe & 0x80)) {
            bytes data(n * size);
            for (size_t i = 0; i < data.size(); i++)
                data[i] = uint8_t(i);
            payload += hex(data);
        }
        return request(pipe, n * size, n, payload);
    }
    bytes fetch()
    {
        // The header is fetched first so hcd_request_payload can tell how many more bytes follow.
        // A request without payload needs no second ioctl.
        uint8_t hdr[HCD_URB_HDR_SIZE];
        EXPECT_EQ(ioctl(ctx_.hcd_fd, IOCTL_GET_URB_HDR, hdr), 0) << strerror(errno);
        const int64_t payload = hcd_request_payload(hdr);
        bytes b(HCD_URB_HDR_SIZE + size_t(payload));
        memcpy(b.data(), hdr, HCD_URB_HDR_SIZE);
        if (payload > 0) {
            // Before the buffer ioctl, the buffer's first word is set to its total size, header
            // included.
            hcd_put_u32(b.data(), uint32_t(b.size()));
            EXPECT_EQ(ioctl(ctx_.hcd_fd, IOCTL_GET_URB_BUF, b.data()), 0) << strerror(errno);
        }
        hcd_put_u32(b.data() + HCD_HDR_PORT, hcd_get_u32(hdr + HCD_HDR_PORT) + 1);
        return b;
    }
    // A kernel cancel of seq, as the link hands it over.
    void cancel(uint32_t seq)
    {
        cmd("cancel " + std::to_string(seq));
        bytes b = fetch();
        // The cancel must come out of the link as an HCD_URB_CANCEL record, which goes to the same
        // request path as submissions.
        ASSERT_EQ(hcd_get_u32(b.data() + HCD_HDR_FUNCTION), uint32_t(HCD_URB_CANCEL));
        EXPECT_EQ(mvsrv_net_submit_urb(&dev_, b.data(), b.size()), 0);
    }

    // Every packet written to the server so far.
    std::vector<bytes> server_packets()
    {
        // The event loop runs first so the bufferevent flushes pending output. The socket is then
        // read until it stays quiet for 20 ms, and the loop runs after each read to let more
        // output through.
        event_base_loop(ctx_.base, EVLOOP_NONBLOCK);
        std::vector<bytes> out;
        for (;;) {
            pollfd p{peer_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                break;
            uint8_t buf[65536];
            ssize_t n = recv(peer_, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            pending_.insert(pending_.end(), buf, buf + n);
            event_base_loop(ctx_.base, EVLOOP_NONBLOCK);
        }
        // Bytes are split into packets by the little-endian length in bytes 4 to 7, which counts
        // the whole packet. A partial packet stays in pending_ for the next call, so each packet
        // is returned once across calls.
        while (pending_.size() >= 8 && pending_.size() >= rt::get_le32(pending_.data() + 4)) {
            const size_t len = rt::get_le32(pending_.data() + 4);
            out.emplace_back(pending_.begin(), pending_.begin() + len);
            pending_.erase(pending_.begin(), pending_.begin() + len);
        }
        return out;
    }
    static net_urb_header record_of(const bytes &pkt)
    {
        net_urb_header h{};
        // The wire record starts after the first 8 bytes of the packet, whose second word is the
        // length used above.
        net_urb_from_wire(pkt.data() + 8, &h);
        return h;
    }

    // A streamed interrupt result carrying the anchor seq.
    void stream_int(uint32_t anchor, const bytes &data, uint32_t status = USBD_STATUS_SUCCESS,
                    uint32_t device_id = 0x31, uint32_t pipe = WIRE_INT_IN3)
    {
        // The anchor is the seq of the request that opened the stream. Results are matched to a
        // stream by it, not to the request they end up answering.
        net_urb_header h{};
        h.device_id = device_id;
        h.seq = anchor;
        h.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        h.status = h.status_copy = status;
        h.transfer_flags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
        h.pipe = pipe;
        h.transfer_length = uint32_t(data.size());
        bytes pkt(NET_DATA_URB_HEADER_SIZE);
        net_data_urb_header_encode(h, data.size(), pkt.data());
        pkt.insert(pkt.end(), data.begin(), data.end());
        // The packet goes straight to recv_data_urb, as the connection's dispatcher would pass it,
        // without crossing the socket.
        recv_data_urb(&server_, pkt.data(), pkt.size());
    }
    // Streamed isochronous data: n packets of `size` bytes, byte i of the
    // transfer = seed + i.
    void stream_iso(uint32_t n, uint32_t size, uint8_t seed, uint32_t pipe = WIRE_ISO_IN4)
    {
        // For example, n = 8 and size = 192 give the header, eight packet records and 1536 data
        // bytes.
        const size_t total = NET_ISO_DATA_HEADER_SIZE + n * (NET_ISO_DATA_PACKET_SIZE + size);
        bytes pkt(total);
        net_iso_data_header_encode(0x31, pipe, n, total, pkt.data());
        size_t at = NET_ISO_DATA_HEADER_SIZE;
        // b wraps at 256, so with seed 0x80 the transfer starts 80 81 … and the first data
        // characters checked later are "8081".
        uint8_t b = seed;
        for (uint32_t i = 0; i < n; i++) {
            net_iso_data_packet_encode(size, 0, pkt.data() + at);
            at += NET_ISO_DATA_PACKET_SIZE;
            for (uint32_t k = 0; k < size; k++)
                pkt[at++] = b++;
        }
        recv_iso_data(&server_, pkt.data(), pkt.size());
    }

    // The kernel's completion of seq, running the event loop (the pacing
    // timers) while waiting; not done after timeout_ms.
    KernelCompletion completion(uint32_t seq, int timeout_ms = 5000)
    {
        KernelCompletion c;
        const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        do {
            // The loop runs before each query so pacing timers and deferred completions can fire
            // while the test waits. It runs at least once even when the deadline has already
            // passed.
            event_base_loop(ctx_.base, EVLOOP_NONBLOCK);
            std::vector<std::string> r;
            // A single reply line ends the wait at once, even one that does not parse. A failed
            // command or another number of lines means not yet, and the query is retried until the
            // deadline.
            if (control().command("completion " + std::to_string(seq) + " 2", &r) == 0 && r.size() == 1) {
                char payload[1 << 16] = "";
                unsigned long s = 0;
                if (sscanf(r[0].c_str(), "complete %lu status %d length %u payload %65535s", &s, &c.status,
                           &c.length, payload) >= 3) {
                    c.done = true;
                    c.payload = payload;
                }
                return c;
            }
        } while (Clock::now() < end);
        return c;
    }
    bool completed(uint32_t seq, int timeout_ms = 5000) { return completion(seq, timeout_ms).done; }
    // Nothing reached the kernel for seq yet.
    bool pending(uint32_t seq) { return !completion(seq, 30).done; }

    mvsrv_ctx ctx_;
    std::string log_;
    mvsrv_server server_{};
    int peer_ = -1;
    // Holds bytes read from the peer socket that do not yet form a whole packet.
    bytes pending_;
    mvsrv_device dev_;
};

// ---- interrupt read-ahead -------------------------------------------------------

TEST_F(ClientCache, InterruptStreamAnswersWaitingThenStoredRequests)
{
    // The first request goes to the server; the next ones wait for the stream.
    const uint32_t s1 = request(PIPE_INT_IN3, 8);
    // s1 opened the stream for the pipe; s2 and s3 wait in the cache without being sent.
    const uint32_t s2 = request(PIPE_INT_IN3, 8);
    const uint32_t s3 = request(PIPE_INT_IN3, 8);
    auto sent = server_packets();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(record_of(sent[0]).seq, s1);
    EXPECT_EQ(record_of(sent[0]).pipe, WIRE_INT_IN3);
    EXPECT_EQ(mvsrv_urb_in_flight(&ctx_), 0u) << "the stream answers it, not a completion";

    // Each result completes the oldest waiting request under its own seq.
    for (uint32_t seq : {s1, s2, s3}) {
        // Every result carries the anchor s1, and its first byte is the seq it is expected to
        // answer, so the payload shows which waiting request got it.
        stream_int(s1, {uint8_t(seq), 1, 2, 3});
        KernelCompletion k = completion(seq);
        ASSERT_TRUE(k.done) << seq;
        EXPECT_EQ(k.status, 0);
        EXPECT_EQ(k.payload, hex({uint8_t(seq), 1, 2, 3}));
    }
    // Results nobody asked for yet are stored and answer the next requests
    // at once, oldest first, without a word to the server.
    stream_int(s1, {0xa1});
    // Both results arrive with no request waiting and are stored. s4 and s5 then take them in
    // arrival order.
    stream_int(s1, {0xa2, 0xa2});
    EXPECT_EQ(mvsrv_cache_get_stats(&ctx_).stored, 2u);
    const uint32_t s4 = request(PIPE_INT_IN3, 8);
    const uint32_t s5 = request(PIPE_INT_IN3, 8);
    EXPECT_EQ(completion(s4).payload, "a1");
    EXPECT_EQ(completion(s5).payload, "a2a2");
    EXPECT_TRUE(server_packets().empty());
    // A result for no stream is dropped.
    stream_int(0x7777, {1});
    // 0x7777 anchors no stream, so the result is logged as skipped. stored is 0 because s4 and s5
    // took both earlier results.
    EXPECT_NE(log_.find("skipping seq=0x7777"), std::string::npos);
    EXPECT_EQ(mvsrv_cache_get_stats(&ctx_).stored, 0u);
}

TEST_F(ClientCache, RequestOfAnotherLengthStartsItsOwnStream)
{
    const uint32_t s1 = request(PIPE_INT_IN3, 8);
    const uint32_t s2 = request(PIPE_INT_IN3, 64);
    // A request whose length differs from the stream's is not served by it: a second stream opens
    // for 64 bytes and its request is sent.
    EXPECT_NE(log_.find("different length: 8/64"), std::string::npos) << log_;
    auto sent = server_packets();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(record_of(sent[1]).seq, s2);
    EXPECT_EQ(mvsrv_cache_get_stats(&ctx_).int_pipes, 2u);
    stream_int(s2, bytes(64, 0x42));
    EXPECT_EQ(completion(s2).length, 64u);
    // s1 is still pending because the 64-byte result belongs only to s2's stream.
    EXPECT_TRUE(pending(s1));
    stream_int(s1, bytes(8, 0x24));
    EXPECT_EQ(completion(s1).payload, hex(bytes(8, 0x24)));
}

TEST_F(ClientCache, LongerResultIsCutToTheRequest)
{
    const uint32_t s1 = request(PIPE_INT_IN3, 4);
    // An 8-byte result for a 4-byte request completes with length 4 and only the first four bytes.
    stream_int(s1, {1, 2, 3, 4, 5, 6, 7, 8});
    KernelCompletion k = completion(s1);
    EXPECT_EQ(k.length, 4u);
    EXPECT_EQ(k.payload, "01020304");
}

TEST_F(ClientCache, FailedResultEndsEveryWaitingRequestOfThePipe)
{
    const uint32_t s1 = request(PIPE_INT_IN3, 8);
    const uint32_t s2 = request(PIPE_INT_IN3, 8);
    const uint32_t s3 = request(PIPE_INT_IN3, 8);
    // One stalled result ends the whole stream: all three waiting requests get -EPIPE and the
    // pipe's record is removed.
    stream_int(s1, {}, USBD_STATUS_STALL_PID);
    for (uint32_t seq : {s1, s2, s3})
        EXPECT_EQ(completion(seq).status, -EPIPE) << seq;
    EXPECT_EQ(mvsrv_cache_get_stats(&ctx_).int_pipes, 0u);
    // The next request starts a new stream.
    const uint32_t s4 = request(PIPE_INT_IN3, 8);
    auto sent = server_packets();
    // Two packets arrive because this is the test's first read of the socket: s1's request and
    // then s4's.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(record_of(sent[1]).seq, s4);
    stream_int(s4, {9});
    EXPECT_EQ(completion(s4).payload, "09");
}

TEST_F(ClientCache, ServerRefusalOfTheFirstRequestEndsTheStream)
{
    const uint32_t s1 = request(PIPE_INT_IN3, 8);
    const uint32_t s2 = request(PIPE_INT_IN3, 8);
    auto sent = server_packets();
    ASSERT_EQ(sent.size(), 1u);
    // The answer is built from the request the server received, with a stall status and no data,
    // and handed to recv_urb as an ordinary completion. The first 4 bytes of the encoded record
    // are left out.
    net_urb_header h = record_of(sent[0]);
    h.status = h.status_copy = USBD_STATUS_STALL_PID;
    h.transfer_length = 0;
    uint8_t rec[NET_URB_HEADER_SIZE];
    net_urb_to_wire(h, rec);
    recv_urb(&ctx_, 0x31, rec + 4, sizeof rec - 4, &server_);
    EXPECT_EQ(completion(s1).status, -EPIPE);
    EXPECT_EQ(completion(s2).status, -EPIPE);
}

TEST_F(ClientCache, ServerThatAnswersPlainlyGetsOrdinaryRequests)
{
    // Answers with an ordinary completion carrying data instead of a streamed result, which
    // switches the pipe to ordinary requests.
    auto plain_answer = [&](uint32_t seq, const bytes &data) {
        net_urb_header h{};
        h.device_id = 0x31;
        h.seq = seq;
        h.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        h.pipe = WIRE_INT_IN3;
        h.transfer_length = uint32_t(data.size());
        uint8_t rec[NET_URB_HEADER_SIZE];
        net_urb_to_wire(h, rec);
        bytes b(rec + 4, rec + NET_URB_HEADER_SIZE);
        b.insert(b.end(), data.begin(), data.end());
        recv_urb(&ctx_, 0x31, b.data(), b.size(), &server_);
    };
    const uint32_t s1 = request(PIPE_INT_IN3, 8);
    const uint32_t s2 = request(PIPE_INT_IN3, 8);
    plain_answer(s1, {5, 6});
    EXPECT_EQ(completion(s1).payload, "0506");
    EXPECT_EQ(completion(s2).status, -EPROTO) << "never sent: it ends here";
    // From now on the pipe's requests travel.
    const uint32_t s3 = request(PIPE_INT_IN3, 8);
    // s3 is now an ordinary request in flight. The two packets read below are s1's and s3's
    // requests.
    EXPECT_EQ(mvsrv_urb_in_flight(&ctx_), 1u);
    plain_answer(s3, {7});
    EXPECT_EQ(completion(s3).payload, "07");
    EXPECT_EQ(server_packets().size(), 2u);
    // Until the device is configured anew.
    request(PIPE_CONTROL_OUT, 0, 0, "0009010000000000");
    request(PIPE_INT_IN3, 8);
    request(PIPE_INT_IN3, 8);
    EXPECT_EQ(server_packets().size(), 2u) << "the configuration and one stream request";
    // Both interrupt requests wait in a new stream again.
    EXPECT_EQ(mvsrv_cache_get_stats(&ctx_).waiting, 2u);
    // Fails what is left in flight on port 1 and clears the device's cache, so no request stays
    // open when the fixture tears down.
    mvsrv_urb_fail_port(&ctx_, 1, -ENODEV);
    clear_device_caching(&ctx_, server_.id, dev_.info.id, USBD_STATUS_CANCELED);
}

TEST_F(ClientCache, CancelledCachedRequestCompletesOnce)
{
    const uint32_t s1 = request(PIPE_INT_IN3, 8);
    const uint32_t s2 = request(PIPE_INT_IN3, 8);
    const uint32_t s3 = request(PIPE_INT_IN3, 8);
    // s2 waits in the cache and was never sent, so the cancel is answered locally with a non-zero
    // status.
    cancel(s2);
    KernelCompletion k = completion(s2);
    ASSERT_TRUE(k.done);
    EXPECT_NE(k.status, 0);
    EXPECT_TRUE(server_packets().size() == 1u) << "no cancel travels for a request the server never got";
    // The stream goes on for the others, and never answers s2 again (the
    // stand-in records a second completion as a violation).
    stream_int(s1, {1});
    // The second result goes to s3, the next waiting request, and passes over the cancelled s2.
    stream_int(s1, {3});
    EXPECT_EQ(completion(s1).payload, "01");
    EXPECT_EQ(completion(s3).payload, "03");
    // The cancelled stream takes no new requests: the next one starts anew,
    // and the old record goes once the new stream's data arrives.
    const uint32_t s4 = request(PIPE_INT_IN3, 8);
    auto sent = server_packets();
    // Only one packet arrives because the earlier read already took s1's request.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(record_of(sent[0]).seq, s4);
    stream_int(s4, {4});
    EXPECT_EQ(completion(s4).payload, "04");
    // Only the new stream is left; the cancelled stream's record went when s4's data arrived.
    EXPECT_EQ(mvsrv_cache_get_stats(&ctx_).int_pipes, 1u);
}

TEST_F(ClientCache, UnaskedStreamStaysWithinTheBounds)
{
    // The 16-byte result answers s1 with 16 bytes, not the requested 1024.
    const uint32_t s1 = request(PIPE_INT_IN3, 1024);
    stream_int(s1, bytes(16, 0));
    ASSERT_TRUE(completed(s1));
    // A server streaming far faster than anyone asks.
    for (uint32_t i = 0; i < 5000; i++) {
        bytes data(1024);
        rt::put_le32(data.data(), i);
        stream_int(s1, data);
    }
    const mvsrv_cache_stats st = mvsrv_cache_get_stats(&ctx_);
    EXPECT_LE(st.stored, size_t(MVSRV_CACHE_MAX_ENTRIES));
    EXPECT_LE(st.stored_bytes, size_t(MVSRV_CACHE_MAX_BYTES));
    // Every unasked result is either kept or counted as dropped, and the kept ones stay within
    // both the entry and the byte limits.
    EXPECT_EQ(st.dropped + st.stored, 5000u);
    EXPECT_NE(log_.find("dropped"), std::string::npos);
    // What is kept is the newest, oldest first.
    const uint32_t s2 = request(PIPE_INT_IN3, 1024);
    KernelCompletion k = completion(s2);
    uint8_t first[4];
    // The oldest kept result is index 5000 - stored. For example, with 100 kept it would be 4900,
    // and the payload would start "24130000".
    rt::put_le32(first, uint32_t(5000 - st.stored));
    EXPECT_EQ(k.payload.substr(0, 8), hex(first, 4));
}

TEST_F(ClientCache, WithReadAheadOffEveryRequestTravels)
{
    // The switch is global; the fixture turns it back on in TearDown.
    mvsrv_cache_set_enabled(false);
    const uint32_t s1 = request(PIPE_INT_IN3, 8);
    const uint32_t s2 = request(PIPE_INT_IN3, 8);
    EXPECT_EQ(server_packets().size(), 2u);
    EXPECT_EQ(mvsrv_urb_in_flight(&ctx_), 2u);
    stream_int(s1, {1});
    EXPECT_TRUE(pending(s1)) << "streamed data is not taken";
    // The same for a server that does not stream interrupt results.
    mvsrv_cache_set_enabled(true);
    // Clearing OPT_INTR_CACHE in the server options turns off interrupt read-ahead for this server
    // even with the switch on.
    server_.options &= ~OPT_INTR_CACHE;
    request(PIPE_INT_IN3, 8);
    // The earlier read took s1's and s2's requests, so only the new one arrives. All three
    // ordinary requests are now in flight.
    EXPECT_EQ(server_packets().size(), 1u);
    EXPECT_EQ(mvsrv_urb_in_flight(&ctx_), 3u);
    (void)s2;
    // Fails the three in-flight requests so none of them outlives the test.
    mvsrv_urb_fail_port(&ctx_, 1, -ENODEV);
}

// ---- tear-downs -----------------------------------------------------------------

TEST_F(ClientCache, ResetsAndReconfigurationEndCachedRequests)
{
    struct Case {
        const char *what;
        int status;
        std::function<void()> act;
    };
    // Each case opens two waiting interrupt requests and one queued isochronous OUT request, then
    // acts. status is what the cached requests are expected to end with. The hex strings are the
    // setup packets named by each case.
    const Case cases[] = {
        {"SET_CONFIGURATION", -EPROTO,
         [this] { request(PIPE_CONTROL_OUT, 0, 0, "0009010000000000"); }},
        {"pipe reset of 0x83", -EPROTO,
         [this] { request(PIPE_CONTROL_OUT, 0, 0, "0201000083000000"); }},
        {"device reset", -EPROTO,
         [this] {
             cmd("submit 1 1 0 0 0 0"); // a port reset, as the hub driver asks for it
             bytes b = fetch();
             EXPECT_EQ(mvsrv_net_submit_urb(&dev_, b.data(), b.size()), 0);
         }},
        {"unplug", -ENODEV, [this] { mvsrv_device_unplug(&dev_); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // dev_.port is zero only after an unplug; port 1 is then enabled again before the next
        // requests.
        if (!dev_.port) {
            ASSERT_EQ(hcd_port_enable(&ctx_, 1, HCD_SPEED_HIGH), 1);
            dev_.port = 1;
            dev_.speed = HCD_SPEED_HIGH;
        }
        const uint32_t i1 = request(PIPE_INT_IN3, 8);
        const uint32_t i2 = request(PIPE_INT_IN3, 8);
        const uint32_t o1 = iso_request(PIPE_ISO_OUT5, 8, 192);
        // Drains the packets written so far so that later reads see only what the act sends.
        server_packets();
        c.act();
        // Only the pipe-reset case has "pipe" in its name. It ends the interrupt pipe's requests
        // but not the isochronous one.
        const bool pipe_only = std::string(c.what).find("pipe") != std::string::npos;
        EXPECT_EQ(completion(i1).status, c.status);
        EXPECT_EQ(completion(i2).status, c.status);
        if (pipe_only) {
            // The isochronous pipe is another one: it goes on.
            EXPECT_EQ(completion(o1).status, 0);
        } else {
            EXPECT_EQ(completion(o1).status, c.status);
        }
        mvsrv_urb_fail_port(&ctx_, 1, -ENODEV); // the control requests left in flight
        const mvsrv_cache_stats st = mvsrv_cache_get_stats(&ctx_);
        EXPECT_EQ(st.int_pipes, 0u);
        EXPECT_EQ(st.waiting, 0u);
        // Clears whatever cache record is left so the next case starts from an empty cache.
        clear_device_caching(&ctx_, server_.id, dev_.info.id, USBD_STATUS_CANCELED);
    }
}

// ---- isochronous ----------------------------------------------------------------

TEST_F(ClientCache, IsoCachingOnlyForAudioStreamingEndpoints)
{
    struct Case {
        uint8_t ep;
        bool supported;
    };
    // 0x84 and 0x05 are the isochronous endpoints of the audio streaming interface in CONFIG. 0x83
    // is the HID interrupt endpoint, and 0x86 is not in the configuration.
    for (const Case c : {Case{0x84, true}, Case{0x05, true}, Case{0x83, false}, Case{0x86, false}})
        EXPECT_EQ(is_iso_caching_supported(&dev_, c.ep), c.supported) << int(c.ep);
    // Without the server's acceptance every isochronous request travels.
    dev_.iso_caching_accepted = 0;
    // With iso_caching_accepted cleared, both IN requests are sent and stay in flight until the
    // port is failed below.
    iso_request(PIPE_ISO_IN4, 8, 192);
    iso_request(PIPE_ISO_IN4, 8, 192);
    EXPECT_EQ(server_packets().size(), 2u);
    EXPECT_EQ(mvsrv_urb_in_flight(&ctx_), 2u);
    mvsrv_urb_fail_port(&ctx_, 1, -ENODEV);
}

TEST_F(ClientCache, IsoInIsPacedAfterTheStartDelay)
{
    // s1 opens the isochronous IN stream; s2 and s3 wait for paced data.
    const uint32_t s1 = iso_request(PIPE_ISO_IN4, 8, 192);
    const uint32_t s2 = iso_request(PIPE_ISO_IN4, 8, 192);
    const uint32_t s3 = iso_request(PIPE_ISO_IN4, 8, 192);
    auto sent = server_packets();
    ASSERT_EQ(sent.size(), 1u) << "the stream is asked for once";
    EXPECT_EQ(record_of(sent[0]).seq, s1);
    const auto t0 = Clock::now();
    // Three 8-packet transfers with seeds 0, 0x80 and 0x40 arrive at once, yet they are delivered
    // one per period, not as they arrive.
    stream_iso(8, 192, 0);
    stream_iso(8, 192, 0x80);
    stream_iso(8, 192, 0x40);
    // The first completion waits server_.iso_cache_time, 200 ms, which the log shows as 0.200000.
    // The timing check accepts anything from 190 ms up.
    EXPECT_NE(log_.find("pipe 0x184: 0.200000"), std::string::npos) << "the server's ISO cache time first";
    KernelCompletion k = completion(s1);
    ASSERT_TRUE(k.done);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(190));
    EXPECT_EQ(k.status, 0);
    EXPECT_EQ(k.length, 8u * 192);
    std::vector<uint32_t> descs;
    for (uint32_t i = 0; i < 8; i++)
        descs.insert(descs.end(), {i * 192, 192, 0});
    bytes data(8 * 192);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i);
    // The kernel gets the descriptors followed by the data. With seed 0, byte i equals i, the same
    // bytes an OUT request carries.
    EXPECT_EQ(k.payload, words_hex(descs) + hex(data));
    // Then one per period: bInterval 4 at high speed, 8 packets: 8 ms.
    EXPECT_NE(log_.find("pipe 0x184: 0.008000"), std::string::npos) << log_;
    k = completion(s2);
    // 8 * 24 skips the 96 descriptor bytes (8 packets of three 4-byte words) counted as hex
    // characters, reaching the first two data bytes.
    EXPECT_EQ(k.payload.substr(8 * 24, 4), "8081");
    k = completion(s3);
    EXPECT_EQ(k.payload.substr(8 * 24, 4), "4041");
    // The queue ran dry: the stream ends once it has stayed so for the ISO
    // cache time.
    const auto end = Clock::now() + std::chrono::seconds(5);
    // Runs the loop until the pipe's record goes, for at most 5 s.
    while (mvsrv_cache_get_stats(&ctx_).iso_pipes && Clock::now() < end)
        event_base_loop(ctx_.base, EVLOOP_ONCE);
    EXPECT_EQ(mvsrv_cache_get_stats(&ctx_).iso_pipes, 0u);
}

TEST_F(ClientCache, IsoOutIsCompletedLocallyOncePerPeriod)
{
    struct Case {
        uint32_t speed;
        const char *period;
    };
    // The period is the packet interval times 8 packets. bInterval 4 means 8 microframes (1 ms) at
    // high speed and 8 frames (8 ms) at full speed, giving 8 ms and 64 ms.
    for (const Case c : {Case{HCD_SPEED_HIGH, "0.008000"}, Case{HCD_SPEED_FULL, "0.064000"}}) {
        SCOPED_TRACE(c.period);
        log_.clear();
        dev_.speed = c.speed;
        const uint32_t s1 = iso_request(PIPE_ISO_OUT5, 8, 192);
        const uint32_t s2 = iso_request(PIPE_ISO_OUT5, 8, 192);
        EXPECT_NE(log_.find(std::string("pipe 0x105: ") + c.period), std::string::npos) << log_;
        auto sent = server_packets();
        ASSERT_EQ(sent.size(), 2u) << "OUT data always travels";
        // The expected size is 46 + 64 + 1536 = 1646 bytes, so the packet holds the request's full
        // OUT data.
        EXPECT_EQ(sent[0].size(), 46u + 8 * 8 + 8 * 192);
        // Nothing is in flight because OUT requests are completed locally at the pacing period,
        // not by the server's answer.
        EXPECT_EQ(mvsrv_urb_in_flight(&ctx_), 0u);
        std::vector<uint32_t> descs;
        for (uint32_t i = 0; i < 8; i++)
            descs.insert(descs.end(), {i * 192, 192, 0});
        for (uint32_t seq : {s1, s2}) {
            KernelCompletion k = completion(seq);
            ASSERT_TRUE(k.done);
            EXPECT_EQ(k.status, 0);
            // Local OUT completions carry only the packet descriptors, no data.
            EXPECT_EQ(k.payload, words_hex(descs));
        }
        // A late failure from the server for a request already completed
        // is dropped; for one still queued it is the completion.
        // (No event loop runs between the request and the failure: the
        // pacing timer cannot come first.)
        const uint32_t s3 = iso_request(PIPE_ISO_OUT5, 8, 192);
        // s3 is still queued when its failure arrives, so the failure completes it with -EPIPE. s1
        // was already completed locally, so its failure is only logged.
        for (uint32_t seq : {s3, s1}) {
            net_urb_header h{};
            h.device_id = 0x31;
            h.seq = seq;
            h.function = URB_FUNCTION_ISOCH_TRANSFER;
            h.pipe = WIRE_ISO_OUT5;
            h.status = h.status_copy = USBD_STATUS_STALL_PID;
            rt::put_le32(h.setup + 4, 8);
            uint8_t rec[NET_URB_HEADER_SIZE];
            net_urb_to_wire(h, rec);
            recv_urb(&ctx_, 0x31, rec + 4, sizeof rec - 4, &server_);
        }
        EXPECT_EQ(completion(s3).status, -EPIPE);
        // The log prints the seq in hex without leading zeros, so the expected text is built with
        // %x.
        EXPECT_NE(log_.find("dropping completion seq=0x" + [&] { char b[16]; snprintf(b, sizeof b, "%x", s1); return std::string(b); }()),
                  std::string::npos);
        // The only new packet is s3's request.
        EXPECT_EQ(server_packets().size(), 1u);
        // Clears the cache so the next speed case starts from an empty cache.
        clear_device_caching(&ctx_, server_.id, dev_.info.id, USBD_STATUS_CANCELED);
    }
}

TEST_F(ClientCache, IsoStreamThatRunsDryEndsWithTimeout)
{
    // Three IN requests are queued, but at first only data for s1 arrives.
    const uint32_t s1 = iso_request(PIPE_ISO_IN4, 8, 192);
    const uint32_t s2 = iso_request(PIPE_ISO_IN4, 8, 192);
    const uint32_t s3 = iso_request(PIPE_ISO_IN4, 8, 192);
    stream_iso(8, 192, 0);
    EXPECT_EQ(completion(s1).status, 0);
    // Data a little late (within the ISO cache time) still makes it.
    const auto late = Clock::now() + std::chrono::milliseconds(25);
    // 25 ms pass with no data, so s2 stays pending and the pipe is logged as not ready and
    // waiting.
    while (Clock::now() < late)
        event_base_loop(ctx_.base, EVLOOP_NONBLOCK);
    EXPECT_TRUE(pending(s2));
    stream_iso(8, 192, 0x10);
    KernelCompletion k = completion(s2);
    EXPECT_EQ(k.status, 0);
    // Seed 0x10 makes the first data bytes 10 and 11.
    EXPECT_EQ(k.payload.substr(8 * 24, 4), "1011");
    EXPECT_NE(log_.find("not ready: 1, waiting"), std::string::npos);
    // No data for s3 for longer than that: the stream ends, s3 with -EPROTO.
    const auto t0 = Clock::now();
    // With no more data, s3 ends with -EPROTO after at least 20 ms, and the pipe's record is
    // removed.
    EXPECT_EQ(completion(s3).status, -EPROTO);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(20));
    EXPECT_NE(log_.find("W: cached_iso_pipe_cb: not ready: 1"), std::string::npos) << log_;
    EXPECT_EQ(mvsrv_cache_get_stats(&ctx_).iso_pipes, 0u);
    // A cancelled isochronous request completes once too.
    const uint32_t s4 = iso_request(PIPE_ISO_IN4, 8, 192);
    // Cancelling the waiting s4 completes it once and leaves no request waiting.
    cancel(s4);
    EXPECT_TRUE(completed(s4));
    EXPECT_EQ(mvsrv_cache_get_stats(&ctx_).waiting, 0u);
}

TEST_F(ClientCache, IsoDataForUnknownPipeIsDropped)
{
    // No IN request is open, so the data matches no stream and is logged as "pipe not found".
    stream_iso(2, 16, 0);
    EXPECT_NE(log_.find("pipe not found"), std::string::npos);
    // Malformed: a packet length past the end.
    bytes pkt(NET_ISO_DATA_HEADER_SIZE + NET_ISO_DATA_PACKET_SIZE);
    net_iso_data_header_encode(0x31, WIRE_ISO_IN4, 1, pkt.size(), pkt.data());
    net_iso_data_packet_encode(1000, 0, pkt.data() + NET_ISO_DATA_HEADER_SIZE);
    recv_iso_data(&server_, pkt.data(), pkt.size());
    EXPECT_NE(log_.find("malformed isochronous data"), std::string::npos);
    // Data for an OUT stream is none of the stream's business.
    const uint32_t s1 = iso_request(PIPE_ISO_OUT5, 8, 192);
    // The OUT request is completed locally, so IN data sent for its pipe is dropped and nothing is
    // stored.
    stream_iso(8, 192, 0, WIRE_ISO_OUT5);
    EXPECT_NE(log_.find("isochronous data for an OUT pipe dropped"), std::string::npos);
    EXPECT_EQ(completion(s1).status, 0);
    EXPECT_EQ(mvsrv_cache_get_stats(&ctx_).stored, 0u);
}

} // namespace
