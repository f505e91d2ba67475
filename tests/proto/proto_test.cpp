// Daemon link records: golden byte strings, round trips, malformed input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "proto/desc.h"
#include "proto/framer.h"
#include "proto/wire.h"

namespace {

using bytes = std::vector<uint8_t>;

// Parses pairs of hex digits into bytes and skips spaces between pairs. Letters are lowered with
// `| 0x20`, so "0a 1F" gives {0x0a, 0x1f}. Any character other than a space or a hex digit is not
// checked.
bytes hex(const char *s)
{
    bytes b;
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    while (*s) {
        if (*s == ' ') {
            s++;
            continue;
        }
        b.push_back(uint8_t(nib(s[0]) << 4 | nib(s[1])));
        s += 2;
    }
    return b;
}

// Joins the parts in the order given, so a golden packet can be written as a header followed by
// its fields.
bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The golden layout is a 4-byte leading word, then the version text NUL-padded to 32 bytes, then
// the options word little-endian. For example, 0x1037E is written as 7e 03 01 00.
TEST(ProtoHandshake, GoldenBytesAndRoundTrip)
{
    uint8_t out[NET_HANDSHAKE_SIZE];
    net_handshake_encode(net_handshake_make(NET_PROTOCOL_VERSION, "6.2.0.12", 0x1037E), out);
    bytes expect = hex("00050102");
    bytes text(32, 0);
    std::memcpy(text.data(), "6.2.0.12", 8);
    expect = cat({expect, text, hex("7e030100")});
    EXPECT_EQ(bytes(out, out + sizeof out), expect);
    net_handshake h = net_handshake_decode(out);
    EXPECT_EQ(h.version, NET_PROTOCOL_VERSION);
    EXPECT_EQ(h.options, 0x1037Eu);
    EXPECT_EQ(net_version_text_printable(h), "6.2.0.12");
}

// Filling the whole record with 'A' leaves the 32-byte text with no NUL. The result must stop at
// 32 source bytes. Text starts at offset 4, so in[5] and in[6] are its second and third bytes, and
// they come out as lowercase \xNN escapes: 1 + 2 escaped + 29 = 32 source bytes.
TEST(ProtoHandshake, VersionTextIsBoundedAndEscaped)
{
    uint8_t in[NET_HANDSHAKE_SIZE];
    std::memset(in, 'A', sizeof in); // no NUL anywhere in the text
    in[5] = '\n';
    in[6] = 0x9b;
    net_handshake h = net_handshake_decode(in);
    std::string t = net_version_text_printable(h);
    EXPECT_EQ(t, "A\\x0a\\x9b" + std::string(29, 'A'));
}

// Each case is checked three ways: the golden answer, acceptance by net_challenge_check, and
// rejection once one bit of the last byte is flipped.
TEST(ProtoChallenge, AnswerMatchesIndependentSha1)
{
    // Expected values computed with another SHA-1 implementation: the digest
    // of challenge||secret with every 4-byte group reversed.
    struct Case {
        uint8_t first;
        const char *secret;
        const char *answer;
    } cases[] = {
        {0, "secret", "219cfa4cfef44f5ada18e2f107e5e046576c0475"},
        {0xff, "", "3e03686724686421a031d07b6d87d9a28f8f8179"},
    };
    for (const Case &c : cases) {
        uint8_t challenge[20];
        for (int i = 0; i < 20; i++)
            challenge[i] = c.first == 0 ? uint8_t(i) : 0;
        uint8_t answer[20];
        net_challenge_answer(challenge, c.secret, answer);
        EXPECT_EQ(bytes(answer, answer + 20), hex(c.answer)) << c.secret;
        EXPECT_TRUE(net_challenge_check(challenge, c.secret, answer));
        answer[19] ^= 1;
        EXPECT_FALSE(net_challenge_check(challenge, c.secret, answer));
    }
}

// The 10 golden bytes are prot_id, then the four address bytes in stored order, then the first
// text character as a little-endian UTF-16 unit. The last byte of the record must be zero.
TEST(ProtoSetup, PrehandshakeAndAllowed)
{
    net_prehandshake p;
    p.prot_id = 0xFFFFFFFF;
    p.address[0] = 10, p.address[1] = 0, p.address[2] = 0, p.address[3] = 1;
    for (const char *c = NET_PREHANDSHAKE_TEXT; *c; c++)
        p.text += char16_t(*c);
    uint8_t out[NET_PREHANDSHAKE_SIZE];
    net_prehandshake_encode(p, out);
    EXPECT_EQ(bytes(out, out + 10), hex("ffffffff 0a000001 5000"));
    EXPECT_EQ(out[NET_PREHANDSHAKE_SIZE - 1], 0);
    net_prehandshake q = net_prehandshake_decode(out);
    EXPECT_EQ(q.text, p.text);
    EXPECT_EQ(q.prot_id, p.prot_id);

    uint8_t a[NET_CB_ALLOWED_SIZE];
    net_cb_allowed_encode({7, NET_CB_ALLOWED}, a);
    // The callback verdict record is two little-endian words: the id 7, then the verdict.
    EXPECT_EQ(bytes(a, a + 8), hex("07000000 01000000"));
    EXPECT_EQ(net_cb_allowed_decode(a).verdict, NET_CB_ALLOWED);
}

// Each packet starts with a type word and a total-size word. Ping options are 16 bytes holding 15
// and 45, a disconnect is 12 bytes holding the id, and an empty packet is just its 8-byte header.
TEST(ProtoPackets, SmallPacketsGolden)
{
    uint8_t b[32];
    net_ping_options_encode(15, 45, b);
    EXPECT_EQ(bytes(b, b + 16), hex("13000000 10000000 0f000000 2d000000"));
    net_disconnect_encode(0x1234, b);
    EXPECT_EQ(bytes(b, b + 12), hex("02000000 0c000000 34120000"));
    net_connect_reply_encode(3, CONNECT_BUSY, 0, b);
    EXPECT_EQ(bytes(b, b + 16), hex("01000000 10000000 03000000 07000000"));
    EXPECT_EQ(net_packet_empty(PKT_DEVICE_LIST_END), hex("04000000 08000000"));

    net_connect_request r{5, {}};
    r.answer[0] = 0xaa;
    net_connect_request_encode(r, b);
    net_connect_request back{};
    EXPECT_TRUE(net_connect_request_decode(std::span(b, 32), &back));
    EXPECT_EQ(back.device_id, 5u);
    EXPECT_EQ(back.answer[0], 0xaa);
    // The connect request is 32 bytes, so 31 bytes are refused; the 12-byte disconnect likewise
    // refuses 11.
    EXPECT_FALSE(net_connect_request_decode(std::span(b, 31), &back));
    uint32_t id;
    EXPECT_FALSE(net_disconnect_decode(std::span(b, 11), &id));
}

TEST(ProtoDeviceInfo, LocationCode)
{
    const uint8_t ports[] = {1, 4};
    uint8_t loc[8];
    // The location code is the leading 2 followed by ports 1 and 4, zero-padded to 8 bytes.
    dev_location_code(2, ports, 2, loc);
    EXPECT_EQ(bytes(loc, loc + 8), hex("02 01 04 00 00 00 00 00"));
}

// With mask set, the record names the interface subset and mask 5, which adds a trailing 4-byte
// word to the encoding.
net_device_info sample_info(bool mask)
{
    net_device_info d;
    d.shared = 1;
    d.device_id = 0x12;
    d.vid = 0x1d6b;
    d.pid = 0x0104;
    d.rev = 0x0100;
    const uint8_t ports[] = {1, 4};
    dev_location_code(2, ports, 2, d.location);
    d.holder = 0x0a000002;
    d.flags = NET_DEVICE_FLAG_TAKEAWAY | NET_DEVICE_FLAG_PASSWORD;
    for (int i = 0; i < 20; i++)
        d.nonce[i] = uint8_t(0xa0 + i);
    d.classes = {{8, 6, 0x50}, {3, 1, 1}};
    d.serial = "S1";
    d.name = "Disk";
    if (mask) {
        d.subset = NET_SUBSET_INTERFACES;
        d.interface_mask = 5;
    }
    return d;
}

TEST(ProtoDeviceInfo, GoldenWithAndWithoutMask)
{
    for (bool mask : {false, true}) {
        net_device_info d = sample_info(mask);
        bytes p = net_device_info_encode(d);
        // The fixed part through the 20 nonce bytes is 65 bytes, plus two string terminators gives
        // 67. Add 3 bytes per class, the 2 and 4 string bytes, and 4 for the mask. That gives 79
        // or 83, which still fits the single size byte written at offset 4.
        const size_t size = 67 + 3 * 2 + 2 + 4 + (mask ? 4 : 0);
        ASSERT_EQ(p.size(), size);
        bytes head = hex("03000000");
        head.push_back(uint8_t(size));
        head.insert(head.end(), {0, 0, 0});
        bytes expect = cat({head,
                            hex("01000000 12000000 6b1d 0401 0001 0201040000000000 0200000a"
                                "03000000"),
                            bytes{uint8_t(mask ? 2 : 0)}, hex("ffffffff ff 02"), bytes(d.nonce, d.nonce + 20),
                            hex("080650 030101"), hex("5331 00 4469736b 00"),
                            mask ? hex("05000000") : bytes{}});
        EXPECT_EQ(p, expect) << "mask " << mask;
        net_device_info back;
        ASSERT_EQ(net_device_info_decode(p, &back), NET_DECODE_OK);
        EXPECT_EQ(back.classes, d.classes);
        EXPECT_EQ(back.serial, "S1");
        EXPECT_EQ(back.name, "Disk");
        EXPECT_EQ(back.interface_mask, mask ? 5u : 0u);
        EXPECT_EQ(back.holder, d.holder);
        EXPECT_EQ(back.flags, d.flags);
    }
}

TEST(ProtoDeviceInfo, MalformedIsRejected)
{
    bytes p = net_device_info_encode(sample_info(true));
    net_device_info d;
    // Every truncation is refused, never read past.
    for (size_t n = 0; n < p.size(); n++) {
        // Every prefix shorter than the full packet, down to zero bytes, must fail, never read
        // past its end.
        bytes cut(p.begin(), p.begin() + long(n));
        EXPECT_NE(net_device_info_decode(cut, &d), NET_DECODE_OK) << n;
    }
    bytes wrap = p;
    // Offset 44 holds the class count: 8 header bytes + 30 fixed bytes + subset byte + 6 bytes
    // after it.
    wrap[44] = 0xff; // class count past the end
    EXPECT_NE(net_device_info_decode(wrap, &d), NET_DECODE_OK);
    bytes nonul = p;
    // Strings start after the 65 fixed and 6 class bytes. Overwriting everything from there leaves
    // the serial with no terminator.
    for (size_t i = 65 + 6; i < nonul.size(); i++)
        nonul[i] = 'x';
    EXPECT_NE(net_device_info_decode(nonul, &d), NET_DECODE_OK);
    bytes small = p;
    // 8 is only the header size, smaller than the fixed part that must follow.
    small[4] = 8; // size field below the fixed part
    EXPECT_NE(net_device_info_decode(small, &d), NET_DECODE_OK);
}

TEST(ProtoFeatures, EntriesEchoAndWarnings)
{
    struct Case {
        const char *name;
        bytes entries;
        int rc;
        net_features want;
        bytes echo_entries;
    } cases[] = {
        {"iso and intr", hex("01000000 10000000 64000000 ffffffff 03000000 08000000"), NET_FEATURES_OK,
         {1, 100, 1, 2}, hex("01000000 10000000 64000000 00000000 03000000 08000000")},
        {"unknown type skipped", hex("03000000 08000000 02000000 0c000000 01020304 01000000 10000000 05000000 00000000"),
         NET_FEATURES_OK, {1, 5, 1, 2}, hex("03000000 08000000 01000000 10000000 05000000 00000000")},
        {"entry too short", hex("03000000 04000000"), NET_FEATURES_WRONG_SIZE, {}, {}},
        {"entry past end", hex("03000000 40000000"), NET_FEATURES_WRONG_SIZE, {}, {}},
        {"tail under 8", hex("03000000 08000000 0100"), NET_FEATURES_WRONG_SIZE, {}, {}},
        {"iso too short", hex("01000000 0c000000 64000000"), NET_FEATURES_WRONG_ISO_SIZE, {}, {}},
        {"huge size", hex("03000000 ffffffff"), NET_FEATURES_WRONG_SIZE, {}, {}},
        {"none", {}, NET_FEATURES_OK, {}, {}},
    };
    for (const Case &c : cases) {
        // Each case wraps its entries in the 12-byte features header, then patches the total size
        // at byte 4.
        bytes pkt = cat({hex("14000000 00000000 07000000"), c.entries});
        pkt[4] = uint8_t(pkt.size());
        net_features f;
        bytes echo;
        // f is compared field by field with the aggregate, so `want` lists iso_cache,
        // iso_cache_time, intr_cache_off, accepted in that order. On an error, f stays at its
        // defaults and the echo stays empty.
        EXPECT_EQ(net_features_parse(pkt, &f, &echo), c.rc) << c.name;
        EXPECT_EQ(f.iso_cache, c.want.iso_cache) << c.name;
        EXPECT_EQ(f.iso_cache_time, c.want.iso_cache_time) << c.name;
        EXPECT_EQ(f.intr_cache_off, c.want.intr_cache_off) << c.name;
        EXPECT_EQ(f.accepted, c.want.accepted) << c.name;
        // The echo drops entries of unknown type and writes the iso entry's second word as zero,
        // as in the first two cases.
        if (c.rc == NET_FEATURES_OK) {
            bytes want = cat({hex("14000000 00000000 07000000"), c.echo_entries});
            want[4] = uint8_t(want.size());
            EXPECT_EQ(echo, want) << c.name;
        } else {
            EXPECT_TRUE(echo.empty()) << c.name;
        }
    }
    net_features f;
    bytes echo;
    // A size field of 11 is below the 12-byte header itself.
    EXPECT_EQ(net_features_parse(hex("14000000 0b000000 070000"), &f, &echo), NET_FEATURES_SHORT);
    // Encoding gives an iso entry of 16 bytes and a type-3 entry of 8, so the total is 12 + 16 + 8
    // = 36 = 0x24.
    EXPECT_EQ(net_features_encode(7, {1, 100, 1, 0}),
              hex("14000000 24000000 07000000 01000000 10000000 64000000 00000000 03000000 08000000"));
}

// The setup bytes are a standard USB GET_DESCRIPTOR request for the 18-byte device descriptor,
// sent in the IN direction.
net_urb_header sample_urb()
{
    net_urb_header h{};
    h.device_id = 0x1234;
    h.seq = 0x01020304;
    h.function = URB_FUNCTION_CONTROL_TRANSFER;
    h.transfer_flags = USBD_TRANSFER_DIRECTION_IN;
    h.pipe = 0x80;
    h.transfer_length = 18;
    const uint8_t setup[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
    std::memcpy(h.setup, setup, 8);
    return h;
}

TEST(ProtoUrb, GoldenAndRefusal)
{
    net_urb_header h = sample_urb();
    uint8_t out[NET_URB_PACKET_MIN];
    // With 4 payload bytes, the size word is 0x32 = 50, the 46-byte header plus 4.
    net_urb_packet_header_encode(h, 4, out);
    EXPECT_EQ(bytes(out, out + 46), hex("06000000 32000000 34120000 04030201 0800 00000000 00000000 01000000"
                                        "80000000 12000000 8006000100001200"));
    // A refusal is the bare 46-byte header with zero transfer length and a failure status. It
    // decodes with an empty payload; one byte less is reported short.
    net_urb_refusal_encode(h, out);
    EXPECT_EQ(bytes(out, out + 46), hex("06000000 2e000000 34120000 04030201 0800 0010 00c0 0010 00c0 01000000"
                                        "80000000 00000000 8006000100001200"));
    net_urb_header back;
    std::span<const uint8_t> payload;
    EXPECT_EQ(net_urb_packet_decode(std::span(out, 46), &back, &payload), NET_URB_OK);
    EXPECT_EQ(back.seq, h.seq);
    EXPECT_EQ(back.status, USBD_STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(payload.size(), 0u);
    EXPECT_EQ(net_urb_packet_decode(std::span(out, 45), &back, &payload), NET_URB_SHORT);

    uint8_t d[NET_DATA_URB_HEADER_SIZE];
    // The size word 0x3a counts the 8 payload bytes passed in. The sequence number sits at bytes
    // 16..19.
    net_data_urb_header_encode(h, 8, d);
    EXPECT_EQ(bytes(d, d + 16), hex("07000000 3a000000 34120000 80000000"));
    EXPECT_EQ(bytes(d + 16, d + 20), hex("04030201"));
    EXPECT_TRUE(net_data_urb_decode(std::span(d, 50), &back, &payload));
    EXPECT_EQ(back.device_id, 0x1234u);
    EXPECT_EQ(back.transfer_length, 18u);
}

// The packet count is read little-endian from setup bytes 4..7, with 8 descriptor bytes per
// packet. Both those bytes and their total must fit in the payload and in transfer_length.
TEST(ProtoUrb, IsochronousDescriptorsMustFit)
{
    struct Case {
        uint32_t packets;
        size_t payload;
        uint32_t transfer_length;
        int rc;
    } cases[] = {
        {4, 24, 100, NET_URB_BAD_ISO},       // 32 descriptor bytes, 24 present
        {4, 32, 24, NET_URB_BAD_ISO},        // more than transfer_length
        {4, 32, 32, NET_URB_OK},
        {0x20000000, 32, 0xffffffff, NET_URB_BAD_ISO}, // n x 8 wraps 32 bits
        {0, 0, 0, NET_URB_OK},
    };
    for (const Case &c : cases) {
        net_urb_header h{};
        h.function = URB_FUNCTION_ISOCH_TRANSFER;
        h.transfer_length = c.transfer_length;
        h.setup[4] = uint8_t(c.packets);
        h.setup[5] = uint8_t(c.packets >> 8);
        h.setup[6] = uint8_t(c.packets >> 16);
        h.setup[7] = uint8_t(c.packets >> 24);
        bytes pkt(NET_URB_PACKET_MIN + c.payload);
        net_urb_packet_header_encode(h, c.payload, pkt.data());
        net_urb_header back;
        std::span<const uint8_t> payload;
        EXPECT_EQ(net_urb_packet_decode(pkt, &back, &payload), c.rc) << c.packets << "/" << c.payload;
    }
}

TEST(ProtoUrb, IsoDataPackets)
{
    // Three packets of 0, 4 and 8 bytes.
    const uint32_t lens[] = {0, 4, 8};
    bytes pkt(NET_ISO_DATA_HEADER_SIZE);
    // Each packet is a 12-byte descriptor followed by l bytes of value l. That makes 28 + 3×12 +
    // (0+4+8) = 76 = 0x4c.
    for (uint32_t l : lens) {
        uint8_t p[NET_ISO_DATA_PACKET_SIZE];
        net_iso_data_packet_encode(l, 0, p);
        pkt.insert(pkt.end(), p, p + sizeof p);
        pkt.insert(pkt.end(), l, uint8_t(l));
    }
    net_iso_data_header_encode(9, 0x181, 3, pkt.size(), pkt.data());
    EXPECT_EQ(pkt.size(), 28u + 36 + 12);
    EXPECT_EQ(bytes(pkt.begin(), pkt.begin() + 28),
              hex("15000000 4c000000 09000000 00000000 81010000 03000000 00000000"));
    uint32_t id, pipe;
    std::vector<net_iso_packet> packets;
    ASSERT_TRUE(net_iso_data_decode(pkt, &id, &pipe, &packets));
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[2].data.size(), 8u);
    EXPECT_EQ(packets[2].data[0], 8);
    // Every cut below the full size must fail, including cuts that end inside a packet's data.
    for (size_t n = 28; n < pkt.size(); n++)
        EXPECT_FALSE(net_iso_data_decode(std::span(pkt.data(), n), &id, &pipe, &packets)) << n;
    bytes wrap = pkt;
    // Bytes 20..23 are the packet count word. A count of 0xffffffff must be refused rather than
    // looped over.
    wrap[20] = 0xff, wrap[21] = 0xff, wrap[22] = 0xff, wrap[23] = 0xff;
    EXPECT_FALSE(net_iso_data_decode(wrap, &id, &pipe, &packets));
}

TEST(ProtoDesc, OverrideSerialAndWriteDesc)
{
    uint8_t d[256];
    // A string descriptor is the length byte, type 3, and UTF-16LE units. 200 characters are
    // capped at 254 = 2 + 126 × 2, the largest even length a single length byte allows.
    EXPECT_EQ(net_override_serial_descriptor("AB", d), 6u);
    EXPECT_EQ(bytes(d, d + 6), hex("06 03 4100 4200"));
    EXPECT_EQ(net_override_serial_descriptor(std::string(200, 'x'), d), 254u);

    // A host record laid out like a USB device descriptor.
    struct {
        uint8_t bLength, bDescriptorType;
        uint16_t bcdUSB;
        uint8_t cls, sub, proto, mps;
        uint16_t vid, pid, rev;
        uint8_t iman, iprod, iser, nconf;
    } rec = {18, 1, 0x0200, 0, 0, 0, 64, 0x1d6b, 0x0104, 0x0100, 1, 2, 3, 1};
    uint8_t out[DEVICE_DESCRIPTOR_SIZE];
    // The struct's natural alignment puts each 16-bit field at an even offset, so it matches the
    // 18-byte template byte for byte.
    ASSERT_EQ(write_desc(DEVICE_DESCRIPTOR_TEMPLATE, &rec, sizeof rec, out, sizeof out), 18u);
    EXPECT_EQ(bytes(out, out + 18), hex("12 01 0002 00 00 00 40 6b1d 0401 0001 01 02 03 01"));
    // An odd source position is aligned before a 16-bit field; other
    // letters write nothing; a short source is refused.
    const uint8_t src[] = {1, 0xff, 0x34, 0x12};
    EXPECT_EQ(write_desc("bxw", src, sizeof src, out, sizeof out), 3u);
    // 'b' takes 0x01, the 0xff at odd offset 1 is passed over, and 'w' reads 0x1234 from offsets
    // 2..3.
    EXPECT_EQ(bytes(out, out + 3), hex("01 3412"));
    // The second 'w' would need offsets 4..5 of a 4-byte source, so nothing is written and 0 is
    // returned.
    EXPECT_EQ(write_desc("bww", src, sizeof src, out, sizeof out), 0u);
}

TEST(ProtoDesc, BlobRoundTrip)
{
    uint8_t dd[18] = {18, 1};
    const bytes cfg = hex("0902 2000 0101 0080 32");
    const bytes s1 = hex("06 03 4100 4200");
    bytes blob;
    net_blob_put_device_descriptor(blob, dd);
    std::span<const uint8_t> cfgs[] = {cfg};
    net_blob_put_configs(blob, cfgs);
    net_blob_string strs[] = {{3, 0x0409, s1.data()}};
    net_blob_put_strings(blob, strs);
    net_blob_put_speed(blob, 3);
    // Past the 18-byte device descriptor, each section gives a count byte, then per item a 16-bit
    // length. A string entry's length, 9, covers its index byte and 16-bit language as well as the
    // 6 descriptor bytes. The speed is a trailing word.
    EXPECT_EQ(bytes(blob.begin() + 18, blob.end()),
              cat({hex("01 0900"), cfg, hex("01 0900 03 0904"), s1, hex("03000000")}));
    net_blob back;
    const uint32_t all = OPT_DEVICE_DESCRIPTOR | OPT_CONFIG_DESCRIPTORS | OPT_STRING_DESCRIPTORS |
                         OPT_DEVICE_SPEED;
    ASSERT_TRUE(net_blob_decode(blob, all, &back));
    EXPECT_EQ(back.configs.at(0), cfg);
    EXPECT_EQ(back.strings.at(0).desc, s1);
    EXPECT_EQ(back.strings.at(0).index, 3);
    EXPECT_EQ(back.speed, 3u);
    // Every truncation of the blob, down to zero bytes, must be refused when all four parts are
    // asked for.
    for (size_t n = 0; n < blob.size(); n++)
        EXPECT_FALSE(net_blob_decode(std::span(blob.data(), n), all, &back)) << n;
}

} // namespace

namespace {

TEST(ProtoFramer, UnitsJoiningAndErrors)
{
    const bytes ping = hex("00000000 08000000");
    const bytes features = hex("14000000 14000000 07000000 03000000 08000000");
    bytes connect = hex("01000000 20000000 07000000");
    connect.resize(32);
    struct Case {
        const char *name;
        bytes in;
        int rc;
        size_t skip, length, first;
    } cases[] = {
        {"empty", {}, NET_FRAME_MORE, 0, 0, 0},
        {"partial header", hex("00000000 08"), NET_FRAME_MORE, 0, 0, 0},
        {"ping", ping, NET_FRAME_UNIT, 0, 8, 0},
        {"ping and more", cat({ping, ping}), NET_FRAME_UNIT, 0, 8, 0},
        {"size below 8", hex("00000000 07000000"), NET_FRAME_ERROR, 0, 0, 0},
        {"size too large", hex("06000000 ffffffff"), NET_FRAME_ERROR, 0, 0, 0},
        {"features alone wait", features, NET_FRAME_MORE, 0, 0, 0},
        {"features + connect", cat({features, connect}), NET_FRAME_UNIT, 0, 52, 20},
        {"features + partial connect", cat({features, bytes(connect.begin(), connect.begin() + 20)}),
         NET_FRAME_MORE, 0, 0, 0},
        {"features + ping drops features", cat({features, ping}), NET_FRAME_UNIT, 20, 8, 0},
        {"features twice then connect", cat({features, features, connect}), NET_FRAME_UNIT, 20, 52, 20},
        {"features + bad size", cat({features, hex("00000000 03000000")}), NET_FRAME_ERROR, 0, 0, 0},
    };
    for (const Case &c : cases) {
        net_frame f;
        EXPECT_EQ(net_frame_next(c.in, &f), c.rc) << c.name;
        if (c.rc == NET_FRAME_UNIT) {
            EXPECT_EQ(f.skip, c.skip) << c.name;
            EXPECT_EQ(f.length, c.length) << c.name;
            EXPECT_EQ(f.first, c.first) << c.name;
        }
    }
}

TEST(ProtoDiscovery, Golden)
{
    uint8_t m[DISCOVERY_MESSAGE_SIZE];
    // The port 33000 = 0x80e8 is written as its little-endian word, followed by the two version
    // words and a final 1. At 16 bytes exactly, 15 are refused.
    discovery_message_encode({33000, NET_PRODUCT_VERSION, NET_PROTOCOL_VERSION, 1}, m);
    EXPECT_EQ(bytes(m, m + 16), hex("e8800000 00020600 02010500 01000000"));
    discovery_message back;
    EXPECT_TRUE(discovery_message_decode(std::span(m, 16), &back));
    EXPECT_EQ(back.port, 33000u);
    EXPECT_FALSE(discovery_message_decode(std::span(m, 15), &back));
}

} // namespace
