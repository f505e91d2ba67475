// The remote device model's translation of usbfs requests into kernel-link
// requests (pipe word, URB flags, setup packet, isochronous descriptors,
// OUT data) and of completions back into the program's buffers.
#include "remote-xlate.h"

#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

using namespace usbemu;

namespace {

// Returns the i-th 32-bit word of the body in host byte order, so the byte offset is 4*i. The k-th
// isochronous descriptor takes words 3k to 3k+2, which is 12 bytes.
uint32_t word(const std::vector<uint8_t> &b, size_t i)
{
    uint32_t v;
    memcpy(&v, b.data() + 4 * i, 4);
    return v;
}

// `ep_type` is the endpoint's USB transfer type passed to the translator: 1 for iso, 2 for bulk, 3
// for interrupt, and -1 where no endpoint applies. A negative `result` is an expected errno, and
// then no other expected field is checked.
struct SubmitCase {
    const char *name;
    int type;
    uint8_t ep;
    unsigned flags;
    std::vector<uint8_t> buffer;
    std::vector<int> iso;
    int ep_type;
    // Expected
    int result;
    uint32_t pipe, link_flags, length, body_size;
};

// The 26-byte buffer is an 8-byte setup packet plus 18 data bytes. wLength, in bytes 6 and 7
// little-endian, is 0x12 = 18, which matches the expected length of 18 and the 8-byte body.
const std::vector<uint8_t> get_desc = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0, 0, 0, 0, 0, 0, 0, 0};
// The 11 bytes are 8 setup bytes plus the 3 data bytes named by wLength, so the OUT body is all
// 11. In "control out" the endpoint is 0x80, yet the pipe has no 0x80 bit, because direction comes
// from bmRequestType.
const std::vector<uint8_t> vendor_out = {0x40, 0x01, 0x34, 0x12, 0x00, 0x00, 0x03, 0x00, 0xa, 0xb, 0xc};

// Worked sizes. For "iso in", 192+192+100 = 484 is the length and 3 descriptors of 12 bytes give a
// 36-byte body. For "iso out", 2*12 descriptor bytes come before 384 data bytes. 64+64 = 128 is
// more than 100, which gives EINVAL. A bulk URB on an interrupt endpoint takes the interrupt pipe
// type (1u << 30), but the reverse is refused.
const SubmitCase submit_cases[] = {
    // Control: direction from bmRequestType, setup then OUT data in the body.
    {"control in", USBDEVFS_URB_TYPE_CONTROL, 0x00, 0, get_desc, {}, -1, 0, 2u << 30 | 0x80, urb_dir_in, 18, 8},
    {"control in short-not-ok", USBDEVFS_URB_TYPE_CONTROL, 0x00, USBDEVFS_URB_SHORT_NOT_OK, get_desc, {}, -1, 0,
     2u << 30 | 0x80, urb_dir_in | urb_short_not_ok, 18, 8},
    {"control out", USBDEVFS_URB_TYPE_CONTROL, 0x80, 0, vendor_out, {}, -1, 0, 2u << 30, 0, 3, 11},
    {"control wLength beyond buffer", USBDEVFS_URB_TYPE_CONTROL, 0, 0, {0xc0, 1, 0, 0, 0, 0, 9, 0, 1}, {}, -1,
     -EINVAL, 0, 0, 0, 0},
    {"control without setup", USBDEVFS_URB_TYPE_CONTROL, 0, 0, {0xc0, 1, 0}, {}, -1, -EINVAL, 0, 0, 0, 0},
    // Bulk and interrupt: endpoint number in bits 15-18, IN bit 7.
    {"bulk in", USBDEVFS_URB_TYPE_BULK, 0x81, USBDEVFS_URB_SHORT_NOT_OK, std::vector<uint8_t>(512), {}, 2, 0,
     3u << 30 | 1u << 15 | 0x80, urb_dir_in | urb_short_not_ok, 512, 0},
    {"bulk out zero packet", USBDEVFS_URB_TYPE_BULK, 0x02, USBDEVFS_URB_ZERO_PACKET | USBDEVFS_URB_SHORT_NOT_OK,
     std::vector<uint8_t>(100, 7), {}, 2, 0, 3u << 30 | 2u << 15, urb_zero_packet, 100, 100},
    {"bulk to interrupt endpoint", USBDEVFS_URB_TYPE_BULK, 0x82, 0, std::vector<uint8_t>(8), {}, 3, 0,
     1u << 30 | 2u << 15 | 0x80, urb_dir_in, 8, 0},
    {"interrupt out no-interrupt", USBDEVFS_URB_TYPE_INTERRUPT, 0x0f, USBDEVFS_URB_NO_INTERRUPT,
     std::vector<uint8_t>(8, 1), {}, 3, 0, 1u << 30 | 15u << 15, urb_no_interrupt, 8, 8},
    {"interrupt to bulk endpoint", USBDEVFS_URB_TYPE_INTERRUPT, 0x81, 0, std::vector<uint8_t>(8), {}, 2, -EINVAL, 0,
     0, 0, 0},
    {"no such endpoint", USBDEVFS_URB_TYPE_BULK, 0x83, 0, std::vector<uint8_t>(8), {}, -1, -ENOENT, 0, 0, 0, 0},
    {"unknown flag", USBDEVFS_URB_TYPE_BULK, 0x81, 0x1000, std::vector<uint8_t>(8), {}, 2, -EINVAL, 0, 0, 0, 0},
    {"bulk to iso endpoint", USBDEVFS_URB_TYPE_BULK, 0x83, 0, std::vector<uint8_t>(8), {}, 1, -EINVAL, 0, 0, 0, 0},
    // Isochronous: descriptors at the running offsets, OUT data behind them.
    {"iso in", USBDEVFS_URB_TYPE_ISO, 0x83, USBDEVFS_URB_ISO_ASAP, std::vector<uint8_t>(600), {192, 192, 100}, 1, 0,
     0u << 30 | 3u << 15 | 0x80, urb_dir_in | urb_iso_asap, 484, 36},
    {"iso out", USBDEVFS_URB_TYPE_ISO, 0x03, 0, std::vector<uint8_t>(384, 9), {192, 192}, 1, 0, 3u << 15, 0, 384,
     24 + 384},
    {"iso packets beyond buffer", USBDEVFS_URB_TYPE_ISO, 0x83, 0, std::vector<uint8_t>(100), {64, 64}, 1, -EINVAL, 0,
     0, 0, 0},
    {"iso without packets", USBDEVFS_URB_TYPE_ISO, 0x83, 0, std::vector<uint8_t>(100), {}, 1, -EINVAL, 0, 0, 0, 0},
    {"iso on bulk endpoint", USBDEVFS_URB_TYPE_ISO, 0x81, 0, std::vector<uint8_t>(100), {64}, 2, -EINVAL, 0, 0, 0, 0},
};

TEST(RemoteXlate, SubmissionsBecomeLinkRequests)
{
    for (const auto &c : submit_cases) {
        SCOPED_TRACE(c.name);
        UsbfsUrb u;
        u.type = c.type;
        u.endpoint = c.ep;
        u.flags = c.flags;
        u.buffer = c.buffer;
        u.iso_len = c.iso;
        LinkRequest r;
        // On failure the translator returns a negative errno and `r` is not examined.
        ASSERT_EQ(link_request_from_urb(u, c.ep_type, &r), c.result);
        if (c.result < 0) continue;
        EXPECT_EQ(r.pipe, c.pipe);
        EXPECT_EQ(r.flags, c.link_flags);
        EXPECT_EQ(r.length, c.length);
        EXPECT_EQ(r.iso_count, c.iso.size());
        ASSERT_EQ(r.body.size(), c.body_size);
        // For control the body is a prefix of the buffer: the setup alone for IN (8 bytes) and the
        // setup plus data for OUT (11).
        if (c.type == USBDEVFS_URB_TYPE_CONTROL) {
            EXPECT_TRUE(std::equal(r.body.begin(), r.body.end(), c.buffer.begin()));
        } else if (c.type == USBDEVFS_URB_TYPE_ISO) {
            uint32_t off = 0;
            for (size_t k = 0; k < c.iso.size(); k++) {
                // Each descriptor holds the running offset, the packet length and a zero word. For
                // {192, 192, 100} the offsets are 0, 192 and 384.
                EXPECT_EQ(word(r.body, 3 * k), off);
                EXPECT_EQ(word(r.body, 3 * k + 1), uint32_t(c.iso[k]));
                EXPECT_EQ(word(r.body, 3 * k + 2), 0u);
                off += uint32_t(c.iso[k]);
            }
            // Only OUT carries data, placed after the 12*n bytes of descriptors; IN bodies hold
            // descriptors only.
            if (!(c.ep & 0x80)) {
                EXPECT_TRUE(std::equal(r.body.begin() + long(12 * c.iso.size()), r.body.end(), c.buffer.begin()));
            }
        } else if (!(c.ep & 0x80)) {
            // Bulk and interrupt OUT send the whole buffer, while IN bodies are empty (body_size
            // 0).
            EXPECT_TRUE(std::equal(r.body.begin(), r.body.end(), c.buffer.begin()));
        }
    }
}

TEST(RemoteXlate, IoctlsBecomeStandardRequests)
{
    struct Case {
        const char *name;
        LinkRequest r;
        std::vector<uint8_t> setup;
    } cases[] = {
        {"set configuration", link_set_configuration(2), {0x00, 0x09, 2, 0, 0, 0, 0, 0}},
        {"unconfigure", link_set_configuration(-1), {0x00, 0x09, 0, 0, 0, 0, 0, 0}},
        {"set interface", link_set_interface(1, 3), {0x01, 0x0b, 3, 0, 1, 0, 0, 0}},
        {"clear halt", link_clear_halt(0x81), {0x02, 0x01, 0, 0, 0x81, 0, 0, 0}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every helper request goes on the control pipe with no flags and a zero length, with the
        // 8-byte setup as its body. link_set_configuration(-1) puts 0 in wValue.
        EXPECT_EQ(c.r.pipe, 2u << 30);
        EXPECT_EQ(c.r.flags, 0u);
        EXPECT_EQ(c.r.length, 0u);
        EXPECT_EQ(c.r.body, c.setup);
    }
    // A synchronous OUT transfer carries its data; a short buffer is padded.
    LinkRequest out = link_control_request(0x40, 1, 0, 0, 4, std::vector<uint8_t>{1, 2});
    // wLength is 4 but only 2 bytes are given, so two zero bytes follow them: 8 + 4 = 12 bytes.
    EXPECT_EQ(out.body, (std::vector<uint8_t>{0x40, 1, 0, 0, 0, 0, 4, 0, 1, 2, 0, 0}));
}

TEST(RemoteXlate, CompletionsFillTheProgramsBuffer)
{
    // These are outputs: the actual length and the status of each isochronous packet.
    std::vector<int> ia, is;
    // Control IN: data behind the setup packet, clamped to wLength.
    std::vector<uint8_t> ctl = {0x80, 6, 0, 1, 0, 0, 4, 0, 0, 0, 0, 0};
    std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6};
    // The completion claims 6 bytes but wLength is 4, so the function returns 4 and fills only
    // buffer bytes 8 to 11.
    EXPECT_EQ(link_apply_completion(USBDEVFS_URB_TYPE_CONTROL, 0x80, ctl, {}, 6, {}, data, &ia, &is), 4);
    EXPECT_EQ(ctl, (std::vector<uint8_t>{0x80, 6, 0, 1, 0, 0, 4, 0, 1, 2, 3, 4}));
    // Bulk IN: no more than the data carried, nor the buffer.
    std::vector<uint8_t> bulk(3, 0);
    // The result is the smallest of the buffer (3), the claimed length (100) and the data carried
    // (6), which is 3.
    EXPECT_EQ(link_apply_completion(USBDEVFS_URB_TYPE_BULK, 0x81, bulk, {}, 100, {}, data, &ia, &is), 3);
    EXPECT_EQ(bulk, (std::vector<uint8_t>{1, 2, 3}));
    std::vector<uint8_t> big(64, 0);
    EXPECT_EQ(link_apply_completion(USBDEVFS_URB_TYPE_BULK, 0x81, big, {}, 64, {}, data, &ia, &is), 6);
    // Bulk OUT: the actual length only.
    EXPECT_EQ(link_apply_completion(USBDEVFS_URB_TYPE_BULK, 0x02, big, {}, 40, {}, {}, &ia, &is), 40);
    // Isochronous IN: each packet at its requested offset; a missing packet
    // is reported as not transferred.
    std::vector<uint8_t> iso(30, 0);
    std::vector<int> lens = {10, 10, 10};
    std::vector<uint8_t> idata(30, 0);
    for (int i = 0; i < 4; i++) idata[size_t(i)] = uint8_t(0xa0 + i);
    for (int i = 0; i < 6; i++) idata[size_t(10 + i)] = uint8_t(0xb0 + i);
    // Each result holds an offset, a length and a status. Packet 2 has no result, so it reports
    // length 0 and -EXDEV. iso[4] stays 0 because packet 0 copied only 4 bytes. The return value
    // is the 10 passed as the actual length.
    std::vector<IsoResult> res = {{0, 4, 0}, {10, 6, -EPROTO}};
    EXPECT_EQ(link_apply_completion(USBDEVFS_URB_TYPE_ISO, 0x83, iso, lens, 10, res, idata, &ia, &is), 10);
    EXPECT_EQ(ia, (std::vector<int>{4, 6, 0}));
    EXPECT_EQ(is, (std::vector<int>{0, -EPROTO, -EXDEV}));
    EXPECT_EQ(iso[3], 0xa3);
    EXPECT_EQ(iso[4], 0);
    EXPECT_EQ(iso[15], 0xb5);
    // A packet that claims more than was asked, or data beyond the
    // completion, is cut.
    std::vector<IsoResult> bad = {{25, 10, 0}};
    std::vector<int> one = {10};
    std::vector<uint8_t> ibuf(10, 0);
    // The packet starts at offset 25 of 30 data bytes, so only 30 - 25 = 5 bytes are copied, below
    // the 10 requested.
    EXPECT_EQ(link_apply_completion(USBDEVFS_URB_TYPE_ISO, 0x83, ibuf, one, 10, bad, idata, &ia, &is), 5);
}

} // namespace
