// Parsing of raw configuration descriptors (no device needed).
#include <cstdlib>
#include <gtest/gtest.h>
#include <vector>

#include "server/rawdesc.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Configuration header with the total length filled in.
Bytes config(uint8_t num_interfaces, Bytes body, uint8_t value = 1)
{
    // Builds the 9-byte configuration header. Bytes 2 and 3 are zero placeholders for wTotalLength
    // and get filled in once the body has been appended.
    Bytes c = {9, 2, 0, 0, num_interfaces, value, 0, 0x80, 50};
    for (uint8_t x : body) c.push_back(x);
    // The total length is stored little-endian after appending, so an empty body yields 9, 0.
    // HeaderOnlyHasNoInterfaces checks that value as wTotalLength.
    c[2] = uint8_t(c.size());
    c[3] = uint8_t(c.size() >> 8);
    return c;
}

Bytes intf(uint8_t num, uint8_t alt, uint8_t eps, uint8_t cls)
{
    // The interface descriptor's subclass, protocol and string index are always zero here. Callers
    // choose only the number, the alternate setting, the endpoint count and the class.
    return {9, 4, num, alt, eps, cls, 0, 0, 0};
}
Bytes ep(uint8_t addr, uint8_t attr, uint16_t mps, uint8_t interval)
{
    // wMaxPacketSize is split low byte first, so 512 becomes 0x00, 0x02.
    return {7, 5, addr, attr, uint8_t(mps), uint8_t(mps >> 8), interval};
}
Bytes cat(std::initializer_list<Bytes> parts)
{
    // The parts are concatenated in the given order, which fixes where each descriptor sits
    // relative to the interface and endpoint headers.
    Bytes out;
    for (auto &p : parts)
        for (uint8_t x : p) out.push_back(x);
    return out;
}

struct Parsed {
    // The constructor parses and keeps the result code in r. The destructor frees the descriptor
    // only when the parse left one in c, so failed cases free nothing.
    libusb_config_descriptor *c = nullptr;
    int r;
    explicit Parsed(const Bytes &b) { r = libusb_raw_desc_to_config(nullptr, b.data(), int(b.size()), &c); }
    ~Parsed() { if (c) libusb_free_config_descriptor(c); }
};

TEST(DevlayerRawDesc, HeaderOnlyHasNoInterfaces)
{
    Bytes b = config(0, {});
    ASSERT_EQ(b.size(), 9u);
    Parsed p(b);
    ASSERT_EQ(p.r, 0);
    EXPECT_EQ(p.c->wTotalLength, 9);
    EXPECT_EQ(p.c->bNumInterfaces, 0);
    EXPECT_EQ(p.c->extra_length, 0);
}

TEST(DevlayerRawDesc, InterfacesAltSettingsEndpointsAndExtras)
{
    // Each unrecognised descriptor lands in the extra bytes of the level before it. The IAD
    // precedes every interface, so it goes to the configuration. The HID descriptor follows
    // interface 0 setting 0, and the companion follows endpoint 0x81.
    Bytes iad = {8, 0x0b, 0, 2, 0xff, 0, 0, 0};
    Bytes hid = {9, 0x21, 0x11, 0x01, 0, 1, 0x22, 0x3f, 0};
    Bytes ss_companion = {6, 0x30, 0, 0, 0, 0};
    Bytes audio_ep = {9, 5, 0x83, 0x05, 0xc0, 0, 1, 0, 0x04};
    // Two interface headers with number 0 become two alternate settings of interface[0]. The one
    // with number 1 starts interface[1].
    Bytes b = config(2, cat({iad, intf(0, 0, 1, 3), hid, ep(0x81, 3, 8, 10), ss_companion,
                             intf(0, 1, 0, 3), intf(1, 0, 1, 1), audio_ep}));
    Parsed p(b);
    ASSERT_EQ(p.r, 0);
    const libusb_config_descriptor *c = p.c;
    ASSERT_EQ(c->bNumInterfaces, 2);
    ASSERT_EQ(c->extra_length, int(iad.size()));
    EXPECT_EQ(0, memcmp(c->extra, iad.data(), iad.size()));
    ASSERT_EQ(c->interface[0].num_altsetting, 2);
    const libusb_interface_descriptor &a0 = c->interface[0].altsetting[0];
    EXPECT_EQ(a0.bInterfaceClass, 3);
    ASSERT_EQ(a0.extra_length, int(hid.size()));
    ASSERT_EQ(a0.bNumEndpoints, 1);
    EXPECT_EQ(a0.endpoint[0].bEndpointAddress, 0x81);
    EXPECT_EQ(a0.endpoint[0].wMaxPacketSize, 8);
    EXPECT_EQ(a0.endpoint[0].extra_length, int(ss_companion.size()));
    EXPECT_EQ(c->interface[0].altsetting[1].bAlternateSetting, 1);
    EXPECT_EQ(c->interface[0].altsetting[1].bNumEndpoints, 0);
    ASSERT_EQ(c->interface[1].num_altsetting, 1);
    // This 9-byte endpoint keeps its ninth byte as bSynchAddress, so a bLength above 7 is read
    // rather than skipped.
    const libusb_endpoint_descriptor &aep = c->interface[1].altsetting[0].endpoint[0];
    EXPECT_EQ(aep.bLength, 9);
    EXPECT_EQ(aep.bSynchAddress, 0x04);
    EXPECT_EQ(aep.wMaxPacketSize, 0xc0);
}

TEST(DevlayerRawDesc, MalformedInputIsRejectedOrCut)
{
    struct Case {
        const char *name;
        Bytes bytes;
        int result;          // expected return value
        // This value is compared with bNumInterfaces only when result is 0.
        int interfaces;      // expected interface count when 0
    };
    Bytes good_if = cat({intf(0, 0, 1, 0xff), ep(0x81, 2, 512, 0)});
    Bytes cut_if = config(1, good_if);
    // Dropping three bytes leaves the last endpoint with 4 of its 7 bytes. The case table expects
    // a successful parse that still reports one interface.
    cut_if.resize(cut_if.size() - 3); // endpoint cut short
    Case cases[] = {
        {"shorter than a header", {9, 2, 9, 0, 0}, LIBUSB_ERROR_IO, 0},
        {"not a configuration", {9, 4, 9, 0, 0, 1, 0, 0x80, 50}, LIBUSB_ERROR_IO, 0},
        {"header bLength below 9", {8, 2, 9, 0, 0, 1, 0, 0x80, 50}, LIBUSB_ERROR_IO, 0},
        {"too many interfaces", config(33, {}), LIBUSB_ERROR_IO, 0},
        {"extra descriptor of length 1", config(1, {1, 0x24}), LIBUSB_ERROR_IO, 0},
        {"interface bLength below 9", config(1, {8, 4, 0, 0, 0, 0, 0, 0, 0}), LIBUSB_ERROR_IO, 0},
        {"endpoint bLength below 7", config(1, cat({intf(0, 0, 1, 0xff), {6, 5, 0x81, 2, 0, 2}})),
         LIBUSB_ERROR_IO, 0},
        {"interface count larger than present", config(2, good_if), 0, 1},
        {"endpoint cut short", cut_if, 0, 1},
        // Parsing stops at the endpoint where the second interface should
        // be; nothing grown for it may be left behind (the leak checker of
        // the sanitizer build sees it).
        {"announced interface missing",
         config(2, cat({good_if, ep(0x02, 2, 512, 0), ep(0x03, 2, 512, 0)})), 0, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Parsed p(k.bytes);
        EXPECT_EQ(p.r, k.result);
        // On success the descriptor must exist with the expected interface count. On failure the
        // output pointer must stay null.
        if (k.result == 0) {
            ASSERT_NE(p.c, nullptr);
            EXPECT_EQ(p.c->bNumInterfaces, k.interfaces);
            // Every endpoint a setting counts is there to read.
            for (int i = 0; i < p.c->bNumInterfaces; i++)
                for (int a = 0; a < p.c->interface[i].num_altsetting; a++) {
                    const libusb_interface_descriptor &s = p.c->interface[i].altsetting[a];
                    // Even when parsing stops early, a setting that reports endpoints must have an
                    // endpoint array.
                    EXPECT_TRUE(s.bNumEndpoints == 0 || s.endpoint != nullptr);
                }
        } else {
            EXPECT_EQ(p.c, nullptr);
        }
    }
}

TEST(DevlayerRawDesc, NullArgumentsAreRefused)
{
    libusb_config_descriptor *c = nullptr;
    Bytes b = config(0, {});
    // A null buffer, a negative length and a null output pointer are each refused with
    // LIBUSB_ERROR_INVALID_PARAM.
    EXPECT_EQ(libusb_raw_desc_to_config(nullptr, nullptr, 9, &c), LIBUSB_ERROR_INVALID_PARAM);
    EXPECT_EQ(libusb_raw_desc_to_config(nullptr, b.data(), -1, &c), LIBUSB_ERROR_INVALID_PARAM);
    EXPECT_EQ(libusb_get_raw_config_descriptor(nullptr, 0, nullptr), LIBUSB_ERROR_INVALID_PARAM);
}

} // namespace
