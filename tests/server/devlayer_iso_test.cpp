// Isochronous pacing and read-ahead on emulated devices. The test binary
// stands between the device layer and libusb's submission so that it sees
// when and how each transfer is submitted. Runs under usbemu.
#include <chrono>
#include <dlfcn.h>
#include <mutex>

#include "devlayer_request_fixture.h"
#include "runtime/byteorder.h"

namespace {

using namespace devlayer_test;
using Clock = std::chrono::steady_clock;

struct Submitted {
    Clock::time_point at;
    uint8_t endpoint;
    uint8_t type;
    std::vector<unsigned> lengths; // isochronous packets
};

std::mutex submitted_mutex;
std::vector<Submitted> submitted;

std::vector<Submitted> submitted_on(uint8_t ep)
{
    std::lock_guard<std::mutex> g(submitted_mutex);
    std::vector<Submitted> out;
    for (auto &s : submitted)
        if (s.endpoint == ep) out.push_back(s);
    return out;
}

void forget_submitted()
{
    std::lock_guard<std::mutex> g(submitted_mutex);
    submitted.clear();
}

} // namespace

// Every submission of the device layer passes here first.
extern "C" int LIBUSB_CALL libusb_submit_transfer(libusb_transfer *t)
{
    using submit_fn = int (*)(libusb_transfer *);
    static submit_fn real = reinterpret_cast<submit_fn>(dlsym(RTLD_NEXT, "libusb_submit_transfer"));
    {
        Submitted s{Clock::now(), t->endpoint, t->type, {}};
        for (int i = 0; i < t->num_iso_packets; i++) s.lengths.push_back(t->iso_packet_desc[i].length);
        std::lock_guard<std::mutex> g(submitted_mutex);
        submitted.push_back(std::move(s));
    }
    return real(t);
}

namespace {

class DevlayerIso : public DevlayerRequest {
protected:
    dev *d = nullptr;
    std::string id;
    uint32_t seq = 1;

    // Audio streaming interface 1 at setting 1 (iso IN 0x83, OUT 0x03).
    bool start_audio(const std::string &model)
    {
        d = start_with(model, PID_AUDIO, &id);
        if (!d) return false;
        const uint8_t cfg[8] = {1, 0, 0, 0, 0, 0, 0, 0};
        const uint8_t intf[8] = {1, 1, 0, 0, 0, 0, 0, 0};
        for (const uint8_t *s : {cfg, intf}) {
            uint16_t f = s == cfg ? URB_FUNCTION_MV_SELECT_CONFIGURATION : URB_FUNCTION_MV_SELECT_INTERFACE;
            urb *u = roundtrip(make_urb(d->id, seq++, f, 0, 0, s == cfg ? 0 : 16, Bytes(s == cfg ? 0 : 16), s));
            if (!u) return false;
            bool ok = u->hdr.status == USBD_STATUS_SUCCESS;
            dev_urb_free(u);
            if (!ok) return false;
        }
        forget_submitted();
        return true;
    }
    // An isochronous request with one descriptor per packet length.
    urb *iso(uint8_t ep, const std::vector<uint32_t> &lengths, uint32_t room_for_data = ~0u)
    {
        uint32_t n = uint32_t(lengths.size());
        uint32_t data = 0;
        for (uint32_t l : lengths) data += l;
        if (room_for_data != ~0u) data = room_for_data;
        Bytes out(8 * n, 0);
        for (uint32_t k = 0; k < n; k++) rt::put_le32(&out[8 * k], lengths[k]);
        bool in = ep & 0x80;
        if (!in) out.resize(8 * n + data, 0x33);
        uint8_t setup[8] = {};
        rt::put_le32(setup + 4, n);
        return make_urb(d->id, seq++, URB_FUNCTION_ISOCH_TRANSFER, 0x100 | ep,
                        in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0, 8 * n + data,
                        out, setup);
    }

    // Requests that arrive in a burst are released one per period: the
    // packet count times the endpoint's service interval. The first one
    // waits 10 ms.
    void check_pacing(const std::string &model, uint32_t packets, double period_ms)
    {
        ASSERT_TRUE(start_audio(model));
        constexpr int N = 6;
        auto t0 = Clock::now();
        for (int i = 0; i < N; i++) dev_urb_submit(iso(0x83, std::vector<uint32_t>(packets, 192)));
        std::vector<uint32_t> frames;
        for (int i = 0; i < N; i++) {
            urb *u = rig.take(5000);
            ASSERT_NE(u, nullptr) << i;
            EXPECT_EQ(u->hdr.status, USBD_STATUS_SUCCESS);
            EXPECT_EQ(u->cached, 0u);
            frames.push_back(rt::get_le32(u->hdr.setup));
            dev_urb_free(u);
        }
        for (int i = 1; i < N; i++) EXPECT_EQ(frames[size_t(i)] - frames[size_t(i) - 1], packets);
        auto subs = submitted_on(0x83);
        ASSERT_EQ(subs.size(), size_t(N));
        auto ms = [](Clock::duration x) { return std::chrono::duration<double, std::milli>(x).count(); };
        EXPECT_GE(ms(subs[0].at - t0), 9.5) << "the first waits for the first period";
        for (int i = 1; i < N; i++)
            EXPECT_GE(ms(subs[size_t(i)].at - subs[0].at), i * period_ms - 0.5) << i;
    }
};

// Full speed: 8 packets x 1 ms.
TEST_F(DevlayerIso, PacingAtFullSpeed) { check_pacing("audio:port=1", 8, 8.0); }
// High speed: 32 packets x 125 us.
TEST_F(DevlayerIso, PacingAtHighSpeed) { check_pacing("audio:port=1,speed=high", 32, 4.0); }

// Each packet keeps its own length; counts and lengths that overrun the
// request's buffer are refused before libusb, at once.
TEST_F(DevlayerIso, PacketLengthsAreKeptAndOverrunsRefused)
{
    ASSERT_TRUE(start_audio("audio:port=1"));
    urb *u = roundtrip(iso(0x83, {192, 184, 176, 168, 100}));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->hdr.status, USBD_STATUS_SUCCESS);
    dev_urb_free(u);
    u = roundtrip(iso(0x03, {100, 150, 192}));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->hdr.status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(u->hdr.transfer_length, 8 * 3 + 442u);
    dev_urb_free(u);
    auto in = submitted_on(0x83), out = submitted_on(0x03);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].lengths, (std::vector<unsigned>{192, 184, 176, 168, 100}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].lengths, (std::vector<unsigned>{100, 150, 192}));

    struct Case {
        const char *name;
        uint8_t ep;
        std::vector<uint32_t> lengths;
        uint32_t data;
    } bad[] = {
        {"IN lengths beyond the buffer", 0x83, {192, 192, 192}, 100},
        {"OUT lengths beyond the data", 0x03, {192, 192}, 191},
        {"a length near 4 GiB", 0x83, {0xfffffff0u, 0x20}, 64},
    };
    forget_submitted();
    for (const Case &c : bad) {
        SCOPED_TRACE(c.name);
        // Signalled by itself: nothing else needs to complete first.
        u = roundtrip(iso(c.ep, c.lengths, c.data));
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->hdr.status, USBD_STATUS_CRC);
        EXPECT_EQ(u->data_length, 8 * c.lengths.size());
        for (size_t k = 0; k < c.lengths.size(); k++) {
            EXPECT_EQ(rt::get_le32(u->data + 8 * k), 0u);
            EXPECT_EQ(rt::get_le32(u->data + 8 * k + 4), 1u);
        }
        dev_urb_free(u);
    }
    EXPECT_TRUE(submitted_on(0x83).empty());
    EXPECT_TRUE(submitted_on(0x03).empty());
}

// ---- read-ahead -------------------------------------------------------------------

// Takes completions until none arrives for quiet_ms (at most `limit`).
std::vector<urb *> drain(Rig &rig, int quiet_ms, int limit = 50)
{
    std::vector<urb *> out;
    while (int(out.size()) < limit) {
        urb *u = rig.take(quiet_ms);
        if (!u) break;
        out.push_back(u);
    }
    return out;
}

void free_all(std::vector<urb *> &v)
{
    for (urb *u : v) dev_urb_free(u);
    v.clear();
}

// Interrupt IN reports keep arriving while the client asked for read-ahead,
// and stop when the pipe is reset; without the option, or with the
// device's interrupt cache off, one request gets one answer.
TEST_F(DevlayerIso, InterruptReadAheadRunsUntilThePipeIsReset)
{
    d = start_with("loop:port=1", PID_LOOP, &id);
    ASSERT_NE(d, nullptr);
    auto intr = [&](uint32_t options) {
        urb *u = make_urb(d->id, seq++, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x382,
                          USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 8);
        u->options = options;
        return u;
    };
    uint32_t first = seq;
    dev_urb_submit(intr(DEV_URB_OPT_INTR_CACHE));
    for (int i = 0; i < 4; i++) {
        urb *u = rig.take(3000);
        ASSERT_NE(u, nullptr) << i;
        EXPECT_EQ(u->hdr.seq, first);
        EXPECT_EQ(u->cached, 1u);
        EXPECT_EQ(u->hdr.status, USBD_STATUS_SUCCESS);
        EXPECT_EQ(u->data_length, 8u);
        dev_urb_free(u);
    }
    dev_urb_submit(make_urb(d->id, seq++, URB_FUNCTION_MV_RESET_PIPE, 0x382, 0, 0));
    auto rest = drain(rig, 300);
    int resets = 0;
    for (urb *u : rest) resets += u->hdr.function == URB_FUNCTION_MV_RESET_PIPE;
    EXPECT_EQ(resets, 1);
    EXPECT_LE(rest.size(), 3u) << "the chain ended";
    free_all(rest);
    EXPECT_EQ(rig.take(200), nullptr);

    // Without the option, and with the interrupt cache off.
    dev_urb_submit(intr(0));
    rest = drain(rig, 300);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0]->cached, 0u);
    free_all(rest);
    dev_features f = {0, 0, 1};
    dev_set_features(d, &f);
    dev_urb_submit(intr(DEV_URB_OPT_INTR_CACHE));
    rest = drain(rig, 300);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0]->cached, 0u);
    free_all(rest);
}

// Isochronous IN of an audio-streaming interface is read ahead under the
// ISO cache; without it one request gets one answer.
TEST_F(DevlayerIso, IsochronousReadAheadUnderTheIsoCache)
{
    ASSERT_TRUE(start_audio("audio:port=1"));
    dev_urb_submit(iso(0x83, std::vector<uint32_t>(4, 192)));
    auto one = drain(rig, 300);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]->cached, 0u);
    free_all(one);

    dev_features f = {1, 0, 0};
    dev_set_features(d, &f);
    uint32_t first = seq;
    dev_urb_submit(iso(0x83, std::vector<uint32_t>(4, 192)));
    for (int i = 0; i < 4; i++) {
        urb *u = rig.take(3000);
        ASSERT_NE(u, nullptr) << i;
        EXPECT_EQ(u->hdr.seq, first);
        EXPECT_EQ(u->cached, 1u);
        EXPECT_EQ(u->hdr.status, USBD_STATUS_SUCCESS);
        EXPECT_GT(u->data_length, 8u * 4);
        dev_urb_free(u);
    }
    // Isochronous OUT under the cache completes silently.
    dev_urb_submit(iso(0x03, {192, 192}));
    dev_urb_submit(make_urb(d->id, seq++, URB_FUNCTION_MV_RESET_PIPE, 0x183, 0, 0));
    auto rest = drain(rig, 300);
    for (urb *u : rest) EXPECT_NE(u->hdr.pipe & 0xff, 0x03u) << "no completion for OUT";
    free_all(rest);
    EXPECT_EQ(rig.take(200), nullptr) << "the chain ended with the pipe reset";
}

} // namespace
